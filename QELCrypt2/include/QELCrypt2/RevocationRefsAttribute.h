#pragma once
// Revocation references of CAdES signatures (RFC 5126, section 6.2.2): the
// in-memory references to one CRL and to one OCSP response, and the unsigned
// complete-revocation-references attribute (1.2.840.113549.1.9.16.2.22)
// that names the CRLs and responses which validated a signer's path.
//
//   RevocationRefsAttribute made(crls, responses, CryptHash::cptHashSHA256);
//   RevocationRefsAttribute read;
//   read.Decode(made.Encode());        // read.GetCrlIdentifiers(), GetOcspIdentifiers()
//
// Each CrlOcspRef element pairs the CRL and the response of one index, so
// when both lists are given their lengths must match. An attribute made from
// CRLs and responses holds no identifiers; they are what decoding finds.
// Failures throw CryptException (101 internal, 102 missing input, 108
// encoding or references that cannot be built, 109 decoding or another
// attribute type, 113 no digest); OcspException of the responses passes
// through. Nothing here logs.
#include <openssl/types.h>

#include <cstdint>
#include <optional>

#include "QELCrypt2/CryptHash.h"
#include "QELCrypt2/QELCrypt2Export.h"
#include "QELCrypt2/X509Attribute.h"
#include "QELCrypt2/X509Crl.h"
#include "QELCrypt2/X509Name.h"
#include "QELOcsp2/OcspResponderId.h"
#include "QELOcsp2/OcspResponse.h"
#include "qel_openssl/esi_refs.h"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

namespace QELCrypt2Lib {

// A reference to a CRL: digest of its DER with the digest's name, and from
// its crlIdentifier the issuer, thisUpdate and the low 32 bits of its number.
class QELCRYPT2_EXPORT CrlIdentifier {
public:
    CrlIdentifier();
    CrlIdentifier(const CrlIdentifier& other) = default;
    CrlIdentifier& operator=(const CrlIdentifier& other) = default;
    virtual ~CrlIdentifier();

    // Same algorithm text (case matters) and the same hash bytes; false when
    // this identifier has no algorithm or no hash.
    bool operator==(const CrlIdentifier& other) const;

    void SetCrlNumber(uint32_t number) { m_crlNumber = number; }
    void SetIssuedTime(const int64_t& time) { m_issuedTime = time; }
    void SetIssuerName(const X509Name& name) { m_issuerName = name; }

    qelstd::QELBasicString<char> m_hashAlgorithm;  // "SHA1" for a bare SHA-1 hash, else OpenSSL's name
    qelstd::QELArray<unsigned char> m_hash;
    std::optional<uint32_t> m_crlNumber;
    std::optional<int64_t> m_issuedTime;  // thisUpdate, seconds since 1970 (-1: unreadable)
    std::optional<X509Name> m_issuerName;
};

// A reference to an OCSP response: digest of the DER of its
// BasicOCSPResponse, producedAt and the responder id.
class QELCRYPT2_EXPORT OcspIdentifier {
public:
    OcspIdentifier();
    OcspIdentifier(const OcspIdentifier& other) = default;
    OcspIdentifier& operator=(const OcspIdentifier& other) = default;
    virtual ~OcspIdentifier();

    // Both carry a responder id whose name and key hash are equal; false
    // when this identifier's name or key hash is empty (so a responder id
    // of either kind alone never matches, itself included).
    bool operator==(const OcspIdentifier& other) const;

    void SetProducedAt(const int64_t& time) { m_producedAt = time; }
    void SetResponderId(const QELOcsp2Lib::OcspResponderId& id) { m_responderId = id; }

    qelstd::QELBasicString<char> m_hashAlgorithm;
    qelstd::QELArray<unsigned char> m_hash;
    std::optional<int64_t> m_producedAt;
    std::optional<QELOcsp2Lib::OcspResponderId> m_responderId;
};

class QELCRYPT2_EXPORT RevocationRefsAttribute : public X509Attribute {
public:
    RevocationRefsAttribute();
    // Decode(attribute).
    explicit RevocationRefsAttribute(const X509_ATTRIBUTE* attribute);
    // The attribute of CreateRevocationRefs; algorithm 0: 102
    // "RevocationRefsAttribute - eHashAlg == CryptHash::cptHashNone".
    RevocationRefsAttribute(const qelstd::QELVector<X509Crl>& crls,
                            const qelstd::QELVector<QELOcsp2Lib::OcspResponse>& responses,
                            CryptHash::cptHashAlgorithm algorithm);
    RevocationRefsAttribute(const RevocationRefsAttribute& other);
    RevocationRefsAttribute& operator=(const RevocationRefsAttribute& other);
    ~RevocationRefsAttribute() override;

    void Reset() override;
    // Empty: 102 "RevocationRefsAttribute - attr is empty"; no Attribute: 109.
    void Decode(const qelstd::QELArray<unsigned char>& der) override;
    bool IsSigned() const override { return false; }
    // Holds a copy and reads every usable CRL and OCSP reference, both lists
    // flat in document order. Null: 102 "RevocationRefsAttribute - pAttr is
    // null"; another type: 109. A value that does not unpack gives empty lists.
    virtual void Decode(const X509_ATTRIBUTE* attribute);
    // Fill the identifier from one reference: true when it is usable.
    virtual bool DecodeCrlRef(const ESI_CrlValidatedId* ref, CrlIdentifier& id);
    virtual bool DecodeOcspRef(const ESI_OcspResponsesId* ref, OcspIdentifier& id);

    const qelstd::QELVector<CrlIdentifier>& GetCrlIdentifiers() const { return Decoded(m_crlIds); }
    const qelstd::QELVector<OcspIdentifier>& GetOcspIdentifiers() const { return Decoded(m_ocspIds); }

    // A new attribute owned by the caller. Both lists empty: 102
    // "CreateRevocationRefs - crls and ocspResponses are empty"; a response
    // that is not successful: 102 "CreateRevocationRefs - ocspResponse has
    // bad status"; counts that differ or a pair of which no reference can
    // be made: 108.
    static X509_ATTRIBUTE* CreateRevocationRefs(const qelstd::QELVector<X509Crl>& crls,
                                                const qelstd::QELVector<QELOcsp2Lib::OcspResponse>& responses,
                                                CryptHash::cptHashAlgorithm algorithm);
    // The references, one CrlOcspRef per index (null digest: SHA-1); null on failure.
    static ESI_COMPLETE_REVOCATION_REFS* CreateRevocationRefs(const STACK_OF(X509_CRL) * crls,
                                                              const STACK_OF(OCSP_BASICRESP) * responses,
                                                              const EVP_MD* md);
    // One CRL reference; with `identifier` also its crlIdentifier (issuer,
    // thisUpdate, number: a CRL without cRLNumber gives null; a thisUpdate
    // that UTCTime cannot hold leaves the crlIdentifier out). Null on failure.
    static ESI_CRL_VALIDATED_ID* CreateCrlRef(X509_CRL* crl, const EVP_MD* md, bool identifier);
    // One OCSP reference (responder id, producedAt, hash). Null on failure.
    static ESI_OCSP_RESPONSES_ID* CreateOcspRef(OCSP_BASICRESP* response, const EVP_MD* md);
    // The same wrapped in a list of one.
    static ESI_CRL_LIST_ID* CreateCrlRefs(X509_CRL* crl, const EVP_MD* md, bool identifier);
    static ESI_OCSP_LIST_ID* CreateOcspRefs(OCSP_BASICRESP* response, const EVP_MD* md);

private:
    qelstd::QELVector<CrlIdentifier> m_crlIds;
    qelstd::QELVector<OcspIdentifier> m_ocspIds;
};

}  // namespace QELCrypt2Lib
