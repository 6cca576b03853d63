// The JSON provider and card discovery methods and "CreateKey" through
// Tolvane_ProcessJSON, over two SoftHSM2 tokens seen by two modules that the
// provider manager discovers: the test module under the card-management
// product's identity (over a copy of SoftHSM2, one mechanism hidden) and the
// test module under a name of its own. pkcs11-tool (slots, tokens, library
// versions, mechanisms, objects) and openssl (public keys, curve OIDs) are
// the oracles.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "JsonSupport.h"
#include "KeySupport.h"
#include "ProviderSupport.h"
#include "Tolvane/GlobalOpts.h"
#include "Tolvane/IProvider.h"
#include "Tolvane/JsonApi.h"
#include "Tolvane/ProviderManager.h"
#include "Tolvane/TolvaneException.h"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/common/LibraryLog.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/Requirements.h"
#include "tolvane_testing/tokens/SoftHsmToken.h"
#include "tolvane_testing/cards/StarcosInProcess.h"
#include "tolvane_testing/cards/StarcosKeys.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/tokens/TestPkcs11Module.h"

using json_tests::Answer;
using json_tests::Call;
using json_tests::Compact;
using json_tests::Parse;
using json_tests::Request;
using key_tests::DeletionDouble;
using key_tests::ToolObject;
using provider_tests::DiscoveryFolders;
using provider_tests::ScopedDialogHooks;
using provider_tests::Wide;
using tolvane_testing::TestPkcs11Module;
using TolvaneLib::CardIdentifier;
using TolvaneLib::CardList;
using TolvaneLib::IProvider;
using TolvaneLib::ProviderManager;

namespace {

// Initialised while the test program starts, before the first test. "env" is among the needs
// because Module::Tool starts pkcs11-tool through it to hand over the module's settings; openssl
// is run to read public keys and curve parameters.
const bool kNeeds = [] {
    std::vector<tolvane_testing::Needed> needs = tolvane_testing::SoftHsmNeeds();
    needs.push_back({tolvane_testing::Needed::Program, "openssl", "openssl"});
    needs.push_back({tolvane_testing::Needed::Program, "env", "coreutils"});
    return tolvane_testing::RequireBeforeTests(needs);
}();

constexpr const char* kCardloft = "QEL Cardloft PKCS#11 Library";
constexpr const char* kFurther = "Further module";
constexpr const char* kSha256Rsa = "1.2.840.113549.1.1.11";
constexpr const char* kSha384Rsa = "1.2.840.113549.1.1.12";
constexpr const char* kP256 = "1.2.840.10045.3.1.7";
constexpr const char* kP384 = "1.3.132.0.34";
constexpr int kSuccess = 0;
constexpr int kFailure = 1;

// One slot with a token as "pkcs11-tool --list-slots --list-token-slots" shows it.
struct ToolSlot {
    // The hexadecimal number in parentheses, not the decimal index after "Slot". SetReaderCardPair
    // is given this value.
    unsigned long id = 0;
    std::string description;  // the reader name
    std::string label, model, serial;
    // Set when the slot has a "token label" line. A slot without one stays in the list with false,
    // so a test can either skip it or count it.
    bool initialized = false;
};

// One module: its file, the settings of the test module (also handed to
// pkcs11-tool's copy of it through the environment) and the oracle's view.
struct Module {
    // A copy in the fixture's temporary folder. The ini file, the control object and pkcs11-tool
    // all have to name this same file.
    std::string path;
    // One directive per line. The text is kept because it is needed again after Configure: for
    // each pkcs11-tool run and after a "reset" of the module.
    std::string settings;
    // Steers and records the module as loaded in this process. pkcs11-tool loads the module in a
    // process of its own, so its calls do not show up in these records.
    std::unique_ptr<TestPkcs11Module> control;

    // A failed run is a non-fatal failure: the result is still returned, and the parsers below go
    // on with whatever output there is.
    tolvane_testing::ProcessResult Tool(const std::vector<std::string>& args) const {
        std::string config = settings;
        // The lines are joined with semicolons for the environment variable, so "identity
        // cardloft\ntarget x" is passed as "identity cardloft;target x".
        for (char& c : config)
            if (c == '\n')
                c = ';';
        std::vector<std::string> argv = {"env", "TOLVANE_TEST_P11_CONFIG=" + config, "pkcs11-tool", "--module", path};
        argv.insert(argv.end(), args.begin(), args.end());
        tolvane_testing::ProcessResult result = tolvane_testing::Run(argv);
        EXPECT_EQ(0, result.exitCode) << result.err;
        return result;
    }

    // Reads the listing line by line: a "Slot" line opens a new entry and the indented lines after
    // it fill that entry. Slots without an initialised token are returned too.
    std::vector<ToolSlot> Slots() const {
        std::vector<ToolSlot> slots;
        std::stringstream in(Tool({"--list-slots", "--list-token-slots"}).out);
        // "Slot 0 (0x1a2b): Reader A" gives the id 0x1a2b, which is 6699, and the description
        // "Reader A".
        const std::regex slotLine(R"(^Slot \d+ \(0x([0-9a-f]+)\): (.*)$)");
        // The name is matched lazily so that the padding before the colon stays out of it: "
        // token label        : alpha" gives "token label" and "alpha". An indented line before the
        // first slot line is ignored by the loop.
        const std::regex field(R"(^  ([a-z /]+?)\s*: (.*)$)");
        std::smatch match;
        std::string line;
        while (std::getline(in, line)) {
            if (std::regex_match(line, match, slotLine)) {
                slots.push_back({std::stoul(match[1], nullptr, 16), match[2], "", "", "", false});
            } else if (!slots.empty() && std::regex_match(line, match, field)) {
                const std::string name = match[1], value = match[2];
                if (name == "token label")
                    slots.back().label = value, slots.back().initialized = true;
                else if (name == "token model")
                    slots.back().model = value;
                else if (name == "serial num")
                    slots.back().serial = value;
            }
        }
        return slots;
    }

    // The first slot whose token has the label. If there is none the test is marked failed but
    // runs on with an empty slot, whose id is 0.
    ToolSlot Slot(const std::string& label) const {
        for (const ToolSlot& slot : Slots())
            if (slot.label == label)
                return slot;
        ADD_FAILURE() << "no token " << label;
        return {};
    }

    // "major.minor" of C_GetInfo's library version, and the description.
    std::pair<std::string, std::string> Info() const {
        // "Library    Some name (ver 2.6)" is split into "Some name", "2" and "6".
        const std::string out = Tool({"--show-info"}).out;
        std::smatch match;
        const std::regex line(R"(Library\s+(.*) \(ver (\d+)\.(\d+)\))");
        if (!std::regex_search(out, match, line)) {
            ADD_FAILURE() << out;
            return {};
        }
        // The description comes first in the pair and the version second; callers use the first as
        // the provider's name.
        return {match[1], std::string(match[2]) + "." + std::string(match[3])};
    }

    // The key pairs of the token: its public-key objects.
    size_t KeyPairs(const std::string& label) const {
        // The listing is made with a login to the token named by the label. A pair has one
        // public-key object, so it counts as 1 although it consists of two objects.
        std::stringstream in(Tool({"--token-label", label, "--login", "--pin", "1234", "--list-objects"}).out);
        size_t count = 0;
        std::string line;
        while (std::getline(in, line))
            count += line.rfind("Public Key Object", 0) == 0;
        return count;
    }

    // Mechanism names as pkcs11-tool prints them, without the key sizes and flags that follow the
    // first comma.
    std::set<std::string> Mechanisms(const std::string& label) const {
        std::set<std::string> names;
        std::stringstream in(Tool({"--list-mechanisms", "--token-label", label}).out);
        std::string line;
        // Mechanism lines are indented by two spaces, which drops the headings. In "  RSA-X-509,
        // keySize=..." the comma is at index 11, so 9 characters are taken from index 2. A line
        // without a comma is taken to its end.
        while (std::getline(in, line))
            if (line.size() > 2 && line[0] == ' ')
                names.insert(
                    line.substr(2, line.find(',') == std::string::npos ? std::string::npos : line.find(',') - 2));
        return names;
    }
};

// The two tokens with keys, the two modules in the discovery ini file, a
// PIN hook, and the provider manager reset around each test.
class JsonProvidersTest : public ::testing::Test {
protected:
    // The tokens and their keys come first, then the modules over them, then the ini file that
    // names the modules, and last the reset. A failed ASSERT here skips the test body, but
    // TearDown still runs, possibly with some pointers still null.
    void SetUp() override {
        alpha = std::make_unique<tolvane_testing::SoftHsmToken>("alpha");
        // "--free" puts beta into a slot that has no token yet, so it stands beside alpha in the
        // same SoftHSM2 store.
        const auto made = tolvane_testing::Run(
            {"softhsm2-util", "--init-token", "--free", "--label", "beta", "--pin", "1234", "--so-pin", "5678"});
        ASSERT_EQ(0, made.exitCode) << made.err;
        // Alpha gets two pairs, one RSA and one EC, and beta gets one. The differing counts let a
        // test tell the two tokens apart by "ContainerCount".
        alpha->GenerateKeyPair("rsa:2048", "01", "first container");
        alpha->GenerateKeyPair("EC:prime256v1", "02", "second container");
        const auto betaKey = tolvane_testing::Run(
            {"pkcs11-tool", "--module", tolvane_testing::SoftHsmToken::ModulePath(), "--token-label", "beta", "--login",
             "--pin", "1234", "--keypairgen", "--key-type", "EC:prime256v1", "--id", "03", "--label", "beta key"});
        ASSERT_EQ(0, betaKey.exitCode) << betaKey.err;

        // A file of its own makes the dynamic loader load a second SoftHSM2 with separate state.
        // With one shared file both modules would work on the same library instance, and
        // initialising, finalising or logging in through one would affect the other.
        const std::string softHsmCopy = files.File("libsofthsm2-copy.so");
        std::filesystem::copy_file(tolvane_testing::SoftHsmToken::ModulePath(), softHsmCopy);
        // SHA384-RSA-PKCS is hidden from the card-management product's module.
        cardloft = MakeModule("cardloft.so", "identity cardloft\ntarget " + softHsmCopy + "\nhide-mechanism 0x41");
        // The description set here becomes the provider's name, by which the tests ask for it.
        further = MakeModule("further.so", std::string("description ") + kFurther);
        folders = std::make_unique<DiscoveryFolders>();
        folders->WriteModulesIni("[PKCS11]\nCardloftPath = " + cardloft.path + "\npath = " + further.path + "\n");
        // The first hook captures the fixture, so the hooks must be gone before the fixture is.
        // The PIN hook answers with the user PIN beta was initialised with, which KeyPairs also
        // uses for alpha.
        hooks = std::make_unique<ScopedDialogHooks>(TolvaneLib::DialogHooks{
            [this](CardList& cards) { return Choose(cards); }, [](int, int) { return Wide("1234"); }, {}, {}});
        // Comes last so that providers are discovered from the ini file just written and not
        // carried over from an earlier test in the same process.
        ASSERT_EQ(kSuccess, Call(R"({"Method":"SetProperty","IN":{"Reset":true}})").result);
    }
    // Takes things down from the users to what they use: global hooks and options first, then the
    // reset while modules and tokens still exist, then the modules' controls, and the alpha token
    // at the end.
    void TearDown() override {
        TolvaneLib::SetAutomaticDeletionHook(nullptr);
        // This is a process-wide singleton, so a value set by one test would otherwise still hold
        // in the next.
        TolvaneLib::Singleton<TolvaneLib::GlobalOpts>::GetInstance().m_guiOpts = 0;
        Call(R"({"Method":"SetProperty","IN":{"Reset":true}})");
        folders.reset();
        hooks.reset();
        cardloft.control.reset();
        further.control.reset();
        alpha.reset();
    }

    // Copies the test module under its own name, so that several differently configured modules
    // can be loaded side by side. The settings are applied here to the copy in this process and
    // kept for Module::Tool.
    Module MakeModule(const std::string& name, const std::string& settings) {
        Module module;
        module.path = TestPkcs11Module::CopyTo(files.Path(), name);
        module.settings = settings;
        module.control = std::make_unique<TestPkcs11Module>(module.path);
        module.control->Configure(settings);
        return module;
    }

    // The card choice: records the readers offered and picks the token
    // labelled `chosenLabel` (none given, or not offered: the user's cancel).
    std::unique_ptr<CardIdentifier> Choose(CardList& cards) {
        // Holds the readers of the latest choice alone. A test that finds it empty knows that no
        // choice has offered a reader so far.
        offered.clear();
        std::unique_ptr<CardIdentifier> chosen;
        // The loop goes on after a match so that the remaining readers are recorded too. The name
        // is read before the card may be moved out, since the list then holds a null pointer in
        // its place.
        for (auto& card : cards) {
            offered.push_back(provider_tests::Utf8(card->GetReaderName()));
            // The token label is read from the PKCS#11 kind of identifier. A card of another kind
            // is recorded as offered but not picked.
            const auto* pkcs11 = dynamic_cast<const TolvaneLib::Pkcs11CardIdentifier*>(card.get());
            if (!chosen && pkcs11 && !chosenLabel.empty() && pkcs11->GetTokenLabel() == Wide(chosenLabel))
                chosen = std::move(card);
        }
        return chosen;
    }

    // The name must match exactly: the tests get "Unknown provider!" when they ask for "further
    // module" in lower case.
    IProvider* Provider(const char* name) { return ProviderManager::GetInstance()->GetProvider(Wide(name)); }

    // Declared first and therefore destroyed last, so the folder outlives the members that use the
    // module files in it.
    tolvane_testing::TempDir files;
    std::unique_ptr<tolvane_testing::SoftHsmToken> alpha;
    Module cardloft, further;
    std::unique_ptr<DiscoveryFolders> folders;
    std::unique_ptr<ScopedDialogHooks> hooks;
    std::vector<std::string> offered;
    // Empty stands for a user who cancels the choice, which is how each test starts.
    std::string chosenLabel;
};

// The names in the order of the response. Each entry is also checked to be of type 3. A response
// without "Provider" gives an empty array, which equals Names({}).
Json::Value ProviderNames(const Answer& answer) {
    Json::Value names(Json::arrayValue);
    // Kept in a const variable for two reasons: the loop needs the parsed value to stay alive, and
    // the const operator[] does not add a missing member.
    const Json::Value response = Parse(answer.response);
    for (const Json::Value& entry : response["Provider"]) {
        EXPECT_EQ(Json::Value(3), entry["ProviderType"]) << Compact(entry);
        names.append(entry["ProviderName"]);
    }
    return names;
}

// Starts as an array and not as a null value, because an empty list has to compare equal to the
// empty array from ProviderNames.
Json::Value Names(const std::vector<std::string>& names) {
    Json::Value list(Json::arrayValue);
    for (const std::string& name : names)
        list.append(name);
    return list;
}

}  // namespace

TEST_F(JsonProvidersTest, ProvidersTheirVersionsAndTheFilter) {
    // The oracle's names and versions of the two modules.
    EXPECT_EQ(kCardloft, cardloft.Info().first);
    EXPECT_EQ(kFurther, further.Info().first);
    // Confirms what the filter rows rest on: SHA384-RSA-PKCS is missing from one module alone,
    // while SHA256-RSA-PKCS is in the cardloft module. It also shows that the settings reached
    // pkcs11-tool through the environment.
    EXPECT_EQ(0u, cardloft.Mechanisms("alpha").count("SHA384-RSA-PKCS"));
    EXPECT_EQ(1u, further.Mechanisms("alpha").count("SHA384-RSA-PKCS"));
    EXPECT_EQ(1u, cardloft.Mechanisms("alpha").count("SHA256-RSA-PKCS"));

    const std::string typeMessage =
        "ProcessJSON: Unexpected type [string] of member inside [ProviderType], expected type [int]";
    const std::string oidMessage =
        "ProcessJSON: Unexpected type [array] of member inside [SignatureAlgorithmOID], expected type [string]";
    const std::vector<std::string> both = {kCardloft, kFurther};
    // A member of a bad type ends the reading, and what was collected before it still filters.
    // With [4,"3"] the filter is kind 4, which nothing matches; with ["3"] nothing was collected,
    // so there is no filter and both providers are listed.
    const struct {
        const char* name;
        std::string in;
        std::vector<std::string> listed;
        std::string error;  // the last error afterwards
    } cases[] = {
        {"no input", "", both, ""},
        {"empty input", "{}", both, ""},
        {"empty arrays", R"({"ProviderType":[],"SignatureAlgorithmOID":[]})", both, ""},
        {"kind 3", R"({"ProviderType":[3]})", both, ""},
        {"kind 4", R"({"ProviderType":[4]})", {}, ""},
        {"kinds 4 and 3", R"({"ProviderType":[4,3]})", both, ""},
        {"kind as text: the message stays, nothing collected", R"({"ProviderType":["3"]})", both, typeMessage},
        {"kind as text: the OIDs are not read either",
         std::string(R"({"ProviderType":["3"],"SignatureAlgorithmOID":[")") + kSha384Rsa + R"("]})", both, typeMessage},
        {"a good kind before the bad one is kept", R"({"ProviderType":[4,"3"]})", {}, typeMessage},
        {"one OID", std::string(R"({"SignatureAlgorithmOID":[")") + kSha256Rsa + R"("]})", both, ""},
        {"two OIDs, one hidden by one module",
         std::string(R"({"ProviderType":[3],"SignatureAlgorithmOID":[")") + kSha256Rsa + R"(",")" + kSha384Rsa +
             R"("]})",
         {kFurther},
         ""},
        {"an OID of a bad type ends the OIDs",
         std::string(R"({"SignatureAlgorithmOID":[")") + kSha384Rsa + R"(",[1],")" + kP256 + R"("]})",
         {kFurther},
         oidMessage},
        {"an unknown OID", R"({"SignatureAlgorithmOID":["1.2.3.4"]})", {}, ""},
    };
    // The card choice is cancelled while the filter binds cards: a warning
    // per provider, which is still tested and listed.
    tolvane_testing::LibraryLog log(3);
    // The reset in each pass drops the cards and providers of the row before, so that every row
    // discovers afresh and logs its own warning.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Call(R"({"Method":"SetProperty","IN":{"Reset":true}})");
        // An empty text leaves "IN" out of the request altogether, which is a different case from
        // an empty object.
        const std::string request =
            c.in.empty() ? R"({"Method":"GetProviders"})" : R"({"Method":"GetProviders","IN":)" + c.in + "}";
        const Answer answer = Call(request);
        // The result is success even in the rows that leave a type message as the last error.
        EXPECT_EQ(kSuccess, answer.result);
        ASSERT_TRUE(answer.responded);
        EXPECT_EQ(Names(c.listed), ProviderNames(answer)) << answer.response;
        // With nothing to list the "Provider" member is absent, not an empty array.
        if (c.listed.empty()) {
            EXPECT_EQ("{}", answer.response);
        }
        EXPECT_EQ(c.error, answer.error);
    }
    // Counts the lines that hold both texts, and for the further module alone. One is expected per
    // row, 13 in total, including the kind 4 rows in which that provider is not listed.
    size_t warnings = 0;
    for (const std::wstring& line : log.Lines(3))
        warnings += line.find(L"Can not use card for provider " + Wide(kFurther) +
                              L" finding supported algorithms may not be supported!") != std::wstring::npos &&
                    line.find(L"SmartCardReader selection canceled.") != std::wstring::npos;
    EXPECT_EQ(std::size(cases), warnings);
    // Each PKCS#11 provider keeps the card it bound to answer: without a
    // choice (cancelled) none, with one the chosen token.
    for (const char* name : {kCardloft, kFurther})
        EXPECT_EQ(nullptr, Provider(name)->GetUsedCard()) << name;
    // Both modules reach the same alpha token, so this one label gives each provider a card.
    chosenLabel = "alpha";
    EXPECT_EQ(kSuccess, Call(R"({"Method":"GetProviders"})").result);
    for (const char* name : {kCardloft, kFurther})
        EXPECT_NE(nullptr, Provider(name)->GetUsedCard()) << name;

    // Versions as the modules' C_GetInfo gives them.
    for (const Module* module : {&cardloft, &further}) {
        // The description from the module doubles as the provider's name in the request, so this
        // also ties the two together.
        const auto [name, version] = module->Info();
        const Answer answer = Call(R"({"Method":"GetProviderVersion","IN":{"Provider":")" + name + R"("}})");
        EXPECT_EQ(kSuccess, answer.result);
        EXPECT_EQ(R"({"Version":")" + version + R"("})", answer.response);
    }
    for (const char* in : {"", R"(,"IN":{"Provider":"further module"})"}) {
        const Answer answer = Call(std::string(R"({"Method":"GetProviderVersion")") + in + "}");
        EXPECT_EQ(kFailure, answer.result);
        EXPECT_EQ("{}", answer.response);
        // Without "IN" the name in the message is empty and the brackets stand alone, as "[]".
        const std::string name = *in ? "further module" : "";
        EXPECT_EQ("ProcessJSON::GetProviderVersion: Failed to get provider [" + name + "] => Unknown provider!",
                  answer.error);
    }
}

TEST_F(JsonProvidersTest, NoProviderAtAll) {
    folders->WriteModulesIni("[PKCS11]\n");
    // The providers found in SetUp are still held by the manager. Dropping them makes the next
    // request read the ini file that now names no module.
    ProviderManager::GetInstance()->Uninitialize();
    const Answer providers = Call(R"({"Method":"GetProviders"})");
    EXPECT_EQ(kFailure, providers.result);
    EXPECT_EQ("{}", providers.response);
    EXPECT_EQ("ProcessJSON::GetProviders: Failed to get providers", providers.error);
    // The same lack of providers is a success with "{}" for this method, although the last error
    // is the one GetProviders sets.
    const Answer cards = Call(R"({"Method":"GetPresentCardProviders"})");
    EXPECT_EQ(kSuccess, cards.result);
    EXPECT_EQ("{}", cards.response);
    EXPECT_EQ(providers.error, cards.error);
}

TEST_F(JsonProvidersTest, PresentCardProvidersOneEntryPerCard) {
    // Both providers must hold a card before the request, or the check that they are released
    // afterwards would prove nothing.
    chosenLabel = "alpha";
    Call(R"({"Method":"GetProviders"})");  // binds a card on each provider
    const Answer answer = Call(std::string(R"({"Method":"GetPresentCardProviders","IN":{"SignatureAlgorithmOID":[")") +
                               kSha256Rsa + R"("]}})");
    EXPECT_EQ(kSuccess, answer.result);
    EXPECT_EQ("", answer.error);
    // Every card bound on the way is released, the earlier ones too.
    for (const char* name : {kCardloft, kFurther})
        EXPECT_EQ(nullptr, Provider(name)->GetUsedCard()) << name;

    // The oracle: per module and initialised token, reader (slot
    // description), model, serial and the number of key pairs.
    std::vector<std::string> expected;
    // The expected entries are built from pkcs11-tool's view. Json::Value keeps object members
    // sorted by name, so the compact texts compare equal whatever order the members were set in.
    for (const Module* module : {&cardloft, &further}) {
        const std::string name = module == &cardloft ? kCardloft : kFurther;
        for (const ToolSlot& slot : module->Slots()) {
            if (!slot.initialized)
                continue;
            Json::Value entry(Json::objectValue);
            entry["ProviderName"] = name;
            entry["ProviderType"] = 3;
            entry["ReaderName"] = slot.description;
            entry["CardName"] = slot.model;
            entry["CardNumber"] = slot.serial;
            // The count is a JSON string, not a number: "2" for alpha and "1" for beta as SetUp
            // leaves them.
            entry["ContainerCount"] = std::to_string(module->KeyPairs(slot.label));
            expected.push_back(Compact(entry));
        }
    }
    // Two modules times two initialised tokens. The check stops the test if the oracle found
    // fewer, since the comparison below would then say little.
    ASSERT_EQ(4u, expected.size());
    std::vector<std::string> listed;
    const Json::Value response = Parse(answer.response);
    // Counts the listed entries that equal one of the oracle's, in whatever order they come.
    for (const Json::Value& entry : response["Provider"])
        if (std::find(expected.begin(), expected.end(), Compact(entry)) != expected.end())
            listed.push_back(Compact(entry));
    EXPECT_EQ(expected.size(), listed.size()) << answer.response;

    // A filter that one module fails leaves its cards out.
    const Answer filtered =
        Call(std::string(R"({"Method":"GetPresentCardProviders","IN":{"SignatureAlgorithmOID":[")") + kSha384Rsa +
             R"("]}})");
    const Json::Value filteredResponse = Parse(filtered.response);
    for (const Json::Value& entry : filteredResponse["Provider"])
        EXPECT_EQ(kFurther, entry["ProviderName"].asString());
}

TEST_F(JsonProvidersTest, PresentCard) {
    const ToolSlot alphaSlot = further.Slot("alpha");
    const ToolSlot betaSlot = further.Slot("beta");
    // This method's answer has no "ProviderType" and no "ContainerCount". The text is compared
    // with the response as it stands, so spacing and member order count as well.
    const auto expected = [](const ToolSlot& slot) {
        Json::Value out(Json::objectValue);
        out["ProviderName"] = kFurther;
        out["ReaderName"] = slot.description;
        out["CardName"] = slot.model;
        out["CardNumber"] = slot.serial;
        return Compact(out);
    };
    // A named reader: its card, no choice.
    Answer answer = Call(R"({"Method":"GetPresentCard","IN":{"ProviderName":"Further module","ReaderName":")" +
                         alphaSlot.description + R"("}})");
    EXPECT_EQ(kSuccess, answer.result);
    EXPECT_EQ(expected(alphaSlot), answer.response);
    // The choice hook was not asked, because the reader name already settled the card.
    EXPECT_TRUE(offered.empty());
    EXPECT_EQ(nullptr, Provider(kFurther)->GetUsedCard());

    // No reader: the choice among every token slot the module lists.
    chosenLabel = "beta";
    answer = Call(R"({"Method":"GetPresentCard","IN":{"ProviderName":"Further module"}})");
    EXPECT_EQ(kSuccess, answer.result);
    EXPECT_EQ(expected(betaSlot), answer.response);
    // Slots without an initialised token are included, as they are offered for choice too. Both
    // lists are sorted because their order is not part of the check.
    std::vector<std::string> slots;
    for (const ToolSlot& slot : further.Slots())
        slots.push_back(slot.description);
    std::sort(slots.begin(), slots.end());
    std::sort(offered.begin(), offered.end());
    EXPECT_EQ(slots, offered);
    EXPECT_EQ(nullptr, Provider(kFurther)->GetUsedCard());

    // The choice cancelled: the exception path, no response.
    chosenLabel.clear();
    // With no label set, Choose returns null, which the library takes as a cancelled choice.
    answer = Call(R"({"Method":"GetPresentCard","IN":{"ProviderName":"Further module"}})");
    EXPECT_EQ(kFailure, answer.result);
    EXPECT_FALSE(answer.responded);
    EXPECT_EQ(0u, answer.error.rfind("JsonApi::GetPresentCard: ", 0)) << answer.error;
    EXPECT_NE(std::string::npos, answer.error.find("SmartCardReader selection canceled.")) << answer.error;

    // A reader that does not exist, and a module without tokens: {}.
    answer = Call(R"({"Method":"GetPresentCard","IN":{"ProviderName":"Further module","ReaderName":"nowhere"}})");
    EXPECT_EQ(kSuccess, answer.result);
    EXPECT_EQ("{}", answer.response);
    // Tokens are hidden for this one request and brought back before the checks, so the module is
    // in its usual state for what follows.
    further.control->Configure("token-removed on");
    answer = Call(R"({"Method":"GetPresentCard","IN":{"ProviderName":"Further module"}})");
    further.control->Configure("token-removed off");
    EXPECT_EQ(kSuccess, answer.result);
    EXPECT_EQ("{}", answer.response);

    // An unknown provider: this method's own wording.
    answer = Call(R"({"Method":"GetPresentCard","IN":{"ProviderName":"further module"}})");
    EXPECT_EQ(kFailure, answer.result);
    EXPECT_EQ("{}", answer.response);
    EXPECT_EQ("ProcessJSON::GetPresentCards: Failed to get provider: further module", answer.error);
}

// --- "CreateKey"

namespace {

// The public key of the object with the label, as openssl prints it.
std::string ToolPublicKeyText(tolvane_testing::SoftHsmToken& token, const std::string& label) {
    // The key goes from pkcs11-tool to openssl through a file. The folder goes away when the
    // function returns, after openssl has read it.
    tolvane_testing::TempDir dir;
    const auto read =
        token.Tool({"--read-object", "--type", "pubkey", "--label", label, "--output-file", dir.File("pub.der")});
    EXPECT_EQ(0, read.exitCode) << read.err;
    return key_tests::Openssl({"pkey", "-pubin", "-inform", "DER", "-in", dir.File("pub.der"), "-text", "-noout"});
}

// The curve of the object's CKA_EC_PARAMS (hex) as openssl names it.
std::string CurveName(const std::string& paramsHex) {
    // The parameters are a DER object identifier, whose name asn1parse prints. The result is its
    // whole output, so callers search it for a name such as "prime256v1".
    tolvane_testing::TempDir dir;
    tolvane_testing::WriteFile(dir.File("params.der"), tolvane_testing::FromHex(paramsHex));
    return key_tests::Openssl({"asn1parse", "-inform", "DER", "-in", dir.File("params.der")});
}

// A complete key pair gives two objects, the private and the public key, which is what the tests
// below count.
std::vector<ToolObject> WithLabel(const std::vector<ToolObject>& objects, const std::string& label) {
    std::vector<ToolObject> found;
    for (const ToolObject& object : objects)
        if (object.label == label)
            found.push_back(object);
    return found;
}

}  // namespace

class JsonCreateKeyTest : public JsonProvidersTest {
protected:
    // A request on the further module's alpha token with these members
    // beside the provider and reader.
    std::string KeyRequest(const std::string& members) {
        // The named reader keeps the card choice out of these tests. The members must not be
        // empty, as a comma already stands before them. Building a request runs pkcs11-tool to
        // look up alpha's reader.
        return R"({"Method":"CreateKey","IN":{"ProviderName":"Further module","ReaderName":")" +
               further.Slot("alpha").description + R"(",)" + members + "}}";
    }
};

// The rows also carry members the chosen algorithm does not use, with values of the wrong type,
// such as a curve of 5 beside RSA or a length of "x" beside ECC. The key is made regardless.
TEST_F(JsonCreateKeyTest, KeysOfEachAlgorithm) {
    const struct {
        const char* container;
        std::string members;
        std::string shown;  // in openssl's text of the public key or of the curve
    } cases[] = {
        {"rsa key", R"("KeyGenAlgorithm":"RSA","RSAKeyLength":2048,"KeyGenFlag":1,"KeySpec":"any","ECCCurveOID":5)",
         "Public-Key: (2048 bit)"},
        {"p256 key",
         std::string(R"("KeyGenAlgorithm":"ECC","ECCCurveOID":")") + kP256 +
             R"(","KeyGenFlag":0,"KeySpec":[1,{}],"RSAKeyLength":"x")",
         "prime256v1"},
        {"p384 key", std::string(R"("KeyGenAlgorithm":"ECC","ECCCurveOID":")") + kP384 + R"(","KeyGenFlag":2)",
         "secp384r1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.container);
        const Answer answer = Call(KeyRequest(std::string(R"("ContainerName":")") + c.container + R"(",)" + c.members));
        EXPECT_EQ(kSuccess, answer.result) << answer.error;
        EXPECT_EQ("{}", answer.response);
        const std::vector<ToolObject> objects = WithLabel(key_tests::ToolObjects(*alpha), c.container);
        ASSERT_EQ(2u, objects.size());
        std::set<std::string> kinds;
        // The kind is cut at the semicolon, so "Private Key Object; RSA" counts as "Private Key
        // Object" and one expected set serves both algorithms.
        for (const ToolObject& object : objects)
            kinds.insert(object.kind.substr(0, object.kind.find(';')));
        EXPECT_EQ((std::set<std::string>{"Private Key Object", "Public Key Object"}), kinds);
        // Either object of the pair may carry the curve parameters, so the first non-empty one is
        // used. An RSA pair has none, and its public key is read instead to check the length.
        const std::string params = objects[0].ecParams.empty() ? objects[1].ecParams : objects[0].ecParams;
        const std::string text = params.empty() ? ToolPublicKeyText(*alpha, c.container) : CurveName(params);
        EXPECT_NE(std::string::npos, text.find(c.shown)) << text;
    }
}

TEST_F(JsonCreateKeyTest, RefusedRequestsReachNoToken) {
    const size_t before = key_tests::ToolObjects(*alpha).size();
    // Clears the recorded calls so that the check at the end covers the refused requests alone.
    further.control->Reset();
    // Lacks the curve and ends in a comma, so each row that uses it has to add at least one
    // member.
    const std::string ecc = std::string(R"("ContainerName":"c","KeyGenAlgorithm":"ECC","KeyGenFlag":1,)");
    const struct {
        const char* name;
        std::string request;
        bool responded;
        std::string error;
    } cases[] = {
        {"lower-case algorithm", KeyRequest(R"("ContainerName":"c","KeyGenAlgorithm":"rsa","KeyGenFlag":1)"), true,
         "ProcessJSON::CreateKey: Wrong algorithm [rsa]"},
        {"RSA without its length", KeyRequest(R"("ContainerName":"c","KeyGenAlgorithm":"RSA","KeyGenFlag":1)"), true,
         "ProcessJSON: Missing member [RSAKeyLength]"},
        {"the provider comes before the length",
         R"({"Method":"CreateKey","IN":{"ProviderName":"nobody","ContainerName":"c","KeyGenAlgorithm":"RSA","KeyGenFlag":1}})",
         true, "ProcessJSON::CreateKey: Failed to get provider [nobody]"},
        {"ECC without its curve", KeyRequest(ecc + R"("RSAKeyLength":2048)"), true,
         "ProcessJSON: Missing member [ECCCurveOID]"},
        {"a negative flag", KeyRequest(R"("ContainerName":"c","KeyGenAlgorithm":"ECC","KeyGenFlag":-1)"), true,
         "ProcessJSON: Unexpected type [int] of member [KeyGenFlag], expected type [uint]"},
        {"a curve as a number", KeyRequest(ecc + R"("ECCCurveOID":5)"), false,
         "JsonApi::CreateKey: in Json::Value::asCString(): requires stringValue"},
        {"a length as text",
         KeyRequest(R"("ContainerName":"c","KeyGenAlgorithm":"RSA","KeyGenFlag":1,"RSAKeyLength":"2048")"), true,
         "ProcessJSON: Unexpected type [string] of member [RSAKeyLength], expected type [uint]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer answer = Call(c.request);
        EXPECT_EQ(kFailure, answer.result);
        EXPECT_EQ(c.responded, answer.responded);
        // The row with a curve given as a number leaves through the exception path and has no
        // response to compare.
        if (c.responded) {
            EXPECT_EQ("{}", answer.response);
        }
        EXPECT_EQ(c.error, answer.error);
    }
    // No row got as far as generating a key, and the unchanged object count confirms it on the
    // token itself.
    EXPECT_TRUE(further.control->Calls("C_GenerateKeyPair").empty());
    EXPECT_EQ(before, key_tests::ToolObjects(*alpha).size());
}

TEST_F(JsonCreateKeyTest, FullCardIsEmptiedOnceAndTokenErrorsReachTheHost) {
    // Full once: one deletion, one more generation, the key.
    DeletionDouble deletion;
    deletion.answers = {1, 1};
    further.control->Reset();
    // The injected error is used up by one call. The first generation fails with it and the second
    // reaches the token, which gives the two recorded calls below.
    further.control->Configure("inject C_GenerateKeyPair 0x31 1");
    Answer answer = Call(KeyRequest(std::string(R"("ContainerName":"after deletion","KeyGenAlgorithm":"ECC",)") +
                                    R"("KeyGenFlag":1,"ECCCurveOID":")" + kP256 + R"(")"));
    EXPECT_EQ(kSuccess, answer.result) << answer.error;
    EXPECT_EQ(2u, further.control->Calls("C_GenerateKeyPair").size());
    // Fatal on failure, because the next lines read the first element.
    ASSERT_EQ(1u, deletion.requests.size());
    EXPECT_EQ(TolvaneLib::AutomaticDeletionRequest::BeforeGeneration, deletion.requests[0].operation);
    EXPECT_EQ(Wide(kFurther), deletion.requests[0].providerName);
    EXPECT_EQ(2u, WithLabel(key_tests::ToolObjects(*alpha), "after deletion").size());

    // A token error: the exception's text after "JsonApi::CreateKey: ", no
    // response, and no half-made key.
    const size_t before = key_tests::ToolObjects(*alpha).size();
    // Restarts the call records, so the single C_GenerateKeyPair expected below belongs to this
    // request. An error of this kind is not tried again.
    further.control->Reset();
    further.control->Configure("inject C_GenerateKeyPair 0x6");
    answer =
        Call(KeyRequest(R"("ContainerName":"failing","KeyGenAlgorithm":"RSA","KeyGenFlag":1,"RSAKeyLength":2048)"));
    EXPECT_EQ(kFailure, answer.result);
    EXPECT_FALSE(answer.responded);
    EXPECT_EQ(0u, answer.error.rfind("JsonApi::CreateKey: ", 0)) << answer.error;
    EXPECT_NE(std::string::npos, answer.error.find("Function failed")) << answer.error;
    EXPECT_EQ(1u, further.control->Calls("C_GenerateKeyPair").size());
    // Still the one request from the first half: this error does not ask for a deletion.
    EXPECT_EQ(1u, deletion.requests.size());
    EXPECT_EQ(before, key_tests::ToolObjects(*alpha).size());
    EXPECT_TRUE(WithLabel(key_tests::ToolObjects(*alpha), "failing").empty());
}

// An eSign key asked for on an eSign card of the card-management product's
// module: the card's own count of free eSign slots decides whether old
// objects are deleted before the generation. The module hands out, for
// alpha's slot, a reader/card pair of the Starcos card classes over a
// software card in-process, whose RSA 2048 slots are all taken or all but
// one; the key itself is made on the SoftHSM2 token behind the module.
TEST_F(JsonCreateKeyTest, TheCardsFreeEsignSlotsDecideTheDeletionBefore) {
    using tolvane_testing::StarcosKind;
    // The model text is limited to 16 characters. "QEL Starcos 3.7" has 15 and fits, while
    // "Starcos 3.5 eSign" would have 17 and is therefore cut short.
    const struct {
        const char* name;
        StarcosKind kind;
        const char* model;  // what the token tells of its card (16 characters at most)
    } kinds[] = {
        {"Starcos 3.7", StarcosKind::Starcos37, "QEL Starcos 3.7"},
        {"Starcos 3.5 eSign", StarcosKind::Starcos35eSign, "Starcos 3.5 eS"},
    };
    const ToolSlot token = cardloft.Slot("alpha");
    // Numbers the containers "esign 1" to "esign 4". The keys of earlier passes stay on the token,
    // so a repeated label would spoil the count of two objects.
    int made = 0;
    for (const auto& kind : kinds) {
        for (const bool full : {true, false}) {
            SCOPED_TRACE(std::string(kind.name) + (full ? ", full" : ", one slot free"));
            tolvane_testing::StarcosInProcess card(kind.kind);
            std::vector<tolvane_testing::IsoCard::KeySlot> slots;
            for (const tolvane_testing::IsoCard::KeySlot& slot : tolvane_testing::StarcosKeySlots(kind.kind))
                if (slot.bits == 2048)
                    slots.push_back(slot);
            // With two or more slots, leaving one free still means that at least one is taken, so
            // the second variant differs from an empty card.
            ASSERT_GE(slots.size(), 2u);
            if (!full)
                slots.pop_back();
            tolvane_testing::TakeStarcosEsignSlots(card.card, kind.kind, slots, 0x30);
            // The card-management product's module gives new key pairs an ID.
            cardloft.control->Configure("bind-ids\ntoken-info model " + tolvane_testing::HexUpper(kind.model));
            // The module is handed a pointer into the local card object. It has to be taken back
            // before the pass ends and the card is destroyed.
            cardloft.control->SetReaderCardPair(token.id, &card.Pair());
            // A new double per pass, so its requests are those of this pass alone.
            DeletionDouble deletion;
            // After the new model and card pair are set, so the provider is found anew with them
            // and nothing remembered from the pass before is used.
            ASSERT_EQ(kSuccess, Call(R"({"Method":"SetProperty","IN":{"Reset":true}})").result);

            const std::string container = "esign " + std::to_string(++made);
            const Answer answer = Call(R"({"Method":"CreateKey","IN":{"ProviderName":")" + std::string(kCardloft) +
                                       R"(","ReaderName":")" + token.description + R"(","ContainerName":")" +
                                       container + R"(","KeyGenAlgorithm":"RSA","RSAKeyLength":2048,"KeyGenFlag":8}})");
            // The provider lets go of the card before the pair goes.
            Call(R"({"Method":"SetProperty","IN":{"Reset":true}})");
            // Done before the checks, so that an ASSERT leaving the test below does not leave the
            // module with a pointer to a destroyed card.
            cardloft.control->SetReaderCardPair(token.id, nullptr);

            EXPECT_EQ(kSuccess, answer.result) << answer.error;
            EXPECT_EQ(2u, WithLabel(key_tests::ToolObjects(*alpha), container).size());
            // A full card asks for one deletion before the generation; a card with one free slot
            // asks for none. The key is made in both cases, since it lands on the SoftHSM2 token.
            ASSERT_EQ(full ? 1u : 0u, deletion.requests.size());
            if (full) {
                EXPECT_EQ(TolvaneLib::AutomaticDeletionRequest::BeforeGeneration, deletion.requests[0].operation);
                EXPECT_EQ(Wide(kCardloft), deletion.requests[0].providerName);
                EXPECT_EQ(Wide(token.description), deletion.requests[0].readerName);
                EXPECT_TRUE(deletion.requests[0].once);
            }
            // Each lock taken on the reader and card pair during the request has been given back.
            EXPECT_EQ(0, card.Pair().GetLockCount());
        }
    }
}

// The discovery methods and refused key requests, many times over, on the
// two providers: nothing accumulates per request (bound cards, identifiers,
// sessions). LeakSanitizer reports what the process leaked when it exits.
TEST_F(JsonCreateKeyTest, RepeatedRequestsKeepMemoryFlat) {
    chosenLabel = "beta";
    // Eight requests that mix successes, a type error, a refused algorithm and the exception path,
    // since the ways out release their objects at different places. A thousand passes run each of
    // them 125 times.
    const std::vector<std::string> requests = {
        R"({"Method":"GetProviders"})",
        std::string(R"({"Method":"GetProviders","IN":{"ProviderType":[3,"x"],"SignatureAlgorithmOID":[")") +
            kSha384Rsa + R"("]}})",
        R"({"Method":"GetProviderVersion","IN":{"Provider":"Further module"}})",
        R"({"Method":"GetPresentCardProviders"})",
        R"({"Method":"GetPresentCard","IN":{"ProviderName":"Further module"}})",
        R"({"Method":"GetPresentCard","IN":{"ProviderName":"Further module","ReaderName":")" +
            further.Slot("alpha").description + R"("}})",
        KeyRequest(R"("ContainerName":"c","KeyGenAlgorithm":"rsa","KeyGenFlag":1)"),
        KeyRequest(R"("ContainerName":"c","KeyGenAlgorithm":"ECC","KeyGenFlag":1,"ECCCurveOID":5)"),
    };
    // The first hundred requests, twelve full rounds and four more, let one-time allocations
    // happen before the first measurement.
    constexpr size_t kWarmUp = 100;
    constexpr size_t kTotal = 1000;
    size_t afterWarmUp = 0;
    for (size_t i = 0; i < kTotal; ++i) {
        if (i == kWarmUp)
            afterWarmUp = json_tests::HeapInUse();
        // Fresh in each pass: a request that leaves through the exception path gives no response,
        // and a pointer kept from the pass before would be freed twice.
        char* response = nullptr;
        Tolvane_ProcessJSON(requests[i % requests.size()].c_str(), &response);
        Tolvane_Free(response);
        // The test modules' call records are no part of the library.
        for (Module* module : {&cardloft, &further})
            module->control->Configure("reset\n" + module->settings);
    }
    // Taken before the printf, whose own buffer could otherwise be counted. The bound of 128 KiB
    // over the 900 measured requests leaves room for about 145 bytes per request.
    const size_t atEnd = json_tests::HeapInUse();
    std::printf("heap in use after %zu requests: %zu, after %zu: %zu\n", kWarmUp, afterWarmUp, kTotal, atEnd);
    // A few hundred bytes per request would show as hundreds of kilobytes.
    EXPECT_LT(atEnd, afterWarmUp + 128 * 1024);
}
