// The method "CreateRequest": provider, reader and key of the input, the
// subject from a name-entry list, the "Attributes" object, then the request
// signed with the key and written as PEM.
#include <string>
#include <vector>

#include "JsonApi/MethodTable.h"
#include "JsonApi/RequestReading.h"
#include "Tolvane/IPrivateKey.h"
#include "Tolvane/IProvider.h"
#include "Tolvane/JsonApi.h"
#include "Tolvane/RequestPkcs10.h"
#include "Tolvane/Utils.h"
#include "framework/Trace.h"

namespace TolvanePrivat {

bool CheckRequiredMember(const Json::Value& value, const std::string& name, Json::ValueType type,
                         const std::string& parent) {
    if (!TolvaneLib::JsonApi::CheckMemberType(value, name, type, parent))
        return false;
    if (!value.empty())
        return true;
    std::string message = "ProcessJSON: Missing member [" + name + "]";
    if (!parent.empty())
        message += " inside [" + parent + "]";
    SetJsonError(message);
    return false;
}

}  // namespace TolvanePrivat

namespace TolvaneLib {

using TolvanePrivat::CheckRequiredMember;
using TolvanePrivat::SetJsonError;

namespace {

// RFC 7468 section 2: the textual encoding with its label, Base64 lines of
// 76 characters (section 3 allows any length up to 76), ending in a line feed.
std::string RequestPem(const qelstd::QELArray<unsigned char>& der) {
    qelstd::QELBasicString<char> body;
    Utils::Base64Encode(der, body, Utils::lbtLF);
    return "-----BEGIN CERTIFICATE REQUEST-----\n" + body + "\n-----END CERTIFICATE REQUEST-----\n";
}

}  // namespace

bool JsonApi::CreateRequest(const Json::Value& in, Json::Value& out) {
    const auto scope = TolvanePrivat::TraceScope(__FILE__, __LINE__, "CreateRequest");
    if (!TolvanePrivat::CheckJsonInput(TolvanePrivat::JsonMethodNamed("CreateRequest"), in))
        return false;

    IProvider* provider = TolvanePrivat::ResolveJsonProvider("CreateRequest", in);
    if (!provider)
        return false;
    const std::string providerName = in["ProviderName"].asString();

    const std::string containerName = in["ContainerName"].asString();
    const KeyFlags keySpec = static_cast<KeyFlags>(in["KeySpec"].asUInt());
    const KeyPtr key = provider->GetKey(String2QELStringW(containerName), keySpec);
    if (!key) {
        m_LastError = "ProcessJSON::CreateRequest: Failed to get key for provider [" + providerName +
                      "] and container [" + containerName + "]";
        return false;
    }

    RequestPkcs10 request;
    if (!ProcessName(in["Subject"], "Subject", request, false, false))
        return false;
    const Json::Value& attributes = in["Attributes"];
    if (!attributes.empty() && !TolvanePrivat::ReadRequestAttributes(attributes, *key, request))
        return false;
    const Json::Value& padding = in["Padding"];
    // Read as a signed number: above 2147483647 the JSON library throws.
    const int paddingMode = padding.isNull() ? -1 : padding.asInt();
    qelstd::QELBasicString<char> subjectKeyId;
    const qelstd::QELArray<unsigned char> der =
        request.Create(key, in["SignatureAlgorithmOID"].asCString(), subjectKeyId, paddingMode);
    out["PKCS10PEM"] = RequestPem(der);
    return true;
}

bool JsonApi::ProcessName(const Json::Value& names, const std::string& parentPath, RequestPkcs10& request,
                          bool asDirectoryName, bool critical) {
    static const std::vector<std::string> kEntryMembers = {"OID", "Data", "DataType"};
    for (const Json::Value& entry : names) {
        if (!CheckMemberType(entry, std::string(), Json::objectValue, parentPath) ||
            !CheckMembers(entry, kEntryMembers, parentPath) ||
            !CheckRequiredMember(entry["OID"], "OID", Json::stringValue, parentPath) ||
            !CheckRequiredMember(entry["Data"], "Data", Json::stringValue, parentPath) ||
            !CheckRequiredMember(entry["DataType"], "DataType", Json::intValue, parentPath))
            return false;
        // UTF-8 goes to the request builder as it is: OpenSSL refuses a
        // value that is no UTF-8 where a conversion would silently empty it.
        const char* oid = entry["OID"].asCString();
        const char* data = entry["Data"].asCString();
        const int dataType = entry["DataType"].asInt();
        if (asDirectoryName)
            request.AddSubjectAlternativeName_DirectoryName(oid, data, dataType, critical);
        else
            request.AddSubjectAttribute(oid, data, dataType);
    }
    return true;
}

}  // namespace TolvaneLib
