#pragma once
// The JSON methods: name, whether the response object is handed to the
// method, and the input members with the order in which they are checked.
// The dispatcher compares names exactly, in table order.
#include <string>
#include <vector>

#include <json/value.h>

namespace TolvaneLib {
class IProvider;
}

namespace TolvanePrivat {

struct JsonMember {
    const char* name;
    Json::ValueType type;
    bool required;  // presence check (Json::Value::empty) after the type check
};

struct JsonMethod;
using JsonMethodBody = bool (*)(const JsonMethod& method, const Json::Value& in, Json::Value& out);

struct JsonMethod {
    const char* name;
    bool output;                       // the method writes output members
    bool inRequired;                   // an empty "IN" fails with the missing-member error for "IN"
    bool checksMembers;                // false: the input is not examined at all
    std::vector<std::string> allowed;  // the member check's list
    std::vector<JsonMember> checks;    // type and presence checks, in this order
    JsonMethodBody body;
};

// All twenty methods in the order of comparison.
const std::vector<JsonMethod>& JsonMethods();
// The method of exactly that name, or null.
const JsonMethod* FindJsonMethod(const std::string& name);
// The method of that name; it must exist.
const JsonMethod& JsonMethodNamed(const char* name);

// The input checks every method begins with: presence of "IN" when required,
// the member check (empty parent), then per member of `checks` the type
// check and, when required, the presence check. False at the first failure,
// with the last error set and logged.
bool CheckJsonInput(const JsonMethod& method, const Json::Value& in);
// The type check of one member of the input and, when it is required, its
// presence check (for members that only some requests need).
bool CheckJsonMember(const Json::Value& in, const JsonMember& member);

// The type check's message for `value` (its type, the member name and
// parent path when not empty, the expected type) as last error.
void SetJsonTypeError(const Json::Value& value, const std::string& name, Json::ValueType type,
                      const std::string& parent);

// Sets the last error and writes it at error level.
void SetJsonError(const std::string& text);

// The provider that a method names in "ProviderName" (exact name), with the
// card of "ReaderName" bound (SetReaderName; an empty name unbinds). Null
// when there is none, with the last error "ProcessJSON::<method>: Failed to
// get provider [<name>]" (not logged here: the dispatcher logs it).
TolvaneLib::IProvider* ResolveJsonProvider(const char* method, const Json::Value& in);

}  // namespace TolvanePrivat
