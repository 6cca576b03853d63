// requires: QELCrypt2
// The crypto library's certificate stores at 1,000, 10,000 and (where the
// peer allows) 100,000 certificates: filling a proof-of-existence store, looking a certificate up
// in it, and looking a certificate up by subject in a memory store. The
// certificates are copies of the bench PKI's end-entity certificate under
// other names and serial numbers (see bench::Variants).
#include <benchmark/benchmark.h>

#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "AgainstPeer.h"
#include "BenchPki.h"
#include "QELCrypt2/QELCrypt2.h"
#include "QELCrypt2/ValidationDataStore.h"
#include "QELCrypt2/X509Certificate.h"
#include "QELCrypt2/X509Name.h"
#include "QELCrypt2/X509Store.h"
#include "qel_openssl/qel_owners.hpp"

namespace {

using QELCrypt2Lib::ValidationDataStore;
using QELCrypt2Lib::X509Certificate;

void Require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "store benchmark: %s failed\n", what);
        std::abort();
    }
}

// 64 positions spread evenly over a store of `count`, the k-th (modulo 64).
constexpr size_t kSpread = 64;
size_t Spread(size_t k, size_t count) {
    return ((k % kSpread) * count / kSpread + count / (2 * kSpread)) % count;
}

// The `count` certificates of a size, parsed once per process.
struct Population {
    std::vector<qelssl::Owner<X509>> x509;
    std::vector<X509Certificate> certs;
};

const Population& PopulationOf(int count) {
    static std::map<int, std::unique_ptr<Population>> made;
    std::unique_ptr<Population>& slot = made[count];
    if (!slot) {
        Require(QELCrypt2_Initialize(0), "QELCrypt2_Initialize");
        slot.reset(new Population());
        slot->x509 = bench::Variants(bench::ThePki().endEntity.cert.get(), "Bench Store", count);
        slot->certs.reserve(slot->x509.size());
        for (const qelssl::Owner<X509>& x : slot->x509)
            slot->certs.emplace_back(x.get(), QELCrypt2Lib::cptPointerUpRef);
    }
    return *slot;
}

// What the peer keeps per certificate: OpenSSL's SHA-1 fingerprint of the
// encoding (the key X509_cmp compares first), the certificate by reference
// and its proof-of-existence time.
using Fingerprint = std::array<unsigned char, SHA_DIGEST_LENGTH>;
struct FingerprintHash {
    size_t operator()(const Fingerprint& f) const {
        size_t h;
        std::memcpy(&h, f.data(), sizeof h);
        return h;
    }
};
struct PeerEntry {
    qelssl::Owner<X509> cert;
    long poe;
};
using PeerStore = std::unordered_multimap<Fingerprint, PeerEntry, FingerprintHash>;

Fingerprint FingerprintOf(X509* cert) {
    X509_get_extension_flags(cert);  // caches the fingerprint
    Fingerprint f{};
    unsigned int length = 0;
    Require(X509_digest(cert, EVP_sha1(), f.data(), &length) == 1, "X509_digest");
    return f;
}

// The peer's answer to "is an equal certificate stored?": its entry or null.
PeerEntry* PeerFind(PeerStore& store, X509* cert) {
    const auto range = store.equal_range(FingerprintOf(cert));
    for (auto it = range.first; it != range.second; ++it) {
        if (X509_cmp(it->second.cert.get(), cert) == 0)
            return &it->second;
    }
    return nullptr;
}

void PeerAdd(PeerStore& store, X509* cert, long poe) {
    if (PeerEntry* found = PeerFind(store, cert)) {
        if (poe != 0 && (found->poe == 0 || poe < found->poe))
            found->poe = poe;
        return;
    }
    X509_up_ref(cert);
    store.emplace(FingerprintOf(cert), PeerEntry{qelssl::Owner<X509>(cert), poe});
}

// Filling a proof-of-existence store with N different certificates (the
// argument), each with its own time; the store is made empty before and
// destroyed after each fill. Ours: ValidationDataStore::AddCertificate for
// each, which looks for an equal certificate (X509_cmp's equality) and
// appends a copy sharing the OpenSSL certificate. The peer: the same work on
// a hash table keyed by OpenSSL's SHA-1 fingerprint, equality confirmed with
// X509_cmp, the certificate kept by reference. The goals: 100,000
// certificates in under 2 s, at most 12 times the time for 10 times as many.
void BM_PoeStoreAddCertificates(benchmark::State& state) {
    const Population& population = PopulationOf(static_cast<int>(state.range(0)));
    auto ours = [&] {
        ValidationDataStore store;
        long poe = 1000;
        for (const X509Certificate& cert : population.certs)
            store.AddCertificate(&cert, poe++);
        benchmark::DoNotOptimize(store.GetCertificates().GetSize());
    };
    auto peer = [&] {
        PeerStore store;
        long poe = 1000;
        for (const qelssl::Owner<X509>& cert : population.x509)
            PeerAdd(store, cert.get(), poe++);
        benchmark::DoNotOptimize(store.size());
    };
    {
        ValidationDataStore store;
        for (const X509Certificate& cert : population.certs)
            store.AddCertificate(&cert, 1000);
        PeerStore peerStore;
        for (const qelssl::Owner<X509>& cert : population.x509)
            PeerAdd(peerStore, cert.get(), 1000);
        // Every certificate is a new one to both.
        Require(
            store.GetCertificates().GetSize() == population.certs.size() && peerStore.size() == population.certs.size(),
            "different certificates");
    }
    bench::AgainstPeer(state, 1, ours, peer);
    state.counters["per_cert_ns"] = state.counters["ours_ns"] / static_cast<double>(population.certs.size());
}
BENCHMARK(BM_PoeStoreAddCertificates)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The proof-of-existence time of a stored certificate, in a store of N (the
// argument) different certificates, asked for the certificates at 64
// positions spread over the store, through their X509Certificate objects.
// Ours: ValidationDataStore::GetPOECertificate. The peer: the hash table of
// the fill benchmark above. The store is filled once (AddNewItem). The goal:
// under 10 us at 100,000.
void BM_PoeStoreLookup(benchmark::State& state) {
    const Population& population = PopulationOf(static_cast<int>(state.range(0)));
    ValidationDataStore store;
    PeerStore peerStore;
    long poe = 1000;
    for (size_t i = 0; i < population.certs.size(); ++i, ++poe) {
        store.AddNewItem(QELCrypt2Lib::ValidationDataPOEItem::cptPOECertificate, &population.certs[i], poe);
        PeerAdd(peerStore, population.x509[i].get(), poe);
    }
    const size_t count = population.certs.size();
    size_t next = 0;
    auto ours = [&] {
        long found = 0;
        Require(store.GetPOECertificate(&population.certs[Spread(next++, count)], &found), "GetPOECertificate");
        benchmark::DoNotOptimize(found);
    };
    size_t peerNext = 0;
    auto peer = [&] {
        PeerEntry* found = PeerFind(peerStore, population.x509[Spread(peerNext++, count)].get());
        Require(found != nullptr, "PeerFind");
        benchmark::DoNotOptimize(found->poe);
    };
    bench::AgainstPeer(state, 64, ours, peer);
}
BENCHMARK(BM_PoeStoreLookup)->Arg(1000)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A certificate by its subject in a store of N (the argument) certificates
// with different subjects, asked for the subjects of 64 certificates spread
// over the store. Ours: X509MemoryStore::FindCertificate(X509Name, found),
// which hands out the first certificate with that subject as an
// X509Certificate. The peer: X509_STORE_CTX_get_obj_by_subject on an
// X509_STORE of the same certificates, which hands out the first certificate
// with that subject as a reference. The goal: at most 3 times the peer at
// 10,000. Not at 100,000: the peer's store cannot be filled at that size in
// a reasonable time (X509_STORE_add_cert sorts the store at every add).
void BM_MemoryStoreFindBySubject(benchmark::State& state) {
    const Population& population = PopulationOf(static_cast<int>(state.range(0)));
    QELCrypt2Lib::X509MemoryStore store;
    qelssl::Owner<X509_STORE> peerStore(X509_STORE_new());
    Require(peerStore != nullptr, "X509_STORE_new");
    for (const qelssl::Owner<X509>& cert : population.x509) {
        store.AddCertificate(cert.get(), nullptr);
        Require(X509_STORE_add_cert(peerStore.get(), cert.get()) == 1, "X509_STORE_add_cert");
    }
    std::vector<QELCrypt2Lib::X509Name> names;
    for (size_t k = 0; k < kSpread; ++k)
        names.emplace_back(X509_get_subject_name(population.x509[Spread(k, population.x509.size())].get()));
    size_t next = 0;
    auto ours = [&] {
        X509Certificate found;
        Require(store.FindCertificate(names[next++ % kSpread], found), "FindCertificate");
        benchmark::DoNotOptimize(found.GetX509());
    };
    qelssl::Owner<X509_STORE_CTX> context(X509_STORE_CTX_new());
    Require(context && X509_STORE_CTX_init(context.get(), peerStore.get(), nullptr, nullptr) == 1,
            "X509_STORE_CTX_init");
    // The first certificate with the name, as a reference of its own.
    auto peerFind = [&](const QELCrypt2Lib::X509Name& name) {
        qelssl::Owner<X509_OBJECT> object(
            X509_STORE_CTX_get_obj_by_subject(context.get(), X509_LU_X509, name.GetX509Name()));
        Require(object != nullptr, "X509_STORE_CTX_get_obj_by_subject");
        return object;
    };
    size_t peerNext = 0;
    auto peer = [&] {
        const qelssl::Owner<X509_OBJECT> object = peerFind(names[peerNext++ % kSpread]);
        benchmark::DoNotOptimize(X509_OBJECT_get0_X509(object.get()));
    };
    // Both find the same certificates.
    for (size_t k = 0; k < kSpread; ++k) {
        X509Certificate found;
        Require(store.FindCertificate(names[k], found), "FindCertificate");
        Require(X509_cmp(found.GetX509(), X509_OBJECT_get0_X509(peerFind(names[k]).get())) == 0,
                "the same certificate");
    }
    bench::AgainstPeer(state, 64, ours, peer);
}
BENCHMARK(BM_MemoryStoreFindBySubject)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The first lookup by subject in a memory store just filled with N (the
// argument) certificates with different subjects, asked for the subject of
// the last one: the lookup loads the subject of every certificate before it
// (X509MemoryStore::FindCertificate(X509Name, found)), so this is the cost
// of a store's first name lookup. The store is filled anew, untimed, for
// every call. No peer: OpenSSL's X509_STORE sorts its objects at every add
// instead. The yardstick: the same name compared with every certificate's
// subject by X509_NAME_cmp, the walk an unindexed lookup makes. The goal:
// linear in N (the BigO line).
void BM_MemoryStoreFirstFindBySubject(benchmark::State& state) {
    const Population& population = PopulationOf(static_cast<int>(state.range(0)));
    const QELCrypt2Lib::X509Name name(X509_get_subject_name(population.x509.back().get()));
    bench::PeerTimes times;
    for (auto _ : state) {
        QELCrypt2Lib::X509MemoryStore store;
        for (const qelssl::Owner<X509>& cert : population.x509)
            store.AddCertificate(cert.get(), nullptr);
        auto ours = [&] {
            X509Certificate found;
            Require(store.FindCertificate(name, found), "FindCertificate");
            benchmark::DoNotOptimize(found.GetX509());
        };
        auto yardstick = [&] {
            size_t matches = 0;
            for (const qelssl::Owner<X509>& cert : population.x509)
                matches += X509_NAME_cmp(X509_get_subject_name(cert.get()), name.GetX509Name()) == 0;
            Require(matches == 1, "one certificate with the name");
        };
        const double oursSeconds = bench::Seconds(ours, 1);
        times.peer += bench::Seconds(yardstick, 1);
        times.ours += oursSeconds;
        times.calls += 1;
        state.SetIterationTime(oursSeconds);
    }
    bench::Report(state, times, true);
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_MemoryStoreFirstFindBySubject)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(30000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
