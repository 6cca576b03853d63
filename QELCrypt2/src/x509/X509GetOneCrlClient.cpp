// The single-CRL service client over the host's request objects.
#include "QELCrypt2/X509GetOneCrlClient.h"

#include <string>

#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/CryptLogger.h"
#include "QELCrypt2/CryptUtils.h"
#include "QELCrypt2/Utils.h"
#include "QELGetOneCrl/CrlException.h"
#include "QELGetOneCrl/CrlResponse.h"
#include "QELGetOneCrl/X509Crl.h"

namespace QELCrypt2Lib {
namespace {

const int kX500Flags = 0x1010008;

std::wstring Wide(const std::string& text) {
    return Utils::MultiByte2WideChar(text, "UTF-8");
}

}  // namespace

GetOneCrlRequest::GetOneCrlRequest() : m_tTime(0) {}

GetOneCrlRequest::~GetOneCrlRequest() = default;

X509GetOneCrlClient::X509GetOneCrlClient() : m_pLogger(new CryptLogger(L"X509GetOneCrlClient")) {}

X509GetOneCrlClient::~X509GetOneCrlClient() = default;

// Gives an empty CRL for any certificate, so a stack moves on to its next client. Only
// GetCrlAfterTime receives the issuer needed to choose a request.
X509Crl X509GetOneCrlClient::GetCrl(const X509Certificate& /*cert*/) {
    m_pLogger->Warning(L"GetCrl: Cannot get CRL, not implemented");
    return X509Crl();
}

bool X509GetOneCrlClient::HasRequest(const qelstd::QELBasicString<char>& issuerSha1Hex) const {
    for (const auto& entry : m_Requests) {
        // The comparison ignores case, so hex digits match in either form. FindRequest must use
        // the same rule, or the two would disagree about a key.
        if (entry.first.icompare(issuerSha1Hex.c_str()) == 0)
            return true;
    }
    return false;
}

// Returns the stored pointer itself, not a copy, so what GetCrlAfterTime writes through it stays
// in the registered request. Null means that no request is set for this issuer.
GetOneCrlRequest* X509GetOneCrlClient::FindRequest(const qelstd::QELBasicString<char>& issuerSha1Hex) const {
    for (const auto& entry : m_Requests) {
        if (entry.first.icompare(issuerSha1Hex.c_str()) == 0)
            return entry.second;
    }
    return nullptr;
}

// Looks up the request registered for the issuer certificate, fills in the time and the issuer
// name, and lets Ask send it. `cert` is used only for the debug line. A missing issuer or request
// gives an empty CRL with a warning, not an exception.
X509Crl X509GetOneCrlClient::GetCrlAfterTime(const X509Certificate& cert, const long& time,
                                             const X509Certificate* issuer) {
    if (m_pLogger->IsDebug()) {
        const time_t t = static_cast<time_t>(time);
        m_pLogger->DebugFormat(L"GetCrlAfterTime(Cert:%ls, Time:%ls, IssuerCert:%ls)",
                               cert.GetSubjectStringX500(kX500Flags).c_str(),
                               Utils::ConvTime_t("%d.%m.%Y %H:%M:%S", &t, false).c_str(),
                               issuer ? issuer->GetSubjectStringX500(kX500Flags).c_str() : L"NULL");
    }
    // An issuer object without certificate has no digest or name to send.
    if (!issuer || !issuer->GetX509()) {
        m_pLogger->Warning(L"GetCrlAfterTime: issuerCert is null");
        return X509Crl();
    }
    // The key is the hash of the issuer certificate, not its name, so a renewed certificate of the
    // same name needs an entry of its own.
    const qelstd::QELBasicString<char> key = issuer->GetSHA1HashHex();
    m_pLogger->DebugFormat(L"IssuerSHA1=%ls", Wide(key).c_str());
    GetOneCrlRequest* request = FindRequest(key);
    if (!request) {
        m_pLogger->WarningFormat(L"GetCrlAfterTime: GetOneCrl parameters not set. IssuerCert:%ls",
                                 issuer->GetSubjectStringX500(kX500Flags).c_str());
        return X509Crl();
    }
    // Zero stands for no time given: the request then keeps the m_tTime it has, which may come
    // from an earlier call.
    if (time != 0)
        request->m_tTime = time;
    std::string name;
    // Encodes the subject's bytes as one unbroken line of Base64.
    CryptUtils::Base64Encode(issuer->GetSubjectBytes(), name, CryptUtils::cptLineBreakNone);
    request->m_strIssuerName = name;
    m_pLogger->DebugFormat(L"IssuerDNBase64=%ls", Wide(name).c_str());
    return Ask(*request);
}

// Sends the request and carries the CRL over into this library's type. The three exception types
// caught below are logged and not passed on.
X509Crl X509GetOneCrlClient::Ask(GetOneCrlRequest& request) const {
    X509Crl result;
    try {
        QELGetOneCrlLib::CrlResponse response;
        request.SendRequest(response);
        // An error code is only logged. If the response holds a CRL all the same, it is still
        // imported below.
        if (response.m_nErrorCode != 0)
            m_pLogger->WarningFormat(L"GetCrlAfterTime: Bad CRL response (Error code=%d, Message=%ls)",
                                     response.m_nErrorCode, response.m_sMessage.c_str());
        if (const QELGetOneCrlLib::X509Crl* crl = response.GetCrl()) {
            // The two X509Crl classes are unrelated types, so the CRL passes between them as
            // encoded bytes. An empty export leaves `result` empty.
            const qelstd::QELArray<unsigned char> der = crl->Export();
            if (!der.IsEmpty())
                result.Import(der.GetData(), static_cast<long>(der.GetSize()));
        }
    } catch (const QELGetOneCrlLib::CrlException& e) {
        m_pLogger->ErrorFormat(
            L"GetCrlAfterTime: QELGETONECRL_NAMESPACE::CrlException caught (Error code=%d, Message=%ls, "
            L"Description=%ls)",
            e.GetErrorNumber(), e.GetErrorMessage().c_str(), e.GetErrorDescription().c_str());
    } catch (const CryptException& e) {
        m_pLogger->ErrorFormat(L"GetCrlAfterTime: CryptException caught (Error code=%d, Message=%ls, Description=%ls)",
                               e.GetErrorNumber(), e.GetErrorMessage().c_str(), e.GetErrorDescription().c_str());
    } catch (const qelstd::QELException& e) {
        // Handlers are tried from top to bottom, so the more specific ones have to stay above this
        // one to log under their own names.
        m_pLogger->ErrorFormat(
            L"GetCrlAfterTime: QELException caught (ClassName=%ls, Error code=%d, Message=%ls, Description=%ls)",
            Wide(e.GetClassName()).c_str(), e.GetErrorNumber(), e.GetErrorMessage().c_str(),
            e.GetErrorDescription().c_str());
    }
    // Also reached after each handler above; if the failure came before the import, the CRL is
    // empty.
    return result;
}

}  // namespace QELCrypt2Lib
