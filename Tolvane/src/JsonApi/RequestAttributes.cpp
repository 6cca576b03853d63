// The "Attributes" object of "CreateRequest": the document-hashes entries,
// the key's card-information and eOP key-origin attributes, and the
// requested extensions (RFC 2985 section 5.4.2 extensionRequest): basic
// constraints, key usage, extended key usage and subject alternative names
// (RFC 5280 sections 4.2.1.9, 4.2.1.3, 4.2.1.12, 4.2.1.6).
#include <string>
#include <vector>

#include "JsonApi/MethodTable.h"
#include "JsonApi/RequestReading.h"
#include "Tolvane/IPrivateKey.h"
#include "Tolvane/JsonApi.h"
#include "Tolvane/RequestPkcs10.h"
#include "Tolvane/Utils.h"

namespace TolvanePrivat {

using TolvaneLib::JsonApi;
using TolvaneLib::RequestPkcs10;

namespace {

// Turns the caller's attributes object into calls on a RequestPkcs10. ReadRequestAttributes is the
// entry: it checks the top level, adds document hashes, card information and key origin in that
// order, and then passes the extensions down to one reader per kind. Values are checked before
// they are handed on, and the first false ends the whole chain. Nothing is rolled back, so after a
// failure the request object may already hold part of the attributes.
const std::string kAttributes = "Attributes";
const std::string kHashes = "QELDocumentHashes";
// These paths are the parent text in error messages, with a colon between levels. The later ones
// are built from this one, so it must stay above them: constants in one source file are
// initialised in order of declaration.
const std::string kExtensions = "Attributes:RequestedExtensions";
const std::string kBasicConstraints = kExtensions + ":BasicConstraints";
const std::string kKeyUsage = kExtensions + ":KeyUsage";
const std::string kKeyUseVals = kKeyUsage + ":KeyUseVals";
const std::string kExtendedKeyUsage = kExtensions + ":ExtendedKeyUsage";
const std::string kExtendedKeyUsageOid = kExtendedKeyUsage + ":OID";
const std::string kAltName = kExtensions + ":SubjectAlternativeName";
const std::string kGeneralName = kAltName + ":GeneralName";

// GeneralName choices (RFC 5280 section 4.2.1.6) that take other members
// than a "Data" string.
constexpr int kOtherName = 0;
constexpr int kDirectoryName = 4;

// A type check without a demand for presence; callers test isNull or empty afterwards to see
// whether the member was given. It shares its signature with Required so that both fit into one ||
// chain, which stops at the first failure and keeps that message.
bool Optional(const Json::Value& value, const char* name, Json::ValueType type, const std::string& parent) {
    return JsonApi::CheckMemberType(value, name, type, parent);
}

bool Required(const Json::Value& value, const char* name, Json::ValueType type, const std::string& parent) {
    return CheckRequiredMember(value, name, type, parent);
}

// Each entry is checked and added before the next is looked at, so a bad third entry leaves the
// first two in the request.
bool ReadDocumentHashes(const Json::Value& hashes, RequestPkcs10& request) {
    static const std::vector<std::string> kAllowed = {"HashAlgorithm", "HashValue", "DocInfo"};
    for (const Json::Value& entry : hashes) {
        // The object check must come first: looking up a member by name in a string or number
        // makes jsoncpp throw instead of giving the type message.
        if (!JsonApi::CheckMemberType(entry, std::string(), Json::objectValue, kHashes) ||
            !JsonApi::CheckMembers(entry, kAllowed, kHashes) ||
            !Required(entry["HashAlgorithm"], "HashAlgorithm", Json::stringValue, kHashes) ||
            !Required(entry["HashValue"], "HashValue", Json::stringValue, kHashes) ||
            !Optional(entry["DocInfo"], "DocInfo", Json::stringValue, kHashes))
            return false;
        qelstd::QELArray<unsigned char> hash;
        // The presence check above matters here, as asCString throws on a null value.
        TolvaneLib::Utils::Base64Decode(entry["HashValue"].asCString(), hash);
        const Json::Value& info = entry["DocInfo"];
        request.AddQELDocumentHash(entry["HashAlgorithm"].asString(), hash,
                                   info.isNull() ? std::string() : info.asString());
    }
    return true;
}

bool ReadBasicConstraints(const Json::Value& value, RequestPkcs10& request) {
    static const std::vector<std::string> kAllowed = {"Critical", "CA", "PathLen"};
    if (!JsonApi::CheckMembers(value, kAllowed, kBasicConstraints) ||
        !Required(value["Critical"], "Critical", Json::booleanValue, kBasicConstraints) ||
        !Required(value["CA"], "CA", Json::booleanValue, kBasicConstraints) ||
        !Optional(value["PathLen"], "PathLen", Json::uintValue, kBasicConstraints))
        return false;
    // For a number empty() is false, so a PathLen of 0 is passed on as 0, and only an absent one
    // turns into -1.
    const Json::Value& pathLen = value["PathLen"];
    // An unsigned number handed on as signed: 4294967295 becomes -1 (no
    // limit); the request object refuses the other values above 2147483647.
    const int pathLength = pathLen.empty() ? -1 : static_cast<int>(pathLen.asUInt());
    request.SetBasicConstraints(value["CA"].asBool(), pathLength, value["Critical"].asBool());
    return true;
}

bool ReadKeyUsage(const Json::Value& value, RequestPkcs10& request) {
    static const std::vector<std::string> kAllowed = {"Critical", "KeyUseVals"};
    if (!JsonApi::CheckMembers(value, kAllowed, kKeyUsage) ||
        !Required(value["Critical"], "Critical", Json::booleanValue, kKeyUsage) ||
        !Required(value["KeyUseVals"], "KeyUseVals", Json::arrayValue, kKeyUsage))
        return false;
    const bool critical = value["Critical"].asBool();
    // Set ahead of the loop, so the flag is recorded even for a list such as [null], which is not
    // empty but adds no usage.
    request.SetKeyUsageCritical(critical);
    for (const Json::Value& usage : value["KeyUseVals"]) {
        if (!JsonApi::CheckMemberType(usage, std::string(), Json::intValue, kKeyUseVals))
            return false;
        // Null elements are skipped and the others handed on one at a time: [0, null, 5] gives two
        // calls, with 0 and with 5.
        if (!usage.isNull())
            request.SetKeyUsage(usage.asInt(), critical);
    }
    return true;
}

bool ReadExtendedKeyUsage(const Json::Value& value, RequestPkcs10& request) {
    static const std::vector<std::string> kAllowed = {"Critical", "OID"};
    if (!JsonApi::CheckMembers(value, kAllowed, kExtendedKeyUsage) ||
        !Required(value["Critical"], "Critical", Json::booleanValue, kExtendedKeyUsage) ||
        !Required(value["OID"], "OID", Json::arrayValue, kExtendedKeyUsage))
        return false;
    const bool critical = value["Critical"].asBool();
    // Purposes are added one by one, so those ahead of an element of the wrong type are already in
    // the request when false is returned.
    for (const Json::Value& purpose : value["OID"]) {
        if (!JsonApi::CheckMemberType(purpose, std::string(), Json::stringValue, kExtendedKeyUsageOid))
            return false;
        // The null test is needed, not just tidy: asCString would throw on a null element.
        if (!purpose.isNull())
            request.AddExtendedKeyUsage(purpose.asCString(), critical);
    }
    return true;
}

// A directory name given as one entry (a "Data" string) or as a name-entry
// list (a "Data" array); any other "Data" is refused with a message of its
// own that the method does not log.
bool ReadDirectoryName(const Json::Value& name, bool critical, RequestPkcs10& request) {
    const Json::Value& data = name["Data"];
    // In jsoncpp null, numbers and booleans also convert to a string. A missing "Data" therefore
    // takes this branch and fails as a missing member, while a non-null object falls through to
    // the message at the end.
    if (data.isConvertibleTo(Json::stringValue)) {
        // "OID" is checked first, so when several members are missing the message names that one.
        if (!Required(name["OID"], "OID", Json::stringValue, kGeneralName) ||
            !Required(data, "Data", Json::stringValue, kGeneralName) ||
            !Required(name["DataType"], "DataType", Json::intValue, kGeneralName))
            return false;
        request.AddSubjectAlternativeName_DirectoryName(name["OID"].asCString(), data.asCString(),
                                                        name["DataType"].asInt(), critical);
        return true;
    }
    if (data.isArray()) {
        // The type is already known to be an array, so what this can still refuse is an empty one.
        if (!Required(data, "Data", Json::arrayValue, kGeneralName))
            return false;
        // In the list form "OID" and "DataType" of the entry itself are not read; the names come
        // from the array alone.
        return JsonApi::ProcessName(data, kGeneralName + ":Data", request, true, critical);
    }
    JsonApi::m_LastError = "ProcessJSON: Unexpected type of member inside [" + kGeneralName +
                           ":[{\"Type\": 4}]], expected type [string] or [array]";
    return false;
}

bool ReadGeneralName(const Json::Value& name, bool critical, RequestPkcs10& request) {
    static const std::vector<std::string> kAllowed = {"Type", "OID", "Data", "DataType"};
    // As with the hashes, the object check has to precede each lookup by name.
    if (!JsonApi::CheckMemberType(name, std::string(), Json::objectValue, kGeneralName) ||
        !JsonApi::CheckMembers(name, kAllowed, kGeneralName) ||
        !Required(name["Type"], "Type", Json::intValue, kGeneralName))
        return false;
    // Type 0 is a valid choice and passes the presence check, since a number is never empty()
    // whatever its value.
    const int type = name["Type"].asInt();
    // This choice is handled before any common check of "Data", because here alone "Data" may be
    // an array.
    if (type == kDirectoryName)
        return ReadDirectoryName(name, critical, request);
    // An other name needs all three members, as the value means nothing without its OID and the
    // type of its data.
    if (type == kOtherName) {
        if (!Required(name["OID"], "OID", Json::stringValue, kGeneralName) ||
            !Required(name["Data"], "Data", Json::stringValue, kGeneralName) ||
            !Required(name["DataType"], "DataType", Json::intValue, kGeneralName))
            return false;
        request.AddSubjectAlternativeName_OtherName(name["OID"].asCString(), name["Data"].asCString(),
                                                    name["DataType"].asInt(), critical);
        return true;
    }
    // The request object refuses the types it does not take: those outside
    // 0 to 8 at once, x400Address and ediPartyName when it signs.
    if (!Required(name["Data"], "Data", Json::stringValue, kGeneralName))
        return false;
    // "OID" and "DataType" pass the member check for these types too but are not read. Type 2 with
    // a string in "Data" simply becomes a call with 2 and that string.
    request.AddSubjectAlternativeName(type, name["Data"].asCString(), critical);
    return true;
}

bool ReadAlternativeNames(const Json::Value& value, RequestPkcs10& request) {
    static const std::vector<std::string> kAllowed = {"Critical", "GeneralName"};
    if (!JsonApi::CheckMembers(value, kAllowed, kAltName) ||
        !Required(value["Critical"], "Critical", Json::booleanValue, kAltName) ||
        !Required(value["GeneralName"], "GeneralName", Json::arrayValue, kAltName))
        return false;
    // The flag belongs to the extension as a whole, so the one value goes along with each name.
    const bool critical = value["Critical"].asBool();
    for (const Json::Value& name : value["GeneralName"])
        if (!ReadGeneralName(name, critical, request))
            return false;
    return true;
}

// QC statements have no request-object call, so "QcStatements" is no
// allowed member: a request never carries one.
bool ReadExtensions(const Json::Value& extensions, RequestPkcs10& request) {
    static const std::vector<std::string> kAllowed = {"BasicConstraints", "KeyUsage", "ExtendedKeyUsage",
                                                      "SubjectAlternativeName"};
    if (!JsonApi::CheckMembers(extensions, kAllowed, kExtensions))
        return false;
    const Json::Value& basicConstraints = extensions["BasicConstraints"];
    const Json::Value& keyUsage = extensions["KeyUsage"];
    const Json::Value& extendedKeyUsage = extensions["ExtendedKeyUsage"];
    const Json::Value& altNames = extensions["SubjectAlternativeName"];
    // All four types are checked before any extension is read, so a wrong type in the last one
    // leaves no earlier extension in the request.
    if (!Optional(basicConstraints, "BasicConstraints", Json::objectValue, kExtensions) ||
        !Optional(keyUsage, "KeyUsage", Json::objectValue, kExtensions) ||
        !Optional(extendedKeyUsage, "ExtendedKeyUsage", Json::objectValue, kExtensions) ||
        !Optional(altNames, "SubjectAlternativeName", Json::objectValue, kExtensions))
        return false;
    // An empty object counts as absent: KeyUsage given as {} is skipped and not refused for its
    // missing "Critical". The && chain fixes the order and stops at the first reader that fails.
    return (basicConstraints.empty() || ReadBasicConstraints(basicConstraints, request)) &&
           (keyUsage.empty() || ReadKeyUsage(keyUsage, request)) &&
           (extendedKeyUsage.empty() || ReadExtendedKeyUsage(extendedKeyUsage, request)) &&
           (altNames.empty() || ReadAlternativeNames(altNames, request));
}

}  // namespace

bool ReadRequestAttributes(const Json::Value& attributes, TolvaneLib::IPrivateKey& key, RequestPkcs10& request) {
    static const std::vector<std::string> kAllowed = {"CardloftCardInfo", "eOPCardInfo", "RequestedExtensions",
                                                      "QELDocumentHashes"};
    // These are references into the caller's input, or to jsoncpp's shared null value when a
    // member is missing, so the input has to outlive this call. The lookups run ahead of the
    // member check and need an object or null to work on.
    const Json::Value& cardInfo = attributes["CardloftCardInfo"];
    const Json::Value& keyOrigin = attributes["eOPCardInfo"];
    const Json::Value& extensions = attributes["RequestedExtensions"];
    const Json::Value& hashes = attributes["QELDocumentHashes"];
    // The whole top level is checked before the first change to the request, so an unknown member
    // or a wrong type here leaves it as it was.
    if (!JsonApi::CheckMembers(attributes, kAllowed, kAttributes) ||
        !Optional(cardInfo, "CardloftCardInfo", Json::booleanValue, kAttributes) ||
        !Optional(keyOrigin, "eOPCardInfo", Json::booleanValue, kAttributes) ||
        !Optional(extensions, "RequestedExtensions", Json::objectValue, kAttributes) ||
        !Optional(hashes, "QELDocumentHashes", Json::arrayValue, kAttributes))
        return false;
    if (!hashes.empty() && !ReadDocumentHashes(hashes, request))
        return false;
    // False means the same as absent. The input only switches the attribute on; both its OID and
    // its value are filled in by the key.
    if (!cardInfo.isNull() && cardInfo.asBool()) {
        qelstd::QELBasicString<char> oid;
        qelstd::QELArray<unsigned char> value;
        key.GetAttributeSmartCardInfo(oid, value);
        request.AddAttribute(oid.c_str(), value);
    }
    // Works like the card information above, with its own pair of buffers, so nothing from the
    // first attribute can leak into the second.
    if (!keyOrigin.isNull() && keyOrigin.asBool()) {
        qelstd::QELBasicString<char> oid;
        qelstd::QELArray<unsigned char> value;
        key.GetAttribute_eOPCardKOVData(oid, value);
        request.AddAttribute(oid.c_str(), value);
    }
    // Missing or empty extensions are a success, and the attributes added above stay.
    if (extensions.empty())
        return true;
    return ReadExtensions(extensions, request);
}

}  // namespace TolvanePrivat
