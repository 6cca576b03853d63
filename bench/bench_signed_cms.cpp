// requires: QELCrypt2
// The crypto library's CMS container on the main road against OpenSSL's own
// calls, 1 KiB and 1 MiB of content, RSA-2048 and SHA-256:
//   Sign+Encode  SignedCms::Sign (signer certificate only, no signed
//                attributes, attached) and Encode, against CMS_sign with
//                CMS_BINARY | CMS_NOSMIMECAP | CMS_NOATTR and i2d_CMS_ContentInfo;
//   Decode       SignedCms::Decode of that message (content, certificates,
//                signer views), against d2i_CMS_ContentInfo;
//   Verify       SignedCms::Verify without a certificate check (option 0)
//                of the decoded message, against CMS_verify with
//                CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY of the same message
//                decoded by d2i_CMS_ContentInfo.
// Goal: at most 1.2 times the peer.
#include <benchmark/benchmark.h>

#include <openssl/bio.h>
#include <openssl/cms.h>

#include <vector>

#include "AgainstPeer.h"
#include "BenchContent.h"
#include "BenchPki.h"
#include "QELCrypt2/CryptKey.h"
#include "QELCrypt2/QELCrypt2.h"
#include "QELCrypt2/SignedCms.h"
#include "QELCrypt2/VerifierCms.h"
#include "QELCrypt2/X509Certificate.h"
#include "qel_openssl/qel_owners.hpp"

namespace {

using QELCrypt2Lib::SignedCms;
using QELCrypt2Lib::SignerCms;
using Bytes = qelstd::QELArray<unsigned char>;

const unsigned int kPeerFlags = CMS_BINARY | CMS_NOSMIMECAP | CMS_NOATTR;

struct Setup {
    QELCrypt2Lib::X509Certificate certificate;
    SignerCms signer;
};

const Setup& TheSetup() {
    static const Setup setup = [] {
        QELCrypt2_Initialize(0);
        const bench::IssuedCert& end = bench::ThePki().endEntity;
        Setup s;
        s.certificate = QELCrypt2Lib::X509Certificate(end.cert.get());
        QELCrypt2Lib::CryptKeyRSA key(end.key.get());
        s.certificate.SetPrivateKey(&key);
        s.signer = SignerCms(s.certificate);
        s.signer.m_eIncludeCertificates = SignerCms::cptIncludeSignerOnly;
        s.signer.m_eHashAlgorithm = QELCrypt2Lib::CryptHash::cptHashSHA256;
        return s;
    }();
    return setup;
}

Bytes OursSign(const Bytes& content) {
    SignedCms cms;
    cms.m_aContent = content;
    cms.Sign(TheSetup().signer, SignedCms::cptCmsTypeCms, false);
    return cms.Encode();
}

void BM_SignAndEncode(benchmark::State& state) {
    const Bytes content = bench::PatternContent(state.range(0));
    bench::AgainstPeer(
        state, 4, [&] { benchmark::DoNotOptimize(OursSign(content)); },
        [&] { benchmark::DoNotOptimize(bench::PeerCmsSign(content, kPeerFlags)); });
}

void BM_Decode(benchmark::State& state) {
    const Bytes message = OursSign(bench::PatternContent(state.range(0)));
    bench::AgainstPeer(
        state, 8,
        [&] {
            SignedCms cms;
            cms.Decode(message);
            benchmark::DoNotOptimize(cms.GetSignerInfoCount());
        },
        [&] {
            const unsigned char* p = message.GetData();
            const qelssl::Owner<CMS_ContentInfo> cms(
                d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(message.GetSize())));
            benchmark::DoNotOptimize(cms.get());
        });
}

void BM_Verify(benchmark::State& state) {
    const Bytes message = OursSign(bench::PatternContent(state.range(0)));
    SignedCms ours;
    ours.Decode(message);
    QELCrypt2Lib::VerifierCms verifier;
    verifier.SetVerifyOption(QELCrypt2Lib::VerifierCms::cptVerifyNone);
    const unsigned char* p = message.GetData();
    const qelssl::Owner<CMS_ContentInfo> peer(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(message.GetSize())));
    bench::AgainstPeer(
        state, 8, [&] { ours.Verify(verifier, SignedCms::cptCmsTypeCms); },
        [&] {
            if (CMS_verify(peer.get(), nullptr, nullptr, nullptr, nullptr, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1)
                state.SkipWithError("CMS_verify failed");
        });
}

}  // namespace

BENCHMARK(BM_SignAndEncode)->Arg(1 << 10)->Arg(1 << 20)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Decode)->Arg(1 << 10)->Arg(1 << 20)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Verify)->Arg(1 << 10)->Arg(1 << 20)->UseManualTime()->Unit(benchmark::kMicrosecond);
