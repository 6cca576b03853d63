#pragma once
// Helpers of the crypto library's tests.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "QELCrypt2/X509Certificate.h"
#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/X509Crl.h"
#include "QELCrypt2/X509ChainPolicy.h"
#include "QELCrypt2/X509CrlClient.h"
#include "QELOcsp2/OcspResponse.h"
#include "qelstd/QELVector.h"
#include "tolvane_testing/pki/OpensslPki.h"
#include "tolvane_testing/pki/TestPki.h"

namespace crypttest {

using Bytes = qelstd::QELArray<unsigned char>;

// Bytes of a string and back; wide text as UTF-8 and back.
const unsigned char* U(const std::string& s);
std::string S(const Bytes& b);
std::string Narrow(const std::wstring& w);
std::wstring Wide(const std::string& text);

// The current time (seconds since 1970, UTC) and its "YYYYMMDDHHMMSSZ" form
// as the openssl command takes it.
long Now();
std::string GeneralizedTime(long time);
// An OCSP response of DER bytes.
QELOcsp2Lib::OcspResponse ResponseOf(const std::string& der);

// A certificate of a test PKI; a CRL of DER bytes; the DER of a PEM CRL
// file (through `openssl crl`).
QELCrypt2Lib::X509Certificate CertOf(const tolvane_testing::IssuedCert& issued);
QELCrypt2Lib::X509Crl CrlOf(const std::string& der);
std::string CrlDer(const std::string& pemPath);

// A client of the tests: hands out the CRL it holds and counts the calls.
class CountingClient : public QELCrypt2Lib::X509CrlClient {
public:
    explicit CountingClient(QELCrypt2Lib::X509Crl held = QELCrypt2Lib::X509Crl()) : crl(std::move(held)) {}
    QELCrypt2Lib::X509Crl GetCrl(const QELCrypt2Lib::X509Certificate&) override {
        ++getCrl;
        if (throws)
            QELCrypt2Lib::CryptException::Throw(500, L"");
        return crl;
    }
    QELCrypt2Lib::X509Crl GetCrlAfterTime(const QELCrypt2Lib::X509Certificate&, const long& time,
                                          const QELCrypt2Lib::X509Certificate* issuer) override {
        ++afterTime;
        lastTime = time;
        lastIssuer = issuer;
        return crl;
    }

    QELCrypt2Lib::X509Crl crl;
    int getCrl = 0;
    int afterTime = 0;
    long lastTime = 0;
    const QELCrypt2Lib::X509Certificate* lastIssuer = nullptr;
    bool throws = false;
};

// A host OCSP client of the tests: asks a responder on 127.0.0.1 over HTTP
// with OpenSSL's client, keeps what it returns, and records the stores it
// had during a request. `alsoAsk` adds a second certificate to the request.
class LoopbackOcspClient : public QELCrypt2Lib::X509OcspClient {
public:
    explicit LoopbackOcspClient(int port) : m_port(port) {}

    QELOcsp2Lib::OcspResponse* GetOcspResponse(const QELCrypt2Lib::X509Certificate& cert,
                                               const QELCrypt2Lib::X509Certificate& issuer) override;
    QELOcsp2Lib::OcspResponse* GetOcspResponseAfterTime(const QELCrypt2Lib::X509Certificate& cert,
                                                        const QELCrypt2Lib::X509Certificate& issuer,
                                                        const long& time) override;
    void SetTrustStore(QELCrypt2Lib::X509Store* store) override { m_trust = store; }
    QELCrypt2Lib::X509Store* GetTrustStore() const override { return m_trust; }
    void SetExtraStore(QELCrypt2Lib::X509Store* store) override { m_extra = store; }
    QELCrypt2Lib::X509Store* GetExtraStore() const override { return m_extra; }

    QELCrypt2Lib::X509Certificate alsoAsk;
    bool throwHttp = false;
    int requests = 0;
    int afterTimeRequests = 0;
    QELCrypt2Lib::X509Store* trustDuringRequest = nullptr;

private:
    int m_port;
    std::unique_ptr<QELOcsp2Lib::OcspResponse> m_last;
    QELCrypt2Lib::X509Store* m_trust = nullptr;
    QELCrypt2Lib::X509Store* m_extra = nullptr;
};

// Extension lines of RFC 5280-clean CA and signer certificates (critical
// basic constraints and key usage, key identifiers).
extern const std::vector<std::string> kCaExtensionLines;
extern const std::vector<std::string> kSignerExtensionLines;
// A certificate of the signed-data tests' PKIs: valid 2024 to 2044 unless
// given otherwise.
tolvane_testing::CertSpec PkiSpec(const std::string& subject, const std::vector<std::string>& extensions,
                                  const std::string& serial, const std::string& start = "20240101000000Z",
                                  const std::string& end = "20440101000000Z", const std::string& digest = "sha256");

// Text pieces without the blanks around them; lines without the last empty one.
std::string Trim(const std::string& s);
std::vector<std::string> Split(const std::string& text, const std::string& separator);
std::vector<std::string> Lines(const std::string& text);

// ---- what the openssl command shows ------------------------------------------------------

// The text after "<key>=" in the output of the print options of openssl x509
// or crl ("serial=...", "lastUpdate=...").
std::string Field(const std::string& out, const std::string& key);
// Seconds since 1970 of "-dateopt iso_8601" text ("2024-01-01 00:00:00Z"); -1
// for other text.
long IsoTime(const std::string& text);

// One extension of `openssl x509 -text` or `openssl crl -text`: its critical
// flag and value lines (indented deeper than the name, which stands at
// `indent` blanks).
struct Shown {
    bool present = false;
    bool critical = false;
    std::vector<std::string> lines;
};
Shown ShownExtension(const std::string& text, const std::string& name, size_t indent = 12);

// "<number> <message>" of the CryptException that `f` throws, or
// "no exception".
std::wstring FailureOf(const std::function<void()>& f);
// The error number of the library exception (any qelstd::QELException:
// CryptException, OcspException, TspException ...) that `f` throws, 0 when
// it returns.
int CodeOf(const std::function<void()>& f);

// Captures the lines written through the QELLog front end (every level)
// while it lives; the front end has no logger afterwards.
class CapturedLog {
public:
    using Line = std::pair<int, std::string>;  // level, text
    CapturedLog();
    ~CapturedLog();
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    const std::vector<Line>& Lines() const { return *m_lines; }

private:
    std::shared_ptr<std::vector<Line>> m_lines;
};

}  // namespace crypttest
