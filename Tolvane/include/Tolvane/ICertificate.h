#pragma once
// TolvaneLib::ICertificate: one X.509 certificate of the PKI object model as
// a provider or a store hands it out (under unique ownership), with what is
// known of the private key that belongs to it. Two kinds:
//   CertificateMemory  held in memory, with an optional key it owns;
//   CertificatePkcs11  a certificate object on a PKCS#11 token, bound to the
//                      provider that found it and usable while that
//                      provider's card session lasts.
// The host sees a certificate as the summary XML (GetParsedCertAsXML), the
// one-line identification text (GetIdString) and PEM (ExportPEM).
#include <memory>

#include "QELCrypt2/X509Certificate.h"
#include "Tolvane/IPrivateKey.h"
#include "Tolvane/Pkcs11Object.h"
#include "Tolvane/TolvaneExport.h"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

namespace QELCertMgrc {
class X509Certificate;
}

namespace TolvaneLib {

class ProviderPkcs11;

// The private key of a certificate as the summary shows it.
struct TOLVANE_EXPORT KeyInfo {
    bool hasKey = false;  // the other fields mean something only when true
    qelstd::QELBasicString<wchar_t> keyName;
    int keySpec = 0;                               // KeyFlags
    qelstd::QELBasicString<wchar_t> providerName;  // empty for a key held in memory
    int providerType = -1;                         // -1 for a key held in memory
};

class TOLVANE_EXPORT ICertificate {
public:
    ICertificate();
    virtual ~ICertificate();
    ICertificate(const ICertificate&) = delete;
    ICertificate& operator=(const ICertificate&) = delete;

    virtual qelstd::QELBasicString<char> ExportPEM();
    virtual qelstd::QELArray<unsigned char> Export();
    virtual const QELCrypt2Lib::X509Certificate& GetParsedCertificate() const;
    virtual KeyInfo GetPrivateKeyInfo() = 0;
    // The key of the certificate, owned by the caller; empty when none.
    virtual std::unique_ptr<IPrivateKey> GetPrivateKey() = 0;
    virtual qelstd::QELBasicString<wchar_t> GetProviderName() const = 0;
    virtual void DeleteCertificate() = 0;
    // The certificate window of the GUI application object (nothing without one).
    virtual void ShowCertificateDetailsDialog();
    // Whether `issuer` issued this certificate (see the static form).
    virtual bool CheckIssuer(const QELCrypt2Lib::X509Certificate& issuer);
    // The same with the issuer as PEM; a PEM that does not parse throws the
    // crypto library's exception.
    virtual bool CheckIssuer(const char* issuerPem);
    // Not valid now: before notBefore or from notAfter on (whole seconds).
    virtual bool IsExpired();

    // The summary XML of the certificate with its key information (UTF-8).
    qelstd::QELBasicString<char> GetParsedCertAsXML();
    // "<subject CN> [<notAfter %Y-%m-%d UTC>][<serial hex, at least 8
    // digits>](<issuer CN>)"; a part of an empty common name is left out
    // with its bracket. UTF-8.
    qelstd::QELBasicString<char> GetIdString();
    // 1 RSA (also RSA-PSS), 2 EC, 0 otherwise: by the type of the
    // certificate's public key.
    int GetKeyGenAlg();
    // The dotted OID of the named curve of an EC key; empty otherwise.
    qelstd::QELBasicString<char> GetKeyEccCurveOid();

    // The summary of `certificate` (keyInfo may be null): an XML document
    // <qelpki><Certificate>...</Certificate></qelpki> in UTF-8, without
    // line breaks or indentation.
    static qelstd::QELBasicString<char> GetParsedCertAsXML(const QELCrypt2Lib::X509Certificate& certificate,
                                                           const KeyInfo* keyInfo);
    // `certificate` names `issuer` as its issuer and its authority key
    // identifier equals the issuer's subject key identifier (both absent
    // counts as equal; one absent does not). No signature or time is
    // checked: this is a match, not a verification.
    static bool CheckIssuer(const QELCrypt2Lib::X509Certificate& certificate,
                            const QELCrypt2Lib::X509Certificate& issuer);
    // The same on DER; DER that does not parse throws the crypto library's
    // exception.
    static bool CheckIssuer(const qelstd::QELArray<unsigned char>& certificate,
                            const qelstd::QELArray<unsigned char>& issuer);

protected:
    // The parsed certificate; for a token certificate a cache filled on
    // first use, hence mutable.
    mutable QELCrypt2Lib::X509Certificate m_certificate;
};

class TOLVANE_EXPORT CertificateMemory : public ICertificate {
public:
    // A deep copy of the certificate, with the key (may be empty).
    CertificateMemory(const QELCrypt2Lib::X509Certificate& certificate, std::unique_ptr<IPrivateKey> key);
    // A deep copy; the key cloned when there is one.
    CertificateMemory(const CertificateMemory& other);
    CertificateMemory& operator=(const CertificateMemory&) = delete;
    ~CertificateMemory() override;

    KeyInfo GetPrivateKeyInfo() override;
    std::unique_ptr<IPrivateKey> GetPrivateKey() override;             // a clone, or empty
    qelstd::QELBasicString<wchar_t> GetProviderName() const override;  // empty
    void DeleteCertificate() override;                                 // nothing to delete
    // Drop the key, then take the certificate (the crypto library's
    // exception when it does not parse).
    virtual void Import(const qelstd::QELArray<unsigned char>& der);
    virtual void ImportPEM(const char* pem);

private:
    std::unique_ptr<IPrivateKey> m_key;
};

class TOLVANE_EXPORT CertificatePkcs11 : public ICertificate {
public:
    // Takes the token object, tracked by the provider's object tracker.
    CertificatePkcs11(std::unique_ptr<QELCertMgrc::X509Certificate> object, ProviderPkcs11* provider);
    // The same over a token object that another handle of the session read
    // (shared).
    CertificatePkcs11(std::shared_ptr<QELCertMgrc::Object> object, ProviderPkcs11* provider);
    ~CertificatePkcs11() override;

    // Parsed from CKA_VALUE on first use; an object without CKA_VALUE throws
    // the access layer's InvalidOperation.
    const QELCrypt2Lib::X509Certificate& GetParsedCertificate() const override;
    KeyInfo GetPrivateKeyInfo() override;
    // The key on the token with the certificate's CKA_ID, or empty.
    std::unique_ptr<IPrivateKey> GetPrivateKey() override;
    qelstd::QELBasicString<wchar_t> GetProviderName() const override;
    // Destroys the token object; 102 once the provider's session changed.
    void DeleteCertificate() override;

    QELCertMgrc::X509Certificate* GetTokenObject() const;
    const Pkcs11Object& GetHandle() const { return m_object; }
    ProviderPkcs11* GetProvider() const { return m_provider; }

private:
    Pkcs11Object m_object;
    ProviderPkcs11* m_provider;
};

}  // namespace TolvaneLib
