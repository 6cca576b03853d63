#pragma once
// The signed attribute that binds a signature to its signing certificate:
// ESS signing-certificate (1.2.840.113549.1.9.16.2.12, RFC 2634, SHA-1) and
// signing-certificate-v2 (1.2.840.113549.1.9.16.2.47, RFC 5035, any digest;
// SHA-256 is the default that DER leaves out).
//
//   SigningCertificateAttribute attr(signerCert, nullptr, CryptHash::cptHashNone);  // digest of the certificate's
//   signature
//   ... attr.GetX509Attr() goes into the signed attributes
//   SigningCertificateAttribute read(signedAttribute);   // read.GetCertificateIdentifiers()
//
// An attribute made from a certificate names exactly that certificate
// (hash and issuerSerial) and holds no identifiers; the identifiers are what
// decoding finds. Failures throw CryptException: 101 internal, 102 missing
// input, 108 encoding, 109 decoding or another attribute type, 113 a digest
// OpenSSL does not know. Nothing here logs.
#include <openssl/types.h>

#include "QELCrypt2/CertificateRefsAttribute.h"
#include "QELCrypt2/CryptHash.h"
#include "QELCrypt2/QELCrypt2Export.h"
#include "QELCrypt2/X509Attribute.h"
#include "QELCrypt2/X509Certificate.h"
#include "qelstd/QELVector.h"

namespace QELCrypt2Lib {

class QELCRYPT2_EXPORT SigningCertificateAttribute : public X509Attribute {
public:
    SigningCertificateAttribute();
    // Decode(attribute).
    explicit SigningCertificateAttribute(X509_ATTRIBUTE* attribute);
    // The attribute for the certificate. Algorithm 0 takes the digest of the
    // certificate's own signature algorithm (113 for a name CryptHash does
    // not know; 102 "SigningCertificateAttribute - eHashAlg ==
    // CryptHash::cptHashNone" when it names none); SHA-1 gives version 1,
    // every other digest version 2. `certificates` is not used.
    SigningCertificateAttribute(const X509Certificate& certificate,
                                const qelstd::QELVector<X509Certificate>* certificates,
                                CryptHash::cptHashAlgorithm algorithm);
    SigningCertificateAttribute(const SigningCertificateAttribute& other);
    SigningCertificateAttribute& operator=(const SigningCertificateAttribute& other);
    ~SigningCertificateAttribute() override;

    // Releases the attribute and empties the identifiers.
    void Reset() override;
    // Empty: 102 "SigningCertificateAttribute - attr is empty"; no Attribute: 109.
    void Decode(const qelstd::QELArray<unsigned char>& der) override;
    bool IsSigned() const override { return true; }
    // Holds a copy and reads one identifier per ESSCertID(v2), in order:
    // "sha1" for version 1, the digest's long name for version 2 ("SHA256"
    // when the algorithm is left out), the hash, the low 32 bits of the
    // serial. Null: 102 "SigningCertificateAttribute - pAttr is null";
    // another type: 109. A value that does not unpack gives no identifiers.
    virtual void Decode(const X509_ATTRIBUTE* attribute);

    // The kept failure of an attribute kept as stored (X509Attribute).
    const qelstd::QELVector<CertificateIdentifier>& GetCertificateIdentifiers() const {
        return Decoded(m_vCertificateIdentifiers);
    }

    // New attributes owned by the caller; a certificate without X509: 102
    // "SigningCertificateAttribute - cert.GetX509() == NULL". The lists are
    // not used.
    static X509_ATTRIBUTE* CreateSigningCertificate(const X509Certificate& certificate,
                                                    const qelstd::QELVector<X509Certificate>* certificates);
    static X509_ATTRIBUTE* CreateSigningCertificateV2(const X509Certificate& certificate,
                                                      const qelstd::QELVector<X509Certificate>* certificates,
                                                      CryptHash::cptHashAlgorithm algorithm);

private:
    qelstd::QELVector<CertificateIdentifier> m_vCertificateIdentifiers;
};

}  // namespace QELCrypt2Lib
