/*
 * Simulates a smart card in memory: a TestCardStore holds the card's contents, such as records,
 * OpenSSL keys, PINs and memory figures, and TestCard answers the Card interface from it. Reads
 * copy store records into cached lists with a valid flag each, and callers get pointers into those
 * lists; changes go to the store and to the cache so that both agree. An operation typically
 * begins with Enter, which logs the call when recording is on and can end it with a preset result.
 * Signing and decryption need a successful Login first, and the store owns the keys.
 */
#include "tolvane_testing/cards/TestCard.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>

#include "QELCardloftCore/Hash.h"
#include "QELCardloftCore/KeyParam.h"
#include "QELCardloftCore/Reader.h"
#include "QELCardloftCore/ResultCodes.h"
#include "QELCardloftCoreSPEDlg/SPEDlg.h"

namespace tolvane_testing {

using namespace Cardloft::Core;

namespace {

// Returned for what this card does not do: ComputeProof without a preset result, decryption with a
// key that is not RSA or with the ECDH scheme, and the OAEP query for such keys.
constexpr int kNotSupported = 131;

// Replaces the cached entries with copies of the store's. Cache and store are separate objects
// from then on, so a change made to one must be made to the other as well.
template <class T>
void Reload(List<T>& cache, const std::vector<T>& store) {
    cache.RemoveAll();
    for (const T& record : store)
        cache.Add(T(record));
}

// Walks the list through its handle and returns a pointer to the entry inside the cache, or null
// when no entry has that number.
template <class T>
T* FindByNumber(List<T>& cache, unsigned char number) {
    unsigned int handle = 0;
    for (T* record = cache.GetFirst(handle); record; record = cache.GetNext(handle))
        if (record->m_recordNumber == number)
            return record;
    return nullptr;
}

// Matches by record number, because callers hold cached or copied records and not the store's own.
// A null record matches nothing and gives end(), so a caller that tests for end() may dereference
// its record afterwards.
template <class T>
typename std::vector<T>::iterator FindInStore(std::vector<T>& store, const T* record) {
    return std::find_if(store.begin(), store.end(),
                        [&](const T& r) { return record && r.m_recordNumber == record->m_recordNumber; });
}

// Removes the first entry with that number and does nothing when there is none.
template <class T>
void RemoveFromCache(List<T>& cache, unsigned char number) {
    unsigned int handle = 0;
    for (T* record = cache.GetFirst(handle); record; record = cache.GetNext(handle))
        if (record->m_recordNumber == number) {
            // The handle still stands for the entry just found. Returning at once avoids walking
            // on with a handle whose entry is gone.
            cache.Remove(handle);
            return;
        }
}

// Adds the record to the store and, when the list is cached, to the cache;
// the cached copy comes back (the list is read first when it is not).
template <class T>
T* AddRecord(List<T>& cache, uint8_t& valid, std::vector<T>& store, T record) {
    // Kept aside because the record is moved from below when the list is already cached.
    const unsigned char number = record.m_recordNumber;
    store.push_back(T(record));
    if (valid)
        cache.Add(std::move(record));
    else {
        // The store already holds the new record, so the reload brings it in along with the older
        // ones. An extra Add here would put it in the cache twice.
        Reload(cache, store);
        valid = 1;
    }
    // Looked up again so that the caller gets the entry in the cache and not the local copy, which
    // ends with this call.
    return FindByNumber(cache, number);
}

// Takes the number by value, since callers often read it from a record that sits in the very cache
// being changed. A number that is not present is ignored, so callers that must report a missing
// record look it up first.
template <class T>
void RemoveRecord(List<T>& cache, std::vector<T>& store, unsigned char number) {
    store.erase(std::remove_if(store.begin(), store.end(), [&](const T& r) { return r.m_recordNumber == number; }),
                store.end());
    RemoveFromCache(cache, number);
}

// Picks the SHA variant from the digest size in bytes, for callers that have only raw data: 32
// gives SHA-256, 48 gives SHA-384. Other lengths give null, which SignBytes refuses for PSS and
// does not look at for the other schemes.
const EVP_MD* DigestForLength(unsigned int length) {
    switch (length) {
    case 20:
        return EVP_sha1();
    case 32:
        return EVP_sha256();
    case 48:
        return EVP_sha384();
    case 64:
        return EVP_sha512();
    default:
        return nullptr;
    }
}

// Holds an OpenSSL key context for one scope, so that the many early returns in SignBytes and
// Decrypt release it. The pointer is null when creation failed, so test it before use. Do not copy
// the struct: both copies would free the same context.
struct PkeyCtx {
    EVP_PKEY_CTX* ctx;
    explicit PkeyCtx(EVP_PKEY* key) : ctx(EVP_PKEY_CTX_new(key, nullptr)) {}
    ~PkeyCtx() { EVP_PKEY_CTX_free(ctx); }
};

}  // namespace

// A new store starts with an active PIN and PUK, three tries left out of three each. There is no
// entry for CardAuthPin3, so Verify reports that one as not initialized until InitAuthCode creates
// it.
TestCardStore::TestCardStore() {
    pins[CardAuthPin] = Pin{"123456", 3, 3, true};
    pins[CardAuthPuk] = Pin{"12345678", 3, 3, true};
}

// The key map owns its EVP_PKEY objects. Code that frees one earlier must also erase its entry, as
// DeleteKeyPair, DropContainerContent and EraseCard do, or it would be freed a second time here.
TestCardStore::~TestCardStore() {
    for (auto& entry : keys)
        EVP_PKEY_free(entry.second);
}

// Cards built with the same store see the same contents, while each keeps its own cached lists,
// logins and call log. A null store is replaced by a new one, so m_store can be dereferenced
// without a test.
TestCard::TestCard(CardType type, ReaderCardPair* pair, std::shared_ptr<TestCardStore> store)
    : Card(type, pair), m_store(store ? std::move(store) : std::make_shared<TestCardStore>()) {}

TestCard::~TestCard() = default;

// Logs the call, if recording, and then looks for a preset result for the slot. True means that a
// result is set and the caller must stop; the value lands in `result` when one is passed. A preset
// OK also stops the caller, so the real work is then skipped. Methods that ignore the return value
// only use the logging.
bool TestCard::Enter(int slot, int* result) const {
    // Logged before the preset results are consulted, so calls that are made to fail are counted
    // too. The lock count shows how deeply the pair was locked at that moment, with -1 when there
    // is no pair.
    if (m_recording)
        m_calls.push_back(Call{slot, m_pair ? m_pair->GetLockCount() : -1});
    if (m_results.empty())
        return false;
    const auto it = m_results.find(slot);
    if (it == m_results.end())
        return false;
    if (result)
        *result = it->second;
    return true;
}

// Keeps the codes a caller passed in, for later comparison. Its callers run it before Enter, so
// the codes are recorded even when a preset result ends the call.
void TestCard::RecordPins(int slot, CardAuthId id, const unsigned char* first, unsigned int firstLen,
                          const unsigned char* second, unsigned int secondLen, bool unblockFlag) {
    if (!m_recording)
        return;
    // A null code becomes nullopt while a code of length 0 becomes an empty string, so the two
    // remain distinguishable in the record.
    auto text = [](const unsigned char* code, unsigned int len) {
        return code ? std::optional<std::string>(std::string(reinterpret_cast<const char*>(code), len)) : std::nullopt;
    };
    m_pinCalls.push_back(
        PinCall{slot, static_cast<int>(id), text(first, firstLen), text(second, secondLen), unblockFlag});
}

// Counts from the call log, so calls made while recording was off are not included.
int TestCard::CountOf(int slot) const {
    return static_cast<int>(
        std::count_if(m_calls.begin(), m_calls.end(), [slot](const Call& c) { return c.slot == slot; }));
}

// Fills m_cardInfo from the store as it is now and marks the card information as valid. It has no
// Enter of its own; GetCardInfo and GetMetaData decide when it runs.
void TestCard::ReadInfo() {
    ++m_infoReads;
    const TestCardStore& s = *m_store;
    // Cleared first, so that a shorter number leaves no bytes of an earlier one behind. At most 32
    // bytes are copied.
    memset(m_cardInfo.m_cardNumber, 0, sizeof(m_cardInfo.m_cardNumber));
    memcpy(m_cardInfo.m_cardNumber, s.cardNumber.data(), std::min<size_t>(s.cardNumber.size(), 32));
    m_cardInfo.m_freeMemory = s.freeMemory;
    m_cardInfo.m_totalMemory = s.totalMemory;
    // Without a policy in the store, or with an earlier card type, the policy fields and their
    // valid flag keep what they had. readCardPinPolicy uses the same condition.
    if (m_cardType >= CardTypeStarcos35eSign && s.pinPolicyPresent) {
        m_cardInfo.m_pinPolicy[0] = s.pinPolicy[0];
        m_cardInfo.m_pinPolicy[1] = s.pinPolicy[1];
        m_cardInfo.m_pinPolicyValid = 1;
    }
    // The position in the loop is the index in m_pinInfo: 0 for the PIN, 1 for the PUK, 2 for
    // CardAuthPin3. An id without a store entry shows as not in use, with 0 tries and not blocked,
    // which differs from an entry whose tries have run out.
    int index = 0;
    for (int id : {CardAuthPin, CardAuthPuk, CardAuthPin3}) {
        const auto it = s.pins.find(id);
        m_cardInfo.m_pinInfo.m_inUse[index] = it != s.pins.end() && it->second.active;
        m_cardInfo.m_pinInfo.m_tries[index] = it != s.pins.end() ? static_cast<uint8_t>(it->second.triesLeft) : 0;
        m_cardInfo.m_pinInfo.m_blocked[index] = it != s.pins.end() && it->second.triesLeft == 0;
        ++index;
    }
    // Raw bytes laid over the structure last, so they win over the fields set above. The offset is
    // tested first so that the subtraction cannot wrap. In a structure of 100 bytes, 8 bytes at
    // offset 96 would be skipped, since only 4 remain.
    for (const auto& [offset, bytes] : s.infoBytes)
        if (offset <= sizeof m_cardInfo && bytes.size() <= sizeof m_cardInfo - offset)
            memcpy(reinterpret_cast<unsigned char*>(&m_cardInfo) + offset, bytes.data(), bytes.size());
    m_pinInfoValid = m_clientInfoValid = m_fsInfoValid = 1;
}

// Returns the cached list, copying it from the store first when it is not valid or a reload is
// asked for. A reload replaces the entries, so pointers taken from the list before it must not be
// used afterwards.
template <class T>
List<T>* TestCard::ReadList(List<T>& list, uint8_t& valid, const std::vector<T>& store, bool reload) {
    if (!valid || reload) {
        Reload(list, store);
        valid = 1;
        // Counts real reads only; an answer from the cache leaves it alone.
        ++m_listReads;
    }
    return &list;
}

// Null when a result is preset or the store has no card number. Otherwise the cached information
// is returned, re-read if m_fsInfoValid is clear; Verify clears that flag whenever the number of
// tries changes.
CardInfo* TestCard::GetCardInfo(bool reload) {
    if (Enter(kGetCardInfo) || m_store->cardNumber.empty())
        return nullptr;
    if (!m_fsInfoValid || reload)
        ReadInfo();
    return &m_cardInfo;
}

// The list getters share one pattern: any preset result for the slot turns into null, whatever its
// value, and otherwise ReadList supplies the cached list.
List<CardContainerRecord>* TestCard::GetCardContainerList(bool reload) {
    return Enter(kGetCardContainerList) ? nullptr
                                        : ReadList(m_containerList, m_containerListValid, m_store->containers, reload);
}

List<CardHashRecord>* TestCard::GetCardRootHashList(bool reload) {
    return Enter(kGetCardRootHashList) ? nullptr
                                       : ReadList(m_rootHashList, m_rootHashListValid, m_store->rootHashes, reload);
}

List<CardCertificateRecord>* TestCard::GetCardCertificateList(bool reload) {
    return Enter(kGetCardCertificateList)
               ? nullptr
               : ReadList(m_certificateList, m_certificateListValid, m_store->certificates, reload);
}

List<CardPublicKeyRecord>* TestCard::GetCardPublicKeyList(bool reload) {
    return Enter(kGetCardPublicKeyList) ? nullptr
                                        : ReadList(m_publicKeyList, m_publicKeyListValid, m_store->publicKeys, reload);
}

List<CardPrivateKeyRecord>* TestCard::GetCardPrivateKeyList(bool reload) {
    return Enter(kGetCardPrivateKeyList)
               ? nullptr
               : ReadList(m_privateKeyList, m_privateKeyListValid, m_store->privateKeys, reload);
}

List<CardFileStorageRecord>* TestCard::GetCardFileStorageList(bool reload) {
    return Enter(kGetCardFileStorageList)
               ? nullptr
               : ReadList(m_fileStorageList, m_fileStorageListValid, m_store->fileStorages, reload);
}

// The store has no audit log, so without a preset result the base class answers.
AuditLogRecordList* TestCard::GetAuditLog(bool reload) {
    if (Enter(kGetAuditLog))
        return nullptr;
    return Card::GetAuditLog(reload);
}

// Reads several parts in one call, chosen by the bits of `mask`. It goes to ReadList directly and
// not through the getters, so only kGetMetaData is logged and results preset for the single
// getters have no effect here.
bool TestCard::GetMetaData(int mask, bool reload) {
    if (Enter(kGetMetaData))
        return false;
    // One bit, one list: a list whose bit is not in the mask is left as it is, even with `reload`
    // set.
    auto read = [&](int bit, uint8_t& valid, auto& list, const auto& store) {
        if (mask & bit)
            ReadList(list, valid, store, reload);
    };
    if ((mask & CardMetaInfo) && (!m_fsInfoValid || reload))
        ReadInfo();
    read(CardMetaContainers, m_containerListValid, m_containerList, m_store->containers);
    read(CardMetaRootHashes, m_rootHashListValid, m_rootHashList, m_store->rootHashes);
    read(CardMetaCertificates, m_certificateListValid, m_certificateList, m_store->certificates);
    read(CardMetaPublicKeys, m_publicKeyListValid, m_publicKeyList, m_store->publicKeys);
    read(CardMetaPrivateKeys, m_privateKeyListValid, m_privateKeyList, m_store->privateKeys);
    read(CardMetaFileStorages, m_fileStorageListValid, m_fileStorageList, m_store->fileStorages);
    return true;
}

// Loads the certificate into the caller's record on first use and returns a pointer that the
// record owns. A later call returns the same object unless `reload` is set, which replaces it and
// ends the life of the earlier pointer.
CardCertificate* TestCard::GetCardCertificate(CardCertificateRecord* record, bool reload) {
    if (Enter(kGetCardCertificate) || !record)
        return nullptr;
    if (!record->m_certificate || reload) {
        const auto it = FindInStore(m_store->certificates, static_cast<const CardCertificateRecord*>(record));
        // The store must hold both the record and its content. On failure the caller's record is
        // left unchanged, including a certificate loaded earlier.
        if (it == m_store->certificates.end() || !it->m_certificate)
            return nullptr;
        record->m_certificate = std::make_unique<CardCertificate>(it->m_certificate->GetCertificateData(),
                                                                  it->m_certificate->GetCertificateDataSize());
    }
    return record->m_certificate.get();
}

// Works like GetCardCertificate, with the record owning what is returned.
CardPublicKey* TestCard::GetCardPublicKey(CardPublicKeyRecord* record, bool reload) {
    if (Enter(kGetCardPublicKey) || !record)
        return nullptr;
    if (!record->m_publicKey || reload) {
        const auto it = FindInStore(m_store->publicKeys, static_cast<const CardPublicKeyRecord*>(record));
        if (it == m_store->publicKeys.end() || !it->m_publicKey)
            return nullptr;
        // Clone keeps the concrete key class, RSA or ECC, which the base pointer alone does not
        // tell. The record takes ownership of the clone.
        record->m_publicKey.reset(it->m_publicKey->Clone());
    }
    return record->m_publicKey.get();
}

// Works like GetCardCertificate for file contents: a copy of the store's bytes is kept in the
// record and handed out from there.
CardFileStorage* TestCard::GetCardFileStorage(CardFileStorageRecord* record, bool reload) {
    if (Enter(kGetCardFileStorage) || !record)
        return nullptr;
    if (!record->m_fileStorage || reload) {
        const auto it = FindInStore(m_store->fileStorages, static_cast<const CardFileStorageRecord*>(record));
        if (it == m_store->fileStorages.end() || !it->m_fileStorage)
            return nullptr;
        record->m_fileStorage =
            std::make_unique<CardFileStorage>(it->m_fileStorage->GetFileData(), it->m_fileStorage->GetFileSize());
    }
    return record->m_fileStorage.get();
}

// Nothing is computed and the buffers are not touched. The answer is kNotSupported unless Enter
// overwrites it with a preset value.
int TestCard::ComputeProof(CardPublicKeyRecord*, unsigned char*, unsigned int*) {
    int result = kNotSupported;
    Enter(kComputeProof, &result);
    return result;
}

// The call is logged, but a preset result does not keep the base class from dropping its cached
// data.
void TestCard::InvalidateCardData() {
    Enter(kInvalidateCardData);
    Card::InvalidateCardData();
}

// The result is a variant: alternative 0 holds the number's bytes, alternative 1 an error code. A
// preset value goes out as alternative 1. The card must be open, and that is tested before the
// number, so a closed card without a number reports ERR_CARD_NOT_OPEN.
CardNumberResult TestCard::LoadCardNumber32() {
    int result = OK;
    if (Enter(kLoadCardNumber32, &result))
        return CardNumberResult(std::in_place_index<1>, result);
    if (m_openCount == 0)
        return CardNumberResult(std::in_place_index<1>, ERR_CARD_NOT_OPEN);
    if (m_store->cardNumber.empty())
        return CardNumberResult(std::in_place_index<1>, ERR_SCARD_FCE_FAILED);
    const auto* bytes = reinterpret_cast<const unsigned char*>(m_store->cardNumber.data());
    return CardNumberResult(std::in_place_index<0>, qelstd::QELArray<unsigned char>(bytes, m_store->cardNumber.size()));
}

// Compares the whole label, case included, with the store's list. The last two parameters play no
// part, and a preset result is ignored.
bool TestCard::IsDefaultLabel(WString label, unsigned char, int) const {
    Enter(kIsDefaultLabel);
    const std::wstring text(label.c_str());
    return std::find(m_store->defaultLabels.begin(), m_store->defaultLabels.end(), text) !=
           m_store->defaultLabels.end();
}

// Keys are found by the private key record's object id and not by its record number. The store
// keeps ownership, so callers must not free the result. Null for a null record or an id without a
// key.
EVP_PKEY* TestCard::KeyOf(const CardPrivateKeyRecord* key) const {
    if (!key)
        return nullptr;
    const auto it = m_store->keys.find(key->m_attr.GetObjectId());
    return it == m_store->keys.end() ? nullptr : it->second;
}

// Signs a Hash object. The scheme decides what goes to SignBytes: the DigestInfo or the bare
// digest.
int TestCard::Sign(CardPrivateKeyRecord* key, Hash* hash, unsigned char* sig, unsigned int* sigLen,
                   SignatureScheme scheme) {
    int result = OK;
    if (Enter(kSignHash, &result))
        return result;
    if (!hash || !sigLen)
        return ERR_INVALID_PARAMETER;
    // PKCS#1 v1.5 pads the DigestInfo (RFC 8017 section 9.2); PSS and ECDSA
    // take the bare digest, PSS with the hash's own algorithm for MGF1.
    if (scheme == SignatureSchemePkcs1)
        return SignBytes(key, hash->GetDigestInfo(), hash->GetDigestInfoSize(), nullptr, sig, sigLen, scheme);
    const unsigned char* digest = hash->GetHash();
    // The algorithm comes from the hash itself, not from its length. When OpenSSL does not know
    // the NID this is null, which only the PSS branch of SignBytes rejects.
    return SignBytes(key, digest, hash->GetSize(), EVP_get_digestbynid(hash->GetTypeNID()), sig, sigLen, scheme);
}

// Signs bytes the caller has prepared. For PKCS#1 they are padded as they stand, so they must
// already be a DigestInfo if the signature is to carry one. For PSS the length has to be that of a
// digest DigestForLength knows.
int TestCard::Sign(CardPrivateKeyRecord* key, const unsigned char* data, unsigned int len, unsigned char* sig,
                   unsigned int* sigLen, SignatureScheme scheme) {
    int result = OK;
    if (Enter(kSignData, &result))
        return result;
    return SignBytes(key, data, len, DigestForLength(len), sig, sigLen, scheme);
}

// Common end of both Sign methods. It makes the signature in a local buffer and only then looks at
// the caller's, so a size query with a null `sig` goes through the same key, login and scheme
// checks as a real call.
int TestCard::SignBytes(CardPrivateKeyRecord* key, const unsigned char* data, unsigned int len, const EVP_MD* pssMd,
                        unsigned char* sig, unsigned int* sigLen, SignatureScheme scheme) {
    if (!data || !sigLen)
        return ERR_INVALID_PARAMETER;
    EVP_PKEY* pkey = KeyOf(key);
    if (!pkey)
        return ERR_CARD_OBJECT_NOT_FOUND;
    // Uses the same logical id mapping as Login, so PIN ids that map to one logical id share their
    // login. KeyOf has already ruled out a null key by this point.
    if (!m_loggedIn[GetLogicalAuthId(static_cast<CardAuthId>(key->m_attr.m_authId))])
        return ERR_CARD_ACCESS_DENIED;
    const bool ec = EVP_PKEY_get_base_id(pkey) == EVP_PKEY_EC;
    // An EC key goes with ECDSA only and an RSA key with the other schemes only; a mixed request
    // ends here, before OpenSSL sees it.
    if (ec != (scheme == SignatureSchemeEcdsa))
        return ERR_INVALID_PARAMETER;
    PkeyCtx ctx(pkey);
    if (!ctx.ctx || EVP_PKEY_sign_init(ctx.ctx) <= 0)
        return ERR_OPERATION_FAILED;
    if (scheme == SignatureSchemePkcs1) {
        // No digest is set on the context, so OpenSSL pads the input without adding a DigestInfo
        // of its own.
        if (EVP_PKEY_CTX_set_rsa_padding(ctx.ctx, RSA_PKCS1_PADDING) <= 0)
            return ERR_OPERATION_FAILED;
    } else if (scheme == SignatureSchemePss) {
        // The salt is as long as the digest: a 32-byte SHA-256 digest gets a 32-byte salt. A
        // missing algorithm is reported as a bad parameter, as it comes from the caller's data.
        if (!pssMd || EVP_PKEY_CTX_set_rsa_padding(ctx.ctx, RSA_PKCS1_PSS_PADDING) <= 0 ||
            EVP_PKEY_CTX_set_signature_md(ctx.ctx, pssMd) <= 0 ||
            EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.ctx, static_cast<int>(len)) <= 0)
            return ERR_INVALID_PARAMETER;
    }
    // The first call only asks for the largest possible size and the second one signs and sets
    // `needed` to the real length. The two can differ for ECDSA, whose DER form varies in length,
    // hence the resize afterwards.
    size_t needed = 0;
    if (EVP_PKEY_sign(ctx.ctx, nullptr, &needed, data, len) <= 0)
        return ERR_OPERATION_FAILED;
    std::vector<unsigned char> out(needed);
    if (EVP_PKEY_sign(ctx.ctx, out.data(), &needed, data, len) <= 0)
        return ERR_OPERATION_FAILED;
    out.resize(needed);
    if (ec) {
        // DER ECDSA-Sig-Value to r followed by s, each as long as the order.
        const unsigned char* p = out.data();
        // d2i_ECDSA_SIG advances the pointer it is given, so it works on `p` and leaves the
        // buffer's own pointer alone.
        ECDSA_SIG* der = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(out.size()));
        if (!der)
            return ERR_OPERATION_FAILED;
        // Bits rounded up to whole bytes: P-384 gives (384 + 7) / 8 = 48, so r and s take 96 bytes
        // together.
        const int half = (EVP_PKEY_get_bits(pkey) + 7) / 8;
        std::vector<unsigned char> raw(static_cast<size_t>(2 * half));
        // BN_bn2binpad fills with leading zeros up to `half` and fails if the number is longer.
        // Without the padding, an r of 47 bytes would shift s by one byte.
        const bool ok = BN_bn2binpad(ECDSA_SIG_get0_r(der), raw.data(), half) == half &&
                        BN_bn2binpad(ECDSA_SIG_get0_s(der), raw.data() + half, half) == half;
        ECDSA_SIG_free(der);
        if (!ok)
            return ERR_OPERATION_FAILED;
        out = std::move(raw);
    }
    // Size query: the length reported is that of the signature just made, in its final form, so r
    // and s for ECDSA and not DER.
    if (!sig) {
        *sigLen = static_cast<unsigned int>(out.size());
        return OK;
    }
    // The needed size is reported along with the error so that the caller can retry with a larger
    // buffer. Nothing is written to `sig`.
    if (*sigLen < out.size()) {
        *sigLen = static_cast<unsigned int>(out.size());
        return ERR_BUFFER_TOO_SMALL;
    }
    memcpy(sig, out.data(), out.size());
    *sigLen = static_cast<unsigned int>(out.size());
    return OK;
}

// Decrypts with an RSA key into a local buffer, then copies out. The decryption is done even for a
// size query, because the length of the plaintext is not known before the padding has been
// removed.
int TestCard::Decrypt(CardPrivateKeyRecord* key, unsigned char* in, unsigned int inLen, unsigned char* out,
                      unsigned int* outLen, EncryptionScheme scheme) {
    int result = OK;
    if (Enter(kDecrypt, &result))
        return result;
    if (!in || !outLen)
        return ERR_INVALID_PARAMETER;
    EVP_PKEY* pkey = KeyOf(key);
    if (!pkey)
        return ERR_CARD_OBJECT_NOT_FOUND;
    if (!m_loggedIn[GetLogicalAuthId(static_cast<CardAuthId>(key->m_attr.m_authId))])
        return ERR_CARD_ACCESS_DENIED;
    // Comes after the lookup and login checks, so an unsupported request with an unknown key still
    // reports the missing object.
    if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA || scheme == EncryptionSchemeEcdh)
        return kNotSupported;
    PkeyCtx ctx(pkey);
    if (!ctx.ctx || EVP_PKEY_decrypt_init(ctx.ctx) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.ctx,
                                     scheme == EncryptionSchemeOaep ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING) <= 0)
        return ERR_OPERATION_FAILED;
    // The first call gives an upper bound and the second the real length. With a 1024-bit key the
    // bound is 128 bytes, and a 32-byte secret then shrinks the buffer to 32.
    size_t needed = 0;
    if (EVP_PKEY_decrypt(ctx.ctx, nullptr, &needed, in, inLen) <= 0)
        return ERR_OPERATION_FAILED;
    std::vector<unsigned char> plain(needed);
    if (EVP_PKEY_decrypt(ctx.ctx, plain.data(), &needed, in, inLen) <= 0)
        return ERR_OPERATION_FAILED;
    plain.resize(needed);
    // A null `out` and a buffer that is too small both get the needed length; only the latter is
    // an error. A buffer of exactly the plaintext's size is enough.
    if (!out || *outLen < plain.size()) {
        *outLen = static_cast<unsigned int>(plain.size());
        return out ? ERR_BUFFER_TOO_SMALL : OK;
    }
    memcpy(out, plain.data(), plain.size());
    *outLen = static_cast<unsigned int>(plain.size());
    return OK;
}

// Answers from the key type alone: OK for RSA, kNotSupported for other keys and also for a null or
// unknown record. No login is needed.
int TestCard::KeySupportsOAEPDecryption(CardPrivateKeyRecord* key) {
    int result = OK;
    if (Enter(kKeySupportsOAEPDecryption, &result))
        return result;
    EVP_PKEY* pkey = KeyOf(key);
    return pkey && EVP_PKEY_get_base_id(pkey) == EVP_PKEY_RSA ? OK : kNotSupported;
}

// Creates the container in the store and the cache and hands back the cached entry through `out`,
// which may be null.
int TestCard::CreateContainer(WString label, int flags, CardObjectType type, CardContainerRecord** out, bool) {
    int result = OK;
    if (Enter(kCreateContainer, &result))
        return result;
    // A label may be used once on the card, whatever the container type, although
    // FindCardContainerRecord looks for label and type together.
    for (const auto& existing : m_store->containers)
        if (existing.m_attr.GetLabel() == label)
            return ERR_CARD_CONTAINER_NAME_EXISTS;
    CardContainerRecord record(m_cardType);
    // The number is used up even if the label is refused just below, so record numbers can have
    // gaps.
    record.m_recordNumber = m_store->nextRecordNumber++;
    if (!record.m_attr.SetLabelDirect(label.c_str()))
        return ERR_INVALID_PARAMETER;
    record.m_attr.m_flags = static_cast<uint32_t>(flags);
    // This object id is what keys, certificates and files carry as their container id. Membership
    // is decided by it and not by the record number.
    record.m_attr.SetObjectId(m_store->nextObjectId++);
    record.m_attr.SetCurrentCreationDate();
    record.m_objectType = type;
    CardContainerRecord* cached = AddRecord(m_containerList, m_containerListValid, m_store->containers, record);
    if (out)
        *out = cached;
    return OK;
}

// Replaces the flags as a whole; bits missing from `flags` are cleared.
int TestCard::UpdateContainer(CardContainerRecord* record, int flags) {
    int result = OK;
    if (Enter(kUpdateContainer, &result))
        return result;
    const auto it = FindInStore(m_store->containers, static_cast<const CardContainerRecord*>(record));
    if (it == m_store->containers.end())
        return ERR_CARD_OBJECT_NOT_FOUND;
    it->m_attr.m_flags = static_cast<uint32_t>(flags);
    // Up to three copies exist: the store's, the caller's and the cached one. The caller's record
    // may or may not be the cached entry, so each is set. A null record has already ended in the
    // end() test.
    record->m_attr.m_flags = static_cast<uint32_t>(flags);
    if (CardContainerRecord* cached = FindByNumber(m_containerList, record->m_recordNumber))
        cached->m_attr.m_flags = static_cast<uint32_t>(flags);
    return OK;
}

// The one place that tells which container a record belongs to, for the content check and the
// removal below.
unsigned int TestCard::ContainerObjectId(const CardCommonAttribute& attr) const {
    return attr.GetContainerId();
}

// True as soon as one certificate, key or file in the store names the container. It looks at the
// store and not at the caches, so lists that have not been read do not matter.
bool TestCard::ContainerHasContent(unsigned int objectId) const {
    const TestCardStore& s = *m_store;
    auto in = [&](const auto& records) {
        return std::any_of(records.begin(), records.end(),
                           [&](const auto& r) { return ContainerObjectId(r.m_attr) == objectId; });
    };
    return in(s.certificates) || in(s.publicKeys) || in(s.privateKeys) || in(s.fileStorages);
}

// Removes the container's certificates, keys and files, but not the container itself.
void TestCard::DropContainerContent(unsigned int objectId) {
    auto drop = [&](auto& cache, auto& records) {
        // The numbers are collected first because RemoveRecord erases from the same vector, which
        // would invalidate the iterators of a loop over it.
        std::vector<unsigned char> numbers;
        for (const auto& r : records)
            if (ContainerObjectId(r.m_attr) == objectId)
                numbers.push_back(r.m_recordNumber);
        for (unsigned char n : numbers)
            RemoveRecord(cache, records, n);
    };
    // The OpenSSL keys must go before the private key records, since their object ids are the only
    // way to find them in the map.
    for (const auto& r : m_store->privateKeys)
        if (ContainerObjectId(r.m_attr) == objectId) {
            const auto key = m_store->keys.find(r.m_attr.GetObjectId());
            if (key != m_store->keys.end()) {
                EVP_PKEY_free(key->second);
                m_store->keys.erase(key);
            }
        }
    drop(m_certificateList, m_store->certificates);
    drop(m_publicKeyList, m_store->publicKeys);
    drop(m_privateKeyList, m_store->privateKeys);
    drop(m_fileStorageList, m_store->fileStorages);
}

// Deletes a container, with its content only if `withContent` is set; otherwise a container that
// is not empty is refused and nothing changes.
int TestCard::DeleteContainer(CardContainerRecord* record, bool withContent, bool) {
    int result = OK;
    if (Enter(kDeleteContainer, &result))
        return result;
    const auto it = FindInStore(m_store->containers, static_cast<const CardContainerRecord*>(record));
    if (it == m_store->containers.end())
        return ERR_CARD_OBJECT_NOT_FOUND;
    // Read from the store's copy, whose id decides membership, not from the record the caller
    // passed.
    const unsigned int objectId = it->m_attr.GetObjectId();
    if (ContainerHasContent(objectId)) {
        if (!withContent)
            return ERR_CARD_CONTAINER_NOT_EMPTY;
        DropContainerContent(objectId);
    }
    RemoveRecord(m_containerList, m_store->containers, record->m_recordNumber);
    return OK;
}

// Stores a key as a private and a public record in the given container. It takes ownership of
// `key`, so the caller must not free it afterwards. It has no Enter, so it cannot be preset to
// fail and does not appear in the call log. Returns a copy of the private record.
CardPrivateKeyRecord TestCard::AddKeyPair(unsigned int containerObjectId, EVP_PKEY* key, uint32_t flags) {
    const bool ec = EVP_PKEY_get_base_id(key) == EVP_PKEY_EC;
    // Whole bytes: 128 for RSA with 1024 bits, 48 for P-384. For EC the records carry twice that,
    // 96, the length of both coordinates and also of the signature SignBytes returns.
    const unsigned int keyBytes = static_cast<unsigned int>((EVP_PKEY_get_bits(key) + 7) / 8);
    CardPrivateKeyRecord priv(m_cardType);
    // The private record takes its number first and the public one the next. Generated relies on
    // that order to find the public half as number + 1.
    priv.m_recordNumber = m_store->nextRecordNumber++;
    priv.m_attr.SetObjectId(m_store->nextObjectId++);
    priv.m_attr.SetContainerId(containerObjectId);
    priv.m_attr.m_authId = CardAuthPin;
    // An EC key gets its marker flag even when the caller left it out. The public record takes
    // over the same flags, which KeyPairOf tests on both halves.
    priv.m_attr.m_flags = ec ? flags | CardFlagEccKey : flags;
    priv.m_keyLength = ec ? 2 * keyBytes : keyBytes;
    // A fresh set id shared by the two halves. The partner lookups go by it, and
    // CreateCertificateClient gives it to the certificate as well.
    priv.SetKeyPairCertificateSet(m_store->nextSetId++);
    CardPublicKeyRecord pub(m_cardType);
    pub.m_recordNumber = m_store->nextRecordNumber++;
    pub.m_attr.SetObjectId(m_store->nextObjectId++);
    pub.m_attr.SetContainerId(containerObjectId);
    pub.m_attr.m_flags = priv.m_attr.m_flags;
    pub.m_keyLength = priv.m_keyLength;
    pub.SetKeyPairCertificateSet(priv.GetKeyPairCertificateSet());
    if (ec) {
        // Large enough for an uncompressed P-521 point: 1 format byte and two coordinates of 66
        // bytes make 133. A P-384 point takes 97, of which 96 are kept.
        unsigned char point[133];
        size_t pointLength = 0;
        EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", point, sizeof(point), &pointLength);
        // The card's form has no 0x04 format byte.
        pub.m_publicKey = std::make_unique<CardPublicKeyECC>(1, point + 1, static_cast<unsigned int>(pointLength - 1));
        pub.m_keyParam = 1;
    } else {
        // EVP_PKEY_get_bn_param allocates the numbers when given null pointers, so they have to be
        // freed here once their bytes are copied out.
        BIGNUM* n = nullptr;
        BIGNUM* e = nullptr;
        EVP_PKEY_get_bn_param(key, "n", &n);
        EVP_PKEY_get_bn_param(key, "e", &e);
        std::vector<unsigned char> modulus(static_cast<size_t>(BN_num_bytes(n)));
        std::vector<unsigned char> exponent(static_cast<size_t>(BN_num_bytes(e)));
        BN_bn2bin(n, modulus.data());
        BN_bn2bin(e, exponent.data());
        BN_free(n);
        BN_free(e);
        pub.m_publicKey =
            std::make_unique<CardPublicKeyRSA>(modulus.data(), static_cast<unsigned int>(modulus.size()),
                                               exponent.data(), static_cast<unsigned int>(exponent.size()));
        // For RSA this is the exponent's length in bytes, for example 3 for 65537, while the EC
        // branch sets 1.
        pub.m_keyParam = static_cast<uint32_t>(exponent.size());
    }
    // From here on the store owns the key, under the object id that KeyOf looks up.
    m_store->keys[priv.m_attr.GetObjectId()] = key;
    // Only lists that are already cached get the new records. One that is not will pick them up
    // from the store on its next read, and adding them now would not make it complete. The cached
    // copy of `pub` has to be made before the record is moved into the store.
    if (m_privateKeyListValid)
        m_privateKeyList.Add(CardPrivateKeyRecord(priv));
    if (m_publicKeyListValid)
        m_publicKeyList.Add(CardPublicKeyRecord(pub));
    m_store->privateKeys.push_back(priv);
    m_store->publicKeys.push_back(std::move(pub));
    return priv;
}

int TestCard::GenerateKeyPair(CardContainerRecord* container, int flags, CardPrivateKeyRecord** priv,
                              CardPublicKeyRecord** pub) {
    int result = OK;
    if (Enter(kGenerateKeyPair, &result))
        return result;
    return Card::GenerateKeyPair(container, flags, priv, pub);
}

namespace {

// Adds a generated key to `card` and hands back the cached records.
int Generated(TestCard& card, CardContainerRecord* container, int flags, EVP_PKEY* key, CardPrivateKeyRecord** priv,
              CardPublicKeyRecord** pub) {
    // Key generation in OpenSSL signals failure with null, and nothing has been stored at this
    // point.
    if (!key)
        return ERR_OPERATION_FAILED;
    const CardPrivateKeyRecord record =
        card.AddKeyPair(container->m_attr.GetObjectId(), key, static_cast<uint32_t>(flags));
    auto* privList = card.GetCardPrivateKeyList(false);
    auto* pubList = card.GetCardPublicKeyList(false);
    CardPrivateKeyRecord* cachedPriv = FindByNumber(*privList, record.m_recordNumber);
    if (priv)
        *priv = cachedPriv;
    // Depends on AddKeyPair numbering the public record right after the private one. The cast
    // brings the int sum back to the width of a record number.
    if (pub)
        *pub = FindByNumber(*pubList, static_cast<unsigned char>(record.m_recordNumber + 1));
    return OK;
}

}  // namespace

// The RsaParam is not used: the key has 1024 bits whatever it says. The ECC flag must not be set,
// as it would contradict the kind of key being made.
int TestCard::GenerateKeyPair(CardContainerRecord* container, int flags, CardPrivateKeyRecord** priv,
                              CardPublicKeyRecord** pub, RsaParam*) {
    int result = OK;
    if (Enter(kGenerateKeyPairRsa, &result))
        return result;
    if (!container || (static_cast<uint32_t>(flags) & CardFlagEccKey))
        return ERR_INVALID_PARAMETER;
    return Generated(*this, container, flags, EVP_RSA_gen(1024), priv, pub);
}

// Accepts only secp384r1, and only with the ECC flag set, the reverse of the RSA overload. The
// parameters are checked before the key is generated, so a refused call stores nothing.
int TestCard::GenerateKeyPair(CardContainerRecord* container, int flags, CardPrivateKeyRecord** priv,
                              CardPublicKeyRecord** pub, const EccParam& param) {
    int result = OK;
    if (Enter(kGenerateKeyPairEcc, &result))
        return result;
    if (!container || param.GetCurveType() != CurveTypeSecp384r1 || !(static_cast<uint32_t>(flags) & CardFlagEccKey))
        return ERR_INVALID_PARAMETER;
    return Generated(*this, container, flags, EVP_EC_gen("P-384"), priv, pub);
}

// Copies the attributes of the caller's records into the store. KeyOf finds the OpenSSL key by
// object id, so the private record's id must still be the one AddKeyPair gave it.
int TestCard::UpdateKeyPairAttr(CardPrivateKeyRecord* priv, CardPublicKeyRecord* pub) {
    int result = OK;
    if (Enter(kUpdateKeyPairAttr, &result))
        return result;
    const auto privIt = FindInStore(m_store->privateKeys, static_cast<const CardPrivateKeyRecord*>(priv));
    const auto pubIt = FindInStore(m_store->publicKeys, static_cast<const CardPublicKeyRecord*>(pub));
    // Both halves are looked up before either is written, so a missing one leaves the other
    // unchanged.
    if (privIt == m_store->privateKeys.end() || pubIt == m_store->publicKeys.end())
        return ERR_CARD_OBJECT_NOT_FOUND;
    privIt->m_attr = priv->m_attr;
    pubIt->m_attr = pub->m_attr;
    return OK;
}

// Removes the OpenSSL key and both records. Records that are not in the store are passed over
// without an error, so deleting a pair twice gives OK both times as long as the pointers are
// valid.
int TestCard::DeleteKeyPair(CardPrivateKeyRecord* priv, CardPublicKeyRecord* pub) {
    int result = OK;
    if (Enter(kDeleteKeyPair, &result))
        return result;
    if (!priv || !pub)
        return ERR_INVALID_PARAMETER;
    const auto key = m_store->keys.find(priv->m_attr.GetObjectId());
    // Freed and erased together, so that the store's destructor does not meet the key again.
    if (key != m_store->keys.end()) {
        EVP_PKEY_free(key->second);
        m_store->keys.erase(key);
    }
    // Copied out first, because the records may be the cached entries that the removals below take
    // away.
    const unsigned char privNumber = priv->m_recordNumber;
    const unsigned char pubNumber = pub->m_recordNumber;
    RemoveRecord(m_privateKeyList, m_store->privateKeys, privNumber);
    RemoveRecord(m_publicKeyList, m_store->publicKeys, pubNumber);
    return OK;
}

namespace {

// Builds a certificate record with its own copy of the encoded data, so the caller keeps `cert`
// and may free it later. No set id is assigned here; only the client case adds one.
CardCertificateRecord CertificateRecord(CardType type, unsigned char number, unsigned int objectId,
                                        unsigned int containerId, uint32_t flags, const CardCertificate& cert) {
    CardCertificateRecord record(type);
    record.m_recordNumber = number;
    record.m_attr.SetObjectId(objectId);
    record.m_attr.SetContainerId(containerId);
    record.m_attr.m_flags = flags;
    record.m_size = cert.GetCertificateDataSize();
    record.m_certificate = std::make_unique<CardCertificate>(cert.GetCertificateData(), cert.GetCertificateDataSize());
    return record;
}

}  // namespace

// Stores a certificate for an existing key, in that key's container. The key record is taken as
// given and is not looked up in the store.
int TestCard::CreateCertificateClient(CardCertificate* cert, CardPublicKeyRecord* key, CardCertificateRecord** out) {
    int result = OK;
    if (Enter(kCreateCertificateClient, &result))
        return result;
    if (!cert || !key)
        return ERR_INVALID_PARAMETER;
    // The client certificate joins its key's key-pair/certificate set.
    CardCertificateRecord record = CertificateRecord(m_cardType, m_store->nextRecordNumber++, m_store->nextObjectId++,
                                                     key->m_attr.GetContainerId(), CardFlagClientCert, *cert);
    record.SetKeyPairCertificateSet(key->GetKeyPairCertificateSet());
    CardCertificateRecord* cached =
        AddRecord(m_certificateList, m_certificateListValid, m_store->certificates, std::move(record));
    if (out)
        *out = cached;
    return OK;
}

// Stored with container id 0 instead of a container's object id, and without a key-pair set. The
// flag is what tells it from a partner certificate.
int TestCard::CreateCertificateRoot(CardCertificate* cert, CardCertificateRecord** out) {
    int result = OK;
    if (Enter(kCreateCertificateRoot, &result))
        return result;
    if (!cert)
        return ERR_INVALID_PARAMETER;
    CardCertificateRecord* cached = AddRecord(m_certificateList, m_certificateListValid, m_store->certificates,
                                              CertificateRecord(m_cardType, m_store->nextRecordNumber++,
                                                                m_store->nextObjectId++, 0, CardFlagRootCert, *cert));
    if (out)
        *out = cached;
    return OK;
}

// Same as the root case except for the flag that marks the record.
int TestCard::CreateCertificatePartner(CardCertificate* cert, CardCertificateRecord** out) {
    int result = OK;
    if (Enter(kCreateCertificatePartner, &result))
        return result;
    if (!cert)
        return ERR_INVALID_PARAMETER;
    CardCertificateRecord* cached =
        AddRecord(m_certificateList, m_certificateListValid, m_store->certificates,
                  CertificateRecord(m_cardType, m_store->nextRecordNumber++, m_store->nextObjectId++, 0,
                                    CardFlagPartnerCert, *cert));
    if (out)
        *out = cached;
    return OK;
}

// Writes back the attributes only; the certificate data and its size in the store stay as they
// were.
int TestCard::UpdateCertificateAttr(CardCertificateRecord* record) {
    int result = OK;
    if (Enter(kUpdateCertificateAttr, &result))
        return result;
    const auto it = FindInStore(m_store->certificates, static_cast<const CardCertificateRecord*>(record));
    if (it == m_store->certificates.end())
        return ERR_CARD_OBJECT_NOT_FOUND;
    it->m_attr = record->m_attr;
    return OK;
}

int TestCard::DeleteCertificate(CardCertificateRecord* record) {
    int result = OK;
    if (Enter(kDeleteCertificate, &result))
        return result;
    // RemoveRecord does not report a missing number, so the lookup is done here. It also catches a
    // null record before it is dereferenced.
    if (FindInStore(m_store->certificates, static_cast<const CardCertificateRecord*>(record)) ==
        m_store->certificates.end())
        return ERR_CARD_OBJECT_NOT_FOUND;
    RemoveRecord(m_certificateList, m_store->certificates, record->m_recordNumber);
    return OK;
}

namespace {

// The counterpart of CertificateRecord for files: it copies the bytes, so the caller keeps `file`.
// The label is left to the caller.
CardFileStorageRecord FileRecord(CardType type, unsigned char number, unsigned int objectId, unsigned int containerId,
                                 uint32_t flags, const CardFileStorage& file) {
    CardFileStorageRecord record(type);
    record.m_recordNumber = number;
    record.m_attr.SetObjectId(objectId);
    record.m_attr.SetContainerId(containerId);
    record.m_attr.m_flags = flags;
    record.m_size = file.GetFileSize();
    record.m_fileStorage = std::make_unique<CardFileStorage>(file.GetFileData(), file.GetFileSize());
    return record;
}

}  // namespace

// A request is kept as a file storage record in its container, marked with CardFlagFileRequest, by
// which FindCardCertificateRequestRecord picks it out. Free memory is not reduced, unlike in
// CreateFileStorage.
int TestCard::CreateCertificateRequest(CardFileStorage* request, CardContainerRecord* container,
                                       CardFileStorageRecord** out) {
    int result = OK;
    if (Enter(kCreateCertificateRequest, &result))
        return result;
    if (!request || !container)
        return ERR_INVALID_PARAMETER;
    CardFileStorageRecord* cached =
        AddRecord(m_fileStorageList, m_fileStorageListValid, m_store->fileStorages,
                  FileRecord(m_cardType, m_store->nextRecordNumber++, m_store->nextObjectId++,
                             container->m_attr.GetObjectId(), CardFlagFileRequest, *request));
    if (out)
        *out = cached;
    return OK;
}

// The counterpart of CreateCertificateRequest, and like it leaves free memory alone. Ordinary
// files belong in DeleteFileStorage, which gives their size back.
int TestCard::DeleteCertificateRequest(CardFileStorageRecord* record) {
    int result = OK;
    if (Enter(kDeleteCertificateRequest, &result))
        return result;
    if (FindInStore(m_store->fileStorages, static_cast<const CardFileStorageRecord*>(record)) ==
        m_store->fileStorages.end())
        return ERR_CARD_OBJECT_NOT_FOUND;
    RemoveRecord(m_fileStorageList, m_store->fileStorages, record->m_recordNumber);
    return OK;
}

// Stores a file and charges its size against the free memory. The container id is taken as given
// and not checked against the containers.
int TestCard::CreateFileStorage(WString name, unsigned int containerId, int flags, CardFileStorage* storage,
                                CardFileStorageRecord** out, bool) {
    int result = OK;
    if (Enter(kCreateFileStorage, &result))
        return result;
    if (!storage)
        return ERR_INVALID_PARAMETER;
    // Tested before anything is changed, so the subtraction below cannot go under zero. With 100
    // bytes free, a file of 120 is refused and one of 100 still fits, leaving 0.
    if (storage->GetFileSize() > m_store->freeMemory)
        return ERR_CARD_NO_MEMORY;
    CardFileStorageRecord record = FileRecord(m_cardType, m_store->nextRecordNumber++, m_store->nextObjectId++,
                                              containerId, static_cast<uint32_t>(flags), *storage);
    record.m_attr.SetLabelDirect(name.c_str());
    // The cached card information is not changed by this; ReadCardFreeSpace or a fresh ReadInfo
    // brings the new figure.
    m_store->freeMemory -= storage->GetFileSize();
    CardFileStorageRecord* cached =
        AddRecord(m_fileStorageList, m_fileStorageListValid, m_store->fileStorages, std::move(record));
    if (out)
        *out = cached;
    return OK;
}

// Writes back the attributes only. The size stays, so DeleteFileStorage later returns what was
// charged.
int TestCard::UpdateFileStorageAttr(CardFileStorageRecord* record) {
    int result = OK;
    if (Enter(kUpdateFileStorageAttr, &result))
        return result;
    const auto it = FindInStore(m_store->fileStorages, static_cast<const CardFileStorageRecord*>(record));
    if (it == m_store->fileStorages.end())
        return ERR_CARD_OBJECT_NOT_FOUND;
    it->m_attr = record->m_attr;
    return OK;
}

int TestCard::DeleteFileStorage(CardFileStorageRecord* record) {
    int result = OK;
    if (Enter(kDeleteFileStorage, &result))
        return result;
    const auto it = FindInStore(m_store->fileStorages, static_cast<const CardFileStorageRecord*>(record));
    if (it == m_store->fileStorages.end())
        return ERR_CARD_OBJECT_NOT_FOUND;
    // Uses the size in the store and not the caller's, and does so before the removal, which
    // invalidates `it`.
    m_store->freeMemory += it->m_size;
    RemoveRecord(m_fileStorageList, m_store->fileStorages, record->m_recordNumber);
    return OK;
}

// Refreshes one field of the cached card information and leaves its other fields and valid flags
// alone.
int TestCard::ReadCardFreeSpace() {
    int result = OK;
    if (Enter(kReadCardFreeSpace, &result))
        return result;
    // No command layer to select through: the store answers.
    m_cardInfo.m_freeMemory = m_store->freeMemory;
    return OK;
}

// Empties the records and keys but leaves PINs, card number, memory figures and the running record
// counters as they are.
int TestCard::EraseCard(bool) {
    int result = OK;
    if (Enter(kEraseCard, &result))
        return result;
    TestCardStore& s = *m_store;
    for (auto& entry : s.keys)
        EVP_PKEY_free(entry.second);
    // Must follow the loop directly: the map would otherwise hold freed keys for the destructor to
    // free again.
    s.keys.clear();
    s.containers.clear();
    s.rootHashes.clear();
    s.certificates.clear();
    s.publicKeys.clear();
    s.privateKeys.clear();
    s.fileStorages.clear();
    // The valid flags need no change. A list marked valid is now empty like the store, and one
    // that is not will be read as empty.
    m_containerList.RemoveAll();
    m_rootHashList.RemoveAll();
    m_certificateList.RemoveAll();
    m_publicKeyList.RemoveAll();
    m_privateKeyList.RemoveAll();
    m_fileStorageList.RemoveAll();
    return OK;
}

// The lookups answer as the card classes' do: over the cached lists (read
// when not cached, none when the list's getter is set to fail), passing
// over entries with record number 0, pointers into the lists.

namespace {

// The live entries of `list` that `matches` accepts, in list order.
template <class T, class F>
std::vector<T*> LiveEntries(List<T>* list, F matches) {
    // A null list gives an empty result, so callers can pass on what LookupList returned without
    // testing it.
    std::vector<T*> found;
    unsigned int handle = 0;
    for (T* entry = list ? list->GetFirst(handle) : nullptr; entry; entry = list->GetNext(handle))
        if (entry->m_recordNumber != 0 && matches(*entry))
            found.push_back(entry);
    return found;
}

// The first match in list order wins when several entries fit; null when there is none or no list.
template <class T, class F>
T* FirstLive(List<T>* list, F matches) {
    const std::vector<T*> found = LiveEntries(list, matches);
    return found.empty() ? nullptr : found.front();
}

// The members of a container: their number with a null `out`; else the
// first `max` stored, and max + 1 when there are more. -1 without the list
// or the container. `flag`: a record flag every member must carry (0: none).
template <class T>
int ContainerMembers(List<T>* list, const CardContainerRecord* container, int max, T** out, uint32_t flag = 0) {
    if (!list || !container)
        return -1;
    const unsigned int objectId = container->m_attr.GetObjectId();
    const std::vector<T*> members = LiveEntries(list, [&](const T& r) {
        return r.m_attr.GetContainerId() == objectId && (flag == 0 || (r.m_attr.m_flags & flag) != 0);
    });
    const int count = static_cast<int>(members.size());
    if (!out)
        return count;
    // Limits the copy to what fits and turns a negative `max` into 0. With 5 members and a max of
    // 2, two are stored and 3 is returned: it says "more than 2" and is not the real count.
    const int stored = std::max(0, std::min(count, max));
    std::copy(members.begin(), members.begin() + stored, out);
    return count > max ? max + 1 : count;
}

}  // namespace

// Looks at the preset results directly instead of calling Enter, so a lookup respects a getter
// that is set to fail without showing up in the log as a call to that getter. A cached list is
// used as it is.
template <class T>
List<T>* TestCard::LookupList(int getterSlot, List<T>& list, uint8_t& valid, const std::vector<T>& store) {
    if (m_results.count(getterSlot) != 0)
        return nullptr;
    return ReadList(list, valid, store, false);
}

List<CardContainerRecord>* TestCard::Containers() {
    return LookupList(kGetCardContainerList, m_containerList, m_containerListValid, m_store->containers);
}

List<CardPublicKeyRecord>* TestCard::PublicKeys() {
    return LookupList(kGetCardPublicKeyList, m_publicKeyList, m_publicKeyListValid, m_store->publicKeys);
}

List<CardPrivateKeyRecord>* TestCard::PrivateKeys() {
    return LookupList(kGetCardPrivateKeyList, m_privateKeyList, m_privateKeyListValid, m_store->privateKeys);
}

List<CardCertificateRecord>* TestCard::Certificates() {
    return LookupList(kGetCardCertificateList, m_certificateList, m_certificateListValid, m_store->certificates);
}

List<CardFileStorageRecord>* TestCard::FileStorages() {
    return LookupList(kGetCardFileStorageList, m_fileStorageList, m_fileStorageListValid, m_store->fileStorages);
}

// Label and type must both match. An empty label finds nothing, even if a container had one.
CardContainerRecord* TestCard::FindCardContainerRecord(WString label, CardObjectType type) {
    if (Enter(kFindContainerByLabel) || label.empty())
        return nullptr;
    return FirstLive(Containers(), [&](const CardContainerRecord& r) {
        return r.m_objectType == type && r.m_attr.GetLabel() == label;
    });
}

// The shared end of the lookups by certificate, public key and private key: a record's container
// id is the object id of its container.
CardContainerRecord* TestCard::ContainerOf(unsigned int containerId) {
    return FirstLive(Containers(), [&](const CardContainerRecord& r) { return r.m_attr.GetObjectId() == containerId; });
}

CardContainerRecord* TestCard::FindCardContainerRecord(CardCertificateRecord* record) {
    if (Enter(kFindContainerByCertificate) || !record)
        return nullptr;
    return ContainerOf(record->m_attr.GetContainerId());
}

CardContainerRecord* TestCard::FindCardContainerRecord(CardPublicKeyRecord* record) {
    if (Enter(kFindContainerByPublicKey) || !record)
        return nullptr;
    return ContainerOf(record->m_attr.GetContainerId());
}

CardContainerRecord* TestCard::FindCardContainerRecord(CardPrivateKeyRecord* record) {
    if (Enter(kFindContainerByPrivateKey) || !record)
        return nullptr;
    return ContainerOf(record->m_attr.GetContainerId());
}

// The partner of a key is the other half with the same key-pair/certificate
// set id, wherever it is kept.
CardPublicKeyRecord* TestCard::FindCardPublicKeyRecord(CardPrivateKeyRecord* record) {
    if (Enter(kFindPublicKeyByPrivateKey) || !record)
        return nullptr;
    // Certificates can carry the same set id, but only the public key list is searched here.
    const unsigned int set = record->GetKeyPairCertificateSet();
    return FirstLive(PublicKeys(), [set](const CardPublicKeyRecord& r) { return r.GetKeyPairCertificateSet() == set; });
}

CardPrivateKeyRecord* TestCard::FindCardPrivateKeyRecord(CardPublicKeyRecord* record) {
    if (Enter(kFindPrivateKeyByPublicKey) || !record)
        return nullptr;
    const unsigned int set = record->GetKeyPairCertificateSet();
    return FirstLive(PrivateKeys(),
                     [set](const CardPrivateKeyRecord& r) { return r.GetKeyPairCertificateSet() == set; });
}

CardCertificateRecord* TestCard::FindCardCertificateRecord(CardPublicKeyRecord* record) {
    if (Enter(kFindCertificateByPublicKey))
        return nullptr;
    return Card::FindCardCertificateRecord(record);
}

CardPublicKeyRecord* TestCard::FindCardPublicKeyRecord(CardCertificateRecord* record) {
    if (Enter(kFindPublicKeyByCertificate))
        return nullptr;
    return Card::FindCardPublicKeyRecord(record);
}

// Requires the usage bit on both keys, also when the container has just one pair.
int TestCard::FindCardKeyPair(CardContainerRecord* container, bool usage, CardPublicKeyRecord** pub,
                              CardPrivateKeyRecord** priv) {
    int result = OK;
    if (Enter(kFindCardKeyPair, &result))
        return result;
    return KeyPairOf(container, usage, pub, priv, false);
}

// Differs from FindCardKeyPair only in passing `anyUsage`, so a container with a single matching
// pair is accepted whatever its usage bits.
int TestCard::FindCardKeyPair_CDBP(CardContainerRecord* container, bool usage, CardPublicKeyRecord** pub,
                                   CardPrivateKeyRecord** priv) {
    int result = OK;
    if (Enter(kFindCardKeyPair_CDBP, &result))
        return result;
    return KeyPairOf(container, usage, pub, priv, true);
}

// A container's key pair: with one key of each kind, the two when their set
// ids are equal and (unless `anyUsage`) both carry the usage bit, 0x10 for
// `usage`, else 0x08; with two of each, the first public key with the first
// private key, else the second with the second, under the usage test.
int TestCard::KeyPairOf(CardContainerRecord* container, bool usage, CardPublicKeyRecord** pub,
                        CardPrivateKeyRecord** priv, bool anyUsage) {
    if (!container || !pub || !priv)
        return ERR_INVALID_PARAMETER;
    const uint32_t bit = usage ? 0x10 : 0x08;
    CardPublicKeyRecord* publicKeys[2] = {};
    CardPrivateKeyRecord* privateKeys[2] = {};
    // Asking for at most 2 makes the result 3 when there are more, so the range test below sorts
    // out larger containers as well as empty ones and the -1 for a missing list. The number of
    // private keys must then be the same.
    const int count = ContainerMembers(PublicKeys(), container, 2, publicKeys);
    if (count < 1 || count > 2 || ContainerMembers(PrivateKeys(), container, 2, privateKeys) != count)
        return ERR_CARD_OBJECT_NOT_FOUND;
    // Keys are compared by position only. Public keys of sets 5 and 6 against private keys of sets
    // 6 and 5 give no pair, although each has a partner.
    for (int i = 0; i < count; ++i) {
        const bool sameSet = publicKeys[i]->GetKeyPairCertificateSet() == privateKeys[i]->GetKeyPairCertificateSet();
        const bool withBit = (publicKeys[i]->m_attr.m_flags & bit) != 0 && (privateKeys[i]->m_attr.m_flags & bit) != 0;
        // `anyUsage` lifts the usage test for a single pair only. With two pairs the bit is what
        // chooses between them.
        if (sameSet && (withBit || (anyUsage && count == 1))) {
            *pub = publicKeys[i];
            *priv = privateKeys[i];
            return OK;
        }
    }
    return ERR_CARD_OBJECT_NOT_FOUND;
}

// Defines one lookup of a container's members. A preset result is returned in place of the count,
// so it may be an error code or a number of members. The list argument is the name of a member
// function, called only after Enter has let the call through.
#define TEST_CARD_MEMBERS(Method, slot, Type, list, flag)                       \
    int TestCard::Method(CardContainerRecord* container, int max, Type** out) { \
        int result = OK;                                                        \
        if (Enter(slot, &result))                                               \
            return result;                                                      \
        return ContainerMembers(list(), container, max, out, flag);             \
    }

// Overloads that differ in record type, list and slot. Certificate requests come from the same
// list as files, filtered by their flag; the plain file lookup has no filter and therefore returns
// requests too.
TEST_CARD_MEMBERS(FindCardPublicKeyRecord, kFindPublicKeyByIndex, CardPublicKeyRecord, PublicKeys, 0)
TEST_CARD_MEMBERS(FindCardPrivateKeyRecord, kFindPrivateKeyByIndex, CardPrivateKeyRecord, PrivateKeys, 0)
TEST_CARD_MEMBERS(FindCardCertificateRecord, kFindCertificateByIndex, CardCertificateRecord, Certificates, 0)
TEST_CARD_MEMBERS(FindCardCertificateRequestRecord, kFindCertificateRequestByIndex, CardFileStorageRecord, FileStorages,
                  CardFlagFileRequest)
TEST_CARD_MEMBERS(FindCardFileStorageRecord, kFindFileStorageByIndex, CardFileStorageRecord, FileStorages, 0)
#undef TEST_CARD_MEMBERS

bool TestCard::IsOpened() {
    // Any preset value makes the card look closed, since the method can only answer true or false.
    if (Enter(kIsOpened))
        return false;
    return m_openCount > 0;
}

int TestCard::Open() {
    int result = OK;
    if (Enter(kOpen, &result))
        return result;
    // Opens are counted: after two calls to Open the card stays open until the second Close.
    ++m_openCount;
    return OK;
}

void TestCard::Close() {
    Enter(kClose);
    // The count does not go below zero, so a surplus Close does not cancel a later Open. A preset
    // result does not prevent the closing.
    if (m_openCount > 0)
        --m_openCount;
}

int TestCard::Diagnostics() {
    int result = OK;
    Enter(kDiagnostics, &result);
    return result;
}

// Gives the store's own entry, so changes made through the pointer are seen by other cards with
// the same store. Null when the id has no entry.
TestCardStore::Pin* TestCard::PinOf(CardAuthId id) {
    const auto it = m_store->pins.find(id);
    return it == m_store->pins.end() ? nullptr : &it->second;
}

// Compares a code and keeps the tries count. An inactive PIN is reported first, then a blocked
// one, so the right code no longer helps once the tries are gone. With 3 tries, three wrong codes
// each give "invalid" and the fourth attempt gives "blocked".
int TestCard::Verify(CardAuthId id, const std::string& pin) {
    TestCardStore::Pin* stored = PinOf(id);
    if (!stored || !stored->active)
        return ERR_CARD_AUTH_CODE_NOT_INITIALIZED;
    if (stored->triesLeft <= 0)
        return ERR_CARD_AUTH_CODE_BLOCKED;
    if (pin == stored->value) {
        // The tries come back in full, and the card information shows it.
        if (stored->triesLeft != stored->maxTries)
            m_fsInfoValid = m_pinInfoValid = 0;
        stored->triesLeft = stored->maxTries;
        return OK;
    }
    // The wrong PIN that uses up the last try is still only wrong; the
    // next attempt finds the PIN blocked.
    --stored->triesLeft;
    // Makes the next GetCardInfo read the store again, so that it shows the reduced number of
    // tries.
    m_fsInfoValid = m_pinInfoValid = 0;
    return ERR_CARD_AUTH_CODE_INVALID;
}

// Takes the PIN from the caller or, with a null `pin`, from the reader's keypad, and notes the
// login if it is right. A failed attempt does not undo an earlier login.
int TestCard::Login(CardAuthId id, const unsigned char* pin, unsigned int len, bool) {
    int result = OK;
    if (Enter(kLogin, &result))
        return result;
    std::string entered;
    if (pin) {
        entered.assign(reinterpret_cast<const char*>(pin), len);
    } else {
        Reader* reader = m_pair ? m_pair->GetReader() : nullptr;
        // Without a reader that has its keypad enabled there is nowhere to get the PIN from. This
        // ends before Verify, so no try is lost.
        if (!reader || !reader->GetSpeEnabled())
            return ERR_INVALID_PARAMETER;
        // The reader's keypad collects the PIN while the notice is up.
        SPEDlg::Create(m_pair->GetDlgAction(id, CardAuthType{}), 0, nullptr);
        // The store's keypadPin stands for what the user types. It goes through Verify like a PIN
        // passed in, so a wrong one costs a try.
        entered = m_store->keypadPin;
        SPEDlg::Destroy();
    }
    result = Verify(id, entered);
    if (result == OK)
        m_loggedIn[GetLogicalAuthId(id)] = true;
    return result;
}

int TestCard::Logout() {
    int result = OK;
    if (Enter(kLogout, &result))
        return result;
    // Ends the logins of all ids at once; SignBytes and Decrypt then refuse until the next Login.
    m_loggedIn.clear();
    return OK;
}

int TestCard::Authenticate() {
    int result = OK;
    if (Enter(kAuthenticate, &result))
        return result;
    return Card::Authenticate();
}

// Sets a code without asking for an old one. The entry is created if the id has none, its tries
// are filled up and it becomes active, which also brings back a PIN that DeactivateAuthCode
// switched off.
int TestCard::InitAuthCode(CardAuthId id, const unsigned char* code, unsigned int len) {
    int result = OK;
    RecordPins(kInitAuthCode, id, code, len, nullptr, 0);
    if (Enter(kInitAuthCode, &result))
        return result;
    if (!code)
        return ERR_INVALID_PARAMETER;
    TestCardStore::Pin& pin = m_store->pins[id];
    pin.value.assign(reinterpret_cast<const char*>(code), len);
    pin.triesLeft = pin.maxTries;
    pin.active = true;
    return OK;
}

// The flag is only recorded and has no influence on the result.
int TestCard::UnblockAuthCode(CardAuthId id, const unsigned char* puk, unsigned int pukLen,
                              const unsigned char* newCode, unsigned int newLen, bool flag) {
    int result = OK;
    RecordPins(kUnblockAuthCode, id, puk, pukLen, newCode, newLen, flag);
    if (Enter(kUnblockAuthCode, &result))
        return result;
    return Unblock(id, puk, pukLen, newCode, newLen);
}

// Shared by UnblockAuthCode and ResetAuthCode: a right PUK fills up the tries of `id` and sets a
// new code if there is one. A null `newCode` keeps the old code.
int TestCard::Unblock(CardAuthId id, const unsigned char* puk, unsigned int pukLen, const unsigned char* newCode,
                      unsigned int newLen) {
    int result = OK;
    if (!puk)
        return ERR_INVALID_PARAMETER;
    // The PUK is checked by the same rules as a PIN, so a wrong one costs one of its own tries. It
    // comes before the lookup of `id`, so an unknown id is only reported to a caller with the
    // right PUK.
    result = Verify(CardAuthPuk, std::string(reinterpret_cast<const char*>(puk), pukLen));
    if (result != OK)
        return result;
    TestCardStore::Pin* pin = PinOf(id);
    if (!pin)
        return ERR_CARD_AUTH_CODE_NOT_INITIALIZED;
    pin->triesLeft = pin->maxTries;
    if (newCode)
        pin->value.assign(reinterpret_cast<const char*>(newCode), newLen);
    return OK;
}

// Needs the old code; a wrong one costs a try and leaves the code as it was.
int TestCard::ChangeAuthCode(CardAuthId id, const unsigned char* oldCode, unsigned int oldLen,
                             const unsigned char* newCode, unsigned int newLen) {
    int result = OK;
    RecordPins(kChangeAuthCode, id, oldCode, oldLen, newCode, newLen);
    if (Enter(kChangeAuthCode, &result))
        return result;
    if (!oldCode || !newCode)
        return ERR_INVALID_PARAMETER;
    result = Verify(id, std::string(reinterpret_cast<const char*>(oldCode), oldLen));
    if (result != OK)
        return result;
    // PinOf cannot be null here: Verify returns OK only for an id that has an entry.
    PinOf(id)->value.assign(reinterpret_cast<const char*>(newCode), newLen);
    return OK;
}

// Does the same as UnblockAuthCode but under its own slot and without recording the codes.
int TestCard::ResetAuthCode(CardAuthId id, const unsigned char* puk, unsigned int pukLen, const unsigned char* newCode,
                            unsigned int newLen) {
    int result = OK;
    if (Enter(kResetAuthCode, &result))
        return result;
    return Unblock(id, puk, pukLen, newCode, newLen);
}

int TestCard::DeactivateAuthCode(CardAuthId id) {
    int result = OK;
    if (Enter(kDeactivateAuthCode, &result))
        return result;
    TestCardStore::Pin* pin = PinOf(id);
    if (!pin)
        return ERR_CARD_AUTH_CODE_NOT_INITIALIZED;
    // Code and tries are kept. Verify reports the PIN as not initialized from now on, whatever
    // code is entered.
    pin->active = false;
    return OK;
}

bool TestCard::CopyCachedDataFrom(Card* other) {
    if (Enter(kCopyCachedDataFrom))
        return false;
    return Card::CopyCachedDataFrom(other);
}

int TestCard::readCardPinPolicy() {
    int result = OK;
    if (Enter(kReadCardPinPolicy, &result))
        return result;
    // Same condition as in ReadInfo; if the store cannot supply a policy, the base class decides.
    if (m_cardType < CardTypeStarcos35eSign || !m_store->pinPolicyPresent)
        return Card::readCardPinPolicy();
    m_cardInfo.m_pinPolicy[0] = m_store->pinPolicy[0];
    m_cardInfo.m_pinPolicy[1] = m_store->pinPolicy[1];
    m_cardInfo.m_pinPolicyValid = 1;
    return OK;
}

// Looks for a list set for this key type, then the common one, then the base class's. An entry for
// the type wins even if it is empty, while an empty common list counts as not set. The returned
// reference points into this object in the first two cases.
const EsignKeyList& TestCard::GetEsignKeyList(CardKeyType type) const {
    Enter(kGetEsignKeyList);
    const auto own = m_esignKeysByType.find(type);
    if (own != m_esignKeysByType.end())
        return own->second;
    return m_esignKeys.IsEmpty() ? Card::GetEsignKeyList(type) : m_esignKeys;
}

Wsc* TestCard::GetWsc() {
    Enter(kGetWsc);
    return m_wsc;
}

const uint32_t* TestCard::GetFsSpec() const {
    // Static, so the returned pointer stays valid after the call. The array has a single element
    // and no end mark.
    static const uint32_t kFsSpec[] = {0x3F00};
    Enter(kGetFsSpec);
    return kFsSpec;
}

// Fills `freeSlots` with the items of `all` whose private key file id is not the object id of a
// stored private key, in the order of `all` and up to `max`. For ids 1, 2 and 3 with 2 in use, a
// max of 2 gives 1 and 3. The two lists must be different objects, because the output is emptied
// first.
int TestCard::GetFreeEsignKeyPairList(const EsignKeyList& all, EsignKeyList& freeSlots, unsigned int max) {
    int result = OK;
    if (Enter(kGetFreeEsignKeyPairList, &result))
        return result;
    freeSlots.RemoveAll();
    for (const EsignKeyListItem& item : all) {
        if (freeSlots.size() >= max)
            break;
        const bool used = std::any_of(
            m_store->privateKeys.begin(), m_store->privateKeys.end(),
            [&](const CardPrivateKeyRecord& r) { return r.m_attr.GetObjectId() == item.m_privateKeyFileId; });
        if (!used)
            freeSlots.Add(item);
    }
    return OK;
}

// Reads only the card number and sets m_fsInfoValid, the flag GetCardInfo goes by. The PIN and
// memory fields keep their values.
int TestCard::readCardFsInfo() {
    int result = OK;
    if (Enter(kReadCardFsInfo, &result))
        return result;
    if (m_store->cardNumber.empty())
        return ERR_SCARD_FCE_FAILED;
    memset(m_cardInfo.m_cardNumber, 0, sizeof(m_cardInfo.m_cardNumber));
    memcpy(m_cardInfo.m_cardNumber, m_store->cardNumber.data(), std::min<size_t>(m_store->cardNumber.size(), 32));
    m_fsInfoValid = 1;
    return OK;
}

bool TestCard::HasCachedData() const {
    Enter(kHasCachedData);
    return Card::HasCachedData();
}

}  // namespace tolvane_testing
