// Entry points and logging of the crypto library, observed through the
// recording host table: logger names, installing logging twice, the QELLog
// adapter, the hand-on to the validation-service libraries, the version
// line, the OpenSSL error-queue text, start-up and shutdown.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "QELCrypt2/CryptLogger.h"
#include "QELCrypt2/QELCrypt2.h"
#include "QELCrypt2/QELLoggerImplCrypt.h"
#include "QELGetOneCrl/CrlLogger.h"
#include "QELGetOneCrl/QELGetOneCrl.h"
#include "QELLogging/QELLog.h"
#include "QELOcsp2/OcspLogger.h"
#include "QELOcsp2/QELOcsp2.h"
#include "QELTsp2/QELTsp2.h"
#include "QELTsp2/TspLogger.h"
#include "qel_openssl/qel_qcstat.h"
#include "qel_openssl/qel_x509ext_methods.h"
#include "tolvane_testing/common/RecordingLogger.h"

using QELCrypt2Lib::CryptLogger;
using QELCrypt2Lib::QELLoggerImplCrypt;
using tolvane_testing::LogRecord;
using tolvane_testing::RecordingLogger;
using Names = std::vector<std::wstring>;

namespace {

// Every table of the libraries back to "none", the front end without a
// logger, the crypto root logger gone: no logger outlives the recorder that
// created it.
void ResetLogging() {
    QELCrypt2_UnInitializeLogging();
    QELLog::SetLogger(nullptr);
    QELLog::SetLevel(QELLog::LogLevel::None);
    CryptLogger::Initialize(nullptr);
    QELTsp2_InitializeLogging(nullptr);
    QELOcsp2_InitializeLogging(nullptr);
    QELGetOneCrl_InitializeLogging(nullptr);
}

class CryptLogging : public ::testing::Test {
protected:
    void SetUp() override { ResetLogging(); }
    void TearDown() override { ResetLogging(); }

    std::vector<LogRecord> RecordsOf(const std::wstring& logger) const {
        std::vector<LogRecord> out;
        for (const auto& r : host.Records())
            if (r.logger == logger)
                out.push_back(r);
        return out;
    }

    RecordingLogger host;
};

// A front-end logger of someone else.
class ForeignLogger : public QELLog::LoggerImpl {
public:
    explicit ForeignLogger(std::vector<std::string>* lines) : m_lines(lines) {}
    void Log(QELLog::LogLevel, const std::string& text) override { m_lines->push_back(text); }

private:
    std::vector<std::string>* m_lines;
};

// Create-logger callback that notes how many host loggers were alive at each
// creation (the recorder is reached through a global: the callbacks have no
// context).
RecordingLogger* g_counted = nullptr;
std::vector<int> g_liveAtCreate;
bool CountingCreate(const wchar_t* name, HLOGGER__** handle) {
    g_liveAtCreate.push_back(g_counted->LiveLoggers());
    return g_counted->Table().CreateLogger(name, handle);
}

}  // namespace

TEST_F(CryptLogging, LoggerNamesFollowTheRoot) {
    struct Case {
        const wchar_t* name;
        const wchar_t* expected;  // null: no host logger
    } cases[] = {
        {L"X509Chain", L"QELCrypt2.X509Chain"},
        {L"SignedCms.SignerInfo", L"QELCrypt2.SignedCms.SignerInfo"},
        {L".QELCrypt2", L"QELCrypt2"},
        {L".Absolute", L"Absolute"},
        {L".", nullptr},
        {L"", nullptr},
        {nullptr, nullptr},
    };
    CryptLogger before(L"X509Chain");  // made before the table: silent for life
    ASSERT_TRUE(CryptLogger::Initialize(&host.Table()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name ? c.name : L"(null)");
        host.Clear();
        {
            CryptLogger log(c.name);
            log.Info(L"hello");
        }
        if (c.expected) {
            EXPECT_EQ(Names{c.expected}, host.Created());
            EXPECT_EQ(Names{c.expected}, host.Destroyed());
            EXPECT_EQ((std::vector<LogRecord>{{c.expected, 4, L"hello"}}), host.Records());
        } else {
            EXPECT_TRUE(host.Created().empty());
            EXPECT_TRUE(host.Records().empty());
        }
    }
    host.Clear();
    before.Error(L"lost");
    EXPECT_FALSE(before.IsError());
    EXPECT_TRUE(host.Records().empty());
    // The wide-string constructor names alike.
    CryptLogger fromString(qelstd::QELBasicString<wchar_t>(L"X509Store"));
    EXPECT_EQ(Names{L"QELCrypt2.X509Store"}, host.Created());
}

TEST_F(CryptLogging, InitializeCreatesRootAndFrontEndLoggersAndWritesTheVersion) {
    ASSERT_TRUE(QELCrypt2_InitializeLogging(&host.Table(), false));
    EXPECT_EQ((Names{L"QELCrypt2", L"QELCrypt2.QELCrypt2QELLog"}), host.Created());

    const auto root = RecordsOf(L"QELCrypt2");
    ASSERT_EQ(1u, root.size());
    EXPECT_EQ(5, root[0].level);
    const std::wregex form(
        LR"(Version:v3\.6\.1\.1,Revision:[0-9a-f]{12} \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[-+Z][0-9:]* \(\w+\),)"
        LR"(Build date:[A-Z][a-z]{2} [ 1-3]\d \d{4},Build time:\d\d:\d\d:\d\d)");
    EXPECT_TRUE(std::regex_match(root[0].text, form)) << root[0].text;

    // The front end writes through the adapter at the recorder's level (5).
    QELLog::Debug() << "through the front end";
    EXPECT_EQ((std::vector<LogRecord>{{L"QELCrypt2.QELCrypt2QELLog", 5, L"through the front end"}}),
              RecordsOf(L"QELCrypt2.QELCrypt2QELLog"));
}

TEST_F(CryptLogging, FrontEndThresholdComesFromTheRootLogger) {
    host.SetLevel(3);  // warnings and worse
    ASSERT_TRUE(QELCrypt2_InitializeLogging(&host.Table(), false));
    QELLog::Info() << "not admitted";
    QELLog::Warning() << "admitted";
    EXPECT_EQ((std::vector<LogRecord>{{L"QELCrypt2.QELCrypt2QELLog", 3, L"admitted"}}),
              RecordsOf(L"QELCrypt2.QELCrypt2QELLog"));
}

TEST_F(CryptLogging, SecondInstallationCreatesTheNewRootBeforeReleasingTheOld) {
    QEL_LogInterface counting = host.Table();
    counting.CreateLogger = &CountingCreate;
    g_counted = &host;
    g_liveAtCreate.clear();
    ASSERT_TRUE(QELCrypt2_InitializeLogging(&counting, false));
    ASSERT_TRUE(QELCrypt2_InitializeLogging(&counting, false));
    // The front-end adapter is installed once; the root twice.
    EXPECT_EQ((Names{L"QELCrypt2", L"QELCrypt2.QELCrypt2QELLog", L"QELCrypt2"}), host.Created());
    EXPECT_EQ((std::vector<int>{0, 1, 2}), g_liveAtCreate);  // the first root still lived
    EXPECT_EQ(Names{L"QELCrypt2"}, host.Destroyed());
    EXPECT_EQ(2u, RecordsOf(L"QELCrypt2").size());  // one version line per installation
    g_counted = nullptr;
}

TEST_F(CryptLogging, AFrontEndLoggerOfSomeoneElseStays) {
    std::vector<std::string> lines;
    QELLog::SetLogger(new ForeignLogger(&lines));
    QELLog::SetLevel(QELLog::LogLevel::Error);
    ASSERT_TRUE(QELCrypt2_InitializeLogging(&host.Table(), false));
    EXPECT_EQ(Names{L"QELCrypt2"}, host.Created());  // root replaced, no adapter
    QELLog::Warning() << "below the threshold";
    QELLog::Error() << "kept";
    EXPECT_EQ(std::vector<std::string>{"kept"}, lines);
}

TEST_F(CryptLogging, AllHandsTheTableOnToTheValidationLibraries) {
    ASSERT_TRUE(QELCrypt2_InitializeLogging(&host.Table(), false));
    host.Clear();
    {
        QELTsp2Lib::TspLogger tsp(L"T");
        QELOcsp2Lib::OcspLogger ocsp(L"O");
        QELGetOneCrlLib::CrlLogger crl(L"C");
    }
    EXPECT_TRUE(host.Created().empty());  // without "all" they stay silent

    ASSERT_TRUE(QELCrypt2_InitializeLogging(&host.Table(), true));
    host.Clear();
    {
        QELTsp2Lib::TspLogger tsp(L"T");
        QELOcsp2Lib::OcspLogger ocsp(L"O");
        QELGetOneCrlLib::CrlLogger crl(L"C");
    }
    EXPECT_EQ((Names{L"QELTsp2.T", L"QELOcsp2.O", L"CrlLogger.C"}), host.Created());
}

TEST_F(CryptLogging, UninitializeReleasesOnlyTheRootLogger) {
    EXPECT_TRUE(QELCrypt2_UnInitializeLogging());  // also without a root logger
    ASSERT_TRUE(QELCrypt2_InitializeLogging(&host.Table(), false));
    host.Clear();
    EXPECT_TRUE(QELCrypt2_UnInitializeLogging());
    EXPECT_EQ(Names{L"QELCrypt2"}, host.Destroyed());
    EXPECT_EQ(1, host.LiveLoggers());  // the front-end adapter stays
    CryptLogger later(L"X509Crl");     // the table stays installed
    EXPECT_EQ(Names{L"QELCrypt2.X509Crl"}, host.Created());
    QELLog::Info() << "still written";
    EXPECT_EQ(1u, RecordsOf(L"QELCrypt2.QELCrypt2QELLog").size());
}

TEST(CryptVersion, ReplacesTheTextAndHasItsForm) {
    std::wstring text = L"old content";
    ASSERT_TRUE(QELCrypt2_GetVersionString(text));
    EXPECT_EQ(0u, text.rfind(L"Version:v3.6.1.1,Revision:", 0)) << text;
    EXPECT_EQ(std::wstring::npos, text.find(L"old content"));
    EXPECT_NE(std::wstring::npos, text.find(L",Build date:"));
    EXPECT_NE(std::wstring::npos, text.find(L",Build time:"));
}

namespace {

// Leaves at least one error on the calling thread's OpenSSL queue.
void QueueAnOpenSslError() {
    const unsigned char garbage[] = {0x30, 0x03, 0x02, 0x01};
    const unsigned char* p = garbage;
    X509* cert = d2i_X509(nullptr, &p, sizeof garbage);
    ASSERT_EQ(nullptr, cert);
    ASSERT_NE(0u, ERR_peek_error());
}

}  // namespace

TEST(CryptOpenSslErrors, TextOfTheQueueAndTheQueueEmptiedAfterwards) {
    ERR_clear_error();
    EXPECT_EQ("", CryptLogger::ErrorsOpenSSLToString(""));
    EXPECT_EQ("CryptHash failed openssl errors:\n", CryptLogger::ErrorsOpenSSLToString("CryptHash failed"));

    QueueAnOpenSslError();
    const std::string text = CryptLogger::ErrorsOpenSSLToString("");
    EXPECT_EQ(0u, text.rfind(" openssl errors:\n", 0)) << text;
    EXPECT_GT(text.size(), 17u);
    EXPECT_EQ('\n', text.back());  // whole lines of OpenSSL's format
    EXPECT_EQ(0u, ERR_peek_error());

    QueueAnOpenSslError();
    const std::string withMessage = CryptLogger::ErrorsOpenSSLToString("d2i_X509() failed");
    EXPECT_EQ(0u, withMessage.rfind("d2i_X509() failed openssl errors:\n", 0)) << withMessage;
    EXPECT_EQ(0u, ERR_peek_error());
}

TEST_F(CryptLogging, ErrorsOpenSslWritesOneErrorLineAndAlwaysEmptiesTheQueue) {
    // Without an installed table the logger writes nothing, but the queue is
    // still taken: a later failure must not report these errors as its own.
    CryptLogger silent(L"X509Chain");
    QueueAnOpenSslError();
    silent.ErrorsOpenSSL("first");
    EXPECT_EQ(0u, ERR_peek_error());

    CryptLogger::Initialize(&host.Table());
    CryptLogger log(L"X509Chain");
    log.ErrorsOpenSSL("");  // nothing queued, no message: nothing written
    EXPECT_TRUE(host.Records().empty());
    QueueAnOpenSslError();
    log.ErrorsOpenSSL("X509_verify_cert() failed");
    const auto records = host.Records();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(L"QELCrypt2.X509Chain", records[0].logger);
    EXPECT_EQ(2, records[0].level);
    EXPECT_EQ(0u, records[0].text.rfind(L"X509_verify_cert() failed openssl errors:\n", 0)) << records[0].text;
    EXPECT_GT(records[0].text.size(), 44u);
    EXPECT_EQ(0u, ERR_peek_error());
}

TEST_F(CryptLogging, AdapterWritesEachLevelAndMarksBrokenText) {
    CryptLogger::Initialize(&host.Table());
    auto adapter = std::make_shared<QELLoggerImplCrypt>(L"Adapter");
    struct Case {
        int level;
        int recorded;  // 0: nothing
    } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 0}, {7, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        host.Clear();
        adapter->Log(static_cast<QELLog::LogLevel>(c.level), "P\xC5\x99\xC3\xADliš");
        if (c.recorded)
            EXPECT_EQ((std::vector<LogRecord>{{L"QELCrypt2.Adapter", c.recorded, L"P\u0159\u00EDli\u0161"}}),
                      host.Records());
        else
            EXPECT_TRUE(host.Records().empty());
    }
    host.Clear();
    adapter->Log(QELLog::LogLevel::Error, "bad \xC5 byte");
    EXPECT_EQ((std::vector<LogRecord>{{L"QELCrypt2.Adapter", 2, L"<conversion error>"}}), host.Records());
}

TEST_F(CryptLogging, FunctionScopesWriteEntryAndExitLines) {
    CryptLogger::Initialize(&host.Table());
    auto adapter = std::make_shared<QELLoggerImplCrypt>(L"Scopes");
    { auto scope = adapter->Enter("X509Chain.cpp", 42, "Build", QELLog::LogLevel::Debug); }
    try {
        auto scope = adapter->Enter("X509Chain.cpp", 77, "Verify", QELLog::LogLevel::Info);
        throw std::runtime_error("fails");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ((std::vector<LogRecord>{
                  {L"QELCrypt2.Scopes", 5, L"Enter function Build at X509Chain.cpp:42"},
                  {L"QELCrypt2.Scopes", 5, L"Exit function Build, entered at X509Chain.cpp:42"},
                  {L"QELCrypt2.Scopes", 4, L"Enter function Verify at X509Chain.cpp:77"},
                  {L"QELCrypt2.Scopes", 4,
                   L"Exit function Verify, entered at X509Chain.cpp:77, while an exception is in flight"},
              }),
              host.Records());

    // A scope keeps the adapter alive; an adapter not owned by a shared
    // pointer has no scopes.
    QELLoggerImplCrypt unshared(L"Unshared");
    EXPECT_THROW(unshared.Enter("a.cpp", 1, "f", QELLog::LogLevel::Debug), std::bad_weak_ptr);
}

TEST(CryptStartup, RegistersTheExtensionMethodsAndShutsThemDownAgain) {
    ASSERT_TRUE(QELCrypt2_Initialize(7));
    ASSERT_TRUE(QELCrypt2_Initialize(7));  // a second start repeats every step
    const X509V3_EXT_METHOD* qc = QEL_X509Ext_GetMethodByNid(NID_qcStatements);
    ASSERT_NE(nullptr, qc);
    EXPECT_EQ(ASN1_ITEM_rptr(QC_STATEMENTS_BADPDS), ASN1_ITEM_ptr(qc->it));  // the tolerant form
    const X509V3_EXT_METHOD* san = QEL_X509Ext_GetMethodByNid(NID_subject_alt_name);
    ASSERT_NE(nullptr, san);
    EXPECT_NE(X509V3_EXT_get_nid(NID_subject_alt_name), san);  // the layer's, not OpenSSL's built-in

    EXPECT_FALSE(QELCrypt2_InitializePkcs11(nullptr, nullptr));
    EXPECT_TRUE(QELCrypt2_UninitializePkcs11());

    EXPECT_TRUE(QELCrypt2_Uninitialize());
    EXPECT_EQ(nullptr, QEL_X509Ext_GetMethodByNid(NID_qcStatements));
    EXPECT_EQ(X509V3_EXT_get_nid(NID_subject_alt_name), QEL_X509Ext_GetMethodByNid(NID_subject_alt_name));

    ASSERT_TRUE(QELCrypt2_Initialize(0));  // and back
    EXPECT_NE(nullptr, QEL_X509Ext_GetMethodByNid(NID_qcStatements));
}
