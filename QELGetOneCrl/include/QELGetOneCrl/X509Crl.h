#pragma once
// A CRL of the single-CRL library: DER and PEM import and export, with the
// issuer, dates, signature algorithm, authority key identifier and CRL
// number parsed at import. Failures throw QELGetOneCrlLib::CrlException.
#include <openssl/types.h>

#include <ctime>
#include <string>

#include "QELGetOneCrl/QELGetOneCrlExport.h"
#include "QELGetOneCrl/X509CrlName.h"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

namespace QELGetOneCrlLib {

class QELGETONECRL_EXPORT X509Crl {
public:
    X509Crl();
    // A duplicate of `crl`, parsed (null: 102 "pCrl=NULL").
    explicit X509Crl(const X509_CRL* crl);
    // Import of DER bytes.
    X509Crl(const unsigned char* der, long size);
    X509Crl(const X509Crl& other);
    X509Crl& operator=(const X509Crl& other);
    virtual ~X509Crl();

    void Reset();
    void Import(const unsigned char* der, long size);
    // The first "-----BEGIN X509 CRL-----" block of the text.
    void ImportPEM(const std::string& pem);
    qelstd::QELArray<unsigned char> Export() const;
    std::string ExportPEM() const;
    // Fills the fields from `crl` (not taken over).
    void ParseX509Crl(X509_CRL* crl);

    // Both hold a CRL and OpenSSL finds them equal.
    bool operator==(const X509Crl& other) const;
    bool Equals(const X509Crl& other) const;
    bool operator!=(const X509Crl& other) const;

    std::string GetSignatureAlgorithmName() const;
    // "sha256" for sha256WithRSAEncryption, "sha384" for ecdsa-with-SHA384.
    std::string GetHashAlgorithmName() const;
    std::wstring GetIssuerStringX500() const;
    // Lower-case hexadecimal; empty when absent.
    std::string GetAuthorityKeyIdStringHex() const;
    // The CRL number as decimal or upper-case hexadecimal text; empty when absent.
    std::string GetCRLNumberDec() const;
    std::string GetCRLNumberHex() const;

    // The parsed fields.
    const X509_CRL* GetX509Crl() const { return m_pCrl; }
    int GetVersion() const { return m_nVersion; }
    time_t GetThisUpdate() const { return m_tThisUpdate; }
    // For a CRL without nextUpdate: the time at which it was parsed.
    time_t GetNextUpdate() const { return m_tNextUpdate; }
    int GetSignatureAlgorithm() const { return m_nSignatureAlgorithm; }
    const X509CrlName& GetIssuer() const { return m_issuer; }
    const qelstd::QELArray<unsigned char>& GetIssuerDER() const { return m_issuerDER; }
    const qelstd::QELArray<unsigned char>& GetAuthorityKeyId() const { return m_authorityKeyId; }
    const BIGNUM* GetCRLNumber() const { return m_pCrlNumber; }

private:
    void CopyFrom(const X509Crl& other);

    X509_CRL* m_pCrl;
    int m_nVersion;
    time_t m_tThisUpdate;
    time_t m_tNextUpdate;
    int m_nSignatureAlgorithm;
    X509CrlName m_issuer;
    qelstd::QELArray<unsigned char> m_issuerDER;
    qelstd::QELArray<unsigned char> m_authorityKeyId;
    BIGNUM* m_pCrlNumber;
};

}  // namespace QELGetOneCrlLib
