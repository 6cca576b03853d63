// X509Chain: the final verification - OpenSSL's hooks (CRL lookup from the
// gathered CRLs, the CRL check that records what was used per depth, the
// verification callback that lets CRL problems through to the chain's own
// decision), the elements' revocation data, and the per-element decision
// with caution periods.
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>
#include <utility>

#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/CryptLogger.h"
#include "QELCrypt2/CryptUtils.h"
#include "QELCrypt2/Utils.h"
#include "QELCrypt2/X509Chain.h"
#include "QELOcsp2/OcspException.h"
#include "QELOcsp2/OcspResponse.h"
#include "X509ChainBuild.h"

namespace QELCrypt2Lib {

using QELCrypt2Privat::ChainFail;
using QELCrypt2Privat::ChainTimeText;
using QELCrypt2Privat::QELVerifyData;
using QELCrypt2Privat::SubjectText;
using QELCrypt2Privat::UsesCrls;
using QELCrypt2Privat::UsesOcsp;
using QELCrypt2Privat::VerifyDataOf;
using QELOcsp2Lib::OcspResponse;
using QELOcsp2Lib::OcspSingleResponse;

namespace {

// The reason code removeFromCRL of RFC 5280. Such an entry takes a certificate off hold, so
// CertCrlCallBack does not report it as revoked.
const int kRemoveFromCrl = 8;

// Reports `error` for the current certificate through the context's
// verification callback; its answer.
int ReportToCallback(X509_STORE_CTX* context, int error) {
    // The error must be in the context before the callback runs, because VerifyCallBack reads it
    // from there and gets no code as an argument.
    X509_STORE_CTX_set_error(context, error);
    X509_STORE_CTX_verify_cb callback = X509_STORE_CTX_get_verify_cb(context);
    // The 0 tells the callback that a check failed. Without a callback the failure stands and the
    // verification stops.
    return callback ? callback(0, context) : 0;
}

// Whether a CRL that OpenSSL checks carries a critical extension that its
// CRL processing does not handle: the finding kept with the CRL's object
// (read once per CRL, not per verification), else read now.
bool HasUnhandledCritical(const QELVerifyData* data, X509_CRL* crl) {
    // The objects are matched by pointer, not by content. That works because LookupCrlsCallBack
    // hands OpenSSL the gathered X509_CRL pointers themselves with one more reference, not copies.
    if (data && data->pCrlObjects) {
        for (const X509Crl& object : *data->pCrlObjects)
            if (object.GetX509Crl() == crl)
                return object.HasUnhandledCriticalExtension();
    }
    // The temporary object holds a reference of its own and gives it back at the end of the
    // statement, so the caller's CRL stays valid.
    return X509Crl(crl, cptPointerUpRef).HasUnhandledCriticalExtension();
}

// Whether the time lies within the certificate's validity, both bounds
// included; a time OpenSSL cannot compare is outside.
bool WithinValidity(const ASN1_TIME* time, const X509* cert) {
    // ASN1_TIME_compare answers -1, 0 or 1, and -2 on error. The -2 needs its own test, since it
    // would otherwise satisfy the "<= 0" of the end bound.
    const int afterStart = ASN1_TIME_compare(time, X509_get0_notBefore(cert));
    const int beforeEnd = ASN1_TIME_compare(time, X509_get0_notAfter(cert));
    return afterStart != -2 && beforeEnd != -2 && afterStart >= 0 && beforeEnd <= 0;
}

// Asks the CRL itself whether it has a nextUpdate. The parsed field cannot tell, because X509Crl
// fills it with the time of parsing when the CRL has none. CheckRecentEnough takes the 0 as "no
// nextUpdate".
long NextUpdateOrZero(const X509Crl& crl) {
    return X509_CRL_get0_nextUpdate(crl.GetX509Crl()) ? crl.GetNextUpdate() : 0;
}

// The object of a CRL that OpenSSL used: the one gathered for it when the
// build has it, else a new one.
X509Crl CrlObject(const X509Chain::BuildCtx* context, X509_CRL* crl) {
    return context ? context->CrlObjectOf(crl) : X509Crl(crl, cptPointerUpRef);
}

}  // namespace

// ---- OpenSSL's hooks -------------------------------------------------------------------------

STACK_OF(X509_CRL) * X509Chain::LookupCrlsCallBack(const X509_STORE_CTX* context, const X509_NAME* name) {
    const QELVerifyData* data = VerifyDataOf(context);
    // A null answer means that no CRL was found. OpenSSL then reports
    // X509_V_ERR_UNABLE_TO_GET_CRL, which VerifyCallBack lets pass, and UpdateChainElements
    // decides by the revocation mode whether the CRL was needed.
    if (!data)
        return nullptr;
    const X509* cert = X509_STORE_CTX_get_current_cert(context);
    if (!cert)
        return nullptr;
    qelssl::Owner<STACK_OF(X509_CRL)> found(sk_X509_CRL_new_null());
    if (!found)
        return nullptr;
    // A null pCrls has the count -1, so the loop does not run and an empty stack is returned.
    for (int i = 0; i < sk_X509_CRL_num(data->pCrls); ++i) {
        X509_CRL* crl = sk_X509_CRL_value(data->pCrls, i);
        // The CRL must come from the issuer asked for and be issued while the certificate was
        // valid, which VerifyCertCrl demands again later. For a certificate valid from 1000 to
        // 2000, a CRL with thisUpdate 2000 is offered and one with 2001 is passed over.
        if (X509_NAME_cmp(X509_CRL_get_issuer(crl), name) != 0 || !WithinValidity(X509_CRL_get0_lastUpdate(crl), cert))
            continue;
        // OpenSSL frees the returned stack together with its CRLs, so each one needs a reference
        // of its own. Without it the gathered CRLs would be freed while the build still holds
        // them.
        if (!X509_CRL_up_ref(crl))
            return nullptr;
        if (!sk_X509_CRL_push(found.get(), crl)) {
            // The failed push did not take the CRL over, so the reference just taken is given back
            // here.
            X509_CRL_free(crl);
            return nullptr;
        }
    }
    return found.release();
}

// Takes the place of OpenSSL's own check of a certificate against a CRL and keeps its answers: 0
// stops the verification, 1 goes on, and 2 says that the entry is a removeFromCRL, after which
// OpenSSL does not look into the base CRL of a delta CRL.
int X509Chain::CertCrlCallBack(X509_STORE_CTX* context, X509_CRL* crl, X509* cert) {
    QELVerifyData* data = VerifyDataOf(context);
    if (data) {
        // The depth is the certificate's index in the chain, 0 being the end certificate.
        // UpdateChainElements uses the same index to find the CRL for the element, and takes the
        // first one recorded.
        data->crlsByDepth[X509_STORE_CTX_get_error_depth(context)].push_back(crl);
    } else if (ReportToCallback(context, X509_V_ERR_APPLICATION_VERIFICATION) == 0) {
        return 0;
    }
    const X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context);
    const unsigned long flags = X509_VERIFY_PARAM_get_flags(param);
    // With VerifyCallBack installed the report does not stop the run: the error is recorded for
    // this depth, the lookup below still takes place, and VerifyChainElement later fails the
    // certificate if its decision rests on the CRL.
    if ((flags & X509_V_FLAG_IGNORE_CRITICAL) == 0 && HasUnhandledCritical(data, crl) &&
        ReportToCallback(context, X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION) == 0)
        return 0;
    X509_REVOKED* entry = nullptr;
    // The answer is 0 for a certificate not listed, 1 for a listed one and 2 for one listed with
    // removeFromCRL. The last two both go on, and the reason is read from the entry below.
    const int listed = X509_CRL_get0_by_cert(crl, &entry, cert);
    if (listed == 0)
        return 1;
    const qelssl::Owner<ASN1_ENUMERATED> reason(
        static_cast<ASN1_ENUMERATED*>(X509_REVOKED_get_ext_d2i(entry, NID_crl_reason, nullptr, nullptr)));
    // An entry without a readable reason gives null here and is treated like any other revocation.
    if (reason && ASN1_ENUMERATED_get(reason.get()) == kRemoveFromCrl)
        return 2;
    // X509_VERIFY_PARAM_set_time sets this flag, so it is on for the verifications that BuildSolve
    // starts.
    if (flags & X509_V_FLAG_USE_CHECK_TIME) {
        time_t checkTime = X509_VERIFY_PARAM_get_time(param);
        // X509_cmp_time answers -1 for earlier or equal, 1 for later, and 0 for an error, not for
        // equality. A revocation at 1000 checked at 1000 gives -1 and so counts as revoked, the
        // same bound that VerifyCertCrl applies.
        const int order = X509_cmp_time(X509_REVOKED_get0_revocationDate(entry), &checkTime);
        if (order > 0)
            return 1;  // revoked only after the time of the check
        if (order == 0 && ReportToCallback(context, X509_V_ERR_APPLICATION_VERIFICATION) == 0)
            return 0;
    }
    // VerifyCallBack clears this error and answers 1, so a revoked certificate does not end
    // OpenSSL's run. VerifyCertCrl finds the entry again and throws.
    return ReportToCallback(context, X509_V_ERR_CERT_REVOKED) != 0 ? 1 : 0;
}

int X509Chain::VerifyCallBack(int ok, X509_STORE_CTX* context) {
    const int error = X509_STORE_CTX_get_error(context);
    // Missing CRLs and revocations are the chain's own decision afterwards.
    if (error == X509_V_ERR_UNABLE_TO_GET_CRL || error == X509_V_ERR_CERT_REVOKED) {
        // The error is cleared so that it does not stay behind in the context as the result of a
        // verification that went on.
        X509_STORE_CTX_set_error(context, X509_V_OK);
        return 1;
    }
    // The age of a CRL is judged afterwards with the caution period. A CRL issued after the time
    // of the check must get through here, since the rule by thisUpdate asks for just such a CRL.
    if (error == X509_V_ERR_CRL_NOT_YET_VALID || error == X509_V_ERR_CRL_HAS_EXPIRED)
        return 1;
    // Calls that report success, and errors that do not concern a CRL, keep OpenSSL's answer, so a
    // broken chain still fails in X509_verify_cert.
    if (ok != 0 || !X509_STORE_CTX_get0_current_crl(context))
        return ok;
    QELVerifyData* data = VerifyDataOf(context);
    if (!data)
        return 0;
    // Recorded for the element, which then fails with OpenSSL's text.
    data->errorsByDepth[X509_STORE_CTX_get_error_depth(context)].push_back(error);
    return 1;
}

// ---- the final verification ------------------------------------------------------------

void X509Chain::SetVerifyParams(X509_STORE_CTX* context) const {
    // Must run after X509_STORE_CTX_init, which sets up the context's parameters anew. Two groups
    // of flags are collected: those for chain and CRLs go in first, those for certificate policies
    // at the end.
    unsigned long flags = 0;
    if (m_policy->GetChainBuildMode() & X509ChainPolicy::cptChainBuildPartialChain)
        flags |= X509_V_FLAG_PARTIAL_CHAIN;
    if (UsesCrls(m_policy->GetRevocationMode())) {
        // X509_V_FLAG_CRL_CHECK alone covers the end certificate, and with CRL_CHECK_ALL OpenSSL
        // checks the whole chain. The options in the range share the wide setting, and
        // IsRevocationChecked later picks the elements that count. The range compares enumerator
        // values, so their order matters. An option outside both cases sets no CRL flag, and
        // OpenSSL then asks for no CRLs.
        const int option = m_policy->GetRevocationOption();
        if (option == X509ChainPolicy::revCheckEndCertificate)
            flags |= X509_V_FLAG_CRL_CHECK;
        else if (option >= X509ChainPolicy::revCheckAllButSelfSigned && option <= X509ChainPolicy::revCheckNotTrusted)
            flags |= X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL;
    }
    X509_STORE_CTX_set_flags(context, flags);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context);
    if (!param)
        return;
    unsigned long policyFlags = 0;
    // Requiring an explicit policy or inhibiting anyPolicy has an effect only when policies are
    // processed, so either switch turns the policy check on by itself.
    if (m_policy->GetPolicyCheck() || m_policy->GetRequireExplicitPolicy() || m_policy->GetInhibitAnyPolicy())
        policyFlags |= X509_V_FLAG_POLICY_CHECK;
    if (m_policy->GetRequireExplicitPolicy())
        policyFlags |= X509_V_FLAG_EXPLICIT_POLICY;
    if (m_policy->GetInhibitPolicyMapping())
        policyFlags |= X509_V_FLAG_INHIBIT_MAP;
    if (m_policy->GetInhibitAnyPolicy())
        policyFlags |= X509_V_FLAG_INHIBIT_ANY;
    const qelstd::QELVector<qelstd::QELBasicString<char>>& policies = m_policy->GetPolicies();
    for (size_t i = 0; i < policies.GetSize(); ++i) {
        // The 0 lets OpenSSL accept a name it knows as well as a dotted number.
        qelssl::Owner<ASN1_OBJECT> oid(OBJ_txt2obj(policies[i].c_str(), 0));
        // A text that is no OID must not reach OpenSSL as a null policy.
        if (!oid)
            ChainFail(*m_pLogger, L"BuildSolve: OBJ_txt2obj failed for a policy OID.", 102, L"OBJ_txt2obj()");
        if (X509_VERIFY_PARAM_add0_policy(param, oid.get()) != 1)
            ChainFail(*m_pLogger, L"BuildSolve: X509_VERIFY_PARAM_add0_policy failed.", 101,
                      L"X509_VERIFY_PARAM_add0_policy()");
        // The parameters own the object only once the add has succeeded. Until then the owner
        // frees it, also when ChainFail leaves the function; releasing it earlier would leak it,
        // and not releasing it would free it twice.
        oid.release();
    }
    // A negative depth leaves OpenSSL's own limit in place.
    if (m_policy->GetDepth() >= 0)
        X509_VERIFY_PARAM_set_depth(param, m_policy->GetDepth());
    X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(m_verifyTime));
    // Setting flags adds to those already there, so the chain and CRL flags from above and the
    // check-time flag stay set.
    X509_VERIFY_PARAM_set_flags(param, policyFlags);
}

// Runs the verification in two stages. X509_verify_cert settles the chain itself, with CRL
// findings recorded rather than decided; then UpdateChainElements gives the elements their CRLs
// and responses and VerifyChainElements decides on each. Returning normally means that both stages
// passed, and failures are thrown.
void X509Chain::BuildSolve(const X509Certificate* cert) {
    try {
        m_pLogger->Debug(L"BuildSolve");
        // Elements of an earlier build must go, because VerifyChainElements requires exactly one
        // element for each certificate of the chain.
        m_elements = qelstd::QELVector<X509ChainElement>();
        FindRevocationElements(cert);
        X509_STORE_CTX* context = m_pBuildCtx->pStoreCtx.get();
        // Drops what an earlier run left in the context, so that it can be initialised again.
        X509_STORE_CTX_cleanup(context);
        // A trust store a memory store keeps for every build has the hooks
        // already, and other builds may read it meanwhile.
        X509_STORE* trust = m_pBuildCtx->pTrustStore.get();
        if (X509_STORE_get_cert_crl(trust) != CertCrlCallBack)
            X509_STORE_set_cert_crl(trust, CertCrlCallBack);
        if (X509_STORE_get_lookup_crls(trust) != LookupCrlsCallBack)
            X509_STORE_set_lookup_crls(trust, LookupCrlsCallBack);
        // The init copies the hooks from the store, so they have to be set before it. It also
        // resets the context's own data, parameters and callback, so these have to be set after
        // it.
        if (X509_STORE_CTX_init(context, m_pBuildCtx->pTrustStore.get(), cert->GetX509(),
                                m_pBuildCtx->pExtraCerts.get()) != 1)
            ChainFail(*m_pLogger, L"BuildSolve: Unable to initialize store context.", 101,
                      L"X509_STORE_CTX_init() failed");
        // The context stores just the raw pointer, and the build context owns the data, which
        // therefore has to live as long as the verification and the two steps after it. A new
        // object for each run keeps CRLs and errors of an earlier one out.
        m_pBuildCtx->pVerifyData.reset(new QELVerifyData());
        X509_STORE_CTX_set_ex_data(context, 0, m_pBuildCtx->pVerifyData.get());
        SetVerifyParams(context);
        // Without a CRL mode the data gets no CRLs, and LookupCrlsCallBack has none to offer.
        if (m_pBuildCtx->pCrls && UsesCrls(m_policy->GetRevocationMode())) {
            m_pBuildCtx->pVerifyData->pCrls = m_pBuildCtx->pCrls.get();
            m_pBuildCtx->pVerifyData->pCrlObjects = &m_pBuildCtx->crlObjects;
        }
        if (GetCheckPurpose(cert) && m_policy->GetPurpose() != 0)
            X509_STORE_CTX_set_purpose(context, m_policy->GetPurpose());
        X509_STORE_CTX_set_verify_cb(context, VerifyCallBack);
        if (m_pLogger->IsDebug())
            m_pLogger->DebugFormat(L"BuildSolve: X509_verify_cert(VerifyTime(UTC)=%ls Flags:%d)",
                                   ChainTimeText(m_verifyTime).c_str(),
                                   static_cast<int>(X509_VERIFY_PARAM_get_flags(X509_STORE_CTX_get0_param(context))));
        // OpenSSL can also answer with a negative value for an internal error, so anything but 1
        // is a failure. A 1 does not yet say that nothing is revoked, since VerifyCallBack lets
        // revocations pass.
        if (X509_verify_cert(context) != 1) {
            qelstd::QELBasicString<wchar_t> text;
            const int code = GetError(context, text);
            m_pLogger->ErrorFormat(L"BuildSolve: X509_verify_cert() failed. %ls", text.c_str());
            ERR_clear_error();
            CryptException::Throw(code, text);
        }
        // The order matters: the second call compares the elements with the chain by position and
        // expects their revocation data to be in place.
        UpdateChainElements(context);
        VerifyChainElements(context, m_verifyTime);
    } catch (...) {
        // Any exception, including one thrown by a check callback of the policy, discards the
        // build context before it goes on to the caller.
        BuildDestroyCtx();
        throw;
    }
}

// ---- the elements' revocation data -----------------------------------------------------

void X509Chain::UpdateChainElements(X509_STORE_CTX* context) {
    // The chain still belongs to the context and is not freed here.
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context);
    if (!chain)
        ChainFail(*m_pLogger, L"UpdateChainElemens: X509_STORE_CTX_get_chain() failed.", 117, L"");
    const QELVerifyData* data = VerifyDataOf(context);
    if (!data)
        ChainFail(*m_pLogger, L"UpdateChainElemens: Can't get QELVerifyData structure from X509_STORE_CTX.", 101,
                  L"verifyData=NULL");
    const int mode = m_policy->GetRevocationMode();
    for (int i = 0; i < sk_X509_num(chain); ++i) {
        X509* x509 = sk_X509_value(chain, i);
        if (!x509)
            ChainFail(*m_pLogger, L"UpdateChainElemens: pX509 is NULL.", 101, L"pX509=NULL");
        // The gathered element of this position when it holds the same
        // certificate (no second parse), else a copy sharing it.
        const size_t position = static_cast<size_t>(i);
        const bool gathered = position < m_elements.GetSize() && m_elements[position].m_certificate.GetX509() &&
                              X509_cmp(m_elements[position].m_certificate.GetX509(), x509) == 0;
        std::optional<X509Certificate> parsed;
        if (!gathered)
            parsed.emplace(x509, cptPointerUpRef);
        // This may refer to the object in parsed, which AddChainElement moves from. It must not be
        // used after the call of UpdateChainElement.
        const X509Certificate& cert = gathered ? m_elements[position].m_certificate : *parsed;
        X509Certificate* fresh = parsed ? &*parsed : nullptr;
        // A certificate exempt from the revocation check still gets its element, or the count in
        // VerifyChainElements would not match the chain.
        if (!IsRevocationChecked(cert, position)) {
            UpdateChainElement(x509, nullptr, nullptr, fresh);
            continue;
        }
        X509_CRL* crl = nullptr;
        if (UsesCrls(mode)) {
            const auto used = data->crlsByDepth.find(i);
            if (used != data->crlsByDepth.end() && !used->second.empty())
                crl = used->second.front();
        }
        const OcspResponse* response = nullptr;
        if (UsesOcsp(mode)) {
            // The response is searched for by certificate and not by position. It takes
            // precedence: once found, the CRL is dropped, so in the mode revOcspOrCrl the element
            // is not given both here.
            for (const X509ChainElement& element : m_elements) {
                if (element.m_pOcsp && element.m_certificate.Equals(cert)) {
                    response = element.m_pOcsp.get();
                    crl = nullptr;
                    break;
                }
            }
        }
        // Here a missing CRL that VerifyCallBack let pass becomes a failure. With revOcspOrCrl it
        // is one only if there is no response either.
        if (mode == X509ChainPolicy::revCrl && !crl)
            ChainFail(*m_pLogger, L"UpdateChainElemens: Unable to obtain CRL.", 147, L"pX509Crl=NULL");
        if (mode == X509ChainPolicy::revOcsp && !response)
            ChainFail(*m_pLogger, L"UpdateChainElemens: Unable to obtain OCSP.", 147, L"pOcspResp=NULL");
        if (mode == X509ChainPolicy::revOcspOrCrl && !crl && !response)
            ChainFail(*m_pLogger, L"UpdateChainElemens: Unable to obtain OCSP or CRL.", 147,
                      L"pOcspResp=NULL && pX509Crl=NULL");
        // The element's own response is copied before the element changes.
        std::unique_ptr<OcspResponse> copy(response ? new OcspResponse(*response) : nullptr);
        UpdateChainElement(x509, crl, copy.get(), fresh);
    }
}

// Completes the first element that holds the same certificate, or appends a new one. A null CRL or
// response leaves what the element already has. The parsed object is used just for a new element
// and is moved from then.
void X509Chain::UpdateChainElement(X509* cert, X509_CRL* crl, const OcspResponse* response, X509Certificate* parsed) {
    if (!cert)
        ChainFail(*m_pLogger, L"UpdateChainElement: pCert is NULL.", 102, L"pCert=NULL");
    for (X509ChainElement& element : m_elements) {
        if (!element.m_certificate.GetX509() || X509_cmp(element.m_certificate.GetX509(), cert) != 0)
            continue;
        if (crl)
            element.m_crl = CrlObject(m_pBuildCtx.get(), crl);
        if (response)
            element.SetOcspResponse(*response);
        return;
    }
    AddChainElement(cert, crl, response, parsed);
}

void X509Chain::AddChainElement(X509* cert, X509_CRL* crl, const OcspResponse* response, X509Certificate* parsed) {
    if (!cert)
        ChainFail(*m_pLogger, L"AddChainElement: pCert is NULL.", 102, L"pCert=NULL");
    // Moving the object that the caller has already parsed saves a second parse. Without one, a
    // new object shares the certificate through a reference.
    X509ChainElement element(parsed ? std::move(*parsed) : X509Certificate(cert, cptPointerUpRef));
    if (crl)
        element.m_crl = CrlObject(m_pBuildCtx.get(), crl);
    if (response)
        element.SetOcspResponse(*response);
    m_elements.Add(std::move(element));
}

// ---- the per-element decision ----------------------------------------------------------

void X509Chain::VerifyChainElements(X509_STORE_CTX* context, long verifyTime) {
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context);
    if (!chain)
        ChainFail(*m_pLogger, L"VerifyChainElements: X509_STORE_CTX_get_chain() failed.", 101, L"pChain=NULL");
    const QELVerifyData* data = VerifyDataOf(context);
    if (!data)
        ChainFail(*m_pLogger, L"VerifyChainElements: Can't get QELVerifyData structure from X509_STORE_CTX.", 101,
                  L"verifyData=NULL");
    // An element gathered for a certificate that OpenSSL did not put into its chain shows up here:
    // three elements against a chain of two end with 117.
    if (m_elements.GetSize() != static_cast<size_t>(sk_X509_num(chain)))
        ChainFail(*m_pLogger, L"VerifyChainElements: Counting chain elements failed.", 117,
                  L"elements.size!=chain.size");
    for (int i = 0; i < sk_X509_num(chain); ++i) {
        X509* x509 = sk_X509_value(chain, i);
        if (!x509)
            ChainFail(*m_pLogger, L"VerifyChainElements: pX509 is NULL.", 101, L"pX509=NULL");
        VerifyChainElement(static_cast<size_t>(i), x509, *data, verifyTime);
    }
}

// Decides on one certificate: returning means accepted, and each rejection is an exception. A
// response, where the mode uses OCSP and the element has one, settles the matter alone; otherwise
// the CRL does.
void X509Chain::VerifyChainElement(size_t position, X509* chainCert, const QELVerifyData& data, long verifyTime) {
    X509ChainElement& element = m_elements[position];
    const X509Certificate& cert = element.m_certificate;
    if (!cert.GetX509())
        ChainFail(*m_pLogger, L"VerifyChainElements: pX509Elem is NULL.", 101, L"pX509Elem=NULL");
    // Equal counts do not prove equal order. The issuer and the recorded errors are looked up by
    // position, so a different certificate here would mix up the data of two elements.
    if (X509_cmp(chainCert, cert.GetX509()) != 0)
        ChainFail(*m_pLogger, L"VerifyChainElements: X509_cmp() failed.", 117, L"pX509!=pX509Elem");
    if (!IsRevocationChecked(cert, position))
        return;
    const int mode = m_policy->GetRevocationMode();
    const bool hasCrl = element.m_crl.GetX509Crl() != nullptr;
    if (mode == X509ChainPolicy::revOcsp && !element.m_pOcsp)
        ChainFail(*m_pLogger, L"VerifyChainElements: OCSP response not present.", 147, L"");
    if (mode == X509ChainPolicy::revOcspOrCrl && !element.m_pOcsp && !hasCrl)
        ChainFail(*m_pLogger, L"VerifyChainElements: OCSP response neither CRL not present.", 147, L"");
    if (mode == X509ChainPolicy::revCrl && !hasCrl)
        ChainFail(*m_pLogger, L"VerifyChainElements: CRL response not present.", 147, L"");
    const CautionPeriod caution = QELCrypt2Privat::CautionPeriodOf(*m_policy, cert);
    if (UsesOcsp(mode) && element.m_pOcsp) {
        // The response must speak of this certificate (its CertID).
        const X509Certificate& issuer =
            position + 1 < m_elements.GetSize() ? m_elements[position + 1].m_certificate : cert;
        // The next element is the issuer. The last element has none after it and stands as its own
        // issuer.
        if (!IsValidOcspResponseForCert(cert, issuer, element.m_pOcsp.get()))
            ChainFail(*m_pLogger, L"VerifyChainElements: OCSP response is not for the certificate.", 147, L"");
        // A callback set in the policy replaces the built-in decision completely. No result of it
        // is read, so it has to throw to reject the certificate.
        if (m_policy->GetOcspCheckCallback())
            m_policy->GetOcspCheckCallback()(&cert, *element.m_pOcsp, verifyTime, caution);
        else
            VerifyCertOcspResponse(&cert, *element.m_pOcsp, verifyTime, caution);
        // The CRL and the errors that OpenSSL recorded for this depth are not consulted once a
        // response has been accepted.
        return;
    }
    if (!UsesCrls(mode))
        ChainFail(*m_pLogger, L"VerifyChainElements: OCSP response neither CRL not present.", 147, L"");
    // The recorded errors come before the CRL's contents. If its signature did not verify, for
    // example, neither a listing nor the lack of one means anything. The first error supplies the
    // text.
    const auto errors = data.errorsByDepth.find(static_cast<int>(position));
    if (errors != data.errorsByDepth.end() && !errors->second.empty()) {
        qelstd::QELBasicString<wchar_t> text;
        GetError(errors->second.front(), text);
        m_pLogger->ErrorFormat(L"VerifyChainElements: CRL verification failed (error occured in OpenSSL). %ls",
                               text.c_str());
        CryptException::Throw(147, text);
    }
    if (m_policy->GetCrlCheckCallback())
        m_policy->GetCrlCheckCallback()(&cert, element.m_crl, verifyTime, caution);
    else
        VerifyCertCrl(&cert, element.m_crl, verifyTime, caution);
}

namespace {

// The common end of both decisions for a certificate that its data does
// not list as revoked: is the data recent enough for the check time?
// Returns normally when it is; otherwise throws 151 when newer data can
// still be issued (its nextUpdate, or the check time, is still ahead) and
// 147 when not.
void CheckRecentEnough(const CryptLogger& logger, const X509ChainPolicy& policy, long verifyTime,
                       const CautionPeriod& caution, long thisUpdate, long nextUpdate, const wchar_t* who,
                       const wchar_t* dataName, const wchar_t* shortName) {
    // Selects the rule: with thisUpdate the data must be issued no earlier than the check time,
    // with nextUpdate it must not have run out by then. Under the second rule data without
    // nextUpdate has no limit to compare with and is accepted.
    const bool byThisUpdate = policy.GetCheckRevocationThisUpdate();
    if (!byThisUpdate && nextUpdate == 0)
        return;
    // The caution period moves the check time forward. Verifying at 1000 with 600 seconds of
    // caution gives 1600: by nextUpdate, data valid until 2000 passes and data valid until 1500
    // does not; by thisUpdate, data issued at 1700 passes and data issued at 1200 does not.
    const long checkTime = verifyTime + caution.GetLength();
    if (!caution.IsZero() && logger.IsDebug())
        logger.DebugFormat(L"%ls: CautionPeriod=Days:%d Hours:%d Minutes:%d Seconds:%d", who, caution.days,
                           caution.hours, caution.minutes, caution.seconds);
    if (logger.IsDebug())
        logger.DebugFormat(L"%ls: CheckRevocationThisUpdate=%ls, CheckTime=%ls", who,
                           QELCrypt2Privat::BoolText(byThisUpdate), ChainTimeText(checkTime).c_str());
    const long reference = byThisUpdate ? thisUpdate : nextUpdate;
    // Equality passes under both rules.
    if (checkTime <= reference)
        return;
    if (logger.IsDebug())
        logger.DebugFormat(L"%ls is not time valid, CheckTime:%ls > %ls(%ls:%ls)", dataName,
                           ChainTimeText(checkTime).c_str(), shortName, byThisUpdate ? L"ThisUpdate" : L"NextUpdate",
                           ChainTimeText(reference).c_str());
    logger.ErrorFormat(L"%ls: Incomplete verification (waiting for a new %ls).", who, dataName);
    const long now = static_cast<long>(CryptUtils::GetCurrentTimeUTC());
    // For a check time of 1600 and a nextUpdate of 1500, the code is 151 while the clock shows
    // 1400 and 147 once it shows 1550. Without nextUpdate only the rule by thisUpdate gets this
    // far, and newer data can be awaited until the check time itself.
    const long awaited = nextUpdate != 0 ? nextUpdate : checkTime;
    CryptException::Throw(awaited > now ? 151 : 147, L"");
}

}  // namespace

// Decides by a CRL in a fixed order: first whether it was issued within the certificate's
// validity, then whether the certificate is listed, and only for an unlisted one whether the CRL
// is recent enough.
void X509Chain::VerifyCertCrl(const X509Certificate* cert, const X509Crl& crl, long verifyTime,
                              const CautionPeriod& caution) {
    if (m_pLogger->IsDebug())
        m_pLogger->DebugFormat(L"VerifyCertCrl(VerifyTime:%ls Certificate:%ls CRLNumber:%ls CRLIssuer:%ls)",
                               ChainTimeText(verifyTime).c_str(), SubjectText(*cert).c_str(),
                               Utils::MultiByte2WideChar(crl.GetCRLNumberDec(), "UTF-8").c_str(),
                               crl.GetIssuerStringX500().c_str());
    // Too early an issue has its own code, 504, while too late a one below gives 147. A CRL issued
    // in the very second of notBefore passes.
    if (crl.GetThisUpdate() < cert->GetNotBefore()) {
        m_pLogger->ErrorFormat(L"VerifyCertCrl: CRL is not time valid, CRL(ThisUpdate:%ls) < Cert(NotBefore:%ls)",
                               ChainTimeText(crl.GetThisUpdate()).c_str(), ChainTimeText(cert->GetNotBefore()).c_str());
        CryptException::Throw(504, L"");
    }
    if (m_pLogger->IsDebug()) {
        m_pLogger->Debug(L"Checking CRL time validity ...");
        m_pLogger->DebugFormat(L"CRL(ThisUpdate:%ls, NextUpdate:%ls)", ChainTimeText(crl.GetThisUpdate()).c_str(),
                               ChainTimeText(NextUpdateOrZero(crl)).c_str());
    }
    // Issued within the certificate's validity, the same second included.
    if (crl.GetThisUpdate() > cert->GetNotAfter()) {
        if (m_pLogger->IsDebug())
            m_pLogger->DebugFormat(L"CRL is not time valid, Cert(NotBefore:%ls, NotAfter:%ls) <- CRL(ThisUpdate:%ls)",
                                   ChainTimeText(cert->GetNotBefore()).c_str(),
                                   ChainTimeText(cert->GetNotAfter()).c_str(),
                                   ChainTimeText(crl.GetThisUpdate()).c_str());
        ChainFail(*m_pLogger, L"VerifyCertCrl: Incomplete automatic verification. CRL not time valid.", 147, L"");
    }
    X509CrlItem item;
    if (crl.GetCrlItem(*cert, item)) {
        m_pLogger->Debug(L"Certificate is identified in a CRL.");
        if (m_pLogger->IsDebug())
            m_pLogger->DebugFormat(L"RevocationTime=%ls", ChainTimeText(item.GetRevocationTime()).c_str());
        // The second of the revocation counts as revoked: with an entry of 1000, verifying at 1000
        // throws 149 and verifying at 999 returns. In the latter case the certificate is accepted
        // without asking CheckRecentEnough.
        if (verifyTime >= item.GetRevocationTime())
            ChainFail(*m_pLogger, L"VerifyCertCrl: CRL certificate status revoked.", 149, L"");
        return;
    }
    m_pLogger->Debug(L"Certificate is not identified in a CRL.");
    // NextUpdateOrZero is needed in place of the parsed field, whose substitute for a missing
    // nextUpdate would be taken for a real limit.
    CheckRecentEnough(*m_pLogger, *m_policy, verifyTime, caution, crl.GetThisUpdate(), NextUpdateOrZero(crl),
                      L"VerifyCertCrl", L"CRL", L"CRL");
}

// Follows the order of VerifyCertCrl, with two differences: the response states a status of its
// own, and a maximum age set in the policy can replace the test for recency.
void X509Chain::VerifyCertOcspResponse(const X509Certificate* cert, const OcspResponse& response, long verifyTime,
                                       const CautionPeriod& caution) {
    if (m_pLogger->IsDebug())
        m_pLogger->DebugFormat(
            L"VerifyCertOcspResponse(VerifyTime:%ls Certificate:%ls OCSPProducedAt:%ls OCSPResponderName:%ls)",
            ChainTimeText(verifyTime).c_str(), SubjectText(*cert).c_str(),
            ChainTimeText(static_cast<long>(response.GetProducedAt())).c_str(), response.GetResponderName().c_str());
    const qelstd::QELVector<OcspSingleResponse>& singles = response.GetSingleResponses();
    // Exactly one single response is accepted, so that the status read below cannot belong to
    // another entry.
    if (singles.GetSize() == 0)
        ChainFail(*m_pLogger, L"VerifyCertOcspResponse: No single response found.", 102,
                  L"ocsp.GetSingleResponses() is empty");
    if (singles.GetSize() > 1)
        ChainFail(*m_pLogger, L"VerifyCertOcspResponse: Single responses occurs more than once.", 101,
                  L"ocsp.GetSingleResponses().GetSize()>1");
    // This exception is an OcspException, unlike the other failures here, so a caller that handles
    // only CryptException does not catch it. A response produced in the very second of notBefore
    // passes.
    if (static_cast<long>(response.GetProducedAt()) < cert->GetNotBefore()) {
        m_pLogger->ErrorFormat(
            L"VerifyCertOcspResponse: OCSP response is not time valid, OCSP(ProducedAt:%ls) < Cert(NotBefore:%ls)",
            ChainTimeText(static_cast<long>(response.GetProducedAt())).c_str(),
            ChainTimeText(cert->GetNotBefore()).c_str());
        QELOcsp2Lib::OcspException::Throw(138, nullptr);
    }
    const OcspSingleResponse& single = singles[0];
    const long thisUpdate = static_cast<long>(single.m_dtThisUpdate);
    const long nextUpdate = static_cast<long>(single.m_dtNextUpdate);
    if (m_pLogger->IsDebug()) {
        m_pLogger->Debug(L"Checking OCSP time validity ...");
        m_pLogger->DebugFormat(L"OCSP(ThisUpdate:%ls, NextUpdate:%ls)", ChainTimeText(thisUpdate).c_str(),
                               ChainTimeText(nextUpdate).c_str());
    }
    // Issued within the certificate's validity, both bounds included.
    if (thisUpdate < cert->GetNotBefore() || thisUpdate > cert->GetNotAfter()) {
        if (m_pLogger->IsDebug())
            m_pLogger->DebugFormat(
                L"OCSP response is not time valid, Cert(NotBefore:%ls, NotAfter:%ls) <- OCSP(ThisUpdate:%ls)",
                ChainTimeText(cert->GetNotBefore()).c_str(), ChainTimeText(cert->GetNotAfter()).c_str(),
                ChainTimeText(thisUpdate).c_str());
        ChainFail(*m_pLogger,
                  L"VerifyCertOcspResponse: Incomplete automatic verification. OCSP response not time valid.", 147,
                  L"");
    }
    if (single.GetCertStatus() == OcspSingleResponse::ocspCertStatusRevoked) {
        m_pLogger->Debug(L"CertificateStatus:Revoked");
        const long revoked = static_cast<long>(single.GetRevocationTime());
        if (m_pLogger->IsDebug())
            m_pLogger->DebugFormat(L"RevocationTime=%ls", ChainTimeText(revoked).c_str());
        // The same bound as for CRLs: a revocation at the time of the check counts, and a later
        // one is accepted at once without the tests for age below.
        if (verifyTime >= revoked)
            ChainFail(*m_pLogger, L"VerifyCertOcspResponse: OCSP certificate status revoked.", 149, L"");
        return;
    }
    // Any status other than good or revoked leaves the question open and counts as an incomplete
    // verification, not as a revocation.
    if (single.GetCertStatus() != OcspSingleResponse::ocspCertStatusGood) {
        m_pLogger->Debug(L"CertificateStatus:Unknown");
        ChainFail(*m_pLogger,
                  L"VerifyCertOcspResponse: Incomplete automatic verification. OCSP certificate status unknown.", 147,
                  L"");
    }
    m_pLogger->Debug(L"CertificateStatus:Good");
    const int64_t maxAge = m_policy->GetOcspMaxAge();
    // A positive maximum age decides alone, and caution period and nextUpdate are then not looked
    // at. With an age of 300 and a check at 1000, a thisUpdate of 700 passes and one of 699 throws
    // 147. With zero or less, CheckRecentEnough decides.
    if (maxAge > 0) {
        if (thisUpdate < verifyTime - maxAge) {
            if (m_pLogger->IsDebug())
                m_pLogger->DebugFormat(L"OCSP response is not time valid, OCSP(ThisUpdate:%ls) < CheckTime:%ls",
                                       ChainTimeText(thisUpdate).c_str(),
                                       ChainTimeText(static_cast<long>(verifyTime - maxAge)).c_str());
            ChainFail(*m_pLogger, L"VerifyCertOcspResponse: Incomplete verification (OCSP response is not fresh).", 147,
                      L"");
        }
        return;
    }
    CheckRecentEnough(*m_pLogger, *m_policy, verifyTime, caution, thisUpdate, nextUpdate, L"VerifyCertOcspResponse",
                      L"OCSP response", L"OCSP");
}

}  // namespace QELCrypt2Lib
