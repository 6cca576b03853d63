// Requests signed with keys on a SoftHSM2 token through the PKCS#11 engine.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ui.h>
#include <openssl/x509v3.h>

#include "QELCertificateRequest/Pkcs10.h"
#include "Support.h"
#include "tolvane_testing/pki/OpensslCert.h"
#include "tolvane_testing/tokens/SoftHsmToken.h"
#include "tolvane_testing/common/Requirements.h"

// The PKCS#11 engine is reached through the ENGINE interface.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

using namespace certreqtest;
using qelCertReqPKCS10::Pkcs10;
using tolvane_testing::SoftHsmToken;

namespace {

const char kEnginePath[] = "/usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so";

// The PIN that the UI method below answers with, for keys that ask for a
// login of their own at every use.
std::string g_uiPin;

int ReadPin(UI* ui, UI_STRING* uis) {
    if (UI_get_string_type(uis) == UIT_PROMPT || UI_get_string_type(uis) == UIT_VERIFY)
        return UI_set_result(ui, uis, g_uiPin.c_str()) == 0 ? 1 : 0;
    return 1;
}

// libp11's engine for the token's module, loaded dynamically and used
// through its handle (never added as a default engine).
class Engine {
public:
    explicit Engine(const std::string& pin) {
        // Loaded once per process; later instances find it in the list.
        ERR_set_mark();
        engine_.reset(ENGINE_by_id("pkcs11"));
        ERR_pop_to_mark();
        if (!engine_) {
            engine_.reset(ENGINE_by_id("dynamic"));
            ok_ = engine_ && ENGINE_ctrl_cmd_string(engine_.get(), "SO_PATH", kEnginePath, 0) &&
                  ENGINE_ctrl_cmd_string(engine_.get(), "ID", "pkcs11", 0) &&
                  ENGINE_ctrl_cmd_string(engine_.get(), "LIST_ADD", "1", 0) &&
                  ENGINE_ctrl_cmd_string(engine_.get(), "LOAD", nullptr, 0);
        } else {
            ok_ = true;
        }
        ok_ = ok_ && ENGINE_ctrl_cmd_string(engine_.get(), "MODULE_PATH", SoftHsmToken::ModulePath(), 0) &&
              ENGINE_init(engine_.get());
        initialised_ = ok_;
        std::string copy = pin;
        ok_ = ok_ && ENGINE_ctrl_cmd_string(engine_.get(), "PIN", copy.c_str(), 0);
        OPENSSL_cleanse(&copy[0], copy.size());
        // Keys that log in at every use ask this UI for their PIN.
        ui_.reset(UI_create_method("test PIN"));
        UI_method_set_reader(ui_.get(), ReadPin);
        ok_ = ok_ && ENGINE_ctrl_cmd(engine_.get(), "SET_USER_INTERFACE", 0, ui_.get(), nullptr, 0);
    }
    ~Engine() {
        if (initialised_)
            ENGINE_finish(engine_.get());
    }
    bool Ok() const { return ok_; }
    KeyPtr Load(const std::string& uri) {
        return KeyPtr(ENGINE_load_private_key(engine_.get(), uri.c_str(), ui_.get(), nullptr));
    }

private:
    // Declared before the engine, so that the engine is freed first.
    qelssl::Owner<UI_METHOD> ui_;
    qelssl::Owner<ENGINE> engine_;
    bool ok_ = false;
    bool initialised_ = false;
};

// One token per run of the suite, so the suite runs once per process (not
// with --gtest_repeat). A libp11 engine that has handed out a key is not
// destroyed when it is finished and freed (loading it again in the process
// fails), and libp11 finalises the module only when the engine is destroyed;
// SoftHSM2 reads SOFTHSM2_CONF only when it is initialised, so the token of
// a later round stays invisible. One token for the whole process does not
// help: the key deleted below is gone in the next round, and after the
// failed login of the last test libp11 can no longer enumerate the token's
// private keys.
class EngineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!SoftHsmToken::Available() || access(kEnginePath, R_OK) != 0)
            return;
        token_ = new SoftHsmToken("request-test", "4321", "87654321");
        token_->GenerateKeyPair("rsa:2048", "01", "rsa");
        token_->GenerateKeyPair("EC:prime256v1", "02", "ec");
        token_->GenerateKeyPair("rsa:2048", "03", "always", true);
        token_->GenerateKeyPair("EC:prime256v1", "04", "gone");
    }
    static void TearDownTestSuite() {
        delete token_;
        token_ = nullptr;
    }
    void SetUp() override {
        TOLVANE_REQUIRE(tolvane_testing::EngineNeeds());
        ASSERT_NE(token_, nullptr);
        ERR_clear_error();
    }

    static SoftHsmToken* token_;
    tolvane_testing::TempDir dir;
};
SoftHsmToken* EngineTest::token_ = nullptr;

}  // namespace

TEST_F(EngineTest, TokenKeysSignVerifiableRequests) {
    Engine engine(token_->UserPin());
    ASSERT_TRUE(engine.Ok());
    struct Case {
        const char* label;
        int padding;
        const char* signatureShown;
    };
    const Case cases[] = {
        {"rsa", 1, "Signature Algorithm: sha256WithRSAEncryption"},
        {"rsa", RSA_PKCS1_PSS_PADDING, "Signature Algorithm: rsassaPss"},
        {"ec", 1, "Signature Algorithm: ecdsa-with-SHA256"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " padding " + std::to_string(c.padding));
        KeyPtr key = engine.Load(token_->PrivateKeyUri(c.label));
        ASSERT_NE(key, nullptr);
        Pkcs10 b;
        b.AddSubjectAttribute("CN", "Token \xC5\xBDlu\xC5\xA5ou\xC4\x8Dk\xC3\xBD", MBSTRING_UTF8);
        b.AddSubjectAlternativeName(GEN_EMAIL, "token@example.cz", false);
        b.SetKeyUsage(0x80, true);
        b.AddQELDocumentHash("sha256", Bytes(32, 0x42), "doc");
        Bytes der;
        qelstd::QELBasicString<char> keyId;
        ASSERT_EQ(b.CreatePkcs10(key.get(), "sha256", der, keyId, c.padding, -1), 0);
        std::string text = VerifiedText(dir, der);
        EXPECT_NE(text.find(c.signatureShown), std::string::npos) << text;
        EXPECT_NE(text.find("Subject: CN=Token \xC5\xBDlu\xC5\xA5ou\xC4\x8Dk\xC3\xBD"), std::string::npos) << text;
        EXPECT_EQ(keyId, OpensslKeyId(dir, der));
        // The request carries the token's public key, as pkcs11-tool reads it.
        std::string tokenKey = token_->PublicKeyDer(c.label);
        std::string requestKey =
            tolvane_testing::OpensslOutput({"req", "-inform", "DER", "-in", dir.File("req.der"), "-pubkey", "-noout"});
        EXPECT_EQ(tolvane_testing::OpensslOutput({"pkey", "-pubin", "-outform", "DER"}, requestKey), tokenKey);
    }
}

TEST_F(EngineTest, MissingKeys) {
    Engine engine(token_->UserPin());
    ASSERT_TRUE(engine.Ok());
    EXPECT_EQ(engine.Load(token_->PrivateKeyUri("missing")), nullptr);
    ERR_clear_error();

    // A key removed from the token after it was loaded: signing fails.
    KeyPtr key = engine.Load(token_->PrivateKeyUri("gone"));
    ASSERT_NE(key, nullptr);
    token_->DeleteObject("privkey", "gone");
    Pkcs10 b;
    Bytes der;
    qelstd::QELBasicString<char> keyId;
    int rc = b.CreatePkcs10(key.get(), "sha256", der, keyId, 1, -1);
    EXPECT_EQ(rc, 8);
    EXPECT_EQ(ERR_peek_error(), 0u);
    key.reset();
}

// Last: the failed login leaves the token session of that key busy.
TEST_F(EngineTest, WrongPinAtSigningIsReportedAndTheBuildCanBeRepeated) {
    Engine engine(token_->UserPin());
    ASSERT_TRUE(engine.Ok());
    g_uiPin = token_->UserPin();
    KeyPtr key = engine.Load(token_->PrivateKeyUri("always"));
    ASSERT_NE(key, nullptr);
    Pkcs10 b;
    b.AddSubjectAttribute("CN", "Opakovani", MBSTRING_UTF8);
    b.AddQELDocumentHash("sha256", Bytes(32, 0x11), "");
    Bytes der;
    qelstd::QELBasicString<char> keyId;

    g_uiPin = "0000";  // the key's own login fails
    EXPECT_EQ(b.CreatePkcs10(key.get(), "sha256", der, keyId, 1, -1), 5);
    EXPECT_TRUE(der.IsEmpty());
    EXPECT_EQ(ERR_peek_error(), 0u);

    // The token keeps the failed operation open in its session, so the
    // same builder signs again with a software key.
    key = NewP256();
    ASSERT_EQ(b.CreatePkcs10(key.get(), "sha256", der, keyId, 1, -1), 0);
    EXPECT_EQ(VerifiedText(dir, der).rfind("FAILED", 0), std::string::npos);
    EXPECT_EQ(Count(Asn1Parse(dir, der), ":1.3.6.1.4.1.97531.4.12"), 1u);
    key.reset();
}
