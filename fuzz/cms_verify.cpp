// requires: QELCrypt2
// A SignedData from outside decoded over fixed content (the content of a
// detached message) and verified without a certificate check, over the
// content and over a fixed digest, with signature time stamps when the
// signer has any. Every failure must be an exception of the library's
// families (the crypto library's, the time-stamp and OCSP libraries'),
// never a crash; the status bits never claim a certificate check and the
// records hold no chain.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <openssl/cms.h>
#include <openssl/err.h>

#include "QELCrypt2/SignedCms.h"
#include "QELCrypt2/VerifierCms.h"
#include "QELOcsp2/OcspException.h"
#include "QELTsp2/TspException.h"
#include "crypt_fuzz.h"

namespace {

using QELCrypt2Lib::SignedCms;
using QELCrypt2Lib::VerifierCms;
using Bytes = qelstd::QELArray<unsigned char>;

const char kContent[] = "Tolvane fuzzing content\n";

// Runs `f`; an exception of the library's families ends it quietly,
// anything else aborts.
template <class F>
void Checked(F f) {
    try {
        f();
    } catch (const QELCrypt2Lib::CryptException&) {
    } catch (const QELTsp2Lib::TspException&) {
    } catch (const QELOcsp2Lib::OcspException&) {
    }
}

void ReadRecords(const SignedCms::SignerInfo& signer) {
    if (signer.GetVerifyStatus() & SignedCms::SignerInfo::cptVerifiedCertificate)
        std::abort();
    if (const QELCrypt2Lib::VerificationData* record = signer.GetVerificationData())
        if (record->chain)
            std::abort();
    if (const QELCrypt2Lib::TimeStampVerificationData* record = signer.GetTimeStampVerificationData()) {
        const QELCrypt2Lib::TimeStampVerificationData copy(*record);
        (void)copy.timestamp;
    }
    const SignedCms::SignerInfo copy(signer);
    (void)copy.GetSignatureTimeStamps().GetSize();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    crypt_fuzz::Start();
    if (size > (1 << 20))
        return 0;
    SignedCms cms;
    cms.m_aContent = Bytes(reinterpret_cast<const unsigned char*>(kContent), std::strlen(kContent));
    bool decoded = false;
    Checked([&] {
        cms.Decode(data, static_cast<long>(size));
        decoded = true;
    });
    if (!decoded)
        return 0;
    VerifierCms verifier;
    verifier.SetVerifyOption(VerifierCms::cptVerifyNone);
    verifier.SetVerifyTime(1767225600);  // 2026-01-01
    Checked([&] { cms.Verify(verifier, static_cast<SignedCms::cptCmsType>(0)); });
    for (unsigned long i = 0; i < cms.GetSignerInfoCount(); ++i)
        ReadRecords(*cms.GetSignerInfo(i));
    const unsigned char digest[32] = {1, 2, 3};
    Checked([&] { cms.VerifyDigest(verifier, Bytes(digest, sizeof digest), SignedCms::cptCmsTypeCms); });
    for (unsigned long i = 0; i < cms.GetSignerInfoCount(); ++i)
        ReadRecords(*cms.GetSignerInfo(i));
    ERR_clear_error();
    return 0;
}
