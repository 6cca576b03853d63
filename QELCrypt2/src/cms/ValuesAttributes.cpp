// The certificate-values and revocation-values attributes (RFC 5126,
// section 6.3.3 and 6.3.4).
#include "QELCrypt2/ValuesAttributes.h"

#include <utility>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include <climits>

#include "QELOcsp2/OcspException.h"
#include "cms/AttributeSupport.h"
#include "cms/CmsInternal.h"
#include "qel_openssl/qel_der.h"
#include "qel_openssl/qel_ess.h"
#include "qel_openssl/qel_owners.hpp"

namespace QELCrypt2Lib {
namespace {

using QELCrypt2Privat::AttributeFail;
using Bytes = qelstd::QELArray<unsigned char>;

// Decode compares against these strings and the Create functions write them, so reading and
// writing stay in step.
const char kCertificateValuesOid[] = "1.2.840.113549.1.9.16.2.23";
const char kRevocationValuesOid[] = "1.2.840.113549.1.9.16.2.24";

// A successful OCSPResponse (RFC 6960, section 4.2.1) around the DER of a
// basic response.
Bytes SuccessfulResponse(const Bytes& basic) {
    static const unsigned char kSuccessful[] = {0x0a, 0x01, 0x00};
    static const unsigned char kBasicType[] = {0x06, 0x09, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x01};
    // ResponseBytes { responseType, response OCTET STRING }, then
    // OCSPResponse { responseStatus, [0] EXPLICIT ResponseBytes }.
    QELINT_DER_BUF typeAndValue = {}, responseBytes = {}, statusAndBytes = {}, response = {};
    QELint_DerBuf_Append(&typeAndValue, kBasicType, sizeof(kBasicType));
    QELint_DerBuf_AppendTlv(&typeAndValue, 0x04, basic.GetData(), basic.GetSize());
    QELint_DerBuf_AppendTlv(&responseBytes, 0x30, typeAndValue.data, typeAndValue.length);
    QELint_DerBuf_Append(&statusAndBytes, kSuccessful, sizeof(kSuccessful));
    QELint_DerBuf_AppendTlv(&statusAndBytes, 0xa0, responseBytes.data, responseBytes.length);
    QELint_DerBuf_AppendTlv(&response, 0x30, statusAndBytes.data, statusAndBytes.length);
    // The result takes the finished bytes before the four buffers are released, so this order must
    // be kept.
    Bytes result(response.data, response.length);
    QELint_DerBuf_Free(&typeAndValue);
    QELint_DerBuf_Free(&responseBytes);
    QELint_DerBuf_Free(&statusAndBytes);
    QELint_DerBuf_Free(&response);
    return result;
}

}  // namespace

// ---- CertificateValuesAttribute ------------------------------------------------------

CertificateValuesAttribute::CertificateValuesAttribute() = default;

CertificateValuesAttribute::CertificateValuesAttribute(const X509_ATTRIBUTE* attribute) {
    Decode(attribute);
}

// Only the encoded attribute is produced here; m_certificates is filled by Decode.
CertificateValuesAttribute::CertificateValuesAttribute(const qelstd::QELVector<X509Certificate>& certificates) {
    m_pAttribute.reset(CreateCertificateValues(certificates));
}

CertificateValuesAttribute::CertificateValuesAttribute(const CertificateValuesAttribute& other)
    : X509Attribute(), m_certificates(QELCrypt2Privat::SharingCopies(other.m_certificates)) {
    ShareAttribute(other);
}

CertificateValuesAttribute& CertificateValuesAttribute::operator=(const CertificateValuesAttribute& other) {
    if (this == &other)
        return *this;
    // The new list is prepared before this object changes, so a failure in preparing it leaves the
    // old attribute and list together.
    qelstd::QELVector<X509Certificate> certificates(QELCrypt2Privat::SharingCopies(other.m_certificates));
    ShareAttribute(other);
    m_certificates = std::move(certificates);
    return *this;
}

CertificateValuesAttribute::~CertificateValuesAttribute() = default;

// The certificates come from the held attribute, so they go when it goes.
void CertificateValuesAttribute::Reset() {
    X509Attribute::Reset();
    m_certificates.RemoveAll();
}

// DER input ends up in the overload below through the callback, so both forms follow one set of
// rules.
void CertificateValuesAttribute::Decode(const qelstd::QELArray<unsigned char>& der) {
    QELCrypt2Privat::DecodeAttributeDer(
        der, L"CertificateValuesAttribute - attr is empty", [this](const X509_ATTRIBUTE* a) { Decode(a); },
        m_pSourceAttribute);
}

// Null gives 102 before anything is lost, and a wrong OID gives 109 after the reset. A value that
// does not unpack is no error: the attribute is kept and the list stays empty.
void CertificateValuesAttribute::Decode(const X509_ATTRIBUTE* attribute) {
    if (!attribute)
        AttributeFail(102, L"CertificateValuesAttribute - pAttr is null");
    Reset();
    m_pAttribute.reset(CloneAttribute(const_cast<X509_ATTRIBUTE*>(attribute)));
    if (GetOID() != kCertificateValuesOid)
        AttributeFail(109);
    const qelssl::Owner<ESI_CERTIFICATE_VALUES> values(reinterpret_cast<ESI_CERTIFICATE_VALUES*>(
        QELCrypt2Privat::UnpackFirstValue(attribute, ESI_CERTIFICATE_VALUES_it())));
    if (!values)
        return;
    // The decoded certificates are handed to their wrappers, which free them.
    for (int i = 0; i < sk_X509_num(values.get()); ++i) {
        X509* certificate = sk_X509_value(values.get(), i);
        // The slot is emptied before the wrapper takes the certificate; otherwise values would
        // free it a second time on return. Setting the slot to null, and not removing it, keeps
        // the count and the index of the loop valid.
        sk_X509_set(values.get(), i, nullptr);
        m_certificates.Add(X509Certificate(certificate, cptPointerTakeover));
    }
}

// Collects copies of the certificates in a stack and encodes the stack as the attribute's value.
// The caller owns the result. An empty list is refused, and so is any entry without a certificate,
// so no partial attribute is returned.
X509_ATTRIBUTE* CertificateValuesAttribute::CreateCertificateValues(
    const qelstd::QELVector<X509Certificate>& certificates) {
    if (certificates.empty())
        AttributeFail(102, L"CreateCertificateValues - certs is empty");
    const qelssl::Owner<ESI_CERTIFICATE_VALUES> values(sk_X509_new_null());
    if (!values)
        AttributeFail(101, L"CreateCertificateValues - pCertVals=NULL");
    for (const X509Certificate& next : certificates) {
        if (!next.GetX509())
            AttributeFail(102, L"CreateCertificateValues - certNext.GetX509()=NULL");
        // The stack frees its elements, so it gets a duplicate and the caller's certificate keeps
        // its own life.
        qelssl::Owner<X509> copy(X509_dup(next.GetX509()));
        if (!copy)
            AttributeFail(101, L"CreateCertificateValues - pCertVal=NULL");
        // A push that fails does not take the element. The owner therefore lets go only
        // afterwards, and until then an exception frees the copy.
        if (!sk_X509_push(values.get(), copy.get()))
            AttributeFail(101, L"CreateCertificateValues - sk_X509_push()");
        copy.release();
    }
    return QELCrypt2Privat::NewSequenceAttribute(kCertificateValuesOid, reinterpret_cast<ASN1_VALUE*>(values.get()),
                                                 ESI_CERTIFICATE_VALUES_it());
}

// ---- RevocationValuesAttribute -------------------------------------------------------

RevocationValuesAttribute::RevocationValuesAttribute() = default;

RevocationValuesAttribute::RevocationValuesAttribute(const X509_ATTRIBUTE* attribute) {
    Decode(attribute);
}

// Either list may be empty, but not both. As with the certificates, only the encoded attribute is
// built and the two lists stay for Decode to fill.
RevocationValuesAttribute::RevocationValuesAttribute(const qelstd::QELVector<X509Crl>& crls,
                                                     const qelstd::QELVector<QELOcsp2Lib::OcspResponse>& responses) {
    m_pAttribute.reset(CreateRevocationValues(crls, responses));
}

RevocationValuesAttribute::RevocationValuesAttribute(const RevocationValuesAttribute& other)
    : X509Attribute(), m_crls(QELCrypt2Privat::SharingCopies(other.m_crls)), m_ocspResponses(other.m_ocspResponses) {
    ShareAttribute(other);
}

RevocationValuesAttribute& RevocationValuesAttribute::operator=(const RevocationValuesAttribute& other) {
    if (this == &other)
        return *this;
    // Both lists are copied before the attribute is shared, so a failure in the second copy cannot
    // leave new CRLs beside old responses.
    qelstd::QELVector<X509Crl> crls(QELCrypt2Privat::SharingCopies(other.m_crls));
    qelstd::QELVector<QELOcsp2Lib::OcspResponse> responses(other.m_ocspResponses);
    ShareAttribute(other);
    m_crls = std::move(crls);
    m_ocspResponses = std::move(responses);
    return *this;
}

RevocationValuesAttribute::~RevocationValuesAttribute() = default;

// Both lists and the attribute are cleared as one, which Decode relies on when it gives up early.
void RevocationValuesAttribute::Reset() {
    X509Attribute::Reset();
    m_crls.RemoveAll();
    m_ocspResponses.RemoveAll();
}

void RevocationValuesAttribute::Decode(const qelstd::QELArray<unsigned char>& der) {
    QELCrypt2Privat::DecodeAttributeDer(
        der, L"RevocationValuesAttribute - attr is empty", [this](const X509_ATTRIBUTE* a) { Decode(a); },
        m_pSourceAttribute);
}

// The two lists are filled completely or not at all. Null and a wrong OID throw, while a value
// that does not unpack, or that holds a bad response, returns normally with the attribute kept and
// both lists empty.
void RevocationValuesAttribute::Decode(const X509_ATTRIBUTE* attribute) {
    if (!attribute)
        AttributeFail(102, L"RevocationValuesAttribute - pAttr is null");
    Reset();
    m_pAttribute.reset(CloneAttribute(const_cast<X509_ATTRIBUTE*>(attribute)));
    if (GetOID() != kRevocationValuesOid)
        AttributeFail(109);
    // This item leaves each response as a raw ASN1_TYPE, so the loop below can reach the stored
    // bytes; CreateRevocationValues writes through the fully typed item.
    const ASN1_ITEM* item = ASN1_ITEM_rptr(QELINT_REVOCATION_VALUES_RAW);
    const qelssl::ItemValue unpacked(QELCrypt2Privat::UnpackFirstValue(attribute, item), qelssl::ItemFree{item});
    auto* values = reinterpret_cast<QELINT_REVOCATION_VALUES_RAW*>(unpacked.get());
    if (!values)
        return;
    // Results are gathered in locals and moved to the members at the very end. With two good CRLs
    // and a bad second response, for example, the early return drops everything gathered so far. A
    // field absent from the value is a null stack, whose count is -1 in OpenSSL, so its loop does
    // not run.
    qelstd::QELVector<X509Crl> crls;
    qelstd::QELVector<QELOcsp2Lib::OcspResponse> responses;
    // The decoded CRLs are handed to their wrappers, which free them.
    for (int i = 0; i < sk_X509_CRL_num(values->crlVals); ++i) {
        X509_CRL* crl = sk_X509_CRL_value(values->crlVals, i);
        // The stack must forget the CRL before the wrapper owns it, or it would be freed twice.
        sk_X509_CRL_set(values->crlVals, i, nullptr);
        crls.Add(X509Crl(crl, cptPointerTakeover));
    }
    // Each basic response as stored (RFC 6960 signatures cover the response
    // data as it was sent). One that is no BasicOCSPResponse makes the value
    // one that does not unpack, as the RevocationValues item would refuse it.
    for (int i = 0; i < sk_ASN1_TYPE_num(values->ocspVals); ++i) {
        const ASN1_TYPE* stored = sk_ASN1_TYPE_value(values->ocspVals, i);
        // The type is tested first because value is a union, and its sequence member may be read
        // only when the type is a SEQUENCE.
        if (ASN1_TYPE_get(stored) != V_ASN1_SEQUENCE || !stored->value.sequence)
            return;
        // For a SEQUENCE the ASN1_TYPE string holds the whole encoding with its tag and length,
        // which is what SuccessfulResponse wraps.
        const Bytes basic(stored->value.sequence->data, static_cast<size_t>(stored->value.sequence->length));
        // Decoded in place: a copy of a response copies its responder
        // certificate.
        responses.GetVector().emplace_back();
        // The reference is good only until the vector grows again, so it is not used beyond this
        // pass of the loop.
        QELOcsp2Lib::OcspResponse& response = responses.GetVector().back();
        try {
            // Decode expects a complete OCSPResponse, while the attribute stores only the basic
            // part, hence the wrapping.
            response.Decode(SuccessfulResponse(basic));
        } catch (const QELOcsp2Lib::OcspException&) {
            // The failure is absorbed here, so its entries in OpenSSL's error queue are removed as
            // well. Exceptions of other types are not caught and reach the caller, with the
            // members still empty from Reset.
            ERR_clear_error();
            return;
        }
        if (response.m_eStatus != QELOcsp2Lib::OcspResponse::ocspRespStatusSuccessful)
            return;
    }
    m_crls = std::move(crls);
    m_ocspResponses = std::move(responses);
}

// Builds the value from CRLs and basic responses and encodes it; the caller owns the returned
// attribute. Every failure leaves by exception, and the owner of values then frees whatever has
// been added up to that point.
X509_ATTRIBUTE* RevocationValuesAttribute::CreateRevocationValues(
    const qelstd::QELVector<X509Crl>& crls, const qelstd::QELVector<QELOcsp2Lib::OcspResponse>& responses) {
    if (crls.empty() && responses.empty())
        AttributeFail(102, L"CreateRevocationValues - crls and ocspResponses are empty");
    const qelssl::Owner<ESI_REVOCATION_VALUES> values(ESI_REVOCATION_VALUES_new());
    if (!values)
        AttributeFail(101, L"CreateRevocationValues - pRevVals=NULL");
    // An empty list leaves the field null, so this optional part is left out and not written as an
    // empty sequence.
    if (!crls.empty()) {
        // The new stack is stored in values at once, so it already has an owner if a later step
        // throws.
        if (!(values->crlVals = sk_X509_CRL_new_null()))
            AttributeFail(101, L"CreateRevocationValues -pRevVals->crlVals=NULL");
        for (const X509Crl& next : crls) {
            if (!next.GetX509Crl())
                AttributeFail(102, L"CreateRevocationValues - crlNext.GetX509Crl()=NULL");
            // The value is encoded and freed here; it only reads the CRL.
            qelssl::Owner<X509_CRL> shared(next.GetX509CrlUpRef());
            if (!shared)
                AttributeFail(101, L"CreateRevocationValues - pCrlVal=NULL");
            if (!sk_X509_CRL_push(values->crlVals, shared.get()))
                AttributeFail(101, L"CreateRevocationValues - sk_X509_push()");
            // The stack now holds the extra reference and drops it when values is freed; the
            // caller's CRL keeps its own reference.
            shared.release();
        }
    }
    if (!responses.empty()) {
        if (!(values->ocspVals = sk_OCSP_BASICRESP_new_null()))
            AttributeFail(101, L"CreateRevocationValues - pRevVals->ocspVals=NULL");
        for (const QELOcsp2Lib::OcspResponse& next : responses) {
            // Only a successful response carries a basic response, so any other status is refused
            // with 102 before the bytes are asked for.
            if (next.m_eStatus != QELOcsp2Lib::OcspResponse::ocspRespStatusSuccessful)
                AttributeFail(102, L"CreateRevocationValues - ocspResponse has bad status");
            const Bytes basic = next.GetBasicResponse();
            if (basic.IsEmpty())
                AttributeFail(102, L"CreateRevocationValues - ocspResponseNext.GetBasicResponse() is empty");
            const unsigned char* p = basic.GetData();
            // The typed item needs a decoded structure, so the basic response is parsed again from
            // its DER. Since d2i moves p, basic itself is left as it is.
            qelssl::Owner<OCSP_BASICRESP> decoded(d2i_OCSP_BASICRESP(nullptr, &p, static_cast<long>(basic.GetSize())));
            if (!decoded)
                AttributeFail(101, L"CreateRevocationValues - pOcspVal=NULL");
            if (!sk_OCSP_BASICRESP_push(values->ocspVals, decoded.get()))
                AttributeFail(101, L"CreateRevocationValues - sk_OCSP_BASICRESP_push()");
            // Released only after the push has worked, as with the certificates and CRLs; doing it
            // earlier would leak the response on a failed push.
            decoded.release();
        }
    }
    // The value is encoded during this call, and the structure with all its elements is freed on
    // return.
    return QELCrypt2Privat::NewSequenceAttribute(kRevocationValuesOid, reinterpret_cast<ASN1_VALUE*>(values.get()),
                                                 ESI_REVOCATION_VALUES_it());
}

}  // namespace QELCrypt2Lib
