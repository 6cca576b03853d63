#pragma once
// Shared by the module, manager, product-module, session and token-object
// tests: a SoftHSM2 token with the test module over it, readers and sessions
// chosen by token label (SoftHSM2 numbers its slots at random), byte arrays
// from text, key-pair templates, and a PIN-pad notice that records what it
// was asked to show.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "QELCertMgrc/Dialogs.h"
#include "QELCertMgrc/Objects.h"
#include "QELCertMgrc/PKCS11Module.h"
#include "QELCertMgrc/Reader.h"
#include "QELCertMgrc/Session.h"
#include "QELCertMgrc/Utils.h"
#include "tolvane_testing/SoftHsmToken.h"
#include "tolvane_testing/TestPkcs11Module.h"

namespace p11test {

inline qelstd::QELBasicString<wchar_t> Wide(const std::string& text) {
    return QELCertMgrc::Utils::MultiByte2WideChar(text, "UTF-8");
}

inline qelstd::QELArray<unsigned char> Array(const std::string& bytes) {
    return qelstd::QELArray<unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

inline std::string Text(const qelstd::QELArray<unsigned char>& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.GetData()), bytes.GetSize());
}

// The reader of the list whose token carries the label, or null.
inline QELCertMgrc::Reader* ReaderByLabel(const QELCertMgrc::ReaderList& readers, const std::string& label) {
    for (const auto& reader : readers)
        if (reader->IsSupportedCardPresent() && reader->GetCardInfo().GetLabel() == Wide(label))
            return reader.get();
    return nullptr;
}

// A SoftHSM2 token (label "tolvane", user PIN 1234, SO PIN 5678) and the
// control of the test module; modules made by a test must go before the
// token (SoftHSM2 reads its settings when it is initialised).
class TokenTest : public ::testing::Test {
protected:
    static constexpr const char* kLabel = "tolvane";
    static constexpr const char* kUserPin = "1234";
    static constexpr const char* kSoPin = "5678";

    void SetUp() override {
        if (!tolvane_testing::SoftHsmToken::Available())
            GTEST_SKIP() << "SoftHSM2 or pkcs11-tool is not installed";
        token = std::make_unique<tolvane_testing::SoftHsmToken>(kLabel, kUserPin, kSoPin);
        control = std::make_unique<tolvane_testing::TestPkcs11Module>();
    }
    void TearDown() override {
        control.reset();
        token.reset();
    }

    // The test module, loaded and initialised.
    std::unique_ptr<QELCertMgrc::PKCS11Module> LoadTestModule(
        const std::string& path = tolvane_testing::TestPkcs11Module::Path()) {
        auto module = std::make_unique<QELCertMgrc::PKCS11Module>(Wide(path));
        module->Initialize();
        return module;
    }
    // SoftHSM2 itself.
    std::unique_ptr<QELCertMgrc::PKCS11Module> LoadSoftHsm() {
        return LoadTestModule(tolvane_testing::SoftHsmToken::ModulePath());
    }
    // A session on the test token of the module.
    QELCertMgrc::Session OpenSession(QELCertMgrc::PKCS11Module& module, bool readWrite = true) {
        QELCertMgrc::Reader* reader = ReaderByLabel(module.GetReaders(true, false), kLabel);
        if (!reader)
            throw std::runtime_error("the test token is not among the module's readers");
        return reader->OpenSession(readWrite);
    }
    // The same, logged in as the user.
    QELCertMgrc::Session OpenUserSession(QELCertMgrc::PKCS11Module& module) {
        QELCertMgrc::Session session = OpenSession(module);
        session.Login(QELCertMgrc::UserType::User, Wide(kUserPin));
        return session;
    }

    std::unique_ptr<tolvane_testing::SoftHsmToken> token;
    std::unique_ptr<tolvane_testing::TestPkcs11Module> control;
};

// Key-pair templates as the PKI object model fills them: a token key pair
// with label and id, for signing (public: verify; private: sign), not
// encrypting, the private key sensitive and not extractable unless
// `exportable`.
template <class Public, class Private>
void FillKeyTemplates(Public& publicKey, Private& privateKey, const std::wstring& label, const std::string& id,
                      bool exportable) {
    for (QELCertMgrc::KeyObject* key :
         {static_cast<QELCertMgrc::KeyObject*>(&publicKey), static_cast<QELCertMgrc::KeyObject*>(&privateKey)}) {
        key->m_label.SetValue(label);
        key->m_id.SetValue(Array(id));
        key->m_token.SetValue(true);
        key->m_modifiable.SetValue(false);
    }
    publicKey.m_private.SetValue(false);
    publicKey.m_verify.SetValue(true);
    publicKey.m_encrypt.SetValue(false);
    privateKey.m_private.SetValue(true);
    privateKey.m_sign.SetValue(true);
    privateKey.m_decrypt.SetValue(false);
    privateKey.m_sensitive.SetValue(!exportable);
    privateKey.m_extractable.SetValue(exportable);
}

struct RsaTemplates {
    RsaTemplates(const std::wstring& label, const std::string& id, unsigned int bits, bool exportable = false) {
        FillKeyTemplates(publicKey, privateKey, label, id, exportable);
        publicKey.m_modulusBits.SetValue(bits);
        publicKey.m_publicExponent.SetValue(Array(std::string("\x01\x00\x01", 3)));
    }
    QELCertMgrc::RSAPublicKey publicKey;
    QELCertMgrc::RSAPrivateKey privateKey;
};

// The named curve P-256 (prime256v1): the DER of its OID.
inline const std::string kP256Params("\x06\x08\x2A\x86\x48\xCE\x3D\x03\x01\x07", 10);

struct EcTemplates {
    EcTemplates(const std::wstring& label, const std::string& id) {
        FillKeyTemplates(publicKey, privateKey, label, id, false);
        publicKey.m_ecParams.SetValue(Array(kP256Params));
    }
    QELCertMgrc::ECPublicKey publicKey;
    QELCertMgrc::ECPrivateKey privateKey;
};

// A PIN-pad notice that records "show <dialog type> <PIN type>" and "hide".
class RecordingPinPad : public QELCertMgrc::PINPadDialog {
public:
    void Show(QELCertMgrc::DialogType::Type dialogType, QELCertMgrc::PinType::Type pinType) override {
        events.push_back("show " + std::to_string(dialogType) + " " + std::to_string(pinType));
    }
    void Hide() override { events.push_back("hide"); }

    std::vector<std::string> events;
};

}  // namespace p11test
