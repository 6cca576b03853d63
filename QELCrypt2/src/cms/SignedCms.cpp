// The SignedCms container: construction, decoding, encoding (a decoded
// signer's signed attributes as stored), parsing into the members and the
// signer list, certificates and OCSP responses added to a held message,
// switching between attached and detached content, and the container-level
// upgrade. Signing lives in SignedCmsSign.cpp.
//
// OpenSSL 3.0 keeps the versions, the certificate choices and the
// revocation choices of a SignedData private, so those are read from the
// DER with the walker; it also cannot set the other-format alternative of a
// revocation choice, so the OCSP responses added here stay in the container
// and Encode writes them into the crls field.
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/CryptLogger.h"
#include "QELCrypt2/SignedCms.h"
#include "QELOcsp2/OcspException.h"
#include "cms/CmsInternal.h"
#include "internal/RootLogger.h"
#include "qel_openssl/qel_cms.h"
#include "qel_openssl/qel_owners.hpp"

namespace QELCrypt2Lib {

using QELCrypt2Privat::DerElement;
using QELCrypt2Privat::DerWalker;
using QELCrypt2Privat::SignedDataLayout;
using QELCrypt2Privat::Widen;
using Bytes = qelstd::QELArray<unsigned char>;

namespace {

// The two content types that ParseContent accepts. They are kept in dotted form because
// ParseContentType returns the numeric text and not a name.
const char kIdData[] = "1.2.840.113549.1.7.1";
const char kIdCtTstInfo[] = "1.2.840.113549.1.9.16.1.4";

const wchar_t* Bool(bool value) {
    return value ? L"true" : L"false";
}

// The whole TLVs of the children of `field`; empty when they cannot be read.
std::vector<Bytes> ChildBytes(const DerWalker& der, const DerElement& field) {
    // A field that cannot be read and a field without children both give an empty list, so callers
    // cannot tell them apart.
    std::vector<DerElement> children;
    std::vector<Bytes> out;
    if (der.Children(field, children))
        for (const DerElement& child : children)
            out.push_back(der.Bytes(child));
    return out;
}

// The first identifier is both read and written here; the second is only recognized on reading.
const char kIdRiOcspResponse[] = "1.3.6.1.5.5.7.16.2";
const char kIdPkixOcspBasic[] = "1.3.6.1.5.5.7.48.1.1";

// OCSPResponse { responseStatus successful (0), responseBytes [0] EXPLICIT
// { id-pkix-ocsp-basic, OCTET STRING basic } } (RFC 6960, 4.2.1) around a
// BasicOCSPResponse, whose bytes stay as stored so that its signature holds.
Bytes WrappedBasicResponse(const unsigned char* basic, size_t size) {
    static const unsigned char kSuccessful[] = {0x0A, 0x01, 0x00};
    static const unsigned char kBasicType[] = {0x06, 0x09, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x01};
    // Built from the inside out, because each header holds the length of what it encloses. A
    // 200-byte basic response becomes 203 bytes as OCTET STRING, 214 with the type in front, 217
    // as SEQUENCE, 220 under the explicit tag, 223 with the status and 226 in all.
    std::vector<unsigned char> octets;
    DerWalker::AppendTlv(octets, 0x04, basic, size);
    std::vector<unsigned char> bytes(kBasicType, kBasicType + sizeof kBasicType);
    bytes.insert(bytes.end(), octets.begin(), octets.end());
    std::vector<unsigned char> sequence;
    DerWalker::AppendTlv(sequence, 0x30, bytes.data(), bytes.size());
    std::vector<unsigned char> explicitBytes;
    DerWalker::AppendTlv(explicitBytes, 0xA0, sequence.data(), sequence.size());
    std::vector<unsigned char> content(kSuccessful, kSuccessful + sizeof kSuccessful);
    content.insert(content.end(), explicitBytes.begin(), explicitBytes.end());
    std::vector<unsigned char> response;
    DerWalker::AppendTlv(response, 0x30, content.data(), content.size());
    return Bytes(response.data(), response.size());
}

// The DER OCSPResponse that an other-format revocation choice (its whole
// [1] IMPLICIT TLV) carries: the value under id-ri-ocsp-response (RFC 5940),
// or the BasicOCSPResponse under id-pkix-ocsp-basic wrapped into a successful
// OCSPResponse. Empty for any other choice, format or value that is no
// SEQUENCE.
Bytes OcspValueOf(const Bytes& choice) {
    // The tag alone tells the choices apart: an ordinary CRL starts with 0x30 and is passed over
    // here. The size test comes first so that the tag can be read.
    if (choice.GetSize() < 2 || choice[0] != 0xA1)
        return {};
    // An implicit tag replaces the SEQUENCE tag, which the OpenSSL template expects to see. Both
    // are one octet, so changing the first byte of a copy is enough and the length stays right.
    Bytes sequence = choice;
    sequence[0] = 0x30;
    const unsigned char* p = sequence.GetData();
    const qelssl::Owner<QEL_CMS_OtherRevocationInfoFormat> other(
        d2i_QEL_CMS_OtherRevocationInfoFormat(nullptr, &p, static_cast<long>(sequence.GetSize())));
    if (!other) {
        // The failed parse leaves entries in OpenSSL's error queue. They are dropped so that a
        // later, unrelated failure does not log them.
        ERR_clear_error();
        return {};
    }
    const ASN1_TYPE* value = other->otherRevInfo;
    char format[32];
    // An identifier too long for the buffer is cut to 31 characters. The two wanted ones have 18
    // and 20, so a cut text matches neither and the choice is ignored.
    if (OBJ_obj2txt(format, sizeof format, other->otherRevInfoFormat, 1) < 1 || !value ||
        value->type != V_ASN1_SEQUENCE || ASN1_STRING_length(value->value.sequence) < 1)
        return {};
    // For a SEQUENCE, an ASN1_TYPE keeps the whole encoding with tag and length, so these bytes
    // can be handed on as a complete element.
    const unsigned char* data = ASN1_STRING_get0_data(value->value.sequence);
    const size_t size = static_cast<size_t>(ASN1_STRING_length(value->value.sequence));
    if (std::strcmp(format, kIdRiOcspResponse) == 0)
        return Bytes(data, size);
    if (std::strcmp(format, kIdPkixOcspBasic) == 0)
        return WrappedBasicResponse(data, size);
    return {};
}

// The revocation choice [1] IMPLICIT OtherRevocationInfoFormat holding the
// OCSP response under id-ri-ocsp-response; empty when it cannot be made.
Bytes OcspChoiceOf(const Bytes& response) {
    // Allocates everything first and tests it once. The owners free themselves on failure;
    // `format` is a raw pointer and has to be freed by hand on that path.
    qelssl::Owner<QEL_CMS_OtherRevocationInfoFormat> other(QEL_CMS_OtherRevocationInfoFormat_new());
    qelssl::Owner<ASN1_STRING> value(ASN1_STRING_type_new(V_ASN1_SEQUENCE));
    qelssl::Owner<ASN1_TYPE> any(ASN1_TYPE_new());
    ASN1_OBJECT* format = OBJ_txt2obj(kIdRiOcspResponse, 1);
    if (!other || !value || !any || !format ||
        !ASN1_STRING_set(value.get(), response.GetData(), static_cast<int>(response.GetSize()))) {
        ASN1_OBJECT_free(format);
        return {};
    }
    // The new structure comes with a placeholder object, which is freed before its place is taken.
    // From here on `other` owns `format`.
    ASN1_OBJECT_free(other->otherRevInfoFormat);
    other->otherRevInfoFormat = format;
    // ASN1_TYPE_set takes over the string and `other` takes over the ASN1_TYPE, hence the two
    // release() calls; keeping ownership here as well would free them twice.
    ASN1_TYPE_set(any.get(), V_ASN1_SEQUENCE, value.release());
    other->otherRevInfo = any.release();
    unsigned char* der = nullptr;
    // With a null output pointer OpenSSL allocates the buffer itself, and `owned` frees it on both
    // ways out.
    const int length = i2d_QEL_CMS_OtherRevocationInfoFormat(other.get(), &der);
    const qelssl::OpensslBytes owned(der);
    if (length < 2)
        return {};
    Bytes choice(der, static_cast<size_t>(length));
    // The reverse of the tag change in OcspValueOf: the SEQUENCE tag becomes the implicit [1].
    choice[0] = 0xA1;
    return choice;
}

}  // namespace

// Starts without a message. The container owns its logger and the destructor deletes it.
SignedCms::SignedCms()
    : m_pCms(nullptr),
      m_nVersion(0),
      m_bDetached(false),
      m_pLogger(new CryptLogger(L"SignedCms")),
      m_pvSigners(nullptr),
      m_pDecodedBytes(nullptr) {}

// Sets content only. Until something is signed or decoded m_pCms stays null, and methods that need
// a message fail with code 115.
SignedCms::SignedCms(const Bytes& content) : SignedCms() {
    m_aContent = content;
}

// The logger pointer is set to null because Fail and FailOpenSSL test it before use.
SignedCms::~SignedCms() {
    delete m_pLogger;
    m_pLogger = nullptr;
    FreeCms(true);
}

// Never returns normally. Callers depend on that: after a failed check they go straight on to use
// the value they tested. `logLine` goes to the log and `message` into the exception, where null
// counts as an empty text.
void SignedCms::Fail(int code, const wchar_t* message, const char* logLine) const {
    if (m_pLogger && m_pLogger->IsError())
        m_pLogger->Error(Widen(logLine).c_str());
    CryptException::Throw(code, message ? message : L"");
}

// For failures of an OpenSSL call. Without a logger the error queue is still cleared, so that old
// entries do not turn up in a later report.
void SignedCms::FailOpenSSL(int code, const char* logLine) const {
    if (m_pLogger)
        m_pLogger->ErrorsOpenSSL(logLine);
    else
        ERR_clear_error();
    CryptException::Throw(code, L"");
}

// The entries are built from pointers into m_pCms, so FreeCms calls this before it releases the
// message. The versions go along because they belong to the signers by index.
void SignedCms::ReleaseSigners() {
    delete m_pvSigners;
    m_pvSigners = nullptr;
    m_signerVersions.clear();
}

// Decode passes false to keep m_aContent, since a detached message needs content supplied
// beforehand. The added revocation choices and the stored signed attributes belong to the old
// message; if they stayed, Encode would write them into the next one.
void SignedCms::FreeCms(bool clearContent) {
    ReleaseSigners();
    qelssl::Release(m_pCms);
    m_nVersion = 0;
    m_bDetached = false;
    if (clearContent)
        m_aContent.RemoveAll();
    m_strContentType.clear();
    m_vCertificates.RemoveAll();
    m_vCrls.RemoveAll();
    m_vAttributeCertificates.RemoveAll();
    m_vOcspResponses.RemoveAll();
    m_vOcspEntries.RemoveAll();
    m_addedRevocationChoices.clear();
    m_storedSignedAttrs.clear();
}

// ---- decoding and encoding --------------------------------------------------------------

void SignedCms::Decode(const unsigned char* message, long size) {
    if (!message)
        Fail(102, L"pMsg=NULL", "Decode: pMsg is NULL");
    if (size <= 0)
        Fail(102, L"nSize<=0", "Decode: Invalid nSize");
    Decode(Bytes(message, static_cast<size_t>(size)));
}

// An empty input is refused before FreeCms, so the held message survives it. Bytes that do not
// parse are found out later: the old message is then gone, while the content is still kept.
void SignedCms::Decode(const Bytes& message) {
    if (m_pLogger->IsDebug())
        m_pLogger->Debug(L"Decoding...");
    if (message.IsEmpty())
        Fail(102, L"SignedCms - Crypto message is empty.", "Decode: Bad parameter - msg is empty.");
    FreeCms(false);
    const unsigned char* p = message.GetData();
    m_pCms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(message.GetSize()));
    if (!m_pCms)
        FailOpenSSL(114, "Decode: d2i_CMS_ContentInfo() failed.");
    // Hands on the original bytes as well, because the stored fields and signed attributes are
    // read from them and not from OpenSSL's structure.
    ParseDecoded(message);
}

// For a caller that has already parsed the message. `decoded` must be the parse of `message`,
// since later steps read fields from the one and match them to the other.
void SignedCms::DecodeDecoded(CMS_ContentInfo* decoded, const Bytes& message) {
    // Ownership is taken at once, so the structure is freed even when the check below throws.
    qelssl::Owner<CMS_ContentInfo> taken(decoded);
    if (m_pLogger->IsDebug())
        m_pLogger->Debug(L"Decoding...");
    if (message.IsEmpty() || !taken)
        Fail(102, L"SignedCms - Crypto message is empty.", "Decode: Bad parameter - msg is empty.");
    FreeCms(false);
    m_pCms = taken.release();
    ParseDecoded(message);
}

void SignedCms::ParseDecoded(const Bytes& message) {
    // Only borrowed: the bytes belong to the caller and are used while ParseCms runs.
    m_pDecodedBytes = &message;
    struct Forget {
        const Bytes*& bytes;
        // Resets the pointer on an exception too, so it cannot outlive the caller's bytes.
        ~Forget() { bytes = nullptr; }
    } forget{m_pDecodedBytes};
    ParseCms(m_pCms);
}

// Writes the message with the added OCSP choices but without restoring stored signed attributes,
// which is left to Encode. Without a message the result is empty and no error is raised.
Bytes SignedCms::EncodeBytes() const {
    Bytes der;
    if (!m_pCms)
        return der;
    // The first call measures and the second writes. A different length the second time counts as
    // a failure.
    const int length = i2d_CMS_ContentInfo(m_pCms, nullptr);
    if (length > 0) {
        der.GetVector().resize(static_cast<size_t>(length));
        unsigned char* out = der.GetData();
        if (i2d_CMS_ContentInfo(m_pCms, &out) != length)
            der.RemoveAll();
    }
    if (der.IsEmpty())
        FailOpenSSL(108, "Encode: i2d_CMS_ContentInfo() failed.");
    if (m_addedRevocationChoices.empty())
        return der;

    // RFC 5652, section 5.1: a SignedData with revocation information of the
    // other format has version 5.
    SignedDataLayout layout;
    // The version has to be a single octet, so that it can be overwritten in place without moving
    // any length.
    if (!ReadSignedDataLayout(DerWalker(der.GetData(), der.GetSize()), layout) || layout.version.length != 1)
        Fail(108, L"", "Encode: unexpected SignedData encoding.");
    // Must happen before Splice, which copies from these bytes.
    der[layout.version.ContentOffset()] = 5;
    std::vector<unsigned char> entries;
    for (const Bytes& choice : m_addedRevocationChoices)
        entries.insert(entries.end(), choice.begin(), choice.end());
    const DerWalker walker(der.GetData(), der.GetSize());
    // The elements around the insertion point, outermost first. Their lengths grow with the
    // inserted bytes, so Splice has to know them.
    std::vector<DerElement> enclosing{layout.contentInfo, layout.explicitContent, layout.signedData};
    std::vector<unsigned char> spliced;
    bool ok;
    // With a crls field present the choices go at its end, and the field itself joins the elements
    // that grow. Equal start and end offsets mean that nothing is replaced.
    if (layout.crls) {
        enclosing.push_back(*layout.crls);
        ok = walker.Splice(enclosing, layout.crls->End(), layout.crls->End(), entries.data(), entries.size(), spliced);
    } else {
        // Without one, a new [1] field is put directly before signerInfos, its place in
        // SignedData. Choices of 300 and 200 bytes give 500 bytes of content and, with a
        // four-octet header, 504 inserted bytes.
        std::vector<unsigned char> field;
        DerWalker::AppendTlv(field, 0xA1, entries.data(), entries.size());
        ok = walker.Splice(enclosing, layout.signerInfos.offset, layout.signerInfos.offset, field.data(), field.size(),
                           spliced);
    }
    if (!ok)
        Fail(108, L"", "Encode: unexpected SignedData encoding.");
    return Bytes(std::move(spliced));
}

// The signatures cover the signed attributes as they were stored, and a fresh encoding could write
// them differently. So for a decoded message the stored bytes are put back over OpenSSL's.
Bytes SignedCms::Encode() const {
    Bytes der = EncodeBytes();
    if (der.IsEmpty() || m_storedSignedAttrs.empty())
        return der;
    Bytes kept = QELCrypt2Privat::KeepStoredSignedAttributes(std::move(der), m_pCms, m_storedSignedAttrs);
    if (kept.IsEmpty())
        Fail(108, L"", "Encode: unexpected SignedData encoding.");
    return kept;
}

// Goes through EncodeBytes, so the result includes OCSP choices that were added but never put into
// m_pCms. FindOcspResponse and AddOcspResponses depend on this.
Bytes SignedCms::StructureBytes() const {
    // The fields the walker reads do not depend on the encapsulated content:
    // the message is encoded without it (a large content is not copied), and
    // the content is put back on every path.
    ASN1_OCTET_STRING** position = m_pCms ? CMS_get0_content(m_pCms) : nullptr;
    // The destructor runs after the return value is made, and also when EncodeBytes throws.
    // Although the method is const, the message lacks its content meanwhile, so no other thread
    // may use it at the same time.
    struct PutBack {
        ASN1_OCTET_STRING** position;
        ASN1_OCTET_STRING* content;
        ~PutBack() {
            if (position)
                *position = content;
        }
    } putBack{position, position ? *position : nullptr};
    // Only unhooked, not freed: putBack still holds the pointer.
    if (position)
        *position = nullptr;
    return EncodeBytes();
}

// ---- parsing ----------------------------------------------------------------------------

qelstd::QELBasicString<char> SignedCms::ParseContentType(const ASN1_OBJECT* object) {
    if (!object)
        CryptException::Throw(102, L"SignedCms - pContentType=NULL");
    char text[128];
    // OBJ_obj2txt returns the full length even when it had to cut the text. Up to 127 characters
    // fit beside the terminator; from 128 on the text is written again into a string of the right
    // size.
    const int length = OBJ_obj2txt(text, sizeof text, object, 1);
    if (length < 1)
        CryptException::Throw(109, L"");
    if (static_cast<size_t>(length) < sizeof text)
        return text;
    std::string long_text(static_cast<size_t>(length) + 1, '\0');
    OBJ_obj2txt(&long_text[0], length + 1, object, 1);
    // Drops the room that was needed for the terminator.
    long_text.resize(static_cast<size_t>(length));
    return long_text;
}

qelstd::QELVector<X509Certificate> SignedCms::ParseCertificates(stack_st_X509* certificates) const {
    if (!certificates)
        CryptException::Throw(102, L"SignedCms - pCerts=NULL");
    qelstd::QELVector<X509Certificate> out;
    out.Reserve(static_cast<size_t>(sk_X509_num(certificates)));
    // Each object takes its own reference, so the certificates outlive the stack, which the
    // callers free.
    for (int i = 0; i < sk_X509_num(certificates); ++i)
        out.Add(X509Certificate(sk_X509_value(certificates, i), cptPointerUpRef));
    return out;
}

qelstd::QELVector<X509Crl> SignedCms::ParseCrls(stack_st_X509_CRL* crls) const {
    if (!crls)
        CryptException::Throw(102, L"SignedCms - pCrls=NULL");
    qelstd::QELVector<X509Crl> out;
    out.Reserve(static_cast<size_t>(sk_X509_CRL_num(crls)));
    // As with the certificates, a reference is taken because the caller frees the stack.
    for (int i = 0; i < sk_X509_CRL_num(crls); ++i)
        out.Add(X509Crl(sk_X509_CRL_value(crls, i), cptPointerUpRef));
    return out;
}

// Takes the choices that carry an OCSP response and skips the others, such as plain CRLs.
qelstd::QELVector<QELOcsp2Lib::OcspResponse> SignedCms::ParseOcspResponses(const std::vector<Bytes>& choices) const {
    qelstd::QELVector<QELOcsp2Lib::OcspResponse> out;
    for (const Bytes& choice : choices) {
        const Bytes value = OcspValueOf(choice);
        if (value.IsEmpty())
            continue;
        QELOcsp2Lib::OcspResponse response;
        try {
            response.Decode(value);
        } catch (const QELOcsp2Lib::OcspException&) {
            if (QELCrypt2Privat_g_Log && QELCrypt2Privat_g_Log->IsWarning())
                QELCrypt2Privat_g_Log->Warning(L"Parsing OCSP response failed, ignoring...");
        }
        // Added even when decoding failed, so that entry i here still belongs to entry i of
        // ParseOcspEntries.
        out.Add(response);
    }
    return out;
}

qelstd::QELVector<Bytes> SignedCms::ParseOcspEntries(const std::vector<Bytes>& choices) const {
    // The same choices as ParseOcspResponses takes, in the same order.
    qelstd::QELVector<Bytes> out;
    for (const Bytes& choice : choices)
        if (!OcspValueOf(choice).IsEmpty())
            out.Add(choice);
    return out;
}

qelstd::QELVector<Bytes> SignedCms::ParseAttributeCerts(const std::vector<Bytes>& choices) const {
    qelstd::QELVector<Bytes> out;
    for (const Bytes& choice : choices) {
        // v1AttrCert [1] IMPLICIT, v2AttrCert [2] IMPLICIT (RFC 5652, 10.2.2)
        if (choice.IsEmpty() || (choice[0] != 0xA1 && choice[0] != 0xA2))
            continue;
        // The implicit tag stands in place of the SEQUENCE tag; restoring 0x30 makes the copy a
        // certificate that can be decoded by itself. Ordinary certificates, which start with 0x30
        // already, were skipped above.
        Bytes copy = choice;
        copy[0] = 0x30;
        out.Add(std::move(copy));
    }
    return out;
}

// Zero means that the certificate is the signer's; other values only say that it is not. A signer
// is identified either by key identifier or by issuer and serial number.
int SignedCms::CompareSignerCertificate(CMS_SignerInfo* signer, X509* certificate) {
    ASN1_OCTET_STRING* keyId = nullptr;
    X509_NAME* issuer = nullptr;
    ASN1_INTEGER* serial = nullptr;
    if (!signer || CMS_SignerInfo_get0_signer_id(signer, &keyId, &issuer, &serial) != 1)
        CryptException::Throw(102, L"pSignerId==NULL");
    if (!certificate)
        CryptException::Throw(102, L"pCert==NULL");
    if (keyId) {
        const ASN1_OCTET_STRING* certKeyId = X509_get0_subject_key_id(certificate);
        // A certificate without a key identifier cannot match a signer that is named by one.
        return certKeyId ? ASN1_OCTET_STRING_cmp(keyId, certKeyId) : -1;
    }
    if (issuer && serial) {
        // The serial number counts only under the same issuer, so it is compared after the names
        // agree.
        const int byName = X509_NAME_cmp(issuer, X509_get_issuer_name(certificate));
        return byName != 0 ? byName : ASN1_INTEGER_cmp(serial, X509_get0_serialNumber(certificate));
    }
    return -1;
}

// The caller owns the returned list. `certificates` is not checked, as ParseCms passes null when
// the message carries none.
qelstd::QELVector<SignedCms::SignerInfo>* SignedCms::CreateSignerInfos(const SignedCms* owner,
                                                                       const stack_st_CMS_SignerInfo* signers,
                                                                       const stack_st_X509* certificates) {
    if (!owner)
        CryptException::Throw(102, L"SignedCms - pSignedCms=NULL");
    if (!signers)
        CryptException::Throw(102, L"SignedCms - pSigners=NULL");
    // The list is held here until release(), so a throw in the loop does not leak it.
    auto list = std::make_unique<qelstd::QELVector<SignerInfo>>();
    list->Reserve(static_cast<size_t>(std::max(sk_CMS_SignerInfo_num(signers), 0)));
    for (int i = 0; i < sk_CMS_SignerInfo_num(signers); ++i) {
        CMS_SignerInfo* si = sk_CMS_SignerInfo_value(signers, i);
        if (!si)
            CryptException::Throw(101, L"");
        // The list keeps the order of OpenSSL's stack, which lets m_signerVersions be matched by
        // index.
        list->GetVector().emplace_back(owner, si, QELCrypt2Privat::SignerCertificateOf(si, certificates));
    }
    return list.release();
}

void SignedCms::ParseContent(CMS_ContentInfo* cms) {
    // Gives the address of the content pointer, not the content: a null address is an error, while
    // a null pointer behind it means a message without content.
    ASN1_OCTET_STRING** position = CMS_get0_content(cms);
    if (!position)
        Fail(101, L"", "ParseCms: pContentPos=NULL");
    if (*position) {
        // After signing, m_aContent already holds the content: compared, not
        // copied again.
        const int length = ASN1_STRING_length(*position);
        const unsigned char* data = ASN1_STRING_get0_data(*position);
        // The sizes are compared before memcmp, so it never reads past either buffer. Empty
        // content does not count as the same and leads to m_aContent being emptied.
        const bool same = length > 0 && m_aContent.GetSize() == static_cast<size_t>(length) &&
                          std::memcmp(m_aContent.GetData(), data, m_aContent.GetSize()) == 0;
        if (!same)
            m_aContent = length > 0 ? Bytes(data, static_cast<size_t>(length)) : Bytes();
    } else if (!m_bDetached) {
        // Reached only when the message does not count as detached. For a detached one m_aContent
        // is left alone, so content set beforehand stays available.
        Fail(114, L"", "ParseCms: *pContentPos=NULL");
    }
    const ASN1_OBJECT* type = CMS_get0_eContentType(cms);
    if (!type)
        Fail(109, L"", "ParseCms: pContentType=NULL");
    // Compared as dotted text, so the result does not depend on the names OpenSSL knows.
    m_strContentType = ParseContentType(type);
    if (m_strContentType != kIdData && m_strContentType != kIdCtTstInfo)
        Fail(114, L"", "ParseCms: Unsupported content type.");
}

void SignedCms::ParseStoredFields(const DerWalker& walker) {
    SignedDataLayout layout;
    if (!ReadSignedDataLayout(walker, layout))
        Fail(114, L"", "ParseCms: unexpected SignedData encoding.");
    int version = 0;
    // A version that cannot be read as a small integer is stored as -1 and does not fail the
    // parse.
    m_nVersion = walker.SmallInteger(layout.version, version) ? version : -1;
    if (layout.crls) {
        // Both lists are made from the same choices, which keeps their indexes in step.
        const std::vector<Bytes> choices = ChildBytes(walker, *layout.crls);
        m_vOcspResponses = ParseOcspResponses(choices);
        m_vOcspEntries = ParseOcspEntries(choices);
    }
    if (layout.certificates)
        m_vAttributeCertificates = ParseAttributeCerts(ChildBytes(walker, *layout.certificates));
    m_signerVersions.clear();
    // One entry is stored for each signer, with -1 for an unreadable version. Leaving one out
    // would shift the versions of the signers after it.
    for (const DerElement& signer : layout.signers) {
        DerElement first;
        int signerVersion = -1;
        // The version is the first element of a SignerInfo, so only the start of its content is
        // read.
        if (walker.ReadAt(signer.ContentOffset(), signer.End(), first) && walker.SmallInteger(first, version))
            signerVersion = version;
        m_signerVersions.push_back(signerVersion);
    }
}

// Fills the members from a message, after decoding and after signing. The order matters:
// m_bDetached is set before ParseContent reads it, the old signers are released before
// ParseStoredFields fills m_signerVersions, and the new list comes last because it needs the
// certificates.
void SignedCms::ParseCms(CMS_ContentInfo* cms) {
    if (m_pLogger->IsDebug())
        m_pLogger->Debug(L"Parsing...");
    if (!cms)
        Fail(102, L"SignedCms - pCms=NULL", "ParseCms: Bad parameter - pCms is null");
    // Other CMS types, such as enveloped data, have no signer infos and are refused first.
    if (OBJ_obj2nid(CMS_get0_type(cms)) != NID_pkcs7_signed)
        Fail(114, L"", "ParseCms: Unsupported message content type.");
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
    if (!signers)
        Fail(114, L"", "ParseCms: pSignedData=NULL");
    m_bDetached = CMS_is_detached(cms) == 1;
    ParseContent(cms);

    // The stored fields from the bytes just decoded when the walker can read
    // them (definite lengths), else from the message's own encoding. The
    // signed attributes of a decoded message are kept as stored for Encode;
    // a signer added later has none there and is written by OpenSSL.
    ReleaseSigners();
    bool parsed = false;
    // The decoded bytes describe the held message only. Outside a decode the pointer is null, so
    // after signing the fields come from the encoding below.
    if (m_pDecodedBytes && cms == m_pCms) {
        m_storedSignedAttrs =
            QELCrypt2Privat::ReadStoredSignedAttributes(m_pDecodedBytes->GetData(), m_pDecodedBytes->GetSize(), cms);
        // Tried out first because ParseStoredFields throws on a layout it cannot read. This way
        // such a message falls through to the re-encoding and is not refused.
        SignedDataLayout probe;
        const DerWalker decoded(m_pDecodedBytes->GetData(), m_pDecodedBytes->GetSize());
        if (ReadSignedDataLayout(decoded, probe)) {
            ParseStoredFields(decoded);
            parsed = true;
        }
    }
    if (!parsed) {
        Bytes der;
        // StructureBytes works on m_pCms alone, so another message is encoded in full here.
        if (cms == m_pCms) {
            der = StructureBytes();
        } else {
            unsigned char* out = nullptr;
            const int length = i2d_CMS_ContentInfo(cms, &out);
            const qelssl::OpensslBytes owned(out);
            if (length <= 0)
                FailOpenSSL(108, "ParseCms: i2d_CMS_ContentInfo() failed.");
            der = Bytes(out, static_cast<size_t>(length));
        }
        ParseStoredFields(DerWalker(der.GetData(), der.GetSize()));
    }

    // A stack with its own references, freed at the end of the method. It must live until
    // CreateSignerInfos has looked up the signer certificates in it.
    const qelssl::Owner<STACK_OF(X509)> certificates(CMS_get1_certs(cms));
    if (certificates)
        m_vCertificates = ParseCertificates(certificates.get());
    const qelssl::Owner<STACK_OF(X509_CRL)> crls(CMS_get1_crls(cms));
    if (crls)
        m_vCrls = ParseCrls(crls.get());
    // The old list was deleted by ReleaseSigners above, so assigning the raw pointer loses
    // nothing.
    m_pvSigners = CreateSignerInfos(this, signers, certificates.get());
}

// Finds the signer by pointer identity in the held message and takes the version at the same
// index. A signer from another message, or one without a stored version, gives -1.
int SignedCms::GetStoredSignerVersion(const CMS_SignerInfo* signer) const {
    STACK_OF(CMS_SignerInfo)* signers = m_pCms ? CMS_get0_SignerInfos(m_pCms) : nullptr;
    for (int i = 0; signers && i < sk_CMS_SignerInfo_num(signers); ++i)
        if (sk_CMS_SignerInfo_value(signers, i) == signer)
            return static_cast<size_t>(i) < m_signerVersions.size() ? m_signerVersions[static_cast<size_t>(i)] : -1;
    return -1;
}

// ---- the signer list --------------------------------------------------------------------

unsigned long SignedCms::GetSignerInfoCount() const {
    return m_pvSigners ? static_cast<unsigned long>(m_pvSigners->GetSize()) : 0;
}

// Null for an index out of range. The pointer leads into the signer list and becomes invalid when
// the list is rebuilt, for example by the next ParseCms or Decode.
SignedCms::SignerInfo* SignedCms::GetSignerInfo(unsigned long index) {
    return index < GetSignerInfoCount() ? &(*m_pvSigners)[index] : nullptr;
}

const SignedCms::SignerInfo* SignedCms::GetSignerInfo(unsigned long index) const {
    return index < GetSignerInfoCount() ? &(*m_pvSigners)[index] : nullptr;
}

// Writes a changed signer back into its place in the list; the first equal entry is taken.
void SignedCms::UpdateSignerCms(const SignerInfo& signer) {
    if (!m_pvSigners || m_pvSigners->IsEmpty())
        Fail(101, L"SignedCms - m_pvSigners=NULL", "UpdateSignerCms: Signer is not present.");
    for (SignerInfo& entry : *m_pvSigners) {
        if (entry == signer) {
            // A caller may pass a reference to the list's own entry, in which case there is
            // nothing to copy.
            if (&entry != &signer)
                entry = signer;
            return;
        }
    }
    Fail(102, L"SignedCms - signer not found", "UpdateSignerCms: Bad parameter - signer not found");
}

// Upgrades the signers in list order. An exception from one of them ends the loop, so the later
// ones are not reached.
void SignedCms::Upgrade(cptCmsType type, const QELTsp2Lib::TspClient* client) {
    if (m_pLogger->IsInfo())
        m_pLogger->InfoFormat(L"Upgrade(Type:%ld)", static_cast<long>(type));
    if (!m_pCms)
        Fail(115, L"", "Upgrade: CMS not present - m_pCms is null");
    if (GetSignerInfoCount() == 0)
        Fail(138, L"", "Upgrade: Signer is not present.");
    for (unsigned long i = 0; i < GetSignerInfoCount(); ++i)
        (*m_pvSigners)[i].Upgrade(type, client);
}

// ---- changing the held message ---------------------------------------------------------

void SignedCms::SetDetached(bool detached) {
    if (m_pLogger->IsInfo())
        m_pLogger->InfoFormat(L"SetDetached(Detached:%ls)", Bool(detached));
    // Comes before the check for a message, so asking for the state already held succeeds even on
    // an empty container.
    if (detached == m_bDetached)
        return;
    if (!m_pCms)
        Fail(115, L"", "SetDetached: CMS not present - m_pCms is null");
    // The content is checked and prepared before the switch, so that a
    // failure leaves the message as it was.
    qelssl::Owner<ASN1_STRING> content;
    // Only attaching needs the content; detaching leaves m_aContent filled, so the message can be
    // attached again later.
    if (!detached) {
        if (m_aContent.IsEmpty())
            Fail(121, L"", "SetDetached: Signed content not set - m_aContent is empty");
        content.reset(ASN1_OCTET_STRING_new());
        if (!content ||
            !ASN1_OCTET_STRING_set(content.get(), m_aContent.GetData(), static_cast<int>(m_aContent.size())))
            FailOpenSSL(101, "SetDetached: ASN1_OCTET_STRING_set() failed.");
    }
    ASN1_OCTET_STRING** position = CMS_get0_content(m_pCms);
    if (!position)
        Fail(101, L"", "SetDetached: CMS_get0_content() is null or empty");
    if (!CMS_set_detached(m_pCms, detached ? 1 : 0))
        FailOpenSSL(101, "SetDetached: CMS_set_detached() failed.");
    if (!detached) {
        // Switching to attached leaves an empty string in this place. It is freed and the prepared
        // content takes over, owned by the message from then on.
        ASN1_OCTET_STRING_free(*position);
        *position = content.release();
    }
    // Set last, so the member changes only after the message itself has.
    m_bDetached = detached;
}

bool SignedCms::FindCertificate(const X509Certificate& certificate) const {
    if (!certificate.GetX509())
        Fail(102, L"SignedCms - cert.GetX509()=NULL", "FindCertificate: Bad parameter - cert.GetX509() is null");
    if (!m_pCms)
        Fail(115, L"", "FindCertificate: CMS not present - m_pCms is null");
    // Null when the message has no certificates; the loop then does not run and the answer is
    // false.
    const qelssl::Owner<STACK_OF(X509)> held(CMS_get1_certs(m_pCms));
    for (int i = 0; held && i < sk_X509_num(held.get()); ++i)
        if (X509_cmp(sk_X509_value(held.get(), i), certificate.GetX509()) == 0)
            return true;
    return false;
}

// Returns true when at least one certificate was new. Each one is looked up in the live message,
// so a list that names the same certificate twice adds it once.
bool SignedCms::AddCertificates(const qelstd::QELVector<X509Certificate>& certificates) {
    if (!m_pCms)
        Fail(115, L"", "AddCertificates: CMS not present - m_pCms is null");
    bool added = false;
    for (const X509Certificate& certificate : certificates) {
        if (FindCertificate(certificate))
            continue;
        // OpenSSL takes its own reference, and the caller's object stays valid.
        if (!CMS_add1_cert(m_pCms, certificate.GetX509())) {
            if (m_pLogger)
                m_pLogger->ErrorsOpenSSL("AddCertificates: CMS_add1_cert failed");
            CryptException::Throw(101, L"CMS_add1_cert");
        }
        added = true;
    }
    if (added) {
        // Read back from the message, so that the member shows what is really held.
        const qelssl::Owner<STACK_OF(X509)> held(CMS_get1_certs(m_pCms));
        if (held)
            m_vCertificates = ParseCertificates(held.get());
    }
    return added;
}

bool SignedCms::FindCrl(const X509Crl& crl) const {
    if (!crl.GetX509Crl())
        Fail(102, L"SignedCms - crl.GetX509Crl()=NULL", "FindCrl: Bad parameter - crl.GetX509Crl() is null");
    if (!m_pCms)
        Fail(115, L"", "FindCrl: CMS not present - m_pCms is null");
    const qelssl::Owner<STACK_OF(X509_CRL)> held(CMS_get1_crls(m_pCms));
    // X509_CRL_match compares the whole CRL by its hash. X509_CRL_cmp would compare the issuers
    // only and take a newer CRL of the same issuer for a duplicate.
    for (int i = 0; held && i < sk_X509_CRL_num(held.get()); ++i)
        if (X509_CRL_match(sk_X509_CRL_value(held.get(), i), crl.GetX509Crl()) == 0)
            return true;
    return false;
}

// Works like AddCertificates: CRLs already held are skipped, and m_vCrls is read again only when
// something was added.
bool SignedCms::AddCrls(const qelstd::QELVector<X509Crl>& crls) {
    if (!m_pCms)
        Fail(115, L"", "AddCrls: CMS not present - m_pCms is null");
    bool added = false;
    for (const X509Crl& crl : crls) {
        if (FindCrl(crl))
            continue;
        if (!CMS_add1_crl(m_pCms, crl.GetX509Crl())) {
            m_pLogger->ErrorsOpenSSL("AddCrls: CMS_add1_crl failed");
            CryptException::Throw(101, L"CMS_add1_crl");
        }
        added = true;
    }
    if (added) {
        const qelssl::Owner<STACK_OF(X509_CRL)> held(CMS_get1_crls(m_pCms));
        if (held)
            m_vCrls = ParseCrls(held.get());
    }
    return added;
}

// Compares encodings byte for byte. A stored basic response is first wrapped by OcspValueOf, so it
// can match the full response that contains it.
bool SignedCms::FindOcspResponse(const QELOcsp2Lib::OcspResponse& response) const {
    if (!m_pCms)
        Fail(115, L"", "FindOcspResponse: CMS not present - m_pCms is null");
    const Bytes wanted = response.Encode();
    const Bytes der = StructureBytes();
    const DerWalker walker(der.GetData(), der.GetSize());
    SignedDataLayout layout;
    // A response that encodes to nothing, an unreadable layout and a message without a crls field
    // all count as not found.
    if (wanted.IsEmpty() || !ReadSignedDataLayout(walker, layout) || !layout.crls)
        return false;
    for (const Bytes& choice : ChildBytes(walker, *layout.crls))
        if (OcspValueOf(choice) == wanted)
            return true;
    return false;
}

// The responses do not go into m_pCms but into m_addedRevocationChoices, from where EncodeBytes
// splices them in.
bool SignedCms::AddOcspResponses(const qelstd::QELVector<QELOcsp2Lib::OcspResponse>& responses) {
    if (!m_pCms)
        Fail(115, L"", "AddOcspResponses: CMS not present - m_pCms is null");
    bool added = false;
    for (const QELOcsp2Lib::OcspResponse& response : responses) {
        // Zero is the successful status. A response with another status stops the call, and those
        // added before it in the list remain.
        if (response.m_eStatus != 0)
            Fail(152, L"",
                 "AddOcspResponses: Invalid OCSP response status. The responseStatus field must be successful.");
        // Sees the choices added earlier in this loop too, so a repeated response is stored once.
        if (FindOcspResponse(response))
            continue;
        const Bytes choice = OcspChoiceOf(response.Encode());
        if (choice.IsEmpty())
            Fail(101, L"CMS_add0_RevocationInfoChoice", "AddOcspResponses: CMS_add0_RevocationInfoChoice failed");
        m_addedRevocationChoices.push_back(choice);
        added = true;
    }
    if (added) {
        // Encoded once more so that both OCSP lists cover the stored and the added responses, in
        // the order they have in the message.
        const Bytes der = StructureBytes();
        const DerWalker walker(der.GetData(), der.GetSize());
        SignedDataLayout layout;
        if (ReadSignedDataLayout(walker, layout) && layout.crls) {
            const std::vector<Bytes> choices = ChildBytes(walker, *layout.crls);
            m_vOcspResponses = ParseOcspResponses(choices);
            m_vOcspEntries = ParseOcspEntries(choices);
        }
        // Keeps the member in step with the version that EncodeBytes writes once choices have been
        // added.
        m_nVersion = 5;
    }
    return added;
}

}  // namespace QELCrypt2Lib
