// The CRL clients composed from X509CrlClient: the cache, the online base
// with its distribution-point walk, the stack and the two decorators.
#include "QELCrypt2/X509CrlClient.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <string>
#include <utility>

#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/CryptLogger.h"
#include "QELCrypt2/CryptUtils.h"
#include "QELCrypt2/Utils.h"
#include "QELCrypt2/X509Store.h"

namespace QELCrypt2Lib {
namespace {

const int kX500Flags = 0x1010008;

// Debug-line form of a time: "%d.%m.%Y %H:%M:%S" in UTC.
std::wstring TimeText(long time) {
    const time_t t = static_cast<time_t>(time);
    return Utils::ConvTime_t("%d.%m.%Y %H:%M:%S", &t, false);
}

std::wstring Subject(const X509Certificate& cert) {
    return cert.GetSubjectStringX500(kX500Flags);
}

// A CRL answers for its issuer until its nextUpdate; one without nextUpdate
// gives no such promise (RFC 5280, 5.1.2.5).
bool IsCurrent(const X509Crl& crl, long now) {
    // The null test comes first, so GetNextUpdate is consulted only when the field exists. The
    // comparison is strict: a CRL whose nextUpdate equals `now` already counts as out of date.
    return X509_CRL_get0_nextUpdate(crl.GetX509Crl()) != nullptr && crl.GetNextUpdate() > now;
}

// Whether `issuer` names the CRL's issuer as its subject.
bool NamesCrlIssuer(const X509Certificate& issuer, const X509Crl& crl) {
    // Tests the name only and proves nothing about the key; SignedBy does that. An issuer object
    // without a certificate gives false, and so never reaches SignedBy.
    return issuer.GetX509() &&
           X509_NAME_cmp(X509_get_subject_name(issuer.GetX509()), X509_CRL_get_issuer(crl.GetX509Crl())) == 0;
}

// The CRL's signature checked with the issuer's public key.
bool SignedBy(const X509Crl& crl, const X509Certificate& issuer) {
    // Callers run NamesCrlIssuer first, which rules out an issuer object without a certificate. A
    // key that OpenSSL cannot decode comes back null and counts as a failed check.
    EVP_PKEY* key = X509_get0_pubkey(issuer.GetX509());
    const bool ok = key && X509_CRL_verify(crl.GetX509Crl(), key) == 1;
    // A failed check leaves entries in the thread's OpenSSL error queue. They are dropped here so
    // that a later ErrorsOpenSSL call does not log them as its own.
    ERR_clear_error();
    return ok;
}

// Whether the bytes can stand as an address as they are: a URI is printable
// ASCII without spaces (RFC 3986, 2; IA5String in RFC 5280, 4.2.1.13). A
// zero byte would cut the address short of what the CA signed, a control
// character or space would change the request, and bytes beyond ASCII have
// no UTF-8 reading that a transport could be handed.
bool IsUriText(const unsigned char* data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        // Accepts 0x21 to 0x7e: a space (0x20) and DEL (0x7f) fail, while '~' (0x7e) passes. Empty
        // input would pass, but GetCrldpUrl has already asked for the scheme's seven bytes.
        if (data[i] <= 0x20 || data[i] >= 0x7f)
            return false;
    }
    return true;
}

}  // namespace

X509CrlClient::~X509CrlClient() = default;

// ---- X509CacheCrlClient ------------------------------------------------------------------

struct X509CacheCrlClient::Entry {
    // Holds a parsed CRL, since Fetch turns away empty ones before storing; lookups read its
    // issuer and dates without checking again.
    X509Crl crl;
    bool verified;  // checked under its issuer; false: no issuer certificate was at hand
};

// Without an inner client the cache can only answer from what it holds, and without a store only
// the issuer passed to a call can verify a CRL.
X509CacheCrlClient::X509CacheCrlClient()
    : _crlClient(nullptr), m_pIssuerStore(nullptr), m_pLogger(new CryptLogger(L"X509CacheCrlClient")) {}

X509CacheCrlClient::~X509CacheCrlClient() = default;

X509Crl X509CacheCrlClient::GetCrl(const X509Certificate& cert) {
    // The answer shares the cached CRL (a duplicate of a large CRL would cost
    // more than the check it serves).
    const X509Crl* crl = GetCrlInternal(cert);
    // GetCrlInternal returns a pointer into m_Crls that the next erase or insertion may
    // invalidate, so the shared copy is taken at once and the raw pointer never leaves the class.
    return crl ? crl->CopyWithUpRef() : X509Crl();
}

X509Crl X509CacheCrlClient::GetCrlAfterTime(const X509Certificate& cert, const long& time,
                                            const X509Certificate* issuer) {
    const X509Crl* crl = GetCrlInternal(cert, issuer);
    // A CRL issued exactly at `time` is accepted. A cached CRL that is older than `time` but still
    // current gives an empty result without a new download, because GetCrlInternal fetches only
    // when no usable entry is left.
    if (!crl || crl->GetThisUpdate() < time)
        return X509Crl();
    return crl->CopyWithUpRef();
}

// Tries the caller's issuer first, then the store's certificates, and stops at the first key that
// fits. Failed means that at least one certificate of the right name was tried and none verified;
// NoIssuer means there was nothing to try. Callers reject the first case but keep the second as
// unverified.
X509CacheCrlClient::Trust X509CacheCrlClient::Verify(const X509Crl& crl, const X509Certificate* issuer) const {
    bool tried = false;
    if (issuer && NamesCrlIssuer(*issuer, crl)) {
        tried = true;
        if (SignedBy(crl, *issuer))
            return Trust::Verified;
    }
    if (m_pIssuerStore) {
        // Every certificate of the CRL issuer's name: its key may have been
        // renewed under the same name.
        for (const X509Certificate& candidate : m_pIssuerStore->GetCertificates()) {
            if (!NamesCrlIssuer(candidate, crl))
                continue;
            tried = true;
            if (SignedBy(crl, candidate))
                return Trust::Verified;
        }
    }
    return tried ? Trust::Failed : Trust::NoIssuer;
}

// Finds the entry whose CRL issuer equals the certificate's issuer. Fetch keeps one entry per
// issuer name, so the first match decides: it is returned, or erased and replaced through Fetch.
// The result is null when neither way gives a CRL, and otherwise points into m_Crls.
X509Crl* X509CacheCrlClient::GetCrlInternal(const X509Certificate& cert, const X509Certificate* issuer) {
    const long now = static_cast<long>(CryptUtils::GetCurrentTimeUTC());
    for (size_t i = 0; i < m_Crls.size(); ++i) {
        Entry& entry = m_Crls[i];
        if (!cert.GetIssuer().Equals(entry.crl.GetIssuer()))
            continue;
        if (!IsCurrent(entry.crl, now)) {
            if (m_pLogger->IsDebug())
                m_pLogger->DebugFormat(L"GetCrlInternal: cached CRL of %ls is no longer current, fetching again",
                                       entry.crl.GetIssuerStringX500().c_str());
            // `entry` refers to the erased element and must not be used after this, hence the log
            // line before it and the break after it.
            m_Crls.erase(m_Crls.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
        // An entry stored while no issuer certificate was at hand is checked again on each lookup,
        // since this call may bring the issuer or the store may have gained it. Once verified, it
        // is not checked again.
        if (!entry.verified) {
            const Trust trust = Verify(entry.crl, issuer);
            if (trust == Trust::Failed) {
                m_pLogger->WarningFormat(L"GetCrlInternal: cached CRL of %ls does not verify under its issuer",
                                         entry.crl.GetIssuerStringX500().c_str());
                m_Crls.erase(m_Crls.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
            // With NoIssuer the flag stays false and the CRL is still returned; only a failed
            // check removes it.
            entry.verified = trust == Trust::Verified;
        }
        return &entry.crl;
    }
    return Fetch(cert, issuer);
}

X509Crl* X509CacheCrlClient::Fetch(const X509Certificate& cert, const X509Certificate* issuer) {
    if (!_crlClient)
        return nullptr;
    // The inner client is asked without a time or issuer; GetCrlAfterTime applies the time to the
    // result afterwards. The nextUpdate is not tested here either, so a CRL already past it serves
    // this one call and is dropped at the next lookup.
    X509Crl crl = _crlClient->GetCrl(cert);
    if (!crl.GetX509Crl())
        return nullptr;
    const Trust trust = Verify(crl, issuer);
    if (trust == Trust::Failed) {
        // Kept, such a CRL would stand in for its issuer until its
        // nextUpdate; the caller may find a good one elsewhere.
        m_pLogger->WarningFormat(L"GetCrlInternal: CRL of %ls does not verify under its issuer; not used",
                                 crl.GetIssuerStringX500().c_str());
        return nullptr;
    }
    // One CRL per issuer name: a newer one replaces what is left of the old.
    for (size_t i = m_Crls.size(); i-- > 0;) {
        if (m_Crls[i].crl.GetIssuer().Equals(crl.GetIssuer()))
            m_Crls.erase(m_Crls.begin() + static_cast<std::ptrdiff_t>(i));
    }
    m_Crls.push_back(Entry{std::move(crl), trust == Trust::Verified});
    return &m_Crls.back().crl;
}

// ---- X509CrlClientOnline -----------------------------------------------------------------

X509CrlClientOnline::X509CrlClientOnline() : m_bUseProxy(false), m_pLogger(new CryptLogger(L"X509CrlClientOnline")) {}

X509CrlClientOnline::~X509CrlClientOnline() = default;

// A missing certificate is the caller's error and throws 102. A CryptException from the search for
// a CRL is logged and becomes an empty CRL, so that a stack can go on to its next client.
X509Crl X509CrlClientOnline::GetCrl(const X509Certificate& cert) {
    if (m_pLogger->IsDebug())
        m_pLogger->DebugFormat(L"GetCrl(Cert:%ls)", Subject(cert).c_str());
    if (!cert.GetX509()) {
        m_pLogger->Error(L"GetCrl: Bad parameter - cert.GetX509() is null");
        CryptException::Throw(102, L"cert.GetX509()=NULL");
    }
    try {
        return GetCrlFromCertificate(cert.GetX509());
    } catch (const CryptException& e) {
        m_pLogger->WarningFormat(
            L"GetCrl: Cannot get CRL, CryptException caught: ErrorNumber = %d, Description = %ls, Message = %ls",
            e.GetErrorNumber(), e.GetErrorDescription().c_str(), e.GetErrorMessage().c_str());
        return X509Crl();
    }
}

X509Crl X509CrlClientOnline::GetCrlAfterTime(const X509Certificate& cert, const long& time,
                                             const X509Certificate* /*issuer*/) {
    if (m_pLogger->IsDebug())
        m_pLogger->DebugFormat(L"GetCrlAfterTime(Time:%ls)", TimeText(time).c_str());
    X509Crl crl = GetCrl(cert);
    // The emptiness test must come first, as an empty CRL has no thisUpdate to compare. A
    // thisUpdate equal to `time` is accepted.
    if (crl.GetX509Crl() && crl.GetThisUpdate() < time) {
        if (m_pLogger->IsDebug())
            m_pLogger->DebugFormat(L"GetCrlAfterTime: Cannot get CRL, CRL(ThisUpdate:%ls) < Time(%ls)",
                                   TimeText(crl.GetThisUpdate()).c_str(), TimeText(time).c_str());
        return X509Crl();
    }
    return crl;
}

// GetCrlEncoded supplies the bytes and this method parses them. Its CryptExceptions end here as an
// empty CRL, which the walk in GetCrlFromCertificate takes as a sign to try the next point.
X509Crl X509CrlClientOnline::GetCrl(const wchar_t* url) {
    qelstd::QELArray<unsigned char> body;
    try {
        GetCrlEncoded(url, body);
    } catch (const CryptException& e) {
        m_pLogger->WarningFormat(
            L"GetCrl: Cannot get CRL, CryptException caught: ErrorNumber = %d, Description = %ls, Message = %ls",
            e.GetErrorNumber(), e.GetErrorDescription().c_str(), e.GetErrorMessage().c_str());
        return X509Crl();
    }
    if (body.IsEmpty())
        return X509Crl();
    return X509Crl(body.GetData(), static_cast<long>(body.GetSize()));
}

X509Crl X509CrlClientOnline::GetCrlFromCertificate(const X509* cert) {
    if (!cert) {
        m_pLogger->Error(L"GetCrlFromCertificate: No certificate.");
        CryptException::Throw(102, L"pCert=NULL");
    }
    int found = 0;
    // X509_get_ext_d2i allocates the decoded list, and the owner frees it on every way out,
    // including the throws below. The addresses from GetCrldpUrl point into this list.
    const qelssl::Owner<CRL_DIST_POINTS> points(
        static_cast<CRL_DIST_POINTS*>(X509_get_ext_d2i(cert, NID_crl_distribution_points, &found, nullptr)));
    if (!points) {
        // OpenSSL sets `found` to -1 when the extension is absent, which is an ordinary empty
        // result. Other values with a null list mean a repeated or undecodable extension, which is
        // an error.
        if (found == -1)  // no such extension
            return X509Crl();
        m_pLogger->ErrorsOpenSSL("GetCrlFromCertificate: Unable to get CRLDP.");
        CryptException::Throw(101, L"pCrldp=NULL");
    }
    X509Crl crl;
    bool failed = false;
    int failure = 0;
    qelstd::QELBasicString<wchar_t> failureMessage;
    // Points are tried in certificate order and the first one that yields a CRL ends the walk. A
    // point without a usable address is passed over and does not count as a failure.
    for (int i = 0; i < sk_DIST_POINT_num(points.get()); ++i) {
        const char* url = GetCrldpUrl(sk_DIST_POINT_value(points.get(), i));
        if (!url)
            continue;
        const std::wstring wide = Utils::MultiByte2WideChar(url, 0, "UTF-8");
        try {
            crl = GetCrl(wide.c_str());
        } catch (const CryptException& e) {
            // The error is only remembered, because a later point may still succeed. If several
            // points throw, the last one is reported.
            failed = true;
            failure = e.GetErrorNumber();
            failureMessage = e.GetErrorMessage();
            continue;
        }
        if (crl.GetX509Crl())
            return crl;
    }
    // Reached only when no point gave a CRL. Without a remembered error the empty `crl` is
    // returned instead.
    if (failed)
        CryptException::Throw(failure, failureMessage);
    return crl;
}

// Returns the first usable http address of the point, or null. Further addresses in the same point
// are not offered to the caller. The pointer belongs to `point` and is valid only as long as it
// is.
const char* X509CrlClientOnline::GetCrldpUrl(DIST_POINT* point) const {
    static const char kScheme[] = "http://";
    const size_t schemeLength = sizeof kScheme - 1;
    if (!point) {
        m_pLogger->Error(L"GetCrldpUrl: CRLDP not set");
        CryptException::Throw(102, L"");
    }
    // A name relative to the CRL issuer carries no address.
    if (!point->distpoint || point->distpoint->type != 0)
        return nullptr;
    const GENERAL_NAMES* names = point->distpoint->name.fullname;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type != GEN_URI)
            continue;
        const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
        const int length = ASN1_STRING_length(uri);
        const unsigned char* data = ASN1_STRING_get0_data(uri);
        if (length < static_cast<int>(schemeLength) || std::memcmp(data, kScheme, schemeLength) != 0)
            continue;
        if (!IsUriText(data, static_cast<size_t>(length)))
            continue;
        // The text can be read as a C string: OpenSSL puts a zero byte after the decoded data, and
        // IsUriText has ruled out one inside it.
        return reinterpret_cast<const char*>(data);
    }
    return nullptr;
}

// ---- X509CrlClientStack ------------------------------------------------------------------

X509CrlClientStack::X509CrlClientStack() : m_pLogger(new CryptLogger(L"X509CrlClientStack")) {}

X509CrlClientStack::~X509CrlClientStack() = default;

X509Crl X509CrlClientStack::GetCrl(const X509Certificate& cert) {
    if (!cert.GetX509()) {
        m_pLogger->Error(L"GetCrl: Bad parameter - cert.GetX509() is null");
        CryptException::Throw(102, L"cert.GetX509()=NULL");
    }
    // The order of m_Clients is the order of preference: the first non-empty CRL wins and later
    // clients are not asked. An exception from a client is not caught here and ends the walk.
    for (X509CrlClient* client : m_Clients) {
        if (!client)
            continue;
        X509Crl crl = client->GetCrl(cert);
        if (crl.GetX509Crl())
            return crl;
    }
    return X509Crl();
}

X509Crl X509CrlClientStack::GetCrlAfterTime(const X509Certificate& cert, const long& time,
                                            const X509Certificate* issuer) {
    if (!cert.GetX509()) {
        m_pLogger->Error(L"GetCrlAfterTime: Bad parameter - cert.GetX509() is null");
        CryptException::Throw(102, L"cert.GetX509()=NULL");
    }
    for (X509CrlClient* client : m_Clients) {
        if (!client)
            continue;
        // Each client applies `time` itself, so one whose CRL is too old answers with an empty CRL
        // and the next is asked.
        X509Crl crl = client->GetCrlAfterTime(cert, time, issuer);
        if (crl.GetX509Crl())
            return crl;
    }
    return X509Crl();
}

// ---- X509CrlClientTimeLimitless ----------------------------------------------------------

X509CrlClientTimeLimitless::X509CrlClientTimeLimitless(X509CrlClient* client)
    : _crlClient(client), m_pLogger(new CryptLogger(L"X509CrlClientTimeLimitless")) {}

X509CrlClientTimeLimitless::~X509CrlClientTimeLimitless() = default;

X509Crl X509CrlClientTimeLimitless::GetCrl(const X509Certificate& cert) {
    if (!_crlClient)
        CryptException::Throw(102, L"_crlClient=NULL");
    return _crlClient->GetCrl(cert);
}

X509Crl X509CrlClientTimeLimitless::GetCrlAfterTime(const X509Certificate& cert, const long& /*time*/,
                                                    const X509Certificate* /*issuer*/) {
    if (!_crlClient)
        CryptException::Throw(102, L"_crlClient=NULL");
    // Drops the time and the issuer, so the inner client's CRL is returned whatever its
    // thisUpdate.
    return GetCrl(cert);
}

// ---- X509CrlClientValidator --------------------------------------------------------------

X509CrlClientValidator::X509CrlClientValidator(X509CrlClient* client)
    : _crlClient(client), m_pLogger(new CryptLogger(L"X509CrlClientValidator")) {}

X509CrlClientValidator::~X509CrlClientValidator() = default;

X509Crl X509CrlClientValidator::GetCrl(const X509Certificate& cert) {
    if (!_crlClient)
        CryptException::Throw(102, L"_crlClient=NULL");
    return CheckCrlTimeValidation(_crlClient->GetCrl(cert), cert);
}

X509Crl X509CrlClientValidator::GetCrlAfterTime(const X509Certificate& cert, const long& time,
                                                const X509Certificate* issuer) {
    if (!_crlClient)
        CryptException::Throw(102, L"_crlClient=NULL");
    // The inner client applies `time` and the issuer first; the certificate's validity period is
    // then a second, independent condition.
    return CheckCrlTimeValidation(_crlClient->GetCrlAfterTime(cert, time, issuer), cert);
}

X509Crl X509CrlClientValidator::CheckCrlTimeValidation(X509Crl crl, const X509Certificate& cert) const {
    if (!crl.GetX509Crl())
        return crl;
    // Compares thisUpdate with the certificate's validity, not with the present time, and both
    // ends count as inside. For a validity of 1000 to 2000, thisUpdate 1000 and 2000 pass, while
    // 999 and 2001 give an empty CRL.
    if (crl.GetThisUpdate() < cert.GetNotBefore() || crl.GetThisUpdate() > cert.GetNotAfter()) {
        if (m_pLogger->IsDebug())
            m_pLogger->DebugFormat(L"CRL is not time valid, Cert(NotBefore:%ls, NotAfter:%ls) <- CRL(ThisUpdate:%ls)",
                                   TimeText(cert.GetNotBefore()).c_str(), TimeText(cert.GetNotAfter()).c_str(),
                                   TimeText(crl.GetThisUpdate()).c_str());
        return X509Crl();
    }
    return crl;
}

}  // namespace QELCrypt2Lib
