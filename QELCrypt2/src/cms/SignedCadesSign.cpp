// The signing family of SignedCades: the steps of SignedCms's family with
// the CAdES signer (signing certificate, signature policy, MIME type as
// signed attributes), the upgrade of the new signer and the size estimate.
//
// A CAdES signer always signs its attributes: the signing-certificate
// attribute is what makes a CMS signature a CAdES-BES (ETSI TS 101 733,
// 5.7.3), and a signer whose signature covered only the content digest
// while it carried signed attributes would not verify (RFC 5652, 5.4). So
// CMS_NOATTR is never used here, whatever m_bSignedAttributes says.
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <string>

#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/CryptKey.h"
#include "QELCrypt2/CryptLogger.h"
#include "QELCrypt2/SignaturePolicy.h"
#include "QELCrypt2/SignedCades.h"
#include "cms/CadesInternal.h"
#include "qel_openssl/qel_owners.hpp"

namespace QELCrypt2Lib {

using Bytes = qelstd::QELArray<unsigned char>;

namespace {

// Room for the signature time stamp of a CAdES-T.
const unsigned int kTimeStampRoom = 4000;
// The length octets of the signed attributes, the signer info, the signer
// set, the SignedData, its explicit tag and the ContentInfo may each grow
// by one more octet with the CAdES attributes.
const unsigned int kAttributeHeaderSlack = 6;

// Takes what SigningFlags derives for the signer and clears the CMS_NOATTR bit. The cast makes the
// complement an unsigned mask, so the other bits pass through unchanged.
unsigned int CadesFlags(const SignerCms& signer, bool noCerts, bool detached, bool keyParam) {
    return QELCrypt2Privat::SigningFlags(signer, noCerts, detached, keyParam) & ~static_cast<unsigned int>(CMS_NOATTR);
}

// The attribute's DER as an OpenSSL attribute (null when the object holds
// none).
qelssl::Owner<X509_ATTRIBUTE> OpensslAttribute(const X509Attribute& attribute) {
    // The bytes must stay alive while d2i reads them, hence the named local. d2i moves p forward,
    // so it gets a copy of the pointer.
    const Bytes der = attribute.Encode();
    const unsigned char* p = der.GetData();
    // Bytes that OpenSSL cannot parse also give null, so the caller has one failure case to test.
    return qelssl::Owner<X509_ATTRIBUTE>(
        der.IsEmpty() ? nullptr : d2i_X509_ATTRIBUTE(nullptr, &p, static_cast<long>(der.GetSize())));
}

}  // namespace

// A null `detached` stands for operations that have no such choice to report (SignDigest, CoSign,
// CoSignDigest) and leaves that field out of the line.
void SignedCades::LogCadesSigner(const wchar_t* operation, const SignerCades& signer, cptCadesType type,
                                 const wchar_t* detached) const {
    // Leaves early so that the certificate texts are not built for a line that would not be
    // written.
    if (!m_pLogger->IsInfo())
        return;
    std::wstring subject, serial, issuer;
    QELCrypt2Privat::CertificateLogTexts(signer.m_certificate, subject, serial, issuer);
    if (detached)
        m_pLogger->InfoFormat(L"%ls(Signer:%ls CertSN:%ls CertIssuer:%ls Type:%ld Detached:%ls)", operation,
                              subject.c_str(), serial.c_str(), issuer.c_str(), static_cast<long>(type), detached);
    else
        m_pLogger->InfoFormat(L"%ls(Signer:%ls CertSN:%ls CertIssuer:%ls Type:%ld)", operation, subject.c_str(),
                              serial.c_str(), issuer.c_str(), static_cast<long>(type));
}

// Only EPES insists on a policy. The signing methods call this before they touch the message, so a
// missing policy fails while a held message is still unchanged; AddSignerCades then checks again
// for itself.
void SignedCades::CheckPolicy(const SignerCades& signer, cptCadesType type, const char* logLine) const {
    if (type == cadesTypeEPES && !signer.m_pSignaturePolicy)
        Fail(153, L"", logLine);
}

// ---- the signer step --------------------------------------------------------------------

CMS_SignerInfo* SignedCades::AddSignerCades(CMS_ContentInfo* cms, const SignerCades& signer, cptCadesType type,
                                            unsigned int flags) {
    // The checks come before CMS_add1_signer, so a rejected signer adds nothing to the message.
    // Fail throws, which is why the code after each check can use the pointer it tested.
    if (!cms)
        Fail(102, L"SignedCades - pCms=NULL", "AddSignerCades: Bad parameter - pCms is null");
    if (!signer.m_certificate.GetX509())
        Fail(105, L"", "AddSignerCades: Signer certificate is null.");
    // Must precede the GetPrivateKey() dereference in the CMS_add1_signer call.
    if (!signer.m_certificate.HasPrivateKey())
        Fail(106, L"", "AddSignerCades: Signer private key is not set.");
    CheckPolicy(signer, type, "AddSignerCades: Signer signature policy is null.");
    QELCrypt2Privat::CheckSignerCertificate(signer);
    const EVP_MD* md = SignerDigestOf(signer, "AddSignerCades: pDigest is null");
    // The callers pass CMS_PARTIAL, which tells OpenSSL not to finalize the signer info yet. The
    // signature has to cover the attributes added below, so they go in first and the caller
    // finalizes afterwards. The returned pointer belongs to cms and must not be freed.
    CMS_SignerInfo* si =
        CMS_add1_signer(cms, signer.m_certificate.GetX509(), signer.m_certificate.GetPrivateKey()->GetEVP_PKEY(), md,
                        flags & ~static_cast<unsigned int>(CMS_NOATTR));
    if (!si)
        FailOpenSSL(120, "AddSignerCades: CMS_add1_signer() failed.");

    // CMS_signed_add1_attr stores its own copy, so `made` can be freed when the lambda returns.
    // `what` only serves the log text.
    auto add = [&](const X509Attribute& attribute, const std::string& what) {
        const qelssl::Owner<X509_ATTRIBUTE> made = OpensslAttribute(attribute);
        if (!made)
            Fail(108, L"", ("AddSignerCades: Cannot create " + what + " attribute - GetX509Attr()=NULL").c_str());
        if (CMS_signed_add1_attr(si, made.get()) != 1)
            FailOpenSSL(108,
                        ("AddSignerCades: Cannot add " + what + " attribute - CMS_signed_add1_attr() failed.").c_str());
    };
    // The signing certificate attribute is given the same digest algorithm as the signer. It is
    // looked up by OpenSSL's short name, for example SHA256.
    const CryptHash::cptHashAlgorithm algorithm = CryptHash::GetHashAlgorithmByName(OBJ_nid2sn(EVP_MD_get_type(md)));
    add(SigningCertificateAttribute(signer.m_certificate, nullptr, algorithm), "signing certificate");
    // A policy is required for EPES but optional for the higher types: a CAdES-T signer with a
    // policy gets the attribute, one without it is signed all the same. A BES signer never gets
    // it, even when a policy is set.
    if (type != cadesTypeBES && signer.m_pSignaturePolicy)
        add(SignaturePolicyAttribute(*signer.m_pSignaturePolicy), "signature policy");
    if (!signer.m_wsMimeType.empty())
        add(MimeTypeAttribute(signer.m_wsMimeType.c_str()), "mime type");
    return si;
}

// ---- the family -------------------------------------------------------------------------

void SignedCades::UpgradeNewCadesSigner(cptCadesType type, const SignerCades& signer, bool last) {
    // BES and EPES are complete once signed; from T on the signer needs its upgrade. `last`
    // selects the entry: co-signing appends, so with three signers afterwards the new one is at
    // index 2, while a fresh message has its signer at 0. The caller must have checked that the
    // list is not empty, since the unsigned count minus one would wrap.
    if (type < cadesTypeT)
        return;
    (*m_pvSigners)[last ? GetSignerInfoCount() - 1 : 0].Upgrade(type, signer.m_pTspClient, nullptr);
}

// Starts a new message over m_aContent, adds the signer unfinished, finalizes it over the content
// and parses the result. The upgrade comes last because it works on an entry of the signer list,
// which ParseCms builds.
void SignedCades::Sign(const SignerCades& signer, cptCadesType type, bool detached) {
    LogCadesSigner(L"Sign", signer, type, detached ? L"true" : L"false");
    if (m_aContent.IsEmpty())
        Fail(121, L"", "Sign: Signed content not set - m_aContent is empty");
    CheckPolicy(signer, type, "AddSignerCades: Signer signature policy is null.");
    // Kept until the method ends, as both NewMessage and FinalizeSigner are given it.
    const qelssl::Owner<BIO> content(ContentBio("Sign: pBioContent=NULL"));
    const unsigned int flags =
        CadesFlags(signer, signer.m_eIncludeCertificates == SignerCms::cptIncludeNone, detached, true);
    NewMessage(signer, content.get(), flags);
    // CMS_PARTIAL is added for this step alone; NewMessage and FinalizeSigner get the plain flags.
    CMS_SignerInfo* si = AddSignerCades(m_pCms, signer, type, flags | CMS_PARTIAL);
    if (!FinalizeSigner(m_pCms, si, content.get(), static_cast<long>(signer.m_tSigningTime), flags))
        SigningFailed(signer, "Sign: FinalizeSigner() failed.");
    // Rebuilds the signer list and the other members from the finished message; the count below
    // reads that list.
    ParseCms(m_pCms);
    if (GetSignerInfoCount() == 0)
        Fail(138, L"SignedCades - no signer", "Sign: Signer is not present.");
    UpgradeNewCadesSigner(type, signer, false);
}

// The variant of Sign for a caller who has only the digest. m_aContent is neither needed nor read
// here, and FinalizeDigestSigner takes the given digest in place of the content.
void SignedCades::SignDigest(const SignerCades& signer, cptCadesType type, const Bytes& digest) {
    LogCadesSigner(L"SignDigest", signer, type, nullptr);
    // Runs before NewMessage, so a digest that is refused does not start a message.
    CheckDigest(signer, digest, "SignDigest");
    CheckPolicy(signer, type, "AddSignerCades: Signer signature policy is null.");
    // Detached in any case, because there is no content to embed. ParseContent accepts a message
    // without content only when it is detached.
    const unsigned int flags =
        CadesFlags(signer, signer.m_eIncludeCertificates == SignerCms::cptIncludeNone, true, true);
    NewMessage(signer, nullptr, flags);
    CMS_SignerInfo* si = AddSignerCades(m_pCms, signer, type, flags | CMS_PARTIAL);
    if (!FinalizeDigestSigner(m_pCms, si, digest.GetData(), static_cast<unsigned int>(digest.GetSize()),
                              static_cast<long>(signer.m_tSigningTime), flags))
        SigningFailed(signer, "SignDigest: FinalizeDigestSigner() failed.");
    ParseCms(m_pCms);
    if (GetSignerInfoCount() == 0)
        Fail(138, L"SignedCades - no signer", "SignDigest: Signer is not present.");
    UpgradeNewCadesSigner(type, signer, false);
}

// Adds a further signer to the held message, over the same content as the signers already there.
void SignedCades::CoSign(const SignerCades& signer, cptCadesType type) {
    LogCadesSigner(L"CoSign", signer, type, nullptr);
    if (!m_pCms)
        Fail(115, L"", "CoSign: CMS not present - m_pCms is null");
    // A detached message brings no content of its own, so it has to be set by the caller. Decode
    // keeps content that was set earlier, because it calls FreeCms(false).
    if (m_aContent.IsEmpty())
        Fail(121, L"", "CoSign: Signed content not set - m_aContent is empty");
    CheckPolicy(signer, type, "AddSignerCades: Signer signature policy is null.");
    const qelssl::Owner<BIO> content(ContentBio("CoSign: pBioContent=NULL"));
    // Certificates are switched off in the flags because AddSignerCertificates handles them
    // separately. The detached state is taken from the held message, so the new signer follows its
    // form.
    const unsigned int flags = CadesFlags(signer, true, m_bDetached, true);
    // The first change to the held message; the checks above have to stay in front of it.
    AddSignerCertificates(m_pCms, signer);
    CMS_SignerInfo* si = AddSignerCades(m_pCms, signer, type, flags | CMS_PARTIAL);
    if (!FinalizeSigner(m_pCms, si, content.get(), static_cast<long>(signer.m_tSigningTime), flags))
        SigningFailed(signer, "CoSign: FinalizeSigner() failed.");
    ParseCms(m_pCms);
    if (GetSignerInfoCount() == 0)
        Fail(138, L"SignedCades - no signer", "CoSign: Signer is not present.");
    UpgradeNewCadesSigner(type, signer, true);
}

// Co-signs from a digest, so unlike CoSign it works on a detached message whose content was never
// set.
void SignedCades::CoSignDigest(const SignerCades& signer, cptCadesType type, const Bytes& digest) {
    LogCadesSigner(L"CoSignDigest", signer, type, nullptr);
    if (!m_pCms)
        Fail(115, L"", "CoSignDigest: CMS not present - m_pCms is null");
    CheckDigest(signer, digest, "CoSignDigest");
    CheckPolicy(signer, type, "AddSignerCades: Signer signature policy is null.");
    // The detached flag is set whatever m_bDetached says, as only the digest is at hand.
    const unsigned int flags = CadesFlags(signer, true, true, true);
    AddSignerCertificates(m_pCms, signer);
    CMS_SignerInfo* si = AddSignerCades(m_pCms, signer, type, flags | CMS_PARTIAL);
    if (!FinalizeDigestSigner(m_pCms, si, digest.GetData(), static_cast<unsigned int>(digest.GetSize()),
                              static_cast<long>(signer.m_tSigningTime), flags))
        SigningFailed(signer, "CoSignDigest: FinalizeDigestSigner() failed.");
    ParseCms(m_pCms);
    if (GetSignerInfoCount() == 0)
        Fail(138, L"SignedCades - no signer", "CoSignDigest: Signer is not present.");
    UpgradeNewCadesSigner(type, signer, true);
}

// ---- the size estimate ------------------------------------------------------------------

unsigned int SignedCades::EstimateSize(const SignerCades& signer, cptCadesType type, bool detached) const {
    // The plain estimate of a signer with signed attributes (content type,
    // message digest, signing time), then the CAdES attributes that signing
    // adds (the MIME type is not counted, as the estimate of the peer
    // family does not count it).
    SignerCms plain(signer);
    // Set on a copy, since the signer is const and its own setting may be off while CAdES signing
    // adds the attributes regardless.
    plain.m_bSignedAttributes = 1;
    if (type == cadesTypeEPES && !signer.m_pSignaturePolicy) {
        if (m_pLogger->IsError())
            m_pLogger->Error(L"EstimateSize: Signer signature policy is null.");
        CryptException::Throw(153, L"");
    }
    // Zero means there is no estimate. It is passed on as zero, because adding the extras would
    // make it look like a real size.
    const unsigned int base = SignedCms::EstimateSize(plain, cptCmsTypeCms, detached);
    if (base == 0)
        return 0;
    unsigned int extra = kAttributeHeaderSlack;
    const EVP_MD* md = SignerDigestOf(signer, "EstimateSize: pDigest is null");
    const CryptHash::cptHashAlgorithm algorithm = CryptHash::GetHashAlgorithmByName(OBJ_nid2sn(EVP_MD_get_type(md)));
    // Encodes the same attribute that AddSignerCades adds, so its size is measured and not
    // guessed.
    const Bytes signingCertificate = SigningCertificateAttribute(signer.m_certificate, nullptr, algorithm).Encode();
    if (signingCertificate.IsEmpty())
        Fail(108, L"", "EstimateSize: Signing certificate attribute - GetX509Attr()=NULL");
    extra += static_cast<unsigned int>(signingCertificate.GetSize());
    // The same condition as in AddSignerCades; the two must change together or the estimate drifts
    // from what is signed.
    if (type != cadesTypeBES && signer.m_pSignaturePolicy) {
        const Bytes policy = SignaturePolicyAttribute(*signer.m_pSignaturePolicy).Encode();
        if (policy.IsEmpty())
            Fail(108, L"", "EstimateSize: Signature policy attribute - GetX509Attr()=NULL");
        extra += static_cast<unsigned int>(policy.GetSize());
    }
    // For example, a base of 2000, a 60-byte signing certificate attribute and no policy give 2000
    // + 6 + 60 = 2066 for BES and 6066 for T.
    return base + extra + (type == cadesTypeT ? kTimeStampRoom : 0);
}

}  // namespace QELCrypt2Lib
