// libcurl is loaded when the first CRL download starts: libTolvane.so does
// not name it among the libraries it needs (readelf as the oracle); a process
// that starts the library and never downloads has no libcurl mapped, one
// that downloads has (the kernel's /proc/self/maps as the oracle); without
// libcurl the download fails with the client's code 101 and a text naming
// libcurl. The process checks run in fresh child processes of this binary,
// so that nothing earlier in the test process has loaded libcurl.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CryptTestSupport.h"
#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/CryptLogger.h"
#include "QELCrypt2/QELCrypt2.h"
#include "QELCrypt2/X509Crl.h"
#include "QELCrypt2/X509CurlCrlClientOnline.h"
#include "QELGetOneCrl/QELGetOneCrl.h"
#include "tolvane_testing/pki/HttpServer.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/RecordingLogger.h"
#include "tolvane_testing/common/Requirements.h"

using crypttest::Bytes;
using crypttest::Narrow;
using crypttest::S;
using crypttest::Wide;
using QELCrypt2Lib::CryptException;
using QELCrypt2Lib::X509CurlCrlClientOnline;

namespace {

using tolvane_testing::Needed;
[[maybe_unused]] const bool kNeeds = tolvane_testing::RequireBeforeTests(
    {Needed{Needed::Program, "readelf", "binutils"}, Needed{Needed::Program, "env", "coreutils"}});

// A path that no libcurl is at.
const char kMissing[] = "/nonexistent/tolvane-test/libcurl.so.4";

// The mapped files of this process whose name holds `part`.
std::vector<std::string> Mapped(const std::string& part) {
    std::ifstream maps("/proc/self/maps");
    std::vector<std::string> found;
    for (std::string line; std::getline(maps, line);) {
        const size_t slash = line.find('/');
        if (slash != std::string::npos && line.find(part, slash) != std::string::npos)
            found.push_back(line.substr(slash));
    }
    return found;
}

bool LibcurlMapped() {
    return !Mapped("/libcurl").empty();
}

std::string Self() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// Runs one disabled test of this binary in a child process through env(1),
// with the environment given added; the child's GoogleTest report must not
// replace this process's.
tolvane_testing::ProcessResult RunChild(const std::string& test, const std::vector<std::string>& environment) {
    std::vector<std::string> argv = {"env", "-u", "GTEST_OUTPUT", "no_proxy=127.0.0.1"};
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.insert(argv.end(),
                {Self(), "--gtest_filter=CurlLoadingChild.DISABLED_" + test, "--gtest_also_run_disabled_tests"});
    return tolvane_testing::Run(argv);
}

void ExpectChildPassed(const tolvane_testing::ProcessResult& child) {
    EXPECT_EQ(0, child.exitCode) << child.out << child.err;
    EXPECT_NE(std::string::npos, child.out.find("[  PASSED  ] 1 test.")) << child.out;
}

}  // namespace

TEST(CurlLoading, TheLibraryDoesNotNeedLibcurl) {
    Dl_info info{};
    ASSERT_NE(0, dladdr(reinterpret_cast<void*>(&QELCrypt2_Initialize), &info));
    ASSERT_NE(nullptr, info.dli_fname);
    const auto dynamic = tolvane_testing::Run({"readelf", "--dynamic", "--wide", info.dli_fname});
    ASSERT_EQ(0, dynamic.exitCode) << dynamic.err;
    std::istringstream lines(dynamic.out);
    std::vector<std::string> needed;
    for (std::string line; std::getline(lines, line);)
        if (line.find("(NEEDED)") != std::string::npos)
            needed.push_back(line.substr(line.find('[')));
    EXPECT_NE(std::find(needed.begin(), needed.end(), "[libcrypto.so.3]"), needed.end()) << dynamic.out;
    for (const std::string& library : needed)
        EXPECT_EQ(std::string::npos, library.find("curl")) << library;
}

TEST(CurlLoading, OnlyADownloadLoadsLibcurl) {
    ExpectChildPassed(RunChild("OnlyADownloadLoadsLibcurl", {}));
}

TEST(CurlLoading, WithoutLibcurlTheDownloadFailsNamingIt) {
    ExpectChildPassed(RunChild("WithoutLibcurlTheDownloadFailsNamingIt", {std::string("TOLVANE_LIBCURL=") + kMissing}));
    // A name that is no absolute path loads nothing either.
    ExpectChildPassed(RunChild("WithoutLibcurlTheDownloadFailsNamingIt", {"TOLVANE_LIBCURL=libcurl.so.4"}));
}

// ---- run in child processes by the tests above ----

TEST(CurlLoadingChild, DISABLED_OnlyADownloadLoadsLibcurl) {
    ASSERT_FALSE(LibcurlMapped());
    ASSERT_TRUE(QELCrypt2_Initialize(0));
    tolvane_testing::HttpServer server;
    server.Route("/ca.crl", {200, {}, "a CRL's bytes"});
    X509CurlCrlClientOnline client;
    Bytes body;
    // Failures found before a transfer starts do not need libcurl.
    EXPECT_EQ(L"102 ", crypttest::FailureOf([&] { client.GetCrlEncoded(L"", body); }));
    client.m_bUseProxy = true;
    client.m_strProxyAddress = L"http://127.0.0.1:1";
    EXPECT_EQ(L"180 ", crypttest::FailureOf([&] { client.GetCrlEncoded(Wide(server.Url("/ca.crl")).c_str(), body); }));
    EXPECT_FALSE(LibcurlMapped()) << Mapped("/libcurl")[0];
    EXPECT_TRUE(server.Requests().empty());

    client.m_bUseProxy = false;
    client.GetCrlEncoded(Wide(server.Url("/ca.crl")).c_str(), body);
    EXPECT_EQ("a CRL's bytes", S(body));
    EXPECT_TRUE(LibcurlMapped());
    EXPECT_TRUE(QELCrypt2_Uninitialize());
}

TEST(CurlLoadingChild, DISABLED_WithoutLibcurlTheDownloadFailsNamingIt) {
    tolvane_testing::RecordingLogger host;
    QELCrypt2Lib::CryptLogger::Initialize(&host.Table());
    ASSERT_TRUE(QELCrypt2_Initialize(0));
    tolvane_testing::HttpServer server;
    server.Route("/ca.crl", {200, {}, "a CRL's bytes"});
    const std::wstring url = Wide(server.Url("/ca.crl"));
    X509CurlCrlClientOnline client;
    Bytes body;
    std::wstring failure;
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            client.GetCrlEncoded(url.c_str(), body);
            ADD_FAILURE() << "downloaded without libcurl";
        } catch (const CryptException& e) {
            EXPECT_EQ(101, e.GetErrorNumber());
            failure = e.GetErrorMessage();
        }
    }
    EXPECT_EQ(0u, failure.find(L"libcurl could not be loaded: ")) << Narrow(failure);
    const char* named = getenv("TOLVANE_LIBCURL");
    ASSERT_NE(nullptr, named);
    EXPECT_NE(std::wstring::npos, failure.find(Wide(named))) << Narrow(failure);
    EXPECT_TRUE(server.Requests().empty());
    // The error line of the download's logger says the same.
    std::vector<std::wstring> errors;
    for (const auto& record : host.Records())
        if (record.logger == L"QELCrypt2.X509CurlCrlClientOnline" && record.level == 2)
            errors.push_back(record.text);
    EXPECT_EQ((std::vector<std::wstring>{failure, failure}), errors);
    // The online client's GetCrl turns the failure into an empty CRL.
    EXPECT_EQ(nullptr, client.GetCrl(url.c_str()).GetX509Crl());
    // The single-CRL library's start-up ignores libcurl's, as before.
    EXPECT_TRUE(QELGetOneCrl_Initialize(0));
    EXPECT_TRUE(QELGetOneCrl_Uninitialize());
    EXPECT_FALSE(LibcurlMapped());
    QELCrypt2Lib::CryptLogger::Initialize(nullptr);
}
