// requires: TolvaneLib tolvane_testing
// A CMS signature over 1 KiB of data with an RSA-2048 key on a SoftHSM2
// token through the JSON method "CreateSign" (PKCS#1 v1.5, SHA-256, no
// signed attributes), against a raw C_SignInit/C_Sign loop with
// CKM_SHA256_RSA_PKCS over the same data with the same key, in the same run.
// The goal is a ratio of at most 1.25.
//
// Both sides are warm: a first request ran. The key's login is not kept
// between requests: the library logs in for the signature and out after it
// (the PIN from the hook), so the peer does the same.
// Ours: Tolvane_ProcessJSON: parsing and member checks, the certificate's
// parse (kept by its text), the provider by name, the request names no
// reader, so the token is listed and found to be the token the provider is
// still bound to (its session kept), the stored certificate (found before,
// checked to be still there) and its key (found before), the signature made
// on the token (C_Login, the private key found, C_SignInit, C_Sign,
// C_Logout), the CMS SignedData encoded with the certificate and the
// content, Base64 in 76-character lines and the response.
// The peer: the module's own function list, reached without our code: per
// call C_Login, the key found by its CKA_ID (the handle of a private object
// ends with the login), C_SignInit and C_Sign of the data, C_Logout, in a
// session of its own.
#include <benchmark/benchmark.h>

#include <string>

#include "AgainstPeer.h"
#include "JsonTokenBench.h"

namespace {

struct Fixture : bench::JsonTokenBench {
    std::string data = std::string(1024, 'a');
    std::string request;

    Fixture() : JsonTokenBench("JSON CreateSign") {
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<char>('a' + i % 26);
        request = R"({"Method":"CreateSign","IN":{"ProviderName":)" + quotedProvider + R"(,"X509PEM":)" + Quoted(pem) +
                  R"(,"Data":)" + Quoted(data) + "}}";
        // Warm: the provider has bound the token and looked the key up once.
        Answer(request, "the first CreateSign");
    }
};

Fixture& TheFixture() {
    static Fixture fixture;
    return fixture;
}

void Ours(Fixture& f) {
    benchmark::DoNotOptimize(f.Answer(f.request, "CreateSign"));
}

void Peer(Fixture& f) {
    CK_UTF8CHAR pin[] = {'1', '2', '3', '4'};
    f.Require(f.functions->C_Login(f.session, CKU_USER, pin, sizeof pin) == CKR_OK, "C_Login");
    CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    const CK_OBJECT_HANDLE key = f.FindObject(CKO_PRIVATE_KEY);
    f.Require(f.functions->C_SignInit(f.session, &mechanism, key) == CKR_OK, "C_SignInit");
    unsigned char signature[256];
    CK_ULONG length = sizeof signature;
    f.Require(f.functions->C_Sign(f.session, reinterpret_cast<CK_BYTE_PTR>(f.data.data()), f.data.size(), signature,
                                  &length) == CKR_OK,
              "C_Sign");
    f.Require(f.functions->C_Logout(f.session) == CKR_OK, "C_Logout");
    benchmark::DoNotOptimize(signature);
}

void BM_JsonCreateSign(benchmark::State& state) {
    Fixture& f = TheFixture();
    bench::AgainstPeer(
        state, 5, [&] { Ours(f); }, [&] { Peer(f); });
}

}  // namespace

BENCHMARK(BM_JsonCreateSign)->UseManualTime();
