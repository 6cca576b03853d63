#pragma once
// X.509 certificate of the time-stamp library (full form): the TSA
// certificate of a time-stamp token and the client's trusted certificates.
// Fields, names and the extensions below are decoded once, at import.
// Failures are logged ("QELTsp2.TspCertificate") and throw
// QELTsp2Lib::TspException. The fields it shares with the reduced
// certificate classes of the other validation libraries are handled by the
// same steps (QELValidationPrivat::ReducedCertificateSteps).
#include <openssl/types.h>

#include <ctime>
#include <string>

#include "QELTsp2/QELTsp2Export.h"
#include "QELTsp2/TspKey.h"
#include "QELTsp2/TspName.h"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

// As <openssl/x509.h> declares it, without pulling that header in.
typedef struct X509_extension_st X509_EXTENSION;

namespace QELValidationPrivat {
template <class Cert>
struct ReducedCertificateSteps;
}

namespace QELTsp2Lib {

class TspLogger;

class QELTSP2_EXPORT TspCertificate {
public:
    enum tspVerifyOption { tspVerifyTime = 0, tspVerifySignature = 1 };
    enum tspCompareOption { tspCompareSubject = 0, tspCompareIssuer = 1, tspCompareIssuerAndSerial = 2 };

    TspCertificate();
    // Imports a duplicate of `cert`, as ImportX509 does.
    explicit TspCertificate(const X509* cert);
    explicit TspCertificate(const char* pem);
    TspCertificate(const unsigned char* der, long size);
    TspCertificate(const TspCertificate& other);
    TspCertificate& operator=(const TspCertificate& other);
    virtual ~TspCertificate();
    // Fills an empty object from `other`: duplicates its certificate, serial
    // number and key.
    virtual void Copy(const TspCertificate& other);
    // Makes this object a copy of `other` that shares its certificate (the
    // reference count is raised) instead of duplicating it; the serial
    // number and key are duplicated as by Copy. For copies of decoded
    // tokens, whose certificates are never changed.
    void CopySharing(const TspCertificate& other);

    void Reset();
    void Import(const unsigned char* der, long size);
    void ImportPEM(const char* pem);
    void ImportX509(const X509* cert);
    // Imports `cert` by taking another reference to it instead of a
    // duplicate: for a certificate the library decoded itself and never
    // changes (a token's TSA certificate).
    void ImportShared(X509* cert);
    void ImportPKCS12(const unsigned char* data, long size, const wchar_t* password);
    void ParseX509(X509* cert);
    qelstd::QELArray<unsigned char> Export() const;
    std::string ExportPEM() const;

    // Extension readers; a null extension leaves the target unchanged.
    void ParseSubjectKeyId(X509_EXTENSION* ext, qelstd::QELArray<unsigned char>& out);
    void ParseAuthorityKeyId(X509_EXTENSION* ext, qelstd::QELArray<unsigned char>& out);
    void ParseKeyUsage(X509_EXTENSION* ext, unsigned int& out);
    void ParseExtendedKeyUsage(X509_EXTENSION* ext, qelstd::QELVector<qelstd::QELBasicString<char>>& out);
    void ParseCertificatePolicies(X509_EXTENSION* ext, qelstd::QELVector<qelstd::QELBasicString<char>>& out);
    void ParseAuthorityInformationAccess(X509_EXTENSION* ext, std::string& out);

    // Time validity; with tspVerifySignature also the signature against the
    // issuer's public key. An empty object only logs a warning.
    void Verify(tspVerifyOption option, const TspCertificate* issuer) const;
    // Seconds until notAfter (negative once expired).
    double GetTimeToExpiration() const;
    std::string GetSignatureAlgorithmName() const;
    std::string GetHashAlgorithmName() const;
    // "RSAEncryption", "ECDSA" or the lower-cased signature algorithm name.
    std::string GetKeyAlgorithmName() const;
    std::string GetSerialNumberStringDec() const;
    std::string GetSerialNumberStringHex() const;
    // Big-endian magnitude of the serial number (empty for 0).
    qelstd::QELArray<unsigned char> GetSerialNumber() const;
    // One-line names with OpenSSL's print flags (0: the default form).
    qelstd::QELBasicString<wchar_t> GetSubjectStringX500(int flags) const;
    qelstd::QELBasicString<wchar_t> GetIssuerStringX500(int flags) const;
    std::string GetSubjectKeyIdStringHex() const;
    std::string GetAuthorityKeyIdStringHex() const;
    bool IsCA() const;
    bool IsSelfSigned() const;
    bool HasPrivateKey() const;
    void SetPrivateKey(TspKey* key);
    bool operator==(const TspCertificate& other) const;
    bool Equals(const TspCertificate& other) const;
    bool operator!=(const TspCertificate& other) const;
    bool Compare(tspCompareOption option, const TspCertificate& other) const;

    // The decoded fields.
    TspKey* GetPrivateKey() const { return m_pPrivateKey; }
    int GetVersion() const { return m_nVersion; }
    time_t GetNotBefore() const { return m_tNotBefore; }
    time_t GetNotAfter() const { return m_tNotAfter; }
    int GetSignatureAlgorithm() const { return m_nSignatureAlgorithm; }
    const TspName& GetSubject() const { return m_subject; }
    const TspName& GetIssuer() const { return m_issuer; }
    const qelstd::QELArray<unsigned char>& GetSubjectDER() const { return m_subjectDER; }
    const qelstd::QELArray<unsigned char>& GetIssuerDER() const { return m_issuerDER; }
    const qelstd::QELArray<unsigned char>& GetSubjectKeyId() const { return m_subjectKeyId; }
    const qelstd::QELArray<unsigned char>& GetAuthorityKeyId() const { return m_authorityKeyId; }
    unsigned int GetKeyUsage() const { return m_nKeyUsage; }
    const qelstd::QELVector<qelstd::QELBasicString<char>>& GetExtendedKeyUsages() const { return m_extendedKeyUsages; }
    const qelstd::QELVector<qelstd::QELBasicString<char>>& GetCertificatePolicies() const {
        return m_certificatePolicies;
    }
    const std::string& GetOcspUrl() const { return m_ocspUrl; }

private:
    friend struct QELValidationPrivat::ReducedCertificateSteps<TspCertificate>;
    void CopyFrom(const TspCertificate& other, bool shareCertificate);

    TspLogger* m_pLogger;

public:
    // The certificate itself; other classes of the library read it directly.
    X509* m_pX509;

private:
    TspKey* m_pPrivateKey;
    int m_nVersion;
    time_t m_tNotBefore;
    time_t m_tNotAfter;
    BIGNUM* m_pSerialNumber;
    int m_nSignatureAlgorithm;
    TspName m_subject;
    TspName m_issuer;
    qelstd::QELArray<unsigned char> m_subjectDER;
    qelstd::QELArray<unsigned char> m_issuerDER;
    qelstd::QELArray<unsigned char> m_subjectKeyId;
    qelstd::QELArray<unsigned char> m_authorityKeyId;
    unsigned int m_nKeyUsage;
    qelstd::QELVector<qelstd::QELBasicString<char>> m_extendedKeyUsages;
    qelstd::QELVector<qelstd::QELBasicString<char>> m_certificatePolicies;
    std::string m_ocspUrl;
};

}  // namespace QELTsp2Lib
