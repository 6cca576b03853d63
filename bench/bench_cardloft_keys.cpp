// requires: QELCardloftCore
// The card core's key material: RsaParam::FromPemPrivateKey of a 2048-bit
// key against PEM_read_bio_RSAPrivateKey of the same bytes followed by the
// BN_bn2bin extraction of the same eight parts; sc_base64_decode of 4 KiB
// against EVP_DecodeBlock.
// The peer uses the legacy RSA calls that the key material itself uses.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "AgainstPeer.h"
#include "QELCardloftCore/KeyParam.h"
#include "QELCardloftCore/sc_base64.h"
#include "qel_openssl/qel_owners.hpp"

namespace {

using namespace Cardloft::Core;

// A 2048-bit key in a PEM file of the benchmark's own under $TMPDIR.
struct KeyFile {
    std::string path;
    std::wstring wide;
    // The same PEM text in memory: the peer parses this copy, while FromPemPrivateKey is given the
    // path.
    std::string pem;
    KeyFile() {
        const char* tmp = std::getenv("TMPDIR");
        // The process id keeps the files of benchmarks running at the same time apart.
        path = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_cardloft_key_" + std::to_string(getpid()) + ".pem";
        // Widens char by char without decoding, which is right for ASCII paths.
        wide.assign(path.begin(), path.end());
        qelssl::Owner<EVP_PKEY> key(EVP_RSA_gen(2048));
        qelssl::Owner<BIO> bio(BIO_new(BIO_s_mem()));
        if (!key || !bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
            std::abort();
        // BIO_get_mem_data points into the BIO's own buffer, which goes when the constructor ends,
        // so the text is copied into pem.
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio.get(), &data);
        pem.assign(data, static_cast<size_t>(length));
        FILE* file = std::fopen(path.c_str(), "wb");
        if (!file || std::fwrite(pem.data(), 1, pem.size(), file) != pem.size())
            std::abort();
        // Closing flushes the buffered bytes, so the file is complete before the first read by
        // path.
        std::fclose(file);
    }
    ~KeyFile() { unlink(path.c_str()); }
};

void BM_FromPemPrivateKey2048(benchmark::State& state) {
    KeyFile file;
    RsaParam ours;
    // One row per key part. BN_bn2bin takes no buffer size, so a row must hold the longest part:
    // 256 bytes for the modulus of a 2048-bit key.
    unsigned char parts[8][512];
    bench::AgainstPeer(
        state, 20, [&] { benchmark::DoNotOptimize(ours.FromPemPrivateKey(file.wide.c_str(), nullptr)); },
        [&] {
            qelssl::Owner<BIO> bio(BIO_new_mem_buf(file.pem.data(), static_cast<int>(file.pem.size())));
            qelssl::Owner<RSA> rsa(PEM_read_bio_RSAPrivateKey(bio.get(), nullptr, nullptr, nullptr));
            // The get0 calls lend pointers that rsa still owns: they are not freed here and hold
            // only while rsa lives.
            const BIGNUM *n, *e, *d, *p, *q, *dmp1, *dmq1, *iqmp;
            RSA_get0_key(rsa.get(), &n, &e, &d);
            RSA_get0_factors(rsa.get(), &p, &q);
            RSA_get0_crt_params(rsa.get(), &dmp1, &dmq1, &iqmp);
            const BIGNUM* all[] = {n, e, d, p, q, dmp1, dmq1, iqmp};
            for (int i = 0; i < 8; ++i)
                benchmark::DoNotOptimize(BN_bn2bin(all[i], parts[i]));
            benchmark::ClobberMemory();
        });
}

void BM_Base64Decode4KiB(benchmark::State& state) {
    std::vector<unsigned char> data(4096);
    // The fixed seed gives the same input on each run.
    std::mt19937 random(42);
    for (auto& b : data)
        b = static_cast<unsigned char>(random());
    // 4096 bytes make 1366 groups of three, the last one padded, so 5464 characters, plus one for
    // the NUL that EVP_EncodeBlock appends. The resize to the returned length drops that extra
    // one.
    std::string text(4 * ((data.size() + 2) / 3) + 1, '\0');
    text.resize(static_cast<size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]), data.data(), static_cast<int>(data.size()))));
    // EVP_DecodeBlock writes three bytes for every four characters, padding included: 1366 * 3 =
    // 4098, two more than the data. Without the spare bytes it would write past the end.
    std::vector<unsigned char> out(data.size() + 3);
    bench::AgainstPeer(
        state, 200,
        [&] {
            // No text length is passed here, only the terminated string and the room in out.
            benchmark::DoNotOptimize(sc_base64_decode(text.c_str(), out.data(), out.size()));
            benchmark::ClobberMemory();
        },
        [&] {
            benchmark::DoNotOptimize(EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                                     static_cast<int>(text.size())));
            benchmark::ClobberMemory();
        });
}

}  // namespace

BENCHMARK(BM_FromPemPrivateKey2048)->UseManualTime();
BENCHMARK(BM_Base64Decode4KiB)->UseManualTime();
