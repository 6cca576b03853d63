// The reader/card pair: ownership, the lock, the card-change check and
// record around the card's operations, and the card information with the
// secure-PIN-entry decision.
#include "QELCardloftCore/ReaderCardPair.h"

#include <cstring>
#include <string>

#include "QELCardloftCore/CardChangeDetector.h"
#include "QELCardloftCore/Config.h"
#include "QELCardloftCore/Log.h"
#include "QELCardloftCore/PinCache.h"
#include "QELCardloftCore/Reader.h"
#include "QELCardloftCore/ResultCodes.h"

namespace Cardloft::Core {

namespace {

// The card's data store takes one file of at most 16 KiB.
constexpr unsigned int kMaxFileStorageSize = 0x4000;

// The values of m_speState. It starts undecided, is settled by the first GetCardInfo that finds a
// valid PIN policy, and returns to undecided when the card is destroyed, since the policy belongs
// to the card.
constexpr uint8_t kSpeUndecided = 0;
constexpr uint8_t kSpeKept = 1;
constexpr uint8_t kSpeOffByPolicy = 2;

constexpr int32_t kDlgActionPairDefault = 10;

// A PIN-policy record asks for the PIN to be typed on the computer: bit 0 of
// its value byte 2 (m_flags) with value byte 4 (m_byte5; m_byte4 holds value
// byte 3) of 2 or more.
bool PolicyForbidsSpe(const CardInfo::PinPolicy& policy) {
    // Both conditions must hold: m_flags 0x03 with m_byte5 2 gives true, while m_flags 0x02 with
    // m_byte5 2, or m_flags 0x01 with m_byte5 1, gives false.
    return (policy.m_flags & 0x01) != 0 && policy.m_byte5 >= 2;
}

}  // namespace

ReaderCardPair::ReaderCardPair()
    : m_lockCount(0),
      m_reader(nullptr),
      m_readerType(ReaderTypeUnknown),
      m_authApduEnabled(GetConfigCore()->IsProprietaryAuthAPDUEnabled()),
      m_card(nullptr),
      m_cardType(CardTypeUnknown),
      m_speState(kSpeUndecided),
      m_pinCache(nullptr),
      m_changeDetector(nullptr),
      m_lastSCardError(0),
      m_cacheExpiration(),
      m_validReader(false) {
    // Created in the body, after all the members in the initializer list have their values,
    // because the cache is handed a pointer to this pair.
    m_pinCache = new PinCache(this);
}

// The PIN cache goes first, since it was given a pointer to this pair, and then the reader and the
// card. Lock levels still counted are given back only after that, so the teardown runs under any
// lock still held.
ReaderCardPair::~ReaderCardPair() {
    delete m_pinCache;
    m_pinCache = nullptr;
    if (m_reader)
        DestroyReader();
    if (m_card)
        DestroyCard();
    // Releases one level per counted Lock, so that m_lock is not destroyed while still held.
    while (m_lockCount > 0) {
        --m_lockCount;
        m_lock.Unlock();
    }
    // DestroyCard has already deleted and nulled the detector if there was a card; deleting null
    // does nothing.
    delete m_changeDetector;
    m_changeDetector = nullptr;
}

// Takes ownership of the new reader and deletes the previous one first, so pointers to the old
// reader are dead after this call. A null reader leaves the pair without one.
void ReaderCardPair::SetReader(std::unique_ptr<Reader> reader, ReaderType type) {
    if (m_reader)
        DestroyReader();
    m_reader = reader.release();
    m_readerType = type;
}

// Replacing a card goes through DestroyCard, which also drops the secure-PIN-entry decision and
// the change detector made for the old card. The new card starts without either.
void ReaderCardPair::SetCard(std::unique_ptr<Card> card, CardType type) {
    if (m_card)
        DestroyCard();
    m_card = card.release();
    // Stored with release order after m_card is set, so a thread that reads true with acquire
    // order also sees the card pointer.
    m_hasCard.store(m_card != nullptr, std::memory_order_release);
    m_cardType = type;
}

void ReaderCardPair::DestroyReader() {
    Reader* reader = m_reader;
    m_reader = nullptr;
    delete reader;
    GetCoreLog()->Info("ReaderCardPair::DestroyReader()");
}

void ReaderCardPair::DestroyCard() {
    // The pointer is nulled before the card goes, so that a card destructor
    // that reaches back into its pair finds no half-deleted card.
    Card* card = m_card;
    m_card = nullptr;
    m_hasCard.store(false, std::memory_order_release);
    delete card;
    // The next card brings its own PIN policy, so GetCardInfo has to decide afresh.
    m_speState = kSpeUndecided;
    CardChangeDetector* detector = m_changeDetector;
    // The detector was made from this card's number and would watch the wrong card if it outlived
    // it. It is unhooked from the pair before it is deleted.
    m_changeDetector = nullptr;
    delete detector;
    GetCoreLog()->Info("ReaderCardPair::DestroyCard()");
}

// The count rises only once the lock is held and, in Unlock, falls before the lock is released, so
// it is changed only by the thread that holds the lock. The destructor relies on it to know how
// many levels are open.
void ReaderCardPair::Lock() {
    m_lock.Lock();
    ++m_lockCount;
}

void ReaderCardPair::Unlock() {
    --m_lockCount;
    m_lock.Unlock();
}

bool ReaderCardPair::IsCacheExpired() {
    // Strictly later counts as expired: with an expiry at 100, the time 100 is still valid and 101
    // is not.
    const bool expired = TimePoint::Now().Compare(m_cacheExpiration) > 0;
    GetCoreLog()->Info("ReaderCardPair::IsCacheExpired() => %s", expired ? "true" : "false");
    return expired;
}

// Moves the expiry to the present moment plus the configured timeout, so every call starts a full
// new period.
void ReaderCardPair::UpdateCacheExpiration() {
    m_cacheExpiration = TimePoint::Now() + GetConfigCore()->GetCacheTimeout();
}

// Translates the reader's PC/SC event bits into one CardState. It accepts the state the reader
// already holds and asks PC/SC only if there is no valid one. A missing reader or a failed query
// gives CardStateUnknown.
CardState ReaderCardPair::GetCardState() {
    Log* log = GetCoreLog();
    if (!m_reader) {
        log->Error("ReaderCardPair::GetCardState() - Reader object not exists => CardStateUnknown");
        return CardStateUnknown;
    }
    const SCARD_READERSTATE* state = m_reader->GetReaderState(false);
    if (!state) {
        log->Error("ReaderCardPair::GetCardState() - Get reader state failed => CardStateUnknown");
        return CardStateUnknown;
    }
    // PC/SC state bits, the first hit deciding.
    static const struct {
        unsigned long bit;
        CardState state;
        const char* name;
    } kStates[] = {
        {0x0010, CardStateEmpty, "CardStateEmpty"},         {0x0200, CardStateMute, "CardStateMute"},
        {0x0400, CardStateUnpowered, "CardStateUnpowered"}, {0x0080, CardStateExclusive, "CardStateExclusive"},
        {0x0100, CardStateInUse, "CardStateInUse"},         {0x0020, CardStatePresent, "CardStatePresent"},
    };
    // Several bits are often set together, so the table order matters: 0x0120 has both the in-use
    // and the present bit and gives CardStateInUse, because 0x0100 is listed before 0x0020. With
    // 0x0020 first, the more specific states would be hidden.
    for (const auto& entry : kStates) {
        if (state->dwEventState & entry.bit) {
            log->Info("ReaderCardPair::GetCardState() => %s", entry.name);
            return entry.state;
        }
    }
    log->Info("ReaderCardPair::GetCardState() => CardStateUnknown");
    return CardStateUnknown;
}

bool ReaderCardPair::IsSupportedCardPresent() {
    // Compares CardState by numeric order, so the position of a new state in the enum decides
    // whether it counts as a supported card. The m_card test comes first and spares the state
    // query when the pair has no card.
    const bool present = m_card && GetCardState() > CardStateMute;
    GetCoreLog()->Info("ReaderCardPair::IsSupportedCardPresent() => %s", present ? "true" : "false");
    return present;
}

// The same three types are listed in Reader::IsOperatorReader, so a new operator reader type has
// to be added in both places.
bool ReaderCardPair::IsOperatorReader() const {
    return m_readerType == ReaderTypeOperatorORGA || m_readerType == ReaderTypeOperatorIngenicoiHCClientSlot1 ||
           m_readerType == ReaderTypeOperatorCustom;
}

// True only if the configuration enables the authentication APDU and the reader is one of the two
// Ingenico types. Both PIN identifiers then accept any type except 0, the PUK only type 3, and
// other identifiers none.
bool ReaderCardPair::IsCommandHWSupported(CardAuthId id, CardAuthType type) const {
    if (!m_authApduEnabled || (m_readerType != ReaderTypeIngenicoiHC600ClientSlot0 &&
                               m_readerType != ReaderTypeOperatorIngenicoiHCClientSlot1))
        return false;
    switch (id) {
    case CardAuthPin:
    case CardAuthPin3:
        return type != 0;
    case CardAuthPuk:
        return type == 3;
    default:
        return false;
    }
}

// Ignores both arguments: every identifier and type gets the same default action at the level of
// the pair.
int32_t ReaderCardPair::GetDlgAction(CardAuthId, CardAuthType) const {
    return kDlgActionPairDefault;
}

// Called ahead of reads that may use cached data. Without a detector there is nothing to compare
// with and the call does nothing, so changes are noticed only after the card number has been read
// once.
void ReaderCardPair::CheckCardForChanges() {
    if (!m_changeDetector || !m_changeDetector->HasCardChanged())
        return;
    GetCoreLog()->Info("Card changes detected, invalidating card cache");
    if (m_card)
        m_card->InvalidateCardData();
    // Takes over the current version, so that the change just handled is not detected again on the
    // next call.
    m_changeDetector->UpdateVersion();
    // PINs cached before the change may no longer fit the card, so they go together with the card
    // data.
    if (m_pinCache)
        m_pinCache->Clear();
}

// Does the same as CheckCardForChanges after a hit, but without asking whether the card has
// changed. Each part is tested by itself, so it also works on a pair that has no card or no
// detector.
void ReaderCardPair::InvalidateCardData() {
    if (m_card)
        m_card->InvalidateCardData();
    if (m_changeDetector)
        m_changeDetector->UpdateVersion();
    if (m_pinCache)
        m_pinCache->Clear();
}

// Records a change that this pair has made to the card. If there is no detector yet, reading the
// card number creates one as a side effect.
void ReaderCardPair::NotifyAboutCardChanges() {
    // The result can be ignored, because the test of m_changeDetector below shows whether the call
    // helped.
    if (!m_changeDetector)
        (void)LoadCardNumber32();
    if (!m_changeDetector) {
        GetCoreLog()->Error(
            "Attempted to notify about card changes, but was not able to get card number or card change detector");
        // Failing here is only logged; the change on the card has already happened and AfterChange
        // still reports it as successful.
        return;
    }
    m_changeDetector->RecordCardChange();
}

// Makes a detector for the given card number. If none can be made the existing one stays;
// otherwise the old one is deleted and the pair owns the new one. The length is passed along, so
// the number needs no terminating zero.
void ReaderCardPair::StoreDetector(const char* cardNumber, size_t length) {
    std::unique_ptr<CardChangeDetector> detector =
        Cardloft::Core::GetCardChangeDetector(std::string(cardNumber, length));
    if (!detector)
        return;
    delete m_changeDetector;
    m_changeDetector = detector.release();
}

// Returns a variant: index 0 holds the number's bytes, index 1 an error code. A successful read
// also sets up the change detector when there is none yet, which NotifyAboutCardChanges depends
// on.
CardNumberResult ReaderCardPair::LoadCardNumber32() {
    if (!m_card)
        return CardNumberResult(std::in_place_index<1>, ERR_CARD_NOT_PRESENT);
    CardNumberResult result = m_card->LoadCardNumber32();
    if (const auto* bytes = std::get_if<0>(&result)) {
        if (!m_changeDetector)
            StoreDetector(reinterpret_cast<const char*>(bytes->GetData()), bytes->size());
    }
    return result;
}

// Lets this pair's card take over data that another card object has already read. False is
// returned when either side has no card, and then nothing is copied.
bool ReaderCardPair::CopyCachedDataFrom(ReaderCardPair* other) {
    if (!other || !m_card || !other->m_card)
        return false;
    return m_card->CopyCachedDataFrom(other->m_card);
}

bool ReaderCardPair::CopyCachedDataFrom(Card* other) {
    if (!other || !m_card)
        return false;
    return m_card->CopyCachedDataFrom(other);
}

// The opposite direction: the other card pulls from this pair's card, so only the other one is
// altered.
bool ReaderCardPair::CopyCachedDataTo(Card* other) {
    if (!other || !m_card)
        return false;
    return other->CopyCachedDataFrom(m_card);
}

// Returns the card's information, or null without a card or when it cannot be read. On the way it
// settles two things once per card: whether secure PIN entry may stay on, and which detector
// watches the card.
CardInfo* ReaderCardPair::GetCardInfo(bool reload) {
    CheckCardForChanges();
    if (!m_card)
        return nullptr;
    CardInfo* info = m_card->GetCardInfo(reload);
    if (!info)
        return nullptr;
    // Decided only from a valid policy, so an invalid one leaves the question open for a later
    // call. Once decided, later calls do not switch the reader's setting again.
    if (m_speState == kSpeUndecided && info->m_pinPolicyValid) {
        // One of the two policy records is enough to turn secure PIN entry off.
        if (PolicyForbidsSpe(info->m_pinPolicy[0]) || PolicyForbidsSpe(info->m_pinPolicy[1])) {
            m_speState = kSpeOffByPolicy;
            // A pair without a reader keeps the decision for the reader it
            // may get later.
            if (m_reader)
                m_reader->SetSpeEnabled(false);
        } else {
            m_speState = kSpeKept;
        }
    }
    // Uses the number that has just been read, so no separate LoadCardNumber32 is needed. Exactly
    // 32 characters are taken, whether or not a terminator follows.
    if (!m_changeDetector)
        StoreDetector(info->m_cardNumber, 32);
    return info;
}

int ReaderCardPair::GetFreeEsignSlotCount(CardKeyType type, FreeSlotCount& out) {
    CheckCardForChanges();
    if (!m_card)
        return ERR_CARD_NOT_PRESENT;
    return m_card->GetFreeEsignSlotCount(type, out);
}

// Ends the operations that change the card. A failed result is passed through with nothing else
// done. After a success the free space is read again if asked, the change is recorded, and the
// answer is OK whatever those two steps yield. The callers have already made sure that m_card is
// set.
int ReaderCardPair::AfterChange(int result, bool readFreeSpace) {
    if (result != OK)
        return result;
    // Asked for by operations that take up or free memory on the card; those that only alter
    // attributes or codes pass false. A failed read is ignored because the change itself
    // succeeded.
    if (readFreeSpace)
        (void)m_card->ReadCardFreeSpace();
    NotifyAboutCardChanges();
    return OK;
}

// The forwarders, in the card's slot order. Checked ones run the change
// check first; changing ones end in AfterChange.

List<CardContainerRecord>* ReaderCardPair::GetCardContainerList(bool reload) {
    CheckCardForChanges();
    return m_card ? m_card->GetCardContainerList(reload) : nullptr;
}

List<CardHashRecord>* ReaderCardPair::GetCardRootHashList(bool reload) {
    CheckCardForChanges();
    return m_card ? m_card->GetCardRootHashList(reload) : nullptr;
}

// CoreObjectList::Walk calls this and its siblings once per walk, so the change check runs before
// the iteration starts. Records kept from an earlier call may be outdated after it.
List<CardCertificateRecord>* ReaderCardPair::GetCardCertificateList(bool reload) {
    CheckCardForChanges();
    return m_card ? m_card->GetCardCertificateList(reload) : nullptr;
}

List<CardPublicKeyRecord>* ReaderCardPair::GetCardPublicKeyList(bool reload) {
    CheckCardForChanges();
    return m_card ? m_card->GetCardPublicKeyList(reload) : nullptr;
}

List<CardPrivateKeyRecord>* ReaderCardPair::GetCardPrivateKeyList(bool reload) {
    CheckCardForChanges();
    return m_card ? m_card->GetCardPrivateKeyList(reload) : nullptr;
}

List<CardFileStorageRecord>* ReaderCardPair::GetCardFileStorageList(bool reload) {
    CheckCardForChanges();
    return m_card ? m_card->GetCardFileStorageList(reload) : nullptr;
}

AuditLogRecordList* ReaderCardPair::GetAuditLog(bool reload) {
    CheckCardForChanges();
    return m_card ? m_card->GetAuditLog(reload) : nullptr;
}

// False without a card, so the caller cannot tell that case from a failed read.
bool ReaderCardPair::GetMetaData(int mask, bool reload) {
    CheckCardForChanges();
    return m_card ? m_card->GetMetaData(mask, reload) : false;
}

// Takes a record from a list fetched earlier and runs no change check. A check here could
// invalidate the card's data in the middle of a CoreObjectList walk, which calls this for each
// record while iterating over the list.
CardCertificate* ReaderCardPair::GetCardCertificate(CardCertificateRecord* record, bool reload) {
    return m_card ? m_card->GetCardCertificate(record, reload) : nullptr;
}

CardPublicKey* ReaderCardPair::GetCardPublicKey(CardPublicKeyRecord* record, bool reload) {
    return m_card ? m_card->GetCardPublicKey(record, reload) : nullptr;
}

CardFileStorage* ReaderCardPair::GetCardFileStorage(CardFileStorageRecord* record, bool reload) {
    return m_card ? m_card->GetCardFileStorage(record, reload) : nullptr;
}

// Operations that use a key or record without changing the card neither check for changes nor
// record one. Without a card they return ERR_CARD_NOT_PRESENT and leave the output buffers
// untouched.
int ReaderCardPair::ComputeProof(CardPublicKeyRecord* record, unsigned char* out, unsigned int* outLen) {
    return m_card ? m_card->ComputeProof(record, out, outLen) : ERR_CARD_NOT_PRESENT;
}

int ReaderCardPair::Sign(CardPrivateKeyRecord* key, Hash* hash, unsigned char* sig, unsigned int* sigLen,
                         SignatureScheme scheme) {
    return m_card ? m_card->Sign(key, hash, sig, sigLen, scheme) : ERR_CARD_NOT_PRESENT;
}

int ReaderCardPair::Sign(CardPrivateKeyRecord* key, const unsigned char* data, unsigned int len, unsigned char* sig,
                         unsigned int* sigLen, SignatureScheme scheme) {
    return m_card ? m_card->Sign(key, data, len, sig, sigLen, scheme) : ERR_CARD_NOT_PRESENT;
}

int ReaderCardPair::Decrypt(CardPrivateKeyRecord* key, unsigned char* in, unsigned int inLen, unsigned char* out,
                            unsigned int* outLen, EncryptionScheme scheme) {
    return m_card ? m_card->Decrypt(key, in, inLen, out, outLen, scheme) : ERR_CARD_NOT_PRESENT;
}

int ReaderCardPair::KeySupportsOAEPDecryption(CardPrivateKeyRecord* key) {
    return m_card ? m_card->KeySupportsOAEPDecryption(key) : ERR_CARD_NOT_PRESENT;
}

// The card test comes before the change check, here and in the other changing operations that run
// the check, so a missing card is reported at once.
int ReaderCardPair::EraseCard(bool flag) {
    if (!m_card)
        return ERR_CARD_NOT_PRESENT;
    CheckCardForChanges();
    return AfterChange(m_card->EraseCard(flag), false);
}

// Takes no existing record as input, so the change check can run first without affecting anything
// the caller passed in.
int ReaderCardPair::CreateContainer(Card::WString label, int flags, CardObjectType type, CardContainerRecord** out,
                                    bool flag) {
    if (!m_card)
        return ERR_CARD_NOT_PRESENT;
    CheckCardForChanges();
    return AfterChange(m_card->CreateContainer(std::move(label), flags, type, out, flag), false);
}

// Works on a record the caller already holds and therefore skips the change check, which might
// invalidate the cached data between the caller's lookup and this use. The other operations below
// that take a record or container mostly follow the same pattern.
int ReaderCardPair::UpdateContainer(CardContainerRecord* record, int flags) {
    if (!m_card)
        return ERR_CARD_NOT_PRESENT;
    return AfterChange(m_card->UpdateContainer(record, flags), false);
}

// Deleting can free memory, so the free space is read again after a success.
int ReaderCardPair::DeleteContainer(CardContainerRecord* record, bool flag1, bool flag2) {
    if (!m_card)
        return ERR_CARD_NOT_PRESENT;
    return AfterChange(m_card->DeleteContainer(record, flag1, flag2), true);
}

int ReaderCardPair::GenerateKeyPair(CardContainerRecord* container, int flags, CardPrivateKeyRecord** priv,
                                    CardPublicKeyRecord** pub) {
    if (!m_card)
        return ERR_CARD_NOT_PRESENT;
    return AfterChange(m_card->GenerateKeyPair(container, flags, priv, pub), true);
}

// Same course as the overload above, with RSA parameters handed to the card as well.
int ReaderCardPair::GenerateKeyPair(CardContainerRecord* container, int flags, CardPrivateKeyRecord** priv,
                                    CardPublicKeyRecord** pub, RsaParam* param) {
    if (!m_card)
        return ERR_CARD_NOT_PRESENT;
    return AfterChange(m_card->GenerateKeyPair(container, flags, priv, pub, param), true);
}

// The variant for ECC parameters; checks and follow-up are the same as for the other two.
int ReaderCardPair::GenerateKeyPair(CardContainerRecord* container, int flags, CardPrivateKeyRecord** priv,
                                    CardPublicKeyRecord** pub, const EccParam& param) {
    if (!m_card)
        return ERR_CARD_NOT_PRESENT;
    return AfterChange(m_card->GenerateKeyPair(container, flags, priv, pub, param), true);
}

// Only attributes change, so the free space is not read again.
int ReaderCardPair::UpdateKeyPairAttr(CardPrivateKeyRecord* priv, CardPublicKeyRecord* pub) {
    if (!m_card)
        return ERR_CARD_NOT_PRESENT;
    return AfterChange(m_card->UpdateKeyPairAttr(priv, pub), false);
}

int ReaderCardPair::DeleteKeyPair(CardPrivateKeyRecord* priv, CardPublicKeyRecord* pub) {
    if (!m_card)
        return ERR_CARD_NOT_PRESENT;
    return AfterChange(m_card->DeleteKeyPair(priv, pub), true);
}

// Refers to an existing public key record and so runs no change check, unlike the root and partner
// variants, which take just the certificate.
int ReaderCardPair::CreateCertificateClient(CardCertificate* cert, CardPublicKeyRecord* key,
                                            CardCertificateRecord** out) {
    if (!m_card)
        return ERR_CARD_NOT_PRESENT;
    return AfterChange(m_card->CreateCertificateClient(cert, key, out), true);
}

int ReaderCardPair::CreateCertificateRoot(CardCertificate* cert, CardCertificateRecord** out) {
    if (!m_card)
        return ERR_CARD_NOT_PRESENT;
    CheckCardForChanges();
    return AfterChange(m_card->CreateCertificateRoot(cert, out), true);
}

int ReaderCardPair::CreateCertificatePartner(CardCertificate* cert, CardCertificateRecord** out) {
    if (!m_card)
        return ERR_CARD_NOT_PRESENT;
    CheckCardForChanges();
    return AfterChange(m_card->CreateCertificatePartner(cert, out), true);
}

int ReaderCardPair::UpdateCertificateAttr(CardCertificateRecord* record) {
    if (!m_card)
        return ERR_CARD_NOT_PRESENT;
    return AfterChange(m_card->UpdateCertificateAttr(record), false);
}

int ReaderCardPair::DeleteCertificate(CardCertificateRecord* record) {
    if (!m_card)
        return ERR_CARD_NOT_PRESENT;
    return AfterChange(m_card->DeleteCertificate(record), true);
}

// A certificate request is stored as a file storage record, which is why CoreObjectList looks at
// the record flags to keep such records out of the plain files.
int ReaderCardPair::CreateCertificateRequest(CardFileStorage* request, CardContainerRecord* container,
                                             CardFileStorageRecord** out) {
    if (!m_card)
        return ERR_CARD_NOT_PRESENT;
    return AfterChange(m_card->CreateCertificateRequest(request, container, out), true);
}

int ReaderCardPair::DeleteCertificateRequest(CardFileStorageRecord* record) {
    if (!m_card)
        return ERR_CARD_NOT_PRESENT;
    return AfterChange(m_card->DeleteCertificateRequest(record), true);
}

// Checks the size before writing: first against the fixed limit, then against the free memory the
// card reports. Both refusals return ERR_CARD_NO_MEMORY, but only the first is logged. A null
// storage counts as size 0, passes both tests and is left to the card to judge.
int ReaderCardPair::CreateFileStorage(Card::WString name, unsigned int containerId, int flags, CardFileStorage* storage,
                                      CardFileStorageRecord** out, bool flag) {
    if (!m_card)
        return ERR_CARD_NOT_PRESENT;
    CheckCardForChanges();
    const unsigned int size = storage ? storage->GetFileSize() : 0;
    // The limit itself is allowed: 16384 bytes pass and 16385 are refused.
    if (size > kMaxFileStorageSize) {
        GetCoreLog()->Error(
            "ReaderCardPair::CreateFileStorage() : The maximum file size that can be stored to card's data store is "
            "16 kB");
        return ERR_CARD_NO_MEMORY;
    }
    const CardInfo* info = GetCardInfo(false);
    // Without card information this test is skipped and the card decides. A file exactly as large
    // as the free memory passes: with 5000 bytes free, 5000 go on and 5001 are refused.
    if (info && static_cast<uint32_t>(info->m_freeMemory) < size)
        return ERR_CARD_NO_MEMORY;
    // GetCardInfo may have met a changed card, but never removes it.
    return AfterChange(m_card->CreateFileStorage(std::move(name), containerId, flags, storage, out, flag), true);
}

int ReaderCardPair::UpdateFileStorageAttr(CardFileStorageRecord* record) {
    if (!m_card)
        return ERR_CARD_NOT_PRESENT;
    return AfterChange(m_card->UpdateFileStorageAttr(record), false);
}

int ReaderCardPair::DeleteFileStorage(CardFileStorageRecord* record) {
    if (!m_card)
        return ERR_CARD_NOT_PRESENT;
    return AfterChange(m_card->DeleteFileStorage(record), true);
}

// A search by label starts from no record, so the change check comes first; the overloads that
// start from a record skip it.
CardContainerRecord* ReaderCardPair::FindCardContainerRecord(Card::WString label, CardObjectType type) {
    CheckCardForChanges();
    return m_card ? m_card->FindCardContainerRecord(std::move(label), type) : nullptr;
}

CardContainerRecord* ReaderCardPair::FindCardContainerRecord(CardCertificateRecord* record) {
    return m_card ? m_card->FindCardContainerRecord(record) : nullptr;
}

CardContainerRecord* ReaderCardPair::FindCardContainerRecord(CardPublicKeyRecord* record) {
    return m_card ? m_card->FindCardContainerRecord(record) : nullptr;
}

CardContainerRecord* ReaderCardPair::FindCardContainerRecord(CardPrivateKeyRecord* record) {
    return m_card ? m_card->FindCardContainerRecord(record) : nullptr;
}

// CoreObject::SetCryptokiID uses this to get from a private key to its public key. Null covers
// both a missing card and a record without a match.
CardPublicKeyRecord* ReaderCardPair::FindCardPublicKeyRecord(CardPrivateKeyRecord* record) {
    return m_card ? m_card->FindCardPublicKeyRecord(record) : nullptr;
}

CardPrivateKeyRecord* ReaderCardPair::FindCardPrivateKeyRecord(CardPublicKeyRecord* record) {
    return m_card ? m_card->FindCardPrivateKeyRecord(record) : nullptr;
}

CardCertificateRecord* ReaderCardPair::FindCardCertificateRecord(CardPublicKeyRecord* record) {
    return m_card ? m_card->FindCardCertificateRecord(record) : nullptr;
}

CardPublicKeyRecord* ReaderCardPair::FindCardPublicKeyRecord(CardCertificateRecord* record) {
    return m_card ? m_card->FindCardPublicKeyRecord(record) : nullptr;
}

// Reports a missing card with an error code, unlike the finders by index below, which answer -1.
// Without a card neither output pointer is written.
int ReaderCardPair::FindCardKeyPair(CardContainerRecord* container, bool flag, CardPublicKeyRecord** pub,
                                    CardPrivateKeyRecord** priv) {
    return m_card ? m_card->FindCardKeyPair(container, flag, pub, priv) : ERR_CARD_NOT_PRESENT;
}

int ReaderCardPair::FindCardKeyPair_CDBP(CardContainerRecord* container, bool flag, CardPublicKeyRecord** pub,
                                         CardPrivateKeyRecord** priv) {
    return m_card ? m_card->FindCardKeyPair_CDBP(container, flag, pub, priv) : ERR_CARD_NOT_PRESENT;
}

// The -1 stands for a missing card and leaves out untouched, so callers must look at the result
// before they use the record. The four finders below do the same.
int ReaderCardPair::FindCardPublicKeyRecord(CardContainerRecord* container, int index, CardPublicKeyRecord** out) {
    return m_card ? m_card->FindCardPublicKeyRecord(container, index, out) : -1;
}

int ReaderCardPair::FindCardPrivateKeyRecord(CardContainerRecord* container, int index, CardPrivateKeyRecord** out) {
    return m_card ? m_card->FindCardPrivateKeyRecord(container, index, out) : -1;
}

int ReaderCardPair::FindCardCertificateRecord(CardContainerRecord* container, int index, CardCertificateRecord** out) {
    return m_card ? m_card->FindCardCertificateRecord(container, index, out) : -1;
}

int ReaderCardPair::FindCardCertificateRequestRecord(CardContainerRecord* container, int index,
                                                     CardFileStorageRecord** out) {
    return m_card ? m_card->FindCardCertificateRequestRecord(container, index, out) : -1;
}

int ReaderCardPair::FindCardFileStorageRecord(CardContainerRecord* container, int index, CardFileStorageRecord** out) {
    return m_card ? m_card->FindCardFileStorageRecord(container, index, out) : -1;
}

// False also when there is no card, so it cannot serve as a test for the presence of one.
bool ReaderCardPair::IsOpened() {
    return m_card ? m_card->IsOpened() : false;
}

int ReaderCardPair::Open() {
    return m_card ? m_card->Open() : ERR_CARD_NOT_PRESENT;
}

// Does nothing without a card, so cleanup code can call it unconditionally.
void ReaderCardPair::Close() {
    if (m_card)
        m_card->Close();
}

int ReaderCardPair::Diagnostics() {
    return m_card ? m_card->Diagnostics() : ERR_CARD_NOT_PRESENT;
}

// Login, Logout and Authenticate do not alter what is stored in the pair: they run no change
// check, record no change and leave the PIN cache to others.
int ReaderCardPair::Login(CardAuthId id, const unsigned char* pin, unsigned int len, bool flag) {
    return m_card ? m_card->Login(id, pin, len, flag) : ERR_CARD_NOT_PRESENT;
}

int ReaderCardPair::Logout() {
    return m_card ? m_card->Logout() : ERR_CARD_NOT_PRESENT;
}

int ReaderCardPair::Authenticate() {
    return m_card ? m_card->Authenticate() : ERR_CARD_NOT_PRESENT;
}

// Setting or changing a code counts as a change to the card, so this and the four methods below
// check for earlier changes first and record their own on success. The free space is not read
// again.
int ReaderCardPair::InitAuthCode(CardAuthId id, const unsigned char* code, unsigned int len) {
    if (!m_card)
        return ERR_CARD_NOT_PRESENT;
    CheckCardForChanges();
    return AfterChange(m_card->InitAuthCode(id, code, len), false);
}

// Both code buffers go to the card together with their lengths; the pair itself neither keeps nor
// logs them.
int ReaderCardPair::UnblockAuthCode(CardAuthId id, const unsigned char* puk, unsigned int pukLen,
                                    const unsigned char* newCode, unsigned int newLen, bool flag) {
    if (!m_card)
        return ERR_CARD_NOT_PRESENT;
    CheckCardForChanges();
    return AfterChange(m_card->UnblockAuthCode(id, puk, pukLen, newCode, newLen, flag), false);
}

int ReaderCardPair::ChangeAuthCode(CardAuthId id, const unsigned char* oldCode, unsigned int oldLen,
                                   const unsigned char* newCode, unsigned int newLen) {
    if (!m_card)
        return ERR_CARD_NOT_PRESENT;
    CheckCardForChanges();
    return AfterChange(m_card->ChangeAuthCode(id, oldCode, oldLen, newCode, newLen), false);
}

int ReaderCardPair::ResetAuthCode(CardAuthId id, const unsigned char* puk, unsigned int pukLen,
                                  const unsigned char* newCode, unsigned int newLen) {
    if (!m_card)
        return ERR_CARD_NOT_PRESENT;
    CheckCardForChanges();
    return AfterChange(m_card->ResetAuthCode(id, puk, pukLen, newCode, newLen), false);
}

int ReaderCardPair::DeactivateAuthCode(CardAuthId id) {
    if (!m_card)
        return ERR_CARD_NOT_PRESENT;
    CheckCardForChanges();
    return AfterChange(m_card->DeactivateAuthCode(id), false);
}

// Makes one container the default: takes the default flag away from the containers that have it,
// then sets it on the given record. The first failure stops the work and is returned. Each update
// goes through UpdateContainer and so is recorded as a change on its own.
int ReaderCardPair::SetAsDefaultContainer(CardContainerRecord* record) {
    if (!record)
        return ERR_INVALID_PARAMETER;
    if (!m_card)
        return ERR_CARD_NOT_PRESENT;
    int result = m_card->Open();
    // Nothing has been opened at this point, so this return needs no Close; every later path runs
    // through the Close at the end.
    if (result != OK)
        return result;
    CheckCardForChanges();
    // Asks the card directly, since the change check has just run. UpdateContainer runs none
    // either, so no check invalidates this list while the loop is going over it.
    if (List<CardContainerRecord>* list = m_card->GetCardContainerList(false)) {
        unsigned int handle = 0;
        // Testing the result in the loop condition ends the search after the first failed update,
        // and the flag is then not set on the new container.
        for (CardContainerRecord* other = list->GetFirst(handle); other && result == OK;
             other = list->GetNext(handle)) {
            // Records numbered 0 are passed over, as in the CoreObjectList walks. The given record
            // is not exempt: if it already is the default, its flag is cleared here and set again
            // below.
            if ((other->m_attr.m_flags & CardFlagDefaultContainer) && other->m_recordNumber != 0)
                result = UpdateContainer(other, static_cast<int>(other->m_attr.m_flags & ~CardFlagDefaultContainer));
        }
    }
    // Comes after the clearing, so that setting the flag does not leave two default containers.
    // The other flags of the record are kept by the OR.
    if (result == OK)
        result = UpdateContainer(record, static_cast<int>(record->m_attr.m_flags | CardFlagDefaultContainer));
    // Balances the Open above on success and on failure; the result of the updates is what the
    // caller gets.
    m_card->Close();
    return result;
}

}  // namespace Cardloft::Core
