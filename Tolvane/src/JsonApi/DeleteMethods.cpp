// The methods "DeleteCerts" and "DeleteKeys": objects removed from the token
// of a provider, one after the other; a failure of one object does not stop
// the others. "DeleteOldCert" runs the old-certificate deletion with its
// windows.
#include <memory>
#include <string>
#include <typeinfo>

#include "JsonApi/MethodTable.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELLogging/Log.h"
#include "Tolvane/DeleteOldCert.h"
#include "Tolvane/GlobalOpts.h"
#include "Tolvane/ICertStore.h"
#include "Tolvane/IPrivateKey.h"
#include "Tolvane/IProvider.h"
#include "Tolvane/JsonApi.h"
#include "Tolvane/TolvaneException.h"
#include "framework/Trace.h"

namespace TolvaneLib {

using TolvanePrivat::CheckJsonInput;
using TolvanePrivat::JsonMethodNamed;
using TolvanePrivat::Log;

namespace {

constexpr unsigned long kTokenNotPresent = 0xE0;  // CKR_TOKEN_NOT_PRESENT
constexpr unsigned long kDeviceRemoved = 0x32;    // CKR_DEVICE_REMOVED

// The token refused to destroy this one object (C_DestroyObject answered an
// error, PKCS#11 v2.40 section 5.7): the next one may still go. A card that
// is gone, a login that failed and the other failures of the PKCS#11 layer
// are no refusal of one object and end the method.
bool RefusedByToken(const QELCertMgrc::Exceptions::CardError& e) {
    return typeid(e) == typeid(QELCertMgrc::Exceptions::CardError) && e.GetReturnValue() != kTokenNotPresent &&
           e.GetReturnValue() != kDeviceRemoved;
}

}  // namespace

bool JsonApi::DeleteCerts(const Json::Value& in, Json::Value&) {
    const auto scope = TolvanePrivat::TraceScope(__FILE__, __LINE__, "DeleteCerts");
    if (!CheckJsonInput(JsonMethodNamed("DeleteCerts"), in))
        return false;
    IProvider* provider = TolvanePrivat::ResolveJsonProvider("DeleteCerts", in);
    if (!provider)
        return false;
    const std::unique_ptr<ICertStore> store = provider->GetUserCertStore();
    if (!store) {
        m_LastError =
            "ProcessJSON::DeleteCerts: Failed to get CertStore for provider [" + in["ProviderName"].asString() + "]";
        return false;
    }
    for (const Json::Value& pem : in["X509PEM"]) {
        if (!CheckMemberType(pem, std::string(), Json::stringValue, "X509PEM"))
            return false;
        try {
            // A number or boolean passes the type check but is no text:
            // jsoncpp's logic error reaches the dispatcher, as does a text
            // that is no certificate.
            store->DeleteCertificate(pem.asCString());
        } catch (const TolvaneException& e) {
            // The PKI layer refused this one; the others are still tried.
            Log::Error() << e.ToString().c_str();
        } catch (const QELCertMgrc::Exceptions::CardError& e) {
            if (!RefusedByToken(e))
                throw;
            Log::Error() << e.ToString().c_str();
        }
    }
    return true;
}

bool JsonApi::DeleteKeys(const Json::Value& in, Json::Value&) {
    const auto scope = TolvanePrivat::TraceScope(__FILE__, __LINE__, "DeleteKeys");
    if (!CheckJsonInput(JsonMethodNamed("DeleteKeys"), in))
        return false;
    IProvider* provider = TolvanePrivat::ResolveJsonProvider("DeleteKeys", in);
    if (!provider)
        return false;
    const std::string providerName = in["ProviderName"].asString();
    for (const Json::Value& container : in["ContainerName"]) {
        if (!CheckMemberType(container, std::string(), Json::stringValue, "ContainerName"))
            return false;
        const std::string name = container.asString();
        const KeyPtr key = provider->GetKey(String2QELStringW(name));
        if (!key) {
            // Reported, not fatal: the host learns of it from the last error
            // while the result stays true.
            m_LastError = "ProcessJSON::DeleteKeys: Failed to get key for provider [" + providerName +
                          "] and container [" + name + "]";
            Log::Warning() << m_LastError;
            continue;
        }
        key->DeleteKey();
    }
    return true;
}

bool JsonApi::DeleteOldCert(const Json::Value& in, Json::Value& out) {
    const auto scope = TolvanePrivat::TraceScope(__FILE__, __LINE__, "DeleteOldCert");
    if (!CheckJsonInput(JsonMethodNamed("DeleteOldCert"), in))
        return false;
    // The provider is looked up by the deletion itself, on its own card.
    const qelstd::QELBasicString<wchar_t> providerName = String2QELStringW(in["ProviderName"].asString());
    const qelstd::QELBasicString<wchar_t> readerName =
        in["ReaderName"].empty() ? qelstd::QELBasicString<wchar_t>() : String2QELStringW(in["ReaderName"].asString());
    const int operation = in["Operation"].asInt();
    if (operation != QELDeleteOldCertLibNS::BeforeGeneration && operation != QELDeleteOldCertLibNS::BeforeImport) {
        m_LastError = "ProcessJSON::DeleteOldCert: Wrong operation!";
        return false;
    }
    const unsigned int profile = static_cast<unsigned int>(in["Profile"].asInt());
    if (!GlobalOpts::isValidProfile(profile)) {
        m_LastError = "ProcessJSON::DeleteOldCert: Wrong profile!";
        return false;
    }
    out["Deleted"] = QELDeleteOldCertLibNS::DeleteCert::Delete(
        profile, providerName, readerName, static_cast<QELDeleteOldCertLibNS::beforeDeleteOperations>(operation),
        qelstd::QELBasicString<char>(in["GUILanguage"].asString().c_str()), nullptr, false);
    return true;
}

}  // namespace TolvaneLib
