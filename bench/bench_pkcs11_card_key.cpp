// requires: QELCrypt2 tolvane_testing
// A CMS signature (CMS_sign, detached, SHA-256) with an RSA-2048 key on a
// SoftHSM2 token: through the crypto library's card-backed key in dialog
// mode (PIN from the PIN-dialog framework's stand-in, login and logout
// around every signature, as the card-backed key does) against the same key
// loaded through libp11's pkcs11 engine, in the same run. The engine gets a
// copy of the SoftHSM2 module: one module instance keeps one login state per
// token, and the card-backed key's logout would otherwise log the engine
// out as well; both read the same token. The goal is a ratio of at most 1.05.
#include <benchmark/benchmark.h>

#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "AgainstPeer.h"
#include "QELCertMgrc/Card.h"
#include "QELCertMgrc/Objects.h"
#include "QELCertMgrc/PKCS11Module.h"
#include "QELCertMgrc/Reader.h"
#include "QELCrypt2/Pkcs11Manager.h"
#include "QELCrypt2/QELCrypt2.h"
#include "QELCrypt2/Utils.h"
#include "qel_openssl/qel_owners.hpp"
#include "tolvane_testing/FakePinDialogFramework.h"
#include "tolvane_testing/SoftHsmToken.h"
#include "tolvane_testing/TempDir.h"
#include "tolvane_testing/TestPki.h"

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
    qelssl::Owner<EVP_PKEY> engineKey;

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
        engineKey.reset(ENGINE_load_private_key(engine.get(), token.PrivateKeyUri("rsa").c_str(), nullptr, nullptr));
        Require(engineKey != nullptr, "engine key");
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
    bench::AgainstPeer(
        state, 4, [&] { SignCms(f.cert.get(), f.cardKey->GetEVP_PKEY()); },
        [&] { SignCms(f.cert.get(), f.engineKey.get()); });
}

}  // namespace

BENCHMARK(BM_CmsSignCardKey)->UseManualTime()->Unit(benchmark::kMillisecond);
