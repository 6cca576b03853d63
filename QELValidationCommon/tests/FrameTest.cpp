// The frame of the time-stamp, OCSP and single-CRL libraries: start-up and
// clean-up, logging installation per library, version texts and the error
// line with OpenSSL's error queue.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <regex>
#include <string>

#include "QELGetOneCrl/CrlLogger.h"
#include "QELGetOneCrl/QELGetOneCrl.h"
#include "QELOcsp2/OcspLogger.h"
#include "QELOcsp2/QELOcsp2.h"
#include "QELTsp2/QELTsp2.h"
#include "QELTsp2/TspLogger.h"
#include "tolvane_testing/common/RecordingLogger.h"

namespace {

TEST(ValidationFrame, EntryPointsAlwaysSucceed) {
    EXPECT_TRUE(QELGetOneCrl_Uninitialize());  // without a preceding Initialize
    EXPECT_TRUE(QELTsp2_Initialize(0));
    EXPECT_TRUE(QELOcsp2_Initialize(7));
    EXPECT_TRUE(QELGetOneCrl_Initialize(0));
    EXPECT_TRUE(QELGetOneCrl_Uninitialize());
    EXPECT_TRUE(QELOcsp2_Uninitialize());
    EXPECT_TRUE(QELTsp2_Uninitialize());
}

TEST(ValidationFrame, EachLibraryKeepsItsOwnTableAndRoot) {
    tolvane_testing::RecordingLogger host;
    // Either order of installation gives the same names.
    for (int order = 0; order < 2; ++order) {
        host.Clear();
        if (order == 0) {
            EXPECT_TRUE(QELGetOneCrl_InitializeLogging(&host.Table()));
            EXPECT_TRUE(QELOcsp2_InitializeLogging(&host.Table()));
            EXPECT_TRUE(QELTsp2_InitializeLogging(&host.Table()));
        } else {
            EXPECT_TRUE(QELTsp2_InitializeLogging(&host.Table()));
            EXPECT_TRUE(QELOcsp2_InitializeLogging(&host.Table()));
            EXPECT_TRUE(QELGetOneCrl_InitializeLogging(&host.Table()));
        }
        {
            QELOcsp2Lib::OcspLogger ocsp(L"OcspResponse");
            QELTsp2Lib::TspLogger tsp(std::wstring(L"TspClient"));
            QELGetOneCrlLib::CrlLogger crl(L"Any");
            QELTsp2Lib::TspLogger absolute(L".Top");
        }
        EXPECT_EQ(host.Created(), (std::vector<std::wstring>{L"QELOcsp2.OcspResponse", L"QELTsp2.TspClient",
                                                             L"CrlLogger.Any", L"Top"}));
        EXPECT_EQ(host.LiveLoggers(), 0);
    }

    // A null table silences new time-stamp loggers only.
    host.Clear();
    EXPECT_TRUE(QELTsp2_InitializeLogging(nullptr));
    {
        QELTsp2Lib::TspLogger tsp(L"TspClient");
        QELOcsp2Lib::OcspLogger ocsp(L"OcspResponse");
        tsp.Error(L"lost");
        ocsp.Error(L"kept");
    }
    EXPECT_EQ(host.Created(), (std::vector<std::wstring>{L"QELOcsp2.OcspResponse"}));
    EXPECT_EQ(host.Records(), (std::vector<tolvane_testing::LogRecord>{{L"QELOcsp2.OcspResponse", 2, L"kept"}}));
    QELOcsp2_InitializeLogging(nullptr);
    QELGetOneCrl_InitializeLogging(nullptr);
}

TEST(ValidationFrame, ErrorsOpenSSLWritesTheQueueAndEmptiesIt) {
    tolvane_testing::RecordingLogger host;
    QELTsp2_InitializeLogging(&host.Table());
    QELTsp2Lib::TspLogger log(L"TspCertificate");

    // Empty text: nothing written, queue emptied all the same.
    ERR_raise(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
    log.ErrorsOpenSSL("");
    EXPECT_EQ(ERR_peek_error(), 0u);
    EXPECT_TRUE(host.Records().empty());

    // Empty queue: the text and the header line.
    log.ErrorsOpenSSL("Verify: X509_verify() failed.");
    ASSERT_EQ(host.Records().size(), 1u);
    EXPECT_EQ(host.Records()[0].level, 2);
    EXPECT_EQ(host.Records()[0].text, L"Verify: X509_verify() failed. openssl errors:\n");

    // A queued error follows on its own line.
    host.Clear();
    ERR_raise(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
    log.ErrorsOpenSSL("step");
    EXPECT_EQ(ERR_peek_error(), 0u);
    ASSERT_EQ(host.Records().size(), 1u);
    const std::wstring text = host.Records()[0].text;
    EXPECT_EQ(text.rfind(L"step openssl errors:\n", 0), 0u);
    EXPECT_GT(text.size(), std::wstring(L"step openssl errors:\n").size());
    QELTsp2_InitializeLogging(nullptr);
}

std::string Narrow(const std::wstring& w) {
    return std::string(w.begin(), w.end());
}

TEST(ValidationFrame, VersionTexts) {
    const std::string stamp = R"(Revision:[ ]?[0-9a-f]{12} \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d \([^)]*\))";
    const std::string date = R"(Build date:[ ]?[A-Z][a-z]{2} [ 1-3]\d \d{4})";
    const std::string time = R"(Build time:[ ]?\d\d:\d\d:\d\d)";
    EXPECT_TRUE(std::regex_match(Narrow(QELTsp2_GetVersionString()),
                                 std::regex("Version:v2\\.0\\.1\\.5," + stamp + "," + date + "," + time)))
        << Narrow(QELTsp2_GetVersionString());
    EXPECT_TRUE(std::regex_match(Narrow(QELOcsp2_GetVersionString()),
                                 std::regex("Version:v2\\.0\\.3\\.0," + stamp + "," + date + "," + time)));
    const std::string crl = Narrow(QELGetOneCrl_GetVersionString());
    EXPECT_EQ(std::count(crl.begin(), crl.end(), '\n'), 4);
    EXPECT_TRUE(std::regex_match(
        crl, std::regex("Product: QELGetOneCrl\nVersion: v2\\.0\\.0\\.4\n" + stamp + "\n" + date + "\n" + time)))
        << crl;
}

}  // namespace
