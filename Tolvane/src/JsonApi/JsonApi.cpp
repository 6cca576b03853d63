#include "Tolvane/JsonApi.h"

namespace TolvaneLib {

std::string JsonApi::ValueType2String(Json::ValueType type) {
    switch (type) {
    case Json::nullValue:
        return "null";
    case Json::intValue:
        return "int";
    case Json::uintValue:
        return "uint";
    case Json::realValue:
        return "real";
    case Json::stringValue:
        return "string";
    case Json::booleanValue:
        return "boolean";
    case Json::arrayValue:
        return "array";
    case Json::objectValue:
        return "object";
    }
    return "unknown";
}

}  // namespace TolvaneLib
