// The method "CreateSign": CMS SignedData over the host's data with the key
// of a certificate that the provider's store holds.
#include <memory>
#include <string>

#include "Certificate/ParsedCertificates.h"
#include "JsonApi/MethodTable.h"
#include "QELCrypt2/X509Certificate.h"
#include "Tolvane/ICertStore.h"
#include "Tolvane/ICertificate.h"
#include "Tolvane/IPrivateKey.h"
#include "Tolvane/IProvider.h"
#include "Tolvane/JsonApi.h"
#include "Tolvane/Utils.h"
#include "framework/Trace.h"

namespace TolvaneLib {

namespace {

qelstd::QELArray<unsigned char> DataToSign(const Json::Value& in) {
    const std::string text = in["Data"].asString();
    if (!in["Base64"].asBool())
        return qelstd::QELArray<unsigned char>(
            qelstd::QELVector<unsigned char>(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
    qelstd::QELArray<unsigned char> data;
    Utils::Base64Decode(text.c_str(), data);
    return data;
}

}  // namespace

bool JsonApi::CreateSign(const Json::Value& in, Json::Value& out) {
    const auto scope = TolvanePrivat::TraceScope(__FILE__, __LINE__, "CreateSign");
    if (!TolvanePrivat::CheckJsonInput(TolvanePrivat::JsonMethodNamed("CreateSign"), in))
        return false;
    // The certificate keeps the card key attached after signing, and that
    // refers to `key`: the key is declared first so that it is released last.
    std::unique_ptr<IPrivateKey> key;
    // A number passes the type check but is no text: jsoncpp's logic error
    // reaches the dispatcher.
    QELCrypt2Lib::X509Certificate certificate =
        TolvanePrivat::ParsedCertificateCache().FromPem(in["X509PEM"].asCString());

    IProvider* provider = TolvanePrivat::ResolveJsonProvider("CreateSign", in);
    if (!provider)
        return false;
    const std::string providerName = in["ProviderName"].asString();
    const std::unique_ptr<ICertStore> store = provider->GetUserCertStore();
    if (!store) {
        m_LastError = "ProcessJSON::CreateSign: Failed to get CertStore for provider [" + providerName + "]";
        return false;
    }
    const std::unique_ptr<ICertificate> stored = store->FindCertificate(certificate);
    if (!stored) {
        m_LastError =
            "ProcessJSON::CreateSign: Failed to find certificate in CertStore for provider [" + providerName + "]";
        return false;
    }
    key = stored->GetPrivateKey();
    if (!key) {
        m_LastError = "ProcessJSON::CreateSign: Failed to get PrivateKey for Certificate";
        return false;
    }
    const qelstd::QELArray<unsigned char> data = DataToSign(in);
    const Json::Value& padding = in["Padding"];
    // Read as a signed number: above 2147483647 the JSON library throws.
    const int paddingMode = padding.isNull() ? -1 : padding.asInt();
    const qelstd::QELArray<unsigned char> signature = key->CmsSign(certificate, data, paddingMode);
    qelstd::QELBasicString<char> encoded;
    Utils::Base64Encode(signature, encoded, Utils::lbtLF);
    out["CmsSignature"] = std::string(encoded.c_str(), encoded.size());
    return true;
}

}  // namespace TolvaneLib
