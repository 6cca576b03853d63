// requires: QELCrypt2
// SignedCms::Decode of outside bytes with every accessor of the container
// and of each signer view read afterwards, then the message encoded again
// and decoded once more. Every failure must be a CryptException (an
// OCSP response that does not decode is only logged; a signature time stamp
// whose token does not decode is kept as stored and raises its failure only
// when checked), never a crash; what decodes must encode, its encoding must
// decode to the same signers and encode to the same bytes (a decoded signer's
// signed attributes are written as stored, from DER or BER input), and each
// kept time stamp must stand in it as stored.
// dictionary: cms_attributes
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <openssl/err.h>

#include "QELCrypt2/SignedCms.h"
#include "QELTsp2/TspException.h"
#include "crypt_fuzz.h"

namespace {

using crypt_fuzz::Try;
using QELCrypt2Lib::SignedCms;

void ReadSigner(const SignedCms::SignerInfo& signer) {
    (void)signer.GetVersion();
    (void)signer.GetCmsType();
    (void)signer.GetContentType();
    (void)signer.GetSigningTime();
    (void)signer.GetHashAlgorithmName();
    (void)signer.GetSignatureAlgorithmName();
    (void)signer.GetHashAlgorithmOID();
    (void)signer.GetSignatureAlgorithmOID();
    (void)signer.GetSignatureValueSHA1HashHex();
    (void)signer.GetCertificate().GetSubjectStringX500(0x1010008);
    for (const auto& timeStamp : signer.GetSignatureTimeStamps())
        (void)timeStamp.m_TimeStamp.GetTime();
    Try([&] { (void)signer.HasSignedAttributes(); });
    Try([&] { (void)signer.GetSignedAttrCount("1.2.840.113549.1.9.3"); });
    Try([&] { (void)signer.GetUnsignedAttrCount("1.2.840.113549.1.9.16.2.14"); });
    Try([&] { (void)signer.HasSignedAttribute("1.2.840.113549.1.9.4"); });
    Try([&] { (void)signer.GetContentTypeAttr(); });
    Try([&] { (void)signer.GetSigningTimeAttr(); });
    Try([&] { (void)signer.ComputeSignatureHash(signer.GetSigner(), QELCrypt2Lib::CryptHash::cptHashSHA256); });
    const SignedCms::SignerInfo copy(signer);
    if (!(copy == signer))
        std::abort();
}

void ReadContainer(SignedCms& cms) {
    (void)cms.GetVersion();
    (void)cms.IsDetached();
    (void)cms.GetContentType();
    for (const auto& certificate : cms.GetCertificates())
        (void)certificate.GetSHA1HashHex();
    for (const auto& crl : cms.GetCrls())
        (void)crl.Export();
    for (const auto& response : cms.GetOcspResponses())
        (void)response.Encode();
    (void)cms.GetAttributeCertificates();
    for (unsigned long i = 0; i < cms.GetSignerInfoCount(); ++i)
        ReadSigner(*cms.GetSignerInfo(i));
    if (cms.GetSignerInfo(cms.GetSignerInfoCount()))
        std::abort();
    Try([&] { cms.Upgrade(SignedCms::cptCmsTypeCms, nullptr); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    crypt_fuzz::Start();
    if (size > (1 << 20))
        return 0;
    SignedCms cms;
    bool decoded = false;
    try {
        Try([&] {
            cms.Decode(data, static_cast<long>(size));
            decoded = true;
        });
    } catch (const QELTsp2Lib::TspException&) {
    }
    Try([&] { ReadContainer(cms); });
    if (decoded) {
        const qelstd::QELArray<unsigned char> again = cms.Encode();
        if (again.IsEmpty())
            std::abort();
        for (unsigned long i = 0; i < cms.GetSignerInfoCount(); ++i)
            for (const auto& timeStamp : cms.GetSignerInfo(i)->GetSignatureTimeStamps())
                crypt_fuzz::CheckKept(timeStamp, again);
        SignedCms second;
        second.m_aContent = cms.m_aContent;
        second.Decode(again);
        // A decoded signer's signed attributes are written as stored, from
        // DER or BER input: the second encoding gives the same bytes.
        if (second.GetSignerInfoCount() != cms.GetSignerInfoCount() ||
            second.GetCertificates().GetSize() != cms.GetCertificates().GetSize() ||
            second.GetCrls().GetSize() != cms.GetCrls().GetSize() || second.Encode() != again)
            std::abort();
        Try([&] { cms.SetDetached(!cms.IsDetached()); });
    }
    ERR_clear_error();
    return 0;
}
