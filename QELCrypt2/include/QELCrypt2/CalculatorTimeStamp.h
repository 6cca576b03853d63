#pragma once
// When the next archive time stamp of a CAdES signer is due (ETSI TS 101
// 733, CAdES-A): the earliest expiry among the certificates whose validity
// the signature's long-term proof rests on.
//
//   X509MemoryStore trust(rootsPem), extra(intermediatesPem);
//   CalculatorTimeStamp calculator(&trust, &extra);
//   calculator.GetOneCrlClient().m_Requests.emplace_back(issuer.GetSHA1HashHex(), &hostRequest);  // optional
//   time_t due = signer->GetNextTimeStampTo(calculator);   // 0: nothing set a date
//
// The date starts from the TSA certificate of the oldest archive time stamp
// v2 (of the first signature time stamp when there is none, of the signer
// certificate when there is no time stamp at all). Then every chain the
// proof needs is built twice if necessary: first "offline", from the trust
// store, the extra store's certificates and the signer's own certificate
// and revocation values only (build mode 6), then "online", where the CRL
// clients may be asked (build mode 5). A chain that builds offline is proven
// by data the signature carries and does not limit the date. A chain that
// needs the clients limits it to its certificate's expiry, or to its
// issuer's expiry when the host registered a one-CRL source for that issuer
// (such a source serves CRLs beyond the certificate's lifetime).
//
// Every calculation starts from a clean memory store holding the extra
// store's certificates and the signer's values: values kept from an earlier
// signer would let another signer's chain build offline and push its date
// out. One calculator may therefore serve many signers in turn.
//
// The CRL lookups of a chain go through validator, time-limit override,
// cache and download from the distribution points, then to the host's
// one-CRL sources. Failures throw CryptException (codes in the comments;
// 117 a chain that builds neither way) or the time-stamp library's
// TspException 120 (a token without TSA certificate); chain failures inside
// CanBuildChain are never thrown, they give false and a warning line. One
// thread at a time.
#include <ctime>
#include <memory>

#include "QELCrypt2/QELCrypt2Export.h"
#include "QELCrypt2/SignedCades.h"
#include "QELCrypt2/TimeStampAttribute.h"
#include "QELCrypt2/X509Certificate.h"
#include "QELCrypt2/X509Chain.h"
#include "QELCrypt2/X509ChainPolicy.h"
#include "QELCrypt2/X509Crl.h"
#include "QELCrypt2/X509CrlClient.h"
#include "QELCrypt2/X509CurlCrlClientOnline.h"
#include "QELCrypt2/X509GetOneCrlClient.h"
#include "QELCrypt2/X509Name.h"
#include "QELCrypt2/X509Store.h"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

namespace QELCrypt2Lib {

class CryptLogger;

class QELCRYPT2_EXPORT CalculatorTimeStamp {
public:
    // The two build modes: supplied data only, and the clients as well.
    static const X509ChainPolicy::cptChainBuildMode kBuildOffline;
    static const X509ChainPolicy::cptChainBuildMode kBuildOnline;

    // Both stores null.
    CalculatorTimeStamp();
    // The stores are borrowed: trust anchors (and the last place where
    // issuers are looked up), further certificates for chain building.
    CalculatorTimeStamp(X509Store* trustStore, X509Store* extraStore);
    CalculatorTimeStamp(const CalculatorTimeStamp&) = delete;
    CalculatorTimeStamp& operator=(const CalculatorTimeStamp&) = delete;
    virtual ~CalculatorTimeStamp();

    virtual void SetTrustStore(X509Store* store) { m_pTrustStore = store; }
    virtual X509Store* GetTrustStore() const { return m_pTrustStore; }
    virtual void SetExtraStore(X509Store* store) { m_pExtraStore = store; }
    virtual X509Store* GetExtraStore() const { return m_pExtraStore; }

    // The due date of the signer's next archive time stamp (0: nothing set
    // one). Sorts the signer's archive time stamps v2 by genTime in place.
    // 102 "pSigner=NULL"; 102 "m_pTrustStore=NULL || m_pExtraStore=NULL"
    // without both stores; 506 a CRL value whose issuer is in neither the
    // memory store nor the trust store; 138 a token without signer, TSP 120
    // a token without TSA certificate, 139 a signer without certificate, 117
    // a TSA or signer chain that builds neither offline nor online.
    time_t CalculateNextTimeStamp(SignedCades::SignerInfo* signer);

    // ---- the steps of a calculation ----------------------------------------------------
    // The policy and client stack of the calculation: revocation of every
    // non-self-signed certificate from OCSP or CRLs, no caution period, CRLs
    // asked for after the validation time, no purpose; the memory store
    // (with the extra store's certificates added) as extra store.
    void SetupChainPolicy();
    // Takes the signer's certificate and CRL values into the memory store
    // and withdraws each one whose own chain cannot be built (a CRL by its
    // issuer's chain). 506 as above.
    void PrepareValidationData(const SignedCades::SignerInfo* signer, long time, long& next);
    // Whether the chain of `cert` builds at `time`; when only online, `next`
    // is lowered to the expiry of `cert` (of its issuer when a one-CRL source
    // is registered for the issuer).
    bool TryBuildChainAndUpdateNextOpTime(const X509Certificate& cert, long time, long& next);
    // One time stamp, oldest first: the first one examined (`last` 0) lowers
    // `next` to its TSA certificate's expiry; its TSA chain is built at
    // `last` (0: now); `last` becomes its genTime. 138, TSP 120, 117.
    virtual void CheckTimeStamp(const TimeStampAttribute& timeStamp, long& last, long& next);
    // The first signature time stamp, then the signer's chain at the time of
    // the last time stamp examined, with a caution period of one day once
    // that lies more than a day back. 139, 117.
    virtual void CheckSignature(const SignedCades::SignerInfo* signer, long last, long& next);

    // Whether the chain of `cert` builds at `time` (0: now) under the
    // calculator's policy in `mode`; the elements stay in the chain.
    bool CanBuildChain(const X509Certificate& cert, long time, X509ChainPolicy::cptChainBuildMode mode);
    // True when it builds offline (`buildable` true); otherwise false, and
    // `buildable` tells whether it builds online.
    bool CanBuildChain(const X509Certificate& cert, long time, bool& buildable);

    // The first certificate with the subject, from the memory store, else
    // from the trust store.
    bool FindCertificateInStore(const X509Name& subject, X509Certificate& found) const;
    // The issuer of `cert` from the memory store, else from the trust store.
    bool FindIssuerInCertificateStore(const X509Certificate& cert, X509Certificate& issuer) const;
    // Whether a one-CRL source is registered for the issuer's SHA-1
    // fingerprint (hexadecimal, either case); false for null.
    bool IsGetOneCrlEnabled(const char* issuerSha1Hex) const;

    // Where the host registers its one-CRL sources (see X509GetOneCrlClient.h).
    X509GetOneCrlClient& GetOneCrlClient() { return m_GetOneCrlClient; }
    // The online client, for its time-out and size settings.
    X509CurlCrlClientOnline& GetCrlClientOnline() { return m_CrlClientOnline; }
    // The policy of the calculation (SetupChainPolicy fills it again each time).
    const X509ChainPolicy& GetChainPolicy() const { return m_ChainPolicy; }
    const X509MemoryStore& GetMemoryStore() const { return m_MemoryStore; }

private:
    void ResetValidationData();
    // Sorts the signer's archive time stamps v2 oldest first and checks each.
    void CheckArchiveTimeStamps(SignedCades::SignerInfo& signer, long& last, long& next);
    // The signer's certificate and CRL values become the calculation's.
    void TakeValues(const SignedCades::SignerInfo& signer);
    // TryBuildChainAndUpdateNextOpTime, or 117 when the chain builds neither way.
    void RequireChain(const X509Certificate& cert, long time, long& next, const wchar_t* operation,
                      const wchar_t* what);
    [[noreturn]] void Fail(int code, const wchar_t* message, const wchar_t* logLine) const;

    std::unique_ptr<CryptLogger> m_pLogger;
    X509Store* m_pTrustStore;
    X509Store* m_pExtraStore;
    qelstd::QELVector<X509Certificate> m_vCertificates;
    qelstd::QELVector<X509Crl> m_vCrls;
    X509Chain m_Chain;
    X509ChainPolicy m_ChainPolicy;
    X509MemoryStore m_MemoryStore;
    X509CurlCrlClientOnline m_CrlClientOnline;
    X509CrlClientTimeLimitless m_CrlClientTimeLimitless;
    X509CrlClientValidator m_CrlClientValidator;
    X509CacheCrlClient m_CrlClientCache;
    X509GetOneCrlClient m_GetOneCrlClient;
    X509CrlClientStack m_CrlClientStack;
};

// The earlier of two times, where 0 means unset: both set, the earlier;
// one set, that one; neither, 0.
QELCRYPT2_EXPORT time_t DateTimeMin(time_t a, time_t b);
// Same length and equal characters after the C library's tolower, position
// by position.
QELCRYPT2_EXPORT bool iequals(const qelstd::QELBasicString<char>& a, const qelstd::QELBasicString<char>& b);

}  // namespace QELCrypt2Lib
