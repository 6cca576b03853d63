#pragma once
// One ETSI signature-policy document (RFC 3125 SignaturePolicy, DER): its
// identifier, date of issue, issuer, field of application, the hash that the
// document carries (signPolicyHash), and the validation policy as the value
// classes of SignaturePolicyModel.h.
//
//   QELCrypt2Lib::SignaturePolicy policy(der);          // 102, 109, 113 on failure
//   policy.GetOID();                                    // "1.2.3.4"
//   policy.ComputeHash(QELCrypt2Lib::CryptHash::cptHashSHA256);
//
// The hash value is the one the document carries; ComputeHash computes the
// hash of RFC 3125, section 5.1: DER(signPolicyHashAlg) followed by
// DER(signPolicyInfo) as the document stores them (re-encoded only when a
// length is indefinite), the signPolicyHash field itself excluded.
// Failures are CryptException: 102 empty or null input, 108 a re-encoding
// failed, 109 undecodable input or a value outside int, 113 a hash
// algorithm OpenSSL does not know.
#include <ctime>

#include "QELCrypt2/CryptHash.h"
#include "QELCrypt2/QELCrypt2Export.h"
#include "QELCrypt2/SignaturePolicyModel.h"
#include "QELCrypt2/X509Name.h"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

struct ESI_SignaturePolicy;
struct ESI_SignPolicyInfo;

extern "C" {
// OpenSSL-style DER functions of one SignPolicyInfo (the item
// ESI_SIGN_POLICY_INFO of qel_openssl/esi_sigpolicy.h).
QELCRYPT2_EXPORT ESI_SignPolicyInfo* d2i_ESI_SIGN_POLICY_INFO(ESI_SignPolicyInfo** a, const unsigned char** in,
                                                              long length);
QELCRYPT2_EXPORT int i2d_ESI_SIGN_POLICY_INFO(const ESI_SignPolicyInfo* a, unsigned char** out);
}

namespace QELCrypt2Lib {

class QELCRYPT2_EXPORT SignaturePolicy {
public:
    SignaturePolicy();
    // Decode(der).
    explicit SignaturePolicy(const qelstd::QELArray<unsigned char>& der);
    // The fields of `policy`; the DER encoding is its re-encoding (108
    // "i2d_ESI_SIGNATURE_POLICY() failed" when that fails).
    explicit SignaturePolicy(const ESI_SignaturePolicy* policy);
    SignaturePolicy(const SignaturePolicy& other);
    SignaturePolicy(SignaturePolicy&& other) noexcept;
    SignaturePolicy& operator=(const SignaturePolicy& other);
    SignaturePolicy& operator=(SignaturePolicy&& other) noexcept;
    ~SignaturePolicy();

    // Empties the object, then decodes the document; the stored encoding is
    // the whole input (bytes after the document are kept, not read). A failed
    // decode leaves the object empty. Empty input: 102 "SignaturePolicy::Decode()
    // - policy is empty"; undecodable: 109 "pPolicy=NULL".
    void Decode(const qelstd::QELArray<unsigned char>& der);

    // The policy hash under `algorithm` (1 SHA-1 ... 5 SHA-512) of the
    // stored document; empty for an empty policy.
    qelstd::QELArray<unsigned char> ComputeHash(CryptHash::cptHashAlgorithm algorithm) const;

    // Merges the fields of a decoded document or SignPolicyInfo into this
    // object (an absent issuer address keeps the present one; extensions are
    // appended). On failure the object is unchanged.
    void ParseESISignaturePolicy(const ESI_SignaturePolicy* policy);
    void ParseESISignPolicyInfo(const ESI_SignPolicyInfo* info);

    const qelstd::QELArray<unsigned char>& GetEncoded() const { return m_der; }
    // OpenSSL NID of signPolicyHashAlg; 0 when unset.
    int GetHashAlgorithmNID() const { return m_hashAlgorithmNid; }
    // Dotted OID and OpenSSL long name ("sha256") of that NID; empty when
    // OpenSSL has none.
    qelstd::QELBasicString<char> GetHashAlgorithmOID() const;
    qelstd::QELBasicString<char> GetHashAlgorithmName() const;
    // signPolicyHash; empty when the document carries none.
    const qelstd::QELArray<unsigned char>& GetHashValue() const { return m_hashValue; }
    // The same as lower-case hexadecimal text without separators.
    qelstd::QELBasicString<char> GetHashValueHex() const;
    const qelstd::QELBasicString<char>& GetOID() const { return m_oid; }
    time_t GetDateOfIssue() const { return m_dateOfIssue; }
    // The last directoryName and the last uniformResourceIdentifier of
    // policyIssuerName.
    const X509Name& GetIssuerName() const { return m_issuerName; }
    const qelstd::QELBasicString<char>& GetURI() const { return m_uri; }
    const qelstd::QELBasicString<wchar_t>& GetFieldOfApplication() const { return m_fieldOfApplication; }
    const SignatureValidationPolicy& GetSignatureValidationPolicy() const { return m_validationPolicy; }
    // signPolExtensions of SignPolicyInfo.
    const PolicyExtensions& GetSignPolExtensions() const { return m_signPolExtensions; }

private:
    void ParsePolicy(const ESI_SignaturePolicy* policy);
    void ParseInfo(const ESI_SignPolicyInfo* info);
    void ParseIssuerNames(const ESI_SignPolicyInfo* info);

    qelstd::QELArray<unsigned char> m_der;
    int m_hashAlgorithmNid = 0;
    qelstd::QELArray<unsigned char> m_hashValue;
    qelstd::QELBasicString<char> m_oid;
    time_t m_dateOfIssue = 0;
    X509Name m_issuerName;
    qelstd::QELBasicString<char> m_uri;
    qelstd::QELBasicString<wchar_t> m_fieldOfApplication;
    SignatureValidationPolicy m_validationPolicy;
    PolicyExtensions m_signPolExtensions;
};

}  // namespace QELCrypt2Lib
