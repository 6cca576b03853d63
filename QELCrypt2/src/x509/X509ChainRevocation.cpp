// X509Chain: gathering revocation data before the final verification -
// which certificates are checked, their check times with caution periods,
// CRLs and OCSP responses from the extra store and the clients, and the
// choice between the two.
#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/CryptLogger.h"
#include "QELCrypt2/Utils.h"
#include "QELCrypt2/X509Chain.h"
#include "QELCrypt2/X509CrlClient.h"
#include "QELCrypt2/X509Store.h"
#include "QELHttpClient/HttpClientException.h"
#include "QELOcsp2/OcspCertificate.h"
#include "QELOcsp2/OcspException.h"
#include "QELOcsp2/OcspResponse.h"
#include "X509ChainBuild.h"

namespace QELCrypt2Lib {

using QELCrypt2Privat::BoolText;
using QELCrypt2Privat::ChainFail;
using QELCrypt2Privat::ChainTimeText;
using QELCrypt2Privat::LentStores;
using QELCrypt2Privat::SubjectText;
using QELCrypt2Privat::UsesCrls;
using QELCrypt2Privat::UsesOcsp;
using QELOcsp2Lib::OcspResponse;

namespace {

std::wstring FromUtf8(const std::string& text) {
    return Utils::MultiByte2WideChar(text, "UTF-8");
}

// True when at least one of the bits is set, not only when all of them are.
bool Has(uint32_t mode, uint32_t bits) {
    return (mode & bits) != 0;
}

// A positive caution period moves the check time later, so a CRL has to remain current for longer.
// With a verification time of 1000000 and a period of one hour the check time is 1003600:
// FindCrlIn then drops a CRL whose NextUpdate is 1003599 and keeps one at 1003600.
long CheckTimeOf(long verifyTime, const CautionPeriod& caution) {
    return verifyTime + caution.GetLength();
}

}  // namespace

// ---- the gathered CRLs -------------------------------------------------------------------

bool X509Chain::BuildCtx::PushCrl(const X509Crl& crl) {
    // Two lists are kept in step: the stack holds the raw CRLs for OpenSSL, and crlObjects holds
    // the wrappers through which CrlObjectOf finds its way back. Identity is the raw pointer, so
    // two separately parsed copies of the same CRL count as two.
    X509_CRL* raw = crl.GetX509Crl();
    // A CRL gathered for two positions (the root's for the intermediate and
    // for the root itself) is offered to OpenSSL once.
    bool offered = false;
    for (int i = 0; i < sk_X509_CRL_num(pCrls.get()) && !offered; ++i)
        offered = sk_X509_CRL_value(pCrls.get(), i) == raw;
    if (!offered) {
        // The stack needs a reference of its own. The owner holds it until the push has succeeded,
        // so a failed push does not leak it; release() then hands it to the stack. On failure
        // crlObjects is still unchanged.
        qelssl::Owner<X509_CRL> reference(crl.GetX509CrlUpRef());
        if (!reference || !sk_X509_CRL_push(pCrls.get(), reference.get()))
            return false;
        reference.release();
    }
    for (const X509Crl& kept : crlObjects) {
        if (kept.GetX509Crl() == raw)
            return true;
    }
    crlObjects.push_back(crl.CopyWithUpRef());
    return true;
}

// Prefers the wrapper that was gathered, which shares the CRL already held. A CRL that did not
// come through PushCrl gets a new wrapper with its own reference, so the result never depends on
// the lifetime of the caller's pointer.
X509Crl X509Chain::BuildCtx::CrlObjectOf(X509_CRL* crl) const {
    for (const X509Crl& kept : crlObjects) {
        if (kept.GetX509Crl() == crl)
            return kept.CopyWithUpRef();
    }
    return X509Crl(crl, cptPointerUpRef);
}

// ---- which certificates, and their data -------------------------------------------------

bool X509Chain::IsRevocationChecked(const X509Certificate& cert, size_t position) const {
    // Position 0 is the end certificate, because FindRevocationElements adds the elements in path
    // order, starting at the certificate being checked.
    switch (m_policy->GetRevocationOption()) {
    case X509ChainPolicy::revCheckEndCertificate:
        return position == 0;
    case X509ChainPolicy::revCheckAllButSelfSigned:
        return !cert.IsSelfSigned();
    case X509ChainPolicy::revCheckAll:
        return true;
    case X509ChainPolicy::revCheckNotTrusted: {
        // Without a trust store no certificate can count as trusted, so each one is checked.
        X509Store* trust = m_policy->GetTrustStore();
        if (!trust)
            return true;
        X509Certificate probe(cert, false);
        return !trust->FindCertificate(probe, false);
    }
    // revCheckNone and any unknown option end here: nothing is checked.
    default:
        return false;
    }
}

// Runs before the path is built, so that a missing client or store is reported as a bad parameter
// (102) and not later as missing revocation data. The client pointers matter only when the build
// mode includes the clients.
void X509Chain::FindRevocationElementsCheckParams(const X509Certificate* cert, X509CrlClient* crlClient,
                                                  X509OcspClient* ocspClient) const {
    const int mode = m_policy->GetRevocationMode();
    const bool clients = Has(m_policy->GetChainBuildMode(), X509ChainPolicy::cptChainBuildClients);
    // When the mode uses CRLs, only the CRL client is demanded, even if OCSP is allowed as well.
    // GatherOcsp skips an OCSP client that is null, so its absence is an error only in a mode
    // without CRLs.
    if (UsesCrls(mode) && clients) {
        if (!m_pBuildCtx || !m_pBuildCtx->pCrls)
            ChainFail(*m_pLogger, L"FindRevocationElementsCheckParams: m_pBuildCtx->pCrls is NULL", 102,
                      L"m_pBuildCtx->pCrls=NULL");
        if (!crlClient)
            ChainFail(*m_pLogger, L"FindRevocationElementsCheckParams: CRL client not set.", 102, L"pCrlClient=NULL");
    } else if (UsesOcsp(mode) && !ocspClient && clients) {
        ChainFail(*m_pLogger, L"FindRevocationElementsCheckParams: OCSP client not set.", 102, L"pOcspClient=NULL");
    }
    if (!cert || !cert->GetX509())
        ChainFail(*m_pLogger, L"FindRevocationElementsCheckParams: pCert->GetX509() is NULL", 102,
                  L"pCert->GetX509()=NULL");
    // GatherCrl dereferences m_pBuildCtx without a test of its own when it reads the extra store;
    // this check and the one for the CRL client above are what it relies on.
    if (Has(m_policy->GetChainBuildMode(), X509ChainPolicy::cptChainBuildSuppliedValData) &&
        (!m_pBuildCtx || !m_pBuildCtx->pTrustStore))
        ChainFail(*m_pLogger, L"FindRevocationElementsCheckParams: Trusted store not set.", 102,
                  L"m_pBuildCtx->pTrustStore=NULL");
}

// Fills m_elements with the path and then gives each element that needs it a CRL or an OCSP
// response. Gathering stops at the first certificate for which nothing usable is found, and the
// exception leaves the elements added so far in place.
void X509Chain::FindRevocationElements(const X509Certificate* cert) {
    m_pLogger->Debug(L"FindRevocationElements");
    if (m_policy->GetRevocationOption() == X509ChainPolicy::revCheckNone)
        return;
    if (m_pLogger->IsDebug())
        m_pLogger->DebugFormat(
            L"FindRevocationElements: PreferCrl=%ls, CheckRevocationThisUpdate=%ls, ForceGetCrlAfterTimeUsage=%ls",
            BoolText(m_policy->GetPreferCrl()), BoolText(m_policy->GetCheckRevocationThisUpdate()),
            BoolText(m_policy->GetForceGetCrlAfterTimeUsage()));
    FindRevocationElementsCheckParams(cert, m_policy->GetCrlClient(), m_policy->GetOcspClient());
    // The signatures of the path are checked once, by the final
    // verification; finding the path here leaves them out (they were half
    // the cost of a build).
    STACK_OF(X509)* path = BuildPathAttempt(cert, false);
    // Each element takes its own reference to its certificate. GatherForPosition and IssuerAt read
    // an index in m_elements as a position in the path, so the list has to be empty when this loop
    // starts.
    for (int i = 0; i < sk_X509_num(path); ++i)
        m_elements.Add(X509ChainElement(X509Certificate(sk_X509_value(path, i), cptPointerUpRef)));
    try {
        for (size_t i = 0; i < m_elements.GetSize(); ++i)
            GatherForPosition(i);
    } catch (...) {
        // A path whose signatures do not hold fails for that, as it would
        // have before the gathering, not for its missing revocation data.
        BuildPath(cert);
        // Reached only when BuildPath returned normally, that is, when the signatures hold. The
        // bare throw passes on the original exception with its type and error number.
        throw;
    }
}

// The issuer is the next element of the path, and the last one must have issued itself. In a path
// of three, 0 is issued by 1, 1 by 2, and 2 by itself if it is self-signed. The reference points
// into m_elements and is valid only as long as that list is not changed.
const X509Certificate& X509Chain::IssuerAt(size_t position) const {
    const X509Certificate& cert = m_elements[position].m_certificate;
    if (position + 1 < m_elements.GetSize())
        return m_elements[position + 1].m_certificate;
    if (cert.IsSelfSigned())
        return cert;
    // A path that ends in a certificate that is not self-signed gets here if that last certificate
    // is subject to checking; GatherForPosition asks for the issuer only after IsRevocationChecked
    // has said yes.
    ChainFail(*m_pLogger, L"FindRevocationElements: pIssuer is NULL.", 101, L"pIssuer=NULL");
}

// Decides for both the CRL and the OCSP client whether the query carries a time. An expired
// certificate, with a negative time to expiration, is asked for that way whatever the policy's
// flags say.
bool X509Chain::AsksAfterTime(const X509Certificate& cert) const {
    return m_policy->GetCheckRevocationThisUpdate() || m_policy->GetForceGetCrlAfterTimeUsage() ||
           cert.GetTimeToExpiration() < 0;
}

// Ends in one of three ways: the element needs no check and stays as it is, it receives either a
// CRL or an OCSP response but not both, or error 147 is thrown.
void X509Chain::GatherForPosition(size_t position) {
    const X509Certificate& cert = m_elements[position].m_certificate;
    if (!IsRevocationChecked(cert, position))
        return;
    if (m_pLogger->IsDebug())
        m_pLogger->DebugFormat(L"FindRevocationElements: [%i] Certificate: %ls.", static_cast<int>(position),
                               SubjectText(cert).c_str());
    const X509Certificate& issuer = IssuerAt(position);
    if (m_pLogger->IsDebug())
        m_pLogger->DebugFormat(L"FindRevocationElements: [%i] Certificate issuer: %ls.", static_cast<int>(position),
                               SubjectText(issuer).c_str());
    const int mode = m_policy->GetRevocationMode();
    X509Crl crl;
    // Set by GatherCrl when the CRL it returns, if there is one, should not settle the matter
    // without a look at OCSP.
    bool askOcsp = false;
    if (UsesCrls(mode)) {
        crl = GatherCrl(cert, issuer, askOcsp);
        // In this mode GatherCrl throws when it finds nothing, so the CRL is present here.
        if (mode == X509ChainPolicy::revCrl) {
            m_elements[position].m_crl = std::move(crl);
            return;
        }
    }
    std::unique_ptr<OcspResponse> response;
    // OCSP is left out only when all the conditions hold together: both sources are allowed, a CRL
    // is at hand, GatherCrl did not ask for OCSP, and the policy prefers CRLs. If one fails, a
    // response is looked for even though a CRL was found.
    const bool skipOcsp =
        mode == X509ChainPolicy::revOcspOrCrl && crl.GetX509Crl() && !askOcsp && m_policy->GetPreferCrl();
    if (UsesOcsp(mode) && !skipOcsp) {
        int single = -1;
        response = GatherOcsp(cert, issuer, single);
        // With revOcspOrCrl a missing response is an error only if there is no CRL either; with
        // revOcsp the CRL is always empty here, so the missing response alone is enough.
        if (!response && !crl.GetX509Crl()) {
            m_pLogger->WarningFormat(L"FindRevocationElements: Unable to obtain OCSP. Certificate: %ls",
                                     SubjectText(cert).c_str());
            CryptException::Throw(147, mode == X509ChainPolicy::revOcsp
                                           ? L"RevocationMode == revOcsp && pCurrOcsp == NULL"
                                           : L"RevocationMode == revOcspOrCrl && pCurrOcsp == NULL");
        }
        // With both at hand PrefersResponse chooses. Dropping the response is what makes the code
        // below fall through to the CRL.
        if (response && crl.GetX509Crl() && !PrefersResponse(*response, single, crl, askOcsp))
            response.reset();
    }
    if (response) {
        if (m_pLogger->IsDebug())
            m_pLogger->DebugFormat(L"FindRevocationElements: For certificate %ls will be used OCSP for revocation.",
                                   SubjectText(cert).c_str());
        // A CRL that lost to the response is not stored in the element, but GatherCrl has already
        // added it to the build context, where it stays.
        m_elements[position].SetOcspResponse(*response);
        return;
    }
    // If the mode uses OCSP, having neither a response nor a CRL has already thrown above, so this
    // test catches only modes that do not use OCSP.
    if (!crl.GetX509Crl()) {
        m_pLogger->WarningFormat(L"FindRevocationElements: Unable to obtain CRL. Certificate: %ls",
                                 SubjectText(cert).c_str());
        CryptException::Throw(147, L"pCurrCrl == NULL");
    }
    if (m_pLogger->IsDebug())
        m_pLogger->DebugFormat(L"FindRevocationElements: For certificate %ls will be used CRL for revocation.",
                               SubjectText(cert).c_str());
    m_elements[position].m_crl = std::move(crl);
}

bool X509Chain::PrefersResponse(const OcspResponse& response, int single, const X509Crl& crl, bool askOcsp) const {
    // A responder that does not know the certificate leaves the CRL to decide.
    const qelstd::QELVector<QELOcsp2Lib::OcspSingleResponse>& singles = response.GetSingleResponses();
    // single is -1 when no entry for the certificate was located, and the upper bound guards the
    // index, which was counted on OpenSSL's parse of the response and not on this list.
    if (single >= 0 && static_cast<size_t>(single) < singles.GetSize() &&
        singles[static_cast<size_t>(single)].GetCertStatus() == QELOcsp2Lib::OcspSingleResponse::ocspCertStatusUnknown)
        return false;
    // GatherCrl had doubts about the CRL, so a response that knows the certificate wins without a
    // comparison of dates.
    if (askOcsp)
        return true;
    return static_cast<long>(response.GetProducedAt()) < crl.GetThisUpdate();
}

// Looks in the extra store first and asks the client only if that gave nothing. The CRL that is
// found also goes into the build context. With revCrl an empty result throws; with revOcspOrCrl an
// empty CRL is returned and the caller goes on to OCSP.
X509Crl X509Chain::GatherCrl(const X509Certificate& cert, const X509Certificate& issuer, bool& askOcsp) {
    const int mode = m_policy->GetRevocationMode();
    const uint32_t buildMode = m_policy->GetChainBuildMode();
    const CautionPeriod caution = QELCrypt2Privat::CautionPeriodOf(*m_policy, cert);
    const long checkTime = CheckTimeOf(m_verifyTime, caution);
    if (!caution.IsZero() && m_pLogger->IsDebug())
        m_pLogger->DebugFormat(
            L"FindRevocationElements: Applying caution period Days:%d Hours:%d Minutes:%d Seconds:%d", caution.days,
            caution.hours, caution.minutes, caution.seconds);
    X509Crl crl;
    if (Has(buildMode, X509ChainPolicy::cptChainBuildSuppliedValData) && m_policy->GetExtraStore()) {
        m_pLogger->Debug(L"FindRevocationElements: Try to find CRL in extra store ...");
        // A failure in the extra store is logged and treated as nothing found, so the client still
        // gets its turn. The CRL is cleared to make the test for the client below see it as
        // missing.
        try {
            // The extra store's CRLs are listed once per build.
            if (!m_pBuildCtx->pExtraCrls)
                m_pBuildCtx->pExtraCrls.reset(new qelstd::QELVector<X509Crl>(m_policy->GetExtraStore()->GetCrls()));
            crl = FindCrlIn(cert, issuer, checkTime, *m_pBuildCtx->pExtraCrls);
        } catch (const qelstd::QELException&) {
            m_pLogger->Error(L"FindRevocationElements: Error while finding CRL in extra store.");
            crl = X509Crl();
        }
    }
    // A CRL from the extra store leaves this false, since FindCrlIn has already held it against
    // the check time.
    askOcsp = false;
    X509CrlClient* client = m_policy->GetCrlClient();
    if (Has(buildMode, X509ChainPolicy::cptChainBuildClients) && !crl.GetX509Crl() && client) {
        m_pLogger->Debug(L"FindRevocationElements: Try to find CRL by client ...");
        if (AsksAfterTime(cert)) {
            if (m_pLogger->IsDebug())
                m_pLogger->DebugFormat(L"FindRevocationElements: after time %ls", ChainTimeText(checkTime).c_str());
            crl = client->GetCrlAfterTime(cert, checkTime, &issuer);
            // No CRL satisfies the requested time, so any current one is taken as a fallback. As
            // it may not reach the check time, OCSP is asked for too.
            if (mode == X509ChainPolicy::revOcspOrCrl && !crl.GetX509Crl()) {
                crl = client->GetCrl(cert);
                askOcsp = true;
            }
        } else {
            crl = client->GetCrl(cert);
            // OCSP is asked for unless the policy prefers CRLs, the client returned one, and its
            // NextUpdate lies after the check time. With a check time of 1003600, a NextUpdate of
            // 1003600 still asks and 1003601 does not. GetNextUpdate is called only when a CRL is
            // present, because an empty one already makes the left side true.
            if (mode == X509ChainPolicy::revOcspOrCrl)
                askOcsp = !(m_policy->GetPreferCrl() && crl.GetX509Crl()) || crl.GetNextUpdate() <= checkTime;
        }
    }
    if (crl.GetX509Crl()) {
        // Without this the CRL would be known only to its element and not be among those collected
        // in the build context for OpenSSL.
        if (!m_pBuildCtx->PushCrl(crl))
            ChainFail(*m_pLogger, L"FindRevocationElements: sk_X509_CRL_push() failed.", 101, L"sk_X509_CRL_push()");
        if (m_pLogger->IsDebug())
            m_pLogger->DebugFormat(
                L"FindRevocationElements: Suitable CRL was found - Number:%ls ThisUpdate:%ls NextUpdate:%ls "
                L"Issuer:%ls.",
                FromUtf8(crl.GetCRLNumberDec()).c_str(), ChainTimeText(crl.GetThisUpdate()).c_str(),
                ChainTimeText(crl.GetNextUpdate()).c_str(), crl.GetIssuerStringX500().c_str());
    } else if (mode == X509ChainPolicy::revCrl) {
        m_pLogger->WarningFormat(
            L"FindRevocationElements: Unable to obtain CRL. Certificate: %ls. Issuer: %ls. Time: %ls",
            SubjectText(cert).c_str(), SubjectText(issuer).c_str(), ChainTimeText(checkTime).c_str());
        CryptException::Throw(147, L"GetCrl()=NULL or GetCrl()->GetX509Crl()=NULL");
    } else if (m_pLogger->IsDebug()) {
        m_pLogger->DebugFormat(L"FindRevocationElements: Suitable CRL was not found. Certificate: %ls.",
                               SubjectText(cert).c_str());
    }
    return crl;
}

// Follows the same order as GatherCrl, extra store before client, but returns null instead of
// throwing; the caller knows whether a CRL can stand in.
std::unique_ptr<OcspResponse> X509Chain::GatherOcsp(const X509Certificate& cert, const X509Certificate& issuer,
                                                    int& single) {
    const uint32_t buildMode = m_policy->GetChainBuildMode();
    std::unique_ptr<OcspResponse> response;
    if (Has(buildMode, X509ChainPolicy::cptChainBuildSuppliedValData) && m_policy->GetExtraStore()) {
        m_pLogger->Debug(L"FindRevocationElements: Try to find OCSP response in extra store ...");
        try {
            // FindOcspResponse returns a raw pointer that the caller owns, so it goes straight
            // into the unique_ptr. It throws when responses match but none verifies; a failure
            // caught here is logged and the client is asked next.
            response.reset(FindOcspResponse(cert, issuer, m_policy->GetExtraStore()));
        } catch (const qelstd::QELException&) {
            m_pLogger->Error(L"FindRevocationElements: Error while finding OCSP response in extra store.");
            response.reset();
        }
    }
    X509OcspClient* client = m_policy->GetOcspClient();
    if (!response && Has(buildMode, X509ChainPolicy::cptChainBuildClients) && client)
        response = AskOcspClient(*client, cert, issuer);
    single = -1;
    if (!response)
        return response;
    // Both sources have already matched the response to the certificate. This call is repeated for
    // the index of the matching entry, which PrefersResponse needs to read the status; single
    // stays -1 if there is none.
    IsValidOcspResponseForCert(cert, issuer, response.get(), &single);
    if (m_pLogger->IsDebug())
        m_pLogger->DebugFormat(
            L"FindRevocationElements: Suitable OCSP response was found - ProducedAt:%ls Status:%ls ResponderName:%ls",
            ChainTimeText(static_cast<long>(response->GetProducedAt())).c_str(),
            FromUtf8(response->GetStatusString()).c_str(), response->GetResponderName().c_str());
    return response;
}

// Returns a response that both covers the certificate and verifies, or null. The three exception
// types caught here are logged and count as no answer, so a CRL can still be used; any other
// exception passes through to the caller.
std::unique_ptr<OcspResponse> X509Chain::AskOcspClient(X509OcspClient& client, const X509Certificate& cert,
                                                       const X509Certificate& issuer) {
    m_pLogger->Debug(L"FindRevocationElements: Try to find OCSP response by client ...");
    std::unique_ptr<OcspResponse> copy;
    try {
        // Declared inside the try block, so it lives through the query and the copying of the
        // answer and is destroyed before a handler runs.
        const LentStores lent(client, *m_policy);
        const OcspResponse* answer;
        if (AsksAfterTime(cert)) {
            if (m_pLogger->IsDebug())
                m_pLogger->DebugFormat(L"FindRevocationElements: after time %ls", ChainTimeText(m_verifyTime).c_str());
            // The verification time is passed as it is; the caution period is applied to the check
            // times of CRLs only.
            answer = client.GetOcspResponseAfterTime(cert, issuer, m_verifyTime);
        } else {
            answer = client.GetOcspResponse(cert, issuer);
        }
        // The client keeps what it returned.
        if (answer)
            copy.reset(new OcspResponse(*answer));
    } catch (const QELOcsp2Lib::OcspException& e) {
        QELCrypt2Privat::LogOcspClientFailure(*m_pLogger, L"FindRevocationElements", L"OcspException", e);
    } catch (const QELHttpClientLib::HttpClientException& e) {
        QELCrypt2Privat::LogOcspClientFailure(*m_pLogger, L"FindRevocationElements", L"HttpException", e);
    } catch (const CryptException& e) {
        QELCrypt2Privat::LogOcspClientFailure(*m_pLogger, L"FindRevocationElements", L"CryptException", e);
    }
    // The order matters: the null test protects the dereferences after it, and the comparison of
    // CertIDs spares a signature check for a response about some other certificate.
    if (!copy || !IsValidOcspResponseForCert(cert, issuer, copy.get()) || !ResponderTrusted(*copy, issuer))
        copy.reset();
    return copy;
}

// Builds the list for Verify: the trust store's certificates first, then the issuer. Three trusted
// certificates give four anchors; without a trust store the issuer is the only one.
qelstd::QELVector<QELOcsp2Lib::OcspCertificate> X509Chain::ResponderAnchors(const X509Certificate& issuer) const {
    qelstd::QELVector<QELOcsp2Lib::OcspCertificate> anchors;
    LoadCertificatesFromTrustStore(anchors);
    // The issuer is validated by the path already and is the one authority
    // that may sign, or delegate signing of, the certificate's status (RFC
    // 6960, 4.2.2.2); with it the list is never empty, so the responder's
    // signature and authority are always checked against an anchor.
    anchors.Add(QELOcsp2Lib::OcspCertificate(issuer.GetX509()));
    return anchors;
}

// Only an OcspException means that the responder is not accepted. Other errors, such as a null
// certificate in the trust store, are not turned into false and reach the caller.
bool X509Chain::ResponderTrusted(OcspResponse& response, const X509Certificate& issuer) const {
    qelstd::QELVector<QELOcsp2Lib::OcspCertificate> anchors = ResponderAnchors(issuer);
    try {
        response.Verify(&anchors, false);
        return true;
    } catch (const QELOcsp2Lib::OcspException& e) {
        m_pLogger->WarningFormat(L"FindRevocationElements: OCSP response does not verify (ErrorNumber = %d).",
                                 e.GetErrorNumber());
        return false;
    }
}

// Lists the store's CRLs anew for each call. GatherCrl goes to FindCrlIn directly with the list
// cached in the build context, which spares that work for each further certificate of the path.
X509Crl X509Chain::FindCrl(const X509Certificate& cert, const X509Certificate& issuer, const long& time,
                           X509Store* store) const {
    if (!store)
        ChainFail(*m_pLogger, L"FindCrl: pStore is NULL", 102, L"pStore=NULL");
    return FindCrlIn(cert, issuer, time, store->GetCrls());
}

// Works in two passes: the first keeps the CRLs that fit by kind, time and issuer name, the second
// checks signatures, and only when several are left. An empty result means that nothing suitable
// was found; a null entry in the list is an error.
X509Crl X509Chain::FindCrlIn(const X509Certificate& cert, const X509Certificate& issuer, const long& time,
                             const qelstd::QELVector<X509Crl>& crls) const {
    if (crls.GetSize() == 0) {
        m_pLogger->Warning(L"FindCrl: No CRLs in extra store.");
        return X509Crl();
    }
    if (!issuer.GetX509())
        ChainFail(*m_pLogger, L"FindCrl: pIssuer is NULL", 102, L"pIssuer=NULL");
    const bool thisUpdate = m_policy->GetCheckRevocationThisUpdate();
    std::vector<size_t> candidates;
    for (size_t i = 0; i < crls.GetSize(); ++i) {
        const X509Crl& candidate = crls[i];
        if (!candidate.GetX509Crl())
            ChainFail(*m_pLogger, L"FindCrl: crlNext.GetX509Crl() is NULL", 101, L"crlNext.GetX509Crl()=NULL");
        // A delta CRL (RFC 5280, 5.2.4) lists only the changes since its base
        // CRL. Deltas are not applied here, and OpenSSL's CRL processing
        // without delta support takes no delta as the complete CRL: taken, it
        // would shadow the complete CRL behind it and leave the certificate
        // without revocation data.
        if (X509_CRL_get_ext_by_NID(candidate.GetX509Crl(), NID_delta_crl, -1) >= 0) {
            m_pLogger->WarningFormat(L"FindCrl: CRL of %ls is a delta CRL; skipped.",
                                     candidate.GetIssuerStringX500().c_str());
            continue;
        }
        // Normally the CRL must not run out before the check time; with CheckRevocationThisUpdate
        // it must have been issued no earlier than that. For a check time of 5000, a CRL from 4000
        // to 6000 passes the first rule (6000) and fails the second (4000). Equality passes in
        // both.
        const long reference = thisUpdate ? candidate.GetThisUpdate() : candidate.GetNextUpdate();
        if (reference < time)
            continue;
        // Compares names only. Two authorities with the same name and different keys both get
        // through, and the signature check below tells them apart when there are several
        // candidates.
        if (X509_NAME_cmp(X509_CRL_get_issuer(candidate.GetX509Crl()), X509_get_subject_name(issuer.GetX509())) != 0)
            continue;
        // Issued within the certificate's validity, both bounds included: a
        // CRL of the same second as the certificate covers it.
        if (candidate.GetThisUpdate() < cert.GetNotBefore() || candidate.GetThisUpdate() > cert.GetNotAfter())
            continue;
        // Indices are kept in list order, so among several candidates the first that verifies is
        // returned, not the most recent one.
        candidates.push_back(i);
    }
    // One candidate is checked by OpenSSL's own CRL processing, which fails
    // the element when its signature is bad. Among several, one that its
    // issuer did not sign must not shadow a good one behind it. The result
    // shares the listed CRL and its parse.
    if (candidates.size() == 1)
        return crls[candidates.front()].CopyWithUpRef();
    // The key is borrowed from the certificate and must not be freed. If it cannot be read, no
    // candidate verifies and the result is empty; with no candidates at all the loop does not run
    // and the result is empty as well.
    EVP_PKEY* issuerKey = X509_get0_pubkey(issuer.GetX509());
    for (size_t index : candidates) {
        const X509Crl& candidate = crls[index];
        if (issuerKey && X509_CRL_verify(candidate.GetX509Crl(), issuerKey) == 1)
            return candidate.CopyWithUpRef();
        // A failed verification leaves entries in OpenSSL's error queue for this thread, and a
        // later call that reads the queue would report them as its own.
        ERR_clear_error();
        m_pLogger->WarningFormat(L"FindCrl: CRL of %ls does not verify under its issuer; skipped.",
                                 candidate.GetIssuerStringX500().c_str());
    }
    return X509Crl();
}

// Appends to the caller's stack, or creates one if *crls is null; the caller owns it either way.
// Unlike FindCrlIn it filters by time alone, so CRLs of other issuers and delta CRLs are included.
void X509Chain::GetCrls(STACK_OF(X509_CRL) * *crls, X509Store* store, const X509Certificate* cert) const {
    if (!crls)
        ChainFail(*m_pLogger, L"GetCrls: ppCrls is NULL", 102, L"ppCrls=NULL");
    if (!store)
        ChainFail(*m_pLogger, L"GetCrls: pStore is NULL", 102, L"pStore=NULL");
    const qelstd::QELVector<X509Crl> list = store->GetCrls();
    if (list.GetSize() == 0) {
        m_pLogger->Warning(L"GetCrls: No CRLs in extra store.");
        // *crls is left as it was, so it can still be null after a successful return.
        return;
    }
    if (!*crls) {
        *crls = sk_X509_CRL_new_null();
        if (!*crls)
            ChainFail(*m_pLogger, L"GetCrls: pCrls is NULL", 101, L"pCrls=NULL");
    }
    // The certificate is optional: without it, or without a policy, no caution period applies and
    // the check time is the verification time itself.
    const CautionPeriod caution =
        cert && m_policy ? QELCrypt2Privat::CautionPeriodOf(*m_policy, *cert) : CautionPeriod();
    const long checkTime = CheckTimeOf(m_verifyTime, caution);
    const bool thisUpdate = m_policy && m_policy->GetCheckRevocationThisUpdate();
    for (size_t i = 0; i < list.GetSize(); ++i) {
        const X509Crl& crl = list[i];
        if (!crl.GetX509Crl())
            ChainFail(*m_pLogger, L"GetCrls: crlNext.GetX509Crl() is NULL", 101, L"crlNext.GetX509Crl()=NULL");
        if ((thisUpdate ? crl.GetThisUpdate() : crl.GetNextUpdate()) < checkTime)
            continue;
        // The stack gets an independent copy, not a shared reference, so it stays valid after the
        // local list is gone. The owner frees the copy if the push fails, and releases it only
        // once the stack has taken it.
        qelssl::Owner<X509_CRL> copy(X509_CRL_dup(crl.GetX509Crl()));
        if (!copy)
            ChainFail(*m_pLogger, L"GetCrls: X509_CRL_dup() failed.", 101, L"pCrl=NULL");
        if (!sk_X509_CRL_push(*crls, copy.get()))
            ChainFail(*m_pLogger, L"GetCrls: sk_X509_CRL_push() failed.", 101, L"sk_X509_CRL_push()");
        copy.release();
    }
}

// The caller owns the returned response. Null means that no stored response covers the
// certificate; if some do but none verifies, an exception is thrown instead.
OcspResponse* X509Chain::FindOcspResponse(const X509Certificate& cert, const X509Certificate& issuer,
                                          X509Store* store) const {
    if (!cert.GetX509())
        ChainFail(*m_pLogger, L"FindOcspResponse: Bad parameter - cert.GetX509() is null", 102, L"cert.GetX509()=NULL");
    if (!issuer.GetX509())
        ChainFail(*m_pLogger, L"FindOcspResponse: Bad parameter - issuer.GetX509() is null", 102,
                  L"issuer.GetX509()=NULL");
    if (!store)
        ChainFail(*m_pLogger, L"FindOcspResponse: Bad parameter - pStore is null", 102, L"pStore=NULL");
    const qelstd::QELVector<OcspResponse> responses = store->GetOcspResponses();
    if (responses.GetSize() == 0) {
        m_pLogger->Warning(L"FindOcspResponse: No OCSP response in extra store.");
        return nullptr;
    }
    // A response whose signer the anchors do not accept is no response; one
    // after it may be (as with CRLs of a forged signer). When none is, the
    // last verification failure is thrown.
    std::unique_ptr<QELOcsp2Lib::OcspException> failure;
    for (size_t i = 0; i < responses.GetSize(); ++i) {
        if (!IsValidOcspResponseForCert(cert, issuer, &responses[i]))
            continue;
        std::unique_ptr<OcspResponse> copy(new OcspResponse(responses[i]));
        // The list is built only for a response that matches, and anew for each, since Verify
        // receives it through a non-const pointer.
        qelstd::QELVector<QELOcsp2Lib::OcspCertificate> anchors = ResponderAnchors(issuer);
        try {
            copy->Verify(&anchors, false);
        } catch (const QELOcsp2Lib::OcspException& e) {
            m_pLogger->WarningFormat(L"FindOcspResponse: OCSP response does not verify (ErrorNumber = %d); skipped.",
                                     e.GetErrorNumber());
            // Replaces the failure of an earlier response, so only the last one is kept. It has no
            // effect if a later response verifies, because that one is returned first.
            failure.reset(new QELOcsp2Lib::OcspException(e));
            continue;
        }
        return copy.release();
    }
    if (failure)
        failure->ReThrow();
    return nullptr;
}

// Answers only whether the response has an entry for this certificate. Signature, times and status
// are not looked at, so callers that need trust must call Verify as well. A null response is a
// parameter error, while a null certificate or issuer simply gives false.
bool X509Chain::IsValidOcspResponseForCert(const X509Certificate& cert, const X509Certificate& issuer,
                                           const OcspResponse* response, int* position) const {
    if (!response)
        ChainFail(*m_pLogger, L"IsValidOcspResponseForCert: pOcspResp is NULL.", 102, L"pOcspResp=NULL");
    if (!cert.GetX509() || !issuer.GetX509())
        return false;
    const qelstd::QELArray<unsigned char> der = response->GetBasicResponse();
    // d2i_OCSP_BASICRESP advances the pointer it is given, hence a separate variable. der has to
    // stay alive until the parse is done. Empty data skips the parse and ends in the same false as
    // data that cannot be parsed.
    const unsigned char* p = der.GetData();
    qelssl::Owner<OCSP_BASICRESP> basic(
        der.IsEmpty() ? nullptr : d2i_OCSP_BASICRESP(nullptr, &p, static_cast<long>(der.GetSize())));
    if (!basic) {
        m_pLogger->ErrorsOpenSSL("IsValidOcspResponseForCert: Error d2i_OCSP_BASICRESP");
        return false;
    }
    // One CertID of the certificate per digest that the responder used.
    std::map<int, qelssl::Owner<OCSP_CERTID>> ids;
    for (int i = 0; i < OCSP_resp_count(basic.get()); ++i) {
        OCSP_SINGLERESP* single = OCSP_resp_get0(basic.get(), i);
        if (!single) {
            m_pLogger->ErrorsOpenSSL("IsValidOcspResponseForCert: Error OCSP_resp_get0");
            return false;
        }
        const OCSP_CERTID* id = OCSP_SINGLERESP_get0_id(single);
        ASN1_OBJECT* digestOid = nullptr;
        // The function takes a non-const CertID but only reads from it, hence the cast. The
        // digest's object identifier belongs to the response and must not be freed.
        OCSP_id_get0_info(nullptr, &digestOid, nullptr, nullptr, const_cast<OCSP_CERTID*>(id));
        const EVP_MD* digest = digestOid ? EVP_get_digestbyobj(digestOid) : nullptr;
        // Without a known digest no CertID can be computed for comparison, and the search ends
        // here with false.
        if (!digest) {
            m_pLogger->ErrorsOpenSSL("IsValidOcspResponseForCert: Error in EVP_get_digestbyobj");
            return false;
        }
        // The index operator inserts an empty owner the first time a digest appears, and the block
        // below fills it. Twenty entries that all use SHA-1 thus cost one computed CertID and
        // twenty comparisons.
        qelssl::Owner<OCSP_CERTID>& own = ids[EVP_MD_get_type(digest)];
        if (!own) {
            own.reset(OCSP_cert_to_id(digest, cert.GetX509(), issuer.GetX509()));
            if (!own) {
                m_pLogger->ErrorsOpenSSL("IsValidOcspResponseForCert: Error in OCSP_cert_to_id");
                return false;
            }
        }
        // Zero means equal in digest algorithm, issuer name hash, issuer key hash and serial
        // number. The position is written only on a match, so a caller has to set its own starting
        // value, as GatherOcsp does with -1.
        if (OCSP_id_cmp(own.get(), id) == 0) {
            if (position)
                *position = i;
            return true;
        }
    }
    return false;
}

// Adds to the list and keeps what is already in it. Having no policy or no trust store is not an
// error and adds nothing; ResponderAnchors relies on that and supplies the issuer itself.
void X509Chain::LoadCertificatesFromTrustStore(qelstd::QELVector<QELOcsp2Lib::OcspCertificate>& list) const {
    X509Store* trust = m_policy ? m_policy->GetTrustStore() : nullptr;
    if (!trust)
        return;
    const qelstd::QELVector<X509Certificate> certs = trust->GetCertificates();
    for (size_t i = 0; i < certs.GetSize(); ++i) {
        if (!certs[i].GetX509())
            ChainFail(*m_pLogger, L"LoadCertificatesFromTrustStore: px509 is null", 101, L"px509=NULL");
        list.Add(QELOcsp2Lib::OcspCertificate(certs[i].GetX509()));
    }
}

}  // namespace QELCrypt2Lib
