// Start-up and shutdown through Tolvane_Initialize and Tolvane_Uninitialize
// (also as the JSON methods): the order of the steps in the default log, the
// SoftHSM2 provider found again after a restart (against pkcs11-tool), and
// the default logger replacing the host's callbacks. The default log file
// has a fixed name in /tmp, so this binary runs in a /tmp of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "ProviderSupport.h"
#include "Tolvane/GlobalOpts.h"
#include "Tolvane/ProviderManager.h"
#include "Tolvane/Tolvane.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/RecordingLogger.h"
#include "tolvane_testing/common/Requirements.h"
#include "tolvane_testing/tokens/SoftHsmToken.h"
#include "tolvane_testing/common/TempDir.h"

using provider_tests::DiscoveryFolders;
using provider_tests::Utf8;
using TolvaneLib::ProviderManager;

namespace {

// Before any thread starts.
const bool kPrivateTmp = tolvane_testing::EnterPrivateTmp();

const bool kNeeds = tolvane_testing::RequireBeforeTests(tolvane_testing::SoftHsmNeeds());

constexpr const char kLogFile[] = "/tmp/TolvaneDefault.log";

std::vector<std::string> LogLines() {
    std::vector<std::string> lines;
    FILE* file = std::fopen(kLogFile, "r");
    if (!file)
        return lines;
    char buffer[8192];
    while (std::fgets(buffer, sizeof buffer, file))
        lines.emplace_back(buffer);
    std::fclose(file);
    return lines;
}

// The level and message of the default log's lines, in order; a line that
// does not begin with a time stamp continues the message before it.
std::vector<std::string> Messages() {
    std::vector<std::string> messages;
    const std::regex line(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[\d+-\d+\] (\w+) +(\S+) - (.*)\n$)");
    for (const std::string& text : LogLines()) {
        std::smatch match;
        if (std::regex_match(text, match, line))
            messages.push_back(match[1].str() + " " + match[3].str());
        else if (!messages.empty())
            messages.back() += "\n" + text.substr(0, text.size() - 1);
        else
            ADD_FAILURE() << "log begins with " << text;
    }
    return messages;
}

// Index of the first message containing `part` at or after `from`; -1 when none.
int Find(const std::vector<std::string>& messages, const std::string& part, int from = 0) {
    for (size_t i = static_cast<size_t>(from); i < messages.size(); ++i)
        if (messages[i].find(part) != std::string::npos)
            return static_cast<int>(i);
    return -1;
}

long Json(const char* request) {
    char* response = nullptr;
    const long result = Tolvane_ProcessJSON(request, &response);
    Tolvane_Free(response);
    return result;
}

// What pkcs11-tool says: the module's description (-I) and the token labels
// of the slots (-L).
std::string ToolLibrary(const std::string& module) {
    const std::string info = provider_tests::Pkcs11Tool(module, {"-I"});
    std::smatch match;
    EXPECT_TRUE(std::regex_search(info, match, std::regex(R"(Library +(.*) \(ver [0-9.]+\))"))) << info;
    return match[1];
}

// An uninitialised token (SoftHSM2 always shows one) has no label: "".
std::vector<std::string> ToolTokenLabels(const std::string& module) {
    const std::string listing = provider_tests::Pkcs11Tool(module, {"-L"});
    std::vector<std::string> labels;
    const std::regex token(R"(token label +: (.*)|token state: +uninitialized)");
    for (std::sregex_iterator it(listing.begin(), listing.end(), token), end; it != end; ++it)
        labels.push_back((*it)[1]);
    std::sort(labels.begin(), labels.end());
    return labels;
}

class EntryPointsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kPrivateTmp)
            GTEST_SKIP() << tolvane_testing::PrivateTmpProblem();
        std::remove(kLogFile);
        folders = std::make_unique<DiscoveryFolders>();
    }
    void TearDown() override {
        Tolvane_Uninitialize();
        Tolvane_UnInitializeLogging();
        folders.reset();
    }

    std::unique_ptr<DiscoveryFolders> folders;
};

TEST_F(EntryPointsTest, StartUpStepsInTheDefaultLog) {
    ASSERT_EQ(0, Tolvane_Initialize(0, 0));
    const auto messages = Messages();
    const int version = Find(messages, "DEBUG Debug: Product: Tolvane, Version: v2.0.4.1+");
    const int folder = Find(messages, "DEBUG Debug: Default log file in: /tmp/");
    const int start = Find(messages, "DEBUG Debug: Initializing Tolvane library... ");
    const int gui = Find(messages, "GUI is ");
    const int done = Find(messages, "DEBUG Debug: Tolvane initialized successfully!");
    EXPECT_LE(0, version);
    EXPECT_LT(version, folder);
    EXPECT_LT(folder, start);
    EXPECT_LT(start, gui);
    EXPECT_LT(gui, done);
    // Without a display the toolkit does not start, and the library goes on.
    if (!std::getenv("DISPLAY")) {
        EXPECT_EQ("DEBUG Debug: GUI is NOT initialized.", messages.at(static_cast<size_t>(gui)));
    }
    // The file is the user's, mode 0600.
    EXPECT_EQ(0600, tolvane_testing::FileMode(kLogFile));
    // Requests are logged from now on.
    EXPECT_EQ(0, Json(R"({"Method":"GetProperty","IN":{"Property":"CodePage"}})"));
    const auto after = Messages();
    EXPECT_LE(0, Find(after, R"(DEBUG Debug: Request: {"Method":"GetProperty","IN":{"Property":"CodePage"}})", done));
    EXPECT_LE(0, Find(after, R"(DEBUG Debug: Response: {"CodePage":"CP1250"})", done));
}

TEST_F(EntryPointsTest, ProvidersComeBackAfterARestart) {
    tolvane_testing::SoftHsmToken token("json-restart");
    const std::string module = tolvane_testing::SoftHsmToken::ModulePath();
    folders->WriteModulesIni("[PKCS11]\npath = " + module + "\n");
    const auto providers = [] {
        std::vector<std::string> names;
        for (TolvaneLib::IProvider* provider : ProviderManager::GetInstance()->EnumerateProviders())
            names.push_back(Utf8(provider->m_name));
        return names;
    };
    const auto labels = [] {
        std::vector<std::string> found;
        for (const auto& card : ProviderManager::GetInstance()->GetCards(qelstd::QELBasicString<wchar_t>()))
            if (auto* pkcs11 = dynamic_cast<TolvaneLib::Pkcs11CardIdentifier*>(card.get()))
                found.push_back(Utf8(pkcs11->GetTokenLabel()));
        std::sort(found.begin(), found.end());
        return found;
    };
    const std::vector<std::string> expected{ToolLibrary(module)};
    const std::vector<std::string> tokens = ToolTokenLabels(module);
    ASSERT_EQ(1, std::count(tokens.begin(), tokens.end(), "json-restart"));

    ASSERT_EQ(0, Tolvane_Initialize(0, 0));
    EXPECT_EQ(expected, providers());
    EXPECT_EQ(tokens, labels());
    // Through the plain functions ...
    ASSERT_EQ(0, Tolvane_Uninitialize());
    ASSERT_EQ(0, Tolvane_Initialize(0, 0));
    EXPECT_EQ(expected, providers());
    EXPECT_EQ(tokens, labels());
    // ... and through JSON, whose "Uninitialize" does not examine its input.
    EXPECT_EQ(0, Json(R"({"Method":"Uninitialize","IN":{"Anything":[1]}})"));
    EXPECT_EQ(0, Json(R"({"Method":"Initialize","IN":{"GuiOpts":8}})"));
    EXPECT_EQ(8, TolvaneLib::Singleton<TolvaneLib::GlobalOpts>::GetInstance().m_guiOpts);
    EXPECT_EQ(expected, providers());
    EXPECT_EQ(tokens, labels());
    EXPECT_EQ(0, Json(R"({"Method":"Initialize"})"));
    EXPECT_EQ(0, TolvaneLib::Singleton<TolvaneLib::GlobalOpts>::GetInstance().m_guiOpts);
    ProviderManager::GetInstance()->Uninitialize();
}

TEST_F(EntryPointsTest, InitializeFailsForAModuleThatDoesNotLoad) {
    // A module the ini file names and that does not load fails the provider
    // manager with an exception: Initialize reports 1 and logs it.
    folders->WriteModulesIni("[PKCS11]\npath = " + folders->First().File("missing.so") + "\n");
    EXPECT_EQ(1, Tolvane_Initialize(0, 0));
    EXPECT_LE(0, Find(Messages(), "ERROR ERR: TolvaneLib::TolvaneException (ErrorNumber: 101"));
    folders->WriteModulesIni("");
}

TEST_F(EntryPointsTest, DefaultLoggerReplacesTheHostAndIsReplaced) {
    tolvane_testing::RecordingLogger host;
    ASSERT_EQ(0, Tolvane_InitializeLogging(&host.Table(), 1));
    EXPECT_EQ(1, Json(R"({"Method":"Nope"})"));
    ASSERT_FALSE(host.Records().empty());
    // Initialize installs the default logger in its place.
    ASSERT_EQ(0, Tolvane_Initialize(0, 0));
    host.Clear();
    EXPECT_EQ(1, Json(R"({"Method":"Nope2"})"));
    EXPECT_TRUE(host.Records().empty());
    EXPECT_LE(0, Find(Messages(), "ERROR ERR: ProcessJSON: Unsupported method [Nope2]"));
    // Callbacks installed later take over again.
    ASSERT_EQ(0, Tolvane_InitializeLogging(&host.Table(), 0));
    const size_t lines = LogLines().size();
    EXPECT_EQ(1, Json(R"({"Method":"Nope3"})"));
    EXPECT_EQ(lines, LogLines().size());
    EXPECT_FALSE(host.Records().empty());
    // A null table starts the default logger.
    EXPECT_EQ(0, Tolvane_InitializeLogging(nullptr, 0));
    EXPECT_EQ(1, Json(R"({"Method":"Nope4"})"));
    EXPECT_LE(0, Find(Messages(), "ERROR ERR: ProcessJSON: Unsupported method [Nope4]"));
    // Without loggers nothing is written.
    EXPECT_EQ(0, Tolvane_UnInitializeLogging());
    const size_t before = LogLines().size();
    EXPECT_EQ(1, Json(R"({"Method":"Nope5"})"));
    EXPECT_EQ(before, LogLines().size());
}

}  // namespace
