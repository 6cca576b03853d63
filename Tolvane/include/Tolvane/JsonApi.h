#pragma once
// TolvaneLib::JsonApi: the JSON command interface.
#include <string>

#include <json/value.h>

#include "Tolvane/TolvaneExport.h"

namespace TolvaneLib {

class TOLVANE_EXPORT JsonApi {
public:
    // "null", "int", "uint", "real", "string", "boolean", "array", "object"
    // for the JSON library's value types 0 to 7; "unknown" otherwise.
    static std::string ValueType2String(Json::ValueType type);
};

}  // namespace TolvaneLib
