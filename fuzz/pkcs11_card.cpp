// requires: QELCertMgrc
// The card's login, PIN and signing roads on what a module answers: a module
// of its own (fuzz/p11/) takes the token flags, the session states and every
// return value from the input. The first byte chooses the operation and the
// session kind, the second what the PIN dialog and the notice do; the rest
// is the module's script. Checked on every input:
// - every failure is an exception of the layer (or std::bad_alloc);
// - a notice the card showed is hidden again;
// - no PIN call (C_Login, C_SetPIN, C_InitPIN, C_InitToken) reaches the
//   module after the user cancelled a dialog;
// - a null PIN (the keypad's form) reaches the module only when the token
//   reported a protected authentication path during the operation;
// - a security officer's login that a PIN change, unblock or initialisation
//   made is followed by C_Logout while the session lasts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "QELCertMgrc/Card.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrc/Objects.h"
#include "QELCertMgrc/PKCS11Module.h"
#include "QELCertMgrc/Reader.h"
#include "QELCertMgrc/Utils.h"
#include "fuzz_check.h"

extern "C" void FuzzP11_SetScript(const uint8_t* script, size_t size);
extern "C" void FuzzP11_SetObserver(void (*observer)(const char* function, unsigned long detail, bool nullPin,
                                                     unsigned long rv));

using namespace QELCertMgrc;

namespace {

using fuzz_check::Check;

// What the module saw during one operation.
struct Seen {
    int pinCalls = 0;
    int pinCallsAtCancel = -1;  // -1: no dialog was cancelled
    bool keypadReported = false;
    bool nullPinWithoutKeypad = false;
    bool officerLoggedIn = false;
};
Seen g_seen;

constexpr unsigned long kProtectedPath = 0x100;  // CKF_PROTECTED_AUTHENTICATION_PATH
constexpr unsigned long kSecurityOfficer = 0;    // CKU_SO

void Observe(const char* function, unsigned long detail, bool nullPin, unsigned long rv) {
    if (std::strcmp(function, "C_GetTokenInfo") == 0) {
        g_seen.keypadReported = g_seen.keypadReported || (detail & kProtectedPath);
        return;
    }
    if (std::strcmp(function, "C_Logout") == 0) {
        g_seen.officerLoggedIn = false;
        return;
    }
    ++g_seen.pinCalls;
    if (nullPin && !g_seen.keypadReported)
        g_seen.nullPinWithoutKeypad = true;
    if (std::strcmp(function, "C_Login") == 0 && detail == kSecurityOfficer && rv == 0)
        g_seen.officerLoggedIn = true;
}

class FuzzDialog : public PINDialog {
public:
    bool Show(DialogType::Type, PinType::Type) override {
        if (cancel && g_seen.pinCallsAtCancel < 0)
            g_seen.pinCallsAtCancel = g_seen.pinCalls;
        return !cancel;
    }
    const qelstd::QELBasicString<wchar_t>& GetPIN() const override { return pin; }
    const qelstd::QELBasicString<wchar_t>& GetPIN2() const override { return pin2; }

    bool cancel = false;
    qelstd::QELBasicString<wchar_t> pin;
    qelstd::QELBasicString<wchar_t> pin2;
};

class FuzzNotice : public PINPadDialog {
public:
    void Show(DialogType::Type, PinType::Type) override { ++shown; }
    void Hide() override { --shown; }
    int shown = 0;
};

struct Fixture {
    Fixture() {
        module = std::make_unique<PKCS11Module>(Utils::MultiByte2WideChar(FUZZ_P11_MODULE_PATH, "UTF-8"));
        module->Initialize();
        reader = module->GetReaders(true, false)[0];
        FuzzP11_SetObserver(Observe);
    }
    std::unique_ptr<PKCS11Module> module;
    std::shared_ptr<Reader> reader;
};

Fixture& TheFixture() {
    static Fixture fixture;
    return fixture;
}

// Runs the operation; true for the ones after which the card must have
// logged a security officer out.
bool Run(uint8_t operation, Card& card) {
    switch (operation % 8) {
    case 0:
        card.Login(UserType::User);
        return false;
    case 1:
        card.Login(UserType::SO);
        return false;
    case 2:
        card.Login(UserType::ContextSpecific);
        return false;
    case 3:
        card.ChangePIN(UserType::User);
        return true;
    case 4:
        card.ChangePIN(UserType::SO);
        return true;
    case 5:
        card.UnlockPIN();
        return true;
    case 6:
        card.Init(L"fuzz card");
        return true;
    default: {
        RSAPrivateKey key;
        key.m_alwaysAuthenticate.SetValue((operation & 0x80) != 0);
        const unsigned char data[] = {'f', 'u', 'z', 'z'};
        card.Sign(MechanismType::Sha256RsaPkcs, &key, qelstd::QELArray<unsigned char>(data, sizeof data), nullptr);
        return false;
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    Fixture& fixture = TheFixture();
    const uint8_t operation = data[0];
    const uint8_t dialogs = data[1];
    FuzzDialog dialog;
    dialog.cancel = (dialogs & 0x04) != 0;
    if (!(dialogs & 0x08))
        dialog.pin = L"1234";
    if (!(dialogs & 0x10))
        dialog.pin2 = L"\u017D4321";
    FuzzNotice notice;
    g_seen = Seen();
    FuzzP11_SetScript(data + 2, size - 2);
    try {
        Card card(fixture.reader.get(), (operation & 0x40) != 0, (dialogs & 0x01) ? &dialog : nullptr,
                  (dialogs & 0x02) ? &notice : nullptr);
        bool officerRoad = false;
        try {
            officerRoad = Run(operation, card);
        } catch (const qelstd::QELException&) {
            officerRoad = (operation % 8) >= 3 && (operation % 8) <= 6;
        } catch (const std::bad_alloc&) {
        }
        if (officerRoad && card.m_session.IsOpen())
            Check(!g_seen.officerLoggedIn);
    } catch (const qelstd::QELException&) {
    } catch (const std::bad_alloc&) {
    }
    Check(notice.shown == 0);
    Check(g_seen.pinCallsAtCancel < 0 || g_seen.pinCalls == g_seen.pinCallsAtCancel);
    Check(!g_seen.nullPinWithoutKeypad);
    FuzzP11_SetScript(nullptr, 0);
    return 0;
}
