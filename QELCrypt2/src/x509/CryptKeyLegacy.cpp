// The signing hooks of the key classes and their access to OpenSSL's legacy
// key structures (RSA, EC_KEY and their methods, deprecated in OpenSSL 3.0).
//
// OpenSSL 3.0 marks an EVP_PKEY "foreign" when the legacy key put into it
// already carries a method other than OpenSSL's own, and only such a key is
// signed through its method; a provider key never is. So a hook is installed
// by building a fresh legacy key with the key's numbers, setting the method
// on it, and only then putting it into a new EVP_PKEY.
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <mutex>

#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/CryptKey.h"
#include "QELValidationCommon/KeyImpl.h"
#include "x509/KeyLegacy.h"

namespace QELCrypt2Privat {
namespace {

using QELCrypt2Lib::CryptException;
using QELCrypt2Lib::CryptKey;
using QELValidationPrivat::KeyKind;
namespace K = QELValidationPrivat::KeyImpl;

// Guards the one-time creations below. The method copies live until OpenSSL
// shuts down; keys that carry them are signed through them until then.
//
// The owners themselves are never destroyed: OpenSSL's clean-up runs from
// libcrypto's own exit handler, after this library's static objects are
// gone, and must still find them.
std::mutex g_lock;
qelssl::Owner<RSA_METHOD>& g_rsaMethod = *new qelssl::Owner<RSA_METHOD>();
qelssl::Owner<EC_KEY_METHOD>& g_ecMethod = *new qelssl::Owner<EC_KEY_METHOD>();
bool g_cleanupRegistered = false;
int g_rsaIndexes[2] = {-1, -1};
int g_ecIndexes[2] = {-1, -1};

void FreeMethods() {
    const std::lock_guard<std::mutex> hold(g_lock);
    g_rsaMethod.reset();
    g_ecMethod.reset();
}

// Under g_lock.
void RegisterCleanup() {
    if (!g_cleanupRegistered)
        g_cleanupRegistered = OPENSSL_atexit(FreeMethods) == 1;
}

// Under g_lock: the index of `slot` in `indexes`, allocated on first use.
template <class Allocate>
int IndexOf(int (&indexes)[2], CryptKey::cptExDataSlot slot, Allocate allocate) {
    if (slot != CryptKey::cptExDataKeyObject && slot != CryptKey::cptExDataExceptionStore)
        return -1;
    int& index = indexes[slot];
    if (index < 0)
        index = allocate();
    return index;
}

// The legacy structure of a key held in legacy form; null for provider keys.
void* LegacyOf(const EVP_PKEY* key) {
    return key ? EVP_PKEY_get0(key) : nullptr;
}

[[noreturn]] void Refused() {
    ERR_clear_error();
    CryptException::Throw(101, L"");
}

// A legacy RSA with copies of the numbers of `source` (whatever it holds).
qelssl::Owner<RSA> FreshRsa(const RSA* source) {
    const BIGNUM *n = nullptr, *e = nullptr, *d = nullptr;
    const BIGNUM *p = nullptr, *q = nullptr, *dmp1 = nullptr, *dmq1 = nullptr, *iqmp = nullptr;
    RSA_get0_key(source, &n, &e, &d);
    RSA_get0_factors(source, &p, &q);
    RSA_get0_crt_params(source, &dmp1, &dmq1, &iqmp);
    auto copy = [](const BIGNUM* b) {
        qelssl::SecretBignum c(b ? BN_dup(b) : nullptr);
        if (b && !c)
            CryptException::Throw(104, L"");
        return c;
    };
    qelssl::SecretBignum cn = copy(n), ce = copy(e), cd = copy(d);
    qelssl::SecretBignum cp = copy(p), cq = copy(q), cdmp1 = copy(dmp1), cdmq1 = copy(dmq1), ciqmp = copy(iqmp);
    qelssl::Owner<RSA> rsa(RSA_new());
    if (!rsa || RSA_set0_key(rsa.get(), cn.get(), ce.get(), cd.get()) != 1)
        Refused();
    cn.release(), ce.release(), cd.release();
    if (cp && cq) {
        if (RSA_set0_factors(rsa.get(), cp.get(), cq.get()) != 1)
            Refused();
        cp.release(), cq.release();
    }
    if (cdmp1 && cdmq1 && ciqmp) {
        if (RSA_set0_crt_params(rsa.get(), cdmp1.get(), cdmq1.get(), ciqmp.get()) != 1)
            Refused();
        cdmp1.release(), cdmq1.release(), ciqmp.release();
    }
    return rsa;
}

// A legacy EC_KEY with the group, point and private value of `source`.
qelssl::Owner<EC_KEY> FreshEc(const EC_KEY* source) {
    qelssl::Owner<EC_KEY> ec(EC_KEY_new());
    if (!ec || EC_KEY_set_group(ec.get(), EC_KEY_get0_group(source)) != 1)
        Refused();
    if (const EC_POINT* point = EC_KEY_get0_public_key(source))
        if (EC_KEY_set_public_key(ec.get(), point) != 1)
            Refused();
    if (const BIGNUM* priv = EC_KEY_get0_private_key(source))
        if (EC_KEY_set_private_key(ec.get(), priv) != 1)
            Refused();
    EC_KEY_set_enc_flags(ec.get(), EC_KEY_get_enc_flags(source));
    EC_KEY_set_conv_form(ec.get(), EC_KEY_get_conv_form(source));
    return ec;
}

// A new EVP_PKEY around `legacy` (taken over on success).
template <class Legacy, class Assign>
qelssl::Owner<EVP_PKEY> Wrap(qelssl::Owner<Legacy>& legacy, Assign assign) {
    qelssl::Owner<EVP_PKEY> key(EVP_PKEY_new());
    if (!key)
        CryptException::Throw(104, L"");
    if (assign(key.get(), legacy.get()) != 1)
        Refused();
    legacy.release();
    return key;
}

}  // namespace

int LegacyKeyType(const EVP_PKEY* key, KeyKind kind) {
    if (!K::IsKind(key, kind))
        return -1;
    if (kind == KeyKind::RSA) {
        const RSA* rsa = static_cast<const RSA*>(LegacyOf(key));
        if (!rsa)
            return -1;
        const BIGNUM *n = nullptr, *d = nullptr;
        RSA_get0_key(rsa, &n, nullptr, &d);
        return n && d ? 3 : d ? 2 : n ? 1 : 0;
    }
    const EC_KEY* ec = static_cast<const EC_KEY*>(LegacyOf(key));
    if (!ec)
        return -1;
    const bool priv = EC_KEY_get0_private_key(ec) != nullptr;
    const bool pub = EC_KEY_get0_public_key(ec) != nullptr;
    return priv && pub ? 6 : priv ? 5 : pub ? 4 : 0;
}

void* KeyObjectOf(const EVP_PKEY* key) {
    void* legacy = LegacyOf(key);
    if (!legacy)
        return nullptr;
    if (K::IsKind(key, KeyKind::RSA)) {
        const int index = QELCrypt2Lib::CryptKeyRSA::GetExDataIndex(CryptKey::cptExDataKeyObject);
        return index < 0 ? nullptr : RSA_get_ex_data(static_cast<RSA*>(legacy), index);
    }
    if (K::IsKind(key, KeyKind::EC)) {
        const int index = QELCrypt2Lib::CryptKeyEC::GetExDataIndex(CryptKey::cptExDataKeyObject);
        return index < 0 ? nullptr : EC_KEY_get_ex_data(static_cast<EC_KEY*>(legacy), index);
    }
    return nullptr;
}

}  // namespace QELCrypt2Privat

namespace QELCrypt2Lib {

using QELCrypt2Privat::g_lock;

void CryptKeyRSA::SetPrivateEncryptCallback(PrivateEncryptCallback callback) {
    const RSA* current = GetRSA();
    if (!current)
        CryptException::Throw(107, L"");
    auto* legacy = static_cast<RSA*>(QELCrypt2Privat::LegacyOf(m_pKey.get()));
    const RSA_METHOD* method = nullptr;
    {
        const std::lock_guard<std::mutex> hold(g_lock);
        if (!QELCrypt2Privat::g_rsaMethod) {
            const RSA_METHOD* base = RSA_get_method(current);
            QELCrypt2Privat::g_rsaMethod.reset(RSA_meth_dup(base ? base : RSA_get_default_method()));
            if (!QELCrypt2Privat::g_rsaMethod)
                QELCrypt2Privat::Refused();
            QELCrypt2Privat::RegisterCleanup();
        }
        if (RSA_meth_set_priv_enc(QELCrypt2Privat::g_rsaMethod.get(), callback) != 1)
            QELCrypt2Privat::Refused();
        method = QELCrypt2Privat::g_rsaMethod.get();
    }
    // A key that carries the copy already is signed through it as it is.
    if (!legacy || RSA_get_method(legacy) != method) {
        qelssl::Owner<RSA> fresh = QELCrypt2Privat::FreshRsa(current);
        if (RSA_set_method(fresh.get(), method) != 1)
            QELCrypt2Privat::Refused();
        m_pKey = QELCrypt2Privat::Wrap(fresh, [](EVP_PKEY* k, RSA* r) { return EVP_PKEY_assign_RSA(k, r); });
    }
    m_pSignCallback = reinterpret_cast<void (*)()>(callback);
}

RSA* CryptKeyRSA::GetRSA() {
    return const_cast<RSA*>(QELValidationPrivat::KeyImpl::RsaOf(m_pKey.get()));
}

const RSA* CryptKeyRSA::GetRSA() const {
    return QELValidationPrivat::KeyImpl::RsaOf(m_pKey.get());
}

const RSA_METHOD* CryptKeyRSA::GetMethodRSA() const {
    const RSA* rsa = GetRSA();
    return rsa ? RSA_get_method(rsa) : nullptr;
}

int CryptKeyRSA::GetExDataIndex(cptExDataSlot slot) {
    const std::lock_guard<std::mutex> hold(g_lock);
    return QELCrypt2Privat::IndexOf(QELCrypt2Privat::g_rsaIndexes, slot,
                                    [] { return RSA_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr); });
}

void CryptKeyEC::SetECDSASignCallback(ECDSASignCallback callback) {
    const EC_KEY* current = GetKeyEC();
    if (!current)
        CryptException::Throw(107, L"");
    auto* legacy = static_cast<EC_KEY*>(QELCrypt2Privat::LegacyOf(m_pKey.get()));
    const EC_KEY_METHOD* currentMethod = EC_KEY_get_method(current);
    if (!currentMethod)
        currentMethod = EC_KEY_OpenSSL();
    const EC_KEY_METHOD* method = nullptr;
    {
        const std::lock_guard<std::mutex> hold(g_lock);
        if (!QELCrypt2Privat::g_ecMethod) {
            QELCrypt2Privat::g_ecMethod.reset(EC_KEY_METHOD_new(currentMethod));
            if (!QELCrypt2Privat::g_ecMethod)
                QELCrypt2Privat::Refused();
            QELCrypt2Privat::RegisterCleanup();
        }
        // The DER-producing sign and ECDSA_do_sign both end in sign_sig.
        int (*sign)(int, const unsigned char*, int, unsigned char*, unsigned int*, const BIGNUM*, const BIGNUM*,
                    EC_KEY*) = nullptr;
        int (*signSetup)(EC_KEY*, BN_CTX*, BIGNUM**, BIGNUM**) = nullptr;
        EC_KEY_METHOD_get_sign(currentMethod, &sign, &signSetup, nullptr);
        EC_KEY_METHOD_set_sign(QELCrypt2Privat::g_ecMethod.get(), sign, signSetup, callback);
        method = QELCrypt2Privat::g_ecMethod.get();
    }
    if (!legacy || EC_KEY_get_method(legacy) != method) {
        qelssl::Owner<EC_KEY> fresh = QELCrypt2Privat::FreshEc(current);
        if (EC_KEY_set_method(fresh.get(), method) != 1)
            QELCrypt2Privat::Refused();
        m_pKey = QELCrypt2Privat::Wrap(fresh, [](EVP_PKEY* k, EC_KEY* e) { return EVP_PKEY_assign_EC_KEY(k, e); });
    }
    m_pSignCallback = reinterpret_cast<void (*)()>(callback);
}

EC_KEY* CryptKeyEC::GetKeyEC() {
    return const_cast<EC_KEY*>(QELValidationPrivat::KeyImpl::EcKeyOf(m_pKey.get()));
}

const EC_KEY* CryptKeyEC::GetKeyEC() const {
    return QELValidationPrivat::KeyImpl::EcKeyOf(m_pKey.get());
}

const EC_KEY_METHOD* CryptKeyEC::GetKeyMethodEC() const {
    const EC_KEY* ec = GetKeyEC();
    return ec ? EC_KEY_get_method(ec) : nullptr;
}

int CryptKeyEC::GetExDataIndex(cptExDataSlot slot) {
    const std::lock_guard<std::mutex> hold(g_lock);
    return QELCrypt2Privat::IndexOf(QELCrypt2Privat::g_ecIndexes, slot,
                                    [] { return EC_KEY_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr); });
}

}  // namespace QELCrypt2Lib
