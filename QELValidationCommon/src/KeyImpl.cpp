/*
 * Reads private keys from PEM text or PKCS12 data and tells which parts a key holds. PemInput or
 * Pkcs12Input checks and wraps the raw input, and the matching Read function consumes that object,
 * even on failure, and returns a key the caller owns. The wide-character variants turn the
 * password into ASCII, call the Ascii variants and wipe their copy. Since OpenSSL reports through
 * an error queue, the readers clear it before they start and then search it to tell a wrong
 * password from other failures.
 */
#include "QELValidationCommon/KeyImpl.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "QELValidationCommon/UtilsImpl.h"
#include "qel_openssl/qel_owners.hpp"

namespace QELValidationPrivat {
namespace KeyImpl {
namespace {

[[noreturn]] void Raise(const KeySpec& spec, int code, const wchar_t* what) {
    const std::wstring message = std::wstring(spec.className) + L" - " + what;
    spec.fail.Raise(code, message.c_str());
}

// A wrong password shows up under several OpenSSL libraries, depending on where decryption or the
// MAC check failed. Reason numbers mean something only together with their library, so both are
// compared.
bool IsWrongPassword(unsigned long e) {
    const int lib = ERR_GET_LIB(e);
    const int reason = ERR_GET_REASON(e);
    return ((lib == ERR_LIB_PROV || lib == ERR_LIB_EVP) && reason == EVP_R_BAD_DECRYPT) ||
           (lib == ERR_LIB_PEM && (reason == PEM_R_BAD_DECRYPT || reason == PEM_R_BAD_PASSWORD_READ)) ||
           (lib == ERR_LIB_PKCS12 &&
            (reason == PKCS12_R_PKCS12_CIPHERFINAL_ERROR || reason == PKCS12_R_MAC_VERIFY_FAILURE));
}

// OpenSSL's pass-phrase callback over the prepared password (`user`, a
// zero-terminated text, or null for none).
int GivePassphrase(char* buffer, int size, int /*rwflag*/, void* user) {
    const auto* pass = static_cast<const char*>(user);
    if (!pass || size < 0)
        return -1;
    const size_t length = std::strlen(pass);
    // A password that does not fit is refused, not cut off. One that fills the buffer exactly is
    // accepted, as the returned length replaces a terminator.
    if (length > static_cast<size_t>(size))
        return -1;
    std::memcpy(buffer, pass, length);
    return static_cast<int>(length);
}

// Wipes a password copy however the scope is left.
struct WipeOnExit {
    std::string& secret;
    ~WipeOnExit() { Wipe(secret); }
};

}  // namespace

void Wipe(std::string& secret) {
    // OPENSSL_cleanse is used because a plain memset on memory about to be dropped may be
    // optimized away. It has to run before clear(), which resets the size.
    if (!secret.empty())
        OPENSSL_cleanse(&secret[0], secret.size());
    secret.clear();
}

// Keeps "no password" apart from "empty password": both return an empty string, but useIt is false
// only for null. Callers pass a null pointer on in the first case and "" in the second.
std::string PreparePassword(const Failure& fail, const wchar_t* password, bool* useIt) {
    *useIt = password != nullptr;
    if (!password || !*password)
        return std::string();
    std::string ascii = UtilsImpl::WideChar2String(password, "ASCII");
    // The input was not empty, so an empty result means that the conversion failed, for example on
    // a character outside ASCII.
    if (ascii.empty())
        fail.Raise(fail.codes->passwordChars);
    return ascii;
}

bool QueueShowsWrongPassword() {
    bool wrong = false;
    unsigned long e;
    // Reads on after a match, so that the queue is empty afterwards.
    while ((e = ERR_get_error()) != 0)
        wrong = wrong || IsWrongPassword(e);
    return wrong;
}

// The BIO reads directly from text without copying it, so text must stay valid until the key has
// been read.
BIO* PemInput(const KeySpec& spec, const char* text) {
    if (!text)
        Raise(spec, spec.fail.codes->badParam, L"pszKey=NULL");
    if (!*text)
        Raise(spec, spec.fail.codes->badParam, L"nKeyLength=0");
    BIO* bio = BIO_new_mem_buf(text, static_cast<int>(std::strlen(text)));
    if (!bio)
        Raise(spec, spec.fail.codes->outOfMemory, L"pBioKey=NULL");
    return bio;
}

EVP_PKEY* ReadPemKey(const KeySpec& spec, BIO* bio, const wchar_t* password) {
    // Takes ownership before PreparePassword, which can raise an error; otherwise the BIO would
    // leak.
    qelssl::Owner<BIO> guard(bio);
    bool usePassword = false;
    std::string pass = PreparePassword(spec.fail, password, &usePassword);
    // Declared after pass, so it is destroyed first and wipes a string that still exists.
    const WipeOnExit wipe{pass};
    return ReadPemKeyAscii(spec, guard.release(), usePassword ? pass.c_str() : nullptr);
}

EVP_PKEY* ReadPemKeyAscii(const KeySpec& spec, BIO* bio, const char* password) {
    qelssl::Owner<BIO> guard(bio);
    // Older entries would otherwise count in the verdict on the password.
    ERR_clear_error();
    // Our own callback, never OpenSSL's default one, which would prompt on
    // the process's terminal: a null password refuses to give one, so an
    // encrypted key fails as a wrong password.
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, GivePassphrase, const_cast<char*>(password));
    if (!key) {
        const bool wrong = QueueShowsWrongPassword();
        spec.fail.Raise(wrong ? spec.fail.codes->wrongPassword : spec.fail.codes->privateKey);
    }
    ERR_clear_error();
    return key;
}

PKCS12* Pkcs12Input(const KeySpec& spec, const unsigned char* data, long size) {
    if (!data)
        Raise(spec, spec.fail.codes->badParam, L"pData=NULL");
    if (size <= 0)
        Raise(spec, spec.fail.codes->badParam, L"nSize<=0");
    // d2i_PKCS12 advances the pointer it is given, hence the copy.
    const unsigned char* p = data;
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, size);
    if (!p12) {
        ERR_clear_error();
        spec.fail.Raise(spec.fail.codes->pkcs12Decode);
    }
    return p12;
}

EVP_PKEY* ReadPkcs12Key(const KeySpec& spec, PKCS12* p12, const wchar_t* password) {
    qelssl::Owner<PKCS12> guard(p12);
    bool usePassword = false;
    std::string pass = PreparePassword(spec.fail, password, &usePassword);
    const WipeOnExit wipe{pass};
    return ReadPkcs12KeyAscii(spec, guard.release(), usePassword ? pass.c_str() : nullptr);
}

EVP_PKEY* ReadPkcs12KeyAscii(const KeySpec& spec, PKCS12* p12, const char* password) {
    qelssl::Owner<PKCS12> guard(p12);
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    ERR_clear_error();
    const int ok = PKCS12_parse(p12, password, &key, &cert, nullptr);
    // Both results get owners before the checks, so each path that raises an error frees them.
    qelssl::Owner<EVP_PKEY> ownedKey(key);
    qelssl::Owner<X509> ownedCert(cert);  // only the key stays
    if (!ok) {
        const bool wrong = QueueShowsWrongPassword();
        spec.fail.Raise(wrong ? spec.fail.codes->wrongPassword : spec.fail.codes->pkcs12Parse);
    }
    // Parsing can succeed on a container that holds no private key, which is reported as a key
    // error and not as a parse error.
    if (!ownedKey)
        spec.fail.Raise(spec.fail.codes->privateKey);
    return ownedKey.release();
}

bool IsKind(const EVP_PKEY* key, KeyKind kind) {
    if (!key)
        return false;
    return EVP_PKEY_get_base_id(key) == (kind == KeyKind::RSA ? EVP_PKEY_RSA : EVP_PKEY_EC);
}

// Returns 1 for the public part, 2 for the private part and 3 for both with RSA, and 4, 5 and 6 in
// the same order with EC. An RSA key with a modulus but no private exponent gives 1. Zero means
// null, a key of the other kind or neither part found.
int KeyType(const EVP_PKEY* key, KeyKind kind) {
    if (!IsKind(key, kind))
        return 0;
    if (kind == KeyKind::RSA) {
        BIGNUM* n = nullptr;
        BIGNUM* d = nullptr;
        const bool hasN = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1 && n;
        const bool hasD = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &d) == 1 && d;
        qelssl::Owner<BIGNUM> modulus(n);
        qelssl::SecretBignum exponent(d);
        // Asking for a part that the key lacks may queue an error, though that is a normal answer
        // here.
        ERR_clear_error();
        return hasN && hasD ? 3 : hasD ? 2 : hasN ? 1 : 0;
    }
    BIGNUM* priv = nullptr;
    size_t pubLength = 0;
    const bool hasPriv = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &priv) == 1 && priv;
    qelssl::SecretBignum privateValue(priv);
    // With a null buffer the call only reports the length, which is enough to know that a public
    // key is there.
    const bool hasPub =
        EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &pubLength) == 1 && pubLength > 0;
    ERR_clear_error();
    return hasPriv && hasPub ? 6 : hasPriv ? 5 : hasPub ? 4 : 0;
}

// Returns the same pointer with its reference count raised, not a copy. The caller must give that
// reference up separately.
EVP_PKEY* Reference(EVP_PKEY* key) {
    if (!key || EVP_PKEY_up_ref(key) != 1)
        return nullptr;
    return key;
}

void Release(EVP_PKEY* key) {
    qelssl::Release(key);
}

}  // namespace KeyImpl
}  // namespace QELValidationPrivat
