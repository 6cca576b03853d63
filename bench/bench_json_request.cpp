// requires: TolvaneLib tolvane_testing
// One PKCS#10 request for an RSA-2048 key on a SoftHSM2 token through the
// JSON method "CreateRequest" (SHA-256, PKCS#1 v1.5, a three-entry
// subject), against the request builder called directly with the same key
// and subject, in the same run. The goal is a ratio of at most 1.1.
//
// Ours: Tolvane_ProcessJSON: parsing and member checks, the provider by
// name, the token listed and found to be the one the provider is still
// bound to (the request names no reader), the key from the provider's cache,
// the request built and signed on the token (C_Login, C_Sign, C_Logout), the
// PEM text and the response.
// The peer: RequestPkcs10 with the three subject entries and Create with
// the same key, signing on the token the same way. The key is asked of the
// provider for each request (its key cache answers).
#include <benchmark/benchmark.h>

#include <string>

#include "AgainstPeer.h"
#include "JsonTokenBench.h"
#include "Tolvane/RequestPkcs10.h"

namespace {

struct Fixture : bench::SoftHsmProviderBench {
    std::string request;

    Fixture() : SoftHsmProviderBench("JSON request") {
        request = R"({"Method":"CreateRequest","IN":{"ProviderName":")" + providerName +
                  R"(","ContainerName":"signer","KeySpec":2,"SignatureAlgorithmOID":"1.2.840.113549.1.1.11",
                     "Subject":[{"OID":"C","Data":"CZ","DataType":19},
                                {"OID":"O","Data":"Firma s.r.o.","DataType":4096},
                                {"OID":"CN","Data":"Jan Nov\u00e1k","DataType":4096}]}})";
    }
};

Fixture& TheFixture() {
    static Fixture fixture;
    return fixture;
}

void Ours(Fixture& f) {
    char* response = nullptr;
    f.Require(Tolvane_ProcessJSON(f.request.c_str(), &response) == 0, "CreateRequest");
    benchmark::DoNotOptimize(response);
    Tolvane_Free(response);
}

void Peer(Fixture& f) {
    TolvaneLib::RequestPkcs10 request;
    request.AddSubjectAttribute("C", "CZ", 19);
    request.AddSubjectAttribute("O", "Firma s.r.o.", 4096);
    request.AddSubjectAttribute("CN", "Jan Nov\xC3\xA1k", 4096);
    const TolvaneLib::KeyPtr key = f.provider->GetKey(L"signer", TolvaneLib::SignDecrypt);
    f.Require(key != nullptr, "GetKey");
    qelstd::QELBasicString<char> keyId;
    const qelstd::QELArray<unsigned char> der = request.Create(key, "1.2.840.113549.1.1.11", keyId, -1);
    f.Require(der.GetSize() > 0, "RequestPkcs10::Create");
    benchmark::DoNotOptimize(der.GetData());
}

void BM_JsonCreateRequest(benchmark::State& state) {
    Fixture& f = TheFixture();
    bench::AgainstPeer(
        state, 5, [&] { Ours(f); }, [&] { Peer(f); });
}

}  // namespace

BENCHMARK(BM_JsonCreateRequest)->UseManualTime();
