// The verification of a CMS signer: the order of the checks, the search
// for the signer certificate, the signature time stamps (RFC 3161,
// appendix A) and the certificate check; the container's loops over its
// signers.
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>

#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/CryptLogger.h"
#include "QELCrypt2/CryptUtils.h"
#include "QELCrypt2/QELExceptionStore.h"
#include "QELCrypt2/SignedCms.h"
#include "QELCrypt2/Utils.h"
#include "QELCrypt2/X509Chain.h"
#include "QELOcsp2/OcspException.h"
#include "QELTsp2/TspException.h"
#include "cms/CmsInternal.h"
#include "cms/VerifySupport.h"

namespace QELCrypt2Lib {

using QELCrypt2Privat::ActiveVerifier;
using QELCrypt2Privat::KeepingChain;
using QELCrypt2Privat::Now;
using QELCrypt2Privat::RememberedFailure;
using QELCrypt2Privat::VerifyTimeText;
using QELCrypt2Privat::Widen;
using Bytes = qelstd::QELArray<unsigned char>;

namespace {

const int kSignerNameFlags = 0x1010008;

}  // namespace

// ---- container ---------------------------------------------------------------------------

namespace {

// Shared frame of the three container checks: log, require a message and at least one signer, then
// run the check for one signer after another. An exception from run leaves the loop, so later
// signers are not checked and keep the status of an earlier run.
template <class Run>
void EverySigner(CMS_ContentInfo* message, qelstd::QELVector<SignedCms::SignerInfo>* signers, CryptLogger& logger,
                 const char* operation, int option, Run run) {
    if (logger.IsInfo())
        logger.InfoFormat(L"%ls(VerifyOption:%d)", Widen(operation).c_str(), option);
    if (!message) {
        if (logger.IsError())
            logger.ErrorFormat(L"%ls: CMS not present - m_pCms is null", Widen(operation).c_str());
        CryptException::Throw(115, L"");
    }
    // A message without signers is an error and not an empty success; otherwise a container that
    // nobody signed would pass the verification.
    if (!signers || signers->IsEmpty()) {
        if (logger.IsError())
            logger.ErrorFormat(L"%ls: Signer is not present.", Widen(operation).c_str());
        CryptException::Throw(138, L"");
    }
    for (SignedCms::SignerInfo& signer : *signers)
        run(signer);
}

}  // namespace

// The type goes unchanged to the signers. With 0 each signer uses its own type, so signers with
// and without a time stamp can be checked in one call.
void SignedCms::Verify(const VerifierCms& verifier, cptCmsType type) {
    EverySigner(m_pCms, m_pvSigners, *m_pLogger, "Verify", verifier.GetVerifyOption(),
                [&](SignerInfo& signer) { signer.Verify(verifier, type); });
}

// For callers that hold the hash of the content instead of the content. The same digest goes to
// each signer.
void SignedCms::VerifyDigest(const VerifierCms& verifier, const Bytes& digest, cptCmsType type) {
    EverySigner(m_pCms, m_pvSigners, *m_pLogger, "VerifyDigest", verifier.GetVerifyOption(),
                [&](SignerInfo& signer) { signer.VerifyDigest(verifier, digest, type); });
}

// Leaves out signature, content type and time stamps. With a verify option that asks for no
// certificate check, this only makes sure that a certificate can be found for the signers.
void SignedCms::VerifySignerCertificate(const VerifierCms& verifier) {
    EverySigner(m_pCms, m_pvSigners, *m_pLogger, "VerifySignerCertificate", verifier.GetVerifyOption(),
                [&](SignerInfo& signer) { signer.VerifySignerCertificate(verifier); });
}

// ---- signer ------------------------------------------------------------------------------

void SignedCms::SignerInfo::Verify(const VerifierCms& verifier, cptCmsType type) {
    // The null digest tells VerifyRun to check against the content the message or its container
    // holds.
    VerifyRun(verifier, type, nullptr, "Verify");
}

void SignedCms::SignerInfo::VerifyDigest(const VerifierCms& verifier, const Bytes& digest, cptCmsType type) {
    VerifyRun(verifier, type, &digest, "VerifyDigest");
}

// Runs the checks in a fixed order: certificate lookup, input, signature, content type, time
// stamps, certificate. Passed checks leave their bit in m_nVerifyStatus, so after an exception the
// caller can still read there what succeeded.
void SignedCms::SignerInfo::VerifyRun(const VerifierCms& verifier, cptCmsType type, const Bytes* digest,
                                      const char* operation) {
    const std::wstring name = Widen(operation);
    if (m_pLogger->IsInfo())
        m_pLogger->InfoFormat(L"%ls(Signer:%ls VerifyOption:%d)", name.c_str(),
                              m_certificate.GetSubjectStringX500(kSignerNameFlags).c_str(),
                              static_cast<int>(verifier.GetVerifyOption()));
    // Bits of an earlier run must not survive, since the steps below only add bits.
    m_nVerifyStatus = 0;
    // A verify time of 0 means the current time, which is fixed here once for the whole run.
    const long verifyTime = verifier.GetVerifyTime() ? static_cast<long>(verifier.GetVerifyTime()) : Now();
    if (type == 0)
        type = m_eCmsType;
    // Time stamps are checked when the type asks for them and the signer has some. Without tokens
    // the step is left out and cptVerifiedSignatureTimeStamps stays clear, so a caller who
    // requires a time stamp has to look at that bit.
    const bool checkTimeStamps = type == cptCmsTypeCmsTimeStamp && !m_vSignatureTimeStamps.IsEmpty();
    // Both new records exist before the old ones are released, so a failed allocation leaves the
    // former results in place.
    std::unique_ptr<VerificationData> record(new VerificationData());
    std::unique_ptr<TimeStampVerificationData> timeStampRecord(checkTimeStamps ? new TimeStampVerificationData()
                                                                               : nullptr);
    ReleaseRecords();
    m_pVerificationData = record.release();
    m_pTimeStampVerificationData = timeStampRecord.release();
    if (!m_pSigner) {
        if (m_pLogger->IsError())
            m_pLogger->ErrorFormat(L"%ls: Signer is not present.", name.c_str());
        CryptException::Throw(138, L"");
    }
    // Stands outside the steps: without a certificate the run ends at once with error 139, and no
    // bit is set.
    LocateSignerCertificate(verifier, operation);

    // The first failure of the signature side wins; the certificate check
    // still runs, so the status bits show everything that passed.
    QELExceptionStore first;
    // Runs one check and sets its bit only if the check returns normally. Once a failure is
    // parked, later steps do nothing. If the signature fails, content type and time stamps are
    // skipped, and the status can hold the certificate bit at most.
    auto step = [&](unsigned int bit, auto check) {
        if (first.HasException())
            return;
        try {
            check();
            m_nVerifyStatus |= bit;
        } catch (...) {
            first.ParkCurrent();
        }
    };
    // Bit 0 adds nothing to the status: this step only confirms that there is something to check
    // against.
    step(0, [&] {
        // With a digest the digest itself must not be empty. Without one, missing content is an
        // error just for a detached message, because otherwise the content is inside the message.
        if (digest ? digest->IsEmpty() : (m_pParent->m_bDetached && m_pParent->m_aContent.IsEmpty())) {
            if (m_pLogger->IsError())
                m_pLogger->ErrorFormat(
                    digest ? L"%ls: Content hash is empty" : L"%ls: Signed content not set - m_aContent is empty",
                    name.c_str());
            CryptException::Throw(121, L"");
        }
    });
    step(cptVerifiedSignature, [&] {
        if (digest)
            VerifySignature(m_pSigner, digest->GetData(), static_cast<unsigned int>(digest->GetSize()));
        else
            VerifySignature(m_pSigner);
    });
    // OpenSSL gives -1 when the signer has no signed attribute set. Such a signer signs the
    // content directly and has no content type attribute to compare, so the step is left out and
    // its bit stays clear.
    if (CMS_signed_get_attr_count(m_pSigner) >= 0)
        step(cptVerifiedContentType, [&] { VerifyContentType(m_strContentType); });
    if (checkTimeStamps)
        step(cptVerifiedSignatureTimeStamps, [&] {
            // VerifySignatureTimeStamps writes the time of the token back through this argument,
            // so it gets a local copy; verifyTime keeps its value.
            long time = verifyTime;
            VerifySignatureTimeStamps(m_vSignatureTimeStamps, verifier, time);
        });
    const VerifierCms::cptVerifyOption option = verifier.GetVerifyOption();
    if (option == VerifierCms::cptVerifyCertificate || option == VerifierCms::cptVerifyWholeChain) {
        // Unlike verifyTime above, a 0 is passed on as it is. VerifyCertificate replaces it for
        // its record and hands the 0 itself to the certificate check.
        const long certificateTime = static_cast<long>(verifier.GetVerifyTime());
        try {
            // FindIssuer reads m_pActiveVerifier to search the verifier's certificates too. The
            // guard lives for this block only, as the verifier belongs to the caller and must not
            // be remembered after the check.
            ActiveVerifier active(m_pActiveVerifier, &verifier);
            VerifyCertificate(m_certificate.GetX509(), option, certificateTime, verifier.GetChainPolicy());
            m_nVerifyStatus |= cptVerifiedCertificate;
        } catch (...) {
            // A failure parked by an earlier step goes before the one of the certificate. If none
            // is parked, the call returns and the certificate's own exception goes on.
            first.ReThrow();
            throw;
        }
    }
    // Reached when the certificate check passed or was not asked for; a parked failure of the
    // steps still ends the run with its exception.
    first.ReThrow();
}

// Checks the certificate alone. It leaves m_nVerifyStatus and the time stamp record untouched, so
// they still describe the last full run; the outcome shows in the exception or its absence.
void SignedCms::SignerInfo::VerifySignerCertificate(const VerifierCms& verifier) {
    if (m_pLogger->IsInfo())
        m_pLogger->InfoFormat(L"VerifySignerCertificate(Signer:%ls VerifyOption:%d)",
                              m_certificate.GetSubjectStringX500(kSignerNameFlags).c_str(),
                              static_cast<int>(verifier.GetVerifyOption()));
    // Created before the delete, so a failed allocation does not leave m_pVerificationData
    // pointing to freed memory.
    std::unique_ptr<VerificationData> record(new VerificationData());
    delete m_pVerificationData;
    m_pVerificationData = record.release();
    if (!m_pSigner) {
        if (m_pLogger->IsError())
            m_pLogger->Error(L"VerifySignerCertificate: Signer is not present.");
        CryptException::Throw(138, L"");
    }
    LocateSignerCertificate(verifier, "VerifySignerCertificate");
    const VerifierCms::cptVerifyOption option = verifier.GetVerifyOption();
    if (option == VerifierCms::cptVerifyCertificate || option == VerifierCms::cptVerifyWholeChain) {
        ActiveVerifier active(m_pActiveVerifier, &verifier);
        VerifyCertificate(m_certificate.GetX509(), option, static_cast<long>(verifier.GetVerifyTime()),
                          verifier.GetChainPolicy());
    }
}

// Makes sure that both the OpenSSL signer and m_certificate have a certificate. One already
// attached to the signer is used as it is, and the verifier's list is searched only when there is
// none.
void SignedCms::SignerInfo::LocateSignerCertificate(const VerifierCms& verifier, const char* operation) {
    X509* attached = nullptr;
    CMS_SignerInfo_get0_algs(m_pSigner, nullptr, &attached, nullptr, nullptr);
    if (!attached) {
        attached = FindSignerCertificate(m_pSigner, &verifier.GetSignerCertificates());
        if (!attached) {
            if (m_pLogger->IsError())
                m_pLogger->ErrorFormat(L"%ls: Signer's certificate not found.", Widen(operation).c_str());
            CryptException::Throw(139, L"");
        }
        // "set1" takes a reference of its own, so the certificate may go away with the verifier.
        // The attachment stays in the message, and later runs find it without a search.
        CMS_SignerInfo_set1_signer_cert(m_pSigner, attached);
        ERR_clear_error();
    }
    // A certificate found during parsing is kept. An empty one is filled here, because
    // VerifyCertificate reads m_certificate, and from then on the signer's name can be logged as
    // well.
    if (!m_certificate.GetX509())
        m_certificate = X509Certificate(attached, cptPointerUpRef);
}

// Takes the certificate this object already has, otherwise the one from the list that fits the
// signer identifier. A null result means not found; the caller turns it into error 139. The
// pointer is borrowed and must not be freed.
X509* SignedCms::SignerInfo::FindSignerCertificate(const CMS_SignerInfo* constSigner,
                                                   const qelstd::QELVector<X509Certificate>* certificates) const {
    auto* signer = const_cast<CMS_SignerInfo*>(constSigner);
    if (!signer) {
        if (m_pLogger->IsError())
            m_pLogger->Error(L"FindSignerCertificate: Signer is not present.");
        CryptException::Throw(138, L"");
    }
    if (m_certificate.GetX509())
        return m_certificate.GetX509();
    if (!certificates || certificates->IsEmpty())
        return nullptr;
    X509* found = nullptr;
    // The loop does not stop at a match: of several matching certificates the last one wins, and
    // an entry without an X509 raises error 102 even after a match.
    for (const X509Certificate& candidate : *certificates) {
        if (!candidate.GetX509()) {
            if (m_pLogger->IsError())
                m_pLogger->Error(L"FindSignerCertificate: cert.GetX509()=NULL");
            CryptException::Throw(102, L"verifier.GetSignerCertificates().GetX509()==NULL");
        }
        // The comparison uses the signer's identifier, which is either issuer and serial number or
        // the subject key identifier; 0 means it fits.
        if (CMS_SignerInfo_cert_cmp(signer, candidate.GetX509()) == 0)
            found = candidate.GetX509();
    }
    return found;
}

// Searches the container's certificates first and then those of the verifier in use, and returns
// the first fit. Outside a running check m_pActiveVerifier is null and the container alone is
// searched.
X509* SignedCms::SignerInfo::FindIssuer(const X509* certificate) const {
    // X509_check_issued takes the issuer first and the subject second. It compares names and key
    // identifiers but no signature, so the result is a candidate that X509Certificate::Verify
    // still has to confirm. A self-signed certificate fits itself.
    auto issues = [certificate](const X509Certificate& candidate) {
        return candidate.GetX509() &&
               X509_check_issued(candidate.GetX509(), const_cast<X509*>(certificate)) == X509_V_OK;
    };
    if (m_pParent)
        for (const X509Certificate& candidate : m_pParent->m_vCertificates)
            if (issues(candidate))
                return candidate.GetX509();
    if (m_pActiveVerifier)
        for (const X509Certificate& candidate : m_pActiveVerifier->GetSignerCertificates())
            if (issues(candidate))
                return candidate.GetX509();
    return nullptr;
}

void SignedCms::SignerInfo::VerifyCertificate(const X509* certificate, VerifierCms::cptVerifyOption option,
                                              const long& time, X509ChainPolicy* chainPolicy) {
    // The signer's own certificate is parsed already; another one is read
    // for this check.
    std::unique_ptr<X509Certificate> other;
    // Compared by pointer: the same X509 object uses the parsed m_certificate, and another one
    // gets a temporary wrapper with its own reference that ends with this call.
    if (certificate != m_certificate.GetX509())
        other.reset(new X509Certificate(const_cast<X509*>(certificate), cptPointerUpRef));
    const X509Certificate& wrapped = other ? *other : m_certificate;
    if (!m_pVerificationData)
        m_pVerificationData = new VerificationData();
    // The record gets a real time even when the caller gives 0, so it shows when the check was
    // made. The check below still receives the original value.
    const long recordTime = time ? time : Now();
    m_pVerificationData->SetVerifyTime(&recordTime);
    const bool wholeChain = option == VerifierCms::cptVerifyWholeChain;
    std::unique_ptr<X509Certificate> issuer;
    // The issuer is needed for the single-signature check only. If none is found, a null issuer
    // goes into the check, and X509Certificate::Verify decides what that means.
    if (!wholeChain)
        if (X509* found = FindIssuer(certificate))
            issuer.reset(new X509Certificate(found, cptPointerUpRef));
    // For cptVerifyWholeChain the call uses cptVerifyChain, no issuer and the chain slot. For
    // cptVerifyCertificate it uses cptVerifySignature, the issuer found above and no slot, as no
    // chain is built.
    KeepingChain(*m_pVerificationData, [&](X509Chain** chain) {
        wrapped.Verify(wholeChain ? X509Certificate::cptVerifyChain : X509Certificate::cptVerifySignature, time,
                       issuer.get(), chainPolicy, wholeChain ? chain : nullptr);
    });
}

// ---- time stamps -------------------------------------------------------------------------

void SignedCms::SignerInfo::VerifySignatureTimeStamps(qelstd::QELVector<TimeStampAttribute>& timeStamps,
                                                      const VerifierCms& verifier, long& time) {
    // One verified token is enough. The tokens are tried from the newest to the oldest until one
    // passes, and time then holds that token's time; if this throws, time keeps the value the
    // caller gave.
    if (m_pLogger->IsDebug())
        m_pLogger->Debug(L"VerifySignatureTimeStamps()");
    if (timeStamps.IsEmpty()) {
        if (m_pLogger->IsError())
            m_pLogger->Error(L"VerifySignatureTimeStamps: Bad parameter - attrs is empty");
        CryptException::Throw(102, L"SignedCms::SignerInfo - attrs.IsEmpty()");
    }
    const ASN1_OCTET_STRING* value = m_pSigner ? CMS_SignerInfo_get0_signature(m_pSigner) : nullptr;
    if (!value || ASN1_STRING_length(value) < 1) {
        if (m_pLogger->IsError())
            m_pLogger->Error(L"VerifySignatureTimeStamps: No signature data.");
        CryptException::Throw(122, L"");
    }
    // VerifyRun has created the record already when it calls this; the check covers a call that
    // comes without one.
    if (!m_pTimeStampVerificationData)
        m_pTimeStampVerificationData = new TimeStampVerificationData();
    TimeStampVerificationData* record = m_pTimeStampVerificationData;
    record->SetVerifyTime(&time);
    // The tokens were made over these octets (see ComputeSignatureHash), so the same bytes are the
    // data they are checked against.
    const Bytes signatureValue(ASN1_STRING_get0_data(value), static_cast<size_t>(ASN1_STRING_length(value)));
    // Stable, so tokens of the same second keep their attribute order.
    std::stable_sort(timeStamps.begin(), timeStamps.end(),
                     [](const TimeStampAttribute& a, const TimeStampAttribute& b) {
                         return TimeStampAttribute::CompareByTime(&a, &b) < 0;
                     });
    RememberedFailure failure;
    bool verified = false;
    // Sorting put the oldest token first, so the loop runs backwards. Testing i before the
    // decrement keeps the unsigned index from wrapping: with three entries it takes 2, 1 and 0 and
    // then stops.
    for (size_t i = timeStamps.GetSize(); i-- > 0 && !verified;) {
        const TimeStampAttribute& entry = timeStamps[i];
        // An entry that decoded well but holds no token is passed over without a failure. If there
        // are only such entries, the loop ends with nothing verified and nothing remembered, which
        // leads to error 109 below.
        if (!entry.IsMalformed() && entry.GetValue().IsEmpty())
            continue;
        try {
            // An attribute kept as stored fails as its decoding did.
            entry.RaiseDecodeFailure();
            // The record names the token before its check, so after a failure it still shows which
            // token was tried last.
            record->SetTimeStamp(&entry.m_TimeStamp);
            VerifySignatureTimeStamp(record, signatureValue, verifier);
            verified = true;
        } catch (...) {
            // A token that fails does not end the search, since an older one may still pass. The
            // failure is thrown only if none does.
            failure.RememberCurrent();
        }
    }
    if (!verified) {
        if (failure.held)
            failure.Throw();
        // Nothing was checked: that is no verified time stamp.
        if (m_pLogger->IsError())
            m_pLogger->Error(L"VerifySignatureTimeStamps: No time stamp could be checked.");
        TimeStampException::Throw(nullptr, 109, L"");
    }
    // The loop stopped at the token that passed, so the record still holds that one.
    time = static_cast<long>(record->timestamp->GetTime());
}

// Checks one attribute against data the caller supplies, so it also suits time stamps over
// something other than the signature value. tokenTime is handed on to the token check.
void SignedCms::SignerInfo::VerifyTimeStamp(const TimeStampAttribute& attribute, const Bytes& data,
                                            const VerifierCms& verifier, long* tokenTime) {
    if (m_pLogger->IsDebug())
        m_pLogger->Debug(L"VerifyTimeStamp()");
    attribute.RaiseDecodeFailure();
    if (attribute.GetValue().IsEmpty()) {
        if (m_pLogger->IsError())
            m_pLogger->Error(L"VerifyTimeStamp: Bad parameter - attr.GetValue() is empty");
        CryptException::Throw(102, L"SignedCms::SignerInfo - attr.GetValue().IsEmpty()");
    }
    std::unique_ptr<TimeStampVerificationData> record(new TimeStampVerificationData());
    const long verifyTime = static_cast<long>(verifier.GetVerifyTime());
    record->SetVerifyTime(&verifyTime);
    record->SetTimeStamp(&attribute.m_TimeStamp);
    // The new record is complete before it replaces the old one, and it is in place before the
    // check starts, so a failed check leaves its record to be read.
    delete m_pTimeStampVerificationData;
    m_pTimeStampVerificationData = record.release();
    const VerifierCades cades(verifier);
    KeepingChain(*m_pTimeStampVerificationData, [&](X509Chain** chain) {
        QELCrypt2Privat::VerifyTimeStampToken(attribute.m_TimeStamp, data, cades, tokenTime, chain);
    });
}

// Checks the one token named in the record. Time and token have to be set beforehand, as
// VerifySignatureTimeStamps does; a missing part gives error 102.
void SignedCms::SignerInfo::VerifySignatureTimeStamp(TimeStampVerificationData* record, const Bytes& signatureValue,
                                                     const VerifierCms& verifier) {
    if (m_pLogger->IsDebug())
        m_pLogger->Debug(L"VerifySignatureTimeStamp()");
    if (!record) {
        if (m_pLogger->IsError())
            m_pLogger->Error(L"VerifySignatureTimeStamp: Bad parameter - data is null");
        CryptException::Throw(102, L"VerifySignatureTimeStamp - data == NULL");
    }
    // The check needs the time it is made for; a record without one cannot
    // come from VerifySignatureTimeStamps.
    if (!record->verifyTime) {
        if (m_pLogger->IsError())
            m_pLogger->Error(L"VerifySignatureTimeStamp: Bad parameter - data->verifyTime == NULL");
        CryptException::Throw(102, L"VerifySignatureTimeStamp - data->verifyTime == NULL");
    }
    if (m_pLogger->IsDebug())
        m_pLogger->DebugFormat(L"VerifySignatureTimeStamp(VerifyTime: %ls)",
                               VerifyTimeText(*record->verifyTime).c_str());
    if (!record->timestamp) {
        if (m_pLogger->IsError())
            m_pLogger->Error(L"VerifySignatureTimeStamp: Bad parameter - data->timestamp == NULL");
        CryptException::Throw(102, L"VerifySignatureTimeStamp - data->timestamp == NULL");
    }
    // The same record serves one token after another, so the chain of the token tried before must
    // go, or it would stand beside a token it does not belong to.
    record->SetChain(nullptr);
    const VerifierCades cades(verifier);
    // The token time is not asked for here, because VerifySignatureTimeStamps reads it from the
    // record after a successful check.
    KeepingChain(*record, [&](X509Chain** chain) {
        QELCrypt2Privat::VerifyTimeStampToken(*record->timestamp, signatureValue, cades, nullptr, chain);
    });
}

}  // namespace QELCrypt2Lib
