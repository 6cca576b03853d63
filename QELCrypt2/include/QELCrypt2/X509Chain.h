#pragma once
// Certification paths: X509Chain builds and validates the path of one
// certificate at one moment with OpenSSL's path builder underneath and a
// chain policy (X509ChainPolicy) on top, gathers revocation data (CRLs from
// the extra store and the CRL client, OCSP responses from the extra store
// and the host's OCSP client) for the certificates the policy names, and
// decides revocation element by element with caution periods.
//
//   X509Chain chain(&policy);
//   chain.Build(&cert, 0);                     // throws CryptException
//   for (const X509Certificate& c : chain.EnumCertificates()) ...
//
// The result is one X509ChainElement per certificate, from the certificate
// itself (position 0) up to the trust anchor, each with the CRL or OCSP
// response that decided its revocation.
//
// Failures throw CryptException: 101/117 internal, 102 invalid argument or
// missing store or client, 104 out of memory, 118 a certificate not valid at
// the time, 119 bad signature, 145 purpose or key usage, 146 issuer not
// found, 147 revocation status unknown (no data, or data not acceptable),
// 148 untrusted, 149 revoked at or before the time, 150 rejected, 151 the
// data is older than the check time but newer data may still come (try
// again later), 504 CRL issued before the certificate or outside its
// validity by OpenSSL's check, 505 bad CRL signature; OCSP code 138
// (QELOcsp2Lib::OcspException) for a response produced before the
// certificate. The first failure since the last Reset stays in
// GetExceptions().
//
// A revocation source that cannot be reached never counts as "not revoked":
// the certificate's status is then unknown (147).
//
// Threads: a chain is used by one thread at a time; separate chains may be
// built on separate threads when they share no policy, store or client that
// a thread changes. The OCSP client's stores are lent and taken back during
// a request.
#include <openssl/types.h>

#include <memory>

#include "QELCrypt2/QELCrypt2Export.h"
#include "QELCrypt2/QELExceptionStore.h"
#include "QELCrypt2/X509Certificate.h"
#include "QELCrypt2/X509ChainPolicy.h"
#include "QELCrypt2/X509Crl.h"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

namespace QELOcsp2Lib {
class OcspCertificate;
class OcspResponse;
}  // namespace QELOcsp2Lib

namespace QELCrypt2Privat {
struct QELVerifyData;
}

namespace QELCrypt2Lib {

class CryptLogger;
class ValidationDataStore;
class X509OcspClient;
class X509Store;

// One position of a path: the certificate (a copy sharing the OpenSSL
// certificate), the CRL used for it (an empty CRL when none) and the OCSP
// response used for it (null when none).
class QELCRYPT2_EXPORT X509ChainElement {
public:
    explicit X509ChainElement(const X509Certificate& cert);
    explicit X509ChainElement(X509Certificate&& cert) noexcept;
    X509ChainElement(const X509Certificate& cert, X509Crl crl);
    X509ChainElement(const X509Certificate& cert, const QELOcsp2Lib::OcspResponse& response);
    X509ChainElement(const X509ChainElement& other);
    X509ChainElement(X509ChainElement&& other) noexcept;
    X509ChainElement& operator=(X509ChainElement other) noexcept;
    virtual ~X509ChainElement();

    // Replaces the response by a copy of `response`.
    void SetOcspResponse(const QELOcsp2Lib::OcspResponse& response);

    const X509Certificate& GetCertificate() const { return m_certificate; }
    const X509Crl& GetCrl() const { return m_crl; }
    const QELOcsp2Lib::OcspResponse* GetOcspResponse() const { return m_pOcsp.get(); }

    friend QELCRYPT2_EXPORT void swap(X509ChainElement& a, X509ChainElement& b) noexcept;

    X509Certificate m_certificate;
    X509Crl m_crl;
    std::unique_ptr<QELOcsp2Lib::OcspResponse> m_pOcsp;
};

QELCRYPT2_EXPORT void swap(X509ChainElement& a, X509ChainElement& b) noexcept;

class QELCRYPT2_EXPORT X509Chain {
public:
    // The OpenSSL objects of one build (src/x509/X509ChainBuild.h).
    struct BuildCtx;

    // No policy: such a chain can be read, copied and reset, and built once
    // m_policy is set.
    X509Chain();
    explicit X509Chain(const X509ChainPolicy* policy);
    // Policy pointer, elements, verify time and first exception; never the
    // build context. Assignment keeps the target's logger.
    X509Chain(const X509Chain& other);
    X509Chain& operator=(const X509Chain& other);
    virtual ~X509Chain();

    // Heap copies owned by the caller.
    X509Chain* Clone() const;
    virtual X509Chain* CloneX509Chain() const;
    // A heap copy whose elements share the OpenSSL CRLs of this chain.
    X509Chain* CloneUpRefData() const;

    // Resets the bound policy to its defaults too, removes the elements,
    // the verify time, the kept exception and the build context.
    virtual void Reset();

    // Builds and validates the path of `cert` at `time` (0: now) with
    // revocation as the policy says.
    virtual void Build(const X509Certificate* cert, const long& time);
    // Builds the path only (purpose and partial chains apply; no revocation,
    // no policies): the elements hold the path's certificates. The build
    // context is kept until the next build, Reset or destruction.
    virtual void BuildPath(const X509Certificate* cert, const long& time);

    // ---- the steps of a build, in order ------------------------------------------
    // Logs what the policy leaves out (a client it needs); 102 for a
    // certificate without X509.
    virtual void BuildCheckParams(const X509Certificate* cert);
    // A fresh build context with the stores of the policy.
    void BuildInitializeCtx(const X509Certificate* cert);
    // With the policy's ChainSelectCallback: offers paths until one is
    // accepted, removing each rejected path's certificates above `cert`.
    virtual void BuildSelectChain(const X509Certificate* cert);
    // Gathers revocation data and runs the final verification.
    virtual void BuildSolve(const X509Certificate* cert);
    virtual void BuildDestroyCtx();
    // One path-building attempt on the current context; the returned chain
    // belongs to the verification context.
    STACK_OF(X509) * BuildPath(const X509Certificate* cert) const;
    // Whether the policy's purpose is enforced for the certificate: not for
    // anyExtendedKeyUsage; under S/MIME signing for e-mail protection, and
    // for document signing only without digitalSignature and
    // nonRepudiation; for a certificate without extended key usage always.
    bool GetCheckPurpose(const X509Certificate* cert) const;
    // Removes every entry equal to `cert` from the context's certificate lists.
    void DeleteCertFromBuildCtx(X509* cert);

    // ---- revocation data gathering -----------------------------------------------------
    virtual void FindRevocationElementsCheckParams(const X509Certificate* cert, X509CrlClient* crlClient,
                                                   X509OcspClient* ocspClient) const;
    virtual void FindRevocationElements(const X509Certificate* cert);
    // The first CRL of the store from the certificate's issuer (name and
    // signature) that is recent enough for `time` and issued within the
    // certificate's validity; an empty CRL when none is. Delta CRLs are
    // never taken (they are not applied).
    X509Crl FindCrl(const X509Certificate& cert, const X509Certificate& issuer, const long& time,
                    X509Store* store) const;
    // Appends duplicates of the store's CRLs recent enough for the
    // certificate's check time (a missing stack is created).
    void GetCrls(STACK_OF(X509_CRL) * *crls, X509Store* store, const X509Certificate* cert) const;
    // A heap copy of the first response of the store for the certificate
    // that verifies under the trust store; null when none is for it.
    QELOcsp2Lib::OcspResponse* FindOcspResponse(const X509Certificate& cert, const X509Certificate& issuer,
                                                X509Store* store) const;
    // Whether a single response of the response carries the certificate's
    // CertID (issuer name hash, issuer key hash, serial number); its
    // position goes to `position` when given.
    bool IsValidOcspResponseForCert(const X509Certificate& cert, const X509Certificate& issuer,
                                    const QELOcsp2Lib::OcspResponse* response, int* position = nullptr) const;
    void LoadCertificatesFromTrustStore(qelstd::QELVector<QELOcsp2Lib::OcspCertificate>& list) const;

    // ---- revocation verification ------------------------------------------------------
    // Attaches the CRL OpenSSL used and the gathered response to each element.
    virtual void UpdateChainElements(X509_STORE_CTX* context);
    // `parsed`, when given, is `cert` already parsed; a new element takes it
    // over instead of parsing the certificate again.
    void UpdateChainElement(X509* cert, X509_CRL* crl, const QELOcsp2Lib::OcspResponse* response,
                            X509Certificate* parsed = nullptr);
    void AddChainElement(X509* cert, X509_CRL* crl, const QELOcsp2Lib::OcspResponse* response,
                         X509Certificate* parsed = nullptr);
    // The per-element decision after OpenSSL accepted the path.
    void VerifyChainElements(X509_STORE_CTX* context, long verifyTime);
    virtual void VerifyCertCrl(const X509Certificate* cert, const X509Crl& crl, long verifyTime,
                               const CautionPeriod& caution);
    virtual void VerifyCertOcspResponse(const X509Certificate* cert, const QELOcsp2Lib::OcspResponse& response,
                                        long verifyTime, const CautionPeriod& caution);

    // OpenSSL's hooks during the final verification.
    static STACK_OF(X509_CRL) * LookupCrlsCallBack(const X509_STORE_CTX* context, const X509_NAME* name);
    static int CertCrlCallBack(X509_STORE_CTX* context, X509_CRL* crl, X509* cert);
    static int VerifyCallBack(int ok, X509_STORE_CTX* context);

    // ---- validation with proof of existence -------------------------------------------
    // Builds and validates the path of `cert` at `time` (0: now) against the
    // validation data of `store` (not null: 102 "pPOEStore=NULL"): every
    // certificate must be valid at the time and at its proof of existence
    // (a certificate the store lacks is added with the time); revocation data
    // comes from the store's CRLs and OCSP responses, whose proof of
    // existence must lie within their issuer's validity, and from the
    // clients only as a fallback (data from a client counts as proven now);
    // each issuer is checked at the latest of the times on which its
    // subordinate's proof rests. The data used is added to the store.
    // 164: a certificate proven only after its issuer was revoked (another
    // path is tried without it first); 149: revoked, or its issuer revoked
    // before the time; 147: no acceptable revocation data.
    virtual void BuildWithPOE(const X509Certificate* cert, const long& time, ValidationDataStore* store);
    // The store's CRLs into the build context, the path, the recursive
    // check, another path after 164.
    virtual void BuildSolveWithPOE(const X509Certificate* cert, ValidationDataStore* store);
    // A path whose certificates are valid at the verify time and at their
    // proof of existence (the verification context owns it).
    virtual STACK_OF(X509) * BuildChainWithPOE(const X509Certificate* cert, ValidationDataStore* store);
    // The revocation check of the certificate at `position` of `path` at
    // `time`, its issuers first; `*revocationTime` receives the time from
    // which the certificate counts as revoked (0: not revoked at `time`).
    virtual void CheckRevocationWithPOE(const X509Certificate* cert, STACK_OF(X509) * path, int position,
                                        const long& time, ValidationDataStore* store, long* revocationTime);
    // The first CRL of the build context from the issuer that VerifyCrl
    // accepts (sharing the OpenSSL CRL), or an empty CRL; its POE in *poe.
    X509Crl FindCrlWithPOE(const X509Certificate* cert, const X509Certificate* issuer, const long& time,
                           ValidationDataStore* store, long* poe) const;
    // Whether the CRL can decide the certificate's status at `time`: recent
    // enough, issued within the certificate's validity, (with a store)
    // proven while the issuer was valid, signed by the issuer.
    bool VerifyCrl(X509_CRL* crl, const X509Certificate* cert, const X509Certificate* issuer, const long& time,
                   ValidationDataStore* store, long* poe) const;
    // The first OCSP response of the store for the certificate that
    // VerifyOcspResponse accepts (the store keeps it), or null; the position
    // of the certificate's single response in *position.
    const QELOcsp2Lib::OcspResponse* FindOcspResponseWithPOE(const X509Certificate& cert, const X509Certificate& issuer,
                                                             const long& time, ValidationDataStore* store, long* poe,
                                                             int* position = nullptr) const;
    // The same rules for an OCSP response and its single response at
    // `position` (out of range: qelstd::StdLibException 100); the responder
    // must verify under the trust store or the issuer.
    bool VerifyOcspResponse(const QELOcsp2Lib::OcspResponse* response, int position, const X509Certificate& cert,
                            const X509Certificate& issuer, const long& time, ValidationDataStore* store,
                            long* poe) const;

    // ---- stores handed to OpenSSL ------------------------------------------------------
    // A new OpenSSL store with every certificate of `store` (the caller
    // frees it); `cert` is only checked.
    static X509_STORE* CreateStore(const X509Certificate* cert, X509Store& store);
    static X509_STORE* CreateStore(STACK_OF(X509) * certs);
    // A new stack referencing the store's certificates; null when it holds none.
    STACK_OF(X509) * GetCertificates(X509Store* store) const;

    // ---- the result (copies owned by the caller) ---------------------------------
    qelstd::QELVector<X509Certificate> EnumCertificates() const;
    qelstd::QELVector<X509Crl> EnumCrls() const;
    qelstd::QELVector<X509Crl> EnumCrlsUpRef() const;
    qelstd::QELVector<QELOcsp2Lib::OcspResponse> EnumOcspResponses() const;
    const qelstd::QELVector<X509ChainElement>& GetElements() const { return m_elements; }
    long GetVerifyTime() const { return m_verifyTime; }
    const QELExceptionStore& GetExceptions() const { return m_exceptions; }

    // The crypto error code of an OpenSSL verification error, with OpenSSL's
    // text for it in `text` (unchanged when OpenSSL has none).
    static int GetError(int error, qelstd::QELBasicString<wchar_t>& text);
    static int GetError(X509_STORE_CTX* context, qelstd::QELBasicString<wchar_t>& text);

    // Not owned; set before a build when the chain was made without one.
    const X509ChainPolicy* m_policy;

protected:
    // Whether the policy's RevocationOption has the certificate at
    // `position` of the path checked.
    bool IsRevocationChecked(const X509Certificate& cert, size_t position) const;

    qelstd::QELVector<X509ChainElement> m_elements;
    long m_verifyTime;
    QELExceptionStore m_exceptions;
    std::unique_ptr<BuildCtx> m_pBuildCtx;
    std::unique_ptr<CryptLogger> m_pLogger;

private:
    // One attempt; without `signatures` the path is built and checked like
    // BuildPath does, except that signatures are left to the final
    // verification (validity periods, purpose and the rest still apply).
    STACK_OF(X509) * BuildPathAttempt(const X509Certificate* cert, bool signatures) const;
    void LogBuild(const X509Certificate* cert, const wchar_t* operation) const;
    // The OpenSSL trust store made again from the context's trusted
    // certificates (after some were taken away).
    void RebuildTrustStore();
    void SetVerifyParams(X509_STORE_CTX* context) const;
    // Gathering for one position of the path.
    void GatherForPosition(size_t position);
    const X509Certificate& IssuerAt(size_t position) const;
    bool AsksAfterTime(const X509Certificate& cert) const;
    X509Crl FindCrlIn(const X509Certificate& cert, const X509Certificate& issuer, const long& time,
                      const qelstd::QELVector<X509Crl>& crls) const;
    X509Crl GatherCrl(const X509Certificate& cert, const X509Certificate& issuer, bool& askOcsp);
    std::unique_ptr<QELOcsp2Lib::OcspResponse> GatherOcsp(const X509Certificate& cert, const X509Certificate& issuer,
                                                          int& single);
    std::unique_ptr<QELOcsp2Lib::OcspResponse> AskOcspClient(X509OcspClient& client, const X509Certificate& cert,
                                                             const X509Certificate& issuer);
    bool PrefersResponse(const QELOcsp2Lib::OcspResponse& response, int single, const X509Crl& crl, bool askOcsp) const;
    // The certificates a responder for `issuer`'s certificates is checked
    // against: the trust store's and the issuer itself.
    qelstd::QELVector<QELOcsp2Lib::OcspCertificate> ResponderAnchors(const X509Certificate& issuer) const;
    bool ResponderTrusted(QELOcsp2Lib::OcspResponse& response, const X509Certificate& issuer) const;
    // The revocation data one certificate's POE check uses.
    struct PoeData;
    void PoeOcspStage(const X509Certificate& cert, const X509Certificate& issuer, const long& time,
                      ValidationDataStore* store, PoeData& data);
    void PoeCrlStage(const X509Certificate& cert, const X509Certificate& issuer, const long& time,
                     ValidationDataStore* store, PoeData& data);
    std::unique_ptr<QELOcsp2Lib::OcspResponse> PoeAskOcspClient(const X509Certificate& cert,
                                                                const X509Certificate& issuer, const long& time,
                                                                bool afterTime, int& single);
    X509Crl PoeAskCrlClient(const X509Certificate& cert, const X509Certificate& issuer, const long& time,
                            bool afterTime);
    void PoeDataBeforeRevocation(const X509Certificate& cert, const X509Certificate& issuer, const long& time,
                                 ValidationDataStore* store, long issuerRevocation, PoeData& data);
    void PoeResult(int position, const X509Certificate& cert, const long& time, ValidationDataStore* store,
                   PoeData& data, long issuerRevocation, long* revocationTime);
    // Per-element decision for one position.
    void VerifyChainElement(size_t position, X509* chainCert, const QELCrypt2Privat::QELVerifyData& data,
                            long verifyTime);
};

}  // namespace QELCrypt2Lib
