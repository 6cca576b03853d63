#pragma once
// X.509 certificate of the QELGetOneCrlLib library (reduced form: no names split out,
// no logging). Failures throw QELGetOneCrlLib::CrlException.
#include "QELGetOneCrl/QELGetOneCrlExport.h"
#include "QELGetOneCrl/CrlKey.h"
#include "QELValidationCommon/QELValidationCommonExport.h"
#include "QELValidationCommon/ReducedCertificate.h"
#include "qelstd/QELStlExport.h"

namespace QELValidationPrivat {
struct Failure;
}

namespace QELGetOneCrlLib {

struct QELGETONECRL_EXPORT X509CrlCertificateTraits {
    using Key = CrlKey;
    static const QELValidationPrivat::Failure& Fail();
};

}  // namespace QELGetOneCrlLib

extern template class QELVALIDATIONCOMMON_EXPORT
    QELValidationPrivat::ReducedCertificate<QELGetOneCrlLib::X509CrlCertificateTraits>;

namespace QELGetOneCrlLib {

class QELGETONECRL_EXPORT X509CrlCertificate
    : public QELValidationPrivat::ReducedCertificate<X509CrlCertificateTraits> {
public:
    enum crlVerifyOption { crlVerifyTime = 0, crlVerifySignature = 1 };

    X509CrlCertificate();
    // Imports a duplicate of `cert` (null fails with "pCert=NULL"), as
    // ImportX509 does; a copy holds a duplicate of its own too.
    explicit X509CrlCertificate(const X509* cert);
    // Imports the first certificate of a PEM text.
    explicit X509CrlCertificate(const char* pem);
    // Imports DER bytes (bytes after the certificate are ignored).
    X509CrlCertificate(const unsigned char* der, long size);
    X509CrlCertificate(const X509CrlCertificate& other);
    X509CrlCertificate& operator=(const X509CrlCertificate& other);
    ~X509CrlCertificate() override;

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
    void SetPrivateKey(CrlKey* key);
    // Both hold certificates and they are the same.
    bool operator==(const X509CrlCertificate& other) const;
    bool Equals(const X509CrlCertificate& other) const;
    bool operator!=(const X509CrlCertificate& other) const;

    // Time validity; with bit 0 of `option` also the signature against the
    // certificate's own public key.
    void Verify(crlVerifyOption option) const;
};

}  // namespace QELGetOneCrlLib
