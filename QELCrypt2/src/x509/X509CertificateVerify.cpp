// X509Certificate: verification at a time (validity period, signature
// against an issuer, or a chain under a chain policy, optionally against
// proof-of-existence data), and the issuer and qualified-path questions.
#include <openssl/x509.h>

#include <exception>
#include <memory>

#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/CryptUtils.h"
#include "QELCrypt2/QELExceptionStore.h"
#include "QELCrypt2/ValidationDataStore.h"
#include "QELCrypt2/X509Certificate.h"
#include "QELCrypt2/X509Chain.h"
#include "QELCrypt2/X509ChainPolicy.h"
#include "QELCrypt2/X509Crl.h"
#include "QELCrypt2/X509Store.h"
#include "QELOcsp2/OcspResponse.h"
#include "x509/CertFailure.h"

namespace QELCrypt2Lib {
namespace {

using QELCrypt2Privat::CertFail;

bool UsesSuppliedData(const X509ChainPolicy& policy) {
    return (policy.GetChainBuildMode() & X509ChainPolicy::cptChainBuildSuppliedValData) != 0;
}

// The chain of a verification to the caller (who then owns it) or away.
// It is bound to `policy`, never to copies that live only during the call.
void HandOver(std::unique_ptr<X509Chain>& built, const X509ChainPolicy* policy, X509Chain** chain) {
    if (!built)
        return;
    built->m_policy = policy;
    if (chain)
        *chain = built.release();
    built.reset();
}

// What a chain against proof-of-existence data finds besides the trust
// store: the store's certificates (this one among them, proven at `time`),
// the extra store's certificates, the store's CRLs and OCSP responses.
void CollectSuppliedData(const X509Certificate& cert, const long& time, const X509ChainPolicy& policy,
                         ValidationDataStore& store, X509MemoryStore& data) {
    store.AddCertificate(&cert, time);
    for (const ValidationDataPOEItem& item : store.GetCertificates()) {
        const X509Certificate* stored = item.GetCertificate();
        if (!stored || !stored->GetX509())
            CertFail(101, "Verify: crlNext.GetCertificate()->GetX509() is NULL",
                     L"certNext.GetCertificate()=NULL or certNext.GetCertificate()->GetX509()=NULL");
        data.AddCertificate(*stored);
    }
    if (policy.GetExtraStore()) {
        for (const X509Certificate& extra : policy.GetExtraStore()->GetCertificates())
            data.AddCertificate(extra);
    }
    for (const ValidationDataPOEItem& item : store.GetCrls()) {
        const X509Crl* crl = item.GetCrl();
        if (!crl || !crl->GetX509Crl())
            CertFail(101, "Verify: crlNext.GetCrl()->GetX509Crl() is NULL",
                     L"crlNext.GetCrl()=NULL or crlNext.GetCrl()->GetX509Crl()=NULL");
        data.AddCrl(*crl);
    }
    for (const ValidationDataPOEItem& item : store.GetOcsps()) {
        const QELOcsp2Lib::OcspResponse* response = item.GetOcsp();
        if (!response)
            CertFail(101, "Verify: ocspNext.GetOcsp() is NULL", L"ocspNext.GetOcsp()=NULL");
        data.AddOcspResponse(*response);
    }
}

// The chain phase of a verification: `build` makes the chain in `built`
// and builds it. The chain, also one that failed, is handed over; a parked
// failure of the time or signature check wins over the chain's.
template <class Build>
void ChainPhase(const X509ChainPolicy* policy, X509Chain** chain, const QELExceptionStore& parked, Build build) {
    std::unique_ptr<X509Chain> built;
    try {
        if (!policy)
            CertFail(102, "Verify: Chain policy not set.", L"pChainPolicy=NULL");
        build(built);
    } catch (...) {
        HandOver(built, policy, chain);
        parked.ReThrow();
        throw;
    }
    HandOver(built, policy, chain);
}

// Whether a path from `cert` at `time` can be built under `policy`.
bool PathBuilds(const X509Certificate& cert, const long& time, const X509ChainPolicy& policy) {
    X509Chain chain(&policy);
    try {
        chain.BuildPath(&cert, time);
        return true;
    } catch (const qelstd::QELException&) {
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

void X509Certificate::StartVerify(cptVerifyOption option, const long& time, const X509Certificate* issuer,
                                  X509Chain** chain, QELExceptionStore& parked) const {
    QELLog::Info() << "Verify(VerifyOption:" << static_cast<int>(option) << ")";
    if (!m_pX509)
        CertFail(102, "Verify: m_pX509 is NULL", L"m_pX509=NULL");
    if (chain)
        *chain = nullptr;
    // The first failure is parked: with a chain to build, the chain is
    // still built (and handed out), and then this failure wins.
    try {
        CheckTimeValidityThrow(m_pX509.get(), time);
        if (option == cptVerifySignature) {
            if (!issuer)
                CertFail(102, "Verify: Issuer certificate not set.", L"pIssuer=NULL");
            VerifySignature(issuer->GetX509() ? X509_get_pubkey(issuer->GetX509()) : nullptr, true);
        }
    } catch (...) {
        parked.ParkCurrent();
    }
}

void X509Certificate::Verify(cptVerifyOption option, const long& time, X509Certificate* issuer, X509ChainPolicy* policy,
                             X509Chain** chain) const {
    QELCRYPT2_LOG_SCOPE("Verify");
    const long at = time != 0 ? time : static_cast<long>(CryptUtils::GetCurrentTimeUTC());
    QELExceptionStore parked;
    StartVerify(option, at, issuer, chain, parked);
    if (option == cptVerifyChain)
        ChainPhase(policy, chain, parked, [&](std::unique_ptr<X509Chain>& built) {
            built.reset(new X509Chain(policy));
            built->Build(this, at);
        });
    parked.ReThrow();
}

void X509Certificate::Verify(cptVerifyOption option, const long& time, const X509ChainPolicy* policy,
                             ValidationDataStore* store, const X509Certificate* issuer, X509Chain** chain) const {
    QELCRYPT2_LOG_SCOPE("Verify");
    QELExceptionStore parked;
    StartVerify(option, time, issuer, chain, parked);
    if (option != cptVerifyChain) {
        parked.ReThrow();
        return;
    }
    // The chain works on copies that live as long as this call.
    std::unique_ptr<X509ChainPolicy> local;
    X509MemoryStore data;
    ValidationDataStore own;
    ChainPhase(policy, chain, parked, [&](std::unique_ptr<X509Chain>& built) {
        const bool supplied = UsesSuppliedData(*policy);
        if (supplied && !store)
            CertFail(102, "Verify: ChainBuildMode = cptChainBuildSuppliedValData but ValidationStore is not set",
                     L"GetChainBuildMode() & X509ChainPolicy::cptChainBuildSuppliedValData && pStore == NULL");
        local.reset(new X509ChainPolicy(*policy));
        if (supplied) {
            CollectSuppliedData(*this, time, *policy, *store, data);
            local->SetExtraStore(&data);
        }
        built.reset(new X509Chain(local.get()));
        // Without supplied data the chain records what the clients gave in
        // a store of its own.
        built->BuildWithPOE(this, time, store ? store : &own);
    });
    parked.ReThrow();
}

bool X509Certificate::IsIssuerCert(const X509Certificate& cert, const long& time) const {
    QELCRYPT2_LOG_SCOPE("IsIssuerCert");
    if (!m_pX509)
        CertFail(101, "IsIssuerCert: GetX509() is NULL", L"GetX509()=NULL");
    if (!cert.GetX509())
        CertFail(102, "IsIssuerCert: cert.GetX509() is NULL", L"cert.GetX509()=NULL");
    X509MemoryStore trust;
    trust.AddCertificate(cert);
    X509ChainPolicy policy;
    policy.SetTrustStore(&trust);
    return PathBuilds(*this, time, policy);
}

bool X509Certificate::IsQualified(const long& time, X509Store* trustStore, X509Store* extraStore) const {
    QELCRYPT2_LOG_SCOPE("IsQualified");
    if (!HasQualifiedQcStatement()) {
        QELLog::Debug() << "IsQualified - Does not contain esi4-qcStatement-1.";
        return false;
    }
    X509ChainPolicy policy;
    policy.SetTrustStore(trustStore);
    policy.SetExtraStore(extraStore);
    return PathBuilds(*this, time, policy);
}

}  // namespace QELCrypt2Lib
