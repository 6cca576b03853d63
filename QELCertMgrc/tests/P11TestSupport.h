#pragma once
// Shared by the module, manager, product-module, session and token-object
// tests: a SoftHSM2 token with the test module over it, readers and sessions
// chosen by token label (SoftHSM2 numbers its slots at random), byte arrays
// from text, key-pair and certificate templates, a PIN dialog and a PIN-pad
// notice that record what they were asked to show, and openssl pkeyutl as
// the verifier of token signatures.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "QELCertMgrc/Attributes.h"
#include "QELCertMgrc/Dialogs.h"
#include "QELCertMgrc/Objects.h"
#include "QELCertMgrc/PKCS11Module.h"
#include "QELCertMgrc/Reader.h"
#include "QELCertMgrc/Session.h"
#include "QELCertMgrc/Utils.h"
#include "qel_openssl/qel_owners.hpp"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/tokens/SoftHsmToken.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/tokens/TestPkcs11Module.h"
#include "tolvane_testing/common/Requirements.h"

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
        TOLVANE_REQUIRE(tolvane_testing::SoftHsmNeeds());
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

// The DER of an OpenSSL item (a name, a serial number ...), by OpenSSL.
template <class T, int (*I2D)(const T*, unsigned char**)>
std::string Der(const T* item) {
    unsigned char* bytes = nullptr;
    int length = I2D(item, &bytes);
    qelssl::OpensslBytes owner(bytes);
    return std::string(reinterpret_cast<const char*>(bytes), length > 0 ? length : 0);
}

// A public token certificate object for the DER certificate, with label, id
// and category; subject, issuer and serial number read from it by OpenSSL.
inline std::unique_ptr<QELCertMgrc::X509Certificate> CertificateTemplate(
    const std::string& der, const std::wstring& label, const std::string& id,
    QELCertMgrc::CertificateCategory::Category category) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    qelssl::Owner<X509> x509(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!x509)
        throw std::runtime_error("not a DER certificate");
    auto certificate = std::make_unique<QELCertMgrc::X509Certificate>();
    certificate->m_token.SetValue(true);
    certificate->m_private.SetValue(false);
    certificate->m_label.SetValue(label);
    certificate->m_id.SetValue(Array(id));
    certificate->m_subject.SetValue(Array(Der<X509_NAME, i2d_X509_NAME>(X509_get_subject_name(x509.get()))));
    certificate->m_issuer.SetValue(Array(Der<X509_NAME, i2d_X509_NAME>(X509_get_issuer_name(x509.get()))));
    certificate->m_serialNumber.SetValue(
        Array(Der<ASN1_INTEGER, i2d_ASN1_INTEGER>(X509_get0_serialNumber(x509.get()))));
    certificate->m_value.SetValue(Array(der));
    certificate->m_certificateCategory.SetValue(category);
    return certificate;
}

// `openssl pkeyutl -verify` of a signature over `input` (a digest) with the
// public key in DER and further options; the files go to `dir`.
inline bool OpensslVerifies(const tolvane_testing::TempDir& dir, const std::string& publicKeyDer,
                            const std::string& input, const std::string& signature,
                            const std::vector<std::string>& options) {
    tolvane_testing::WriteFile(dir.File("pub.der"), publicKeyDer);
    tolvane_testing::WriteFile(dir.File("input"), input);
    tolvane_testing::WriteFile(dir.File("sig"), signature);
    std::vector<std::string> args = {"openssl", "pkeyutl",           "-verify",  "-pubin",
                                     "-inkey",  dir.File("pub.der"), "-keyform", "DER",
                                     "-in",     dir.File("input"),   "-sigfile", dir.File("sig")};
    args.insert(args.end(), options.begin(), options.end());
    auto result = tolvane_testing::Run(args);
    EXPECT_NE(std::string::npos, (result.out + result.err).find("Signature Verif")) << result.err;
    return result.exitCode == 0;
}

// A PIN dialog that records "show <dialog type> <PIN type>" and answers with
// its PINs, or cancels; it counts the card's calls of Forget.
class ScriptedPinDialog : public QELCertMgrc::PINDialog {
public:
    ScriptedPinDialog(const std::wstring& firstPin = std::wstring(), const std::wstring& secondPin = std::wstring())
        : pin(firstPin), pin2(secondPin) {}
    bool Show(QELCertMgrc::DialogType::Type dialogType, QELCertMgrc::PinType::Type pinType) override {
        events.push_back("show " + std::to_string(dialogType) + " " + std::to_string(pinType));
        return !cancel;
    }
    const qelstd::QELBasicString<wchar_t>& GetPIN() const override { return pin; }
    const qelstd::QELBasicString<wchar_t>& GetPIN2() const override { return pin2; }
    void Forget() noexcept override { ++forgotten; }

    qelstd::QELBasicString<wchar_t> pin;
    qelstd::QELBasicString<wchar_t> pin2;
    bool cancel = false;
    std::vector<std::string> events;
    int forgotten = 0;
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
