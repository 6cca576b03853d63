// requires: QELCrypt2
// SignedCades2::SignerInfo::VerifyDigest at LTA with a store over outside
// signatures, verify option 0 (no chain): the signature checks, every
// archive time stamp v3 with its token's hash index and imprint, the
// signature time stamps with the proof-of-existence store, then the
// lookups from the index hashes. Failures only as the library's exceptions
// (a failed archive token stays in its record), never a crash; the records
// must match the archive list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <openssl/err.h>

#include "QELCrypt2/SignedCades2.h"
#include "QELCrypt2/ValidationDataStore.h"
#include "QELCrypt2/VerifierCms.h"
#include "crypt_fuzz.h"

namespace {

using QELCrypt2Lib::CryptHash;
using QELCrypt2Lib::SignedCades2;
using Bytes = qelstd::QELArray<unsigned char>;

void CheckRecords(const SignedCades2::SignerInfo& signer) {
    const auto* records = signer.GetArchiveTimeStampsV3Data();
    if (records && records->GetSize() != signer.GetArchiveTimeStampsV3().GetSize())
        std::abort();
    if ((signer.GetVerifyStatus() & ~0x3Fu) != 0 || (signer.GetVerifyStatus() & 0x02u) != 0)
        std::abort();
}

void Lookups(const SignedCades2::SignerInfo& signer) {
    crypt_fuzz::TryLibrary([&] {
        const Bytes hash = signer.GetSignatureValueSHA1Hash();
        (void)signer.FindUnsignedAttribute(hash, CryptHash::cptHashSHA256);
        (void)signer.FindCertificate(hash, CryptHash::cptHashSHA256);
        (void)signer.FindCrl(hash, CryptHash::cptHashSHA256);
        (void)signer.FindOcspResponse(hash, CryptHash::cptHashSHA256);
        (void)signer.FindSignatureTimeStamp(hash, CryptHash::cptHashSHA256);
        (void)signer.FindArchiveTimeStampV3(hash, CryptHash::cptHashSHA256);
    });
    crypt_fuzz::TryLibrary([&] { (void)signer.ParseATSHashIndexV3(signer.GetATSHashIndexV3()); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    crypt_fuzz::Start();
    if (size > (1 << 20))
        return 0;
    SignedCades2 baseline;
    bool decoded = false;
    crypt_fuzz::TryLibrary([&] {
        baseline.Decode(data, static_cast<long>(size));
        decoded = true;
    });
    if (!decoded) {
        ERR_clear_error();
        return 0;
    }
    QELCrypt2Lib::VerifierCades verifier;
    verifier.SetVerifyOption(QELCrypt2Lib::VerifierCms::cptVerifyNone);
    QELCrypt2Lib::ValidationDataStore store;
    // A detached signature gets a fixed digest; an attached one its content.
    const unsigned char fixed[32] = {1, 2, 3};
    for (unsigned long i = 0; i < baseline.GetSignerInfoCount(); ++i) {
        SignedCades2::SignerInfo& signer = *baseline.GetSignerInfo(i);
        crypt_fuzz::TryLibrary(
            [&] { signer.VerifyDigest(Bytes(fixed, sizeof fixed), verifier, &store, SignedCades2::cadesTypeLTA); });
        CheckRecords(signer);
        crypt_fuzz::TryLibrary([&] { signer.Verify(verifier, &store, SignedCades2::cadesTypeLTA); });
        CheckRecords(signer);
        Lookups(signer);
    }
    ERR_clear_error();
    return 0;
}
