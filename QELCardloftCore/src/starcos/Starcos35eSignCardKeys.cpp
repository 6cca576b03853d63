// Starcos35eSignCard: key pairs generated or imported in the application,
// generation into the two eSign key slots, their free-slot test and the
// termination of a slot's key (the steps in StarcosKeyGeneration.h).
#include "QELCardloftCore/CardloftCoreException.h"
#include "QELCardloftCore/Starcos35eSignCard.h"
#include "QELCardloftCore/TLV.h"
#include "starcos/StarcosKeyGeneration.h"

namespace Cardloft::Core {

using namespace starcos;

namespace {

constexpr const char* kClass = "Starcos35eSignCard";
// The eSign application's key descriptions, 3F00/0604/0013.
const unsigned int FidEsignKeyd[] = {0x3F00, 0x0604, 0x0013};
// The key life-cycle states of ISO/IEC 7816-4 table 13 that the slot test
// reads: a terminated key leaves its slot free.
constexpr unsigned char kSlotFree = 0x0C;
// The command layer's code for a refused command (access denied).
constexpr int kWscAccessDenied = 5;

// The one-byte value of the third TLV object of a key description, or 117.
int SlotLifeCycle(const unsigned char* record, unsigned int length, unsigned char& lifeCycle) {
    // Start of the current TLV object. The first two objects are parsed just to learn their size:
    // with sizes 3 and 5, the third one starts at offset 8.
    unsigned long offset = 0;
    for (int object = 0; object < 3; ++object) {
        // Refuses a record that ends before its third object. It also keeps the unsigned length -
        // offset below from wrapping round to a huge size.
        if (offset >= length)
            return ERR_CARD_DATA_INVALID;
        unsigned long consumed = 0;
        const TLVDataObject parsed = TLV::Parse(record + offset, length - offset, &consumed);
        if (object == 2) {
            // The size test has to come before the read of byte 0, as an empty value has no such
            // byte.
            if (!(parsed.m_tag == 0x8A) || parsed.m_value.GetSize() != 1)
                return ERR_CARD_DATA_INVALID;
            lifeCycle = parsed.m_value.GetData()[0];
            return OK;
        }
        offset += consumed;
    }
    return ERR_CARD_DATA_INVALID;
}

}  // namespace

// The kRequestEsign bit in flags picks the target: set, the pair goes into an eSign slot; clear,
// it belongs to the application.
int Starcos35eSignCard::GenerateKeyPair(CardContainerRecord* container, int flags, CardPrivateKeyRecord** priv,
                                        CardPublicKeyRecord** pub, RsaParam* param) {
    if (flags & kRequestEsign)
        return GenerateKeyPairEsign(container, flags, priv, pub, param);
    return GenerateKeyPairQelApp(container, flags, priv, pub, param);
}

int Starcos35eSignCard::GenerateKeyPairQelApp(CardContainerRecord* container, int flags, CardPrivateKeyRecord** priv,
                                              CardPublicKeyRecord** pub, RsaParam* param) {
    return GenerateKeyPairSteps(*this, {kClass, "GenerateKeyPairQelApp", false}, container, flags, priv, pub, param,
                                nullptr);
}

int Starcos35eSignCard::GenerateKeyPairEsign(CardContainerRecord* container, int flags, CardPrivateKeyRecord** priv,
                                             CardPublicKeyRecord** pub, RsaParam* param) {
    EsignSession session;
    // The eSign steps get the secure messaging session as two callbacks, so they decide when it
    // opens and closes. Both capture this, and session is a local that ends with this call.
    session.open = [this] { return static_cast<int>(m_wsc->Authenticate()); };
    session.close = [this] { m_wsc->CloseSecureMessagingSession(); };
    return GenerateEsignSteps(*this, {kClass, "GenerateKeyPairEsign", false}, container, flags, priv, pub, param,
                              nullptr, session);
}

// Reads the key description record of one slot after another and collects the free ones until max
// are found. With two slots and max 1, a free first slot ends the search without a read of the
// second. After a failure freeSlots can hold the slots found up to then, so use it only when the
// result is OK.
int Starcos35eSignCard::GetFreeEsignKeyPairList(const EsignKeyList& all, EsignKeyList& freeSlots, unsigned int max) {
    GetCoreLog()->Info("%s::getFreeEsignKeyPairList(%u)", kClass, max);
    freeSlots.RemoveAll();
    (void)Open();
    // A failed selection is not returned at once: it makes the loop condition false, so control
    // still reaches Close() below.
    int result = selectFile(FidEsignKeyd, 3, SelectPath);
    int lastError = 0;
    for (size_t i = 0; result == OK && i < all.GetSize() && freeSlots.GetSize() < max; ++i) {
        const EsignKeyListItem& item = all[i];
        // Le 00: the whole record. A shorter record than an Le of FF asks
        // for is answered with the warning 6282 (ISO/IEC 7816-4 table 5),
        // which the command layer counts as a failure.
        unsigned char record[256];
        // Set anew in each pass, because ReadRecord takes the buffer size in it and gives back the
        // record's length, which then bounds the parsing.
        unsigned int length = sizeof record;
        lastError = m_wsc->ReadRecord(item.m_keyRecordId, 0, record, length);
        if (lastError != 0) {
            LogWscError(lastError, "Wsc::ReadRecord()");
            result = ERR_SCARD_FCE_FAILED;
            break;
        }
        unsigned char lifeCycle = 0;
        // TLV::Parse can throw on malformed data. The exception is turned into a result code here,
        // as letting it out would skip the Close() that matches the Open() above.
        try {
            result = SlotLifeCycle(record, length, lifeCycle);
        } catch (const CardloftCoreException& e) {
            GetCoreLog()->Error(
                "%s::getFreeEsignKeyPairList() : CardloftCoreException caught (Error number: %d, "
                "Error description: %ls, Error message: %ls)",
                kClass, e.GetErrorNumber(), e.GetErrorDescription().c_str(), e.GetErrorMessage().c_str());
            result = ERR_CARD_DATA_INVALID;
        }
        // A key in another life-cycle state is passed over without an error; its slot merely
        // counts as taken.
        if (result == OK && lifeCycle == kSlotFree)
            freeSlots.Add(item);
    }
    if (m_pair)
        m_pair->SetLastSCardError(lastError);
    GetCoreLog()->Write(GetLogLevel(result), "%s::getFreeEsignKeyPairList() => %d", kClass, result);
    // Undoes the Open() at the start. The error paths of the loop break or set result instead of
    // returning, so that they get here too.
    Close();
    return result;
}

// Looks for the RSA 2048 slot whose private key file is the record's object and terminates that
// slot's key number. A null record, or one that matches no slot, gives ERR_INVALID_PARAMETER and
// sends nothing to the card.
int Starcos35eSignCard::TerminateEsignKey(CardPrivateKeyRecord* record) {
    GetCoreLog()->Info("%s::TerminateEsignKey(%p)", kClass, static_cast<void*>(record));
    int result = ERR_INVALID_PARAMETER;
    if (record)
        for (const EsignKeyListItem& item : GetEsignKeyList(CardKeyTypeRsa2048))
            if (item.m_privateKeyFileId == record->m_attr.GetObjectId()) {
                result = TerminateEsignKey(item.m_keyNumber);
                break;
            }
    return LogExit(kClass, "TerminateEsignKey", result);
}

// Matches by the public key file instead. A slot's item holds both file numbers and one key
// number, so either record of a pair leads to the same key.
int Starcos35eSignCard::TerminateEsignKey(CardPublicKeyRecord* record) {
    GetCoreLog()->Info("%s::TerminateEsignKey(%p)", kClass, static_cast<void*>(record));
    int result = ERR_INVALID_PARAMETER;
    if (record)
        for (const EsignKeyListItem& item : GetEsignKeyList(CardKeyTypeRsa2048))
            if (item.m_publicKeyFileId == record->m_attr.GetObjectId()) {
                result = TerminateEsignKey(item.m_keyNumber);
                break;
            }
    return LogExit(kClass, "TerminateEsignKey", result);
}

int Starcos35eSignCard::TerminateEsignKey(unsigned char keyNumber) {
    GetCoreLog()->Info("%s::TerminateEsignKey(0x%X)", kClass, keyNumber);
    if (!IsOpened())
        return LogExit(kClass, "TerminateEsignKey", ERR_CARD_NOT_OPEN);
    static const unsigned int kEsignPath[] = {kMf, kEsignDf};
    // TerminateKey receives a bare key number without a path, so the eSign directory has to be
    // selected before it.
    int result = selectDirectory(kEsignPath, 2, SelectPath);
    if (result != OK)
        return LogExit(kClass, "TerminateEsignKey", result);
    const int terminated = m_wsc->TerminateKey(keyNumber);
    LogWscError(terminated, "Wsc::TerminateEsignKey()");
    // Stored on success as well, so that a 0 replaces the code of an earlier command.
    if (m_pair)
        m_pair->SetLastSCardError(terminated);
    // A refusal by the card (5) gets its own result, so callers can tell missing rights from a
    // command that failed otherwise.
    if (terminated == 0)
        result = OK;
    else
        result = terminated == kWscAccessDenied ? ERR_CARD_ACCESS_DENIED : ERR_SCARD_FCE_FAILED;
    return LogExit(kClass, "TerminateEsignKey", result);
}

}  // namespace Cardloft::Core
