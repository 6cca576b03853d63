// The stored SignedData layout, and what the signing families take from
// other parts of the crypto library: the signer's chain from the chain
// building, the signer certificate of a CMS signer and its log texts.
#include <openssl/cms.h>

#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/SignedCms.h"
#include "QELCrypt2/Utils.h"
#include "QELCrypt2/X509Chain.h"
#include "QELCrypt2/X509ChainPolicy.h"
#include "cms/CmsInternal.h"

namespace QELCrypt2Privat {

// Reads the outer shape of a stored SignedData and supplies what signing and logging need to know
// about a signer's certificate. The layout reader goes down level by level, from ContentInfo
// through the [0] wrapper to the SignedData fields, and gives false at the first tag that does not
// fit; the layout may then be partly filled and must not be used. The other functions are
// independent of it: they find a signer's certificate, turn its names and serial into text, and
// build its chain.
bool ReadSignedDataLayout(const DerWalker& der, SignedDataLayout& layout) {
    std::vector<DerElement> top;
    if (!der.Root(layout.contentInfo) || layout.contentInfo.tag != 0x30 || !der.Children(layout.contentInfo, top) ||
        top.size() != 2 || top[0].tag != 0x06 || top[1].tag != 0xA0)
        return false;
    layout.explicitContent = top[1];
    std::vector<DerElement> inner;
    if (!der.Children(layout.explicitContent, inner) || inner.size() != 1 || inner[0].tag != 0x30)
        return false;
    layout.signedData = inner[0];
    // version, digestAlgorithms, encapContentInfo, [0] certificates, [1]
    // crls, signerInfos
    std::vector<DerElement> fields;
    // Four fields are the minimum: version (INTEGER), digestAlgorithms (SET), encapContentInfo
    // (SEQUENCE) and signerInfos (SET), which must be last.
    if (!der.Children(layout.signedData, fields) || fields.size() < 4 || fields[0].tag != 0x02 ||
        fields[1].tag != 0x31 || fields[2].tag != 0x30 || fields.back().tag != 0x31)
        return false;
    layout.version = fields[0];
    // Cleared because the loop below uses them to detect repeats, and a reused layout could still
    // hold old values.
    layout.certificates.reset();
    layout.crls.reset();
    // Visits only what lies between the third and the last field. With five fields only index 3 is
    // read; [1] before [0], a repeated field or any other tag is refused.
    for (size_t i = 3; i + 1 < fields.size(); ++i) {
        if (fields[i].tag == 0xA0 && !layout.certificates && !layout.crls)
            layout.certificates = fields[i];
        else if (fields[i].tag == 0xA1 && !layout.crls)
            layout.crls = fields[i];
        else
            return false;
    }
    layout.signerInfos = fields.back();
    return der.Children(layout.signerInfos, layout.signers);
}

X509* SignerCertificateOf(CMS_SignerInfo* signer, const stack_st_X509* certificates) {
    X509* match = nullptr;
    // Borrows the certificate recorded in the signer info, if there is one, which makes the loop
    // below end at once. The result is borrowed either way, so callers must not free it.
    CMS_SignerInfo_get0_algs(signer, nullptr, &match, nullptr, nullptr);
    for (int c = 0; !match && certificates && c < sk_X509_num(certificates); ++c) {
        X509* candidate = sk_X509_value(certificates, c);
        if (!candidate)
            QELCrypt2Lib::CryptException::Throw(101, L"");
        if (QELCrypt2Lib::SignedCms::CompareSignerCertificate(signer, candidate) == 0)
            match = candidate;
    }
    return match;
}

void CertificateLogTexts(const QELCrypt2Lib::X509Certificate& certificate, std::wstring& subject, std::wstring& serial,
                         std::wstring& issuer) {
    const int nameFlags = 0x1010008;
    subject.clear();
    serial.clear();
    issuer.clear();
    if (!certificate.GetX509())
        return;
    subject = certificate.GetSubjectStringX500(nameFlags);
    issuer = certificate.GetIssuerStringX500(nameFlags);
    // Only the serial is guarded: a CryptException there leaves it empty and keeps the names,
    // while one from the name calls above passes through.
    try {
        serial = QELCrypt2Lib::Utils::MultiByte2WideChar(certificate.GetSerialNumberStringDec(), "UTF-8");
    } catch (const QELCrypt2Lib::CryptException&) {
    }
}

std::wstring Widen(const char* text) {
    std::wstring wide;
    // The step through unsigned char keeps bytes above 0x7F positive: 0xE9 becomes 233 even where
    // char is signed.
    for (const char* p = text ? text : ""; *p; ++p)
        wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*p)));
    return wide;
}

std::vector<QELCrypt2Lib::X509Certificate> BuildSignerChain(const QELCrypt2Lib::SignerCms& signer) {
    using QELCrypt2Lib::X509ChainPolicy;
    // Only the path is wanted here: revocation is the verifier's business,
    // and a signer whose CRL cannot be fetched can still sign.
    X509ChainPolicy policy;
    policy.SetRevocationOption(X509ChainPolicy::revCheckNone);
    policy.SetTrustStore(signer.GetTrustStore());
    if (signer.GetExtraStore())
        policy.SetExtraStore(signer.GetExtraStore());
    // The chain is given a pointer to the policy, which is declared first and so outlives it.
    QELCrypt2Lib::X509Chain chain(&policy);
    const long now = 0;
    chain.Build(&signer.m_certificate, now);
    std::vector<QELCrypt2Lib::X509Certificate> certificates;
    // The chain is local, so the result holds copies with their own reference to each certificate.
    for (const QELCrypt2Lib::X509ChainElement& element : chain.GetElements())
        certificates.push_back(element.GetCertificate().CopyWithUpRef());
    return certificates;
}

}  // namespace QELCrypt2Privat
