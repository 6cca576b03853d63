// The provider manager over the test module on SoftHSM2: module discovery
// from the system ini file and the fallback folders (temporary folders),
// adding and removing modules, two providers in one process, the card
// choice between cards; GetValueFromPlist against xmllint and the product's
// name and version.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Caught.h"
#include "ProviderSupport.h"
#include "Tolvane/ProviderManager.h"
#include "tolvane_testing/common/LibraryLog.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/Requirements.h"
#include "tolvane_testing/tokens/SoftHsmToken.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/tokens/TestPkcs11Module.h"

using provider_tests::DiscoveryFolders;
using provider_tests::ScopedDialogHooks;
using provider_tests::Utf8;
using provider_tests::Wide;
using tolvane_testing::LibraryLog;
using tolvane_testing::TestPkcs11Module;
using tolvane_tests::Caught;
using TolvaneLib::CardIdentifier;
using TolvaneLib::CardList;
using TolvaneLib::IProvider;
using TolvaneLib::ProviderManager;

namespace {

// The requirements are declared in the initialiser of a namespace-scope constant, so the call is
// made during static initialisation, before gtest runs a test. An entry gives the kind of thing
// needed, its name or path, and what supplies it.
const bool kNeeds = tolvane_testing::RequireBeforeTests(
    {{tolvane_testing::Needed::Program, "xmllint", "libxml2-utils"},
     {tolvane_testing::Needed::File, tolvane_testing::SoftHsmToken::ModulePath(), "softhsm2"},
     {tolvane_testing::Needed::Program, "softhsm2-util", "softhsm2"}});

// LibraryLog is opened with this level and read back with the same one, so the discovery messages
// that the tests count have to be logged at it.
constexpr int kDebug = 5;

// The order of the list is kept, so comparing the result checks the order of loading as well as
// which modules were loaded. The names are copied, which keeps the result usable after the manager
// is uninitialised.
std::vector<std::wstring> Names(const std::vector<IProvider*>& providers) {
    std::vector<std::wstring> names;
    for (IProvider* provider : providers)
        names.push_back(provider->m_name);
    return names;
}

// Lines are counted, not occurrences: the comparison adds 0 or 1 per line, so a line holding the
// part twice still counts once.
size_t CountContaining(const std::vector<std::wstring>& lines, const std::wstring& part) {
    size_t count = 0;
    for (const auto& line : lines)
        count += line.find(part) != std::wstring::npos;
    return count;
}

// A SoftHSM2 token and copies of the test module in the discovery folders'
// world; the manager is uninitialised before the token goes.
class ManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        token = std::make_unique<tolvane_testing::SoftHsmToken>("tolvane");
        folders = std::make_unique<DiscoveryFolders>();
    }
    // The explicit resets replace the default order. Left to the destructors, members would go in
    // reverse order of declaration, with the modules directory first and folders after controls.
    // Here the folders go first, while the module files and their controls still exist, and the
    // token goes after both.
    void TearDown() override {
        folders.reset();
        controls.clear();
        token.reset();
    }
    // A copy of the test module with its own description.
    std::string Module(const std::string& dir, const std::string& name, const std::string& description,
                       const std::string& settings = std::string()) {
        // The path returned by CopyTo is the one to use from here on: the control object, the ini
        // text and the calls to AddPkcs11Provider all have to name this copy.
        const std::string path = TestPkcs11Module::CopyTo(dir, name);
        controls.push_back(std::make_unique<TestPkcs11Module>(path));
        // The description becomes the provider's m_name, which is how the tests tell the copies
        // apart. Extra settings follow on their own line, as with "target " and a path in
        // TwoProvidersAndTheCardChoice.
        controls.back()->Configure("description " + description + "\n" + settings);
        return path;
    }

    std::unique_ptr<tolvane_testing::SoftHsmToken> token;
    std::unique_ptr<DiscoveryFolders> folders;
    // One control per call of Module, held until TearDown so that a copy's configuration object
    // lives as long as the manager may be using the copy.
    std::vector<std::unique_ptr<TestPkcs11Module>> controls;
    // Holds the copies that a test names by path. It is separate from the fallback folders, so a
    // module placed here is not found by discovery unless an ini file or a call names it.
    tolvane_testing::TempDir modules;
};

}  // namespace

TEST_F(ManagerTest, DiscoveryWithoutIniFile) {
    // No ini file and no modules: four attempts, each logged, no provider.
    {
        // The log is opened ahead of GetInstance because discovery runs inside that call. The
        // enclosing block closes it before the second log is opened, so the counts of each part
        // cover one discovery.
        LibraryLog log(kDebug);
        ProviderManager* manager = ProviderManager::GetInstance();
        EXPECT_TRUE(manager->EnumerateProviders().empty());
        const auto lines = log.Lines(kDebug);
        // These texts are compared literally with what the library logs, so rewording a log
        // message there means changing it here too.
        EXPECT_EQ(1u, CountContaining(lines, L"Ini file was not found, trying load modules from possible paths."));
        EXPECT_EQ(4u, CountContaining(lines, L" can not be loaded"));
        EXPECT_EQ(1u,
                  CountContaining(lines, L"Trying load module " + Wide(folders->Second().File("libidprimepkcs11.so"))));
        manager->Uninitialize();
    }
    // The further module only in the second folder: added on the fourth try.
    Module(folders->Second().Path(), "libidprimepkcs11.so", "Second folder module");
    LibraryLog log(kDebug);
    ProviderManager* manager = ProviderManager::GetInstance();
    EXPECT_EQ(std::vector<std::wstring>{L"Second folder module"}, Names(manager->EnumerateProviders()));
    const auto lines = log.Lines(kDebug);
    // Three failures and one success add up to the same four attempts as above, which shows that a
    // failed attempt does not end the search.
    EXPECT_EQ(3u, CountContaining(lines, L" can not be loaded"));
    EXPECT_EQ(1u, CountContaining(lines, L"Module " + Wide(folders->Second().File("libidprimepkcs11.so")) +
                                             L" was loaded successfuly"));
    // Uninitialize, then GetInstance discovers and loads again.
    manager->Uninitialize();
    EXPECT_EQ(std::vector<std::wstring>{L"Second folder module"},
              Names(ProviderManager::GetInstance()->EnumerateProviders()));
}

TEST_F(ManagerTest, DiscoveryFromIniFile) {
    // File names and descriptions differ on purpose of the comparison: the expected names are
    // descriptions, so a match proves that the module was really loaded and asked, not just that
    // its path was read.
    const std::string cardloft = Module(modules.Path(), "cardloft.so", "QEL Cardloft PKCS#11 Library");
    const std::string further = Module(modules.Path(), "further.so", "Further module");
    const std::string gemalto = Module(modules.Path(), "gemalto.so", "Gemalto PKCS11");
    // A module in the fallback folder is not tried when the ini file exists.
    Module(folders->First().Path(), "libQELCardloftPkcs11.so", "Fallback module");

    // With all three keys the Gemalto path is left out, yet alone it is loaded. The third case
    // writes path first and still expects the Cardloft module first, so the order comes from the
    // keys and not from the lines; it also shows that case is ignored in section and key names and
    // that quotes are dropped. One path under two keys gives one provider. Another section or an
    // empty file gives none, and the fallback folder stays untried.
    const struct {
        std::string ini;
        std::vector<std::wstring> names;
    } cases[] = {
        {"[PKCS11]\nCardloftPath = " + cardloft + "\npath = " + further + "\nGemaltoPath = " + gemalto + "\n",
         {L"QEL Cardloft PKCS#11 Library", L"Further module"}},
        {"[PKCS11]\nGemaltoPath = " + gemalto + "\n", {L"Gemalto PKCS11"}},
        {"[pkcs11]\nPATH = " + further + "\ncardloftpath = \"" + cardloft + "\"\n",
         {L"QEL Cardloft PKCS#11 Library", L"Further module"}},
        {"[PKCS11]\nCardloftPath = " + further + "\npath = " + further + "\n", {L"Further module"}},
        {"[Other]\npath = " + further + "\n", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        // Written before GetInstance, since the file is read during discovery. The Uninitialize at
        // the end of the previous round is what makes the next GetInstance read the new text.
        folders->WriteModulesIni(c.ini);
        LibraryLog log(kDebug);
        ProviderManager* manager = ProviderManager::GetInstance();
        EXPECT_EQ(c.names, Names(manager->EnumerateProviders()));
        // Counted after EnumerateProviders has run as well, so the single parse also shows that
        // listing the providers does not read the file again.
        EXPECT_EQ(1u,
                  CountContaining(log.Lines(kDebug),
                                  L"Parsing ini file " + Wide(folders->Settings().File("org.tolvane.Cardloft.ini"))));
        // Adding a loaded path again changes nothing; "" does nothing.
        for (IProvider* provider : manager->EnumerateProviders())
            manager->AddPkcs11Provider(static_cast<TolvaneLib::ProviderPkcs11*>(provider)->GetModulePath());
        manager->AddPkcs11Provider(L"");
        manager->Uninitialize();
        // Initialize on the pointer already held loads the modules again from the same ini file,
        // without another GetInstance.
        manager->Initialize();
        EXPECT_EQ(c.names, Names(manager->EnumerateProviders()));
        manager->Uninitialize();
    }
}

// A failure here is treated differently from one in the fallback folders. There a module that
// cannot be loaded is logged and passed over; a path named in the ini file makes GetInstance
// throw, even though the Cardloft module named beside it is good.
TEST_F(ManagerTest, IniNamingAModuleThatDoesNotLoad) {
    const std::string cardloft = Module(modules.Path(), "cardloft.so", "QEL Cardloft PKCS#11 Library");
    for (const std::string& path : {modules.File("missing.so"), std::string("relative/module.so")}) {
        SCOPED_TRACE(path);
        folders->WriteModulesIni("[PKCS11]\nCardloftPath = " + cardloft + "\npath = " + path + "\n");
        // The second attempt must fail in the same way as the first. If the failed call left the
        // manager half initialised, the second GetInstance could return quietly with the Cardloft
        // module alone.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const auto e = Caught([] { ProviderManager::GetInstance(); });
            EXPECT_EQ(101, e.GetErrorNumber());
            // The message repeats the path as the ini file gives it, so the relative path appears
            // unchanged and is not expanded.
            EXPECT_EQ(L"Failed to load PKCS#11 provider " + Wide(path), e.GetErrorMessage());
            EXPECT_EQ(0, e.GetSystemError());
        }
    }
    // Mended: the next GetInstance works.
    folders->WriteModulesIni("[PKCS11]\nCardloftPath = " + cardloft + "\n");
    EXPECT_EQ(std::vector<std::wstring>{L"QEL Cardloft PKCS#11 Library"},
              Names(ProviderManager::GetInstance()->EnumerateProviders()));
}

TEST_F(ManagerTest, AddingAndRemovingModules) {
    // An ini file with an empty section gives a known empty start: it names no module, and its
    // presence keeps the fallback folders out of the search.
    folders->WriteModulesIni("[PKCS11]\n");
    ProviderManager* manager = ProviderManager::GetInstance();
    // Both copies are made after GetInstance, so they can enter the list only through
    // AddPkcs11Provider.
    const std::string first = Module(modules.Path(), "first.so", "First module");
    const std::string second = Module(modules.Path(), "second.so", "Second module");
    manager->AddPkcs11Provider(Wide(first));
    manager->AddPkcs11Provider(Wide(second));
    EXPECT_EQ((std::vector<std::wstring>{L"First module", L"Second module"}), Names(manager->EnumerateProviders()));

    // Removal goes by module path and throws for a path that is not loaded, whereas GetProvider
    // below goes by name and answers an unknown one with null.
    const auto missing = Caught([&] { manager->RemovePkcs11Provider(Wide(modules.File("never.so"))); });
    EXPECT_EQ(102, missing.GetErrorNumber());
    EXPECT_EQ(L"Tried to remove nonexistent PKCS#11 provider", missing.GetErrorMessage());

    manager->RemovePkcs11Provider(Wide(first));
    EXPECT_EQ(std::vector<std::wstring>{L"Second module"}, Names(manager->EnumerateProviders()));
    EXPECT_EQ(nullptr, manager->GetProvider(L"First module"));

    // A file that is no PKCS#11 module fails with the access layer's
    // exception; the list stays.
    EXPECT_THROW(manager->AddPkcs11Provider(Wide(TestPkcs11Module::Path(TestPkcs11Module::Variant::NotAModule))),
                 QELCertMgrc::Exceptions::FuncLoadFailed);
    EXPECT_EQ(std::vector<std::wstring>{L"Second module"}, Names(manager->EnumerateProviders()));
}

// Two providers in one process over two SoftHSM2 instances (the second a
// copy of the module file), both seeing the same two tokens.
TEST_F(ManagerTest, TwoProvidersAndTheCardChoice) {
    // The second token gives each provider at least two cards. With a single card there would be
    // nothing to choose, and the dialog hook below would not be put to the test.
    const auto made = tolvane_testing::Run(
        {"softhsm2-util", "--init-token", "--free", "--label", "second", "--pin", "1234", "--so-pin", "5678"});
    ASSERT_EQ(0, made.exitCode) << made.err;
    // The copy needs a path of its own because the dynamic loader hands out the same loaded
    // library when one file is opened twice. Both providers would then share a single SoftHSM2
    // state instead of having an instance each.
    const std::string softHsmCopy = modules.File("libsofthsm2-copy.so");
    std::filesystem::copy_file(tolvane_testing::SoftHsmToken::ModulePath(), softHsmCopy);
    const std::string a = Module(modules.Path(), "a.so", "Provider A");
    const std::string b = Module(modules.Path(), "b.so", "Provider B", "target " + softHsmCopy);
    folders->WriteModulesIni("[PKCS11]\nCardloftPath = " + a + "\npath = " + b + "\n");

    LibraryLog log(kDebug);
    ProviderManager* manager = ProviderManager::GetInstance();
    IProvider* providerA = manager->GetProvider(L"Provider A");
    IProvider* providerB = manager->GetProvider(L"Provider B");
    // The lines are taken here, before the further lookups below add search messages of their own.
    // The two GetProvider calls account for two searches but one loading, so the second uses what
    // is already loaded.
    const auto lines = log.Lines(kDebug);
    EXPECT_EQ(1u, CountContaining(lines, L"Providers not loaded! Loading providers first."));
    EXPECT_EQ(2u, CountContaining(lines, L"Providers loaded! Finding desired provider."));
    ASSERT_TRUE(providerA);
    ASSERT_TRUE(providerB);
    EXPECT_NE(providerA, providerB);
    // The name has to match whole and with the same case: neither a lower-case spelling nor the
    // common beginning "Provider" finds anything.
    EXPECT_EQ(nullptr, manager->GetProvider(L"provider a"));
    EXPECT_EQ(nullptr, manager->GetProvider(L"Provider"));

    // Each provider lists both tokens (and SoftHSM2's uninitialised slot,
    // when it opens a session there).
    CardList all = manager->GetCards(L"");
    // Two providers are loaded, so a card that is not from Provider A is counted for Provider B.
    // Two tokens alone would give 2 and 2; an additional slot raises both by the same amount.
    size_t ofA = 0, ofB = 0;
    for (const auto& card : all)
        (card->GetProviderName() == L"Provider A" ? ofA : ofB)++;
    EXPECT_GE(ofA, 2u);
    EXPECT_EQ(ofA, ofB);

    // Several cards of one provider: the choice; a cancel gives null.
    size_t offered = 0;
    {
        // The first hook receives the cards on offer and returns the chosen one. An empty pointer
        // stands for a cancelled dialog, and the captured count records how many cards were
        // offered.
        ScopedDialogHooks hooks({[&](CardList& cards) {
                                     offered = cards.size();
                                     return std::unique_ptr<CardIdentifier>();
                                 },
                                 {},
                                 {},
                                 {}});
        EXPECT_EQ(nullptr, manager->GetCard(L"Provider B"));
        // The count equals ofB rather than ofA plus ofB, so the choice is limited to the provider
        // that was named. The hooks go at the end of this block, which the GetCard call without a
        // GUI depends on.
        EXPECT_EQ(ofB, offered);
    }
    // An unknown provider name gives the same null as a cancelled choice, so a caller cannot tell
    // the two apart by the result.
    EXPECT_EQ(nullptr, manager->GetCard(L"No such provider"));
    // Without a GUI the first card is taken.
    std::unique_ptr<CardIdentifier> card = manager->GetCard(L"Provider B");
    ASSERT_TRUE(card);
    EXPECT_EQ(L"Provider B", card->GetProviderName());

    // The card's provider is found and bound to it.
    EXPECT_EQ(providerB, manager->GetProvider(card.get()));
    // GetUsedCard returns the very object passed in, not a copy. The caller still owns it and has
    // to keep it alive for as long as it is bound.
    EXPECT_EQ(card.get(), providerB->GetUsedCard());
    EXPECT_EQ(nullptr, providerA->GetUsedCard());
    // This identifier carries the right provider name but was built by hand, so the lookup must
    // rest on more than the name.
    CardIdentifier foreign(L"Provider B", L"card", L"reader");
    EXPECT_EQ(nullptr, manager->GetProvider(&foreign));

    // Resetting drops every provider's card.
    manager->EraseKeyCacheAndInvalidateCardData();
    EXPECT_EQ(nullptr, providerB->GetUsedCard());
    // Comes last because providerA and providerB are plain pointers obtained from the manager and
    // are not to be used after this.
    manager->Uninitialize();
}

// --- The card-management product's name and version

TEST(PropertyList, AgainstXmllint) {
    TOLVANE_REQUIRE(
        (std::vector<tolvane_testing::Needed>{{tolvane_testing::Needed::Program, "xmllint", "libxml2-utils"}}));
    tolvane_testing::TempDir dir;
    const std::string plist = dir.File("Info.plist");
    // The entries cover the awkward values: letters outside ASCII, an integer where a string is
    // wanted, and a string that is present but empty.
    tolvane_testing::WriteFile(plist, R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
  <key>CFBundleName</key><string>Cardloft Žluťoučký</string>
  <key>CFBundleShortVersionString</key><string>4.12.1</string>
  <key>LSMinimumSystemVersion</key><integer>11</integer>
  <key>NSHumanReadableCopyright</key><string>later value</string>
  <key>CFBundleVersion</key><string></string>
</dict></plist>)");
    // The last two keys have no match, one being absent and the other differing in case alone; for
    // both the expected answer is an empty string.
    for (const char* key : {"CFBundleName", "CFBundleShortVersionString", "LSMinimumSystemVersion", "CFBundleVersion",
                            "Missing", "cfbundlename"}) {
        SCOPED_TRACE(key);
        // The expression takes the first string element anywhere after the key, not just the next
        // element. For a key that is absent, string() of an empty node set is an empty string, so
        // xmllint still exits with 0. The key is pasted between apostrophes, so the keys in this
        // list must not contain one.
        const auto oracle = tolvane_testing::Run(
            {"xmllint", "--xpath",
             std::string("string(/plist/dict/key[text()='") + key + "']/following-sibling::string[1])", plist});
        ASSERT_EQ(0, oracle.exitCode) << oracle.err;
        std::string expected = oracle.out;
        if (!expected.empty() && expected.back() == '\n')
            expected.pop_back();  // xmllint ends its answer with a line feed
        EXPECT_EQ(Wide(expected), TolvaneLib::GetValueFromPlist(plist.c_str(), Wide(key)));
    }
    // Spells out the result for a value that is no string: the integer 11 is passed over, and the
    // next string sibling, which belongs to NSHumanReadableCopyright, is returned.
    EXPECT_EQ(L"later value", TolvaneLib::GetValueFromPlist(plist.c_str(), L"LSMinimumSystemVersion"));
}

TEST(PropertyList, KeysWithQuotesAndBrokenFiles) {
    tolvane_testing::TempDir dir;
    const std::string plist = dir.File("quotes.plist");
    tolvane_testing::WriteFile(plist, R"(<plist><dict>
  <key>it's</key><string>apostrophe</string>
  <key>say "hi"</key><string>quotes</string>
  <key>both ' and "</key><string>both</string>
  <key>x</key><string>x value</string>
</dict></plist>)");
    // An XPath 1.0 literal has no escape for its own quote, so a key with both kinds cannot be
    // written as one literal. The fourth and fifth keys look like pieces of XPath and must be
    // compared as plain text: pasted into an expression they could match other entries, such as
    // the value of x, but the expected answer is empty.
    const struct {
        const wchar_t* key;
        const wchar_t* value;
    } cases[] = {
        {L"it's", L"apostrophe"}, {L"say \"hi\"", L"quotes"},         {L"both ' and \"", L"both"},
        {L"x' or '1'='1", L""},   {L"x'] | //string | //key['", L""}, {L"", L""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.value, TolvaneLib::GetValueFromPlist(plist.c_str(), c.key)) << Utf8(c.key);

    // UTF-16 is detected; a file that is no XML, a missing file, a plist
    // without dict give nothing.
    const std::string utf16 = dir.File("utf16.plist");
    const std::u16string text = u"<plist><dict><key>K</key><string>värde</string></dict></plist>";
    // The byte order mark FF FE announces little-endian UTF-16. The text has no XML declaration,
    // so the mark is what tells the encoding.
    std::string bytes("\xFF\xFE", 2);
    // Each code unit is written low byte first: ä is U+00E4 and becomes E4 00. The braces matter,
    // since they build a string of two characters, where parentheses would mean a count and a
    // character.
    for (char16_t unit : text)
        bytes += std::string{static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8)};
    tolvane_testing::WriteFile(utf16, bytes);
    EXPECT_EQ(L"värde", TolvaneLib::GetValueFromPlist(utf16.c_str(), L"K"));
    tolvane_testing::WriteFile(dir.File("broken"), "<plist><dict><key>K</key>");
    EXPECT_EQ(L"", TolvaneLib::GetValueFromPlist(dir.File("broken").c_str(), L"K"));
    EXPECT_EQ(L"", TolvaneLib::GetValueFromPlist(dir.File("missing").c_str(), L"K"));
    // Key and string are both there but sit directly under plist, so the empty answer shows that
    // the lookup insists on the dict level.
    tolvane_testing::WriteFile(dir.File("nodict"), "<plist><key>K</key><string>v</string></plist>");
    EXPECT_EQ(L"", TolvaneLib::GetValueFromPlist(dir.File("nodict").c_str(), L"K"));
}

TEST(PropertyList, ProductNameAndVersionFromIni) {
    // Created before GetInstance so that the manager works with the temporary folders. No token is
    // needed, because no module is loaded here.
    DiscoveryFolders folders;
    ProviderManager* manager = ProviderManager::GetInstance();
    EXPECT_EQ(L"", manager->GetCardloftVersion());
    // Written after the first query, so the next call shows that the earlier empty answer was not
    // kept. The file has no section header, one key is in lower case and one value is quoted; the
    // name must still come back without its quotes.
    tolvane_testing::WriteFile(folders.Settings().File("org.tolvane.CardloftApp.ini"),
                               "CFBundleShortVersionString = 4.12.1\ncfbundlename = \"Cardloft Žluťoučký\"\n");
    EXPECT_EQ(L"4.12.1", manager->GetCardloftVersion());
    EXPECT_EQ(L"Cardloft Žluťoučký", manager->GetCardloftName());
    std::remove(folders.Settings().File("org.tolvane.CardloftApp.ini").c_str());
}
