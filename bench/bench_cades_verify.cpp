// requires: QELCrypt2
// CAdES-BES verification on the crypto library's container against
// OpenSSL's own, 1 KiB and 1 MiB of attached content, RSA-2048 and SHA-256,
// the signer certificate embedded, the same trust store (the root):
//   Verify  SignedCades::Verify at the detected level with the whole chain
//           (option 2, no revocation check): signature, content type,
//           signing-certificate v2 and the chain, against CMS_verify with
//           CMS_BINARY | CMS_CADES (which checks the same ESS attribute
//           and builds the same chain).
//   VerifyNoChain  the same without the certificate check (option 0),
//           against CMS_verify with CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY
//           (OpenSSL checks the ESS attribute only over a verified chain,
//           so the peer skips it here while ours does not): the signed-data
//           side apart from the chain validation, whose own goal
//           (bench_crypt_chain) is 1.3 times its peer.
// Goal: at most 1.3 times the peer.
#include <benchmark/benchmark.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/x509_vfy.h>

#include <vector>

#include "AgainstPeer.h"
#include "BenchContent.h"
#include "BenchPki.h"
#include "QELCrypt2/QELCrypt2.h"
#include "QELCrypt2/SignedCades.h"
#include "QELCrypt2/X509ChainPolicy.h"
#include "QELCrypt2/X509Store.h"
#include "qel_openssl/qel_owners.hpp"

namespace {

using QELCrypt2Lib::SignedCades;
using Bytes = qelstd::QELArray<unsigned char>;

const unsigned int kPeerFlags = CMS_BINARY | CMS_NOSMIMECAP | CMS_CADES;

void BM_CadesVerify(benchmark::State& state) {
    QELCrypt2_Initialize(0);
    const std::vector<unsigned char> der = bench::PeerCmsSign(bench::PatternContent(state.range(0)), kPeerFlags);
    const Bytes message(der.data(), der.size());
    X509* root = bench::ThePki().root.cert.get();

    SignedCades ours;
    ours.Decode(message);
    QELCrypt2Lib::X509MemoryStore trust;
    trust.AddCertificate(root, nullptr);
    QELCrypt2Lib::X509ChainPolicy policy;
    policy.SetTrustStore(&trust);
    policy.SetChainBuildMode(QELCrypt2Lib::X509ChainPolicy::cptChainBuildSuppliedValData);
    policy.SetRevocationOption(QELCrypt2Lib::X509ChainPolicy::revCheckNone);
    QELCrypt2Lib::VerifierCades verifier;
    verifier.SetVerifyOption(QELCrypt2Lib::VerifierCms::cptVerifyWholeChain);
    verifier.SetChainPolicy(&policy);

    const unsigned char* p = message.GetData();
    const qelssl::Owner<CMS_ContentInfo> peer(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(message.GetSize())));
    const qelssl::Owner<X509_STORE> store(X509_STORE_new());
    X509_STORE_add_cert(store.get(), root);
    bench::AgainstPeer(
        state, 8, [&] { ours.Verify(verifier, SignedCades::cadesTypeNone); },
        [&] {
            if (CMS_verify(peer.get(), nullptr, store.get(), nullptr, nullptr, CMS_BINARY | CMS_CADES) != 1)
                state.SkipWithError("CMS_verify failed");
        });
}

void BM_CadesVerifyNoChain(benchmark::State& state) {
    QELCrypt2_Initialize(0);
    const std::vector<unsigned char> der = bench::PeerCmsSign(bench::PatternContent(state.range(0)), kPeerFlags);
    const Bytes message(der.data(), der.size());
    SignedCades ours;
    ours.Decode(message);
    QELCrypt2Lib::VerifierCades verifier;
    verifier.SetVerifyOption(QELCrypt2Lib::VerifierCms::cptVerifyNone);
    const unsigned char* p = message.GetData();
    const qelssl::Owner<CMS_ContentInfo> peer(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(message.GetSize())));
    bench::AgainstPeer(
        state, 8, [&] { ours.Verify(verifier, SignedCades::cadesTypeNone); },
        [&] {
            if (CMS_verify(peer.get(), nullptr, nullptr, nullptr, nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1)
                state.SkipWithError("CMS_verify failed");
        });
}
}  // namespace

BENCHMARK(BM_CadesVerify)->Arg(1 << 10)->Arg(1 << 20)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CadesVerifyNoChain)->Arg(1 << 10)->Arg(1 << 20)->UseManualTime()->Unit(benchmark::kMicrosecond);
