#pragma once
// TolvaneLib::JsonApi: the JSON command interface behind
// Tolvane_ProcessJSON. A request is one object {"Method": name, "IN":
// {...}}; the method's output members are written into one response object
// (compact JSON). Everything is static; the only state is the last error.
//
// Error texts: "ProcessJSON: ..." for envelope and member-check failures,
// "ProcessJSON::<method>: ..." for a method's own handled failures and
// "JsonApi::<method>: <text>" for an exception. The last error is replaced
// by the next error, survives successful requests and is emptied only by
// the "SetProperty" property "Reset".
//
// Output texts are in the configured code page (GlobalOpts::m_codePage,
// default "CP1250"). With the code page "UTF-8" the writer escapes every
// non-ASCII character as \uXXXX; with any other code page the text's bytes
// are written as they are, so that single-byte code pages reach the host
// unaltered.
#include <map>
#include <string>
#include <vector>

#include <json/value.h>

#include "Tolvane/TolvaneExport.h"
#include "qelstd/QELString.h"

namespace TolvaneLib {

class IProvider;
class RequestPkcs10;

class TOLVANE_EXPORT JsonApi {
public:
    // Processes one request (null counts as an empty text). *response
    // receives a heap copy of the response text whenever a method ran to its
    // end, whatever its result, and is left untouched otherwise. True only
    // when the method succeeded. Requests of several threads run one after
    // the other (the entry points' request lock).
    static bool ProcessJSON(const char* request, char** response);

    // The member check: false, with "ProcessJSON: Unsupported member [name]"
    // (+ " inside [parent]") as last error, for the first member in byte
    // order of the names that `allowed` lacks. A null value has no members;
    // any other value that is no object throws Json::LogicError.
    static bool CheckMembers(const Json::Value& value, const std::vector<std::string>& allowed,
                             const std::string& parent);
    // The type check of one member's value: true when it converts to `type`
    // (absent and null values always do), else false with "ProcessJSON:
    // Unexpected type [actual] of member [name] inside [parent], expected
    // type [type]" (name and parent parts only when not empty).
    static bool CheckMemberType(const Json::Value& value, const std::string& name, Json::ValueType type,
                                const std::string& parent);

    // *out receives a heap copy of the last error, or null when it is empty;
    // copied under the request lock, never while a request writes it.
    static void GetLastError(char** out);

    // "null", "int", "uint", "real", "string", "boolean", "array", "object"
    // for the JSON library's value types 0 to 7; "unknown" otherwise.
    static std::string ValueType2String(Json::ValueType type);
    // UTF-8 input text as wide text (empty when it is no UTF-8).
    static qelstd::QELBasicString<wchar_t> String2QELStringW(const std::string& text);

    // The library and property methods. Each checks its own input.
    // "Initialize": {"GuiOpts": uint}; true when Tolvane_Initialize gives 0.
    static bool Initialize(const Json::Value& in);
    // "Uninitialize": the input is not examined; true when
    // Tolvane_Uninitialize gives 0.
    static bool Uninitialize();
    // "GetProperty": {"Property": "Error" | "GUILanguage" | "Version" |
    // "CodePage" | "CardloftVersion"}; without "Property" the members
    // "Error", "GUILanguage" and "Version".
    static bool GetProperty(const Json::Value& in, Json::Value& out);
    // "SetProperty": "Reset", "Error", "GUILanguage", "CodePage", "Profile",
    // "Silent", applied in that order once every member passed its type
    // check; a rejected language sets the output member "Error".
    static bool SetProperty(const Json::Value& in, Json::Value& out);
    // The version text of Tolvane_GetVersionString.
    static std::string GetVersion();

    // "CreateRequest": a PKCS#10 request for the key of a container, signed
    // with that key, as "PKCS10PEM" (PEM, 76-character lines, ending in a
    // line feed). False for a failed check, a missing provider or key (last
    // error set); exceptions of the provider, the key and the request object
    // leave the method.
    static bool CreateRequest(const Json::Value& in, Json::Value& out);
    // Adds every entry of a name-entry list ([{"OID", "Data", "DataType"}
    // ...]) to the request in array order: as subject entries, or with
    // `asDirectoryName` as entries of the one directory-name alternative
    // name (then `critical` is that extension's flag). Messages quote
    // `parentPath`. False at the first entry that fails a check; entries
    // added before stay in the request.
    static bool ProcessName(const Json::Value& names, const std::string& parentPath, RequestPkcs10& request,
                            bool asDirectoryName, bool critical);

    // Provider and card discovery. "GetProviders" and
    // "GetPresentCardProviders" take the filter {"ProviderType": [int],
    // "SignatureAlgorithmOID": [string]} and answer {"Provider": [entries]};
    // "GetProviders" leaves on each PKCS#11 provider the card it bound to ask
    // about algorithms, "GetPresentCardProviders" releases every card it bound.
    static bool GetProviders(const Json::Value& in, Json::Value& out);
    // {"Provider": name} -> {"Version": "major.minor"}.
    static bool GetProviderVersion(const Json::Value& in, Json::Value& out);
    static bool GetPresentCardProviders(const Json::Value& in, Json::Value& out);
    // {"ProviderName", "ReaderName"} -> the provider's present card (the card
    // choice when there are several); {} when it has none. Binds nothing.
    static bool GetPresentCard(const Json::Value& in, Json::Value& out);
    // The filter lists from the two arrays (absent: empty). A wrong element
    // ends the collection (the type message stays as last error): false,
    // with what was collected before it.
    static bool PrepareProviderTypesAndAlgOIDs(const Json::Value& types, const Json::Value& oids,
                                               std::vector<int>& typeList, std::vector<std::string>& oidList);
    // Both lists empty, or the provider's kind listed (or no kinds) and every
    // OID supported by it.
    static bool IsProviderTypeAndAlgorithmSupported(const std::vector<int>& typeList,
                                                    const std::vector<std::string>& oidList, IProvider* provider);

    // "CreateKey": a new RSA or EC key pair in a named container of the
    // provider's card (the provider's generation, which frees room on a full
    // card). No output members.
    static bool CreateKey(const Json::Value& in);
    // "RSA" 1, "ECC" 2 (exact text), anything else 0
    // (IPrivateKey::KeyGenerateAlgorithms).
    static int GetKeyGenAlg(const std::string& algorithm);

    // "InstallCert": the PEM certificate into the user store of the named
    // provider (beside its key, else as a partner certificate), with the CA
    // texts of "CaCMF" then "CaQEF" for a missing issuer. Without a provider
    // the system store is asked, which this platform lacks. No output.
    static bool InstallCert(const Json::Value& in);
    // "InstallRequest": the request in "PKCS10PEM" (PEM text, Base64-encoded
    // once more) stored at the key whose public key it carries. No output.
    static bool InstallRequest(const Json::Value& in);
    // "CreateSign": CMS SignedData with the content attached over "Data"
    // (Base64-decoded when "Base64" is true), signed with the key of the
    // certificate "X509PEM" that the provider's store holds; written as
    // "CmsSignature" in Base64 lines of 76 characters joined by line feeds.
    // False for a failed check, a missing provider, store, certificate or
    // key (last error set); certificate, decoding, key and signing errors
    // leave the method as exceptions.
    static bool CreateSign(const Json::Value& in, Json::Value& out);

    // "GetCertVal": {"X509PEM", "Property": [names], "ProviderName",
    // "ReaderName"} -> one member per requested name (see SetCertProperties),
    // from the parsed certificate; the key-information names only when the
    // provider's store holds the certificate and knows its key. False at the
    // first unknown name (the members before it stay written).
    static bool GetCertVal(const Json::Value& in, Json::Value& out);
    // The 33 property names of "GetCertVal" with their numbers (inserted or
    // overwritten); names are compared exactly.
    static void SetCertProperties(std::map<std::string, short>& properties);
    // "GetCert": the Index-th certificate valid now of the provider's store
    // (optionally only those issued by one of "CaX509PEM") as "X509PEM",
    // with "IdString" and "Property" on request. An index past the end is
    // success with nothing written.
    static bool GetCert(const Json::Value& in, Json::Value& out);
    // "GetContainer": the Index-th container name as "ContainerName";
    // nothing past the end.
    static bool GetContainer(const Json::Value& in, Json::Value& out);
    // "GetPubKeyHashContainer": per key of the container (both kinds
    // without "KeySpec") {"Hash", "X509PEM", "Property"} in "Hashes".
    static bool GetPubKeyHashContainer(const Json::Value& in, Json::Value& out);

    // "DeleteCerts": each PEM of "X509PEM" deleted from the provider's
    // store in order; one the store lacks is skipped, one the token refuses
    // is logged and skipped. No output.
    static bool DeleteCerts(const Json::Value& in, Json::Value& out);
    // "DeleteKeys": the key of each container of "ContainerName" deleted
    // (SignDecrypt, else Sign). A container without a key leaves its name in
    // the last error and is skipped; the result stays true. No output.
    static bool DeleteKeys(const Json::Value& in, Json::Value& out);
    // "DeleteOldCert": the old-certificate deletion (automatic window, then
    // the choice window) for "Profile" and "Operation" (1 before key
    // generation, 2 before an import) in "GUILanguage"; "Deleted" is the
    // number of objects deleted, -1 for profile 0. The operation is checked
    // before the profile; the deletion's own failures leave as exceptions.
    static bool DeleteOldCert(const Json::Value& in, Json::Value& out);

    // The last error (narrow text); see above.
    static std::string m_LastError;
};

}  // namespace TolvaneLib
