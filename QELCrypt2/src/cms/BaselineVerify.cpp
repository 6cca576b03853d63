// The verification of a baseline signer (ETSI EN 319 122-1) with proof of
// existence: the signature checks, the archive time stamps v3 and the
// signature time stamps, each moving what it covers back to its genTime in
// the store, then the signer certificate at the proof of existence of the
// signature value.
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/CryptLogger.h"
#include "QELCrypt2/QELExceptionStore.h"
#include "QELCrypt2/SignedCades2.h"
#include "QELCrypt2/ValidationDataStore.h"
#include "QELCrypt2/VerifierTimeStamp.h"
#include "QELCrypt2/X509ChainPolicy.h"
#include "QELCrypt2/X509Store.h"
#include "cms/CmsInternal.h"
#include "cms/DecodedTokens.h"
#include "cms/VerifySupport.h"
#include "qel_openssl/qel_owners.hpp"

namespace QELCrypt2Lib {

using QELCrypt2Privat::KeepingChain;
using QELCrypt2Privat::Now;
using QELCrypt2Privat::RememberedFailure;
using QELCrypt2Privat::VerifyTimeText;
using QELCrypt2Privat::Widen;
using Bytes = qelstd::QELArray<unsigned char>;

namespace {

// Verifies one signer by working from the verify time back into the past. VerifyDigest resets the
// result records, finds the signer certificate and seeds a store with proofs of existence (POE) at
// the verify time. RunSignatureChecks then checks the signature and takes the archive time stamps
// before the signature time stamps, because each one that holds changes the times at which later
// checks are made. VerifyCertificate comes last and reads the time the store then has for the
// signature value. Results gather in m_nVerifyStatus and in the record members, which must be
// reset before the time stamp checks run.
const char kTstInfo[] = "1.2.840.113549.1.9.16.1.4";
const char kIndexV1[] = "0.4.0.1733.2.5";
const char kIndexV2[] = "0.4.0.19122.1.4";
const char kIndexV3[] = "0.4.0.19122.1.5";
const int kNameFlags = 0x1010008;
// OpenSSL's X509_PURPOSE_TIMESTAMP_SIGN.
const int kTimeStampSigningPurpose = 9;
// Build-mode values read here (X509ChainPolicy::cptChainBuildMode).
const uint32_t kSignerFromVerifierList = 1;
// Lets SeedStore add the certificates, CRLs and OCSP responses of the SignedData. The build-mode
// values are bits and combine: mode 6 sets this one and the next.
const uint32_t kSignedDataIntoStore = 2;
// Without this bit VerifyDigest works in a store of its own even when the caller passed one, so
// the proofs it gathers do not reach the caller's store.
const uint32_t kCallerStore = 4;

// Without a chain policy the mode is 0, which switches off every option tested by bit.
uint32_t BuildModeOf(const VerifierCades& verifier) {
    return verifier.GetChainPolicy() ? verifier.GetChainPolicy()->GetChainBuildMode() : 0;
}

// A verify time of 0 counts as not set and becomes the current time.
long VerifyTimeOf(const VerifierCades& verifier) {
    return verifier.GetVerifyTime() ? static_cast<long>(verifier.GetVerifyTime()) : Now();
}

// Two empty arrays are equal; memcmp is skipped for them because their data pointer may be null.
bool SameBytes(const Bytes& a, const Bytes& b) {
    return a.GetSize() == b.GetSize() && (a.IsEmpty() || std::memcmp(a.GetData(), b.GetData(), a.GetSize()) == 0);
}

Bytes HashOf(const Bytes& data, CryptHash::cptHashAlgorithm algorithm) {
    CryptHash hash(algorithm);
    hash.Update(data);
    Bytes out;
    hash.Finish(out);
    return out;
}

// `first` is taken by value, so appending to it leaves the caller's array as it was.
Bytes Joined(Bytes first, const Bytes& second) {
    first.GetVector().insert(first.GetVector().end(), second.begin(), second.end());
    return first;
}

// The v3 input of an unsigned attribute: the DER of its type followed by
// the DER of its single value, whatever its type (ETSI EN 319 122-1,
// 5.5.2).
Bytes AttributeHash(X509_ATTRIBUTE* attribute, CryptHash::cptHashAlgorithm algorithm) {
    return HashOf(Joined(X509Attribute::GetType(attribute), X509Attribute::GetValueElement(attribute)), algorithm);
}

template <class T>
Bytes DerOf(const T* value, int (*encode)(const T*, unsigned char**)) {
    // A null `out` makes the i2d function allocate the buffer; `owned` frees it after the result
    // has been built from it. A null value or a failed encoding gives empty bytes.
    unsigned char* out = nullptr;
    const int length = value ? encode(value, &out) : -1;
    const qelssl::OpensslBytes owned(out);
    return length > 0 ? Bytes(out, static_cast<size_t>(length)) : Bytes();
}

// Ascending by genTime. A list in order already is left alone: moving an
// attribute copies its decoded token.
void SortByTime(qelstd::QELVector<TimeStampAttribute>& attrs) {
    const auto earlier = [](const TimeStampAttribute& a, const TimeStampAttribute& b) {
        return TimeStampAttribute::CompareByTime(&a, &b) < 0;
    };
    // The stable sort keeps stamps of equal genTime in their stored order, so repeated runs visit
    // them in the same sequence.
    if (attrs.GetSize() > 1 && !std::is_sorted(attrs.begin(), attrs.end(), earlier))
        std::stable_sort(attrs.begin(), attrs.end(), earlier);
}

}  // namespace

// ---- the whole verification ---------------------------------------------------------------

void SignedCades2::SignerInfo::Verify(const VerifierCades& verifier, SignedCades2::cptCadesType level) {
    Verify(verifier, nullptr, level);
}

void SignedCades2::SignerInfo::Verify(const VerifierCades& verifier, ValidationDataStore* store,
                                      SignedCades2::cptCadesType level) {
    if (m_pLogger->IsInfo())
        m_pLogger->Info(L"Verify()");
    if (!m_pSigner)
        Fail2(138, L"", "Verify: Signer is not present.");
    // Empty content is refused just for a detached signature, where the caller has to supply it.
    // Embedded content may be empty: it still has a digest to check.
    const Bytes& content = m_pSignedCades2->m_aContent;
    if (m_pSignedCades2->IsDetached() && content.IsEmpty())
        Fail2(121, L"", "Verify: Signed content not set - m_aContent is empty");
    // The content is hashed with the signer's own digest algorithm, so signers of one message may
    // each need a different digest.
    VerifyDigest(HashOf(content, CryptHash::GetHashAlgorithmByNID(m_nHashAlgorithm)), verifier, store, level);
}

void SignedCades2::SignerInfo::VerifyDigest(const Bytes& digest, const VerifierCades& verifier,
                                            ValidationDataStore* callerStore, SignedCades2::cptCadesType level) {
    // Read once and used for the log, the seeding and the fallback time, so they agree even when
    // the value is the current time.
    const long verifyTime = VerifyTimeOf(verifier);
    if (m_pLogger->IsInfo())
        m_pLogger->InfoFormat(L"VerifyDigest(Signer:%ls VerifyOption:%d VerifyTime: %ls)",
                              m_certificate.GetSubjectStringX500(kNameFlags).c_str(),
                              static_cast<int>(verifier.GetVerifyOption()), VerifyTimeText(verifyTime).c_str());
    if (verifier.GetVerifyOption() == VerifierCms::cptVerifyWholeChain && !verifier.GetChainPolicy())
        Fail2(102, L"GetVerifyOption() == VerifierCades::cptVerifyWholeChain && GetChainPolicy() == NULL",
              "VerifyDigest: GetVerifyOption() == VerifierCades::cptVerifyWholeChain && GetChainPolicy() == NULL");
    // Each check that passes adds its bit afterwards. When an exception leaves this method, the
    // status therefore still tells which checks had passed.
    m_nVerifyStatus = 0;
    // No level given means the level recorded for this signer in m_nCadesType.
    if (level == cadesTypeNone)
        level = static_cast<SignedCades2::cptCadesType>(m_nCadesType);
    if (!m_pSigner)
        Fail2(138, L"", "VerifyDigest: Signer is not present.");
    ResetBaselineRecords(level);
    // The caller's store is searched here, since the store chosen below may be a new one that has
    // nothing in it yet.
    LocateBaselineSignerCertificate(verifier, callerStore, "VerifyDigest");

    const uint32_t mode = BuildModeOf(verifier);
    std::unique_ptr<ValidationDataStore> own;
    ValidationDataStore* store = callerStore;
    // A caller's store with mode 4 is used directly. The same store with mode 0 or 2 is left aside
    // for a new one, as is a null store.
    if (!callerStore || !(mode & kCallerStore)) {
        own.reset(new ValidationDataStore());
        store = own.get();
    }
    // Seeding has to precede the checks: they ask the store for the time at which each time stamp
    // is to be judged.
    SeedStore(*store, verifyTime, level, mode);
    // A time-stamp token is checked by the same code with three differences: it needs no signing
    // time attribute, its signature policy is not loaded, and its certificate is checked for the
    // time stamping purpose.
    const bool timeStampToken = m_pSignedCades2->GetContentType() == kTstInfo;
    // Declared before `restore`, which holds its address, so that it is still alive when `restore`
    // is destroyed.
    X509MemoryStore policyStore;
    const QELCrypt2Privat::TrustStoreRestore restore(verifier.GetChainPolicy(), &policyStore);
    const QELCrypt2Privat::ActiveVerifier active(m_pActiveVerifier, &verifier);
    // Sets m_tCheckTime back to 0 on every way out, exceptions included, so that a later
    // VerifyCertificate call does not fall back to the time of this run.
    struct CheckTime {
        long& slot;
        ~CheckTime() { slot = 0; }
    } checkTime{m_tCheckTime};
    m_tCheckTime = verifyTime;

    // First group: the first failure ends it and is held.
    QELExceptionStore first;
    try {
        RunSignatureChecks(digest, verifier, *store, level, timeStampToken, policyStore);
    } catch (const qelstd::QELException&) {
        first.ParkCurrent();
    } catch (const std::exception&) {
        first.ParkCurrent();
    }

    // Second group, always: the certificate at the POE of the signature
    // value and the policy's rules.
    try {
        // A copy, because the purpose set below must not show in the caller's policy. A missing
        // policy is possible here for options other than the whole chain and gives a default one.
        X509ChainPolicy chainPolicy = verifier.GetChainPolicy() ? *verifier.GetChainPolicy() : X509ChainPolicy();
        if (timeStampToken)
            chainPolicy.SetPurpose(kTimeStampSigningPurpose);
        const VerifierCms::cptVerifyOption option = verifier.GetVerifyOption();
        if (option == VerifierCms::cptVerifyCertificate || option == VerifierCms::cptVerifyWholeChain) {
            // This runs even after a failure in the first group and uses whatever proof of
            // existence the store had reached by then.
            VerifyCertificate(m_certificate, option, store, &chainPolicy);
            m_nVerifyStatus |= cptVerifiedCertificate;
        }
        // The pointer is set when RunSignatureChecks has loaded a policy in this run. The time
        // passed on is the one in the verification record, or 0 when none is recorded.
        if (m_pSignaturePolicy)
            VerifyPolicyRules(verifier, m_pVerificationData && m_pVerificationData->verifyTime
                                            ? static_cast<time_t>(*m_pVerificationData->verifyTime)
                                            : 0);
    } catch (...) {
        // A failure held from the first group takes precedence over the one just caught. With
        // nothing held this call returns and the current exception goes on.
        first.ReThrow();
        throw;
    }
    ERR_clear_error();
    first.ReThrow();
}

void SignedCades2::SignerInfo::ResetBaselineRecords(SignedCades2::cptCadesType level) {
    // All new records are allocated before an old one is deleted. If an allocation throws, the
    // members still point to the records of the previous run.
    std::unique_ptr<VerificationData> record(new VerificationData());
    std::unique_ptr<qelstd::QELVector<TimeStampVerificationData>> archive;
    // One record per archive time stamp, as each result is kept separately.
    // VerifyArchiveTimeStamps refuses a list whose size differs from that of the stamps.
    if (level == cadesTypeLTA && !m_vArchiveTimeStampsV3.IsEmpty()) {
        archive.reset(new qelstd::QELVector<TimeStampVerificationData>());
        for (size_t i = 0; i < m_vArchiveTimeStampsV3.GetSize(); ++i)
            archive->Add(TimeStampVerificationData());
    }
    // A single record serves the whole list of signature time stamps, because one stamp that
    // verifies is enough.
    std::unique_ptr<TimeStampVerificationData> stamps(
        level >= cadesTypeT && !m_vSignatureTimeStamps.IsEmpty() ? new TimeStampVerificationData() : nullptr);
    delete m_pVerificationData;
    m_pVerificationData = record.release();
    delete m_pvArchiveTimeStampsV3Data;
    m_pvArchiveTimeStampsV3Data = archive.release();
    delete m_pTimeStampVerificationData;
    m_pTimeStampVerificationData = stamps.release();
    // Cleared so that the rules of a policy loaded by an earlier run are not applied in this one.
    m_pSignaturePolicy = nullptr;
}

void SignedCades2::SignerInfo::LocateBaselineSignerCertificate(const VerifierCades& verifier,
                                                               ValidationDataStore* store, const char* operation) {
    // The search goes from the CMS signer to the certificate found at parsing, then to the
    // verifier's list and last to the store. The last two depend on build-mode bits and so need a
    // chain policy.
    X509* found = nullptr;
    CMS_SignerInfo_get0_algs(m_pSigner, nullptr, &found, nullptr, nullptr);
    // Tells whether the CMS structure already has the certificate; if so, it need not be set again
    // below.
    const bool held = found != nullptr;
    // Else the parse found it among the SignedData's certificates.
    if (!found)
        found = m_certificate.GetX509();
    if (!found && verifier.GetChainPolicy()) {
        const uint32_t mode = BuildModeOf(verifier);
        if (mode & kSignerFromVerifierList)
            found = SignedCms::SignerInfo::FindSignerCertificate(m_pSigner, &verifier.GetSignerCertificates());
        if (!found && (mode & (kSignedDataIntoStore | kCallerStore)) && store)
            found = FindSignerCertificate(m_pSigner, &store->GetCertificates());
    }
    if (found && !held) {
        // OpenSSL takes a reference of its own and with it the public key that checking the
        // signature needs.
        CMS_SignerInfo_set1_signer_cert(m_pSigner, found);
        ERR_clear_error();
    }
    if (!found)
        Fail2(139, L"", (std::string(operation) + ": Signer's certificate not found.").c_str());
    // The signer takes its own reference (cptPointerUpRef), since `found` is borrowed from the CMS
    // structure, the verifier's list or the store. A certificate already present is kept.
    if (!m_certificate.GetX509())
        m_certificate = X509Certificate(found, cptPointerUpRef);
}

void SignedCades2::SignerInfo::SeedStore(ValidationDataStore& store, long verifyTime, SignedCades2::cptCadesType level,
                                         uint32_t buildMode) const {
    // Everything starts with the verify time as its proof of existence; a time stamp that holds
    // moves what it covers back later. The level comparisons rely on the enum values rising from T
    // through LT to LTA.
    store.AddHash(&m_aSignatureValue, verifyTime);
    store.AddCertificate(&m_certificate, verifyTime);
    // A time stamp kept as stored has no token to give a POE to.
    if (level >= cadesTypeT)
        for (const TimeStampAttribute& stamp : m_vSignatureTimeStamps)
            if (!stamp.IsMalformed())
                store.AddSignatureTimeStamp(&stamp.m_TimeStamp, verifyTime);
    if (level >= cadesTypeLTA)
        for (const TimeStampAttribute& stamp : m_vArchiveTimeStampsV3)
            if (!stamp.IsMalformed())
                store.AddArchiveTimeStamp(&stamp.m_TimeStamp, verifyTime);
    // Needs both the level and the build-mode bit. With mode 0 the message's certificates, CRLs
    // and OCSP responses stay out of the store, whatever the level.
    if (level >= cadesTypeLT && (buildMode & kSignedDataIntoStore)) {
        for (const X509Certificate& certificate : m_pSignedCades2->GetCertificates())
            store.AddCertificate(&certificate, verifyTime);
        for (const X509Crl& crl : m_pSignedCades2->GetCrls())
            store.AddCrl(&crl, verifyTime);
        for (const QELOcsp2Lib::OcspResponse& response : m_pSignedCades2->GetOcspResponses())
            store.AddOcsp(&response, verifyTime);
    }
}

void SignedCades2::SignerInfo::RunSignatureChecks(const Bytes& digest, const VerifierCades& verifier,
                                                  ValidationDataStore& store, SignedCades2::cptCadesType level,
                                                  bool timeStampToken, X509MemoryStore& policyStore) {
    if (digest.IsEmpty())
        Fail2(121, L"", "VerifyDigest: Content hash is empty");
    // A baseline signature carries the claimed signing time (ETSI EN 319
    // 122-1 requires it from B-B on). A time-stamp token needs none: its
    // time is the genTime of its TSTInfo (RFC 3161, 2.4.2), and most
    // authorities send none. Its signer is checked as a token signer
    // (signature, content type, message digest, ESS signing certificate),
    // not for a signature's attributes.
    if (!timeStampToken && GetSignedAttrCount(NID_pkcs9_signingTime) == 0)
        Fail2(123, L"", "VerifyDigest: No signing time attribute");
    // From here each bit is set after its check has returned. A failing check throws, which skips
    // the remaining ones, time stamps included.
    VerifySignature(m_pSigner, digest.GetData(), static_cast<unsigned int>(digest.GetSize()));
    m_nVerifyStatus |= cptVerifiedSignature;
    VerifyContentType(m_strContentType);
    m_nVerifyStatus |= cptVerifiedContentType;
    VerifySigningCert(m_SigningCertificate, m_certificate.GetX509());
    m_nVerifyStatus |= cptVerifiedSigningCertificate;
    // The policy is loaded here but its rules are applied in the second group of VerifyDigest,
    // after the certificate check.
    if (m_bSignaturePolicy && !timeStampToken && verifier.GetVerifySignaturePolicy()) {
        m_pSignaturePolicy = LoadSignaturePolicy(verifier, &policyStore);
        m_pVerificationData->SetSignaturePolicy(m_pSignaturePolicy);
    }
    // The archive time stamps go first because they can move back the proofs of the signature time
    // stamps, and the next step judges those stamps at these times.
    if (level == cadesTypeLTA && !m_vArchiveTimeStampsV3.IsEmpty()) {
        VerifyArchiveTimeStamps(m_vArchiveTimeStampsV3, verifier, &store, &digest, &m_certificate);
        // Every archive time stamp must hold; a failed one stays in its
        // record and does not end the verification.
        bool all = true;
        for (const TimeStampVerificationData& entry : *m_pvArchiveTimeStampsV3Data)
            all = all && !entry.exception;
        if (all)
            m_nVerifyStatus |= cptVerifiedArchiveTimeStamps;
    }
    if (level >= cadesTypeT && !m_vSignatureTimeStamps.IsEmpty()) {
        // Unlike the archive step this one throws when no stamp holds, so the bit below is not set
        // on a failure.
        VerifySignatureTimeStamps(m_vSignatureTimeStamps, verifier, &store, &m_certificate);
        m_nVerifyStatus |= cptVerifiedSignatureTimeStamps;
    }
}

// ---- the signer certificate -----------------------------------------------------------------

void SignedCades2::SignerInfo::VerifySignerCertificate(const VerifierCades& verifier, ValidationDataStore* store) {
    const long verifyTime = VerifyTimeOf(verifier);
    if (m_pLogger->IsInfo())
        m_pLogger->InfoFormat(L"VerifySignerCertificate(Signer:%ls VerifyOption:%d VerifyTime: %ls)",
                              m_certificate.GetSubjectStringX500(kNameFlags).c_str(),
                              static_cast<int>(verifier.GetVerifyOption()), VerifyTimeText(verifyTime).c_str());
    // The record is replaced before anything can fail, so after an exception it belongs to this
    // call and not to an earlier one. m_nVerifyStatus is left alone here.
    std::unique_ptr<VerificationData> record(new VerificationData());
    record->SetVerifyTime(&verifyTime);
    delete m_pVerificationData;
    m_pVerificationData = record.release();
    if (!m_pSigner)
        Fail2(138, L"", "VerifySignerCertificate: Signer is not present.");
    LocateBaselineSignerCertificate(verifier, store, "VerifySignerCertificate");
    if (store)
        store->AddCertificate(&m_certificate, verifyTime);
    const VerifierCms::cptVerifyOption option = verifier.GetVerifyOption();
    // With any other option the work ends once the certificate has been located and, given a
    // store, added to it.
    if (option != VerifierCms::cptVerifyCertificate && option != VerifierCms::cptVerifyWholeChain)
        return;
    const QELCrypt2Privat::ActiveVerifier active(m_pActiveVerifier, &verifier);
    // Clears the fallback time on return and on exceptions, as in VerifyDigest.
    struct CheckTime {
        long& slot;
        ~CheckTime() { slot = 0; }
    } checkTime{m_tCheckTime};
    m_tCheckTime = verifyTime;
    // The signature value was not added to the store here. If the store has no proof for it, or
    // there is no store, VerifyCertificate uses the m_tCheckTime set above.
    VerifyCertificate(m_certificate, option, store, verifier.GetChainPolicy());
}

void SignedCades2::SignerInfo::VerifyCertificate(const X509Certificate& certificate,
                                                 VerifierCms::cptVerifyOption option, ValidationDataStore* store,
                                                 const X509ChainPolicy* policy) {
    // The method may be called without VerifyDigest before it, and then no record exists yet.
    if (!m_pVerificationData)
        m_pVerificationData = new VerificationData();
    long poe = 0;
    if (store)
        store->GetPOEHash(&m_aSignatureValue, &poe);
    // Without a proof of existence of the signature value the certificate
    // is checked at the verify time, not at 1970.
    const long time = poe ? poe : (m_tCheckTime ? m_tCheckTime : Now());
    if (option != VerifierCms::cptVerifyWholeChain) {
        // Option 1 as for every CMS signer: the issuer's signature, the
        // issuer from the message's and the verifier's certificates.
        X509ChainPolicy copy = policy ? *policy : X509ChainPolicy();
        // The qualified name calls the base class's check and not this method again. It gets a
        // copy of the policy, so the const one passed in stays unchanged.
        SignedCms::SignerInfo::VerifyCertificate(certificate.GetX509(), VerifierCms::cptVerifyCertificate, time, &copy);
        return;
    }
    m_pVerificationData->SetVerifyTime(&time);
    // A chain over supplied data needs a store: one of the check's own
    // when the caller gave none.
    ValidationDataStore local;
    KeepingChain(*m_pVerificationData, [&](X509Chain** chain) {
        certificate.Verify(X509Certificate::cptVerifyChain, time, policy, store ? store : &local, nullptr, chain);
    });
}

X509* SignedCades2::SignerInfo::FindSignerCertificate(const CMS_SignerInfo* constSigner,
                                                      const qelstd::QELVector<ValidationDataPOEItem>* items) const {
    auto* signer = const_cast<CMS_SignerInfo*>(constSigner);
    if (!signer)
        Fail2(138, L"", "FindSignerCertificate: Signer is not present.");
    // A certificate the signer already has is returned without looking at the list, even when the
    // list is null.
    if (m_certificate.GetX509())
        return m_certificate.GetX509();
    if (!items)
        return nullptr;
    X509* found = nullptr;
    // The loop does not stop at a match, so of several matching entries the last is returned. It
    // also means that one entry without a certificate fails the whole search with 102.
    for (const ValidationDataPOEItem& item : *items) {
        const X509Certificate* candidate = item.GetCertificate();
        if (!candidate || !candidate->GetX509())
            Fail2(102, L"", "FindSignerCertificate: cert.GetX509()=NULL");
        // CMS_SignerInfo_cert_cmp returns 0 when the certificate matches the signer's identifier.
        // The pointer kept is borrowed from the store entry.
        if (CMS_SignerInfo_cert_cmp(signer, candidate->GetX509()) == 0)
            found = candidate->GetX509();
    }
    return found;
}

// ---- signature time stamps ------------------------------------------------------------------

void SignedCades2::SignerInfo::VerifySignatureTimeStamps(qelstd::QELVector<TimeStampAttribute>& attrs,
                                                         const VerifierCades& verifier, ValidationDataStore* store,
                                                         const X509Certificate* signerCertificate) {
    if (m_pLogger->IsDebug())
        m_pLogger->Debug(L"VerifySignatureTimeStamps()");
    if (attrs.IsEmpty())
        Fail2(102, L"SignedCades::SignerInfo - attrs.IsEmpty()",
              "VerifySignatureTimeStamps: Bad parameter - attrs is empty");
    if (m_aSignatureValue.IsEmpty())
        Fail2(122, L"", "VerifySignatureTimeStamps: No signature data.");
    // The record and the store come from VerifyDigest; called alone, the
    // operation has neither.
    if (!m_pTimeStampVerificationData || !store)
        Fail2(102, L"SignedCades2::SignerInfo - m_pTimeStampVerificationData == NULL || pStore == NULL",
              "VerifySignatureTimeStamps: Bad parameter - no result record or store");
    TimeStampVerificationData* record = m_pTimeStampVerificationData;
    const Bytes signatureValue(m_aSignatureValue);
    // Sorting ascending and walking from the end tries the newest stamp first. The loop stops at
    // the first that verifies, so older ones are then not looked at.
    SortByTime(attrs);
    RememberedFailure failure;
    bool verified = false;
    for (size_t i = attrs.GetSize(); i-- > 0 && !verified;) {
        const TimeStampAttribute& entry = attrs[i];
        // A stamp that was decoded but has an empty value is passed over without counting as a
        // failure. If every stamp is like that, the 109 below is raised.
        if (!entry.IsMalformed() && entry.GetValue().IsEmpty())
            continue;
        try {
            // An attribute kept as stored fails as its decoding did.
            entry.RaiseDecodeFailure();
            OfferDecodedToken(entry);
            record->SetTimeStamp(&entry.m_TimeStamp);
            // The time the store has for this stamp: the verify time from SeedStore, or the
            // genTime of an archive time stamp that covered it. It stays 0 when the store sets
            // nothing.
            long poe = 0;
            store->GetPOESignatureTimeStamp(&entry.m_TimeStamp, &poe);
            record->SetVerifyTime(&poe);
            VerifySignatureTimeStamp(record, verifier, store, signatureValue);
            verified = true;
        } catch (...) {
            // A failure is held back, because an older stamp may still verify; it is raised after
            // the loop if none did.
            failure.RememberCurrent();
        }
    }
    if (!verified) {
        if (failure.held)
            failure.Throw();
        // Nothing was checked: that is no verified time stamp.
        Fail2(109, L"", "VerifySignatureTimeStamps: No time stamp could be checked.");
    }
    // The loop ends with success, so the record still refers to the stamp that verified. Failed
    // attempts before it were overwritten.
    const long genTime = static_cast<long>(record->timestamp->GetTime());
    // This is the proof VerifyCertificate reads later. A signer certificate that has expired since
    // can therefore be judged at the genTime.
    store->AddHash(&m_aSignatureValue, genTime);
    if (signerCertificate)
        store->AddCertificate(signerCertificate, genTime);
}

// Null when this signer has no container or the container has no token holder; callers have to
// allow for that.
DecodedTimeStampTokens* SignedCades2::SignerInfo::DecodedTokens() const {
    return m_pSignedCades2 ? m_pSignedCades2->m_pDecodedTokens.get() : nullptr;
}

void SignedCades2::SignerInfo::OfferDecodedToken(const TimeStampAttribute& attribute) const {
    if (DecodedTimeStampTokens* tokens = DecodedTokens())
        tokens->Offer(attribute);
}

void SignedCades2::SignerInfo::VerifySignatureTimeStamp(TimeStampVerificationData* record,
                                                        const VerifierCades& verifier, const ValidationDataStore* store,
                                                        const Bytes& signatureValue) {
    if (m_pLogger->IsDebug())
        m_pLogger->Debug(L"VerifySignatureTimeStamp()");
    if (!record)
        Fail2(102, L"VerifySignatureTimeStamp - data == NULL",
              "VerifySignatureTimeStamp: Bad parameter - data == NULL");
    const long verifyTime = record->verifyTime ? *record->verifyTime : 0;
    if (m_pLogger->IsDebug())
        m_pLogger->DebugFormat(L"VerifySignatureTimeStamp(VerifyTime: %ls)", VerifyTimeText(verifyTime).c_str());
    if (!record->timestamp)
        Fail2(102, L"VerifySignatureTimeStamp - data->timestamp == NULL",
              "VerifySignatureTimeStamp: Bad parameter - data->timestamp == NULL");
    // The same record is used for one stamp after the other, so the chain of the previous attempt
    // is dropped first.
    record->SetChain(nullptr);
    // The copy differs from the caller's verifier just in its time, which becomes the proof of
    // existence of this stamp.
    VerifierCades atPoe(verifier);
    atPoe.SetVerifyTime(static_cast<time_t>(verifyTime));
    KeepingChain(*record, [&](X509Chain** chain) {
        VerifierTimeStamp check(record->timestamp);
        check.UseDecodedTokens(DecodedTokens());
        check.Verify(signatureValue, atPoe, store, chain);
    });
}

// ---- archive time stamps --------------------------------------------------------------------

void SignedCades2::SignerInfo::VerifyArchiveTimeStamps(qelstd::QELVector<TimeStampAttribute>& attrs,
                                                       const VerifierCades& verifier, ValidationDataStore* store,
                                                       const Bytes* digest, const X509Certificate* signerCertificate) {
    if (m_pLogger->IsDebug())
        m_pLogger->Debug(L"VerifyArchiveTimeStamps()");
    if (attrs.IsEmpty())
        Fail2(102, L"SignedCades2::SignerInfo - attrs.IsEmpty()",
              "VerifyArchiveTimeStamps: Bad parameter - attrs is empty");
    if (m_aSignatureValue.IsEmpty())
        Fail2(122, L"", "VerifyArchiveTimeStamps: No signature data.");
    // The records come from VerifyDigest; called alone, the operation has
    // none to fill.
    if (!store || !m_pvArchiveTimeStampsV3Data || m_pvArchiveTimeStampsV3Data->GetSize() != attrs.GetSize())
        Fail2(102, L"SignedCades2::SignerInfo - m_pvArchiveTimeStampsV3Data",
              "VerifyArchiveTimeStamps: Bad parameter - no result entry per archive timestamp");
    // The stamps are put in order before they are paired with their records by index. The records
    // are still blank at this point, so they need no sorting.
    SortByTime(attrs);
    // Newest first: a stamp is judged at the time the stamp over it proves,
    // so an older TSA certificate that expired since is still covered.
    for (size_t i = attrs.GetSize(); i-- > 0;) {
        TimeStampVerificationData& entry = (*m_pvArchiveTimeStampsV3Data)[i];
        try {
            // An attribute kept as stored fails as its decoding did; its
            // record holds that failure and no token.
            attrs[i].RaiseDecodeFailure();
            OfferDecodedToken(attrs[i]);
            entry.SetTimeStamp(&attrs[i].m_TimeStamp);
            long poe = 0;
            // Take stamps of 2015 and 2020. The one of 2020 is judged at the verify time; if it
            // holds and covers the other, the one of 2015 is then judged at the 2020 genTime.
            store->GetPOEArchiveTimeStamp(&attrs[i].m_TimeStamp, &poe);
            entry.SetVerifyTime(&poe);
            VerifyArchiveTimeStamp(&entry, verifier, store, digest, signerCertificate);
        } catch (const QELOcsp2Lib::OcspException& e) {
            // OCSP and TSP failures are no CryptException; the wrapper turns them into a form the
            // record's SetException accepts.
            const QELExceptionWrapper<QELOcsp2Lib::OcspException> wrapped(e);
            entry.SetException(&wrapped);
        } catch (const QELTsp2Lib::TspException& e) {
            const QELExceptionWrapper<QELTsp2Lib::TspException> wrapped(e);
            entry.SetException(&wrapped);
        } catch (const CryptException& e) {
            entry.SetException(&e);
        } catch (...) {
            if (m_pLogger->IsError())
                m_pLogger->Error(L"Unrecognized exception occured during the archive timestamp verification process.");
            // An exception of another type is not recorded for the stamp. It ends the loop and
            // leaves the method, so older stamps are not checked.
            throw;
        }
    }
}

// Checks one archive time stamp in steps that build on each other. The token must have one TSA
// signer with a hash index in its unsigned attributes. That index is checked against the message,
// then the archive hash is computed from the message, the signer and the index and compared
// through the token check. Any failure throws before the store is changed, so proofs are moved
// back just by a stamp that held.
void SignedCades2::SignerInfo::VerifyArchiveTimeStamp(TimeStampVerificationData* entry, const VerifierCades& verifier,
                                                      ValidationDataStore* store, const Bytes* digest,
                                                      const X509Certificate* signerCertificate) {
    if (m_pLogger->IsDebug())
        m_pLogger->Debug(L"VerifyArchiveTimeStamp()");
    if (!entry)
        Fail2(102, L"VerifyArchiveTimeStamp - tsDataValidation == NULL",
              "VerifyArchiveTimeStamp: Bad parameter - tsDataValidation == NULL");
    const long verifyTime = entry->verifyTime ? *entry->verifyTime : 0;
    if (m_pLogger->IsDebug())
        m_pLogger->DebugFormat(L"VerifyArchiveTimeStamp(VerifyTime: %ls)", VerifyTimeText(verifyTime).c_str());
    if (!entry->timestamp)
        Fail2(102, L"VerifyArchiveTimeStamp - tsDataValidation->timestamp == NULL",
              "VerifyArchiveTimeStamp: Bad parameter - tsDataValidation->timestamp == NULL");
    entry->SetChain(nullptr);
    if (!store)
        Fail2(102, L"VerifyArchiveTimeStamp - pStore == NULL",
              "VerifyArchiveTimeStamp: Bad parameter - pStore == NULL");

    // The container's decoded form of the token, which the check of its
    // signature below uses too.
    std::unique_ptr<SignedCades2> own;
    DecodedTimeStampTokens* tokens = DecodedTokens();
    // Without the container's holder the token is decoded into a local object, which has to live
    // to the end of the method because `token` and `tsa` refer into it.
    if (!tokens) {
        own.reset(new SignedCades2);
        own->Decode(entry->timestamp->Encode(true));
    }
    const SignedCades2& token = own ? *own : tokens->Get(entry->timestamp->Encode(true));
    if (token.GetSignerInfoCount() == 0)
        Fail2(139, L"pTsaSigners->IsEmpty()", "VerifyArchiveTimeStamp: pTsaSigners is empty");
    if (token.GetSignerInfoCount() > 1)
        Fail2(114, L"pTsaSigners->GetSize() > 1", "VerifyArchiveTimeStamp: Multiple TSA signers found.");
    const SignerInfo& tsa = *token.GetSignerInfo(0);

    // The index the TSA signer carries: the first kind present.
    std::unique_ptr<ATSHashIndexAttributeBase> index;
    // The order of the list decides: a token with both a V1 and a V3 index is checked by the V1
    // one. An index that occurs twice makes GetATSHashIndex throw.
    for (const char* oid : {kIndexV1, kIndexV2, kIndexV3}) {
        if (tsa.GetUnsignedAttrCount(oid) == 0)
            continue;
        X509_ATTRIBUTE* attribute = tsa.GetATSHashIndex(oid);
        // Comparing pointers is enough here, because the loop runs over these same three arrays.
        if (oid == kIndexV1)
            index.reset(new ATSHashIndexAttribute(attribute));
        else if (oid == kIndexV2)
            index.reset(new ATSHashIndexV2Attribute(attribute));
        else
            index.reset(new ATSHashIndexV3Attribute(attribute));
        break;
    }
    if (!index)
        Fail2(109, L"", "VerifyArchiveTimeStamp: atsHashIndexAttr=NULL");
    const auto algorithm = static_cast<CryptHash::cptHashAlgorithm>(entry->timestamp->GetMessageImprint().m_eHashAlg);
    // The index must use the hash algorithm of the token's message imprint, since the archive hash
    // below is computed with that same algorithm.
    if (index->GetHashAlgorithm() != algorithm)
        Fail2(162, L"", "VerifyArchiveTimeStamp: atsHashIndexAttr.GetHashAlgorithm() != atsHashAlg");
    // A list of borrowed pointers: the attributes belong to m_pSigner, so freeing the list must
    // leave them alone.
    qelssl::UnownedAttributeList unsignedAttrs(sk_X509_ATTRIBUTE_new_null());
    for (int i = 0; unsignedAttrs && i < CMS_unsigned_get_attr_count(m_pSigner); ++i)
        sk_X509_ATTRIBUTE_push(unsignedAttrs.get(), CMS_unsigned_get_attr(m_pSigner, i));
    // The index is checked against the certificates, CRLs, OCSP responses and unsigned attributes
    // of the message before its value goes into the archive hash.
    index->Verify(m_pSignedCades2->GetCertificates(), m_pSignedCades2->GetCrls(), m_pSignedCades2->GetOcspResponses(),
                  unsignedAttrs.get(), &m_pSignedCades2->GetOcspEntries());

    CMS_ContentInfo* cms = m_pSignedCades2->GetCms();
    if (!cms || !CMS_get0_eContentType(cms))
        Fail2(101, L"", "VerifyArchiveTimeStamp: pContentType == NULL");
    const bool detached = CMS_is_detached(cms) == 1;
    if (detached && !digest)
        Fail2(102, L"", "VerifyArchiveTimeStamp: msg == NULL)");
    if (detached && digest->IsEmpty())
        Fail2(102, L"", "VerifyArchiveTimeStamp: nContentLen <= 0");
    // A detached message has no content inside, so the caller's digest is passed in its place.
    // With embedded content a null pointer and length 0 are passed.
    const Bytes imprintInput = ArchiveHash(cms, m_pSigner, index->GetValue(), algorithm,
                                           detached ? digest->GetData() : nullptr, detached ? digest->GetSize() : 0);

    VerifierCades atPoe(verifier);
    atPoe.SetVerifyTime(static_cast<time_t>(verifyTime));
    KeepingChain(*entry, [&](X509Chain** chain) {
        VerifierTimeStamp check(entry->timestamp);
        check.UseDecodedTokens(DecodedTokens());
        check.VerifyDigest(imprintInput, atPoe, store, chain);
    });

    // Reached when the token check did not throw. What the index covers is moved back to this
    // genTime, and the loop in VerifyArchiveTimeStamps then reads the new times for the older
    // stamps.
    const long genTime = static_cast<long>(entry->timestamp->GetTime());
    index->UpdatePOEInfo(m_pSignedCades2->GetCertificates(), m_pSignedCades2->GetCrls(),
                         m_pSignedCades2->GetOcspResponses(), m_vSignatureTimeStamps, m_vArchiveTimeStampsV3, genTime,
                         store, &m_pSignedCades2->GetOcspEntries());
    // The signature value and the signer certificate are added here directly and not through the
    // index.
    store->AddHash(&m_aSignatureValue, genTime);
    if (signerCertificate)
        store->AddCertificate(signerCertificate, genTime);
}

// ---- the hash index and its lookups ---------------------------------------------------------

X509_ATTRIBUTE* SignedCades2::SignerInfo::GetATSHashIndex(const char* oid) const {
    // Returns the one unsigned attribute of this type. None raises 156 and more than one raises
    // 157, each with the OID as its message. The pointer returned belongs to m_pSigner.
    if (!m_pSigner)
        Fail2(101, L"SignedCades2::SignerInfo - m_pSigner = NULL", "GetATSHashIndex: m_pSigner is null");
    const int count = GetUnsignedAttrCount(oid);
    if (count == 0) {
        if (m_pLogger->IsError())
            m_pLogger->ErrorFormat(L"GetATSHashIndex: Unsigned attribute ats-hash-index (%ls) not found.",
                                   Widen(oid).c_str());
        CryptException::Throw(156, Widen(oid).c_str());
    }
    if (count > 1) {
        if (m_pLogger->IsError())
            m_pLogger->ErrorFormat(L"GetATSHashIndex: Unsigned attribute ats-hash-index (%ls) occurs more than once.",
                                   Widen(oid).c_str());
        CryptException::Throw(157, Widen(oid).c_str());
    }
    // The 1 restricts OpenSSL to the dotted form, so the text is not looked up as a name.
    const qelssl::Owner<ASN1_OBJECT> object(OBJ_txt2obj(oid, 1));
    if (!object)
        Fail2(101, L"GetATSHashIndex - pAsn1Obj = NULL", "GetATSHashIndex: pAsn1Obj is null");
    // Starting from -1 searches from the first attribute. The count above has shown that one
    // exists, so the index found is a valid one.
    return CMS_unsigned_get_attr(m_pSigner, CMS_unsigned_get_attr_by_OBJ(m_pSigner, object.get(), -1));
}

X509_ATTRIBUTE* SignedCades2::SignerInfo::GetATSHashIndex() const {
    return GetATSHashIndex(kIndexV1);
}

X509_ATTRIBUTE* SignedCades2::SignerInfo::GetATSHashIndexV2() const {
    return GetATSHashIndex(kIndexV2);
}

X509_ATTRIBUTE* SignedCades2::SignerInfo::GetATSHashIndexV3() const {
    return GetATSHashIndex(kIndexV3);
}

ATSHashIndexAttribute SignedCades2::SignerInfo::ParseATSHashIndex(const X509_ATTRIBUTE* attribute) const {
    if (!attribute)
        Fail2(102, L"SignedCades2::SignerInfo - pAttr = NULL", "ParseATSHashIndex: pAttr is null");
    return ATSHashIndexAttribute(attribute);
}

ATSHashIndexV2Attribute SignedCades2::SignerInfo::ParseATSHashIndexV2(const X509_ATTRIBUTE* attribute) const {
    if (!attribute)
        Fail2(102, L"SignedCades2::SignerInfo - pAttr = NULL", "ParseATSHashIndexV2: pAttr is null");
    return ATSHashIndexV2Attribute(attribute);
}

ATSHashIndexV3Attribute SignedCades2::SignerInfo::ParseATSHashIndexV3(const X509_ATTRIBUTE* attribute) const {
    if (!attribute)
        Fail2(102, L"SignedCades2::SignerInfo - pAttr = NULL", "ParseATSHashIndexV3: pAttr is null");
    return ATSHashIndexV3Attribute(attribute);
}

// Hash index entries are matched by hashing each unsigned attribute anew and comparing. The first
// match is returned as a pointer into m_pSigner, and null means that no attribute has this hash or
// that there is no signer.
X509_ATTRIBUTE* SignedCades2::SignerInfo::FindUnsignedAttribute(const Bytes& hash,
                                                                CryptHash::cptHashAlgorithm algorithm) const {
    if (!m_pSigner)
        return nullptr;
    for (int i = 0; i < CMS_unsigned_get_attr_count(m_pSigner); ++i) {
        X509_ATTRIBUTE* attribute = CMS_unsigned_get_attr(m_pSigner, i);
        if (!attribute)
            CryptException::Throw(101, L"pAttr == NULL");
        if (SameBytes(AttributeHash(attribute, algorithm), hash))
            return attribute;
    }
    return nullptr;
}

// The hash is taken over the complete DER of the certificate. Each call encodes and hashes the
// list anew until it finds a match; the result points into the container's list.
const X509Certificate* SignedCades2::SignerInfo::FindCertificate(const Bytes& hash,
                                                                 CryptHash::cptHashAlgorithm algorithm) const {
    for (const X509Certificate& certificate : m_pSignedCades2->GetCertificates())
        if (SameBytes(HashOf(DerOf<X509>(certificate.GetX509(), i2d_X509), algorithm), hash))
            return &certificate;
    return nullptr;
}

// Works like FindCertificate, over the DER of each CRL.
const X509Crl* SignedCades2::SignerInfo::FindCrl(const Bytes& hash, CryptHash::cptHashAlgorithm algorithm) const {
    for (const X509Crl& crl : m_pSignedCades2->GetCrls())
        if (SameBytes(HashOf(DerOf<X509_CRL>(crl.GetX509Crl(), i2d_X509_CRL), algorithm), hash))
            return &crl;
    return nullptr;
}

const QELOcsp2Lib::OcspResponse* SignedCades2::SignerInfo::FindOcspResponse(
    const Bytes& hash, CryptHash::cptHashAlgorithm algorithm) const {
    // A response the container parsed, hashed as its crls entry is stored
    // (ETSI EN 319 122-1, 5.5.2): an entry the container did not parse is
    // found by no response.
    const qelstd::QELVector<QELOcsp2Lib::OcspResponse>& responses = m_pSignedCades2->GetOcspResponses();
    const ATSHashIndexAttributeBase::HashList hashes =
        ATSHashIndexAttributeBase::OcspEntryHashes(responses, &m_pSignedCades2->GetOcspEntries(), algorithm);
    // Position i in `hashes` belongs to position i in `responses`, so the matching index leads
    // straight to the response.
    for (size_t i = 0; i < responses.GetSize(); ++i)
        if (SameBytes(hashes[i], hash))
            return &responses[i];
    return nullptr;
}

const QELTsp2Lib::TspTimeStamp* SignedCades2::SignerInfo::FindSignatureTimeStamp(
    const Bytes& hash, CryptHash::cptHashAlgorithm algorithm) const {
    // The hash covers the type followed by the value, the same input AttributeHash uses. Stamps
    // kept as stored are passed over, because they have no token to return.
    for (const TimeStampAttribute& stamp : m_vSignatureTimeStamps) {
        if (!stamp.IsMalformed() && SameBytes(HashOf(Joined(stamp.GetType(), stamp.GetValue()), algorithm), hash))
            return &stamp.m_TimeStamp;
    }
    return nullptr;
}

// The counterpart of FindSignatureTimeStamp for the archive list. The pointer refers into
// m_vArchiveTimeStampsV3, so sorting or changing that list can make it refer to another stamp or
// to none.
const QELTsp2Lib::TspTimeStamp* SignedCades2::SignerInfo::FindArchiveTimeStampV3(
    const Bytes& hash, CryptHash::cptHashAlgorithm algorithm) const {
    for (const TimeStampAttribute& stamp : m_vArchiveTimeStampsV3) {
        if (!stamp.IsMalformed() && SameBytes(HashOf(Joined(stamp.GetType(), stamp.GetValue()), algorithm), hash))
            return &stamp.m_TimeStamp;
    }
    return nullptr;
}

}  // namespace QELCrypt2Lib
