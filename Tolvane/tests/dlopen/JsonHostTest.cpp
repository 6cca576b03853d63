// The JSON interface as a host meets it: the library is loaded with dlopen
// through a link in a folder of the test (its "log.ini" switches the default
// log off), started with Tolvane_Initialize and driven through the exported
// C functions only. The provider is a copy of the test PKCS#11 module over two
// SoftHSM2 tokens ("one" and "two", each in a reader of its own); the PIN
// comes from the stand-in PIN-dialog framework, which the library opens once
// its GUI toolkit runs under the virtual X server of the test. What the
// library wrote to a token is read back with pkcs11-tool, requests with
// openssl.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <json/json.h>

#include "tolvane_testing/tokens/FakePinDialogFramework.h"
#include "tolvane_testing/pki/OpensslCert.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/Requirements.h"
#include "tolvane_testing/tokens/SoftHsmToken.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/tokens/TestPkcs11Module.h"

namespace {

using tolvane_testing::FakePinDialogFramework;
using tolvane_testing::TempDir;
using tolvane_testing::TestPkcs11Module;

const bool kNeeds = tolvane_testing::RequireBeforeTests([] {
    std::vector<tolvane_testing::Needed> needs = tolvane_testing::SoftHsmNeeds();
    needs.push_back({tolvane_testing::Needed::Program, "openssl", "openssl"});
    needs.push_back({tolvane_testing::Needed::Program, "pkcs11-tool", "opensc"});
    return needs;
}());

constexpr const char kProvider[] = "Token provider";
constexpr const char kPin[] = "1234";
// A child run of this binary: the exit scenario named here instead of the tests.
constexpr const char kChild[] = "TOLVANE_JSON_HOST_CHILD";
constexpr const char kChildLibrary[] = "TOLVANE_JSON_HOST_LIBRARY";
constexpr const char kChildReader[] = "TOLVANE_JSON_HOST_READER";

// The exported functions a host resolves.
struct Library {
    void* handle = nullptr;
    long (*initialize)(int, int) = nullptr;
    long (*uninitialize)() = nullptr;
    long (*processJson)(const char*, char**) = nullptr;
    long (*getError)(char**) = nullptr;
    long (*freeText)(const char*) = nullptr;
    long (*coreUninitialize)() = nullptr;

    // dlopen of the link; false (with the reason) when a function is missing.
    bool Load(const std::string& path, std::string& problem) {
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            problem = dlerror();
            return false;
        }
        return Resolve("Tolvane_Initialize", initialize, problem) &&
               Resolve("Tolvane_Uninitialize", uninitialize, problem) &&
               Resolve("Tolvane_ProcessJSON", processJson, problem) && Resolve("Tolvane_GetError", getError, problem) &&
               Resolve("Tolvane_Free", freeText, problem) &&
               Resolve("CardloftCore_Uninitialize", coreUninitialize, problem);
    }

    template <class Fn>
    bool Resolve(const char* name, Fn& fn, std::string& problem) {
        fn = reinterpret_cast<Fn>(dlsym(handle, name));
        if (!fn)
            problem = std::string("no ") + name;
        return fn != nullptr;
    }
};

struct Answer {
    long result = -1;
    bool responded = false;
    std::string response;
    std::string error;  // the last error after the request
    Json::Value out;    // the parsed response
};

std::string Compact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

Json::Value Parse(const std::string& text) {
    Json::Value value;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors << text;
    return value;
}

Answer Call(const Library& library, const std::string& request) {
    Answer answer;
    char* response = nullptr;
    answer.result = library.processJson(request.c_str(), &response);
    if (response) {
        answer.responded = true;
        answer.response = response;
        answer.out = Parse(answer.response);
        library.freeText(response);
    }
    char* error = nullptr;
    library.getError(&error);
    answer.error = error ? error : "";
    library.freeText(error);
    return answer;
}

Json::Value Request(const std::string& method, const Json::Value& in) {
    Json::Value request(Json::objectValue);
    request["Method"] = method;
    request["IN"] = in;
    return request;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The slot descriptions of the tokens by label, as pkcs11-tool lists them.
std::map<std::string, std::string> ReadersByLabel(const std::string& module) {
    const tolvane_testing::ProcessResult listed = tolvane_testing::Run({"pkcs11-tool", "--module", module, "-L"});
    EXPECT_EQ(0, listed.exitCode) << listed.err;
    std::map<std::string, std::string> readers;
    const std::regex slot(R"(Slot \d+ \(0x[0-9a-f]+\): (.*)\n(?:  .*\n)*?  token label +: (.*)\n)");
    for (std::sregex_iterator it(listed.out.begin(), listed.out.end(), slot), end; it != end; ++it)
        readers[(*it)[2]] = (*it)[1];
    return readers;
}

// ---- The child of the exit test (runs only in a child run) ----

// Starts the library, makes one request that opens a session on the token
// and reads its keys, and leaves without Tolvane_Uninitialize (with
// CardloftCore_Uninitialize when the scenario says so): the process must end
// cleanly.
int RunExitChild(const std::string& scenario) {
    Library library;
    std::string problem;
    if (!library.Load(std::getenv(kChildLibrary), problem)) {
        std::fprintf(stderr, "child: %s\n", problem.c_str());
        return 2;
    }
    if (library.initialize(0, 0) != 0)
        return 3;
    Json::Value in(Json::objectValue);
    in["ProviderName"] = kProvider;
    in["ReaderName"] = std::getenv(kChildReader);
    in["ContainerName"] = "k1";
    const Answer answer = Call(library, Compact(Request("GetPubKeyHashContainer", in)));
    if (answer.result != 0 || answer.out["Hashes"].size() != 1) {
        std::fprintf(stderr, "child: %s %s\n", answer.response.c_str(), answer.error.c_str());
        return 4;
    }
    if (scenario == "core-uninitialized")
        library.coreUninitialize();
    if (scenario == "uninitialized" && library.uninitialize() != 0)
        return 5;
    return 0;
}

TEST(JsonHostChild, DISABLED_Run) {
    const char* scenario = std::getenv(kChild);
    ASSERT_NE(nullptr, scenario);
    // Leaves through exit(), as a host's main returns, so that the
    // exit-time destructors run.
    std::exit(RunExitChild(scenario));
}

// ---- The host ----

class JsonHost : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s = new Environment();
        s->Start();
    }
    static void TearDownTestSuite() {
        delete s;
        s = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(s->problem.empty()) << s->problem;
        s->fake->Configure(std::string("reset;pin ") + kPin);
        s->control->Configure("reset;description " + std::string(kProvider));
        ASSERT_EQ(0, Call(R"({"Method":"SetProperty","IN":{"Reset":true,"CodePage":"UTF-8"}})").result);
    }

    // Everything a test shares: made once, since the library and its
    // modules stay loaded until the process ends.
    struct Environment {
        TempDir libraryDir;
        TempDir settings;
        TempDir home;
        TempDir modules;
        TempDir work;
        std::unique_ptr<tolvane_testing::SoftHsmToken> token;
        std::string module;
        std::unique_ptr<TestPkcs11Module> control;
        std::unique_ptr<FakePinDialogFramework> fake;
        Library library;
        std::map<std::string, std::string> readers;  // token label -> reader name
        std::string problem;

        void Start() {
            token = std::make_unique<tolvane_testing::SoftHsmToken>("one", kPin);
            const tolvane_testing::ProcessResult second = tolvane_testing::Run(
                {"softhsm2-util", "--init-token", "--free", "--label", "two", "--pin", kPin, "--so-pin", "5678"});
            if (second.exitCode != 0) {
                problem = "softhsm2-util: " + second.err;
                return;
            }
            module = TestPkcs11Module::CopyTo(modules.Path(), "host.so");
            control = std::make_unique<TestPkcs11Module>(module);
            control->Configure("description " + std::string(kProvider));
            tolvane_testing::WriteFile(settings.File("org.tolvane.Cardloft.ini"),
                                       "[PKCS11]\nCardloftPath = " + module + "\n");
            setenv("TOLVANE_SYSTEM_CONFIG_DIR", settings.Path().c_str(), 1);
            setenv("TOLVANE_PKCS11_MODULE_DIRS", settings.Path().c_str(), 1);
            setenv("HOME", home.Path().c_str(), 1);
            fake = std::make_unique<FakePinDialogFramework>();
            tolvane_testing::WriteFile(libraryDir.File("log.ini"), "[DefaultLogger]\nState = off\n");
            const std::string link = libraryDir.File("libTolvane.so");
            if (symlink(TOLVANE_LIBRARY, link.c_str()) != 0 || !library.Load(link, problem)) {
                problem = "loading the library: " + problem;
                return;
            }
            // Dialog flag bit 3: no card choice, the first card.
            if (library.initialize(8, 0) != 0) {
                problem = "Tolvane_Initialize failed";
                return;
            }
            readers = ReadersByLabel(module);
            if (readers.count("one") == 0 || readers.count("two") == 0)
                problem = "pkcs11-tool lists no readers of the tokens";
        }
        ~Environment() {
            if (library.uninitialize)
                library.uninitialize();
            unsetenv("TOLVANE_SYSTEM_CONFIG_DIR");
            unsetenv("TOLVANE_PKCS11_MODULE_DIRS");
        }
    };

    static Answer Call(const std::string& request) { return ::Call(s->library, request); }
    static Answer Call(const std::string& method, const Json::Value& in) { return Call(Compact(Request(method, in))); }

    // IN members naming the provider and, unless empty, the reader of a token.
    static Json::Value On(const std::string& label) {
        Json::Value in(Json::objectValue);
        in["ProviderName"] = kProvider;
        if (!label.empty())
            in["ReaderName"] = s->readers[label];
        return in;
    }

    static Answer CreateKey(const std::string& label, const std::string& container) {
        Json::Value in = On(label);
        in["ContainerName"] = container;
        in["KeyGenAlgorithm"] = "RSA";
        in["RSAKeyLength"] = 2048;
        in["KeyGenFlag"] = 2;
        return Call("CreateKey", in);
    }

    static Json::Value RequestIn(const std::string& label, const std::string& container) {
        Json::Value in = On(label);
        in["ContainerName"] = container;
        in["KeySpec"] = 2;
        in["SignatureAlgorithmOID"] = "1.2.840.113549.1.1.11";
        in["Subject"] = Parse(R"([{"OID": "2.5.4.3", "Data": "Host", "DataType": 4096}])");
        return in;
    }

    // pkcs11-tool on the token with the label, logged in; its output.
    static std::string Tool(const std::string& label, std::vector<std::string> args) {
        args.insert(args.begin(), {"pkcs11-tool", "--module", tolvane_testing::SoftHsmToken::ModulePath(),
                                   "--token-label", label, "--login", "--pin", kPin});
        const tolvane_testing::ProcessResult r = tolvane_testing::Run(args);
        EXPECT_EQ(0, r.exitCode) << r.err << r.out;
        return r.out;
    }

    // The labels of the token's objects of a type, in pkcs11-tool's listing.
    static std::vector<std::string> Labels(const std::string& token, const std::string& type) {
        const std::string listed = Tool(token, {"--list-objects", "--type", type});
        std::vector<std::string> labels;
        const std::regex label(R"(label: +(.*)\n)");
        for (std::sregex_iterator it(listed.begin(), listed.end(), label), end; it != end; ++it)
            labels.push_back((*it)[1]);
        return labels;
    }

    // SHA-1 over the subjectPublicKey bits of the token's RSA public key with
    // the label (pkcs11-tool reads it; openssl writes its RSAPublicKey, which
    // is what those bits hold, and hashes it), upper-case hexadecimal.
    static std::string PublicKeyHash(const std::string& token, const std::string& label) {
        const std::string der = s->work.File(token + "-" + label + ".der");
        Tool(token, {"--read-object", "--type", "pubkey", "--label", label, "--output-file", der});
        tolvane_testing::OpensslOutput({"rsa", "-pubin", "-inform", "DER", "-in", der, "-RSAPublicKey_out", "-outform",
                                        "DER", "-out", der + ".bits"});
        const std::string digest = tolvane_testing::OpensslOutput({"dgst", "-sha1", "-r", der + ".bits"});
        std::string hex = digest.substr(0, digest.find(' '));
        for (char& c : hex)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return hex;
    }

    static Environment* s;
};

JsonHost::Environment* JsonHost::s = nullptr;

// Type 7 alternative names: IPv4 texts of four decimal octets up to 255 and
// IPv6 texts are taken and reach the request as openssl reads them; octets
// above 255, groups wider than sixteen bits and other texts are refused with
// "PKCS10: bad SAN IP", never cut to other addresses.
TEST_F(JsonHost, SanIpAddressesAsOpensslReadsThem) {
    ASSERT_EQ(0, CreateKey("one", "san").result);
    const struct {
        const char* text;
        const char* printed;  // openssl req -text; null: refused
    } cases[] = {
        {"192.0.2.1", "192.0.2.1"},
        {"255.255.255.255", "255.255.255.255"},
        {"0.0.0.0", "0.0.0.0"},
        {"010.0.0.1", "10.0.0.1"},
        {"::1", "0:0:0:0:0:0:0:1"},
        {"fe80::1:2", "FE80:0:0:0:0:0:1:2"},
        {"::ffff:192.0.2.1", "0:0:0:0:0:FFFF:C000:201"},
        {"2001:db8::8a2e:370:7334", "2001:DB8:0:0:0:8A2E:370:7334"},
        {"300.1.2.3", nullptr},
        {"1.2.3.256", nullptr},
        {"256.0.0.0", nullptr},
        {"1.2.3.4.5", nullptr},
        {"1.2.3", nullptr},
        {"1..2.3", nullptr},
        {"a.b.c.d", nullptr},
        {"1.2.3.4 ", nullptr},
        {"12345::", nullptr},
        {"1:2:3:4:5:6:7:8:9", nullptr},
        {"g::1", nullptr},
        {"::ffff:1.2.3.300", nullptr},
        {"abc", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Json::Value in = RequestIn("one", "san");
        in["Attributes"] = Parse(R"({"RequestedExtensions": {"SubjectAlternativeName": {"Critical": false,
                                     "GeneralName": [{"Type": 7, "Data": ""}]}}})");
        in["Attributes"]["RequestedExtensions"]["SubjectAlternativeName"]["GeneralName"][0]["Data"] = c.text;
        const Answer answer = Call("CreateRequest", in);
        if (!c.printed) {
            EXPECT_EQ(1, answer.result);
            EXPECT_FALSE(answer.responded);
            EXPECT_TRUE(Contains(answer.error, "JsonApi::CreateRequest: ")) << answer.error;
            EXPECT_TRUE(Contains(answer.error, "ErrorNumber: 102")) << answer.error;
            EXPECT_TRUE(Contains(answer.error, "'PKCS10: bad SAN IP'")) << answer.error;
            continue;
        }
        ASSERT_EQ(0, answer.result) << answer.error;
        const std::string pem = s->work.File("san.csr");
        tolvane_testing::WriteFile(pem, answer.out["PKCS10PEM"].asString());
        const std::string text = tolvane_testing::OpensslOutput({"req", "-in", pem, "-noout", "-text", "-verify"});
        const std::regex names(R"(X509v3 Subject Alternative Name: *\n *(.*)\n)");
        std::smatch found;
        ASSERT_TRUE(std::regex_search(text, found, names)) << text;
        EXPECT_EQ(std::string("IP Address:") + c.printed, found[1].str());
    }
}

// The PIN dialog answers with a wrong PIN: the request's signature fails with
// the builder's "PKCS10: wrong pin" (102), not as a missing key; a cancelled
// entry stays "PKCS10: user cancelled" (222).
TEST_F(JsonHost, WrongPinOfTheRequestSignature) {
    ASSERT_EQ(0, CreateKey("one", "pin").result);
    const struct {
        const char* dialog;
        const char* text;
        const char* number;
    } cases[] = {
        {"pin 9999", "'PKCS10: wrong pin'", "ErrorNumber: 102"},
        {"result 1", "'PKCS10: user cancelled'", "ErrorNumber: 222"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dialog);
        s->fake->Configure(c.dialog);
        const Answer answer = Call("CreateRequest", RequestIn("one", "pin"));
        EXPECT_EQ(1, answer.result);
        EXPECT_TRUE(Contains(answer.error, "JsonApi::CreateRequest: ")) << answer.error;
        EXPECT_TRUE(Contains(answer.error, c.text)) << answer.error;
        EXPECT_TRUE(Contains(answer.error, c.number)) << answer.error;
    }
    s->fake->Configure(std::string("result 0;pin ") + kPin);
    EXPECT_EQ(0, Call("CreateRequest", RequestIn("one", "pin")).result);
}

// Two tokens of one provider, each with a key "k1": a request in the other
// reader between two requests in the first never leaves a key, handle or
// session of the other token in use. After each change of reader the key of
// the named reader's token signs, is listed with its certificate and is
// deleted there alone (pkcs11-tool checks both tokens).
TEST_F(JsonHost, ReaderChangesWithinOneProvider) {
    for (const char* token : {"one", "two"})
        ASSERT_EQ(0, CreateKey(token, "k1").result) << token;
    // The certificate of token one's key, from a CA of openssl, installed by
    // the library.
    const Answer requested = Call("CreateRequest", RequestIn("one", "k1"));
    ASSERT_EQ(0, requested.result) << requested.error;
    tolvane_testing::WriteFile(s->work.File("k1.csr"), requested.out["PKCS10PEM"].asString());
    const tolvane_testing::OpensslCert root = tolvane_testing::MakeSelfSignedCert(s->work.Path(), "root", "/CN=Root");
    tolvane_testing::OpensslOutput({"x509", "-req", "-in", s->work.File("k1.csr"), "-CA", root.pemPath, "-CAkey",
                                    s->work.File("root.key"), "-set_serial", "0x51", "-days", "2", "-out",
                                    s->work.File("k1.pem")});
    const std::string pem = tolvane_testing::ReadFile(s->work.File("k1.pem"));
    Json::Value install = On("one");
    install["X509PEM"] = pem;
    ASSERT_EQ(0, Call("InstallCert", install).result);

    const auto otherReader = [] {
        Json::Value in = On("two");
        in["Index"] = 0;
        const Answer answer = Call("GetContainer", in);
        ASSERT_EQ(0, answer.result) << answer.error;
        EXPECT_EQ("k1", answer.out["ContainerName"].asString());
    };

    // The road of the report: a request in reader 1, reader 2, reader 1.
    otherReader();
    const Answer again = Call("CreateRequest", RequestIn("one", "k1"));
    EXPECT_EQ(0, again.result) << again.error;

    otherReader();
    Json::Value hashes = On("one");
    hashes["ContainerName"] = "k1";
    const Answer listed = Call("GetPubKeyHashContainer", hashes);
    ASSERT_EQ(0, listed.result) << listed.error;
    ASSERT_EQ(1u, listed.out["Hashes"].size()) << listed.response;
    EXPECT_EQ(PublicKeyHash("one", "k1"), listed.out["Hashes"][0]["Hash"].asString());
    EXPECT_NE(PublicKeyHash("two", "k1"), listed.out["Hashes"][0]["Hash"].asString());
    EXPECT_EQ(pem, listed.out["Hashes"][0]["X509PEM"].asString());

    otherReader();
    Json::Value deletion = On("one");
    deletion["ContainerName"] = Parse(R"(["k1"])");
    const Answer deleted = Call("DeleteKeys", deletion);
    EXPECT_EQ(0, deleted.result) << deleted.error;
    EXPECT_FALSE(Contains(deleted.error, "Failed to get key")) << deleted.error;
    const std::vector<std::string> one = Labels("one", "privkey");
    const std::vector<std::string> two = Labels("two", "privkey");
    EXPECT_EQ(one.end(), std::find(one.begin(), one.end(), "k1"));
    EXPECT_NE(two.end(), std::find(two.begin(), two.end(), "k1"));
}

// What a binding keeps serves its own token only. The same token in the
// reader is answered from the binding (its session kept, its key cached: no
// session opened, no search); a token that tells another identity in that
// reader gets a binding of its own; a token pulled from the reader answers
// nothing, and once it is back it is served again.
TEST_F(JsonHost, KeptBindingServesOnlyItsToken) {
    ASSERT_EQ(0, CreateKey("one", "kept").result);
    ASSERT_EQ(0, Call(R"({"Method":"SetProperty","IN":{"Reset":true}})").result);
    s->control->Configure("record-opened");
    Json::Value in = On("one");
    in["ContainerName"] = "kept";
    in["KeySpec"] = 2;
    const std::string hash = PublicKeyHash("one", "kept");
    struct Cost {
        size_t opened;
        size_t searches;
    };
    // The hash answered, with the sessions opened and the searches made.
    const auto ask = [&] {
        const Cost before{s->control->Calls("opened").size(), s->control->Calls("C_FindObjectsInit").size()};
        const Answer answer = Call("GetPubKeyHashContainer", in);
        EXPECT_EQ(0, answer.result) << answer.error;
        EXPECT_EQ(hash, answer.out["Hashes"][0]["Hash"].asString()) << answer.response;
        return Cost{s->control->Calls("opened").size() - before.opened,
                    s->control->Calls("C_FindObjectsInit").size() - before.searches};
    };
    const Cost first = ask();
    EXPECT_EQ(1u, first.opened);
    // The key's own search is saved; the search for its certificate (it
    // has none) is made again.
    const Cost same = ask();
    EXPECT_EQ(0u, same.opened);
    EXPECT_LT(same.searches, first.searches);

    s->control->Configure("token-info serial 3939393939393939");
    const Cost other = ask();
    EXPECT_EQ(1u, other.opened);
    EXPECT_EQ(first.searches, other.searches);

    s->control->Configure("token-removed on");
    const Answer pulled = Call("GetPubKeyHashContainer", in);
    EXPECT_FALSE(pulled.result == 0 && pulled.out.isMember("Hashes")) << pulled.response;
    Json::Value everyKey = in;
    everyKey.removeMember("KeySpec");
    EXPECT_FALSE(Call("GetPubKeyHashContainer", everyKey).out.isMember("Hashes"));

    s->control->Configure("token-removed off");
    const Cost back = ask();
    EXPECT_EQ(1u, back.opened);
    EXPECT_EQ(first.searches, back.searches);
}

// A member given as null is absent, in every method: each optional member of
// the protocol's table, sent as null beside a method's base members, gives
// the same result, response and last error as without it.
TEST_F(JsonHost, NullMembersAreAbsent) {
    ASSERT_EQ(0, CreateKey("one", "nulls").result);
    const Answer requested = Call("CreateRequest", RequestIn("one", "nulls"));
    ASSERT_EQ(0, requested.result);
    tolvane_testing::WriteFile(s->work.File("nulls.csr"), requested.out["PKCS10PEM"].asString());
    const tolvane_testing::OpensslCert root = tolvane_testing::MakeSelfSignedCert(s->work.Path(), "nr", "/CN=NR");
    tolvane_testing::OpensslOutput({"x509", "-req", "-in", s->work.File("nulls.csr"), "-CA", root.pemPath, "-CAkey",
                                    s->work.File("nr.key"), "-set_serial", "0x61", "-days", "2", "-out",
                                    s->work.File("nulls.pem")});
    const std::string pem = tolvane_testing::ReadFile(s->work.File("nulls.pem"));

    // Base members of each method: enough to reach the members read after
    // them, without changing anything twice (failures repeat the same way).
    std::map<std::string, Json::Value> base;
    base["CreateKey"] = On("one");
    base["CreateKey"]["ContainerName"] = "nulls";
    base["CreateKey"]["KeyGenAlgorithm"] = "rsa";  // refused after the reader is set
    base["CreateKey"]["KeyGenFlag"] = 2;
    base["CreateRequest"] = RequestIn("one", "nulls");
    base["CreateRequest"].removeMember("ReaderName");
    base["CreateSign"] = On("");
    base["CreateSign"]["X509PEM"] = pem;
    base["CreateSign"]["Data"] = "data";
    base["DeleteCerts"] = On("");
    base["DeleteCerts"]["X509PEM"] = Parse(R"(["-"])");
    base["DeleteCerts"]["X509PEM"][0] = tolvane_testing::ReadFile(root.pemPath);  // not on the token
    base["DeleteKeys"] = On("");
    base["DeleteKeys"]["ContainerName"] = Parse(R"(["no such container"])");
    base["GetCert"] = Parse(R"({"Index": 0})");
    base["GetCert"]["ProviderName"] = kProvider;
    base["GetCertVal"] = Parse(R"({"Property": ["SN_HEX", "PROVIDER_NAME"]})");
    base["GetCertVal"]["X509PEM"] = pem;
    base["GetProperty"] = Json::Value(Json::objectValue);
    base["GetContainer"] = On("");
    base["GetContainer"]["Index"] = 0;
    base["GetPubKeyHashContainer"] = On("");
    base["GetPubKeyHashContainer"]["ContainerName"] = "nulls";
    base["GetProviders"] = Json::Value(Json::objectValue);
    base["GetProviderVersion"] = Json::Value(Json::objectValue);
    base["GetPresentCardProviders"] = Json::Value(Json::objectValue);
    base["GetPresentCard"] = On("");
    base["InstallCert"] = Json::Value(Json::objectValue);
    base["InstallCert"]["X509PEM"] = tolvane_testing::ReadFile(root.pemPath);  // no key of it on the token
    base["InstallRequest"] = On("");
    base["InstallRequest"]["PKCS10PEM"] = "";
    base["SetProperty"] = Parse(R"({"CodePage": "UTF-8", "Silent": false})");
    base["DeleteOldCert"] = On("");
    base["DeleteOldCert"]["Profile"] = 0;
    base["DeleteOldCert"]["Operation"] = 3;  // refused before any dialog
    base["DeleteOldCert"]["GUILanguage"] = "en_US";

    const char* source = std::getenv("TOLVANE_SOURCE_DIR");
    const Json::Value table =
        Parse(tolvane_testing::ReadFile(std::string(source ? source : ".") + "/testing/data/json_methods.json"));
    size_t compared = 0;
    for (const Json::Value& method : table["Methods"]) {
        const std::string name = method["Method"].asString();
        if (base.count(name) == 0)
            continue;  // "Initialize" and "Uninitialize" restart the library
        for (const Json::Value& check : method["Checks"]) {
            const std::string member = check[0].asString();
            if (check[2].asBool())
                continue;  // a required member: null is missing
            SCOPED_TRACE(name + " " + member);
            Json::Value without = base[name];
            without.removeMember(member);
            Json::Value withNull = without;
            withNull[member] = Json::Value();
            Answer answers[2];
            int i = 0;
            for (const Json::Value& in : {without, withNull}) {
                ASSERT_EQ(0, Call(R"({"Method":"SetProperty","IN":{"Error":"-"}})").result);
                answers[i++] = Call(name, in);
            }
            EXPECT_EQ(answers[0].result, answers[1].result);
            EXPECT_EQ(answers[0].response, answers[1].response);
            EXPECT_EQ(answers[0].error, answers[1].error);
            ++compared;
        }
    }
    EXPECT_GE(compared, 30u);
}

// A host may end without Tolvane_Uninitialize (with or without
// CardloftCore_Uninitialize) after a request that opened a session and
// read keys: the process exits with status 0 under the sanitizers, nothing
// calls into a module that its own exit has torn down.
TEST_F(JsonHost, ExitWithoutUninitialize) {
    ASSERT_EQ(0, CreateKey("one", "k1").result);
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    for (const char* scenario : {"exit", "core-uninitialized", "uninitialized"}) {
        SCOPED_TRACE(scenario);
        setenv(kChild, scenario, 1);
        setenv(kChildLibrary, s->libraryDir.File("libTolvane.so").c_str(), 1);
        setenv(kChildReader, s->readers["one"].c_str(), 1);
        // The module copy of the child is a library instance of its own.
        setenv("TOLVANE_TEST_P11_CONFIG", ("description " + std::string(kProvider)).c_str(), 1);
        // No display: the child runs without GUI toolkit and needs no PIN.
        const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
        unsetenv("DISPLAY");
        const std::string output = std::getenv("GTEST_OUTPUT") ? std::getenv("GTEST_OUTPUT") : "";
        unsetenv("GTEST_OUTPUT");
        const tolvane_testing::ProcessResult run = tolvane_testing::Run(
            {self, "--gtest_also_run_disabled_tests", "--gtest_filter=JsonHostChild.DISABLED_Run", "--gtest_brief=1"});
        if (!display.empty())
            setenv("DISPLAY", display.c_str(), 1);
        if (!output.empty())
            setenv("GTEST_OUTPUT", output.c_str(), 1);
        unsetenv(kChild);
        unsetenv("TOLVANE_TEST_P11_CONFIG");
        EXPECT_EQ(0, run.exitCode) << run.err;
        EXPECT_FALSE(Contains(run.err, "Sanitizer")) << run.err;
    }
}

}  // namespace
