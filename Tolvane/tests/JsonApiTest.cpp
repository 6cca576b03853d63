// The JSON command interface through Tolvane_ProcessJSON: every method's
// member checks against the protocol's data file (testing/data/
// json_methods.json), the envelope's edge cases and failure table, the last
// error, the property methods and the output code page (against iconv).
// Nothing here starts the library (Tolvane_Initialize): see
// EntryPointsTest.cpp for that.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <unistd.h>

#include <json/json.h>

#include "JsonSupport.h"
#include "ProviderSupport.h"
#include "Tolvane/GlobalOpts.h"
#include "Tolvane/JsonApi.h"
#include "Tolvane/Tolvane.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/RecordingLogger.h"
#include "tolvane_testing/common/TempDir.h"

using json_tests::Answer;
using json_tests::Call;
using json_tests::Compact;
using json_tests::HeapInUse;
using json_tests::LastError;
using json_tests::Parse;
using json_tests::Request;
using json_tests::ResidentBytes;
using provider_tests::DiscoveryFolders;
using TolvaneLib::GlobalOpts;
using TolvaneLib::Singleton;

namespace {

// Replaces each "{key}" of the template.
std::string Fill(std::string text, const std::map<std::string, std::string>& values) {
    // Keys are replaced in map order, one after the other, so a value that itself holds the mark
    // of a later key is filled in as well. A mark without a key stays in the text.
    for (const auto& [key, value] : values) {
        const std::string mark = "{" + key + "}";
        // The search resumes behind the inserted value, not at its start. A value that contains
        // its own mark, such as "{name}" for the key "name", would otherwise be replaced without
        // end.
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
            text.replace(at, mark.size(), value);
    }
    return text;
}

// Every request of this binary starts from the default settings, with the
// provider manager's discovery pointed at empty temporary folders.
class JsonApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folders have to exist before the first request goes out, so that no request runs
        // with discovery pointed elsewhere.
        folders = std::make_unique<DiscoveryFolders>();
        // Settings live in a process-wide object, so whatever an earlier test changed is still
        // there until this reset. A fatal failure here makes gtest skip the test body.
        ASSERT_EQ(0, Call(R"({"Method":"SetProperty","IN":{"Reset":true}})").result);
        ASSERT_EQ("", LastError());
    }
    void TearDown() override {
        // The result is not checked. The reset clears what the test set, and it runs while the
        // folders still exist; they go last.
        Call(R"({"Method":"SetProperty","IN":{"Reset":true}})");
        folders.reset();
    }

    // Made anew for each test and released in TearDown, so files written into the folders by one
    // test are not seen by the next.
    std::unique_ptr<DiscoveryFolders> folders;
};

// --- The method table against the data file

struct MemberRule {
    std::string name;
    std::string type;
    // True when leaving the member out, or giving it as null, is a failure of its own. An optional
    // member is tested with a wrong type only.
    bool required;
};

// One method as the data file describes it. The three flags choose which parts of the big protocol
// test run for it.
struct MethodRule {
    std::string name;
    // True when an absent, null or empty "IN" must be reported as a missing member.
    bool inRequired;
    // False takes the method out of the protocol test altogether.
    bool examined;
    // False means that even valid input must end without a response and with the "NotBuilt" text.
    bool built;
    // The names accepted inside "IN". They may include members that have no entry in the checks,
    // whose type is then not looked at.
    std::vector<std::string> allowed;
    // The order counts: when several members are wrong, the first entry is the one that must be
    // reported.
    std::vector<MemberRule> checks;
};

struct Protocol {
    // Message templates by key, with marks such as "{name}" that Fill replaces.
    std::map<std::string, std::string> texts;
    std::vector<MethodRule> methods;
};

Protocol LoadProtocol() {
    const char* source = std::getenv("TOLVANE_SOURCE_DIR");
    // EXPECT instead of ASSERT, because gtest's fatal assertions work only in functions returning
    // void. The load goes on from the current folder when the variable is not set.
    EXPECT_NE(nullptr, source);
    // Being const matters: jsoncpp's const operator[] gives a null value for an absent key instead
    // of inserting it. A flag left out of the data file therefore reads as false, and a text as
    // empty.
    const Json::Value data =
        Parse(tolvane_testing::ReadFile(std::string(source ? source : ".") + "/testing/data/json_methods.json"));
    Protocol protocol;
    for (const std::string& key : data["Texts"].getMemberNames())
        protocol.texts[key] = data["Texts"][key].asString();
    for (const Json::Value& m : data["Methods"]) {
        MethodRule rule{
            m["Method"].asString(), m["InRequired"].asBool(), m["Examined"].asBool(), m["Built"].asBool(), {}, {}};
        for (const Json::Value& name : m["Allowed"])
            rule.allowed.push_back(name.asString());
        // Each check is a three-element array: name, type, required.
        for (const Json::Value& check : m["Checks"])
            rule.checks.push_back({check[0].asString(), check[1].asString(), check[2].asBool()});
        protocol.methods.push_back(rule);
    }
    return protocol;
}

// A value of the type that passes its check and its presence check.
Json::Value Valid(const std::string& type) {
    // All samples are non-empty, so that a required member is not mistaken for an absent one. The
    // number 1 serves both integer types because it is not negative.
    if (type == "string")
        return "text";
    if (type == "uint" || type == "int")
        return 1;
    if (type == "boolean")
        return true;
    if (type == "array")
        return Parse(R"(["a"])");
    if (type == "object")
        return Parse(R"({"a":1})");
    // Reached when the data file names a type that this helper does not know. The failure is
    // recorded and the test goes on with null.
    ADD_FAILURE() << "type " << type;
    return Json::Value();
}

// A value that fails the check, with the name of its own type.
std::pair<Json::Value, std::string> Wrong(const std::string& type) {
    // An array is used because a plain value would not do: a number passes the string check, as
    // "Method" 5 and "CodePage" 5 show in the tests below.
    if (type == "string")
        return {Parse("[1]"), "array"};
    // A negative number is the wrong value for "uint", and its type is then reported as "int". The
    // message reads, for "Profile": Unexpected type [int] of member [Profile], expected type
    // [uint].
    if (type == "uint")
        return {Json::Value(-1), "int"};
    // Text made of digits is not taken as a number.
    if (type == "int")
        return {Json::Value("1"), "string"};
    if (type == "boolean")
        return {Json::Value("yes"), "string"};
    if (type == "array")
        return {Json::Value("a"), "string"};
    if (type == "object")
        return {Parse("[]"), "array"};
    ADD_FAILURE() << "type " << type;
    return {Json::Value(), "null"};
}

// Every allowed member with a valid value (members without a check get a
// value of any type).
Json::Value AllValid(const MethodRule& method) {
    // Starting as an object keeps the result "{}" rather than null for a method without members.
    Json::Value in(Json::objectValue);
    for (const std::string& name : method.allowed)
        in[name] = Parse(R"({"any":[1,"x"]})");
    // Runs after the first loop, so the proper value replaces the placeholder for each member that
    // has a check.
    for (const MemberRule& check : method.checks)
        in[check.name] = Valid(check.type);
    return in;
}

// A method's handled failure: the response "{}" is written, result 1.
void ExpectHandledFailure(const Answer& answer, const std::string& error) {
    // The written "{}" is what tells this path from the exception path, which also returns 1 but
    // leaves no response. Failures are reported at these lines, so callers set SCOPED_TRACE to
    // name the method and member.
    EXPECT_EQ(1, answer.result);
    EXPECT_TRUE(answer.responded);
    EXPECT_EQ("{}", answer.response);
    EXPECT_EQ(error, answer.error);
}

// For each method the test goes through the stages in the order in which the library must apply
// them: member names, presence of "IN", type and presence of each member, and last the work
// itself. Every stage starts from AllValid and spoils one thing, so the error can have only one
// cause.
TEST_F(JsonApiTest, EveryMethodChecksItsMembersAsTheProtocolSays) {
    const Protocol protocol = LoadProtocol();
    // Without the fixed count an empty or half-read data file would let the loop pass with nothing
    // tested. It has to be changed together with the number of methods in the data file.
    ASSERT_EQ(20u, protocol.methods.size());
    // Uses at(), so a template key absent from the data file throws and fails the test instead of
    // comparing with an empty text.
    const auto text = [&](const char* key, const std::map<std::string, std::string>& values) {
        return Fill(protocol.texts.at(key), values);
    };
    for (const MethodRule& method : protocol.methods) {
        SCOPED_TRACE(method.name);
        if (!method.examined)
            continue;  // "Uninitialize": see EntryPointsTest
        // The member check comes first and names the member outside the list.
        Json::Value in = AllValid(method);
        // The request now has two faults, a wrong type and an unlisted name. Only a name check
        // that runs before the type check reports "Unlisted".
        if (!method.checks.empty())
            in[method.checks.front().name] = Wrong(method.checks.front().type).first;
        in["Unlisted"] = 1;
        ExpectHandledFailure(Call(Request(method.name, in)), text("UnsupportedMember", {{"name", "Unlisted"}}));

        if (method.inRequired) {
            // The three endings complete the request with no "IN" at all, a null one and an empty
            // object. All must give the same error.
            for (const char* empty : {"", R"(,"IN":null)", R"(,"IN":{})"}) {
                SCOPED_TRACE(empty);
                ExpectHandledFailure(Call(R"({"Method":")" + method.name + "\"" + empty + "}"),
                                     text("MissingMember", {{"name", "IN"}}));
            }
        }
        // Each checked member in turn: a wrong type, then (required) absent
        // and null, with every other member valid.
        for (const MemberRule& check : method.checks) {
            SCOPED_TRACE(check.name);
            Json::Value wrong = AllValid(method);
            // The second half is the type name that the error must show for the spoiled value.
            const auto [value, actual] = Wrong(check.type);
            wrong[check.name] = value;
            ExpectHandledFailure(
                Call(Request(method.name, wrong)),
                text("UnexpectedType", {{"actual", actual}, {"name", check.name}, {"expected", check.type}}));
            if (!check.required)
                continue;
            Json::Value absent = AllValid(method);
            absent.removeMember(check.name);
            // With its only member removed "IN" is "{}", which a method that requires "IN" reports
            // as "IN" missing, not the member. The null case below is passed over with it.
            if (absent.empty() && method.inRequired)
                continue;  // "IN" itself is then missing
            ExpectHandledFailure(Call(Request(method.name, absent)), text("MissingMember", {{"name", check.name}}));
            // Assigning null puts the name back into the object, so this sends the member present
            // but null. It must give the same error as leaving it out.
            absent[check.name] = Json::Value();
            ExpectHandledFailure(Call(Request(method.name, absent)), text("MissingMember", {{"name", check.name}}));
        }
        // All members wrong: the first in check order is reported.
        if (!method.checks.empty()) {
            // jsoncpp keeps object members sorted by name, so the position in the request does not
            // decide which one is reported; the order of the checks in the data file does.
            Json::Value allWrong(Json::objectValue);
            for (const MemberRule& check : method.checks)
                allWrong[check.name] = Wrong(check.type).first;
            const MemberRule& first = method.checks.front();
            ExpectHandledFailure(
                Call(Request(method.name, allWrong)),
                text("UnexpectedType",
                     {{"actual", Wrong(first.type).second}, {"name", first.name}, {"expected", first.type}}));
        }
        // A method without its work here: checked input, then the exception
        // path (no response).
        if (!method.built) {
            // Valid input passes all the member checks, so the failure can only come from behind
            // them.
            const Answer answer = Call(Request(method.name, AllValid(method)));
            EXPECT_EQ(1, answer.result);
            EXPECT_FALSE(answer.responded);
            EXPECT_EQ(text("NotBuilt", {{"method", method.name}}), answer.error);
        }
    }
}

TEST_F(JsonApiTest, MethodNamesAreComparedExactly) {
    // Covers letter case, a space at either end and a mere prefix of a real name. No trimming or
    // folding may make any of these match.
    for (const char* name : {"getproperty", "GetProperty ", " GetProperty", "GETPROPERTY", "Get"}) {
        SCOPED_TRACE(name);
        const Answer answer = Call(std::string(R"({"Method":")") + name + R"("})");
        EXPECT_EQ(1, answer.result);
        // An unknown method fails in the envelope, before any method could write its "{}".
        EXPECT_FALSE(answer.responded);
        EXPECT_EQ(std::string("ProcessJSON: Unsupported method [") + name + "]", answer.error);
    }
}

// --- The envelope

// jsoncpp's own message for a text it refuses, as its default reader gives it.
std::string ParserMessage(const std::string& text) {
    Json::Value root;
    std::string errors;
    // Asking the linked library for the wording keeps the expected errors correct when jsoncpp
    // phrases them differently.
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    // Guards the helper itself: for a text that parses there would be no message, and the caller
    // would compare with an empty one.
    EXPECT_FALSE(reader->parse(text.data(), text.data() + text.size(), &root, &errors));
    return errors;
}

// Nested(2, "") gives "[[]]". Inside a request the root object and "IN" count as levels too, so
// 999 arrays there make 1001 levels and 998 make 1000, one on each side of the limit.
std::string Nested(int depth, const std::string& inner) {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST_F(JsonApiTest, EnvelopeFailuresWriteNoResponse) {
    // The part of jsoncpp's exception text shared by the roots that are neither object nor null.
    // The expected errors start with "JsonApi:::" because the method name between the colons is
    // still empty at that point, unlike in "JsonApi::SetProperty: ".
    const std::string getMembers = "in Json::Value::getMemberNames(), value must be objectValue";
    const struct {
        const char* name;
        // Owned strings, here and for the error, since some entries are put together at run time
        // and a plain pointer to such a temporary would dangle.
        std::string request;
        std::string error;
    } cases[] = {
        {"empty text", "", "ProcessJSON: " + ParserMessage("")},
        {"syntax error", R"({"Method":)", "ProcessJSON: " + ParserMessage(R"({"Method":)")},
        {"third member", R"({"Method":"GetProperty","IN":{},"X":1})", "ProcessJSON: Unsupported member [X]"},
        {"two bad members: byte order", R"({"a":1,"Method":"GetProperty","Z":2})",
         "ProcessJSON: Unsupported member [Z]"},
        {"no Method", R"({"IN":{}})", "ProcessJSON: Missing member [Method]"},
        {"Method null", R"({"Method":null})", "ProcessJSON: Missing member [Method]"},
        {"Method empty", R"({"Method":""})", "ProcessJSON: Unsupported method []"},
        {"Method 5", R"({"Method":5})", "ProcessJSON: Unsupported method [5]"},
        {"Method true", R"({"Method":true})", "ProcessJSON: Unsupported method [true]"},
        {"Method []", R"({"Method":[]})",
         "ProcessJSON: Unexpected type [array] of member [Method], expected type [string]"},
        {"Method {}", R"({"Method":{}})",
         "ProcessJSON: Unexpected type [object] of member [Method], expected type [string]"},
        {"IN []", R"({"Method":"GetProperty","IN":[]})",
         "ProcessJSON: Unexpected type [array] of member [IN], expected type [object]"},
        {"IN text", R"({"Method":"GetProperty","IN":"x"})",
         "ProcessJSON: Unexpected type [string] of member [IN], expected type [object]"},
        {"root []", "[]", "JsonApi::: " + getMembers},
        {"root text", R"("x")", "JsonApi::: " + getMembers},
        {"root number", "7", "JsonApi::: " + getMembers},
        {"root null", "null", "ProcessJSON: Missing member [Method]"},
        {"1001 levels", Nested(1001, ""), "JsonApi::: Exceeded stackLimit in readValue()."},
        {"1001 levels inside IN", R"({"Method":"GetProperty","IN":{"Property":)" + Nested(999, "") + "}}",
         "JsonApi::: Exceeded stackLimit in readValue()."},
    };
    // In the case with two bad members "Z" is reported although "a" comes first in the request:
    // names are examined in sorted byte order, and "Z" (0x5A) is below "a" (0x61).
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer answer = Call(c.request);
        EXPECT_EQ(1, answer.result);
        EXPECT_FALSE(answer.responded);
        EXPECT_EQ(c.error, answer.error);
    }
    // A null request reads as an empty text.
    const Answer null = Call(static_cast<const char*>(nullptr));
    EXPECT_EQ(1, null.result);
    EXPECT_FALSE(null.responded);
    EXPECT_EQ("ProcessJSON: " + ParserMessage(""), null.error);
    // A null response pointer: 1, and the request is not run.
    EXPECT_EQ(1, Tolvane_ProcessJSON(R"({"Method":"SetProperty","IN":{"Error":"not run"}})", nullptr));
    // The error is still the one from the null request above. Had the request run it would be "not
    // run", so the null pointer is refused before anything is executed and without storing an
    // error of its own.
    EXPECT_EQ("ProcessJSON: " + ParserMessage(""), LastError());
}

TEST_F(JsonApiTest, CommentsTrailingTextAndDepthLimit) {
    const struct {
        const char* name;
        std::string request;
    } cases[] = {
        {"comments", "/* c */ {\"Method\": // m\n \"GetProperty\", \"IN\": {\"Property\": \"CodePage\"}}"},
        {"trailing text", R"({"Method":"GetProperty","IN":{"Property":"CodePage"}} and more {)"},
        {"duplicate key: the last wins", R"({"Method":"X","Method":"GetProperty","IN":{"Property":"CodePage"}})"},
    };
    // All three must answer like the plain request. If the first of the duplicate keys won, the
    // error would be an unsupported method [X].
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer answer = Call(c.request);
        EXPECT_EQ(0, answer.result);
        EXPECT_EQ(R"({"CodePage":"CP1250"})", answer.response);
    }
    // 1000 levels are within the limit: the deep value reaches the type check.
    const Answer deep = Call(R"({"Method":"GetProperty","IN":{"Property":)" + Nested(998, "") + "}}");
    EXPECT_EQ(1, deep.result);
    // The "{}" proves that the parser accepted the depth: a text over the limit ends in an
    // exception and leaves no response.
    EXPECT_EQ("{}", deep.response);
    EXPECT_EQ("ProcessJSON: Unexpected type [array] of member [Property], expected type [string]", deep.error);
}

TEST_F(JsonApiTest, FailingMethodRespondsThrowingMethodDoesNot) {
    ExpectHandledFailure(Call(R"({"Method":"GetProperty","IN":{"Property":"Nope"}})"),
                         "ProcessJSON::GetProperty: Unknown property [Nope]!");
    // An empty name is an unknown property, unlike a null or absent one, which selects the general
    // answer tested in GetPropertyWithoutInput.
    ExpectHandledFailure(Call(R"({"Method":"GetProperty","IN":{"Property":""}})"),
                         "ProcessJSON::GetProperty: Unknown property []!");
    const Answer thrown = Call(R"({"Method":"SetProperty","IN":{"CodePage":5}})");
    // The number 5 gets through the string check and fails only when the method reads it as a C
    // string. The exception leaves the method, so not even "{}" is written.
    EXPECT_EQ(1, thrown.result);
    EXPECT_FALSE(thrown.responded);
    EXPECT_EQ("JsonApi::SetProperty: in Json::Value::asCString(): requires stringValue", thrown.error);
}

// --- The last error

TEST_F(JsonApiTest, LastErrorSurvivesSuccessAndIsLoggedAgain) {
    // Records arrive here through the table until logging is ended at the bottom of the test, so
    // the object has to outlive that call.
    tolvane_testing::RecordingLogger host;
    ASSERT_EQ(0, Tolvane_InitializeLogging(&host.Table(), 0));
    // Reads the recorder anew on each call, so the same lambda serves before and after Clear().
    const auto errorLines = [&] {
        std::vector<std::wstring> lines;
        for (const auto& record : host.Records())
            if (record.level == 2)
                lines.push_back(record.text);
        return lines;
    };
    EXPECT_EQ(1, Call(R"({"Method":"Nope"})").result);
    const std::wstring logged = L"ERR: ProcessJSON: Unsupported method [Nope]";
    EXPECT_EQ(std::vector<std::wstring>{logged}, errorLines());
    // From here on an error line can only come from the next request, which succeeds.
    host.Clear();
    const Answer ok = Call(R"({"Method":"GetProperty","IN":{"Property":"CodePage"}})");
    EXPECT_EQ(0, ok.result);
    // Success does not empty the stored error, so a caller has to go by the result and not by the
    // presence of an error text.
    EXPECT_EQ("ProcessJSON: Unsupported method [Nope]", ok.error);
    EXPECT_EQ(std::vector<std::wstring>{logged}, errorLines());
    // The request and the response at debug level, the old error after them.
    const auto records = host.Records();
    // Gives the index of the first record with this text, or -1. The chain of comparisons below
    // then also catches an absent record: 0 <= request < response < error cannot hold with a -1 in
    // it.
    const auto at = [&](const std::wstring& text) {
        for (size_t i = 0; i < records.size(); ++i)
            if (records[i].text == text)
                return static_cast<int>(i);
        return -1;
    };
    const int request = at(L"Debug: Request: {\"Method\":\"GetProperty\",\"IN\":{\"Property\":\"CodePage\"}}");
    const int response = at(L"Debug: Response: {\"CodePage\":\"CP1250\"}");
    EXPECT_LE(0, request);
    EXPECT_LT(request, response);
    EXPECT_LT(response, at(logged));
    // Only "Reset" empties it.
    EXPECT_EQ(0, Call(R"({"Method":"SetProperty","IN":{"Reset":false}})").result);
    EXPECT_EQ("ProcessJSON: Unsupported method [Nope]", LastError());
    EXPECT_EQ(0, Call(R"({"Method":"SetProperty","IN":{"Reset":true}})").result);
    // A non-null start value shows that the call itself writes the null pointer when there is no
    // error.
    char* none = reinterpret_cast<char*>(1);
    EXPECT_EQ(0, Tolvane_GetError(&none));
    EXPECT_EQ(nullptr, none);
    EXPECT_EQ(0, Tolvane_UnInitializeLogging());
    EXPECT_EQ(1, Tolvane_GetError(nullptr));
}

// --- The property methods

TEST_F(JsonApiTest, GetPropertyWithoutInput) {
    for (const char* request : {R"({"Method":"GetProperty"})", R"({"Method":"GetProperty","IN":null})",
                                R"({"Method":"GetProperty","IN":{"Property":null}})"}) {
        SCOPED_TRACE(request);
        const Answer answer = Call(request);
        ASSERT_EQ(0, answer.result);
        const Json::Value out = Parse(answer.response);
        // getMemberNames() returns sorted names, so the comparison does not depend on the order in
        // the response.
        EXPECT_EQ((std::vector<std::string>{"Error", "GUILanguage", "Version"}), out.getMemberNames());
        // Empty because SetUp has just reset the error.
        EXPECT_EQ("", out["Error"].asString());
        EXPECT_EQ("en_US", out["GUILanguage"].asString());
        EXPECT_EQ(TolvaneLib::JsonApi::GetVersion(), out["Version"].asString());
    }
}

TEST_F(JsonApiTest, VersionText) {
    char* version = nullptr;
    ASSERT_EQ(0, Tolvane_GetVersionString(&version));
    // Copied before the library's buffer is given back on the next line.
    const std::string text = version;
    EXPECT_EQ(0, Tolvane_Free(version));
    EXPECT_EQ(1, Tolvane_GetVersionString(nullptr));
    // "Build date" in the compiler's "Nov 11 2021" form, checked with date(1).
    const std::regex form(R"(^Product: Tolvane, Version: v2\.0\.4\.1\+, Revision: .+ \(Linux .+\), )"
                          R"(Build date: ([A-Z][a-z]{2} [ 0-9]\d \d{4}), Build time: \d\d:\d\d:\d\d$)");
    std::smatch match;
    // Fatal, since the capture is used below. A one-digit day is padded with a space, as in "Nov
    // 1 2021", which the class [ 0-9] lets through.
    ASSERT_TRUE(std::regex_match(text, match, form)) << text;
    // The %e format pads the day with a space as well, so a real date comes back unchanged. An
    // impossible one makes date(1) fail and print nothing to standard output.
    const auto date = tolvane_testing::Run({"date", "-d", match[1].str(), "+%b %e %Y"});
    EXPECT_EQ(match[1].str() + "\n", date.out);
    Json::Value expected;
    // Built through jsoncpp, so any character that needs escaping is written as JSON requires.
    expected["Version"] = text;
    EXPECT_EQ(Compact(expected), Call(R"({"Method":"GetProperty","IN":{"Property":"Version"}})").response);
}

TEST_F(JsonApiTest, SetPropertyOrderOfApplication) {
    // Looks at the settings directly, because a failed request tells nothing about what it had
    // applied. The reference is kept across resets, so the test relies on "Reset" changing this
    // object in place.
    GlobalOpts& options = Singleton<GlobalOpts>::GetInstance();
    // Reset first, then Error: the request leaves the given error.
    EXPECT_EQ(0, Call(R"({"Method":"SetProperty","IN":{"Error":"abc"}})").result);
    EXPECT_EQ("abc", LastError());
    Answer answer = Call(R"({"Method":"SetProperty","IN":{"Error":"kept","Reset":true}})");
    EXPECT_EQ(0, answer.result);
    EXPECT_EQ("{}", answer.response);
    // Applied in the order of the request, or sorted by name, "Reset" would come second and wipe
    // "kept".
    EXPECT_EQ("kept", answer.error);
    EXPECT_EQ(R"({"Error":"kept"})", Call(R"({"Method":"GetProperty","IN":{"Property":"Error"}})").response);
    // "Error" as a number takes its JSON text.
    EXPECT_EQ(0, Call(R"({"Method":"SetProperty","IN":{"Error":12.5}})").result);
    EXPECT_EQ("12.5", LastError());

    // A rejected language: success with the output "Error", language kept.
    EXPECT_EQ(0, Tolvane_SetLanguage("sk_SK"));
    answer = Call(R"({"Method":"SetProperty","IN":{"GUILanguage":"de_DE","Silent":true}})");
    // A refused language does not stop the request: the result is 0 and "Silent", which is applied
    // later, still takes effect.
    EXPECT_EQ(0, answer.result);
    EXPECT_EQ(R"({"Error":"Wrong language!"})", answer.response);
    EXPECT_EQ("ProcessJSON::SetProperty: Wrong language: [de_DE]", answer.error);
    EXPECT_EQ(R"({"GUILanguage":"sk_SK"})",
              Call(R"({"Method":"GetProperty","IN":{"Property":"GUILanguage"}})").response);
    EXPECT_TRUE(options.m_silent);

    // "Profile" -1 fails the type check: nothing applied, not even "Reset".
    EXPECT_EQ(0, Call(R"({"Method":"SetProperty","IN":{"CodePage":"UTF-8","Profile":2}})").result);
    answer = Call(R"({"Method":"SetProperty","IN":{"Reset":true,"Error":"e","Profile":-1,"Silent":false}})");
    ExpectHandledFailure(answer, "ProcessJSON: Unexpected type [int] of member [Profile], expected type [uint]");
    // These four values are left from the earlier calls. A "Reset" that had slipped through would
    // show as "CP1250", 0, false and "en_US".
    EXPECT_EQ("UTF-8", options.m_codePage);
    EXPECT_EQ(2, options.m_profile);
    EXPECT_TRUE(options.m_silent);
    EXPECT_EQ("sk_SK", options.m_translations.m_language);

    // "CodePage" 5 throws when read: Reset, Error and GUILanguage before it
    // stay applied, Profile and Silent after it are not.
    answer = Call(
        R"({"Method":"SetProperty","IN":{"Reset":true,"GUILanguage":"cs_CZ","CodePage":5,"Profile":3,"Silent":true}})");
    EXPECT_EQ(1, answer.result);
    EXPECT_FALSE(answer.responded);
    EXPECT_EQ("JsonApi::SetProperty: in Json::Value::asCString(): requires stringValue", answer.error);
    EXPECT_EQ("cs_CZ", options.m_translations.m_language);
    // Both this and the profile 0 come from the "Reset" in the same request. Before it they were
    // "UTF-8" and 2.
    EXPECT_EQ("CP1250", options.m_codePage);
    EXPECT_EQ(0, options.m_profile);
    EXPECT_FALSE(options.m_silent);

    // "Reset" gives the defaults back.
    EXPECT_EQ(0, Call(R"({"Method":"SetProperty","IN":{"CodePage":"UTF-8","Profile":7,"Silent":true}})").result);
    EXPECT_EQ(0, Call(R"({"Method":"SetProperty","IN":{"Reset":true}})").result);
    EXPECT_EQ(R"({"CodePage":"CP1250"})", Call(R"({"Method":"GetProperty","IN":{"Property":"CodePage"}})").response);
    EXPECT_EQ("en_US", options.m_translations.m_language);
    EXPECT_EQ(0, options.m_profile);
    EXPECT_FALSE(options.m_silent);
}

TEST_F(JsonApiTest, PlainSetters) {
    GlobalOpts& options = Singleton<GlobalOpts>::GetInstance();
    EXPECT_EQ(1, Tolvane_SetLanguage("de_DE"));
    EXPECT_EQ(1, Tolvane_SetLanguage(nullptr));
    // Neither the unknown language nor the null pointer has touched the default.
    EXPECT_EQ("en_US", options.m_translations.m_language);
    EXPECT_EQ(0, Tolvane_SetLanguage("sk_SK"));
    EXPECT_EQ("sk_SK", options.m_translations.m_language);
    EXPECT_EQ(0, Tolvane_SetCodePage("ISO-8859-2"));
    EXPECT_EQ(1, Tolvane_SetCodePage(nullptr));
    EXPECT_EQ("ISO-8859-2", options.m_codePage);
    // The plain setter takes a negative number, while the JSON method demands "uint" and turns -1
    // down.
    EXPECT_EQ(0, Tolvane_SetProfile(-5));
    EXPECT_EQ(-5, options.m_profile);
    EXPECT_EQ(0, Tolvane_SetSilent(true));
    EXPECT_TRUE(options.m_silent);
    // Freeing null is allowed, which the memory test below relies on after requests that leave no
    // response.
    EXPECT_EQ(0, Tolvane_Free(nullptr));
}

// --- Output texts in the code page

std::string Iconv(const std::string& text, const std::string& codePage) {
    // The text goes to the standard input of iconv, which gives an expected value made
    // independently of the library.
    const auto result = tolvane_testing::Run({"iconv", "-f", "UTF-8", "-t", codePage}, text);
    EXPECT_EQ(0, result.exitCode) << result.err;
    return result.out;
}

TEST_F(JsonApiTest, OutputCodePage) {
    // UTF-8 bytes written as hex escapes. Such an escape swallows every hex digit that follows, so
    // each one here ends at a backslash, a space, the closing quote or a letter beyond f.
    const std::string czech = "Dvo\xC5\x99\xC3\xA1k a \xC5\xBDlu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88";
    ASSERT_EQ(0, Call(R"({"Method":"SetProperty","IN":{"Error":")" + czech + R"("}})").result);
    // Default CP1250: the converted bytes pass unescaped.
    Answer answer = Call(R"({"Method":"GetProperty","IN":{"Property":"Error"}})");
    EXPECT_EQ(0, answer.result);
    EXPECT_EQ("{\"Error\":\"" + Iconv(czech, "CP1250") + "\"}", answer.response);
    // ISO-8859-2 as well.
    ASSERT_EQ(0, Tolvane_SetCodePage("ISO-8859-2"));
    // The error is not set again between the requests, so the conversion takes place on output and
    // starts from the stored UTF-8 each time.
    EXPECT_EQ("{\"Error\":\"" + Iconv(czech, "ISO-8859-2") + "\"}",
              Call(R"({"Method":"GetProperty","IN":{"Property":"Error"}})").response);
    // UTF-8: every non-ASCII character as \u escape of its code point.
    ASSERT_EQ(0, Tolvane_SetCodePage("UTF-8"));
    EXPECT_EQ(R"({"Error":"Dvo\u0159\u00e1k a \u017dlu\u0165ou\u010dk\u00fd k\u016f\u0148"})",
              Call(R"({"Method":"GetProperty","IN":{"Property":"Error"}})").response);
    // A code page that iconv does not know gives empty texts.
    ASSERT_EQ(0, Tolvane_SetCodePage("NO-SUCH-CODEPAGE"));
    EXPECT_EQ(R"({"Error":""})", Call(R"({"Method":"GetProperty","IN":{"Property":"Error"}})").response);
    // The stored error is untouched by the conversions.
    EXPECT_EQ(czech, LastError());
}

TEST_F(JsonApiTest, CardloftVersionFromTheSettingsFolder) {
    // The settings folder is still empty, and an absent file gives an empty version instead of an
    // error.
    EXPECT_EQ(R"({"CardloftVersion":""})",
              Call(R"({"Method":"GetProperty","IN":{"Property":"CardloftVersion"}})").response);
    // The second entry checks that the value is picked by its key and ends with its line.
    tolvane_testing::WriteFile(folders->Settings().File("org.tolvane.CardloftApp.ini"),
                               "CFBundleShortVersionString = 4.2.1\nCFBundleName = Cardloft\n");
    // The file is found without a reset in between, so the empty answer from before was not kept.
    EXPECT_EQ(R"({"CardloftVersion":"4.2.1"})",
              Call(R"({"Method":"GetProperty","IN":{"Property":"CardloftVersion"}})").response);
    std::remove(folders->Settings().File("org.tolvane.CardloftApp.ini").c_str());
}

// --- Memory over many requests

// Resident set size in bytes (/proc/self/statm).
TEST_F(JsonApiTest, TenThousandMixedRequestsKeepMemoryFlat) {
    // Envelope failures, check failures (also of the methods that end in an
    // exception), handled failures and property requests. LeakSanitizer
    // reports what the process leaked when it exits.
    const std::vector<std::string> requests = {
        "",
        "{",
        "[1,2]",
        R"({"Method":"Nope"})",
        R"({"Method":"GetProperty","X":1})",
        R"({"Method":[],"IN":{}})",
        R"({"Method":"GetProperty","IN":[]})",
        Nested(1001, ""),
        R"({"Method":"GetProperty"})",
        R"({"Method":"GetProperty","IN":{"Property":"CodePage"}})",
        R"({"Method":"GetProperty","IN":{"Property":"Error"}})",
        R"({"Method":"GetProperty","IN":{"Property":"Nope"}})",
        R"({"Method":"SetProperty","IN":{"Error":"Dvo\u0159\u00e1k","GUILanguage":"de_DE"}})",
        R"({"Method":"SetProperty","IN":{"CodePage":5}})",
        R"({"Method":"SetProperty","IN":{"Profile":-1}})",
        R"({"Method":"SetProperty","IN":{"CodePage":"UTF-8","Silent":true,"Profile":1,"GUILanguage":"cs_CZ"}})",
        R"({"Method":"SetProperty","IN":{"CodePage":"CP1250"}})",
        R"({"Method":"CreateKey","IN":{"ProviderName":"p","ContainerName":"c","KeyGenAlgorithm":"RSA","KeyGenFlag":1}})",
        R"({"Method":"CreateSign","IN":{"X509PEM":"x","Data":"d"}})",
        R"({"Method":"GetCert","IN":{"Index":-1}})",
        R"({"Method":"DeleteOldCert","IN":{}})",
    };
    // The first requests may allocate things that stay for good. With 21 different requests, 1000
    // of them go through the whole list 47 times before the first measurement.
    constexpr size_t kWarmUp = 1000;
    constexpr size_t kTotal = 10000;
    size_t afterWarmUp = 0;
    size_t residentAfterWarmUp = 0;
    for (size_t i = 0; i < kTotal; ++i) {
        // Measured before request number 1000 runs, so 9000 requests lie between the two readings.
        if (i == kWarmUp) {
            afterWarmUp = HeapInUse();
            residentAfterWarmUp = ResidentBytes();
        }
        // Set to null each time, because an envelope failure writes no response and the pointer of
        // the previous round has already been freed.
        char* response = nullptr;
        // The result is ignored: many of these requests are meant to fail, and only the memory
        // counts here.
        Tolvane_ProcessJSON(requests[i % requests.size()].c_str(), &response);
        Tolvane_Free(response);
    }
    // Read before printf, so a buffer that printing may allocate is not counted. The limit of
    // 262144 bytes over 9000 requests is about 29 bytes each; a leak in just one of the 21 kinds
    // shows from about 612 bytes per call. The resident size is only printed, not checked.
    const size_t atEnd = HeapInUse();
    std::printf("heap in use after %zu requests: %zu, after %zu: %zu; resident %zu -> %zu\n", kWarmUp, afterWarmUp,
                kTotal, atEnd, residentAfterWarmUp, ResidentBytes());
    // Nothing accumulates per request: a few hundred bytes per request
    // would show as megabytes here.
    EXPECT_LT(atEnd, afterWarmUp + 256 * 1024);
}

}  // namespace
