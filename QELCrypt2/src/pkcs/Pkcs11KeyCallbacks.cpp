// The signing callbacks of card-backed keys, called by OpenSSL from inside
// its RSA and ECDSA signing. They never let an exception reach OpenSSL: a
// failure is logged, put on OpenSSL's error queue, parked in the key's
// exception store and reported as OpenSSL's failure value.
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <string>

#include "QELCertMgrc/Exceptions.h"
#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/CryptHash.h"
#include "QELCrypt2/Pkcs11Key.h"
#include "internal/RootLogger.h"
#include "QELCrypt2/DigestInfo.h"

namespace QELCrypt2Lib {
namespace {

void LogError(const std::wstring& line) {
    if (QELCrypt2Privat_g_Log)
        QELCrypt2Privat_g_Log->Error(line.c_str());
}

// The crypto library's exception for a card error: a refused PIN
// (CKR_PIN_INCORRECT, CKR_PIN_INVALID, CKR_PIN_LEN_RANGE) 130, a blocked PIN
// 129, a missing token 127, a cancel 128; null for the others, which are
// parked in their own class. A token that left during the function
// (CKR_DEVICE_REMOVED) is a missing token as well: one condition, one
// exception. The missing token keeps the return value's name as its
// message, which tells the two apart.
std::unique_ptr<CryptException> MappedCardFailure(const QELCertMgrc::Exceptions::CardError& error) {
    const unsigned long returnValue = error.GetReturnValue();
    int code = 0;
    switch (returnValue) {
    case 0x01:  // CKR_CANCEL
        code = 128;
        break;
    case 0xA0:  // CKR_PIN_INCORRECT
    case 0xA1:  // CKR_PIN_INVALID
    case 0xA2:  // CKR_PIN_LEN_RANGE
        code = 130;
        break;
    case 0xA4:  // CKR_PIN_LOCKED
        code = 129;
        break;
    case 0x32:  // CKR_DEVICE_REMOVED
    case 0xE0:  // CKR_TOKEN_NOT_PRESENT
        return std::make_unique<CryptException>(127, error.GetErrorMessage().c_str());
    default:
        return nullptr;
    }
    return std::make_unique<CryptException>(code, nullptr);
}

// Inside a catch block of a callback: logs the exception being handled
// with the callback's name, parks it (or the crypto library's exception for
// it) in `store` and puts a queue entry of `library` with reason 0.
void ParkFailure(QELExceptionStore* store, const wchar_t* callback, int library) {
    const std::wstring prefix = std::wstring(callback) + L": ";
    try {
        throw;
    } catch (const QELCertMgrc::Exceptions::CardError& e) {
        LogError(prefix + L"Card exception occurred - ReturnCode:" + std::to_wstring(e.GetReturnValue()) + L" " +
                 e.ToString());
        if (store) {
            if (std::unique_ptr<CryptException> mapped = MappedCardFailure(e))
                store->SetException(*mapped);
            else
                store->SetException(e);
        }
    } catch (const QELCertMgrc::Exceptions::UserCancelled&) {
        LogError(prefix + L"User cancelled exception");
        if (store)
            store->SetException(CryptException(128, nullptr));
    } catch (const qelstd::QELException& e) {
        LogError(prefix + L"An exception occurred - " + e.ToString());
        if (store)
            store->SetException(e);
    } catch (...) {
        LogError(prefix + L"An unknown exception occurred.");
    }
    ERR_raise(library, 0);
}

const wchar_t kRsaCallback[] = L"RSAPrivateEncryptCallback";
const wchar_t kEcCallback[] = L"ECDSASignCallback";

// The hash name of a DER DigestInfo and its digest; false when it is none.
// The name is the crypto library's: hashes other than SHA-1 and SHA-2 throw
// there.
bool ReadDigestInfo(const unsigned char* from, int length, qelstd::QELBasicString<char>& hashName,
                    qelstd::QELArray<unsigned char>& digest) {
    const QELCrypt2Lib::DigestInfoHash* hash =
        QELCrypt2Lib::SplitDigestInfo(from, length > 0 ? static_cast<size_t>(length) : 0, digest);
    if (!hash)
        return false;
    hashName = CryptHash::GetHashAlgorithmName(CryptHash::GetHashAlgorithmByNID(hash->nid));
    return true;
}

}  // namespace

int PKCS11RSAPrivateEncryptCallback(int length, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
    auto* store = static_cast<QELExceptionStore*>(
        RSA_get_ex_data(rsa, CryptKeyRSA::GetExDataIndex(CryptKey::cptExDataExceptionStore)));
    try {
        if (store)
            store->Reset();
        auto* key =
            static_cast<Pkcs11KeyRSA*>(RSA_get_ex_data(rsa, CryptKeyRSA::GetExDataIndex(CryptKey::cptExDataKeyObject)));
        if (!key) {
            LogError(L"RSAPrivateEncryptCallback: Missing Pkcs11KeyRSA context.");
            ERR_raise(ERR_LIB_RSA, RSA_R_MISSING_PRIVATE_KEY);
            return -1;
        }
        qelstd::QELBasicString<char> hashName;
        qelstd::QELArray<unsigned char> data;
        if (padding == RSA_NO_PADDING) {
            // A block that OpenSSL padded itself (RSA-PSS): signed as it is.
            data = qelstd::QELArray<unsigned char>(from, static_cast<size_t>(length));
        } else if (padding == RSA_PKCS1_PADDING || padding == RSA_PKCS1_PSS_PADDING) {
            if (!ReadDigestInfo(from, length, hashName, data)) {
                LogError(L"RSAPrivateEncryptCallback: Error when decoding DigestInfo structure.");
                ERR_raise(ERR_LIB_RSA, RSA_R_UNKNOWN_DIGEST);
                return -1;
            }
        } else {
            LogError(L"RSAPrivateEncryptCallback: Unsupported padding type.");
            ERR_raise(ERR_LIB_RSA, RSA_R_UNKNOWN_PADDING_TYPE);
            return -1;
        }
        CryptArray signature = key->PrivateEncrypt(hashName, data, padding);
        const int expected = RSA_size(rsa);
        if (signature.size() != static_cast<size_t>(expected)) {
            LogError(L"RSAPrivateEncryptCallback: Wrong length of the signature. Expected signature length: " +
                     std::to_wstring(expected) + L" bytes. Real signature length: " +
                     std::to_wstring(signature.size()));
            ERR_raise(ERR_LIB_RSA, RSA_R_WRONG_SIGNATURE_LENGTH);
            return -1;
        }
        std::copy(signature.begin(), signature.end(), to);
        return expected;
    } catch (...) {
        ParkFailure(store, kRsaCallback, ERR_LIB_RSA);
        return -1;
    }
}

ECDSA_SIG* PKCS11ECDSASignCallback(const unsigned char* digest, int digestLength, const BIGNUM* /*kinv*/,
                                   const BIGNUM* /*r*/, EC_KEY* ecKey) {
    auto* store = static_cast<QELExceptionStore*>(
        EC_KEY_get_ex_data(ecKey, CryptKeyEC::GetExDataIndex(CryptKey::cptExDataExceptionStore)));
    try {
        if (store)
            store->Reset();
        auto* key = static_cast<Pkcs11KeyEC*>(
            EC_KEY_get_ex_data(ecKey, CryptKeyEC::GetExDataIndex(CryptKey::cptExDataKeyObject)));
        if (!key) {
            LogError(L"ECDSASignCallback: Missing Pkcs11KeyEC context.");
            ERR_raise(ERR_LIB_EC, EC_R_MISSING_PRIVATE_KEY);
            return nullptr;
        }
        CryptArray signature = key->Sign(
            qelstd::QELArray<unsigned char>(digest, digestLength > 0 ? static_cast<size_t>(digestLength) : 0));
        if (signature.size() % 2 != 0) {
            LogError(L"Signature size is wrong");
            ERR_raise(ERR_LIB_EC, EC_R_BAD_SIGNATURE);
            return nullptr;
        }
        qelssl::Owner<ECDSA_SIG> sig(ECDSA_SIG_new());
        if (!sig) {
            LogError(L"ECDSA_SIG_new failed");
            ERR_raise(ERR_LIB_EC, ERR_R_MALLOC_FAILURE);
            return nullptr;
        }
        const int half = static_cast<int>(signature.size() / 2);
        qelssl::Owner<BIGNUM> r(BN_bin2bn(signature.data(), half, nullptr));
        qelssl::Owner<BIGNUM> s(BN_bin2bn(signature.data() + half, half, nullptr));
        if (!r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) {
            LogError(L"Conversion to BIGNUM failed");
            ERR_raise(ERR_LIB_EC, ERR_R_BN_LIB);
            return nullptr;
        }
        r.release(), s.release();
        return sig.release();
    } catch (...) {
        ParkFailure(store, kEcCallback, ERR_LIB_EC);
        return nullptr;
    }
}

}  // namespace QELCrypt2Lib
