// The card base: the operations that are the same for every card class.
#include "QELCardloftCore/Card.h"

#include <cstring>
#include <cwchar>

#include "QELCardloftCore/KeyParam.h"
#include "QELCardloftCore/Log.h"
#include "QELCardloftCore/ReaderCardPair.h"
#include "QELCardloftCore/ResultCodes.h"
#include "QELCardloftCore/Wsc.h"

namespace Cardloft::Core {

namespace {

// Keeps a card's cached data (card info plus six lists, guarded by valid flags) and gives fallback
// answers for key generation and signature key slots. The constructor starts with no flag set,
// InvalidateCardData returns to that state, and CopyCachedDataFrom takes over another card's
// caches, comparing card numbers first when this card has a pair. Free space comes from selecting
// the master file and walking the returned template. The signature-slot methods build on
// GetEsignKeyList and GetFreeEsignKeyPairList, whose versions here yield empty lists.
constexpr int kErrNotSupported = 131;
constexpr int kErrNoFreeEsignSlot = 128;

// Tags of the FCP template (ISO/IEC 7816-4 table 12) and the free-space
// object within it.
constexpr unsigned char kTagFreeSpace = 0x85;
constexpr unsigned int kFcpBufferSize = 64;

}  // namespace

Card::Card(CardType type, ReaderCardPair* pair)
    : m_cardType(type),
      m_pinInfoValid(0),
      m_clientInfoValid(0),
      m_fsInfoValid(0),
      m_containerListValid(0),
      m_rootHashListValid(0),
      m_certificateListValid(0),
      m_publicKeyListValid(0),
      m_privateKeyListValid(0),
      m_fileStorageListValid(0),
      m_pair(pair) {
    m_cardInfo.Clear();
}

// The lists are members: they go in reverse order of declaration, file
// storages first and containers last, each with the values of its records.
Card::~Card() = default;

AuditLogRecordList* Card::GetAuditLog(bool) {
    return nullptr;
}

// Drops only the flags. The lists and m_cardInfo keep their old contents, so a reader has to test
// the flag before using the data behind it.
void Card::InvalidateCardData() {
    m_pinInfoValid = m_clientInfoValid = m_fsInfoValid = 0;
    m_containerListValid = m_rootHashListValid = m_certificateListValid = 0;
    m_publicKeyListValid = m_privateKeyListValid = m_fileStorageListValid = 0;
}

// Tests the same nine flags that InvalidateCardData clears. A new cache flag belongs in the
// constructor, in both of these methods and in CopyCachedDataFrom.
bool Card::HasCachedData() const {
    return m_pinInfoValid || m_clientInfoValid || m_fsInfoValid || m_containerListValid || m_rootHashListValid ||
           m_certificateListValid || m_publicKeyListValid || m_privateKeyListValid || m_fileStorageListValid;
}

int Card::GenerateKeyPair(CardContainerRecord* container, int flags, CardPrivateKeyRecord** priv,
                          CardPublicKeyRecord** pub) {
    if (static_cast<uint32_t>(flags) & CardFlagEccKey) {
        const EccParam generateOnCard(CurveTypeSecp384r1);
        return GenerateKeyPair(container, flags, priv, pub, generateOnCard);
    }
    return GenerateKeyPair(container, flags, priv, pub, static_cast<RsaParam*>(nullptr));
}

int Card::GenerateKeyPair(CardContainerRecord* container, int flags, CardPrivateKeyRecord** priv,
                          CardPublicKeyRecord** pub, const EccParam& param) {
    Log* log = GetCoreLog();
    log->Info("Card::GenerateKeyPair(%p, 0x%X, %p, %p, %p)%s (ECC version)", static_cast<void*>(container),
              static_cast<unsigned int>(flags), static_cast<void*>(priv), static_cast<void*>(pub),
              static_cast<const void*>(&param), param.IsEmpty() ? "" : " - IMPORT");
    log->Error("Card::GenerateKeyPair() => %d", kErrNotSupported);
    return kErrNotSupported;
}

// Walks the tag, length, value objects and reads the free space as a big-endian number. For 6F 06
// 85 04 00 01 00 00, the length byte 6 plus 2 equals the 8 bytes received, the object at offset 2
// has tag 0x85 and 4 value bytes, and the result is 0x00010000, or 65536. A 0 can mean a full card
// as well as an unusable answer.
uint64_t Card::FreeSpaceFromFcp(const unsigned char* response, unsigned int length) {
    if (!response || length < 3 || length != static_cast<unsigned int>(response[1]) + 2)
        return 0;
    unsigned int offset = 2;
    // Each object needs its tag and length byte, and its value must lie
    // inside the template: card data never makes the walk read past it.
    while (offset + 2 <= length) {
        const unsigned char tag = response[offset];
        const unsigned int valueLength = response[offset + 1];
        const unsigned int value = offset + 2;
        // The loop condition keeps value at or below length, so this subtraction can't wrap.
        if (valueLength > length - value)
            return 0;
        if (tag == kTagFreeSpace) {
            if (valueLength == 0)
                return 0;
            if (valueLength <= 4) {
                uint64_t space = 0;
                for (unsigned int i = 0; i < valueLength; ++i)
                    space = (space << 8) | response[value + i];
                return space;
            }
        }
        offset = value + valueLength;
    }
    return 0;
}

int Card::ReadCardFreeSpace() {
    // Kept so that a failed SELECT leaves the last known figure in place. After a successful one
    // the new value stands, even if it is 0.
    const uint64_t previous = m_cardInfo.m_freeMemory;
    m_cardInfo.m_freeMemory = 0;
    unsigned char response[kFcpBufferSize];
    unsigned int responseLength = sizeof(response);
    const uint32_t* fsSpec = GetFsSpec();
    Wsc* wsc = GetWsc();
    // A card class without a command layer or file-system table is treated
    // as a SELECT that could not be sent (PC/SC's "unexpected state", as a
    // closed command layer answers).
    const int wscResult = (wsc && fsSpec)
                              ? wsc->SelectFile(fsSpec[0], Wsc::SelMasterFile, Wsc::SelFcp, response, responseLength)
                              : static_cast<int>(0x8010001Fu);
    LogWscError(wscResult, "Wsc::SelectFile(MF+FCP)");
    if (wscResult != 0)
        m_cardInfo.m_freeMemory = previous;
    else
        m_cardInfo.m_freeMemory = FreeSpaceFromFcp(response, responseLength);
    if (m_pair)
        m_pair->SetLastSCardError(wscResult);
    return wscResult == 0 ? OK : ERR_SCARD_FCE_FAILED;
}

int Card::Authenticate() {
    return OK;
}

// An empty array means that the number isn't known. CopyCachedDataFrom never takes two unknown
// numbers for the same card.
qelstd::QELArray<unsigned char> Card::CardNumberForCopy() {
    if (m_fsInfoValid) {
        const auto* number = reinterpret_cast<const unsigned char*>(m_cardInfo.m_cardNumber);
        // strnlen stops at the end of the field, so a number that fills it needs no terminator.
        return qelstd::QELArray<unsigned char>(number,
                                               strnlen(m_cardInfo.m_cardNumber, sizeof(m_cardInfo.m_cardNumber)));
    }
    qelstd::QELArray<unsigned char> number;
    bool loaded = false;
    if (Open() == OK) {
        CardNumberResult result = LoadCardNumber32();
        // Closed before the result is examined, so a load that failed also gives back its Open.
        Close();
        if (auto* bytes = std::get_if<qelstd::QELArray<unsigned char>>(&result)) {
            number = std::move(*bytes);
            loaded = true;
        }
    }
    if (!loaded)
        GetCoreLog()->Warning("CopyCachedDataFrom: Failed to get card number");
    return number;
}

namespace {

template <class T>
void CopyList(List<T>& target, uint8_t& targetValid, const List<T>& source, uint8_t sourceValid) {
    // Build first, then exchange: a copy that runs out of memory leaves this
    // card's list as it was.
    List<T> copy(source);
    // After the swap, copy holds the old records and frees them on return. The flag follows last,
    // so if copying throws, it still describes the list in place.
    target.Swap(copy);
    targetValid = sourceValid;
}

}  // namespace

bool Card::CopyCachedDataFrom(Card* other) {
    if (!other || other == this || other->m_cardType != m_cardType)
        return false;
    // With a pair, both objects must show the same card number before data is taken over. Without
    // one there is no card to ask, and a matching card type is enough.
    if (m_pair) {
        const qelstd::QELArray<unsigned char> own = CardNumberForCopy();
        if (own.empty())
            return false;
        const qelstd::QELArray<unsigned char> theirs = other->CardNumberForCopy();
        if (theirs.empty() || theirs != own) {
            // Data cached for another or an unknown card must not be mixed in. If other has
            // nothing cached, the call succeeds by clearing this card's flags, so true doesn't
            // prove that anything was copied.
            if (other->HasCachedData())
                return false;
            InvalidateCardData();
            return true;
        }
    } else if (other->m_pair && !other->m_fsInfoValid) {
        // The source has a pair but no valid file-system info yet, so that is read first and goes
        // along with the copy.
        if (other->Open() != OK)
            return false;
        const int result = other->readCardFsInfo();
        other->Close();
        if (result != OK)
            return false;
    }
    m_cardInfo = other->m_cardInfo;
    m_pinInfoValid = other->m_pinInfoValid;
    m_clientInfoValid = other->m_clientInfoValid;
    m_fsInfoValid = other->m_fsInfoValid;
    CopyList(m_containerList, m_containerListValid, other->m_containerList, other->m_containerListValid);
    CopyList(m_rootHashList, m_rootHashListValid, other->m_rootHashList, other->m_rootHashListValid);
    CopyList(m_certificateList, m_certificateListValid, other->m_certificateList, other->m_certificateListValid);
    CopyList(m_publicKeyList, m_publicKeyListValid, other->m_publicKeyList, other->m_publicKeyListValid);
    CopyList(m_privateKeyList, m_privateKeyListValid, other->m_privateKeyList, other->m_privateKeyListValid);
    CopyList(m_fileStorageList, m_fileStorageListValid, other->m_fileStorageList, other->m_fileStorageListValid);
    return true;
}

// OK says that nothing failed, not that a policy exists. m_pinPolicyValid is what tells the caller
// that.
int Card::readCardPinPolicy() {
    m_cardInfo.m_pinPolicyValid = 0;
    return OK;
}

const EsignKeyList& Card::GetEsignKeyList(CardKeyType) const {
    return EsignKeyList::empty;
}

int Card::GetFreeEsignKeyPairList(const EsignKeyList&, EsignKeyList& freeSlots, unsigned int) {
    freeSlots.RemoveAll();
    return OK;
}

// The pair's type wins over the one given at construction. CopyCachedDataFrom compares m_cardType
// directly instead.
CardType Card::GetCardType() const {
    return m_pair ? m_pair->GetCardType() : m_cardType;
}

// Writes out only on success. With the empty-list versions above, the answer is 0 free of 0.
int Card::GetFreeEsignSlotCount(CardKeyType type, FreeSlotCount& out) {
    const EsignKeyList& all = GetEsignKeyList(type);
    EsignKeyList freeSlots;
    const int result = GetFreeEsignKeyPairList(all, freeSlots, 0xFFFFFFFFu);
    if (result != OK)
        return result;
    out.m_free = static_cast<uint32_t>(freeSlots.size());
    out.m_total = static_cast<uint32_t>(all.size());
    return OK;
}

// The four outputs are written together, and only when a slot was found. OK with an empty list
// becomes kErrNoFreeEsignSlot, so success guarantees a usable slot.
int Card::GetFreeEsignKeyPair(const EsignKeyList& list, unsigned char& keyNumber, unsigned int& privateKeyFileId,
                              unsigned int& publicKeyFileId, CardAuthId& authId) {
    Log* log = GetCoreLog();
    log->Info("Card::getFreeEsignKeyPair()");
    EsignKeyList freeSlots;
    int result = GetFreeEsignKeyPairList(list, freeSlots, 1);
    if (result == OK) {
        if (freeSlots.IsEmpty()) {
            result = kErrNoFreeEsignSlot;
        } else {
            const EsignKeyListItem& item = freeSlots.Front();
            keyNumber = item.m_keyNumber;
            privateKeyFileId = item.m_privateKeyFileId;
            publicKeyFileId = item.m_publicKeyFileId;
            authId = item.m_authId;
        }
    }
    log->Write(GetLogLevel(result), "Card::getFreeEsignKeyPair() => %d", result);
    return result;
}

bool Card::isObjectReadOnly(unsigned int objectId) {
    return objectId == 0x100 || objectId == 0x101 || objectId == 0x102;
}

// Names are compared exactly, case included, and a null name gives false. The wide version below
// must keep the same three names.
bool Card::isObjectReadOnly(const char* name) {
    return name && (strcmp(name, "DATA") == 0 || strcmp(name, "ENCDATA") == 0 || strcmp(name, "CLIENT") == 0);
}

bool Card::isObjectReadOnly(const wchar_t* name) {
    return name && (wcscmp(name, L"DATA") == 0 || wcscmp(name, L"ENCDATA") == 0 || wcscmp(name, L"CLIENT") == 0);
}

// CardAuthPuk and CardAuthPin3 stand for themselves. Every other id, the two signature PINs
// included, is folded into CardAuthPin.
CardAuthId Card::GetLogicalAuthId(CardAuthId id) {
    switch (id) {
    case CardAuthPuk:
        return CardAuthPuk;
    case CardAuthPin3:
        return CardAuthPin3;
    default:
        return CardAuthPin;
    }
}

bool Card::IsAuthIdCacheAllowed(CardAuthId id) {
    return id == CardAuthPin || id == CardAuthEsignPin1 || id == CardAuthEsignPin2;
}

bool Card::IsEsignPin(CardAuthId id) {
    return id == CardAuthEsignPin1 || id == CardAuthEsignPin2;
}

}  // namespace Cardloft::Core
