/*
 * Binds a provider to one card at a time and answers key, store and container requests for it.
 * These requests first call UseCard(), directly or through another request, which keeps, replaces
 * or looks for the card, and then turn to the provider's own implementation. Key lookups go
 * through m_keyCache, whose entries belong to the bound token, so UseCard() empties it when the
 * reader holds another token or none. m_currentCard is the card in use and m_ownedCard keeps an
 * owned card alive, so the two have to change together.
 */
#include "Tolvane/IProvider.h"

#include <utility>

#include "QELLogging/Log.h"
#include "Tolvane/CertificatesTools.h"
#include "Tolvane/TolvaneException.h"
#include "framework/Trace.h"

namespace TolvaneLib {

using qelstd::QELBasicString;
using TolvanePrivat::Log;
using TolvanePrivat::TraceScope;

namespace {
const wchar_t kEopProviderName[] = L"Czech eID v2.1 PKCS#11 library";
}  // namespace

IProvider::IProvider() : IProvider(NotSet) {}

IProvider::IProvider(ProviderTypes type) : IProvider(type, QELBasicString<wchar_t>()) {}

IProvider::IProvider(ProviderTypes type, QELBasicString<wchar_t> name)
    : m_providerType(type), m_name(std::move(name)), m_currentCard(nullptr) {}

IProvider::~IProvider() = default;

// --- Cards

void IProvider::UseCard(CardIdentifier* card) {
    if (card)
        m_currentCard = card;
}

void IProvider::RemoveCard() {
    m_ownedCard.reset();
    m_currentCard = nullptr;
}

// Binds first, then takes ownership: the move destroys the card owned before, and by then
// m_currentCard no longer points to it. `card` must not be null, because UseCard(nullptr) would
// keep the old pointer while the move frees what it may point to.
void IProvider::BindAndOwn(std::unique_ptr<CardIdentifier> card) {
    UseCard(card.get());
    m_ownedCard = std::move(card);
}

void IProvider::FollowTokenInReader() {
    const QELBasicString<wchar_t> readerName = m_currentCard->GetReaderName();
    // Without a reader name the token cannot be looked up again, so the card stays bound.
    if (readerName.empty())
        return;
    CardList now = GetCards(readerName);
    if (!now.empty() && now[0] && now[0]->IsSameToken(*m_currentCard))
        return;
    // Keys, certificates and handles found on the token before belong to it,
    // not to the reader: none of them may answer for another card.
    Log::Info() << L"Another card or none in reader '" << readerName << L"': the bound card is dropped.";
    m_keyCache.EraseCache();
    if (now.empty() || !now[0])
        RemoveCard();
    else
        BindAndOwn(std::move(now[0]));
}

// A valid card is only compared with what its reader holds now; if that is nothing, this call ends
// with no card bound and the next one searches. The search may ask the user and throws when the
// choice is cancelled. If it finds nothing the binding stays as it was, so m_currentCard can still
// be null on return.
void IProvider::UseCard() {
    if (m_currentCard && m_currentCard->IsValid()) {
        FollowTokenInReader();
        return;
    }
    std::unique_ptr<CardIdentifier> card = GetCard(QELBasicString<wchar_t>());
    if (card)
        BindAndOwn(std::move(card));
}

// A single card is taken without asking; from two upwards ChooseCardDialog() decides. No card
// gives nullptr while a cancelled choice throws 224, so callers can tell the two apart.
std::unique_ptr<CardIdentifier> IProvider::GetCard(const QELBasicString<wchar_t>& readerName) {
    auto scope = TraceScope(__FILE__, __LINE__, __func__);
    CardList cards = GetCards(readerName);
    Log::Debug() << L"Found cards: " << cards.size();
    if (cards.empty())
        return nullptr;
    if (cards.size() == 1)
        return std::move(cards[0]);
    std::unique_ptr<CardIdentifier> chosen = ChooseCardDialog(cards);
    if (!chosen)
        TolvaneException::Throw(224, L"SmartCardReader selection canceled.", 0);
    return chosen;
}

// Failures are only logged, a cancelled choice included. GetCard() runs before the binding
// changes, so after a failure, or when no card is found, the previous card stays bound. An empty
// name unbinds it.
void IProvider::SetReaderName(const QELBasicString<wchar_t>& readerName) {
    try {
        if (readerName.empty()) {
            RemoveCard();
            return;
        }
        std::unique_ptr<CardIdentifier> card = GetCard(readerName);
        if (card)
            BindAndOwn(std::move(card));
    } catch (const qelstd::QELException& e) {
        Log::Warning() << e.ToString();
    } catch (...) {
        Log::Warning() << L"Unspecified error occured in SetReaderName, probably when trying to GetCard!";
    }
}

void IProvider::SetCard(std::unique_ptr<CardIdentifier>& card) {
    if (!card)
        return;
    UseCard(card.get());
    m_ownedCard = std::move(card);
}

void IProvider::SetCard(std::unique_ptr<CardIdentifier>&& card) {
    // A named rvalue reference is an lvalue, so this calls the overload above and not itself.
    SetCard(card);
}

QELBasicString<wchar_t> IProvider::GetReaderName() const {
    return m_currentCard ? m_currentCard->GetReaderName() : QELBasicString<wchar_t>();
}

QELBasicString<wchar_t> IProvider::GetCardNumber(const QELBasicString<wchar_t>& readerName) {
    QELBasicString<wchar_t> reader = readerName;
    if (reader.empty()) {
        UseCard();
        reader = GetReaderName();
    }
    return GetCardNumberImpl(reader);
}

// --- Keys

KeyPtr IProvider::GetKey(const QELBasicString<wchar_t>& name, KeyFlags flags) {
    UseCard();
    Log::Debug() << L"Opening key: '" << name << L"' with keyFlags: " << static_cast<int>(flags);
    if (KeyPtr cached = m_keyCache.FindKey(name, flags))
        return cached;
    Log::Debug() << L"Key not found in cache, now trying to find in provider.";
    // The int argument selects the other GetKey overload, which asks the provider; passing
    // KeyFlags would call this method again without end.
    KeyPtr key = GetKey(name, static_cast<int>(ConvertKeySpec(static_cast<unsigned int>(flags))));
    if (key)
        key->SetKeySpec(flags);
    // The flags are set before this because the cache finds keys by name and flags. Add() ignores
    // null, so a miss is asked again next time. One added key does not mark the cache as loaded,
    // so GetAllKeys() still fetches the full list.
    m_keyCache.Add(key);
    return key;
}

KeyPtr IProvider::GetKey(const QELBasicString<wchar_t>& name) {
    UseCard();
    // SignDecrypt is tried first and wins when the name has keys of both kinds.
    if (KeyPtr key = GetKey(name, SignDecrypt))
        return key;
    return GetKey(name, Sign);
}

KeyList IProvider::GetKeys(const QELBasicString<wchar_t>& name) {
    UseCard();
    KeyList keys;
    for (KeyFlags flags : {Sign, SignDecrypt}) {
        // The try sits inside the loop so that one failure does not lose the other kind: if the
        // Sign lookup throws, a SignDecrypt key is still returned.
        try {
            KeyPtr key = GetKey(name, flags);
            if (!key)
                continue;
            bool known = false;
            for (const KeyPtr& held : keys)
                known = known || held->Equals(name, key->GetKeySpec());
            if (!known)
                keys.Add(key);
        } catch (const qelstd::QELException& e) {
            Log::Warning() << e.ToString();
        } catch (...) {
            Log::Warning() << L"Unspecified exception occures during GetKeys for keyName: " << name << L" , keySpec: "
                           << static_cast<int>(flags);
        }
    }
    return keys;
}

KeyPtr IProvider::GetKeyByPubKeyHash(const qelstd::QELArray<unsigned char>& hash) {
    UseCard();
    // Keys opened one by one may be only part of what the token holds, so the full list is loaded
    // before the hashes are compared.
    LoadKeyCacheIfEmpty();
    for (const KeyPtr& key : m_keyCache.GetKeys()) {
        const qelstd::QELArray<unsigned char> own = key->GetPublicKeyHash();
        if (own.GetVector() == hash.GetVector())
            return key;
    }
    return nullptr;
}

KeyPtr IProvider::GetKeyByCert(const qelstd::QELArray<unsigned char>& certificateDer) {
    return GetKeyByPubKeyHash(CertificatesTools::GetPublicKeyHash(certificateDer));
}

KeyList IProvider::GetAllKeys() {
    UseCard();
    LoadKeyCacheIfEmpty();
    return m_keyCache.GetKeys();
}

KeyList IProvider::GetAllKeysWithoutCert() {
    KeyList without;
    for (const KeyPtr& key : GetAllKeys())
        if (!key->HasCert())
            without.Add(key);
    return without;
}

void IProvider::LoadKeyCacheIfEmpty() {
    auto scope = TraceScope(__FILE__, __LINE__, __func__);
    if (m_keyCache.IsLoaded()) {
        Log::Debug() << L"Returning keys from cache.";
        return;
    }
    Log::Debug() << L"Key cache is empty, loading keys from provider.";
    // Kept in a variable because the assignment takes a non-const KeyList& and strips null entries
    // from it. An empty list leaves the cache not loaded, so the provider is asked again next
    // time.
    KeyList keys = GetAllKeysImpl();
    m_keyCache = keys;
}

void IProvider::EraseKeyCache() {
    m_keyCache.EraseCache();
}

void IProvider::EraseKeyCache(IPrivateKey* key) {
    m_keyCache.RemoveKey(key);
}

void IProvider::EraseKeyCacheAndInvalidateCardData() {
    m_keyCache.EraseCache();
    InvalidateCardData();
}

// --- Forwarders

std::unique_ptr<ICertStore> IProvider::GetUserCertStore() {
    UseCard();
    return GetUserCertStoreImpl();
}

std::unique_ptr<ICertStore> IProvider::GetRootCertStore() {
    UseCard();
    return GetRootCertStoreImpl();
}

std::vector<QELBasicString<wchar_t>> IProvider::EnumerateContainers() {
    UseCard();
    return EnumerateContainersImpl();
}

void IProvider::DeleteRootCertificate(const QELBasicString<char>& pem) {
    UseCard();
    DeleteRootCertificateImpl(pem);
}

void IProvider::ImportPartnerCertificate(const QELBasicString<char>& pem) {
    UseCard();
    ImportPartnerCertificateImpl(pem);
}

std::vector<std::unique_ptr<ICertificate>> IProvider::GetPartnerCertificates() {
    UseCard();
    return GetPartnerCertificatesImpl();
}

void IProvider::DeletePartnerCertificate(const QELBasicString<char>& pem) {
    UseCard();
    DeletePartnerCertificateImpl(pem);
}

// --- Algorithms and kinds

bool IProvider::IsAlgorithmSupported(const std::vector<AlgInfo>& list, const QELBasicString<char>& oid) {
    for (const AlgInfo& info : list)
        if (info.m_oid == oid)
            return true;
    return false;
}

bool IProvider::IsAlgorithmSupported(const QELBasicString<char>& oid) {
    // The lists are searched in this order up to the first hit; a key OID is found without asking
    // for the hash and signature lists.
    return IsAlgorithmSupported(GetSupportedKeys(), oid) || IsAlgorithmSupported(GetSupportedHashAlgorithms(), oid) ||
           IsAlgorithmSupported(GetSupportedSignAlgorithms(), oid);
}

bool IProvider::FindOidInSupportedAlgorithms(const QELBasicString<char>& oid, std::vector<AlgInfo>& found) {
    auto scope = TraceScope(__FILE__, __LINE__, __func__);
    std::vector<AlgInfo> all = GetSupportedHashAlgorithms();
    for (std::vector<AlgInfo> more : {GetSupportedKeys(), GetSupportedSignAlgorithms()})
        all.insert(all.end(), more.begin(), more.end());
    for (const AlgInfo& info : all)
        if (info.m_oid == oid)
            found.push_back(info);
    return found.empty();
}

bool IProvider::IsMinidriver() {
    return false;
}

bool IProvider::IsGemalto() {
    return false;
}

bool IProvider::IsEOP_Provider() {
    return m_name == kEopProviderName;
}

bool IProvider::IsEOPCardAndProvider() {
    // Does not bind a card itself, so the answer is false until another call has bound one.
    return IsEOP_Provider() && m_currentCard && m_currentCard->IsEOP();
}

unsigned int IProvider::ConvertKeySpec(unsigned int keyFlags) {
    return keyFlags;
}

KeyPtr IProvider::GenerateKeyRSA(int, int, const QELBasicString<wchar_t>&, unsigned int, void*) {
    TolvaneException::Throw(101, L"Calling wrong of GenerateKeyRSA.", 0);
}

KeyPtr IProvider::GenerateKeyECC(int, const QELBasicString<char>&, const QELBasicString<wchar_t>&, unsigned int,
                                 void*) {
    TolvaneException::Throw(101, L"Calling wrong of GenerateKeyECC.", 0);
}

}  // namespace TolvaneLib
