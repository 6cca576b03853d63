// The ESS signing-certificate attributes, versions 1 and 2.
#include "QELCrypt2/SigningCertificateAttribute.h"

#include <utility>

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "cms/AttributeSupport.h"
#include "qel_openssl/qel_ess.h"
#include "qel_openssl/qel_owners.hpp"

namespace QELCrypt2Lib {
namespace {

using QELCrypt2Privat::AttributeFail;

// Decode picks its reader by comparing the attribute's OID with these two strings, and the Create
// functions write the same strings into new attributes. Changing one changes both what is produced
// and what is accepted.
const char kSigningCertificateOid[] = "1.2.840.113549.1.9.16.2.12";
const char kSigningCertificateV2Oid[] = "1.2.840.113549.1.9.16.2.47";

// An ESSCertID's or ESSCertIDv2's common part.
CertificateIdentifier IdentifierOf(const char* algorithm, const ASN1_OCTET_STRING* hash,
                                   const QEL_ESS_ISSUER_SERIAL* issuerSerial) {
    CertificateIdentifier id;
    id.m_hashAlgorithm = algorithm;
    id.m_hash = QELCrypt2Privat::BytesOf(hash);
    // The issuer and serial are optional in both versions. Without them SetSerial is not called,
    // and the hash alone identifies the certificate.
    if (issuerSerial && issuerSerial->serial)
        id.SetSerial(QELCrypt2Privat::LowSerialBits(issuerSerial->serial));
    return id;
}

// A value that does not unpack gives an empty list and no exception, so an attribute with the
// right OID can leave Decode with no identifiers at all.
qelstd::QELVector<CertificateIdentifier> ReadVersion1(const X509_ATTRIBUTE* attribute) {
    qelstd::QELVector<CertificateIdentifier> ids;
    // The wrapper frees the value with the same ASN.1 item that decoded it. The typed pointer
    // below is only a view into it, so it must be neither freed on its own nor used after this
    // function.
    const qelssl::ItemValue value(QELCrypt2Privat::UnpackFirstValue(attribute, QEL_ESS_SIGNING_CERT_it()),
                                  qelssl::ItemFree{QEL_ESS_SIGNING_CERT_it()});
    const auto* signingCert = reinterpret_cast<const QEL_ESS_SIGNING_CERT*>(value.get());
    if (!signingCert)
        return ids;
    for (int i = 0; i < sk_QEL_ESS_CERT_ID_num(signingCert->cert_ids); ++i) {
        const QEL_ESS_CERT_ID* certId = sk_QEL_ESS_CERT_ID_value(signingCert->cert_ids, i);
        // Version 1 has no algorithm field, so SHA-1 is implied for every entry. This is OpenSSL's
        // long name, "sha1", while the version 2 default below is the short name, "SHA256"; code
        // that compares m_hashAlgorithm must expect both styles.
        ids.Add(IdentifierOf(OBJ_nid2ln(NID_sha1), certId->hash, certId->issuer_serial));
    }
    return ids;
}

// Works like ReadVersion1, including the empty list for a value that does not unpack, but each
// entry may name its own hash algorithm.
qelstd::QELVector<CertificateIdentifier> ReadVersion2(const X509_ATTRIBUTE* attribute) {
    qelstd::QELVector<CertificateIdentifier> ids;
    const qelssl::ItemValue value(QELCrypt2Privat::UnpackFirstValue(attribute, QEL_ESS_SIGNING_CERT_V2_it()),
                                  qelssl::ItemFree{QEL_ESS_SIGNING_CERT_V2_it()});
    const auto* signingCert = reinterpret_cast<const QEL_ESS_SIGNING_CERT_V2*>(value.get());
    if (!signingCert)
        return ids;
    for (int i = 0; i < sk_QEL_ESS_CERT_ID_V2_num(signingCert->cert_ids); ++i) {
        const QEL_ESS_CERT_ID_V2* certId = sk_QEL_ESS_CERT_ID_V2_value(signingCert->cert_ids, i);
        // An absent algorithm is the DEFAULT, SHA-256 (RFC 5035, section 4).
        CertificateIdentifier id = IdentifierOf(OBJ_nid2sn(NID_sha256), certId->hash, certId->issuer_serial);
        // The SHA-256 default is cleared before the stored algorithm is looked up. An algorithm
        // for which AlgorithmText returns no text therefore ends with an empty name and is not
        // reported as SHA-256.
        if (certId->hash_alg) {
            id.m_hashAlgorithm.clear();
            const std::string text = QELCrypt2Privat::AlgorithmText(certId->hash_alg->algorithm);
            if (!text.empty())
                id.m_hashAlgorithm = text;
        }
        ids.Add(id);
    }
    return ids;
}

// The DER of the value as the single SEQUENCE value of a new attribute.
X509_ATTRIBUTE* PackAttribute(const char* oid, ASN1_VALUE* value, const ASN1_ITEM* item) {
    return QELCrypt2Privat::NewSequenceAttribute(oid, value, item);
}

}  // namespace

SigningCertificateAttribute::SigningCertificateAttribute() = default;

SigningCertificateAttribute::SigningCertificateAttribute(X509_ATTRIBUTE* attribute) {
    Decode(attribute);
}

// Builds the encoded attribute only; the identifier list is filled by Decode, not here.
SigningCertificateAttribute::SigningCertificateAttribute(const X509Certificate& certificate,
                                                         const qelstd::QELVector<X509Certificate>* certificates,
                                                         CryptHash::cptHashAlgorithm algorithm) {
    // cptHashNone asks for the hash named by the certificate itself. For example, None with a
    // certificate whose name maps to SHA-1 takes the version 1 path below, and one that maps to
    // SHA-256 takes version 2. If the name maps to None again, the call fails with 102.
    if (algorithm == CryptHash::cptHashNone)
        algorithm = CryptHash::GetHashAlgorithmByName(certificate.GetHashAlgorithmName().c_str());
    // Version 1 can only express SHA-1, so every other hash needs version 2, which carries the
    // algorithm next to the hash.
    if (algorithm == CryptHash::cptHashSHA1)
        m_pAttribute.reset(CreateSigningCertificate(certificate, certificates));
    else if (algorithm == CryptHash::cptHashNone)
        AttributeFail(102, L"SigningCertificateAttribute - eHashAlg == CryptHash::cptHashNone");
    else
        m_pAttribute.reset(CreateSigningCertificateV2(certificate, certificates, algorithm));
}

SigningCertificateAttribute::SigningCertificateAttribute(const SigningCertificateAttribute& other)
    : X509Attribute(), m_vCertificateIdentifiers(other.m_vCertificateIdentifiers) {
    ShareAttribute(other);
}

SigningCertificateAttribute& SigningCertificateAttribute::operator=(const SigningCertificateAttribute& other) {
    if (this == &other)
        return *this;
    // The list is copied before anything is changed, so a failure in this copy leaves the object
    // as it was. After ShareAttribute only a move remains.
    qelstd::QELVector<CertificateIdentifier> ids(other.m_vCertificateIdentifiers);
    ShareAttribute(other);
    m_vCertificateIdentifiers = std::move(ids);
    return *this;
}

SigningCertificateAttribute::~SigningCertificateAttribute() = default;

// The list is derived from the held attribute, so both are dropped together; otherwise old
// identifiers would seem to belong to the next attribute.
void SigningCertificateAttribute::Reset() {
    X509Attribute::Reset();
    m_vCertificateIdentifiers.RemoveAll();
}

// The callback leads to the overload below, so DER input passes the same OID check and fills the
// same list as an attribute object.
void SigningCertificateAttribute::Decode(const qelstd::QELArray<unsigned char>& der) {
    QELCrypt2Privat::DecodeAttributeDer(
        der, L"SigningCertificateAttribute - attr is empty", [this](const X509_ATTRIBUTE* a) { Decode(a); },
        m_pSourceAttribute);
}

// A null pointer is refused before Reset and leaves the old contents alone. Any later failure
// comes after they are gone: an OID that is neither of the two ends in 109 with the list empty.
void SigningCertificateAttribute::Decode(const X509_ATTRIBUTE* attribute) {
    if (!attribute)
        AttributeFail(102, L"SigningCertificateAttribute - pAttr is null");
    Reset();
    m_pAttribute.reset(CloneAttribute(const_cast<X509_ATTRIBUTE*>(attribute)));
    // GetOID takes no argument and reads this object's own state, so the clone has to be in place
    // first.
    const std::string oid = GetOID();
    if (oid == kSigningCertificateOid)
        m_vCertificateIdentifiers = ReadVersion1(attribute);
    else if (oid == kSigningCertificateV2Oid)
        m_vCertificateIdentifiers = ReadVersion2(attribute);
    else
        AttributeFail(109);
}

// Fills a version 1 structure with one entry for the certificate and encodes it. The caller owns
// the returned attribute; the constructor puts it straight into m_pAttribute.
X509_ATTRIBUTE* SigningCertificateAttribute::CreateSigningCertificate(
    const X509Certificate& certificate, const qelstd::QELVector<X509Certificate>* /*certificates*/) {
    if (!certificate.GetX509())
        AttributeFail(102, L"SigningCertificateAttribute - cert.GetX509() == NULL");
    // Held by a wrapper from the start, so that each AttributeFail below, which leaves by
    // exception, also frees the structure.
    const qelssl::ItemValue value(reinterpret_cast<ASN1_VALUE*>(QEL_ESS_SIGNING_CERT_new()),
                                  qelssl::ItemFree{QEL_ESS_SIGNING_CERT_it()});
    auto* signingCert = reinterpret_cast<QEL_ESS_SIGNING_CERT*>(value.get());
    if (!signingCert)
        AttributeFail(108);
    QEL_ESS_CERT_ID* certId = QEL_ESS_CERT_ID_new_init(certificate.GetX509(), 1);
    if (!certId)
        AttributeFail(108);
    // A successful push makes the stack the owner of certId, and it is then freed together with
    // value. After a failed push nobody owns it, so the local wrapper frees it while the exception
    // leaves the block.
    if (!sk_QEL_ESS_CERT_ID_push(signingCert->cert_ids, certId)) {
        const qelssl::ItemValue unused(reinterpret_cast<ASN1_VALUE*>(certId), qelssl::ItemFree{QEL_ESS_CERT_ID_it()});
        AttributeFail(108);
    }
    return PackAttribute(kSigningCertificateOid, value.get(), QEL_ESS_SIGNING_CERT_it());
}

// The version 2 counterpart of CreateSigningCertificate, with the same ownership rules; the digest
// is an input here.
X509_ATTRIBUTE* SigningCertificateAttribute::CreateSigningCertificateV2(
    const X509Certificate& certificate, const qelstd::QELVector<X509Certificate>* /*certificates*/,
    CryptHash::cptHashAlgorithm algorithm) {
    if (!certificate.GetX509())
        AttributeFail(102, L"SigningCertificateAttribute - cert.GetX509() == NULL");
    // The digest is looked up before anything is allocated. An algorithm with no EVP digest fails
    // with 113, apart from the 108 used when building the structure fails.
    const EVP_MD* md = CryptHash::GetHashEVP(algorithm);
    if (!md)
        AttributeFail(113);
    const qelssl::ItemValue value(reinterpret_cast<ASN1_VALUE*>(QEL_ESS_SIGNING_CERT_V2_new()),
                                  qelssl::ItemFree{QEL_ESS_SIGNING_CERT_V2_it()});
    auto* signingCert = reinterpret_cast<QEL_ESS_SIGNING_CERT_V2*>(value.get());
    if (!signingCert)
        AttributeFail(108);
    QEL_ESS_CERT_ID_V2* certId = QEL_ESS_CERT_ID_V2_new_init(md, certificate.GetX509(), 1);
    if (!certId)
        AttributeFail(108);
    // As in version 1, certId belongs to the stack only once the push has succeeded.
    if (!sk_QEL_ESS_CERT_ID_V2_push(signingCert->cert_ids, certId)) {
        const qelssl::ItemValue unused(reinterpret_cast<ASN1_VALUE*>(certId),
                                       qelssl::ItemFree{QEL_ESS_CERT_ID_V2_it()});
        AttributeFail(108);
    }
    return PackAttribute(kSigningCertificateV2Oid, value.get(), QEL_ESS_SIGNING_CERT_V2_it());
}

}  // namespace QELCrypt2Lib
