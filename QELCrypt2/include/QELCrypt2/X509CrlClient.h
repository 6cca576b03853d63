#pragma once
// CRL clients: where a chain gets the CRLs it does not find in its stores.
// X509CrlClient is the interface; the library composes its clients from it:
//
//   X509CurlCrlClientOnline download;             // distribution points over HTTP
//   X509CacheCrlClient cache;                     // one current CRL per issuer
//   cache._crlClient = &download;
//   cache.SetIssuerStore(&trustStore);            // CRLs are verified before they are kept
//   X509CrlClientTimeLimitless current(&cache);   // always the current CRL
//   X509CrlClientValidator inValidity(&current);  // issued within the certificate's validity
//   X509GetOneCrlClient service;                  // the host's one-CRL service
//   X509CrlClientStack stack;                     // the first client that has a CRL wins
//   stack.AddClient(&inValidity);
//   stack.AddClient(&service);
//
// No client owns another: composite clients keep plain pointers to clients
// that their owner creates, keeps alive longer and deletes. A client is used
// by one thread at a time (the cache changes its list during lookups).
//
// A client signals "no CRL" by an empty X509Crl, not by an exception. Times
// are seconds since 1970-01-01 UTC.
#include <openssl/types.h>

#include <memory>
#include <vector>

#include "QELCrypt2/QELCrypt2Export.h"
#include "QELCrypt2/X509Certificate.h"
#include "QELCrypt2/X509Crl.h"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

namespace QELCrypt2Lib {

class CryptLogger;
class X509Store;

class QELCRYPT2_EXPORT X509CrlClient {
public:
    virtual ~X509CrlClient();
    // A CRL of the certificate's issuer, or an empty CRL.
    virtual X509Crl GetCrl(const X509Certificate& cert) = 0;
    // The same for a CRL issued (thisUpdate) at or after `time`; `issuer` is
    // the certificate's issuer certificate when the caller knows it.
    virtual X509Crl GetCrlAfterTime(const X509Certificate& cert, const long& time, const X509Certificate* issuer) = 0;
};

// A cache of CRLs keyed by issuer name in front of an inner client.
//
// A cached CRL answers for its issuer while it is current: once its
// nextUpdate has passed (a CRL without nextUpdate is never current) it is
// dropped and the inner client is asked again. A CRL is checked against its
// issuer before it is kept: the issuer certificate that GetCrlAfterTime was
// given, and every certificate of the issuer store (SetIssuerStore) whose
// subject is the CRL issuer. A CRL that none of them verifies while there
// was one to try is neither cached nor returned (a warning is written) - a
// stack then asks its next client. A CRL with no issuer certificate to try
// is cached unverified and checked as soon as a lookup brings one.
class QELCRYPT2_EXPORT X509CacheCrlClient : public X509CrlClient {
public:
    X509CacheCrlClient();
    ~X509CacheCrlClient() override;
    X509CacheCrlClient(const X509CacheCrlClient&) = delete;
    X509CacheCrlClient& operator=(const X509CacheCrlClient&) = delete;

    // A copy of the CRL that GetCrlInternal yields, or an empty CRL.
    X509Crl GetCrl(const X509Certificate& cert) override;
    // GetCrlInternal; an empty CRL when it yields none or a CRL issued before
    // `time` (the inner client is not asked again then).
    X509Crl GetCrlAfterTime(const X509Certificate& cert, const long& time, const X509Certificate* issuer) override;
    // The current cached CRL of the certificate's issuer name, else the inner
    // client's CRL once it is cached; null when there is none. The pointer
    // stays valid until the next lookup.
    X509Crl* GetCrlInternal(const X509Certificate& cert, const X509Certificate* issuer = nullptr);

    // Certificates under which fetched CRLs are verified (not owned; null:
    // only an issuer given to GetCrlAfterTime).
    void SetIssuerStore(X509Store* store) { m_pIssuerStore = store; }
    X509Store* GetIssuerStore() const { return m_pIssuerStore; }

    // The inner client asked on a miss (not owned); null: the cache answers
    // only from what it holds.
    X509CrlClient* _crlClient;

private:
    struct Entry;
    enum class Trust { Verified, Failed, NoIssuer };

    Trust Verify(const X509Crl& crl, const X509Certificate* issuer) const;
    X509Crl* Fetch(const X509Certificate& cert, const X509Certificate* issuer);

    std::vector<Entry> m_Crls;
    X509Store* m_pIssuerStore;
    std::unique_ptr<CryptLogger> m_pLogger;
};

// The base of the online clients: picks the download address from the
// certificate's CRL distribution points; a subclass supplies the transport
// (GetCrlEncoded).
class QELCRYPT2_EXPORT X509CrlClientOnline : public X509CrlClient {
public:
    X509CrlClientOnline();
    ~X509CrlClientOnline() override;
    X509CrlClientOnline(const X509CrlClientOnline&) = delete;
    X509CrlClientOnline& operator=(const X509CrlClientOnline&) = delete;

    // GetCrlFromCertificate of the certificate; a CryptException there is
    // logged as a warning and gives an empty CRL. A certificate without
    // X509: 102 "cert.GetX509()=NULL".
    X509Crl GetCrl(const X509Certificate& cert) override;
    // GetCrl(cert), and an empty CRL when that CRL was issued before `time`.
    X509Crl GetCrlAfterTime(const X509Certificate& cert, const long& time, const X509Certificate* issuer) override;
    // The CRL at `url`: a transfer failure (CryptException of GetCrlEncoded)
    // is logged as a warning and gives an empty CRL, as does an empty body;
    // a body that is no CRL throws 109.
    virtual X509Crl GetCrl(const wchar_t* url);
    // The transport: the body of `url` into `out`.
    virtual void GetCrlEncoded(const wchar_t* url, qelstd::QELArray<unsigned char>& out) const = 0;

    // The distribution-point walk: the CRL of the first point whose first
    // "http://" URI gives a CRL; an empty CRL for a certificate without
    // distribution points or without a usable URI. When no point gave a CRL
    // and a download threw, that (the last) CryptException is thrown again.
    // Null: 102 "pCert=NULL"; undecodable points: 101 "pCrldp=NULL".
    X509Crl GetCrlFromCertificate(const X509* cert);
    // The point's first general name that is a URI beginning with "http://"
    // (exactly, case-sensitive; other schemes and "HTTP://" are skipped)
    // made of printable ASCII without spaces (a URI with a zero byte, a
    // control character, a space or a byte beyond ASCII is skipped), as a
    // text inside the point; null for a point
    // without full name or without such a URI. Null point: 102.
    const char* GetCrldpUrl(DIST_POINT* point) const;

    // The proxy (proxies are not implemented: with an address set and
    // m_bUseProxy true the transport fails with 180).
    qelstd::QELBasicString<wchar_t> m_strProxyAddress;
    bool m_bUseProxy;

private:
    std::unique_ptr<CryptLogger> m_pLogger;
};

// An ordered list of clients (not owned); a pointer is listed once.
template <class T>
class QELCRYPT2_EXPORT X509ClientStack {
public:
    virtual ~X509ClientStack() = default;

    void AddClient(T client) {
        for (const T& listed : m_Clients) {
            if (listed == client)
                return;
        }
        m_Clients.push_back(client);
    }
    const std::vector<T>& GetClients() const { return m_Clients; }

protected:
    std::vector<T> m_Clients;
};

// Asks its clients in order and returns the first CRL one of them has.
// Exceptions of a client end the walk and reach the caller.
class QELCRYPT2_EXPORT X509CrlClientStack : public X509CrlClient, public X509ClientStack<X509CrlClient*> {
public:
    X509CrlClientStack();
    ~X509CrlClientStack() override;
    X509CrlClientStack(const X509CrlClientStack&) = delete;
    X509CrlClientStack& operator=(const X509CrlClientStack&) = delete;

    // A certificate without X509: 102 "cert.GetX509()=NULL".
    X509Crl GetCrl(const X509Certificate& cert) override;
    X509Crl GetCrlAfterTime(const X509Certificate& cert, const long& time, const X509Certificate* issuer) override;

private:
    std::unique_ptr<CryptLogger> m_pLogger;
};

// Always asks the decorated client for its current CRL: GetCrlAfterTime
// drops the time and the issuer.
class QELCRYPT2_EXPORT X509CrlClientTimeLimitless : public X509CrlClient {
public:
    explicit X509CrlClientTimeLimitless(X509CrlClient* client);
    ~X509CrlClientTimeLimitless() override;
    X509CrlClientTimeLimitless(const X509CrlClientTimeLimitless&) = delete;
    X509CrlClientTimeLimitless& operator=(const X509CrlClientTimeLimitless&) = delete;

    // No decorated client: 102 "_crlClient=NULL".
    X509Crl GetCrl(const X509Certificate& cert) override;
    X509Crl GetCrlAfterTime(const X509Certificate& cert, const long& time, const X509Certificate* issuer) override;

protected:
    X509CrlClient* _crlClient;

private:
    std::unique_ptr<CryptLogger> m_pLogger;
};

// Drops CRLs issued (thisUpdate) outside the certificate's validity period.
class QELCRYPT2_EXPORT X509CrlClientValidator : public X509CrlClient {
public:
    explicit X509CrlClientValidator(X509CrlClient* client);
    ~X509CrlClientValidator() override;
    X509CrlClientValidator(const X509CrlClientValidator&) = delete;
    X509CrlClientValidator& operator=(const X509CrlClientValidator&) = delete;

    // No decorated client: 102 "_crlClient=NULL".
    X509Crl GetCrl(const X509Certificate& cert) override;
    X509Crl GetCrlAfterTime(const X509Certificate& cert, const long& time, const X509Certificate* issuer) override;
    // `crl` unless its thisUpdate lies before notBefore or after notAfter
    // (both bounds belong to the validity); an empty CRL passes unchanged.
    X509Crl CheckCrlTimeValidation(X509Crl crl, const X509Certificate& cert) const;

protected:
    X509CrlClient* _crlClient;

private:
    std::unique_ptr<CryptLogger> m_pLogger;
};

}  // namespace QELCrypt2Lib
