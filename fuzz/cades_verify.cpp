// requires: QELCrypt2
// A CAdES signature from outside decoded over fixed content (the content of
// a detached message) and verified without a certificate check at the
// detected level, over the content and over a fixed digest: signature,
// content type, signing-certificate attribute and, from level T, the
// signature time stamps through the token verifier. Every failure must be
// an exception of the library's families (the crypto library's, the
// time-stamp and OCSP libraries'), never a crash; the status bits never
// claim a certificate check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <openssl/err.h>

#include "QELCrypt2/SignedCades.h"
#include "QELCrypt2/VerifierCms.h"
#include "crypt_fuzz.h"

namespace {

using QELCrypt2Lib::SignedCades;
using QELCrypt2Lib::VerifierCades;
using Bytes = qelstd::QELArray<unsigned char>;

const char kContent[] = "Tolvane fuzzing content\n";

void ReadResults(const SignedCades& cades) {
    for (unsigned long i = 0; i < cades.GetSignerInfoCount(); ++i) {
        const SignedCades::SignerInfo& signer = *cades.GetSignerInfo(i);
        if (signer.GetVerifyStatus() & SignedCades::SignerInfo::cptVerifiedCertificate)
            std::abort();
        if (signer.GetSignaturePolicy())
            std::abort();
        const SignedCades::SignerInfo copy(signer);
        (void)copy.GetCadesType();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    crypt_fuzz::Start();
    if (size > (1 << 20))
        return 0;
    SignedCades cades;
    cades.m_aContent = Bytes(reinterpret_cast<const unsigned char*>(kContent), std::strlen(kContent));
    if (!crypt_fuzz::TryLibrary([&] { cades.Decode(data, static_cast<long>(size)); }))
        return 0;
    VerifierCades verifier;
    verifier.SetVerifyOption(VerifierCades::cptVerifyNone);
    verifier.SetVerifyTime(1767225600);       // 2026-01-01
    verifier.SetVerifySignaturePolicy(true);  // no policy given: the signers that name one fail with 153
    crypt_fuzz::TryLibrary([&] { cades.Verify(verifier, SignedCades::cadesTypeNone); });
    ReadResults(cades);
    const unsigned char digest[32] = {1, 2, 3};
    crypt_fuzz::TryLibrary(
        [&] { cades.VerifyDigest(verifier, Bytes(digest, sizeof digest), SignedCades::cadesTypeT); });
    ReadResults(cades);
    ERR_clear_error();
    return 0;
}
