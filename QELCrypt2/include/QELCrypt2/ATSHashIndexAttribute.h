#pragma once
// The ATS hash index of an archive time stamp v3 (ETSI EN 319 122-1, 5.5.2):
// an unsigned attribute of the time-stamp token's own signer that lists one
// hash per certificate, revocation entry and unsigned signer attribute that
// the archive time stamp sealed. Three versions are read (v1 0.4.0.1733.2.5,
// SHA-256 unless it names its algorithm; v2 0.4.0.19122.1.4; v3
// 0.4.0.19122.1.5); v3 is written.
//
//   ATSHashIndexV3Attribute index(certificateEntries, crlEntries, unsignedAttrs, CryptHash::cptHashSHA256);
//   ATSHashIndexV3Attribute read;                     // from a token's signer
//   read.Decode(tokenSignerAttribute);
//   read.Verify(certificates, crls, ocspResponses, unsignedAttrs);   // 159/160/161
//   read.UpdatePOEInfo(certificates, crls, ocspResponses, signatureStamps, archiveStamps, poe, &store);
//
// Hash inputs: a certificate's DER; a CRL's DER; an OCSP response as the
// SignedData crls entry that carries it, as stored when the entry is given
// (an id-pkix-ocsp-basic entry holds only the BasicOCSPResponse), else
// rebuilt as [1] IMPLICIT OtherRevocationInfoFormat with id-ri-ocsp-response
// (RFC 5940); an unsigned attribute as the version says (v1 the whole
// Attribute, v2 the dotted OID text and the one value, v3 the OID's DER and
// the one value). The one value is hashed as its DER element whatever its
// type: an attribute appended with a value of an unexpected form is hashed
// as stored and does not stop the check of the entries that an index lists;
// an attribute with another number of values fails with 109.
//
// Failures are CryptException: 101 internal, 102 parameter, 108 encoding,
// 109 decoding, 113 algorithm, 159/160/161 an index entry without a partner
// among the certificates / revocation entries / unsigned attributes.
#include "QELCrypt2/CryptHash.h"
#include "QELCrypt2/QELCrypt2Export.h"
#include "QELCrypt2/X509Attribute.h"
#include "qelstd/QELVector.h"

struct stack_st_X509_ATTRIBUTE;
struct stack_st_ASN1_OCTET_STRING;

namespace QELOcsp2Lib {
class OcspResponse;
}

namespace QELCrypt2Lib {

class TimeStampAttribute;
class ValidationDataStore;
class X509Certificate;
class X509Crl;

class QELCRYPT2_EXPORT ATSHashIndexAttributeBase : public X509Attribute {
public:
    using HashList = qelstd::QELVector<qelstd::QELArray<unsigned char>>;

    ATSHashIndexAttributeBase();
    // Keeps a duplicate of `attribute` without decoding it.
    explicit ATSHashIndexAttributeBase(const X509_ATTRIBUTE* attribute);
    ATSHashIndexAttributeBase(const ATSHashIndexAttributeBase& other);
    ATSHashIndexAttributeBase& operator=(const ATSHashIndexAttributeBase& other);
    ~ATSHashIndexAttributeBase() override;

    // Frees the attribute, empties the lists, algorithm 0.
    void Reset() override;
    // DER of a whole Attribute: 102 empty, 109 not an Attribute, then
    // Decode(attribute).
    void Decode(const qelstd::QELArray<unsigned char>& der) override;
    bool IsSigned() const override { return false; }

    // Every index entry must equal the hash of one of the items: 159
    // certificates (also when there are fewer certificates than entries),
    // 160 CRLs followed by OCSP responses, then VerifyUnsignedAttrs.
    // `ocspEntries`, when given with one entry per response, are the crls
    // entries the responses were read from, hashed as stored (a response
    // may be stored in another form than id-ri-ocsp-response).
    virtual void Verify(const qelstd::QELVector<X509Certificate>& certificates, const qelstd::QELVector<X509Crl>& crls,
                        const qelstd::QELVector<QELOcsp2Lib::OcspResponse>& responses,
                        const stack_st_X509_ATTRIBUTE* unsignedAttrs,
                        const qelstd::QELVector<qelstd::QELArray<unsigned char>>* ocspEntries = nullptr) const;
    virtual void Decode(const X509_ATTRIBUTE* attribute) = 0;
    // 161 "_unsignedAttrValuesHashIndex.GetSize() > unsignedAttrCount" when
    // there are fewer attributes than entries, 161 an entry without partner.
    virtual void VerifyUnsignedAttrs(const stack_st_X509_ATTRIBUTE* unsignedAttrs) const = 0;
    // Enters every item whose hash the index lists into `store` with `poe`
    // (102 "pStore == NULL"); the store keeps the earliest POE per item.
    // `ocspEntries` as for Verify.
    void UpdatePOEInfo(const qelstd::QELVector<X509Certificate>& certificates, const qelstd::QELVector<X509Crl>& crls,
                       const qelstd::QELVector<QELOcsp2Lib::OcspResponse>& responses,
                       const qelstd::QELVector<TimeStampAttribute>& signatureTimeStamps,
                       const qelstd::QELVector<TimeStampAttribute>& archiveTimeStamps, const long& poe,
                       ValidationDataStore* store,
                       const qelstd::QELVector<qelstd::QELArray<unsigned char>>* ocspEntries = nullptr) const;
    virtual void UpdatePOEInfoUnsignedAttrs(const qelstd::QELVector<TimeStampAttribute>& signatureTimeStamps,
                                            const qelstd::QELVector<TimeStampAttribute>& archiveTimeStamps,
                                            const long& poe, ValidationDataStore* store) const = 0;

    // Appends a copy of each OCTET STRING's bytes, in order.
    static void LoadHashIndexes(stack_st_ASN1_OCTET_STRING* hashes, HashList& out);
    // True when every entry of `index` equals (length and bytes) some entry
    // of `computed`; an empty index gives true.
    static bool CompareByteHashVectors(const HashList& index, const HashList& computed);
    // The hash of an OCSP response in its SignedData crls entry form.
    static qelstd::QELArray<unsigned char> OcspEntryHash(const QELOcsp2Lib::OcspResponse& response,
                                                         CryptHash::cptHashAlgorithm algorithm);
    // The hashes of the responses: entry i hashed as stored when `entries`
    // holds one per response, else OcspEntryHash of response i.
    static HashList OcspEntryHashes(const qelstd::QELVector<QELOcsp2Lib::OcspResponse>& responses,
                                    const qelstd::QELVector<qelstd::QELArray<unsigned char>>* entries,
                                    CryptHash::cptHashAlgorithm algorithm);

    CryptHash::cptHashAlgorithm GetHashAlgorithm() const { return _hashAlgorithm; }
    const HashList& GetCertificatesHashIndex() const { return _certificatesHashIndex; }
    const HashList& GetCrlsHashIndex() const { return _crlsHashIndex; }
    const HashList& GetUnsignedAttrValuesHashIndex() const { return _unsignedAttrValuesHashIndex; }

protected:
    CryptHash::cptHashAlgorithm _hashAlgorithm;
    HashList _certificatesHashIndex;
    HashList _crlsHashIndex;
    HashList _unsignedAttrValuesHashIndex;

    // The hash of one unsigned attribute as the version takes it.
    virtual qelstd::QELArray<unsigned char> UnsignedAttributeHash(X509_ATTRIBUTE* attribute) const = 0;
    // The unsigned-attribute part of Verify and UpdatePOEInfo, shared by the
    // versions through UnsignedAttributeHash.
    void VerifyUnsignedAttrsWith(const stack_st_X509_ATTRIBUTE* unsignedAttrs) const;
    void UpdatePOEInfoUnsignedAttrsWith(const qelstd::QELVector<TimeStampAttribute>& signatureTimeStamps,
                                        const qelstd::QELVector<TimeStampAttribute>& archiveTimeStamps, const long& poe,
                                        ValidationDataStore* store) const;
    // Decode steps 1 to 4 and 6 shared by the versions: the attribute is
    // kept, its OID checked, its value decoded and its algorithm read (the
    // field is required `withAlgorithm`, optional otherwise).
    void DecodeWith(const X509_ATTRIBUTE* attribute, const char* className, const char* oid, bool namedOidFailure,
                    bool withAlgorithm);
};

// Version 1 (0.4.0.1733.2.5): the hashes are made with the optional
// hashIndAlgorithm, SHA-256 when it is absent (ETSI TS 101 733); an
// unsigned attribute is hashed as its whole DER Attribute.
class QELCRYPT2_EXPORT ATSHashIndexAttribute : public ATSHashIndexAttributeBase {
public:
    ATSHashIndexAttribute();
    explicit ATSHashIndexAttribute(const X509_ATTRIBUTE* attribute);
    ATSHashIndexAttribute(const ATSHashIndexAttribute& other);
    ATSHashIndexAttribute& operator=(const ATSHashIndexAttribute& other);
    ~ATSHashIndexAttribute() override;

    void Reset() override;
    using ATSHashIndexAttributeBase::Decode;
    // 102 null; 109 another OID, no value, a value that is no ATSHashIndex;
    // a named algorithm fails as in version 2 (109, 102, 113, 101).
    void Decode(const X509_ATTRIBUTE* attribute) override;
    void VerifyUnsignedAttrs(const stack_st_X509_ATTRIBUTE* unsignedAttrs) const override;
    void UpdatePOEInfoUnsignedAttrs(const qelstd::QELVector<TimeStampAttribute>& signatureTimeStamps,
                                    const qelstd::QELVector<TimeStampAttribute>& archiveTimeStamps, const long& poe,
                                    ValidationDataStore* store) const override;

protected:
    qelstd::QELArray<unsigned char> UnsignedAttributeHash(X509_ATTRIBUTE* attribute) const override;
};

// Version 2 (0.4.0.19122.1.4): the dotted OID text and the one value.
class QELCRYPT2_EXPORT ATSHashIndexV2Attribute : public ATSHashIndexAttributeBase {
public:
    ATSHashIndexV2Attribute();
    explicit ATSHashIndexV2Attribute(const X509_ATTRIBUTE* attribute);
    ATSHashIndexV2Attribute(const ATSHashIndexV2Attribute& other);
    ATSHashIndexV2Attribute& operator=(const ATSHashIndexV2Attribute& other);
    ~ATSHashIndexV2Attribute() override;

    using ATSHashIndexAttributeBase::Decode;
    // 102 null; 109 another OID, no value, not decodable, no algorithm; the
    // algorithm's failures (102 no digest, 113 not SHA-1/SHA-2; 101 none).
    void Decode(const X509_ATTRIBUTE* attribute) override;
    void VerifyUnsignedAttrs(const stack_st_X509_ATTRIBUTE* unsignedAttrs) const override;
    void UpdatePOEInfoUnsignedAttrs(const qelstd::QELVector<TimeStampAttribute>& signatureTimeStamps,
                                    const qelstd::QELVector<TimeStampAttribute>& archiveTimeStamps, const long& poe,
                                    ValidationDataStore* store) const override;

protected:
    qelstd::QELArray<unsigned char> UnsignedAttributeHash(X509_ATTRIBUTE* attribute) const override;
};

// Version 3 (0.4.0.19122.1.5): the OID's DER and the one value; the version
// the library writes.
class QELCRYPT2_EXPORT ATSHashIndexV3Attribute : public ATSHashIndexAttributeBase {
public:
    ATSHashIndexV3Attribute();
    explicit ATSHashIndexV3Attribute(const X509_ATTRIBUTE* attribute);
    // Holds the index CreateATSHashIndexV3 builds (algorithm 0: 102
    // "ATSHashIndexV3Attribute - eHashAlg == CryptHash::cptHashNone"); the
    // lists stay empty until the attribute is decoded.
    ATSHashIndexV3Attribute(const HashList& certificateEntries, const HashList& crlEntries,
                            const stack_st_X509_ATTRIBUTE* unsignedAttrs, CryptHash::cptHashAlgorithm algorithm);
    ATSHashIndexV3Attribute(const ATSHashIndexV3Attribute& other);
    ATSHashIndexV3Attribute& operator=(const ATSHashIndexV3Attribute& other);
    ~ATSHashIndexV3Attribute() override;

    using ATSHashIndexAttributeBase::Decode;
    void Decode(const X509_ATTRIBUTE* attribute) override;
    void VerifyUnsignedAttrs(const stack_st_X509_ATTRIBUTE* unsignedAttrs) const override;
    void UpdatePOEInfoUnsignedAttrs(const qelstd::QELVector<TimeStampAttribute>& signatureTimeStamps,
                                    const qelstd::QELVector<TimeStampAttribute>& archiveTimeStamps, const long& poe,
                                    ValidationDataStore* store) const override;

    // A new index attribute (caller owns): the hash of each stored
    // certificates entry and crls entry (CertificateChoices and
    // RevocationInfoChoice DER as the SignedData holds them) and of each
    // unsigned attribute (OID DER and the DER of its one value). 102 no
    // unsigned attributes, 109 an attribute without exactly one value, 101
    // a null attribute or an OpenSSL failure, 108 not encodable.
    static X509_ATTRIBUTE* CreateATSHashIndexV3(const HashList& certificateEntries, const HashList& crlEntries,
                                                const stack_st_X509_ATTRIBUTE* unsignedAttrs,
                                                CryptHash::cptHashAlgorithm algorithm);

protected:
    qelstd::QELArray<unsigned char> UnsignedAttributeHash(X509_ATTRIBUTE* attribute) const override;
};

}  // namespace QELCrypt2Lib
