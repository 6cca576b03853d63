#pragma once
// Certificate stores: where a chain finds its trusted certificates (the
// policy's trust store) and further certificates, CRLs and OCSP responses
// (the extra store).
//
// X509Store is the abstract store: its lookups work on one listing
// operation (GetCertificates), so a subclass only lists, and it builds an
// OpenSSL X509_STORE from its certificates on request. X509MemoryStore keeps
// its own copies in memory and can be filled from a PEM bundle or a PKCS#12
// file:
//
//   X509MemoryStore trust(pemBundle);   // every certificate of the text
//   X509Certificate issuer;
//   if (trust.FindIssuer(cert, issuer)) ...
//
// Failures throw CryptException: 101 internal, 102 invalid argument, 104
// out of memory, 112 no PKCS#12 structure, 131 password outside ASCII, 132
// wrong password, 133 PKCS#12 parsing. The lookups never throw for a missing
// element: they return false.
//
// Certificates handed out (GetCertificates and the lookups) share their
// OpenSSL certificates with the store: copies of the parsed certificate
// holding a reference to the same X509, never a duplicate.
//
// A memory store keeps indexes of its certificates (by the SHA-1
// fingerprint OpenSSL keeps of each encoding, by subject name, by subject
// key identifier), so that finding a certificate equal to a given one, by
// name, as issuer or by key identifier takes constant or logarithmic time;
// each lookup still answers with the first match in store order. It also
// keeps what chains hand OpenSSL from it (an X509_STORE of its
// certificates and the list of them) from one build to the next until its
// certificates change.
//
// Threads: a store is changed by one thread at a time, and not while
// another one reads it. A store that nothing changes may be read from
// several threads at once (chains built on several threads share their
// trust and extra stores): the objects a memory store keeps for chains and
// the names its name lookup loads are made under a lock of the store.
#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <optional>

#include "QELCrypt2/QELCrypt2Export.h"
#include "QELCrypt2/X509Certificate.h"
#include "QELCrypt2/X509Crl.h"
#include "QELOcsp2/OcspResponse.h"
#include "qel_openssl/qel_owners.hpp"
#include "qelstd/QELVector.h"

namespace QELCrypt2Privat {
class StoreAccess;
}

namespace QELCrypt2Lib {

class CryptKey;
class X509Name;

class QELCRYPT2_EXPORT X509Store {
public:
    X509Store();
    virtual ~X509Store();
    X509Store(const X509Store&) = delete;
    X509Store& operator=(const X509Store&) = delete;

    // Whether a certificate equal to `cert` is stored; when it is, `cert`
    // becomes a copy of the stored one (sharing its X509), with its private
    // key only when `withPrivateKey`.
    virtual bool FindCertificate(X509Certificate& cert, bool withPrivateKey) = 0;
    // The first certificate whose public key equals the key's; false for a
    // key without OpenSSL key.
    virtual bool FindCertificate(const CryptKey& key, X509Certificate& found) const;
    // The first certificate whose subject equals the name; false for an
    // empty name.
    virtual bool FindCertificate(const X509Name& name, X509Certificate& found) const;
    // The first certificate that issued `cert` by OpenSSL's rules
    // (X509_check_issued: names, key identifiers, key usage); false for a
    // certificate without X509.
    virtual bool FindIssuer(const X509Certificate& cert, X509Certificate& issuer) const;
    // The first certificate whose subject key identifier equals `keyId`;
    // false for an empty identifier.
    virtual bool FindCertificateByKeyId(const qelstd::QELArray<unsigned char>& keyId, X509Certificate& found) const;

    virtual qelstd::QELVector<X509Certificate> GetCertificates() const = 0;
    // Empty in the base.
    virtual qelstd::QELVector<X509Crl> GetCrls() const;
    virtual qelstd::QELVector<QELOcsp2Lib::OcspResponse> GetOcspResponses() const;

    // A new OpenSSL store of the current certificates (the previous one is
    // released); it stays owned by this object and is valid until the next
    // GetX509Store, FreeStore, import or destruction. No store: 101
    // "m_pX509Store=NULL"; a certificate without X509: 101
    // "cert.GetX509()=NULL".
    virtual X509_STORE* GetX509Store();
    // Releases the OpenSSL store.
    virtual void FreeStore();

protected:
    // The lookups over a list of certificates; the certificate found is
    // handed out as a copy sharing its X509.
    static bool FindIssuerIn(const qelstd::QELVector<X509Certificate>& certs, const X509Certificate& cert,
                             X509Certificate& issuer);
    static bool FindByKeyIn(const qelstd::QELVector<X509Certificate>& certs, const CryptKey& key,
                            X509Certificate& found);
    static bool FindByNameIn(const qelstd::QELVector<X509Certificate>& certs, const X509Name& name,
                             X509Certificate& found);
    static bool FindByKeyIdIn(const qelstd::QELVector<X509Certificate>& certs,
                              const qelstd::QELArray<unsigned char>& keyId, X509Certificate& found);
    // Releases the OpenSSL store only (FreeStore of a subclass may do more).
    void ReleaseX509Store();

private:
    qelssl::Owner<X509_STORE> m_pX509Store;
};

class QELCRYPT2_EXPORT X509MemoryStore : public X509Store {
public:
    X509MemoryStore();
    // ImportPEM of the text.
    explicit X509MemoryStore(const char* pem);
    // ImportPKCS12 of the file.
    X509MemoryStore(const unsigned char* data, long length, const wchar_t* password);
    X509MemoryStore(const unsigned char* data, long length, const char* password);
    ~X509MemoryStore() override;

    // Replaces the contents by the certificates of a PEM text, in order.
    // Blocks of other kinds are skipped; the first block that cannot be read
    // as a certificate ends the import without error (a text without
    // certificates leaves the store empty). An encrypted certificate block
    // is such a block: no pass phrase is asked for. Null: 102 "pData=NULL";
    // empty: 102 "nDataLength<=0".
    void ImportPEM(const char* pem);
    // Replaces the contents by the certificates of a PKCS#12 file: the one
    // that belongs to the key first, with the key attached, then the other
    // certificates in the file's order. Null data: 102 "pData=NULL"; length
    // below 1: 102 "nSize<=0"; not PKCS#12: 112 (the contents stay); after
    // that the contents are gone: wrong password 132, other parsing failures
    // 133. A null password is none; a wide one must be ASCII (131).
    void ImportPKCS12(const unsigned char* data, long length, const wchar_t* password);
    void ImportPKCS12(const unsigned char* data, long length, const char* password);

    // Null: 102 "pCerts=NULL"; every certificate without key.
    void AddCertificates(const STACK_OF(X509) * certs);
    // A certificate made from `x` with a copy of `key` attached (null: none).
    // Null `x`: 102 "pCert=NULL".
    void AddCertificate(const X509* x, EVP_PKEY* key);

    // Append copies: a certificate and a CRL share the OpenSSL object with
    // the argument (a CRL also its parse; a certificate's attached key is
    // recreated), a response is copied.
    virtual void AddCertificate(const X509Certificate& cert);
    virtual void AddCrl(const X509Crl& crl);
    virtual void AddOcspResponse(const QELOcsp2Lib::OcspResponse& response);
    // Remove the first stored element equal to the given one; nothing
    // happens when there is none.
    virtual void RemoveCertificate(const X509Certificate& cert);
    virtual void RemoveCrl(const X509Crl& crl);
    virtual void RemoveOcspResponse(const QELOcsp2Lib::OcspResponse& response);

    // The single-element operation for every element in order; the first
    // exception stops the walk, elements handled before it stay.
    void AddCertificateRange(const qelstd::QELVector<X509Certificate>& certs);
    void AddCrlRange(const qelstd::QELVector<X509Crl>& crls);
    void AddOcspResponseRange(const qelstd::QELVector<QELOcsp2Lib::OcspResponse>& responses);
    void RemoveCertificateRange(const qelstd::QELVector<X509Certificate>& certs);
    void RemoveCrlRange(const qelstd::QELVector<X509Crl>& crls);
    void RemoveOcspResponseRange(const qelstd::QELVector<QELOcsp2Lib::OcspResponse>& responses);

    bool FindCertificate(X509Certificate& cert, bool withPrivateKey) override;
    bool FindCertificate(const CryptKey& key, X509Certificate& found) const override;
    bool FindCertificate(const X509Name& name, X509Certificate& found) const override;
    bool FindIssuer(const X509Certificate& cert, X509Certificate& issuer) const override;
    bool FindCertificateByKeyId(const qelstd::QELArray<unsigned char>& keyId, X509Certificate& found) const override;

    // Copies sharing the OpenSSL certificates and CRLs with the store (OCSP
    // responses are copied), in store order.
    qelstd::QELVector<X509Certificate> GetCertificates() const override;
    qelstd::QELVector<X509Crl> GetCrls() const override;
    qelstd::QELVector<QELOcsp2Lib::OcspResponse> GetOcspResponses() const override;

    // Releases the OpenSSL store and empties the three lists.
    void FreeStore() override;

private:
    friend class QELCrypt2Privat::StoreAccess;
    struct Index;
    // The certificates changed: what was kept for chains is gone.
    void CertificatesChanged();
    // The position of the first stored certificate equal to `cert`.
    std::optional<size_t> FirstEqual(const X509Certificate& cert) const;
    // The subjects of the certificates before `end` loaded, as the walk of
    // the name lookup loaded them on its way; fails as that walk did when
    // one of them cannot be loaded.
    void CheckSubjectsUpTo(size_t end) const;

    qelstd::QELVector<X509Certificate> m_Certificates;
    qelstd::QELVector<X509Crl> m_Crls;
    qelstd::QELVector<QELOcsp2Lib::OcspResponse> m_OcspResponses;
    // The positions of m_Certificates by their keys, and what chains take
    // from the store; made by every constructor.
    std::unique_ptr<Index> m_pIndex;
};

}  // namespace QELCrypt2Lib
