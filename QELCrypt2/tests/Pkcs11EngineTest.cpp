// The PKCS#11 manager in engine mode: libp11's OpenSSL engine loaded by
// path, pointed at SoftHSM2, with the PIN callback of the PIN-dialog
// framework's stand-in; a key loaded through the engine signs a CMS
// signature that `openssl cms -verify` accepts.
//
// One engine per process: libp11 keeps an engine that handed out a key, and
// with it SoftHSM2's state, until the process ends (so this binary holds
// one test).
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "CryptTestSupport.h"
#include "QELCrypt2/Pkcs11Manager.h"
#include "QELCrypt2/QELCrypt2.h"
#include "QELCrypt2/Utils.h"
#include "qel_openssl/qel_owners.hpp"
#include "tolvane_testing/tokens/FakePinDialogFramework.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/tokens/SoftHsmToken.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/pki/TestPki.h"
#include "tolvane_testing/common/Requirements.h"

// The engine is reached through the ENGINE interface.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

using QELCrypt2Lib::Pkcs11Engine;
using QELCrypt2Lib::Pkcs11Manager;
using tolvane_testing::SoftHsmToken;

using crypttest::Wide;

namespace {

const char kEngine[] = "/usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so";
const char kPin[] = "2468";

TEST(Pkcs11EngineMode, TheEngineLoadsTokenKeysThatSign) {
    TOLVANE_REQUIRE(tolvane_testing::EngineNeeds());
    ASSERT_TRUE(QELCrypt2_Initialize(0));
    SoftHsmToken token("engine", kPin, "13572468");
    token.GenerateKeyPair("rsa:2048", "01", "rsa");
    tolvane_testing::TestPki pki;
    const auto cert = pki.IssueForKey("rsa", "/CN=Engine key", token.PublicKeyDer("rsa"));
    tolvane_testing::FakePinDialogFramework framework;
    framework.Configure(std::string("pin ") + kPin);

    // Paths that are not absolute are refused before anything is loaded.
    EXPECT_FALSE(Pkcs11Engine::LoadEngine("pkcs11", "pkcs11.so", SoftHsmToken::ModulePath()));
    EXPECT_FALSE(Pkcs11Engine::LoadEngine("pkcs11", kEngine, "libsofthsm2.so"));
    EXPECT_FALSE(Pkcs11Engine::LoadEngine(nullptr, kEngine, SoftHsmToken::ModulePath()));
    EXPECT_FALSE(Pkcs11Engine::IsLoaded());
    EXPECT_FALSE(Pkcs11Engine::Finish());

    ASSERT_TRUE(QELCrypt2_InitializePkcs11(Wide(SoftHsmToken::ModulePath()).c_str(), Wide(kEngine).c_str()));
    EXPECT_TRUE(Pkcs11Engine::IsLoaded());
    EXPECT_NE(nullptr, Pkcs11Manager::GetInstance().GetModule());
    // The engine is this library's own: OpenSSL's list does not name it.
    ERR_set_mark();
    qelssl::Owner<ENGINE> listed(ENGINE_get_first());
    for (; listed; listed.reset(ENGINE_get_next(listed.release())))
        EXPECT_STRNE("pkcs11", ENGINE_get_id(listed.get()));
    ERR_pop_to_mark();
    // Loading again finds it loaded.
    EXPECT_TRUE(Pkcs11Engine::Load(Wide(kEngine), Wide(SoftHsmToken::ModulePath())));

    qelssl::Owner<ENGINE> engine(Pkcs11Manager::GetInstance().GetEngine());
    ASSERT_TRUE(engine);
    auto* ui = static_cast<UI_METHOD*>(Pkcs11Manager::GetInstance().GetEnginePinCb());
    ASSERT_NE(nullptr, ui);
    {
        qelssl::Owner<EVP_PKEY> key(
            ENGINE_load_private_key(engine.get(), token.PrivateKeyUri("rsa").c_str(), ui, nullptr));
        ASSERT_TRUE(key);
        // The PIN came from the framework's callback.
        const auto calls = framework.Calls();
        EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(), "engine-ui"));

        const unsigned char* p = reinterpret_cast<const unsigned char*>(cert.der.data());
        qelssl::Owner<X509> x509(d2i_X509(nullptr, &p, static_cast<long>(cert.der.size())));
        const std::string content = "signed through the engine";
        qelssl::Owner<BIO> in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
        qelssl::Owner<CMS_ContentInfo> cms(
            CMS_sign(x509.get(), key.get(), nullptr, in.get(), CMS_BINARY | CMS_DETACHED));
        ASSERT_TRUE(cms);
        unsigned char* der = nullptr;
        const int length = i2d_CMS_ContentInfo(cms.get(), &der);
        qelssl::OpensslBytes owner(der);
        tolvane_testing::TempDir dir;
        tolvane_testing::WriteFile(dir.File("sig.der"), std::string(reinterpret_cast<char*>(der), length));
        tolvane_testing::WriteFile(dir.File("content"), content);
        auto result = tolvane_testing::Run({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                                            dir.File("sig.der"), "-content", dir.File("content"), "-CAfile",
                                            pki.Root().pemPath, "-purpose", "any", "-out", "/dev/null"});
        EXPECT_EQ(0, result.exitCode) << result.err;
    }
    engine.reset();

    EXPECT_TRUE(QELCrypt2_UninitializePkcs11());
    EXPECT_FALSE(Pkcs11Engine::IsLoaded());
    EXPECT_EQ(nullptr, Pkcs11Manager::GetInstance().GetEngine());
    EXPECT_EQ(nullptr, Pkcs11Manager::GetInstance().GetEnginePinCb());
    EXPECT_EQ(nullptr, Pkcs11Manager::GetInstance().GetModule());
}

}  // namespace
