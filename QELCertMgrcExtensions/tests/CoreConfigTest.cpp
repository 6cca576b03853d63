// The core configuration editor on the user's core ini file in a temporary
// home: which line a write changes (every other byte stays, the table's
// expected texts are written out by hand and python3's configparser reads
// the value back), the errors and their texts, a write that fails half-way
// (a child process with a file-size limit), and emptying the log file
// without following a symbolic link.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <dirent.h>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CoreTestSupport.h"
#include "QELCardloftCore/Config.h"
#include "QELCardloftCore/Log.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrcExtensions/CardloftCoreConfig.h"
#include "tolvane_testing/common/PrivateDevShm.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/Requirements.h"
#include "tolvane_testing/common/TempDir.h"

using QELCertMgrc::CardloftCoreConfig;
using tolvane_testing::ReadFile;
using tolvane_testing::WriteFile;

namespace {

const bool kNeeds = tolvane_testing::RequireBeforeTests({{tolvane_testing::Needed::Program, "python3", "python3"}});

// What the call raised: "" for nothing, else the exception's class and
// message ("InternalError couldn't find sectionGlobal").
std::string Raised(const std::function<void()>& call) {
    namespace E = QELCertMgrc::Exceptions;
    try {
        call();
    } catch (const E::InternalError& e) {
        const auto& message = e.GetErrorMessage();
        return "InternalError " + std::string(message.begin(), message.end());
    } catch (const E::InvalidArgument& e) {
        const auto& name = e.GetParameterName();
        return "InvalidArgument " + std::string(name.begin(), name.end());
    } catch (const std::exception& e) {
        return std::string("other ") + e.what();
    }
    return "";
}

// The names in a folder, without "." and "..".
std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(dir))
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
                names.push_back(entry->d_name);
        closedir(dir);
    }
    return names;
}

// section:key as python3's configparser reads it from the file (keys are
// case-insensitive there, and ';' starts a comment line).
std::string ConfigParserValue(const std::string& path, const std::string& section, const std::string& key) {
    tolvane_testing::ProcessResult result =
        tolvane_testing::Run({"python3", "-c",
                              "import configparser,sys\n"
                              "c=configparser.ConfigParser(strict=False,interpolation=None)\n"
                              "c.read(sys.argv[1])\n"
                              "sys.stdout.write(c.get(sys.argv[2],sys.argv[3],fallback='<none>'))\n",
                              path, section, key});
    EXPECT_EQ(0, result.exitCode) << result.err;
    return result.out;
}

class CoreConfigTest : public ::testing::Test {
protected:
    // Writes the user file (none for nullopt) and loads the settings, which
    // fixes the user file's path and Global:LogFile in memory.
    void Load(const std::optional<std::string>& user) {
        if (user)
            folders.WriteUser(*user);
        Cardloft::Core::GetConfigGlobal()->Load();
        Cardloft::Core::GetConfigCore()->Load();
    }
    std::string UserText() const { return ReadFile(folders.UserFile()); }
    std::string UserFolder() const { return folders.Home() + "/.config/QEL"; }

    cardloft_testing::SettingsFolders folders;
};

TEST_F(CoreConfigTest, SetLogFilePathChangesOnlyTheKeysLineOfTheFirstSection) {
    const std::string kNew = "/tmp/b.log";
    const std::string kNoSection = "InternalError couldn't find sectionGlobal";
    const struct {
        const char* name;
        std::string before;
        std::string after;  // empty: unchanged
        std::string raised;
    } rows[] = {
        {"the value of the key's line", "[Core]\nLogFile=x\n[Global]\nLangID=1029\nLogFile=/tmp/a.log\nVersion=7\n",
         "[Core]\nLogFile=x\n[Global]\nLangID=1029\nLogFile=/tmp/b.log\nVersion=7\n", ""},
        {"a section header that occurs twice: the first", "[Global]\nLogFile=1\n[Global]\nLogFile=2\n",
         "[Global]\nLogFile=/tmp/b.log\n[Global]\nLogFile=2\n", ""},
        {"no Global section", "[Core]\nLogFile=/tmp/a.log\n", "", kNoSection},
        {"the header inside a value is no header", "[Core]\nName=[Global]\nLogFile=/tmp/a.log\n", "", kNoSection},
        {"a comment line before the key", "[Global]\n;LogFile=/tmp/c.log\nLogFile=/tmp/a.log\n",
         "[Global]\n;LogFile=/tmp/c.log\nLogFile=/tmp/b.log\n", ""},
        {"a longer key name before the key", "[Global]\nXLogFile=/x\nLogFile=/tmp/a.log\n",
         "[Global]\nXLogFile=/x\nLogFile=/tmp/b.log\n", ""},
        {"a value holding [ does not end the section", "[Global]\nVersion=a[b]\nLogFile=/tmp/a.log\n",
         "[Global]\nVersion=a[b]\nLogFile=/tmp/b.log\n", ""},
        {"a missing key is appended at the section's end", "[Global]\nLangID=1029\n\n[Core]\nLogFile=x\n",
         "[Global]\nLangID=1029\n\nLogFile=/tmp/b.log\n[Core]\nLogFile=x\n", ""},
        {"a missing key in the last section without a final newline", "[Global]\nLangID=1029",
         "[Global]\nLangID=1029\nLogFile=/tmp/b.log", ""},
        {"blanks around the name do not match", "[Global]\nLogFile = /tmp/a.log\n",
         "[Global]\nLogFile = /tmp/a.log\nLogFile=/tmp/b.log\n", ""},
        {"the last line without a newline", "[Global]\nLogFile=/tmp/a.log", "[Global]\nLogFile=/tmp/b.log", ""},
        {"CR LF line ends stay", "[Global]\r\nLogFile=/tmp/a.log\r\nVersion=7\r\n",
         "[Global]\r\nLogFile=/tmp/b.log\r\nVersion=7\r\n", ""},
        {"an empty value", "[Global]\nLogFile=\n", "[Global]\nLogFile=/tmp/b.log\n", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Load(row.before);
        EXPECT_EQ(row.raised, Raised([&] { CardloftCoreConfig::SetLogFilePath(kNew); }));
        const std::string after = UserText();
        EXPECT_EQ(row.after.empty() ? row.before : row.after, after);
        // configparser merges a repeated section (the last value wins) and
        // reads "LogFile = " as the same key.
        const bool parserAgrees = row.before.find("LogFile = ") == std::string::npos &&
                                  row.before.find("[Global]") == row.before.rfind("[Global]");
        if (row.raised.empty() && parserAgrees) {
            EXPECT_EQ(kNew, ConfigParserValue(folders.UserFile(), "Global", "LogFile"));
        }
        // No temporary file is left beside it.
        EXPECT_EQ(std::vector<std::string>{"Cardloft.ini"}, Names(UserFolder()));
    }
}

TEST_F(CoreConfigTest, WritesKeepTheFilesModeAndLinkAndRefuseLineBreaks) {
    Load("[Global]\nLogFile=/tmp/a.log\n");
    ASSERT_EQ(0, chmod(folders.UserFile().c_str(), 0640));
    CardloftCoreConfig::SetLogFilePath("/tmp/c.log");
    EXPECT_EQ(0640, tolvane_testing::FileMode(folders.UserFile()));
    EXPECT_EQ("[Global]\nLogFile=/tmp/c.log\n", UserText());

    // A path that would add lines of its own changes nothing.
    for (const std::string& value : {std::string("/tmp/x.log\n[Core]\nConnectTimeout=1"), std::string("/tmp/x.log\r"),
                                     std::string("/tmp/x\0.log", 11)}) {
        EXPECT_EQ("InvalidArgument path", Raised([&] { CardloftCoreConfig::SetLogFilePath(value); }));
        EXPECT_EQ("[Global]\nLogFile=/tmp/c.log\n", UserText());
    }

    // Settings kept elsewhere behind a symbolic link: the link stays, its
    // target is edited.
    tolvane_testing::TempDir elsewhere;
    const std::string target = elsewhere.File("real.ini");
    WriteFile(target, "[Global]\nLogFile=/tmp/a.log\n");
    ASSERT_EQ(0, unlink(folders.UserFile().c_str()));
    ASSERT_EQ(0, symlink(target.c_str(), folders.UserFile().c_str()));
    Load(std::nullopt);
    CardloftCoreConfig::SetLogFilePath("/tmp/d.log");
    EXPECT_TRUE(tolvane_testing::IsSymbolicLink(folders.UserFile()));
    EXPECT_EQ("[Global]\nLogFile=/tmp/d.log\n", ReadFile(target));
    EXPECT_EQ(std::vector<std::string>{"real.ini"}, Names(elsewhere.Path()));

    // No user file at all.
    ASSERT_EQ(0, unlink(folders.UserFile().c_str()));
    Load(std::nullopt);
    EXPECT_EQ("InternalError Failed to open config file", Raised([] { CardloftCoreConfig::SetLogFilePath("/x"); }));
}

TEST_F(CoreConfigTest, EnableLoggingWritesTheFourKeysThenTheLevel) {
    tolvane_testing::TempDir dir;
    const std::string logFile = dir.File("core.log");
    const std::string tail = "[Global]\nLogFile=" + logFile + "\n";
    Cardloft::Core::Log* log = Cardloft::Core::GetCoreLog();
    log->SetFileName(logFile.c_str());

    // Off: all four keys 0, and the log is silent at once.
    Load("[Csp]\nLogLevelCsp=4\nLogLevelCore=4\n[Pkcs11]\nLogLevelPkcs11=4\nLogLevelCore=4\n" + tail);
    log->SetLevel(Cardloft::Core::LogDebug);
    CardloftCoreConfig::EnableLogging(false);
    EXPECT_EQ("[Csp]\nLogLevelCsp=0\nLogLevelCore=0\n[Pkcs11]\nLogLevelPkcs11=0\nLogLevelCore=0\n" + tail, UserText());
    EXPECT_EQ(Cardloft::Core::LogOff, log->GetLevel());
    log->Error("not written");
    EXPECT_EQ(-1, tolvane_testing::FileMode(logFile));
    for (const auto& [section, key] : std::vector<std::pair<std::string, std::string>>{
             {"Csp", "LogLevelCsp"}, {"Csp", "LogLevelCore"}, {"Pkcs11", "LogLevelPkcs11"}, {"Pkcs11", "LogLevelCore"}})
        EXPECT_EQ("0", ConfigParserValue(folders.UserFile(), section, key)) << section << ":" << key;

    // On: 4, and Info records are written at once.
    CardloftCoreConfig::EnableLogging(true);
    EXPECT_EQ("[Csp]\nLogLevelCsp=4\nLogLevelCore=4\n[Pkcs11]\nLogLevelPkcs11=4\nLogLevelCore=4\n" + tail, UserText());
    log->Info("written");
    EXPECT_NE(std::string::npos, ReadFile(logFile).find("| written"));

    // A file without the Pkcs11 section: the Csp keys are written, then the
    // error; the level in memory stays.
    Load("[Csp]\nLogLevelCsp=0\n" + tail);
    EXPECT_EQ("InternalError couldn't find sectionPkcs11", Raised([] { CardloftCoreConfig::EnableLogging(false); }));
    EXPECT_EQ("[Csp]\nLogLevelCsp=0\nLogLevelCore=0\n" + tail, UserText());
    EXPECT_EQ(Cardloft::Core::LogDebug, log->GetLevel());
    log->SetLevel(Cardloft::Core::LogOff);
}

// A write cut short by the file-size limit: the user file stays as it was,
// nothing is left beside it, and the level in memory is not changed.
TEST_F(CoreConfigTest, FailedWriteLeavesTheFileIntact) {
    const std::string before = "[Csp]\nLogLevelCsp=0\nLogLevelCore=0\n[Pkcs11]\nLogLevelPkcs11=0\nLogLevelCore=0\n";
    Load(before);
    Cardloft::Core::GetCoreLog()->SetLevel(Cardloft::Core::LogOff);
    tolvane_testing::ForkedProcess child([&] {
        // Past the limit write fails with EFBIG instead of ending the process.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{16, 16};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 2;
        if (Raised([] { CardloftCoreConfig::EnableLogging(true); }) != "InternalError Failed to open config file")
            return 3;
        return Cardloft::Core::GetCoreLog()->GetLevel() == Cardloft::Core::LogOff ? 0 : 4;
    });
    EXPECT_EQ(0, child.Wait());
    EXPECT_EQ(before, UserText());
    EXPECT_EQ(std::vector<std::string>{"Cardloft.ini"}, Names(UserFolder()));
}

TEST_F(CoreConfigTest, ClearLogFileEmptiesOnlyARegularFileOfOurOwn) {
    tolvane_testing::TempDir dir;
    const std::string kRefused = "InternalError Failed to open log file to delete it";
    const std::string logFile = dir.File("core.log");
    const std::string target = dir.File("target");
    const struct {
        const char* name;
        std::function<void()> prepare;
        std::string raised;
        std::string content;  // of the log path afterwards, when it is a file
    } rows[] = {
        {"a log file is emptied", [&] { WriteFile(logFile, "records\n"); }, "", ""},
        {"a missing log file is created empty", [] {}, "", ""},
        {"a symbolic link is refused", [&] { ASSERT_EQ(0, symlink(target.c_str(), logFile.c_str())); }, kRefused, ""},
        {"a folder is refused", [&] { ASSERT_EQ(0, mkdir(logFile.c_str(), 0700)); }, kRefused, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WriteFile(target, "the link's target\n");
        Load("[Global]\nLogFile=" + logFile + "\n");
        row.prepare();
        EXPECT_EQ(row.raised, Raised([] { CardloftCoreConfig::ClearLogFile(); }));
        EXPECT_EQ("the link's target\n", ReadFile(target));
        if (row.raised.empty()) {
            EXPECT_EQ("", ReadFile(logFile));
            EXPECT_EQ(0600 & tolvane_testing::FileMode(logFile), 0600);
        }
        EXPECT_EQ(logFile, CardloftCoreConfig::GetLogFilePath());
        // Back to nothing at the path.
        if (rmdir(logFile.c_str()) != 0)
            unlink(logFile.c_str());
    }

    // A file of another user in a shared folder (only root can make one).
    if (geteuid() == 0) {
        WriteFile(logFile, "someone else's\n");
        ASSERT_EQ(0, chmod(logFile.c_str(), 0666));
        ASSERT_EQ(0, chown(logFile.c_str(), 65534, 65534));
        Load("[Global]\nLogFile=" + logFile + "\n");
        EXPECT_EQ(kRefused, Raised([] { CardloftCoreConfig::ClearLogFile(); }));
        EXPECT_EQ("someone else's\n", ReadFile(logFile));
    }
}

}  // namespace
