#pragma once
// Shared by the module, manager, product-module and session tests: a
// SoftHSM2 token with the test module over it, readers chosen by token label
// (SoftHSM2 numbers its slots at random), and a PIN-pad notice that records
// what it was asked to show.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "QELCertMgrc/Dialogs.h"
#include "QELCertMgrc/PKCS11Module.h"
#include "QELCertMgrc/Reader.h"
#include "QELCertMgrc/Utils.h"
#include "tolvane_testing/SoftHsmToken.h"
#include "tolvane_testing/TestPkcs11Module.h"

namespace p11test {

inline qelstd::QELBasicString<wchar_t> Wide(const std::string& text) {
    return QELCertMgrc::Utils::MultiByte2WideChar(text, "UTF-8");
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

    std::unique_ptr<tolvane_testing::SoftHsmToken> token;
    std::unique_ptr<tolvane_testing::TestPkcs11Module> control;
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
