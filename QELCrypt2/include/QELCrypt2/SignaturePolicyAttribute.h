#pragma once
// The CAdES signed attribute signature-policy-identifier
// (1.2.840.113549.1.9.16.2.15, RFC 5126 section 5.8.1): the policy OID, the
// hash of the policy document and qualifiers (spUri, spUserNotice, others).
// Only the explicit signaturePolicyId choice is written and read; an
// implied policy (signaturePolicyImplied) fails to decode with 109.
//
//   QELCrypt2Lib::SignaturePolicyAttribute attribute(policy);   // from a SignaturePolicy
//   attribute.GetX509Attr();                                    // for the signed attributes
//
//   QELCrypt2Lib::SignaturePolicyAttribute read;
//   read.Decode(der);                                           // 102, 109
//   read.GetQualifier("1.2.840.113549.1.9.16.5.1");             // the spUri, or null
//
// The decoded fields are filled only by Decode; an attribute built from a
// policy holds just the OpenSSL attribute. Failures are CryptException
// (101, 102, 108, 109, 113); the class does not log.
#include <openssl/types.h>

#include "QELCrypt2/CryptHash.h"
#include "QELCrypt2/QELCrypt2Export.h"
#include "QELCrypt2/X509Attribute.h"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

struct ESI_SigPolicyQualifierInfo;

namespace QELCrypt2Lib {

class SignaturePolicy;

// One SigPolicyQualifierInfo. Type 1 (spUri) fills the URI, type 2
// (spUserNotice) the organization of noticeRef and the explicitText (notice
// numbers are not kept), type 3 (any other identifier) only the identifier.
class QELCRYPT2_EXPORT SignaturePolicyQualifier {
public:
    enum QualifierType { cptQualifierNone = 0, cptQualifierUri = 1, cptQualifierUserNotice = 2, cptQualifierOther = 3 };

    // Null: 102 "SignaturePolicyAttribute - pQualifierInfo is null"; no
    // identifier: 101.
    explicit SignaturePolicyQualifier(const ESI_SigPolicyQualifierInfo* info);
    SignaturePolicyQualifier(const SignaturePolicyQualifier&) = default;
    SignaturePolicyQualifier& operator=(const SignaturePolicyQualifier&) = default;
    ~SignaturePolicyQualifier();

    // 0 for an empty identifier, 1 spUri, 2 spUserNotice, 3 another one.
    int GetType() const;

    const qelstd::QELBasicString<char>& GetSigPolicyQualifierId() const { return m_sigPolicyQualifierId; }
    const qelstd::QELBasicString<char>& GetSpUri() const { return m_spUri; }
    const qelstd::QELBasicString<wchar_t>& GetOrganization() const { return m_organization; }
    const qelstd::QELBasicString<wchar_t>& GetExplicitText() const { return m_exptext; }

private:
    qelstd::QELBasicString<char> m_sigPolicyQualifierId;
    qelstd::QELBasicString<char> m_spUri;
    qelstd::QELBasicString<wchar_t> m_organization;
    qelstd::QELBasicString<wchar_t> m_exptext;
};

class QELCRYPT2_EXPORT SignaturePolicyAttribute : public X509Attribute {
public:
    SignaturePolicyAttribute();
    // The attribute of CreateSignaturePolicy with the policy's OID, hash
    // algorithm (SHA-1 to SHA-512, else 113) and carried hash, its issuer
    // URI and its field of application as the user notice.
    explicit SignaturePolicyAttribute(const SignaturePolicy& policy);
    // Decode(attribute).
    explicit SignaturePolicyAttribute(const X509_ATTRIBUTE* attribute);
    SignaturePolicyAttribute(const SignaturePolicyAttribute& other);
    SignaturePolicyAttribute& operator=(const SignaturePolicyAttribute& other);
    ~SignaturePolicyAttribute() override;

    // Releases the attribute and empties the decoded fields.
    void Reset() override;
    // Decodes a DER X.501 Attribute. Empty: 102 "SignaturePolicyAttribute -
    // attr is empty"; not an attribute: 109.
    void Decode(const qelstd::QELArray<unsigned char>& der) override;
    bool IsSigned() const override { return true; }
    // Keeps a copy of `attribute` and reads it. Null: 102
    // "SignaturePolicyAttribute - pAttr is null"; another type, no value or
    // a value that is no SignaturePolicyId: 109. A failed decode leaves the
    // fields empty.
    virtual void Decode(const X509_ATTRIBUTE* attribute);

    // A new attribute (the caller owns it) naming the policy `policyId` with
    // the first digest-size bytes of `hashValue` under `algorithm`, and, when
    // `uri` or `userNotice` is not empty, the qualifiers spUri then
    // spUserNotice (explicitText as UTF8String). An empty id or hash value,
    // or a hash value shorter than the digest: 102; no digest for the
    // algorithm: 113; encoding failures: 108.
    static X509_ATTRIBUTE* CreateSignaturePolicy(const qelstd::QELBasicString<char>& policyId,
                                                 const CryptHash::cptHashAlgorithm& algorithm,
                                                 const qelstd::QELArray<unsigned char>& hashValue,
                                                 const qelstd::QELBasicString<char>& uri,
                                                 const qelstd::QELBasicString<wchar_t>& userNotice);

    // The decoded fields below raise the kept failure of an attribute kept
    // as stored (X509Attribute::KeepAsStored): a policy URI that is no
    // IA5String or qualifiers that are no SEQUENCE OF give 109 there.

    // The first qualifier with exactly this identifier text, or null.
    const SignaturePolicyQualifier* GetQualifier(const qelstd::QELBasicString<char>& oid) const;

    // The held attribute (borrowed; null when empty). The copies of this
    // object hold the same attribute: it is for reading (a structure takes a
    // duplicate of it, as CMS_signed_add1_attr does), never for writing.
    X509_ATTRIBUTE* GetX509Attr() const { return m_pAttribute.get(); }
    const qelstd::QELBasicString<char>& GetSigPolicyId() const { return Decoded(m_sigPolicyId); }
    // OpenSSL NID of the hash algorithm; 0 when unset or unknown to OpenSSL.
    int GetHashAlgorithmNID() const { return Decoded(m_hashAlgorithmNid); }
    const qelstd::QELArray<unsigned char>& GetHashValue() const { return Decoded(m_hashValue); }
    const qelstd::QELVector<SignaturePolicyQualifier>& GetSigPolicyQualifiers() const {
        return Decoded(m_sigPolicyQualifiers);
    }

private:
    qelstd::QELBasicString<char> m_sigPolicyId;
    int m_hashAlgorithmNid = 0;
    qelstd::QELArray<unsigned char> m_hashValue;
    qelstd::QELVector<SignaturePolicyQualifier> m_sigPolicyQualifiers;
};

}  // namespace QELCrypt2Lib
