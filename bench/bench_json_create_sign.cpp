// requires: TolvaneLib tolvane_testing
// A CMS signature over 1 KiB of data with an RSA-2048 key on a SoftHSM2
// token through the JSON method "CreateSign" (PKCS#1 v1.5, SHA-256, no
// signed attributes), against the raw road that makes the same signature
// with PKCS#11 and OpenSSL alone, in the same run. The goal is a ratio of at
// most 1.25.
//
// Both sides are warm: a first request ran. The key's login is not kept
// between requests: the library logs in for the signature and out after it
// (the PIN from the hook), so the peer does the same.
// Ours: Tolvane_ProcessJSON: parsing and member checks, the certificate's
// parse (kept by its text), the provider by name, the request names no
// reader, so the slots are listed (C_GetSlotInfo and C_GetTokenInfo of
// each) and the token found to be the token the provider is still bound to
// (its session kept, C_GetSessionInfo), the stored certificate (found
// before, checked to be still there) and its key (found before), the
// signature: the SHA-256 digest by OpenSSL, C_Login, the private key found,
// C_SignInit and C_Sign of the DigestInfo with CKM_RSA_PKCS, C_Logout; the
// CMS SignedData encoded with the certificate and the content, Base64 in
// 76-character lines and the response.
// The peer: the module's own function list, reached without our code, in a
// session of its own, per call: C_Login, the key found by its CKA_ID (the
// handle of a private object ends with the login), the SHA-256 digest by
// OpenSSL, C_SignInit and C_Sign of the DigestInfo with CKM_RSA_PKCS,
// C_Logout; then OpenSSL's CMS SignedData around that signature (the
// certificate, the content, no signed attributes), its DER and Base64 in
// 76-character lines. The set-up checks that both give the same text.
#include <benchmark/benchmark.h>

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>

#include "AgainstPeer.h"
#include "JsonTokenBench.h"
#include "qel_openssl/qel_owners.hpp"

namespace {

struct Fixture : bench::JsonTokenBench {
    std::string data = std::string(1024, 'a');
    std::string request;

    Fixture() : JsonTokenBench("JSON CreateSign") {
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<char>('a' + i % 26);
        request = R"({"Method":"CreateSign","IN":{"ProviderName":)" + quotedProvider + R"(,"X509PEM":)" + Quoted(pem) +
                  R"(,"Data":)" + Quoted(data) + "}}";
        const qelssl::Owner<BIO> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
        certificate.reset(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
        Require(certificate != nullptr, "reading the certificate");
        // Warm: the provider has bound the token and looked the key up once.
        Require(Member(Answer(request, "the first CreateSign"), "CmsSignature") == PeerSignature(),
                "the same signature on both sides");
    }

    // The raw road's "CmsSignature".
    std::string PeerSignature() {
        CK_UTF8CHAR pin[] = {'1', '2', '3', '4'};
        Require(functions->C_Login(session, CKU_USER, pin, sizeof pin) == CKR_OK, "C_Login");
        const CK_OBJECT_HANDLE key = FindObject(CKO_PRIVATE_KEY);
        // The DigestInfo of SHA-256 (RFC 8017 section 9.2, note 1).
        unsigned char info[51] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                  0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
        Require(EVP_Digest(data.data(), data.size(), info + 19, nullptr, EVP_sha256(), nullptr) == 1, "the digest");
        CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
        Require(functions->C_SignInit(session, &mechanism, key) == CKR_OK, "C_SignInit");
        unsigned char signature[256];
        CK_ULONG length = sizeof signature;
        Require(functions->C_Sign(session, info, sizeof info, signature, &length) == CKR_OK, "C_Sign");
        Require(functions->C_Logout(session) == CKR_OK, "C_Logout");

        // The SignedData without a signature yet (CMS_PARTIAL): the signer
        // takes the certificate's public key, which sets the algorithms.
        const int flags = CMS_PARTIAL | CMS_BINARY | CMS_NOATTR | CMS_NOSMIMECAP;
        const qelssl::Owner<CMS_ContentInfo> cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
        Require(cms != nullptr, "CMS_sign");
        CMS_SignerInfo* signer =
            CMS_add1_signer(cms.get(), certificate.get(), X509_get0_pubkey(certificate.get()), EVP_sha256(), flags);
        Require(signer != nullptr, "CMS_add1_signer");
        ASN1_OCTET_STRING** content = CMS_get0_content(cms.get());
        Require(content && *content &&
                    ASN1_OCTET_STRING_set(*content, reinterpret_cast<const unsigned char*>(data.data()),
                                          static_cast<int>(data.size())) == 1,
                "the content");
        (*content)->flags &= ~ASN1_STRING_FLAG_CONT;
        Require(ASN1_STRING_set(CMS_SignerInfo_get0_signature(signer), signature, static_cast<int>(length)) == 1,
                "the signature");
        unsigned char* der = nullptr;
        const int derLength = i2d_CMS_ContentInfo(cms.get(), &der);
        Require(derLength > 0, "i2d_CMS_ContentInfo");
        std::string base64(4 * ((static_cast<size_t>(derLength) + 2) / 3) + 1, '\0');
        const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&base64[0]), der, derLength);
        OPENSSL_free(der);
        base64.resize(static_cast<size_t>(written));
        std::string lines;
        lines.reserve(base64.size() + base64.size() / 76);
        for (size_t at = 0; at < base64.size(); at += 76) {
            if (at)
                lines.push_back('\n');
            lines.append(base64, at, 76);
        }
        return lines;
    }

    qelssl::Owner<X509> certificate;
};

Fixture& TheFixture() {
    static Fixture fixture;
    return fixture;
}

void Ours(Fixture& f) {
    benchmark::DoNotOptimize(f.Answer(f.request, "CreateSign"));
}

void Peer(Fixture& f) {
    benchmark::DoNotOptimize(f.PeerSignature());
}

void BM_JsonCreateSign(benchmark::State& state) {
    Fixture& f = TheFixture();
    bench::AgainstPeer(
        state, 5, [&] { Ours(f); }, [&] { Peer(f); });
}

}  // namespace

BENCHMARK(BM_JsonCreateSign)->UseManualTime();
