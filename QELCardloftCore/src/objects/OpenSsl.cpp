// The card core's OpenSSL helper. Card keys are raw big-endian numbers and
// points, which the legacy RSA and EC_KEY objects take most directly; those
// calls are deprecated in OpenSSL 3.0, so this source switches the
// deprecation warnings off. Inside the class the static members RSA_free
// and RSA_verify hide OpenSSL's functions of those names, which are called
// as ::RSA_verify and so on.
#include "QELCardloftCore/OpenSsl.h"

#include <openssl/asn1t.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "QELCardloftCore/Hash.h"
#include "QELCardloftCore/Log.h"
#include "qel_openssl/qel_init.h"
#include "qel_openssl/qel_owners.hpp"
#include "qel_openssl/qel_x509ext_methods.h"

// SEQUENCE OF INTEGER. A stack of n and e encodes exactly as a PKCS#1
// RSAPublicKey. The names lie in OpenSSL's prefix but OpenSSL 3.0 defines
// none of them; they stay out of the library's export list.
typedef STACK_OF(ASN1_INTEGER) ASN1_INTEGER_STACK;
// These macros generate i2d_ASN1_INTEGER_STACK, which RsaPublicKeyDer calls. SEQUENCE OF keeps the
// push order, so n is encoded before e; SET OF would sort the elements in DER.
DECLARE_ASN1_ITEM(ASN1_INTEGER_STACK)
DECLARE_ASN1_ENCODE_FUNCTIONS_only(ASN1_INTEGER_STACK, ASN1_INTEGER_STACK)
ASN1_ITEM_TEMPLATE(ASN1_INTEGER_STACK) = ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SEQUENCE_OF, 0, ASN1_INTEGER_STACK,
                                                               ASN1_INTEGER) ASN1_ITEM_TEMPLATE_END(ASN1_INTEGER_STACK)
IMPLEMENT_ASN1_ENCODE_FUNCTIONS_fname(ASN1_INTEGER_STACK, ASN1_INTEGER_STACK, ASN1_INTEGER_STACK)

    namespace Cardloft::Core {
    namespace {

    // Reads big-endian bytes, so leading zeros do not change the value. The length must fit an
    // int, and length 0 gives the number zero rather than null.
    qelssl::Owner<BIGNUM> Number(const unsigned char* bytes, unsigned int length) {
        return qelssl::Owner<BIGNUM>(BN_bin2bn(bytes, static_cast<int>(length), nullptr));
    }

    // The digest is copied out while sha1 still lives. If it does not fit the identifier, nothing
    // is written and the result is false.
    bool Sha1Into(const unsigned char* data, size_t length, tKeyIdentifier* identifier) {
        HashSha1 sha1;
        sha1.Update(data, static_cast<unsigned int>(length));
        const unsigned char* digest = sha1.GetHash();
        if (sha1.GetSize() > sizeof identifier->m_data)
            return false;
        std::memcpy(identifier->m_data, digest, sha1.GetSize());
        identifier->m_length = sha1.GetSize();
        return true;
    }

    // The DER of SEQUENCE { INTEGER n, INTEGER e }; empty on failure.
    std::vector<unsigned char> RsaPublicKeyDer(const unsigned char* modulus, unsigned int modulusLength,
                                               const unsigned char* exponent, unsigned int exponentLength) {
        qelssl::Owner<STACK_OF(ASN1_INTEGER)> stack(sk_ASN1_INTEGER_new_null());
        if (!stack)
            return {};
        // Modulus first, then exponent: swapping the pairs would change the DER and with it each
        // key identifier.
        for (const auto& [bytes, length] : {std::pair{modulus, modulusLength}, std::pair{exponent, exponentLength}}) {
            const qelssl::Owner<BIGNUM> number = Number(bytes, length);
            if (!number)
                return {};
            // The encoder adds a 00 byte when the top bit is set, so that the INTEGER stays
            // positive: 80 is encoded as 02 02 00 80, while 65537 becomes 02 03 01 00 01.
            qelssl::Owner<ASN1_INTEGER> integer(BN_to_ASN1_INTEGER(number.get(), nullptr));
            if (!integer || sk_ASN1_INTEGER_push(stack.get(), integer.get()) <= 0)
                return {};
            // The stack owns the integer once the push has succeeded; keeping it here as well
            // would free it twice.
            integer.release();
        }
        // A first call with a null target only measures the encoding, so the vector can be sized
        // exactly.
        const int size = i2d_ASN1_INTEGER_STACK(stack.get(), nullptr);
        if (size <= 0)
            return {};
        std::vector<unsigned char> der(static_cast<size_t>(size));
        // i2d moves the pointer it is given past the written bytes, hence a separate variable.
        unsigned char* out = der.data();
        if (i2d_ASN1_INTEGER_STACK(stack.get(), &out) != size)
            return {};
        return der;
    }

    }  // namespace

    // Starts the crypto library before the extension methods are added; the result is that of the
    // second call.
    int OpenSsl::Init() {
        QEL_OpenSSL_Crypto_Startup();
        return QEL_X509Ext_AddAll();
    }

    // Formats the local time and returns the caller's buffer in each case, so a null buffer comes
    // back as null.
    char* OpenSsl::GetTimestamp(char* buffer, size_t size, const char* format) {
        if (buffer == nullptr || size == 0 || format == nullptr)
            return buffer;
        const time_t now = time(nullptr);
        struct tm local {};
        // strftime returns 0 when the text and its terminator do not fit, and the buffer's content
        // is then undefined, so it is made an empty string. For example, %H:%M needs 6 bytes and
        // gives an empty string with size 5.
        if (localtime_r(&now, &local) == nullptr || strftime(buffer, size, format, &local) == 0)
            buffer[0] = '\0';
        return buffer;
    }

    // The Owner frees the key as it goes out of scope. A plain RSA_free(rsa) here would name this
    // member and call itself without end.
    void OpenSsl::RSA_free(RSA * rsa) {
        qelssl::Owner<RSA> owned(rsa);
    }

    // Builds a key with n and e only; the null third argument means no private exponent. The
    // caller owns the result and hands it back through RSA_free.
    RSA* OpenSsl::MakeRSAPublicKey(const unsigned char* modulus, unsigned int modulusLength,
                                   const unsigned char* exponent, unsigned int exponentLength) {
        if (modulus == nullptr || modulusLength == 0 || exponent == nullptr || exponentLength == 0)
            return nullptr;
        qelssl::Owner<BIGNUM> n = Number(modulus, modulusLength);
        qelssl::Owner<BIGNUM> e = Number(exponent, exponentLength);
        qelssl::Owner<RSA> rsa(RSA_new());
        if (!n || !e || !rsa || RSA_set0_key(rsa.get(), n.get(), e.get(), nullptr) != 1)
            return nullptr;
        // RSA_set0_key has taken both numbers over, so their owners must let go before they are
        // destroyed.
        n.release();
        e.release();
        return rsa.release();
    }

    // The return value says whether the check could be run, and *result whether the signature
    // matches. Callers need both, as *result is not written when 0 is returned.
    int OpenSsl::RSA_verify(Hash * hash, const unsigned char* signature, unsigned int signatureLength, RSA* rsa,
                            int* result) {
        if (hash == nullptr || signature == nullptr || signatureLength == 0 || rsa == nullptr || result == nullptr)
            return 0;
        // An RSA signature is exactly as long as the modulus, for example 256 bytes for a 2048-bit
        // key.
        if (static_cast<int>(signatureLength) != RSA_size(rsa))
            return 0;
        const unsigned char* digest = hash->GetHash();
        *result = ::RSA_verify(hash->GetTypeNID(), digest, hash->GetSize(), signature, signatureLength, rsa);
        return 1;
    }

    // Compares the content of the signature with data byte for byte, without a hash or a
    // DigestInfo around it. The return value and *result work as in the other overload.
    int OpenSsl::RSA_verify(const unsigned char* data, unsigned int dataLength, const unsigned char* signature,
                            unsigned int signatureLength, RSA* rsa, int* result) {
        if (data == nullptr || dataLength == 0 || signature == nullptr || signatureLength == 0 || rsa == nullptr ||
            result == nullptr)
            return 0;
        const int size = RSA_size(rsa);
        if (static_cast<int>(signatureLength) != size)
            return 0;
        // The unpadded content is shorter than the modulus, so a buffer of that size is large
        // enough.
        std::vector<unsigned char> opened(static_cast<size_t>(size));
        // A failure gives -1, which is why the sign is tested before the cast to unsigned. The
        // lengths must agree before memcmp runs, or it could compare bytes that were not
        // recovered.
        const int length =
            RSA_public_decrypt(static_cast<int>(signatureLength), signature, opened.data(), rsa, RSA_PKCS1_PADDING);
        *result = length >= 0 && static_cast<unsigned int>(length) == dataLength &&
                  std::memcmp(opened.data(), data, dataLength) == 0;
        return 1;
    }

    // Takes X and Y back to back without a leading format byte. For secp384r1 that is 96 bytes,
    // split 48 and 48; with the 04 prefix it would be 97, which the odd-length test refuses. The
    // caller frees the key with ECC_free.
    EC_KEY* OpenSsl::MakeECCPublicKey(int curveNid, const unsigned char* point, unsigned int pointLength) {
        // X and Y are halves of equal length.
        if (point == nullptr || pointLength == 0 || pointLength % 2 != 0)
            return nullptr;
        qelssl::Owner<EC_KEY> key(EC_KEY_new_by_curve_name(curveNid));
        const unsigned int half = pointLength / 2;
        qelssl::Owner<BIGNUM> x = Number(point, half);
        qelssl::Owner<BIGNUM> y = Number(point + half, half);
        // Checks that the point lies on the curve.
        if (!key || !x || !y || EC_KEY_set_public_key_affine_coordinates(key.get(), x.get(), y.get()) != 1)
            return nullptr;
        return key.release();
    }

    // Sets the private number only; no public point is derived. The caller frees the key with
    // ECC_free.
    EC_KEY* OpenSsl::MakeECCPrivateKey(int curveNid, const unsigned char* d, unsigned int dLength) {
        if (d == nullptr || dLength == 0)
            return nullptr;
        qelssl::Owner<EC_KEY> key(EC_KEY_new_by_curve_name(curveNid));
        // EC_KEY_set_private_key copies the number, so value keeps its ownership and is not
        // released as in the set0 calls. Secure allocation uses OpenSSL's secure heap where one
        // has been set up.
        qelssl::Owner<BIGNUM> value(BN_secure_new());
        if (!key || !value || BN_bin2bn(d, static_cast<int>(dLength), value.get()) == nullptr ||
            EC_KEY_set_private_key(key.get(), value.get()) != 1)
            return nullptr;
        return key.release();
    }

    void OpenSsl::ECC_free(EC_KEY * key) {
        qelssl::Owner<EC_KEY> owned(key);
    }

    // Only hash is tested here because it is used here; the overload below checks the other
    // arguments.
    int OpenSsl::ECC_verify(Hash * hash, const unsigned char* signature, unsigned int signatureLength, EC_KEY* key,
                            int* result) {
        if (hash == nullptr)
            return 0;
        const unsigned char* digest = hash->GetHash();
        return ECC_verify(digest, hash->GetSize(), signature, signatureLength, key, result);
    }

    // Expects the raw signature, r followed by s, not the DER form. A 96-byte signature gives 48
    // bytes for each. *result takes the value of ECDSA_do_verify unchanged: 1 for a match, 0 for a
    // mismatch, -1 for an error.
    int OpenSsl::ECC_verify(const unsigned char* digest, unsigned int digestLength, const unsigned char* signature,
                            unsigned int signatureLength, EC_KEY* key, int* result) {
        if (digest == nullptr || digestLength == 0 || signature == nullptr || signatureLength == 0 || key == nullptr ||
            result == nullptr)
            return 0;
        const unsigned int half = signatureLength / 2;
        qelssl::Owner<ECDSA_SIG> sig(MakeECDSASig(signature, half, signature + half, signatureLength - half));
        if (!sig)
            return 0;
        *result = ECDSA_do_verify(digest, static_cast<int>(digestLength), sig.get(), key);
        return 1;
    }

    // The numbers pass to the signature object only when ECDSA_SIG_set0 succeeds; until then their
    // owners free them on the early return. The caller owns the result.
    ECDSA_SIG* OpenSsl::MakeECDSASig(const unsigned char* r, unsigned int rLength, const unsigned char* s,
                                     unsigned int sLength) {
        if (r == nullptr || rLength == 0 || s == nullptr || sLength == 0)
            return nullptr;
        qelssl::Owner<BIGNUM> rNumber = Number(r, rLength);
        qelssl::Owner<BIGNUM> sNumber = Number(s, sLength);
        qelssl::Owner<ECDSA_SIG> sig(ECDSA_SIG_new());
        if (!rNumber || !sNumber || !sig || ECDSA_SIG_set0(sig.get(), rNumber.get(), sNumber.get()) != 1)
            return nullptr;
        rNumber.release();
        sNumber.release();
        return sig.release();
    }

    // Returns 1 for equal names, the reverse of X509_NAME_cmp, and 0 for different or missing
    // ones. A nonzero flag picks the issuer name: flags 1 and 0 test whether b's subject is a's
    // issuer.
    int OpenSsl::X509CmpNames(X509 * a, int aIssuer, X509* b, int bIssuer) {
        if (a == nullptr || b == nullptr)
            return 0;
        const X509_NAME* aName = aIssuer ? X509_get_issuer_name(a) : X509_get_subject_name(a);
        const X509_NAME* bName = bIssuer ? X509_get_issuer_name(b) : X509_get_subject_name(b);
        if (aName == nullptr || bName == nullptr)
            return 0;
        return X509_NAME_cmp(aName, bName) == 0 ? 1 : 0;
    }

    // Checks the signature alone, not names, validity dates or a chain. An error from X509_verify
    // is reported as 0, just like a mismatch.
    int OpenSsl::X509Verify(X509 * certificate, X509 * issuer) {
        if (certificate == nullptr || issuer == nullptr)
            return 0;
        // Borrowed from the issuer certificate, so it must not be freed.
        EVP_PKEY* key = X509_get0_pubkey(issuer);
        return key != nullptr && X509_verify(certificate, key) == 1 ? 1 : 0;
    }

    namespace {

    // A missing extension arrives as a null value and gives 0. The length must lie between 1 and
    // the size of m_data, and the identifier stays untouched on failure.
    int CopyIdentifier(const ASN1_OCTET_STRING* value, tKeyIdentifier* identifier) {
        if (value == nullptr || identifier == nullptr)
            return 0;
        const int length = ASN1_STRING_length(value);
        if (length < 1 || length > static_cast<int>(sizeof identifier->m_data))
            return 0;
        std::memcpy(identifier->m_data, ASN1_STRING_get0_data(value), static_cast<size_t>(length));
        identifier->m_length = static_cast<uint32_t>(length);
        return 1;
    }

    }  // namespace

    int OpenSsl::GetSubjectKeyIdentifier(X509 * certificate, tKeyIdentifier * identifier) {
        if (certificate == nullptr)
            return 0;
        return CopyIdentifier(X509_get0_subject_key_id(certificate), identifier);
    }

    // The extension may name the issuer by name and serial number alone; there is then no key
    // identifier and the result is 0.
    int OpenSsl::GetAuthKeyIdentifier(X509 * certificate, tKeyIdentifier * identifier) {
        if (certificate == nullptr)
            return 0;
        return CopyIdentifier(X509_get0_authority_key_id(certificate), identifier);
    }

    // Matches certificates by key identifier, for example a's authority identifier against b's
    // subject identifier with flags 1 and 0. A result of 0 may mean that they differ or that one
    // is absent.
    int OpenSsl::CmpKeyIdentifier(X509 * a, int aAuthority, X509* b, int bAuthority) {
        tKeyIdentifier aId{}, bId{};
        const int aFound = aAuthority ? GetAuthKeyIdentifier(a, &aId) : GetSubjectKeyIdentifier(a, &aId);
        const int bFound = bAuthority ? GetAuthKeyIdentifier(b, &bId) : GetSubjectKeyIdentifier(b, &bId);
        // Lengths are compared first, since memcmp uses a's length for both buffers.
        if (!aFound || !bFound || aId.m_length != bId.m_length)
            return 0;
        return std::memcmp(aId.m_data, bId.m_data, aId.m_length) == 0 ? 1 : 0;
    }

    // The identifier is the SHA-1 of the DER-encoded public key, so it can be matched with
    // certificates that derive theirs the same way.
    int OpenSsl::GetRSAKeyIdentifier(const unsigned char* modulus, unsigned int modulusLength,
                                     const unsigned char* exponent, unsigned int exponentLength,
                                     tKeyIdentifier* identifier) {
        gLog.Info("OpenSsl::GetRSAKeyIdentifier(0x%p, %d, 0x%p, %d, 0x%p)", static_cast<const void*>(modulus),
                  static_cast<int>(modulusLength), static_cast<const void*>(exponent), static_cast<int>(exponentLength),
                  static_cast<void*>(identifier));
        int result = 0;
        if (modulus != nullptr && modulusLength != 0 && exponent != nullptr && exponentLength != 0 &&
            identifier != nullptr) {
            const std::vector<unsigned char> der = RsaPublicKeyDer(modulus, modulusLength, exponent, exponentLength);
            // The result is built in a local, so the caller's identifier changes only on success.
            tKeyIdentifier computed{};
            if (!der.empty() && Sha1Into(der.data(), der.size(), &computed)) {
                *identifier = computed;
                result = 1;
            }
        }
        gLog.Write(result ? LogInfo : LogError, "OpenSsl::GetRSAKeyIdentifier() => %d", result);
        return result;
    }

    // Expects X and Y without the format byte and hashes them with 04 put in front: a 96-byte
    // point is hashed as 97 bytes. Passing a point that already has the prefix would give another
    // identifier.
    int OpenSsl::GetECCKeyIdentifier(const unsigned char* point, unsigned int pointLength, tKeyIdentifier* identifier) {
        gLog.Info("OpenSsl::GetECCKeyIdentifier(0x%p, %d)", static_cast<const void*>(point),
                  static_cast<int>(pointLength));
        int result = 0;
        if (point != nullptr && pointLength != 0 && identifier != nullptr) {
            std::vector<unsigned char> encoded;
            encoded.reserve(pointLength + 1);
            encoded.push_back(0x04);  // uncompressed point (SEC 1 section 2.3.3)
            encoded.insert(encoded.end(), point, point + pointLength);
            tKeyIdentifier computed{};
            if (Sha1Into(encoded.data(), encoded.size(), &computed)) {
                *identifier = computed;
                result = 1;
            }
        }
        gLog.Write(result ? LogInfo : LogError, "OpenSsl::GetECCKeyIdentifier() => %d", result);
        return result;
    }

}  // namespace Cardloft::Core
