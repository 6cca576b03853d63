// The method "GetCertVal": named values of a certificate given as PEM, from
// its parsed fields and, for the key-information names, from the store
// certificate of the provider that holds its key.
#include <ctime>
#include <map>
#include <memory>
#include <string>

#include "Certificate/ParsedCertificates.h"
#include "JsonApi/MethodTable.h"
#include "QELCrypt2/X509Certificate.h"
#include "QELLogging/Log.h"
#include "Tolvane/GlobalOpts.h"
#include "Tolvane/ICertStore.h"
#include "Tolvane/ICertificate.h"
#include "Tolvane/IProvider.h"
#include "Tolvane/JsonApi.h"
#include "Tolvane/OpenSSL_Utils.h"
#include "Tolvane/Utils.h"
#include "framework/Trace.h"

namespace TolvaneLib {

using TolvanePrivat::Log;

namespace {

// The numbers of the property table, in the order of the names.
enum CertProperty : short {
    // SetCertProperties numbers the names from 0 by their position, so this list and
    // kPropertyNames must change together: a name inserted in only one of them shifts the meaning
    // of all that follow.
    kSnDec,
    kSnHex,
    kKeyLength,
    kCertIntercon,
    // The six forms of a date must stay together and in this order, here and for kNotAfter,
    // because Write subtracts the first number of the group and Date works out the format from the
    // difference.
    kNotBefore,
    kNotBeforeLocal,
    kNotBeforeLong,
    kNotBeforeLongLocal,
    kNotBeforeShort,
    kNotBeforeShortLocal,
    kNotAfter,
    kNotAfterLocal,
    kNotAfterLong,
    kNotAfterLongLocal,
    kNotAfterShort,
    kNotAfterShortLocal,
    kSubjectKeyId,
    kAuthorityKeyId,
    kSignatureAlgOid,
    // These four come from the key information of the store certificate, not from the PEM, and can
    // therefore be missing from an answer.
    kProviderName,
    kProviderType,
    kKeySpec,
    kContainerName,
    kQcStatements,
    kPolicies,
    kKeyUsage,
    kToXml,
    kToXmlInBase64,
    kTimeValid,
    kDaysToNotAfter,
    kDaysFromNotBefore,
    kDn,
    kCardNumber,
};

// The names as the hosts send them; "CERT_QCSTATEMENS" is spelled so on the
// wire and must stay that way.
constexpr const char* kPropertyNames[] = {
    "SN_DEC",
    "SN_HEX",
    "KEYLENGTH",
    "CERT_INTERCON",
    "NOT_BEFORE",
    "NOT_BEFORE_LOCALTIME",
    "NOT_BEFORE_LONGDATE",
    "NOT_BEFORE_LONGDATE_LOCALTIME",
    "NOT_BEFORE_SHORTDATE",
    "NOT_BEFORE_SHORTDATE_LOCALTIME",
    "NOT_AFTER",
    "NOT_AFTER_LOCALTIME",
    "NOT_AFTER_LONGDATE",
    "NOT_AFTER_LONGDATE_LOCALTIME",
    "NOT_AFTER_SHORTDATE",
    "NOT_AFTER_SHORTDATE_LOCALTIME",
    "SUBJECT_KEYID",
    "AUTHORITY_KEYID",
    "SIGNATURE_ALG_OID",
    "PROVIDER_NAME",
    "PROVIDER_TYPE",
    "KEY_SPEC",
    "CONTAINER_NAME",
    "CERT_QCSTATEMENS",
    "CERT_POLICIES",
    "KEY_USAGE",
    "TO_XML",
    "TO_XML_IN_BASE64",
    "TIMEVALID",
    "DAYS_TO_NOTAFTER",
    "DAYS_FROM_NOTBEFORE",
    "DN",
    "QEL_CARDNUMBER",
};

// Compared as text with the OID of the certificate's signature algorithm, so it has to stay in
// dotted decimal form.
constexpr const char kRsaPssOid[] = "1.2.840.113549.1.1.10";
// The print flags of the subject text (X509Name::NameToStringX500).
constexpr int kDnPrintFlags = 0x1010008;

std::string Text(const qelstd::QELBasicString<char>& text) {
    return std::string(text.c_str(), text.size());
}

// UTF-8 text in the configured code page.
std::string Converted(const std::string& utf8) {
    return Utils::EncodeToCodePage(utf8, nullptr);
}

// Two OIDs "1.2.3" and "1.2.4" become "1.2.3|1.2.4"; an empty list gives an empty string, so the
// property is still written.
std::string JoinedOids(const qelstd::QELVector<qelstd::QELBasicString<char>>& oids) {
    std::string joined;
    for (const auto& oid : oids) {
        if (!joined.empty())
            joined += '|';
        joined += Text(oid);
    }
    return joined;
}

std::string JoinedStatements(const qelstd::QELVector<QELCrypt2Lib::QcStatement>& statements) {
    std::string joined;
    for (const auto& statement : statements) {
        if (!joined.empty())
            joined += '|';
        joined += Text(statement.m_StatementId);
    }
    return joined;
}

// ID and ProductName appear only when they hold text, while CertCount and MasterCert are written
// in any case, so a host can read those two without testing for them.
Json::Value Interconnection(const QELCrypt2Lib::X509Certificate& certificate) {
    const QELCrypt2Lib::QelCertInterconnectionData data = certificate.GetQelCertInterconnection();
    Json::Value value(Json::objectValue);
    if (!data.id.empty())
        value["ID"] = Converted(Text(data.id));
    value["CertCount"] = static_cast<Json::UInt>(data.certCount);
    value["MasterCert"] = data.masterCert;
    if (!data.productName.empty())
        value["ProductName"] = Converted(Text(data.productName));
    return value;
}

// What one request knows of the certificate: the parsed certificate, the
// store certificate of the same issuer and serial (when a store has it) with
// its key information, and what several names share.
class CertValues {
public:
    // Keeps a reference and a borrowed pointer, so both certificates must outlive this object. The
    // key information and the clock are read once here, which lets all the properties of one
    // request rest on the same state and the same moment.
    CertValues(const QELCrypt2Lib::X509Certificate& certificate, ICertificate* stored)
        : m_certificate(certificate), m_stored(stored), m_now(time(nullptr)) {
        if (m_stored)
            m_keyInfo = m_stored->GetPrivateKeyInfo();
    }

    // Writes the member(s) of one property.
    void Write(const std::string& name, short number, Json::Value& out) {
        // The member is named as the host asked, so a name requested twice overwrites its own
        // value. Numeric values such as the key length are mostly sent as text; PROVIDER_TYPE and
        // KEY_SPEC are assigned as they are.
        switch (number) {
        case kSnDec:
            out[name] = Text(m_certificate.GetSerialNumberStringDec());
            break;
        case kSnHex:
            out[name] = Text(m_certificate.GetSerialNumberStringHex());
            break;
        case kKeyLength:
            out[name] = std::to_string(m_certificate.GetKeyLength());
            break;
        case kCertIntercon:
            out[name] = Interconnection(m_certificate);
            break;
        case kNotBefore:
        case kNotBeforeLocal:
        case kNotBeforeLong:
        case kNotBeforeLongLocal:
        case kNotBeforeShort:
        case kNotBeforeShortLocal:
            // Turns the property into a form from 0 to 5: NOT_BEFORE_SHORTDATE is 8 and kNotBefore
            // is 4, which gives form 4, short in UTC.
            out[name] = Date(m_certificate.GetNotBefore(), number - kNotBefore);
            break;
        case kNotAfter:
        case kNotAfterLocal:
        case kNotAfterLong:
        case kNotAfterLongLocal:
        case kNotAfterShort:
        case kNotAfterShortLocal:
            out[name] = Date(m_certificate.GetNotAfter(), number - kNotAfter);
            break;
        case kSubjectKeyId:
            out[name] = Text(m_certificate.GetSubjectKeyIdStringHex());
            break;
        case kAuthorityKeyId:
            out[name] = Text(m_certificate.GetAuthorityKeyIdStringHex());
            break;
        case kSignatureAlgOid:
            WriteSignatureAlgorithm(name, out);
            break;
        case kProviderName:
        case kProviderType:
        case kKeySpec:
        case kContainerName:
            WriteKeyInfo(name, number, out);
            break;
        case kQcStatements:
            out[name] = Converted(JoinedStatements(m_certificate.GetQcStatements()));
            break;
        case kPolicies:
            out[name] = Converted(JoinedOids(m_certificate.GetCertificatePolicies()));
            break;
        case kKeyUsage:
            out[name] = std::to_string(m_certificate.GetKeyUsage());
            break;
        case kToXml:
            out[name] = Converted(Xml());
            break;
        case kToXmlInBase64:
            out[name] = XmlInBase64();
            break;
        case kTimeValid:
            // A result of 0 from the check means valid; the host gets the text "1" or "0", not a
            // boolean.
            out[name] =
                QELCrypt2Lib::X509Certificate::CheckTimeValidity(m_certificate.GetX509(), m_now) == 0 ? "1" : "0";
            break;
        case kDaysToNotAfter:
            // The earlier moment goes first in both differences for a certificate within its
            // validity: now to the end here, the start to now below.
            out[name] = std::to_string(Utils::DiffTime(m_now, m_certificate.GetNotAfter()));
            break;
        case kDaysFromNotBefore:
            out[name] = std::to_string(Utils::DiffTime(m_certificate.GetNotBefore(), m_now));
            break;
        case kDn:
            out[name] = Utils::EncodeToCodePage(m_certificate.GetSubjectStringX500(kDnPrintFlags));
            break;
        case kCardNumber:
            out[name] = Text(m_certificate.GetNetscapeComment());
            break;
        // Each number of the present table has a case above. A new enumerator without one would
        // end here, and the request would succeed with its member missing.
        default:
            break;
        }
    }

private:
    // `form` counts from the plain UTC form: plain, local, long, long local,
    // short, short local.
    std::string Date(long when, int form) {
        // Form 3, for example, is odd and therefore local, and 3 / 2 = 1 picks "long"; form 4 is
        // even and picks "short" in UTC.
        static const char* const kFormatKeys[] = {"", "long", "short"};
        const bool local = form % 2 == 1;
        const std::string key = kFormatKeys[form / 2];
        // The language is read at the moment of use: a "SetProperty" may
        // change it between requests.
        const std::string language =
            key == "long" ? Singleton<GlobalOpts>::GetInstance().m_translations.m_language : std::string();
        return Utils::GetDateTimeStr(static_cast<time_t>(when), local, key, language);
    }

    // Can write two members: the OID under the requested name and, for RSASSA-PSS only, the hash
    // OID under a fixed name. If the parameters cannot be read, the second member is still
    // written, as an empty text.
    void WriteSignatureAlgorithm(const std::string& name, Json::Value& out) {
        const std::string oid = Text(m_certificate.GetSignatureAlgorithmOID());
        out[name] = oid;
        if (oid != kRsaPssOid)
            return;
        // RFC 4055 section 3.1: RSASSA-PSS names its hash in the parameters.
        const std::string hash = GetRSA_PSS_HashAlg(m_certificate.GetX509());
        if (hash.empty())
            Log::Warning() << "RSASSA-PSS parameters of the certificate signature are missing or cannot be decoded.";
        out["SIGNATURE_ALG_HASH_OID"] = hash;
    }

    // A missing store certificate or key is logged but does not fail the request: the member is
    // left out and the other properties are still answered.
    void WriteKeyInfo(const std::string& name, short number, Json::Value& out) {
        if (!m_stored) {
            Log::Debug() << "Can not find certificate to get property: " << name;
            return;
        }
        if (!m_keyInfo.hasKey) {
            Log::Warning() << "Key info for parsing certificate was not found! Cert: " << Text(m_stored->GetIdString());
            return;
        }
        switch (number) {
        case kProviderName:
            out[name] = Utils::EncodeToCodePage(m_keyInfo.providerName);
            break;
        case kProviderType:
            out[name] = m_keyInfo.providerType;
            break;
        case kKeySpec:
            out[name] = m_keyInfo.keySpec;
            break;
        // Stands for kContainerName, the only other number that Write sends here.
        default:
            out[name] = Utils::EncodeToCodePage(m_keyInfo.keyName);
            break;
        }
    }

    // The summary of the store certificate (with its key information) when
    // the store has it, else of the given certificate alone; made once.
    const std::string& Xml() {
        // A flag of its own marks the work as done, because an empty summary is a possible result
        // and would otherwise be made again on each call.
        if (!m_xmlMade) {
            m_xml = m_stored ? Text(m_stored->GetParsedCertAsXML())
                             : Text(ICertificate::GetParsedCertAsXML(m_certificate, nullptr));
            // Only shortens: a text of 10 characters with a zero byte at position 7 keeps its
            // first 7, so neither the zero nor what follows reaches the JSON text or the Base64
            // form.
            m_xml.resize(std::char_traits<char>::length(m_xml.c_str()));  // up to the first zero byte
            m_xmlMade = true;
        }
        return m_xml;
    }

    // Encodes the bytes of the summary as they were made, without the code page conversion that
    // TO_XML goes through, so the decoded text can differ from the TO_XML value.
    std::string XmlInBase64() {
        const std::string& xml = Xml();
        if (xml.empty())
            return std::string();
        qelstd::QELBasicString<char> encoded;
        Utils::Base64Encode(reinterpret_cast<const unsigned char*>(xml.data()), xml.size(), encoded, Utils::lbtNone);
        return Text(encoded);
    }

    const QELCrypt2Lib::X509Certificate& m_certificate;
    ICertificate* m_stored;
    // Filled only when there is a store certificate; WriteKeyInfo tests m_stored before it reads
    // this.
    KeyInfo m_keyInfo;
    const long m_now;
    std::string m_xml;
    bool m_xmlMade = false;
};

}  // namespace

// Numbers the names by position, from "SN_DEC" as 0 to "QEL_CARDNUMBER" as 32, which are the
// values of CertProperty. Existing entries with these names are overwritten, others in the map
// stay.
void JsonApi::SetCertProperties(std::map<std::string, short>& properties) {
    short number = 0;
    for (const char* name : kPropertyNames)
        properties[name] = number++;
}

// Parses the PEM, looks for the same certificate in a store to reach its key information, then
// writes the requested names one by one through CertValues. GetCert and GetPubKeyHashContainer
// call it too, with a request they build themselves.
bool JsonApi::GetCertVal(const Json::Value& in, Json::Value& out) {
    const auto scope = TolvanePrivat::TraceScope(__FILE__, __LINE__, "GetCertVal");
    if (!TolvanePrivat::CheckJsonInput(TolvanePrivat::JsonMethodNamed("GetCertVal"), in))
        return false;
    // A number passes the type check but is no text: jsoncpp's logic error
    // reaches the dispatcher, as does a text that is no certificate.
    const QELCrypt2Lib::X509Certificate certificate =
        TolvanePrivat::ParsedCertificateCache().FromPem(in["X509PEM"].asCString());
    std::map<std::string, short> properties;
    SetCertProperties(properties);

    std::unique_ptr<ICertStore> store;
    const bool named = !in["ProviderName"].empty();
    if (named) {
        // A provider that was named but cannot be resolved fails the request, whereas a store that
        // cannot be opened is only logged further down.
        IProvider* provider = TolvanePrivat::ResolveJsonProvider("GetCertVal", in);
        if (!provider)
            return false;
        store = provider->GetUserCertStore();
    } else {
        store = ICertStore::GetUserSystemStore(true);
    }
    // May stay null. Then the key-information names are left out and the XML is made from the
    // given certificate alone; the other properties do not depend on it.
    std::unique_ptr<ICertificate> stored;
    if (store)
        stored = store->FindCertificate(certificate);
    else
        Log::Debug() << "Can not open " << (named ? in["ProviderName"].asString() : std::string(" systemStore")) << "!";

    // Declared after certificate and stored, so it is destroyed before the two objects it points
    // to.
    CertValues values(certificate, stored.get());
    // Properties are written as the loop goes, so when a later element fails, out already holds
    // the earlier ones; callers have to go by the return value.
    for (const Json::Value& element : in["Property"]) {
        if (!CheckMemberType(element, std::string(), Json::stringValue, "Property"))
            return false;
        // A number that passes the type check becomes text here, so 5 is looked up as "5" and
        // refused as an unsupported property.
        const std::string name = element.asString();
        const auto found = properties.find(name);
        if (found == properties.end()) {
            m_LastError = "ProcessJSON::GetCertVal: Unsupported requested property [" + name + "]";
            return false;
        }
        values.Write(name, found->second, out);
    }
    return true;
}

}  // namespace TolvaneLib
