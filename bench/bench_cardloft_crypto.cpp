// requires: QELCardloftCore
// The card core's hash and symmetric-key objects against the OpenSSL calls
// that do the same work: HashSha256 over 1 MiB against SHA256(), and
// TripleDesKey::Encrypt of 64 KiB in CBC against the EVP des-ede3-cbc
// cipher (padding off on both sides: whole blocks, no last part).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <vector>

#include "AgainstPeer.h"
#include "QELCardloftCore/Hash.h"
#include "QELCardloftCore/SymKeys.h"
#include "qel_openssl/qel_owners.hpp"

namespace {

// Byte i is (i * 131 + 7) mod 256, so the bytes run 7, 138, 13 (269 - 256) and so on. As 131 is
// odd, all 256 values occur before the pattern repeats. The same size gives the same bytes on each
// run.
std::vector<unsigned char> Filler(size_t size) {
    std::vector<unsigned char> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<unsigned char>(i * 131 + 7);
    return bytes;
}

void BM_HashSha256Of1MiB(benchmark::State& state) {
    const std::vector<unsigned char> data = Filler(1 << 20);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    bench::AgainstPeer(
        state, 4,
        [&] {
            // Built anew in each pass, so setting up and destroying the object is part of the
            // measured time.
            Cardloft::Core::HashSha256 hash(data.data(), static_cast<unsigned int>(data.size()));
            benchmark::DoNotOptimize(hash.GetHash());
        },
        [&] {
            SHA256(data.data(), data.size(), digest);
            benchmark::DoNotOptimize(digest);
        });
}
BENCHMARK(BM_HashSha256Of1MiB)->UseManualTime();

void BM_TripleDesCbcEncryptOf64KiB(benchmark::State& state) {
    const std::vector<unsigned char> key = Filler(24);
    const std::vector<unsigned char> plain = Filler(64 << 10);
    // Both sides write into this buffer. Without padding the output is as long as the input, 65536
    // bytes or 8192 blocks of 8; the extra 8 bytes are spare.
    std::vector<unsigned char> out(plain.size() + 8);
    const unsigned char zeroIv[8] = {};
    Cardloft::Core::TripleDesKey ours(key.data(), 24);
    qelssl::Owner<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        std::abort();
    bench::AgainstPeer(
        state, 8,
        [&] {
            // Set in each pass so that every message starts from the zero IV, as the peer's does
            // through its init call.
            ours.SetIV(zeroIv);
            unsigned int size = static_cast<unsigned int>(out.size());
            if (!ours.Encrypt(plain.data(), static_cast<unsigned int>(plain.size()), out.data(), &size, false))
                std::abort();
            benchmark::DoNotOptimize(out.data());
        },
        [&] {
            int size = 0;
            // The context is reused, but key and IV are given again in each pass. Whole blocks
            // with padding off leave nothing buffered, so no final call is needed.
            if (EVP_EncryptInit_ex(ctx.get(), EVP_des_ede3_cbc(), nullptr, key.data(), zeroIv) != 1 ||
                EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
                EVP_EncryptUpdate(ctx.get(), out.data(), &size, plain.data(), static_cast<int>(plain.size())) != 1)
                std::abort();
            benchmark::DoNotOptimize(out.data());
        });
}
BENCHMARK(BM_TripleDesCbcEncryptOf64KiB)->UseManualTime();

}  // namespace
