/*
 * Reads and builds the CMS attribute that ties a signature to a policy by the policy's OID and
 * hash, with an optional address and notice. Decode keeps a clone of the attribute, unpacks its
 * first value and moves the results into the fields once all of them have been read.
 * CreateSignaturePolicy goes the other way, from plain values through a packed identifier to a new
 * attribute. The constructor taking a SignaturePolicy uses it to turn a parsed policy into such an
 * attribute.
 */
#include "QELCrypt2/SignaturePolicyAttribute.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>
#include <utility>

#include "PolicyInternal.h"
#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/SignaturePolicy.h"
#include "QELCrypt2/Utils.h"
#include "qel_openssl/qel_owners.hpp"
#include "qel_openssl/qel_sigpolicyid.h"

namespace QELCrypt2Lib {

namespace {

// The first is the attribute's own type; the other two tell the qualifiers apart. They are
// compared with the text from PolicyOidText, so they have to stay in dotted form.
const char kSignaturePolicyIdOid[] = "1.2.840.113549.1.9.16.2.15";
const char kSpUriOid[] = "1.2.840.113549.1.9.16.5.1";
const char kSpUserNoticeOid[] = "1.2.840.113549.1.9.16.5.2";

// DisplayText of a user notice as wide text. The string is converted from
// its own type (RFC 5280 allows VisibleString, BMPString and UTF8String, and
// IA5String in practice), so a BMPString reads as its characters; text that
// cannot be converted reads as empty.
qelstd::QELBasicString<wchar_t> DisplayText(const ASN1_STRING* text) {
    qelstd::QELBasicString<wchar_t> wide;
    return QELCrypt2Privat::PolicyTextToWide(text, wide) ? wide : qelstd::QELBasicString<wchar_t>();
}

}  // namespace

// ---- SignaturePolicyQualifier ------------------------------------------------------------

SignaturePolicyQualifier::SignaturePolicyQualifier(const ESI_SigPolicyQualifierInfo* info) {
    if (!info)
        CryptException::Throw(102, L"SignaturePolicyAttribute - pQualifierInfo is null");
    if (!info->sigPolicyQualifierId)
        CryptException::Throw(101, L"");
    // Has to be set before GetType is called, because GetType works from this text and its answer
    // decides which member of sigQualifier is read.
    m_sigPolicyQualifierId = QELCrypt2Privat::PolicyOidText(info->sigPolicyQualifierId);
    switch (GetType()) {
    case cptQualifierUri:
        if (const ASN1_IA5STRING* uri = info->sigQualifier.spUri)
            m_spUri.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                           static_cast<size_t>(ASN1_STRING_length(uri)));
        break;
    case cptQualifierUserNotice:
        if (const USERNOTICE* notice = info->sigQualifier.spUserNotice) {
            // Both parts of a notice are optional and are read independently. The notice numbers
            // of a reference are not kept.
            if (notice->exptext)
                m_exptext = DisplayText(notice->exptext);
            if (notice->noticeref && notice->noticeref->organization)
                m_organization = DisplayText(notice->noticeref->organization);
        }
        break;
    // An unknown qualifier is no error: it keeps its OID and leaves the texts empty.
    default:
        break;
    }
}

SignaturePolicyQualifier::~SignaturePolicyQualifier() = default;

// Worked out from the OID text on each call, so there is no second field to keep in step. For
// example, "1.2.840.113549.1.9.16.5.2" gives cptQualifierUserNotice, and a default-like empty text
// gives cptQualifierNone.
int SignaturePolicyQualifier::GetType() const {
    if (m_sigPolicyQualifierId.empty())
        return cptQualifierNone;
    if (m_sigPolicyQualifierId == kSpUriOid)
        return cptQualifierUri;
    if (m_sigPolicyQualifierId == kSpUserNoticeOid)
        return cptQualifierUserNotice;
    return cptQualifierOther;
}

// ---- SignaturePolicyAttribute ------------------------------------------------------------

SignaturePolicyAttribute::SignaturePolicyAttribute() = default;

// The policy's field of application becomes the user notice. A policy without an OID or a hash
// value is refused by CreateSignaturePolicy with 102. m_sigPolicyId and the other parsed fields
// are filled by Decode, not here.
SignaturePolicyAttribute::SignaturePolicyAttribute(const SignaturePolicy& policy) {
    const CryptHash::cptHashAlgorithm algorithm =
        CryptHash::GetHashAlgorithmByName(policy.GetHashAlgorithmName().c_str());
    m_pAttribute.reset(CreateSignaturePolicy(policy.GetOID(), algorithm, policy.GetHashValue(), policy.GetURI(),
                                             policy.GetFieldOfApplication()));
}

SignaturePolicyAttribute::SignaturePolicyAttribute(const X509_ATTRIBUTE* attribute) {
    SignaturePolicyAttribute::Decode(attribute);
}

SignaturePolicyAttribute::SignaturePolicyAttribute(const SignaturePolicyAttribute& other)
    : m_sigPolicyId(other.m_sigPolicyId),
      m_hashAlgorithmNid(other.m_hashAlgorithmNid),
      m_hashValue(other.m_hashValue),
      m_sigPolicyQualifiers(other.m_sigPolicyQualifiers) {
    // The copy shares the held attribute and the source link (the
    // attribute inside a structure).
    ShareAttribute(other);
}

// The copy is built first, so a throw while copying leaves this object unchanged. The fields are
// then moved out of the copy, which is local.
SignaturePolicyAttribute& SignaturePolicyAttribute::operator=(const SignaturePolicyAttribute& other) {
    if (this == &other)
        return *this;
    SignaturePolicyAttribute copy(other);
    ShareAttribute(copy);
    m_sigPolicyId = std::move(copy.m_sigPolicyId);
    m_hashAlgorithmNid = copy.m_hashAlgorithmNid;
    m_hashValue = std::move(copy.m_hashValue);
    m_sigPolicyQualifiers = std::move(copy.m_sigPolicyQualifiers);
    return *this;
}

SignaturePolicyAttribute::~SignaturePolicyAttribute() = default;

// Clears the base part as well as the parsed fields. Decode relies on this so that nothing of an
// earlier attribute survives a failed read. The 0 is NID_undef, the value for no known algorithm.
void SignaturePolicyAttribute::Reset() {
    X509Attribute::Reset();
    m_sigPolicyId.clear();
    m_hashAlgorithmNid = 0;
    m_hashValue.RemoveAll();
    m_sigPolicyQualifiers.RemoveAll();
}

void SignaturePolicyAttribute::Decode(const qelstd::QELArray<unsigned char>& der) {
    if (der.empty())
        CryptException::Throw(102, L"SignaturePolicyAttribute - attr is empty");
    const unsigned char* p = der.GetData();
    qelssl::Owner<X509_ATTRIBUTE> decoded(d2i_X509_ATTRIBUTE(nullptr, &p, static_cast<long>(der.size())));
    if (!decoded)
        CryptException::Throw(109, L"");
    // The object keeps its own copy; the decoded attribute, freed here, is no
    // source to write back to.
    try {
        // The cast picks the overload that takes a structure.
        Decode(static_cast<const X509_ATTRIBUTE*>(decoded.get()));
    } catch (...) {
        // Needed on this path too: decoded is freed while the exception leaves, and a link to it
        // would dangle.
        m_pSourceAttribute = nullptr;
        throw;
    }
    m_pSourceAttribute = nullptr;
}

void SignaturePolicyAttribute::Decode(const X509_ATTRIBUTE* attribute) {
    if (!attribute)
        CryptException::Throw(102, L"SignaturePolicyAttribute - pAttr is null");
    // Comes after the null check, so a null argument leaves the object as it was. From here on a
    // failure leaves the parsed fields empty.
    Reset();
    m_pAttribute.reset(CloneAttribute(const_cast<X509_ATTRIBUTE*>(attribute)));
    // An attribute of another type is refused before its value is unpacked.
    if (GetOID() != kSignaturePolicyIdOid)
        CryptException::Throw(109, L"");
    // Index 0 is the first value; further values are not looked at. An attribute without values
    // gives null here.
    const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(m_pAttribute.get(), 0);
    if (!value)
        CryptException::Throw(109, L"");
    // Fails for anything but a SEQUENCE, so also for signaturePolicyImplied (NULL).
    qelssl::Owner<ESI_SIGNATURE_POLICY_ID> id(
        static_cast<ESI_SIGNATURE_POLICY_ID*>(ASN1_TYPE_unpack_sequence(ESI_SIGNATURE_POLICY_ID_it(), value)));
    if (!id)
        CryptException::Throw(109, L"");

    // The results are gathered in locals, because building a qualifier can throw. The fields are
    // then set together or stay as Reset left them.
    qelstd::QELBasicString<char> policyId = QELCrypt2Privat::PolicyOidText(id->sigPolicyId);
    int hashNid = NID_undef;
    qelstd::QELArray<unsigned char> hashValue;
    // A missing hash, or an algorithm OpenSSL does not know, is accepted and leaves NID_undef.
    // SignaturePolicy::ParsePolicy is stricter and throws for such an algorithm.
    if (const ESI_OTHER_HASH_ALG_AND_VALUE* hash = id->sigPolicyHash) {
        const ASN1_OBJECT* algorithm = nullptr;
        if (hash->hashAlgorithm)
            X509_ALGOR_get0(&algorithm, nullptr, nullptr, hash->hashAlgorithm);
        hashNid = algorithm ? OBJ_obj2nid(algorithm) : NID_undef;
        if (hash->hashValue)
            hashValue = qelstd::QELArray<unsigned char>(ASN1_STRING_get0_data(hash->hashValue),
                                                        static_cast<size_t>(ASN1_STRING_length(hash->hashValue)));
    }
    qelstd::QELVector<SignaturePolicyQualifier> qualifiers;
    // An absent qualifier list has the count -1, so the loop does not run and the list stays
    // empty.
    for (int i = 0; i < sk_ESI_SIG_POLICY_QUALIFIER_INFO_num(id->sigPolicyQualifiers); ++i)
        if (const ESI_SIG_POLICY_QUALIFIER_INFO* info =
                sk_ESI_SIG_POLICY_QUALIFIER_INFO_value(id->sigPolicyQualifiers, i))
            qualifiers.Add(SignaturePolicyQualifier(info));

    m_sigPolicyId = std::move(policyId);
    m_hashAlgorithmNid = hashNid;
    m_hashValue = std::move(hashValue);
    m_sigPolicyQualifiers = std::move(qualifiers);
}

// Returns a new attribute that the caller has to free; the constructor above hands it to
// m_pAttribute. Failures throw, so the result is not null.
X509_ATTRIBUTE* SignaturePolicyAttribute::CreateSignaturePolicy(const qelstd::QELBasicString<char>& policyId,
                                                                const CryptHash::cptHashAlgorithm& algorithm,
                                                                const qelstd::QELArray<unsigned char>& hashValue,
                                                                const qelstd::QELBasicString<char>& uri,
                                                                const qelstd::QELBasicString<wchar_t>& userNotice) {
    if (policyId.empty())
        CryptException::Throw(102, L"CreateSignaturePolicy - szPolicyId is empty");
    if (hashValue.empty())
        CryptException::Throw(102, L"CreateSignaturePolicy - aHashValue is empty");
    const EVP_MD* md = CryptHash::GetHashEVP(algorithm);
    if (!md)
        CryptException::Throw(113, L"");
    // Exactly the digest size is taken: a longer value is cut, a shorter one
    // would be read past its end.
    if (hashValue.size() < static_cast<size_t>(EVP_MD_get_size(md)))
        CryptException::Throw(102, L"CreateSignaturePolicy - aHashValue is shorter than the digest");
    // Held in a local because the pointer from c_str() has to stay valid until the identifier has
    // been created.
    const std::string notice = userNotice.empty() ? std::string() : Utils::WideChar2String(userNotice.c_str(), "UTF-8");

    // An absent address or notice is passed as null, not as an empty string. With SHA-256 the size
    // is 32, so a 20-byte hash has already been refused and a 40-byte one counts with its first 32
    // bytes.
    qelssl::Owner<ESI_SIGNATURE_POLICY_IDENTIFIER> identifier(QEL_Attr_SignaturePolicyIdentifier_Create(
        policyId.c_str(), md, hashValue.GetData(), uri.empty() ? nullptr : uri.c_str(),
        userNotice.empty() ? nullptr : notice.c_str()));
    if (!identifier)
        CryptException::Throw(108, L"");
    // Gives the complete encoding, header included. A SEQUENCE value in an attribute is stored in
    // just that form, and Decode unpacks it from there.
    qelssl::Owner<ASN1_STRING> packed(ASN1_item_pack(identifier.get(), ESI_SIGNATURE_POLICY_IDENTIFIER_it(), nullptr));
    if (!packed)
        CryptException::Throw(108, L"");
    // The 1 makes OBJ_txt2obj accept the numeric form only, so names are not looked up.
    qelssl::Owner<ASN1_OBJECT> type(OBJ_txt2obj(kSignaturePolicyIdOid, 1));
    if (!type)
        CryptException::Throw(101, L"");
    // The type and the bytes are copied into the attribute, so both owners can free theirs on
    // return.
    X509_ATTRIBUTE* attribute = X509_ATTRIBUTE_create_by_OBJ(
        nullptr, type.get(), V_ASN1_SEQUENCE, ASN1_STRING_get0_data(packed.get()), ASN1_STRING_length(packed.get()));
    if (!attribute)
        CryptException::Throw(108, L"");
    return attribute;
}

// Returns the first match, so a later qualifier with the same OID is not reached, and null if
// there is none. The pointer leads into m_sigPolicyQualifiers and is valid only until that list
// changes or the object goes away.
const SignaturePolicyQualifier* SignaturePolicyAttribute::GetQualifier(const qelstd::QELBasicString<char>& oid) const {
    RaiseDecodeFailure();
    for (const SignaturePolicyQualifier& qualifier : m_sigPolicyQualifiers)
        if (qualifier.GetSigPolicyQualifierId() == oid)
            return &qualifier;
    return nullptr;
}

}  // namespace QELCrypt2Lib
