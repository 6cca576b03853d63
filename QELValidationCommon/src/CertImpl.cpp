/*
 * Does the OpenSSL work behind the certificate classes: decoding, copying and encoding
 * certificates, reading names, times and extensions, opening PKCS#12 data, naming algorithms and
 * checking validity and signatures. Failures come back as null, false, an empty string or a status
 * value, and the callers turn them into exceptions. Decoded OpenSSL objects sit in owners while
 * their contents are copied out, so early returns free them. Where a decoding failure is absorbed,
 * the error queue is cleared, because it belongs to the whole thread and ReadPkcs12Ascii draws
 * conclusions from it.
 */
#include "QELValidationCommon/CertImpl.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

#include "QELValidationCommon/KeyImpl.h"
#include "QELValidationCommon/UtilsImpl.h"
#include "qel_openssl/qel_init.h"
#include "qel_openssl/qel_owners.hpp"
#include "qel_openssl/qel_x509cer.h"
#include "qel_openssl/qel_x509ext.h"

namespace QELValidationPrivat {
namespace CertImpl {
namespace {

// Dotted text of an object, empty when it cannot be formed.
std::string OidText(const ASN1_OBJECT* obj) {
    char buffer[256];
    // The final 1 asks for numbers even when OpenSSL knows a name, so server authentication gives
    // 1.3.6.1.5.5.7.3.1. The return value is the length the full text needs, not what was written:
    // 255 characters fit with the NUL, while 256 or more mean the text was cut and is refused.
    const int n = OBJ_obj2txt(buffer, sizeof buffer, obj, 1);
    if (n < 1 || n >= static_cast<int>(sizeof buffer))
        return std::string();
    return std::string(buffer, static_cast<size_t>(n));
}

// The DER that the i2d function writes for the object; false (the queue
// cleared) when it cannot.
template <class T>
bool EncodeInto(int (*i2d)(const T*, unsigned char**), const T* object, qelstd::QELArray<unsigned char>& der) {
    // A null buffer makes the i2d function allocate one and store its address here. The owner is
    // created after the call, because only then is the address known.
    unsigned char* buffer = nullptr;
    const int length = i2d(object, &buffer);
    qelssl::OpensslBytes owned(buffer);
    if (length <= 0) {
        ERR_clear_error();
        return false;
    }
    der = qelstd::QELArray<unsigned char>(buffer, static_cast<size_t>(length));
    return true;
}

// Replaces `out` with the content bytes of the string, without tag and length. A zero length gives
// an empty array and the data pointer is not used.
void SetBytes(qelstd::QELArray<unsigned char>& out, const ASN1_STRING* s) {
    const unsigned char* data = ASN1_STRING_get0_data(s);
    const int length = ASN1_STRING_length(s);
    out = length > 0 ? qelstd::QELArray<unsigned char>(data, static_cast<size_t>(length))
                     : qelstd::QELArray<unsigned char>();
}

}  // namespace

// Gives a certificate the caller must free, or null with the error queue cleared. The helper takes
// the address of the pointer, so it works on a local one.
X509* DecodeDer(const unsigned char* der, long size) {
    const unsigned char* p = der;
    X509* cert = QEL_X509Cer_Decode(&p, size);
    if (!cert)
        ERR_clear_error();
    return cert;
}

X509* Duplicate(const X509* cert) {
    X509* copy = QEL_X509Cer_Dup(cert);
    if (!copy)
        ERR_clear_error();
    return copy;
}

// Has the same signature as Duplicate, so either can serve as the `copy` argument of ImportX509.
// The result is an additional reference that needs its own X509_free; null comes back for a null
// certificate.
X509* SharedCopy(const X509* cert) {
    // The reference count is the only thing that changes.
    X509* shared = const_cast<X509*>(cert);
    return shared && X509_up_ref(shared) == 1 ? shared : nullptr;
}

// PEM text and DER through the C layer's certificate helpers.
bool PemToDer(const char* pem, qelstd::QELArray<unsigned char>& der) {
    unsigned char* bytes = nullptr;
    long length = 0;
    const int rc = QEL_X509Cer_PEM2DER(pem, &bytes, &length, nullptr);
    // The helper's buffer is owned from here on, before the result is examined, so it is freed on
    // the failing path too. The caller gets a copy in `der`.
    qelssl::MallocBytes owned(bytes);
    ERR_clear_error();
    if (rc != 0 || !bytes || length <= 0)
        return false;
    der = qelstd::QELArray<unsigned char>(bytes, static_cast<size_t>(length));
    return true;
}

// Asks the helper for the decoded certificate only, by passing null for the DER outputs. On an
// error code a certificate that was set anyway is freed; X509_free accepts null.
X509* PemToX509(const char* pem) {
    X509* cert = nullptr;
    const int rc = QEL_X509Cer_PEM2DER(pem, nullptr, nullptr, &cert);
    ERR_clear_error();
    if (rc != 0) {
        X509_free(cert);
        return nullptr;
    }
    return cert;
}

bool ToPem(const X509* cert, std::string& pem) {
    char* text = nullptr;
    // The helper only reads the certificate.
    const int rc = QEL_X509Cer_Int2PEM(const_cast<X509*>(cert), &text);
    qelssl::MallocString owned(text);
    ERR_clear_error();
    if (rc != 0 || !text)
        return false;
    pem = text;
    return true;
}

bool ToDer(const X509* cert, qelstd::QELArray<unsigned char>& der) {
    long length = 0;
    // DER bytes kept with the certificate are preferred to encoding it again. They are copied and
    // not freed here; i2d_X509 is used only when there are none.
    if (const unsigned char* kept = QEL_X509Cer_KeptDER(cert, &length)) {
        der = qelstd::QELArray<unsigned char>(kept, static_cast<size_t>(length));
        return true;
    }
    return EncodeInto(i2d_X509, cert, der);
}

// `out` is written only on success. The check comes before the conversion, so a missing or
// malformed time gives false and not a made-up value.
bool TimeOf(const ASN1_TIME* time, time_t* out) {
    if (!time || !ASN1_TIME_check(time)) {
        ERR_clear_error();
        return false;
    }
    *out = static_cast<time_t>(QEL_OpenSSL_ASN1_TIME2time_t(time));
    return true;
}

bool NameDer(const X509_NAME* name, qelstd::QELArray<unsigned char>& der) {
    return EncodeInto(i2d_X509_NAME, name, der);
}

bool ReducedExtensions(X509* cert, qelstd::QELArray<unsigned char>& skid, qelstd::QELArray<unsigned char>& akid,
                       OidList& eku) {
    // X509_get_ext_d2i gives null both for an absent extension and for one it cannot decode. With
    // no place given for the reason, the two are treated alike and leave the output untouched.
    qelssl::Owner<ASN1_OCTET_STRING> s(
        static_cast<ASN1_OCTET_STRING*>(X509_get_ext_d2i(cert, NID_subject_key_identifier, nullptr, nullptr)));
    if (s)
        SetBytes(skid, s.get());
    qelssl::Owner<AUTHORITY_KEYID> a(
        static_cast<AUTHORITY_KEYID*>(X509_get_ext_d2i(cert, NID_authority_key_identifier, nullptr, nullptr)));
    if (a && a->keyid)
        SetBytes(akid, a->keyid);
    bool ok = true;
    qelssl::Owner<EXTENDED_KEY_USAGE> list(
        static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr)));
    // With no usage extension the list is null; sk_ASN1_OBJECT_num then gives -1 and the loop does
    // not run. Only a usage whose text cannot be formed makes the function fail, and usages added
    // before it stay in `eku`.
    for (int i = 0; ok && i < sk_ASN1_OBJECT_num(list.get()); ++i) {
        const std::string oid = OidText(sk_ASN1_OBJECT_value(list.get(), i));
        if (oid.empty())
            ok = false;
        else
            eku.Add(qelstd::QELBasicString<char>(oid));
    }
    ERR_clear_error();
    return ok;
}

bool ReadSubjectKeyId(X509_EXTENSION* ext, qelstd::QELArray<unsigned char>& out) {
    if (!ext)
        return true;
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
    if (!value)
        return false;
    const unsigned char* p = ASN1_STRING_get0_data(value);
    // The extension's value is itself the DER of an octet string, so it is decoded once more. For
    // a 20-byte id the value is 22 bytes, 04 14 and then the id, and `out` receives the 20.
    qelssl::Owner<ASN1_OCTET_STRING> s(d2i_ASN1_OCTET_STRING(nullptr, &p, ASN1_STRING_length(value)));
    // An undecodable value counts as no key id: the result is true and `out` is unchanged.
    if (!s) {
        ERR_clear_error();
        return true;
    }
    SetBytes(out, s.get());
    return true;
}

bool ReadAuthorityKeyId(X509_EXTENSION* ext, qelstd::QELArray<unsigned char>& out) {
    if (!ext)
        return true;
    qelssl::Owner<AUTHORITY_KEYID> a(static_cast<AUTHORITY_KEYID*>(X509V3_EXT_d2i(ext)));
    if (!a) {
        ERR_clear_error();
        return true;
    }
    // The key id is optional in this extension, which may name the issuer and serial number
    // instead; `out` then stays as it was.
    if (a->keyid)
        SetBytes(out, a->keyid);
    return true;
}

// Unlike the other extension readers, this one gives false for an absent or undecodable extension,
// so the caller can tell that no usage was stated. Bits are only added to `out`, so the caller has
// to set its starting value.
bool ReadKeyUsage(X509_EXTENSION* ext, unsigned int& out) {
    if (!ext)
        return false;
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
    if (!value)
        return false;
    const unsigned char* p = ASN1_STRING_get0_data(value);
    qelssl::Owner<ASN1_BIT_STRING> bits(d2i_ASN1_BIT_STRING(nullptr, &p, ASN1_STRING_length(value)));
    if (!bits) {
        ERR_clear_error();
        return false;
    }
    for (int bit = 0; bit < QEL_KEY_USAGE_BIT_COUNT; ++bit)
        if (ASN1_BIT_STRING_get_bit(bits.get(), bit))
            out |= QEL_KeyUsage_Value(bit);
    return true;
}

// `decoded`, which may be null, separates an extension that was read from one that was absent or
// undecodable, since both give true. Usages stored as A, B, C are added as C, B, A, whereas
// ReducedExtensions keeps the certificate's order.
bool ReadExtendedKeyUsage(X509_EXTENSION* ext, OidList& out, bool* decoded) {
    if (decoded)
        *decoded = false;
    if (!ext)
        return true;
    qelssl::Owner<EXTENDED_KEY_USAGE> list(static_cast<EXTENDED_KEY_USAGE*>(X509V3_EXT_d2i(ext)));
    if (!list) {
        ERR_clear_error();
        return true;
    }
    if (decoded)
        *decoded = true;
    // Read from the end of the list: the last usage comes first.
    for (int i = sk_ASN1_OBJECT_num(list.get()) - 1; i >= 0; --i) {
        const std::string oid = OidText(sk_ASN1_OBJECT_value(list.get(), i));
        if (oid.empty())
            return false;
        out.Add(qelstd::QELBasicString<char>(oid));
    }
    return true;
}

bool ReadCertificatePolicies(X509_EXTENSION* ext, OidList& out, bool* decoded) {
    if (decoded)
        *decoded = false;
    if (!ext)
        return true;
    qelssl::Owner<CERTIFICATEPOLICIES> policies(static_cast<CERTIFICATEPOLICIES*>(X509V3_EXT_d2i(ext)));
    if (!policies) {
        ERR_clear_error();
        return true;
    }
    if (decoded)
        *decoded = true;
    bool ok = true;
    // Policies keep the certificate's order, and entries without an id are skipped. The first id
    // that cannot be written as text ends the loop with false, leaving the earlier ones in `out`.
    for (int i = 0; ok && i < sk_POLICYINFO_num(policies.get()); ++i) {
        const POLICYINFO* info = sk_POLICYINFO_value(policies.get(), i);
        if (!info || !info->policyid)
            continue;
        const std::string oid = OidText(info->policyid);
        if (oid.empty())
            ok = false;
        else
            out.Add(qelstd::QELBasicString<char>(oid));
    }
    return ok;
}

bool ReadAuthorityInformationAccess(X509_EXTENSION* ext, std::string& out) {
    if (!ext)
        return true;
    qelssl::Owner<AUTHORITY_INFO_ACCESS> access(static_cast<AUTHORITY_INFO_ACCESS*>(X509V3_EXT_d2i(ext)));
    if (!access) {
        ERR_clear_error();
        return true;
    }
    for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(access.get()); ++i) {
        const ACCESS_DESCRIPTION* d = sk_ACCESS_DESCRIPTION_value(access.get(), i);
        // Only OCSP entries given as a URI count. Matches overwrite one another, so with two of
        // them `out` ends up with the second; without a match it is unchanged.
        if (OBJ_obj2nid(d->method) == NID_ad_OCSP && d->location && d->location->type == GEN_URI) {
            const ASN1_IA5STRING* uri = d->location->d.uniformResourceIdentifier;
            out.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                       static_cast<size_t>(ASN1_STRING_length(uri)));
        }
    }
    return true;
}

Pkcs12Status ReadPkcs12(PKCS12* p12, const wchar_t* password, X509** cert, EVP_PKEY** key) {
    *cert = nullptr;
    *key = nullptr;
    std::string pass;
    if (password && *password) {
        // An empty result for a non-empty password means it could not be converted, which is
        // reported apart from a wrong password. A null password is passed on as null and an empty
        // one as an empty string.
        pass = UtilsImpl::WideChar2String(password, "ASCII");
        if (pass.empty())
            return Pkcs12Status::PasswordChars;
    }
    const Pkcs12Status status = ReadPkcs12Ascii(p12, password ? pass.c_str() : nullptr, cert, key);
    // The converted password is wiped before its memory is released, whatever the parsing
    // returned.
    KeyImpl::Wipe(pass);
    return status;
}

Pkcs12Status ReadPkcs12Ascii(PKCS12* p12, const char* password, X509** cert, EVP_PKEY** key) {
    *cert = nullptr;
    *key = nullptr;
    // On failure the queue decides between a wrong password and a parsing error, so entries from
    // earlier calls must be gone before PKCS12_parse runs.
    ERR_clear_error();
    EVP_PKEY* parsedKey = nullptr;
    X509* parsedCert = nullptr;
    const int ok = PKCS12_parse(p12, password, &parsedKey, &parsedCert, nullptr);
    qelssl::Owner<EVP_PKEY> ownedKey(parsedKey);
    qelssl::Owner<X509> ownedCert(parsedCert);
    if (!ok)
        return KeyImpl::QueueShowsWrongPassword() ? Pkcs12Status::WrongPassword : Pkcs12Status::ParseError;
    // A file that holds only a key is refused, and the owner frees that key. With Ok the caller
    // owns `cert` and `key`, and `key` may be null.
    if (!ownedCert)
        return Pkcs12Status::NoCertificate;
    *key = ownedKey.release();
    *cert = ownedCert.release();
    return Pkcs12Status::Ok;
}

std::string SignatureAlgorithmName(int nid) {
    const char* name = nid ? OBJ_nid2ln(nid) : nullptr;
    ERR_clear_error();
    return name ? name : "";
}

namespace {

// The cast to unsigned char matters because tolower is undefined for negative values, which a
// plain char above 127 can have.
std::string Lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool IsAlnum(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

// Cuts the hash out of the lower-cased signature name, which must contain an RSA or ECDSA marker
// and "with". In sha256withrsaencryption "with" is at 6, before the marker at 10, so the front
// part "sha256" is returned. In ecdsa-with-sha256 the marker is at 0, so the part after "with" is
// taken, and "-sha256" loses its separator.
std::string HashAlgorithmName(int nid) {
    const std::string name = Lower(SignatureAlgorithmName(nid));
    size_t k = name.find("rsaencryption");
    if (k == std::string::npos)
        k = name.find("ecdsa");
    if (k == std::string::npos)
        return std::string();
    const size_t w = name.find("with");
    if (w == std::string::npos)
        return std::string();
    if (w > 0 && w < k) {
        size_t end = w;
        if (!IsAlnum(name[w - 1]))
            --end;
        return name.substr(0, end);
    }
    if (w + 4 >= name.size())
        return std::string();
    std::string rest = name.substr(w + 4);
    if (!IsAlnum(rest[0]))
        rest.erase(0, 1);
    return rest;
}

// Both families get a fixed spelling; other algorithms return the lower-cased signature name, so
// ED25519 gives "ed25519".
std::string KeyAlgorithmName(int nid) {
    const std::string name = Lower(SignatureAlgorithmName(nid));
    if (name.find("rsaencryption") != std::string::npos)
        return "RSAEncryption";
    if (name.find("ecdsa") != std::string::npos)
        return "ECDSA";
    return name;
}

bool SerialDec(const BIGNUM* serial, std::string& out) {
    qelssl::OpensslString text(BN_bn2dec(serial));
    if (!text)
        return false;
    out = text.get();
    return true;
}

bool SerialHex(const BIGNUM* serial, std::string& out) {
    qelssl::OpensslString text(BN_bn2hex(serial));
    if (!text)
        return false;
    out = text.get();
    return true;
}

std::string Hex(const qelstd::QELArray<unsigned char>& bytes) {
    return UtilsImpl::Bin2HexStr(bytes.GetData(), bytes.GetSize(), 1, nullptr);
}

// X509_check_ca gives 1 for a CA by basic constraints and higher values for other signs, such as a
// self-signed v1 certificate. All of these count as a CA here.
bool IsCA(X509* cert) {
    return cert && X509_check_ca(cert) > 0;
}

// Tests the certificate as its own issuer by comparing names and related extensions; no signature
// is verified.
bool IsSelfSigned(X509* cert) {
    return cert && X509_check_issued(cert, cert) == X509_V_OK;
}

bool HasPrivateKey(X509* cert, EVP_PKEY* key) {
    const bool match = cert && key && X509_check_private_key(cert, key) > 0;
    // A key that does not match leaves an error in the queue, which is no failure for this
    // question.
    ERR_clear_error();
    return match;
}

// A positive comparison means the time lies ahead. OpenSSL gives a negative result for a time
// equal to now, so a certificate is valid in the second of notBefore and expired in that of
// notAfter.
TimeStatus CheckTime(const X509* cert) {
    if (X509_cmp_current_time(X509_get0_notBefore(cert)) > 0)
        return TimeStatus::NotYetValid;
    if (X509_cmp_current_time(X509_get0_notAfter(cert)) < 0)
        return TimeStatus::Expired;
    return TimeStatus::Valid;
}

SignatureStatus CheckSignature(X509* cert, const X509* signer) {
    qelssl::Owner<EVP_PKEY> key(signer ? X509_get_pubkey(const_cast<X509*>(signer)) : nullptr);
    if (!key) {
        ERR_clear_error();
        return SignatureStatus::NoKey;
    }
    const int rc = X509_verify(cert, key.get());
    // X509_verify gives 0 for a signature that does not fit and a negative value for other errors;
    // both become Invalid.
    return rc == 1 ? SignatureStatus::Valid : SignatureStatus::Invalid;
}

}  // namespace CertImpl
}  // namespace QELValidationPrivat
