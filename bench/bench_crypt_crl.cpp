// requires: QELCrypt2
// The crypto library's CRL class importing a CRL of n entries (16-byte
// random serial numbers, every third with a reason code, P-256 signature)
// and looking up a listed certificate, against d2i_X509_CRL and
// X509_CRL_get0_by_serial. The goal: at most 1.2 times the peer for
// 10,000 entries, and cost growing linearly up to 100,000 (the BigO line).
// A second benchmark times the lookup alone in a CRL imported once: the
// library also reads the entry's revocation time and reason there.
#include <benchmark/benchmark.h>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "AgainstPeer.h"
#include "BenchPki.h"
#include "QELCrypt2/QELCrypt2.h"
#include "QELCrypt2/X509Certificate.h"
#include "QELCrypt2/X509Crl.h"
#include "qel_openssl/qel_owners.hpp"

namespace {

struct Fixture {
    std::vector<unsigned char> crl;   // DER
    std::vector<unsigned char> cert;  // DER of a listed certificate
};

void Require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "CRL benchmark: %s failed\n", what);
        std::abort();
    }
}

// One revoked entry with a random serial number; every third carries
// keyCompromise.
qelssl::Owner<ASN1_INTEGER> AddEntry(X509_CRL* crl, const ASN1_TIME* revoked, int index) {
    unsigned char bytes[16];
    Require(RAND_bytes(bytes, sizeof bytes) == 1, "RAND_bytes");
    bytes[0] &= 0x7F;
    bytes[0] |= 0x01;
    const qelssl::Owner<BIGNUM> number(BN_bin2bn(bytes, sizeof bytes, nullptr));
    qelssl::Owner<ASN1_INTEGER> serial(BN_to_ASN1_INTEGER(number.get(), nullptr));
    qelssl::Owner<X509_REVOKED> entry(X509_REVOKED_new());
    Require(serial && entry && X509_REVOKED_set_serialNumber(entry.get(), serial.get()) &&
                X509_REVOKED_set_revocationDate(entry.get(), const_cast<ASN1_TIME*>(revoked)),
            "entry");
    if (index % 3 == 0) {
        const qelssl::Owner<ASN1_ENUMERATED> reason(ASN1_ENUMERATED_new());
        Require(ASN1_ENUMERATED_set(reason.get(), 1) &&
                    X509_REVOKED_add1_ext_i2d(entry.get(), NID_crl_reason, reason.get(), 0, 0) == 1,
                "reason");
    }
    Require(X509_CRL_add0_revoked(crl, entry.get()) == 1, "X509_CRL_add0_revoked");
    entry.release();
    return serial;
}

// A CRL of the bench PKI's root with `entries` entries, and a certificate of
// the root whose serial number is one of them.
Fixture MakeFixture(int entries) {
    QELCrypt2_Initialize(0);
    const bench::IssuedCert& root = bench::ThePki().root;
    qelssl::Owner<X509_CRL> crl(X509_CRL_new());
    const qelssl::Owner<ASN1_TIME> now(X509_gmtime_adj(nullptr, 0));
    const qelssl::Owner<ASN1_TIME> next(X509_gmtime_adj(nullptr, 7 * 24 * 3600));
    Require(X509_CRL_set_version(crl.get(), X509_CRL_VERSION_2) &&
                X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(root.cert.get())) &&
                X509_CRL_set1_lastUpdate(crl.get(), now.get()) && X509_CRL_set1_nextUpdate(crl.get(), next.get()),
            "CRL");
    qelssl::Owner<ASN1_INTEGER> listed;
    for (int i = 0; i < entries; ++i) {
        qelssl::Owner<ASN1_INTEGER> serial = AddEntry(crl.get(), now.get(), i);
        if (i == entries / 2)
            listed = std::move(serial);
    }
    Require(X509_CRL_sort(crl.get()) && X509_CRL_sign(crl.get(), root.key.get(), EVP_sha256()) > 0, "sign");
    Fixture fixture;
    unsigned char* der = nullptr;
    const int length = i2d_X509_CRL(crl.get(), &der);
    const qelssl::OpensslBytes owned(der);
    Require(length > 0, "i2d_X509_CRL");
    fixture.crl.assign(der, der + length);

    const qelssl::Owner<BIGNUM> serial(ASN1_INTEGER_to_BN(listed.get(), nullptr));
    const qelssl::Owner<X509_NAME> subject(X509_NAME_new());
    X509_NAME_add_entry_by_txt(subject.get(), "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Revoked"), -1,
                               -1, 0);
    const bench::IssuedCert revoked = bench::Issue(subject.get(), &root, 1, {}, EVP_EC_gen("P-256"));
    qelssl::Owner<X509> cert(X509_dup(revoked.cert.get()));
    Require(X509_set_serialNumber(cert.get(), listed.get()) && X509_sign(cert.get(), root.key.get(), EVP_sha256()),
            "certificate");
    unsigned char* certDer = nullptr;
    const int certLength = i2d_X509(cert.get(), &certDer);
    const qelssl::OpensslBytes certOwned(certDer);
    fixture.cert.assign(certDer, certDer + certLength);
    return fixture;
}

const Fixture& FixtureOf(int entries) {
    static std::map<int, Fixture> fixtures;
    auto found = fixtures.find(entries);
    if (found == fixtures.end())
        found = fixtures.emplace(entries, MakeFixture(entries)).first;
    return found->second;
}

void BM_CrlImportAndLookup(benchmark::State& state) {
    const Fixture& fixture = FixtureOf(static_cast<int>(state.range(0)));
    const QELCrypt2Lib::X509Certificate cert(fixture.cert.data(), static_cast<long>(fixture.cert.size()));
    const qelssl::Owner<X509> x509(cert.GetX509UpRef());
    const ASN1_INTEGER* serial = X509_get0_serialNumber(x509.get());
    const auto ours = [&] {
        const QELCrypt2Lib::X509Crl crl(fixture.crl.data(), static_cast<long>(fixture.crl.size()));
        QELCrypt2Lib::X509CrlItem item;
        if (!crl.GetCrlItem(cert, item))
            std::abort();
        benchmark::DoNotOptimize(item.GetRevocationTime());
    };
    const auto peer = [&] {
        const unsigned char* p = fixture.crl.data();
        const qelssl::Owner<X509_CRL> crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(fixture.crl.size())));
        X509_REVOKED* entry = nullptr;
        if (X509_CRL_get0_by_serial(crl.get(), &entry, serial) != 1)
            std::abort();
        benchmark::DoNotOptimize(entry);
    };
    bench::AgainstPeer(state, 1, ours, peer);
    state.SetComplexityN(state.range(0));
}

void BM_CrlLookup(benchmark::State& state) {
    const Fixture& fixture = FixtureOf(static_cast<int>(state.range(0)));
    const QELCrypt2Lib::X509Certificate cert(fixture.cert.data(), static_cast<long>(fixture.cert.size()));
    const QELCrypt2Lib::X509Crl crl(fixture.crl.data(), static_cast<long>(fixture.crl.size()));
    const unsigned char* p = fixture.crl.data();
    const qelssl::Owner<X509_CRL> peerCrl(d2i_X509_CRL(nullptr, &p, static_cast<long>(fixture.crl.size())));
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.GetX509());
    const auto ours = [&] {
        QELCrypt2Lib::X509CrlItem item;
        if (!crl.GetCrlItem(cert, item))
            std::abort();
        benchmark::DoNotOptimize(item.GetReason());
    };
    const auto peer = [&] {
        X509_REVOKED* entry = nullptr;
        if (X509_CRL_get0_by_serial(peerCrl.get(), &entry, serial) != 1)
            std::abort();
        benchmark::DoNotOptimize(entry);
    };
    bench::AgainstPeer(state, 1000, ours, peer);
}

}  // namespace

BENCHMARK(BM_CrlImportAndLookup)
    ->Arg(10000)
    ->Arg(30000)
    ->Arg(100000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_CrlLookup)->Arg(10000)->UseManualTime()->Unit(benchmark::kMicrosecond);
