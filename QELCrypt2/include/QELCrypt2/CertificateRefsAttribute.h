#pragma once
// Certificate references of CAdES signatures (RFC 5126, section 6.2.1,
// ETSI TS 101 733): the in-memory reference to one certificate, and the
// unsigned complete-certificate-references attribute
// (1.2.840.113549.1.9.16.2.21) that names the certificates of a signer's
// path other than the signer's own.
//
//   CertificateRefsAttribute made(chainWithoutSigner, CryptHash::cptHashSHA256);
//   qelstd::QELArray<unsigned char> der = made.Encode();
//   CertificateRefsAttribute read;
//   read.Decode(der);                      // read.GetCertificateIdentifiers()
//
// An attribute made from certificates holds the new attribute and no
// identifiers: the identifiers are what decoding an attribute finds.
// Failures throw CryptException: 101 internal, 102 missing input, 108
// encoding, 109 decoding or an attribute of another type, 113 no digest for
// the algorithm. Nothing here logs.
#include <openssl/types.h>

#include <cstdint>
#include <optional>

#include "QELCrypt2/CryptHash.h"
#include "QELCrypt2/QELCrypt2Export.h"
#include "QELCrypt2/X509Attribute.h"
#include "QELCrypt2/X509Certificate.h"
#include "qel_openssl/esi_refs.h"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

namespace QELCrypt2Lib {

// A reference to a certificate: the digest of its DER with the digest's
// name, and the low 32 bits of its serial number (never 0: a serial whose
// low bits are 0 counts as absent).
class QELCRYPT2_EXPORT CertificateIdentifier {
public:
    // 0: no serial.
    explicit CertificateIdentifier(uint32_t serial = 0);
    CertificateIdentifier(const CertificateIdentifier& other) = default;
    CertificateIdentifier& operator=(const CertificateIdentifier& other) = default;
    virtual ~CertificateIdentifier();

    // Replaces the serial; 0 makes it absent.
    void SetSerial(const uint32_t& serial);
    const std::optional<uint32_t>& GetSerial() const { return m_serial; }

    // True only when both carry a serial and the serials are equal; the
    // digest takes no part (two identifiers without serial are unequal, an
    // identifier without serial also to itself). Hosts match the ESS
    // identifiers of a signing-certificate attribute with it.
    bool operator==(const CertificateIdentifier& other) const;

    // OpenSSL's name of the digest: "SHA1" for a bare SHA-1 hash, otherwise
    // the long name ("sha256") or the dotted OID; empty when not given.
    qelstd::QELBasicString<char> m_hashAlgorithm;
    // The digest of the certificate's DER; empty when not given.
    qelstd::QELArray<unsigned char> m_hash;

private:
    std::optional<uint32_t> m_serial;
};

class QELCRYPT2_EXPORT CertificateRefsAttribute : public X509Attribute {
public:
    CertificateRefsAttribute();
    // Decode(attribute).
    explicit CertificateRefsAttribute(const X509_ATTRIBUTE* attribute);
    // The attribute of CreateCertificateRefs; algorithm 0: 102
    // "CertificateRefsAttribute - eHashAlg == CryptHash::cptHashNone".
    CertificateRefsAttribute(const qelstd::QELVector<X509Certificate>& certificates,
                             CryptHash::cptHashAlgorithm algorithm);
    CertificateRefsAttribute(const CertificateRefsAttribute& other);
    CertificateRefsAttribute& operator=(const CertificateRefsAttribute& other);
    ~CertificateRefsAttribute() override;

    // Releases the attribute and empties the list.
    void Reset() override;
    // Decode of the DER of a whole Attribute: empty 102 "CertificateRefsAttribute
    // - attr is empty", no Attribute 109.
    void Decode(const qelstd::QELArray<unsigned char>& der) override;
    bool IsSigned() const override { return false; }
    // Holds a copy of the attribute and reads its references in order. Null:
    // 102 "CertificateRefsAttribute - pAttr is null"; another type: 109 (the
    // copy stays held). A value that does not unpack leaves the list empty.
    virtual void Decode(const X509_ATTRIBUTE* attribute);

    const qelstd::QELVector<CertificateIdentifier>& GetCertificateIdentifiers() const { return Decoded(m_certIds); }

    // A new attribute (owned by the caller) with one reference, issuerSerial
    // included, per certificate in order. No certificates: 102
    // "CreateCertificateRefs - certs is empty"; a certificate without
    // X509: 102 "CreateCertificateRefs - certNext.GetX509()=NULL".
    static X509_ATTRIBUTE* CreateCertificateRefs(const qelstd::QELVector<X509Certificate>& certificates,
                                                 CryptHash::cptHashAlgorithm algorithm);
    // The references of the certificates (null digest: SHA-1); null on failure.
    static ESI_COMPLETE_CERTIFICATE_REFS* CreateCertificateRefs(STACK_OF(X509) * certificates, const EVP_MD* md,
                                                                bool issuerSerial);
    // One reference: the sha1Hash form for SHA-1, otherHash for any other
    // digest; issuerSerial (the issuer as a directoryName and the serial)
    // with the flag. Null on failure.
    static ESI_OTHER_CERT_ID* CreateCertificateRef(X509* certificate, const EVP_MD* md, bool issuerSerial);

private:
    qelstd::QELVector<CertificateIdentifier> m_certIds;
};

}  // namespace QELCrypt2Lib
