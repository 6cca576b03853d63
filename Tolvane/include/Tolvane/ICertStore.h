#pragma once
// TolvaneLib::ICertStore: a provider's certificate store, handed out under
// unique ownership (IProvider::GetUserCertStore and GetRootCertStore). It
// keeps a plain pointer to its provider, which must outlive it. Most
// operations are built here over EnumerateCerts, ImportCertificate and
// ImportRootCertificate; two kinds implement those:
//   CertStorePkcs11  the certificate objects on the current card of a
//                    PKCS#11 provider (user store, or root store of CA
//                    certificates); the card is read afresh every time;
//   CertStoreMemory  a list of in-memory certificates.
#include <memory>
#include <vector>

#include "QELCrypt2/X509Certificate.h"
#include "Tolvane/CertificatesTools.h"
#include "Tolvane/ICertificate.h"
#include "Tolvane/TolvaneExport.h"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

namespace TolvaneLib {

class IPrivateKey;
class IProvider;

using CertList = qelstd::QELVector<std::unique_ptr<ICertificate>>;

class TOLVANE_EXPORT ICertStore {
public:
    ICertStore();
    virtual ~ICertStore();
    ICertStore(const ICertStore&) = delete;
    ICertStore& operator=(const ICertStore&) = delete;

    virtual CertList EnumerateCerts() = 0;
    // The certificates that one of the issuers issued (ICertificate::
    // CheckIssuer), in store order; none for an empty issuer list. A PEM
    // that does not parse throws the crypto library's exception.
    virtual CertList EnumerateCerts(const qelstd::QELVector<QELCrypt2Lib::X509Certificate>& issuers);
    virtual CertList EnumerateCerts(const TextList& issuerPems);
    // The same, only those valid now.
    virtual CertList EnumerateValidCerts(const TextList& issuerPems);
    virtual CertList EnumerateValidCerts();
    // The first certificate of the same issuer name and serial; empty when none.
    virtual std::unique_ptr<ICertificate> FindCertificate(const QELCrypt2Lib::X509Certificate& certificate);
    // The certificate imported into the key (IPrivateKey::ImportCertificate);
    // the root files are not used.
    virtual void ImportCertificate(const char* pem, const TextList& rootFiles, IPrivateKey* key);
    // Into the key of the certificate, else as a partner certificate; when
    // that fails with 221 (the card lacks the issuing CA), the issuer found
    // among the root files is imported and the import is tried once more.
    virtual void ImportCertificate(const char* pem, const TextList& rootFiles, bool toSystemStore);
    // Every certificate of a PKCS#7 (Base64 or PEM) through ImportCertificate.
    virtual void ImportCertificatePkcs7(const char* base64);
    virtual void ImportPartnerCertificate(const char* pem);
    // Each file converted, then imported in order; the first failure ends it.
    virtual void ImportRootCertificates(const TextList& rootFiles);
    // Into the key with the request's public key; 101 when there is none.
    virtual void ImportRequest(const qelstd::QELBasicString<char>& requestPem);
    // Finds the certificate and deletes it; one not in the store is no error.
    virtual void DeleteCertificate(const char* pem);
    virtual void DeleteRootCertificate(const char* pem);
    // The certificate choice over EnumerateCerts(); empty when cancelled.
    virtual std::unique_ptr<ICertificate> SelectCertificateDialog();
    virtual void ImportRootCertificate(const RootCertificate& root) = 0;

    // Deletes the certificates whose notAfter is at least `days` whole days
    // past: with `deleteContainers` their key containers (each after the
    // user's yes; 101 for a certificate without key), else through the
    // provider as root certificates when `rootStore`, else themselves.
    void DelExpCerts(int days, bool rootStore, bool deleteContainers);

    // Removes those not valid now, keeping the order of the rest.
    static void FilterValidCerts(CertList& certs);
    // None: this platform has no system certificate store.
    static std::unique_ptr<ICertStore> GetUserSystemStore(bool readOnly);
    static std::unique_ptr<ICertStore> GetOtherSystemStore(bool readOnly);

    IProvider* m_provider;
};

class TOLVANE_EXPORT CertStorePkcs11 : public ICertStore {
public:
    explicit CertStorePkcs11(bool rootStore);
    ~CertStorePkcs11() override;

    // The CA certificates on the card (root store) or the others; 101 when
    // the store has no PKCS#11 provider.
    CertList EnumerateCerts() override;
    using ICertStore::EnumerateCerts;
    // The base's search; a user store answers from what the provider's
    // binding found before when that is still on the token
    // (ProviderPkcs11::FindKnownCertificate), and keeps what it finds.
    std::unique_ptr<ICertificate> FindCertificate(const QELCrypt2Lib::X509Certificate& certificate) override;
    // Installs the certificate beside its key (101 without key). When no CA
    // certificate on the card issued it, its issuer among the root files is
    // written to the card first, provided it is a CA certificate and the
    // certificate's signature verifies under its key; a root that cannot be
    // read or written only gives a warning.
    void ImportCertificate(const char* pem, const TextList& rootFiles, bool toSystemStore) override;
    using ICertStore::ImportCertificate;
    void ImportRootCertificate(const RootCertificate& root) override;

    bool IsRootStore() const { return m_rootStore; }

private:
    bool m_rootStore;
};

class TOLVANE_EXPORT CertStoreMemory : public ICertStore {
public:
    CertStoreMemory();
    ~CertStoreMemory() override;

    CertList EnumerateCerts() override;  // copies, in insertion order
    using ICertStore::EnumerateCerts;
    // Appends the certificate without key; the other arguments are unused.
    void ImportCertificate(const char* pem, const TextList& rootFiles, bool toSystemStore) override;
    using ICertStore::ImportCertificate;
    void ImportRootCertificate(const RootCertificate& root) override;
    // Appends a copy (with a clone of its key).
    void Add(const CertificateMemory& certificate);

private:
    std::vector<CertificateMemory> m_certificates;
};

}  // namespace TolvaneLib
