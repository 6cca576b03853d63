// CertificateIdentifier and the complete-certificate-references attribute
// (RFC 5126, section 6.2.1).
#include "QELCrypt2/CertificateRefsAttribute.h"

#include <utility>

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "cms/AttributeSupport.h"
#include "qel_openssl/qel_owners.hpp"

namespace QELCrypt2Lib {
namespace {

using QELCrypt2Privat::AttributeFail;

// Converts between a list of certificates and the attribute that refers to them by hash, issuer
// and serial number. Building runs downwards: the public constructor checks the algorithm, one
// CreateCertificateRefs overload copies the certificates into an OpenSSL stack, the other makes
// one reference per stack entry, and CreateCertificateRef hashes the certificate and adds its
// NewIssuerSerial. Decoding runs the other way and turns each reference into a
// CertificateIdentifier. The inner builders report failure as null, which the outer one turns into
// an AttributeFail code.
const char kCertificateRefsOid[] = "1.2.840.113549.1.9.16.2.21";

// IssuerSerial of the certificate: its issuer as one directoryName and a
// copy of its serial number.
ESI_ISSUER_SERIAL* NewIssuerSerial(const X509* certificate) {
    qelssl::Owner<ESI_ISSUER_SERIAL> issuerSerial(ESI_ISSUER_SERIAL_new());
    qelssl::Owner<GENERAL_NAME> name(GENERAL_NAME_new());
    if (!issuerSerial || !name)
        return nullptr;
    X509_NAME* issuer = X509_NAME_dup(X509_get_issuer_name(certificate));
    if (!issuer)
        return nullptr;
    // The name takes over the issuer copy here, so from now on freeing the name frees the issuer
    // too.
    GENERAL_NAME_set0_value(name.get(), GEN_DIRNAME, issuer);
    if (!sk_GENERAL_NAME_push(issuerSerial->issuer, name.get()))
        return nullptr;
    // The stack owns the name after a successful push; without the release it would be freed
    // twice.
    name.release();
    ASN1_INTEGER* serial = ASN1_INTEGER_dup(X509_get0_serialNumber(certificate));
    if (!serial)
        return nullptr;
    // ESI_ISSUER_SERIAL_new has already allocated a serial. This owner frees that one at the end
    // of the scope, and it is taken only once the copy exists, so a failed copy leaves the
    // structure whole for its own cleanup.
    const qelssl::Owner<ASN1_INTEGER> unused(issuerSerial->serial);
    issuerSerial->serial = serial;
    return issuerSerial.release();
}

}  // namespace

// ---- CertificateIdentifier ----------------------------------------------------

CertificateIdentifier::CertificateIdentifier(uint32_t serial) {
    SetSerial(serial);
}

CertificateIdentifier::~CertificateIdentifier() = default;

// Zero stands for "no serial number": it clears the optional instead of storing a 0.
void CertificateIdentifier::SetSerial(const uint32_t& serial) {
    if (serial == 0)
        m_serial.reset();
    else
        m_serial = serial;
}

// Only serial numbers are compared, not the hash or its algorithm. An identifier without a serial
// equals nothing, not even itself. As m_serial holds 32 bits and an X.509 serial can be longer,
// equality does not prove that both mean the same certificate.
bool CertificateIdentifier::operator==(const CertificateIdentifier& other) const {
    return m_serial && other.m_serial && *m_serial == *other.m_serial;
}

// ---- CertificateRefsAttribute ---------------------------------------------------

CertificateRefsAttribute::CertificateRefsAttribute() = default;

CertificateRefsAttribute::CertificateRefsAttribute(const X509_ATTRIBUTE* attribute) {
    Decode(attribute);
}

CertificateRefsAttribute::CertificateRefsAttribute(const qelstd::QELVector<X509Certificate>& certificates,
                                                   CryptHash::cptHashAlgorithm algorithm) {
    if (algorithm == CryptHash::cptHashNone)
        AttributeFail(102, L"CertificateRefsAttribute - eHashAlg == CryptHash::cptHashNone");
    m_pAttribute.reset(CreateCertificateRefs(certificates, algorithm));
}

CertificateRefsAttribute::CertificateRefsAttribute(const CertificateRefsAttribute& other)
    : X509Attribute(), m_certIds(other.m_certIds) {
    ShareAttribute(other);
}

CertificateRefsAttribute& CertificateRefsAttribute::operator=(const CertificateRefsAttribute& other) {
    if (this == &other)
        return *this;
    // The list is copied before anything in this object changes, so a failed allocation here
    // leaves the old attribute and the old list together.
    qelstd::QELVector<CertificateIdentifier> ids(other.m_certIds);
    ShareAttribute(other);
    m_certIds = std::move(ids);
    return *this;
}

CertificateRefsAttribute::~CertificateRefsAttribute() = default;

void CertificateRefsAttribute::Reset() {
    X509Attribute::Reset();
    m_certIds.RemoveAll();
}

void CertificateRefsAttribute::Decode(const qelstd::QELArray<unsigned char>& der) {
    QELCrypt2Privat::DecodeAttributeDer(
        der, L"CertificateRefsAttribute - attr is empty", [this](const X509_ATTRIBUTE* a) { Decode(a); },
        m_pSourceAttribute);
}

// Reset comes first, so identifiers from an earlier decode do not survive a failure in this one.
// The OID is checked on the clone; the value is then unpacked from the caller's attribute.
void CertificateRefsAttribute::Decode(const X509_ATTRIBUTE* attribute) {
    if (!attribute)
        AttributeFail(102, L"CertificateRefsAttribute - pAttr is null");
    Reset();
    m_pAttribute.reset(CloneAttribute(const_cast<X509_ATTRIBUTE*>(attribute)));
    if (GetOID() != kCertificateRefsOid)
        AttributeFail(109);
    const qelssl::Owner<ESI_COMPLETE_CERTIFICATE_REFS> refs(reinterpret_cast<ESI_COMPLETE_CERTIFICATE_REFS*>(
        QELCrypt2Privat::UnpackFirstValue(attribute, ESI_COMPLETE_CERTIFICATE_REFS_it())));
    // A value that yields no reference list is not an error here: the call ends with an empty
    // list.
    if (!refs)
        return;
    // Collected apart and moved into the member at the end, so m_certIds never holds a half-read
    // list.
    qelstd::QELVector<CertificateIdentifier> ids;
    for (int i = 0; i < sk_ESI_OTHER_CERT_ID_num(refs.get()); ++i) {
        const ESI_OTHER_CERT_ID* ref = sk_ESI_OTHER_CERT_ID_value(refs.get(), i);
        CertificateIdentifier id;
        if (ref->otherCertHash) {
            std::string algorithm;
            QELCrypt2Privat::ReadOtherHash(ref->otherCertHash, algorithm, id.m_hash);
            id.m_hashAlgorithm = algorithm;
        }
        // A reference without issuerSerial, which is optional, still gives an identifier; it has a
        // hash but no serial and so matches nothing in operator==.
        if (ref->issuerSerial && ref->issuerSerial->serial)
            id.SetSerial(QELCrypt2Privat::LowSerialBits(ref->issuerSerial->serial));
        ids.Add(id);
    }
    m_certIds = std::move(ids);
}

X509_ATTRIBUTE* CertificateRefsAttribute::CreateCertificateRefs(const qelstd::QELVector<X509Certificate>& certificates,
                                                                CryptHash::cptHashAlgorithm algorithm) {
    if (certificates.empty())
        AttributeFail(102, L"CreateCertificateRefs - certs is empty");
    const qelssl::Owner<STACK_OF(X509)> stack(sk_X509_new_null());
    if (!stack)
        AttributeFail(101, L"CreateCertificateRefs - pCerts=NULL");
    for (const X509Certificate& next : certificates) {
        if (!next.GetX509())
            AttributeFail(102, L"CreateCertificateRefs - certNext.GetX509()=NULL");
        // The stack gets a duplicate of its own, so the extension caching and hashing further down
        // work on the copy and not on the caller's certificate.
        qelssl::Owner<X509> copy(X509_dup(next.GetX509()));
        if (!copy)
            AttributeFail(101, L"CreateCertificateRefs - pCert=NULL");
        if (!sk_X509_push(stack.get(), copy.get()))
            AttributeFail(101, L"CreateCertificateRefs - sk_X509_push()");
        // The stack has taken over the copy; it is released only after the push, so a failed push
        // still frees it.
        copy.release();
    }
    // An algorithm without a digest stops here with 113, so the SHA-1 default of
    // CreateCertificateRef is not reached on this path.
    const EVP_MD* md = CryptHash::GetHashEVP(algorithm);
    if (!md)
        AttributeFail(113);
    const qelssl::Owner<ESI_COMPLETE_CERTIFICATE_REFS> refs(CreateCertificateRefs(stack.get(), md, true));
    if (!refs)
        AttributeFail(108);
    return QELCrypt2Privat::NewSequenceAttribute(kCertificateRefsOid, reinterpret_cast<ASN1_VALUE*>(refs.get()),
                                                 ESI_COMPLETE_CERTIFICATE_REFS_it());
}

// Gives null as soon as one reference fails, and the owner then frees those already made; a
// partial list is not returned. An empty stack gives an empty list, not null.
ESI_COMPLETE_CERTIFICATE_REFS* CertificateRefsAttribute::CreateCertificateRefs(STACK_OF(X509) * certificates,
                                                                               const EVP_MD* md, bool issuerSerial) {
    qelssl::Owner<ESI_COMPLETE_CERTIFICATE_REFS> refs(sk_ESI_OTHER_CERT_ID_new_null());
    if (!refs)
        return nullptr;
    for (int i = 0; i < sk_X509_num(certificates); ++i) {
        qelssl::Owner<ESI_OTHER_CERT_ID> ref(CreateCertificateRef(sk_X509_value(certificates, i), md, issuerSerial));
        if (!ref || !sk_ESI_OTHER_CERT_ID_push(refs.get(), ref.get()))
            return nullptr;
        ref.release();
    }
    return refs.release();
}

// A null digest selects SHA-1. The caller owns the result; null means that the certificate was
// missing or that hashing, allocation or NewIssuerSerial failed.
ESI_OTHER_CERT_ID* CertificateRefsAttribute::CreateCertificateRef(X509* certificate, const EVP_MD* md,
                                                                  bool issuerSerial) {
    if (!certificate)
        return nullptr;
    if (!md)
        md = EVP_sha1();
    // The cached extension data first, as the digest of a certificate that
    // was just built must cover its final encoding.
    X509_check_purpose(certificate, -1, 0);
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!X509_digest(certificate, md, hash, &length))
        return nullptr;
    qelssl::Owner<ESI_OTHER_CERT_ID> ref(ESI_OTHER_CERT_ID_new());
    if (!ref)
        return nullptr;
    // The new reference comes with an allocated hash field. The old one is kept here to be freed
    // on return, while the field itself is overwritten, with null if NewOtherHash fails, so
    // nothing is freed twice.
    const qelssl::Owner<ESI_OTHER_HASH> unused(ref->otherCertHash);
    ref->otherCertHash = QELCrypt2Privat::NewOtherHash(md, hash);
    if (!ref->otherCertHash)
        return nullptr;
    // Unlike the hash, issuerSerial is optional and starts as null, so there is no earlier value
    // to free.
    if (issuerSerial && !(ref->issuerSerial = NewIssuerSerial(certificate)))
        return nullptr;
    return ref.release();
}

}  // namespace QELCrypt2Lib
