// The global options and the GUI text dictionaries: the dialog flags and
// profile predicates, loading and checking the JSON text files (every check
// with its error line), lookups by language, key and profile, and the two
// text files shipped beside the library.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Tolvane/GlobalOpts.h"
#include "Tolvane/JsonApi.h"
#include "Caught.h"
#include "Tolvane/TolvaneException.h"
#include "Tolvane/TranslationsGUI.h"
#include "tolvane_testing/common/LibraryLog.h"
#include "tolvane_testing/common/TempDir.h"

using tolvane_testing::LibraryLog;
using tolvane_tests::Caught;
using TolvaneLib::GlobalOpts;
using TolvaneLib::Singleton;
using TolvaneLib::TolvaneException;
using TolvaneLib::TranslationsGUI;
using Lines = std::vector<std::wstring>;

namespace {

constexpr int kError = 2;
constexpr int kDebug = 5;

// A dictionary with one text, to show what a failed load keeps.
const char kBase[] = R"({"Keys": [{"Key": "Old", "Vals": [{"Lang": "en_US", "Val": "old text"}]}]})";

}  // namespace

TEST(GlobalOptions, FlagsAndDefaults) {
    GlobalOpts options;
    EXPECT_EQ(0, options.m_guiOpts);
    EXPECT_FALSE(options.m_silent);
    EXPECT_EQ(0, options.m_profile);
    EXPECT_EQ("CP1250", options.m_codePage);
    EXPECT_TRUE(options.m_translations.m_dict.empty());
    EXPECT_EQ("en_US", options.m_translations.m_language);

    const struct {
        int flags;
        bool sign, delCont, exportKey, cardSelect, deleteKey;
    } cases[] = {
        {0x00, false, true, true, true, true},  {0x1F, true, false, false, false, false},
        {0x20, false, true, true, true, true},  {0x01, true, true, true, true, true},
        {0x02, false, false, true, true, true}, {0x04, false, true, false, true, true},
        {0x08, false, true, true, false, true}, {0x10, false, true, true, true, false},
        {~0x1F, false, true, true, true, true}, {-1, true, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        options.m_guiOpts = c.flags;
        EXPECT_EQ(c.sign, options.isSignDlgAllowed());
        EXPECT_EQ(c.delCont, options.isDelContMsgBoxAllowed());
        EXPECT_EQ(c.exportKey, options.isExportPrivKeyMsgBoxAllowed());
        EXPECT_EQ(c.cardSelect, options.isCardSelectDlgAllowed());
        EXPECT_EQ(c.deleteKey, options.isDeleteKeyMsgBoxAllowed());
    }
}

TEST(GlobalOptions, ProfilePredicates) {
    const struct {
        unsigned int profile;
        bool valid, brix, deleteOld;
    } cases[] = {
        {0, true, false, false},  {1, true, true, false},   {2, true, true, false},          {3, true, false, true},
        {4, false, false, false}, {7, false, false, false}, {UINT_MAX, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        EXPECT_EQ(c.valid, GlobalOpts::isValidProfile(c.profile));
        EXPECT_EQ(c.brix, GlobalOpts::isBRIX_Profile(c.profile));
        EXPECT_EQ(c.deleteOld, GlobalOpts::isDeleteOldCertsProfile(c.profile));
    }
}

TEST(GlobalOptions, OneInstanceForHostAndLibrary) {
    GlobalOpts& first = Singleton<GlobalOpts>::GetInstance();
    EXPECT_EQ(&first, &Singleton<GlobalOpts>::GetInstance());
    EXPECT_EQ("CP1250", first.m_codePage);
    EXPECT_EQ(2, first.m_translations.GetLanguageCode(""));
    // Stored unchecked.
    first.m_profile = 7;
    EXPECT_EQ(7, Singleton<GlobalOpts>::GetInstance().m_profile);
    first.m_profile = 0;
}

TEST(JsonTypeNames, ValueType2String) {
    const char* const names[] = {"null", "int", "uint", "real", "string", "boolean", "array", "object"};
    for (int type = 0; type < 8; ++type)
        EXPECT_EQ(names[type], TolvaneLib::JsonApi::ValueType2String(static_cast<Json::ValueType>(type)));
    EXPECT_EQ("unknown", TolvaneLib::JsonApi::ValueType2String(static_cast<Json::ValueType>(8)));
    EXPECT_EQ("unknown", TolvaneLib::JsonApi::ValueType2String(static_cast<Json::ValueType>(-1)));
}

TEST(Translations, RejectedFilesWithTheirErrorLines) {
    const struct {
        const char* name;
        const char* json;
        const wchar_t* line;  // the one error line
        // Loaded before the failure; "": nothing (the former texts were
        // dropped); null: the former dictionary stays.
        const char* keptKey;
    } cases[] = {
        {"empty root", "{}", L"ERR: LoadDict: Missing member [Keys]", nullptr},
        {"null root", "null", L"ERR: LoadDict: Missing member [Keys]", nullptr},
        {"array root", R"([{"Keys": []}])", L"ERR: LoadDict: Unexpected type [array] of member, expected type [object]",
         nullptr},
        {"string root", R"("Keys")", L"ERR: LoadDict: Unexpected type [string] of member, expected type [object]",
         nullptr},
        {"unknown root member", R"({"Keys": [], "Version": 1})", L"ERR: LoadDict: Unsupported member [Version]",
         nullptr},
        {"no keys", R"({"Keys": []})", L"ERR: LoadDict: Missing member [Keys]", nullptr},
        {"keys an object", R"({"Keys": {"Key": "A"}})",
         L"ERR: LoadDict: Unexpected type [object] of member [Keys], expected type [array]", nullptr},
        {"language an array", R"({"Language": ["cs_CZ"], "Keys": [1]})",
         L"ERR: LoadDict: Unexpected type [array] of member [Language], expected type [string]", nullptr},
        {"key not an object", R"({"Keys": [5]})",
         L"ERR: LoadDict: Unexpected type [int] of member inside [Keys], expected type [object]", ""},
        {"unknown key member", R"({"Keys": [{"Key": "A", "Vals": [{"Lang": "en_US", "Val": "a"}], "Comment": "x"}]})",
         L"ERR: LoadDict: Unsupported member [Comment] inside [Keys]", ""},
        {"key missing", R"({"Keys": [{"Vals": [{"Lang": "en_US", "Val": "a"}]}]})",
         L"ERR: LoadDict: Missing member [Key] inside [Keys]", ""},
        {"key an object", R"({"Keys": [{"Key": {}, "Vals": [{"Lang": "en_US", "Val": "a"}]}]})",
         L"ERR: LoadDict: Unexpected type [object] of member [Key] inside [Keys], expected type [string]", ""},
        {"vals empty", R"({"Keys": [{"Key": "A", "Vals": []}]})", L"ERR: LoadDict: Missing member [Vals] inside [Keys]",
         ""},
        {"vals null", R"({"Keys": [{"Key": "A", "Vals": null}]})",
         L"ERR: LoadDict: Missing member [Vals] inside [Keys]", ""},
        {"profiles an object", R"({"Keys": [{"Key": "A", "Vals": [{"Lang": "en_US", "Val": "a"}], "Profiles": {}}]})",
         L"ERR: LoadDict: Unexpected type [object] of member [Profiles] inside [Keys], expected type [array]", ""},
        {"value with a note", R"({"Keys": [{"Key": "A", "Vals": [{"Lang": "en_US", "Val": "a", "Note": 1}]}]})",
         L"ERR: LoadDict: Unsupported member [Note] inside [Key:Vals]", ""},
        {"value not an object", R"({"Keys": [{"Key": "A", "Vals": ["a"]}]})",
         L"ERR: LoadDict: Unexpected type [string] of member inside [Key:Vals], expected type [object]", ""},
        {"lang missing", R"({"Keys": [{"Key": "A", "Vals": [{"Val": "a"}]}]})",
         L"ERR: LoadDict: Missing member [Lang] inside [Key:Vals]", ""},
        {"val an array", R"({"Keys": [{"Key": "A", "Vals": [{"Lang": "en_US", "Val": ["a"]}]}]})",
         L"ERR: LoadDict: Unexpected type [array] of member [Val] inside [Key:Vals], expected type [string]", ""},
        {"profile number as a string",
         R"({"Keys": [{"Key": "A", "Vals": [{"Lang": "en_US", "Val": "a"}],
                       "Profiles": [{"ProfileNum": "1", "Vals": [{"Lang": "en_US", "Val": "b"}]}]}]})",
         L"ERR: LoadDict: Unexpected type [string] of member [ProfileNum], expected type [int]", "A"},
        {"profile number too large",
         R"({"Keys": [{"Key": "A", "Vals": [{"Lang": "en_US", "Val": "a"}],
                       "Profiles": [{"ProfileNum": 4294967296, "Vals": [{"Lang": "en_US", "Val": "b"}]}]}]})",
         L"ERR: LoadDict: Unexpected type [int] of member [ProfileNum], expected type [int]", "A"},
        {"profile number missing",
         R"({"Keys": [{"Key": "A", "Vals": [{"Lang": "en_US", "Val": "a"}], "Profiles": [{"Vals": []}]}]})",
         L"ERR: LoadDict: Missing member [ProfileNum]", "A"},
        {"profile not an object",
         R"({"Keys": [{"Key": "A", "Vals": [{"Lang": "en_US", "Val": "a"}], "Profiles": [[1]]}]})",
         L"ERR: LoadDict: Unexpected type [array] of member inside [Key:Profiles], expected type [object]", "A"},
        {"unknown profile member",
         R"({"Keys": [{"Key": "A", "Vals": [{"Lang": "en_US", "Val": "a"}],
                       "Profiles": [{"ProfileNum": 1, "Vals": [{"Lang": "en_US", "Val": "b"}], "Name": "x"}]}]})",
         L"ERR: LoadDict: Unsupported member [Name] inside [Key:Profiles]", "A"},
        {"profile vals missing",
         R"({"Keys": [{"Key": "A", "Vals": [{"Lang": "en_US", "Val": "a"}], "Profiles": [{"ProfileNum": 1}]}]})",
         L"ERR: LoadDict: Missing member [Vals] inside [Profiles]", "A"},
        {"profile value without text",
         R"({"Keys": [{"Key": "A", "Vals": [{"Lang": "en_US", "Val": "a"}],
                       "Profiles": [{"ProfileNum": 1, "Vals": [{"Lang": "en_US", "Val": null}]}]}]})",
         L"ERR: LoadDict: Missing member [Val] inside [Profiles:Vals]", "A"},
        {"second key bad", R"({"Keys": [{"Key": "A", "Vals": [{"Lang": "en_US", "Val": "a"}]}, {"Key": "B"}]})",
         L"ERR: LoadDict: Missing member [Vals] inside [Keys]", "A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LibraryLog log;
        TranslationsGUI dict;
        dict.LoadDict(kBase);
        log.Clear();
        const TolvaneException e = Caught([&] { dict.LoadDict(c.json); });
        EXPECT_EQ(102, e.GetErrorNumber());
        EXPECT_EQ(L"LoadDict", e.GetErrorMessage());
        EXPECT_EQ(Lines{c.line}, log.Lines(kError));
        if (c.keptKey && !*c.keptKey) {
            EXPECT_TRUE(dict.m_dict.empty());
        } else if (c.keptKey) {
            EXPECT_EQ("a", dict.GetVal4LangKey(c.keptKey));
            EXPECT_EQ(0u, dict.m_dict["en_US"].count("Old"));
        } else {
            EXPECT_EQ("old text", dict.GetVal4LangKey("Old"));
        }
    }
}

TEST(Translations, SyntaxErrors) {
    for (const std::string& json : {std::string("{"), std::string(""), std::string("{\"Keys\": [}"),
                                    std::string(2000, '[') + std::string(2000, ']')}) {
        SCOPED_TRACE(json.substr(0, 20));
        LibraryLog log;
        TranslationsGUI dict;
        dict.LoadDict(kBase);
        log.Clear();
        const TolvaneException e = Caught([&] { dict.LoadDict(json); });
        EXPECT_EQ(101, e.GetErrorNumber());
        EXPECT_EQ(L"LoadDict", e.GetErrorMessage());
        const Lines lines = log.Lines(kError);
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(0u, lines[0].find(L"ERR: LoadDict: ")) << testing::PrintToString(lines[0]);
        EXPECT_EQ("old text", dict.GetVal4LangKey("Old"));
    }
}

TEST(Translations, LoadingAndLookups) {
    LibraryLog log;
    TranslationsGUI dict;
    // Comments are allowed; text after a zero byte is not read.
    dict.LoadDict(std::string(R"({
        // the texts
        "Keys": [
          {"Key": "Title", "Vals": [{"Lang": "en_US", "Val": "first"}, {"Lang": "en_US", "Val": "second"},
                                    {"Lang": "cs_CZ", "Val": "Výběr"}, {"Lang": "de_DE", "Val": "Wahl"}]},
          {"Key": "Number", "Vals": [{"Lang": "en_US", "Val": 42}, {"Lang": "cs_CZ", "Val": 1.5},
                                     {"Lang": "sk_SK", "Val": true}]},
          {"Key": "Rules", "Vals": [{"Lang": "en_US", "Val": "default"}],
           "Profiles": [{"ProfileNum": 1, "Vals": [{"Lang": "en_US", "Val": "bank"}]},
                        {"ProfileNum": 3.9, "Vals": [{"Lang": "en_US", "Val": "three"}]}]},
          {"Key": "OnlyProfile", "Vals": [{"Lang": "cs_CZ", "Val": "cz"}],
           "Profiles": [{"ProfileNum": 1, "Vals": [{"Lang": "en_US", "Val": "one"}]}]},
          {"Key": "Empty", "Vals": [{"Lang": "en_US", "Val": ""}]}
        ],
        "Language": "de_DE"
    })") + std::string("\0{", 2));
    EXPECT_TRUE(log.Lines(kError).empty());
    EXPECT_EQ("en_US", dict.m_language);                // not an allowed language: ignored
    EXPECT_EQ("second", dict.GetVal4LangKey("Title"));  // the later entry wins
    EXPECT_EQ("42", dict.GetVal4LangKey("Number"));     // numbers give their text
    EXPECT_EQ("", dict.GetVal4LangKey("Empty"));
    EXPECT_EQ("default", dict.GetVal4LangKey("Rules"));
    EXPECT_EQ("Wahl", dict.m_dict["de_DE"]["Title"][0]);  // loaded, never asked for

    dict.m_profile = 1;
    EXPECT_EQ("bank", dict.GetVal4LangKey("Rules"));
    dict.m_profile = 3;
    EXPECT_EQ("three", dict.GetVal4LangKey("Rules"));  // the fraction is dropped
    log.Clear();
    dict.m_profile = 2;
    EXPECT_EQ("default", dict.GetVal4LangKey("Rules"));
    EXPECT_EQ((Lines{L"Debug: Translation for key 'Rules' and profile 2 not found, loading default profile "
                     L"translation."}),
              log.Lines(kDebug));
    EXPECT_EQ("", dict.GetVal4LangKey("OnlyProfile"));  // neither profile 2 nor profile 0 in English
    EXPECT_TRUE(log.Lines(kError).empty());

    ASSERT_TRUE(dict.SetLanguage("cs_CZ"));
    dict.m_profile = 0;
    EXPECT_EQ("Výběr", dict.GetVal4LangKey("Title"));
    EXPECT_EQ(L"V\u00fdb\u011br", dict.GetValW4LangKey("Title"));
    qelstd::QELBasicString<wchar_t> wide = L"old";
    dict.GetVal4LangKey("Title", wide);
    EXPECT_EQ(L"V\u00fdb\u011br", wide);
    EXPECT_EQ("1.5", dict.GetVal4LangKey("Number"));
    EXPECT_TRUE(dict.SetLanguageCode(1));
    EXPECT_EQ("true", dict.GetVal4LangKey("Number"));

    // "Language" set to an allowed language makes it current; a second load
    // replaces everything of the first.
    dict.LoadDict(R"({"Language": "sk_SK", "Keys": [{"Key": "New", "Vals": [{"Lang": "sk_SK", "Val": "nové"}]}]})");
    EXPECT_EQ("sk_SK", dict.m_language);
    EXPECT_EQ("nové", dict.GetVal4LangKey("New"));
    EXPECT_EQ(1u, dict.m_dict.size());
    EXPECT_EQ(1u, dict.m_dict["sk_SK"].size());
}

// A texts file loads the same whichever way it is read: plain JSON of the
// expected form in one pass, anything else (here: the same text after a
// comment) through the full JSON reader. Each case also names one text
// that the load must give.
TEST(Translations, PlainAndCommentedFilesLoadAlike) {
    std::ifstream shipped(TOLVANE_GUI_TEXTS_DIR "/GUI_texts.json");
    const std::string mainTexts((std::istreambuf_iterator<char>(shipped)), std::istreambuf_iterator<char>());
    const struct {
        const char* name;
        std::string json;
        const char *language, *key;
        int profile;
        const char* text;
    } cases[] = {
        {"the shipped texts", mainTexts, "cs_CZ", "BtnCancel", 0, "Zrušit"},
        {"escapes",
         R"({"Keys": [{"Key": "E", "Vals": [{"Lang": "en_US", "Val": "a\"b\\c\/d\n\t\u00e9\ud83d\ude00\u0041"}]}]})",
         "en_US", "E", 0, "a\"b\\c/d\n\té\U0001F600A"},
        {"members in any order, profile 0 among the profiles after the texts, later entries win",
         R"({"Language": "sk_SK", "Keys": [
              {"Profiles": [{"Vals": [{"Val": "p0", "Lang": "en_US"}], "ProfileNum": 0},
                            {"ProfileNum": -1, "Vals": [{"Lang": "en_US", "Val": "minus"}]},
                            {"ProfileNum": 2147483647, "Vals": [{"Lang": "en_US", "Val": "max"}]}],
               "Vals": [{"Lang": "en_US", "Val": "v0"}], "Key": "K"},
              {"Key": "L", "Vals": [{"Lang": "en_US", "Val": "first"}], "Profiles": []},
              {"Key": "L", "Vals": [{"Lang": "en_US", "Val": "again"}, {"Lang": "xx", "Val": ""}]}]})",
         "en_US", "K", 0, "p0"},
        {"a repeated member", R"({"Keys": [{"Key": "A", "Key": "B", "Vals": [{"Lang": "en_US", "Val": "b"}]}]})",
         "en_US", "B", 0, "b"},
        {"numbers and booleans as texts, a real profile number",
         R"({"Keys": [{"Key": "N", "Vals": [{"Lang": "en_US", "Val": 7}],
                       "Profiles": [{"ProfileNum": 1.5, "Vals": [{"Lang": "en_US", "Val": true}]}]}]})",
         "en_US", "N", 1, "true"},
        {"text after the root",
         R"({"Keys": [{"Key": "N", "Vals": [{"Lang": "en_US", "Val": "n"}]}], "Language": "cs_CZ"} trailing)", "en_US",
         "N", 0, "n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TranslationsGUI plain, commented;
        ASSERT_NO_THROW(plain.LoadDict(c.json));
        ASSERT_NO_THROW(commented.LoadDict("// the texts\n" + c.json));
        EXPECT_EQ(commented.m_dict, plain.m_dict);
        EXPECT_EQ(commented.m_language, plain.m_language);
        EXPECT_EQ(c.text, plain.m_dict[c.language][c.key][c.profile]);
    }
}

TEST(Translations, LookupFailures) {
    LibraryLog log;
    TranslationsGUI dict;
    // Nothing loaded, then a file without the current language.
    for (const char* json :
         {static_cast<const char*>(nullptr), R"({"Keys": [{"Key": "A", "Vals": [{"Lang": "cs_CZ", "Val": "a"}]}]})"}) {
        if (json)
            dict.LoadDict(json);
        log.Clear();
        const TolvaneException e = Caught([&] { dict.GetVal4LangKey("A"); });
        const std::wstring text = L"Tolvane_GUI::GetVal4LangKey can't find dictionary for language [en_US]";
        EXPECT_EQ(101, e.GetErrorNumber());
        EXPECT_EQ(text, e.GetErrorMessage());
        EXPECT_EQ(Lines{L"ERR: " + text}, log.Lines(kError));
    }
    ASSERT_TRUE(dict.SetLanguage("cs_CZ"));
    log.Clear();
    qelstd::QELBasicString<char> out = "stale";
    const TolvaneException e = Caught([&] { dict.GetVal4LangKey("Missing", out); });
    const std::wstring text = L"Tolvane_GUI::GetVal4LangKey can't find value for language [cs_CZ] and key [Missing]";
    EXPECT_EQ(101, e.GetErrorNumber());
    EXPECT_EQ(text, e.GetErrorMessage());
    EXPECT_EQ(Lines{L"ERR: " + text}, log.Lines(kError));
    EXPECT_EQ("", out);
}

TEST(Translations, Languages) {
    TranslationsGUI dict;
    EXPECT_EQ(2, dict.GetLanguageCode(""));
    EXPECT_EQ(0, dict.GetLanguageCode("cs_CZ"));
    EXPECT_EQ(1, dict.GetLanguageCode("sk_SK"));
    EXPECT_EQ(2, dict.GetLanguageCode("en_US"));
    EXPECT_EQ(2, dict.GetLanguageCode("CS_CZ"));
    EXPECT_EQ(2, dict.GetLanguageCode("de_DE"));
    EXPECT_EQ(0, dict.GetLanguageCode(std::string("cs_CZ\0x", 7)));  // up to the zero
    EXPECT_TRUE(dict.IsAllowedLang("sk_SK"));
    EXPECT_FALSE(dict.IsAllowedLang("sk_sk"));
    EXPECT_FALSE(dict.IsAllowedLang(""));

    EXPECT_FALSE(dict.SetLanguage("cs_cz"));
    EXPECT_EQ("en_US", dict.m_language);
    EXPECT_TRUE(dict.SetLanguage("cs_CZ"));
    EXPECT_EQ(0, dict.GetLanguageCode(""));
    for (int bad : {3, -1, 100}) {
        EXPECT_FALSE(dict.SetLanguageCode(bad));
        EXPECT_EQ("cs_CZ", dict.m_language);
    }
    EXPECT_TRUE(dict.SetLanguageCode(1));
    EXPECT_EQ("sk_SK", dict.m_language);
    EXPECT_TRUE(dict.SetLanguageCode(2));
    EXPECT_EQ("en_US", dict.m_language);
    EXPECT_EQ("en_US", dict.m_defaultLanguage);
}

TEST(Translations, LoadFromFile) {
    LibraryLog log;
    tolvane_testing::TempDir dir;
    TranslationsGUI dict;
    dict.LoadDict(kBase);
    log.Clear();
    const std::string missing = dir.File("GUI_texts.json");
    EXPECT_FALSE(dict.LoadDictFromFile(missing));
    EXPECT_EQ(
        Lines{L"ERR: Can not open file '" + std::wstring(missing.begin(), missing.end()) + L"' with translations!"},
        log.Lines(kError));
    EXPECT_EQ("old text", dict.GetVal4LangKey("Old"));

    tolvane_testing::WriteFile(missing,
                               std::string(R"({"Keys": [{"Key": "K", "Vals": [{"Lang": "en_US", "Val": "v"}]}]})") +
                                   std::string("\0garbage", 8));
    EXPECT_TRUE(dict.LoadDictFromFile(missing));
    EXPECT_EQ("v", dict.GetVal4LangKey("K"));

    tolvane_testing::WriteFile(missing, "{}");
    EXPECT_EQ(102, Caught([&] { dict.LoadDictFromFile(missing); }).GetErrorNumber());
}

namespace {

// Every key the library's windows ask for, with its count of "%s"
// placeholders.
struct Key {
    const char* name;
    int placeholders;
};

const Key kMainKeys[] = {
    {"BtnCancel", 0},
    {"BtnDetail", 0},
    {"BtnNo", 0},
    {"BtnYes", 0},
    {"CertDetailCaption", 0},
    {"CertFingerprint", 0},
    {"CertIssuer", 0},
    {"CertKeyUsage", 0},
    {"CertSerialNumber", 0},
    {"CertSubject", 0},
    {"CertValidFrom", 0},
    {"CertValidTo", 0},
    {"CertDateFormat", 0},
    {"CertMonthNames", 0},
    {"CertKeyUsageDigitalSignature", 0},
    {"CertKeyUsageNonRepudiation", 0},
    {"CertKeyUsageKeyEncipherment", 0},
    {"CertKeyUsageDataEncipherment", 0},
    {"CertKeyUsageKeyAgreement", 0},
    {"CertKeyUsageCertificateSign", 0},
    {"CertKeyUsageCrlSign", 0},
    {"CertKeyUsageEncipherOnly", 0},
    {"CertKeyUsageDecipherOnly", 0},
    {"CertCritical", 0},
    {"ChooseCardCaption", 0},
    {"ChooseCardList", 0},
    {"ChooseCardReaderName", 0},
    {"ChooseCardName", 0},
    {"ChooseCardProvider", 0},
    {"ChooseCertCaption", 0},
    {"ChooseCertMsg", 0},
    {"DeleteContainerCaption", 0},
    {"DeleteContainerMessage", 1},
    {"PinDialogCaption", 1},
    {"PinDialogMsg", 1},
    {"PinPadChangeDialogMsg", 1},
    {"PinPadDialogMsg", 1},
    {"PrivKeyExportCaption", 0},
    {"PrivKeyExportMsg", 1},
    {"SignConfirmCaption", 0},
    {"SignConfirmMsg", 0},
    {"SignConfirmHash", 1},
    {"SignConfirmCert", 0},
    {"SignConfirmYesNo", 0},
    {"SignConfirmMsgBoxCaption", 0},
    {"SignConfirmMsgBoxMsg", 0},
};

const Key kDeletionKeys[] = {
    {"Caption", 0},
    {"MainMsg", 1},
    {"Gen", 0},
    {"Imp", 0},
    {"AutoDelMsgLoad", 0},
    {"AutoDelMsgRem", 0},
    {"NotRemoved", 0},
    {"AutoDelResultSuc", 0},
    {"AutoDelResultFail", 0},
    {"ContainerName", 0},
    {"Cert", 0},
    {"SerialNum", 0},
    {"CertValidation", 0},
    {"BtnCancel", 0},
    {"KeepKeys", 0},
    {"SuccessDelete", 0},
    {"SomeDelete", 0},
    {"NothingDelete", 0},
    {"ExpiredCert", 0},
    {"Key", 0},
    {"Container", 0},
    {"DeleteContainerMsgBoxOldCL", 1},
};

template <size_t N>
void CheckTextFile(const std::string& path, const Key (&keys)[N]) {
    TranslationsGUI dict;
    ASSERT_TRUE(dict.LoadDictFromFile(path)) << path;
    // printf conversions other than %s would read arguments the callers do
    // not pass.
    const std::regex conversion("%[^%]");
    for (int code = 0; code < 3; ++code) {
        ASSERT_TRUE(dict.SetLanguageCode(code));
        for (const Key& key : keys) {
            SCOPED_TRACE(dict.m_language + " " + key.name);
            const std::string text = dict.GetVal4LangKey(key.name);
            EXPECT_FALSE(text.empty());
            int placeholders = 0;
            for (auto it = std::sregex_iterator(text.begin(), text.end(), conversion); it != std::sregex_iterator();
                 ++it) {
                EXPECT_EQ("%s", it->str());
                ++placeholders;
            }
            EXPECT_EQ(key.placeholders, placeholders) << text;
            EXPECT_FALSE(dict.GetValW4LangKey(key.name).empty()) << "not UTF-8: " << text;
        }
    }
}

}  // namespace

TEST(TextFiles, EveryKeyInEveryLanguage) {
    CheckTextFile(TOLVANE_GUI_TEXTS_DIR "/GUI_texts.json", kMainKeys);
    CheckTextFile(TOLVANE_GUI_TEXTS_DIR "/GUI_deleteOld_texts.json", kDeletionKeys);
}
