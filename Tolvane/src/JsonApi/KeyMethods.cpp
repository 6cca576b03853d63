// The key generation method "CreateKey".
#include <string>

#include "JsonApi/MethodTable.h"
#include "Tolvane/IPrivateKey.h"
#include "Tolvane/IProvider.h"
#include "Tolvane/JsonApi.h"
#include "framework/Trace.h"

namespace TolvaneLib {

using TolvanePrivat::CheckJsonInput;
using TolvanePrivat::CheckJsonMember;
using TolvanePrivat::JsonMethodNamed;

// The comparison is exact: "rsa" in lower case gives Unknown, which CreateKey reports as a wrong
// algorithm.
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
    // The method table requires this member, so it is present here; a flag of 0 also passes, since
    // jsoncpp does not count a number as empty.
    const unsigned int flags = in["KeyGenFlag"].asUInt();
    KeyPtr key;
    switch (GetKeyGenAlg(algorithm)) {
    case IPrivateKey::RSA:
        // Which size member is required depends on the algorithm, so the method table merely
        // allows both names and the check is made here. An ECC request without "RSAKeyLength" is
        // therefore valid, while an RSA request without it ends with a missing-member error before
        // the provider is asked for a key.
        if (!CheckJsonMember(in, {"RSAKeyLength", Json::uintValue, true}))
            return false;
        key = provider->GenerateKeyRSA(static_cast<int>(in["RSAKeyLength"].asUInt()), container, flags, nullptr);
        break;
    case IPrivateKey::ECC: {
        if (!CheckJsonMember(in, {"ECCCurveOID", Json::stringValue, true}))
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
    // The key object serves just as the sign of success and is released on return; the host gets
    // no output from it.
    if (!key) {
        m_LastError = "ProcessJSON::CreateKey: Failed to generate key";
        return false;
    }
    return true;
}

}  // namespace TolvaneLib
