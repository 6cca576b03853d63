// X509Chain: validation against proof-of-existence data (long-term
// validation). Every certificate of the path must be valid at the verify
// time and at the time its existence is proven; revocation data must be
// recent enough for the time it is checked for and proven while its issuer
// was valid; each issuer is checked at the latest time on which its
// subordinate's proof rests, so that a certificate proven only after its
// issuer's revocation is caught (164).
#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/CryptLogger.h"
#include "QELCrypt2/CryptUtils.h"
#include "QELCrypt2/ValidationDataStore.h"
#include "QELCrypt2/X509Chain.h"
#include "QELCrypt2/X509CrlClient.h"
#include "QELHttpClient/HttpClientException.h"
#include "QELOcsp2/OcspCertificate.h"
#include "QELOcsp2/OcspException.h"
#include "QELOcsp2/OcspResponse.h"
#include "X509ChainBuild.h"

namespace QELCrypt2Lib {

using QELCrypt2Privat::ChainFail;
using QELCrypt2Privat::ChainTimeText;
using QELCrypt2Privat::HasBuildMode;
using QELCrypt2Privat::LentStores;
using QELCrypt2Privat::SubjectText;
using QELCrypt2Privat::UsesCrls;
using QELCrypt2Privat::UsesOcsp;
using QELOcsp2Lib::OcspResponse;
using QELOcsp2Lib::OcspSingleResponse;

// The revocation data one certificate's check uses: a response of the
// store (which keeps it) or of a client (held here), or a CRL; `time` is
// when its existence is proven (its POE in the store; now for client data).
struct X509Chain::PoeData {
    const OcspResponse* response = nullptr;
    std::unique_ptr<OcspResponse> clientResponse;
    int single = 0;
    X509Crl crl;
    long time = 0;

    void UseStoreResponse(const OcspResponse* stored, int position, long poe) {
        clientResponse.reset();
        response = stored;
        single = position;
        time = poe;
    }
    void UseClientResponse(std::unique_ptr<OcspResponse> copy, int position, long now) {
        clientResponse = std::move(copy);
        response = clientResponse.get();
        single = position;
        time = now;
    }
    void DropResponse() {
        response = nullptr;
        clientResponse.reset();
    }
};

namespace {

long Now() {
    return static_cast<long>(CryptUtils::GetCurrentTimeUTC());
}

// Whether the OpenSSL time lies strictly after `time`; a time OpenSSL cannot
// compare (or none) does not.
bool TimeAfter(const ASN1_TIME* when, long time) {
    if (!when)
        return false;
    time_t reference = static_cast<time_t>(time);
    const int order = X509_cmp_time(when, &reference);
    ERR_clear_error();
    return order > 0;
}

// Proof of existence while the issuer was valid: data signed by the issuer
// counts only when it provably existed within the issuer's validity. An
// unknown time (0) proves nothing.
bool ProvenWhileValid(const X509Certificate& issuer, long poe) {
    return poe != 0 && issuer.GetNotBefore() <= poe && poe < issuer.GetNotAfter();
}

// Within the certificate's validity, both bounds included (data of the
// same second as the certificate covers it).
bool WithinValidity(const X509Certificate& cert, long time) {
    return cert.GetNotBefore() <= time && time <= cert.GetNotAfter();
}

// The CertID match counts the single responses of the DER; one that the
// response class could not read is no answer (rather than an index fault).
bool SingleResponseRead(const OcspResponse& response, int position) {
    return position >= 0 && static_cast<size_t>(position) < response.GetSingleResponses().GetSize();
}

bool PathHasAny(STACK_OF(X509) * path, const std::vector<qelssl::Owner<X509>>& certs) {
    for (int i = 0; i < sk_X509_num(path); ++i) {
        for (const qelssl::Owner<X509>& cert : certs) {
            if (X509_cmp(sk_X509_value(path, i), cert.get()) == 0)
                return true;
        }
    }
    return false;
}

}  // namespace

// ---- the build --------------------------------------------------------------------------

void X509Chain::BuildWithPOE(const X509Certificate* cert, const long& time, ValidationDataStore* store) {
    try {
        if (!cert)
            ChainFail(*m_pLogger, L"BuildWithPOE: cert is NULL", 102, L"cert=NULL");
        if (!m_policy)
            ChainFail(*m_pLogger, L"BuildWithPOE: m_policy is NULL", 102, L"m_policy=NULL");
        if (!store)
            ChainFail(*m_pLogger, L"BuildWithPOE: pPOEStore is NULL", 102, L"pPOEStore=NULL");
        LogBuild(cert, L"BuildWithPOE");
        m_verifyTime = time != 0 ? time : Now();
        BuildCheckParams(cert);
        BuildInitializeCtx(cert);
        BuildSolveWithPOE(cert, store);
        BuildDestroyCtx();
    } catch (...) {
        if (!m_exceptions.HasException())
            m_exceptions.ParkCurrent();
        throw;
    }
}

void X509Chain::BuildSolveWithPOE(const X509Certificate* cert, ValidationDataStore* store) {
    try {
        m_pLogger->Debug(L"BuildSolveWithPOE");
        if (UsesCrls(m_policy->GetRevocationMode()) &&
            HasBuildMode(*m_policy, X509ChainPolicy::cptChainBuildSuppliedValData)) {
            // The store's CRLs are the only ones the check consults.
            for (const ValidationDataPOEItem& item : store->GetCrls()) {
                const X509Crl* crl = item.GetCrl();
                if (!crl || !crl->GetX509Crl())
                    ChainFail(*m_pLogger,
                              L"BuildSolveWithPOE: crlNext.GetX509Crl()=NULL or "
                              L"crlNext.GetX509Crl()->GetX509Crl()=NULL",
                              101, L"crlNext.GetX509Crl()=NULL");
                if (!m_pBuildCtx->PushCrl(*crl))
                    ChainFail(*m_pLogger, L"BuildSolveWithPOE: sk_X509_CRL_push() failed.", 101, L"sk_X509_CRL_push()");
            }
        }
        // A 164 (a certificate proven only after its issuer's revocation)
        // sends the build to another path without that certificate. When
        // none is found, or it fails too, the first 164 is the result unless
        // the other failure is a revocation or an internal error.
        std::unique_ptr<qelstd::QELException> saved;
        for (;;) {
            m_elements = qelstd::QELVector<X509ChainElement>();
            STACK_OF(X509)* path = nullptr;
            try {
                path = BuildChainWithPOE(cert, store);
            } catch (const CryptException& e) {
                if (saved && e.GetErrorNumber() != 101)
                    saved->ReThrow();
                throw;
            }
            if (!path)
                ChainFail(*m_pLogger, L"BuildSolveWithPOE: X509_STORE_CTX_get_chain() failed.", 117, L"");
            if (saved && PathHasAny(path, m_pBuildCtx->poeRejected))
                saved->ReThrow();
            std::vector<X509Certificate>& parsed = m_pBuildCtx->poePathParsed;
            for (int i = 0; i < sk_X509_num(path); ++i) {
                X509* x = sk_X509_value(path, i);
                const bool reuse = static_cast<size_t>(i) < parsed.size() && parsed[i].GetX509() == x;
                m_elements.Add(X509ChainElement(reuse ? std::move(parsed[i]) : X509Certificate(x, cptPointerUpRef)));
            }
            parsed.clear();
            long revocationTime = 0;
            try {
                CheckRevocationWithPOE(cert, path, 0, m_verifyTime, store, &revocationTime);
            } catch (const CryptException& e) {
                if (e.GetErrorNumber() == 164) {
                    if (!saved)
                        saved.reset(e.Clone());
                    RebuildTrustStore();
                    continue;
                }
                if (saved && e.GetErrorNumber() != 101 && e.GetErrorNumber() != 149)
                    saved->ReThrow();
                throw;
            }
            if (revocationTime > 0)
                ChainFail(*m_pLogger, L"BuildSolveWithPOE: CRL certificate status revoked.", 149, L"");
            // A path without the certificate that caused a 164 validates.
            return;
        }
    } catch (...) {
        BuildDestroyCtx();
        throw;
    }
}

STACK_OF(X509) * X509Chain::BuildChainWithPOE(const X509Certificate* cert, ValidationDataStore* store) {
    for (;;) {
        STACK_OF(X509)* path = BuildPath(cert);  // fails without a build context
        std::vector<X509Certificate>& parsed = m_pBuildCtx->poePathParsed;
        parsed.clear();
        const int length = sk_X509_num(path);
        if (length <= 0)
            return path;
        int rejected = -1;
        for (int i = 0; i < length && rejected < 0; ++i) {
            parsed.emplace_back(sk_X509_value(path, i), cptPointerUpRef);
            const X509Certificate& candidate = parsed.back();
            if (!WithinValidity(candidate, m_verifyTime)) {
                rejected = i;
                break;
            }
            // A certificate the store does not prove exists from the verify
            // time on (the time it is used at).
            long poe = 0;
            if (!store->GetPOECertificate(candidate.GetX509(), &poe) || poe == 0) {
                store->AddCertificate(&candidate, m_verifyTime);
                poe = m_verifyTime;
            }
            if (!WithinValidity(candidate, poe))
                rejected = i;
        }
        if (rejected < 0)
            return path;
        qelssl::Owner<X509> dropped(X509Certificate(sk_X509_value(path, rejected), cptPointerUpRef).GetX509UpRef());
        m_pLogger->ErrorFormat(L"BuildChainWithPOE: Certificate %ls is not valid at its proof of existence.",
                               SubjectText(X509Certificate(dropped.get(), cptPointerUpRef)).c_str());
        // The certificate being validated cannot be avoided by another path.
        if (rejected == 0)
            CryptException::Throw(118, L"certificate not valid at its proof of existence");
        const int offered = sk_X509_num(m_pBuildCtx->pTrustCerts.get()) + sk_X509_num(m_pBuildCtx->pExtraCerts.get());
        DeleteCertFromBuildCtx(dropped.get());
        if (sk_X509_num(m_pBuildCtx->pTrustCerts.get()) + sk_X509_num(m_pBuildCtx->pExtraCerts.get()) == offered)
            CryptException::Throw(118, L"certificate not valid at its proof of existence");
        RebuildTrustStore();
    }
}

// ---- the recursive check ------------------------------------------------------------------

void X509Chain::CheckRevocationWithPOE(const X509Certificate* cert, STACK_OF(X509) * path, int position,
                                       const long& time, ValidationDataStore* store, long* revocationTime) {
    if (!cert)
        ChainFail(*m_pLogger, L"CheckRevocationWithPOE: pCert is NULL", 102, L"pCert=NULL");
    long ignored = 0;
    long& revoked = revocationTime ? *revocationTime : ignored;
    revoked = 0;
    if (!IsRevocationChecked(*cert, static_cast<size_t>(position < 0 ? 0 : position)))
        return;
    const int length = sk_X509_num(path);
    if (position < 0 || position >= length)
        ChainFail(*m_pLogger, L"CheckRevocationWithPOE: Index out of bounds", 103, L"sk_X509_num(pChain) <= index");
    const bool last = position + 1 >= length;
    // The last certificate of a path is its own issuer when it is self-signed
    // (as the gathering without proof of existence has it).
    if (last && !cert->IsSelfSigned())
        ChainFail(*m_pLogger, L"CheckRevocationWithPOE: Issuer certificate not found.", 102, L"pCert=NULL");
    const X509Certificate issuer(last ? cert->GetX509() : sk_X509_value(path, position + 1), cptPointerUpRef);
    if (m_pLogger->IsDebug())
        m_pLogger->DebugFormat(L"CheckRevocationWithPOE: [%i] Certificate issuer: %ls.", position,
                               SubjectText(issuer).c_str());
    long certPoe = 0;
    store->GetPOECertificate(cert, &certPoe);

    const int mode = m_policy->GetRevocationMode();
    if (!UsesCrls(mode) && !UsesOcsp(mode))
        ChainFail(*m_pLogger, L"CheckRevocationWithPOE: Unknown revocation mode.", 147, L"RevocationMode");
    PoeData data;
    bool crlStage = mode == X509ChainPolicy::revCrl;
    if (UsesOcsp(mode)) {
        PoeOcspStage(*cert, issuer, time, store, data);
        if (!data.response && mode == X509ChainPolicy::revOcsp) {
            m_pLogger->ErrorFormat(
                L"CheckRevocationWithPOE: Unable to obtain OCSP response. Certificate: %ls. Issuer: %ls. Time: %ls",
                SubjectText(*cert).c_str(), SubjectText(issuer).c_str(), ChainTimeText(time).c_str());
            CryptException::Throw(147, L"pOcspResponse=NULL");
        }
        crlStage = !data.response || m_policy->GetPreferCrl();
    }
    if (crlStage)
        PoeCrlStage(*cert, issuer, time, store, data);

    // The issuer first, at the latest time the certificate's proof rests on.
    long issuerRevocation = 0;
    if (!last)
        CheckRevocationWithPOE(&issuer, path, position + 1, std::max({certPoe, time, data.time}), store,
                               &issuerRevocation);
    if (issuerRevocation > 0) {
        if (issuerRevocation < certPoe) {
            m_pLogger->ErrorFormat(
                L"CheckRevocationWithPOE: Certificate POE is higher than issuer revocation time. Certificate: %ls. "
                L"Certificate POE: %ls Issuer: %ls. Issuer revocation time: %ls. Time: %ls",
                SubjectText(*cert).c_str(), ChainTimeText(certPoe).c_str(), SubjectText(issuer).c_str(),
                ChainTimeText(issuerRevocation).c_str(), ChainTimeText(time).c_str());
            DeleteCertFromBuildCtx(cert->GetX509());
            m_pBuildCtx->poeRejected.emplace_back(cert->GetX509UpRef());
            CryptException::Throw(164, L"issuerRevocationTime < currCertPOE");
        }
        if (data.time > issuerRevocation)
            PoeDataBeforeRevocation(*cert, issuer, time, store, issuerRevocation, data);
    }
    PoeResult(position, *cert, time, store, data, issuerRevocation, &revoked);
}

void X509Chain::PoeOcspStage(const X509Certificate& cert, const X509Certificate& issuer, const long& time,
                             ValidationDataStore* store, PoeData& data) {
    long poe = 0;
    int position = 0;
    const OcspResponse* stored = FindOcspResponseWithPOE(cert, issuer, time, store, &poe, &position);
    if (stored) {
        data.UseStoreResponse(stored, position, poe);
        return;
    }
    if (!HasBuildMode(*m_policy, X509ChainPolicy::cptChainBuildClients) || !m_policy->GetOcspClient())
        return;
    m_pLogger->Debug(L"CheckRevocationWithPOE: Try to find OCSP response by client ...");
    int single = 0;
    std::unique_ptr<OcspResponse> copy = PoeAskOcspClient(cert, issuer, time, AsksAfterTime(cert), single);
    if (copy)
        data.UseClientResponse(std::move(copy), single, Now());
}

void X509Chain::PoeCrlStage(const X509Certificate& cert, const X509Certificate& issuer, const long& time,
                            ValidationDataStore* store, PoeData& data) {
    long poe = 0;
    X509Crl crl = FindCrlWithPOE(&cert, &issuer, time, store, &poe);
    if (!crl.GetX509Crl() && HasBuildMode(*m_policy, X509ChainPolicy::cptChainBuildClients) &&
        m_policy->GetCrlClient()) {
        m_pLogger->Debug(L"CheckRevocationWithPOE: Try to find CRL by client ...");
        crl = PoeAskCrlClient(cert, issuer, time, AsksAfterTime(cert));
        poe = Now();
    }
    if (!crl.GetX509Crl()) {
        m_pLogger->ErrorFormat(
            L"CheckRevocationWithPOE: Unable to obtain CRL. Certificate: %ls. Issuer: %ls. Time: %ls",
            SubjectText(cert).c_str(), SubjectText(issuer).c_str(), ChainTimeText(time).c_str());
        CryptException::Throw(147, L"GetCrl()=NULL or GetCrl()->GetX509Crl()=NULL");
    }
    data.DropResponse();
    data.crl = std::move(crl);
    data.time = poe;
}

std::unique_ptr<OcspResponse> X509Chain::PoeAskOcspClient(const X509Certificate& cert, const X509Certificate& issuer,
                                                          const long& time, bool afterTime, int& single) {
    X509OcspClient& client = *m_policy->GetOcspClient();
    std::unique_ptr<OcspResponse> copy;
    try {
        const LentStores lent(client, *m_policy);
        const OcspResponse* answer;
        if (afterTime) {
            if (m_pLogger->IsDebug())
                m_pLogger->DebugFormat(L"CheckRevocationWithPOE: after time %ls", ChainTimeText(time).c_str());
            answer = client.GetOcspResponseAfterTime(cert, issuer, time);
        } else {
            answer = client.GetOcspResponse(cert, issuer);
        }
        // The client keeps what it returned.
        if (answer)
            copy.reset(new OcspResponse(*answer));
    } catch (const QELOcsp2Lib::OcspException& e) {
        QELCrypt2Privat::LogOcspClientFailure(*m_pLogger, L"CheckRevocationWithPOE", L"OcspException", e);
    } catch (const QELHttpClientLib::HttpClientException& e) {
        QELCrypt2Privat::LogOcspClientFailure(*m_pLogger, L"CheckRevocationWithPOE", L"HttpException", e);
    } catch (const CryptException& e) {
        QELCrypt2Privat::LogOcspClientFailure(*m_pLogger, L"CheckRevocationWithPOE", L"CryptException", e);
    }
    single = 0;
    if (copy && IsValidOcspResponseForCert(cert, issuer, copy.get(), &single) && SingleResponseRead(*copy, single) &&
        VerifyOcspResponse(copy.get(), single, cert, issuer, time, nullptr, nullptr))
        return copy;
    return nullptr;
}

X509Crl X509Chain::PoeAskCrlClient(const X509Certificate& cert, const X509Certificate& issuer, const long& time,
                                   bool afterTime) {
    X509CrlClient& client = *m_policy->GetCrlClient();
    X509Crl crl;
    if (afterTime) {
        if (m_pLogger->IsDebug())
            m_pLogger->DebugFormat(L"CheckRevocationWithPOE: after time %ls", ChainTimeText(time).c_str());
        crl = client.GetCrlAfterTime(cert, time, &issuer);
    } else {
        crl = client.GetCrl(cert);
    }
    if (crl.GetX509Crl() && VerifyCrl(crl.GetX509Crl(), &cert, &issuer, time, nullptr, nullptr))
        return crl;
    return X509Crl();
}

// The certificate's data was proven only after its issuer's revocation, so
// the issuer's (possibly compromised) key may have made it: other data is
// sought that was proven by the revocation. Data of a client counts as
// proven now and so never qualifies; the client is asked all the same, so
// that the failure says whether anything was found.
void X509Chain::PoeDataBeforeRevocation(const X509Certificate& cert, const X509Certificate& issuer, const long& time,
                                        ValidationDataStore* store, long issuerRevocation, PoeData& data) {
    const bool clients = HasBuildMode(*m_policy, X509ChainPolicy::cptChainBuildClients);
    const wchar_t* kind;
    bool found = false;
    if (data.response) {
        kind = L"OCSP response";
        const OcspResponse* used = data.response;
        data.DropResponse();
        for (const ValidationDataPOEItem& item : store->GetOcsps()) {
            const OcspResponse* candidate = item.GetOcsp();
            int position = 0;
            long poe = 0;
            if (!candidate || candidate == used || !IsValidOcspResponseForCert(cert, issuer, candidate, &position) ||
                !SingleResponseRead(*candidate, position) ||
                !VerifyOcspResponse(candidate, position, cert, issuer, time, store, &poe))
                continue;
            if (poe <= issuerRevocation) {
                data.UseStoreResponse(candidate, position, poe);
                return;
            }
        }
        if (clients && m_policy->GetOcspClient()) {
            int single = 0;
            std::unique_ptr<OcspResponse> copy = PoeAskOcspClient(cert, issuer, time, true, single);
            found = static_cast<bool>(copy);
            if (copy && Now() <= issuerRevocation) {
                data.UseClientResponse(std::move(copy), single, Now());
                return;
            }
        }
    } else {
        kind = L"CRL";
        // CRLs proven too late are taken out of this build's CRLs.
        for (;;) {
            STACK_OF(X509_CRL)* crls = m_pBuildCtx->pCrls.get();
            for (int i = sk_X509_CRL_num(crls) - 1; i >= 0; --i) {
                if (sk_X509_CRL_value(crls, i) == data.crl.GetX509Crl()) {
                    const qelssl::Owner<X509_CRL> removed(sk_X509_CRL_delete(crls, i));
                }
            }
            long poe = 0;
            data.crl = FindCrlWithPOE(&cert, &issuer, time, store, &poe);
            data.time = poe;
            if (!data.crl.GetX509Crl())
                break;
            if (poe <= issuerRevocation)
                return;
        }
        if (clients && m_policy->GetCrlClient()) {
            X509Crl crl = PoeAskCrlClient(cert, issuer, time, true);
            found = crl.GetX509Crl() != nullptr;
            if (found && Now() <= issuerRevocation) {
                data.crl = std::move(crl);
                data.time = Now();
                return;
            }
        }
    }
    const bool ocsp = kind[0] == L'O';
    if (found)
        m_pLogger->ErrorFormat(
            L"CheckRevocationWithPOE: Unable to obtain %ls before issuer revocation time: %ls. Certificate: %ls. "
            L"Issuer: %ls. Time: %ls",
            kind, ChainTimeText(issuerRevocation).c_str(), SubjectText(cert).c_str(), SubjectText(issuer).c_str(),
            ChainTimeText(time).c_str());
    else
        m_pLogger->ErrorFormat(
            L"CheckRevocationWithPOE: Unable to obtain %ls. Certificate: %ls. Issuer: %ls. Time: %ls", kind,
            SubjectText(cert).c_str(), SubjectText(issuer).c_str(), ChainTimeText(time).c_str());
    CryptException::Throw(147, ocsp ? L"pOcspResponse=NULL" : L"GetCrl()=NULL or GetCrl()->GetX509Crl()=NULL");
}

void X509Chain::PoeResult(int position, const X509Certificate& cert, const long& time, ValidationDataStore* store,
                          PoeData& data, long issuerRevocation, long* revocationTime) {
    X509ChainElement& element = m_elements[static_cast<size_t>(position)];
    if (data.response && data.time > 0) {
        element.SetOcspResponse(*data.response);
        store->AddOcsp(data.response, data.time);
        const OcspSingleResponse& single = data.response->GetSingleResponses()[static_cast<size_t>(data.single)];
        const long revoked = static_cast<long>(single.GetRevocationTime());
        if (single.GetCertStatus() == OcspSingleResponse::ocspCertStatusRevoked && time >= revoked) {
            *revocationTime = revoked;
            return;
        }
    } else if (data.crl.GetX509Crl() && data.time > 0) {
        store->AddCrl(&data.crl, data.time);
        element.m_crl = data.crl.CopyWithUpRef();
        X509CrlItem item;
        if (data.crl.GetCrlItem(cert, item) && time >= item.GetRevocationTime()) {
            *revocationTime = item.GetRevocationTime();
            return;
        }
    }
    // A certificate falls with an issuer revoked before the time it is
    // checked for.
    if (issuerRevocation > 0 && issuerRevocation < time)
        *revocationTime = issuerRevocation;
}

// ---- finders and their rules -------------------------------------------------------------

X509Crl X509Chain::FindCrlWithPOE(const X509Certificate* cert, const X509Certificate* issuer, const long& time,
                                  ValidationDataStore* store, long* poe) const {
    if (!store)
        ChainFail(*m_pLogger, L"FindCrlWithPOE: pPOEStore is NULL", 102, L"pPOEStore=NULL");
    if (!issuer || !issuer->GetX509())
        ChainFail(*m_pLogger, L"FindCrlWithPOE: pIssuer is NULL or pIssuer->GetX509() is NULL", 102, L"pIssuer=NULL");
    STACK_OF(X509_CRL)* crls = m_pBuildCtx ? m_pBuildCtx->pCrls.get() : nullptr;
    if (sk_X509_CRL_num(crls) <= 0) {
        m_pLogger->Warning(L"FindCrlWithPOE: No CRLs in extra store.");
        return X509Crl();
    }
    for (int i = 0; i < sk_X509_CRL_num(crls); ++i) {
        X509_CRL* crl = sk_X509_CRL_value(crls, i);
        if (!crl)
            ChainFail(*m_pLogger, L"FindCrlWithPOE: pCrlX509 is NULL.", 101, L"pCrlX509=NULL");
        if (X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_subject_name(issuer->GetX509())) != 0)
            continue;
        if (VerifyCrl(crl, cert, issuer, time, store, poe))
            return m_pBuildCtx->CrlObjectOf(crl);
    }
    return X509Crl();
}

bool X509Chain::VerifyCrl(X509_CRL* crl, const X509Certificate* cert, const X509Certificate* issuer, const long& time,
                          ValidationDataStore* store, long* poe) const {
    if (!crl || !cert || !cert->GetX509() || !issuer || !issuer->GetX509())
        return false;
    // Recent enough for the time: issued after it, or still current then.
    const ASN1_TIME* reference =
        m_policy->GetCheckRevocationThisUpdate() ? X509_CRL_get0_lastUpdate(crl) : X509_CRL_get0_nextUpdate(crl);
    if (!TimeAfter(reference, time))
        return false;
    const X509Crl parsed = m_pBuildCtx ? m_pBuildCtx->CrlObjectOf(crl) : X509Crl(crl, cptPointerUpRef);
    if (!WithinValidity(*cert, parsed.GetThisUpdate()))
        return false;
    long crlPoe = 0;
    if (store) {
        store->GetPOECrl(crl, &crlPoe);
        if (!ProvenWhileValid(*issuer, crlPoe))
            return false;
    }
    EVP_PKEY* key = X509_get0_pubkey(issuer->GetX509());
    const bool signedByIssuer = key && X509_CRL_verify(crl, key) >= 1;
    ERR_clear_error();
    if (!signedByIssuer)
        return false;
    if (poe)
        *poe = crlPoe;
    return true;
}

const OcspResponse* X509Chain::FindOcspResponseWithPOE(const X509Certificate& cert, const X509Certificate& issuer,
                                                       const long& time, ValidationDataStore* store, long* poe,
                                                       int* position) const {
    if (!cert.GetX509())
        ChainFail(*m_pLogger, L"FindOcspResponseWithPOE: Bad parameter - cert.GetX509() is null", 102,
                  L"cert.GetX509()=NULL");
    if (!issuer.GetX509())
        ChainFail(*m_pLogger, L"FindOcspResponseWithPOE: Bad parameter - issuer.GetX509() is null", 102,
                  L"issuer.GetX509()=NULL");
    if (!store)
        ChainFail(*m_pLogger, L"FindOcspResponseWithPOE: pPOEStore is NULL", 102, L"pPOEStore=NULL");
    for (const ValidationDataPOEItem& item : store->GetOcsps()) {
        const OcspResponse* response = item.GetOcsp();
        // The single response that carries the certificate decides, not
        // the response's first one (which may be another certificate's).
        int single = 0;
        if (!response || !IsValidOcspResponseForCert(cert, issuer, response, &single) ||
            !SingleResponseRead(*response, single) ||
            !VerifyOcspResponse(response, single, cert, issuer, time, store, poe))
            continue;
        if (position)
            *position = single;
        return response;
    }
    return nullptr;
}

bool X509Chain::VerifyOcspResponse(const OcspResponse* response, int position, const X509Certificate& cert,
                                   const X509Certificate& issuer, const long& time, ValidationDataStore* store,
                                   long* poe) const {
    if (!response || static_cast<long>(response->GetProducedAt()) < cert.GetNotBefore())
        return false;
    const OcspSingleResponse& single =
        response->GetSingleResponses()[position < 0 ? response->GetSingleResponses().GetSize()
                                                    : static_cast<size_t>(position)];
    const long thisUpdate = static_cast<long>(single.m_dtThisUpdate);
    const long nextUpdate = static_cast<long>(single.m_dtNextUpdate);
    if (!WithinValidity(cert, thisUpdate))
        return false;
    // With the default maximum age (-1) the reference is one second after
    // the time: a response whose nextUpdate is the time itself is too old.
    const int64_t maxAge = m_policy->GetOcspMaxAge();
    const long reference = static_cast<long>(time - maxAge);
    if (maxAge > 0 && thisUpdate < reference)
        return false;
    if (!m_policy->GetCheckRevocationThisUpdate() && nextUpdate != 0 && nextUpdate < reference)
        return false;
    long responsePoe = 0;
    if (store) {
        store->GetPOEOcsp(response, &responsePoe);
        if (!ProvenWhileValid(issuer, responsePoe))
            return false;
    }
    // The responder must be the issuer or its delegate, or trusted. The
    // response's times were judged against the time of the check above; a
    // second judgement against the present would refuse every response of
    // the past that long-term validation exists for.
    try {
        qelstd::QELVector<QELOcsp2Lib::OcspCertificate> anchors = ResponderAnchors(issuer);
        OcspResponse copy(*response);
        copy.Verify(&anchors, true);
    } catch (const qelstd::QELException&) {
        return false;
    }
    if (poe)
        *poe = responsePoe;
    return true;
}

}  // namespace QELCrypt2Lib
