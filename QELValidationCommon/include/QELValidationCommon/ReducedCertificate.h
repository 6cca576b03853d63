#pragma once
// The reduced X.509 certificate value class of the OCSP, single-CRL and
// HTTP-client libraries (OcspCertificate, X509CrlCertificate, X509Certificate):
// an owned OpenSSL certificate whose fields are decoded once at import, with
// DER/PEM/PKCS#12 import, export, queries and an optional private key. Each
// library names its key class and failure rules in a traits structure:
//   using Key = OcspKey;
//   static const QELValidationPrivat::Failure& Fail();
// The steps behind the members are shared with the time-stamp library's
// fuller certificate class (ReducedCertificateSteps); every failure goes
// through the traits' Failure, whose logging hook writes a line first for a
// library that logs.
#include <openssl/types.h>

#include <ctime>
#include <string>

#include "QELValidationCommon/QELValidationCommonExport.h"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

namespace QELValidationPrivat {

template <class Cert>
struct ReducedCertificateSteps;

template <class Traits>
class QELVALIDATIONCOMMON_EXPORT ReducedCertificate {
public:
    using Key = typename Traits::Key;

    ReducedCertificate();
    // Imports a duplicate of `cert` (null fails with "pCert=NULL"), as
    // ImportX509 does; a copy holds a duplicate of its own too.
    explicit ReducedCertificate(const X509* cert);
    // Imports the first certificate of a PEM text.
    explicit ReducedCertificate(const char* pem);
    // Imports DER bytes (bytes after the certificate are ignored).
    ReducedCertificate(const unsigned char* der, long size);
    ReducedCertificate(const ReducedCertificate& other);
    ReducedCertificate& operator=(const ReducedCertificate& other);
    virtual ~ReducedCertificate();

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
    void SetPrivateKey(Key* key);

    // Both hold certificates and they are the same.
    bool operator==(const ReducedCertificate& other) const;
    bool Equals(const ReducedCertificate& other) const;
    bool operator!=(const ReducedCertificate& other) const;

    // The decoded fields.
    Key* GetPrivateKey() const { return m_pPrivateKey; }
    int GetVersion() const { return m_nVersion; }
    time_t GetNotBefore() const { return m_tNotBefore; }
    time_t GetNotAfter() const { return m_tNotAfter; }
    int GetSignatureAlgorithm() const { return m_nSignatureAlgorithm; }
    const qelstd::QELArray<unsigned char>& GetSubjectDER() const { return m_subjectDER; }
    const qelstd::QELArray<unsigned char>& GetIssuerDER() const { return m_issuerDER; }
    const qelstd::QELArray<unsigned char>& GetSubjectKeyId() const { return m_subjectKeyId; }
    const qelstd::QELArray<unsigned char>& GetAuthorityKeyId() const { return m_authorityKeyId; }
    const qelstd::QELVector<qelstd::QELBasicString<char>>& GetExtendedKeyUsages() const { return m_extendedKeyUsages; }

    // The certificate itself; other classes of the libraries read it directly.
    X509* m_pX509;

protected:
    // Imports `cert` by taking another reference to it instead of a
    // duplicate: for a certificate that the libraries decoded themselves and
    // never change (the OCSP responder's).
    void ImportShared(X509* cert);
    // Time validity (not yet valid or expired: notTimeValid); then, with
    // `checkSignature`, the signature against `signer`'s public key (no
    // signer object at all, `signerAbsent`: badParam "pIssuer=NULL"; a null
    // `signer`, as from an empty signer object, or no key: asn1Decode;
    // invalid: badSignature). Nothing for an empty object.
    void VerifyWith(bool checkSignature, const X509* signer, bool signerAbsent) const;

    Key* m_pPrivateKey;
    int m_nVersion;
    time_t m_tNotBefore;
    time_t m_tNotAfter;
    BIGNUM* m_pSerialNumber;
    int m_nSignatureAlgorithm;
    qelstd::QELArray<unsigned char> m_subjectDER;
    qelstd::QELArray<unsigned char> m_issuerDER;
    qelstd::QELArray<unsigned char> m_subjectKeyId;
    qelstd::QELArray<unsigned char> m_authorityKeyId;
    qelstd::QELVector<qelstd::QELBasicString<char>> m_extendedKeyUsages;

private:
    friend struct ReducedCertificateSteps<ReducedCertificate>;
    void CopyFrom(const ReducedCertificate& other);
};

}  // namespace QELValidationPrivat
