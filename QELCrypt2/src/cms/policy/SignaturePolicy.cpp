/*
 * Reads the DER of an ESI signature policy into plain fields and recomputes the digest over its
 * hash algorithm and policy info. Decode turns the bytes into an OpenSSL structure, ParsePolicy
 * takes the hash fields from it and hands the rest to ParseInfo, which builds the validation
 * policy. Parsing runs on a separate object that is moved into place at the end, so a throw leaves
 * no half-read policy behind. ComputeHash works from the bytes kept in m_der, not from the parsed
 * fields.
 */
#include "QELCrypt2/SignaturePolicy.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <utility>

#include "../../internal/Der.h"
#include "PolicyInternal.h"
#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/Utils.h"
#include "qel_openssl/qel_owners.hpp"

// Follows the usual d2i contract: *in moves past the bytes read, null means failure, and the
// caller owns the result.
extern "C" ESI_SignPolicyInfo* d2i_ESI_SIGN_POLICY_INFO(ESI_SignPolicyInfo** a, const unsigned char** in, long length) {
    return reinterpret_cast<ESI_SignPolicyInfo*>(
        ASN1_item_d2i(reinterpret_cast<ASN1_VALUE**>(a), in, length, ESI_SIGN_POLICY_INFO_it()));
}

// With a null out it returns just the length. ComputeHash passes it to ToDer as the encoder of the
// second hashed field.
extern "C" int i2d_ESI_SIGN_POLICY_INFO(const ESI_SignPolicyInfo* a, unsigned char** out) {
    return ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE*>(a), out, ESI_SIGN_POLICY_INFO_it());
}

namespace QELCrypt2Lib {

namespace {

// Encoder that ComputeHash passes to ToDer for signPolicyHashAlg, the first hashed field.
int EncodeX509Algor(const X509_ALGOR* algorithm, unsigned char** out) {
    return i2d_X509_ALGOR(algorithm, out);
}

}  // namespace

SignaturePolicy::SignaturePolicy() = default;

SignaturePolicy::SignaturePolicy(const qelstd::QELArray<unsigned char>& der) {
    Decode(der);
}

// The structure stays the caller's. ParsePolicy goes first because it refuses null before ToDer
// gets the pointer. m_der is then an encoding made here, and ComputeHash works from it later.
SignaturePolicy::SignaturePolicy(const ESI_SignaturePolicy* policy) {
    ParsePolicy(policy);
    if (!QELCrypt2Privat::ToDer(policy, i2d_ESI_SIGNATURE_POLICY, m_der))
        CryptException::Throw(108, L"i2d_ESI_SIGNATURE_POLICY() failed");
}

SignaturePolicy::SignaturePolicy(const SignaturePolicy& other) = default;
SignaturePolicy::SignaturePolicy(SignaturePolicy&& other) noexcept = default;
SignaturePolicy& SignaturePolicy::operator=(const SignaturePolicy& other) = default;
SignaturePolicy& SignaturePolicy::operator=(SignaturePolicy&& other) noexcept = default;
SignaturePolicy::~SignaturePolicy() = default;

void SignaturePolicy::Decode(const qelstd::QELArray<unsigned char>& der) {
    // Emptied first: a document without an issuer address or extensions must
    // not show those of the one decoded before.
    *this = SignaturePolicy();
    // The object is already empty at this point, so after this or a later throw it holds no policy
    // at all.
    if (der.empty())
        CryptException::Throw(102, L"SignaturePolicy::Decode() - policy is empty");
    // d2i moves the pointer it is given, so it gets a local one.
    const unsigned char* p = der.GetData();
    qelssl::Owner<ESI_SIGNATURE_POLICY> decoded(d2i_ESI_SIGNATURE_POLICY(nullptr, &p, static_cast<long>(der.size())));
    if (!decoded)
        CryptException::Throw(109, L"pPolicy=NULL");
    SignaturePolicy fresh;
    fresh.ParsePolicy(decoded.get());
    // The bytes are kept as received, not re-encoded, because ComputeHash takes the digest over a
    // stretch of them.
    fresh.m_der = der;
    *this = std::move(fresh);
}

// Works on a copy, so a throw leaves the object as it was. Optional items missing from the
// structure, such as the hash value, keep their earlier values.
void SignaturePolicy::ParseESISignaturePolicy(const ESI_SignaturePolicy* policy) {
    SignaturePolicy next(*this);
    next.ParsePolicy(policy);
    *this = std::move(next);
}

void SignaturePolicy::ParseESISignPolicyInfo(const ESI_SignPolicyInfo* info) {
    SignaturePolicy next(*this);
    next.ParseInfo(info);
    *this = std::move(next);
}

void SignaturePolicy::ParsePolicy(const ESI_SignaturePolicy* policy) {
    if (!policy)
        CryptException::Throw(102, L"pPolicy=NULL");
    const ASN1_OBJECT* algorithm = nullptr;
    if (policy->signPolicyHashAlg)
        X509_ALGOR_get0(&algorithm, nullptr, nullptr, policy->signPolicyHashAlg);
    // Both a missing algorithm and an OID that OpenSSL has no NID for end as NID_undef, and both
    // are refused with 113.
    m_hashAlgorithmNid = algorithm ? OBJ_obj2nid(algorithm) : NID_undef;
    if (m_hashAlgorithmNid == NID_undef)
        CryptException::Throw(
            113, L"SignaturePolicy::ParseESISignaturePolicy() - parsing signature policy hash algorithm failed.");
    if (const ASN1_OCTET_STRING* hash = policy->signPolicyHash)
        m_hashValue =
            qelstd::QELArray<unsigned char>(ASN1_STRING_get0_data(hash), static_cast<size_t>(ASN1_STRING_length(hash)));
    ParseInfo(policy->signPolicyInfo);
}

void SignaturePolicy::ParseInfo(const ESI_SignPolicyInfo* info) {
    if (!info)
        CryptException::Throw(102, L"pPolicyInfo=NULL");
    qelstd::QELBasicString<char> oid = QELCrypt2Privat::PolicyOidText(info->signPolicyIdentifier);
    // An identifier that gives no text does not wipe an OID already held.
    if (!oid.empty())
        m_oid = std::move(oid);
    m_dateOfIssue = QELCrypt2Privat::PolicyTime(info->dateOfIssue);
    ParseIssuerNames(info);
    if (info->fieldOfApplication)
        m_fieldOfApplication = QELCrypt2Privat::PolicyWideText(info->fieldOfApplication,
                                                               L"Failed to convert Field of Application to UTF8.");
    // Built as a local first: a missing or malformed validation policy throws here, before
    // m_validationPolicy is touched.
    SignatureValidationPolicy validation(info->signatureValidationPolicy);
    m_validationPolicy = std::move(validation);
    QELCrypt2Privat::AppendPolicyExtensions(m_signPolExtensions, info->signPolExtensions);
}

// An absent policyIssuerName is a null stack, whose count is -1, so the loop does not run. Names
// that are neither a URI nor a directory name are passed over.
void SignaturePolicy::ParseIssuerNames(const ESI_SignPolicyInfo* info) {
    // A later name of a kind replaces an earlier one of that kind.
    for (int i = 0; i < sk_GENERAL_NAME_num(info->policyIssuerName); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(info->policyIssuerName, i);
        if (!name)
            continue;
        // The type has to be tested before d is read, because d is a union and its members share
        // the same storage.
        if (name->type == GEN_URI && name->d.uniformResourceIdentifier) {
            const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
            m_uri.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                         static_cast<size_t>(ASN1_STRING_length(uri)));
        } else if (name->type == GEN_DIRNAME && name->d.directoryName) {
            m_issuerName = X509Name(name->d.directoryName);
        }
    }
}

namespace {

// The stored signPolicyHashAlg and signPolicyInfo, which follow each other
// in the document: the issuer hashed them as written (RFC 3125, 5.1). A
// re-encoding would write implicitly tagged INTEGERs of older writers in the
// explicit form and change the digest. False for indefinite lengths, which
// only the re-encoding turns into DER.
bool StoredHashedFields(const qelstd::QELArray<unsigned char>& document, const unsigned char*& start, long& length) {
    const unsigned char* p = document.GetData();
    long remaining = static_cast<long>(document.size());
    long contentLength = 0;
    int tag = 0;
    int tagClass = 0;
    // The result equals V_ASN1_CONSTRUCTED only for a constructed element of definite length. An
    // error adds 0x80 and an indefinite length adds 0x01, so both fail the comparison, as does a
    // primitive element.
    if (ASN1_get_object(&p, &contentLength, &tag, &tagClass, remaining) != V_ASN1_CONSTRUCTED)
        return false;
    // The hashed run begins after the outer header, which is not part of the digest.
    start = p;
    remaining = contentLength;
    for (int field = 0; field < 2; ++field) {
        const unsigned char* fieldStart = p;
        const int flags = ASN1_get_object(&p, &contentLength, &tag, &tagClass, remaining);
        if ((flags & 0x80) || (flags & 0x01))  // an error, or an indefinite length
            return false;
        // ASN1_get_object has already moved p past the header and reports an error if the content
        // is longer than remaining, so this step stays inside the outer element.
        p += contentLength;
        remaining -= static_cast<long>(p - fieldStart);
    }
    // Counting lengths alone, take an outer header 30 0C and fields of 4, 5 and 3 bytes. start is
    // at offset 2, p goes to 6 and then 11, and length is 9: the third field, the optional
    // signPolicyHash, stays out.
    length = static_cast<long>(p - start);
    return true;
}

}  // namespace

// The digest uses the algorithm the caller names, not m_hashAlgorithmNid. Without stored bytes the
// result is an empty array.
qelstd::QELArray<unsigned char> SignaturePolicy::ComputeHash(CryptHash::cptHashAlgorithm algorithm) const {
    if (m_der.empty())
        return {};
    const unsigned char* p = m_der.GetData();
    // Decoded even when the stored bytes are hashed directly, so bytes that are no policy throw
    // instead of giving a digest.
    qelssl::Owner<ESI_SIGNATURE_POLICY> decoded(d2i_ESI_SIGNATURE_POLICY(nullptr, &p, static_cast<long>(m_der.size())));
    if (!decoded)
        CryptException::Throw(109, L"pPolicy=NULL");
    CryptHash hash(algorithm);
    qelstd::QELArray<unsigned char> digest;
    const unsigned char* stored = nullptr;
    long storedLength = 0;
    if (StoredHashedFields(m_der, stored, storedLength)) {
        hash.Update(stored, static_cast<unsigned long>(storedLength));
        hash.Finish(digest);
        return digest;
    }
    // Fallback for encodings StoredHashedFields turns down. The two fields are fed in document
    // order, since swapping them would change the digest.
    qelstd::QELArray<unsigned char> der;
    if (!QELCrypt2Privat::ToDer(decoded->signPolicyHashAlg, EncodeX509Algor, der))
        CryptException::Throw(108, L"pPolicy->signPolicyHashAlg");
    hash.Update(der);
    if (!QELCrypt2Privat::ToDer(decoded->signPolicyInfo, i2d_ESI_SIGN_POLICY_INFO, der))
        CryptException::Throw(108, L"pPolicy->signPolicyInfo");
    hash.Update(der);
    hash.Finish(digest);
    return digest;
}

qelstd::QELBasicString<char> SignaturePolicy::GetHashAlgorithmOID() const {
    const ASN1_OBJECT* object = m_hashAlgorithmNid != NID_undef ? OBJ_nid2obj(m_hashAlgorithmNid) : nullptr;
    return QELCrypt2Privat::PolicyOidText(object);
}

// Gives OpenSSL's long name, such as "sha256" for NID_sha256. SignaturePolicyAttribute looks the
// algorithm up by this text. A null name has to become "" because a string cannot be built from
// null.
qelstd::QELBasicString<char> SignaturePolicy::GetHashAlgorithmName() const {
    const char* name = m_hashAlgorithmNid != NID_undef ? OBJ_nid2ln(m_hashAlgorithmNid) : nullptr;
    return name ? name : "";
}

qelstd::QELBasicString<char> SignaturePolicy::GetHashValueHex() const {
    if (m_hashValue.empty())
        return {};
    return Utils::Bin2HexStr(m_hashValue.GetData(), m_hashValue.size(), 1, nullptr);
}

}  // namespace QELCrypt2Lib
