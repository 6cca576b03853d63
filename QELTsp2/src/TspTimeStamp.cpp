/*
 * Wraps one time stamp token and a logger in a class that can be copied like a value. Raw bytes go
 * to TimeStampToken for parsing; a full TSA response is first opened by TimeStampResponse, its
 * status is checked, and the token inside is then decoded by the same route. The getters read
 * straight from the held token, so they show whatever the last Decode or Reset left there.
 */
#include "QELTsp2/TspTimeStamp.h"

#include "QELTsp2/TimeStampResponse.h"
#include "QELTsp2/TimeStampToken.h"
#include "QELTsp2/TspException.h"
#include "QELTsp2/TspLogger.h"
#include "QELTsp2/Utils.h"

namespace QELTsp2Lib {

namespace {
std::wstring Wide(const std::string& text) {
    return Utils::MultiByte2WideChar(text, "UTF-8");
}
}  // namespace

TspTimeStamp::TspTimeStamp() : m_pLogger(new TspLogger(L"TspTimeStamp")), m_pToken(new TimeStampToken()) {}

// The copy gets its own logger and a clone of the token, so a later Decode or Reset on one object
// leaves the other as it was.
TspTimeStamp::TspTimeStamp(const TspTimeStamp& other)
    : m_pLogger(new TspLogger(L"TspTimeStamp")), m_pToken(other.m_pToken->Clone()) {}

TspTimeStamp& TspTimeStamp::operator=(const TspTimeStamp& other) {
    if (this != &other) {
        // Cloned before the delete, so that an exception from Clone leaves this object with its
        // old token.
        TimeStampToken* copy = other.m_pToken->Clone();
        delete m_pToken;
        m_pToken = copy;
    }
    return *this;
}

TspTimeStamp::~TspTimeStamp() {
    delete m_pToken;
    delete m_pLogger;
}

void TspTimeStamp::Reset() {
    m_pToken->Reset();
}

void TspTimeStamp::Decode(const qelstd::QELArray<unsigned char>& token) {
    Decode(token.GetData(), static_cast<unsigned int>(token.GetSize()));
}

void TspTimeStamp::Decode(const unsigned char* data, unsigned int size) {
    Decode(data, size, nullptr);
}

void TspTimeStamp::Decode(const unsigned char* data, unsigned int size, CMS_ContentInfo* decoded) {
    if (m_pLogger->IsDebug())
        m_pLogger->DebugFormat(L"Decode(token size:%d)", static_cast<int>(size));
    // Checked before the token is reset: a null pointer throws 107 and the previous token
    // survives, whereas bytes that fail to parse leave it cleared or partly filled.
    if (!data) {
        if (m_pLogger->IsError())
            m_pLogger->Error(L"Decode: Bad parameter - token is null");
        TspException::Throw(107, nullptr);
    }
    m_pToken->Reset();
    m_pToken->Decode(data, size, decoded);
    if (m_pLogger->IsDebug()) {
        m_pLogger->DebugFormat(
            L"Decoded token SN:%ls Nonce:%ls GenTime:%ls", Wide(m_pToken->m_serialNumber.ToStringDec()).c_str(),
            Wide(m_pToken->m_nonce.ToStringDec()).c_str(), Wide(m_pToken->m_sGeneralizedTime).c_str());
        m_pLogger->DebugFormat(L"UTCTime from time_t:%ls",
                               Utils::ConvTime_t("%d.%m.%Y %H:%M:%S", &m_pToken->m_tGenTime, false).c_str());
    }
}

void TspTimeStamp::DecodeFromResponse(qelstd::QELArray<unsigned char>& response) {
    TimeStampResponse decoded;
    decoded.Decode(response);
    // Rejection and the statuses above it end here, before this object's own token is touched.
    if (decoded.m_statusInfo.m_eStatus >= TimeStampStatusInfo::tspStatusRejection) {
        if (m_pLogger->IsError())
            m_pLogger->ErrorFormat(L"ResponseStatus: invalid (%ls)", Wide(decoded.m_sStatusDescription).c_str());
        TspException::Throw(118, nullptr);
    }
    if (m_pLogger->IsInfo())
        m_pLogger->InfoFormat(L"ResponseStatus: %ls",
                              decoded.m_statusInfo.m_eStatus == TimeStampStatusInfo::tspStatusGranted
                                  ? L"granted"
                                  : L"granted with mods");
    // False keeps attribute certificates and returns the stored bytes. A granted response without
    // a token left m_token empty, and Encode then throws 107.
    const qelstd::QELArray<unsigned char> token = decoded.m_token.Encode(false);
    Decode(token);
}

qelstd::QELArray<unsigned char> TspTimeStamp::Encode(bool bNoAttributeCert) const {
    if (m_pLogger->IsDebug())
        m_pLogger->DebugFormat(L"Export(bNoAttributeCert=%ls)", bNoAttributeCert ? L"true" : L"false");
    return m_pToken->Encode(bNoAttributeCert);
}

void TspTimeStamp::VerifySignature(qelstd::QELVector<TspCertificate>* caCertificates) {
    if (m_pLogger->IsDebug())
        m_pLogger->Debug(L"VerifySignature");
    m_pToken->VerifySignature(caCertificates);
}

time_t TspTimeStamp::GetTime() const {
    return m_pToken->m_tGenTime;
}
long long TspTimeStamp::GetVersion() const {
    return m_pToken->m_nVersion;
}
// The reference points into the held token: a new Decode changes what it shows, and assigning to
// this object deletes the token behind it.
const TspBigNumber& TspTimeStamp::GetSerialNumber() const {
    return m_pToken->m_serialNumber;
}
const TspBigNumber& TspTimeStamp::GetNonce() const {
    return m_pToken->m_nonce;
}
std::string TspTimeStamp::GetSerialNumberStringDec() const {
    return m_pToken->m_serialNumber.ToStringDec();
}
std::string TspTimeStamp::GetSerialNumberStringHex() const {
    return m_pToken->m_serialNumber.ToStringHex();
}
std::string TspTimeStamp::GetNonceStringDec() const {
    return m_pToken->m_nonce.ToStringDec();
}
std::string TspTimeStamp::GetNonceStringHex() const {
    return m_pToken->m_nonce.ToStringHex();
}
std::string TspTimeStamp::GetPolicyId() const {
    return m_pToken->m_sPolicyId;
}
std::string TspTimeStamp::GetGeneralizedTime() const {
    return m_pToken->m_sGeneralizedTime;
}
const TspMessageImprint& TspTimeStamp::GetMessageImprint() const {
    return m_pToken->m_messageImprint;
}

const TspCertificate* TspTimeStamp::GetTsaCertificate() const {
    // An empty subject is taken as no certificate. The returned pointer still belongs to the
    // token.
    if (m_pToken->m_tsaCertificate.GetSubjectStringX500(0x1010008).empty())
        return nullptr;
    return &m_pToken->m_tsaCertificate;
}

}  // namespace QELTsp2Lib
