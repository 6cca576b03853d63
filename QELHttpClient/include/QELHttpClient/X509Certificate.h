#pragma once
// X.509 certificate of the QELHttpClientLib library (reduced form: no names split out,
// no logging). Failures throw QELHttpClientLib::HttpClientException.
#include "QELHttpClient/QELHttpClientExport.h"
#include "QELHttpClient/HttpClientKey.h"
#include "QELValidationCommon/QELValidationCommonExport.h"
#include "QELValidationCommon/ReducedCertificate.h"
#include "qelstd/QELStlExport.h"

namespace QELValidationPrivat {
struct Failure;
}

namespace QELHttpClientLib {

struct QELHTTPCLIENT_EXPORT X509CertificateTraits {
    using Key = HttpClientKey;
    static const QELValidationPrivat::Failure& Fail();
};

}  // namespace QELHttpClientLib

extern template class QELVALIDATIONCOMMON_EXPORT
    QELValidationPrivat::ReducedCertificate<QELHttpClientLib::X509CertificateTraits>;

namespace QELHttpClientLib {

class QELHTTPCLIENT_EXPORT X509Certificate : public QELValidationPrivat::ReducedCertificate<X509CertificateTraits> {
public:
    enum crlVerifyOption { crlVerifyTime = 0, crlVerifySignature = 1 };

    X509Certificate();
    // Imports a duplicate of `cert` (null fails with "pCert=NULL"), as
    // ImportX509 does; a copy holds a duplicate of its own too.
    explicit X509Certificate(const X509* cert);
    // Imports the first certificate of a PEM text.
    explicit X509Certificate(const char* pem);
    // Imports DER bytes (bytes after the certificate are ignored).
    X509Certificate(const unsigned char* der, long size);
    X509Certificate(const X509Certificate& other);
    X509Certificate& operator=(const X509Certificate& other);
    ~X509Certificate() override;

    // Releases certificate, key and serial number and empties every field.
    void Reset();
    void Import(const unsigned char* der, long size);
    void ImportPEM(const char* pem);
    void ImportX509(const X509* cert);
    // The certificate and, when the file has one, its private key.
    void ImportPKCS12(const unsigned char* data, long size, const wchar_t* password);
    // Fills the fields from `cert` (used by every import).
    void ParseX509(X509* cert);
    // DER / PEM of the certificate; empty for an empty object.
    qelstd::QELArray<unsigned char> Export() const;
    std::string ExportPEM() const;

    // OpenSSL's long name of the signature algorithm ("sha256WithRSAEncryption")
    // and the hash named in it ("sha256"; empty for RSASSA-PSS).
    std::string GetSignatureAlgorithmName() const;
    std::string GetHashAlgorithmName() const;
    // Decimal and upper-case hexadecimal serial number; empty without one.
    std::string GetSerialNumberStringDec() const;
    std::string GetSerialNumberStringHex() const;
    // Lower-case hexadecimal key identifiers; empty when absent.
    std::string GetSubjectKeyIdStringHex() const;
    std::string GetAuthorityKeyIdStringHex() const;
    // One-line subject and issuer; empty for an empty object.
    qelstd::QELBasicString<wchar_t> GetSubjectStringX500() const;
    qelstd::QELBasicString<wchar_t> GetIssuerStringX500() const;
    bool IsCA() const;
    // Issued by itself (names, key identifiers, key usage); the signature is
    // not checked.
    bool IsSelfSigned() const;
    // A key is held and matches the certificate.
    bool HasPrivateKey() const;
    // Holds a new key object over `key`'s OpenSSL key (null removes the key;
    // key types other than RSA and EC leave no key).
    void SetPrivateKey(HttpClientKey* key);
    // Both hold certificates and they are the same.
    bool operator==(const X509Certificate& other) const;
    bool Equals(const X509Certificate& other) const;
    bool operator!=(const X509Certificate& other) const;

    // Time validity; with bit 0 of `option` also the signature against the
    // issuer's public key (the issuer is then required).
    void Verify(crlVerifyOption option, const X509Certificate* issuer) const;
};

}  // namespace QELHttpClientLib

// The vector of certificates is compiled complete and exported by the library.
extern template class QELSTL_EXPORT qelstd::QELVector<QELHttpClientLib::X509Certificate>;
