// Card-backed keys: construction from token objects, the OpenSSL public key
// built from their attributes, and the signatures on the card.
#include "QELCrypt2/Pkcs11Key.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "QELCertMgrc/Card.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrc/MechanismParameter.h"
#include "QELCertMgrc/Objects.h"
#include "QELCertMgrc/Reader.h"
#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/Pkcs11Manager.h"
#include "QELCrypt2/Utils.h"
#include "internal/RootLogger.h"
#include "QELCrypt2/DigestInfo.h"

namespace QELCrypt2Lib {
namespace {

using QELCertMgrc::MechanismType::Type;
namespace Mechanism = QELCertMgrc::MechanismType;

using QELCrypt2Lib::DigestInfoHash;

[[noreturn]] void ThrowUnsupportedHash(const qelstd::QELBasicString<char>& name) {
    CryptException::Throw(113, L"Unsupported hash algorithm '" + Utils::MultiByte2WideChar(name, "UTF-8") + L"'");
}

const int kRsaNoPadding = RSA_NO_PADDING;
const int kRsaPkcs1Padding = RSA_PKCS1_PADDING;
const int kRsaPssPadding = RSA_PKCS1_PSS_PADDING;

// Logs the card in for a signature and out when the signature is over,
// however it ends. The PIN that the engine's dialog obtained is wiped right
// after the login, whether it succeeded or not.
class LoginScope {
public:
    explicit LoginScope(QELCertMgrc::Card& card) : m_card(card) {
        try {
            Login();
        } catch (...) {
            ClearDialogPin();
            throw;
        }
        ClearDialogPin();
    }
    ~LoginScope() {
        try {
            m_card.Logout();
        } catch (...) {
            // The signature's own outcome matters; a session that is gone
            // or already logged out has nothing left to undo.
        }
    }
    LoginScope(const LoginScope&) = delete;
    LoginScope& operator=(const LoginScope&) = delete;

private:
    // A token that is already logged in for this process (through another
    // card's session, or a login the module kept after a session was lost)
    // answers CKR_USER_ALREADY_LOGGED_IN (PKCS#11 v2.40, C_Login): the user
    // is logged in, which is all the signature needs. Taken as a refusal,
    // every later signature would fail the same way until the module is
    // finalised.
    void Login() {
        try {
            m_card.Login(QELCertMgrc::UserType::User);
        } catch (const QELCertMgrc::Exceptions::InvalidCardOperation& e) {
            if (e.GetReturnValue() != CKR_USER_ALREADY_LOGGED_IN)
                throw;
            if (QELCrypt2Privat_g_Log && QELCrypt2Privat_g_Log->IsInfo())
                QELCrypt2Privat_g_Log->Info(
                    L"Card login: the token is already logged in (CKR_USER_ALREADY_LOGGED_IN); the signature uses "
                    L"that login");
        }
    }

    void ClearDialogPin() {
        if (auto* dialog = dynamic_cast<Pkcs11PinDialog*>(m_card.m_pinDialog))
            dialog->ClearPIN();
    }

    QELCertMgrc::Card& m_card;
};

// The private key that signs for `own`: the object itself when it is a
// private key of the kind, else the private key found on the current card
// for it as a public key (null when none).
template <class Private, class Public>
const Private* SigningKey(const QELCertMgrc::KeyObject* own, std::unique_ptr<QELCertMgrc::PrivateKey>& found) {
    if (const auto* key = dynamic_cast<const Private*>(own))
        return key;
    Pkcs11Manager::GetInstance().FindPrivateKey(dynamic_cast<const Public*>(own), found);
    return dynamic_cast<const Private*>(found.get());
}

CryptArray ToCryptArray(qelstd::QELArray<unsigned char>& signature) {
    CryptArray out(signature.GetData(), signature.GetSize());
    if (!signature.IsEmpty())
        CryptArray::ZeroOut(signature.GetData(), signature.GetSize());
    return out;
}

// Whether the card's token offers raw RSA.
bool OffersRawRsa(QELCertMgrc::Card& card) {
    QELCertMgrc::Reader* reader = card.m_session.GetReader();
    if (!reader)
        return true;  // no session: the card layer reports that itself
    const std::vector<Type> mechanisms = reader->GetMechanisms();
    return std::find(mechanisms.begin(), mechanisms.end(), Mechanism::RsaX509) != mechanisms.end();
}

// A failed OpenSSL step: its error queue is of no use to the caller, who
// gets the crypto library's exception.
[[noreturn]] void OpensslFailed(int code, const wchar_t* message) {
    ERR_clear_error();
    CryptException::Throw(code, message);
}

// A big-endian number of a token attribute.
qelssl::SecretBignum Number(const qelstd::QELArray<unsigned char>& bytes) {
    qelssl::SecretBignum number(BN_bin2bn(bytes.GetData(), static_cast<int>(bytes.GetSize()), nullptr));
    if (!number)
        OpensslFailed(104, L"");
    return number;
}

// An RSA key of the modulus and public exponent, with `d` when given.
qelssl::Owner<EVP_PKEY> RsaKey(const QELCertMgrc::RSAPublicKey* publicKey, const qelstd::QELArray<unsigned char>* d) {
    if (!publicKey)
        CryptException::Throw(102, L"pPublicKey is null");
    const qelstd::QELArray<unsigned char>& modulus = publicKey->m_modulus.GetValue();
    const qelstd::QELArray<unsigned char>& exponent = publicKey->m_publicExponent.GetValue();
    if (modulus.IsEmpty() || exponent.IsEmpty())
        CryptException::Throw(102, L"CreatePublicKeyRSA() one from input parameters is empty!");
    qelssl::SecretBignum n = Number(modulus), e = Number(exponent);
    qelssl::SecretBignum privateExponent = d ? Number(*d) : nullptr;
    qelssl::Owner<RSA> rsa(RSA_new());
    if (!rsa || RSA_set0_key(rsa.get(), n.get(), e.get(), privateExponent.get()) != 1)
        OpensslFailed(101, L"CreatePublicKeyRSA() RSA_set0_key failed");
    n.release(), e.release(), privateExponent.release();
    qelssl::Owner<EVP_PKEY> key(EVP_PKEY_new());
    if (!key || EVP_PKEY_assign_RSA(key.get(), rsa.get()) != 1)
        OpensslFailed(101, L"CreatePublicKeyRSA() EVP_PKEY_assign_RSA failed");
    rsa.release();
    return key;
}

// The point of CKA_EC_POINT: raw when its length fits the field (2d or
// 2d + 1 bytes, d the bytes of one coordinate: the degree in bits rounded up
// to whole bytes, 66 for P-521), else the content of a DER OCTET STRING
// (empty when it is none).
std::string PointOctets(const EC_GROUP* group, const qelstd::QELArray<unsigned char>& value) {
    const size_t d = (static_cast<size_t>(EC_GROUP_get_degree(group)) + 7) / 8;
    const std::string raw(reinterpret_cast<const char*>(value.GetData()), value.GetSize());
    if (raw.size() == 2 * d || raw.size() == 2 * d + 1)
        return raw;
    const unsigned char* p = value.GetData();
    qelssl::Owner<ASN1_OCTET_STRING> octets(d2i_ASN1_OCTET_STRING(nullptr, &p, static_cast<long>(value.GetSize())));
    if (!octets)
        return std::string();
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(octets.get())),
                       static_cast<size_t>(ASN1_STRING_length(octets.get())));
}

// An EC key of the curve and point, with the private value when given.
qelssl::Owner<EVP_PKEY> EcKey(const QELCertMgrc::ECPublicKey* publicKey, const qelstd::QELArray<unsigned char>* value) {
    if (!publicKey)
        CryptException::Throw(102, L"pPublicKey is null");
    const qelstd::QELArray<unsigned char>& params = publicKey->m_ecParams.GetValue();
    const qelstd::QELArray<unsigned char>& point = publicKey->m_ecPoint.GetValue();
    const unsigned char* p = params.GetData();
    qelssl::Owner<EC_GROUP> group(d2i_ECPKParameters(nullptr, &p, static_cast<long>(params.GetSize())));
    if (!group)
        OpensslFailed(101, L"Failed to convert EC parameters from DER");
    EC_GROUP_set_asn1_flag(group.get(), OPENSSL_EC_NAMED_CURVE);
    qelssl::Owner<EC_KEY> ec(EC_KEY_new());
    if (!ec || EC_KEY_set_group(ec.get(), group.get()) != 1)
        OpensslFailed(101, L"CreatePublicKeyEC() Can not set EC_GROUP to key!");
    const std::string octets = PointOctets(group.get(), point);
    qelssl::Owner<EC_POINT> ecPoint(EC_POINT_new(group.get()));
    if (!ecPoint || octets.empty() ||
        EC_POINT_oct2point(group.get(), ecPoint.get(), reinterpret_cast<const unsigned char*>(octets.data()),
                           octets.size(), nullptr) != 1)
        OpensslFailed(101, L"Failed to get point parameters from DER.");
    if (EC_KEY_set_public_key(ec.get(), ecPoint.get()) != 1)
        OpensslFailed(101, L"Failed to set public key to EC_KEY.");
    if (EC_KEY_check_key(ec.get()) != 1)
        OpensslFailed(101, L"CreatePublicKeyEC() Created ECC key is not VALID!");
    if (value) {
        qelssl::SecretBignum priv = Number(*value);
        if (EC_KEY_set_private_key(ec.get(), priv.get()) != 1)
            OpensslFailed(101, L"");
    }
    qelssl::Owner<EVP_PKEY> key(EVP_PKEY_new());
    if (!key || EVP_PKEY_assign_EC_KEY(key.get(), ec.get()) != 1)
        OpensslFailed(101, L"CreatePublicKeyEC() EVP_PKEY_assign_EC_KEY failed");
    ec.release();
    return key;
}

// Refuses a private key whose secret parts the token does not let out.
void RequireExportable(const QELCertMgrc::PrivateKey& privateKey) {
    if (privateKey.m_sensitive.GetValue())
        CryptException::Throw(107, L"The private half of this key cannot be exported");
}

// The certificate class's copy of a card-backed key.
CryptKey* CopyCardKey(const CryptKey& key) {
    const auto* card = dynamic_cast<const Pkcs11Key*>(&key);
    return card ? Pkcs11Key::CreateKey(card->GetKeyObject()) : nullptr;
}

}  // namespace

// ---- Pkcs11Key -----------------------------------------------------------------------

Pkcs11Key::Pkcs11Key(const QELCertMgrc::KeyObject* keyObject) {
    if (keyObject) {
        std::unique_ptr<QELCertMgrc::Object> clone(keyObject->Clone());
        if (dynamic_cast<QELCertMgrc::KeyObject*>(clone.get()))
            m_keyObject.reset(static_cast<QELCertMgrc::KeyObject*>(clone.release()));
    }
    // A certificate that carries this key copies it through the engine.
    CryptKey::SetCardKeyCopier(CopyCardKey);
}

Pkcs11Key::~Pkcs11Key() = default;

void Pkcs11Key::ReThrowException() const {
    m_exceptionStore.ReThrow();
}

CryptKey* Pkcs11Key::CreateKey(const QELCertMgrc::KeyObject* keyObject) {
    if (!keyObject)
        return nullptr;
    switch (keyObject->m_keyType.GetValue()) {
    case QELCertMgrc::KeyType::RSA:
        return new Pkcs11KeyRSA(dynamic_cast<const QELCertMgrc::RSAPublicKey*>(keyObject));
    case QELCertMgrc::KeyType::EC:
        return new Pkcs11KeyEC(dynamic_cast<const QELCertMgrc::ECPublicKey*>(keyObject));
    default:
        return nullptr;
    }
}

// ---- Pkcs11KeyRSA --------------------------------------------------------------------

Pkcs11KeyRSA::Pkcs11KeyRSA(const QELCertMgrc::RSAPublicKey* publicKey) : Pkcs11Key(publicKey) {
    if (publicKey)
        Install(CreatePublicKeyEVP(publicKey));
}

Pkcs11KeyRSA::Pkcs11KeyRSA(const QELCertMgrc::RSAPublicKey* publicKey, const QELCertMgrc::RSAPrivateKey* privateKey)
    : Pkcs11Key(privateKey) {
    if (!publicKey || !privateKey)
        return;
    CreatePublicKeyEVP(publicKey);
    RequireExportable(*privateKey);
    if (!privateKey->m_privateExponent.IsSet())
        CryptException::Throw(107, L"Failed to get RSA private exponent.");
    Install(RsaKey(publicKey, &privateKey->m_privateExponent.GetValue()));
}

Pkcs11KeyRSA::~Pkcs11KeyRSA() {
    // An OpenSSL key still held elsewhere must not reach a key that is gone.
    if (RSA* rsa = HasSignCallback() ? GetRSA() : nullptr) {
        RSA_set_ex_data(rsa, GetExDataIndex(cptExDataKeyObject), nullptr);
        RSA_set_ex_data(rsa, GetExDataIndex(cptExDataExceptionStore), nullptr);
    }
}

void Pkcs11KeyRSA::Install(qelssl::Owner<EVP_PKEY> key) {
    m_pKey.reset(CloneKey(key.get()));
    SetPrivateEncryptCallback(PKCS11RSAPrivateEncryptCallback);
    RSA* rsa = GetRSA();
    if (RSA_set_ex_data(rsa, GetExDataIndex(cptExDataKeyObject), this) != 1 ||
        RSA_set_ex_data(rsa, GetExDataIndex(cptExDataExceptionStore), &m_exceptionStore) != 1)
        CryptException::Throw(101, L"RSA_set_ex_data failed");
}

CryptArray Pkcs11KeyRSA::PrivateEncrypt(const qelstd::QELBasicString<char>& hashName,
                                        qelstd::QELArray<unsigned char>& data, int padding) {
    QELCertMgrc::Card& card = Pkcs11Manager::GetInstance().GetCurrentCard();
    // Refused before the login: the user is not asked for a PIN in vain.
    if (padding == kRsaNoPadding && !OffersRawRsa(card))
        CryptException::Throw(113,
                              L"The card does not offer raw RSA (CKM_RSA_X_509), which an RSA-PSS signature "
                              L"padded by OpenSSL needs");
    LoginScope login(card);
    std::unique_ptr<QELCertMgrc::PrivateKey> found;
    const auto* key = SigningKey<QELCertMgrc::RSAPrivateKey, QELCertMgrc::RSAPublicKey>(m_keyObject.get(), found);
    qelstd::QELArray<unsigned char> signature;
    if (padding == kRsaPssPadding) {
        const DigestInfoHash* row = QELCrypt2Lib::FindDigestInfoHash(hashName, true);
        if (!row)
            ThrowUnsupportedHash(hashName);
        QELCertMgrc::MechanismParameterRsaPss parameter(row->pssHash, row->pssMgf, data.GetSize());
        signature = card.Sign(Mechanism::RsaPkcsPss, key, data, &parameter);
    } else if (padding == kRsaPkcs1Padding) {
        const DigestInfoHash* row = QELCrypt2Lib::FindDigestInfoHash(hashName, false);
        if (!row)
            ThrowUnsupportedHash(hashName);
        qelstd::QELArray<unsigned char> digestInfo(row->prefix, row->prefixLength);
        digestInfo.GetVector().insert(digestInfo.GetVector().end(), data.begin(), data.end());
        data = std::move(digestInfo);
        signature = card.Sign(Mechanism::RsaPkcs, key, data, nullptr);
    } else if (padding == kRsaNoPadding) {
        signature = card.Sign(Mechanism::RsaX509, key, data, nullptr);
    } else {
        CryptException::Throw(113, L"PKCS11 provider doesn't support this padding");
    }
    return ToCryptArray(signature);
}

// ---- Pkcs11KeyEC ---------------------------------------------------------------------

Pkcs11KeyEC::Pkcs11KeyEC(const QELCertMgrc::ECPublicKey* publicKey) : Pkcs11Key(publicKey) {
    if (publicKey)
        Install(CreatePublicKeyEVP(publicKey));
}

Pkcs11KeyEC::Pkcs11KeyEC(const QELCertMgrc::ECPublicKey* publicKey, const QELCertMgrc::ECPrivateKey* privateKey)
    : Pkcs11Key(privateKey) {
    if (!publicKey || !privateKey)
        return;
    CreatePublicKeyEVP(publicKey);
    RequireExportable(*privateKey);
    if (!privateKey->m_value.IsSet())
        CryptException::Throw(107, L"Failed to get EC private key from private key attribute.");
    Install(EcKey(publicKey, &privateKey->m_value.GetValue()));
}

Pkcs11KeyEC::~Pkcs11KeyEC() {
    if (EC_KEY* ec = HasSignCallback() ? GetKeyEC() : nullptr) {
        EC_KEY_set_ex_data(ec, GetExDataIndex(cptExDataKeyObject), nullptr);
        EC_KEY_set_ex_data(ec, GetExDataIndex(cptExDataExceptionStore), nullptr);
    }
}

void Pkcs11KeyEC::Install(qelssl::Owner<EVP_PKEY> key) {
    m_pKey.reset(CloneKey(key.get()));
    SetECDSASignCallback(PKCS11ECDSASignCallback);
    EC_KEY* ec = GetKeyEC();
    if (EC_KEY_set_ex_data(ec, GetExDataIndex(cptExDataKeyObject), this) != 1 ||
        EC_KEY_set_ex_data(ec, GetExDataIndex(cptExDataExceptionStore), &m_exceptionStore) != 1)
        CryptException::Throw(101, L"EC_KEY_set_ex_data failed");
}

CryptArray Pkcs11KeyEC::Sign(const qelstd::QELArray<unsigned char>& digest) {
    QELCertMgrc::Card& card = Pkcs11Manager::GetInstance().GetCurrentCard();
    LoginScope login(card);
    std::unique_ptr<QELCertMgrc::PrivateKey> found;
    const auto* key = SigningKey<QELCertMgrc::ECPrivateKey, QELCertMgrc::ECPublicKey>(m_keyObject.get(), found);
    qelstd::QELArray<unsigned char> signature = card.Sign(Mechanism::Ecdsa, key, digest, nullptr);
    return ToCryptArray(signature);
}

// ---- public keys from token objects ----------------------------------------------------

qelssl::Owner<EVP_PKEY> CreatePublicKeyEVP(const QELCertMgrc::RSAPublicKey* publicKey) {
    return RsaKey(publicKey, nullptr);
}

qelssl::Owner<EVP_PKEY> CreatePublicKeyEVP(const QELCertMgrc::ECPublicKey* publicKey) {
    return EcKey(publicKey, nullptr);
}

}  // namespace QELCrypt2Lib
