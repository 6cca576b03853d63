// The verification of a CAdES signer (ETSI TS 101 733): signature, content
// type and signing-certificate attribute, the signature policy the signer
// names, the signature time stamps from level T on, then the signer's
// certificate at the time the newest verified time stamp proves; the
// container's loops over its signers.
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>

#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/CryptLogger.h"
#include "QELCrypt2/CryptUtils.h"
#include "QELCrypt2/QELExceptionStore.h"
#include "QELCrypt2/SignaturePolicy.h"
#include "QELCrypt2/SignaturePolicyVerifier.h"
#include "QELCrypt2/SignedCades.h"
#include "QELCrypt2/X509ChainPolicy.h"
#include "QELCrypt2/X509Store.h"
#include "cms/CmsInternal.h"
#include "cms/VerifySupport.h"
#include "qel_openssl/qel_ess.h"
#include "qel_openssl/qel_owners.hpp"

namespace QELCrypt2Lib {

using QELCrypt2Privat::TrustStoreRestore;
using QELCrypt2Privat::Widen;
using Bytes = qelstd::QELArray<unsigned char>;

namespace {

const int kSignerNameFlags = 0x1010008;
// This content type marks the message itself as a time-stamp token. VerifyDigest compares against
// it to demand the time-stamping purpose from the signer's certificate and to leave the signature
// policy unloaded.
const char kTstInfo[] = "1.2.840.113549.1.9.16.1.4";
// Selects the version 1 decoding with its fixed SHA-1 digest in VerifySigningCert. An attribute
// with a different OID is decoded as version 2.
const char kSigningCertificateV1[] = "1.2.840.113549.1.9.16.2.12";
// OpenSSL's X509_PURPOSE_TIMESTAMP_SIGN.
const int kTimeStampSigningPurpose = 9;

// The sizes are compared first, so memcmp reads no further than either array reaches, and it is
// skipped for empty arrays, whose data pointer may be null. Two empty arrays count as equal, which
// is why CheckPolicyHash tests for an empty hash on its own.
bool SameBytes(const Bytes& a, const Bytes& b) {
    return a.GetSize() == b.GetSize() && (a.IsEmpty() || std::memcmp(a.GetData(), b.GetData(), a.GetSize()) == 0);
}

}  // namespace

// ---- container ---------------------------------------------------------------------------

namespace {

// The loop of the container operations: 115 without a message, 138
// without signers, then `run` on every signer in order.
template <class Run>
void EveryCadesSigner(CMS_ContentInfo* message, qelstd::QELVector<SignedCades::SignerInfo>* signers,
                      CryptLogger& logger, const wchar_t* operation, int option, Run run) {
    if (logger.IsInfo())
        logger.InfoFormat(L"%ls(VerifyOption:%d)", operation, option);
    if (!message) {
        if (logger.IsError())
            logger.ErrorFormat(L"%ls: CMS not present - m_pCms is null", operation);
        CryptException::Throw(115, L"");
    }
    if (!signers || signers->IsEmpty()) {
        if (logger.IsError())
            logger.ErrorFormat(L"%ls: Signer is not present.", operation);
        CryptException::Throw(138, L"");
    }
    // An exception from run leaves the loop, so the signers after the first failing one are not
    // processed and keep their earlier state.
    for (SignedCades::SignerInfo& signer : *signers)
        run(signer);
}

}  // namespace

void SignedCades::Verify(const VerifierCades& verifier, cptCadesType type) {
    EveryCadesSigner(m_pCms, m_pvSigners, *m_pLogger, L"Verify", verifier.GetVerifyOption(),
                     [&](SignerInfo& signer) { signer.Verify(verifier, type); });
}

// The one digest is handed to every signer, so the caller must have computed it over the content
// with the hash algorithm these signers use.
void SignedCades::VerifyDigest(const VerifierCades& verifier, const Bytes& digest, cptCadesType type) {
    EveryCadesSigner(m_pCms, m_pvSigners, *m_pLogger, L"VerifyDigest", verifier.GetVerifyOption(),
                     [&](SignerInfo& signer) { signer.VerifyDigest(verifier, digest, type); });
}

// ---- signer ------------------------------------------------------------------------------

void SignedCades::SignerInfo::Verify(const VerifierCades& verifier, SignedCades::cptCadesType level) {
    if (m_pLogger->IsInfo())
        m_pLogger->Info(L"Verify()");
    if (!m_pSigner)
        Fail(138, L"", "Verify: Signer is not present.");
    // A detached signature carries no content, so the caller has to set it first. Content that is
    // embedded but empty passes this test and is hashed as zero bytes.
    const Bytes& content = m_pSignedCades->m_aContent;
    if (m_pSignedCades->IsDetached() && content.IsEmpty())
        Fail(121, L"", "Verify: Signed content not set - m_aContent is empty");
    // The digest is made with this signer's own algorithm, so signers of one message may use
    // different ones.
    CryptHash hash(CryptHash::GetHashAlgorithmByNID(m_nHashAlgorithm));
    hash.Update(content);
    Bytes digest;
    hash.Finish(digest);
    VerifyDigest(verifier, digest, level);
}

// Runs in two phases. The first checks the signature, the attributes and the time stamps and holds
// back its first failure; the second checks the certificate and the policy rules even then. The
// status bits and the verification records are therefore as complete as possible when the
// exception finally reaches the caller.
void SignedCades::SignerInfo::VerifyDigest(const VerifierCades& verifier, const Bytes& digest,
                                           SignedCades::cptCadesType level) {
    if (m_pLogger->IsInfo())
        m_pLogger->InfoFormat(L"VerifyDigest(Signer:%ls VerifyOption:%d)",
                              m_certificate.GetSubjectStringX500(kSignerNameFlags).c_str(),
                              static_cast<int>(verifier.GetVerifyOption()));
    // The results of an earlier call are dropped before anything can fail. Each bit is set right
    // after its check has passed, so after an exception the status still shows which checks
    // succeeded. The policy is borrowed, so the pointer is cleared without a delete.
    m_nVerifyStatus = 0;
    m_pSignaturePolicy = nullptr;
    // A verify time of zero stands for the current time in UTC.
    const long verifyTime = verifier.GetVerifyTime() ? static_cast<long>(verifier.GetVerifyTime())
                                                     : static_cast<long>(CryptUtils::GetCurrentTimeUTC());
    // Without a requested level the signer is held to the level it has itself.
    if (level == cadesTypeNone)
        level = m_eCadesType;
    if (!m_pSigner)
        Fail(138, L"", "VerifyDigest: Signer is not present.");
    if (digest.IsEmpty())
        Fail(121, L"", "VerifyDigest: Content hash is empty");
    const bool checkTimeStamps = level >= cadesTypeT && !m_vSignatureTimeStamps.IsEmpty();
    // Both records are allocated before either old one is deleted. If the second allocation
    // throws, the first is freed by its owner and the members still point at the old, valid
    // records.
    std::unique_ptr<VerificationData> record(new VerificationData());
    std::unique_ptr<TimeStampVerificationData> timeStampRecord(checkTimeStamps ? new TimeStampVerificationData()
                                                                               : nullptr);
    delete m_pVerificationData;
    m_pVerificationData = record.release();
    delete m_pTimeStampVerificationData;
    m_pTimeStampVerificationData = timeStampRecord.release();
    // This stands before the first try block, so a failure here ends the call at once and neither
    // phase runs.
    LocateSignerCertificate(verifier, "VerifyDigest");
    // Declared before the restore guard and therefore destroyed after it: the guard finishes its
    // work while the store it was given still exists. Swapping the two declarations would break
    // that.
    X509MemoryStore policyStore;
    const TrustStoreRestore restore(verifier.GetChainPolicy(), &policyStore);
    const bool isTimeStampToken = m_pSignedCades->GetContentType() == kTstInfo;

    // First phase: the first failure ends it and is held.
    QELExceptionStore first;
    // The certificate is judged at the requested time unless the time stamps below verify and
    // supply another one.
    long certificateTime = verifyTime;
    try {
        // The signature comes first, because the attributes read by the next checks are worth
        // comparing only once it covers them. The order also decides which failure is reported.
        VerifySignature(m_pSigner, digest.GetData(), static_cast<unsigned int>(digest.GetSize()));
        m_nVerifyStatus |= cptVerifiedSignature;
        VerifyContentType(m_strContentType);
        m_nVerifyStatus |= cptVerifiedContentType;
        VerifySigningCert(m_SigningCertificate, m_certificate.GetX509());
        m_nVerifyStatus |= cptVerifiedSigningCertificate;
        if (m_bSignaturePolicy && !isTimeStampToken && verifier.GetVerifySignaturePolicy()) {
            // The policy goes into the member only when loading succeeded. If it throws, the
            // member stays null, the second phase skips the policy rules, and the held exception
            // reports the reason.
            m_pSignaturePolicy = LoadSignaturePolicy(verifier, &policyStore);
            m_pVerificationData->SetSignaturePolicy(m_pSignaturePolicy);
        }
        if (checkTimeStamps) {
            // The time stamps work on a copy of the time, which reaches certificateTime only after
            // they have verified. If they throw, the second phase still uses the requested time
            // and not one from an unproven stamp.
            long time = verifyTime;
            VerifySignatureTimeStamps(m_vSignatureTimeStamps, verifier, time);
            certificateTime = time;
            m_nVerifyStatus |= cptVerifiedSignatureTimeStamps;
        }
    } catch (const qelstd::QELException&) {
        // The exception is held and not thrown on, so that the second phase can run. An exception
        // of a type that neither handler names leaves the method here, without the second phase.
        first.ParkCurrent();
    } catch (const std::exception&) {
        first.ParkCurrent();
    }

    // Second phase, always: the certificate and the policy's rules.
    try {
        // A copy, so that the purpose set for a time-stamp token does not stay behind in the
        // verifier's policy. Without a policy from the verifier the default one applies.
        X509ChainPolicy chainPolicy = verifier.GetChainPolicy() ? *verifier.GetChainPolicy() : X509ChainPolicy();
        if (isTimeStampToken)
            chainPolicy.SetPurpose(kTimeStampSigningPurpose);
        const VerifierCms::cptVerifyOption option = verifier.GetVerifyOption();
        // With another option the certificate is not checked and its status bit stays unset, so a
        // caller can tell this from a successful check.
        if (option == VerifierCms::cptVerifyCertificate || option == VerifierCms::cptVerifyWholeChain) {
            const QELCrypt2Privat::ActiveVerifier active(m_pActiveVerifier, &verifier);
            VerifyCertificate(m_certificate.GetX509(), option, certificateTime, &chainPolicy);
            m_nVerifyStatus |= cptVerifiedCertificate;
        }
        if (m_pSignaturePolicy)
            VerifyPolicyRules(verifier, certificateTime);
    } catch (...) {
        // A failure held from the first phase takes precedence over the one just caught. Only when
        // nothing is held does the second line throw the current exception on.
        first.ReThrow();
        throw;
    }
    // Checks that passed may still have left entries in OpenSSL's error queue, which belongs to
    // the thread and would confuse whoever reads it next.
    ERR_clear_error();
    first.ReThrow();
}

// Called only with a loaded policy, since the pointer is dereferenced without a test. The time is
// the one the certificate was checked at, so the policy's own validity period is judged at the
// proven time when there is one.
void SignedCades::SignerInfo::VerifyPolicyRules(const VerifierCades& verifier, time_t time) const {
    const SignaturePolicyVerifier check(this, &m_pSignaturePolicy->GetSignatureValidationPolicy(),
                                        verifier.GetSignaturePolicyOverrides());
    check.VerifyFormat(m_pSignaturePolicy);
    check.VerifyTimeValidity(time);
    check.VerifySignerRules(m_pSignedCades);
    check.VerifyVerifierRules();
    check.VerifyAlgorithmConstraints(m_pVerificationData ? m_pVerificationData->chain : nullptr);
    check.VerifyCommitmentRules();
}

// ---- signing certificate -----------------------------------------------------------------

namespace {

// The fields of the first ESSCertID or ESSCertIDv2 that the check reads.
struct FirstCertId {
    // Stays false when the attribute's list of certificate IDs is empty. VerifySigningCert then
    // fails with 113, as it does for an unknown digest.
    bool present = false;
    // This pointer and the next are borrowed from the decoded attribute and are valid only as long
    // as its owner lives.
    const ASN1_OCTET_STRING* hash = nullptr;
    const QEL_ESS_ISSUER_SERIAL* issuerSerial = nullptr;
    const EVP_MD* digest = nullptr;
};

}  // namespace

// Ties the signature to one certificate: the first ID in the attribute must carry the
// certificate's hash and, where given, its issuer and serial number. Further IDs in the list are
// not compared, because the first one names the signer's certificate.
void SignedCades::SignerInfo::VerifySigningCert(const SigningCertificateAttribute& attribute,
                                                const X509* certificate) const {
    if (m_pLogger->IsDebug())
        m_pLogger->Debug(L"VerifySigningCert()");
    if (!certificate)
        Fail(102, L"SignedCades::SignerInfo - pSignerCert=NULL",
             "VerifySigningCert: Bad parameter - pSignerCert is null");
    if (attribute.IsMalformed()) {
        if (m_pLogger->IsError())
            m_pLogger->Error(L"VerifySigningCert: Signing certificate attribute does not decode.");
        attribute.RaiseDecodeFailure();
    }
    const Bytes value = attribute.GetValue();
    if (value.IsEmpty())
        Fail(134, L"", "VerifySigningCert: attr.GetValue() is empty");
    // The d2i functions advance the pointer they are given, so they get this separate variable.
    const unsigned char* p = value.GetData();
    const long length = static_cast<long>(value.GetSize());
    FirstCertId id;
    // Both owners are declared outside the branches because id keeps pointers into the decoded
    // structure until the end of the method. They also free it when a Fail below throws.
    qelssl::ItemValue version1(nullptr, qelssl::ItemFree{QEL_ESS_SIGNING_CERT_it()});
    qelssl::ItemValue version2(nullptr, qelssl::ItemFree{QEL_ESS_SIGNING_CERT_V2_it()});
    if (attribute.GetOID() == kSigningCertificateV1) {
        const auto* decoded = d2i_QEL_ESS_SIGNING_CERT(nullptr, &p, length);
        version1.reset(reinterpret_cast<ASN1_VALUE*>(const_cast<QEL_ESS_SIGNING_CERT*>(decoded)));
        if (!decoded)
            Fail(109, L"", "VerifySigningCert: Decode signing certificate attribute error.");
        if (!decoded->cert_ids)
            Fail(101, L"SignedCades::SignerInfo - pEssCertIds=NULL",
                 "VerifySigningCert: pEssSignCert->cert_ids is null.");
        // OpenSSL returns null for an index outside the stack, so an empty list leaves id
        // untouched.
        if (const QEL_ESS_CERT_ID* first = sk_QEL_ESS_CERT_ID_value(decoded->cert_ids, 0)) {
            id = {true, first->hash, first->issuer_serial, EVP_sha1()};
        }
    } else {
        const auto* decoded = d2i_QEL_ESS_SIGNING_CERT_V2(nullptr, &p, length);
        version2.reset(reinterpret_cast<ASN1_VALUE*>(const_cast<QEL_ESS_SIGNING_CERT_V2*>(decoded)));
        if (!decoded)
            Fail(109, L"", "VerifySigningCert: Decode signing certificate V2 attribute error.");
        if (!decoded->cert_ids)
            Fail(101, L"SignedCades::SignerInfo - pEssCertIdsV2=NULL",
                 "VerifySigningCert: pEssCertIdsV2->certs is null.");
        if (const QEL_ESS_CERT_ID_V2* first = sk_QEL_ESS_CERT_ID_V2_value(decoded->cert_ids, 0)) {
            // An absent hashAlgorithm is the DEFAULT, SHA-256 (RFC 5035, section 4).
            const EVP_MD* digest = EVP_sha256();
            // An algorithm OpenSSL does not know gives a null digest here, which is reported
            // further down as unsupported.
            if (first->hash_alg)
                digest = EVP_get_digestbyname(OBJ_nid2sn(OBJ_obj2nid(first->hash_alg->algorithm)));
            id = {true, first->hash, first->issuer_serial, digest};
        }
    }
    X509* signer = const_cast<X509*>(certificate);
    // The issuer and serial number are optional in an ID. Without them the hash alone decides.
    if (id.present && id.issuerSerial) {
        const GENERAL_NAMES* names = id.issuerSerial->issuer;
        // Each directory name must equal the certificate's issuer, while names of other kinds are
        // passed over. A null list has the count -1, so the loop does not start.
        for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
            const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
            if (name->type == GEN_DIRNAME && X509_NAME_cmp(name->d.directoryName, X509_get_issuer_name(signer)) != 0)
                Fail(144, L"", "VerifySigningCert: Certificate issuer does not match the signing certificate.");
        }
        if (!id.issuerSerial->serial || ASN1_INTEGER_cmp(id.issuerSerial->serial, X509_get0_serialNumber(signer)) != 0)
            Fail(144, L"", "VerifySigningCert: Certificate serial number does not match the signing certificate.");
    }
    if (!id.present || !id.digest) {
        ERR_clear_error();
        Fail(113, L"", "VerifySigningCert: Unsupported hash algorithm.");
    }
    const int size = EVP_MD_get_size(id.digest);
    // The stored hash must have exactly the digest's length, 20 bytes for SHA-1 or 32 for SHA-256.
    // Without this test the memcmp below could read past the end of a shorter one.
    if (!id.hash || size != ASN1_STRING_length(id.hash))
        Fail(101, L"nHashSize=pHash->length()", "VerifySigningCert: Certificate hash size incorrect.");
    unsigned char computed[EVP_MAX_MD_SIZE];
    unsigned int computedLength = 0;
    if (!X509_digest(signer, id.digest, computed, &computedLength)) {
        ERR_clear_error();
        Fail(116, L"", "VerifySigningCert: Failed to compute certificate hash.");
    }
    if (computedLength != static_cast<unsigned int>(size) ||
        std::memcmp(computed, ASN1_STRING_get0_data(id.hash), computedLength) != 0)
        Fail(144, L"", "VerifySigningCert: Certificate hash does not match the signing certificate.");
}

// ---- signature policy --------------------------------------------------------------------

const SignaturePolicy* SignedCades::SignerInfo::LoadSignaturePolicy(const VerifierCades& verifier,
                                                                    X509MemoryStore* store) const {
    if (!m_bSignaturePolicy)
        Fail(154, L"GetSignaturePolicy() = NULL", "LoadSignaturePolicy: Signature policy attribute is not set");
    if (m_SignaturePolicyAttribute.IsMalformed()) {
        if (m_pLogger->IsError())
            m_pLogger->Error(L"LoadSignaturePolicy: Signature policy attribute does not decode.");
        m_SignaturePolicyAttribute.RaiseDecodeFailure();
    }
    const qelstd::QELBasicString<char>& policyId = m_SignaturePolicyAttribute.GetSigPolicyId();
    // A policy set directly on the verifier wins. The provider is asked only when there is none,
    // and gets the store so that it can add certificates to it.
    const SignaturePolicy* policy = verifier.GetSignaturePolicy();
    if (!policy && verifier.GetSignaturePolicyProvider())
        policy = verifier.GetSignaturePolicyProvider()->GetPolicy(policyId, store);
    if (!policy)
        Fail(153, L"pSignPolicy = NULL", "LoadSignaturePolicy: Signature policy not set");
    if (policy->GetOID() != policyId)
        Fail(176, L"", "LoadSignaturePolicy: Signature policy OID mismatch");
    // The identifier and the hash are settled before the policy's extensions are loaded into the
    // chain policy and the store, so a document the signer did not name changes neither. The
    // returned pointer is borrowed from the verifier or its provider.
    CheckPolicyHash(*policy);
    const SignaturePolicyVerifier loader(this, &policy->GetSignatureValidationPolicy(), nullptr);
    loader.LoadChainConditionExtension(verifier.GetChainPolicy(), store);
    loader.LoadRevocationConditionExtension(verifier.GetChainPolicy());
    loader.LoadTimestampConditionExtension(verifier.GetChainPolicy());
    return policy;
}

// The signer committed to the policy document through sigPolicyHash (RFC
// 5126, section 5.8.1): a document with the same identifier but other
// content is not the signer's policy.
void SignedCades::SignerInfo::CheckPolicyHash(const SignaturePolicy& policy) const {
    const Bytes& committed = m_SignaturePolicyAttribute.GetHashValue();
    const int algorithmNid = m_SignaturePolicyAttribute.GetHashAlgorithmNID();
    // The hash kept with the policy can be compared directly only if it was made with the signer's
    // algorithm. Otherwise, or when it differs, the document is hashed again below with that
    // algorithm.
    if (!committed.IsEmpty() && algorithmNid == policy.GetHashAlgorithmNID() &&
        SameBytes(committed, policy.GetHashValue()))
        return;
    Bytes computed;
    try {
        computed = policy.ComputeHash(CryptHash::GetHashAlgorithmByNID(algorithmNid));
    } catch (const CryptException&) {
        computed.RemoveAll();  // an algorithm the library cannot compute confirms nothing
    }
    // The test for an empty commitment is needed because a failed computation leaves computed
    // empty as well, and SameBytes would call the two equal.
    if (committed.IsEmpty() || !SameBytes(committed, computed))
        Fail(176, L"", "LoadSignaturePolicy: Signature policy hash mismatch");
}

}  // namespace QELCrypt2Lib
