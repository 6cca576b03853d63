/*
 * Decodes an X.509 certificate once, at import, into a CertInfo that the getters and exports then
 * read. PEM input is turned into DER and follows the same path through Summarise, which runs the
 * reading steps one after another and returns a complete summary or throws. Import resets the
 * object first, so a failed import leaves it empty. The DER bytes are kept in the summary, and the
 * PEM export is made from them. OpenSSL errors raised along the way are dropped from the thread's
 * queue by OpensslErrorScope.
 */
#include "QELPKIParser/Certificate.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <mutex>
#include <stdexcept>

#include "QELPKIParser/PKIParserException.h"
#include "QELPKIParser/Util.h"
#include "QELValidationCommon/CertImpl.h"
#include "qel_openssl/qel_obj.h"
#include "qel_openssl/qel_owners.hpp"
#include "qel_openssl/qel_privext.h"
#include "qel_openssl/qel_x509cer.h"
#include "qel_openssl/qel_x509ext.h"
#include "qel_openssl/qel_x509ext_methods.h"
#include "qel_openssl/qel_x509name.h"

namespace QELPKIParser {

namespace {

namespace CertImpl = QELValidationPrivat::CertImpl;

// These codes must match entries in PKIParserException's text table, which supplies their
// descriptions.
constexpr int kDecodingError = 107;
constexpr int kInvalidParameter = 108;
constexpr int kInternalError = 101;

// What the summary's OpenSSL calls put on the thread's error queue is the
// summary's to clear: it reports failures by its exceptions, and optional
// parts that do not decode are no failure. Entries from before the call stay.
class OpensslErrorScope {
public:
    // Marks nest, so a scope opened inside another one removes only the entries added since its
    // own mark. The destructor also runs when an exception leaves the scope.
    OpensslErrorScope() { ERR_set_mark(); }
    ~OpensslErrorScope() { ERR_pop_to_mark(); }
    OpensslErrorScope(const OpensslErrorScope&) = delete;
    OpensslErrorScope& operator=(const OpensslErrorScope&) = delete;
};

Vector<unsigned char> BytesOf(const qelstd::QELArray<unsigned char>& bytes) {
    return Vector<unsigned char>(bytes.Begin(), bytes.End());
}

// The first extension with the NID, or null.
X509_EXTENSION* FirstExtension(const X509* cert, int nid) {
    // Starting at -1 makes the search begin with the first extension. The returned extension still
    // belongs to the certificate and must not be freed or outlive it.
    const int at = X509_get_ext_by_NID(cert, nid, -1);
    return at >= 0 ? X509_get_ext(cert, at) : nullptr;
}

// Takes ownership of the buffer and frees it on return; null becomes an empty string, so callers
// can pass a library result straight in.
StlString TextOf(char* malloced) {
    const qelssl::MallocString owned(malloced);
    return owned ? StlString(owned.get()) : StlString();
}

// The interconnection extension decodes only through a registered method.
// The library's start-up registers the layer's; a host that uses the
// summary before it still gets the id (a method already registered, the
// layer's or a host's own, is left as it is).
void EnsureInterconnectionMethod() {
    // call_once keeps concurrent imports from registering the method twice. The registration
    // result is ignored: without a method the extension does not decode and the id stays empty.
    static std::once_flag once;
    std::call_once(once, [] {
        if (!QEL_X509Ext_GetMethodByNid(QEL_NID(QelCertInterconnection)))
            (void)QEL_X509Ext_QelCertInterconnection_Add();
    });
}

// ---- the steps of an import ----

StlStringW NameText(const X509_NAME* name) {
    // The printed name is UTF-8 in a malloc'd buffer, which the owner frees even when the widening
    // below throws.
    const qelssl::MallocString text(QEL_X509Name_Print(name, "UTF-8", 0));
    if (!text)
        PKIParserException::Throw(kDecodingError);
    return Util::MultiByte2WideChar(text.get(), "UTF-8");
}

Vector<unsigned char> NameDer(const X509_NAME* name) {
    qelstd::QELArray<unsigned char> der;
    if (!CertImpl::NameDer(name, der))
        PKIParserException::Throw(kDecodingError);
    return BytesOf(der);
}

StlString SerialHex(const X509* cert) {
    // With a null target ASN1_INTEGER_to_BN allocates a new BIGNUM, so it needs an owner here,
    // unlike the serial inside the certificate.
    const qelssl::Owner<BIGNUM> serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
    StlString hex;
    if (!serial || !CertImpl::SerialHex(serial.get(), hex))
        PKIParserException::Throw(kDecodingError);
    return hex;
}

// Seconds since 1970 of a validity time, through its GeneralizedTime form
// (OpenSSL writes UTCTime and offsets as "YYYYMMDDHHMMSSZ").
time_t ValidityTime(const ASN1_TIME* time) {
    // A UTCTime has a two-digit year; OpenSSL reads 50 to 99 as 19xx and 00 to 49 as 20xx.
    // "250102030405Z" thus becomes "20250102030405Z", and one parser serves both time types.
    const qelssl::Owner<ASN1_STRING> general(ASN1_TIME_to_generalizedtime(time, nullptr));
    if (!general)
        PKIParserException::Throw(kDecodingError);
    // The string is built with the explicit length because ASN.1 string data need not end in a
    // zero byte.
    const StlString text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(general.get())),
                         static_cast<size_t>(ASN1_STRING_length(general.get())));
    return Util::GenTimeToTime_t(text.c_str());
}

// Names and times are mandatory: a name that cannot be printed or encoded, or a time that cannot
// be converted, ends the import with an exception. The names and times passed in are borrowed from
// the certificate.
void ReadNamesAndValidity(const X509* cert, CertInfo& info) {
    info.m_issuer = NameText(X509_get_issuer_name(cert));
    info.m_issuerDer = NameDer(X509_get_issuer_name(cert));
    info.m_subjectDer = NameDer(X509_get_subject_name(cert));
    info.m_subject = NameText(X509_get_subject_name(cert));
    info.m_notBefore = ValidityTime(X509_get0_notBefore(cert));
    info.m_notAfter = ValidityTime(X509_get0_notAfter(cert));
}

// Key identifiers, key usage and extended key usages. An extension that
// does not decode leaves its part empty.
void ReadKeyExtensions(X509* cert, CertInfo& info) {
    qelstd::QELArray<unsigned char> id;
    CertImpl::ReadAuthorityKeyId(FirstExtension(cert, NID_authority_key_identifier), id);
    info.m_authorityKeyId = BytesOf(id);
    // Cleared between the two reads so that the authority's bytes cannot show up as the subject's
    // identifier when the second read stores nothing.
    id = qelstd::QELArray<unsigned char>();
    CertImpl::ReadSubjectKeyId(FirstExtension(cert, NID_subject_key_identifier), id);
    info.m_subjectKeyId = BytesOf(id);

    // Starts at 0 so that a certificate without the extension reports no usage bits. The reader's
    // result is ignored.
    unsigned int usage = 0;
    CertImpl::ReadKeyUsage(FirstExtension(cert, NID_key_usage), usage);
    info.m_keyUsage = usage;

    // Read from the end of the list: the certificate's last usage first.
    CertImpl::OidList usages;
    // Here a false result ends the whole import, unlike the results of the readers above.
    if (!CertImpl::ReadExtendedKeyUsage(FirstExtension(cert, NID_ext_key_usage), usages))
        PKIParserException::Throw(kDecodingError);
    for (const auto& oid : usages) {
        RDNAttr attribute;
        attribute.m_oid = oid;
        info.m_extendedKeyUsages.push_back(attribute);
    }
}

void ReadPublicKey(X509* cert, CertInfo& info) {
    ASN1_OBJECT* algorithm = nullptr;
    // Takes the algorithm from the key's header without decoding the key itself, so it is known
    // even for a key that cannot be loaded. The object returned is borrowed.
    if (X509_PUBKEY_get0_param(&algorithm, nullptr, nullptr, nullptr, X509_get_X509_PUBKEY(cert)) == 1)
        info.m_publicKeyAlgorithm = OBJ_obj2nid(algorithm);
    // A key of an algorithm OpenSSL cannot load has no size.
    const EVP_PKEY* key = X509_get0_pubkey(cert);
    // Key size in bits as OpenSSL defines it for the algorithm: the modulus length for RSA, so
    // 2048 for a 2048-bit key.
    info.m_publicKeyBits = key ? EVP_PKEY_get_bits(key) : 0;
}

// The Tandor id, the interconnection id and the MPSV id; an extension that
// is absent or does not decode leaves its id empty.
void ReadLinkIds(X509* cert, CertInfo& info) {
    if (X509_EXTENSION* ext = FirstExtension(cert, QEL_NID(QelTandorId)))
        info.m_tandorId = TextOf(QEL_X509Ext_QELTandorId_GetData(ext));
    if (X509_EXTENSION* ext = FirstExtension(cert, QEL_NID(QelCertInterconnection))) {
        // Must come before GetData below, which needs the registered method to decode the
        // extension.
        EnsureInterconnectionMethod();
        char* id = nullptr;
        // Only the id is requested; the null arguments leave the extension's other parts unread.
        if (QEL_X509Ext_QelCertInterconnection_GetData(ext, &id, nullptr, nullptr, nullptr) == 0)
            info.m_interconnectionId = TextOf(id);
    }
    if (X509_EXTENSION* ext = FirstExtension(cert, NID_subject_alt_name)) {
        // Asks only for otherName entries with the MPSV object identifier. The list ends with a
        // null pointer, so an empty list has null in its first place; of several values the first
        // is kept.
        const qelssl::MallocTextList values(
            QEL_X509Ext_SubjectAltName_GetData(ext, QEL_GENNAME_OTHERNAME, QEL_Obj_Oid(QEL_OBJ_MpsvIk)));
        if (values && values.get()[0])
            info.m_mpsvId = values.get()[0];
    }
}

CertInfo Summarise(const Vector<unsigned char>& der) {
    // Declared before the certificate's owner, so it is destroyed after it and also removes errors
    // raised while the certificate is freed.
    const OpensslErrorScope errors;
    X509* decoded = nullptr;
    if (QEL_X509Cer_DER2PEM(der.data(), static_cast<long>(der.size()), nullptr, &decoded) != 0 || !decoded)
        PKIParserException::Throw(kDecodingError);
    const qelssl::Owner<X509> cert(decoded);
    CertInfo info;
    // OpenSSL returns the encoded version number, which counts from zero: an X.509 v3 certificate
    // is stored as 2.
    info.m_version = static_cast<int32_t>(X509_get_version(cert.get()));
    info.m_serialHex = SerialHex(cert.get());
    ReadNamesAndValidity(cert.get(), info);
    ReadKeyExtensions(cert.get(), info);
    ReadPublicKey(cert.get(), info);
    ReadLinkIds(cert.get(), info);
    // The presence of the extension alone decides this; its statements are not read.
    info.m_isQualified = FirstExtension(cert.get(), NID_qcStatements) != nullptr;
    info.m_isCA = CertImpl::IsCA(cert.get());
    info.m_der = der;
    return info;
}

// ---- the tagged text ----

// Text content of an XML element: the markup characters as entities, tab,
// line feed and carriage return as character references (each value stays
// on its line and reads back unchanged), and every character outside XML
// 1.0's Char production (XML 1.0, section 2.2) as U+FFFD.
StlStringW XmlText(const StlStringW& text) {
    StlStringW out;
    // A lower bound only: escaped characters take more room and the string grows as needed.
    out.reserve(text.size());
    for (const wchar_t c : text) {
        const auto code = static_cast<uint32_t>(c);
        switch (c) {
        case L'&':
            out += L"&amp;";
            break;
        case L'<':
            out += L"&lt;";
            break;
        case L'>':
            out += L"&gt;";
            break;
        case L'"':
            out += L"&quot;";
            break;
        case L'\'':
            out += L"&apos;";
            break;
        case L'\t':
            out += L"&#9;";
            break;
        case L'\n':
            out += L"&#10;";
            break;
        case L'\r':
            out += L"&#13;";
            break;
        default: {
            // Tab, line feed and carriage return were handled above, so the range can start at
            // 0x20. Vertical tab (0x0B), surrogates such as 0xD800, and 0xFFFE fall outside and
            // are replaced. The unsigned cast turns a negative wchar_t into a value above
            // 0x10FFFF, which is replaced too.
            const bool allowed = (code >= 0x20 && code <= 0xD7FF) || (code >= 0xE000 && code <= 0xFFFD) ||
                                 (code >= 0x10000 && code <= 0x10FFFF);
            out += allowed ? c : L'\uFFFD';
        }
        }
    }
    return out;
}

// ASCII text (numbers, hex, OIDs) widened character by character.
StlStringW Widen(const StlString& text) {
    return StlStringW(text.begin(), text.end());
}

// The value is escaped here, so callers pass it raw; escaping it beforehand would double the
// entities. The name is written as it stands and must already be a valid element name.
StlStringW Element(const StlStringW& indent, const wchar_t* name, const StlStringW& value) {
    return indent + L"<" + name + L">" + XmlText(value) + L"</" + name + L">\n";
}

}  // namespace

Certificate::Certificate() = default;

Certificate::Certificate(const Vector<unsigned char>& der) {
    Import(der);
}

Certificate::Certificate(const StlString& pem) {
    Import(pem);
}

Certificate::Certificate(const Certificate& other) = default;
Certificate::Certificate(Certificate&& other) noexcept = default;
Certificate& Certificate::operator=(const Certificate& other) = default;
Certificate& Certificate::operator=(Certificate&& other) noexcept = default;
Certificate::~Certificate() = default;

bool Certificate::Import(const Vector<unsigned char>& der) {
    Reset();
    // Empty DER is reported as std::out_of_range, while empty PEM raises a PKIParserException; a
    // caller that handles both forms must expect both types.
    if (der.empty())
        throw std::out_of_range("QELPKIParser::Certificate::Import: no DER bytes");
    // The summary is assigned only once it is complete, so an exception cannot leave a half-filled
    // one behind.
    m_info = Summarise(der);
    return true;
}

bool Certificate::Import(const StlString& pem) {
    Reset();
    if (pem.empty())
        PKIParserException::Throw(kInvalidParameter);
    Vector<unsigned char> der;
    {
        // The inner block closes this scope before the DER import opens its own.
        const OpensslErrorScope errors;
        qelstd::QELArray<unsigned char> bytes;
        if (!CertImpl::PemToDer(pem.c_str(), bytes))
            PKIParserException::Throw(kDecodingError);
        der = BytesOf(bytes);
    }
    return Import(der);
}

void Certificate::Reset() {
    m_info.Reset();
}

int32_t Certificate::GetVersion() const {
    return m_info.m_version;
}

StlString Certificate::GetSerialNumberStringHex() const {
    return m_info.m_serialHex;
}

StlString Certificate::GetSerialNumberStringDec() const {
    // A reset object has no serial text and answers "0" instead of failing.
    if (m_info.m_serialHex.empty())
        return "0";
    const OpensslErrorScope errors;
    BIGNUM* parsed = nullptr;
    // BN_hex2bn returns the number of digits it parsed, 0 on failure, and allocates the number
    // because `parsed` is null. "0100" gives 4 and the decimal text "256".
    const bool ok = BN_hex2bn(&parsed, m_info.m_serialHex.c_str()) > 0;
    const qelssl::Owner<BIGNUM> serial(parsed);
    const qelssl::OpensslString text(ok ? BN_bn2dec(serial.get()) : nullptr);
    if (!text)
        PKIParserException::Throw(kInternalError);
    return text.get();
}

StlStringW Certificate::GetIssuerStringX500() const {
    return m_info.m_issuer;
}

StlStringW Certificate::GetSubjectStringX500() const {
    return m_info.m_subject;
}

Vector<unsigned char> Certificate::GetIssuer() const {
    return m_info.m_issuerDer;
}

Vector<unsigned char> Certificate::GetSubject() const {
    return m_info.m_subjectDer;
}

time_t Certificate::GetNotBeforeTime_t() const {
    return m_info.m_notBefore;
}

time_t Certificate::GetNotAfterTime_t() const {
    return m_info.m_notAfter;
}

Vector<unsigned char> Certificate::GetAuthorityKeyId() const {
    return m_info.m_authorityKeyId;
}

Vector<unsigned char> Certificate::GetSubjectKeyId() const {
    return m_info.m_subjectKeyId;
}

StlString Certificate::GetAuthorityKeyIdStringHex() const {
    return Util::Bin2HexStr(m_info.m_authorityKeyId.data(), m_info.m_authorityKeyId.size(), 1, nullptr);
}

StlString Certificate::GetSubjectKeyIdStringHex() const {
    return Util::Bin2HexStr(m_info.m_subjectKeyId.data(), m_info.m_subjectKeyId.size(), 1, nullptr);
}

std::vector<StlString> Certificate::GetEnhancedKeyUsages() const {
    std::vector<StlString> oids;
    // Keeps the stored order, which runs from the certificate's last usage to its first.
    for (const RDNAttr& usage : m_info.m_extendedKeyUsages)
        oids.push_back(usage.m_oid);
    return oids;
}

uint64_t Certificate::GetKeyUsage() const {
    return m_info.m_keyUsage;
}

// Maps the stored OpenSSL NID to the class's own constants, folding the several identifiers of RSA
// and DSA into one each. Algorithms not listed, such as RSA-PSS or Ed25519, give Other, as does a
// summary without a key.
int32_t Certificate::GetPublicKeyAlgorithm() const {
    switch (m_info.m_publicKeyAlgorithm) {
    case NID_rsaEncryption:
    case NID_rsa:
        return RSA;
    case NID_dsa:
    case NID_dsa_2:
    case NID_dsaWithSHA:
    case NID_dsaWithSHA1:
    case NID_dsaWithSHA1_2:
        return DSA;
    case NID_dhKeyAgreement:
        return DiffieHellman;
    case NID_X9_62_id_ecPublicKey:
        return EllipticCurve;
    default:
        return Other;
    }
}

// 0 means that no certificate is loaded or that its key could not be loaded.
int32_t Certificate::GetPublicKeyBits() const {
    return m_info.m_publicKeyBits;
}

bool Certificate::IsCA() const {
    return m_info.m_isCA;
}

bool Certificate::IsQualified() const {
    return m_info.m_isQualified;
}

StlString Certificate::GetMPSVId() const {
    return m_info.m_mpsvId;
}

StlString Certificate::GetTandorID() const {
    return m_info.m_tandorId;
}

Vector<unsigned char> Certificate::Export() const {
    return m_info.m_der;
}

StlString Certificate::ExportPEM() const {
    // An object without a certificate exports as empty text, not as an error.
    if (m_info.m_der.empty())
        return StlString();
    const OpensslErrorScope errors;
    char* pem = nullptr;
    const int rc = QEL_X509Cer_DER2PEM(m_info.m_der.data(), static_cast<long>(m_info.m_der.size()), &pem, nullptr);
    // Takes ownership before the result is checked, so a buffer returned along with an error code
    // is freed as well.
    const qelssl::MallocString owned(pem);
    if (rc != 0 || !owned)
        PKIParserException::Throw(kInternalError);
    return owned.get();
}

// Writes a run of sibling elements without a root, so the caller has to supply the enclosing
// element. `indent` is put before each line. Validity appears twice, as formatted text and as
// seconds since 1970, and the version is the zero-based number. The decimal serial is computed
// here and can throw.
StlStringW Certificate::ExportToXml(const StlStringW& indent) const {
    const StlStringW notBefore = Util::ConvTime_t(&m_info.m_notBefore, false);
    const StlStringW notAfter = Util::ConvTime_t(&m_info.m_notAfter, false);
    StlStringW xml;
    xml += Element(indent, L"Version", std::to_wstring(m_info.m_version));
    xml += Element(indent, L"SerialNumberDec", Widen(GetSerialNumberStringDec()));
    xml += Element(indent, L"SerialNumberHex", Widen(m_info.m_serialHex));
    xml += Element(indent, L"Issuer", m_info.m_issuer);
    xml += Element(indent, L"NotBefore", notBefore);
    xml += Element(indent, L"NotBeforeTime_t", std::to_wstring(m_info.m_notBefore));
    xml += Element(indent, L"NotAfter", notAfter);
    xml += Element(indent, L"NotAfterTime_t", std::to_wstring(m_info.m_notAfter));
    xml += Element(indent, L"Subject", m_info.m_subject);
    xml += Element(indent, L"SubjectKeyID", Widen(GetSubjectKeyIdStringHex()));
    xml += Element(indent, L"AuthorityKeyID", Widen(GetAuthorityKeyIdStringHex()));
    xml += indent + L"<ExtendedKeyUsage>\n";
    // One identifier per line, a tab deeper than the enclosing element; without usages the opening
    // and closing lines still appear.
    for (const RDNAttr& usage : m_info.m_extendedKeyUsages)
        xml += indent + L"\t" + XmlText(Widen(usage.m_oid)) + L"\n";
    xml += indent + L"</ExtendedKeyUsage>\n";
    return xml;
}

}  // namespace QELPKIParser
