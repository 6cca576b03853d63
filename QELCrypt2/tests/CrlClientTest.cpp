// CRL clients: the download from a scripted HTTP server on 127.0.0.1
// (status codes, redirects, silence, refused and unanswered ports, bodies
// beyond the size limit, other schemes) in bounded time; the walk over the
// distribution points of certificates made with `openssl ca`; the cache,
// stack and decorators around a counting client; the single-CRL client
// over a request object of the test.
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CryptTestSupport.h"
#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/CryptLogger.h"
#include "QELCrypt2/X509Certificate.h"
#include "QELCrypt2/X509Crl.h"
#include "QELCrypt2/X509CrlClient.h"
#include "QELCrypt2/X509CurlCrlClientOnline.h"
#include "QELCrypt2/X509GetOneCrlClient.h"
#include "QELCrypt2/X509Store.h"
#include "QELGetOneCrl/CrlException.h"
#include "QELGetOneCrl/CrlResponse.h"
#include "QELGetOneCrl/X509Crl.h"
#include "tolvane_testing/pki/HttpServer.h"
#include "tolvane_testing/pki/OpensslCert.h"
#include "tolvane_testing/pki/OpensslPki.h"
#include "tolvane_testing/common/RecordingLogger.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/pki/TestPki.h"

using crypttest::Bytes;
using crypttest::CertOf;
using crypttest::CountingClient;
using crypttest::CrlDer;
using crypttest::FailureOf;
using crypttest::S;
using crypttest::U;
using QELCrypt2Lib::CryptException;
using QELCrypt2Lib::CryptLogger;
using QELCrypt2Lib::X509CacheCrlClient;
using QELCrypt2Lib::X509Certificate;
using QELCrypt2Lib::X509Crl;
using QELCrypt2Lib::X509CrlClient;
using QELCrypt2Lib::X509CrlClientStack;
using QELCrypt2Lib::X509CrlClientTimeLimitless;
using QELCrypt2Lib::X509CrlClientValidator;
using QELCrypt2Lib::X509CurlCrlClientOnline;
using QELCrypt2Lib::X509GetOneCrlClient;
using tolvane_testing::HttpReply;
using tolvane_testing::HttpServer;
using tolvane_testing::IssuedCert;
using tolvane_testing::OpensslOutput;
using tolvane_testing::ReadFile;
using tolvane_testing::TestPki;

namespace {

using Clock = std::chrono::steady_clock;

// A call ended by a client time limit (1 or 2 s here) returns well before this;
// one the limit did not end hangs (a silent server) or takes the 30 s overall
// limit. The margin is for sanitizer runs on a loaded machine.
constexpr double kEndedByLimit = 20.0;

// The steady clock doesn't jump when the system time is set, so a measured span stays true during
// a test.
double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A client with no CRL to give returns an X509Crl without an OpenSSL object inside instead of
// throwing. The tests tell that outcome from an exception, which FailureOf turns into text.
bool IsEmpty(const X509Crl& crl) {
    return crl.GetX509Crl() == nullptr;
}

// A root with two users; a current CRL, an expired one and one without
// nextUpdate; a forger whose root has the same name and another key.
class CryptCrlClients : public ::testing::Test {
protected:
    // Runs once before the first test, so keys, certificates and CRLs are made a single time and
    // shared. Tests add certificates and CRLs of their own to pki, under names that differ from
    // the ones used here, and leave the shared objects unchanged.
    static void SetUpTestSuite() {
        // The scripted server is local; no proxy of the environment applies.
        setenv("no_proxy", "127.0.0.1", 1);
        // Both roots come from the same default arguments. A CRL of forger thus names the issuer
        // that the user certificates expect, and its signature is the one thing that gives it
        // away.
        pki = new TestPki;
        forger = new TestPki;
        user = new IssuedCert(pki->Issue("user", "/CN=user"));
        other = new IssuedCert(pki->Issue("other", "/CN=other"));
        current = new std::string(CrlDer(pki->GenCrl("current", TestPki::CrlOptions())));
        // Valid for one day of January 2024, so nextUpdate has long passed by the time a test
        // runs.
        TestPki::CrlOptions old;
        old.lastUpdate = "20240101000000Z";
        old.nextUpdate = "20240102000000Z";
        expired = new std::string(CrlDer(pki->GenCrl("expired", old)));
        // Clearing the option leaves the field out of the CRL, which is another case than a
        // nextUpdate in the past.
        TestPki::CrlOptions endless;
        endless.nextUpdate.clear();
        noNextUpdate = new std::string(CrlDer(pki->GenCrl("endless", endless)));
        forged = new std::string(CrlDer(forger->GenCrl("forged", TestPki::CrlOptions())));
    }
    static void TearDownTestSuite() {
        // Deleting a null pointer does nothing, so this also works when the set-up stopped halfway
        // and left some of the pointers unset.
        for (std::string* crl : {current, expired, noNextUpdate, forged})
            delete crl;
        delete other;
        delete user;
        delete forger;
        delete pki;
    }
    // Two tests register the table of a RecordingLogger that is a local variable of the test body.
    // Unregistering it after each test keeps that registration from reaching into the next one.
    void TearDown() override { CryptLogger::Initialize(nullptr); }

    // Takes the path of a PEM file, not its text, and returns the DER bytes in a string. Inside
    // the fixture and its tests this member hides the CrlDer brought in from crypttest.
    static std::string CrlDer(const std::string& pem) { return OpensslOutput({"crl", "-in", pem, "-outform", "DER"}); }
    // Takes a pointer because the suite's CRLs are held by pointer. Each call parses the bytes
    // again, so comparisons with Equals are between separately built objects.
    static X509Crl Crl(const std::string* der) { return crypttest::CrlOf(*der); }

    // Warning (3) and error (2) lines of the host logger of `name`.
    static std::vector<std::wstring> LinesOf(const tolvane_testing::RecordingLogger& host, const std::wstring& name,
                                             int level) {
        // The name is given without its "QELCrypt2." prefix and must then match in full, as must
        // the level: asking for 3 doesn't bring the errors of level 2. Lines keep the order in
        // which they were logged, which lets a test check them by index.
        std::vector<std::wstring> lines;
        for (const auto& record : host.Records())
            if (record.logger == L"QELCrypt2." + name && record.level == level)
                lines.push_back(record.text);
        return lines;
    }

    // Static because SetUpTestSuite is static and gtest makes a new fixture object for each test.
    // Pointers, so that the objects are built in the set-up and not during the program's static
    // initialization.
    static TestPki* pki;
    static TestPki* forger;
    static IssuedCert* user;
    static IssuedCert* other;
    static std::string* current;
    static std::string* expired;
    static std::string* noNextUpdate;
    static std::string* forged;
};

TestPki* CryptCrlClients::pki = nullptr;
TestPki* CryptCrlClients::forger = nullptr;
IssuedCert* CryptCrlClients::user = nullptr;
IssuedCert* CryptCrlClients::other = nullptr;
std::string* CryptCrlClients::current = nullptr;
std::string* CryptCrlClients::expired = nullptr;
std::string* CryptCrlClients::noNextUpdate = nullptr;
std::string* CryptCrlClients::forged = nullptr;

// ---- the download ------------------------------------------------------------------------------

// The client with short limits, so that every failure comes within seconds.
std::unique_ptr<X509CurlCrlClientOnline> ShortClient() {
    // The limits are public fields read by later calls, so a test can change them between
    // downloads. The CRLs that the tests serve, the longer PEM form included, have to fit into the
    // 4096 bytes set here.
    std::unique_ptr<X509CurlCrlClientOnline> client(new X509CurlCrlClientOnline);
    client->m_nConnectTimeout = 2;
    client->m_nTimeout = 2;
    client->m_nMaxSize = 4096;
    return client;
}

// Widens byte by byte, which is right for ASCII only; a byte above 0x7F would not become the
// character it stands for. The callers pass plain ASCII addresses.
std::wstring Wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

// Each reply gets its own path and is fetched once. The expected failure is the text of FailureOf,
// the exception's code, a space and its message: 404 and the redirects give 502, a 503 gives 501,
// a time-out 503, and a broken or oversized transfer 500.
TEST_F(CryptCrlClients, DownloadCodesAndLimits) {
    HttpServer server;
    const std::string pem = ReadFile(pki->File("current.crl.pem"));
    struct Case {
        const char* name;
        HttpReply reply;
        std::wstring failure;  // empty: the body arrives
    };
    // Location points to a path that does serve a CRL. A client that followed it would succeed and
    // leave "/ca.crl" among the server's requests, which the loop at the end of the test looks
    // for.
    const HttpReply redirect{301, {{"Location", server.Url("/ca.crl")}}, "", HttpReply::Kind::Answer, true};
    const HttpReply found{302, {{"Location", server.Url("/ca.crl")}}, "", HttpReply::Kind::Answer, true};
    // The limit is inclusive: with m_nMaxSize at 4096 a body of 4096 bytes arrives and one of 4097
    // fails. The last field of a reply set to false leaves out the length, so the client can't
    // refuse in advance and has to notice the excess while the 100000 bytes come in.
    const Case cases[] = {
        {"200 DER", {200, {}, *current}, L""},
        {"200 PEM", {200, {}, pem}, L""},
        {"200 empty", {200, {}, ""}, L""},
        {"200 exactly the limit", {200, {}, std::string(4096, 'x')}, L""},
        {"200 beyond the limit", {200, {}, std::string(4097, 'x')}, L"500 "},
        {"200 beyond the limit, no length",
         {200, {}, std::string(100000, 'x'), HttpReply::Kind::Answer, false},
         L"500 "},
        {"404", {404, {}, "not here"}, L"502 "},
        {"503", {503, {}, "busy"}, L"501 "},
        {"301", redirect, L"502 "},
        {"302", found, L"502 "},
        {"silent", {200, {}, "", HttpReply::Kind::Silent}, L"503 "},
        {"closed", {200, {}, "", HttpReply::Kind::Close}, L"500 "},
    };
    server.Route("/ca.crl", {200, {}, *current});
    const auto client = ShortClient();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The increment happens here and the route below uses the same number, so the first case
        // is served at "/case1". The route must stand before the client asks for it.
        const std::string url = server.Url("/case" + std::to_string(++n));
        server.Route("/case" + std::to_string(n), c.reply);
        Bytes body;
        const auto start = Clock::now();
        EXPECT_EQ(c.failure.empty() ? L"no exception" : c.failure,
                  FailureOf([&] { client->GetCrlEncoded(Wide(url).c_str(), body); }));
        EXPECT_LT(SecondsSince(start), kEndedByLimit);
        // After a failure the output stays empty, even where the server did send bytes, such as
        // the text of the 404 or the start of an oversized body. A caller can't mistake an error
        // page for a CRL.
        EXPECT_EQ(c.failure.empty() ? c.reply.body : "", S(body));
    }
    // Redirects are not followed.
    for (const std::string& requested : server.Requests())
        EXPECT_NE("/ca.crl", requested);
}

TEST_F(CryptCrlClients, DownloadRefusesOtherSchemesAndUnreachablePorts) {
    const auto client = ShortClient();
    Bytes body;
    // A port that refuses at once gives the general code 500, while the port further down that
    // doesn't answer gives the time-out code 503.
    const tolvane_testing::RefusingPort refusing;
    EXPECT_EQ(L"500 ", FailureOf([&] {
                  client->GetCrlEncoded(Wide("http://127.0.0.1:" + std::to_string(refusing.Port()) + "/ca.crl").c_str(),
                                        body);
              }));
    // Nobody accepts the connection: the connect time-out ends it.
    const tolvane_testing::UnansweredPort unanswered;
    // The two limits are set far apart to show which one ends the call. The overall limit of 30 s
    // lies above the 20 s allowed below, so a return in time can only come from the connect limit
    // of 1 s.
    client->m_nConnectTimeout = 1;
    client->m_nTimeout = 30;
    const auto start = Clock::now();
    EXPECT_EQ(L"503 ", FailureOf([&] {
                  client->GetCrlEncoded(
                      Wide("http://127.0.0.1:" + std::to_string(unanswered.Port()) + "/ca.crl").c_str(), body);
              }));
    EXPECT_LT(SecondsSince(start), kEndedByLimit);

    // The https and ftp addresses use the port of a running server with a valid route, so the
    // refusal can't be put down to an unreachable host. The file address would fill the body if
    // libcurl were allowed to open it. That no request was recorded shows that the scheme is
    // refused before any HTTP is spoken.
    HttpServer server;
    server.Route("/ca.crl", {200, {}, *current});
    const std::string port = std::to_string(server.Port());
    for (const std::string& url : {"https://127.0.0.1:" + port + "/ca.crl", "ftp://127.0.0.1:" + port + "/ca.crl",
                                   std::string("file:///etc/hostname")}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(L"500 ", FailureOf([&] { client->GetCrlEncoded(Wide(url).c_str(), body); }));
        EXPECT_TRUE(body.IsEmpty());
    }
    EXPECT_TRUE(server.Requests().empty());
}

TEST_F(CryptCrlClients, DownloadSettingsAndArguments) {
    // Pins the defaults that a host gets without setting anything: 5 s to connect, 60 s overall
    // and 134217728 bytes at most.
    X509CurlCrlClientOnline client;
    EXPECT_EQ(5, client.m_nConnectTimeout);
    EXPECT_EQ(60, client.m_nTimeout);
    EXPECT_EQ(128L * 1024 * 1024, client.m_nMaxSize);
    Bytes body;
    EXPECT_EQ(L"102 ", FailureOf([&] { client.GetCrlEncoded(L"", body); }));
    EXPECT_EQ(L"102 ", FailureOf([&] { client.GetCrlEncoded(nullptr, body); }));
    // The settings stay on the client, so the steps build on each other: the proxy switched on
    // without an address is a missing argument (102), and the address set next is turned down with
    // 180.
    client.m_bUseProxy = true;
    EXPECT_EQ(L"102 ", FailureOf([&] { client.GetCrlEncoded(L"http://127.0.0.1/", body); }));
    client.m_strProxyAddress = L"http://proxy.example:3128";
    EXPECT_EQ(L"180 ", FailureOf([&] { client.GetCrlEncoded(L"http://127.0.0.1/", body); }));
    // libcurl treats a return value other than the number of bytes offered as a write error and
    // aborts the transfer. Without a target to write to, 0 instead of 4 therefore ends the
    // download.
    char data[4] = {};
    EXPECT_EQ(0u, X509CurlCrlClientOnline::write_callback(data, 1, 4, nullptr));
}

TEST_F(CryptCrlClients, CrlOfAnAddress) {
    // GetCrl for an address is milder than GetCrlEncoded: an empty body or a path without a route
    // gives an empty CRL and no exception. A body that arrives but can't be read as DER still
    // throws 109.
    HttpServer server;
    server.Route("/der", {200, {}, *current});
    server.Route("/pem", {200, {}, ReadFile(pki->File("current.crl.pem"))});
    server.Route("/empty", {200, {}, ""});
    const auto client = ShortClient();
    EXPECT_TRUE(client->GetCrl(Wide(server.Url("/der")).c_str()).Equals(Crl(current)));
    // A CRL distribution point serves DER (RFC 5280, 4.2.1.13).
    EXPECT_EQ(L"109 ", FailureOf([&] { client->GetCrl(Wide(server.Url("/pem")).c_str()); }));
    EXPECT_TRUE(IsEmpty(client->GetCrl(Wide(server.Url("/empty")).c_str())));
    EXPECT_TRUE(IsEmpty(client->GetCrl(Wide(server.Url("/missing")).c_str())));
}

// ---- the distribution-point walk ------------------------------------------------------------

TEST_F(CryptCrlClients, DistributionPointWalk) {
    // Checks the order and the end of the walk: points are tried as they stand in the certificate,
    // those without a usable http address are passed over without a request, and the first CRL
    // ends the search.
    HttpServer server;
    server.Route("/walk.crl", {200, {}, *current});
    server.Route("/busy.crl", {503, {}, "busy"});
    server.Route("/junk1.crl", {200, {}, "junk"});
    server.Route("/junk2.crl", {200, {}, "more junk"});
    const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
    struct Case {
        const char* name;
        std::vector<std::string> extension;  // lines of the certificate's extension section
        std::vector<std::string> requests;   // what the server is asked, in order
        bool crl;                            // GetCrl(cert) gives the CRL
        std::wstring walkFailure;            // what GetCrlFromCertificate throws
    };
    // GetCrl and GetCrlFromCertificate differ when nothing is found. Failed downloads are no
    // exception in either; bodies that are no CRL, or an extension that can't be decoded, throw
    // from GetCrlFromCertificate while GetCrl returns an empty CRL. In the capitals case substr(5)
    // cuts off "http:", so only the scheme's spelling changes, and the match is case-sensitive. In
    // "\xc3x" the x isn't a hex digit and so ends the escape.
    const Case cases[] = {
        {"ldap first, then http, in one point",
         {"crlDistributionPoints = dp_ldap", "[dp_ldap]",
          "fullname = URI:ldap://ldap.example/cn=ca,URI:" + base + "/walk.crl"},
         {"/walk.crl"},
         true,
         L"no exception"},
        {"a relative name, an ldap point, then http",
         {"crlDistributionPoints = dp_rel, URI:ldap://ldap.example/cn=ca, URI:" + base + "/walk.crl", "[dp_rel]",
          "relativename = rdn", "[rdn]", "CN = Relative"},
         {"/walk.crl"},
         true,
         L"no exception"},
        {"addresses that are no URI text: a byte beyond ASCII, a space",
         {"crlDistributionPoints = URI:" + base + "/walk\xc3x.crl, URI:" + base + "/wa lk.crl, URI:" + base +
          "/walk.crl"},
         {"/walk.crl"},
         true,
         L"no exception"},
        {"https only", {"crlDistributionPoints = URI:https://127.0.0.1/walk.crl"}, {}, false, L"no exception"},
        {"scheme in capitals",
         {"crlDistributionPoints = URI:HTTP:" + base.substr(5) + "/walk.crl"},
         {},
         false,
         L"no exception"},
        {"first busy, second gives the CRL",
         {"crlDistributionPoints = URI:" + base + "/busy.crl, URI:" + base + "/walk.crl"},
         {"/busy.crl", "/walk.crl"},
         true,
         L"no exception"},
        {"both fail",
         {"crlDistributionPoints = URI:" + base + "/busy.crl, URI:" + base + "/missing.crl"},
         {"/busy.crl", "/missing.crl"},
         false,
         L"no exception"},
        {"both bodies no CRL",
         {"crlDistributionPoints = URI:" + base + "/junk1.crl, URI:" + base + "/junk2.crl"},
         {"/junk1.crl", "/junk2.crl"},
         false,
         L"109 "},
        {"no distribution points", {}, {}, false, L"no exception"},
        {"undecodable", {"crlDistributionPoints = DER:04:03:01:02:03"}, {}, false, L"101 pCrldp=NULL"},
    };
    const auto client = ShortClient();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const X509Certificate cert = CertOf(pki->Issue("walk" + std::to_string(++n), "/CN=walk", c.extension));
        // The server's list grows over all cases, so only the entries added after this count
        // belong to the current one.
        const size_t before = server.Requests().size();
        const X509Crl crl = client->GetCrl(cert);
        EXPECT_EQ(c.crl, !IsEmpty(crl));
        if (c.crl) {
            EXPECT_TRUE(crl.Equals(Crl(current)));
        }
        // Copied before GetCrlFromCertificate is called below, because that walks the same points
        // again and adds the same requests a second time.
        const std::vector<std::string> all = server.Requests();
        EXPECT_EQ(c.requests, std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()));
        EXPECT_EQ(c.walkFailure, FailureOf([&] { client->GetCrlFromCertificate(cert.GetX509()); }));
    }
    // An empty certificate and a null pointer are errors of the caller and do throw, unlike a
    // certificate that has no distribution points.
    EXPECT_EQ(L"102 cert.GetX509()=NULL", FailureOf([&] { client->GetCrl(X509Certificate()); }));
    EXPECT_EQ(L"102 pCert=NULL", FailureOf([&] { client->GetCrlFromCertificate(nullptr); }));
    EXPECT_EQ(L"102 ", FailureOf([&] { client->GetCrldpUrl(nullptr); }));
}

TEST_F(CryptCrlClients, OnlineAfterTimeDropsOlderCrls) {
    HttpServer server;
    server.Route("/walk.crl", {200, {}, *current});
    const X509Certificate cert =
        CertOf(pki->Issue("aftertime", "/CN=aftertime", {"crlDistributionPoints = URI:" + server.Url("/walk.crl")}));
    const auto client = ShortClient();
    // The time asked for is compared with thisUpdate, and equality is enough: a CRL issued exactly
    // then is returned, while one second later it counts as too old. The issuer may be null here.
    const long thisUpdate = Crl(current).GetThisUpdate();
    EXPECT_FALSE(IsEmpty(client->GetCrlAfterTime(cert, thisUpdate, nullptr)));
    EXPECT_TRUE(IsEmpty(client->GetCrlAfterTime(cert, thisUpdate + 1, nullptr)));
}

// ---- the cache --------------------------------------------------------------------------------

TEST_F(CryptCrlClients, CacheAsksItsInnerClientOncePerIssuer) {
    // A cache without an inner client answers with an empty CRL; it doesn't throw as the
    // decorators do.
    X509CacheCrlClient cache;
    const X509Certificate cert = CertOf(*user);
    EXPECT_TRUE(IsEmpty(cache.GetCrl(cert)));
    EXPECT_TRUE(IsEmpty(cache.GetCrlAfterTime(cert, 0, nullptr)));
    CountingClient inner(Crl(current));
    // The cache gets the address of a local object, so it must not delete its inner client.
    cache._crlClient = &inner;
    EXPECT_TRUE(cache.GetCrl(cert).Equals(Crl(current)));
    EXPECT_TRUE(cache.GetCrl(CertOf(*other)).Equals(Crl(current)));  // the same issuer
    EXPECT_EQ(1, inner.getCrl);
    // The requested time is checked against the stored CRL. One that is too old gives an empty
    // result without another fetch, so the count stays at 1, and the inner client's
    // GetCrlAfterTime isn't used at all.
    const long thisUpdate = Crl(current).GetThisUpdate();
    EXPECT_FALSE(IsEmpty(cache.GetCrlAfterTime(cert, thisUpdate, nullptr)));
    EXPECT_TRUE(IsEmpty(cache.GetCrlAfterTime(cert, thisUpdate + 1, nullptr)));
    EXPECT_EQ(1, inner.getCrl);
    EXPECT_EQ(0, inner.afterTime);
    EXPECT_EQ(cache.GetCrlInternal(cert), cache.GetCrlInternal(cert));
}

TEST_F(CryptCrlClients, CacheFetchesAgainOnceNextUpdateHasPassed) {
    // Both CRLs are handed to the caller, yet neither can answer a second lookup: one is past its
    // nextUpdate, the other doesn't say how long it holds. Two lookups therefore mean two calls of
    // the inner client.
    for (std::string* der : {expired, noNextUpdate}) {
        X509CacheCrlClient cache;
        CountingClient inner(Crl(der));
        cache._crlClient = &inner;
        EXPECT_TRUE(cache.GetCrl(CertOf(*user)).Equals(Crl(der)));
        EXPECT_TRUE(cache.GetCrl(CertOf(*user)).Equals(Crl(der)));
        EXPECT_EQ(2, inner.getCrl);
    }
}

TEST_F(CryptCrlClients, CacheKeepsOnlyCrlsThatVerifyUnderTheirIssuer) {
    tolvane_testing::RecordingLogger host;
    CryptLogger::Initialize(&host.Table());
    const X509Certificate cert = CertOf(*user);
    // The store holds the genuine root, whose name matches the forged CRL's issuer but whose key
    // doesn't verify its signature.
    QELCrypt2Lib::X509MemoryStore issuers(ReadFile(pki->Root().pemPath).c_str());
    {
        X509CacheCrlClient cache;
        cache.SetIssuerStore(&issuers);
        CountingClient forgery(Crl(forged));
        cache._crlClient = &forgery;
        EXPECT_TRUE(IsEmpty(cache.GetCrl(cert)));
        EXPECT_TRUE(IsEmpty(cache.GetCrl(cert)));
        EXPECT_EQ(2, forgery.getCrl);  // never cached
        EXPECT_EQ(2u, LinesOf(host, L"X509CacheCrlClient", 3).size());
        // The same cache goes on with another inner client. The rejected CRLs have left nothing
        // behind, so the genuine one is fetched once and the second lookup is served from the
        // cache.
        CountingClient genuine(Crl(current));
        cache._crlClient = &genuine;
        EXPECT_FALSE(IsEmpty(cache.GetCrl(cert)));
        EXPECT_FALSE(IsEmpty(cache.GetCrl(cert)));
        EXPECT_EQ(1, genuine.getCrl);
    }
    // Without an issuer at hand a CRL is kept unverified, and checked once a
    // lookup brings its issuer.
    X509CacheCrlClient blind;
    // This cache has no issuer store, and GetCrl passes no issuer, so the forged CRL is returned
    // and kept: two lookups, one fetch.
    CountingClient forgery(Crl(forged));
    blind._crlClient = &forgery;
    EXPECT_FALSE(IsEmpty(blind.GetCrl(cert)));
    EXPECT_FALSE(IsEmpty(blind.GetCrl(cert)));
    EXPECT_EQ(1, forgery.getCrl);
    const X509Certificate root = CertOf(pki->Root());
    // Now the issuer is known. The stored CRL fails the check and is dropped, a new one is
    // fetched, which makes the count 2, and as that is forged too the result is empty.
    EXPECT_TRUE(IsEmpty(blind.GetCrlAfterTime(cert, 0, &root)));
    EXPECT_EQ(2, forgery.getCrl);
    // The genuine CRL verifies under the issuer given.
    CountingClient genuine(Crl(current));
    blind._crlClient = &genuine;
    EXPECT_FALSE(IsEmpty(blind.GetCrlAfterTime(cert, 0, &root)));
    EXPECT_FALSE(IsEmpty(blind.GetCrlAfterTime(cert, 0, &root)));
    EXPECT_EQ(1, genuine.getCrl);
}

// ---- stack and decorators --------------------------------------------------------------------

TEST_F(CryptCrlClients, StackAsksInOrderUntilOneHasACrl) {
    // An empty stack gives an empty CRL. The null object check at the end of the test is separate:
    // a certificate without content throws, whatever the clients hold.
    X509CrlClientStack stack;
    const X509Certificate cert = CertOf(*user);
    EXPECT_TRUE(IsEmpty(stack.GetCrl(cert)));
    CountingClient first;
    CountingClient second(Crl(current));
    stack.AddClient(&first);
    stack.AddClient(&second);
    // Adding a client that is already in the stack changes nothing, so the size stays 2 and first
    // isn't asked twice in one lookup.
    stack.AddClient(&first);
    EXPECT_EQ(2u, stack.GetClients().size());
    EXPECT_TRUE(stack.GetCrl(cert).Equals(Crl(current)));
    EXPECT_EQ(1, first.getCrl);
    EXPECT_EQ(1, second.getCrl);
    // The stack passes on the first CRL it gets, even an expired one; judging it is left to the
    // clients and decorators. The second client isn't asked any more, so its count stays at 1.
    first.crl = Crl(expired);
    EXPECT_TRUE(stack.GetCrl(cert).Equals(Crl(expired)));
    EXPECT_EQ(1, second.getCrl);
    const X509Certificate root = CertOf(pki->Root());
    EXPECT_FALSE(IsEmpty(stack.GetCrlAfterTime(cert, 1234, &root)));
    EXPECT_EQ(1234, first.lastTime);
    EXPECT_EQ(&root, first.lastIssuer);
    EXPECT_EQ(0, second.afterTime);
    // Only an empty answer moves the search on. An exception leaves the stack at once, although
    // the second client has a CRL to give.
    first.throws = true;
    EXPECT_EQ(L"500 ", FailureOf([&] { stack.GetCrl(cert); }));
    EXPECT_EQ(L"102 cert.GetX509()=NULL", FailureOf([&] { stack.GetCrl(X509Certificate()); }));
    EXPECT_EQ(L"102 cert.GetX509()=NULL", FailureOf([&] { stack.GetCrlAfterTime(X509Certificate(), 0, nullptr); }));
}

TEST_F(CryptCrlClients, TimeLimitlessAsksForTheCurrentCrl) {
    // An hour after thisUpdate, a client that compares times would find this CRL too old. The
    // decorator turns the call into a plain GetCrl, which drops both the time and the issuer, as
    // the two counters show.
    CountingClient inner(Crl(current));
    X509CrlClientTimeLimitless limitless(&inner);
    const X509Certificate root = CertOf(pki->Root());
    const long later = Crl(current).GetThisUpdate() + 3600;
    EXPECT_FALSE(IsEmpty(limitless.GetCrlAfterTime(CertOf(*user), later, &root)));
    EXPECT_EQ(1, inner.getCrl);
    EXPECT_EQ(0, inner.afterTime);
    // A decorator can be built without an inner client; the missing client is reported when a CRL
    // is asked for.
    X509CrlClientTimeLimitless none(nullptr);
    EXPECT_EQ(L"102 _crlClient=NULL", FailureOf([&] { none.GetCrl(CertOf(*user)); }));
    EXPECT_EQ(L"102 _crlClient=NULL", FailureOf([&] { none.GetCrlAfterTime(CertOf(*user), 0, nullptr); }));
}

TEST_F(CryptCrlClients, ValidatorKeepsCrlsIssuedWithinTheValidity) {
    tolvane_testing::TempDir dir;
    // One key serves all certificates of this test, since they need to differ in their validity
    // dates alone.
    const std::string key = tolvane_testing::MakeKey(dir.Path(), "k", "ec");
    const auto certWithValidity = [&](const char* stem, const char* from, const char* to) {
        tolvane_testing::CertSpec spec;
        spec.subject = std::string("/CN=") + stem;
        spec.startDate = from;
        spec.endDate = to;
        const tolvane_testing::OpensslCert made = tolvane_testing::IssueCert(dir.Path(), stem, key, spec);
        return X509Certificate(U(made.der), static_cast<long>(made.der.size()));
    };
    // The certificates are made apart from the suite's PKI and the CRL is still kept for some of
    // them: the validator compares dates and leaves issuer and signature to others. The CRL's
    // thisUpdate, midnight of 1 January 2025, has to lie between notBefore and notAfter, both ends
    // included, so the cases sit on each end and one second outside it.
    TestPki::CrlOptions at2025;
    at2025.lastUpdate = "20250101000000Z";
    at2025.nextUpdate = "20250102000000Z";
    const X509Crl crl = crypttest::CrlOf(CrlDer(pki->GenCrl("at2025", at2025)));
    CountingClient inner(crl);
    X509CrlClientValidator validator(&inner);
    struct Case {
        const char* stem;
        const char* notBefore;
        const char* notAfter;
        bool kept;
    };
    const Case cases[] = {
        {"issued-a-second-before", "20250101000001Z", "20260101000000Z", false},
        {"issued-at-not-before", "20250101000000Z", "20260101000000Z", true},
        {"issued-at-not-after", "20240101000000Z", "20250101000000Z", true},
        {"issued-a-second-after", "20240101000000Z", "20241231235959Z", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stem);
        const X509Certificate cert = certWithValidity(c.stem, c.notBefore, c.notAfter);
        EXPECT_EQ(c.kept, !IsEmpty(validator.GetCrl(cert)));
        EXPECT_EQ(c.kept, !IsEmpty(validator.GetCrlAfterTime(cert, 0, nullptr)));
        // An empty CRL passes through as empty, so a decorated client that finds nothing causes no
        // exception here.
        EXPECT_TRUE(IsEmpty(validator.CheckCrlTimeValidation(X509Crl(), cert)));
    }
    X509CrlClientValidator none(nullptr);
    EXPECT_EQ(L"102 _crlClient=NULL", FailureOf([&] { none.GetCrl(CertOf(*user)); }));
}

TEST_F(CryptCrlClients, ComposedClientsDownloadOnceAndFallBackToTheService) {
    // The server comes first because its port goes into the certificate's distribution point; the
    // CRL behind that address is made and routed afterwards.
    HttpServer server;
    const X509Certificate cert =
        CertOf(pki->Issue("composed", "/CN=composed", {"crlDistributionPoints = URI:" + server.Url("/ca.crl")}));
    // Issued after the certificate, as the validator wants it.
    const std::string fresh = CrlDer(pki->GenCrl("composed", TestPki::CrlOptions()));
    server.Route("/ca.crl", {200, {}, fresh});
    const X509Certificate root = CertOf(pki->Root());
    QELCrypt2Lib::X509MemoryStore issuers(ReadFile(pki->Root().pemPath).c_str());
    // Calls run from the stack through the validator, the time-limitless decorator and the cache
    // to the download. Each object holds the address of the one below it, so all of them must stay
    // alive while the stack is in use.
    const auto download = ShortClient();
    X509CacheCrlClient cache;
    cache._crlClient = download.get();
    // The root passed to the stack doesn't reach the cache, because the time-limitless decorator
    // asks it with GetCrl, which takes no issuer. The store is what lets the cache check the
    // signature.
    cache.SetIssuerStore(&issuers);
    X509CrlClientTimeLimitless limitless(&cache);
    X509CrlClientValidator validator(&limitless);
    // Holds a different CRL from the one the server gives, so the results show which client
    // answered.
    CountingClient service(Crl(expired));
    X509CrlClientStack stack;
    stack.AddClient(&validator);
    stack.AddClient(&service);

    // The first lookup downloads and the second is served by the cache, hence a single request at
    // the server. As the validator's branch has a CRL both times, the service isn't asked.
    EXPECT_TRUE(stack.GetCrlAfterTime(cert, 0, &root).Equals(Crl(&fresh)));
    EXPECT_TRUE(stack.GetCrlAfterTime(cert, 0, &root).Equals(Crl(&fresh)));
    EXPECT_EQ(std::vector<std::string>{"/ca.crl"}, server.Requests());
    EXPECT_EQ(0, service.afterTime);
    // A certificate of another CA without distribution points: the service
    // is asked next.
    TestPki elsewhere("/CN=Elsewhere Root");
    // Without distribution points the download finds nothing, and that empty answer travels up
    // through cache and decorators to the stack, which then turns to the service.
    const X509Certificate stranger = CertOf(elsewhere.Issue("stranger", "/CN=stranger"));
    const X509Certificate strangerRoot = CertOf(elsewhere.Root());
    EXPECT_TRUE(stack.GetCrlAfterTime(stranger, 0, &strangerRoot).Equals(Crl(expired)));
    EXPECT_EQ(1, service.afterTime);
}

// ---- the single-CRL service -----------------------------------------------------------------

// The host's request: records what the client wrote, answers as set up.
class TestRequest : public QELCrypt2Lib::GetOneCrlRequest {
public:
    // Time and issuer name are noted before anything can throw, so sent counts the failed requests
    // as well. Error code and CRL are set independently, which allows a response that reports an
    // error and still carries a CRL.
    void SendRequest(QELGetOneCrlLib::CrlResponse& response) override {
        ++sent;
        sentTime = m_tTime;
        sentName = m_strIssuerName;
        if (throwCrl)
            QELGetOneCrlLib::CrlException::Throw(120, L"service down");
        if (throwCrypt)
            CryptException::Throw(500, L"");
        response.m_nErrorCode = errorCode;
        response.m_sMessage = message;
        if (!crlDer.empty()) {
            const QELGetOneCrlLib::X509Crl crl(U(crlDer), static_cast<long>(crlDer.size()));
            response.SetCrl(&crl);
        }
    }

    int sent = 0;
    long sentTime = 0;
    std::string sentName;
    // 0 stands for a good response; with another value the client logs a warning together with the
    // message.
    int errorCode = 0;
    std::wstring message;
    std::string crlDer;
    // The two switches throw the exception types of two libraries, CrlException and
    // CryptException; the client has to catch both.
    bool throwCrl = false;
    bool throwCrypt = false;
};

TEST_F(CryptCrlClients, SingleCrlServiceRequests) {
    tolvane_testing::RecordingLogger host;
    CryptLogger::Initialize(&host.Table());
    X509GetOneCrlClient service;
    const X509Certificate cert = CertOf(*user);
    const X509Certificate root = CertOf(pki->Root());
    TestRequest request;
    request.crlDer = *current;
    // The request is registered under the thumbprint in capitals and looked up in the form
    // GetSHA1HashHex gives, so the match must ignore case. The cast to unsigned char is needed
    // because toupper is undefined for negative values.
    std::string upper = root.GetSHA1HashHex();
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    service.m_Requests.emplace_back(upper, &request);
    EXPECT_TRUE(service.HasRequest(root.GetSHA1HashHex()));

    // Requests are chosen by the issuer's thumbprint, and GetCrl has no issuer to go by. It gives
    // an empty CRL and a warning, and nothing is sent.
    EXPECT_TRUE(IsEmpty(service.GetCrl(cert)));
    EXPECT_EQ(0, request.sent);
    EXPECT_TRUE(service.GetCrlAfterTime(cert, 1700000000, &root).Equals(Crl(current)));
    EXPECT_EQ(1700000000, request.sentTime);
    // The issuer's name as DER in Base64, as openssl decodes it.
    tolvane_testing::TempDir dir;
    // With -A openssl reads the Base64 as a single line, however long the name is.
    tolvane_testing::WriteFile(dir.File("name.b64"), request.sentName + "\n");
    const std::string name = OpensslOutput({"base64", "-d", "-A", "-in", dir.File("name.b64")});
    // With a null pointer i2d_X509_NAME allocates the buffer itself and the caller has to free it,
    // which owned does even if the comparison below fails.
    unsigned char* subject = nullptr;
    const int length = i2d_X509_NAME(X509_get_subject_name(root.GetX509()), &subject);
    const qelssl::OpensslBytes owned(subject);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(subject), static_cast<size_t>(length)), name);
    // Time 0 leaves the time of the previous request.
    EXPECT_FALSE(IsEmpty(service.GetCrlAfterTime(cert, 0, &root)));
    EXPECT_EQ(1700000000, request.sentTime);

    // From here the request is varied step by step. An error code alone doesn't discard the CRL, a
    // response without one gives an empty result, and both exceptions are caught and logged, so
    // none reaches the caller. With the two successful lookups above that makes six requests sent.
    request.errorCode = 7;
    request.message = L"stale";
    EXPECT_FALSE(IsEmpty(service.GetCrlAfterTime(cert, 0, &root)));
    request.errorCode = 0;
    request.crlDer.clear();
    EXPECT_TRUE(IsEmpty(service.GetCrlAfterTime(cert, 0, &root)));
    request.crlDer = *current;
    request.throwCrl = true;
    EXPECT_TRUE(IsEmpty(service.GetCrlAfterTime(cert, 0, &root)));
    request.throwCrl = false;
    request.throwCrypt = true;
    EXPECT_TRUE(IsEmpty(service.GetCrlAfterTime(cert, 0, &root)));
    EXPECT_EQ(6, request.sent);

    EXPECT_TRUE(IsEmpty(service.GetCrlAfterTime(cert, 0, nullptr)));
    EXPECT_TRUE(IsEmpty(service.GetCrlAfterTime(root, 0, &cert)));  // no request for that issuer
    const X509Certificate otherIssuer = CertOf(*other);
    // An entry whose request is null counts as not set, the same as no entry for the issuer. It
    // stands at the front of the list, so the lookup meets it before the usable one.
    service.m_Requests.emplace(service.m_Requests.begin(), otherIssuer.GetSHA1HashHex(), nullptr);
    EXPECT_TRUE(IsEmpty(service.GetCrlAfterTime(cert, 0, &otherIssuer)));
    EXPECT_EQ(6, request.sent);

    // The five warnings come from GetCrl, the response with code 7, the null issuer, the issuer
    // without an entry and the entry without a request. The response with code 0 and no CRL adds
    // none.
    const std::vector<std::wstring> warnings = LinesOf(host, L"X509GetOneCrlClient", 3);
    ASSERT_EQ(5u, warnings.size());
    EXPECT_EQ(L"GetCrl: Cannot get CRL, not implemented", warnings[0]);
    EXPECT_EQ(L"GetCrlAfterTime: Bad CRL response (Error code=7, Message=stale)", warnings[1]);
    EXPECT_EQ(L"GetCrlAfterTime: issuerCert is null", warnings[2]);
    // Comparing the position with 0 tests for a prefix, as details of the issuer certificate
    // follow in the line.
    EXPECT_EQ(0u, warnings[3].find(L"GetCrlAfterTime: GetOneCrl parameters not set. IssuerCert:"));
    // The exceptions are logged as errors, not warnings, in the order in which the request threw
    // them; further text follows the part compared here.
    const std::vector<std::wstring> errors = LinesOf(host, L"X509GetOneCrlClient", 2);
    ASSERT_EQ(2u, errors.size());
    EXPECT_EQ(0u, errors[0].find(L"GetCrlAfterTime: QELGETONECRL_NAMESPACE::CrlException caught (Error code=120, "
                                 L"Message=service down"));
    EXPECT_EQ(0u, errors[1].find(L"GetCrlAfterTime: CryptException caught (Error code=500"));
}

}  // namespace
