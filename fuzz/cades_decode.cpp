// requires: QELCrypt2
// SignedCades::Decode of outside bytes with every CAdES attribute parsed
// (signing certificate, policy, MIME type, content hints, references,
// values, archive time stamps v2), every getter and the level read, the
// archive-v2 imprint computed, the upgrades above T tried without chain
// policy (each time-stamp token decoded as a signature), then the message
// encoded, decoded again and encoded once more. Every failure must be a
// CryptException (an OCSP response inside revocation values may fail as the
// OCSP library's, a time-stamp token as the time-stamp library's), never a
// crash; what decodes must encode, the second decode must find the same
// signers at the same levels, and the encoding must be stable. A time stamp,
// content hint or policy attribute whose value does not decode is kept as
// stored: it must stand in the encoding and raise its failure only when
// read.
// dictionary: cms_attributes
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <openssl/err.h>

#include "QELCrypt2/SignedCades.h"
#include "QELOcsp2/OcspException.h"
#include "QELTsp2/TspException.h"
#include "crypt_fuzz.h"

namespace {

using crypt_fuzz::Try;
using QELCrypt2Lib::SignedCades;

// Runs `f`; the exceptions outside data may cause end it quietly.
template <class F>
void TryParse(F f) {
    try {
        f();
    } catch (const QELCrypt2Lib::CryptException&) {
    } catch (const QELOcsp2Lib::OcspException&) {
    } catch (const QELTsp2Lib::TspException&) {
    }
}

void ReadSigner(SignedCades::SignerInfo& signer) {
    const qelstd::QELArray<unsigned char> message = signer.GetSignedCades()->Encode();
    (void)signer.GetCadesType();
    (void)signer.GetCadesLevels();
    TryParse([&] { (void)signer.FindMimeTypeString(); });
    crypt_fuzz::CheckKept(signer.GetSignaturePolicyAttribute(), message);
    TryParse([&] { (void)signer.GetSignaturePolicyAttribute().GetSigPolicyId(); });
    crypt_fuzz::CheckKept(signer.GetSigningCertificate(), message);
    crypt_fuzz::CheckKept(signer.GetMimeType(), message);
    crypt_fuzz::CheckKept(signer.GetCertificateRefs(), message);
    crypt_fuzz::CheckKept(signer.GetRevocationRefs(), message);
    crypt_fuzz::CheckKept(signer.GetCertificateValues(), message);
    crypt_fuzz::CheckKept(signer.GetRevocationValues(), message);
    TryParse([&] { (void)signer.GetCertificateRefs().GetCertificateIdentifiers(); });
    TryParse([&] { (void)signer.GetRevocationRefs().GetCrlIdentifiers(); });
    TryParse([&] { (void)signer.GetCertificateValues().GetCertificates(); });
    TryParse([&] { (void)signer.GetRevocationValues().GetCrls(); });
    for (const auto& hint : signer.GetContentHints()) {
        crypt_fuzz::CheckKept(hint, message);
        TryParse([&] { (void)hint.GetMimeType(); });
    }
    for (const auto& stamp : signer.GetSignatureTimeStamps())
        crypt_fuzz::CheckKept(stamp, message);
    for (const auto& token : signer.GetArchiveTimeStampsV2()) {
        crypt_fuzz::CheckKept(token, message);
        if (!token.IsMalformed() && (token.GetValue().IsEmpty() || token.m_TimeStamp.Encode(false).IsEmpty()))
            std::abort();
    }
    TryParse([&] { (void)signer.ParseSigningCertificate(signer.GetSigningCertAttr()); });
    TryParse([&] { (void)signer.ParseSignaturePolicy(signer.GetSignaturePolicyAttr()); });
    TryParse([&] { (void)signer.ParseMimeType(signer.GetMimeTypeAttr()); });
    TryParse([&] { (void)signer.ParseCertificateRefs(signer.GetCertificateRefsAttr()); });
    TryParse([&] { (void)signer.ParseRevocationRefs(signer.GetRevocationRefsAttr()); });
    TryParse([&] { (void)signer.ParseCertificateValues(signer.GetCertificateValuesAttr()); });
    TryParse([&] { (void)signer.ParseRevocationValues(signer.GetRevocationValuesAttr()); });
    Try([&] {
        (void)signer.ComputeArchiveV2Hash(signer.GetSignedCades()->GetCms(), signer.GetSigner(),
                                          QELCrypt2Lib::CryptHash::cptHashSHA256);
    });
    const SignedCades::SignerInfo copy(signer);
    if (!copy.Equals(signer) || copy.GetCadesType() != signer.GetCadesType() ||
        copy.GetCadesLevels() != signer.GetCadesLevels())
        std::abort();
    // A signer read again keeps one entry per content-hints attribute.
    const size_t hints = signer.GetContentHints().GetSize();
    TryParse([&] { signer.ParseSignerInfo(signer.GetSigner(), nullptr); });
    if (signer.GetContentHints().GetSize() != hints)
        std::abort();
    // Up to BES nothing is added; a signer at T or above is not stamped again.
    Try([&] { signer.Upgrade(SignedCades::cadesTypeEPES, nullptr, nullptr); });
    Try([&] { signer.Upgrade(SignedCades::cadesTypeT, nullptr, nullptr); });
    // Above T each time-stamp token is read as a CAdES signature of its own
    // (its TSA certificate, its signer and values) before the missing chain
    // policy or client ends the step; nothing is added.
    const qelstd::QELArray<unsigned char> before = signer.GetSignedCades()->Encode();
    for (SignedCades::cptCadesType type : {SignedCades::cadesTypeC, SignedCades::cadesTypeXL, SignedCades::cadesTypeA})
        TryParse([&] { signer.Upgrade(type, nullptr, nullptr); });
    if (signer.GetSignedCades()->Encode() != before)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    crypt_fuzz::Start();
    if (size > (1 << 20))
        return 0;
    SignedCades cades;
    bool decoded = false;
    TryParse([&] {
        cades.Decode(data, static_cast<long>(size));
        decoded = true;
    });
    if (!decoded) {
        if (cades.GetSignerInfoCount() != 0 || !cades.Encode().IsEmpty())
            std::abort();
        ERR_clear_error();
        return 0;
    }
    const qelstd::QELArray<unsigned char> first = cades.Encode();
    if (first.IsEmpty())
        std::abort();
    for (unsigned long i = 0; i < cades.GetSignerInfoCount(); ++i)
        ReadSigner(*cades.GetSignerInfo(i));
    if (cades.GetSignerInfo(cades.GetSignerInfoCount()))
        std::abort();

    SignedCades second;
    second.m_aContent = cades.m_aContent;
    second.Decode(first);
    if (second.GetSignerInfoCount() != cades.GetSignerInfoCount())
        std::abort();
    SignedCades fresh;
    fresh.m_aContent = cades.m_aContent;
    fresh.Decode(data, static_cast<long>(size));
    for (unsigned long i = 0; i < fresh.GetSignerInfoCount(); ++i)
        if (second.GetSignerInfo(i)->GetCadesType() != fresh.GetSignerInfo(i)->GetCadesType())
            std::abort();
    if (second.Encode() != first)
        std::abort();
    ERR_clear_error();
    return 0;
}
