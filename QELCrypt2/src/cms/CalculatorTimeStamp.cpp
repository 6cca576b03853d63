// CalculatorTimeStamp: the due date of a CAdES signer's next archive time
// stamp, found by building every chain its proof rests on first from the
// data the signature carries and then with the CRL clients.
#include "QELCrypt2/CalculatorTimeStamp.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/CryptLogger.h"
#include "QELCrypt2/CryptUtils.h"
#include "QELCrypt2/Utils.h"
#include "QELTsp2/TspException.h"
#include "cms/CmsInternal.h"

namespace QELCrypt2Lib {

namespace {

const int kNameFlags = 0x1010008;
// Once the last time stamp lies more than a day back, revocation data must
// cover a day after it: a revocation published late must still be seen.
const long kCautionThreshold = 86400;

}  // namespace

// The mode tried first. A chain that builds this way leaves the due date unchanged.
const X509ChainPolicy::cptChainBuildMode CalculatorTimeStamp::kBuildOffline =
    static_cast<X509ChainPolicy::cptChainBuildMode>(6);
// The mode tried when the offline one fails. A chain that needs it puts a limit on the due date.
const X509ChainPolicy::cptChainBuildMode CalculatorTimeStamp::kBuildOnline =
    static_cast<X509ChainPolicy::cptChainBuildMode>(5);

// Zero means that no date is known yet, not the earliest date. DateTimeMin(0, 500) is therefore
// 500, DateTimeMin(300, 500) is 300, and two zeros give zero.
time_t DateTimeMin(time_t a, time_t b) {
    if (a != 0 && b != 0)
        return difftime(a, b) < 0 ? a : b;
    return a != 0 ? a : b;
}

bool iequals(const qelstd::QELBasicString<char>& a, const qelstd::QELBasicString<char>& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // The cast is needed because tolower is undefined for negative values, which a plain char
        // above 127 can have.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Leaves both stores unset. CalculateNextTimeStamp refuses to run until they are there.
CalculatorTimeStamp::CalculatorTimeStamp() : CalculatorTimeStamp(nullptr, nullptr) {}

CalculatorTimeStamp::CalculatorTimeStamp(X509Store* trustStore, X509Store* extraStore)
    : m_pLogger(new CryptLogger(L"CalculatorTimeStamp")),
      m_pTrustStore(trustStore),
      m_pExtraStore(extraStore),
      m_Chain(&m_ChainPolicy),
      m_CrlClientTimeLimitless(&m_CrlClientCache),
      m_CrlClientValidator(&m_CrlClientTimeLimitless) {}

CalculatorTimeStamp::~CalculatorTimeStamp() = default;

// Logs and then throws. Callers rely on it not returning and use the checked pointer right after
// it.
void CalculatorTimeStamp::Fail(int code, const wchar_t* message, const wchar_t* logLine) const {
    m_pLogger->Error(logLine);
    CryptException::Throw(code, message);
}

// Carries two values through the steps: next, the earliest limit found so far, and last, the time
// of the time stamp handled most recently, zero before the first. The archive time stamps must be
// handled before the signature, because CheckSignature starts from the last they leave behind.
time_t CalculatorTimeStamp::CalculateNextTimeStamp(SignedCades::SignerInfo* signer) {
    m_pLogger->Info(L"Calculating next timestamp time...");
    if (!signer)
        Fail(102, L"pSigner=NULL", L"CalculateNextTimeStamp: Bad parameter - pSigner is null");
    if (!m_pTrustStore || !m_pExtraStore)
        Fail(102, L"m_pTrustStore=NULL || m_pExtraStore=NULL",
             L"CalculateNextTimeStamp: Trust store or extra store not set.");
    long next = 0;
    long last = 0;
    // The reset has to precede the setup, which copies the extra store's certificates into the
    // memory store that the reset empties.
    ResetValidationData();
    SetupChainPolicy();
    PrepareValidationData(signer, 0, next);
    CheckArchiveTimeStamps(*signer, last, next);
    CheckSignature(signer, last, next);
    if (m_pLogger->IsInfo()) {
        const time_t due = next;
        m_pLogger->InfoFormat(L"NextTimeStampTime(UTC)=%ls",
                              Utils::ConvTime_t("%d.%m.%Y %H:%M:%S", &due, false).c_str());
    }
    return next;
}

void CalculatorTimeStamp::CheckArchiveTimeStamps(SignedCades::SignerInfo& signer, long& last, long& next) {
    qelstd::QELVector<TimeStampAttribute>& archive = signer.m_vArchiveTimeStampsV2;
    // Oldest first, and the signer keeps that order. The attributes are not
    // trivially copyable: a stable sort over the objects, not qsort.
    std::stable_sort(archive.begin(), archive.end(), [](const TimeStampAttribute& a, const TimeStampAttribute& b) {
        return TimeStampAttribute::CompareByTime(&a, &b) < 0;
    });
    for (const TimeStampAttribute& timeStamp : archive)
        CheckTimeStamp(timeStamp, last, next);
}

void CalculatorTimeStamp::ResetValidationData() {
    m_MemoryStore.FreeStore();
    m_vCertificates = qelstd::QELVector<X509Certificate>();
    m_vCrls = qelstd::QELVector<X509Crl>();
}

void CalculatorTimeStamp::SetupChainPolicy() {
    // The certificates go into the calculator's own store because PrepareValidationData removes
    // those that fail. The caller's extra store is only read.
    if (m_pExtraStore)
        m_MemoryStore.AddCertificateRange(m_pExtraStore->GetCertificates());
    // Completes the line of CRL clients begun in the constructor: the validator was given the
    // time-limitless client, that one the cache, and the cache now gets the online client.
    m_CrlClientCache._crlClient = &m_CrlClientOnline;
    m_CrlClientStack.AddClient(&m_CrlClientValidator);
    m_CrlClientStack.AddClient(&m_GetOneCrlClient);
    m_ChainPolicy.SetTrustStore(m_pTrustStore);
    m_ChainPolicy.SetExtraStore(&m_MemoryStore);
    m_ChainPolicy.SetCrlClient(&m_CrlClientStack);
    m_ChainPolicy.SetRevocationOption(X509ChainPolicy::revCheckAllButSelfSigned);
    m_ChainPolicy.SetRevocationMode(X509ChainPolicy::revOcspOrCrl);
    // Starts without a caution period. This also undoes the one day that CheckSignature may have
    // set on this policy in an earlier calculation.
    m_ChainPolicy.SetDefaultCautionPeriod(CautionPeriod(0, 0, 0, 0));
    m_ChainPolicy.SetForceGetCrlAfterTimeUsage(true);
    m_ChainPolicy.SetPurpose(0);
    m_Chain.m_policy = &m_ChainPolicy;
}

// Uses the signature's own certificates and CRLs as building material, but only as far as they can
// be validated themselves. Every chain that builds only online already lowers next here, before a
// time stamp is looked at.
void CalculatorTimeStamp::PrepareValidationData(const SignedCades::SignerInfo* signer, long time, long& next) {
    if (!signer)
        Fail(102, L"pSigner=NULL", L"PrepareValidationData: Bad parameter - pSigner is null");
    TakeValues(*signer);
    // Every value is in the store before the first chain is built: a
    // certificate's chain may need a CRL among the values, and the other way.
    m_MemoryStore.AddCertificateRange(m_vCertificates);
    m_MemoryStore.AddCrlRange(m_vCrls);
    // A value that cannot be validated itself must not help another chain.
    for (const X509Certificate& cert : m_vCertificates) {
        // A certificate without a chain is no error at this point, it is merely taken out of the
        // store. The loop runs over the vector, so the removal does not disturb it.
        if (!TryBuildChainAndUpdateNextOpTime(cert, time, next))
            m_MemoryStore.RemoveCertificate(cert);
    }
    for (const X509Crl& crl : m_vCrls) {
        // A missing issuer certificate ends the calculation, whereas an issuer without a chain
        // only costs the CRL its place in the store. The loop above may already have removed that
        // issuer, in which case the trust store must have it.
        X509Certificate issuer;
        if (!FindCertificateInStore(crl.GetIssuer(), issuer))
            Fail(506, L"", L"PrepareValidationData: Can't get certificate of CRL issuer.");
        if (!TryBuildChainAndUpdateNextOpTime(issuer, time, next))
            m_MemoryStore.RemoveCrl(crl);
    }
}

// Replaces the values held from before. When the signer has none of a kind, the old ones are also
// taken out of the memory store, so that they cannot support a chain for a different signer.
void CalculatorTimeStamp::TakeValues(const SignedCades::SignerInfo& signer) {
    const qelstd::QELVector<X509Certificate>& certificates = signer.GetCertificateValues().GetCertificates();
    if (!certificates.IsEmpty()) {
        m_vCertificates = QELCrypt2Privat::SharingCopies(certificates);
    } else if (!m_vCertificates.IsEmpty()) {
        m_MemoryStore.RemoveCertificateRange(m_vCertificates);
        m_vCertificates = qelstd::QELVector<X509Certificate>();
    }
    const RevocationValuesAttribute& revocation = signer.GetRevocationValues();
    if (!revocation.GetCrls().IsEmpty()) {
        m_vCrls = QELCrypt2Privat::SharingCopies(revocation.GetCrls());
    } else if (!revocation.GetOcspResponses().IsEmpty()) {
        // The OCSP responses themselves are not collected here. Their presence only means that the
        // list of CRLs starts empty.
        m_vCrls = qelstd::QELVector<X509Crl>();
    } else if (!m_vCrls.IsEmpty()) {
        m_MemoryStore.RemoveCrlRange(m_vCrls);
        m_vCrls = qelstd::QELVector<X509Crl>();
    }
}

// Returns whether a chain can be built at all and lowers next when that takes the online mode.
// With next at 0, a certificate expiring at 500 sets it to 500, a later one expiring at 300 lowers
// it to 300, and one expiring at 400 changes nothing.
bool CalculatorTimeStamp::TryBuildChainAndUpdateNextOpTime(const X509Certificate& cert, long time, long& next) {
    if (CanBuildChain(cert, time, kBuildOffline))
        return true;
    if (!CanBuildChain(cert, time, kBuildOnline))
        return false;
    X509Certificate issuer;
    bool hasIssuer = false;
    // These are the elements of the online build just made, since both modes share m_Chain.
    // Element 0 is the certificate and element 1 its issuer; with fewer than two, the issuer is
    // looked up in the stores.
    const qelstd::QELVector<X509ChainElement>& elements = m_Chain.GetElements();
    if (elements.GetSize() >= 2) {
        issuer = elements[1].GetCertificate();
        hasIssuer = true;
    } else {
        hasIssuer = FindIssuerInCertificateStore(cert, issuer);
    }
    // A one-CRL source serves the issuer's CRLs beyond the lifetime of the
    // certificates it issued, so the issuer's expiry is what limits then.
    if (hasIssuer && IsGetOneCrlEnabled(issuer.GetSHA1HashHex().c_str()))
        next = DateTimeMin(next, issuer.GetNotAfter());
    else
        next = DateTimeMin(next, cert.GetNotAfter());
    return true;
}

void CalculatorTimeStamp::CheckTimeStamp(const TimeStampAttribute& timeStamp, long& last, long& next) {
    // A time stamp kept as stored has no token to date anything by.
    timeStamp.RaiseDecodeFailure();
    // The token is decoded as a signed message of its own to make sure that it has a signer before
    // its TSA certificate is used.
    SignedCades token;
    token.Decode(timeStamp.GetValue());
    if (token.GetSignerInfoCount() == 0)
        Fail(138, L"", L"CheckTimeStamp: Timestamp signature was not found.");
    const QELTsp2Lib::TspCertificate* tsa = timeStamp.m_TimeStamp.GetTsaCertificate();
    if (!tsa || !tsa->m_pX509) {
        m_pLogger->Error(L"CheckTimeStamp: TSA certificate was not found in the signature.");
        QELTsp2Lib::TspException::Throw(120, L"");
    }
    const X509Certificate tsaCertificate(tsa->m_pX509, cptPointerCopy);
    // With no earlier time stamp to lean on, the expiry of the TSA certificate limits the due date
    // even if its chain builds offline.
    if (last == 0)
        next = DateTimeMin(next, tsaCertificate.GetNotAfter());
    RequireChain(tsaCertificate, last, next, L"CheckTimeStamp", L"TSA certificate");
    // Set only after the chain was built with the previous value. Moving it up would check the TSA
    // certificate at the time of its own stamp, and a failed chain would still change last.
    last = static_cast<long>(timeStamp.m_TimeStamp.GetTime());
}

// For certificates the proof cannot do without: a missing chain becomes exception 117, where
// PrepareValidationData would merely drop the certificate.
void CalculatorTimeStamp::RequireChain(const X509Certificate& cert, long time, long& next, const wchar_t* operation,
                                       const wchar_t* what) {
    m_pLogger->DebugFormat(L"%ls: CanBuildChain() for %ls", operation, what);
    if (!TryBuildChainAndUpdateNextOpTime(cert, time, next)) {
        m_pLogger->ErrorFormat(L"%ls: CanBuildChain() for %ls failed", operation, what);
        CryptException::Throw(117, L"");
    }
    m_pLogger->DebugFormat(L"%ls: CanBuildChain() for %ls finished", operation, what);
}

void CalculatorTimeStamp::CheckSignature(const SignedCades::SignerInfo* signer, long last, long& next) {
    if (!signer)
        Fail(102, L"pSigner=NULL", L"CheckSignature: Bad parameter - pSigner is null");
    const X509Certificate& signerCertificate = signer->GetCertificate();
    if (!signerCertificate.GetX509())
        Fail(139, L"", L"CheckSignature: Signer certificate was not found in the signature.");
    const qelstd::QELVector<TimeStampAttribute>& signatureTimeStamps = signer->GetSignatureTimeStamps();
    if (!signatureTimeStamps.IsEmpty())
        CheckTimeStamp(signatureTimeStamps[0], last, next);
    // Must come before RequireChain, as each build copies m_ChainPolicy. A time stamp 90000
    // seconds old brings in the one-day period, while one 3600 seconds old leaves it at zero.
    if (last != 0 && difftime(CryptUtils::GetCurrentTimeUTC(), static_cast<time_t>(last)) > kCautionThreshold)
        m_ChainPolicy.SetDefaultCautionPeriod(CautionPeriod(0, 0, 0, 1));
    // Without any time stamp the signature stands only as long as the signer's certificate, so its
    // expiry is a limit whichever mode builds the chain.
    if (last == 0)
        next = DateTimeMin(next, signerCertificate.GetNotAfter());
    RequireChain(signerCertificate, last, next, L"CheckSignature", L"signing certificate");
}

bool CalculatorTimeStamp::CanBuildChain(const X509Certificate& cert, long time,
                                        X509ChainPolicy::cptChainBuildMode mode) {
    if (m_pLogger->IsDebug())
        m_pLogger->DebugFormat(L"CanBuildChain: Building certificate chain (Subject:%ls) ChainBuildMode=%ls",
                               cert.GetSubjectStringX500(kNameFlags).c_str(),
                               mode == kBuildOnline ? L"online" : L"offline");
    // The mode is set on a copy, so m_ChainPolicy stays the common starting point for the builds
    // that follow.
    X509ChainPolicy policy(m_ChainPolicy);
    policy.SetChainBuildMode(mode);
    m_Chain.m_policy = &policy;
    bool built = false;
    try {
        m_Chain.Build(&cert, time);
        m_pLogger->Debug(L"CanBuildChain: Building certificate chain finished");
        built = true;
    } catch (const CryptException& e) {
        // A failed build is an expected answer here. It is logged as a warning and returned as
        // false, so the caller can try the other mode.
        m_pLogger->WarningFormat(L"CanBuildChain: QELCrypt2 exception(ErrorNumber=%d Description=%ls)",
                                 e.GetErrorNumber(), e.GetErrorDescription().c_str());
    } catch (...) {
        m_pLogger->Warning(L"CanBuildChain: Unknown exception");
    }
    // The chain must not keep pointing at the local policy, which ends with this method. Because
    // the handlers above let no exception through, this line is reached after a failed build too.
    m_Chain.m_policy = &m_ChainPolicy;
    return built;
}

// The result tells only whether the offline build succeeded, while buildable tells whether either
// mode did. False with buildable set to true means that the chain needs the online mode.
bool CalculatorTimeStamp::CanBuildChain(const X509Certificate& cert, long time, bool& buildable) {
    if (CanBuildChain(cert, time, kBuildOffline)) {
        buildable = true;
        return true;
    }
    buildable = CanBuildChain(cert, time, kBuildOnline);
    return false;
}

bool CalculatorTimeStamp::FindCertificateInStore(const X509Name& subject, X509Certificate& found) const {
    // The signature's own values and the extra certificates are searched before the trust store.
    if (m_MemoryStore.FindCertificate(subject, found))
        return true;
    return m_pTrustStore && m_pTrustStore->FindCertificate(subject, found);
}

bool CalculatorTimeStamp::FindIssuerInCertificateStore(const X509Certificate& cert, X509Certificate& issuer) const {
    if (m_MemoryStore.FindIssuer(cert, issuer))
        return true;
    return m_pTrustStore && m_pTrustStore->FindIssuer(cert, issuer);
}

// The signer's entry point lives beside the calculator it only forwards to.
time_t SignedCades::SignerInfo::GetNextTimeStampTo(CalculatorTimeStamp& calculator) {
    return calculator.CalculateNextTimeStamp(this);
}

bool CalculatorTimeStamp::IsGetOneCrlEnabled(const char* issuerSha1Hex) const {
    if (!issuerSha1Hex || m_GetOneCrlClient.m_Requests.empty())
        return false;
    const qelstd::QELBasicString<char> wanted(issuerSha1Hex);
    // The entries are compared one by one because the case of the hex digits may differ: a key
    // "AB12" has to match "ab12".
    for (const auto& entry : m_GetOneCrlClient.m_Requests) {
        if (iequals(entry.first, wanted))
            return true;
    }
    return false;
}

}  // namespace QELCrypt2Lib
