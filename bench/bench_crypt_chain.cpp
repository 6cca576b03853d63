// requires: QELCrypt2
// Validation of a three-certificate chain (end entity, intermediate, root;
// RSA-2048, SHA-256) with revocation by cached CRLs, the same work on both
// sides: the path built from the root as the one trust anchor and the
// intermediate as an untrusted certificate, the two certificate signatures
// below the root checked, S/MIME signing purpose, and a CRL checked for
// every certificate of the path, the root included (OpenSSL's
// X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL): the root's CRL for the
// intermediate and for the root, the intermediate's CRL for the end entity,
// each with its signature. The intermediate's CRL is empty or lists 10,000
// other certificates (the argument); the root's is empty.
//   ours  X509Chain::Build under a policy whose extra store holds the
//         intermediate and both CRLs, with revocation checked for every
//         certificate (revCheckAll); it also finds and attaches each
//         certificate's CRL and decides its status.
//   peer  X509_verify_cert on a store with the root and both CRLs.
// The goal: at most 1.3 times the peer.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "AgainstPeer.h"
#include "BenchPki.h"
#include "QELCrypt2/QELCrypt2.h"
#include "QELCrypt2/X509Certificate.h"
#include "QELCrypt2/X509Chain.h"
#include "QELCrypt2/X509ChainPolicy.h"
#include "QELCrypt2/X509Crl.h"
#include "QELCrypt2/X509Store.h"
#include "qel_openssl/qel_owners.hpp"

namespace {

void Require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "chain benchmark: %s failed\n", what);
        std::abort();
    }
}

// A CRL of `issuer` with `entries` entries of other certificates, current
// for a day.
qelssl::Owner<X509_CRL> CrlOf(const bench::IssuedCert& issuer, int entries) {
    qelssl::Owner<X509_CRL> crl(X509_CRL_new());
    const qelssl::Owner<ASN1_TIME> lastUpdate(X509_gmtime_adj(nullptr, -60));
    const qelssl::Owner<ASN1_TIME> nextUpdate(X509_gmtime_adj(nullptr, 24 * 3600));
    Require(crl && X509_CRL_set_version(crl.get(), 1) &&
                X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer.cert.get())) &&
                X509_CRL_set1_lastUpdate(crl.get(), lastUpdate.get()) &&
                X509_CRL_set1_nextUpdate(crl.get(), nextUpdate.get()),
            "CRL");
    for (int i = 0; i < entries; ++i)
        bench::detail::AddCrlEntry(crl.get(), lastUpdate.get(), i);
    Require(X509_CRL_sort(crl.get()) && X509_CRL_sign(crl.get(), issuer.key.get(), EVP_sha256()) > 0, "CRL");
    // Decoded again, as a CRL that was received: OpenSSL caches its entries'
    // extensions and its digest only when decoding.
    unsigned char* der = nullptr;
    const int length = i2d_X509_CRL(crl.get(), &der);
    const qelssl::OpensslBytes owned(der);
    const unsigned char* p = der;
    qelssl::Owner<X509_CRL> decoded(d2i_X509_CRL(nullptr, &p, length));
    Require(length > 0 && decoded, "CRL");
    return decoded;
}

struct Fixture {
    bench::IssuedCert intermediate;
    bench::IssuedCert leaf;
    qelssl::Owner<X509_CRL> rootCrl;
    qelssl::Owner<X509_CRL> intermediateCrl;

    explicit Fixture(int entries) {
        const bench::IssuedCert& root = bench::ThePki().root;
        qelssl::Owner<X509_NAME> name(X509_NAME_new());
        Require(
            name && X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC,
                                               reinterpret_cast<const unsigned char*>("Bench Intermediate"), -1, -1, 0),
            "name");
        intermediate = bench::Issue(name.get(), &root, 10,
                                    {{NID_basic_constraints, "critical,CA:TRUE"},
                                     {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                     {NID_subject_key_identifier, "hash"},
                                     {NID_authority_key_identifier, "keyid"}});
        leaf = bench::Issue(bench::EndEntityName().get(), &intermediate, 11,
                            {{NID_key_usage, "critical,digitalSignature,nonRepudiation"},
                             {NID_ext_key_usage, "emailProtection"},
                             {NID_subject_key_identifier, "hash"},
                             {NID_authority_key_identifier, "keyid"}});
        rootCrl = CrlOf(root, 0);
        intermediateCrl = CrlOf(intermediate, entries);
    }
};

void BM_ChainBuildWithCrls(benchmark::State& state) {
    Require(QELCrypt2_Initialize(0), "QELCrypt2_Initialize");
    const Fixture fixture(static_cast<int>(state.range(0)));
    const bench::IssuedCert& root = bench::ThePki().root;

    QELCrypt2Lib::X509MemoryStore trust;
    trust.AddCertificate(QELCrypt2Lib::X509Certificate(root.cert.get()));
    QELCrypt2Lib::X509MemoryStore extra;
    extra.AddCertificate(QELCrypt2Lib::X509Certificate(fixture.intermediate.cert.get()));
    extra.AddCrl(QELCrypt2Lib::X509Crl(fixture.rootCrl.get()));
    extra.AddCrl(QELCrypt2Lib::X509Crl(fixture.intermediateCrl.get()));
    QELCrypt2Lib::X509ChainPolicy policy;
    policy.SetTrustStore(&trust);
    policy.SetExtraStore(&extra);
    policy.SetChainBuildMode(QELCrypt2Lib::X509ChainPolicy::cptChainBuildSuppliedValData);
    policy.SetRevocationOption(QELCrypt2Lib::X509ChainPolicy::revCheckAll);
    const QELCrypt2Lib::X509Certificate leaf(fixture.leaf.cert.get());
    QELCrypt2Lib::X509Chain chain(&policy);
    auto ours = [&] {
        chain.Build(&leaf, 0);
        benchmark::DoNotOptimize(chain.GetElements().GetSize());
    };

    qelssl::Owner<X509_STORE> store(X509_STORE_new());
    Require(store && X509_STORE_add_cert(store.get(), root.cert.get()) &&
                X509_STORE_add_crl(store.get(), fixture.rootCrl.get()) &&
                X509_STORE_add_crl(store.get(), fixture.intermediateCrl.get()),
            "peer store");
    qelssl::Owner<STACK_OF(X509)> untrusted(sk_X509_new_null());
    Require(untrusted && X509_add_cert(untrusted.get(), fixture.intermediate.cert.get(), X509_ADD_FLAG_UP_REF),
            "untrusted");
    qelssl::Owner<X509_STORE_CTX> context(X509_STORE_CTX_new());
    auto peer = [&] {
        Require(X509_STORE_CTX_init(context.get(), store.get(), fixture.leaf.cert.get(), untrusted.get()) == 1,
                "X509_STORE_CTX_init");
        X509_STORE_CTX_set_flags(context.get(), X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
        X509_STORE_CTX_set_time(context.get(), 0, time(nullptr));
        X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SMIME_SIGN);
        Require(X509_verify_cert(context.get()) == 1, "X509_verify_cert");
        X509_STORE_CTX_cleanup(context.get());
    };
    // Both must accept before they are timed, ours with a CRL on every
    // certificate.
    ours();
    peer();
    Require(chain.EnumCrls().GetSize() == 3, "a CRL for every certificate");
    bench::AgainstPeer(state, 20, ours, peer);
}

}  // namespace

BENCHMARK(BM_ChainBuildWithCrls)->Arg(0)->Arg(10000)->UseManualTime()->Unit(benchmark::kMicrosecond);

namespace {

// Chain building against a trust store of 1, 100 or 1,000 anchors (the
// argument): the bench PKI's end-entity certificate (RSA-2048, issued by the
// root) validated without revocation checking, S/MIME signing purpose, at
// the current time. The root sits in the middle of the other anchors, which
// are copies of it under other names. Ours: X509Chain::Build under a policy
// whose trust store is a memory store of the anchors (supplied data only, no
// extra store), one build after the other with the store unchanged: the
// chain hands OpenSSL the trust store's certificates, verifies the path and
// makes its elements. The peer: X509_verify_cert with the same purpose and
// time against an X509_STORE of the same anchors built once before the
// runs. The goal: at most 1.3 times the peer with 1,000 anchors.
void BM_ChainBuildTrustAnchors(benchmark::State& state) {
    Require(QELCrypt2_Initialize(0), "QELCrypt2_Initialize");
    const bench::Pki& pki = bench::ThePki();
    const int anchors = static_cast<int>(state.range(0));
    const std::vector<qelssl::Owner<X509>> others = bench::Variants(pki.root.cert.get(), "Bench Anchor", anchors - 1);
    QELCrypt2Lib::X509MemoryStore trust;
    qelssl::Owner<X509_STORE> store(X509_STORE_new());
    Require(store != nullptr, "X509_STORE_new");
    for (int i = 0, other = 0; i < anchors; ++i) {
        X509* anchor = i == (anchors - 1) / 2 ? pki.root.cert.get() : others[static_cast<size_t>(other++)].get();
        trust.AddCertificate(anchor, nullptr);
        Require(X509_STORE_add_cert(store.get(), anchor) == 1, "X509_STORE_add_cert");
    }
    QELCrypt2Lib::X509ChainPolicy policy;
    policy.SetTrustStore(&trust);
    policy.SetChainBuildMode(QELCrypt2Lib::X509ChainPolicy::cptChainBuildSuppliedValData);
    policy.SetRevocationOption(QELCrypt2Lib::X509ChainPolicy::revCheckNone);
    const QELCrypt2Lib::X509Certificate leaf(pki.endEntity.cert.get());
    QELCrypt2Lib::X509Chain chain(&policy);
    auto ours = [&] {
        chain.Build(&leaf, 0);
        benchmark::DoNotOptimize(chain.GetElements().GetSize());
    };

    qelssl::Owner<X509_STORE_CTX> context(X509_STORE_CTX_new());
    auto peer = [&] {
        Require(X509_STORE_CTX_init(context.get(), store.get(), pki.endEntity.cert.get(), nullptr) == 1,
                "X509_STORE_CTX_init");
        X509_STORE_CTX_set_time(context.get(), 0, time(nullptr));
        X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SMIME_SIGN);
        Require(X509_verify_cert(context.get()) == 1, "X509_verify_cert");
        benchmark::DoNotOptimize(sk_X509_num(X509_STORE_CTX_get0_chain(context.get())));
        X509_STORE_CTX_cleanup(context.get());
    };
    // Both must accept before they are timed.
    ours();
    Require(chain.GetElements().GetSize() == 2, "a path of two");
    peer();
    bench::AgainstPeer(state, anchors >= 1000 ? 2 : 20, ours, peer);
}

}  // namespace

BENCHMARK(BM_ChainBuildTrustAnchors)->Arg(1)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);
