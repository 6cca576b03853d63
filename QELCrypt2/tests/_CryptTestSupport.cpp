#include "CryptTestSupport.h"

#include <openssl/bio.h>
#include <openssl/ocsp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <ctime>

#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/CryptUtils.h"
#include "QELCrypt2/Utils.h"
#include "QELHttpClient/HttpClientException.h"
#include "QELLogging/QELLog.h"
#include "qel_openssl/qel_owners.hpp"
#include "tolvane_testing/pki/OpensslCert.h"

namespace crypttest {
namespace {

// Shares the line vector with CapturedLog through a shared_ptr, so the vector outlives whichever
// of the two goes first.
class CapturingLogger : public QELLog::LoggerImpl {
public:
    explicit CapturingLogger(std::shared_ptr<std::vector<CapturedLog::Line>> lines) : m_lines(std::move(lines)) {}
    void Log(QELLog::LogLevel level, const std::string& text) override {
        m_lines->emplace_back(static_cast<int>(level), text);
    }

private:
    std::shared_ptr<std::vector<CapturedLog::Line>> m_lines;
};

}  // namespace

const unsigned char* U(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

std::string S(const Bytes& b) {
    return b.IsEmpty() ? std::string() : std::string(reinterpret_cast<const char*>(b.GetData()), b.GetSize());
}

std::string Narrow(const std::wstring& w) {
    return QELCrypt2Lib::Utils::WideChar2String(w.c_str(), "UTF-8");
}

std::wstring Wide(const std::string& text) {
    return QELCrypt2Lib::Utils::MultiByte2WideChar(text, "UTF-8");
}

QELCrypt2Lib::X509Certificate CertOf(const tolvane_testing::IssuedCert& issued) {
    return QELCrypt2Lib::X509Certificate(U(issued.der), static_cast<long>(issued.der.size()));
}

QELCrypt2Lib::X509Crl CrlOf(const std::string& der) {
    return QELCrypt2Lib::X509Crl(U(der), static_cast<long>(der.size()));
}

std::string CrlDer(const std::string& pemPath) {
    return tolvane_testing::OpensslOutput({"crl", "-in", pemPath, "-outform", "DER"});
}

// Strips blanks only; tabs and carriage returns stay. For "  a b " start is 2 and end is 4, so 3
// characters remain.
std::string Trim(const std::string& s) {
    const size_t start = s.find_first_not_of(' ');
    const size_t end = s.find_last_not_of(' ');
    return start == std::string::npos ? std::string() : s.substr(start, end - start + 1);
}

// Empty pieces are kept: "a, b," split at "," gives "a", "b" and "", and an empty text gives one
// empty piece. The separator must not be empty, or the search would never move on.
std::vector<std::string> Split(const std::string& text, const std::string& separator) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(separator, start);
        out.push_back(Trim(text.substr(start, at == std::string::npos ? std::string::npos : at - start)));
        if (at == std::string::npos)
            return out;
        start = at + separator.size();
    }
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines = Split(text, "\n");
    // Drops just the one empty piece that a final newline leaves: "a\n\n" still gives "a" and "".
    if (!lines.empty() && lines.back().empty())
        lines.pop_back();
    return lines;
}

// The first line starting with the key and "=" wins: "serial=01" gives "01" for "serial". A
// missing key and an empty value both give an empty string.
std::string Field(const std::string& out, const std::string& key) {
    for (const std::string& line : Lines(out))
        if (line.compare(0, key.size() + 1, key + "=") == 0)
            return line.substr(key.size() + 1);
    return std::string();
}

long IsoTime(const std::string& text) {
    struct tm t = {};
    if (!strptime(text.c_str(), "%Y-%m-%d %H:%M:%SZ", &t))
        return -1;
    // timegm reads the fields as UTC whatever the local zone; "1970-01-02 00:00:00Z" gives 86400.
    return static_cast<long>(timegm(&t));
}

Shown ShownExtension(const std::string& text, const std::string& name, size_t indent) {
    Shown shown;
    // The newline and the exact indent tie the name to the start of a line, so the same word
    // deeper in the text does not match.
    const size_t at = text.find("\n" + std::string(indent, ' ') + name + ":");
    if (at == std::string::npos)
        return shown;
    shown.present = true;
    // `at` is the newline before the name, so the search for the heading's end starts one past it.
    const size_t lineEnd = text.find('\n', at + 1);
    shown.critical = text.substr(at, lineEnd - at).find("critical") != std::string::npos;
    size_t pos = lineEnd + 1;
    const std::string deeper(indent + 1, ' ');
    // Lines indented by at least one blank more than the name belong to the extension; the first
    // shallower line, such as the next extension's name, ends it.
    while (pos < text.size() && text.compare(pos, deeper.size(), deeper) == 0) {
        const size_t end = text.find('\n', pos);
        shown.lines.push_back(Trim(text.substr(pos, end - pos)));
        pos = end + 1;
    }
    return shown;
}

// keyCertSign and cRLSign let one CA issue both certificates and CRLs.
const std::vector<std::string> kCaExtensionLines{
    "basicConstraints = critical,CA:TRUE", "keyUsage = critical,keyCertSign,cRLSign", "subjectKeyIdentifier = hash",
    "authorityKeyIdentifier = keyid:always"};
const std::vector<std::string> kSignerExtensionLines{
    "basicConstraints = critical,CA:FALSE", "keyUsage = critical,digitalSignature,nonRepudiation",
    "subjectKeyIdentifier = hash", "authorityKeyIdentifier = keyid:always"};

tolvane_testing::CertSpec PkiSpec(const std::string& subject, const std::vector<std::string>& extensions,
                                  const std::string& serial, const std::string& start, const std::string& end,
                                  const std::string& digest) {
    tolvane_testing::CertSpec spec;
    spec.subject = subject;
    spec.extensions = extensions;
    spec.serialHex = serial;
    spec.startDate = start;
    spec.endDate = end;
    spec.digest = digest;
    return spec;
}

// Joins number and message, such as "102 pCert=NULL". Only CryptException is turned into text;
// another type passes through to the test.
std::wstring FailureOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const QELCrypt2Lib::CryptException& e) {
        return std::to_wstring(e.GetErrorNumber()) + L" " + e.GetErrorMessage();
    }
    return L"no exception";
}

// Catches the wider base class, so CrlException is covered too. 0 stands for no exception.
int CodeOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const qelstd::QELException& e) {
        return e.GetErrorNumber();
    }
    return 0;
}

// The vector exists before the logger that writes to it, and the logger is in place before the
// level is opened.
CapturedLog::CapturedLog() : m_lines(std::make_shared<std::vector<Line>>()) {
    QELLog::SetLogger(new CapturingLogger(m_lines));
    QELLog::SetLevel(QELLog::LogLevel::All);
}

// Ends with no logger and level None rather than the earlier settings, so captures must not
// overlap: the first one destroyed also silences the other.
CapturedLog::~CapturedLog() {
    QELLog::SetLogger(nullptr);
    QELLog::SetLevel(QELLog::LogLevel::None);
}

long Now() {
    return static_cast<long>(QELCrypt2Lib::CryptUtils::GetCurrentTimeUTC());
}

// Formats in UTC: 0 gives "19700101000000Z".
std::string GeneralizedTime(long time) {
    const time_t t = static_cast<time_t>(time);
    struct tm parts;
    gmtime_r(&t, &parts);
    char text[32];
    strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &parts);
    return text;
}

QELOcsp2Lib::OcspResponse ResponseOf(const std::string& der) {
    QELOcsp2Lib::OcspResponse response;
    response.Decode(U(der), static_cast<unsigned int>(der.size()));
    return response;
}

// Returns null when the request cannot be built, sent or answered. The result is borrowed from
// m_last and stays valid until a later request replaces it.
QELOcsp2Lib::OcspResponse* LoopbackOcspClient::GetOcspResponse(const QELCrypt2Lib::X509Certificate& cert,
                                                               const QELCrypt2Lib::X509Certificate& issuer) {
    // Counted before anything can fail, so failed and throwing requests are included.
    ++requests;
    trustDuringRequest = m_trust;
    if (throwHttp)
        throw QELHttpClientLib::HttpClientException(101, L"test transport down");
    qelssl::Owner<OCSP_REQUEST> request(OCSP_REQUEST_new());
    // A null digest selects SHA-1 for the id's hashes. Once added, the id belongs to the request
    // and is freed with it.
    OCSP_CERTID* id = OCSP_cert_to_id(nullptr, cert.GetX509(), issuer.GetX509());
    if (!request || !id || !OCSP_request_add0_id(request.get(), id))
        return nullptr;
    // A second id under the same issuer makes one request ask about two certificates.
    if (alsoAsk.GetX509())
        OCSP_request_add0_id(request.get(), OCSP_cert_to_id(nullptr, alsoAsk.GetX509(), issuer.GetX509()));
    qelssl::Owner<BIO> connection(BIO_new_connect(("127.0.0.1:" + std::to_string(m_port)).c_str()));
    if (!connection || BIO_do_connect(connection.get()) != 1)
        return nullptr;
    // A responder that stops answering fails the request, not the test run.
    int fd = -1;
    // The socket exists only once connected, so the limits are set here. They bound each single
    // read or write to 10 seconds, not the connect or the whole exchange.
    BIO_get_fd(connection.get(), &fd);
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    qelssl::Owner<OCSP_RESPONSE> answer(OCSP_sendreq_bio(connection.get(), "/", request.get()));
    if (!answer)
        return nullptr;
    // With a null pointer i2d allocates the buffer itself; `owned` releases it on either return,
    // after Decode has read it.
    unsigned char* der = nullptr;
    const int length = i2d_OCSP_RESPONSE(answer.get(), &der);
    qelssl::OpensslBytes owned(der);
    if (length <= 0)
        return nullptr;
    m_last.reset(new QELOcsp2Lib::OcspResponse());
    m_last->Decode(der, static_cast<unsigned int>(length));
    return m_last.get();
}

// The time is ignored. Such a call raises both counters, since GetOcspResponse counts it as well.
QELOcsp2Lib::OcspResponse* LoopbackOcspClient::GetOcspResponseAfterTime(const QELCrypt2Lib::X509Certificate& cert,
                                                                        const QELCrypt2Lib::X509Certificate& issuer,
                                                                        const long&) {
    ++afterTimeRequests;
    return GetOcspResponse(cert, issuer);
}

}  // namespace crypttest
