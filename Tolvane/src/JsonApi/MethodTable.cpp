/*
 * Turns a method name from a JSON request into the function that serves it, and checks the
 * request's input against that method's rules. One table, built on first use, holds for each
 * method its name, the member names it accepts, the type checks and a body function. The
 * dispatcher finds the row by name and calls the body, which forwards to the JsonApi method;
 * several of those then fetch their own row again and run the input check before they touch a
 * provider. Failed checks leave one message in the shared last error, so callers must hold the
 * request lock.
 */
#include "JsonApi/MethodTable.h"

#include <string>

#include "QELLogging/Log.h"
#include "Tolvane/JsonApi.h"
#include "Tolvane/TolvaneException.h"
#include "Tolvane/Utils.h"

namespace TolvanePrivat {

using TolvaneLib::JsonApi;

namespace {

// Short names keep the table rows below readable; each stands for the type that CheckJsonMember
// passes to jsoncpp's conversion test.
constexpr Json::ValueType kString = Json::stringValue;
constexpr Json::ValueType kUInt = Json::uintValue;
constexpr Json::ValueType kInt = Json::intValue;
constexpr Json::ValueType kBool = Json::booleanValue;
constexpr Json::ValueType kArray = Json::arrayValue;
constexpr Json::ValueType kObject = Json::objectValue;
// Required means present and not empty in jsoncpp's sense, as CheckJsonMember tests it.
constexpr bool kRequired = true;
constexpr bool kOptional = false;

// The body functions share one signature so that the table can hold plain function pointers. Where
// the JsonApi method has no output parameter, the output object stays as the dispatcher made it,
// and the response is "{}".
bool InitializeBody(const JsonMethod&, const Json::Value& in, Json::Value&) {
    return JsonApi::Initialize(in);
}

// The input is dropped here and the table row switches its checks off, so shutdown does not depend
// on what the host sends in "IN".
bool UninitializeBody(const JsonMethod&, const Json::Value&, Json::Value&) {
    return JsonApi::Uninitialize();
}

bool GetPropertyBody(const JsonMethod&, const Json::Value& in, Json::Value& out) {
    return JsonApi::GetProperty(in, out);
}

bool SetPropertyBody(const JsonMethod&, const Json::Value& in, Json::Value& out) {
    return JsonApi::SetProperty(in, out);
}

bool CreateRequestBody(const JsonMethod&, const Json::Value& in, Json::Value& out) {
    return JsonApi::CreateRequest(in, out);
}

// The generated key is not reported: success or failure is the whole result, and the reason for a
// failure is read from the last error.
bool CreateKeyBody(const JsonMethod&, const Json::Value& in, Json::Value&) {
    return JsonApi::CreateKey(in);
}

bool GetProvidersBody(const JsonMethod&, const Json::Value& in, Json::Value& out) {
    return JsonApi::GetProviders(in, out);
}

bool GetProviderVersionBody(const JsonMethod&, const Json::Value& in, Json::Value& out) {
    return JsonApi::GetProviderVersion(in, out);
}

bool GetPresentCardProvidersBody(const JsonMethod&, const Json::Value& in, Json::Value& out) {
    return JsonApi::GetPresentCardProviders(in, out);
}

bool GetPresentCardBody(const JsonMethod&, const Json::Value& in, Json::Value& out) {
    return JsonApi::GetPresentCard(in, out);
}

bool CreateSignBody(const JsonMethod&, const Json::Value& in, Json::Value& out) {
    return JsonApi::CreateSign(in, out);
}

bool GetCertValBody(const JsonMethod&, const Json::Value& in, Json::Value& out) {
    return JsonApi::GetCertVal(in, out);
}

bool GetCertBody(const JsonMethod&, const Json::Value& in, Json::Value& out) {
    return JsonApi::GetCert(in, out);
}

bool GetContainerBody(const JsonMethod&, const Json::Value& in, Json::Value& out) {
    return JsonApi::GetContainer(in, out);
}

bool GetPubKeyHashContainerBody(const JsonMethod&, const Json::Value& in, Json::Value& out) {
    return JsonApi::GetPubKeyHashContainer(in, out);
}

// These bodies pass the output object on, but the deletion leaves it empty; an object that could
// not be deleted shows up in the log or the last error, not in the response.
bool DeleteCertsBody(const JsonMethod&, const Json::Value& in, Json::Value& out) {
    return JsonApi::DeleteCerts(in, out);
}

bool DeleteKeysBody(const JsonMethod&, const Json::Value& in, Json::Value& out) {
    return JsonApi::DeleteKeys(in, out);
}

bool DeleteOldCertBody(const JsonMethod&, const Json::Value& in, Json::Value& out) {
    return JsonApi::DeleteOldCert(in, out);
}

bool InstallCertBody(const JsonMethod&, const Json::Value& in, Json::Value&) {
    return JsonApi::InstallCert(in);
}

bool InstallRequestBody(const JsonMethod&, const Json::Value& in, Json::Value&) {
    return JsonApi::InstallRequest(in);
}

// A row is filled by position: name, output flag, whether "IN" is required, whether checks run,
// accepted names, member checks, body. A name used in the checks must also stand in the accepted
// names, because those are tested first and an unlisted member is refused before its type is
// looked at. A name that is accepted without a check, such as "RSAKeyLength" of "CreateKey", is
// left to the method itself.
std::vector<JsonMethod> MakeMethods() {
    // Named constants stand in for bare true and false, which could be swapped in a row without
    // the compiler noticing.
    const bool out = true;
    const bool noOut = false;
    // This refuses an absent or empty "IN" as a whole. A row with an optional "IN" can still have
    // required members: "GetPresentCard" without "IN" passes this test and then fails with
    // "Missing member [ProviderName]".
    const bool inRequired = true;
    const bool inOptional = false;
    const bool checked = true;
    // Check order follows each method's own rules; the member-check lists
    // keep the order in which the methods name them (the check itself reports
    // in byte order of the request's names).
    return {
        {"Initialize", noOut, inOptional, checked, {"GuiOpts"}, {{"GuiOpts", kUInt, kOptional}}, &InitializeBody},
        {"Uninitialize", noOut, inOptional, false, {}, {}, &UninitializeBody},
        {"CreateKey",
         noOut,
         inRequired,
         checked,
         {"ProviderName", "ReaderName", "ContainerName", "KeyGenAlgorithm", "RSAKeyLength", "ECCCurveOID", "KeySpec",
          "KeyGenFlag"},
         {{"ProviderName", kString, kRequired},
          {"ReaderName", kString, kOptional},
          {"ContainerName", kString, kRequired},
          {"KeyGenAlgorithm", kString, kRequired},
          {"KeyGenFlag", kUInt, kRequired}},
         &CreateKeyBody},
        {"CreateRequest",
         out,
         inRequired,
         checked,
         {"ProviderName", "ReaderName", "ContainerName", "KeySpec", "Padding", "SignatureAlgorithmOID", "Subject",
          "Attributes"},
         {{"ProviderName", kString, kRequired},
          {"ReaderName", kString, kOptional},
          {"ContainerName", kString, kRequired},
          {"KeySpec", kUInt, kRequired},
          {"Padding", kUInt, kOptional},
          {"SignatureAlgorithmOID", kString, kRequired},
          {"Subject", kArray, kRequired},
          {"Attributes", kObject, kOptional}},
         &CreateRequestBody},
        {"CreateSign",
         out,
         inRequired,
         checked,
         {"X509PEM", "Data", "ProviderName", "ReaderName", "Base64", "Padding"},
         {{"X509PEM", kString, kRequired},
          {"Data", kString, kRequired},
          {"ProviderName", kString, kRequired},
          {"ReaderName", kString, kOptional},
          {"Base64", kBool, kOptional},
          {"Padding", kUInt, kOptional}},
         &CreateSignBody},
        {"DeleteCerts",
         noOut,
         inRequired,
         checked,
         {"ProviderName", "ReaderName", "X509PEM"},
         {{"ProviderName", kString, kRequired}, {"ReaderName", kString, kOptional}, {"X509PEM", kArray, kRequired}},
         &DeleteCertsBody},
        {"DeleteKeys",
         noOut,
         inRequired,
         checked,
         {"ProviderName", "ReaderName", "ContainerName"},
         {{"ProviderName", kString, kRequired},
          {"ReaderName", kString, kOptional},
          {"ContainerName", kArray, kRequired}},
         &DeleteKeysBody},
        {"GetCert",
         out,
         inRequired,
         checked,
         {"Index", "ProviderName", "ReaderName", "CaX509PEM", "IdString", "Property"},
         {{"Index", kUInt, kRequired},
          {"ProviderName", kString, kOptional},
          {"ReaderName", kString, kOptional},
          {"CaX509PEM", kArray, kOptional},
          {"IdString", kBool, kOptional},
          {"Property", kArray, kOptional}},
         &GetCertBody},
        {"GetCertVal",
         out,
         inRequired,
         checked,
         {"ProviderName", "ReaderName", "X509PEM", "Property"},
         {{"X509PEM", kString, kRequired},
          {"Property", kArray, kRequired},
          {"ProviderName", kString, kOptional},
          {"ReaderName", kString, kOptional}},
         &GetCertValBody},
        {"GetProperty", out, inOptional, checked, {"Property"}, {{"Property", kString, kOptional}}, &GetPropertyBody},
        {"GetContainer",
         out,
         inRequired,
         checked,
         {"Index", "ProviderName", "ReaderName"},
         {{"Index", kUInt, kRequired}, {"ProviderName", kString, kRequired}, {"ReaderName", kString, kOptional}},
         &GetContainerBody},
        {"GetPubKeyHashContainer",
         out,
         inRequired,
         checked,
         {"ProviderName", "ReaderName", "ContainerName", "KeySpec", "Property"},
         {{"ProviderName", kString, kRequired},
          {"ReaderName", kString, kOptional},
          {"ContainerName", kString, kRequired},
          {"KeySpec", kUInt, kOptional},
          {"Property", kArray, kOptional}},
         &GetPubKeyHashContainerBody},
        {"GetProviders",
         out,
         inOptional,
         checked,
         {"ProviderType", "SignatureAlgorithmOID"},
         {{"ProviderType", kArray, kOptional}, {"SignatureAlgorithmOID", kArray, kOptional}},
         &GetProvidersBody},
        {"GetProviderVersion",
         out,
         inOptional,
         checked,
         {"Provider"},
         {{"Provider", kString, kOptional}},
         &GetProviderVersionBody},
        {"GetPresentCardProviders",
         out,
         inOptional,
         checked,
         {"ProviderType", "SignatureAlgorithmOID"},
         {{"ProviderType", kArray, kOptional}, {"SignatureAlgorithmOID", kArray, kOptional}},
         &GetPresentCardProvidersBody},
        {"GetPresentCard",
         out,
         inOptional,
         checked,
         {"ProviderName", "ReaderName"},
         {{"ProviderName", kString, kRequired}, {"ReaderName", kString, kOptional}},
         &GetPresentCardBody},
        {"InstallCert",
         noOut,
         inRequired,
         checked,
         {"ProviderName", "ReaderName", "X509PEM", "CaCMF", "CaQEF", "ToSysStore"},
         {{"ProviderName", kString, kOptional},
          {"ReaderName", kString, kOptional},
          {"X509PEM", kString, kRequired},
          {"CaCMF", kArray, kOptional},
          {"CaQEF", kArray, kOptional},
          {"ToSysStore", kBool, kOptional}},
         &InstallCertBody},
        {"InstallRequest",
         noOut,
         inRequired,
         checked,
         {"ProviderName", "ReaderName", "PKCS10PEM"},
         {{"ProviderName", kString, kRequired}, {"ReaderName", kString, kOptional}, {"PKCS10PEM", kString, kRequired}},
         &InstallRequestBody},
        {"SetProperty",
         out,
         inRequired,
         checked,
         {"Reset", "Error", "GUILanguage", "Profile", "Silent", "CodePage"},
         {{"Reset", kBool, kOptional},
          {"Error", kString, kOptional},
          {"GUILanguage", kString, kOptional},
          {"Profile", kUInt, kOptional},
          {"Silent", kBool, kOptional},
          {"CodePage", kString, kOptional}},
         &SetPropertyBody},
        {"DeleteOldCert",
         out,
         inRequired,
         checked,
         {"Profile", "ProviderName", "ReaderName", "Operation", "GUILanguage"},
         {{"Profile", kInt, kRequired},
          {"ProviderName", kString, kRequired},
          {"ReaderName", kString, kOptional},
          {"Operation", kInt, kRequired},
          {"GUILanguage", kString, kRequired}},
         &DeleteOldCertBody},
    };
}

}  // namespace

// The static is built at the first call, which C++ guards against concurrent callers, and is const
// afterwards. Pointers and references to its rows therefore stay valid until the process ends, and
// callers may keep them without copying.
const std::vector<JsonMethod>& JsonMethods() {
    static const std::vector<JsonMethod> methods = MakeMethods();
    return methods;
}

// The search is linear and compares the exact spelling. The first match wins, so a second row with
// the same name would not be reached. Null is an ordinary answer here, which the dispatcher turns
// into "Unsupported method".
const JsonMethod* FindJsonMethod(const std::string& name) {
    for (const JsonMethod& method : JsonMethods())
        if (name == method.name)
            return &method;
    return nullptr;
}

// The name comes from a literal in the calling method, not from the request, so a missing row
// means that code and table disagree. That is raised as an exception instead of being returned as
// a failed check. A method that is renamed must be renamed in its row as well.
const JsonMethod& JsonMethodNamed(const char* name) {
    const JsonMethod* method = FindJsonMethod(name);
    if (!method)
        TolvaneLib::TolvaneException::Throw(101, 0) << "No JSON method " << name;
    return *method;
}

// The new text replaces the previous one, so the host sees the latest failure. It is stored before
// the log is considered and is there even when logging is off.
void SetJsonError(const std::string& text) {
    JsonApi::m_LastError = text;
    // The widening is done just for the log, so it is skipped when no logger is installed or the
    // level is below errors.
    if (Log::mLogger && Log::mLevel >= LOG_ERROR) {
        // Texts are UTF-8 as a rule; other bytes are shown one by one.
        const std::wstring wide = TolvaneLib::Utils::MultiByte2WideChar(text, "UTF-8");
        // An empty result from a text that has content is the sign that the conversion failed; a
        // text that is itself empty takes the wide branch.
        if (!wide.empty() || text.empty())
            Log::Error() << wide;
        else
            Log::Error() << text;
    }
}

// The checks stop at the first failure, and their order decides which error the host sees: first
// an empty "IN", then unknown names, then the members in row order. "CreateKey" with nothing but
// an unknown member "Foo" reports "Foo" as unsupported, not "ProviderName" as missing.
bool CheckJsonInput(const JsonMethod& method, const Json::Value& in) {
    if (!method.checksMembers)
        return true;
    // For jsoncpp both null and an object without members are empty, so "IN": {} is reported just
    // like an absent "IN".
    if (method.inRequired && in.empty()) {
        SetJsonError("ProcessJSON: Missing member [IN]");
        return false;
    }
    if (!JsonApi::CheckMembers(in, method.allowed, std::string()))
        return false;
    // Members are tested in the order of the row: if "ProviderName" and "KeyGenAlgorithm" are both
    // missing from "CreateKey", the error names "ProviderName".
    for (const JsonMember& member : method.checks)
        if (!CheckJsonMember(in, member))
            return false;
    return true;
}

// Besides serving the table, this is called directly by CreateKey for the member that its
// algorithm needs, so both ways give the same error texts.
bool CheckJsonMember(const Json::Value& in, const JsonMember& member) {
    // On a const value the lookup inserts nothing and yields a null value for an absent name, so
    // an absent member and an explicit null are treated alike from here on.
    const Json::Value& value = in[member.name];
    // The test asks whether jsoncpp can convert the value, not whether the type is the same. Null
    // converts to each of the types used here, which lets an absent optional member pass; a number
    // passes as a string. A value of -1 for an unsigned member fails, with "int" reported where
    // "uint" was expected.
    if (!JsonApi::CheckMemberType(value, member.name, member.type, std::string()))
        return false;
    // Null, [] and {} count as empty, but "" and 0 do not. "X509PEM": [] for "DeleteCerts" is thus
    // reported as missing, while "ContainerName": "" for "CreateKey" passes. A method that needs a
    // text with content has to test that itself, as InstallRequest does.
    if (member.required && value.empty()) {
        SetJsonError(std::string("ProcessJSON: Missing member [") + member.name + "]");
        return false;
    }
    return true;
}

}  // namespace TolvanePrivat
