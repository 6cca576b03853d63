#pragma once
// TolvaneLib::ProviderPkcs11: the key provider over one PKCS#11 module. It
// loads the module through the provider manager's module manager and
// unloads it when it goes, owns the PIN and PIN-pad handlers of the
// module's logins, the tracker of the token-object handles it hands out, and
// the card it currently works on (with its session).
//
// Identity: the name is the module's library description; the version its
// library version as "major.minor". The supported key, hash and signature
// algorithms come from the mechanisms of the present tokens.
//
// Cards: GetCards lists the present tokens; UseCard binds one (a read-write
// session); CheckCardValid re-binds a card that was pulled and put back into
// the same reader; RemoveCard and InvalidateCardData release the card.
//
// A binding outlives the requests of a host: RemoveCard keeps the session
// open (parked), and the next UseCard of the same token takes it back with
// the key cache and the object handles of that session. Whether a session
// still belongs to the token now in the slot is decided in one place
// (BindingBelongsToToken). Binding another token, or the same token anew,
// drops everything of the old binding: its key cache and its object handles.
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "QELCertMgrc/Card.h"
#include "Tolvane/IProvider.h"
#include "Tolvane/Pkcs11Object.h"
#include "Tolvane/Pkcs11Pin.h"
#include "Tolvane/TolvaneExport.h"

namespace QELCertMgrc {
class AttributeBase;
class KeyObject;
class MechanismParameterRsaPss;
class Object;
class PKCS11Module;
class PKCS11ModuleManager;
class PrivateKey;
class PublicKey;
class X509Certificate;
}  // namespace QELCertMgrc

namespace TolvaneLib {

class CertificatePkcs11;
class PrivateKeyPkcs11;

// The vendor attributes of the card-management product's module (booleans).
constexpr unsigned long CKA_TANDOR = QELCertMgrc::Vendor::CKA_TANDOR;
constexpr unsigned long CKA_ESIGN = QELCertMgrc::Vendor::CKA_ESIGN;
constexpr unsigned long CKA_QELAPP = QELCertMgrc::Vendor::CKA_QELAPP;
// Byte arrays kept beside a private key: the card-information record of
// the card-management product's module and the key-origin data of the eOP
// module.
constexpr unsigned long CKA_CARD_INFO = QELCertMgrc::Vendor::CKA_CARD_INFO;
constexpr unsigned long CKA_EOP_KOV = 0x80000007;

// The DER of a dotted OID (06, length, contents); empty for text that is no
// numeric OID. TolvaneException 101 when the encoder fails.
TOLVANE_EXPORT std::vector<unsigned char> OidToDER(const char* oid);

class TOLVANE_EXPORT ProviderPkcs11 : public IProvider {
public:
    // Arms the PIN-pad handler again when it goes.
    class TOLVANE_EXPORT PinPadArmGuard {
    public:
        explicit PinPadArmGuard(Pkcs11PinPad* pinPad) : m_pinPad(pinPad) {}
        ~PinPadArmGuard();
        PinPadArmGuard(const PinPadArmGuard&) = delete;
        PinPadArmGuard& operator=(const PinPadArmGuard&) = delete;

    private:
        Pkcs11PinPad* m_pinPad;
    };

    // The OID tables: key pair generation (kind 2), digests (kind 0) and
    // signatures (kind 1), each a mechanism per OID, and the fixed entries
    // every signature list ends with.
    static const std::vector<AlgMapping> keyOidIdPairs;
    static const std::vector<AlgMapping> hashOidIdPairs;
    static const std::vector<AlgMapping> sigOidIdPairs;
    static const std::vector<AlgInfo> knownEccCurveOids;
    static const AlgInfo RSA_PSS_AlgInfo;

    // Loads and initialises the module, reads its reader list and makes the
    // handlers. The access layer's exceptions pass; on a failure after the
    // load the module is unloaded again.
    ProviderPkcs11(QELCertMgrc::PKCS11ModuleManager& manager, const qelstd::QELBasicString<wchar_t>& modulePath);
    // Releases the card, invalidates the tracked objects, deletes the
    // handlers and unloads the module.
    ~ProviderPkcs11() override;

    qelstd::QELBasicString<wchar_t> GetVersion() override;
    std::vector<AlgInfo> GetSupportedKeys() override;
    std::vector<AlgInfo> GetSupportedHashAlgorithms() override;
    std::vector<AlgInfo> GetSupportedSignAlgorithms() override;

    // The base's, then a current card whose session the module no longer
    // knows (its token was pulled) is released with everything of it: a
    // reader named without a card does not keep a binding to a token that
    // is gone.
    void SetReaderName(const qelstd::QELBasicString<wchar_t>& readerName) override;
    // Cards: see the top of this file.
    void UseCard(CardIdentifier* card) override;
    using IProvider::UseCard;
    void RemoveCard() override;
    CardList GetCards(const qelstd::QELBasicString<wchar_t>& readerName) override;

    void ImportRootCertificate(const RootCertificate& certificate) override;
    using IProvider::ImportRootCertificate;
    void ImportRequest(const qelstd::QELBasicString<char>& request,
                       const qelstd::QELBasicString<wchar_t>& name) override;
    qelstd::QELBasicString<char> ExportRequest(const qelstd::QELBasicString<wchar_t>& name) override;
    void DeleteRequest(const qelstd::QELBasicString<wchar_t>& name) override;
    KeyPtr GenerateKeyRSA(int keySpec, int keySize, const qelstd::QELBasicString<wchar_t>& name, unsigned int keyFlags,
                          void* parent) override;
    KeyPtr GenerateKeyECC(int keySpec, const qelstd::QELBasicString<char>& curveOid,
                          const qelstd::QELBasicString<wchar_t>& name, unsigned int keyFlags, void* parent) override;
    using IProvider::GenerateKeyECC;
    using IProvider::GenerateKeyRSA;
    using IProvider::IsEsignKey;
    // A software key pair written as a private-key and a public-key object
    // labelled `name`, with the usages of keyFlags (0x1 sign, 0x2 decrypt,
    // 0x4000 wrap, 0x20 exportable, 0x8000 CKA_WRAP_WITH_TRUSTED, 0x10000
    // CKA_TRUSTED). No login is made. On other modules than the
    // card-management product's both carry the public-key hash as CKA_ID.
    // 102 for a key without its parts; a full card is 229.
    KeyPtr ImportECCKey(ec_key_st* key, int keySpec, const qelstd::QELBasicString<wchar_t>& name,
                        unsigned int keyFlags) override;
    KeyPtr ImportRSAKey(rsa_st* key, int keySpec, const qelstd::QELBasicString<wchar_t>& name,
                        unsigned int keyFlags) override;
    // The key `name` names: by CKA_LABEL, else by the CKA_ID written in
    // hex; the first public key (token order) whose attributes fit keyFlags
    // (0x8 CKA_ESIGN, else 0x10 CKA_QELAPP, else 0x2 CKA_ENCRYPT, else 0x1
    // CKA_VERIFY without CKA_ENCRYPT). Empty when none.
    KeyPtr GetKey(const qelstd::QELBasicString<wchar_t>& name, int keyFlags) override;
    using IProvider::GetKey;

protected:
    KeyList GetAllKeysImpl() override;
    std::vector<qelstd::QELBasicString<wchar_t>> EnumerateContainersImpl() override;
    std::unique_ptr<ICertStore> GetUserCertStoreImpl() override;
    std::unique_ptr<ICertStore> GetRootCertStoreImpl() override;
    void DeleteRootCertificateImpl(const qelstd::QELBasicString<char>& pem) override;
    void ImportPartnerCertificateImpl(const qelstd::QELBasicString<char>& pem) override;
    std::vector<std::unique_ptr<ICertificate>> GetPartnerCertificatesImpl() override;
    void DeletePartnerCertificateImpl(const qelstd::QELBasicString<char>& pem) override;
    qelstd::QELBasicString<wchar_t> GetCardNumberImpl(const qelstd::QELBasicString<wchar_t>& readerName) override;
    bool IsEsignKey(const qelstd::QELBasicString<wchar_t>& name, unsigned int keyFlags) override;
    void GetFreeESignSlotsImpl(IPrivateKey::KeyType keyType, int* freeSlots, int* slotCount) override;

public:
    // RemoveCard(), then the module's reader list read again.
    void InvalidateCardData() override;
    bool IsCardloft() override;            // name "QEL Cardloft PKCS#11 Library"
    bool IsEOPCardAndProvider() override;  // as the base
    bool IsGemalto() override;             // name "Gemalto PKCS11"

    // True for a Pkcs11CardIdentifier of this provider's module path.
    bool OwnsCardIdentifier(CardIdentifier* card) const;
    // Makes the card current, as UseCard does, without identifier.
    void SetCurrentCard(QELCertMgrc::Card&& card);
    // Nothing with an open session; else re-binds the current identifier's
    // reader (GetCardFromReader) or fails: with the failure that ended the
    // last binding (see m_bindingLost), else with TolvaneException 205.
    void CheckCardValid();
    // The first reader with a token whose slot description is the current
    // identifier's reader name becomes the current card; false when none.
    bool GetCardFromReader();
    // Provider name, ":", module path, ":", slot id, line feed.
    // TolvaneException 102 for null or another kind of identifier.
    static void PrintCardIdentifier(CardIdentifier* card, std::ostream& out);

    // The module's reader list read again (both flags set).
    void ReloadData();
    // Arms or disarms the PIN-pad handler; the guard arms it again.
    std::unique_ptr<PinPadArmGuard> SetPinPadDlgArm(bool arm);
    Pkcs11PinPad* GetPinPadDlg() const;
    const qelstd::QELBasicString<wchar_t>& GetModulePath() const;

    // --- Keys and token objects. Objects that belong together share one
    // CKA_ID: public key, private key, certificate. An empty or missing
    // CKA_ID ties nothing together: no lookup is made with it.
    //
    // Key pairs are generated with both halves labelled `name`, CKA_TOKEN,
    // not modifiable, the usages of keyFlags (0x1 sign, 0x2 sign and
    // decrypt, 0x4000 wrap, 0x20 exportable, 0x8000 CKA_WRAP_WITH_TRUSTED,
    // 0x10000 CKA_TRUSTED) and the vendor attributes of 0x4, 0x8, 0x10. On
    // other modules than the card-management product's (which binds the
    // halves itself) both carry the same 20 random bytes as CKA_ID, which
    // cannot be set later (CKA_MODIFIABLE false). A full card is 229. The
    // new key keeps the record its private half carries right after
    // generation: CKA_CARD_INFO on the card-management product's module,
    // CKA_EOP_KOV for an eOP card in the eOP module.

    // The object on the current card from the template (no login).
    std::unique_ptr<QELCertMgrc::Object> CreateObject(QELCertMgrc::Object& templateObject);
    // CheckObjectSession, then DeleteObject of its token object.
    void DeleteObject(Pkcs11Object* handle);
    // Logs in; a public key takes its private key with it; logs out.
    void DeleteObject(QELCertMgrc::Object* object);
    // 102 "Session in which Pkcs11 object handle was acquired has expired"
    // for a handle that is no longer valid (or null).
    void CheckObjectSession(const Pkcs11Object* handle);
    // The private key with the public key's CKA_ID, or null.
    std::unique_ptr<QELCertMgrc::PrivateKey> GetCorrespondingPrivateKey(QELCertMgrc::PublicKey* publicKey);
    // The certificate object with the key's CKA_ID, or null.
    std::unique_ptr<QELCertMgrc::X509Certificate> GetCorrespondingCertObject(const PrivateKeyPkcs11* key);
    // The key of the certificate object: the public key with its CKA_ID on
    // the card (first found), or null. 102 for an expired handle.
    std::unique_ptr<PrivateKeyPkcs11> GetCorrespondingPrivateKey(const CertificatePkcs11* certificate,
                                                                 QELCertMgrc::Card& card);
    std::unique_ptr<PrivateKeyPkcs11> GetCorrespondingPrivateKey(const CertificatePkcs11* certificate);
    // The certificate with the key's CKA_ID, or null.
    std::unique_ptr<CertificatePkcs11> GetCorrespondingCert(const PrivateKeyPkcs11* key);

    // What the current binding found may be handed out again while the
    // binding lasts: the user store's certificates that a search found (by
    // their DER) and the public keys found for a certificate (by CKA_ID, with
    // their key spec), as token objects shared with the handles made of them.
    // Dropped with the binding and whenever this provider writes to or
    // deletes from the token. (Another program's changes of the token are not
    // seen: this module tells nothing of them.)
    //
    // The user store's certificate with exactly these DER bytes that this
    // binding found before, when its token object is still there (one read);
    // null otherwise.
    std::unique_ptr<CertificatePkcs11> FindKnownCertificate(const qelstd::QELArray<unsigned char>& der);
    // Keeps the store certificate's token object for FindKnownCertificate.
    void RememberCertificate(const CertificatePkcs11& certificate);

    // Which certificates GetAllCerts lists, by PKCS#11 certificate category
    // (CKA_CERTIFICATE_CATEGORY 2 is an authority).
    enum CertSelection : int {
        AllCerts = 0,
        UserCerts = 1,     // any category but authority
        CaCerts = 2,       // authority: root and CA certificates
        PartnerCerts = 3,  // any category but authority, no key pair with its CKA_ID
    };
    // The certificate objects of the current card that `selection` picks,
    // in token order; none for another code. An object without a category
    // makes the call fail with the access layer's InvalidOperation.
    std::vector<std::unique_ptr<ICertificate>> GetAllCerts(int selection);

    // CheckObjectSession, login, the private key of the key's public key;
    // with logout the card is logged out again, without it the caller logs
    // out once the call returned (a failed lookup logs out in both cases).
    std::unique_ptr<QELCertMgrc::PrivateKey> GetPrivateKeyHandle(PrivateKeyPkcs11* key, bool logout);
    // One debug line per attribute of the template.
    static void LogAttributes(QELCertMgrc::KeyObject* keyObject);
    // The signature of a digest with the key's private half, in a login of
    // its own (log in, sign, log out, also on failure). RSA: padding 1
    // signs the hash's DigestInfo with CKM_RSA_PKCS, 6 with CKM_RSA_PKCS_PSS
    // (salt as long as the digest), any other is 210; hash names are
    // compared lower-cased. EC: CKM_ECDSA over the digest as given. A key
    // whose private half is not on the token fails with 205.
    void SignData(PrivateKeyPkcs11* key, const qelstd::QELBasicString<char>& hashName, int padding,
                  const qelstd::QELArray<unsigned char>& digest, qelstd::QELArray<unsigned char>& signature);

    // The hash mechanism and CKG_MGF1_ function of a PSS hash name ("sha1",
    // "sha224" ... "sha512", exact); the salt length is kept. 102 for a
    // padding other than 6, null parameters or another name.
    static void PrepareMechanismParametersRSAPSS(int padding, const std::string& hashName,
                                                 QELCertMgrc::MechanismParameterRsaPss* parameters);
    // The DigestInfo prefix (RFC 8017 section 9.2) of the hash name in front
    // of data; 210 for a name other than sha1, sha224, sha256, sha384,
    // sha512, md4, md5 (exact).
    static void InsertDigestInfoToHashData(const std::string& hashName, qelstd::QELArray<unsigned char>& data);

    // The key's CKA_CARD_INFO (read even on other modules, which is logged)
    // and CKA_EOP_KOV (read only with IsEOPCardAndProvider). Empty when the
    // object has none or it cannot be read; never throws for that.
    qelstd::QELArray<unsigned char> GetAttributeSmartCardInfo(QELCertMgrc::PrivateKey* key);
    qelstd::QELArray<unsigned char> GetAttribute_eOPCardKOVData(QELCertMgrc::PrivateKey* key);

    QELCertMgrc::PKCS11Module& GetModule() const { return *m_module; }
    // The card the provider works on; it has a card while the session is open.
    QELCertMgrc::Card& GetCurrentCard() { return m_card; }
    Pkcs11ObjectTracker& GetObjectTracker() { return m_tracker; }

private:
    friend class PrivateKeyPkcs11;  // IsEsignKey

    // The private half of the key (CKO_PRIVATE_KEY with the CKA_ID of its
    // public half) on the current card, loaded for a signature only; null
    // when the token has none.
    std::unique_ptr<QELCertMgrc::PrivateKey> FindPrivateKeyForSigning(PrivateKeyPkcs11* key);
    // Public keys of the template {CKO_PUBLIC_KEY, attribute} that fit keyFlags.
    KeyPtr FindKey(const QELCertMgrc::AttributeBase& attribute, int keyFlags);
    KeyPtr GenerateKeyPair(bool rsa, QELCertMgrc::PublicKey& publicTemplate, QELCertMgrc::PrivateKey& privateTemplate,
                           const qelstd::QELBasicString<wchar_t>& name, unsigned int keyFlags);
    // The private-key object, then the public-key object from the filled
    // templates; the key of the public one. A private key whose public key
    // cannot be created is destroyed again. A full card is 229.
    KeyPtr CreateKeyPair(QELCertMgrc::PublicKey& publicTemplate, QELCertMgrc::PrivateKey& privateTemplate);
    std::vector<AlgInfo> GetSupportedAlgs(const std::vector<AlgMapping>& table, AlgTypes kind);
    // The current card identifier's card name; empty without one.
    qelstd::QELBasicString<wchar_t> CurrentCardName() const;
    // Makes the card, whose session is open on `token`, the current card:
    // handlers set; the parked card closed; the key cache and the tracked
    // objects of the previous binding dropped.
    void MakeCurrent(QELCertMgrc::Card&& card, const TokenIdentity& token);
    // As above, with the card's token read from the token.
    void MakeCurrent(QELCertMgrc::Card&& card);
    // True when `card`'s session, opened on the token `bound`, still belongs
    // to the token now in `reader`, known as `token`: the session is open on
    // that very slot, the token is the same (TokenIdentity), and the module
    // still knows the session on that slot (a token that was pulled ends its
    // sessions, PKCS#11 v2.40 section 5.6). What holds for a binding --
    // cached keys, object handles, the token's login path -- holds exactly
    // as long as this is true.
    static bool BindingBelongsToToken(QELCertMgrc::Card& card, const TokenIdentity& bound,
                                      const QELCertMgrc::Reader& reader, const TokenIdentity& token);
    // The session stays open as the parked card, with the key cache and the
    // objects found.
    void Park();
    // The parked card becomes the current one again, with its key cache.
    void Unpark();
    // Every session closed; the key cache, the objects found and the tracked
    // objects dropped.
    void CloseBindings();
    // The objects found by the current binding (and the parked one) dropped.
    void ForgetFound();

    struct FoundObjects {
        struct Certificate {
            std::vector<unsigned char> der;
            std::shared_ptr<QELCertMgrc::Object> object;
        };
        struct Key {
            std::vector<unsigned char> id;  // CKA_ID
            std::shared_ptr<QELCertMgrc::Object> object;
            KeyFlags keySpec;
        };
        std::vector<Certificate> certificates;
        std::vector<Key> keys;
    };
    void ReleaseAll() noexcept;
    void UnloadModule() noexcept;

    QELCertMgrc::PKCS11Module* m_module;
    QELCertMgrc::PKCS11ModuleManager& m_manager;
    QELCertMgrc::PKCS11Module* m_moduleToUnload;
    std::unique_ptr<QELCertMgrc::PINDialog> m_pinDialog;
    std::unique_ptr<QELCertMgrc::PINPadDialog> m_pinPadDialog;
    Pkcs11ObjectTracker m_tracker;
    QELCertMgrc::Card m_card;
    TokenIdentity m_cardToken;  // the token m_card's session is on
    // The session that RemoveCard left open, on the token m_parkedToken; at
    // most one of m_card and m_parked has a session.
    QELCertMgrc::Card m_parked;
    TokenIdentity m_parkedToken;
    KeyCache m_parkedKeys;       // the key cache of the parked card's session
    FoundObjects m_found;        // FindKnownCertificate and the keys of certificates
    FoundObjects m_parkedFound;  // those of the parked card's session
    // Why the last binding ended when the provider found its session gone
    // (the token's or the module's answer, e.g. no card in the reader, or a
    // device error when the smart-card service stopped). A request that
    // then finds no card fails with it instead of working on a closed
    // session; null after a new binding and after RemoveCard.
    std::exception_ptr m_bindingLost;
};

}  // namespace TolvaneLib
