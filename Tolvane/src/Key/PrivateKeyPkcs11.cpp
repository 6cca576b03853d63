// The key's OpenSSL objects are legacy RSA / EC_KEY structures built from
// the token's parts (OpenSSL_Utils.h).
#include "Tolvane/PrivateKeyPkcs11.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "QELCertMgrc/Attributes.h"
#include "QELCertMgrc/Card.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrc/Objects.h"
#include "QELCrypt2/X509Certificate.h"
#include "QELLogging/Log.h"
#include "Tolvane/OpenSSL_Utils.h"
#include "Tolvane/ProviderPkcs11.h"
#include "Tolvane/TolvaneException.h"
#include "Tolvane/Utils.h"
#include "internal/LogoutGuard.h"
#include "qel_openssl/qel_owners.hpp"

namespace TolvaneLib {

using qelstd::QELArray;
using qelstd::QELBasicString;
using TolvanePrivat::Log;
using Bytes = QELArray<unsigned char>;

namespace {

const wchar_t* const kNoProof = L"The key origin proof is not available for this key";

std::unique_ptr<QELCertMgrc::Object> AsObject(std::unique_ptr<QELCertMgrc::PublicKey> key) {
    return std::unique_ptr<QELCertMgrc::Object>(key.release());
}

// Sets `part` (a private key part the token let out) as a BIGNUM that is
// cleared when freed.
qelssl::SecretBignum SecretNumber(const QELCertMgrc::ByteArrayAttribute& part) {
    // BN_bin2bn reads the bytes as an unsigned big-endian number: 01 00 01 becomes 65537. Zero
    // bytes would give the number 0 and no error, so PrivateRsa and PrivateEc reject an empty part
    // before they come here.
    const Bytes& bytes = part.GetValue();
    qelssl::SecretBignum number(BN_bin2bn(bytes.GetData(), static_cast<int>(bytes.GetSize()), nullptr));
    if (!number)
        TolvaneException::Throw(101, L"BN_bin2bn failed!", 0);
    return number;
}

// True only when each listed part is both present and non-empty. A token that gives both primes
// and both exponents but no coefficient yields false, and PrivateRsa then builds the key from n, e
// and d.
bool AllSet(std::initializer_list<const QELCertMgrc::ByteArrayAttribute*> parts) {
    for (const auto* part : parts)
        if (!part->IsSet() || part->GetValue().empty())
            return false;
    return true;
}

// The RSA key pair of the public object and the private object's parts:
// complete (checked) when the token gives the factors and CRT values, else
// n, e and d alone.
qelssl::Owner<RSA> PrivateRsa(const QELCertMgrc::RSAPublicKey& publicKey, const QELCertMgrc::RSAPrivateKey& part) {
    if (!part.m_privateExponent.IsSet() || part.m_privateExponent.GetValue().empty())
        TolvaneException::ThrowAndLog(213, L"Failed to get RSA private exponent.", 0);
    const Bytes& n = publicKey.m_modulus.GetValue();
    const Bytes& e = publicKey.m_publicExponent.GetValue();
    if (AllSet({&part.m_prime1, &part.m_prime2, &part.m_exponent1, &part.m_exponent2, &part.m_coefficient}))
        return MakeRSAPublicPrivateKeyPair(n, e, part.m_privateExponent.GetValue(), part.m_prime1.GetValue(),
                                           part.m_prime2.GetValue(), part.m_exponent1.GetValue(),
                                           part.m_exponent2.GetValue(), part.m_coefficient.GetValue());
    qelssl::Owner<RSA> rsa = MakeRSAPublicKey(n, e);
    qelssl::SecretBignum d = SecretNumber(part.m_privateExponent);
    // RSA_set0_key accepts null for n and e only because MakeRSAPublicKey has already put them
    // into the structure. On success the RSA owns the number, so d.release() must follow; on
    // failure `d` still owns it and clears it.
    if (!rsa || RSA_set0_key(rsa.get(), nullptr, nullptr, d.get()) != 1)
        TolvaneException::ThrowAndLog(213, L"Failed to get RSA private exponent.", 0);
    d.release();
    return rsa;
}

qelssl::Owner<EC_KEY> PrivateEc(const QELCertMgrc::ECPublicKey& publicKey, const QELCertMgrc::ECPrivateKey& part) {
    if (!part.m_value.IsSet() || part.m_value.GetValue().empty())
        TolvaneException::ThrowAndLog(213, L"Failed to get EC private key from privatekey attribute.", 0);
    // The curve and the public point come first, because OpenSSL needs the group in the EC_KEY
    // before it can take a private value.
    qelssl::Owner<EC_KEY> ec =
        MakeECCPublicKeyFromPKCS11(publicKey.m_ecParams.GetValue(), publicKey.m_ecPoint.GetValue());
    const qelssl::SecretBignum value = SecretNumber(part.m_value);
    // EC_KEY_set_private_key copies the number, so unlike the RSA case there is no release() and
    // `value` clears its own copy on return. EC_KEY_check_key then confirms that the private value
    // belongs to the public point, so halves of two different pairs are refused here.
    if (!ec || EC_KEY_set_private_key(ec.get(), value.get()) != 1 || EC_KEY_check_key(ec.get()) != 1)
        TolvaneException::ThrowAndLog(213, L"OpenSSL refused the EC private key of the token.", 0);
    return ec;
}

}  // namespace

// The base class takes the object first, and Describe() relies on that when it reads the label and
// ID through GetObject(). `cardRecord` may be empty; the two attribute getters then fetch the
// record on first use.
PrivateKeyPkcs11::PrivateKeyPkcs11(ProviderPkcs11& provider, std::unique_ptr<QELCertMgrc::PublicKey> publicKey,
                                   Bytes cardRecord)
    : Pkcs11Object(provider.GetObjectTracker(), AsObject(std::move(publicKey))),
      m_provider(provider),
      m_cardRecord(std::move(cardRecord)) {
    Describe();
}

PrivateKeyPkcs11::PrivateKeyPkcs11(ProviderPkcs11& provider, std::shared_ptr<QELCertMgrc::Object> publicKey,
                                   KeyFlags keySpec)
    : Pkcs11Object(provider.GetObjectTracker(), std::move(publicKey)), m_provider(provider) {
    // GetPublicKeyObject() casts without a check, so the type is tested here, before Describe()
    // uses that cast.
    if (!dynamic_cast<QELCertMgrc::PublicKey*>(GetObject()))
        TolvaneException::Throw(101, L"The key object is no public key", 0);
    // Set before Describe() so that GetKeySpec() returns this value and derives nothing. A
    // `keySpec` of 0 still means that the token's attributes decide.
    m_keySpec = keySpec;
    Describe();
}

// Fills the descriptive fields from the public object and the provider. The container name is the
// label, or the hex text of the ID when the label is missing or empty, so m_keyID must be ready
// before the fallback runs.
void PrivateKeyPkcs11::Describe() {
    const QELCertMgrc::PublicKey& key = *GetPublicKeyObject();
    if (key.m_label.IsSet())
        m_fullContainerName = key.m_label.GetValue();
    const Bytes& id = key.m_id.GetValue();
    const std::string hex = Utils::Bin2HexStr(id.GetData(), id.GetSize(), 1, nullptr);
    m_keyID = Utils::MultiByte2QELStringW(hex.c_str(), hex.size(), "UTF-8");
    if (m_fullContainerName.empty())
        m_fullContainerName = m_keyID;
    m_providerName = m_provider.m_name;
    m_readerName = m_provider.GetReaderName();
    m_keySpec = GetKeySpec();
}

PrivateKeyPkcs11::~PrivateKeyPkcs11() = default;

QELCertMgrc::PublicKey* PrivateKeyPkcs11::GetPublicKeyObject() const {
    return static_cast<QELCertMgrc::PublicKey*>(GetObject());
}

void PrivateKeyPkcs11::DeleteKey() {
    // The token object goes first: if the provider throws, Invalidate() is not reached and this
    // object stays as it was.
    m_provider.DeleteObject(static_cast<Pkcs11Object*>(this));
    Invalidate();
}

// Makes a second key over a copy of the public object. The clone starts with an empty card record
// and asks the card itself when it needs one, but it takes over the key spec, which may have been
// set by a caller and not derived from attributes.
std::unique_ptr<IPrivateKey> PrivateKeyPkcs11::Clone() {
    std::unique_ptr<QELCertMgrc::Object> copy(GetPublicKeyObject()->Clone());
    auto* publicKey = dynamic_cast<QELCertMgrc::PublicKey*>(copy.get());
    if (!publicKey)
        TolvaneException::Throw(101, L"The key object is no longer a public key", 0);
    // `copy` keeps ownership until the type is proven, so a failed cast frees the object during
    // the throw.
    copy.release();
    auto clone =
        std::make_unique<PrivateKeyPkcs11>(m_provider, std::unique_ptr<QELCertMgrc::PublicKey>(publicKey), Bytes());
    clone->SetKeySpec(static_cast<KeyFlags>(m_keySpec));
    return clone;
}

QELBasicString<wchar_t> PrivateKeyPkcs11::GetKeyID() {
    return m_keyID;
}

// Returns the stored spec, or derives and stores it. The flags add up: with both m_encrypt and
// m_verify true the result has SignDecrypt and Sign. These are attributes of the public half; they
// stand for decrypting and signing with the private one. 0 means not determined, so a key with
// none of the four attributes set is examined again on the next call.
KeyFlags PrivateKeyPkcs11::GetKeySpec() {
    if (m_keySpec != 0)
        return static_cast<KeyFlags>(m_keySpec);
    const QELCertMgrc::PublicKey& key = *GetPublicKeyObject();
    int spec = 0;
    QELCertMgrc::BoolAttribute esign(CKA_ESIGN), qelapp(CKA_QELAPP);
    if (key.GetCustomAttribute(&esign) && esign.IsSet() && esign.GetValue())
        spec |= ESign;
    if (key.GetCustomAttribute(&qelapp) && qelapp.IsSet() && qelapp.GetValue())
        spec |= Sign_QELAPP;
    if (key.m_encrypt.IsSet() && key.m_encrypt.GetValue())
        spec |= SignDecrypt;
    if (key.m_verify.IsSet() && key.m_verify.GetValue())
        spec |= Sign;
    m_keySpec = spec;
    return static_cast<KeyFlags>(spec);
}

bool PrivateKeyPkcs11::IsEsignKey() {
    return m_provider.IsEsignKey(GetName(), static_cast<unsigned int>(GetKeySpecExtended()));
}

IPrivateKey::KeyGenerateAlgorithms PrivateKeyPkcs11::GetAlg() {
    switch (GetPublicKeyObject()->m_keyType.GetValue()) {
    case QELCertMgrc::KeyType::RSA:
        return RSA;
    case QELCertMgrc::KeyType::EC:
        return ECC;
    default:
        return Unknown;
    }
}

// Modulus size in bits. A key that is not RSA throws, so callers have to look at GetAlg() first.
int PrivateKeyPkcs11::GetKeySize() {
    if (GetAlg() != RSA)
        TolvaneException::ThrowAndLog(210, L"Can not get key size for ECC key!", 0);
    const auto* rsa = dynamic_cast<const QELCertMgrc::RSAPublicKey*>(GetPublicKeyObject());
    if (!rsa)
        TolvaneException::ThrowAndLog(101, L"RSA key not castable to RSASPublicKey", 0);
    return static_cast<int>(rsa->m_modulusBits.GetValue());
}

void PrivateKeyPkcs11::SignData(const QELBasicString<char>& hashName, int padding, const Bytes& digest,
                                Bytes& signature) {
    m_provider.SignData(this, QELBasicString<char>(hashName), padding, Bytes(digest), signature);
}

// Builds a new EVP_PKEY on each call, which the caller owns and must free. A key type other than
// RSA or EC gives nullptr and no exception, so the result has to be tested.
evp_pkey_st* PrivateKeyPkcs11::GetPublicEVP_PKEY() {
    qelssl::Owner<EVP_PKEY> key(EVP_PKEY_new());
    if (!key)
        TolvaneException::Throw(101, L"EVP_PKEY_new() failed", 0);
    const QELCertMgrc::PublicKey* object = GetPublicKeyObject();
    switch (object->m_keyType.GetValue()) {
    case QELCertMgrc::KeyType::RSA: {
        const auto* rsa = dynamic_cast<const QELCertMgrc::RSAPublicKey*>(object);
        if (!rsa)
            TolvaneException::Throw(101, L"Cast failed on RSA key", 0);
        // `::RSA` is the OpenSSL type; inside this class plain RSA names the enumerator that
        // GetAlg() returns.
        qelssl::Owner<::RSA> legacy = MakeRSAPublicKey(rsa->m_modulus.GetValue(), rsa->m_publicExponent.GetValue());
        // A successful assign makes the EVP_PKEY the owner of the legacy key, so release() has to
        // follow or both would free it. After a failed assign nothing has moved, and `legacy`
        // frees the key during the throw.
        if (!legacy || EVP_PKEY_assign_RSA(key.get(), legacy.get()) != 1)
            TolvaneException::Throw(101, L"EVP_PKEY_assign_RSA failed", 0);
        legacy.release();
        return key.release();
    }
    case QELCertMgrc::KeyType::EC: {
        const auto* ec = dynamic_cast<const QELCertMgrc::ECPublicKey*>(object);
        if (!ec)
            TolvaneException::Throw(101, L"Cast failed on EC key", 0);
        qelssl::Owner<EC_KEY> legacy = MakeECCPublicKeyFromPKCS11(ec->m_ecParams.GetValue(), ec->m_ecPoint.GetValue());
        if (!legacy || EVP_PKEY_assign_EC_KEY(key.get(), legacy.get()) != 1)
            TolvaneException::Throw(101, L"EVP_PKEY_assign_EC_KEY failed", 0);
        legacy.release();
        return key.release();
    }
    default:
        return nullptr;
    }
}

// Exports the key pair into a new EVP_PKEY that the caller owns. The private parts come from the
// card, the public values from the object held here. Missing, sensitive or incomplete private
// parts throw; nullptr means that the two halves are not of one supported type.
evp_pkey_st* PrivateKeyPkcs11::GetPrivateEVP_PKEY() {
    const std::unique_ptr<QELCertMgrc::PrivateKey> part = m_provider.GetPrivateKeyHandle(this, true);
    if (!part)
        TolvaneException::ThrowAndLog(205, L"The private half of this key is not on the card", 0);
    if (part->m_sensitive.GetValue())
        TolvaneException::ThrowAndLog(213, L"The private half of this key cannot be exported", 0);
    const QELCertMgrc::PublicKey* object = GetPublicKeyObject();
    qelssl::Owner<EVP_PKEY> key(EVP_PKEY_new());
    if (!key)
        TolvaneException::Throw(101, L"EVP_PKEY_new() failed", 0);
    const auto* rsaPublic = dynamic_cast<const QELCertMgrc::RSAPublicKey*>(object);
    const auto* rsaPart = dynamic_cast<const QELCertMgrc::RSAPrivateKey*>(part.get());
    const auto* ecPublic = dynamic_cast<const QELCertMgrc::ECPublicKey*>(object);
    const auto* ecPart = dynamic_cast<const QELCertMgrc::ECPrivateKey*>(part.get());
    if (part->m_keyType.GetValue() == QELCertMgrc::KeyType::RSA && rsaPublic && rsaPart) {
        qelssl::Owner<::RSA> rsa = PrivateRsa(*rsaPublic, *rsaPart);
        if (EVP_PKEY_assign_RSA(key.get(), rsa.get()) != 1)
            TolvaneException::Throw(101, L"EVP_PKEY_assign_RSA failed", 0);
        rsa.release();
        return key.release();
    }
    if (part->m_keyType.GetValue() == QELCertMgrc::KeyType::EC && ecPublic && ecPart) {
        qelssl::Owner<EC_KEY> ec = PrivateEc(*ecPublic, *ecPart);
        if (EVP_PKEY_assign_EC_KEY(key.get(), ec.get()) != 1)
            TolvaneException::Throw(101, L"EVP_PKEY_assign_EC_KEY failed", 0);
        ec.release();
        return key.release();
    }
    return nullptr;
}

// The record is read once and kept in m_cardRecord, so later calls leave the card alone. Without a
// private object it stays empty, goes to the base class like that, and the next call tries the
// card again.
void PrivateKeyPkcs11::GetAttributeSmartCardInfo(QELBasicString<char>& oid, Bytes& value) {
    if (!m_provider.IsCardloft())
        TolvaneException::ThrowAndLog(212, kNoProof, 0);
    if (m_cardRecord.empty()) {
        // The login reads the record only: no PIN-pad notice for it.
        const std::unique_ptr<ProviderPkcs11::PinPadArmGuard> arming = m_provider.SetPinPadDlgArm(false);
        const std::unique_ptr<QELCertMgrc::PrivateKey> part = m_provider.GetPrivateKeyHandle(this, false);
        // Declared last and so destroyed first, while the private key object and the PIN-pad
        // setting are still in place.
        const LogoutGuard logout(m_provider.GetCurrentCard());
        if (part)
            m_cardRecord = m_provider.GetAttributeSmartCardInfo(part.get());
    }
    IPrivateKey::GetAttributeSmartCardInfo(m_cardRecord, oid, value);
}

void PrivateKeyPkcs11::GetAttribute_eOPCardKOVData(QELBasicString<char>& oid, Bytes& value) {
    if (!m_provider.IsEOPCardAndProvider()) {
        Log::Warning() << L"Trying to get eOPCardKOVData for wrong provider or card! Provider: " << m_provider.m_name;
        TolvaneException::ThrowAndLog(212, kNoProof, 0);
    }
    // Written before the record is fetched, so the caller's `oid` has changed even when the call
    // then throws for an empty record.
    oid = "1.2.203.7064.1.1.12.20180406";
    if (m_cardRecord.empty()) {
        {
            // The extra block destroys the guard and the key object before the empty check can
            // throw.
            const std::unique_ptr<QELCertMgrc::PrivateKey> part = m_provider.GetPrivateKeyHandle(this, false);
            const LogoutGuard logout(m_provider.GetCurrentCard());
            if (part)
                m_cardRecord = m_provider.GetAttribute_eOPCardKOVData(part.get());
        }
        if (m_cardRecord.empty())
            TolvaneException::ThrowAndLog(212,
                                          QELBasicString<wchar_t>(kNoProof) +
                                              L". The proof is probably available only right after key generation!",
                                          0);
    }
    value = m_cardRecord;
    Log::Debug() << L"Key proof have size: " << value.GetSize();
}

// The certificate from the token is parsed and exported again, and that export is what gets cached
// and returned. A missing object or an empty value throws before anything is cached, so a later
// call searches the token again.
Bytes PrivateKeyPkcs11::GetCorrespondingCert() {
    if (!m_certCache.empty())
        return m_certCache;
    const std::unique_ptr<QELCertMgrc::X509Certificate> object = m_provider.GetCorrespondingCertObject(this);
    if (!object || !object->m_value.IsSet() || object->m_value.GetValue().empty())
        TolvaneException::Throw(220, L"GetCorrespondingCert(): Key probably has no cert!", 0);
    const Bytes& der = object->m_value.GetValue();
    const QELCrypt2Lib::X509Certificate certificate(der.GetData(), static_cast<long>(der.GetSize()));
    m_certCache = certificate.Export();
    m_certState = m_certCache.empty() ? 0 : 1;
    return m_certCache;
}

void PrivateKeyPkcs11::DeleteCorrespondingCert() {
    if (!IsValid())
        TolvaneException::ThrowAndLog(205, L"Session in which this object was created has been ended", 0);
    if (std::unique_ptr<QELCertMgrc::X509Certificate> object = m_provider.GetCorrespondingCertObject(this))
        m_provider.DeleteObject(object.get());
    // Reached also when the token held no certificate for the key. If the deletion throws, the
    // state and the cached bytes keep their old values.
    m_certState = 0;
    m_certCache = Bytes();
}

void PrivateKeyPkcs11::ImportRequest(const QELBasicString<char>&) {
    TolvaneException::ThrowAndLog(226, L"Importing requests via PKCS11 is not implemented yet", 0);
}

bool PrivateKeyPkcs11::GetPublicKeyBlobStruc(Bytes&) {
    if (GetAlg() == RSA) {
        if (!dynamic_cast<const QELCertMgrc::RSAPublicKey*>(GetPublicKeyObject()))
            TolvaneException::ThrowAndLog(101, L"RSA key not castable to RSASPublicKey", 0);
        TolvaneException::ThrowAndLog(210, L"Export of pubkey blobs not supported yet in PKCS11", 0);
    }
    TolvaneException::ThrowAndLog(210, L"ECC and other keys are not supported yet", 0);
}

void PrivateKeyPkcs11::ImportCertificateImpl(const Bytes& der) {
    const QELCrypt2Lib::X509Certificate certificate(der.GetData(), static_cast<long>(der.GetSize()));
    m_provider.CheckCardValid();

    // The same certificate on the token already: nothing to write.
    {
        // Both attributes have to match, and CKA_VALUE is the complete DER. A renewed certificate
        // for the same key has other bytes and is therefore still written.
        const QELCertMgrc::EnumAttribute<QELCertMgrc::ObjectClass::Class> certificateClass(
            CKA_CLASS, QELCertMgrc::ObjectClass::Certificate);
        const QELCertMgrc::ByteArrayAttribute value(CKA_VALUE, der);
        if (!m_provider.GetCurrentCard()
                 .m_session.FindObjects(qelstd::QELVector<const QELCertMgrc::AttributeBase*>{&certificateClass, &value})
                 .empty()) {
            Log::Debug() << L"Importing certificate aleready exists!";
            return;
        }
    }

    QELCertMgrc::X509Certificate object;
    // Makes it a permanent token object; a session object would vanish when the session closes.
    object.m_token.SetValue(true);
    object.m_value.SetValue(der);
    object.m_subject.SetValue(certificate.GetSubjectBytes());
    // PKCS#11 ties a certificate to its key pair by CKA_ID. The
    // card-management product's module sets it itself; on any other module
    // the certificate gets the key's.
    const bool cardloft = m_provider.IsCardloft();
    const QELCertMgrc::PublicKey& key = *GetPublicKeyObject();
    if (!cardloft && key.m_id.IsSet() && !key.m_id.GetValue().empty())
        object.m_id.SetValue(key.m_id.GetValue());

    try {
        const std::unique_ptr<ProviderPkcs11::PinPadArmGuard> arming = m_provider.SetPinPadDlgArm(!cardloft);
        QELCertMgrc::Card& card = m_provider.GetCurrentCard();
        card.Login(QELCertMgrc::UserType::User);
        // Created only after Login() has returned, so a failed login triggers no logout. It is
        // destroyed before `arming`, also when CreateObject() throws.
        const LogoutGuard logout(card);
        m_provider.CreateObject(object);
    } catch (const QELCertMgrc::Exceptions::CardOutOfMemory& e) {
        TolvaneException::ThrowAndLog(229, e.ToString(), e.GetErrorNumber());
    }
    // Reached only after a successful write; it replaces the 0 or 1 left by an earlier deletion or
    // lookup. The early return for an identical certificate leaves the state untouched.
    m_certState = -1;
}

}  // namespace TolvaneLib
