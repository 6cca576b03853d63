// requires: QELCrypt2
// The crypto library's CRL class and a listed certificate's entry, in a CRL
// of n entries (16-byte random serial numbers, every third with a reason
// code, signed by the bench PKI's root); the certificate's entry carries a
// reason code. On both sides "reading the entry" is: the entry found by the
// certificate (serial number and issuer name, X509_CRL_get0_by_cert for the
// peer, X509Crl::GetCrlItem for ours), its revocation date converted to
// seconds since 1970 and its reason code decoded.
//   CrlImportAndLookup  the CRL decoded (X509Crl's Import, which also parses
//           the fields it keeps, against d2i_X509_CRL) and the entry read.
//           The goal: at most 1.2 times the peer for 10,000 entries, and
//           cost growing linearly up to 100,000 (the BigO line).
//   CrlLookup  the entry read in a CRL decoded once (10,000 entries).
#include <benchmark/benchmark.h>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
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

// The peer's reading of a certificate's entry: found by the certificate,
// its revocation date in seconds and its reason code (-1 without one).
void PeerReadEntry(X509_CRL* crl, X509* cert) {
    X509_REVOKED* entry = nullptr;
    if (X509_CRL_get0_by_cert(crl, &entry, cert) != 1)
        std::abort();
    struct tm revoked = {};
    if (!ASN1_TIME_to_tm(X509_REVOKED_get0_revocationDate(entry), &revoked))
        std::abort();
    const qelssl::Owner<ASN1_ENUMERATED> reason(
        static_cast<ASN1_ENUMERATED*>(X509_REVOKED_get_ext_d2i(entry, NID_crl_reason, nullptr, nullptr)));
    benchmark::DoNotOptimize(timegm(&revoked));
    benchmark::DoNotOptimize(reason ? ASN1_ENUMERATED_get(reason.get()) : -1);
}

// A CRL of the bench PKI's root with `entries` entries, and a certificate of
// the root whose serial number is one of them.
Fixture MakeFixture(int entries) {
    QELCrypt2_Initialize(0);
    const bench::IssuedCert& root = bench::ThePki().root;
    qelssl::Owner<ASN1_INTEGER> listed;
    Fixture fixture;
    fixture.crl = bench::SignedCrl(entries, &listed);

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
    const auto ours = [&] {
        const QELCrypt2Lib::X509Crl crl(fixture.crl.data(), static_cast<long>(fixture.crl.size()));
        QELCrypt2Lib::X509CrlItem item;
        if (!crl.GetCrlItem(cert, item))
            std::abort();
        benchmark::DoNotOptimize(item.GetRevocationTime());
        benchmark::DoNotOptimize(item.GetReason());
    };
    const auto peer = [&] {
        const unsigned char* p = fixture.crl.data();
        const qelssl::Owner<X509_CRL> crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(fixture.crl.size())));
        if (!crl)
            std::abort();
        PeerReadEntry(crl.get(), x509.get());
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
    const qelssl::Owner<X509> x509(cert.GetX509UpRef());
    const auto ours = [&] {
        QELCrypt2Lib::X509CrlItem item;
        if (!crl.GetCrlItem(cert, item))
            std::abort();
        benchmark::DoNotOptimize(item.GetRevocationTime());
        benchmark::DoNotOptimize(item.GetReason());
    };
    const auto peer = [&] { PeerReadEntry(peerCrl.get(), x509.get()); };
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
