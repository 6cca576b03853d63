#pragma once
// X.509 certificate of the QELOcsp2Lib library (reduced form: no names split out,
// no logging). Failures throw QELOcsp2Lib::OcspException.
#include "QELOcsp2/QELOcsp2Export.h"
#include "QELOcsp2/OcspKey.h"
#include "QELValidationCommon/QELValidationCommonExport.h"
#include "QELValidationCommon/ReducedCertificate.h"
#include "qelstd/QELStlExport.h"

namespace QELValidationPrivat {
struct Failure;
}

namespace QELOcsp2Lib {

struct QELOCSP2_EXPORT OcspCertificateTraits {
    using Key = OcspKey;
    static const QELValidationPrivat::Failure& Fail();
};

}  // namespace QELOcsp2Lib

extern template class QELVALIDATIONCOMMON_EXPORT
    QELValidationPrivat::ReducedCertificate<QELOcsp2Lib::OcspCertificateTraits>;

namespace QELOcsp2Lib {

class QELOCSP2_EXPORT OcspCertificate : public QELValidationPrivat::ReducedCertificate<OcspCertificateTraits> {
public:
    enum ocspVerifyOption { ocspVerifyTime = 0, ocspVerifySignature = 1 };

    OcspCertificate();
    // Imports a duplicate of `cert` (null fails with "pCert=NULL"), as
    // ImportX509 does; a copy holds a duplicate of its own too.
    explicit OcspCertificate(const X509* cert);
    // Imports the first certificate of a PEM text.
    explicit OcspCertificate(const char* pem);
    // Imports DER bytes (bytes after the certificate are ignored).
    OcspCertificate(const unsigned char* der, long size);
    OcspCertificate(const OcspCertificate& other);
    OcspCertificate& operator=(const OcspCertificate& other);
    ~OcspCertificate() override;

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
    void SetPrivateKey(OcspKey* key);
    // Both hold certificates and they are the same.
    bool operator==(const OcspCertificate& other) const;
    bool Equals(const OcspCertificate& other) const;
    bool operator!=(const OcspCertificate& other) const;

    // Time validity; with bit 0 of `option` also the signature against the
    // certificate's own public key.
    void Verify(ocspVerifyOption option) const;
};

}  // namespace QELOcsp2Lib
