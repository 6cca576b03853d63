// requires: QELCrypt2
// Decoding a signature-policy document into the model against decoding it
// into OpenSSL structures alone: SignaturePolicy from the DER of the full
// document (trust-point certificates, every optional field; the seed of the
// policy fuzz target, made with python3-asn1crypto) against
// d2i_ESI_SIGNATURE_POLICY and ESI_SIGNATURE_POLICY_free.
// Goal: at most 2 times the peer (the model copies everything it reads).
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "AgainstPeer.h"
#include "QELCrypt2/QELCrypt2.h"
#include "QELCrypt2/SignaturePolicy.h"
#include "qel_openssl/esi_sigpolicy.h"
#include "qel_openssl/qel_owners.hpp"

namespace {

using Bytes = qelstd::QELArray<unsigned char>;

const Bytes& FullDocument() {
    static const Bytes der = [] {
        QELCrypt2_Initialize(0);
        std::ifstream file(std::string(TOLVANE_SOURCE_DIR) + "/fuzz/corpus/crypt_signature_policy/full.der",
                           std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (bytes.empty())
            throw std::runtime_error("the full policy document cannot be read");
        return Bytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    }();
    return der;
}

void BM_SignaturePolicyDecode(benchmark::State& state) {
    const Bytes& der = FullDocument();
    bench::AgainstPeer(
        state, 50,
        [&] {
            QELCrypt2Lib::SignaturePolicy policy(der);
            benchmark::DoNotOptimize(policy.GetOID());
        },
        [&] {
            const unsigned char* p = der.GetData();
            qelssl::Owner<ESI_SIGNATURE_POLICY> decoded(
                d2i_ESI_SIGNATURE_POLICY(nullptr, &p, static_cast<long>(der.size())));
            benchmark::DoNotOptimize(decoded.get());
        });
}
BENCHMARK(BM_SignaturePolicyDecode)->UseManualTime();

}  // namespace
