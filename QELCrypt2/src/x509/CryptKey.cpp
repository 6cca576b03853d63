/*
 * Keeps one OpenSSL key in m_pKey, fills it from PEM text, PKCS#12 data, a certificate or another
 * key object, and runs RSA decryption, recovery and encryption with it. The string and
 * wide-password imports check or convert their arguments and end in one byte-buffer import per
 * format. The RSA and EC classes run that base import first and then refuse a key of the other
 * kind. m_pSignCallback travels with the key: copying passes it on, and FreeKey clears both
 * together. Failures leave as CryptException with a numeric code.
 */
#include "QELCrypt2/CryptKey.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <utility>

#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/X509Certificate.h"
#include "QELValidationCommon/KeyImpl.h"
#include "internal/CryptFailure.h"
#include "internal/Password.h"
#include "x509/KeyLegacy.h"

namespace QELCrypt2Lib {
namespace {

namespace K = QELValidationPrivat::KeyImpl;
using QELValidationPrivat::KeyKind;

// The kinds as plain int, the form that Adopt, AssignFrom, KeyTypeOf and RequireKind take; IsKind
// casts them back to KeyKind.
const int kRSA = static_cast<int>(KeyKind::RSA);
const int kEC = static_cast<int>(KeyKind::EC);

// Built on the first call, so it does not depend on the order in which static objects of different
// source files are initialized.
const QELValidationPrivat::KeySpec& Spec() {
    static const QELValidationPrivat::KeySpec spec{QELCrypt2Privat::CryptFailure(), L"CryptKey"};
    return spec;
}

bool IsKind(const EVP_PKEY* key, int kind) {
    return K::IsKind(key, static_cast<KeyKind>(kind));
}

// Shared by the whole process and null until SetCardKeyCopier runs. It is atomic so that one
// thread may set it while another reads it.
std::atomic<CryptKey::CardKeyCopier> g_cardKeyCopier{nullptr};

// The ASCII form of a wide password; 131 (empty message) outside ASCII.
void PrepareAscii(const wchar_t* password, CryptArray& ascii) {
    if (!QELCrypt2Privat::PasswordToAscii(password, ascii))
        CryptException::Throw(131, L"");
}

// ---- RSA operations through EVP (provider and legacy keys alike) ----------------

enum class RsaOperation { PrivateDecrypt, PublicDecrypt, PublicEncrypt };

// Needs a context that InitRsa has prepared for the same `op`. EVP has no call named public
// decrypt; verify_recover does that work, giving back the data that the private key signed. The
// trailing 0 counts as failure, because Rsa accepts only results above zero.
int RunRsa(EVP_PKEY_CTX* ctx, RsaOperation op, unsigned char* out, size_t* outLength, const unsigned char* in,
           size_t inLength) {
    switch (op) {
    case RsaOperation::PrivateDecrypt:
        return EVP_PKEY_decrypt(ctx, out, outLength, in, inLength);
    case RsaOperation::PublicDecrypt:
        return EVP_PKEY_verify_recover(ctx, out, outLength, in, inLength);
    case RsaOperation::PublicEncrypt:
        return EVP_PKEY_encrypt(ctx, out, outLength, in, inLength);
    }
    return 0;
}

int InitRsa(EVP_PKEY_CTX* ctx, RsaOperation op) {
    switch (op) {
    case RsaOperation::PrivateDecrypt:
        return EVP_PKEY_decrypt_init(ctx);
    case RsaOperation::PublicDecrypt:
        return EVP_PKEY_verify_recover_init(ctx);
    case RsaOperation::PublicEncrypt:
        return EVP_PKEY_encrypt_init(ctx);
    }
    return 0;
}

// One RSA operation of `key` into a wiping buffer of the modulus size, cut
// to the result's length. Failure: `code` with `failure` as message.
CryptArray Rsa(EVP_PKEY* key, RsaOperation op, const unsigned char* data, int size, int padding, int code,
               const wchar_t* failure) {
    if (!IsKind(key, kRSA))
        CryptException::Throw(107, L"");
    // Empty input may come with a null pointer; kNothing then gives OpenSSL a valid address to go
    // with length 0.
    if (size < 0 || (size > 0 && !data))
        CryptException::Throw(102, L"CryptKeyRSA - pData=NULL");
    // For RSA this is the modulus length in bytes, 256 for a 2048-bit key, and no result is
    // longer. A size of zero or less gives an empty buffer here and makes `ok` false below.
    const int modulusBytes = EVP_PKEY_get_size(key);
    CryptArray out(static_cast<size_t>(modulusBytes > 0 ? modulusBytes : 0));
    // Goes in as the room in `out` and comes back as the number of bytes written.
    size_t outLength = out.size();
    qelssl::Owner<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
    static const unsigned char kNothing = 0;
    // The order matters: padding can be set only after the init call has fixed the operation. The
    // tests are `> 0` because EVP calls also report errors with negative values, which would pass
    // as true.
    const bool ok =
        ctx && modulusBytes > 0 && InitRsa(ctx.get(), op) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) > 0 &&
        RunRsa(ctx.get(), op, out.data(), &outLength, size > 0 ? data : &kNothing, static_cast<size_t>(size)) > 0;
    // Runs after success and failure alike, so that no entry stays in the thread's error queue to
    // be mistaken for the error of a later call.
    ERR_clear_error();
    if (!ok)
        CryptException::Throw(code, failure);
    // With padding the result is usually shorter than the modulus: a 32-byte secret decrypted with
    // a 2048-bit key cuts the buffer from 256 to 32 bytes.
    out.resize(outLength);
    return out;
}

// Must run before the narrowing to int, since a larger size would turn into a negative or wrong
// length.
int CheckedLength(const qelstd::QELArray<unsigned char>& data, const wchar_t* message) {
    if (data.GetSize() > static_cast<size_t>(INT_MAX))
        CryptException::Throw(102, message);
    return static_cast<int>(data.GetSize());
}

const wchar_t kCipherTooLong[] = L"CryptKeyRSA - aCipherData.GetSize() > INT_MAX";
const wchar_t kPlainTooLong[] = L"CryptKeyRSA - aPlainData.GetSize() > INT_MAX";

}  // namespace

// ---- CryptKey ----------------------------------------------------------------------

CryptKey::CryptKey() : m_pSignCallback(nullptr) {}

// Copies only the callback and leaves m_pKey empty. The derived copy constructors add the key
// through Adopt, where its kind is checked.
CryptKey::CryptKey(const CryptKey& other) : m_pSignCallback(other.m_pSignCallback) {}

// Does not touch m_pKey; the derived classes assign through AssignFrom, which moves key and
// callback together.
CryptKey& CryptKey::operator=(const CryptKey& other) {
    m_pSignCallback = other.m_pSignCallback;
    return *this;
}

CryptKey::~CryptKey() = default;

// `pem` must end in a NUL, as its length comes from strlen. The checks come before any change, so
// a refused argument leaves the held key in place.
void CryptKey::ImportPEM(const char* pem, const wchar_t* password) {
    if (!pem)
        CryptException::Throw(102, L"CryptKey - pszKey=NULL");
    const size_t length = std::strlen(pem);
    if (length == 0)
        CryptException::Throw(102, L"CryptKey - nKeyLength=0");
    if (length > static_cast<size_t>(INT_MAX))
        CryptException::Throw(102, L"CryptKey - nKeyLength>INT_MAX");
    // The qualified name keeps the call in the base class; a derived import checks the kind itself
    // once this returns.
    CryptKey::ImportPEM(reinterpret_cast<const unsigned char*>(pem), static_cast<int>(length), password);
}

void CryptKey::ImportPEM(const char* pem, const char* password) {
    if (!pem)
        CryptException::Throw(102, L"CryptKey - pszKey=NULL");
    const size_t length = std::strlen(pem);
    if (length == 0)
        CryptException::Throw(102, L"CryptKey - nKeyLength=0");
    if (length > static_cast<size_t>(INT_MAX))
        CryptException::Throw(102, L"CryptKey - nKeyLength>INT_MAX");
    CryptKey::ImportPEM(reinterpret_cast<const unsigned char*>(pem), static_cast<int>(length), password);
}

// `ascii` lives until the nested import returns, as the password text is taken from it. A password
// that cannot be converted throws before the held key is released.
void CryptKey::ImportPEM(const unsigned char* data, int size, const wchar_t* password) {
    CryptArray ascii;
    PrepareAscii(password, ascii);
    CryptKey::ImportPEM(data, size, QELCrypt2Privat::PasswordText(ascii));
}

void CryptKey::ImportPEM(const unsigned char* data, int size, const char* password) {
    if (!data)
        CryptException::Throw(102, L"CryptKey - pData=NULL");
    // Negative sizes must not get through: BIO_new_mem_buf takes them as a request to measure the
    // data with strlen.
    if (size <= 0)
        CryptException::Throw(102, L"CryptKey - nSize<=0");
    // A memory BIO reads the caller's bytes in place, so `data` must stay valid until the key has
    // been read.
    qelssl::Owner<BIO> bio(BIO_new_mem_buf(data, size));
    if (!bio)
        CryptException::Throw(104, L"CryptKey - pBioKey=NULL");
    // The old key and callback go before the new key is parsed. An input that cannot be read
    // therefore leaves the object without a key, not with the former one.
    FreeKey();
    m_pKey.reset(K::ReadPemKeyAscii(Spec(), bio.release(), password));
}

void CryptKey::ImportPKCS12(const unsigned char* data, long size, const wchar_t* password) {
    CryptArray ascii;
    PrepareAscii(password, ascii);
    CryptKey::ImportPKCS12(data, size, QELCrypt2Privat::PasswordText(ascii));
}

void CryptKey::ImportPKCS12(const unsigned char* data, long size, const char* password) {
    // Comes before FreeKey, so an exception at this step leaves the held key untouched. A failure
    // in the later key reading does not.
    PKCS12* p12 = K::Pkcs12Input(Spec(), data, size);
    FreeKey();
    m_pKey.reset(K::ReadPkcs12KeyAscii(Spec(), p12, password));
}

// `type` only chooses between the public and the private side here; whether the key is RSA or EC
// is tested by RequireKind in the derived imports. The new key is collected in a local owner
// first, so the held key is released only after the certificate has been read.
void CryptKey::ImportX509(const X509Certificate& cert, cptKeyType type) {
    X509* x509 = cert.GetX509();
    if (!x509)
        CryptException::Throw(102, L"CryptKey - cert.GetX509()=NULL");
    qelssl::Owner<EVP_PKEY> key;
    switch (type) {
    case cptKeyTypeRSAPublic:
    case cptKeyTypeECPublic:
        key.reset(X509_get_pubkey(x509));
        break;
    case cptKeyTypeRSAPrivate:
    case cptKeyTypeECPrivate:
        // A private key attached to the certificate wins. Without one, an EC request leaves `key`
        // null and ends in 107 below, while an RSA request can still go on with the public
        // numbers.
        if (const CryptKey* attached = cert.GetPrivateKey(); attached && attached->GetEVP_PKEY())
            key.reset(CloneKey(attached->GetEVP_PKEY()));
        else if (type == cptKeyTypeRSAPrivate && IsKind(X509_get0_pubkey(x509), kRSA))
            // Modulus and exponent only: the private operation is left to
            // a private-encrypt callback.
            key.reset(EVP_PKEY_dup(X509_get0_pubkey(x509)));
        break;
    default:
        CryptException::Throw(102, L"CryptKey - eKeyType");
    }
    ERR_clear_error();
    // From here the former key is gone, even when no new one was found and 107 is thrown. An
    // unknown `type` has thrown earlier and changes nothing.
    FreeKey();
    m_pKey = std::move(key);
    if (!m_pKey)
        CryptException::Throw(107, L"");
}

// The callback is cleared with the key because it describes the signing method installed on that
// key.
void CryptKey::FreeKey() {
    m_pKey.reset();
    m_pSignCallback = nullptr;
}

EVP_PKEY* CryptKey::CloneKey(EVP_PKEY* key) {
    return K::Reference(key);
}

// The caller owns the returned object and keeps its own hold on `key`, since the constructor takes
// a separate reference. Keys that are neither RSA nor EC give null, not an exception.
CryptKey* CryptKey::CreateKey(EVP_PKEY* key) {
    if (IsKind(key, kRSA))
        return new CryptKeyRSA(key);
    if (IsKind(key, kEC))
        return new CryptKeyEC(key);
    return nullptr;
}

CryptKey* CryptKey::CreateKey(const X509Certificate& cert) {
    if (!cert.GetX509())
        return nullptr;
    // X509_get0_pubkey lends the certificate's key without a new reference, so nothing is freed
    // here.
    return CreateKey(X509_get0_pubkey(cert.GetX509()));
}

// True when the key is in legacy form and its key-object ex-data slot is filled. Provider keys
// have no such structure and give false.
bool CryptKey::IsCardBacked() const {
    return QELCrypt2Privat::KeyObjectOf(m_pKey.get()) != nullptr;
}

void CryptKey::SetCardKeyCopier(CardKeyCopier copier) {
    g_cardKeyCopier.store(copier);
}

CryptKey::CardKeyCopier CryptKey::GetCardKeyCopier() {
    return g_cardKeyCopier.load();
}

// A key of another kind is ignored without an error and m_pKey stays as it was, which in the
// constructors means empty.
void CryptKey::Adopt(EVP_PKEY* key, int kind) {
    if (IsKind(key, kind))
        m_pKey.reset(K::Reference(key));
}

// Unlike Adopt, this drops the held key when `other` has none of the wanted kind.
void CryptKey::AssignFrom(const CryptKey& other, int kind) {
    // The new reference first: `other` may be this object.
    qelssl::Owner<EVP_PKEY> incoming(IsKind(other.m_pKey.get(), kind) ? K::Reference(other.m_pKey.get()) : nullptr);
    m_pSignCallback = other.m_pSignCallback;
    m_pKey = std::move(incoming);
}

int CryptKey::KeyTypeOf(int kind) const {
    // A key held in legacy form (after a callback was installed) is read
    // from its legacy structure.
    const int legacy = QELCrypt2Privat::LegacyKeyType(m_pKey.get(), static_cast<KeyKind>(kind));
    // Only -1 means "not in legacy form". 0 is a real answer, a legacy structure without key
    // values, so the test is `>= 0`.
    return legacy >= 0 ? legacy : K::KeyType(m_pKey.get(), static_cast<KeyKind>(kind));
}

// Releases the key before throwing, so that a caller who catches 107 does not hold a key of the
// wrong kind.
void CryptKey::RequireKind(int kind) {
    if (!IsKind(m_pKey.get(), kind)) {
        FreeKey();
        CryptException::Throw(107, L"");
    }
}

// ---- the two kinds -------------------------------------------------------------------

// The imports of a kind: the base import, then a key of the other kind is
// released and refused.
#define QELCRYPT2_KIND_IMPORTS(Class, kind)                                                   \
    void Class::ImportPEM(const char* pem, const wchar_t* password) {                         \
        CryptKey::ImportPEM(pem, password);                                                   \
        RequireKind(kind);                                                                    \
    }                                                                                         \
    void Class::ImportPEM(const char* pem, const char* password) {                            \
        CryptKey::ImportPEM(pem, password);                                                   \
        RequireKind(kind);                                                                    \
    }                                                                                         \
    void Class::ImportPEM(const unsigned char* data, int size, const wchar_t* password) {     \
        CryptKey::ImportPEM(data, size, password);                                            \
        RequireKind(kind);                                                                    \
    }                                                                                         \
    void Class::ImportPEM(const unsigned char* data, int size, const char* password) {        \
        CryptKey::ImportPEM(data, size, password);                                            \
        RequireKind(kind);                                                                    \
    }                                                                                         \
    void Class::ImportPKCS12(const unsigned char* data, long size, const wchar_t* password) { \
        CryptKey::ImportPKCS12(data, size, password);                                         \
        RequireKind(kind);                                                                    \
    }                                                                                         \
    void Class::ImportPKCS12(const unsigned char* data, long size, const char* password) {    \
        CryptKey::ImportPKCS12(data, size, password);                                         \
        RequireKind(kind);                                                                    \
    }                                                                                         \
    void Class::ImportX509(const X509Certificate& cert, cptKeyType type) {                    \
        CryptKey::ImportX509(cert, type);                                                     \
        RequireKind(kind);                                                                    \
    }

// When CryptKeyRSA reads an EC key from PEM, the base import has already replaced the earlier key.
// RequireKind then releases the EC key and throws 107, and the object ends up empty.
QELCRYPT2_KIND_IMPORTS(CryptKeyRSA, kRSA)
QELCRYPT2_KIND_IMPORTS(CryptKeyEC, kEC)
#undef QELCRYPT2_KIND_IMPORTS

CryptKeyRSA::CryptKeyRSA() = default;

// A key that is not RSA gives an empty object and no exception; callers that need to know must
// check afterwards.
CryptKeyRSA::CryptKeyRSA(EVP_PKEY* key) {
    Adopt(key, kRSA);
}

// The base constructor brings the callback and Adopt the key reference. A signing method installed
// on a legacy key comes along with that key.
CryptKeyRSA::CryptKeyRSA(const CryptKeyRSA& other) : CryptKey(other) {
    Adopt(other.m_pKey.get(), kRSA);
}

CryptKeyRSA& CryptKeyRSA::operator=(const CryptKeyRSA& other) {
    AssignFrom(other, kRSA);
    return *this;
}

CryptKeyRSA::~CryptKeyRSA() {
    FreeKey();
}

// For a key in legacy form the result is 3 with modulus and private exponent, 2 with the exponent
// alone, 1 with the modulus alone and 0 with neither.
int CryptKeyRSA::GetKeyType() const {
    return KeyTypeOf(kRSA);
}

// Values other than the two named ones mean raw RSA, where the data to encrypt must be exactly as
// long as the modulus.
int CryptKeyRSA::GetRSAPadding(cptRSAPaddingType padding) {
    switch (padding) {
    case cptRSAPaddingPKCS1:
        return RSA_PKCS1_PADDING;
    case cptRSAPaddingOAEP:
        return RSA_PKCS1_OAEP_PADDING;
    default:
        return RSA_NO_PADDING;
    }
}

CryptArray CryptKeyRSA::PrivateDecrypt(const qelstd::QELArray<unsigned char>& cipher, cptRSAPaddingType padding) const {
    return PrivateDecrypt(cipher.GetData(), CheckedLength(cipher, kCipherTooLong), padding);
}

// Needs the private exponent or a method that stands in for it. Both decrypt directions fail with
// 190 and differ only in the message.
CryptArray CryptKeyRSA::PrivateDecrypt(const unsigned char* data, int size, cptRSAPaddingType padding) const {
    return Rsa(m_pKey.get(), RsaOperation::PrivateDecrypt, data, size, GetRSAPadding(padding), 190,
               L"CryptKeyRSA - RSA_private_decrypt error");
}

CryptArray CryptKeyRSA::PublicDecrypt(const qelstd::QELArray<unsigned char>& cipher, cptRSAPaddingType padding) const {
    return PublicDecrypt(cipher.GetData(), CheckedLength(cipher, kCipherTooLong), padding);
}

// OpenSSL does not accept OAEP for verify_recover, so that padding ends in 190 here.
CryptArray CryptKeyRSA::PublicDecrypt(const unsigned char* data, int size, cptRSAPaddingType padding) const {
    return Rsa(m_pKey.get(), RsaOperation::PublicDecrypt, data, size, GetRSAPadding(padding), 190,
               L"CryptKeyRSA - RSA_public_decrypt error");
}

qelstd::QELArray<unsigned char> CryptKeyRSA::PublicEncrypt(const qelstd::QELArray<unsigned char>& plain,
                                                           cptRSAPaddingType padding) const {
    return PublicEncrypt(plain.GetData(), CheckedLength(plain, kPlainTooLong), padding);
}

// Padding limits the input: with PKCS#1 v1.5 a 2048-bit key takes at most 256 - 11 = 245 bytes,
// and longer data fails with 189. The cipher text is not secret, so it is returned in an ordinary
// array.
qelstd::QELArray<unsigned char> CryptKeyRSA::PublicEncrypt(const unsigned char* data, int size,
                                                           cptRSAPaddingType padding) const {
    const CryptArray cipher = Rsa(m_pKey.get(), RsaOperation::PublicEncrypt, data, size, GetRSAPadding(padding), 189,
                                  L"CryptKeyRSA - RSA_public_encrypt error");
    return qelstd::QELArray<unsigned char>(cipher.data(), cipher.size());
}

int CryptKeyRSA::GetLength() const {
    return K::RsaLength(m_pKey.get());
}

CryptKeyEC::CryptKeyEC() = default;

// As with RSA, a key of another kind leaves the object empty without an exception.
CryptKeyEC::CryptKeyEC(EVP_PKEY* key) {
    Adopt(key, kEC);
}

CryptKeyEC::CryptKeyEC(const CryptKeyEC& other) : CryptKey(other) {
    Adopt(other.m_pKey.get(), kEC);
}

// Goes through AssignFrom because the base operator would copy the callback but not the key.
CryptKeyEC& CryptKeyEC::operator=(const CryptKeyEC& other) {
    AssignFrom(other, kEC);
    return *this;
}

CryptKeyEC::~CryptKeyEC() {
    FreeKey();
}

// For a key in legacy form the result is 6 with private value and public point, 5 with the private
// value alone, 4 with the point alone and 0 with neither.
int CryptKeyEC::GetKeyType() const {
    return KeyTypeOf(kEC);
}

}  // namespace QELCrypt2Lib
