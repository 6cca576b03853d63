// X509Chain: elements, copies, the build sequence around OpenSSL's path
// builder, path selection by the host, the purpose decision, the stores
// handed to OpenSSL and the mapping of OpenSSL's verification errors.
#include "QELCrypt2/X509Chain.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <ctime>
#include <exception>
#include <utility>

#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/CryptLogger.h"
#include "QELCrypt2/CryptUtils.h"
#include "QELCrypt2/Utils.h"
#include "QELCrypt2/X509Store.h"
#include "QELLogging/QELLog.h"
#include "QELOcsp2/OcspResponse.h"
#include "X509ChainBuild.h"
#include "X509StoreIndex.h"

namespace QELCrypt2Privat {

// The value is copied into a time_t first because ConvTime_t takes a pointer to one, and long need
// not be the same type on every platform.
std::wstring ChainTimeText(long time) {
    const time_t t = static_cast<time_t>(time);
    return QELCrypt2Lib::Utils::ConvTime_t("%d.%m.%Y %H:%M:%S", &t, false);
}

// Uses the same format value as IssuerText, so a certificate's subject and the issuer named in the
// certificate below it appear in the log in the same form and can be matched by eye.
std::wstring SubjectText(const QELCrypt2Lib::X509Certificate& cert) {
    return cert.GetSubjectStringX500(0x1010008);
}

std::wstring IssuerText(const QELCrypt2Lib::X509Certificate& cert) {
    return cert.GetIssuerStringX500(0x1010008);
}

const wchar_t* BoolText(bool value) {
    return value ? L"true" : L"false";
}

// Callers go on to dereference the pointer they have just tested, so this must end in a throw and
// not return. The log text and the exception message are separate: the first names the step that
// failed, the second travels to the caller.
void ChainFail(const QELCrypt2Lib::CryptLogger& logger, const wchar_t* log, int code, const wchar_t* message) {
    logger.Error(log);
    // OpenSSL's error queue belongs to the thread and outlives the exception. Entries left in it
    // could be taken for the failure of a later, unrelated OpenSSL call.
    ERR_clear_error();
    QELCrypt2Lib::CryptException::Throw(code, message);
}

// Lends the policy's stores to the client for the lifetime of this object, each one separately and
// just where the client has none of its own. The two flags remember what was lent, so that the
// destructor leaves stores the client already had in place.
LentStores::LentStores(QELCrypt2Lib::X509OcspClient& client, const QELCrypt2Lib::X509ChainPolicy& policy)
    : m_client(client) {
    if (!client.GetTrustStore() && policy.GetTrustStore()) {
        client.SetTrustStore(policy.GetTrustStore());
        m_trust = true;
    }
    if (!client.GetExtraStore() && policy.GetExtraStore()) {
        client.SetExtraStore(policy.GetExtraStore());
        m_extra = true;
    }
}

// Takes back what the constructor lent. Without this the client would keep pointers to the
// policy's stores after the operation, and a later loan from another policy would be skipped
// because the client no longer looks empty.
LentStores::~LentStores() {
    if (m_trust)
        m_client.SetTrustStore(nullptr);
    if (m_extra)
        m_client.SetExtraStore(nullptr);
}

void LogOcspClientFailure(const QELCrypt2Lib::CryptLogger& logger, const wchar_t* operation, const wchar_t* kind,
                          const qelstd::QELException& e) {
    // Both texts are kept in locals because the format call below receives raw pointers into them,
    // which must stay valid until it returns.
    const qelstd::QELBasicString<wchar_t> description = e.GetErrorDescription();
    const qelstd::QELBasicString<wchar_t> message = e.GetErrorMessage();
    logger.ErrorFormat(
        L"%ls: Error while obtaining OCSP response (%ls caught: ErrorNumber = %d, Description = %ls, Message = %ls).",
        operation, kind, e.GetErrorNumber(), description.empty() ? L"<no description>" : description.c_str(),
        message.empty() ? L"<no message>" : message.c_str());
}

}  // namespace QELCrypt2Privat

namespace QELCrypt2Lib {

using QELCrypt2Privat::ChainFail;
using QELCrypt2Privat::ChainTimeText;
using QELCrypt2Privat::QELVerifyData;
using QELCrypt2Privat::SubjectText;

namespace {

const char kAnyExtendedKeyUsage[] = "2.5.29.37.0";
const char kEmailProtection[] = "1.3.6.1.5.5.7.3.4";
const char kDocumentSigning[] = "1.3.6.1.4.1.311.10.3.12";
// Equals OpenSSL's X509_PURPOSE_SMIME_SIGN. The policy's purpose goes unchanged to
// X509_STORE_CTX_set_purpose, so the two numberings have to agree.
const int kSmimeSignPurpose = 4;
// This bit and the next follow OpenSSL's key usage layout, in which the first named bit of the
// extension is 0x80.
const unsigned int kDigitalSignature = 0x80;
const unsigned int kNonRepudiation = 0x40;

// Crypto error code per OpenSSL verification error 0..54 (RFC 5280 path
// validation failures grouped by what the caller can do about them).
const unsigned int kVerifyErrorCodes[55] = {
    0,   117, 146, 147, 117, 117, 117, 119, 505, 118,  // 0-9
    118, 504, 504, 117, 117, 117, 117, 104, 117, 117,  // 10-19
    146, 117, 117, 149, 117, 117, 145, 148, 150, 117,  // 20-29
    117, 117, 145, 147, 117, 147, 117, 117, 117, 145,  // 30-39
    117, 117, 117, 117, 147, 117, 117, 117, 117, 117,  // 40-49
    117, 117, 117, 117, 117,                           // 50-54
};

std::wstring FromUtf8(const char* text) {
    return Utils::MultiByte2WideChar(text, 0, "UTF-8");
}

// Reports `error` for the certificate at `depth` through the verification
// callback; its answer.
int ReportTimeError(X509_STORE_CTX* context, X509* cert, int depth, int error) {
    // Depth, certificate and error have to be in the context before the callback runs, since the
    // context is all it receives. They also stay there afterwards, which is where GetError finds
    // the reason once verification has failed.
    X509_STORE_CTX_set_error_depth(context, depth);
    X509_STORE_CTX_set_current_cert(context, cert);
    X509_STORE_CTX_set_error(context, error);
    X509_STORE_CTX_verify_cb callback = X509_STORE_CTX_get_verify_cb(context);
    // The first argument 0 announces a failure, and a callback that returns nonzero overrides it.
    // Without a callback the error stands and verification stops.
    return callback ? callback(0, context) : 0;
}

// OpenSSL's last verification step without the signatures: the validity
// period of every certificate of the path (RFC 5280, 6.1.3 (a)(2)), with
// the errors OpenSSL's own step reports.
int CheckValidityTimes(X509_STORE_CTX* context) {
    // BuildPathAttempt installs this as the context's verify function when signatures are to be
    // skipped. OpenSSL calls it after the path is complete, so the chain read below is already
    // there.
    const X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context);
    const unsigned long flags = X509_VERIFY_PARAM_get_flags(param);
    if (flags & X509_V_FLAG_NO_CHECK_TIME)
        return 1;
    // X509_STORE_CTX_set_time sets the USE_CHECK_TIME flag along with the time, so an attempt
    // started by BuildPathAttempt is judged at m_verifyTime. The clock is read just when no time
    // was set.
    time_t at = (flags & X509_V_FLAG_USE_CHECK_TIME) ? X509_VERIFY_PARAM_get_time(param) : time(nullptr);
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context);
    // Runs from the anchor at the highest index down to the certificate being verified at index 0,
    // so the error nearest the anchor is reported first.
    for (int depth = sk_X509_num(chain) - 1; depth >= 0; --depth) {
        X509* cert = sk_X509_value(chain, depth);
        // X509_cmp_time returns 0 for a field it can't read, not for equal times. Equal times give
        // -1, as does an earlier field, so a certificate whose notBefore is exactly the checked
        // time passes, while 1 means it is not valid yet.
        const int start = X509_cmp_time(X509_get0_notBefore(cert), &at);
        if (start >= 0 &&
            !ReportTimeError(context, cert, depth,
                             start == 0 ? X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD : X509_V_ERR_CERT_NOT_YET_VALID))
            return 0;
        // The same comparison with the sign reversed: 1 means the end lies after the checked time.
        // With notAfter at 12:00:00, a check at 11:59:59 gives 1 and passes, and a check at
        // 12:00:00 gives -1 and reports the certificate as expired.
        const int end = X509_cmp_time(X509_get0_notAfter(cert), &at);
        if (end <= 0 &&
            !ReportTimeError(context, cert, depth,
                             end == 0 ? X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD : X509_V_ERR_CERT_HAS_EXPIRED))
            return 0;
    }
    return 1;
}

// Decides in BuildInitializeCtx whether the policy's stores are used at all. Without this bit the
// build starts with an empty trust store.
bool HasSuppliedData(const X509ChainPolicy& policy) {
    return (policy.GetChainBuildMode() & X509ChainPolicy::cptChainBuildSuppliedValData) != 0;
}

bool HasPartialChain(const X509ChainPolicy& policy) {
    return (policy.GetChainBuildMode() & X509ChainPolicy::cptChainBuildPartialChain) != 0;
}

}  // namespace

// ---- X509ChainElement ------------------------------------------------------------------

// An element's certificate shares the OpenSSL certificate (its count
// raised) instead of duplicating it: OpenSSL 3.0 decodes the public key of
// every duplicate through its provider decoders, which made copying the
// path's certificates cost more than validating it. Nothing in the library
// changes an X509 once it is built.
X509ChainElement::X509ChainElement(const X509Certificate& cert) : m_certificate(cert, false) {}

// Takes over the caller's certificate object, so no reference is added and nothing can throw.
// BuildPath fills m_elements through this one.
X509ChainElement::X509ChainElement(X509Certificate&& cert) noexcept : m_certificate(std::move(cert)) {}

X509ChainElement::X509ChainElement(const X509Certificate& cert, X509Crl crl)
    : m_certificate(cert, false), m_crl(std::move(crl)) {}

// The element gets a response of its own on the heap, so the caller's object may go away
// afterwards.
X509ChainElement::X509ChainElement(const X509Certificate& cert, const QELOcsp2Lib::OcspResponse& response)
    : m_certificate(cert, false), m_pOcsp(new QELOcsp2Lib::OcspResponse(response)) {}

// Certificates are shared between the copies, but the response is duplicated, because m_pOcsp has
// a single owner and both elements would otherwise delete it.
X509ChainElement::X509ChainElement(const X509ChainElement& other)
    : m_certificate(other.m_certificate, false),
      m_crl(other.m_crl),
      m_pOcsp(other.m_pOcsp ? new QELOcsp2Lib::OcspResponse(*other.m_pOcsp) : nullptr) {}

X509ChainElement::X509ChainElement(X509ChainElement&& other) noexcept
    : m_certificate(std::move(other.m_certificate)), m_crl(std::move(other.m_crl)), m_pOcsp(std::move(other.m_pOcsp)) {}

// The parameter is taken by value, so the copy or move is finished before this element is touched.
// A copy that throws leaves the element unchanged, self-assignment needs no test, and the old
// contents are freed with the parameter.
X509ChainElement& X509ChainElement::operator=(X509ChainElement other) noexcept {
    swap(*this, other);
    return *this;
}

// Defined in this file because deleting m_pOcsp needs the complete OcspResponse type, which is
// included above.
X509ChainElement::~X509ChainElement() = default;

void X509ChainElement::SetOcspResponse(const QELOcsp2Lib::OcspResponse& response) {
    // The copy is made before reset deletes the old response. That keeps the old one if copying
    // throws, and allows the element's own response to be passed in.
    m_pOcsp.reset(new QELOcsp2Lib::OcspResponse(response));
}

void swap(X509ChainElement& a, X509ChainElement& b) noexcept {
    using std::swap;
    swap(a.m_certificate, b.m_certificate);
    swap(a.m_crl, b.m_crl);
    swap(a.m_pOcsp, b.m_pOcsp);
}

// ---- the build context -------------------------------------------------------------------

X509Chain::BuildCtx::BuildCtx() = default;

// Empties the context's extra data slot 0 and then frees the context explicitly. The context holds
// plain pointers to the trust store and the extra list, so it has to go before they do, whatever
// the order of the members.
X509Chain::BuildCtx::~BuildCtx() {
    if (pStoreCtx) {
        X509_STORE_CTX_set_ex_data(pStoreCtx.get(), 0, nullptr);
        pStoreCtx.reset();
    }
}

// ---- construction and copies ---------------------------------------------------------------

X509Chain::X509Chain() : m_policy(nullptr), m_verifyTime(0), m_pLogger(new CryptLogger(L"X509Chain")) {
    // m_policy is still null here, so this clears the chain's own state and no policy. The
    // qualified name fixes the call to this class's Reset during construction.
    X509Chain::Reset();
}

// The policy is stored after the delegated constructor has run Reset. Were it set earlier, Reset
// would wipe the settings the caller has just made. The chain keeps the bare pointer and does not
// free it, so the policy must outlive the chain.
X509Chain::X509Chain(const X509ChainPolicy* policy) : X509Chain() {
    m_policy = policy;
}

// The copy shares the policy pointer and has no build context, as a context belongs to one running
// build. A build started on the copy makes its own.
X509Chain::X509Chain(const X509Chain& other)
    : m_policy(other.m_policy),
      m_elements(other.m_elements),
      m_verifyTime(other.m_verifyTime),
      m_exceptions(other.m_exceptions),
      m_pLogger(new CryptLogger(L"X509Chain")) {}

X509Chain& X509Chain::operator=(const X509Chain& other) {
    if (this == &other)
        return *this;
    // The elements and exceptions are copied before anything in this chain changes, so a failure
    // while copying them leaves the target as it was.
    qelstd::QELVector<X509ChainElement> elements(other.m_elements);
    QELExceptionStore exceptions(other.m_exceptions);
    // The context was set up from the old policy's stores and would not fit the policy assigned
    // next.
    m_pBuildCtx.reset();
    m_policy = other.m_policy;
    m_elements = std::move(elements);
    m_verifyTime = other.m_verifyTime;
    m_exceptions = exceptions;
    return *this;
}

X509Chain::~X509Chain() = default;

// The caller owns the returned chain and must delete it. CloneX509Chain does the same under
// another name.
X509Chain* X509Chain::Clone() const {
    return new X509Chain(*this);
}

X509Chain* X509Chain::CloneX509Chain() const {
    return new X509Chain(*this);
}

// Differs from Clone in the CRLs, which are shared by raising their count instead of going through
// the X509Crl copy. OCSP responses are still duplicated. The unique_ptr frees the half-filled copy
// if a step throws.
X509Chain* X509Chain::CloneUpRefData() const {
    std::unique_ptr<X509Chain> copy(new X509Chain());
    copy->m_policy = m_policy;
    copy->m_verifyTime = m_verifyTime;
    copy->m_exceptions = m_exceptions;
    for (const X509ChainElement& element : m_elements) {
        X509ChainElement shared(element.m_certificate);
        // An element without a CRL keeps the empty default, so CopyWithUpRef is called just on a
        // wrapper that holds one.
        if (element.m_crl.GetX509Crl())
            shared.m_crl = element.m_crl.CopyWithUpRef();
        if (element.m_pOcsp)
            shared.SetOcspResponse(*element.m_pOcsp);
        copy->m_elements.Add(std::move(shared));
    }
    return copy.release();
}

void X509Chain::Reset() {
    // Resets the caller's policy object too, although the chain holds it as const. Settings have
    // to be made again before the next build, and another chain that uses the same policy sees the
    // change as well.
    if (m_policy)
        const_cast<X509ChainPolicy*>(m_policy)->Reset();
    while (m_elements.GetSize() > 0)
        m_elements.RemoveAt(m_elements.GetSize() - 1);
    m_verifyTime = 0;
    m_exceptions.Reset();
    m_pBuildCtx.reset();
}

// ---- building ------------------------------------------------------------------------------

void X509Chain::LogBuild(const X509Certificate* cert, const wchar_t* operation) const {
    // The level is tested first because the name and serial number conversions are costly and
    // would be wasted when nothing is written.
    if (m_pLogger->IsInfo())
        m_pLogger->InfoFormat(L"%ls(Cert:%ls CertSN:%ls CertIssuer:%ls)", operation, SubjectText(*cert).c_str(),
                              FromUtf8(cert->GetSerialNumberStringDec().c_str()).c_str(),
                              QELCrypt2Privat::IssuerText(*cert).c_str());
    if (!m_pLogger->IsDebug())
        return;
    // The policy is dereferenced without a test, so Build calls LogBuild after its own null
    // checks.
    const CautionPeriod& period = m_policy->GetDefaultCautionPeriod();
    m_pLogger->DebugFormat(L"X509ChainPolicy: RevocationOption=%d", m_policy->GetRevocationOption());
    m_pLogger->DebugFormat(L"X509ChainPolicy: RevocationMode=%d", m_policy->GetRevocationMode());
    m_pLogger->DebugFormat(L"X509ChainPolicy: DefaultCautionPeriod(Days:Hours:Minutes:Seconds)=%d:%d:%d:%d",
                           period.days, period.hours, period.minutes, period.seconds);
    const qelstd::QELVector<CautionPeriodIssuer>& list = m_policy->GetCautionPeriods();
    for (size_t i = 0; i < list.GetSize(); ++i) {
        const CautionPeriod& p = list[i].period;
        m_pLogger->DebugFormat(
            L"X509ChainPolicy: CautionPeriod for issuer %ls (Days:Hours:Minutes:Seconds)=%d:%d:%d:%d",
            FromUtf8(list[i].key.c_str()).c_str(), p.days, p.hours, p.minutes, p.seconds);
    }
}

// Runs the whole sequence, in which each step needs the one before: the context holds the stores,
// path selection may shrink them, and BuildSolve works with what selection left. Failures are
// thrown, and the first one is also kept in m_exceptions.
void X509Chain::Build(const X509Certificate* cert, const long& time) {
    try {
        if (!cert)
            ChainFail(*m_pLogger, L"Build: cert is NULL", 102, L"cert=NULL");
        if (!m_policy)
            ChainFail(*m_pLogger, L"Build: m_policy is NULL", 102, L"m_policy=NULL");
        LogBuild(cert, L"Build");
        // A time of 0 stands for now, so the epoch itself can't be asked for. The time is fixed
        // once, which gives all later steps and repeated path attempts the same moment.
        m_verifyTime = time != 0 ? time : static_cast<long>(CryptUtils::GetCurrentTimeUTC());
        BuildCheckParams(cert);
        BuildInitializeCtx(cert);
        BuildSelectChain(cert);
        BuildSolve(cert);
        BuildDestroyCtx();
    } catch (...) {
        // The first failure since the last Reset is what callers read.
        if (!m_exceptions.HasException())
            m_exceptions.ParkCurrent();
        // Parking does not swallow the exception: the caller still gets it, and m_exceptions keeps
        // it for reading later.
        throw;
    }
}

// Finds the path and stores it as elements, without path selection or BuildSolve. On success the
// build context stays alive for further work, while on failure it is dropped. Unlike Build, this
// does not park the exception.
void X509Chain::BuildPath(const X509Certificate* cert, const long& time) {
    m_verifyTime = time != 0 ? time : static_cast<long>(CryptUtils::GetCurrentTimeUTC());
    // Cleared before the checks, so a call that finds no path can't leave the elements of an
    // earlier one behind.
    m_elements = qelstd::QELVector<X509ChainElement>();
    try {
        if (!cert)
            ChainFail(*m_pLogger, L"BuildPath: cert is NULL", 102, L"cert=NULL");
        if (!m_policy)
            ChainFail(*m_pLogger, L"BuildPath: m_policy is NULL", 102, L"m_policy=NULL");
        BuildInitializeCtx(cert);
        // The list belongs to the store context. Each element therefore takes its own reference to
        // its certificate (cptPointerUpRef) and stays valid after the context is gone.
        STACK_OF(X509)* path = BuildPath(cert);
        for (int i = 0; i < sk_X509_num(path); ++i)
            m_elements.Add(X509ChainElement(X509Certificate(sk_X509_value(path, i), cptPointerUpRef)));
    } catch (...) {
        BuildDestroyCtx();
        throw;
    }
}

// A certificate object without an X509 ends the build, while a missing client merely earns a
// warning. The mode revOcspOrCrl with neither client set logs both warnings.
void X509Chain::BuildCheckParams(const X509Certificate* cert) {
    if (!cert->GetX509())
        ChainFail(*m_pLogger, L"BuildCheckParams: cert.GetX509() is NULL", 102, L"cert.GetX509()=NULL");
    // With revocation switched off, or without the bit that lets the build use clients, no client
    // is going to be asked, so a missing one is not worth a warning.
    if (m_policy->GetRevocationOption() == 0 ||
        (m_policy->GetChainBuildMode() & X509ChainPolicy::cptChainBuildClients) == 0)
        return;
    const int mode = m_policy->GetRevocationMode();
    if ((mode == X509ChainPolicy::revCrl || mode == X509ChainPolicy::revOcspOrCrl) && !m_policy->GetCrlClient())
        m_pLogger->Warning(L"BuildCheckParams: CRL client not set.");
    if ((mode == X509ChainPolicy::revOcsp || mode == X509ChainPolicy::revOcspOrCrl) && !m_policy->GetOcspClient())
        m_pLogger->Warning(L"BuildCheckParams: Ocsp client not set.");
}

namespace {

// A null list gives a pointer that tests false, which is how TakeStoreObjects recognises a store
// without certificates.
std::shared_ptr<STACK_OF(X509)> SharedList(STACK_OF(X509) * list) {
    return std::shared_ptr<STACK_OF(X509)>(list, qelssl::Deleter());
}

// A list of the build's own with references to the certificates of `list`
// (null for null).
std::shared_ptr<STACK_OF(X509)> OwnCopy(STACK_OF(X509) * list) {
    if (!list)
        return nullptr;
    // Room for all entries is reserved up front. Until release, the owner frees the list if a
    // later step throws.
    qelssl::Owner<STACK_OF(X509)> copy(sk_X509_new_reserve(nullptr, sk_X509_num(list)));
    if (!copy)
        CryptException::Throw(104, L"pCerts=NULL");
    for (int i = 0; i < sk_X509_num(list); ++i) {
        X509* cert = sk_X509_value(list, i);
        if (X509_up_ref(cert) != 1)
            CryptException::Throw(101, L"pCert=NULL");
        // On success the list takes over the reference raised above. On failure nobody holds it,
        // so it has to be given back before throwing.
        if (!sk_X509_push(copy.get(), cert)) {
            X509_free(cert);
            CryptException::Throw(101, L"sk_X509_push()");
        }
    }
    return SharedList(copy.release());
}

// Logged for a store without certificates, as X509Chain::GetCertificates
// logs it.
void WarnNoCertificates() {
    auto scope = QELLog::Enter(__FILE__, __LINE__, "GetCertificates", QELLog::LogLevel::Debug);
    QELLog::Warning() << "GetCertificates: No certificates.";
}

// The trust store's X509_STORE and certificate list and the extra store's
// list into `ctx`: what CreateStore and GetCertificates make of them, or
// what a memory store kept of that from an earlier build (it keeps them
// until its certificates change; every build made them alike). The kept
// X509_STORE has the hooks the final verification installs; OpenSSL calls
// them only when CRLs are checked, which no path-building attempt does.
void TakeStoreObjects(const X509Chain& chain, X509Chain::BuildCtx& ctx, const X509Certificate* cert, X509Store& trust,
                      X509Store* extra) {
    using QELCrypt2Privat::ChainObjects;
    using QELCrypt2Privat::ChainUse;
    using QELCrypt2Privat::StoreAccess;
    // Tested here because CreateStore makes the same test just when the objects are made anew.
    // With kept objects a missing certificate would otherwise slip through.
    if (!cert || !cert->GetX509())
        CryptException::Throw(102, L"pCert=NULL");
    bool made = false;
    const std::shared_ptr<const ChainObjects> trusted = StoreAccess::ChainObjectsOf(
        trust, ChainUse::Trust,
        [&] {
            ChainObjects objects;
            objects.store.reset(X509Chain::CreateStore(cert, trust));
            X509_STORE_set_cert_crl(objects.store.get(), X509Chain::CertCrlCallBack);
            X509_STORE_set_lookup_crls(objects.store.get(), X509Chain::LookupCrlsCallBack);
            objects.certs = SharedList(chain.GetCertificates(&trust));
            return objects;
        },
        made);
    // When the list was made in this call, GetCertificates has already logged the warning. For a
    // kept empty list it is logged here, so repeated builds leave the same trace.
    if (!made && !trusted->certs)
        WarnNoCertificates();
    // The context's owner will free one reference when the build ends. Without raising the count
    // that would take away the one the kept objects rely on.
    if (X509_STORE_up_ref(trusted->store.get()) != 1)
        CryptException::Throw(101, L"pX509Store=NULL");
    ctx.pTrustStore.reset(trusted->store.get());
    // The list itself is shared, not copied, and may serve other builds. It must not be changed
    // through the context, which is why DeleteCertFromBuildCtx makes its own copy first.
    ctx.pTrustCerts = trusted->certs;
    // The extra store is optional. pExtraCerts then stays null, which X509_STORE_CTX_init accepts
    // as no further certificates.
    if (!extra)
        return;
    // Just a list is made for the extra store and no X509_STORE: its certificates may help to
    // complete a path, but OpenSSL does not treat them as trusted.
    const std::shared_ptr<const ChainObjects> further = StoreAccess::ChainObjectsOf(
        *extra, ChainUse::Extra,
        [&] {
            ChainObjects objects;
            objects.certs = SharedList(chain.GetCertificates(extra));
            return objects;
        },
        made);
    if (!made && !further->certs)
        WarnNoCertificates();
    ctx.pExtraCerts = further->certs;
}

}  // namespace

void X509Chain::BuildInitializeCtx(const X509Certificate* cert) {
    // The old context goes first and the new one is put in place when it is complete, so a failure
    // in between leaves no context instead of a stale or half-made one.
    m_pBuildCtx.reset();
    std::unique_ptr<BuildCtx> ctx(new BuildCtx());
    if (HasSuppliedData(*m_policy)) {
        X509Store* trust = m_policy->GetTrustStore();
        if (!trust)
            ChainFail(*m_pLogger, L"BuildInitializeCtx: Trusted store not set.", 102,
                      L"m_policy->GetTrustStore()=NULL");
        TakeStoreObjects(*this, *ctx, cert, *trust, m_policy->GetExtraStore());
    } else {
        // No trust anchors at all: such a build can only fail at path building.
        ctx->pTrustStore.reset(X509_STORE_new());
    }
    if (!ctx->pTrustStore)
        ChainFail(*m_pLogger, L"BuildInitializeCtx: TrustStore is null.", 101, L"m_pBuildCtx->pTrustStore=NULL");
    ctx->pStoreCtx.reset(X509_STORE_CTX_new());
    if (!ctx->pStoreCtx) {
        ctx->pTrustStore.reset();
        ChainFail(*m_pLogger, L"BuildInitializeCtx: Unable to create store context.", 101, L"pStoreCtx=NULL");
    }
    ctx->pCrls.reset(sk_X509_CRL_new_null());
    m_pBuildCtx = std::move(ctx);
}

// The returned list belongs to the build context and is valid until the next attempt or the end of
// the context.
STACK_OF(X509) * X509Chain::BuildPath(const X509Certificate* cert) const {
    return BuildPathAttempt(cert, true);
}

// Makes one attempt with the stores now in the context and can be repeated on it. With signatures
// false, OpenSSL's last step is replaced by CheckValidityTimes, so the path is built and its
// validity periods are checked, but no signature is.
STACK_OF(X509) * X509Chain::BuildPathAttempt(const X509Certificate* cert, bool signatures) const {
    if (!m_pBuildCtx)
        ChainFail(*m_pLogger, L"BuildPath: m_pBuildCtx is NULL.", 101, L"m_pBuildCtx=NULL");
    X509_STORE_CTX* context = m_pBuildCtx->pStoreCtx.get();
    // Frees what an earlier attempt left in the context, including the path returned for it.
    // Callers need references of their own to certificates they keep beyond the next attempt.
    X509_STORE_CTX_cleanup(context);
    if (X509_STORE_CTX_init(context, m_pBuildCtx->pTrustStore.get(), cert->GetX509(), m_pBuildCtx->pExtraCerts.get()) !=
        1)
        ChainFail(*m_pLogger, L"BuildPath: Unable to initialize store context.", 101, L"X509_STORE_CTX_init() failed");
    // Lets a path end at a trusted certificate that is not self-signed, such as an intermediate in
    // the trust store. Without the flag OpenSSL goes on looking for a root.
    if (HasPartialChain(*m_policy))
        X509_STORE_CTX_set_flags(context, X509_V_FLAG_PARTIAL_CHAIN);
    // This and the other settings follow X509_STORE_CTX_init, which would overwrite them with the
    // store's defaults.
    X509_STORE_CTX_set_time(context, 0, static_cast<time_t>(m_verifyTime));
    // Purpose 0 means the policy asks for none. Otherwise the certificate's own extended key usage
    // decides whether the purpose is enforced.
    if (GetCheckPurpose(cert) && m_policy->GetPurpose() != 0)
        X509_STORE_CTX_set_purpose(context, m_policy->GetPurpose());
    if (!signatures)
        X509_STORE_CTX_set_verify(context, CheckValidityTimes);
    // The result can be negative as well as 0 on failure, so it is compared with 1.
    if (X509_verify_cert(context) != 1) {
        qelstd::QELBasicString<wchar_t> text;
        // The reason is read from the context, not from the error queue, so clearing the queue
        // below loses nothing.
        const int code = GetError(context, text);
        m_pLogger->ErrorFormat(L"BuildPath: X509_verify_cert() failed. %ls", text.c_str());
        ERR_clear_error();
        CryptException::Throw(code, text);
    }
    STACK_OF(X509)* path = X509_STORE_CTX_get0_chain(context);
    if (!path)
        ChainFail(*m_pLogger, L"BuildPath: X509_STORE_CTX_get_chain() failed.", 117, L"");
    if (m_pLogger->IsDebug())
        m_pLogger->DebugFormat(L"BuildPath: Chain length: %i.", sk_X509_num(path));
    return path;
}

void X509Chain::BuildSelectChain(const X509Certificate* cert) {
    const X509ChainPolicy::ChainSelectCallback select = m_policy->GetChainSelectCallback();
    // Without a callback no path is built here at all.
    if (!select)
        return;
    for (;;) {
        m_pLogger->Debug(L"BuildSelectChain: building chain");
        STACK_OF(X509)* path = BuildPath(cert);
        qelstd::QELVector<X509Certificate> candidate;
        // The candidate is kept in objects of its own, because the host receives it and the
        // deletions below still need it.
        for (int i = 0; i < sk_X509_num(path); ++i)
            candidate.Add(X509Certificate(sk_X509_value(path, i)));
        if (select(candidate, m_policy->GetChainSelectContext())) {
            m_pLogger->Debug(L"BuildSelectChain: chain accepted");
            return;
        }
        m_pLogger->Debug(L"BuildSelectChain: chain rejected");
        // The rejected path's intermediates and anchor are offered no more.
        const int offered = sk_X509_num(m_pBuildCtx->pTrustCerts.get()) + sk_X509_num(m_pBuildCtx->pExtraCerts.get());
        // Starts at 1 because entry 0 is the certificate being verified. The next path can
        // therefore share no other certificate with the rejected one. The loop ends when the host
        // accepts, when nothing more can be removed, or when BuildPath finds no path and throws.
        for (size_t i = 1; i < candidate.GetSize(); ++i)
            DeleteCertFromBuildCtx(candidate[i].GetX509());
        // A path that leaves nothing to take away (a trusted certificate on
        // its own) would be offered again and again.
        if (sk_X509_num(m_pBuildCtx->pTrustCerts.get()) + sk_X509_num(m_pBuildCtx->pExtraCerts.get()) == offered)
            ChainFail(*m_pLogger, L"BuildSelectChain: no further chain.", 146, L"no further chain");
        // Deleting from the lists does not affect the X509_STORE, so without a new one OpenSSL
        // would find the rejected anchor again.
        RebuildTrustStore();
    }
}

// The new store is made first, so a failure leaves the context as it was. The store context is
// then cleaned before the old store is released, because it still points to it. A store kept for
// other builds merely loses this build's reference.
void X509Chain::RebuildTrustStore() {
    qelssl::Owner<X509_STORE> store(CreateStore(m_pBuildCtx->pTrustCerts.get()));
    X509_STORE_CTX_cleanup(m_pBuildCtx->pStoreCtx.get());
    m_pBuildCtx->pTrustStore = std::move(store);
}

void X509Chain::BuildDestroyCtx() {
    m_pBuildCtx.reset();
}

// Tells whether the policy's purpose is to be enforced for this certificate. The first usage that
// settles the question wins. A certificate without extended key usages gets true, and for purposes
// other than S/MIME signing just anyExtendedKeyUsage can turn the check off.
bool X509Chain::GetCheckPurpose(const X509Certificate* cert) const {
    if (!cert)
        return false;
    const bool smimeSign = m_policy && m_policy->GetPurpose() == kSmimeSignPurpose;
    bool documentSigning = false;
    const X509Certificate::OidList& usages = cert->GetExtendedKeyUsage();
    for (size_t i = 0; i < usages.GetSize(); ++i) {
        const qelstd::QELBasicString<char>& oid = usages[i];
        if (oid == kAnyExtendedKeyUsage)
            return false;
        if (!smimeSign)
            continue;
        if (oid == kEmailProtection)
            return true;
        // Noted but not returned, since a later entry may still be emailProtection or
        // anyExtendedKeyUsage, which decide on their own.
        if (oid == kDocumentSigning)
            documentSigning = true;
    }
    if (!documentSigning)
        return true;
    // A document-signing certificate is held to S/MIME signing only when its
    // key usage does not already name signatures.
    unsigned int usage = 0;
    // If the key usage can't be parsed, the purpose is not enforced.
    if (!X509Certificate::ParseKeyUsage(cert->GetX509(), usage))
        return false;
    // A key usage of 0xC0 or 0x80 shares a bit with the mask 0xC0 and gives false, so the purpose
    // check is skipped. A usage of 0x20 shares none and gives true. OpenSSL's S/MIME check would
    // refuse an extended key usage that lacks emailProtection.
    return (usage & (kDigitalSignature | kNonRepudiation)) == 0;
}

void X509Chain::DeleteCertFromBuildCtx(X509* cert) {
    if (!m_pBuildCtx || !cert)
        return;
    // The lists start out shared with the objects kept for the stores. The first deletion in a
    // build replaces both with copies, and later deletions work on those.
    if (!m_pBuildCtx->certListsOwned) {
        m_pBuildCtx->pTrustCerts = OwnCopy(m_pBuildCtx->pTrustCerts.get());
        m_pBuildCtx->pExtraCerts = OwnCopy(m_pBuildCtx->pExtraCerts.get());
        m_pBuildCtx->certListsOwned = true;
    }
    for (STACK_OF(X509) * list : {m_pBuildCtx->pTrustCerts.get(), m_pBuildCtx->pExtraCerts.get()}) {
        // Goes backwards so that removing an entry does not shift the ones still to be looked at,
        // and so that each duplicate is found. A null list has the count -1 and is skipped.
        for (int i = sk_X509_num(list) - 1; i >= 0; --i) {
            // X509_cmp compares contents, not pointers, so a certificate is found even if the list
            // holds another object for it. sk_X509_delete hands back the entry with the list's
            // reference, which X509_free then releases.
            if (X509_cmp(sk_X509_value(list, i), cert) == 0)
                X509_free(sk_X509_delete(list, i));
        }
    }
}

// ---- stores handed to OpenSSL -----------------------------------------------------------

X509_STORE* X509Chain::CreateStore(const X509Certificate* cert, X509Store& store) {
    // The certificate is a precondition and nothing more: it is not added to the store, so being
    // verified does not make it trusted.
    if (!cert || !cert->GetX509())
        CryptException::Throw(102, L"pCert=NULL");
    qelssl::Owner<X509_STORE> result(X509_STORE_new());
    if (!result)
        CryptException::Throw(101, L"pX509Store=NULL");
    const qelstd::QELVector<X509Certificate> certs = store.GetCertificates();
    for (size_t i = 0; i < certs.GetSize(); ++i) {
        if (!certs[i].GetX509())
            CryptException::Throw(101, L"certNext.GetX509()=NULL");
        // The X509_STORE takes its own reference, so the vector of certificates may go when the
        // function returns.
        X509_STORE_add_cert(result.get(), certs[i].GetX509());
    }
    ERR_clear_error();  // a certificate listed twice is no failure
    return result.release();
}

// The same for a plain list, used after path selection has removed entries. A null or empty list
// gives an empty store, not an error.
X509_STORE* X509Chain::CreateStore(STACK_OF(X509) * certs) {
    qelssl::Owner<X509_STORE> result(X509_STORE_new());
    if (!result)
        CryptException::Throw(101, L"pX509Store=NULL");
    for (int i = 0; i < sk_X509_num(certs); ++i) {
        X509* cert = sk_X509_value(certs, i);
        if (!cert)
            CryptException::Throw(101, L"certNext.GetX509()=NULL");
        X509_STORE_add_cert(result.get(), cert);
    }
    ERR_clear_error();
    return result.release();
}

// Gives a list the caller must free, holding one reference per certificate. A store without
// certificates gives null, not an empty list, and callers have to expect that.
STACK_OF(X509) * X509Chain::GetCertificates(X509Store* store) const {
    auto scope = QELLog::Enter(__FILE__, __LINE__, __func__, QELLog::LogLevel::Debug);
    if (!store) {
        QELLog::Error() << "GetCertificates: pStore is NULL";
        CryptException::Throw(102, L"pStore=NULL");
    }
    const qelstd::QELVector<X509Certificate> certs = store->GetCertificates();
    if (certs.GetSize() == 0) {
        QELLog::Warning() << "GetCertificates: No certificates.";
        return nullptr;
    }
    qelssl::Owner<STACK_OF(X509)> list(sk_X509_new_null());
    if (!list) {
        QELLog::Error() << "GetCertificates: pCerts is NULL";
        CryptException::Throw(101, L"pCerts=NULL");
    }
    for (size_t i = 0; i < certs.GetSize(); ++i) {
        if (!certs[i].GetX509()) {
            QELLog::Error() << "GetCertificates: certNext.GetX509() is NULL";
            CryptException::Throw(101, L"certNext.GetX509()=NULL");
        }
        // The reference is held by its owner until the push has succeeded and is released
        // afterwards. At each point exactly one holder frees it, so a failing push neither leaks
        // it nor frees it twice.
        qelssl::Owner<X509> ref(certs[i].GetX509UpRef());
        if (!ref) {
            QELLog::Error() << "GetCertificates: X509_dup() failed.";
            CryptException::Throw(101, L"pCert=NULL");
        }
        if (!sk_X509_push(list.get(), ref.get())) {
            QELLog::Error() << "GetCertificates: sk_X509_push() failed.";
            CryptException::Throw(101, L"sk_X509_push()");
        }
        ref.release();
    }
    return list.release();
}

// ---- the result --------------------------------------------------------------------------

qelstd::QELVector<X509Certificate> X509Chain::EnumCertificates() const {
    qelstd::QELVector<X509Certificate> result;
    for (const X509ChainElement& element : m_elements)
        result.Add(X509Certificate(element.m_certificate, true));
    return result;
}

// Elements without a CRL are left out, so positions do not match those of EnumCertificates. If
// just the second of three elements has a CRL, the result has one entry, at index 0.
qelstd::QELVector<X509Crl> X509Chain::EnumCrls() const {
    qelstd::QELVector<X509Crl> result;
    for (const X509ChainElement& element : m_elements) {
        if (element.m_crl.GetX509Crl())
            result.Add(element.m_crl);
    }
    return result;
}

// Selects the same elements as EnumCrls, but shares each CRL by raising its count.
qelstd::QELVector<X509Crl> X509Chain::EnumCrlsUpRef() const {
    qelstd::QELVector<X509Crl> result;
    for (const X509ChainElement& element : m_elements) {
        if (element.m_crl.GetX509Crl())
            result.Add(element.m_crl.CopyWithUpRef());
    }
    return result;
}

// Holds copies of the responses, which stay usable after the chain is reset. Elements without one
// are skipped here too.
qelstd::QELVector<QELOcsp2Lib::OcspResponse> X509Chain::EnumOcspResponses() const {
    qelstd::QELVector<QELOcsp2Lib::OcspResponse> result;
    for (const X509ChainElement& element : m_elements) {
        if (element.m_pOcsp)
            result.Add(*element.m_pOcsp);
    }
    return result;
}

// ---- error mapping ------------------------------------------------------------------------

int X509Chain::GetError(int error, qelstd::QELBasicString<wchar_t>& text) {
    // The text is set before the range check, so an error beyond the table still comes with
    // OpenSSL's own wording.
    const char* shown = X509_verify_cert_error_string(error);
    if (shown)
        text = FromUtf8(shown);
    // The table is indexed by the error number, so its entries must keep their positions. Error
    // 10, an expired certificate, gives 118, and error 20, a missing local issuer, gives 146.
    // Negative numbers and those from 55 on get the general code 117.
    if (error < 0 || error >= static_cast<int>(sizeof kVerifyErrorCodes / sizeof kVerifyErrorCodes[0]))
        return 117;
    return static_cast<int>(kVerifyErrorCodes[error]);
}

int X509Chain::GetError(X509_STORE_CTX* context, qelstd::QELBasicString<wchar_t>& text) {
    // The error lives in the context, so this has to be called before the context is cleaned up or
    // used for another attempt.
    return GetError(X509_STORE_CTX_get_error(context), text);
}

}  // namespace QELCrypt2Lib
