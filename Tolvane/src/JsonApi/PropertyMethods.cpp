// The library and property methods: "Initialize", "Uninitialize",
// "GetProperty" and "SetProperty", thin layers over the exported functions
// and the options object.
#include <string>

#include "JsonApi/MethodTable.h"
#include "Tolvane/GlobalOpts.h"
#include "Tolvane/JsonApi.h"
#include "Tolvane/ProviderManager.h"
#include "Tolvane/Tolvane.h"
#include "Tolvane/Utils.h"
#include "framework/Trace.h"

namespace TolvaneLib {

using TolvanePrivat::CheckJsonInput;
using TolvanePrivat::JsonMethodNamed;
using TolvanePrivat::SetJsonError;

namespace {

// Starts and stops the library and reads or changes its settings on behalf of JSON requests. The
// methods that take input run the shared table-driven check first, and a refusal there ends them
// with the error already set. Both property methods work on state that outlives a request, the
// GlobalOpts singleton and m_LastError, so a language or error text set by one request is what a
// later one reads.
GlobalOpts& Options() {
    return Singleton<GlobalOpts>::GetInstance();
}

// A missing member reads as null through the const operator[], so only null counts as absent.
// Silent given as false is still applied, and an explicit null changes nothing.
bool Given(const Json::Value& value) {
    return !value.isNull();
}

}  // namespace

bool JsonApi::Initialize(const Json::Value& in) {
    const auto scope = TolvanePrivat::TraceScope(__FILE__, __LINE__, "Initialize");
    if (!CheckJsonInput(JsonMethodNamed("Initialize"), in))
        return false;
    const Json::Value& guiOpts = in["GuiOpts"];
    const unsigned flags = guiOpts.empty() ? 0u : guiOpts.asUInt();
    // Zero is the exported function's success value; any other result becomes false, with no
    // message added here.
    return Tolvane_Initialize(static_cast<int>(flags), 0) == 0;
}

bool JsonApi::Uninitialize() {
    const auto scope = TolvanePrivat::TraceScope(__FILE__, __LINE__, "Uninitialize");
    return Tolvane_Uninitialize() == 0;
}

bool JsonApi::GetProperty(const Json::Value& in, Json::Value& out) {
    const auto scope = TolvanePrivat::TraceScope(__FILE__, __LINE__, "GetProperty");
    if (!CheckJsonInput(JsonMethodNamed("GetProperty"), in))
        return false;
    const GlobalOpts& options = Options();
    const Json::Value& property = in["Property"];
    // Without a name only these three properties are reported; CodePage and CardloftVersion have
    // to be asked for by name.
    if (!Given(property)) {
        out["Error"] = m_LastError;
        out["GUILanguage"] = options.m_translations.m_language;
        out["Version"] = GetVersion();
        return true;
    }
    const std::string name = property.asString();
    if (name == "Error") {
        out["Error"] = Utils::EncodeToCodePage(m_LastError, nullptr);
    } else if (name == "GUILanguage") {
        out["GUILanguage"] = options.m_translations.m_language;
    } else if (name == "Version") {
        out["Version"] = Utils::EncodeToCodePage(GetVersion(), nullptr);
    } else if (name == "CodePage") {
        out["CodePage"] = options.m_codePage;
    } else if (name == "CardloftVersion") {
        out["CardloftVersion"] = Utils::EncodeToCodePage(ProviderManager::GetInstance()->GetCardloftVersion());
    } else {
        // The comparisons above are case-sensitive, so "version" ends here, with nothing written
        // to the output.
        SetJsonError("ProcessJSON::GetProperty: Unknown property [" + name + "]!");
        return false;
    }
    return true;
}

bool JsonApi::SetProperty(const Json::Value& in, Json::Value& out) {
    const auto scope = TolvanePrivat::TraceScope(__FILE__, __LINE__, "SetProperty");
    if (!CheckJsonInput(JsonMethodNamed("SetProperty"), in))
        return false;
    // Every member passed its type check; they are applied in this order,
    // and a member that throws when read leaves the earlier ones applied.
    GlobalOpts& options = Options();
    const Json::Value& reset = in["Reset"];
    // Reset comes first so that the other members of the same request win over it: Reset true with
    // Silent true ends up silent. It also clears the last error before "Error" can set a new one.
    if (Given(reset) && reset.asBool()) {
        m_LastError.clear();
        options.m_translations.SetLanguage(options.m_translations.m_defaultLanguage);
        Tolvane_SetProfile(0);
        Tolvane_SetSilent(false);
        Tolvane_SetCodePage("CP1250");
        ProviderManager::GetInstance()->EraseKeyCacheAndInvalidateCardData();
    }
    const Json::Value& error = in["Error"];
    if (Given(error))
        SetJsonError(error.asString());
    const Json::Value& language = in["GUILanguage"];
    if (Given(language)) {
        const char* text = language.asCString();
        const std::string name = text ? text : "";
        // A refused language does not fail the method. The output gets the short text, the last
        // error gets the text with the name (replacing one set through "Error" just above), and
        // the remaining members are still applied.
        if (!options.m_translations.SetLanguage(name)) {
            out["Error"] = "Wrong language!";
            SetJsonError("ProcessJSON::SetProperty: Wrong language: [" + name + "]");
        }
    }
    const Json::Value& codePage = in["CodePage"];
    if (Given(codePage))
        Tolvane_SetCodePage(codePage.asCString());
    const Json::Value& profile = in["Profile"];
    if (Given(profile))
        Tolvane_SetProfile(static_cast<int>(profile.asUInt()));
    const Json::Value& silent = in["Silent"];
    if (Given(silent))
        Tolvane_SetSilent(silent.asBool());
    return true;
}

}  // namespace TolvaneLib
