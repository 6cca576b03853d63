// requires: TolvaneLib tolvane_testing
// One card signature through a key on a SoftHSM2 token (an RSA-2048 pair),
// against the module's own calls for the same signature, on the same token
// in the same run. The goal is a ratio of at most 1.1.
//
// Ours: PrivateKeyPkcs11::SignData("sha256", PKCS#1 v1.5, 32 bytes): the
// provider's C_Login (PIN from a dialog hook), the search for the private
// key by the public key's CKA_ID and its attributes loaded, the DigestInfo
// put in front, C_SignInit with CKM_RSA_PKCS, C_Sign, C_Logout.
// The peer: C_Login with the PIN, the same search for the private key by
// CKA_ID (handles only), C_SignInit with CKM_RSA_PKCS, C_Sign of the same
// 51 bytes, C_Logout, on a session of its own.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "AgainstPeer.h"
#include "QELCertMgrc/Cryptoki.h"
#include "QELCertMgrc/PKCS11Module.h"
#include "QELCertMgrc/PKCS11ModuleManager.h"
#include "Tolvane/DialogHooks.h"
#include "Tolvane/ProviderPkcs11.h"
#include "Tolvane/Utils.h"
#include "tolvane_testing/tokens/SoftHsmToken.h"

namespace {

// A failed step ends the benchmark with an error (not the process), so that
// the token's temporary folder goes with the fixture in every case.
void Require(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(std::string(what) + " failed");
}

// DER DigestInfo prefix of SHA-256 (RFC 8017 section 9.2 note 1).
const unsigned char kSha256Info[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

struct Fixture {
    tolvane_testing::SoftHsmToken token{"bench", "1234", "5678"};
    QELCertMgrc::PKCS11ModuleManager manager;
    std::unique_ptr<TolvaneLib::ProviderPkcs11> provider;
    std::unique_ptr<TolvaneLib::CardIdentifier> card;
    TolvaneLib::KeyPtr key;
    CK_FUNCTION_LIST_PTR functions = nullptr;
    CK_SESSION_HANDLE session = 0;
    qelstd::QELArray<unsigned char> digest{qelstd::QELVector<unsigned char>(32, 0x5A)};
    std::vector<unsigned char> block;

    Fixture() {
        token.GenerateKeyPair("rsa:2048", "01", "signer");
        TolvaneLib::SetDialogHooks(TolvaneLib::DialogHooks{{}, [](int, int) { return L"1234"; }, {}, {}});
        provider = std::make_unique<TolvaneLib::ProviderPkcs11>(
            manager, TolvaneLib::Utils::MultiByte2QELStringW(tolvane_testing::SoftHsmToken::ModulePath(), 0, "UTF-8"));
        for (auto& listed : provider->GetCards(L""))
            if (static_cast<TolvaneLib::Pkcs11CardIdentifier&>(*listed).GetTokenLabel() == L"bench")
                card = std::move(listed);
        Require(card != nullptr, "finding the token");
        provider->UseCard(card.get());
        key = provider->GetKey(L"signer", static_cast<int>(TolvaneLib::SignDecrypt));
        Require(key != nullptr, "GetKey");
        functions = provider->GetModule().GetFunctions();
        const CK_SLOT_ID slot = static_cast<TolvaneLib::Pkcs11CardIdentifier&>(*card).GetSlotId();
        Require(functions->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) == CKR_OK,
                "C_OpenSession");
        block.assign(kSha256Info, kSha256Info + sizeof kSha256Info);
        block.insert(block.end(), 32, 0x5A);
    }
    ~Fixture() {
        functions->C_CloseSession(session);
        key.reset();
        provider->RemoveCard();
        TolvaneLib::SetDialogHooks(TolvaneLib::DialogHooks());
    }
};

Fixture& TheFixture() {
    static Fixture fixture;
    return fixture;
}

void Ours(Fixture& f) {
    qelstd::QELArray<unsigned char> signature;
    f.key->SignData("sha256", 1, f.digest, signature);
    Require(signature.GetSize() == 256, "SignData");
    benchmark::DoNotOptimize(signature.GetData());
}

void Peer(Fixture& f) {
    char pin[] = "1234";
    Require(f.functions->C_Login(f.session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin), 4) == CKR_OK, "C_Login");
    // The private key by CKA_ID (object handles of private objects do not
    // outlive a logout in every module).
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    unsigned char id = 0x01;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &privateClass, sizeof privateClass}, {CKA_ID, &id, 1}};
    CK_OBJECT_HANDLE privateKey = 0;
    CK_ULONG count = 0;
    Require(f.functions->C_FindObjectsInit(f.session, search, 2) == CKR_OK, "C_FindObjectsInit");
    f.functions->C_FindObjects(f.session, &privateKey, 1, &count);
    f.functions->C_FindObjectsFinal(f.session);
    Require(count == 1, "the private key");
    CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
    const CK_RV rv = f.functions->C_SignInit(f.session, &mechanism, privateKey);
    if (rv != CKR_OK)
        std::fprintf(stderr, "C_SignInit: 0x%lx\n", rv);
    Require(rv == CKR_OK, "C_SignInit");
    unsigned char signature[256];
    CK_ULONG length = sizeof signature;
    Require(
        f.functions->C_Sign(f.session, f.block.data(), f.block.size(), signature, &length) == CKR_OK && length == 256,
        "C_Sign");
    f.functions->C_Logout(f.session);
    benchmark::DoNotOptimize(signature);
}

void BM_CardSignature(benchmark::State& state) {
    try {
        Fixture& f = TheFixture();
        bench::AgainstPeer(
            state, 5, [&] { Ours(f); }, [&] { Peer(f); });
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    } catch (const qelstd::QELException&) {
        state.SkipWithError("the library failed");
    }
}

}  // namespace

BENCHMARK(BM_CardSignature)->UseManualTime();
