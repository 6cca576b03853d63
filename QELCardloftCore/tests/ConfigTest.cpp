// The card core's settings: both ini files key by key, every default, the
// language, the customer codes and the fixed fields, in temporary settings
// folders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "CoreTestSupport.h"
#include "QELCardloftCore/Config.h"
#include "tolvane_testing/common/Process.h"

namespace {

using namespace Cardloft::Core;
using cardloft_testing::SettingsFolders;
using tolvane_testing::EnvOverride;

// Most tests here write ini texts into temporary settings folders, load new ConfigCore and
// ConfigGlobal objects and check their getters. A value in the user file beats the same key in the
// system file, and a key found in neither falls back to a default. The environment matters too:
// LANG steers the language, and HOME decides where the user file is looked for, so both must be
// set before Load. The tail below is 25 characters long, a length the path limit test depends on.
const char kUserTail[] = "/.config/QEL/Cardloft.ini";

// This is the one test that touches the process-wide objects; the others load local ones. It needs
// gCfgCore not yet loaded, so a second run in the same process would already find the reader name
// filled in.
TEST(CoreConfig, GlobalsHoldDefaultsUntilTheFirstLoad) {
    SettingsFolders folders;
    ConfigCore* core = GetConfigCore();
    ASSERT_EQ(core, &gCfgCore);
    ASSERT_EQ(GetConfigGlobal(), &gCfgGlobal);
    EXPECT_STREQ(core->GetOperatorReader(), "");
    // The timeout has its default from the start, whereas the reader name, language and version
    // stay empty or 0 until Load.
    EXPECT_EQ(core->GetConnectTimeout(), 15000u);
    EXPECT_EQ(gCfgGlobal.GetLangID(), 0);
    EXPECT_STREQ(gCfgGlobal.GetLogFile(), "");
    EXPECT_STREQ(gCfgGlobal.GetVersion(), "");
    core->Load();
    EXPECT_STREQ(core->GetOperatorReader(), "ORGA - MCT");
}

TEST(CoreConfig, EveryDefaultWithoutFiles) {
    SettingsFolders folders;
    // With LANG removed the language cannot depend on the machine running the test, and the result
    // is English, 1033.
    EnvOverride lang("LANG", std::nullopt);
    ConfigCore core;
    core.Load();
    EXPECT_EQ(core.GetConnectTimeout(), 15000u);
    EXPECT_TRUE(core.GetSpeEnable());
    EXPECT_EQ(core.GetCacheTimeout(), 60000u);
    EXPECT_STREQ(core.GetOperatorReader(), "ORGA - MCT");
    EXPECT_TRUE(core.GetIDBridgeCT710());
    EXPECT_TRUE(core.GetGEMALTO_USB_T0());
    EXPECT_TRUE(core.IsProprietaryAuthAPDUEnabled());
    EXPECT_EQ(core.GetProprietaryApduTimeoutMs(), 60000u);
    EXPECT_EQ(core.GetProprietaryApduSleepTimeoutMs(), 1000u);
    EXPECT_EQ(core.GetMinPinLen(), 4u);
    EXPECT_EQ(core.GetMaxLogFileSize(), 10u);
    EXPECT_EQ(core.GetMaxLogBackups(), 1u);
    EXPECT_FALSE(core.IngenicoResetCardOnTransactionEnd());
    // GetInt takes the key as "Section:Key" and returns the second argument when the key is
    // absent.
    EXPECT_EQ(core.GetInt("Pkcs11:LogLevelCore", 0), 0);

    ConfigGlobal global;
    global.Load();
    // Language ids are Windows language identifiers: 1033 is US English with index 0, 1029 Czech
    // with index 1 and 1051 Slovak with index 2.
    EXPECT_EQ(global.GetLangID(), 1033);
    EXPECT_EQ(global.GetLangIndex(), 0u);
    EXPECT_STREQ(global.GetLogFile(), "/tmp/Cardloft.log");
    EXPECT_STREQ(global.GetVersion(), "-");
    EXPECT_EQ(global.GetCustomerCode(), 0);
    // The file paths are reported even though neither file was written.
    EXPECT_EQ(global.GetSystemFile(), folders.SystemFile());
    EXPECT_EQ(global.GetUserFile(), folders.UserFile());
}

TEST(CoreConfig, EveryKeyIsRead) {
    SettingsFolders folders;
    // The numbers in [Core] run from 1 to 7 without repeats, so two getters reading each other's
    // key would show. The switches are set opposite to their defaults, so a key that is not read
    // would show as well.
    folders.WriteSystem(
        "[Core]\nConnectTimeout=1\nSpeEnable=0\nCacheTimeout=2\nOperatorReader=Reader X\nIDBridgeCT710=0\n"
        "GEMALTO_USB_T0=0\nProprietaryAuthAPDUEnabled=0\nProprietaryApduTimeoutMs=3\n"
        "ProprietaryApduSleepTimeoutMs=4\nMinPinLength=5\nMaxLogFileSize=6\nMaxLogBackups=7\n"
        "IngenicoResetCardOnTransactionEnd=1\n[Pkcs11]\nLogLevelCore=3\n"
        "[Global]\nLangID=1029\nLogFile=/var/log/core.log\nVersion=2.1\nCustomerCode=42675\n");
    ConfigCore core;
    core.Load();
    EXPECT_EQ(core.GetConnectTimeout(), 1u);
    EXPECT_FALSE(core.GetSpeEnable());
    EXPECT_EQ(core.GetCacheTimeout(), 2u);
    EXPECT_STREQ(core.GetOperatorReader(), "Reader X");
    EXPECT_FALSE(core.GetIDBridgeCT710());
    EXPECT_FALSE(core.GetGEMALTO_USB_T0());
    EXPECT_FALSE(core.IsProprietaryAuthAPDUEnabled());
    EXPECT_EQ(core.GetProprietaryApduTimeoutMs(), 3u);
    EXPECT_EQ(core.GetProprietaryApduSleepTimeoutMs(), 4u);
    EXPECT_EQ(core.GetMinPinLen(), 5u);
    EXPECT_EQ(core.GetMaxLogFileSize(), 6u);
    EXPECT_EQ(core.GetMaxLogBackups(), 7u);
    EXPECT_TRUE(core.IngenicoResetCardOnTransactionEnd());
    EXPECT_EQ(core.GetInt("Pkcs11:LogLevelCore", 0), 3);
    ConfigGlobal global;
    global.Load();
    EXPECT_EQ(global.GetLangID(), 1029);
    EXPECT_EQ(global.GetLangIndex(), 1u);
    EXPECT_STREQ(global.GetLogFile(), "/var/log/core.log");
    EXPECT_STREQ(global.GetVersion(), "2.1");
    EXPECT_EQ(global.GetCustomerCode(), 42675);

    // The setters change the values in memory only.
    core.SetConnectTimeout(77);
    core.SetSpeEnable(true, false);
    EXPECT_EQ(core.GetConnectTimeout(), 77u);
    EXPECT_TRUE(core.GetSpeEnable());
    // Load overwrites what the setters stored: the timeout goes from 77 back to the file's 1,
    // which also shows that the file was left as it was.
    core.Load();
    EXPECT_EQ(core.GetConnectTimeout(), 1u);
    EXPECT_FALSE(core.GetSpeEnable());
}

// One row of the edge case table. An empty optional for lang means LANG is removed, not inherited;
// check gets both loaded objects and looks at whichever it needs.
struct Case {
    const char* name;
    std::optional<std::string> system;  // none: no file
    std::optional<std::string> user;
    std::optional<std::string> lang;
    std::function<void(const ConfigGlobal&, const ConfigCore&)> check;
};

std::string Repeat(char c, size_t n) {
    return std::string(n, c);
}

TEST(CoreConfig, EdgeCases) {
    // The slash counts, so these texts have 259 and 300 characters. 259 is the longest accepted
    // length, and the row that appends "x" tries 260, the first refused one.
    const std::string path259 = "/" + Repeat('p', 258);
    const std::string path300 = "/" + Repeat('p', 299);
    // For switches, a user value of 2 is false and does not let the system's 1 through. LangID is
    // cut to its low 16 bits, so 0x10405 becomes 0x0405.
    const Case cases[] = {
        {"user value 2 over system 1 is false", "[Core]\nSpeEnable=1\n", "[Core]\nSpeEnable=2\n", std::nullopt,
         [](auto&, auto& c) { EXPECT_FALSE(c.GetSpeEnable()); }},
        {"user overrides key by key", "[Core]\nCacheTimeout=5\nMinPinLength=9\n", "[Core]\nMinPinLength=6\n",
         std::nullopt,
         [](auto&, auto& c) {
             // The user file does not replace the system file as a whole: CacheTimeout, missing
             // there, keeps the system's 5, while MinPinLength takes the user's 6.
             EXPECT_EQ(c.GetCacheTimeout(), 5u);
             EXPECT_EQ(c.GetMinPinLen(), 6u);
         }},
        {"unparsable user value reads as 0", "[Core]\nConnectTimeout=9\nSpeEnable=1\n",
         "[Core]\nConnectTimeout=abc\nSpeEnable=abc\n", std::nullopt,
         [](auto&, auto& c) {
             // A key that is present but unreadable still counts as set. The result is 0, neither
             // the system's 9 nor the default 15000.
             EXPECT_EQ(c.GetConnectTimeout(), 0u);
             EXPECT_FALSE(c.GetSpeEnable());
         }},
        {"numbers as C integers", "[Core]\nConnectTimeout=0x10\nCacheTimeout=010\n", std::nullopt, std::nullopt,
         [](auto&, auto& c) {
             // The prefix chooses the base: 0x10 is hexadecimal 16, and the leading zero makes 010
             // octal 8. A timeout padded with zeros would therefore change its value.
             EXPECT_EQ(c.GetConnectTimeout(), 16u);
             EXPECT_EQ(c.GetCacheTimeout(), 8u);
         }},
        {"key names in any case", "[CORE]\nminpinlength=8\n", std::nullopt, std::nullopt,
         [](auto&, auto& c) { EXPECT_EQ(c.GetMinPinLen(), 8u); }},
        {"backups 0 give 1", "[Core]\nMaxLogBackups=0\n", std::nullopt, std::nullopt,
         [](auto&, auto& c) { EXPECT_EQ(c.GetMaxLogBackups(), 1u); }},
        {"backups -5 give 1", std::nullopt, "[Core]\nMaxLogBackups=-5\n", std::nullopt,
         [](auto&, auto& c) { EXPECT_EQ(c.GetMaxLogBackups(), 1u); }},
        {"LANG sk_SK.UTF-8", std::nullopt, std::nullopt, "sk_SK.UTF-8",
         [](auto& g, auto&) {
             EXPECT_EQ(g.GetLangID(), 1051);
             EXPECT_EQ(g.GetLangIndex(), 2u);
         }},
        {"LANG cs_CZ", std::nullopt, std::nullopt, "cs_CZ",
         [](auto& g, auto&) {
             EXPECT_EQ(g.GetLangID(), 1029);
             EXPECT_EQ(g.GetLangIndex(), 1u);
         }},
        {"LANG de_DE", std::nullopt, std::nullopt, "de_DE",
         [](auto& g, auto&) {
             EXPECT_EQ(g.GetLangID(), 1033);
             EXPECT_EQ(g.GetLangIndex(), 0u);
         }},
        {"one-character LANG", std::nullopt, std::nullopt, "s",
         [](auto& g, auto&) {
             // One letter is too short for a two-letter language code, so it must end in English
             // instead of matching "sk".
             EXPECT_EQ(g.GetLangID(), 1033);
             EXPECT_EQ(g.GetLangIndex(), 0u);
         }},
        {"LangID wins over LANG", "[Global]\nLangID=1051\n", std::nullopt, "cs_CZ.UTF-8",
         [](auto& g, auto&) {
             EXPECT_EQ(g.GetLangID(), 1051);
             EXPECT_EQ(g.GetLangIndex(), 2u);
         }},
        {"LangID 1031 becomes English", "[Global]\nLangID=1031\n", std::nullopt, std::nullopt,
         [](auto& g, auto&) {
             // 1031 is German, for which there is no index of its own; the id itself is replaced
             // by 1033, not just the index.
             EXPECT_EQ(g.GetLangID(), 1033);
             EXPECT_EQ(g.GetLangIndex(), 0u);
         }},
        {"LangID 0x0805 keeps its sublanguage", "[Global]\nLangID=0x0805\n", std::nullopt, std::nullopt,
         [](auto& g, auto&) {
             // The low ten bits name the language: 0x0805 and 0x0405 both give 5, Czech, hence
             // index 1. The id is still kept whole with its different sublanguage.
             EXPECT_EQ(g.GetLangID(), 0x0805);
             EXPECT_EQ(g.GetLangIndex(), 1u);
         }},
        {"LangID kept as 16 bits", "[Global]\nLangID=0x10405\n", std::nullopt, std::nullopt,
         [](auto& g, auto&) { EXPECT_EQ(g.GetLangID(), 0x0405); }},
        {"customer code 12345 is none", "[Global]\nCustomerCode=12345\n", std::nullopt, std::nullopt,
         [](auto& g, auto&) { EXPECT_EQ(g.GetCustomerCode(), 0); }},
        {"customer code 14913 is kept", std::nullopt, "[Global]\nCustomerCode=14913\n", std::nullopt,
         [](auto& g, auto&) { EXPECT_EQ(g.GetCustomerCode(), 14913); }},
        {"259-character texts fit", ("[Global]\nLogFile=" + path259 + "\nVersion=" + path259 + "\n"),
         ("[Core]\nOperatorReader=" + path259 + "\n"), std::nullopt,
         [path259](auto& g, auto& c) {
             EXPECT_EQ(g.GetLogFile(), path259);
             EXPECT_EQ(g.GetVersion(), path259);
             EXPECT_EQ(c.GetOperatorReader(), path259);
         }},
        {"longer texts give the defaults", ("[Global]\nLogFile=" + path300 + "\nVersion=" + path300 + "\n"),
         ("[Core]\nOperatorReader=" + path259 + "x\n"), std::nullopt,
         [](auto& g, auto& c) {
             // Texts over the limit are dropped in favour of the default, not cut to 259
             // characters.
             EXPECT_STREQ(g.GetLogFile(), "/tmp/Cardloft.log");
             EXPECT_STREQ(g.GetVersion(), "-");
             EXPECT_STREQ(c.GetOperatorReader(), "ORGA - MCT");
         }},
        {"a section named like a key is no value", "[Core:SpeEnable]\n[Core]\nMinPinLength\n", std::nullopt,
         std::nullopt,
         [](auto&, auto& c) {
             // The section name looks like the "Section:Key" form used for lookups but must not
             // count as a value, so the default true stays. MinPinLength without "=" is no value
             // either and gives 4.
             EXPECT_TRUE(c.GetSpeEnable());
             EXPECT_EQ(c.GetMinPinLen(), 4u);
         }},
        {"a file that is no ini file gives defaults", "\x01\x02garbage[[[\n=\n", "[Core\nSpeEnable=0", std::nullopt,
         [](auto&, auto& c) { EXPECT_EQ(c.GetConnectTimeout(), 15000u); }},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        SettingsFolders folders;
        // Load reads the files and LANG, so everything is put in place first. Folders and override
        // live for one pass of the loop, so no row sees another's settings.
        EnvOverride lang("LANG", item.lang);
        if (item.system)
            folders.WriteSystem(*item.system);
        if (item.user)
            folders.WriteUser(*item.user);
        ConfigGlobal global;
        ConfigCore core;
        global.Load();
        core.Load();
        item.check(global, core);
    }
}

// The user file is used only when its whole path has at most 259
// characters.
TEST(CoreConfig, UserFilePathLimit) {
    // With the 25-character tail, a home of 234 characters gives a path of 259, the longest
    // allowed, and 235 gives 260.
    for (const size_t homeLength : {234u, 235u}) {
        SCOPED_TRACE(homeLength);
        SettingsFolders folders;
        const std::string& base = folders.Home();
        // The loop below needs room for at least a slash and one letter, so a temporary folder
        // that is already too long stops the test here.
        ASSERT_LT(base.size() + 2, homeLength);
        // Folders of at most 100 characters down to the wanted length; a
        // folder takes its "/" and at least one letter, so no step may leave
        // a single character over.
        std::string home = base;
        while (home.size() < homeLength) {
            const size_t left = homeLength - home.size();
            // Up to 101 missing characters are filled in one go. Otherwise at least 2 stay for the
            // next folder: with 102 missing, part is 99, which with its slash leaves 2, then part
            // is 1. Taking 100 would leave a single character and a folder without a name.
            const size_t part = left <= 101 ? left - 1 : std::min<size_t>(100, left - 3);
            home += "/" + Repeat('h', part);
        }
        ASSERT_EQ(home.size(), homeLength);
        cardloft_testing::MakeFolders(home + "/.config/QEL");
        tolvane_testing::WriteFile(home + kUserTail, "[Core]\nMinPinLength=7\n");
        EnvOverride homeEnv("HOME", home);
        ConfigCore core;
        core.Load();
        if (homeLength == 234) {
            EXPECT_EQ(std::string(core.GetUserFile()).size(), 259u);
            EXPECT_EQ(core.GetMinPinLen(), 7u);
        } else {
            // Over the limit the path reads as empty and the file is ignored although it exists,
            // so MinPinLength is the default 4 and not the 7 written above.
            EXPECT_STREQ(core.GetUserFile(), "");
            EXPECT_EQ(core.GetMinPinLen(), 4u);
        }
    }
}

// Without HOME the home of the real user id in the password database applies
// (nothing is written there).
TEST(CoreConfig, HomeFromPasswordDatabase) {
    SettingsFolders folders;
    const auto id = tolvane_testing::Run({"id", "-u"});
    ASSERT_EQ(id.exitCode, 0);
    // The output of id ends in a line break, which has to be cut off before the number can serve
    // as a lookup key.
    const auto entry = tolvane_testing::Run({"getent", "passwd", id.out.substr(0, id.out.find('\n'))});
    ASSERT_EQ(entry.exitCode, 0) << entry.err;
    // name:password:uid:gid:gecos:home:shell
    std::string home = entry.out;
    // Dropping five fields, name to gecos, leaves home:shell. From
    // "u:x:1000:1000:U:/home/u:/bin/sh" that is "/home/u:/bin/sh", and the cut at the next colon
    // gives "/home/u".
    for (int field = 0; field < 5; ++field)
        home = home.substr(home.find(':') + 1);
    home = home.substr(0, home.find(':'));
    EnvOverride noHome("HOME", std::nullopt);
    ConfigCore core;
    core.Load();
    // Only the path is compared: a real settings file may exist there, so the loaded values are
    // unpredictable.
    EXPECT_EQ(core.GetUserFile(), home + kUserTail);
}

TEST(CoreConfig, SystemFolderWithTrailingSlash) {
    SettingsFolders folders;
    // The slash at the end of the folder must not be doubled when the file name is appended.
    EnvOverride withSlash("TOLVANE_SYSTEM_CONFIG_DIR", folders.Home() + "/");
    ConfigCore core;
    core.Load();
    EXPECT_EQ(core.GetSystemFile(), folders.Home() + "/org.tolvane.Cardloft.ini");
}

// A second Load reads the files afresh; values of a file that went away
// fall back to their defaults.
TEST(CoreConfig, LoadReplacesEarlierValues) {
    SettingsFolders folders;
    // One file serves both classes: ConfigCore takes its value from [Core] and ConfigGlobal from
    // [Global].
    folders.WriteUser("[Core]\nMinPinLength=6\n[Global]\nVersion=7.0\n");
    ConfigGlobal global;
    ConfigCore core;
    global.Load();
    core.Load();
    EXPECT_EQ(core.GetMinPinLen(), 6u);
    EXPECT_STREQ(global.GetVersion(), "7.0");
    ASSERT_EQ(unlink(folders.UserFile().c_str()), 0);
    // A missing file is no error for Load. The same two objects are used again, so a 6 or "7.0"
    // left from the first load would be caught.
    global.Load();
    core.Load();
    EXPECT_EQ(core.GetMinPinLen(), 4u);
    EXPECT_STREQ(global.GetVersion(), "-");
}

}  // namespace
