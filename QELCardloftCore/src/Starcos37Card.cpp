/*
 * Opens a Starcos 3.7 card, selects its files and reads its general information into m_cardInfo.
 * GetCardInfo opens the card, lets ReadCardInfo fill the structure and closes it again.
 * ReadCardInfo skips parts whose valid flag is still set, but first compares the card number, so
 * that data of an exchanged card is not reused. Opens are counted in m_openCounter, and reading
 * needs that counter above zero. The key, certificate, container and file storage operations
 * answer with kNotSupported, null or false and send nothing to the card.
 */
#include "QELCardloftCore/Starcos37Card.h"

#include <cstring>
#include <cwchar>

#include "QELCardloftCore/AuditLog.h"
#include "QELCardloftCore/Config.h"
#include "QELCardloftCore/Log.h"
#include "QELCardloftCore/PinCache.h"
#include "QELCardloftCore/Reader.h"
#include "QELCardloftCore/ReaderCardPair.h"
#include "QELCardloftCore/ResultCodes.h"
#include "QELCardloftCore/TextConversion.h"
#include "StarcosSupport.h"

namespace Cardloft::Core {

using namespace starcos;

namespace {

constexpr const char* kClass = "Starcos37Card";
// Initialised by position and handed to ResetCardInfo at the start of each ReadCardInfo, so the
// order of the values must follow the members of InfoConstants.
const InfoConstants kInfo = {"QEL Starcos 3.7 eSign", 129909, {3, 3, 3}, 8, 6, 8, 6};

// Filled by position: the tenth entry is deliberately an empty path, and dropping it would move
// the three paths after it into the wrong members.
const CardFsSpec kFsSpec{
    0x3F00,           0x3F10,           0x3F20,           {0x3F00, 0x3F50, 0x5620}, {0x3F10, 0x5600},
    {0x3F10, 0x5610}, {0x3F10, 0x5630}, {0x3F10, 0x5640}, {0x3F10, 0x5650},         {},
    {0x3F10, 0x5670}, {0x3F10, 0x5680}, {0x3F10, 0x5690}};
// These are full paths starting at 0x3F00, the master file of ISO 7816-4, so they do not depend on
// what was selected before. The last element is the file itself, here 0x5600 below directory
// 0x3F10.
const unsigned int FidFsInfo[] = {0x3F00, 0x3F50, 0x3F10, 0x5600};
const unsigned int FidClientInfo[] = {0x3F00, 0x3F50, 0x3F10, 0x5610};
// Ends at the directory 0x3F10 and names no file, which is why ReadCardInfo passes it to
// selectDirectory and not to selectFile.
const unsigned int FidFsMetaDataPath[] = {0x3F00, 0x3F50, 0x3F10};
// Holds 0x3F00 twice: the walk goes down to 0x3F10, returns to the root and then goes down through
// 0x3F20 to 0x0030. One selection thus covers both directories.
const unsigned int kDiagnosticsPath[] = {0x3F00, 0x3F50, 0x3F10, 0x3F00, 0x3F50, 0x3F20, 0x0030};

// In each row the third and fourth values are the second one with 0x0F00 and 0x0E00 added: 0x12
// gives 0x0F12 and 0x0E12. The first values do not repeat across the three lists: 0x02 to 0x08
// here, 0x12 and 0x14 for RSA 4096, 0x0A to 0x10 for ECC.
const EsignKeyList g_ESIGN_KEY_LIST_RSA_2048{{0x02, 0x11, 0x0F11, 0x0E11, CardAuthEsignPin1},
                                             {0x04, 0x12, 0x0F12, 0x0E12, CardAuthEsignPin1},
                                             {0x06, 0x13, 0x0F13, 0x0E13, CardAuthEsignPin1},
                                             {0x08, 0x14, 0x0F14, 0x0E14, CardAuthEsignPin1}};
const EsignKeyList g_ESIGN_KEY_LIST_RSA_4096{{0x12, 0x15, 0x0F15, 0x0E15, CardAuthEsignPin1},
                                             {0x14, 0x16, 0x0F16, 0x0E16, CardAuthEsignPin1}};
const EsignKeyList g_ESIGN_KEY_LIST_ECC{{0x0A, 0x21, 0x0F21, 0x0E21, CardAuthEsignPin1},
                                        {0x0C, 0x22, 0x0F22, 0x0E22, CardAuthEsignPin1},
                                        {0x0E, 0x23, 0x0F23, 0x0E23, CardAuthEsignPin1},
                                        {0x10, 0x24, 0x0F24, 0x0E24, CardAuthEsignPin1}};

// The label texts createCertificate writes with " #<record>", in English,
// Czech and Slovak.
const wchar_t* const CertificateLabel[] = {L"Certificate", L"Certifik\u00E1t", L"Certifik\u00E1t"};

}  // namespace

// Takes over the command layer, which then lives as long as the card. The counter starts at zero
// and the four flags at false, so nothing counts as open or already read.
Starcos37Card::Starcos37Card(ReaderCardPair* pair, std::unique_ptr<CommandLayer> wsc)
    : Card(CardTypeStarcos37, pair),
      m_wsc(std::move(wsc)),
      m_openCounter(0),
      m_pinOperationStatusValid(false),
      m_pinPolicyValid(false),
      m_pinHistoryValid(false),
      m_auditLogValid(false) {}

Starcos37Card::~Starcos37Card() {
    // Closes once for every Open still outstanding; a count of 2 takes two rounds, and the loop
    // ends because Close lowers the counter. The members still exist while this body runs, so the
    // command layer can be used here.
    while (m_openCounter > 0)
        Close();
}

const CardFsSpec& Starcos37Card::FsSpec() {
    return kFsSpec;
}

// The caller gets a plain pointer without ownership; it is valid only as long as this card object
// exists.
Wsc* Starcos37Card::GetWsc() {
    return m_wsc.get();
}

// Points into the static kFsSpec and not into the object, so the pointer stays valid even after
// the card is destroyed.
const uint32_t* Starcos37Card::GetFsSpec() const {
    return &kFsSpec.mfId;
}

bool Starcos37Card::IsOpened() {
    return m_openCounter > 0;
}

// Offers both T=0 and T=1 to the connection. Opens are counted, so every successful Open needs its
// own Close before IsOpened turns false again.
int Starcos37Card::Open() {
    return OpenCounted(kClass, *m_wsc, m_pair, m_openCounter, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1);
}

void Starcos37Card::Close() {
    CloseCounted(kClass, *m_wsc, m_openCounter);
}

int Starcos37Card::Diagnostics() {
    GetCoreLog()->Info("%s::Diagnostics()", kClass);
    // The diagnosis consists only of selecting the path: success means that each file on it could
    // be reached. The cast gives both branches of the conditional the same type.
    const int result = IsOpened() ? selectFile(kDiagnosticsPath, std::size(kDiagnosticsPath), SelectPath)
                                  : static_cast<int>(ERR_CARD_NOT_OPEN);
    return LogExit(kClass, "Diagnostics", result);
}

// Differs from selectDirectory only in the first Walk flag, false here and true there. Callers
// pick the method by whether the path ends at a file or at a directory.
int Starcos37Card::selectFile(const unsigned int* path, unsigned int count, SelectMode mode) {
    return SelectWalk(*m_wsc, m_pair, path, count, mode, Walk{false, true, false});
}

int Starcos37Card::selectDirectory(const unsigned int* path, unsigned int count, SelectMode mode) {
    return SelectWalk(*m_wsc, m_pair, path, count, mode, Walk{true, true, false});
}

int Starcos37Card::selectParentDF() {
    return SelectParent(*m_wsc, m_pair);
}

// Clears the flags only; the four flags of this class go together with those the base class
// handles. A new cached part needs its flag both here and in HasCachedData, or old data would
// survive a change of card.
void Starcos37Card::InvalidateCardData() {
    GetCoreLog()->Info("%s::InvalidateCardData()", kClass);
    Card::InvalidateCardData();
    m_pinOperationStatusValid = false;
    m_pinPolicyValid = false;
    m_pinHistoryValid = false;
    m_auditLogValid = false;
}

// One part that is still marked as read is enough for true, in the base class or here.
bool Starcos37Card::HasCachedData() const {
    return Card::HasCachedData() || m_pinOperationStatusValid || m_pinPolicyValid || m_pinHistoryValid ||
           m_auditLogValid;
}

// The PIN policy is read by the PIN operations; until then it stays
// marked as not read.
int Starcos37Card::readCardPinPolicy() {
    return OK;
}

// Reports success without setting m_pinOperationStatusValid, so ReadCardInfo carries on while
// GetCardInfo still sees this part as not read.
int Starcos37Card::readCardPinOperationStatus() {
    return OK;
}

int Starcos37Card::GetFreeEsignKeyPairList(const EsignKeyList&, EsignKeyList& freeSlots, unsigned int) {
    // Emptied before the error is returned, so a caller that looks at the list anyway finds no
    // free slot and no entries left from an earlier call.
    freeSlots.RemoveAll();
    return kNotSupported;
}

// Returns references to the static tables, so nothing has to be freed and the result outlives the
// card. A key type without a table gives the shared empty list, which a caller can walk like the
// others.
const EsignKeyList& Starcos37Card::GetEsignKeyList(CardKeyType type) const {
    switch (type) {
    case CardKeyTypeEcc:
        return g_ESIGN_KEY_LIST_ECC;
    case CardKeyTypeRsa2048:
        return g_ESIGN_KEY_LIST_RSA_2048;
    case CardKeyTypeRsa4096:
        return g_ESIGN_KEY_LIST_RSA_4096;
    }
    return EsignKeyList::empty;
}

AuditLogRecordList* Starcos37Card::GetAuditLog(bool) {
    return nullptr;
}

int Starcos37Card::GenerateKeyPair(CardContainerRecord*, int, CardPrivateKeyRecord**, CardPublicKeyRecord**) {
    return kNotSupported;
}

int Starcos37Card::GenerateKeyPair(CardContainerRecord*, int, CardPrivateKeyRecord**, CardPublicKeyRecord**,
                                   const EccParam&) {
    return kNotSupported;
}

int Starcos37Card::Authenticate() {
    return kNotSupported;
}

// The PIN information is read by the PIN operations; until then the PIN
// part stays marked as not read.
int Starcos37Card::readCardPinInfo() {
    return OK;
}

CardInfo* Starcos37Card::GetCardInfo(bool reload) {
    // All five parts must be marked as read for the quick return, which neither opens the card nor
    // checks whether it was exchanged. With reload set this shortcut is skipped, but ReadCardInfo
    // still keeps the parts whose flags are set.
    if (!reload && m_pinInfoValid && m_clientInfoValid && m_fsInfoValid && m_pinOperationStatusValid &&
        m_pinPolicyValid)
        return &m_cardInfo;
    if (Open() != OK)
        return nullptr;
    const int result = ReadCardInfo();
    // Closes before the result is looked at, so the open count is balanced on failure too. The
    // pointer returned refers to the member m_cardInfo, which the next read overwrites in place.
    Close();
    return result == OK ? &m_cardInfo : nullptr;
}

int Starcos37Card::readCardFsInfo() {
    GetCoreLog()->Info("%s::readCardFsInfo()", kClass);
    // Cleared before the first command and set again only after all records were read. If a read
    // fails halfway, the partly filled fields are therefore not taken for valid.
    m_fsInfoValid = false;
    int result = selectFile(FidFsInfo, std::size(FidFsInfo), SelectPath);
    if (result == OK) {
        // The callback gets the record number with the value and its length, and stores each
        // record in its own field. Records 1 to 3 are kept as a single byte, the others as text.
        result =
            ReadInfoRecords(*m_wsc, m_pair, 7, [this](unsigned int record, const unsigned char* value, size_t length) {
                CardInfo& info = m_cardInfo;
                // An empty record counts as 0 instead of reading past its end. If both version
                // records were empty, the version would be 0.0, which ReadCardInfo refuses.
                const uint8_t first = length > 0 ? value[0] : 0;
                switch (record) {
                case 1:
                    info.m_fsVersionMajor = first;
                    break;
                case 2:
                    info.m_fsVersionMinor = first;
                    break;
                case 3:
                    info.m_fsRecord3 = first;
                    break;
                case 4:
                    // readAndCheckCardNumber32 converts the number with the same function and
                    // buffer size. The two must stay alike, or the same card would look exchanged.
                    CopyText(info.m_cardNumber, sizeof info.m_cardNumber, value, length);
                    break;
                case 5:
                    CopyText(info.m_fsRecord5, sizeof info.m_fsRecord5, value, length);
                    break;
                case 6:
                    CopyText(info.m_fsRecord6, sizeof info.m_fsRecord6, value, length);
                    break;
                // Stands for record 7, as the call above asks for seven records. If that number is
                // raised, the new records need cases of their own, or they would overwrite
                // m_fsRecord7.
                default:
                    CopyText(info.m_fsRecord7, sizeof info.m_fsRecord7, value, length);
                    break;
                }
            });
        if (result == OK)
            m_fsInfoValid = true;
    }
    return LogExit(kClass, "readCardFsInfo", result);
}

int Starcos37Card::readCardClientInfo() {
    GetCoreLog()->Info("%s::readCardClientInfo()", kClass);
    // Follows the same rule as the file system information: the flag is off during the read and
    // returns only after all three records succeeded.
    m_clientInfoValid = false;
    int result = selectFile(FidClientInfo, std::size(FidClientInfo), SelectPath);
    if (result == OK) {
        result =
            ReadInfoRecords(*m_wsc, m_pair, 3, [this](unsigned int record, const unsigned char* value, size_t length) {
                // Record numbers start at 1 and the array at 0, so record 3 goes to index 2.
                char* text = m_cardInfo.m_clientInfo[record - 1];
                // The size is taken from an element of the array, because text is a pointer and
                // its sizeof would give the pointer size instead of the room available.
                CopyText(text, sizeof m_cardInfo.m_clientInfo[0], value, length);
            });
        if (result == OK)
            m_clientInfoValid = true;
    }
    return LogExit(kClass, "readCardClientInfo", result);
}

CardNumberResult Starcos37Card::LoadCardNumber32() {
    GetCoreLog()->Info("LoadCardNumber32()");
    // The result is a variant with the number at index 0 and an error code at index 1, so a closed
    // card is reported through the second alternative.
    if (m_openCounter == 0)
        return CardNumberResult(std::in_place_index<1>, static_cast<int>(ERR_CARD_NOT_OPEN));
    // The selection runs first, as an argument, and its result goes into ReadCardNumber. A failed
    // selection is therefore dealt with there and not here.
    return ReadCardNumber(*m_wsc, m_pair, selectFile(FidFsInfo, std::size(FidFsInfo), SelectPath), false);
}

int Starcos37Card::readAndCheckCardNumber32(bool& cardChanged) {
    // Without file system information from an earlier read there is no number to compare with, so
    // the card counts as unchanged and no command is sent. Past this point cardChanged is only
    // ever set to true, so the caller must start it at false.
    if (!m_fsInfoValid) {
        cardChanged = false;
        return OK;
    }
    GetCoreLog()->Info("%s::readAndCheckCardNumber32(%d)", kClass, cardChanged ? 1 : 0);
    const CardNumberResult loaded =
        ReadCardNumber(*m_wsc, m_pair, selectFile(FidFsInfo, std::size(FidFsInfo), SelectPath), true);
    if (const int* error = std::get_if<1>(&loaded)) {
        GetCoreLog()->Error("%s::readAndCheckCardNumber32() => %d", kClass, *error);
        return *error;
    }
    const auto& number = std::get<0>(loaded);
    // Same size as the stored field, so a number too long for it is shortened in the same way on
    // both sides and still compares equal.
    char text[sizeof m_cardInfo.m_cardNumber];
    CopyText(text, sizeof text, number.Begin(), number.size());
    if (std::strncmp(text, m_cardInfo.m_cardNumber, sizeof text) != 0)
        cardChanged = true;
    GetCoreLog()->Info("%s::readAndCheckCardNumber32() => %d, cardChanged=%d", kClass, 0, cardChanged ? 1 : 0);
    return OK;
}

bool Starcos37Card::IsDefaultLabel(WString label, unsigned char recordNumber, int kind) const {
    // Only kinds with bit 0x02 set can have a default label: kind 3 goes on to the comparison,
    // kind 4 ends here.
    if ((kind & 0x02) == 0)
        return false;
    for (const wchar_t* text : CertificateLabel) {
        wchar_t expected[81];
        // For record 5 the label must be exactly "Certificate #5" or its Czech or Slovak form,
        // which are spelled alike. The buffer holds 80 characters and the terminator. A new
        // language must be added to CertificateLabel to be recognised here.
        std::swprintf(expected, 81, L"%ls #%d", text, static_cast<int>(recordNumber));
        if (label == expected)
            return true;
    }
    return false;
}

int Starcos37Card::ReadCardInfo() {
    GetCoreLog()->Info("%s::ReadCardInfo()", kClass);
    if (!IsOpened()) {
        return LogExit(kClass, "ReadCardInfo", ERR_CARD_NOT_OPEN);
    }
    // Runs on every read, even when parts are still valid. Whatever it clears while the matching
    // flag stays set would not be read again below, so the reset and the flags have to agree.
    ResetCardInfo(m_cardInfo, kInfo);
    int result = ReadCardFreeSpace();
    if (result != OK)
        return LogExit(kClass, "ReadCardInfo", result);
    // Only data kept from an earlier read needs this check; on a first read the flags are off and
    // the extra commands are saved. The card type is checked before the number, so a card of
    // another kind ends the read early.
    if (m_clientInfoValid || m_fsInfoValid || m_pinPolicyValid) {
        result = CheckCardType(m_pair, false);
        if (result != OK)
            return LogExit(kClass, "ReadCardInfo", result);
        bool cardChanged = false;
        result = readAndCheckCardNumber32(cardChanged);
        if (result != OK)
            return LogExit(kClass, "ReadCardInfo", result);
        if (cardChanged) {
            // The cached PINs belong to the previous card and must not be presented to the new
            // one, where wrong tries would use up its retry counter. The invalidation that follows
            // makes the steps below read again instead of reusing old data.
            if (m_pair && m_pair->GetPinCache())
                m_pair->GetPinCache()->Clear();
            InvalidateCardData();
        }
    }
    // The PIN parts are requested on every pass and no flag is consulted, unlike the client and
    // file system parts below.
    result = readCardPinInfo();
    if (result == OK)
        result = readCardPinOperationStatus();
    if (result != OK)
        return LogExit(kClass, "ReadCardInfo", result);
    if (!m_clientInfoValid) {
        result = readCardClientInfo();
        if (result != OK)
            return LogExit(kClass, "ReadCardInfo", result);
    }
    if (!m_fsInfoValid) {
        // A failing read of EF.SN.ICC is a failing card command: 102, with
        // the command layer's code kept as the last card error.
        const int wscResult = m_wsc->GetAuthenticator()->PreLoadCardNumber();
        if (wscResult != 0) {
            if (m_pair)
                m_pair->SetLastSCardError(wscResult);
            return LogExit(kClass, "ReadCardInfo", ERR_SCARD_FCE_FAILED);
        }
        // Comes after the card number was loaded successfully, and both steps are skipped while
        // the file system information is still valid.
        result = readCardFsInfo();
        if (result != OK)
            return LogExit(kClass, "ReadCardInfo", result);
        // A major version above 1 or a minor version above 6 is enough: 1.7 and 2.0 pass, 1.6 is
        // refused as an unknown card type. The test sits in this branch because the version fields
        // were just filled.
        if (!(m_cardInfo.m_fsVersionMajor > 1 || m_cardInfo.m_fsVersionMinor > 6)) {
            GetCoreLog()->Error("File system %d.%d is not supported", m_cardInfo.m_fsVersionMajor,
                                m_cardInfo.m_fsVersionMinor);
            return LogExit(kClass, "ReadCardInfo", ERR_CARD_TYPE_UNKNOWN);
        }
    }
    // Derived from m_cardInfo, so it has to come after the steps that fill the structure.
    m_cardInfo.m_cardFlags = PinMask(m_cardInfo);
    // Leaves the metadata directory selected at the end, and the result of this selection is what
    // the method returns.
    result = selectDirectory(FidFsMetaDataPath, std::size(FidFsMetaDataPath), SelectPath);
    // The earlier exits return before this line, so the last card error they may have left remains
    // available to the caller.
    if (m_pair)
        m_pair->SetLastSCardError(0);
    return LogExit(kClass, "ReadCardInfo", result);
}

// Operations of this class that are not supported yet: 131 (or null,
// false) without touching the card.
List<CardContainerRecord>* Starcos37Card::GetCardContainerList(bool) {
    return nullptr;
}

List<CardHashRecord>* Starcos37Card::GetCardRootHashList(bool) {
    return nullptr;
}

List<CardCertificateRecord>* Starcos37Card::GetCardCertificateList(bool) {
    return nullptr;
}

List<CardPublicKeyRecord>* Starcos37Card::GetCardPublicKeyList(bool) {
    return nullptr;
}

List<CardPrivateKeyRecord>* Starcos37Card::GetCardPrivateKeyList(bool) {
    return nullptr;
}

List<CardFileStorageRecord>* Starcos37Card::GetCardFileStorageList(bool) {
    return nullptr;
}

bool Starcos37Card::GetMetaData(int, bool) {
    return false;
}

CardCertificate* Starcos37Card::GetCardCertificate(CardCertificateRecord*, bool) {
    return nullptr;
}

CardPublicKey* Starcos37Card::GetCardPublicKey(CardPublicKeyRecord*, bool) {
    return nullptr;
}

CardFileStorage* Starcos37Card::GetCardFileStorage(CardFileStorageRecord*, bool) {
    return nullptr;
}

int Starcos37Card::ComputeProof(CardPublicKeyRecord*, unsigned char*, unsigned int*) {
    return kNotSupported;
}

// Neither the signature buffer nor its length is written, so the caller has to check the result
// before using either. Decrypt and ComputeProof behave the same way.
int Starcos37Card::Sign(CardPrivateKeyRecord*, Hash*, unsigned char*, unsigned int*, SignatureScheme) {
    return kNotSupported;
}

int Starcos37Card::Sign(CardPrivateKeyRecord*, const unsigned char*, unsigned int, unsigned char*, unsigned int*,
                        SignatureScheme) {
    return kNotSupported;
}

int Starcos37Card::Decrypt(CardPrivateKeyRecord*, unsigned char*, unsigned int, unsigned char*, unsigned int*,
                           EncryptionScheme) {
    return kNotSupported;
}

int Starcos37Card::KeySupportsOAEPDecryption(CardPrivateKeyRecord*) {
    return kNotSupported;
}

int Starcos37Card::CreateContainer(WString, int, CardObjectType, CardContainerRecord**, bool) {
    return kNotSupported;
}

int Starcos37Card::UpdateContainer(CardContainerRecord*, int) {
    return kNotSupported;
}

int Starcos37Card::DeleteContainer(CardContainerRecord*, bool, bool) {
    return kNotSupported;
}

int Starcos37Card::GenerateKeyPair(CardContainerRecord*, int, CardPrivateKeyRecord**, CardPublicKeyRecord**,
                                   RsaParam*) {
    return kNotSupported;
}

int Starcos37Card::UpdateKeyPairAttr(CardPrivateKeyRecord*, CardPublicKeyRecord*) {
    return kNotSupported;
}

int Starcos37Card::DeleteKeyPair(CardPrivateKeyRecord*, CardPublicKeyRecord*) {
    return kNotSupported;
}

int Starcos37Card::CreateCertificateClient(CardCertificate*, CardPublicKeyRecord*, CardCertificateRecord**) {
    return kNotSupported;
}

int Starcos37Card::CreateCertificateRoot(CardCertificate*, CardCertificateRecord**) {
    return kNotSupported;
}

int Starcos37Card::CreateCertificatePartner(CardCertificate*, CardCertificateRecord**) {
    return kNotSupported;
}

int Starcos37Card::UpdateCertificateAttr(CardCertificateRecord*) {
    return kNotSupported;
}

int Starcos37Card::DeleteCertificate(CardCertificateRecord*) {
    return kNotSupported;
}

int Starcos37Card::CreateCertificateRequest(CardFileStorage*, CardContainerRecord*, CardFileStorageRecord**) {
    return kNotSupported;
}

int Starcos37Card::DeleteCertificateRequest(CardFileStorageRecord*) {
    return kNotSupported;
}

int Starcos37Card::CreateFileStorage(WString, unsigned int, int, CardFileStorage*, CardFileStorageRecord**, bool) {
    return kNotSupported;
}

int Starcos37Card::UpdateFileStorageAttr(CardFileStorageRecord*) {
    return kNotSupported;
}

int Starcos37Card::DeleteFileStorage(CardFileStorageRecord*) {
    return kNotSupported;
}

int Starcos37Card::EraseCard(bool) {
    return kNotSupported;
}

// Null is the answer for any arguments, so a caller cannot take it as proof that the card has no
// such container.
CardContainerRecord* Starcos37Card::FindCardContainerRecord(WString, CardObjectType) {
    return nullptr;
}

CardContainerRecord* Starcos37Card::FindCardContainerRecord(CardCertificateRecord*) {
    return nullptr;
}

CardContainerRecord* Starcos37Card::FindCardContainerRecord(CardPublicKeyRecord*) {
    return nullptr;
}

CardContainerRecord* Starcos37Card::FindCardContainerRecord(CardPrivateKeyRecord*) {
    return nullptr;
}

CardPublicKeyRecord* Starcos37Card::FindCardPublicKeyRecord(CardPrivateKeyRecord*) {
    return nullptr;
}

CardPrivateKeyRecord* Starcos37Card::FindCardPrivateKeyRecord(CardPublicKeyRecord*) {
    return nullptr;
}

// The two output pointers are left as the caller set them; they should be initialised before the
// call and used only when the result is OK.
int Starcos37Card::FindCardKeyPair(CardContainerRecord*, bool, CardPublicKeyRecord**, CardPrivateKeyRecord**) {
    return kNotSupported;
}

int Starcos37Card::FindCardKeyPair_CDBP(CardContainerRecord*, bool, CardPublicKeyRecord**, CardPrivateKeyRecord**) {
    return kNotSupported;
}

int Starcos37Card::FindCardPublicKeyRecord(CardContainerRecord*, int, CardPublicKeyRecord**) {
    return kNotSupported;
}

int Starcos37Card::FindCardPrivateKeyRecord(CardContainerRecord*, int, CardPrivateKeyRecord**) {
    return kNotSupported;
}

int Starcos37Card::FindCardCertificateRecord(CardContainerRecord*, int, CardCertificateRecord**) {
    return kNotSupported;
}

int Starcos37Card::FindCardCertificateRequestRecord(CardContainerRecord*, int, CardFileStorageRecord**) {
    return kNotSupported;
}

int Starcos37Card::FindCardFileStorageRecord(CardContainerRecord*, int, CardFileStorageRecord**) {
    return kNotSupported;
}

int Starcos37Card::Login(CardAuthId, const unsigned char*, unsigned int, bool) {
    return kNotSupported;
}

int Starcos37Card::Logout() {
    return kNotSupported;
}

int Starcos37Card::InitAuthCode(CardAuthId, const unsigned char*, unsigned int) {
    return kNotSupported;
}

int Starcos37Card::UnblockAuthCode(CardAuthId, const unsigned char*, unsigned int, const unsigned char*, unsigned int,
                                   bool) {
    return kNotSupported;
}

int Starcos37Card::ChangeAuthCode(CardAuthId, const unsigned char*, unsigned int, const unsigned char*, unsigned int) {
    return kNotSupported;
}

int Starcos37Card::ResetAuthCode(CardAuthId, const unsigned char*, unsigned int, const unsigned char*, unsigned int) {
    return kNotSupported;
}

int Starcos37Card::DeactivateAuthCode(CardAuthId) {
    return kNotSupported;
}

List<CardFileStorageRecord>* Starcos37Card::GetCardFileStorageList(bool, SelectMode) {
    return nullptr;
}

int Starcos37Card::GetActualObjectId(unsigned int*, SelectMode) {
    return kNotSupported;
}

int Starcos37Card::GetActualSetId(unsigned int*, SelectMode) {
    return kNotSupported;
}

int Starcos37Card::ReadContainerList(SelectMode) {
    return kNotSupported;
}

int Starcos37Card::ReadCertificateList(SelectMode) {
    return kNotSupported;
}

int Starcos37Card::ReadPublicKeyList(SelectMode) {
    return kNotSupported;
}

int Starcos37Card::ReadPrivateKeyList(SelectMode) {
    return kNotSupported;
}

int Starcos37Card::ReadFileStorageList(SelectMode) {
    return kNotSupported;
}

int Starcos37Card::ReadPinHistory(SelectMode) {
    return kNotSupported;
}

int Starcos37Card::ReadAuditLog(SelectMode) {
    return kNotSupported;
}

int Starcos37Card::ReadMetaData(int) {
    return kNotSupported;
}

int Starcos37Card::ExportCardCertificate(CardCertificateRecord*, SelectMode) {
    return kNotSupported;
}

int Starcos37Card::ExportCardPublicKey(CardPublicKeyRecord*, SelectMode) {
    return kNotSupported;
}

int Starcos37Card::ExportCardFileStorage(CardFileStorageRecord*, SelectMode) {
    return kNotSupported;
}

int Starcos37Card::SignRSA(CardPrivateKeyRecord*, const unsigned char*, unsigned int, unsigned char*, unsigned int*,
                           SignatureScheme) {
    return kNotSupported;
}

int Starcos37Card::SignECC(CardPrivateKeyRecord*, const unsigned char*, unsigned int, unsigned char*, unsigned int*) {
    return kNotSupported;
}

int Starcos37Card::GenerateKeyPairQelApp(CardContainerRecord*, int, CardPrivateKeyRecord**, CardPublicKeyRecord**,
                                         RsaParam*) {
    return kNotSupported;
}

int Starcos37Card::GenerateKeyPairEsign(CardContainerRecord*, int, CardPrivateKeyRecord**, CardPublicKeyRecord**,
                                        RsaParam*) {
    return kNotSupported;
}

int Starcos37Card::GenerateKeyPairQelApp(CardContainerRecord*, int, CardPrivateKeyRecord**, CardPublicKeyRecord**,
                                         const EccParam&) {
    return kNotSupported;
}

int Starcos37Card::GenerateKeyPairEsign(CardContainerRecord*, int, CardPrivateKeyRecord**, CardPublicKeyRecord**,
                                        const EccParam&) {
    return kNotSupported;
}

int Starcos37Card::InsertMetaDataContainer(CardContainerRecord*, SelectMode) {
    return kNotSupported;
}

int Starcos37Card::UpdateMetaDataContainer(CardContainerRecord*, SelectMode) {
    return kNotSupported;
}

int Starcos37Card::DeleteMetaDataContainer(CardContainerRecord*, SelectMode) {
    return kNotSupported;
}

int Starcos37Card::InsertMetaDataCertificate(CardCertificateRecord*, SelectMode) {
    return kNotSupported;
}

int Starcos37Card::UpdateMetaDataCertificate(CardCertificateRecord*, SelectMode) {
    return kNotSupported;
}

int Starcos37Card::DeleteMetaDataCertificate(CardCertificateRecord*, SelectMode) {
    return kNotSupported;
}

int Starcos37Card::InsertMetaDataPublicKey(CardPublicKeyRecord*, SelectMode) {
    return kNotSupported;
}

int Starcos37Card::UpdateMetaDataPublicKey(CardPublicKeyRecord*, SelectMode) {
    return kNotSupported;
}

int Starcos37Card::DeleteMetaDataPublicKey(CardPublicKeyRecord*, SelectMode) {
    return kNotSupported;
}

int Starcos37Card::InsertMetaDataPrivateKey(CardPrivateKeyRecord*, SelectMode) {
    return kNotSupported;
}

int Starcos37Card::UpdateMetaDataPrivateKey(CardPrivateKeyRecord*, SelectMode) {
    return kNotSupported;
}

int Starcos37Card::DeleteMetaDataPrivateKey(CardPrivateKeyRecord*, SelectMode) {
    return kNotSupported;
}

int Starcos37Card::InsertMetaDataFileStorage(CardFileStorageRecord*, SelectMode) {
    return kNotSupported;
}

int Starcos37Card::UpdateMetaDataFileStorage(CardFileStorageRecord*, SelectMode) {
    return kNotSupported;
}

int Starcos37Card::DeleteMetaDataFileStorage(CardFileStorageRecord*, SelectMode) {
    return kNotSupported;
}

int Starcos37Card::DeleteKeyPairDf(unsigned int) {
    return kNotSupported;
}

int Starcos37Card::DeleteCertificate(CardCertificateRecord*, bool) {
    return kNotSupported;
}

// The record is passed by value, so ownership moves into the call and the record is destroyed with
// the parameter, although nothing is appended. The caller cannot use it again after the refusal.
int Starcos37Card::AppendAuditLogRecord(std::unique_ptr<AuditLog::AuditLogRecord>) {
    return kNotSupported;
}

int Starcos37Card::AppendPINHistoryRecord(CardHashRecord) {
    return kNotSupported;
}

// The forcedLogin callback of the PIN management calls this method, so shared steps that use it
// receive kNotSupported as the login result.
int Starcos37Card::LoginInternal(CardAuthId, const unsigned char*, unsigned int, bool, SelectMode, bool) {
    return kNotSupported;
}

int Starcos37Card::InitAuthCodeRegular(CardAuthId, const unsigned char*, unsigned int) {
    return kNotSupported;
}

int Starcos37Card::InitAuthCodeEsign(const unsigned char*, unsigned int) {
    return kNotSupported;
}

int Starcos37Card::UnblockAuthCodeRegular(CardAuthId, const unsigned char*, unsigned int, const unsigned char*,
                                          unsigned int, bool) {
    return kNotSupported;
}

int Starcos37Card::UnblockAuthCodeEsign(const unsigned char*, unsigned int, const unsigned char*, unsigned int, bool) {
    return kNotSupported;
}

int Starcos37Card::ChangeAuthCodeRegular(CardAuthId, const unsigned char*, unsigned int, const unsigned char*,
                                         unsigned int) {
    return kNotSupported;
}

int Starcos37Card::ChangeAuthCodeEsign(const unsigned char*, unsigned int, const unsigned char*, unsigned int) {
    return kNotSupported;
}

int Starcos37Card::updatePinInfo(CardAuthId, unsigned char) {
    return kNotSupported;
}

int Starcos37Card::updateLogicalPinInfo() {
    return kNotSupported;
}

int Starcos37Card::initPinInfo(CardAuthId, unsigned char, SelectMode) {
    return kNotSupported;
}

int Starcos37Card::updatePinOperationStatus(CardPinOperation, CardPinOperationState, SelectMode) {
    return kNotSupported;
}

int Starcos37Card::updateLastPinChange(SelectMode) {
    return kNotSupported;
}

int Starcos37Card::createFile(unsigned int, const unsigned int*, unsigned int, const unsigned char*, unsigned int, bool,
                              SelectMode) {
    return kNotSupported;
}

int Starcos37Card::createCertificate(CardCertificate*, int, unsigned int, unsigned int, CardCertificateRecord**) {
    return kNotSupported;
}

// The flag is not written, so its old value must not be read as an answer when the result is not
// OK. The same holds for the outputs of getLowestAttemptCounterPin and the getFreeRecordId methods
// below.
int Starcos37Card::isBuiltInRootCert(bool&, CardCertificateRecord*) {
    return kNotSupported;
}

int Starcos37Card::getLowestAttemptCounterPin(CardAuthId&, unsigned char&) {
    return kNotSupported;
}

int Starcos37Card::getFreeRecordIdMetaDataContainer(unsigned char&, SelectMode) {
    return kNotSupported;
}

int Starcos37Card::getFreeRecordIdMetaDataCertificate(unsigned char&, SelectMode) {
    return kNotSupported;
}

int Starcos37Card::getFreeRecordIdMetaDataPublicKey(unsigned char&, SelectMode) {
    return kNotSupported;
}

int Starcos37Card::getFreeRecordIdMetaDataPrivateKey(unsigned char&, SelectMode) {
    return kNotSupported;
}

int Starcos37Card::getFreeRecordIdMetaDataFileStorage(unsigned char&, SelectMode) {
    return kNotSupported;
}

int Starcos37Card::getFreeRecordId(unsigned char&) {
    return kNotSupported;
}

int Starcos37Card::readPublicKeyFile(CardPublicKeyRecord*, unsigned char*, unsigned int*) {
    return kNotSupported;
}

int Starcos37Card::getKeyPath(CardPublicKeyRecord*, unsigned int*, unsigned int*) {
    return kNotSupported;
}

int Starcos37Card::getKeyPath(CardPrivateKeyRecord*, unsigned int*, unsigned int*) {
    return kNotSupported;
}

}  // namespace Cardloft::Core
