// The key generation method "CreateKey".
#include <string>

#include "JsonApi/MethodTable.h"
#include "Tolvane/IPrivateKey.h"
#include "Tolvane/IProvider.h"
#include "Tolvane/JsonApi.h"
#include "framework/Trace.h"

namespace TolvaneLib {

using TolvanePrivat::CheckJsonInput;
using TolvanePrivat::JsonMethodNamed;
using TolvanePrivat::SetJsonError;

namespace {

// Type and presence check of a member that only one algorithm needs.
bool RequiredMember(const Json::Value& in, const char* name, Json::ValueType type) {
    const Json::Value& value = in[name];
    if (!JsonApi::CheckMemberType(value, name, type, std::string()))
        return false;
    if (value.empty()) {
        SetJsonError(std::string("ProcessJSON: Missing member [") + name + "]");
        return false;
    }
    return true;
}

}  // namespace

int JsonApi::GetKeyGenAlg(const std::string& algorithm) {
    if (algorithm == "RSA")
        return IPrivateKey::RSA;
    if (algorithm == "ECC")
        return IPrivateKey::ECC;
    return IPrivateKey::Unknown;
}

bool JsonApi::CreateKey(const Json::Value& in) {
    const auto scope = TolvanePrivat::TraceScope(__FILE__, __LINE__, "CreateKey");
    if (!CheckJsonInput(JsonMethodNamed("CreateKey"), in))
        return false;
    IProvider* provider = TolvanePrivat::ResolveJsonProvider("CreateKey", in);
    if (!provider)
        return false;
    const std::string algorithm = in["KeyGenAlgorithm"].asString();
    const qelstd::QELBasicString<wchar_t> container = String2QELStringW(in["ContainerName"].asString());
    const unsigned int flags = in["KeyGenFlag"].asUInt();
    KeyPtr key;
    switch (GetKeyGenAlg(algorithm)) {
    case IPrivateKey::RSA:
        if (!RequiredMember(in, "RSAKeyLength", Json::uintValue))
            return false;
        key = provider->GenerateKeyRSA(static_cast<int>(in["RSAKeyLength"].asUInt()), container, flags, nullptr);
        break;
    case IPrivateKey::ECC: {
        if (!RequiredMember(in, "ECCCurveOID", Json::stringValue))
            return false;
        // A number passes the type check but is no text: jsoncpp's logic
        // error reaches the dispatcher.
        const char* curve = in["ECCCurveOID"].asCString();
        key = provider->GenerateKeyECC(qelstd::QELBasicString<char>(curve ? curve : ""), container, flags, nullptr);
        break;
    }
    default:
        m_LastError = "ProcessJSON::CreateKey: Wrong algorithm [" + algorithm + "]";
        return false;
    }
    if (!key) {
        m_LastError = "ProcessJSON::CreateKey: Failed to generate key";
        return false;
    }
    return true;
}

}  // namespace TolvaneLib
