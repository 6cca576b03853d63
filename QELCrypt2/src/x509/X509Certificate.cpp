// X509Certificate: construction, copies, import and export, the attached key
// and the parse of fields and extensions.
#include "QELCrypt2/X509Certificate.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/CryptKey.h"
#include "QELValidationCommon/CertImpl.h"
#include "internal/Password.h"
#include "x509/CertFailure.h"
#include "qel_openssl/qel_obj.h"
#include "qel_openssl/qel_owners.hpp"
#include "qel_openssl/qel_privext.h"
#include "qel_openssl/qel_qcstat.h"
#include "qel_openssl/qel_x509cer.h"
#include "qel_openssl/qel_x509ext_methods.h"

namespace QELCrypt2Lib {
namespace {

namespace C = QELValidationPrivat::CertImpl;
using QELCrypt2Privat::CertFail;

// A new key object for a certificate from `key`: a card-backed key through
// the PKCS#11 engine's copier, any other key sharing its OpenSSL key; null
// for a key without an OpenSSL key.
std::unique_ptr<CryptKey> CopyOfKey(const CryptKey& key) {
    // The key of a card cannot be shared through its OpenSSL object like the others, so the copier
    // of the engine has to create the new one. Without a copier the result is null and the
    // caller's certificate ends up without a key.
    if (key.IsCardBacked()) {
        if (CryptKey::CardKeyCopier copier = CryptKey::GetCardKeyCopier())
            return std::unique_ptr<CryptKey>(copier(key));
        QELLog::Warning() << "X509Certificate: the card-backed private key is not copied: no PKCS#11 engine is "
                             "installed to recreate it; the copy has no private key.";
        return nullptr;
    }
    return std::unique_ptr<CryptKey>(CryptKey::CreateKey(key.GetEVP_PKEY()));
}

// The statements of a decoded qcStatements value, strict or tolerant form.
template <class Stack, class Count, class Value>
void AppendStatements(const Stack* statements, Count count, Value value, qelstd::QELVector<QcStatement>& out) {
    // The strict and the tolerant form have stacks with different generated access functions,
    // which is why these are passed in.
    for (int i = 0; i < count(statements); ++i)
        out.Add(QcStatement(value(statements, i)));
}

// The extension of `cert` with the NID (first occurrence); null when absent.
X509_EXTENSION* ExtensionByNid(X509* cert, int nid) {
    // An NID of 0 is OpenSSL's undefined one, so an object identifier that is not registered
    // counts as an absent extension.
    if (!cert || nid <= 0)
        return nullptr;
    // The search begins after the given position, so -1 includes the first extension.
    const int at = X509_get_ext_by_NID(cert, nid, -1);
    return at < 0 ? nullptr : X509_get_ext(cert, at);
}

}  // namespace

// ---- construction and copies -------------------------------------------------------

X509Certificate::X509Certificate()
    : m_nVersion(0),
      m_tNotBefore(0),
      m_tNotAfter(0),
      m_nSignatureNid(0),
      m_nKeyUsage(0),
      m_bKeyUsageCritical(false),
      m_bExtendedKeyUsageCritical(false),
      m_nKeyLength(0) {
    // The other constructors delegate to this one, so the loaders are bound whichever of them is
    // used.
    BindLoaders();
}

X509Certificate::X509Certificate(const X509* cert) : X509Certificate() {
    if (!cert)
        CryptException::Throw(102, L"pCert=NULL");
    // If the duplicate cannot be made, the member stays null and ParseX509 throws.
    m_pX509.reset(QEL_X509Cer_Dup(cert));
    ParseX509(m_pX509.get());
}

X509Certificate::X509Certificate(X509* cert, PointerTakeoverAction action) : X509Certificate() {
    if (!cert)
        CryptException::Throw(102, L"pCert=NULL");
    // Decides who owns `cert` afterwards: with a copy or an added reference the caller keeps its
    // own, with a takeover the caller must not free it any more.
    switch (action) {
    case cptPointerCopy:
        m_pX509.reset(QEL_X509Cer_Dup(cert));
        break;
    case cptPointerTakeover:
        // From here on the certificate belongs to this object. The delegated constructor has
        // finished, so the destructor runs and frees the certificate even if the parse below
        // throws.
        m_pX509.reset(cert);
        break;
    case cptPointerUpRef:
        // When the reference cannot be taken the member stays null, and ParseX509 reports the
        // failure.
        if (X509_up_ref(cert) == 1)
            m_pX509.reset(cert);
        break;
    default:
        // Thrown before anything is taken, so the certificate still belongs to the caller.
        CryptException::Throw(102, L"Unexpected action");
    }
    ParseX509(m_pX509.get());
}

X509Certificate::X509Certificate(const char* pem) : X509Certificate() {
    ImportPEM(pem);
}

X509Certificate::X509Certificate(const unsigned char* der, long size) : X509Certificate() {
    Import(der, size);
}

// Copies the parsed fields instead of parsing again. With `deep` the OpenSSL certificate is
// duplicated, otherwise both objects hold a reference to the same one.
X509Certificate::X509Certificate(const X509Certificate& other, bool deep) : X509Certificate() {
    if (X509* x509 = other.m_pX509.get()) {
        if (deep)
            m_pX509.reset(QEL_X509Cer_Dup(x509));
        else if (X509_up_ref(x509) == 1)
            m_pX509.reset(x509);
        // Reached when duplicating or taking the reference failed; a source without a certificate
        // skips the whole block and gives a copy without one.
        if (!m_pX509)
            CertFail(102, "X509Certificate: copying the certificate failed.", L"pCert=NULL");
    }
    if (other.m_pSerialNumber) {
        // The serial number has a single owner, so each object needs its own BIGNUM even when the
        // certificate is shared.
        m_pSerialNumber.reset(BN_dup(other.m_pSerialNumber.get()));
        if (!m_pSerialNumber)
            CertFail(104, "X509Certificate: copying the serial number failed.");
    }
    // The names and their raw bytes are missing from this list on purpose: the loaders of the copy
    // produce them from its own m_pX509.
    m_nVersion = other.m_nVersion;
    m_tNotBefore = other.m_tNotBefore;
    m_tNotAfter = other.m_tNotAfter;
    m_nSignatureNid = other.m_nSignatureNid;
    m_SubjectKeyId = other.m_SubjectKeyId;
    m_AuthorityKeyId = other.m_AuthorityKeyId;
    m_TandorId = other.m_TandorId;
    m_CertInterconnection = other.m_CertInterconnection;
    m_nKeyUsage = other.m_nKeyUsage;
    m_bKeyUsageCritical = other.m_bKeyUsageCritical;
    m_ExtendedKeyUsage = other.m_ExtendedKeyUsage;
    m_bExtendedKeyUsageCritical = other.m_bExtendedKeyUsageCritical;
    m_SubjectAltName = other.m_SubjectAltName;
    m_QcStatements = other.m_QcStatements;
    m_CertificatePolicies = other.m_CertificatePolicies;
    m_strOcspUrl = other.m_strOcspUrl;
    m_strNetscapeComment = other.m_strNetscapeComment;
    m_nKeyLength = other.m_nKeyLength;
    // The copy can end up without a key although the source has one, namely for a card-backed key
    // when no copier is installed.
    if (other.m_pPrivateKey)
        m_pPrivateKey = CopyOfKey(*other.m_pPrivateKey);
}

// `other` receives the empty members constructed here and stays usable, with its own loaders still
// bound.
X509Certificate::X509Certificate(X509Certificate&& other) noexcept : X509Certificate() {
    swap(*this, other);
}

// The argument is already a finished copy or a moved object, so nothing here can fail and
// assigning to itself works.
X509Certificate& X509Certificate::operator=(X509Certificate other) noexcept {
    swap(*this, other);
    return *this;
}

X509Certificate::~X509Certificate() = default;

void swap(X509Certificate& a, X509Certificate& b) noexcept {
    using std::swap;
    // A member added to the class has to be added here too, because the move constructor, both
    // kinds of assignment and Copy all rely on this function.
    swap(a.m_pX509, b.m_pX509);
    swap(a.m_pPrivateKey, b.m_pPrivateKey);
    swap(a.m_nVersion, b.m_nVersion);
    swap(a.m_tNotBefore, b.m_tNotBefore);
    swap(a.m_tNotAfter, b.m_tNotAfter);
    swap(a.m_pSerialNumber, b.m_pSerialNumber);
    swap(a.m_nSignatureNid, b.m_nSignatureNid);
    // Loaded names move with the certificate; each object keeps its loader.
    a.m_Subject.SwapValue(b.m_Subject);
    a.m_Issuer.SwapValue(b.m_Issuer);
    a.m_SubjectBytes.SwapValue(b.m_SubjectBytes);
    a.m_IssuerBytes.SwapValue(b.m_IssuerBytes);
    swap(a.m_SubjectKeyId, b.m_SubjectKeyId);
    swap(a.m_AuthorityKeyId, b.m_AuthorityKeyId);
    swap(a.m_TandorId, b.m_TandorId);
    swap(a.m_CertInterconnection, b.m_CertInterconnection);
    swap(a.m_nKeyUsage, b.m_nKeyUsage);
    swap(a.m_bKeyUsageCritical, b.m_bKeyUsageCritical);
    swap(a.m_ExtendedKeyUsage, b.m_ExtendedKeyUsage);
    swap(a.m_bExtendedKeyUsageCritical, b.m_bExtendedKeyUsageCritical);
    swap(a.m_SubjectAltName, b.m_SubjectAltName);
    swap(a.m_QcStatements, b.m_QcStatements);
    swap(a.m_CertificatePolicies, b.m_CertificatePolicies);
    swap(a.m_strOcspUrl, b.m_strOcspUrl);
    swap(a.m_strNetscapeComment, b.m_strNetscapeComment);
    swap(a.m_nKeyLength, b.m_nKeyLength);
}

// The loaders capture `this`, so they are tied to one object. They must not travel in a swap or a
// copy, or they would read the names from another object's certificate.
void X509Certificate::BindLoaders() {
    m_Subject.Bind([this] { return ParseSubject(); });
    m_Issuer.Bind([this] { return ParseIssuer(); });
    m_SubjectBytes.Bind([this] { return ParseSubjectBytes(); });
    m_IssuerBytes.Bind([this] { return ParseIssuerBytes(); });
}

// Brings the parsed fields back to their initial state; the imports need that because
// ParseKeyUsage adds bits to what is there and absent extensions do not write their fields.
void X509Certificate::Reset() {
    m_pX509.reset();
    m_pPrivateKey.reset();
    m_pSerialNumber.reset();
    m_nVersion = 0;
    m_nSignatureNid = 0;
    m_tNotBefore = 0;
    m_tNotAfter = 0;
    // Unload drops the loaded value but not the loader, so the names can be produced again from
    // the next certificate.
    m_Subject.Unload();
    m_Issuer.Unload();
    m_SubjectBytes.Unload();
    m_IssuerBytes.Unload();
    m_SubjectKeyId.RemoveAll();
    m_AuthorityKeyId.RemoveAll();
    m_TandorId.RemoveAll();
    m_SubjectAltName = X509SubjectAlternativeName();
    m_CertInterconnection = QelCertInterconnectionData();
    m_nKeyUsage = 0;
    m_bKeyUsageCritical = false;
    m_bExtendedKeyUsageCritical = false;
    m_ExtendedKeyUsage.RemoveAll();
    m_QcStatements.RemoveAll();
    m_CertificatePolicies.RemoveAll();
    m_strOcspUrl.clear();
    m_strNetscapeComment.clear();
    m_nKeyLength = 0;
}

// The deep copy is complete before anything is exchanged. If it throws, this object keeps its
// content, and copying an object onto itself works too.
void X509Certificate::Copy(const X509Certificate& other) {
    X509Certificate copy(other, true);
    swap(*this, copy);
}

// The result shares the OpenSSL certificate with this object, which avoids duplicating it; the
// parsed fields are still copied.
X509Certificate X509Certificate::CopyWithUpRef() const {
    return X509Certificate(*this, false);
}

// ---- import and export -------------------------------------------------------------

void X509Certificate::Import(const unsigned char* der, long size) {
    QELCRYPT2_LOG_SCOPE("Import");
    if (!der)
        CertFail(102, "Import: pCert is NULL", L"pCert=NULL");
    if (size <= 0)
        CertFail(102, "Import: Invalid nSize", L"nSize<=0");
    // The arguments are checked before this point, so wrong ones leave the old certificate in
    // place. Data that cannot be decoded leaves the object without a certificate.
    Reset();
    // The decoder moves the pointer it is given past what it has read, so it gets a copy.
    const unsigned char* p = der;
    m_pX509.reset(QEL_X509Cer_Decode(&p, size));
    if (!m_pX509)
        CertFail(109, "Import: d2i_X509() failed.");
    ParseX509(m_pX509.get());
}

void X509Certificate::ImportPEM(const char* pem) {
    QELCRYPT2_LOG_SCOPE("ImportPEM");
    if (!pem)
        CertFail(102, "ImportPEM: pCert is NULL", L"pszCert=NULL");
    // An empty string is reported as an argument error of its own, before the text is decoded.
    if (!*pem)
        CertFail(102, "ImportPEM: Invalid pszCert", L"nCertSize=0");
    // The decoding that checks the PEM text is the certificate: decoding the
    // DER a second time would run OpenSSL's public-key decoders again.
    qelssl::Owner<X509> decoded(C::PemToX509(pem));
    if (!decoded)
        CertFail(111, "ImportPEM: QEL_X509Cer_PEM2DER() failed.");
    // Unlike in Import, the decoding is already done here, so text that is not a certificate
    // leaves the old content untouched.
    Reset();
    m_pX509 = std::move(decoded);
    // If the parse throws, the object keeps the new certificate with the fields read so far.
    ParseX509(m_pX509.get());
}

void X509Certificate::ImportPKCS12(const unsigned char* data, long size, const wchar_t* password) {
    CryptArray ascii;
    // A password that cannot be turned into ASCII is refused here, before the container is looked
    // at.
    if (!QELCrypt2Privat::PasswordToAscii(password, ascii))
        CryptException::Throw(131, L"");
    ImportPKCS12(data, size, QELCrypt2Privat::PasswordText(ascii));
}

void X509Certificate::ImportPKCS12(const unsigned char* data, long size, const char* password) {
    QELCRYPT2_LOG_SCOPE("ImportPKCS12");
    if (!data)
        CertFail(102, "ImportPKCS12: pData is NULL", L"pData=NULL");
    if (size <= 0)
        CertFail(102, "ImportPKCS12: Invalid nSize", L"nSize<=0");
    const unsigned char* p = data;
    // The owner frees the container on every way out, including the exceptions below.
    qelssl::Owner<PKCS12> p12(d2i_PKCS12(nullptr, &p, size));
    if (!p12)
        CertFail(112, "ImportPKCS12: d2i_PKCS12() failed.");
    // The container could be read, so the old content goes now. A wrong password is noticed later
    // and leaves the object empty.
    Reset();
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    // With several certificates OpenSSL hands out the one that matches the
    // key; without such a key there is no certificate (PKCS12_parse).
    switch (C::ReadPkcs12Ascii(p12.get(), password, &cert, &key)) {
    case C::Pkcs12Status::Ok:
        break;
    case C::Pkcs12Status::WrongPassword:
        CertFail(132, "ImportPKCS12: Incorrect password.");
    case C::Pkcs12Status::NoCertificate:
        CertFail(133, "ImportPKCS12: Parsing certificate error.");
    default:
        CertFail(133, "ImportPKCS12: Parsing error.");
    }
    // CreateKey does not take over the reference it is given, so this owner releases it at the end
    // of the method or when the parse throws.
    const qelssl::Owner<EVP_PKEY> keyOwner(key);
    m_pX509.reset(cert);
    ParseX509(m_pX509.get());
    // A container without a private key is accepted and gives a certificate without an attached
    // key.
    if (key) {
        m_pPrivateKey.reset(CryptKey::CreateKey(key));
        if (!m_pPrivateKey)
            CertFail(107, "ImportPKCS12: Import private key error.");
    }
}

qelstd::QELArray<unsigned char> X509Certificate::Export() const {
    QELCRYPT2_LOG_SCOPE("Export");
    qelstd::QELArray<unsigned char> der;
    // Without a certificate the result is an empty array and not an error.
    if (m_pX509 && !C::ToDer(m_pX509.get(), der))
        CertFail(108, "Export: i2d_X509() failed.");
    return der;
}

qelstd::QELBasicString<char> X509Certificate::ExportPEM() const {
    QELCRYPT2_LOG_SCOPE("ExportPEM");
    std::string pem;
    // As with Export, an object without a certificate gives an empty text.
    if (m_pX509 && !C::ToPem(m_pX509.get(), pem))
        CertFail(110, "ExportPEM: QEL_X509Cer_Int2PEM() failed.");
    return pem;
}

CryptArray X509Certificate::ExportPrivateKey() const {
    QELCRYPT2_LOG_SCOPE("ExportPrivateKey");
    // An attached key that HasPrivateKey does not accept for the certificate is not exported; the
    // caller gets an empty array.
    if (!HasPrivateKey())
        return CryptArray();
    // Encoded straight into the wiping buffer: OpenSSL keeps no copy.
    EVP_PKEY* key = m_pPrivateKey->GetEVP_PKEY();
    // Called with null, i2d_PrivateKey just returns the length, so the buffer has its full size
    // before a byte of the key is written.
    const int length = i2d_PrivateKey(key, nullptr);
    if (length <= 0)
        CertFail(108, "Export: i2d_PrivateKey() failed.");
    CryptArray der(static_cast<size_t>(length));
    // The encoder advances this pointer to the end of what it wrote, so the start of the buffer
    // cannot be passed itself.
    unsigned char* p = der.data();
    if (i2d_PrivateKey(key, &p) != length)
        CertFail(108, "Export: i2d_PrivateKey() failed.");
    return der;
}

// The caller gets a reference of its own and has to release it with X509_free. Null means there is
// no certificate or no reference could be taken.
X509* X509Certificate::GetX509UpRef() const {
    if (!m_pX509 || X509_up_ref(m_pX509.get()) != 1)
        return nullptr;
    return m_pX509.get();
}

// ---- the attached key ----------------------------------------------------------------

void X509Certificate::SetPrivateKey(CryptKey* key) {
    // The new key is made before the old one goes: `key` may be the attached one.
    std::unique_ptr<CryptKey> attached = key ? CopyOfKey(*key) : nullptr;
    // Null detaches the current key. Whether the new key belongs to the certificate is not tested
    // here; HasPrivateKey asks that.
    m_pPrivateKey = std::move(attached);
}

// An attached key is not enough: without a certificate, or when the check of the pair refuses it,
// the answer is false.
bool X509Certificate::HasPrivateKey() const {
    return m_pX509 && m_pPrivateKey && C::HasPrivateKey(m_pX509.get(), m_pPrivateKey->GetEVP_PKEY());
}

// ---- parsing ---------------------------------------------------------------------------

void X509Certificate::ParseX509(X509* cert) {
    // The constructors rely on this test to report a certificate that could not be duplicated or
    // referenced.
    if (!cert)
        CertFail(102, "ParseX509: pCert is NULL.", L"pCert=NULL");
    // This is the encoded number, which is one less than the usual name: a v3 certificate gives 2.
    m_nVersion = static_cast<int>(X509_get_version(cert));
    time_t t = 0;
    if (!C::TimeOf(X509_get0_notBefore(cert), &t))
        CertFail(109, "ParseX509: Parsing notBefore failed.");
    m_tNotBefore = t;
    if (!C::TimeOf(X509_get0_notAfter(cert), &t))
        CertFail(109, "ParseX509: Parsing notAfter failed.");
    m_tNotAfter = t;
    // With null as the second argument a new BIGNUM is allocated, which the member then owns.
    m_pSerialNumber.reset(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
    if (!m_pSerialNumber)
        CertFail(109, "ParseX509: Parsing serial number failed.");
    m_nSignatureNid = X509_get_signature_nid(cert);
    // An algorithm that OpenSSL does not know has no NID, and such a certificate is refused as a
    // whole.
    if (m_nSignatureNid == NID_undef)
        CertFail(113, "ParseX509: Parsing signature algorithm failed.");
    // The length stays 0 when the public key cannot be read, and the certificate is accepted. A
    // key that can be read but reports 0 bits is an error.
    m_nKeyLength = 0;
    if (EVP_PKEY* key = X509_get0_pubkey(cert)) {
        m_nKeyLength = EVP_PKEY_get_bits(key);
        if (m_nKeyLength == 0)
            CertFail(109, "ParseX509: Parsing key length failed.");
    }
    ERR_clear_error();  // a public key that cannot be read is no failure here
    // These two are looked up by NID and not in the loop below, since their NIDs are obtained at
    // run time and cannot be case labels in ParseExtension.
    ParsePrivateExtensions(cert);
    // Repeated extensions are applied one after the other.
    for (int i = 0; i < X509_get_ext_count(cert); ++i)
        ParseExtension(X509_get_ext(cert, i));
}

void X509Certificate::ParsePrivateExtensions(X509* cert) {
    // An absent extension is passed on as null, which both parsers accept and which leaves the
    // field as it is.
    ParseQelTandorId(ExtensionByNid(cert, QEL_NID(QelTandorId)), m_TandorId);
    ParseQelCertInterConnection(ExtensionByNid(cert, QEL_NID(QelCertInterconnection)), m_CertInterconnection);
}

void X509Certificate::ParseExtension(X509_EXTENSION* ext) {
    // Unknown extensions, critical ones included, are passed over without an error; judging them
    // is not part of the parse.
    switch (OBJ_obj2nid(X509_EXTENSION_get_object(ext))) {
    case NID_netscape_comment:
        ParseNetscapeComment(ext, m_strNetscapeComment);
        break;
    case NID_subject_key_identifier:
        ParseSubjectKeyId(ext, m_SubjectKeyId);
        break;
    case NID_key_usage:
        ParseKeyUsage(ext, m_nKeyUsage, m_bKeyUsageCritical);
        break;
    case NID_subject_alt_name:
        // Calls Import directly; ParseSubjectAlternativeName adds a test for null, which an
        // extension from the loop does not need.
        m_SubjectAltName.Import(ext);
        break;
    case NID_certificate_policies:
        ParseCertificatePolicies(ext, m_CertificatePolicies);
        break;
    case NID_authority_key_identifier:
        ParseAuthorityKeyId(ext, m_AuthorityKeyId);
        break;
    case NID_ext_key_usage:
        ParseExtendedKeyUsage(ext, m_ExtendedKeyUsage, m_bExtendedKeyUsageCritical);
        break;
    case NID_info_access:
        ParseAuthorityInformationAccess(ext, m_strOcspUrl);
        break;
    case NID_qcStatements:
        ParseQCStatements(ext, m_QcStatements);
        break;
    default:
        break;
    }
}

// Bits are added to `usage`, so the caller has to start it at 0. If it holds 0x80 and the
// extension brings 0x04, the result is 0x84; repeated extensions add up this way.
bool X509Certificate::ParseKeyUsage(X509_EXTENSION* ext, unsigned int& usage, bool& critical) {
    unsigned int bits = 0;
    if (!C::ReadKeyUsage(ext, bits))
        return false;
    // Set from the extension just read, so with repeated extensions the last one decides, while
    // the usage bits accumulate.
    critical = X509_EXTENSION_get_critical(ext) > 0;
    usage |= bits;
    return true;
}

bool X509Certificate::ParseKeyUsage(X509* cert, unsigned int& usage) {
    bool critical = false;
    return ParseKeyUsage(cert, usage, critical);
}

// Reads the first key usage extension of the certificate, whereas ParseX509 applies all of them.
// When it is absent, both outputs stay as they were.
bool X509Certificate::ParseKeyUsage(X509* cert, unsigned int& usage, bool& critical) {
    X509_EXTENSION* ext = ExtensionByNid(cert, NID_key_usage);
    return ext && ParseKeyUsage(ext, usage, critical);
}

// There are three outcomes: an exception when an entry cannot be turned into text, false when the
// extension could not be decoded, and true otherwise. `critical` is written in the last case
// alone.
bool X509Certificate::ParseExtendedKeyUsage(X509_EXTENSION* ext, OidList& usages, bool& critical) {
    bool decoded = false;
    if (!C::ReadExtendedKeyUsage(ext, usages, &decoded))
        CertFail(109, "ParseExtendedKeyUsage: OBJ_obj2txt() failed.");
    if (!decoded)
        return false;
    critical = X509_EXTENSION_get_critical(ext) > 0;
    return true;
}

bool X509Certificate::ParseExtendedKeyUsage(X509* cert, OidList& usages) {
    bool critical = false;
    return ParseExtendedKeyUsage(cert, usages, critical);
}

// False covers both an absent extension and one that could not be decoded.
bool X509Certificate::ParseExtendedKeyUsage(X509* cert, OidList& usages, bool& critical) {
    X509_EXTENSION* ext = ExtensionByNid(cert, NID_ext_key_usage);
    return ext && ParseExtendedKeyUsage(ext, usages, critical);
}

// Follows ParseExtendedKeyUsage, except that the critical flag is not reported.
bool X509Certificate::ParseCertificatePolicies(X509_EXTENSION* ext, OidList& policies) {
    bool decoded = false;
    if (!C::ReadCertificatePolicies(ext, policies, &decoded))
        CertFail(109, "ParseCertificatePolicies: OBJ_obj2txt() failed.");
    return decoded;
}

bool X509Certificate::ParseCertificatePolicies(X509* cert, OidList& policies) {
    X509_EXTENSION* ext = ExtensionByNid(cert, NID_certificate_policies);
    return ext && ParseCertificatePolicies(ext, policies);
}

// True means that there was an extension, not that it could be decoded: a value of another form
// adds no statements and still gives true.
bool X509Certificate::ParseQCStatements(X509_EXTENSION* ext, qelstd::QELVector<QcStatement>& statements) {
    if (!ext)
        return false;
    // Decoded by the method the extension layer has registered: the
    // tolerant form normally, the strict one when a host registered it.
    const X509V3_EXT_METHOD* method = nullptr;
    void* value = QEL_X509Ext_D2i(ext, &method);
    // An extension that cannot be decoded is tolerated, so its errors must not stay in the queue
    // for a later OpenSSL caller.
    ERR_clear_error();
    // The value comes as a pointer to void, and the ASN.1 item of the method is what tells its
    // real type. Casting without comparing it would read one form of the structure as the other.
    const ASN1_ITEM* item = value && method && method->it ? ASN1_ITEM_ptr(method->it) : nullptr;
    if (item == ASN1_ITEM_rptr(QC_STATEMENTS_BADPDS)) {
        // The owner releases the decoded stack with the function for this form, after the
        // statements have been appended.
        const qelssl::Owner<QC_STATEMENTS_BADPDS> owned(static_cast<QC_STATEMENTS_BADPDS*>(value));
        AppendStatements(
            owned.get(), [](const QC_STATEMENTS_BADPDS* s) { return sk_QC_STATEMENT_BADPDS_num(s); },
            [](const QC_STATEMENTS_BADPDS* s, int i) { return sk_QC_STATEMENT_BADPDS_value(s, i); }, statements);
    } else if (item == ASN1_ITEM_rptr(QC_STATEMENTS)) {
        const qelssl::Owner<QC_STATEMENTS> owned(static_cast<QC_STATEMENTS*>(value));
        AppendStatements(
            owned.get(), [](const QC_STATEMENTS* s) { return sk_QC_STATEMENT_num(s); },
            [](const QC_STATEMENTS* s, int i) { return sk_QC_STATEMENT_value(s, i); }, statements);
    } else {
        // The value has a type not handled here, so it has to be freed through the method that
        // decoded it.
        QEL_X509Ext_FreeValue(method, value);
    }
    return true;
}

bool X509Certificate::ParseQCStatements(X509* cert, qelstd::QELVector<QcStatement>& statements) {
    X509_EXTENSION* ext = ExtensionByNid(cert, NID_qcStatements);
    return ext && ParseQCStatements(ext, statements);
}

// Without the extension or its text, `id` keeps its former content. The bytes stored do not
// include the closing zero of the string.
void X509Certificate::ParseQelTandorId(X509_EXTENSION* ext, qelstd::QELArray<unsigned char>& id) {
    const qelssl::MallocString text(ext ? QEL_X509Ext_QELTandorId_GetData(ext) : nullptr);
    ERR_clear_error();
    if (text)
        id = qelstd::QELArray<unsigned char>(reinterpret_cast<const unsigned char*>(text.get()),
                                             std::strlen(text.get()));
}

void X509Certificate::ParseQelCertInterConnection(X509_EXTENSION* ext, QelCertInterconnectionData& data) {
    char* id = nullptr;
    char* product = nullptr;
    int count = 0;
    int master = 0;
    // A return value of 0 stands for success here. The test of `ext` comes first, so an absent
    // extension counts as not read.
    const bool read = ext && QEL_X509Ext_QelCertInterconnection_GetData(ext, &id, &count, &master, &product) == 0;
    // Both strings get their owners before the result is looked at, so they are freed even when
    // the reading stopped halfway.
    const qelssl::MallocString idOwner(id);
    const qelssl::MallocString productOwner(product);
    ERR_clear_error();
    // All four fields are written together or not at all.
    if (!read)
        return;
    // A string that is missing in an extension that was read becomes an empty one.
    data.id = id ? id : "";
    data.certCount = count;
    data.masterCert = master;
    data.productName = product ? product : "";
}

// This extension must have a value: a failed read makes the parse of the whole certificate fail.
void X509Certificate::ParseSubjectKeyId(X509_EXTENSION* ext, qelstd::QELArray<unsigned char>& id) {
    if (!C::ReadSubjectKeyId(ext, id))
        CertFail(109, "ParseSubjectKeyId: the extension has no value.");
}

void X509Certificate::ParseAuthorityKeyId(X509_EXTENSION* ext, qelstd::QELArray<unsigned char>& id) {
    // In contrast to ParseSubjectKeyId, a missing key identifier is not turned into an error here.
    C::ReadAuthorityKeyId(ext, id);
}

void X509Certificate::ParseAuthorityInformationAccess(X509_EXTENSION* ext, qelstd::QELBasicString<char>& url) {
    C::ReadAuthorityInformationAccess(ext, url);
}

void X509Certificate::ParseSubjectAlternativeName(X509_EXTENSION* ext, X509SubjectAlternativeName& names) {
    if (ext)
        names.Import(ext);
}

void X509Certificate::ParseNetscapeComment(X509_EXTENSION* ext, qelstd::QELBasicString<char>& comment) {
    if (!ext)
        return;
    const X509V3_EXT_METHOD* method = nullptr;
    void* value = QEL_X509Ext_D2i(ext, &method);
    ERR_clear_error();
    // Just an IA5String may be read as text; a value of any other type leaves `comment` unchanged.
    if (value && method->it && ASN1_ITEM_ptr(method->it) == ASN1_ITEM_rptr(ASN1_IA5STRING)) {
        const auto* text = static_cast<const ASN1_IA5STRING*>(value);
        // The length is taken from the ASN.1 string and not from a closing zero, so the whole
        // content is copied.
        comment.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                       static_cast<size_t>(ASN1_STRING_length(text)));
    }
    // Freed after the text has been copied, and on this one path for both accepted and refused
    // types.
    QEL_X509Ext_FreeValue(method, value);
}

// Returns the position of the next such extension after `lastPos`: start with -1 and pass each
// result back in to go through repeated ones. A negative result means there is no further one.
int X509Certificate::GetExtensionIDByNID(X509* cert, int nid, int lastPos) {
    return cert ? X509_get_ext_by_NID(cert, nid, lastPos) : -1;
}

// The loader behind m_Subject. It runs apart from ParseX509, so a name that cannot be read raises
// its error when it is asked for and not during the import.
X509Name X509Certificate::ParseSubject() const {
    if (!m_pX509)
        return X509Name();
    // The name belongs to the certificate and must not be freed here.
    const X509_NAME* name = X509_get_subject_name(m_pX509.get());
    if (!name)
        CertFail(109, "ParseX509: Parsing subject DN failed.");
    return X509Name(name);
}

X509Name X509Certificate::ParseIssuer() const {
    // An object without a certificate has an empty name, which is no error.
    if (!m_pX509)
        return X509Name();
    const X509_NAME* name = X509_get_issuer_name(m_pX509.get());
    if (!name)
        CertFail(109, "ParseX509: Parsing issuer DN failed.");
    return X509Name(name);
}

// The loader behind m_SubjectBytes: the DER encoding of the name, empty when there is no
// certificate.
qelstd::QELArray<unsigned char> X509Certificate::ParseSubjectBytes() const {
    qelstd::QELArray<unsigned char> der;
    if (m_pX509 && !C::NameDer(X509_get_subject_name(m_pX509.get()), der))
        CertFail(109, "ParseX509: Parsing subject raw data failed.");
    return der;
}

qelstd::QELArray<unsigned char> X509Certificate::ParseIssuerBytes() const {
    qelstd::QELArray<unsigned char> der;
    // The certificate is tested first, so that the issuer is not asked of a null pointer; an error
    // is raised just when an existing certificate gives no encoding.
    if (m_pX509 && !C::NameDer(X509_get_issuer_name(m_pX509.get()), der))
        CertFail(109, "ParseX509: Parsing issuer raw data failed.");
    return der;
}

}  // namespace QELCrypt2Lib
