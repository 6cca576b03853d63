// "CreateRequest" through Tolvane_ProcessJSON on keys of a SoftHSM2 token
// behind the test module, found by the provider manager: the PEM text, the
// subject in order with its string types, the padding and digest choices
// (openssl req -verify and -text), every "Attributes" member with its
// messages and parent paths (openssl req -text, python3-asn1crypto for the
// document hashes), the failures before and after the key is found, and
// the type traps of the JSON library.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "JsonSupport.h"
#include "KeySupport.h"
#include "ProviderSupport.h"
#include "Tolvane/CardIdentifier.h"
#include "Tolvane/OpenSSL_Utils.h"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/common/LibraryLog.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/Requirements.h"
#include "tolvane_testing/tokens/SoftHsmToken.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/tokens/TestPkcs11Module.h"

using json_tests::Answer;
using json_tests::Call;
using json_tests::Parse;
using json_tests::Request;
using key_tests::Openssl;
using provider_tests::DiscoveryFolders;
using provider_tests::ScopedDialogHooks;
using provider_tests::Wide;
using tolvane_testing::TestPkcs11Module;

namespace {

// Both the check before the tests and RequestTool use this path, so the interpreter that is
// checked for is the one that runs the script.
constexpr const char* kPython = "/usr/bin/python3";

const bool kNeeds = [] {
    std::vector<tolvane_testing::Needed> needs = tolvane_testing::SoftHsmNeeds();
    needs.push_back({tolvane_testing::Needed::Program, "openssl", "openssl"});
    needs.push_back({tolvane_testing::Needed::File, kPython, "python3"});
    needs.push_back({tolvane_testing::Needed::PythonModule, "asn1crypto", "python3-asn1crypto"});
    return tolvane_testing::RequireBeforeTests(needs);
}();

// SetUp hands this name to the module as its description, and In sends it as "ProviderName". The
// tables below and one raw JSON request spell the same text out, so a change here has to be made
// there too.
constexpr const char* kProvider = "Request provider";
// The provider name that goes with the setting "identity cardloft" in Start;
// CardInformationAttribute passes it to In in place of the default.
constexpr const char* kCardloftProvider = "QEL Cardloft PKCS#11 Library";
constexpr const char* kSha256WithRsa = "1.2.840.113549.1.1.11";
// The line feed after the header belongs to this constant and the one before the end label to
// kEnd. The text between the two therefore neither starts nor ends with a line feed, which
// ExpectPemLayout relies on.
constexpr const char* kBegin = "-----BEGIN CERTIFICATE REQUEST-----\n";
constexpr const char* kEnd = "\n-----END CERTIFICATE REQUEST-----\n";

// CN and O as UTF-8 input (MBSTRING_UTF8, 4096), C as a PrintableString (19).
const char* const kSubject = R"([{"OID": "2.5.4.3", "Data": "Jan Nov\u00e1k", "DataType": 4096},
                                  {"OID": "O", "Data": "Tolvane", "DataType": 4096},
                                  {"OID": "2.5.4.6", "Data": "CZ", "DataType": 19}])";

// Gives the beginning of an exception's error text, up to the quote that closes the message; what
// follows is left open, so compare it with StartsWith. An empty message still counts:
// Exception(106, "") ends in "ErrorMessage: ''" and matches no error that carries a message text.
std::string Exception(int number, const std::string& message) {
    return "JsonApi::CreateRequest: TolvaneLib::TolvaneException (ErrorNumber: " + std::to_string(number) +
           ", ErrorMessage: '" + message + "'";
}

bool StartsWith(const std::string& text, const std::string& prefix) {
    // compare cuts the range at the end of the text, so a text shorter than the prefix gives false
    // and does not throw. An empty prefix matches every text.
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Lines of the text that contain `part`.
size_t Containing(const std::vector<std::wstring>& lines, const std::string& part) {
    size_t count = 0;
    // Each line adds 0 or 1 however often it holds the part, so the result is a number of log
    // lines and not of occurrences.
    for (const auto& line : lines)
        count += provider_tests::Utf8(line).find(part) != std::string::npos;
    return count;
}

// A SoftHSM2 token with an RSA-2048 and a P-256 pair ("rsa", "ec"),
// a copy of the test module over it as the only module the provider manager
// discovers, the PIN and card choice of a user, and the signing bridge.
class CreateRequestTest : public ::testing::Test {
protected:
    // The work is in Start so that a test can call TearDown and then Start again with another
    // identity, as CardInformationAttribute does.
    void SetUp() override { Start("description " + std::string(kProvider)); }
    // The library is reset while the module, the token and the hooks still exist. The objects then
    // go in the reverse of the order in which Start made them; the PIN hook reads the token
    // through this fixture, so the hooks have to go before the token.
    void TearDown() override {
        Call(R"({"Method":"SetProperty","IN":{"Reset":true}})");
        hooks.reset();
        folders.reset();
        control.reset();
        token.reset();
    }

    // `identity`: the module's settings that give the provider its name.
    void Start(const std::string& identity) {
        // The order matters: the token and its keys come first, then the folders, then the module
        // copy, whose path goes into the ini file. The hooks follow, and the library is reset
        // last, when everything it can look up is in place.
        token = std::make_unique<tolvane_testing::SoftHsmToken>("tolvane");
        // The last argument is the label that the tests send as "ContainerName" and pass to
        // PublicKeyDer, so "rsa" and "ec" here must agree with the rows below.
        token->GenerateKeyPair("rsa:2048", "01", "rsa");
        token->GenerateKeyPair("EC:prime256v1", "02", "ec");
        folders = std::make_unique<DiscoveryFolders>();
        // The copy lies in a folder of the fixture, so its settings and its path belong to the
        // running test.
        const std::string module = TestPkcs11Module::CopyTo(modules.Path(), "request.so");
        control = std::make_unique<TestPkcs11Module>(module);
        // Settings are separated by line feeds, and the identity may itself hold several:
        // CardInformationAttribute passes two lines, which makes three with "record-sign".
        control->Configure(identity + "\nrecord-sign");
        // The module is entered under CardloftPath for both identities. The provider name the
        // tests use comes from the module's settings and not from this key.
        folders->WriteModulesIni("[PKCS11]\nCardloftPath = " + module + "\n");
        // The hooks stand in for the user's dialogs: the first picks the card, the second gives
        // the token's user PIN, and the last two stay empty. The PIN is taken from the token at
        // the time of the call, so the lambda needs this fixture and its token alive.
        hooks = std::make_unique<ScopedDialogHooks>(TolvaneLib::DialogHooks{
            [](TolvaneLib::CardList& cards) {
                // The matching card is moved out of the list, so ownership passes to the caller
                // and the list keeps an empty pointer in its place. The cast is unchecked: it
                // relies on the cards being PKCS#11 ones, which holds while the test module is the
                // one source of cards. Without a match the answer is a null pointer.
                for (auto& card : cards)
                    if (static_cast<TolvaneLib::Pkcs11CardIdentifier&>(*card).GetTokenLabel() == L"tolvane")
                        return std::move(card);
                return std::unique_ptr<TolvaneLib::CardIdentifier>();
            },
            [this](int, int) { return Wide(token->UserPin()); },
            {},
            {}});
        // Start runs for each test of the binary's process, so registering the key methods again
        // must also return 1. A failed ASSERT leaves this function only; when that happens inside
        // SetUp, gtest skips the test body.
        ASSERT_EQ(1, TolvaneLib::openssl_register_pkey_meths());
        ASSERT_EQ(0, Call(R"({"Method":"SetProperty","IN":{"Reset":true}})").result);
    }

    // Builds a complete valid input with a fresh value at each call. The tests replace or add one
    // member at a time, so a failure can be put down to that member, and no change carries over to
    // the next row.
    static Json::Value In(const char* container = "rsa", const char* provider = kProvider) {
        Json::Value in(Json::objectValue);
        in["ProviderName"] = provider;
        in["ContainerName"] = container;
        // pkcs11-tool gives the public keys CKA_ENCRYPT: SignDecrypt keys.
        in["KeySpec"] = 2;
        // This default suits the RSA key. The "ec" rows of MainRoad replace it with an ECDSA or a
        // plain digest identifier.
        in["SignatureAlgorithmOID"] = kSha256WithRsa;
        in["Subject"] = Parse(kSubject);
        return in;
    }

    // Sends the input without checking anything, so callers can use it for expected failures, or
    // drop the answer when they look at the log alone.
    static Answer Create(const Json::Value& in) { return Call(Request("CreateRequest", in)); }

    // The PEM of a successful answer written to a file (empty path, and a
    // test failure, otherwise).
    std::string Saved(const Answer& answer) {
        // EXPECT is used because gtest's ASSERT macros need a void function and this one returns a
        // path. The empty string tells the caller to stop, and the failure is already recorded by
        // then.
        EXPECT_EQ(0, answer.result) << answer.error;
        // A call that ended in an exception has an empty response, which is no JSON text. "{}"
        // takes its place so that the checks below report a missing member instead of failing in
        // the parser.
        const Json::Value out = Parse(answer.response.empty() ? "{}" : answer.response);
        // The whole list of names is compared, so an extra member in the answer fails the test as
        // well.
        EXPECT_EQ(std::vector<std::string>{"PKCS10PEM"}, out.getMemberNames()) << answer.response;
        // On a constant value a lookup of a missing member yields null and inserts nothing, so
        // isString covers both a missing member and one of another type.
        if (answer.result != 0 || !out["PKCS10PEM"].isString())
            return std::string();
        // The counter is raised first, so the files are req1.pem, req2.pem and so on. Each row of
        // a table keeps its own file for a look after a failure.
        const std::string path = dir.File("req" + std::to_string(++saved) + ".pem");
        tolvane_testing::WriteFile(path, out["PKCS10PEM"].asString());
        return path;
    }

    // request_tool.py (python3-asn1crypto) on the request of a PEM file.
    std::string RequestTool(const char* command, const std::string& pemPath) {
        // One fixed name is enough: the tool has finished with the file before this method
        // returns, and the next call writes it anew.
        const std::string der = dir.File("req.der");
        Openssl({"req", "-in", pemPath, "-outform", "DER", "-out", der});
        // Without the variable the script is looked for below the current directory, which then
        // has to be the root of the source tree.
        const char* source = std::getenv("TOLVANE_SOURCE_DIR");
        const std::string tool = std::string(source ? source : ".") + "/Tolvane/tests/request_tool.py";
        const tolvane_testing::ProcessResult read = tolvane_testing::Run({kPython, tool, command, der});
        // A script that fails is a test failure with its error text, but its output is still
        // returned, so the comparison in the caller runs too.
        EXPECT_EQ(0, read.exitCode) << read.err;
        return read.out;
    }

    // Members are destroyed in the reverse of this order, so the token outlives the module, the
    // folders and the hooks even if TearDown did not get to release them.
    std::unique_ptr<tolvane_testing::SoftHsmToken> token;
    // Holds the module copy, apart from the requests and key files that the tests write into the
    // next folder.
    tolvane_testing::TempDir modules;
    tolvane_testing::TempDir dir;
    std::unique_ptr<DiscoveryFolders> folders;
    std::unique_ptr<TestPkcs11Module> control;
    std::unique_ptr<ScopedDialogHooks> hooks;
    int saved = 0;
};

// RFC 7468: the label lines, Base64 in lines of 76 characters but the last,
// one line feed between lines and after the end line only.
void ExpectPemLayout(const std::string& pem) {
    // The ASSERTs here end this function and not the test that called it; the caller goes on with
    // its next check.
    ASSERT_TRUE(StartsWith(pem, kBegin)) << pem;
    // The header has 36 characters and the end 35, so a text must have at least 72. This keeps the
    // unsigned subtractions below from wrapping around and rules out an empty body.
    ASSERT_GT(pem.size(), std::string(kBegin).size() + std::string(kEnd).size());
    ASSERT_EQ(kEnd, pem.substr(pem.size() - std::string(kEnd).size())) << pem;
    const std::string body =
        pem.substr(std::string(kBegin).size(), pem.size() - std::string(kBegin).size() - std::string(kEnd).size());
    size_t start = 0;
    // Each line feed inside the body must follow exactly 76 characters. With 100 Base64 characters
    // the body is 101 long: the line feed is found at 76, start becomes 77, and 24 characters
    // remain for the checks after the loop.
    for (size_t end = body.find('\n'); end != std::string::npos; end = body.find('\n', start)) {
        EXPECT_EQ(76u, end - start) << body;
        start = end + 1;
    }
    // Zero characters here would mean a line feed too many before the end label. A last line of
    // exactly 76 is allowed, as with 152 Base64 characters, where the body is 153 long and start
    // is 77.
    EXPECT_GT(body.size() - start, 0u);
    EXPECT_LE(body.size() - start, 76u);
    // A carriage return or a blank fails here. The place of "=" is not looked at; openssl decodes
    // the text afterwards.
    EXPECT_EQ(std::string::npos,
              body.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\n"));
}

}  // namespace

// Each row signs with a key of the token: the PEM layout, the signature
// that openssl req verifies, the token's own public key, the subject in
// order with its string types, the digest and the padding.
TEST_F(CreateRequestTest, MainRoad) {
    const struct {
        const char* container;
        // 1 is PKCS#1 v1.5 and 6 is PSS in OpenSSL's numbering. The "ec" row with 1 expects
        // ordinary ECDSA, so the member must not disturb a key that has no padding.
        Json::Value padding;  // null: absent
        // The rows use the three accepted forms: the identifier of a signature algorithm, the
        // identifier of a digest, and a digest name such as "SHA384". The kind of key and the
        // padding decide the signature in the last two forms.
        const char* algorithm;
        const char* reader;  // null: absent
        // The PSS salt is expected to be as long as the digest: 0x20 is 32 bytes for SHA-256 and
        // 0x30 is 48 bytes for SHA-384.
        std::vector<std::string> shown;
    } rows[] = {
        {"rsa", Json::Value(), kSha256WithRsa, nullptr, {"Signature Algorithm: sha256WithRSAEncryption"}},
        {"rsa", 1, "2.16.840.1.101.3.4.2.1", "", {"Signature Algorithm: sha256WithRSAEncryption"}},
        {"rsa",
         6,
         kSha256WithRsa,
         nullptr,
         {"Signature Algorithm: rsassaPss", "Hash Algorithm: sha256", "Mask Algorithm: mgf1 with sha256",
          "Salt Length: 0x20"}},
        {"rsa",
         6,
         "SHA384",
         nullptr,
         {"Signature Algorithm: rsassaPss", "Hash Algorithm: sha384", "Salt Length: 0x30"}},
        {"ec", Json::Value(), "1.2.840.10045.4.3.2", nullptr, {"Signature Algorithm: ecdsa-with-SHA256"}},
        {"ec", 1, "2.16.840.1.101.3.4.2.2", nullptr, {"Signature Algorithm: ecdsa-with-SHA384"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.container) + " " + row.algorithm + " padding " + row.padding.toStyledString());
        Json::Value in = In(row.container);
        in["SignatureAlgorithmOID"] = row.algorithm;
        if (!row.padding.isNull())
            in["Padding"] = row.padding;
        // This tests the pointer and not the text, so the row with "" does send "ReaderName", as
        // an empty string, while the null rows leave the member out.
        if (row.reader)
            in["ReaderName"] = row.reader;
        const Answer answer = Create(in);
        const std::string path = Saved(answer);
        // This ASSERT stands in the test body itself, so a row without a request ends the test and
        // the rows after it do not run.
        ASSERT_FALSE(path.empty());
        ExpectPemLayout(Parse(answer.response)["PKCS10PEM"].asString());
        Openssl({"req", "-in", path, "-verify", "-noout"});

        const std::string text = Openssl({"req", "-in", path, "-text", "-noout", "-nameopt", "RFC2253"});
        // RFC 2253 writes a name from its last part to its first, so C comes first although the
        // input begins with CN. The á appears as its two UTF-8 bytes C3 A1; the order in the
        // encoding itself is checked further down with asn1parse.
        EXPECT_NE(std::string::npos, text.find("Subject: C=CZ,O=Tolvane,CN=Jan Nov\\C3\\A1k")) << text;
        // The input has no "Attributes" member, so the request must not contain a single
        // attribute.
        EXPECT_EQ("", RequestTool("attributes", path));
        for (const std::string& field : row.shown)
            EXPECT_NE(std::string::npos, text.find(field)) << field << "\n" << text;
        // The string types in the order given: UTF-8 input gives UTF8String
        // under the default string mask, 19 a PrintableString.
        const std::string parsed = Openssl({"asn1parse", "-in", path});
        // The search text stops before the accented letter, so the check does not depend on how
        // asn1parse prints bytes outside ASCII.
        const size_t cn = parsed.find("UTF8STRING        :Jan Nov");
        const size_t o = parsed.find("UTF8STRING        :Tolvane");
        const size_t c = parsed.find("PRINTABLESTRING   :CZ");
        // Presence is checked apart from order because npos is the largest size_t: a missing CZ
        // would still satisfy o < c in the next line.
        EXPECT_TRUE(cn != std::string::npos && o != std::string::npos && c != std::string::npos) << parsed;
        EXPECT_TRUE(cn < o && o < c) << parsed;

        // The request carries the token's public key.
        tolvane_testing::WriteFile(dir.File("token.der"), token->PublicKeyDer(row.container));
        // Both commands print the key as the same kind of PEM public key, so equal text means
        // equal keys, for RSA and EC alike.
        EXPECT_EQ(Openssl({"pkey", "-pubin", "-inform", "DER", "-in", dir.File("token.der")}),
                  Openssl({"req", "-in", path, "-pubkey", "-noout"}));
    }

    // A digest the key's own mechanism list does not limit: PSS names no
    // digest, so nothing is signed.
    const size_t signs = control->Calls("C_SignInit").size();
    Json::Value in = In();
    in["SignatureAlgorithmOID"] = "1.2.840.113549.1.1.10";
    const Answer pss = Create(in);
    EXPECT_EQ(1, pss.result);
    EXPECT_FALSE(pss.responded);
    EXPECT_TRUE(StartsWith(pss.error, Exception(102, "PKCS10: bad hash algorithm"))) << pss.error;
    // The rows above have signed already, so the number of C_SignInit calls is compared with the
    // one taken just before this request instead of with zero.
    EXPECT_EQ(signs, control->Calls("C_SignInit").size());
}

// What fails before the request is signed: the provider, the key, the
// subject's checks and the JSON library's conversions. Handled failures
// answer "{}"; exceptions answer nothing.
TEST_F(CreateRequestTest, FailuresOfProviderKeyAndSubject) {
    const struct {
        const char* member;
        // The value is JSON text so that a row can also give a wrong type, an array or an object.
        // The padding 2147483648 is 2^31, one more than the largest int.
        const char* value;  // JSON text
        // The number 5 is handled differently by member: as a provider name it is turned into the
        // text "5" and simply not found, while as an "OID" it throws, because asCString accepts
        // nothing but strings.
        std::string error;
        // Chooses the comparison below: a handled failure must match its text in full, an
        // exception just up to the end of the row's text.
        bool exception;
    } rows[] = {
        {"ProviderName", R"("No such provider")",
         "ProcessJSON::CreateRequest: Failed to get provider [No such provider]", false},
        {"ProviderName", "5", "ProcessJSON::CreateRequest: Failed to get provider [5]", false},
        {"ContainerName", R"("missing")",
         "ProcessJSON::CreateRequest: Failed to get key for provider [Request provider] and container [missing]",
         false},
        // The pair also encrypts: no key for Sign alone.
        {"KeySpec", "1",
         "ProcessJSON::CreateRequest: Failed to get key for provider [Request provider] and container [rsa]", false},
        {"Subject", "[]", "ProcessJSON: Missing member [Subject]", false},
        {"Subject", R"(["CN=x"])",
         "ProcessJSON: Unexpected type [string] of member inside [Subject], expected type [object]", false},
        {"Subject", R"([{"OID": "2.5.4.3", "Data": "x"}])", "ProcessJSON: Missing member [DataType] inside [Subject]",
         false},
        {"Subject", R"([{"OID": "2.5.4.3", "Data": "x", "DataType": 12, "X": 1}])",
         "ProcessJSON: Unsupported member [X] inside [Subject]", false},
        {"Subject", R"([{"OID": "2.5.4.3", "Data": "x", "DataType": "12"}])",
         "ProcessJSON: Unexpected type [string] of member [DataType] inside [Subject], expected type [int]", false},
        {"Subject", R"([{"OID": "no such name", "Data": "x", "DataType": 12}])", Exception(102, "PKCS10: bad subject"),
         true},
        {"Subject", R"([{"OID": 5, "Data": "x", "DataType": 12}])",
         "JsonApi::CreateRequest: in Json::Value::asCString(): requires stringValue", true},
        {"SignatureAlgorithmOID", "5", "JsonApi::CreateRequest: in Json::Value::asCString(): requires stringValue",
         true},
        // jsoncpp 1.9 keeps a non-negative number below 2^63 as a signed one.
        {"Padding", "2147483648", "JsonApi::CreateRequest: LargestInt out of Int range", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.member) + " " + row.value);
        Json::Value in = In();
        // Replaces the member of the valid input, or adds it in the case of "Padding", which In
        // leaves out.
        in[row.member] = Parse(row.value);
        const Answer answer = Create(in);
        EXPECT_EQ(1, answer.result);
        // The result is 1 in both cases; whether an answer was delivered at all is what tells a
        // handled failure from an exception.
        EXPECT_EQ(!row.exception, answer.responded);
        if (row.exception) {
            EXPECT_TRUE(StartsWith(answer.error, row.error)) << answer.error;
        } else {
            EXPECT_EQ("{}", answer.response);
            EXPECT_EQ(row.error, answer.error);
        }
    }

    // A subject text that is no UTF-8 reaches OpenSSL as it is and is
    // refused there, instead of being emptied by a conversion on the way.
    const Answer broken = Call(std::string(R"({"Method":"CreateRequest","IN":{"ProviderName":"Request provider",
        "ContainerName":"rsa","KeySpec":2,"SignatureAlgorithmOID":"SHA256",
        "Subject":[{"OID":"CN","Data":"Nov)") +
                               "\xC3" + R"(k","DataType":4096}]}})");
    // C3 opens a two-byte UTF-8 sequence, but "k" (6B) lies outside the range 80 to BF of a second
    // byte. The request is put together as raw text because an escape would not work inside the
    // raw string literal.
    EXPECT_TRUE(StartsWith(broken.error, Exception(102, "PKCS10: bad subject"))) << broken.error;

    // The provider's and the key's failures are logged once, by the
    // dispatcher; a failed check also by the method.
    tolvane_testing::LibraryLog log(5);
    // The log is opened after the table, whose rows also cause the message about [DataType]; with
    // those included the count below would not be 2.
    Json::Value in = In();
    in["ProviderName"] = "Nope";
    Create(in);
    in = In();
    in["Subject"] = Parse(R"([{"OID": "2.5.4.3", "Data": "x"}])");
    Create(in);
    const auto errors = log.Lines(2);
    EXPECT_EQ(1u, Containing(errors, "Failed to get provider [Nope]"));
    EXPECT_EQ(2u, Containing(errors, "Missing member [DataType] inside [Subject]"));
}

// One row per "Attributes" case, each request checked by openssl req (and
// python3-asn1crypto for the document hashes) or its message.
TEST_F(CreateRequestTest, AttributesTable) {
    // Messages name the place of a member by its parents joined with colons, for example
    // "Attributes:RequestedExtensions:KeyUsage". List positions are not part of the path, so each
    // entry of "GeneralName" reports the same kGn.
    const std::string kExt = "Attributes:RequestedExtensions";
    const std::string kGn = kExt + ":SubjectAlternativeName:GeneralName";
    // The tool prints the digest as an identifier, so a row that gives the name "SHA256" is
    // expected to come back in this form too.
    const std::string sha256 = "2.16.840.1.101.3.4.2.1";
    std::string hashHex;  // 32 bytes 0xA5
    for (int i = 0; i < 32; ++i)
        hashHex += "a5";
    // Three bytes A5 encode as "paWl", so 32 bytes give ten such groups and "paU=" for the last
    // two bytes, 44 characters together. One row puts a line feed after 20 characters, that is
    // after five whole groups, and must give the same hash.
    const std::string hashB64 = "paWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaU=";
    // Expected where the members are present but false or empty: an empty "RequestedExtensions" or
    // an empty "KeyUsage" must not leave an empty attribute behind in the request.
    const std::string kNone;
    // The tool ends each identifier with a line feed, so the expected text has one too.
    const std::string kExtensionRequest = "1.2.840.113549.1.9.14\n";  // RFC 2985 section 5.4.2
    const std::string kHashes = "1.3.6.1.4.1.97531.4.12\n";
    // The fields after the first two have defaults, so a row for a failure can stop after its
    // message.
    const struct {
        // Number members have rules of their own. 128 and 64 name one key usage each and null
        // entries are skipped, while 3, with two bits set, is refused. 0 and 1 are accepted for
        // the boolean members "Critical" and "CA".
        std::string attributes;               // JSON text of "Attributes"
        std::string error;                    // "" success; "ProcessJSON..." handled; "JsonApi::..." exception (prefix)
        // This is compared for each successful row, so leaving it empty is a claim that the
        // request has no attributes and not a way to skip the check.
        std::string kept = {};                // the request's attributes as python3-asn1crypto lists them
        std::vector<std::string> shown = {};  // in openssl req -text
        // Mostly guards against a wrong "critical" mark, which the texts in "shown" alone would
        // show less plainly.
        std::vector<std::string> absent = {};  // not in openssl req -text
        // One line is the digest identifier, the hash in hex and the document text, separated by
        // blanks. A number as "DocInfo" comes back as its digits, as with 42. The row with two
        // entries expects one line, for the first of them.
        std::vector<std::string> hashes = {};  // the document-hashes entries as python3-asn1crypto reads them
    } rows[] = {
        {R"({"CardloftCardInfo": false})", "", kNone},
        {R"({"RequestedExtensions": {}, "QELDocumentHashes": []})", "", kNone},
        {R"({"RequestedExtensions": {"KeyUsage": {}}})", "", kNone},
        // Basic constraints (RFC 5280 section 4.2.1.9).
        {R"({"RequestedExtensions": {"BasicConstraints": {"Critical": true, "CA": false}}})",
         "",
         kExtensionRequest,
         {"X509v3 Basic Constraints: critical\n                    CA:FALSE\n"},
         {"pathlen"},
         {}},
        {R"({"RequestedExtensions": {"BasicConstraints": {"Critical": 0, "CA": 1, "PathLen": 0}}})",
         "",
         kExtensionRequest,
         {"X509v3 Basic Constraints: \n                    CA:TRUE, pathlen:0\n"},
         {"critical"},
         {}},
        {R"({"RequestedExtensions": {"BasicConstraints": {"Critical": true, "CA": true, "PathLen": 4294967294}}})",
         Exception(102, "PKCS10: bad parameter")},
        {R"({"RequestedExtensions": {"BasicConstraints": {"CA": true}}})",
         "ProcessJSON: Missing member [Critical] inside [" + kExt + ":BasicConstraints]"},
        {R"({"RequestedExtensions": {"BasicConstraints": {"Critical": true}}})",
         "ProcessJSON: Missing member [CA] inside [" + kExt + ":BasicConstraints]"},
        // Key usage (RFC 5280 section 4.2.1.3).
        {R"({"RequestedExtensions": {"KeyUsage": {"Critical": true, "KeyUseVals": [128, 64]}}})",
         "",
         kExtensionRequest,
         {"X509v3 Key Usage: critical\n                    Digital Signature, Non Repudiation\n"},
         {}},
        {R"({"RequestedExtensions": {"KeyUsage": {"Critical": false, "KeyUseVals": [128, null, 32768]}}})",
         "",
         kExtensionRequest,
         {"X509v3 Key Usage: \n                    Digital Signature, Decipher Only\n"},
         {"critical"}},
        {R"({"RequestedExtensions": {"KeyUsage": {"Critical": true, "KeyUseVals": [3]}}})",
         Exception(100, "PKCS10: general error")},
        {R"({"RequestedExtensions": {"KeyUsage": {"Critical": true, "KeyUseVals": []}}})",
         "ProcessJSON: Missing member [KeyUseVals] inside [" + kExt + ":KeyUsage]"},
        {R"({"RequestedExtensions": {"KeyUsage": {"Critical": true, "KeyUseVals": ["128"]}}})",
         "ProcessJSON: Unexpected type [string] of member inside [" + kExt +
             ":KeyUsage:KeyUseVals], expected type [int]"},
        // Extended key usage (RFC 5280 section 4.2.1.12), in the order given.
        {R"({"RequestedExtensions": {"ExtendedKeyUsage": {"Critical": false,
                                                           "OID": ["1.3.6.1.5.5.7.3.2", null, "emailProtection"]}}})",
         "",
         kExtensionRequest,
         {"X509v3 Extended Key Usage: \n                    TLS Web Client Authentication, E-mail Protection\n"},
         {"critical"}},
        {R"({"RequestedExtensions": {"ExtendedKeyUsage": {"Critical": false}}})",
         "ProcessJSON: Missing member [OID] inside [" + kExt + ":ExtendedKeyUsage]"},
        {R"({"RequestedExtensions": {"ExtendedKeyUsage": {"Critical": true, "OID": [5]}}})",
         "JsonApi::CreateRequest: in Json::Value::asCString(): requires stringValue"},
        // Subject alternative names (RFC 5280 section 4.2.1.6): the
        // directoryName after all others, "OID" and "DataType" ignored where
        // the type does not use them.
        {R"({"RequestedExtensions": {"SubjectAlternativeName": {"Critical": true, "GeneralName": [
              {"Type": 1, "Data": "jan@example.com", "OID": "2.5.4.3", "DataType": 99},
              {"Type": 4, "OID": "2.5.4.3", "Data": "Dir", "DataType": 4096},
              {"Type": 2, "Data": "host.example.com"},
              {"Type": 6, "Data": "https://example.com/x"},
              {"Type": 7, "Data": "192.0.2.1"},
              {"Type": 7, "Data": "2001:db8::1"},
              {"Type": 8, "Data": "1.2.3.4"},
              {"Type": 0, "OID": "1.3.6.1.4.1.311.20.2.3", "Data": "upn@example.com", "DataType": 12}]}}})",
         "",
         kExtensionRequest,
         {"X509v3 Subject Alternative Name: critical\n                    email:jan@example.com, "
          "DNS:host.example.com, URI:https://example.com/x, IP Address:192.0.2.1, "
          "IP Address:2001:DB8:0:0:0:0:0:1, Registered ID:1.2.3.4, othername: UPN::upn@example.com, "
          "DirName:/CN=Dir\n"},
         {}},
        {R"({"RequestedExtensions": {"SubjectAlternativeName": {"Critical": false, "GeneralName": [
              {"Type": 4, "Data": [{"OID": "2.5.4.3", "Data": "X", "DataType": 4096},
                                   {"OID": "2.5.4.6", "Data": "CZ", "DataType": 19}]},
              {"Type": 2, "Data": "a.example"}]}}})",
         "",
         kExtensionRequest,
         {"X509v3 Subject Alternative Name: \n                    DNS:a.example, DirName:/CN=X/C=CZ\n"},
         {"critical"}},
        {R"({"RequestedExtensions": {"SubjectAlternativeName": {"Critical": false, "GeneralName": [
              {"Type": 4, "Data": [{"OID": "2.5.4.3", "Data": "X", "DataType": 4096},
                                   {"OID": "2.5.4.6", "Data": "CZ"}]}]}}})",
         "ProcessJSON: Missing member [DataType] inside [" + kGn + ":Data]"},
        {R"({"RequestedExtensions": {"SubjectAlternativeName": {"Critical": false,
              "GeneralName": [{"Type": 9, "Data": "x"}]}}})",
         Exception(102, "PKCS10: bad parameter")},
        {R"({"RequestedExtensions": {"SubjectAlternativeName": {"Critical": false,
              "GeneralName": [{"Type": 3, "Data": "x"}]}}})",
         Exception(102, "PKCS10: bad SAN")},
        {R"({"RequestedExtensions": {"SubjectAlternativeName": {"Critical": false,
              "GeneralName": [{"Type": 7, "Data": "x"}]}}})",
         Exception(102, "PKCS10: bad SAN IP")},
        {R"({"RequestedExtensions": {"SubjectAlternativeName": {"Critical": false,
              "GeneralName": [{"Type": 4, "Data": {}}]}}})",
         "ProcessJSON: Unexpected type of member inside [" + kGn +
             ":[{\"Type\": 4}]], expected type [string] or [array]"},
        {R"({"RequestedExtensions": {"SubjectAlternativeName": {"Critical": false,
              "GeneralName": [{"Type": 4, "Data": []}]}}})",
         "ProcessJSON: Missing member [Data] inside [" + kGn + "]"},
        {R"({"RequestedExtensions": {"SubjectAlternativeName": {"Critical": false,
              "GeneralName": [{"Type": 4, "Data": "x", "DataType": 12}]}}})",
         "ProcessJSON: Missing member [OID] inside [" + kGn + "]"},
        {R"({"RequestedExtensions": {"SubjectAlternativeName": {"Critical": false,
              "GeneralName": [{"Type": 0, "OID": "1.2.3.4", "Data": "x"}]}}})",
         "ProcessJSON: Missing member [DataType] inside [" + kGn + "]"},
        {R"({"RequestedExtensions": {"SubjectAlternativeName": {"Critical": false,
              "GeneralName": [{"Type": 1}]}}})",
         "ProcessJSON: Missing member [Data] inside [" + kGn + "]"},
        {R"({"RequestedExtensions": {"SubjectAlternativeName": {"Critical": false,
              "GeneralName": [{"Data": "x"}]}}})",
         "ProcessJSON: Missing member [Type] inside [" + kGn + "]"},
        {R"({"RequestedExtensions": {"SubjectAlternativeName": {"Critical": false,
              "GeneralName": [{"Type": 2, "Data": "x", "Kind": 1}]}}})",
         "ProcessJSON: Unsupported member [Kind] inside [" + kGn + "]"},
        {R"({"RequestedExtensions": {"SubjectAlternativeName": {"Critical": false,
              "GeneralName": [{"Type": 1, "Data": 5}]}}})",
         "JsonApi::CreateRequest: in Json::Value::asCString(): requires stringValue"},
        {R"({"RequestedExtensions": {"SubjectAlternativeName": {"Critical": false}}})",
         "ProcessJSON: Missing member [GeneralName] inside [" + kExt + ":SubjectAlternativeName]"},
        // Document hashes (the authority's attribute 1.3.6.1.4.1.97531.4.12).
        {R"({"QELDocumentHashes": [{"HashAlgorithm": "SHA256", "HashValue": ")" + hashB64 +
             R"(", "DocInfo": "contract"}]})",
         "",
         kHashes,
         {"1.3.6.1.4.1.97531.4.12"},
         {},
         {sha256 + " " + hashHex + " contract"}},
        {R"({"QELDocumentHashes": [{"HashAlgorithm": ")" + sha256 + R"(", "HashValue": ")" + hashB64.substr(0, 20) +
             "\\n" + hashB64.substr(20) + R"(", "DocInfo": 42},
                                   {"HashAlgorithm": "SHA256", "HashValue": "AAAA"}]})",
         "",
         kHashes,
         {},
         {},
         {sha256 + " " + hashHex + " 42"}},
        {R"({"QELDocumentHashes": [{"HashAlgorithm": "SHA256", "HashValue": ""}]})",
         Exception(100, "PKCS10: Failed to add QEL_DOCUMENT_HASHES.")},
        {R"({"QELDocumentHashes": [{"HashAlgorithm": "SHA256", "HashValue": "QUJ"}]})", Exception(106, "")},
        {R"({"QELDocumentHashes": [{"HashAlgorithm": "SHA256", "HashValue": 5}]})",
         "JsonApi::CreateRequest: in Json::Value::asCString(): requires stringValue"},
        {R"({"QELDocumentHashes": [{"HashValue": "AAAA"}]})",
         "ProcessJSON: Missing member [HashAlgorithm] inside [QELDocumentHashes]"},
        {R"({"QELDocumentHashes": [{"HashAlgorithm": "SHA256"}]})",
         "ProcessJSON: Missing member [HashValue] inside [QELDocumentHashes]"},
        {R"({"QELDocumentHashes": ["SHA256"]})",
         "ProcessJSON: Unexpected type [string] of member inside [QELDocumentHashes], expected type [object]"},
        {R"({"QELDocumentHashes": [{"HashAlgorithm": "SHA256", "HashValue": "AAAA", "Name": "x"}]})",
         "ProcessJSON: Unsupported member [Name] inside [QELDocumentHashes]"},
        // The levels' own lists and types.
        {R"({"RequestedExtensions": {"QcStatements": {"Critical": false}}})",
         "ProcessJSON: Unsupported member [QcStatements] inside [" + kExt + "]"},
        {R"({"RequestedExtensions": {"KeyUsage": []}})",
         "ProcessJSON: Unexpected type [array] of member [KeyUsage] inside [" + kExt + "], expected type [object]"},
        {R"({"Extensions": {}})", "ProcessJSON: Unsupported member [Extensions] inside [Attributes]"},
        {R"({"RequestedExtensions": []})",
         "ProcessJSON: Unexpected type [array] of member [RequestedExtensions] inside [Attributes], expected type "
         "[object]"},
        {R"({"CardloftCardInfo": "yes"})",
         "ProcessJSON: Unexpected type [string] of member [CardloftCardInfo] inside [Attributes], expected type "
         "[boolean]"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.attributes);
        Json::Value in = In();
        in["Attributes"] = Parse(row.attributes);
        const Answer answer = Create(in);
        // The beginning of the expected text picks one of three paths: handled failure, exception
        // or, for an empty text, success. A new row must keep to these beginnings, or it is
        // checked by the wrong path.
        if (StartsWith(row.error, "ProcessJSON")) {
            EXPECT_EQ(1, answer.result);
            EXPECT_EQ("{}", answer.response);
            EXPECT_EQ(row.error, answer.error);
            continue;
        }
        if (!row.error.empty()) {
            EXPECT_EQ(1, answer.result);
            EXPECT_FALSE(answer.responded);
            EXPECT_TRUE(StartsWith(answer.error, row.error)) << answer.error;
            continue;
        }
        const std::string path = Saved(answer);
        // Saved has already recorded the failure. Unlike MainRoad, this loop goes on with the next
        // row, so one run shows all the rows that fail.
        if (path.empty())
            continue;
        Openssl({"req", "-in", path, "-verify", "-noout"});
        const std::string text = Openssl({"req", "-in", path, "-text", "-noout"});
        for (const std::string& part : row.shown)
            EXPECT_NE(std::string::npos, text.find(part)) << part << "\n" << text;
        for (const std::string& part : row.absent)
            EXPECT_EQ(std::string::npos, text.find(part)) << part << "\n" << text;
        EXPECT_EQ(row.kept, RequestTool("attributes", path));
        // Rows without document hashes compare an empty text with the tool's output, which shows
        // that the hash attribute has not slipped into those requests.
        std::string hashes;
        for (const std::string& line : row.hashes)
            hashes += line + "\n";
        EXPECT_EQ(hashes, RequestTool("doc-hashes", path));
    }

    // The message of a directory name given as an object is the method's
    // only one that it does not log itself: the dispatcher logs it once.
    tolvane_testing::LibraryLog log(5);
    // The table contains both of these failures too, so the log is opened after the loop and sees
    // each of them once more.
    Json::Value in = In();
    in["Attributes"] = Parse(R"({"RequestedExtensions": {"SubjectAlternativeName": {"Critical": false,
                                  "GeneralName": [{"Type": 4, "Data": {"OID": "2.5.4.3"}}]}}})");
    Create(in);
    // Serves as the contrast: this failed check is logged by the method and again by the
    // dispatcher, hence 2 below against 1 for the directory name.
    in["Attributes"] = Parse(R"({"RequestedExtensions": {"ExtendedKeyUsage": {"Critical": false}}})");
    Create(in);
    const auto errors = log.Lines(2);
    EXPECT_EQ(1u, Containing(errors, "expected type [string] or [array]"));
    EXPECT_EQ(2u, Containing(errors, "Missing member [OID] inside [Attributes:RequestedExtensions:ExtendedKeyUsage]"));
}

// The card-information and key-origin attributes: a key of the plain
// provider has neither; a key of the card-management product's module
// reads its record (CKA_CARD_INFO, 0x80000012) from the token once and
// logs out afterwards.
TEST_F(CreateRequestTest, CardInformationAttribute) {
    Json::Value in = In();
    in["Attributes"] = Parse(R"({"CardloftCardInfo": true})");
    const Answer plain = Create(in);
    EXPECT_EQ(1, plain.result);
    EXPECT_FALSE(plain.responded);
    EXPECT_TRUE(StartsWith(plain.error, Exception(212, "The key origin proof is not available for this key")))
        << plain.error;
    // The key-origin proof likewise: this provider is no eOP module.
    in["Attributes"] = Parse(R"({"eOPCardInfo": true})");
    const Answer noProof = Create(in);
    EXPECT_EQ(1, noProof.result);
    EXPECT_TRUE(StartsWith(noProof.error, Exception(212, "The key origin proof is not available for this key")))
        << noProof.error;

    // The record is these two bytes and 56 more running from 0x10 to 0x47, 58 in all. As the
    // values differ from one another, a lost or shifted byte would change the content.
    std::string record = "\x2A\x01";
    for (int i = 0; i < 56; ++i)
        record.push_back(static_cast<char>(0x10 + i));
    // The provider's name comes from the module's settings, so the whole environment is taken down
    // and built again with the other identity. gtest's own TearDown then clears the second one.
    TearDown();
    // The second setting line gives the attribute its value in hex, as the settings are text and
    // the record is binary.
    Start("identity cardloft\nattribute * 0x80000012 value " + tolvane_testing::HexUpper(record));
    in = In("rsa", kCardloftProvider);
    in["Attributes"] = Parse(R"({"CardloftCardInfo": true})");
    const std::string path = Saved(Create(in));
    ASSERT_FALSE(path.empty());
    Openssl({"req", "-in", path, "-verify", "-noout"});
    // The comparison covers the full list, so the card information must be the one attribute in
    // the request.
    EXPECT_EQ("1.3.6.1.4.1.97531.4.1\n", RequestTool("attributes", path));

    // The calls are copied once the request is finished, so a logout made at the end of the
    // operation is included.
    const std::vector<std::string> calls = control->Calls();
    size_t reads = 0, lastRead = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        // Counts the entries of C_GetAttributeValue that name this attribute and are marked as a
        // read; its position is kept for the search for the logout.
        if (StartsWith(calls[i], "C_GetAttributeValue") && calls[i].find(" 0x80000012 read") != std::string::npos) {
            ++reads;
            lastRead = i;
        }
    }
    // Besides the single read, this guards the loop below: with no read, lastRead would still be 0
    // and a logout from anywhere in the record would pass.
    EXPECT_EQ(1u, reads);
    bool loggedOut = false;
    // The search begins at the read, so a logout that came before it does not count.
    for (size_t i = lastRead; i < calls.size(); ++i)
        loggedOut = loggedOut || StartsWith(calls[i], "C_Logout");
    EXPECT_TRUE(loggedOut);
}
