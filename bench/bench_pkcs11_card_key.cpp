// requires: QELCrypt2 tolvane_testing
// A CMS signature (CMS_sign, detached, SHA-256) with an RSA-2048 key on a
// SoftHSM2 token, both sides logged out between signatures and doing the
// same per signature: log the user in, find the private key on the token,
// sign on the token, log out. Ours: the crypto library's card-backed key in
// dialog mode (PIN from the PIN-dialog framework's stand-in), which logs in
// and out around every signature (it keeps no login state between its
// operations) and, holding the public key's object, looks the private key up
// on the token after each login. The peer: C_Login on a session of the
// module instance of libp11's pkcs11 engine, the key loaded through the
// engine after the login (ENGINE_load_private_key with its pkcs11: URI), the
// signature with that key, C_Logout. The engine gets a copy of the SoftHSM2 module:
// one module instance keeps one login state per token, and the two sides
// would otherwise log each other out; both read the same token. The goal is
// a ratio of at most 1.05.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "AgainstPeer.h"
#include "QELCertMgrc/Card.h"
#include "QELCertMgrc/Cryptoki.h"
#include "QELCertMgrc/Objects.h"
#include "QELCertMgrc/PKCS11Module.h"
#include "QELCertMgrc/Reader.h"
#include "QELCrypt2/Pkcs11Manager.h"
#include "QELCrypt2/QELCrypt2.h"
#include "QELCrypt2/Utils.h"
#include "qel_openssl/qel_owners.hpp"
#include "tolvane_testing/tokens/FakePinDialogFramework.h"
#include "tolvane_testing/tokens/SoftHsmToken.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/pki/TestPki.h"

// libp11's engine is reached through the ENGINE interface.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

const char kEnginePath[] = "/usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so";
const char kPin[] = "1234";
const char kContent[] = "a document of a few hundred bytes, signed detached with SHA-256 ...";

void Require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "card-key benchmark: %s failed\n", what);
        std::abort();
    }
}

struct Fixture {
    tolvane_testing::SoftHsmToken token{"bench", kPin, "5678"};
    tolvane_testing::TestPki pki;
    tolvane_testing::TempDir dir;
    std::unique_ptr<tolvane_testing::FakePinDialogFramework> framework;
    qelssl::Owner<X509> cert;
    std::unique_ptr<QELCrypt2Lib::CryptKey> cardKey;
    qelssl::Owner<ENGINE> engine;
    std::string engineModule;
    // The engine's module instance (a second dlopen of the same file gives
    // the same instance), and a session on the token through it.
    void* peerModule = nullptr;
    CK_FUNCTION_LIST_PTR peerFunctions = nullptr;
    CK_SESSION_HANDLE peerSession = 0;

    Fixture() {
        Require(QELCrypt2_Initialize(0), "QELCrypt2_Initialize");
        token.GenerateKeyPair("rsa:2048", "01", "rsa");
        const auto issued = pki.IssueForKey("rsa", "/CN=Bench card key", token.PublicKeyDer("rsa"));
        const unsigned char* p = reinterpret_cast<const unsigned char*>(issued.der.data());
        cert.reset(d2i_X509(nullptr, &p, static_cast<long>(issued.der.size())));
        Require(cert != nullptr, "certificate");
        LoadCardKey();
        LoadEngineKey();
    }

    void LoadCardKey() {
        framework = std::make_unique<tolvane_testing::FakePinDialogFramework>();
        framework->Configure(std::string("pin ") + kPin);
        auto& manager = QELCrypt2Lib::Pkcs11Manager::GetInstance();
        const std::wstring module =
            QELCrypt2Lib::Utils::MultiByte2WideChar(tolvane_testing::SoftHsmToken::ModulePath(), "UTF-8");
        Require(QELCrypt2_InitializePkcs11(module.c_str(), nullptr), "QELCrypt2_InitializePkcs11");
        for (const auto& reader : manager.GetModule()->GetReaders(true, false))
            if (reader->IsSupportedCardPresent() && reader->GetCardInfo().GetLabel() == L"bench")
                manager.SetCurrentCard(reader->GetCard(false));
        QELCertMgrc::X509Certificate certificateObject;
        certificateObject.m_id.SetValue(qelstd::QELArray<unsigned char>{0x01});
        cardKey = manager.GetPrivateKey(&certificateObject);
        Require(cardKey != nullptr, "card-backed key");
    }

    void LoadEngineKey() {
        const std::string module = dir.File("libsofthsm2-engine.so");
        std::filesystem::copy_file(tolvane_testing::SoftHsmToken::ModulePath(), module);
        engine.reset(ENGINE_by_id("dynamic"));
        Require(engine && ENGINE_ctrl_cmd_string(engine.get(), "SO_PATH", kEnginePath, 0) &&
                    ENGINE_ctrl_cmd_string(engine.get(), "ID", "pkcs11", 0) &&
                    ENGINE_ctrl_cmd_string(engine.get(), "LIST_ADD", "0", 0) &&
                    ENGINE_ctrl_cmd_string(engine.get(), "LOAD", nullptr, 0) &&
                    ENGINE_ctrl_cmd_string(engine.get(), "MODULE_PATH", module.c_str(), 0) && ENGINE_init(engine.get()),
                "libp11's engine");
        std::string pin = kPin;
        Require(ENGINE_ctrl_cmd_string(engine.get(), "PIN", pin.c_str(), 0), "engine PIN");
        OPENSSL_cleanse(&pin[0], pin.size());
        qelssl::Owner<EVP_PKEY> first(
            ENGINE_load_private_key(engine.get(), token.PrivateKeyUri("rsa").c_str(), nullptr, nullptr));
        Require(first != nullptr, "engine key");
        engineModule = module;
        peerModule = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
        auto getList =
            peerModule ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(peerModule, "C_GetFunctionList")) : nullptr;
        Require(getList && getList(&peerFunctions) == CKR_OK, "the engine's module");
        CK_ULONG count = 0;
        Require(peerFunctions->C_GetSlotList(CK_TRUE, nullptr, &count) == CKR_OK, "C_GetSlotList");
        std::vector<CK_SLOT_ID> slots(count);
        Require(peerFunctions->C_GetSlotList(CK_TRUE, slots.data(), &count) == CKR_OK, "C_GetSlotList");
        for (CK_SLOT_ID slot : slots) {
            CK_TOKEN_INFO info{};
            if (peerFunctions->C_GetTokenInfo(slot, &info) == CKR_OK &&
                std::string(reinterpret_cast<const char*>(info.label), sizeof info.label).rfind("bench ", 0) == 0)
                Require(
                    peerFunctions->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &peerSession) == CKR_OK,
                    "C_OpenSession");
        }
        Require(peerSession != 0, "the engine's token");
        // Between signatures both sides are logged out.
        Require(peerFunctions->C_Logout(peerSession) == CKR_OK, "C_Logout");
    }
};

Fixture& TheFixture() {
    static Fixture fixture;
    return fixture;
}

void SignCms(X509* cert, EVP_PKEY* key) {
    qelssl::Owner<BIO> in(BIO_new_mem_buf(kContent, sizeof kContent - 1));
    qelssl::Owner<CMS_ContentInfo> cms(CMS_sign(cert, key, nullptr, in.get(), CMS_BINARY | CMS_DETACHED));
    Require(cms != nullptr, "CMS_sign");
    unsigned char* der = nullptr;
    const int length = i2d_CMS_ContentInfo(cms.get(), &der);
    qelssl::OpensslBytes owner(der);
    Require(length > 0, "i2d_CMS_ContentInfo");
}

void BM_CmsSignCardKey(benchmark::State& state) {
    if (!tolvane_testing::SoftHsmToken::Available()) {
        state.SkipWithError("SoftHSM2 is not installed");
        return;
    }
    Fixture& f = TheFixture();
    const std::string uri = f.token.PrivateKeyUri("rsa");
    bench::AgainstPeer(
        state, 4, [&] { SignCms(f.cert.get(), f.cardKey->GetEVP_PKEY()); },
        [&] {
            std::string pin = kPin;
            Require(f.peerFunctions->C_Login(f.peerSession, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]),
                                             pin.size()) == CKR_OK,
                    "C_Login");
            OPENSSL_cleanse(&pin[0], pin.size());
            qelssl::Owner<EVP_PKEY> key(ENGINE_load_private_key(f.engine.get(), uri.c_str(), nullptr, nullptr));
            Require(key != nullptr, "engine key");
            SignCms(f.cert.get(), key.get());
            Require(f.peerFunctions->C_Logout(f.peerSession) == CKR_OK, "C_Logout");
        });
}

}  // namespace

BENCHMARK(BM_CmsSignCardKey)->UseManualTime()->Unit(benchmark::kMillisecond);
