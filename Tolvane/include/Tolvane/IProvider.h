#pragma once
// TolvaneLib::IProvider: the abstract key provider, one source of keys and
// certificates (in this library one PKCS#11 module, ProviderPkcs11.h). The
// base keeps what every provider has: its type and name, the card it works
// on, a card identifier it owns, and a cache of the keys it handed out.
//
// Public operations bind a card first (UseCard()) and then call a hook that
// the implementation supplies (the ...Impl operations and the virtual
// GetKey, GetCards ...). A provider is used from one thread at a time.
//
// Card binding: the current card is either the owned card or an identifier
// the caller keeps alive (UseCard(card), ProviderManager::GetProvider(card));
// such a caller unbinds (RemoveCard or SetCard) before it releases it.
#include <functional>
#include <memory>
#include <vector>

#include "Tolvane/AlgInfo.h"
#include "Tolvane/CardIdentifier.h"
#include "Tolvane/DialogHooks.h"
#include "Tolvane/ICertStore.h"
#include "Tolvane/ICertificate.h"
#include "Tolvane/IPrivateKey.h"
#include "Tolvane/TolvaneExport.h"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

struct evp_pkey_st;
struct ec_key_st;
struct rsa_st;

namespace TolvaneLib {

class RootCertificate;

using KeyPtr = std::shared_ptr<IPrivateKey>;
using KeyList = qelstd::QELVector<KeyPtr>;

class TOLVANE_EXPORT IProvider {
public:
    enum ProviderTypes : int { NotSet = -1, Pkcs11 = 3 };

    // The keys a provider handed out. Loaded means: the full key list of
    // the current card, filled from GetAllKeysImpl and not empty.
    class TOLVANE_EXPORT KeyCache {
    public:
        KeyCache();
        ~KeyCache();

        // The first cached key that Equals(name, flags); a key that throws a
        // qelstd::QELException while compared is logged and skipped.
        KeyPtr FindKey(const qelstd::QELBasicString<wchar_t>& name, KeyFlags flags);
        // Appends the key unless one with its name and key spec is cached;
        // null is ignored. The loaded flag does not change.
        void Add(const KeyPtr& key);
        // Drops every key; not loaded afterwards.
        void EraseCache();
        // Removes every entry holding this very key object.
        void RemoveKey(IPrivateKey* key);
        // Drops the empty pointers from `keys` (which changes), then holds
        // copies of the rest; loaded when they are not none.
        KeyCache& operator=(KeyList& keys);

        bool IsLoaded() const { return m_loaded; }
        const KeyList& GetKeys() const { return m_keys; }

    private:
        KeyList m_keys;
        bool m_loaded;
    };

    IProvider();
    explicit IProvider(ProviderTypes type);
    IProvider(ProviderTypes type, qelstd::QELBasicString<wchar_t> name);
    // Releases the cache's shares and the owned card; the current card is
    // not touched.
    virtual ~IProvider();
    IProvider(const IProvider&) = delete;
    IProvider& operator=(const IProvider&) = delete;

    virtual qelstd::QELBasicString<wchar_t> GetVersion() = 0;
    virtual std::vector<AlgInfo> GetSupportedKeys() = 0;
    virtual std::vector<AlgInfo> GetSupportedHashAlgorithms() = 0;
    virtual std::vector<AlgInfo> GetSupportedSignAlgorithms() = 0;
    // The OID in the key list, else the hash list, else the signature list
    // (exact); the later lists are not asked for after a match.
    virtual bool IsAlgorithmSupported(const qelstd::QELBasicString<char>& oid);
    // "" unbinds; a name binds the card in that reader when there is one
    // (else the binding stays). Never fails: failures are logged as warnings.
    virtual void SetReaderName(const qelstd::QELBasicString<wchar_t>& readerName);
    // A non-null card becomes the current card (the caller keeps it alive).
    virtual void UseCard(CardIdentifier* card);
    // Deletes the owned card; no current card afterwards.
    virtual void RemoveCard();
    // Every present card, or the card of the reader with exactly that name.
    virtual CardList GetCards(const qelstd::QELBasicString<wchar_t>& readerName) = 0;
    // None: null; one: it; several: the card choice, whose cancel throws
    // TolvaneException 224 "SmartCardReader selection canceled.".
    virtual std::unique_ptr<CardIdentifier> GetCard(const qelstd::QELBasicString<wchar_t>& readerName);
    virtual KeyPtr ImportKey(evp_pkey_st* key, const qelstd::QELBasicString<wchar_t>& name, unsigned int keyFlags);
    virtual void ImportRootCertificate(const RootCertificate& certificate) = 0;
    virtual void ImportRequest(const qelstd::QELBasicString<char>& request,
                               const qelstd::QELBasicString<wchar_t>& name) = 0;
    virtual qelstd::QELBasicString<char> ExportRequest(const qelstd::QELBasicString<wchar_t>& name) = 0;
    virtual void DeleteRequest(const qelstd::QELBasicString<wchar_t>& name) = 0;
    virtual bool IsMinidriver();
    virtual KeyPtr GenerateKeyRSA(int keySpec, int keySize, const qelstd::QELBasicString<wchar_t>& name,
                                  unsigned int keyFlags, void* parent);
    virtual KeyPtr GenerateKeyECC(int keySpec, const qelstd::QELBasicString<char>& curveOid,
                                  const qelstd::QELBasicString<wchar_t>& name, unsigned int keyFlags, void* parent);
    virtual KeyPtr ImportECCKey(ec_key_st* key, int keySpec, const qelstd::QELBasicString<wchar_t>& name,
                                unsigned int keyFlags) = 0;
    virtual KeyPtr ImportRSAKey(rsa_st* key, int keySpec, const qelstd::QELBasicString<wchar_t>& name,
                                unsigned int keyFlags) = 0;
    // The provider's own lookup (no cache); empty when not found.
    virtual KeyPtr GetKey(const qelstd::QELBasicString<wchar_t>& name, int keySpec) = 0;

protected:
    virtual KeyList GetAllKeysImpl() = 0;
    virtual std::vector<qelstd::QELBasicString<wchar_t>> EnumerateContainersImpl() = 0;
    virtual std::unique_ptr<ICertStore> GetUserCertStoreImpl() = 0;
    virtual std::unique_ptr<ICertStore> GetRootCertStoreImpl() = 0;
    virtual void DeleteRootCertificateImpl(const qelstd::QELBasicString<char>& pem) = 0;
    virtual void ImportPartnerCertificateImpl(const qelstd::QELBasicString<char>& pem) = 0;
    virtual std::vector<std::unique_ptr<ICertificate>> GetPartnerCertificatesImpl() = 0;
    virtual void DeletePartnerCertificateImpl(const qelstd::QELBasicString<char>& pem) = 0;
    virtual std::unique_ptr<ICertStore> HandleUnsupportedCertStore();
    virtual qelstd::QELBasicString<wchar_t> GetCardNumberImpl(const qelstd::QELBasicString<wchar_t>& readerName) = 0;
    // Its argument.
    virtual unsigned int ConvertKeySpec(unsigned int keyFlags);
    virtual bool IsEsignKey(const qelstd::QELBasicString<wchar_t>& name, unsigned int keyFlags) = 0;
    virtual void GetFreeESignSlotsImpl(IPrivateKey::KeyType keyType, int* freeSlots, int* slotCount) = 0;

public:
    virtual void InvalidateCardData() = 0;
    virtual bool IsCardloft() = 0;
    // The name is exactly "Czech eID v2.1 PKCS#11 library".
    virtual bool IsEOP_Provider();
    // IsEOP_Provider(), a current card, and that card's IsEOP().
    virtual bool IsEOPCardAndProvider();
    virtual bool IsGemalto();

    // Makes sure a card is bound: a valid current card stays while the token
    // in its reader is still the one it was made from; another token there
    // drops the key cache and becomes the owned card, an empty reader leaves
    // the provider without card (RemoveCard). Without a valid current card
    // the card of GetCard("") becomes the owned card (none: still no card).
    void UseCard();
    // Binds the card (virtual UseCard, whose failure propagates and leaves
    // the caller's pointer alone), then takes it over.
    void SetCard(std::unique_ptr<CardIdentifier>& card);
    void SetCard(std::unique_ptr<CardIdentifier>&& card);
    CardIdentifier* GetUsedCard() const { return m_currentCard; }
    // The current card's reader name, or empty; binds nothing.
    qelstd::QELBasicString<wchar_t> GetReaderName() const;
    // An empty name: UseCard() and the current card's reader name.
    qelstd::QELBasicString<wchar_t> GetCardNumber(const qelstd::QELBasicString<wchar_t>& readerName);

    // Keys through the cache; an empty pointer means not found.
    KeyPtr GetKey(const qelstd::QELBasicString<wchar_t>& name, KeyFlags flags);
    // SignDecrypt first, then Sign.
    KeyPtr GetKey(const qelstd::QELBasicString<wchar_t>& name);
    // The Sign and SignDecrypt keys of the name, at most two, without doubles.
    KeyList GetKeys(const qelstd::QELBasicString<wchar_t>& name);
    KeyPtr GetKeyByPubKeyHash(const qelstd::QELArray<unsigned char>& hash);
    // The key whose public key the DER certificate carries.
    KeyPtr GetKeyByCert(const qelstd::QELArray<unsigned char>& certificateDer);
    KeyList GetAllKeys();
    KeyList GetAllKeysWithoutCert();
    void LoadKeyCacheIfEmpty();
    void EraseKeyCache();
    void EraseKeyCache(IPrivateKey* key);
    // The cache erased, then InvalidateCardData().
    void EraseKeyCacheAndInvalidateCardData();
    const KeyCache& GetKeyCache() const { return m_keyCache; }

    // UseCard(), then the hook; its result and exceptions unchanged.
    std::unique_ptr<ICertStore> GetUserCertStore();
    std::unique_ptr<ICertStore> GetRootCertStore();
    std::vector<qelstd::QELBasicString<wchar_t>> EnumerateContainers();
    void DeleteRootCertificate(const qelstd::QELBasicString<char>& pem);
    void ImportPartnerCertificate(const qelstd::QELBasicString<char>& pem);
    std::vector<std::unique_ptr<ICertificate>> GetPartnerCertificates();
    void DeletePartnerCertificate(const qelstd::QELBasicString<char>& pem);

    // --- Key generation and import with automatic deletion. A card that is
    // full (TolvaneException 229) is handed to the old-certificate deletion
    // (RunAutomaticDeletion, AutomaticDeletion.h); after a deletion that
    // removed something the whole operation runs again, and so on while each
    // deletion removes something. eSign keys on eSign cards are not retried:
    // for them the deletion runs before the generation when the card's eSign
    // slots are used up (minidriver and card-management product's providers).

    // UseCard(), the hook, the key spec set to keyFlags, the key cached.
    KeyPtr GenerateKeyRSA(int keySize, const qelstd::QELBasicString<wchar_t>& name, unsigned int keyFlags,
                          void* parent);
    KeyPtr GenerateKeyECC(const qelstd::QELBasicString<char>& curveOid, const qelstd::QELBasicString<wchar_t>& name,
                          unsigned int keyFlags, void* parent);
    // The private key of the PEM text (up to its first zero character) or
    // of the DER bytes, read without password, imported as ImportKey(EVP_PKEY*).
    KeyPtr ImportKey(const qelstd::QELBasicString<char>& pem, const qelstd::QELBasicString<wchar_t>& name,
                     unsigned int keyFlags);
    KeyPtr ImportKey(const qelstd::QELArray<unsigned char>& der, const qelstd::QELBasicString<wchar_t>& name,
                     unsigned int keyFlags);

    // The text of a root-certificate file (CMF, QEF or PEM) converted into a
    // record (CertificatesTools) and imported onto the card; a full card
    // runs the deletion (operation 2) and, when it removed something, one
    // more import.
    void ImportRootCertificate(const qelstd::QELBasicString<char>& rootFile);
    // UseCard(), then the expired certificates of the user store deleted
    // (102 for negative days; 101 when the provider has no user store).
    void DeleteExpiredCerts(int daysAfterNotAfter);
    // Only for the provider named "CardloftCSP": the expired certificates of
    // its root store; nothing for every other provider.
    void DeleteExpiredRootCerts();
    // The key containers whose certificates expired, asking first.
    void DeleteContsWithExpiredCerts();

    // The free eSign slots and all eSign slots of the key family: the
    // provider's count (GetFreeESignSlotsImpl), or, when it cannot count
    // (210), the current card's capacity with the free count untouched
    // (207 "Card is not set!" without a card).
    void GetFreeESignSlots(IPrivateKey::KeyType keyType, int keySize, int* freeSlots, int* slotCount);
    // No free eSign slot for that kind of key: by the free count, else by
    // counting the eSign keys on the card against the capacity.
    bool HaveFullEsignStorage(IPrivateKey::KeyGenerateAlgorithms algorithm, int keySize);
    // For an eSign request on an eSign card of a minidriver or the
    // card-management product's provider whose eSign storage is full: the
    // deletion (operation 1, no retry) and true. Otherwise false.
    bool AutoDeleteBefore(IPrivateKey::KeyGenerateAlgorithms algorithm, int keySize, unsigned int keyFlags,
                          void* parent);
    // The test of AutoDeleteBefore without deleting.
    bool ShouldStartAutoDelete(unsigned int keyFlags, IPrivateKey::KeyGenerateAlgorithms algorithm, int keySize);
    // The deletion with operation 1 (one deletion is enough exactly when
    // `retry` is empty); `retry` runs when something was deleted, and its
    // failures propagate. The number deleted (-1: the profile allows none).
    int AutoDelete(void* parent, const std::function<void()>& retry);
    // keyFlags has an eSign bit (4 or 8) and the current card is an eSign card.
    bool IsEsignKey(unsigned int keyFlags) const;
    // ECC 2; RSA 4096 bits 1; everything else 0.
    static IPrivateKey::KeyType ConvertKeyType(IPrivateKey::KeyGenerateAlgorithms algorithm, int keySize);

    static bool IsAlgorithmSupported(const std::vector<AlgInfo>& list, const qelstd::QELBasicString<char>& oid);
    // Appends every entry of the hash, key and signature lists (in that
    // order) with the OID; true when nothing was appended.
    bool FindOidInSupportedAlgorithms(const qelstd::QELBasicString<char>& oid, std::vector<AlgInfo>& found);

    ProviderTypes m_providerType;
    qelstd::QELBasicString<wchar_t> m_name;

protected:
    qelstd::QELBasicString<wchar_t> m_readerName;  // always empty: the current card's is reported
    CardIdentifier* m_currentCard;
    std::unique_ptr<CardIdentifier> m_ownedCard;
    KeyCache m_keyCache;

protected:
    // `import` (a root-certificate import onto the card); on 229 the deletion
    // (operation 2, no parent, not "one is enough") and, when it removed
    // something, `import` once more, whose failure propagates.
    void ImportRootRetryingOnce(const std::function<void()>& import);

private:
    // The owned card := card, after the virtual UseCard bound it.
    void BindAndOwn(std::unique_ptr<CardIdentifier> card);
    // Nothing while the current card's reader holds the token the current
    // card was made from (GetCards of its reader); otherwise the key cache
    // is erased and the token now in the reader bound, or the card removed
    // when the reader is empty. A current card without reader name is
    // taken as it is. GetCards' failures propagate.
    void FollowTokenInReader();
    // The deletion entry with this provider's arguments; logs the count.
    int RunDeletion(int operation, void* parent, bool once);
    // The generation hook after AutoDeleteBefore; on 229 (not after a
    // deletion before, not for an eSign key) AutoDelete with `again`.
    KeyPtr GenerateWithDeletion(IPrivateKey::KeyGenerateAlgorithms algorithm, int keySize, unsigned int keyFlags,
                                void* parent, const std::function<KeyPtr()>& generate,
                                const std::function<KeyPtr()>& again);
};

}  // namespace TolvaneLib
