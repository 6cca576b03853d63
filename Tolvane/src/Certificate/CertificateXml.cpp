// The certificate summary XML: names, alternative names, the card number,
// and the whole document of ICertificate::GetParsedCertAsXML. Extension
// values are decoded through the extension layer's registry, whose methods
// are the system's.
#include "Certificate/CertificateXml.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "QELLogging/Log.h"
#include "Tolvane/ICertificate.h"
#include "Tolvane/OpenSSL_Utils.h"
#include "qel_openssl/qel_owners.hpp"
#include "qel_openssl/qel_x509ext_methods.h"

namespace TolvaneLib {

using qelstd::QELBasicString;
using TolvanePrivat::Log;

namespace {

// Builds the summary as one pugixml tree: GetParsedCertAsXML creates the container elements and
// hands nodes down to helpers that append to them, so the order of calls is the order of elements
// in the output. Names are read straight from the OpenSSL certificate, extensions through
// DecodedExtension, which holds the decoded value while one helper walks it, and the rest comes
// from the X509Certificate wrapper. A part that cannot be read leaves an empty element or none,
// and the document is still produced. The tree is serialised once, at the end.
constexpr size_t kNameOidBuffer = 64;
// The OID of an otherName is written into a buffer of this size; a longer
// one is skipped.
constexpr size_t kOtherNameOidBuffer = 80;
// RSA-PSS: this OID does not tell which hash is used, so GetParsedCertAsXML writes the hash OID as
// an extra element for it.
const char kRsaPssOid[] = "1.2.840.113549.1.1.10";
const char kUpnOid[] = "1.3.6.1.4.1.311.20.2.3";
// The otherNames whose value the summary shows (the others by OID only).
const char* const kShownOtherNames[] = {"1.3.6.1.4.1.97531.4.6", kUpnOid, "1.3.6.1.4.1.11801.2.1"};

// The dotted OID; the buffer grows to at least twice its size and to the
// reported length plus one until the text and its zero fit.
std::string DottedOid(const ASN1_OBJECT* object) {
    std::vector<char> buffer(kNameOidBuffer);
    for (;;) {
        // The last argument 1 asks for dotted digits even where OpenSSL knows a name. The result
        // is the length of the whole text without its zero, even when the buffer was too small;
        // the growth below relies on that.
        const int length = OBJ_obj2txt(buffer.data(), static_cast<int>(buffer.size()), object, 1);
        if (length < 0)
            return std::string();
        // Strictly less, because the zero needs a byte too: 63 characters fit into 64 bytes, 64
        // characters take another round.
        if (static_cast<size_t>(length) < buffer.size())
            return std::string(buffer.data(), static_cast<size_t>(length));
        // A length of 70 gives max(128, 71) = 128, a length of 200 gives max(128, 201) = 201, so
        // the next call fits.
        buffer.assign(std::max(buffer.size() * 2, static_cast<size_t>(length) + 1), '\0');
    }
}

// An ASN.1 string as UTF-8; empty when it does not convert (not a string
// type, or bytes that its type does not allow).
std::string Utf8Of(const ASN1_STRING* value) {
    unsigned char* out = nullptr;
    const int length = value ? ASN1_STRING_to_UTF8(&out, value) : -1;
    // Takes over the buffer that the conversion allocated; it must live until the return statement
    // has copied the text.
    const qelssl::OpensslBytes owned(out);
    // A failed conversion leaves entries in the thread's OpenSSL error queue, where a later,
    // unrelated call would find them.
    ERR_clear_error();
    return length > 0 ? std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(length)) : std::string();
}

// The first extension of the NID decoded through the registry; the value
// and its method are released together.
class DecodedExtension {
public:
    DecodedExtension(X509* certificate, int nid) {
        // Position -1 starts the search before the first extension; a negative index means there
        // is none.
        const int index = certificate ? X509_get_ext_by_NID(certificate, nid, -1) : -1;
        if (index >= 0)
            m_value = QEL_X509Ext_D2i(X509_get_ext(certificate, index), &m_method);
        // Kept apart from the decoding result: an extension that exists but does not decode is
        // present with a null value, so callers do not log it as missing.
        m_present = index >= 0;
        ERR_clear_error();
    }
    ~DecodedExtension() { QEL_X509Ext_FreeValue(m_method, m_value); }
    // A copy would hold the same value and release it a second time.
    DecodedExtension(const DecodedExtension&) = delete;
    DecodedExtension& operator=(const DecodedExtension&) = delete;

    bool IsPresent() const { return m_present; }
    // The value when its method decodes the item `item`, else null.
    void* ValueOf(const ASN1_ITEM* item) const {
        // The value is an untyped pointer, so this comparison is what makes the static_cast in
        // AddSAN and AddCardNum valid. A method without an item template also gives null.
        return m_value && m_method && m_method->it && ASN1_ITEM_ptr(m_method->it) == item ? m_value : nullptr;
    }

private:
    bool m_present = false;
    // Owned by this object; a pointer obtained from ValueOf must not be used after it is gone.
    void* m_value = nullptr;
    const X509V3_EXT_METHOD* m_method = nullptr;
};

void AddOtherName(pugi::xml_node parent, const OTHERNAME* other) {
    std::vector<char> buffer(kOtherNameOidBuffer);
    const int length = OBJ_obj2txt(buffer.data(), static_cast<int>(buffer.size()), other->type_id, 1);
    // OBJ_obj2txt cuts the text to the buffer but reports the full length, so 79 is the longest
    // accepted. Returning before the element is created leaves no trace of a skipped name in the
    // XML.
    if (length < 0 || static_cast<size_t>(length) >= kOtherNameOidBuffer) {
        Log::Warning() << L"Too long OID encountered when parsing SAN OtherName";
        return;
    }
    const std::string oid(buffer.data(), static_cast<size_t>(length));
    pugi::xml_node name = parent.append_child("Name");
    name.append_attribute("GeneralNameChoice") = GEN_OTHERNAME;
    name.append_attribute("OID") = oid.c_str();
    bool shown = false;
    for (const char* known : kShownOtherNames)
        shown = shown || oid == known;
    // The element is already in the tree, so an otherName that is not listed keeps its choice and
    // OID but gets neither "Type" nor text.
    if (!shown || !other->value)
        return;
    // A local copy, because the user principal name branch changes the reported type without
    // touching the decoded value.
    int type = other->value->type;
    // BOOLEAN, NULL and OBJECT values are no ASN1_STRING.
    const bool isString = type != V_ASN1_BOOLEAN && type != V_ASN1_NULL && type != V_ASN1_OBJECT;
    std::string text;
    if (isString) {
        // The value is a union; for the three excluded types this member would misread a number or
        // an object pointer as a string.
        const ASN1_STRING* value = other->value->value.asn1_string;
        if (oid == kUpnOid && type != V_ASN1_UTF8STRING && value) {
            // A user principal name is UTF-8 whatever it is labelled as.
            const qelssl::Owner<ASN1_STRING> relabelled(ASN1_STRING_type_new(V_ASN1_UTF8STRING));
            // Works on a copy, so the certificate's own string keeps its type. For example, the
            // bytes C3 A9 labelled IA5String would convert byte by byte into two characters;
            // relabelled they are the single letter é.
            if (relabelled &&
                ASN1_STRING_set(relabelled.get(), ASN1_STRING_get0_data(value), ASN1_STRING_length(value)))
                text = Utf8Of(relabelled.get());
            // The summary reports the type the text was read as: an IA5String (22) appears as
            // UTF8String (12).
            type = V_ASN1_UTF8STRING;
        } else {
            text = Utf8Of(value);
        }
    }
    name.append_attribute("Type") = type;
    name.text() = text.c_str();
}

void AddIpAddress(pugi::xml_node parent, const ASN1_OCTET_STRING* address) {
    const int length = ASN1_STRING_length(address);
    // Four bytes are IPv4 and sixteen are IPv6; an entry of another length is dropped without an
    // element.
    const int family = length == 4 ? AF_INET : length == 16 ? AF_INET6 : 0;
    if (!family)
        return;
    char text[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(family, ASN1_STRING_get0_data(address), text, sizeof text))
        return;
    pugi::xml_node name = parent.append_child("Name");
    name.append_attribute("GeneralNameChoice") = GEN_IPADD;
    name.text() = text;
}

void AddGeneralName(pugi::xml_node parent, const GENERAL_NAME* general) {
    // These two kinds create their own "Name" because they may decide to write none; the others
    // share the element created after this switch.
    switch (general->type) {
    case GEN_OTHERNAME:
        AddOtherName(parent, general->d.otherName);
        return;
    case GEN_IPADD:
        AddIpAddress(parent, general->d.iPAddress);
        return;
    default:
        break;
    }
    pugi::xml_node name = parent.append_child("Name");
    name.append_attribute("GeneralNameChoice") = general->type;
    switch (general->type) {
    case GEN_EMAIL:
    case GEN_DNS:
    case GEN_URI:
        name.text() = Utf8Of(general->d.ia5).c_str();
        break;
    case GEN_DIRNAME:
        // Nests further "Name" elements: the outer one carries "GeneralNameChoice", the inner ones
        // "OID" and "Type".
        X509NameToXML(name, general->d.directoryName);
        break;
    default:  // x400Address, ediPartyName, registeredID: the choice only
        break;
    }
}

void AddKeyInfo(pugi::xml_node provider, const KeyInfo* keyInfo) {
    // A key held in memory has no provider name (see CertificateMemory::GetPrivateKeyInfo), so its
    // "Provider" element stays empty, just as without a key.
    if (!keyInfo || !keyInfo->hasKey || keyInfo->providerName.empty())
        return;
    provider.append_child("ProviderName").text() = pugi::as_utf8(keyInfo->providerName.c_str()).c_str();
    provider.append_child("ProvType").text() = keyInfo->providerType;
    provider.append_child("KeySpec").text() = keyInfo->keySpec;
    if (!keyInfo->keyName.empty())
        provider.append_child("KeyName").text() = pugi::as_utf8(keyInfo->keyName.c_str()).c_str();
}

void AddInterconnection(pugi::xml_node node, const QELCrypt2Lib::QelCertInterconnectionData& data) {
    if (!data.id.empty())
        node.append_child("ID").text() = data.id.c_str();
    // Count and master flag are written even when the identifier and product name are left out as
    // empty.
    node.append_child("CertCount").text() = static_cast<unsigned int>(data.certCount);
    node.append_child("MasterCert").text() = data.masterCert;
    if (!data.productName.empty())
        node.append_child("ProductName").text() = data.productName.c_str();
}

class StringWriter : public pugi::xml_writer {
public:
    // pugixml delivers the output in chunks, so each call must append.
    void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
    std::string text;
};

}  // namespace

void X509NameToXML(pugi::xml_node node, const X509_NAME* name) {
    // The test of the name in the condition makes a null name write nothing, leaving the caller's
    // element empty.
    for (int i = 0; name && i < X509_NAME_entry_count(name); ++i) {
        // The index runs flat over the entries, so the parts of a multi-valued RDN appear as
        // separate siblings.
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
        pugi::xml_node child = node.append_child("Name");
        // pugixml copies the text on assignment, so the temporary string may end with this
        // statement.
        child.append_attribute("OID") = DottedOid(X509_NAME_ENTRY_get_object(entry)).c_str();
        child.append_attribute("Type") = ASN1_STRING_type(value);
        child.text() = Utf8Of(value).c_str();
    }
}

void AddSAN(pugi::xml_node node, X509* certificate) {
    const DecodedExtension extension(certificate, NID_subject_alt_name);
    if (!extension.IsPresent()) {
        Log::Info() << L"SAN not found";
        return;
    }
    // Null when the extension did not decode; the loop then adds nothing. The names belong to
    // `extension`, which has to outlive the loop.
    const auto* names = static_cast<const GENERAL_NAMES*>(extension.ValueOf(ASN1_ITEM_rptr(GENERAL_NAMES)));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i)
        AddGeneralName(node, sk_GENERAL_NAME_value(names, i));
}

void AddCardNum(pugi::xml_node node, X509* certificate) {
    const DecodedExtension extension(certificate, NID_netscape_comment);
    if (!extension.IsPresent()) {
        Log::Info() << L"nsComment not found";
        return;
    }
    const auto* comment = static_cast<const ASN1_IA5STRING*>(extension.ValueOf(ASN1_ITEM_rptr(ASN1_IA5STRING)));
    // Created before the value is tested, so a comment that is present but does not decode gives
    // an empty element.
    pugi::xml_node number = node.append_child("QELCardNumber");
    // Built with an explicit length because ASN.1 data need not end in a zero; c_str() then ends
    // the text at the first zero byte, if there is one.
    if (comment)
        number.text() = std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(comment)),
                                    static_cast<size_t>(ASN1_STRING_length(comment)))
                            .c_str();
}

QELBasicString<char> ICertificate::GetParsedCertAsXML(const QELCrypt2Lib::X509Certificate& certificate,
                                                      const KeyInfo* keyInfo) {
    Log::Debug() << L"ICertificate::GetParsedCertAsXML";
    X509* x509 = certificate.GetX509();
    pugi::xml_document document;
    // With a declaration in the tree, pugixml does not write its default one, which has no
    // encoding.
    pugi::xml_node declaration = document.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "UTF-8";
    pugi::xml_node node = document.append_child("qelpki").append_child("Certificate");

    X509NameToXML(node.append_child("Subject"), x509 ? X509_get_subject_name(x509) : nullptr);
    X509NameToXML(node.append_child("Issuer"), x509 ? X509_get_issuer_name(x509) : nullptr);
    pugi::xml_node usages = node.append_child("ExtendedKeyUsage");
    // The crypto library keeps the usages last to first; the summary lists
    // them in certificate order.
    const QELCrypt2Lib::X509Certificate::OidList& extendedUsages = certificate.GetExtendedKeyUsage();
    // A stored list of c, b, a is written as a, b, c.
    for (auto usage = extendedUsages.GetVector().rbegin(); usage != extendedUsages.GetVector().rend(); ++usage)
        usages.append_child("OID").text() = usage->c_str();
    AddSAN(node.append_child("SubjectAltName"), x509);
    node.append_child("SNDec").text() = certificate.GetSerialNumberStringDec().c_str();
    node.append_child("SNHex").text() = certificate.GetSerialNumberStringHex().c_str();
    const long now = static_cast<long>(std::time(nullptr));
    // CheckTimeValidity returns 0 for a valid time; without an X509 the answer is "false".
    const bool valid = x509 && QELCrypt2Lib::X509Certificate::CheckTimeValidity(x509, now) == 0;
    node.append_child("TimeValid").text() = valid ? "true" : "false";
    node.append_child("NotBefore").text() = static_cast<long long>(certificate.GetNotBefore());
    node.append_child("NotAfter").text() = static_cast<long long>(certificate.GetNotAfter());
    node.append_child("KeyLength").text() = certificate.GetKeyLength();
    AddInterconnection(node.append_child("CertificatesInterconnection"), certificate.GetQelCertInterconnection());
    AddCardNum(node, x509);
    // Left out altogether when there are no statements, whereas "CertPolicies" below is written
    // even when empty.
    if (!certificate.GetQcStatements().empty()) {
        pugi::xml_node statements = node.append_child("QCStatements");
        for (const auto& statement : certificate.GetQcStatements())
            statements.append_child("QCStatement").append_attribute("OID") = statement.m_StatementId.c_str();
    }
    node.append_child("SubjectKeyID").text() = certificate.GetSubjectKeyIdStringHex().c_str();
    node.append_child("AuthorityKeyID").text() = certificate.GetAuthorityKeyIdStringHex().c_str();
    const QELBasicString<char> signatureOid = certificate.GetSignatureAlgorithmOID();
    node.append_child("SignatureAlgOID").text() = signatureOid.c_str();
    if (signatureOid == kRsaPssOid && x509)
        node.append_child("SignatureAlgHashOID").text() = GetRSA_PSS_HashAlg(x509).c_str();
    AddKeyInfo(node.append_child("Provider"), keyInfo);
    pugi::xml_node policies = node.append_child("CertPolicies");
    for (const auto& oid : certificate.GetCertificatePolicies())
        policies.append_child("Policy").append_attribute("OID") = oid.c_str();
    node.append_child("KeyUsage").text() = certificate.GetKeyUsage();

    StringWriter writer;
    // Raw format writes no indentation or line breaks, and the encoding has to agree with the
    // declaration above.
    document.save(writer, "", pugi::format_raw, pugi::encoding_utf8);
    return QELBasicString<char>(writer.text);
}

}  // namespace TolvaneLib
