// requires: qel_openssl
// ASN.1 time to seconds since 1970, as every certificate, CRL, OCSP response
// and time stamp is read: QEL_OpenSSL_ASN1_TIME2time_t against OpenSSL's
// ASN1_TIME_to_tm followed by glibc's timegm, over UTCTime and
// GeneralizedTime values from 1970 to 2049.
#include <benchmark/benchmark.h>

#include <openssl/asn1.h>

#include <ctime>
#include <random>
#include <vector>

#include "AgainstPeer.h"
#include "qel_openssl/qel_init.h"
#include "qel_openssl/qel_owners.hpp"

namespace {

constexpr int kBatch = 1024;

// 1024 times, a quarter of them UTCTime (ASN1_TIME_set picks UTCTime for
// 1950-2049, so the others are set as GeneralizedTime explicitly).
const std::vector<qelssl::Owner<ASN1_TIME>>& Times() {
    static const std::vector<qelssl::Owner<ASN1_TIME>> times = [] {
        std::vector<qelssl::Owner<ASN1_TIME>> v;
        std::mt19937_64 random(7);
        std::uniform_int_distribution<time_t> when(0, 2524607999);  // up to 2049-12-31 23:59:59
        for (int i = 0; i < kBatch; ++i) {
            const time_t t = when(random);
            v.emplace_back(i % 4 == 0 ? ASN1_TIME_set(nullptr, t) : ASN1_GENERALIZEDTIME_set(nullptr, t));
        }
        return v;
    }();
    return times;
}

void BM_TimeConversion(benchmark::State& state) {
    const auto& times = Times();
    size_t ours = 0, peer = 0;
    bench::AgainstPeer(
        state, kBatch,
        [&] {
            long t = QEL_OpenSSL_ASN1_TIME2time_t(times[ours++ % times.size()].get());
            benchmark::DoNotOptimize(t);
        },
        [&] {
            struct tm tm;
            ASN1_TIME_to_tm(times[peer++ % times.size()].get(), &tm);
            time_t t = timegm(&tm);
            benchmark::DoNotOptimize(t);
        });
}
BENCHMARK(BM_TimeConversion)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
