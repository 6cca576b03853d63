// The signing bridge between OpenSSL and the card keys; see SigningBridge.h.
#include "internal/SigningBridge.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <string>

#include "QELCrypt2/SignedCms.h"
#include "QELCrypt2/SignerCms.h"
#include "QELLogging/Log.h"
#include "Tolvane/IPrivateKey.h"
#include "Tolvane/OpenSSL_Utils.h"
#include "framework/Trace.h"
#include "qel_openssl/qel_owners.hpp"

namespace TolvanePrivat {

namespace {

using Bytes = qelstd::QELArray<unsigned char>;

// The sign operation of OpenSSL's own RSA EVP method, saved when ours is
// added; set also means "registered".
int (*default_pkey_sign)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t) = nullptr;

// Exceptions must not unwind through OpenSSL's C frames, so a callback leaves its exception here
// for whoever called OpenSSL. Callback and caller run on the same thread, so one slot per thread
// keeps parallel signatures apart.
thread_local std::unique_ptr<qelstd::QELException> g_parked;

// The pointer is borrowed: the ex-data index has no free function, so OpenSSL never deletes the
// IPrivateKey, which must outlive its use through the RSA. Null (no RSA, or nothing stored) marks
// a software key.
TolvaneLib::IPrivateKey* KeyOf(const RSA* rsa) {
    return rsa ? static_cast<TolvaneLib::IPrivateKey*>(RSA_get_ex_data(rsa, KeyExDataIndexRSA())) : nullptr;
}

// Only records the failure; the callback still has to return its own failure value. ERR_raise
// notes this function as the place of every error, so the log line is what tells the checks apart.
void Fail(int library, int reason, const std::wstring& line) {
    Log::Error() << line;
    ERR_raise(library, reason);
}

// Inside a catch block of a callback: the line with the callback's prefix
// (empty for the EC callback, whose lines carry none), the exception parked.
void ParkFailure(const wchar_t* prefix, int library) {
    // Rethrowing lets one function sort the exceptions of all three callbacks. With no exception
    // being handled, this throw would end the process.
    try {
        throw;
    } catch (const qelstd::QELException& e) {
        // The handled exception ends with the callback's catch block, so a copy is kept.
        g_parked.reset(e.Clone());
        Fail(library, ERR_R_INTERNAL_ERROR, std::wstring(prefix) + L"An exception occurred - " + e.ToString().c_str());
    } catch (...) {
        // An exception of another type cannot be cloned. Emptying the slot keeps an older one from
        // being reported as the reason.
        g_parked.reset();
        Fail(library, ERR_R_INTERNAL_ERROR, std::wstring(prefix) + L"An unknown exception occurred.");
    }
}

}  // namespace

int KeyExDataIndexRSA() {
    // The static is initialised once, even when threads race to the first call. A second index
    // would find nothing stored under the first.
    static const int index = RSA_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int KeyExDataIndexEC() {
    static const int index = EC_KEY_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

void ClearParkedFailure() {
    g_parked.reset();
}

std::unique_ptr<qelstd::QELException> TakeParkedFailure() {
    // Moving out leaves the slot null, so a second call returns null.
    return std::move(g_parked);
}

qelstd::QELArray<unsigned char> SignCms(const QELCrypt2Lib::SignerCms& signer,
                                        const qelstd::QELArray<unsigned char>& content) {
    QELCrypt2Lib::SignedCms cms;
    cms.SetDetached(false);
    cms.m_aContent = content;
    // Checks that fail through Fail alone leave the slot untouched, so an exception left from an
    // earlier signature would otherwise be thrown as the reason for this one.
    ClearParkedFailure();
    try {
        cms.Sign(signer, QELCrypt2Lib::SignedCms::cptCmsTypeCms, false);
    } catch (...) {
        if (const std::unique_ptr<qelstd::QELException> parked = TakeParkedFailure())
            parked->ReThrow();
        throw;
    }
    return cms.Encode();
}

// Returns 1 with the signature, 0 for an empty answer and -1 for a refusal or exception. A card
// key's PSS request must pass every check below first, because SignData is told just a hash name,
// a padding and the digest: any other parameter would be lost silently.
int pkey_rsa_sign(EVP_PKEY_CTX* context, unsigned char* signature, size_t* signatureLength, const unsigned char* tbs,
                  size_t tbsLength) {
    const wchar_t kPrefix[] = L"pkey_rsa_sign: ";
    try {
        const RSA* rsa = EVP_PKEY_get0_RSA(EVP_PKEY_CTX_get0_pkey(context));
        TolvaneLib::IPrivateKey* key = KeyOf(rsa);
        int padding = 0;
        if (EVP_PKEY_CTX_get_rsa_padding(context, &padding) <= 0) {
            Fail(ERR_LIB_RSA, RSA_R_UNKNOWN_PADDING_TYPE, L"EVP_PKEY_CTX_get_rsa_padding returns 0!");
            return -1;
        }
        // For a card key with PKCS#1 v1.5, OpenSSL's own sign builds the DigestInfo and calls the
        // RSA method's private encrypt, which is where RSAPrivateEncryptCallback takes over.
        if (!key || padding == RSA_PKCS1_PADDING) {
            Log::Debug() << L"Calling default_pkey_sign because: "
                         << (key ? L"padding == RSA_PKCS1_PADDING" : L"privKeyPtr == NULL");
            return default_pkey_sign(context, signature, signatureLength, tbs, tbsLength);
        }
        if (padding != RSA_PKCS1_PSS_PADDING) {
            Fail(ERR_LIB_RSA, RSA_R_UNKNOWN_PADDING_TYPE, L"Wrong padding " + std::to_wstring(padding));
            return -1;
        }
        const EVP_MD* md = nullptr;
        if (EVP_PKEY_CTX_get_signature_md(context, &md) <= 0 || !md) {
            Fail(ERR_LIB_RSA, RSA_R_UNKNOWN_DIGEST,
                 L"pkey_rsa_sign: could not determine the signature digest algorithm");
            return -1;
        }
        // The input is already the digest, not the message: with SHA-256 it must be exactly 32
        // bytes.
        if (tbsLength != static_cast<size_t>(EVP_MD_get_size(md))) {
            Fail(ERR_LIB_RSA, RSA_R_INVALID_DIGEST_LENGTH, L"pkey_rsa_sign: invalid digest length");
            return -1;
        }
        const TolvaneLib::HashID& hash = TolvaneLib::HashID::GetByNid(EVP_MD_get_type(md));
        const EVP_MD* mgf1 = nullptr;
        // SignData takes a single hash name, so a separate MGF1 digest could not be passed on.
        // SHA-256 with MGF1 over SHA-1, for example, is refused here.
        if (EVP_PKEY_CTX_get_rsa_mgf1_md(context, &mgf1) <= 0 || !mgf1 ||
            EVP_MD_get_type(mgf1) != EVP_MD_get_type(md)) {
            Fail(ERR_LIB_RSA, RSA_R_UNSUPPORTED_MASK_ALGORITHM,
                 L"pkey_rsa_sign: Unknown MGF1 digest type or does not match the signature digest type.");
            return -1;
        }
        int salt = RSA_PSS_SALTLEN_DIGEST;
        if (EVP_PKEY_CTX_get_rsa_pss_saltlen(context, &salt) <= 0) {
            Log::Warning() << L"pkey_rsa_sign: unable to get the salt length from context. Using the default value.";
            salt = RSA_PSS_SALTLEN_DIGEST;
        }
        // Compares the setting, not the resulting length: only -1 passes. With SHA-256 an explicit
        // 32 is refused too, though it means the same number of bytes.
        if (salt != RSA_PSS_SALTLEN_DIGEST) {
            Fail(ERR_LIB_RSA, RSA_R_INVALID_SALT_LENGTH,
                 L"pkey_rsa_sign: invalid salt length! we are using saltlen=hashlen! => openssl "
                 L"EVP_PKEY_CTX_set_rsa_pss_saltlen(-1)");
            return -1;
        }
        Log::Debug() << L"pkey_rsa_sign: calling SignData with alg = " << hash.name << L" and padding = " << 6;
        Bytes result;
        key->SignData(hash.name, RSA_PKCS1_PSS_PADDING, Bytes(tbs, tbsLength), result);
        // OpenSSL guarantees room for the modulus length (automatic argument
        // length): a longer answer cannot be a signature of this key.
        if (result.GetSize() > static_cast<size_t>(RSA_size(rsa))) {
            Fail(ERR_LIB_RSA, RSA_R_WRONG_SIGNATURE_LENGTH,
                 L"pkey_rsa_sign: Wrong length of the signature. Expected signature length: " +
                     std::to_wstring(RSA_size(rsa)) + L" bytes. Real signature length: " +
                     std::to_wstring(result.GetSize()));
            return -1;
        }
        *signatureLength = result.GetSize();
        // Without a buffer only the length is reported.
        if (signature && result.GetSize() > 0)
            std::copy(result.Begin(), result.End(), signature);
        return result.GetSize() != 0 ? 1 : 0;
    } catch (...) {
        ParkFailure(kPrefix, ERR_LIB_RSA);
        return -1;
    }
}

// OpenSSL passes a DER DigestInfo, but SignData wants the hash name and the bare digest, so the
// structure is taken apart first. For SHA-256, 51 bytes come in: a 19-byte prefix naming the hash,
// then the 32 bytes that go to the key.
int RSAPrivateEncryptCallback(int length, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
    const wchar_t kPrefix[] = L"RSAPrivateEncryptCallback: ";
    try {
        const int expected = RSA_size(rsa);
        TolvaneLib::IPrivateKey* key = KeyOf(rsa);
        if (!key) {
            Fail(ERR_LIB_RSA, RSA_R_MISSING_PRIVATE_KEY, L"RSAPrivateEncryptCallback: Missing IPrivateKey context.");
            return -1;
        }
        if (padding != RSA_PKCS1_PADDING) {
            Fail(ERR_LIB_RSA, RSA_R_UNKNOWN_PADDING_TYPE, L"RSAPrivateEncryptCallback: Unsupported padding type.");
            return -1;
        }
        const unsigned char* cursor = from;
        qelssl::Owner<X509_SIG> digestInfo(length > 0 ? d2i_X509_SIG(nullptr, &cursor, length) : nullptr);
        // Decoding moves the cursor past what it read; stopping short of the end means trailing
        // bytes, which are refused.
        if (!digestInfo || cursor != from + length) {
            Fail(ERR_LIB_RSA, RSA_R_UNKNOWN_DIGEST,
                 L"RSAPrivateEncryptCallback: Error when decoding DigestInfo structure.");
            return -1;
        }
        const X509_ALGOR* algorithm = nullptr;
        const ASN1_OCTET_STRING* digest = nullptr;
        // Algorithm and digest point into digestInfo, which has to live until SignData has its
        // copy of the digest bytes.
        X509_SIG_get0(digestInfo.get(), &algorithm, &digest);
        const ASN1_OBJECT* oid = nullptr;
        X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
        const TolvaneLib::HashID& hash = TolvaneLib::HashID::GetByNid(OBJ_obj2nid(oid));
        Bytes result;
        key->SignData(hash.name, RSA_PKCS1_PADDING,
                      Bytes(ASN1_STRING_get0_data(digest), static_cast<size_t>(ASN1_STRING_length(digest))), result);
        // The length must match exactly, since the return value is the signature's length: a
        // 2048-bit key has to give 256 bytes. A longer answer would also overrun the output
        // buffer.
        if (result.GetSize() != static_cast<size_t>(expected)) {
            Fail(ERR_LIB_RSA, RSA_R_WRONG_SIGNATURE_LENGTH,
                 L"RSAPrivateEncryptCallback: Wrong length of the signature. Expected signature length: " +
                     std::to_wstring(expected) + L" bytes. Real signature length: " +
                     std::to_wstring(result.GetSize()));
            return -1;
        }
        std::copy(result.Begin(), result.End(), to);
        return expected;
    } catch (...) {
        ParkFailure(kPrefix, ERR_LIB_RSA);
        return -1;
    }
}

// Turns the key's raw answer, r followed by s in equal halves, into an ECDSA_SIG that the caller
// owns. For P-256, 64 bytes split into 32 and 32. The two unnamed numbers are OpenSSL's
// precomputed nonce values, unused because the key makes the whole signature.
ECDSA_SIG* ECDSASignCallback(const unsigned char* digest, int digestLength, const BIGNUM*, const BIGNUM*,
                             EC_KEY* ecKey) {
    try {
        auto scope = TraceScope(__FILE__, __LINE__, "ECDSASignCallback");
        auto* key =
            ecKey ? static_cast<TolvaneLib::IPrivateKey*>(EC_KEY_get_ex_data(ecKey, KeyExDataIndexEC())) : nullptr;
        if (!key) {
            Fail(ERR_LIB_EC, EC_R_MISSING_PRIVATE_KEY, L"ECDSASignCallback: Missing IPrivateKey context.");
            return nullptr;
        }
        Bytes result;
        // A negative length becomes 0, since the cast would turn it into a huge size.
        key->SignData("", -1, Bytes(digest, digestLength > 0 ? static_cast<size_t>(digestLength) : 0), result);
        if (result.GetSize() % 2 != 0) {
            Fail(ERR_LIB_EC, EC_R_BAD_SIGNATURE, L"Signature size is wrong");
            return nullptr;
        }
        qelssl::Owner<ECDSA_SIG> signature(ECDSA_SIG_new());
        if (!signature) {
            Fail(ERR_LIB_EC, ERR_R_MALLOC_FAILURE, L"ECDSA_SIG_new failed");
            return nullptr;
        }
        const int half = static_cast<int>(result.GetSize() / 2);
        qelssl::Owner<BIGNUM> r(BN_bin2bn(result.GetData(), half, nullptr));
        qelssl::Owner<BIGNUM> s(BN_bin2bn(result.GetData() + half, half, nullptr));
        if (!r || !s || ECDSA_SIG_set0(signature.get(), r.get(), s.get()) != 1) {
            Fail(ERR_LIB_EC, ERR_R_BN_LIB, L"Conversion to BIGNUM failed");
            return nullptr;
        }
        // After a successful ECDSA_SIG_set0 the signature owns both numbers; keeping them in their
        // owners would free them twice. On failure the owners still free them.
        r.release(), s.release();
        return signature.release();
    } catch (...) {
        ParkFailure(L"", ERR_LIB_EC);
        return nullptr;
    }
}

}  // namespace TolvanePrivat

namespace TolvaneLib {

int openssl_register_pkey_meths() {
    using TolvanePrivat::default_pkey_sign;
    // Must come before the lookup: EVP_PKEY_meth_find prefers added methods, so a second run would
    // save pkey_rsa_sign as the default and make it call itself without end.
    if (default_pkey_sign)
        return 1;
    const EVP_PKEY_METHOD* builtIn = EVP_PKEY_meth_find(EVP_PKEY_RSA);
    if (!builtIn)
        return 0;
    // With this flag OpenSSL answers a length query itself and checks the buffer against the key
    // size, so asking for the size does not start a card signature.
    EVP_PKEY_METHOD* method = EVP_PKEY_meth_new(EVP_PKEY_RSA, EVP_PKEY_FLAG_AUTOARGLEN);
    if (!method)
        return 0;
    // Everything but sign stays as OpenSSL has it, including the sign initialisation set again
    // below.
    EVP_PKEY_meth_copy(method, builtIn);
    int (*signInit)(EVP_PKEY_CTX*) = nullptr;
    int (*sign)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t) = nullptr;
    EVP_PKEY_meth_get_sign(builtIn, &signInit, &sign);
    EVP_PKEY_meth_set_sign(method, signInit, TolvanePrivat::pkey_rsa_sign);
    // OpenSSL takes ownership only when adding succeeds, so the method is freed here in the other
    // cases.
    if (!sign || EVP_PKEY_meth_add0(method) != 1) {
        EVP_PKEY_meth_free(method);
        return 0;
    }
    default_pkey_sign = sign;
    return 1;
}

}  // namespace TolvaneLib
