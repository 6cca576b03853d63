// requires: qel_common qel_openssl
// Base64 of 1 MiB: our codec against OpenSSL's EVP_EncodeBlock /
// EVP_DecodeBlock (and the line-breaking EVP_Encode* for 64-character lines).
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "AgainstPeer.h"
#include "qel_common/qel_codec.h"
#include "qel_openssl/qel_owners.hpp"

namespace {

// 2^20 leaves a remainder of 1 when divided by 3, so the encoded text ends in "==" and the runs
// cover the padding path as well as whole groups.
constexpr size_t kSize = 1 << 20;

// Built once, on the first call, and shared by the encoders and Text(). The fixed seed gives the
// same bytes in every run, which keeps results comparable.
const std::vector<unsigned char>& Data() {
    static const std::vector<unsigned char> data = [] {
        std::vector<unsigned char> d(kSize);
        std::mt19937 gen(42);
        for (auto& b : d)
            b = static_cast<unsigned char>(gen());
        return d;
    }();
    return data;
}

const std::string& Text() {
    static const std::string text = [] {
        // Four characters for each started group of three bytes: 4 * 349526 = 1398104, plus one
        // for the NUL that EVP_EncodeBlock writes.
        std::string t(4 * ((kSize + 2) / 3) + 1, '\0');
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&t[0]), Data().data(), static_cast<int>(kSize));
        // The returned length leaves out the NUL, so this drops it; EVP_DecodeBlock is later given
        // text.size() and must see only Base64 characters.
        t.resize(static_cast<size_t>(n));
        return t;
    }();
    return text;
}

void BM_Base64Encode(benchmark::State& state) {
    std::vector<unsigned char> out(4 * ((kSize + 2) / 3) + 1);
    bench::AgainstPeer(
        state, 1,
        [] {
            char* text = QEL_base64_encode(Data().data(), static_cast<long>(kSize), 0, nullptr);
            benchmark::DoNotOptimize(text);
            // The codec returns a malloc'd buffer, so our side's time includes allocation and
            // release, while the peer writes into one reused buffer.
            std::free(text);
        },
        [&out] {
            int n = EVP_EncodeBlock(out.data(), Data().data(), static_cast<int>(kSize));
            benchmark::DoNotOptimize(n);
            benchmark::ClobberMemory();
        });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_Base64EncodeLines64(benchmark::State& state) {
    // Twice the input is ample: 21846 lines add as many newlines to the 1398104 characters,
    // 1419950 in all, plus a NUL.
    std::vector<unsigned char> out(kSize * 2);
    qelssl::Owner<EVP_ENCODE_CTX> owner(EVP_ENCODE_CTX_new());
    EVP_ENCODE_CTX* ctx = owner.get();
    bench::AgainstPeer(
        state, 1,
        [] {
            char* text = QEL_base64_encode(Data().data(), static_cast<long>(kSize), 64, "\n");
            benchmark::DoNotOptimize(text);
            std::free(text);
        },
        [&out, ctx] {
            int n = 0, total = 0;
            // Resets the context, which all the peer's calls share, so each encoding starts with
            // no leftover input or line position.
            EVP_EncodeInit(ctx);
            EVP_EncodeUpdate(ctx, out.data(), &n, Data().data(), static_cast<int>(kSize));
            total = n;
            // The update emits whole 48-byte lines only, 21845 of them; the last 16 bytes stay in
            // the context until this call writes them after `total`.
            EVP_EncodeFinal(ctx, out.data() + total, &n);
            benchmark::DoNotOptimize(total + n);
            benchmark::ClobberMemory();
        });
    owner.reset();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_Base64Decode(benchmark::State& state) {
    const std::string& text = Text();
    // EVP_DecodeBlock counts padding as zero bytes, so it writes 3 * 349526 = 1048578 bytes, two
    // more than kSize.
    std::vector<unsigned char> out(kSize + 3);
    bench::AgainstPeer(
        state, 1,
        [&text] {
            size_t count = 0;
            unsigned char* bytes = QEL_base64_decode(text.c_str(), &count);
            benchmark::DoNotOptimize(bytes);
            std::free(bytes);
        },
        [&text, &out] {
            int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                    static_cast<int>(text.size()));
            benchmark::DoNotOptimize(n);
            benchmark::ClobberMemory();
        });
    // Throughput is counted in decoded bytes, not in characters of text, so it compares directly
    // with the encoders' figures.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

}  // namespace

BENCHMARK(BM_Base64Encode)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Base64EncodeLines64)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Base64Decode)->UseManualTime()->Unit(benchmark::kMicrosecond);
