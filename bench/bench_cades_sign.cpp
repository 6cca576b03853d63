// requires: QELCrypt2
// CAdES-BES signing on the crypto library's container against OpenSSL's
// own CAdES-BES, 1 KiB and 1 MiB of content, RSA-2048 and SHA-256, the
// signer certificate embedded, attached:
//   Sign+Encode  SignedCades::Sign at BES (content type, message digest,
//                signing time, signing-certificate v2) and Encode (unsigned
//                attributes in held order), against CMS_sign with
//                CMS_BINARY | CMS_NOSMIMECAP | CMS_CADES and
//                i2d_CMS_ContentInfo.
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
#include "QELCrypt2/SignedCades.h"
#include "QELCrypt2/X509Certificate.h"
#include "qel_openssl/qel_owners.hpp"

namespace {

using QELCrypt2Lib::SignedCades;
using QELCrypt2Lib::SignerCades;
using Bytes = qelstd::QELArray<unsigned char>;

const unsigned int kPeerFlags = CMS_BINARY | CMS_NOSMIMECAP | CMS_CADES;

struct Setup {
    QELCrypt2Lib::X509Certificate certificate;
    SignerCades signer;
};

const Setup& TheSetup() {
    static const Setup setup = [] {
        QELCrypt2_Initialize(0);
        const bench::IssuedCert& end = bench::ThePki().endEntity;
        Setup s;
        s.certificate = QELCrypt2Lib::X509Certificate(end.cert.get());
        QELCrypt2Lib::CryptKeyRSA key(end.key.get());
        s.certificate.SetPrivateKey(&key);
        s.signer = SignerCades(s.certificate);
        s.signer.m_eIncludeCertificates = SignerCades::cptIncludeSignerOnly;
        s.signer.m_eHashAlgorithm = QELCrypt2Lib::CryptHash::cptHashSHA256;
        s.signer.m_bSignedAttributes = 1;
        return s;
    }();
    return setup;
}

Bytes OursSign(const Bytes& content) {
    SignedCades cades;
    cades.m_aContent = content;
    cades.Sign(TheSetup().signer, SignedCades::cadesTypeBES, false);
    return cades.Encode();
}

void BM_CadesSignAndEncode(benchmark::State& state) {
    const Bytes content = bench::PatternContent(state.range(0));
    bench::AgainstPeer(
        state, 4, [&] { benchmark::DoNotOptimize(OursSign(content)); },
        [&] { benchmark::DoNotOptimize(bench::PeerCmsSign(content, kPeerFlags)); });
}

}  // namespace

BENCHMARK(BM_CadesSignAndEncode)->Arg(1 << 10)->Arg(1 << 20)->UseManualTime()->Unit(benchmark::kMicrosecond);
