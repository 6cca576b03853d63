// requires: QELCrypt2 tolvane_testing
// Baseline verification at T against OpenSSL's own checks of the same
// signature and token, 1 KiB of attached content, RSA-2048 and SHA-256, a
// P-256 time-stamp authority (TestTsa), the same trust (the signing root
// and the TSA root), no revocation check:
//   ours  SignedCades2::Verify at the detected level (T) with the whole
//         chain (option 2) and a store of the call's own: signature,
//         content type, signing-certificate v2, the signature time stamp
//         (imprint over the signature value, the TSA signer verified as a
//         baseline signer with its chain) and the signer's chain at the
//         token's time;
//   peer  CMS_verify with CMS_BINARY | CMS_CADES plus TS_RESP_verify_token
//         of the token over the signature value (version, the TSA
//         signature with its chain and the signing-certificate attribute,
//         the TSA name if the token names one, data).
// Goal: at most 1.5 times the peer.
#include <benchmark/benchmark.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509_vfy.h>

#include <vector>

#include "AgainstPeer.h"
#include "BenchContent.h"
#include "BenchPki.h"
#include "QELCrypt2/QELCrypt2.h"
#include "QELCrypt2/SignedCades2.h"
#include "QELCrypt2/X509ChainPolicy.h"
#include "QELCrypt2/X509Store.h"
#include "QELTsp2/TspTimeStamp.h"
#include "qel_openssl/qel_owners.hpp"
#include "tolvane_testing/TestTsa.h"
#include "tolvane_testing/TestTsaClient.h"

namespace {

using QELCrypt2Lib::SignedCades2;
using Bytes = qelstd::QELArray<unsigned char>;

const unsigned int kPeerFlags = CMS_BINARY | CMS_NOSMIMECAP | CMS_CADES;

qelssl::Owner<X509> CertOf(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    return qelssl::Owner<X509>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

void BM_BaselineVerifyT(benchmark::State& state) {
    QELCrypt2_Initialize(0);
    tolvane_testing::TestTsa tsa;
    tolvane_testing::TestTsaClient client(tsa);
    const std::vector<unsigned char> der = bench::PeerCmsSign(bench::PatternContent(state.range(0)), kPeerFlags);
    SignedCades2 signing;
    signing.Decode(Bytes(der.data(), der.size()));
    signing.GetSignerInfo(0)->Upgrade(SignedCades2::cadesTypeT, &client, nullptr);
    const Bytes message = signing.Encode();

    X509* root = bench::ThePki().root.cert.get();
    const qelssl::Owner<X509> tsaRoot = CertOf(tsa.Root().der);
    SignedCades2 ours;
    ours.Decode(message);
    QELCrypt2Lib::X509MemoryStore trust;
    trust.AddCertificate(root, nullptr);
    trust.AddCertificate(tsaRoot.get(), nullptr);
    QELCrypt2Lib::X509ChainPolicy policy;
    policy.SetTrustStore(&trust);
    policy.SetChainBuildMode(QELCrypt2Lib::X509ChainPolicy::cptChainBuildSuppliedValData);
    policy.SetRevocationOption(QELCrypt2Lib::X509ChainPolicy::revCheckNone);
    QELCrypt2Lib::VerifierCades verifier;
    verifier.SetVerifyOption(QELCrypt2Lib::VerifierCms::cptVerifyWholeChain);
    verifier.SetChainPolicy(&policy);
    if (ours.GetSignerInfo(0)->GetBaselineType() != SignedCades2::cadesTypeT) {
        state.SkipWithError("not a T signature");
        return;
    }

    const unsigned char* p = message.GetData();
    const qelssl::Owner<CMS_ContentInfo> peer(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(message.GetSize())));
    const qelssl::Owner<X509_STORE> store(X509_STORE_new());
    X509_STORE_add_cert(store.get(), root);
    const Bytes tokenDer = ours.GetSignerInfo(0)->GetSignatureTimeStamps()[0].m_TimeStamp.Encode(false);
    const unsigned char* t = tokenDer.GetData();
    const qelssl::Owner<PKCS7> token(d2i_PKCS7(nullptr, &t, static_cast<long>(tokenDer.GetSize())));
    const Bytes& signatureValue = ours.GetSignerInfo(0)->GetSignatureValue();
    bench::AgainstPeer(
        state, 8, [&] { ours.Verify(verifier, nullptr, SignedCades2::cadesTypeNone); },
        [&] {
            if (CMS_verify(peer.get(), nullptr, store.get(), nullptr, nullptr, CMS_BINARY | CMS_CADES) != 1)
                state.SkipWithError("CMS_verify failed");
            TS_VERIFY_CTX* ctx = TS_VERIFY_CTX_new();
            X509_STORE* tsaStore = X509_STORE_new();
            X509_STORE_add_cert(tsaStore, tsaRoot.get());
            TS_VERIFY_CTX_set_store(ctx, tsaStore);
            TS_VERIFY_CTX_set_data(
                ctx, BIO_new_mem_buf(signatureValue.GetData(), static_cast<int>(signatureValue.GetSize())));
            TS_VERIFY_CTX_set_flags(ctx, TS_VFY_VERSION | TS_VFY_SIGNATURE | TS_VFY_SIGNER | TS_VFY_DATA);
            const int ok = TS_RESP_verify_token(ctx, token.get());
            TS_VERIFY_CTX_free(ctx);
            if (ok != 1)
                state.SkipWithError("TS_RESP_verify_token failed");
        });
}

}  // namespace

BENCHMARK(BM_BaselineVerifyT)->Arg(1 << 10)->UseManualTime()->Unit(benchmark::kMicrosecond);
