// requires: QELCrypt2
// Signature-policy documents from outside: SignaturePolicy decoding with
// every part of the model read, the policy hash under all five algorithms,
// copies, the attribute built from the policy, and the SignPolicyInfo DER
// functions. Every failure must be a CryptException; a copy must read as
// its original.
#include <openssl/asn1.h>
#include <openssl/err.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "crypt_fuzz.h"
#include "QELCrypt2/SignaturePolicy.h"
#include "QELCrypt2/SignaturePolicyAttribute.h"
#include "QELCrypt2/SignaturePolicyModel.h"
#include "qel_openssl/esi_sigpolicy.h"
#include "qel_openssl/qel_owners.hpp"

namespace {

using crypt_fuzz::Try;
using namespace QELCrypt2Lib;

// A number that depends on every field read, so that nothing is skipped.
struct Reader {
    // Unsigned, so overflow wraps by definition and two readers fed the same values in the same
    // order end with equal sums.
    size_t sum = 0;

    // Multiplying before adding makes the order count: from 0, the values 1 then 2 give 33, while
    // 2 then 1 give 63.
    void Add(size_t n) { sum = sum * 31 + n; }
    // Adds 0 for a null pointer and the value plus one otherwise, so an absent field and a stored
    // 0 differ (0 against 1).
    void Optional(const int* value) { Add(value ? static_cast<size_t>(*value) + 1 : 0); }
    // Only the length of each identifier enters the sum, and an empty list leaves it unchanged.
    void Oids(const PolicyOidList& oids) {
        for (const auto& oid : oids)
            Add(oid.size());
    }
    void Extensions(const PolicyExtensions& extensions) {
        for (const auto& e : extensions)
            Add(e.GetExtnID().size() + e.GetExtnValue().size());
    }
    // The four parts are added up first and mixed in as one number, so one minute and one hour
    // count alike; null adds nothing.
    void Delta(const DeltaTime* d) {
        if (d)
            Add(static_cast<size_t>(d->GetDeltaSeconds() + d->GetDeltaMinutes() + d->GetDeltaHours() +
                                    d->GetDeltaDays()));
    }
    // Rules passes both the signing certificate's condition and the time-stamp condition through
    // here; null means the policy has none and adds nothing.
    void Trust(const TrustCondition* condition) {
        if (!condition)
            return;
        for (const auto& point : condition->GetTrustTrees()) {
            Add(point.GetTrustpoint().Export().size());
            Optional(point.GetPathLenConstraint());
            Oids(point.GetAcceptablePolicySet());
            Optional(point.GetRequireExplicitPolicy());
            Optional(point.GetInhibitPolicyMapping());
        }
        if (const CertRevReq* rev = condition->GetRevocationRequirements()) {
            Add(static_cast<size_t>(rev->GetEndCertRevReq().GetEnuRevReq() + rev->GetCACerts().GetEnuRevReq()));
            Extensions(rev->GetEndCertRevReq().GetExRevReq());
            Extensions(rev->GetCACerts().GetExRevReq());
        }
    }
    void Algorithms(const AlgAndLengthList& list) {
        for (const auto& entry : list) {
            Add(entry.GetAlgID().size());
            Optional(entry.GetMinKeyLength());
            Extensions(entry.GetOther());
        }
    }
    // Serves the common rules and, from Policy, every commitment rule. The parts held by pointer
    // are optional, so each is tested before it is read.
    void Rules(const CommonRules& rules) {
        if (const SignerRules* signer = rules.GetSignerRules()) {
            // Three states stay apart: absent adds 0, a stored false adds 1, a stored true adds 2.
            Add(signer->GetExternalSignedData() ? 1 + *signer->GetExternalSignedData() : 0);
            Oids(signer->GetMandatedSignedAttr());
            Oids(signer->GetMandatedUnsignedAttr());
            Add(static_cast<size_t>(signer->GetMandatedCertificateRef() + signer->GetMandatedCertificateInfo()));
            Extensions(signer->GetSignPolExtensions());
        }
        if (const VerifierRules* verifier = rules.GetVerifierRules()) {
            Oids(verifier->GetMandatedUnsignedAttr());
            Extensions(verifier->GetSignPolExtensions());
        }
        Trust(rules.GetSigningCertTrustCondition());
        Trust(rules.GetTimeStampTrustCondition());
        // Trust has read the part shared with the signing condition; the two time spans exist only
        // on the time-stamp condition.
        if (const TimeStampTrustCondition* tst = rules.GetTimeStampTrustCondition()) {
            Delta(tst->GetCautionPeriod());
            Delta(tst->GetSignatureTimestampDelay());
        }
        if (const AlgorithmConstraintSet* set = rules.GetAlgorithmConstraintSet()) {
            Algorithms(set->GetSignerAlgorithmConstraints());
            Algorithms(set->GetEECertAlgorithmConstraints());
            Algorithms(set->GetCACertAlgorithmConstraints());
            Algorithms(set->GetAACertAlgorithmConstraints());
            Algorithms(set->GetTSACertAlgorithmConstraints());
        }
        Extensions(rules.GetSignPolExtensions());
    }
    // Entry point of the walk. Sums are comparable only between readers that went through this
    // same sequence.
    void Policy(const SignaturePolicy& policy) {
        Add(policy.GetEncoded().size());
        Add(static_cast<size_t>(policy.GetHashAlgorithmNID()));
        Add(policy.GetHashAlgorithmOID().size() + policy.GetHashAlgorithmName().size());
        Add(policy.GetHashValueHex().size());
        Add(policy.GetOID().size());
        Add(static_cast<size_t>(policy.GetDateOfIssue()));
        // Only the presence of an issuer name is counted, not its content.
        Add(policy.GetIssuerName().GetX509Name() ? 1 : 0);
        Add(policy.GetURI().size() + policy.GetFieldOfApplication().size());
        const SignatureValidationPolicy& validation = policy.GetSignatureValidationPolicy();
        Add(static_cast<size_t>(validation.GetNotBefore() + validation.GetNotAfter()));
        Rules(validation.GetCommonRules());
        for (const CommitmentRule& rule : validation.GetCommitmentRules()) {
            for (const SelectedCommitmentType& selected : rule.GetSelCommitmentTypes()) {
                // An empty selection is passed over before its commitment type is asked for.
                if (selected.IsEmpty())
                    continue;
                const CommitmentType& type = selected.GetCommitmentType();
                Add(type.GetIdentifier().size() + type.GetFieldOfApplication().size() + type.GetSemantics().size());
            }
            Rules(rule);
        }
        Extensions(validation.GetSignPolExtensions());
        Extensions(policy.GetSignPolExtensions());
    }
};

// Takes the raw input through the C decoder and encoder, independently of whether SignaturePolicy
// accepted the same bytes.
void SignPolicyInfoFunctions(const uint8_t* data, size_t size) {
    // The decoder advances the pointer it is given, so it gets a copy.
    const unsigned char* p = data;
    ESI_SignPolicyInfo* info = d2i_ESI_SIGN_POLICY_INFO(nullptr, &p, static_cast<long>(size));
    if (!info)
        return;
    // Frees the decoded structure on every way out; it is declared before the Try below because
    // the parse there still reads it.
    const qelssl::ItemValue owner(reinterpret_cast<ASN1_VALUE*>(info), qelssl::ItemFree{ESI_SIGN_POLICY_INFO_it()});
    // With a null output the encoder only reports the length. The second call writes into the
    // buffer and moves its pointer, hence the separate variable, and must return the same length.
    const int length = i2d_ESI_SIGN_POLICY_INFO(info, nullptr);
    if (length > 0) {
        qelstd::QELArray<unsigned char> der(static_cast<size_t>(length), 0);
        unsigned char* out = der.GetData();
        if (i2d_ESI_SIGN_POLICY_INFO(info, &out) != length)
            std::abort();
    }
    Try([&] {
        SignaturePolicy merged;
        merged.ParseESISignPolicyInfo(info);
        Reader reader;
        reader.Policy(merged);
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    crypt_fuzz::Start();
    // Inputs over 1048576 bytes are skipped, which also keeps the later casts of the size to long
    // in range.
    if (size > (1 << 20))
        return 0;
    const qelstd::QELArray<unsigned char> der(data, size);
    Try([&] {
        // When decoding throws a CryptException, the rest of this lambda is skipped, but
        // SignPolicyInfoFunctions still runs.
        const SignaturePolicy policy(der);
        Reader original;
        original.Policy(policy);
        const SignaturePolicy copy(policy);
        Reader copied;
        copied.Policy(copy);
        if (copied.sum != original.sum)
            std::abort();
        // Counts through the enumerators, so it relies on the hash algorithms from SHA1 to SHA512
        // having consecutive values; the end is inclusive.
        for (int algorithm = CryptHash::cptHashSHA1; algorithm <= CryptHash::cptHashSHA512; ++algorithm)
            if (policy.ComputeHash(static_cast<CryptHash::cptHashAlgorithm>(algorithm)).empty())
                std::abort();
        const SignaturePolicyAttribute attribute(policy);
        SignaturePolicyAttribute decoded;
        // The attribute goes through its own DER and back, and the policy's identifier has to
        // survive the trip.
        decoded.Decode(attribute.Encode());
        if (decoded.GetSigPolicyId() != policy.GetOID())
            std::abort();
    });
    SignPolicyInfoFunctions(data, size);
    // OpenSSL's error queue belongs to the thread and outlives this call, so failures from this
    // input would otherwise still be there for the next.
    ERR_clear_error();
    return 0;
}
