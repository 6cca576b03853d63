// The walks of "GetCert", "GetContainer" and "GetPubKeyHashContainer": one
// item per request at the host's index; an index past the end is success
// with nothing written, which ends the host's walk.
#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "JsonApi/MethodTable.h"
#include "QELCrypt2/X509Certificate.h"
#include "QELLogging/Log.h"
#include "Tolvane/CertificatesTools.h"
#include "Tolvane/ICertStore.h"
#include "Tolvane/ICertificate.h"
#include "Tolvane/IPrivateKey.h"
#include "Tolvane/IProvider.h"
#include "Tolvane/JsonApi.h"
#include "Tolvane/TolvaneException.h"
#include "Tolvane/Utils.h"
#include "framework/Trace.h"

namespace TolvaneLib {

using TolvanePrivat::CheckJsonInput;
using TolvanePrivat::JsonMethodNamed;
using TolvanePrivat::Log;

namespace {

// Copies by the stored length instead of stopping at the first zero byte, so the result has
// exactly size() characters.
std::string Text(const qelstd::QELBasicString<char>& text) {
    return std::string(text.c_str(), text.size());
}

// The request of the internal "GetCertVal" for one certificate.
Json::Value PropertyRequest(const Json::Value& in, const std::string& pem) {
    // GetCertVal resolves the provider and looks the certificate up again from this request alone,
    // so whatever it needs has to be copied here. Reading an absent member of a const Json::Value
    // gives null, so a missing ReaderName is passed on as null.
    Json::Value request(Json::objectValue);
    request["X509PEM"] = pem;
    request["Property"] = in["Property"];
    request["ReaderName"] = in["ReaderName"];
    // Left out when not given, because GetCertVal takes a missing name as the choice of the system
    // store. Json::Value::empty() is true for null and for an empty array or object but not for an
    // empty string, so "" still counts as a name.
    if (!in["ProviderName"].empty())
        request["ProviderName"] = in["ProviderName"].asString();
    return request;
}

}  // namespace

// Builds the list and picks one entry on each call. Nothing is kept here between requests, so an
// index means a place in the list as it stands now, and a store that changes during the walk can
// shift the items.
bool JsonApi::GetCert(const Json::Value& in, Json::Value& out) {
    const auto scope = TolvanePrivat::TraceScope(__FILE__, __LINE__, "GetCert");
    if (!CheckJsonInput(JsonMethodNamed("GetCert"), in))
        return false;
    const unsigned index = in["Index"].asUInt();
    const bool named = !in["ProviderName"].empty();
    std::unique_ptr<ICertStore> store;
    if (named) {
        IProvider* provider = TolvanePrivat::ResolveJsonProvider("GetCert", in);
        if (!provider)
            return false;
        store = provider->GetUserCertStore();
    } else {
        store = ICertStore::GetUserSystemStore(true);
    }
    if (!store) {
        m_LastError = "ProcessJSON::GetCert: Failed to get CertStore for provider [" +
                      (named ? in["ProviderName"].asString() : std::string()) + "]";
        return false;
    }

    TextList issuers;
    // An absent CaX509PEM gives no iterations, so issuers stays empty and the enumeration without
    // an issuer filter is chosen below.
    for (const Json::Value& issuer : in["CaX509PEM"]) {
        if (!CheckMemberType(issuer, std::string(), Json::stringValue, "CaX509PEM"))
            return false;
        // A number or boolean passes the type check but is no text: jsoncpp's
        // logic error reaches the dispatcher.
        issuers.Add(qelstd::QELBasicString<char>(issuer.asCString()));
    }
    const CertList certificates = issuers.empty() ? store->EnumerateValidCerts() : store->EnumerateValidCerts(issuers);
    const size_t count = certificates.size();
    Log::Debug() << "Found " << count << " certificates.";
    // With 3 certificates the indexes 0 to 2 are answered; index 3, or index 0 in an empty store,
    // returns true with out untouched.
    if (index >= count) {
        Log::Debug() << "No certificates (cert count=" << count << ") or index (" << index << ") out of bounds.";
        return true;
    }
    Log::Debug() << "Getting index " << index << " from cert count " << count << ".";
    // Borrowed from the list, so it must not be used after certificates goes out of scope.
    ICertificate* certificate = certificates[index].get();
    if (!certificate) {
        m_LastError = "ProcessJSON::GetCert: Failed to get certificate with index [" + std::to_string(index) + "]";
        return false;
    }
    const std::string pem = Text(certificate->GetParsedCertificate().ExportPEM());
    out["X509PEM"] = pem;

    if (!in["IdString"].empty() && in["IdString"].asBool()) {
        Log::Debug() << "Adding 'IdString' property.";
        out["IdString"] = Utils::EncodeToCodePage(Text(certificate->GetIdString()), nullptr);
    }
    if (!in["Property"].empty()) {
        Json::Value properties;
        // The values go into an object of their own, so their names cannot collide with the
        // members of this answer. On failure the message set by GetCertVal is replaced by the one
        // below, and out already holds X509PEM.
        if (!GetCertVal(PropertyRequest(in, pem), properties)) {
            m_LastError = "ProcessJSON::GetCert: Failed to get properties";
            return false;
        }
        out["Property"] = properties;
    }
    return true;
}

bool JsonApi::GetContainer(const Json::Value& in, Json::Value& out) {
    const auto scope = TolvanePrivat::TraceScope(__FILE__, __LINE__, "GetContainer");
    if (!CheckJsonInput(JsonMethodNamed("GetContainer"), in))
        return false;
    const unsigned index = in["Index"].asUInt();
    IProvider* provider = TolvanePrivat::ResolveJsonProvider("GetContainer", in);
    if (!provider)
        return false;
    const std::vector<qelstd::QELBasicString<wchar_t>> names = provider->EnumerateContainers();
    Log::Debug() << "Found " << names.size() << " containers.";
    // Two containers answer the indexes 0 and 1; index 2 leaves ContainerName unset.
    if (index < names.size()) {
        Log::Debug() << "Returning container by index " << index << ", container name: " << names[index].c_str();
        out["ContainerName"] = Utils::EncodeToCodePage(names[index]);
    }
    return true;
}

// Reads no index: one call answers with all the selected keys of one container, as the array
// "Hashes".
bool JsonApi::GetPubKeyHashContainer(const Json::Value& in, Json::Value& out) {
    const auto scope = TolvanePrivat::TraceScope(__FILE__, __LINE__, "GetPubKeyHashContainer");
    if (!CheckJsonInput(JsonMethodNamed("GetPubKeyHashContainer"), in))
        return false;
    IProvider* provider = TolvanePrivat::ResolveJsonProvider("GetPubKeyHashContainer", in);
    if (!provider)
        return false;
    const std::string providerName = in["ProviderName"].asString();
    const std::string containerName = in["ContainerName"].asString();
    const qelstd::QELBasicString<wchar_t> container = String2QELStringW(containerName);
    const Json::Value& keySpec = in["KeySpec"];
    // An absent KeySpec and an explicit 0 mean the same: every key that GetKeys returns for the
    // container.
    const unsigned spec = keySpec.empty() ? 0u : keySpec.asUInt();
    KeyList keys;
    if (spec == 0) {
        keys = provider->GetKeys(container);
    } else {
        KeyPtr key = provider->GetKey(container, static_cast<KeyFlags>(spec));
        // A key asked for by its spec must exist, so its absence is an error, while an empty list
        // from GetKeys above still ends in success.
        if (!key) {
            m_LastError = "ProcessJSON::GetPubKeyHashContainer: Failed to get key for provider [" + providerName +
                          "] and container [" + containerName + "]";
            return false;
        }
        keys.Add(key);
    }

    // The "Hashes" array comes into being with the first append, so without keys the member is
    // missing, not empty.
    for (const KeyPtr& key : keys) {
        Json::Value entry(Json::objectValue);
        const qelstd::QELArray<unsigned char> hash = key->GetPublicKeyHash();
        std::string hex = Utils::Bin2HexStr(hash.GetData(), hash.GetSize(), 1, nullptr);
        // The lambda takes unsigned char because std::toupper is undefined for negative values
        // other than EOF.
        std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::toupper(c); });
        entry["Hash"] = hex;
        std::string pem;
        try {
            // The certificate is optional: an empty result or an exception leaves pem empty, and
            // the key is still reported by its hash with X509PEM as "".
            const qelstd::QELArray<unsigned char> der = key->GetCorrespondingCert();
            if (der.GetSize() > 0)
                pem = Text(QELCrypt2Lib::X509Certificate(der.GetData(), static_cast<long>(der.GetSize())).ExportPEM());
        } catch (const qelstd::QELException&) {
            Log::Debug() << "No cert found for key: " << containerName;
        } catch (const std::exception&) {
            Log::Debug() << "No cert found for key: " << containerName;
        }
        entry["X509PEM"] = pem;
        // GetCertVal works from the PEM text, so a key without a certificate gets no "Property"
        // member even when the host asked for one.
        if (!in["Property"].empty() && !pem.empty()) {
            Json::Value properties;
            if (!GetCertVal(PropertyRequest(in, pem), properties)) {
                m_LastError = "ProcessJSON::GetPubKeyHashContainer: Failed to get properties";
                return false;
            }
            entry["Property"] = properties;
        }
        out["Hashes"].append(entry);
    }
    return true;
}

}  // namespace TolvaneLib
