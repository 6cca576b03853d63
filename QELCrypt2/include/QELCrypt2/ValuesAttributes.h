#pragma once
// The unsigned CAdES attributes that carry validation data by value (RFC
// 5126, section 6.3.3 and 6.3.4): certificate values
// (1.2.840.113549.1.9.16.2.23, the certificates of a signer's path) and
// revocation values (1.2.840.113549.1.9.16.2.24, CRLs and basic OCSP
// responses).
//
//   RevocationValuesAttribute made(crls, responses);
//   RevocationValuesAttribute read;
//   read.Decode(made.Encode());     // read.GetCrls(), read.GetOcspResponses()
//
// An attribute made from values holds no lists; they are what decoding
// finds. Copies share the held attribute and the certificate and CRL
// objects with their source (none of them changes once read). Failures throw CryptException (101 internal, 102 missing
// input, 108 encoding, 109 decoding or another attribute type); the exceptions of the certificate, CRL and OCSP classes
// pass through. Nothing here logs.
#include <openssl/types.h>

#include "QELCrypt2/QELCrypt2Export.h"
#include "QELCrypt2/X509Attribute.h"
#include "QELCrypt2/X509Certificate.h"
#include "QELCrypt2/X509Crl.h"
#include "QELOcsp2/OcspResponse.h"
#include "qelstd/QELVector.h"

namespace QELCrypt2Lib {

class QELCRYPT2_EXPORT CertificateValuesAttribute : public X509Attribute {
public:
    CertificateValuesAttribute();
    // Decode(attribute).
    explicit CertificateValuesAttribute(const X509_ATTRIBUTE* attribute);
    // Holds CreateCertificateValues(certificates).
    explicit CertificateValuesAttribute(const qelstd::QELVector<X509Certificate>& certificates);
    CertificateValuesAttribute(const CertificateValuesAttribute& other);
    CertificateValuesAttribute& operator=(const CertificateValuesAttribute& other);
    ~CertificateValuesAttribute() override;

    void Reset() override;
    // Empty: 102 "CertificateValuesAttribute - attr is empty"; no Attribute: 109.
    void Decode(const qelstd::QELArray<unsigned char>& der) override;
    bool IsSigned() const override { return false; }
    // Holds a copy and reads the certificates in order. Null: 102
    // "CertificateValuesAttribute - pAttr is null"; another type: 109. A
    // value that does not unpack gives an empty list.
    virtual void Decode(const X509_ATTRIBUTE* attribute);

    const qelstd::QELVector<X509Certificate>& GetCertificates() const { return Decoded(m_certificates); }

    // A new attribute (owned by the caller) with every certificate in
    // order. None: 102 "CreateCertificateValues - certs is empty"; one
    // without X509: 102 "CreateCertificateValues - certNext.GetX509()=NULL".
    static X509_ATTRIBUTE* CreateCertificateValues(const qelstd::QELVector<X509Certificate>& certificates);

private:
    qelstd::QELVector<X509Certificate> m_certificates;
};

class QELCRYPT2_EXPORT RevocationValuesAttribute : public X509Attribute {
public:
    RevocationValuesAttribute();
    // Decode(attribute).
    explicit RevocationValuesAttribute(const X509_ATTRIBUTE* attribute);
    // Holds CreateRevocationValues(crls, responses).
    RevocationValuesAttribute(const qelstd::QELVector<X509Crl>& crls,
                              const qelstd::QELVector<QELOcsp2Lib::OcspResponse>& responses);
    RevocationValuesAttribute(const RevocationValuesAttribute& other);
    RevocationValuesAttribute& operator=(const RevocationValuesAttribute& other);
    ~RevocationValuesAttribute() override;

    void Reset() override;
    // Empty: 102 "RevocationValuesAttribute - attr is empty"; no Attribute: 109.
    void Decode(const qelstd::QELArray<unsigned char>& der) override;
    bool IsSigned() const override { return false; }
    // Holds a copy and reads the CRLs and the basic responses in order; each
    // basic response becomes a successful OcspResponse whose basic response
    // is the very bytes stored. otherRevVals is not read. Null: 102
    // "RevocationValuesAttribute - pAttr is null"; another type: 109. A value
    // that does not unpack gives empty lists.
    virtual void Decode(const X509_ATTRIBUTE* attribute);

    const qelstd::QELVector<X509Crl>& GetCrls() const { return Decoded(m_crls); }
    const qelstd::QELVector<QELOcsp2Lib::OcspResponse>& GetOcspResponses() const { return Decoded(m_ocspResponses); }

    // A new attribute (owned by the caller): crlVals when there are CRLs,
    // ocspVals when there are responses (the counts need not match). Both
    // empty: 102 "CreateRevocationValues - crls and ocspResponses are
    // empty"; a response that is not successful: 102 "CreateRevocationValues
    // - ocspResponse has bad status".
    static X509_ATTRIBUTE* CreateRevocationValues(const qelstd::QELVector<X509Crl>& crls,
                                                  const qelstd::QELVector<QELOcsp2Lib::OcspResponse>& responses);

private:
    qelstd::QELVector<X509Crl> m_crls;
    qelstd::QELVector<QELOcsp2Lib::OcspResponse> m_ocspResponses;
};

}  // namespace QELCrypt2Lib
