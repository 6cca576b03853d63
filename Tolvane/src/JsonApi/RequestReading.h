#pragma once
// Reading the input of "CreateRequest" below "IN": the checks of nested
// members (parent paths such as "Attributes:RequestedExtensions") and the
// "Attributes" object.
#include <string>

#include <json/value.h>

namespace TolvaneLib {
class IPrivateKey;
class RequestPkcs10;
}  // namespace TolvaneLib

namespace TolvanePrivat {

// The type check of a member, then its presence check (Json::Value::empty:
// absent, null, [] and {} are missing; "", 0 and false are present). False
// with the last error set and logged: "ProcessJSON: Missing member [name]"
// + " inside [parent]" when the parent is not empty.
bool CheckRequiredMember(const Json::Value& value, const std::string& name, Json::ValueType type,
                         const std::string& parent);

// The "Attributes" object of a request (not empty): document hashes, the
// key's card information and eOP key-origin proof, then the requested
// extensions, onto the request. False at the first failed check (last error
// set); exceptions of the key and the request object leave it.
bool ReadRequestAttributes(const Json::Value& attributes, TolvaneLib::IPrivateKey& key,
                           TolvaneLib::RequestPkcs10& request);

}  // namespace TolvanePrivat
