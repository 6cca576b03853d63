// requires: QELCrypt2 QELTsp2
// An RFC 3161 token from outside checked by the token verifier against a
// fixed digest, without a certificate check, with and without the time
// comparison: every failure must be an exception of the library's families,
// never a crash; a chain is never handed out without a certificate check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <openssl/err.h>

#include "QELCrypt2/VerifierCms.h"
#include "QELCrypt2/VerifierTimeStamp.h"
#include "QELCrypt2/X509Chain.h"
#include "QELTsp2/TspTimeStamp.h"
#include "crypt_fuzz.h"

namespace {

using Bytes = qelstd::QELArray<unsigned char>;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    crypt_fuzz::Start();
    if (size > (1 << 20))
        return 0;
    QELTsp2Lib::TspTimeStamp token;
    if (!crypt_fuzz::TryLibrary([&] { token.Decode(data, static_cast<unsigned int>(size)); }))
        return 0;
    // The SHA-256 of "Tolvane fuzzing content\n" would be as good as any:
    // what matters is that the imprint compare and the later checks run.
    const unsigned char digest[32] = {0x10, 0x20, 0x30};
    for (bool compare : {true, false}) {
        QELCrypt2Lib::VerifierCades verifier;
        verifier.SetVerifyOption(QELCrypt2Lib::VerifierCms::cptVerifyNone);
        verifier.SetVerifyTime(1767225600);  // 2026-01-01
        verifier.SetCompareTimeStampTime(compare);
        QELCrypt2Lib::VerifierTimeStamp check(&token);
        long time = 0;
        QELCrypt2Lib::X509Chain* chain = nullptr;
        crypt_fuzz::TryLibrary([&] { check.VerifyDigest(Bytes(digest, sizeof digest), verifier, &time, &chain); });
        if (chain)
            std::abort();
        crypt_fuzz::TryLibrary(
            [&] { check.Verify(Bytes(data, size > 64 ? 64 : size), verifier, static_cast<long*>(nullptr), nullptr); });
    }
    ERR_clear_error();
    return 0;
}
