// How a method finds the provider its request names.
#include <string>

#include "JsonApi/MethodTable.h"
#include "Tolvane/IProvider.h"
#include "Tolvane/JsonApi.h"
#include "Tolvane/ProviderManager.h"

namespace TolvanePrivat {

using TolvaneLib::JsonApi;

// Turns the provider name in a request into the provider object and sets its reader on each
// successful lookup, so that a reader chosen by an earlier request does not carry over.
TolvaneLib::IProvider* ResolveJsonProvider(const char* method, const Json::Value& in) {
    const std::string name = in["ProviderName"].asString();
    TolvaneLib::IProvider* provider =
        TolvaneLib::ProviderManager::GetInstance()->GetProvider(JsonApi::String2QELStringW(name));
    if (!provider) {
        // The method name is passed in only for this text, which lets one lookup serve several
        // methods.
        JsonApi::m_LastError = std::string("ProcessJSON::") + method + ": Failed to get provider [" + name + "]";
        return nullptr;
    }
    const Json::Value& reader = in["ReaderName"];
    provider->SetReaderName(reader.empty() ? qelstd::QELBasicString<wchar_t>()
                                           : JsonApi::String2QELStringW(reader.asString()));
    return provider;
}

}  // namespace TolvanePrivat
