// requires: TolvaneLib tolvane_testing
// The first valid certificate of a provider through the JSON method
// "GetCert" (Index 0, no reader named, the RSA-2048 key's certificate on a
// SoftHSM2 token), against the same work done with PKCS#11 and OpenSSL
// straight, in the same run. The goal is a ratio of at most 1.25.
//
// Both sides are warm: a first request ran.
// Ours: Tolvane_ProcessJSON: parsing and member checks, the provider by
// name, the token listed and found to be the token the provider is still
// bound to (its session kept), the certificate objects searched and read on
// the token, each certificate's parse (kept by its DER), the validity at the
// present time, the PEM text and the response.
// The peer: the module's own function list, reached without our code: the
// certificate objects searched (C_FindObjectsInit, C_FindObjects,
// C_FindObjectsFinal) in a session of its own, each one's category and value
// read (a length query, then the value), the user certificates (any
// category but authority) decoded with d2i_X509, checked against the present
// time and written as PEM.
#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "AgainstPeer.h"
#include "JsonTokenBench.h"
#include "qel_openssl/qel_owners.hpp"

namespace {

struct Fixture : bench::JsonTokenBench {
    std::string request;

    Fixture() : JsonTokenBench("JSON GetCert") {
        request = R"({"Method":"GetCert","IN":{"ProviderName":)" + quotedProvider + R"(,"Index":0}})";
        Require(Member(Answer(request, "the first GetCert"), "X509PEM") == pem, "the certificate read back");
    }

    // The DER of each user certificate on the token, in the module's order.
    std::vector<std::string> UserCertificates() const {
        CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
        CK_ATTRIBUTE search[] = {{CKA_CLASS, &certificateClass, sizeof certificateClass}};
        Require(functions->C_FindObjectsInit(session, search, 1) == CKR_OK, "C_FindObjectsInit");
        std::vector<CK_OBJECT_HANDLE> objects;
        CK_OBJECT_HANDLE batch[10];
        CK_ULONG found = 0;
        while (functions->C_FindObjects(session, batch, 10, &found) == CKR_OK && found > 0)
            objects.insert(objects.end(), batch, batch + found);
        functions->C_FindObjectsFinal(session);
        std::vector<std::string> ders;
        for (CK_OBJECT_HANDLE object : objects) {
            CK_ULONG category = 0;
            CK_ATTRIBUTE read[] = {{CKA_CERTIFICATE_CATEGORY, &category, sizeof category}, {CKA_VALUE, nullptr, 0}};
            Require(functions->C_GetAttributeValue(session, object, read, 2) == CKR_OK, "the value's length");
            if (category == 2)  // authority
                continue;
            std::string der(read[1].ulValueLen, '\0');
            read[1].pValue = der.data();
            Require(functions->C_GetAttributeValue(session, object, &read[1], 1) == CKR_OK, "the value");
            ders.push_back(der);
        }
        return ders;
    }
};

Fixture& TheFixture() {
    static Fixture fixture;
    return fixture;
}

void Ours(Fixture& f) {
    benchmark::DoNotOptimize(f.Answer(f.request, "GetCert"));
}

void Peer(Fixture& f) {
    std::vector<qelssl::Owner<X509>> valid;
    for (const std::string& der : f.UserCertificates()) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
        qelssl::Owner<X509> certificate(d2i_X509(nullptr, &bytes, static_cast<long>(der.size())));
        f.Require(certificate != nullptr, "d2i_X509");
        if (X509_cmp_current_time(X509_get0_notBefore(certificate.get())) < 0 &&
            X509_cmp_current_time(X509_get0_notAfter(certificate.get())) > 0)
            valid.push_back(std::move(certificate));
    }
    f.Require(!valid.empty(), "a valid certificate");
    qelssl::Owner<BIO> out(BIO_new(BIO_s_mem()));
    f.Require(PEM_write_bio_X509(out.get(), valid.front().get()) == 1, "PEM_write_bio_X509");
    char* text = nullptr;
    const long length = BIO_get_mem_data(out.get(), &text);
    benchmark::DoNotOptimize(std::string(text, static_cast<size_t>(length)));
}

void BM_JsonGetCert(benchmark::State& state) {
    Fixture& f = TheFixture();
    bench::AgainstPeer(
        state, 20, [&] { Ours(f); }, [&] { Peer(f); });
}

}  // namespace

BENCHMARK(BM_JsonGetCert)->UseManualTime();
