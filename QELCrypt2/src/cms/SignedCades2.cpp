// SignedCades2: the baseline container (ETSI EN 319 122-1): its signer
// list, the signing family that raises the new signer to B or T, and the
// upgrade loop.
#include "QELCrypt2/SignedCades2.h"

#include <openssl/cms.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <string>

#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/CryptLogger.h"
#include "QELCrypt2/VerifierCms.h"
#include "cms/CadesInternal.h"
#include "cms/DecodedTokens.h"
#include "qel_openssl/qel_owners.hpp"

namespace QELCrypt2Lib {

using Bytes = qelstd::QELArray<unsigned char>;

// Signs, co-signs, verifies and upgrades messages at the baseline levels, with its own list of
// signer views above those of SignedCms and SignedCades. The signing methods create or extend the
// CMS, finish the signature, parse the message again so that the lists match it, and then raise
// the new signer if the level asks for more than B. Verification and Upgrade loop over the list
// and leave the work to its entries. A cache of decoded time-stamp tokens goes with the message
// and is emptied when the message is freed.
SignedCades2::SignedCades2() : m_pvSigners(nullptr), m_pDecodedTokens(new DecodedTimeStampTokens) {
    delete m_pLogger;
    // Cleared before the new logger is made: should that throw, the base part is still destroyed
    // and must not find a pointer to the deleted logger.
    m_pLogger = nullptr;
    m_pLogger = new CryptLogger(L"SignedCades2");
}

SignedCades2::SignedCades2(const Bytes& content) : SignedCades2() {
    m_aContent = content;
}

SignedCades2::~SignedCades2() {
    // Releases the list of this class alone; the base destructor takes care of the one in
    // SignedCades.
    ReleaseBaselineSigners();
}

void SignedCades2::ReleaseBaselineSigners() {
    delete m_pvSigners;
    m_pvSigners = nullptr;
}

void SignedCades2::FreeCms(bool clearContent) {
    SignedCades::FreeCms(clearContent);
    ReleaseBaselineSigners();
    // Tokens are found by their bytes, so leftovers would not be mistaken for those of another
    // message, but they would hold memory for tokens that are gone.
    m_pDecodedTokens->Clear();
}

void SignedCades2::ParseCms(CMS_ContentInfo* cms) {
    // Has to come first: it fills SignedCades::m_pvSigners, a separate list with the same name as
    // the member here, from which the baseline views are made.
    SignedCades::ParseCms(cms);
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
    if (!signers)
        return;
    // The CMS and CAdES parts of each signer (the time-stamp tokens, the
    // values with their CRLs) were read by the base parse a moment ago: the
    // views start from those.
    qelstd::QELVector<SignerInfo>* list =
        QELCrypt2Privat::ViewsFromBelow<SignerInfo>(this, cms, signers, SignedCades::m_pvSigners);
    // Released only now, so that a failure while the new views are built does not cost the old
    // ones.
    ReleaseBaselineSigners();
    m_pvSigners = list;
}

qelstd::QELVector<SignedCades2::SignerInfo>* SignedCades2::CreateSignerInfos(const SignedCades2* container,
                                                                             const stack_st_CMS_SignerInfo* signers,
                                                                             const stack_st_X509* certificates) {
    if (!container)
        CryptException::Throw(102, L"SignedCades2 - pSignedCades2=NULL");
    if (!signers)
        CryptException::Throw(102, L"SignedCades2 - pSigners=NULL");
    // Holds the list while it is being filled, so a missing signer or a throwing constructor leaks
    // nothing; the caller owns the result.
    auto list = std::make_unique<qelstd::QELVector<SignerInfo>>();
    list->Reserve(static_cast<size_t>(std::max(sk_CMS_SignerInfo_num(signers), 0)));
    for (int i = 0; i < sk_CMS_SignerInfo_num(signers); ++i) {
        CMS_SignerInfo* si = sk_CMS_SignerInfo_value(signers, i);
        if (!si)
            CryptException::Throw(101, L"");
        list->GetVector().emplace_back(container, si, QELCrypt2Privat::SignerCertificateOf(si, certificates));
    }
    return list.release();
}

unsigned long SignedCades2::GetSignerInfoCount() const {
    return m_pvSigners ? static_cast<unsigned long>(m_pvSigners->GetSize()) : 0;
}

SignedCades2::SignerInfo* SignedCades2::GetSignerInfo(unsigned long index) {
    // Null for an index out of range. The pointer is good until the message is parsed again or
    // freed.
    return index < GetSignerInfoCount() ? &(*m_pvSigners)[index] : nullptr;
}

const SignedCades2::SignerInfo* SignedCades2::GetSignerInfo(unsigned long index) const {
    return index < GetSignerInfoCount() ? &(*m_pvSigners)[index] : nullptr;
}

void SignedCades2::UpdateSignerCades(const SignerInfo& signer) {
    if (!m_pvSigners || m_pvSigners->IsEmpty())
        Fail(101, L"SignedCades2 - m_pvSigners=NULL", "UpdateSignerCades: Signer is not present.");
    for (SignerInfo& entry : *m_pvSigners) {
        // The first equal entry is replaced and the search ends. Only the list of this class is
        // looked at, and no new entry is ever added: a signer that is not found is an error.
        if (entry.Equals(signer)) {
            if (&entry != &signer)
                entry = signer;
            return;
        }
    }
    Fail(102, L"SignedCades2 - signer not found", "UpdateSignerCades: Bad parameter - signer not found");
}

void SignedCades2::Upgrade(cptCadesType level, const QELTsp2Lib::TspClient* client,
                           const X509ChainPolicy* chainPolicy) {
    if (m_pLogger->IsInfo())
        m_pLogger->InfoFormat(L"Upgrade(Type:%ld)", static_cast<long>(level));
    if (!m_pCms)
        Fail(115, L"", "Upgrade: CMS not present - m_pCms is null");
    if (GetSignerInfoCount() == 0)
        Fail(138, L"", "Upgrade: Signer is not present.");
    // Raises each signer of the message, not just the latest. To raise a single one, call Upgrade
    // on its entry from GetSignerInfo.
    for (unsigned long i = 0; i < GetSignerInfoCount(); ++i)
        (*m_pvSigners)[i].Upgrade(level, client, chainPolicy);
}

// ---- verification -----------------------------------------------------------------------

void SignedCades2::LogVerification(const wchar_t* operation, const VerifierCades& verifier) const {
    if (m_pLogger->IsInfo())
        m_pLogger->InfoFormat(L"%ls(VerifyOption:%d)", operation, static_cast<int>(verifier.GetVerifyOption()));
}

// Gate of the verifying methods. Without it a message with no signers would run through an empty
// loop and return as if it had been verified. The codes tell the cases apart: 115 for no message,
// 138 for a message without signers.
void SignedCades2::RequireSigners(const char* operation) {
    if (!m_pCms)
        Fail(115, L"", (std::string(operation) + ": CMS not present - m_pCms is null").c_str());
    if (GetSignerInfoCount() == 0)
        Fail(138, L"", (std::string(operation) + ": Signer is not present.").c_str());
}

void SignedCades2::Verify(const VerifierCades& verifier, cptCadesType level) {
    LogVerification(L"Verify", verifier);
    RequireSigners("Verify");
    // An exception from one signer ends the loop, so the signers after it are not checked.
    for (unsigned long i = 0; i < GetSignerInfoCount(); ++i)
        (*m_pvSigners)[i].Verify(verifier, level);
}

void SignedCades2::VerifyDigest(const VerifierCades& verifier, const Bytes& digest, cptCadesType level) {
    LogVerification(L"VerifyDigest", verifier);
    RequireSigners("VerifyDigest");
    // The one digest is checked against every signer, so it suits messages whose signers share a
    // digest algorithm. No store is passed on; the overload that takes one has the digest as its
    // first argument instead of the verifier.
    for (unsigned long i = 0; i < GetSignerInfoCount(); ++i)
        (*m_pvSigners)[i].VerifyDigest(digest, verifier, nullptr, level);
}

void SignedCades2::Verify(const VerifierCades& verifier, ValidationDataStore* store, cptCadesType level) {
    LogVerification(L"Verify", verifier);
    RequireSigners("Verify");
    // All signers get the same store, so it serves the whole message rather than one signature.
    for (unsigned long i = 0; i < GetSignerInfoCount(); ++i)
        (*m_pvSigners)[i].Verify(verifier, store, level);
}

void SignedCades2::VerifyDigest(const Bytes& digest, const VerifierCades& verifier, ValidationDataStore* store,
                                cptCadesType level) {
    LogVerification(L"VerifyDigest", verifier);
    RequireSigners("VerifyDigest");
    for (unsigned long i = 0; i < GetSignerInfoCount(); ++i)
        (*m_pvSigners)[i].VerifyDigest(digest, verifier, store, level);
}

void SignedCades2::VerifySignerCertificate(const VerifierCades& verifier, ValidationDataStore* store) {
    LogVerification(L"VerifySignerCertificate", verifier);
    RequireSigners("VerifySignerCertificate");
    for (unsigned long i = 0; i < GetSignerInfoCount(); ++i)
        (*m_pvSigners)[i].VerifySignerCertificate(verifier, store);
}

// ---- signing ----------------------------------------------------------------------------

namespace {

// The flags of the baseline family: the CAdES attributes are always signed
// (CMS_NOATTR never reaches OpenSSL or the finishing step); where the
// caller asked for no signed attributes only the signing time is left out.
unsigned int BaselineFlags(const SignerCms& signer, bool noCerts, bool detached, bool signingTimeAlways) {
    // Asks for the flags as for a CAdES signer and then translates CMS_NOATTR. If the caller
    // wanted no signed attributes, CoSign ends up with kNoSigningTime set and CMS_NOATTR cleared,
    // whereas Sign, which passes true for `signingTimeAlways`, just loses CMS_NOATTR and keeps the
    // time.
    unsigned int flags = QELCrypt2Privat::SigningFlags(signer, noCerts, detached, true);
    if ((flags & CMS_NOATTR) && !signingTimeAlways)
        flags |= QELCrypt2Privat::kNoSigningTime;
    return flags & ~static_cast<unsigned int>(CMS_NOATTR);
}

// What goes to OpenSSL: without the family's own flag.
unsigned int OpensslFlags(unsigned int flags) {
    // The private flag shares one word with OpenSSL's flags, and OpenSSL could read that bit in
    // its own way. The finishing methods get the unmasked flags, since they have to know about the
    // signing time.
    return flags & ~QELCrypt2Privat::kNoSigningTime;
}

}  // namespace

void SignedCades2::LogBaselineSigner(const wchar_t* operation, const SignerCades& signer, cptCadesType level,
                                     const wchar_t* detached) const {
    // Leaves before the certificate texts are built, so they cost nothing while info logging is
    // off.
    if (!m_pLogger->IsInfo())
        return;
    std::wstring subject, serial, issuer;
    QELCrypt2Privat::CertificateLogTexts(signer.m_certificate, subject, serial, issuer);
    // A null `detached` leaves that field out of the log line; Sign is the one caller that passes
    // it.
    if (detached)
        m_pLogger->InfoFormat(L"%ls(Signer:%ls CertSN:%ls CertIssuer:%ls Type:%ld Detached:%ls)", operation,
                              subject.c_str(), serial.c_str(), issuer.c_str(), static_cast<long>(level), detached);
    else
        m_pLogger->InfoFormat(L"%ls(Signer:%ls CertSN:%ls CertIssuer:%ls Type:%ld)", operation, subject.c_str(),
                              serial.c_str(), issuer.c_str(), static_cast<long>(level));
}

// The level is left unnamed because it changes nothing at this step. The time-stamp that level T
// needs is added later, by UpgradeNewBaselineSigner, once there is a signature to stamp.
CMS_SignerInfo* SignedCades2::AddSignerCades(CMS_ContentInfo* cms, const SignerCades& signer, cptCadesType,
                                             unsigned int flags) {
    // The CAdES signer step with the policy added whenever it is set (at
    // every baseline level).
    return SignedCades::AddSignerCades(cms, signer, SignedCades::cadesTypeT, OpensslFlags(flags));
}

void SignedCades2::UpgradeNewBaselineSigner(cptCadesType level, const SignerCades& signer, bool last) {
    // Level B is complete with the signature itself and needs no TSP client. Above it, the new
    // signer is the first entry of a fresh message or, with `last`, the end of the list after
    // co-signing. The list must not be empty, as the count minus one would wrap; callers check
    // that beforehand.
    if (level < cadesTypeT)
        return;
    (*m_pvSigners)[last ? GetSignerInfoCount() - 1 : 0].Upgrade(level, signer.m_pTspClient, nullptr);
}

void SignedCades2::Sign(const SignerCades& signer, cptCadesType level, bool detached) {
    LogBaselineSigner(L"Sign", signer, level, detached ? L"true" : L"false");
    // Needed for a detached signature too: the content is left out of the message then, but it
    // still has to be hashed.
    if (m_aContent.IsEmpty())
        Fail(121, L"", "Sign: Signed content not set - m_aContent is empty");
    const qelssl::Owner<BIO> content(ContentBio("Sign: pBioContent=NULL"));
    // The last argument keeps the signing time among the signed attributes whatever the caller
    // chose; the other three signing methods pass false and respect that choice.
    const unsigned int flags =
        BaselineFlags(signer, signer.m_eIncludeCertificates == SignerCms::cptIncludeNone, detached, true);
    NewMessage(signer, content.get(), OpensslFlags(flags));
    // CMS_PARTIAL makes OpenSSL add the signer without signing yet, so that FinalizeSigner can
    // complete the attributes first. It is meant for this step alone, so `flags` itself stays
    // without it.
    CMS_SignerInfo* si = AddSignerCades(m_pCms, signer, level, flags | CMS_PARTIAL);
    if (!FinalizeSigner(m_pCms, si, content.get(), static_cast<long>(signer.m_tSigningTime), flags))
        SigningFailed(signer, "Sign: FinalizeSigner() failed.");
    // Brings the signer lists up to date with the CMS just signed; the count check and the upgrade
    // below read them.
    ParseCms(m_pCms);
    if (GetSignerInfoCount() == 0)
        Fail(138, L"SignedCades - no signer", "Sign: Signer is not present.");
    UpgradeNewBaselineSigner(level, signer, false);
}

void SignedCades2::SignDigest(const SignerCades& signer, cptCadesType level, const Bytes& digest) {
    LogBaselineSigner(L"SignDigest", signer, level, nullptr);
    if (digest.IsEmpty())
        Fail(102, L"SignedCades2 - hash is empty.", "SignDigest: Bad parameter - hash is empty");
    CheckDigest(signer, digest, "SignDigest");
    // Detached is fixed to true, as there is just a digest and no content to embed; for the same
    // reason NewMessage gets a null BIO.
    const unsigned int flags =
        BaselineFlags(signer, signer.m_eIncludeCertificates == SignerCms::cptIncludeNone, true, false);
    NewMessage(signer, nullptr, OpensslFlags(flags));
    CMS_SignerInfo* si = AddSignerCades(m_pCms, signer, level, flags | CMS_PARTIAL);
    if (!FinalizeDigestSigner(m_pCms, si, digest.GetData(), static_cast<unsigned int>(digest.GetSize()),
                              static_cast<long>(signer.m_tSigningTime), flags))
        SigningFailed(signer, "SignDigest: FinalizeDigestSigner() failed.");
    ParseCms(m_pCms);
    if (GetSignerInfoCount() == 0)
        Fail(138, L"SignedCades - no signer", "SignDigest: Signer is not present.");
    UpgradeNewBaselineSigner(level, signer, false);
}

void SignedCades2::CoSign(const SignerCades& signer, cptCadesType level) {
    LogBaselineSigner(L"CoSign", signer, level, nullptr);
    if (!m_pCms)
        Fail(115, L"", "CoSign: CMS not present - m_pCms is null");
    // A detached message does not carry its content, so for one that was decoded the caller has to
    // set the content before co-signing.
    if (m_aContent.IsEmpty())
        Fail(121, L"", "CoSign: Signed content not set - m_aContent is empty");
    const qelssl::Owner<BIO> content(ContentBio("CoSign: pBioContent=NULL"));
    // Detached follows the existing message, so the new signer does not change its form.
    // Certificates are kept out of the flags because AddSignerCertificates puts them in
    // separately.
    const unsigned int flags = BaselineFlags(signer, true, m_bDetached, false);
    AddSignerCertificates(m_pCms, signer);
    CMS_SignerInfo* si = AddSignerCades(m_pCms, signer, level, flags | CMS_PARTIAL);
    if (!FinalizeSigner(m_pCms, si, content.get(), static_cast<long>(signer.m_tSigningTime), flags))
        SigningFailed(signer, "CoSign: FinalizeSigner() failed.");
    ParseCms(m_pCms);
    if (GetSignerInfoCount() == 0)
        Fail(138, L"SignedCades2 - no signer", "CoSign: Signer is not present.");
    // Only the new signer is raised; those already in the message keep their level.
    UpgradeNewBaselineSigner(level, signer, true);
}

void SignedCades2::CoSignDigest(const SignerCades& signer, cptCadesType level, const Bytes& digest) {
    LogBaselineSigner(L"CoSignDigest", signer, level, nullptr);
    if (!m_pCms)
        Fail(115, L"", "CoSignDigest: CMS not present - m_pCms is null");
    if (digest.IsEmpty())
        Fail(102, L"SignedCades2 - hash is empty.", "CoSignDigest: Bad parameter - hash is empty");
    CheckDigest(signer, digest, "CoSignDigest");
    // No content is at hand here, so the signer is made as for a detached message whatever
    // m_bDetached says.
    const unsigned int flags = BaselineFlags(signer, true, true, false);
    AddSignerCertificates(m_pCms, signer);
    CMS_SignerInfo* si = AddSignerCades(m_pCms, signer, level, flags | CMS_PARTIAL);
    if (!FinalizeDigestSigner(m_pCms, si, digest.GetData(), static_cast<unsigned int>(digest.GetSize()),
                              static_cast<long>(signer.m_tSigningTime), flags))
        SigningFailed(signer, "CoSignDigest: FinalizeDigestSigner() failed.");
    // Must come before the upgrade: the new signer has no view in the list until the message is
    // parsed again.
    ParseCms(m_pCms);
    if (GetSignerInfoCount() == 0)
        Fail(138, L"SignedCades2 - no signer", "CoSign: Signer is not present.");
    UpgradeNewBaselineSigner(level, signer, true);
}

}  // namespace QELCrypt2Lib
