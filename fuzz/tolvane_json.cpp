// requires: TolvaneLib
// dictionary: tolvane_json
// A JSON request of arbitrary bytes through Tolvane_ProcessJSON, with no
// PKCS#11 module to find (the settings and module folders do not exist).
// The result is 0 only with a response that parses as an object; a response
// is either absent or a string the library allocated; every last error
// begins with "ProcessJSON" or "JsonApi::", unless the request set it
// through the "SetProperty" member "Error".
// "Initialize" requests are left out: they start the GUI toolkit and the
// default log file in /tmp, which is no work for the request parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <json/json.h>

#include "Tolvane/JsonApi.h"
#include "Tolvane/Tolvane.h"

namespace {

bool Parse(const std::string& text, Json::Value& root) {
    static const Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    try {
        return reader->parse(text.data(), text.data() + text.size(), &root, nullptr);
    } catch (const std::exception&) {
        return false;  // nesting too deep
    }
}

bool StartsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// The "Error" text a "SetProperty" request sets, when it has one.
bool ErrorSetByRequest(const Json::Value& root, std::string& text) {
    try {
        if (!root.isObject() || !root["Method"].isString() || root["Method"].asString() != "SetProperty")
            return false;
        const Json::Value& in = root["IN"];
        if (!in.isObject() || in["Error"].isNull())
            return false;
        text = in["Error"].asString();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

const bool kSetUp = [] {
    setenv("TOLVANE_SYSTEM_CONFIG_DIR", "/nonexistent/tolvane-fuzz", 1);
    setenv("TOLVANE_PKCS11_MODULE_DIRS", "/nonexistent/tolvane-fuzz", 1);
    Tolvane_UnInitializeLogging();
    return true;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string request = text.c_str();  // what the library reads
    Json::Value root;
    const bool parsed = Parse(request, root);
    if (parsed && root.isObject() && root["Method"].isString() && root["Method"].asString() == "Initialize")
        return 0;
    TolvaneLib::JsonApi::m_LastError.clear();
    char* response = reinterpret_cast<char*>(1);
    const long result = Tolvane_ProcessJSON(text.c_str(), &response);
    if (result != 0 && result != 1)
        std::abort();
    if (result == 0) {
        Json::Value out;
        if (!response || !Parse(response, out) || !out.isObject())
            std::abort();
    }
    const std::string error = TolvaneLib::JsonApi::m_LastError;
    if (!error.empty() && !StartsWith(error, "ProcessJSON") && !StartsWith(error, "JsonApi::")) {
        std::string set;
        if (!parsed || !ErrorSetByRequest(root, set) || set != error)
            std::abort();
    }
    // The host's copy is a C string: up to the first zero byte.
    const std::string shown = error.c_str();
    char* copy = nullptr;
    if (Tolvane_GetError(&copy) != 0 || (copy ? shown != copy : !shown.empty()))
        std::abort();
    Tolvane_Free(copy);
    Tolvane_Free(response);
    return 0;
}
