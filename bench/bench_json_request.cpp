// requires: TolvaneLib tolvane_testing
// One PKCS#10 request for an RSA-2048 key on a SoftHSM2 token through the
// JSON method "CreateRequest" (SHA-256, PKCS#1 v1.5, a three-entry
// subject), against the request builder called directly with the same key
// and subject, in the same run. The goal is a ratio of at most 1.1.
//
// Ours: Tolvane_ProcessJSON: parsing and member checks, the provider by
// name, the card bound again (the request names no reader), the key from
// the provider's cache, the request built and signed on the token (C_Login,
// C_Sign, C_Logout), the PEM text and the response.
// The peer: RequestPkcs10 with the three subject entries and Create with
// the same key, signing on the token the same way. The key is asked of the
// provider for each request (its key cache answers), since the JSON method
// binds the card again and so ends the sessions of keys taken before.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "AgainstPeer.h"
#include "Tolvane/CardIdentifier.h"
#include "Tolvane/DialogHooks.h"
#include "Tolvane/IProvider.h"
#include "Tolvane/OpenSSL_Utils.h"
#include "Tolvane/ProviderManager.h"
#include "Tolvane/RequestPkcs10.h"
#include "Tolvane/Tolvane.h"
#include "Tolvane/Utils.h"
#include "tolvane_testing/SoftHsmToken.h"
#include "tolvane_testing/TempDir.h"

namespace {

void Require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "JSON request benchmark: %s failed\n", what);
        std::abort();
    }
}

struct Fixture {
    tolvane_testing::SoftHsmToken token{"bench", "1234", "5678"};
    tolvane_testing::TempDir settings;
    std::string request;
    TolvaneLib::IProvider* provider = nullptr;

    Fixture() {
        token.GenerateKeyPair("rsa:2048", "01", "signer");
        // The provider manager finds SoftHSM2 through the system ini file of
        // a settings folder of its own.
        setenv("TOLVANE_SYSTEM_CONFIG_DIR", settings.Path().c_str(), 1);
        setenv("TOLVANE_PKCS11_MODULE_DIRS", settings.Path().c_str(), 1);
        tolvane_testing::WriteFile(
            settings.File("org.tolvane.Cardloft.ini"),
            std::string("[PKCS11]\npath = ") + tolvane_testing::SoftHsmToken::ModulePath() + "\n");
        TolvaneLib::SetDialogHooks(TolvaneLib::DialogHooks{
            [](TolvaneLib::CardList& cards) {
                for (auto& card : cards)
                    if (static_cast<TolvaneLib::Pkcs11CardIdentifier&>(*card).GetTokenLabel() == L"bench")
                        return std::move(card);
                return std::unique_ptr<TolvaneLib::CardIdentifier>();
            },
            [](int, int) { return L"1234"; },
            {},
            {}});
        Require(TolvaneLib::openssl_register_pkey_meths() == 1, "registering the key methods");
        TolvaneLib::ProviderManager* manager = TolvaneLib::ProviderManager::GetInstance();
        Require(manager->EnumerateProviders().size() == 1, "finding the provider");
        provider = manager->EnumerateProviders().front();
        const std::string name = TolvaneLib::Utils::WideChar2String(provider->m_name.c_str(), false);
        request = R"({"Method":"CreateRequest","IN":{"ProviderName":")" + name +
                  R"(","ContainerName":"signer","KeySpec":2,"SignatureAlgorithmOID":"1.2.840.113549.1.1.11",
                     "Subject":[{"OID":"C","Data":"CZ","DataType":19},
                                {"OID":"O","Data":"Firma s.r.o.","DataType":4096},
                                {"OID":"CN","Data":"Jan Nov\u00e1k","DataType":4096}]}})";
    }
    ~Fixture() {
        TolvaneLib::ProviderManager::GetInstance()->Uninitialize();
        TolvaneLib::SetDialogHooks(TolvaneLib::DialogHooks());
    }
};

Fixture& TheFixture() {
    static Fixture fixture;
    return fixture;
}

void Ours(Fixture& f) {
    char* response = nullptr;
    Require(Tolvane_ProcessJSON(f.request.c_str(), &response) == 0, "CreateRequest");
    benchmark::DoNotOptimize(response);
    Tolvane_Free(response);
}

void Peer(Fixture& f) {
    TolvaneLib::RequestPkcs10 request;
    request.AddSubjectAttribute("C", "CZ", 19);
    request.AddSubjectAttribute("O", "Firma s.r.o.", 4096);
    request.AddSubjectAttribute("CN", "Jan Nov\xC3\xA1k", 4096);
    const TolvaneLib::KeyPtr key = f.provider->GetKey(L"signer", TolvaneLib::SignDecrypt);
    Require(key != nullptr, "GetKey");
    qelstd::QELBasicString<char> keyId;
    const qelstd::QELArray<unsigned char> der = request.Create(key, "1.2.840.113549.1.1.11", keyId, -1);
    Require(der.GetSize() > 0, "RequestPkcs10::Create");
    benchmark::DoNotOptimize(der.GetData());
}

void BM_JsonCreateRequest(benchmark::State& state) {
    Fixture& f = TheFixture();
    bench::AgainstPeer(
        state, 5, [&] { Ours(f); }, [&] { Peer(f); });
}

}  // namespace

BENCHMARK(BM_JsonCreateRequest)->UseManualTime();
