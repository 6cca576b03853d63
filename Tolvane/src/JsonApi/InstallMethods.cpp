// The methods "InstallCert" and "InstallRequest": data that the authority
// returns, put into a provider's certificate store, which finds the key.
#include <memory>
#include <string>

#include "JsonApi/MethodTable.h"
#include "Tolvane/ICertStore.h"
#include "Tolvane/IProvider.h"
#include "Tolvane/JsonApi.h"
#include "Tolvane/ProviderManager.h"
#include "Tolvane/Utils.h"
#include "framework/Trace.h"

namespace TolvaneLib {

using TolvanePrivat::CheckJsonInput;
using TolvanePrivat::JsonMethodNamed;

namespace {

// Appends the texts of one CA-file array; false at the first element that is
// no string (its type message stays as the last error).
bool CollectCaTexts(const Json::Value& files, const char* parent, TextList& texts) {
    for (const Json::Value& file : files) {
        // Only a JSON string is a file text: jsoncpp would also convert a
        // number or boolean, and that would reach the store as a "file".
        if (!file.isString()) {
            TolvanePrivat::SetJsonTypeError(file, std::string(), Json::stringValue, parent);
            return false;
        }
        const char* text = file.asCString();
        texts.Add(qelstd::QELBasicString<char>(text ? text : ""));
    }
    return true;
}

std::string CertStoreError(const char* method, const std::string& providerName) {
    return std::string("ProcessJSON::") + method + ": Failed to get CertStore for provider [" + providerName + "]";
}

}  // namespace

bool JsonApi::InstallCert(const Json::Value& in) {
    const auto scope = TolvanePrivat::TraceScope(__FILE__, __LINE__, "InstallCert");
    if (!CheckJsonInput(JsonMethodNamed("InstallCert"), in))
        return false;
    const std::string providerName = in["ProviderName"].asString();
    std::unique_ptr<ICertStore> store;
    bool toSystemStore = false;
    // Given means not empty: a null "ProviderName" is absent, as in every
    // method.
    if (!in["ProviderName"].empty()) {
        IProvider* provider = TolvanePrivat::ResolveJsonProvider("InstallCert", in);
        if (!provider)
            return false;
        store = provider->GetUserCertStore();
        toSystemStore = in["ToSysStore"].asBool();
    } else {
        store = ICertStore::GetUserSystemStore(false);
    }
    if (!store) {
        m_LastError = CertStoreError("InstallCert", providerName);
        return false;
    }
    // CMF files first, then QEF files: the store tries them in this order
    // when it looks for a missing issuer.
    TextList caTexts;
    if (!CollectCaTexts(in["CaCMF"], "CaCMF", caTexts) || !CollectCaTexts(in["CaQEF"], "CaQEF", caTexts))
        return false;
    store->ImportCertificate(in["X509PEM"].asCString(), caTexts, toSystemStore);
    return true;
}

bool JsonApi::InstallRequest(const Json::Value& in) {
    const auto scope = TolvanePrivat::TraceScope(__FILE__, __LINE__, "InstallRequest");
    if (!CheckJsonInput(JsonMethodNamed("InstallRequest"), in))
        return false;
    const std::string providerName = in["ProviderName"].asString();
    IProvider* provider = ProviderManager::GetInstance()->GetProvider(String2QELStringW(providerName));
    if (!provider) {
        m_LastError = "ProcessJSON::InstallRequest: Failed to get provider [" + providerName + "]";
        return false;
    }
    if (in["PKCS10PEM"].asString().empty()) {
        m_LastError = "ProcessJSON::InstallRequest: PKCS10Pem is empty!";
        return false;
    }
    const Json::Value& reader = in["ReaderName"];
    provider->SetReaderName(reader.empty() ? qelstd::QELBasicString<wchar_t>() : String2QELStringW(reader.asString()));
    const std::unique_ptr<ICertStore> store = provider->GetUserCertStore();
    if (!store) {
        m_LastError = CertStoreError("InstallRequest", providerName);
        return false;
    }
    // The host wraps the PEM text in Base64 once more (it travels inside a
    // JSON string); the decoded text ends at its first zero byte.
    qelstd::QELBasicString<char> pem;
    Utils::Base64Decode(qelstd::QELBasicString<char>(in["PKCS10PEM"].asCString()), pem);
    store->ImportRequest(pem);
    return true;
}

}  // namespace TolvaneLib
