// requires: TolvaneLib tolvane_testing
// "GetCertVal" through Tolvane_ProcessJSON with a fuzzed certificate and
// fuzzed names. The input is the certificate, a zero byte, then property
// names one per line; the first byte chooses how the certificate travels:
// even, its bytes are DER put into PEM armour (so that the certificate
// parser is reached); odd, they are the "X509PEM" text as they are. Without
// a zero byte every name of the table is asked. No provider is named.
// Checked on every input:
// - the result is 0 or 1; with 0 the response parses as an object;
// - a response holds only members named in the request (and
//   "SIGNATURE_ALG_HASH_OID");
// - every last error begins with "ProcessJSON" or "JsonApi::".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include <openssl/evp.h>

#include <json/json.h>

#include "QELCrypt2/QELCrypt2.h"
#include "Tolvane/JsonApi.h"
#include "Tolvane/Tolvane.h"
#include "json_fuzz.h"

namespace {

std::string Armoured(const std::string& der) {
    std::string base64(4 * ((der.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&base64[0]),
                                  reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()));
    base64.resize(static_cast<size_t>(n));
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    for (size_t at = 0; at < base64.size(); at += 64)
        pem += base64.substr(at, 64) + "\n";
    return pem + "-----END CERTIFICATE-----\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = [] {
        Tolvane_UnInitializeLogging();
        Tolvane_SetCodePage("UTF-8");
        return QELCrypt2_Initialize(0);
    }();
    if (!started)
        std::abort();
    if (size < 1)
        return 0;
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t zero = input.find('\0');
    const std::string certificate = input.substr(0, zero);
    Json::Value in(Json::objectValue);
    in["X509PEM"] = data[0] % 2 == 0 ? Armoured(certificate) : certificate;
    Json::Value& names = in["Property"] = Json::Value(Json::arrayValue);
    if (zero == std::string::npos) {
        std::map<std::string, short> table;
        TolvaneLib::JsonApi::SetCertProperties(table);
        for (const auto& entry : table)
            names.append(entry.first);
    } else {
        const std::string list = input.substr(zero + 1);
        for (size_t start = 0; start <= list.size();) {
            size_t end = list.find('\n', start);
            if (end == std::string::npos)
                end = list.size();
            names.append(list.substr(start, end - start));
            start = end + 1;
        }
    }
    std::set<std::string> asked;
    for (const Json::Value& name : names)
        asked.insert(name.asString());
    asked.insert("SIGNATURE_ALG_HASH_OID");

    Json::Value request(Json::objectValue);
    request["Method"] = "GetCertVal";
    request["IN"] = in;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    Json::Value out;
    json_fuzz::CheckedCall(Json::writeString(writer, request), &out);
    for (const std::string& member : out.getMemberNames())
        if (!asked.count(member))
            std::abort();
    return 0;
}
