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
// Two forms:
//   BaselineVerifyT         the message is decoded once, before the
//         iterations, on both sides: ours keeps its time-stamp token
//         decoded as a signature from the first verification on (the
//         container does that for the next verification), the peer its
//         d2i_CMS_ContentInfo and d2i_PKCS7 results. Only the checks are
//         timed.
//   BaselineVerifyTDecoded  what a caller with a new message gets: every
//         call decodes the message and verifies it. Ours: SignedCades2::
//         Decode (signer views, the signature time stamp's token) and
//         Verify; the peer: d2i_CMS_ContentInfo, the token taken from the
//         signer's id-aa-timeStampToken attribute by d2i_PKCS7, then the
//         same checks as above.
// Goal: at most 1.5 times the peer, in either form.
#include <benchmark/benchmark.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509_vfy.h>

#include <cstdint>
#include <vector>

#include "AgainstPeer.h"
#include "BenchContent.h"
#include "BenchPki.h"
#include "QELCrypt2/QELCrypt2.h"
#include "QELCrypt2/SignedCades2.h"
#include "QELCrypt2/X509ChainPolicy.h"
#include "QELCrypt2/X509Store.h"
#include "qel_openssl/qel_owners.hpp"
#include "tolvane_testing/pki/TestTsa.h"
#include "tolvane_testing/pki/TestTsaClient.h"

namespace {

using QELCrypt2Lib::SignedCades2;
using Bytes = qelstd::QELArray<unsigned char>;

const unsigned int kPeerFlags = CMS_BINARY | CMS_NOSMIMECAP | CMS_CADES;

qelssl::Owner<X509> CertOf(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    return qelssl::Owner<X509>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// The signed T message, its trust and the verifier of both forms.
struct Fixture {
    Fixture(int64_t contentSize);

    tolvane_testing::TestTsa tsa;
    Bytes message;
    qelssl::Owner<X509> tsaRoot;
    QELCrypt2Lib::X509MemoryStore trust;
    QELCrypt2Lib::X509ChainPolicy policy;
    QELCrypt2Lib::VerifierCades verifier;
    qelssl::Owner<X509_STORE> store;  // the peer's CMS trust
};

Fixture::Fixture(int64_t contentSize) {
    QELCrypt2_Initialize(0);
    tolvane_testing::TestTsaClient client(tsa);
    const std::vector<unsigned char> der = bench::PeerCmsSign(bench::PatternContent(contentSize), kPeerFlags);
    SignedCades2 signing;
    signing.Decode(Bytes(der.data(), der.size()));
    signing.GetSignerInfo(0)->Upgrade(SignedCades2::cadesTypeT, &client, nullptr);
    message = signing.Encode();

    X509* root = bench::ThePki().root.cert.get();
    tsaRoot = CertOf(tsa.Root().der);
    trust.AddCertificate(root, nullptr);
    trust.AddCertificate(tsaRoot.get(), nullptr);
    policy.SetTrustStore(&trust);
    policy.SetChainBuildMode(QELCrypt2Lib::X509ChainPolicy::cptChainBuildSuppliedValData);
    policy.SetRevocationOption(QELCrypt2Lib::X509ChainPolicy::revCheckNone);
    verifier.SetVerifyOption(QELCrypt2Lib::VerifierCms::cptVerifyWholeChain);
    verifier.SetChainPolicy(&policy);
    store.reset(X509_STORE_new());
    X509_STORE_add_cert(store.get(), root);
}

// The peer's checks of a decoded message and its decoded token; false when
// one fails.
bool PeerVerify(const Fixture& f, CMS_ContentInfo* cms, PKCS7* token, const ASN1_OCTET_STRING* signatureValue) {
    if (CMS_verify(cms, nullptr, f.store.get(), nullptr, nullptr, CMS_BINARY | CMS_CADES) != 1)
        return false;
    TS_VERIFY_CTX* ctx = TS_VERIFY_CTX_new();
    X509_STORE* tsaStore = X509_STORE_new();
    X509_STORE_add_cert(tsaStore, f.tsaRoot.get());
    TS_VERIFY_CTX_set_store(ctx, tsaStore);
    TS_VERIFY_CTX_set_data(ctx,
                           BIO_new_mem_buf(ASN1_STRING_get0_data(signatureValue), ASN1_STRING_length(signatureValue)));
    TS_VERIFY_CTX_set_flags(ctx, TS_VFY_VERSION | TS_VFY_SIGNATURE | TS_VFY_SIGNER | TS_VFY_DATA);
    const int ok = TS_RESP_verify_token(ctx, token);
    TS_VERIFY_CTX_free(ctx);
    return ok == 1;
}

CMS_SignerInfo* FirstSigner(CMS_ContentInfo* cms) {
    return cms ? sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0) : nullptr;
}

// The token of the signer's first id-aa-timeStampToken attribute.
qelssl::Owner<PKCS7> PeerToken(CMS_SignerInfo* signer) {
    const int at = signer ? CMS_unsigned_get_attr_by_NID(signer, NID_id_smime_aa_timeStampToken, -1) : -1;
    const ASN1_TYPE* value = at >= 0 ? X509_ATTRIBUTE_get0_type(CMS_unsigned_get_attr(signer, at), 0) : nullptr;
    if (!value || value->type != V_ASN1_SEQUENCE)
        return nullptr;
    const unsigned char* p = ASN1_STRING_get0_data(value->value.sequence);
    return qelssl::Owner<PKCS7>(d2i_PKCS7(nullptr, &p, ASN1_STRING_length(value->value.sequence)));
}

qelssl::Owner<CMS_ContentInfo> PeerDecode(const Bytes& message) {
    const unsigned char* p = message.GetData();
    return qelssl::Owner<CMS_ContentInfo>(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(message.GetSize())));
}

void BM_BaselineVerifyT(benchmark::State& state) {
    const Fixture f(state.range(0));
    SignedCades2 ours;
    ours.Decode(f.message);
    if (ours.GetSignerInfo(0)->GetBaselineType() != SignedCades2::cadesTypeT) {
        state.SkipWithError("not a T signature");
        return;
    }
    const qelssl::Owner<CMS_ContentInfo> peer = PeerDecode(f.message);
    CMS_SignerInfo* signer = FirstSigner(peer.get());
    const qelssl::Owner<PKCS7> token = PeerToken(signer);
    if (!token) {
        state.SkipWithError("no token");
        return;
    }
    const ASN1_OCTET_STRING* signatureValue = CMS_SignerInfo_get0_signature(signer);
    bench::AgainstPeer(
        state, 8, [&] { ours.Verify(f.verifier, nullptr, SignedCades2::cadesTypeNone); },
        [&] {
            if (!PeerVerify(f, peer.get(), token.get(), signatureValue))
                state.SkipWithError("the peer's check failed");
        });
}

void BM_BaselineVerifyTDecoded(benchmark::State& state) {
    const Fixture f(state.range(0));
    bench::AgainstPeer(
        state, 8,
        [&] {
            SignedCades2 ours;
            ours.Decode(f.message);
            ours.Verify(f.verifier, nullptr, SignedCades2::cadesTypeNone);
        },
        [&] {
            const qelssl::Owner<CMS_ContentInfo> peer = PeerDecode(f.message);
            CMS_SignerInfo* signer = FirstSigner(peer.get());
            const qelssl::Owner<PKCS7> token = PeerToken(signer);
            if (!token || !PeerVerify(f, peer.get(), token.get(), CMS_SignerInfo_get0_signature(signer)))
                state.SkipWithError("the peer's check failed");
        });
}

}  // namespace

BENCHMARK(BM_BaselineVerifyT)->Arg(1 << 10)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BaselineVerifyTDecoded)->Arg(1 << 10)->UseManualTime()->Unit(benchmark::kMicrosecond);
