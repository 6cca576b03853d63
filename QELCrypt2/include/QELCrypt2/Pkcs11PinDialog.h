#pragma once
// The PIN dialogs of the crypto library's PKCS#11 signing engine: the
// optional PIN-dialog framework's two entry points as the PKCS#11 layer's
// PIN dialog and PIN-pad notice, which the engine's current card calls
// around its logins (Pkcs11Manager.h).
//
// The framework's entry points, as called:
//   int PINDialogP(int kind, int pinType, const char** pin, size_t* pinLength, void*, void*)
//     shows the framework's PIN window; 0 when the user confirmed, and then
//     *pin points to the PIN as UTF-8 (the framework's buffer, neither freed
//     nor overwritten here) and *pinLength is its length in bytes (0: up to
//     its terminating zero); any other value is a cancel. The last two
//     arguments are always null.
//   int PINPadDialogP(int kind, int pinType, int action)
//     action 1 shows the notice that the PIN is to be typed on the reader's
//     keypad, action 2 removes it; the result is not used.
// `kind` is the DialogType plus one (login 1, PIN change 2, unblock 3, card
// initialisation 4), `pinType` the PinType unchanged.
//
// Both classes trace Show and Hide through the QELLog front end at debug
// level; a PIN is never written.
#include <cstddef>

#include "QELCertMgrc/Dialogs.h"
#include "QELCrypt2/QELCrypt2Export.h"
#include "qelstd/QELString.h"

namespace QELCrypt2Lib {

using PINDialogFunction = int (*)(int kind, int pinType, const char** pin, size_t* pinLength, void* reserved1,
                                  void* reserved2);
using PINPadDialogFunction = int (*)(int kind, int pinType, int action);

class QELCRYPT2_EXPORT Pkcs11PinDialog : public QELCertMgrc::PINDialog {
public:
    // A null function behaves as a dialog that is always cancelled.
    explicit Pkcs11PinDialog(PINDialogFunction function);
    // Wipes the PIN.
    ~Pkcs11PinDialog() override;
    Pkcs11PinDialog(const Pkcs11PinDialog&) = delete;
    Pkcs11PinDialog& operator=(const Pkcs11PinDialog&) = delete;

    // Wipes the previous PIN, then asks the framework. True when a
    // non-empty PIN was obtained; a cancel, an empty PIN or one that is not
    // valid UTF-8 gives false and an empty PIN. A PIN change is refused
    // (error line "Pkcs11PinDialog: This pin dialog is not ready for PIN
    // change!") without calling the framework.
    bool Show(QELCertMgrc::DialogType::Type dialogType, QELCertMgrc::PinType::Type pinType) override;
    // The PIN of the last Show, until ClearPIN, the next Show or the
    // dialog's end.
    const qelstd::QELBasicString<wchar_t>& GetPIN() const override;
    // Wipes the PIN. Card-backed keys call it right after each login, so the
    // PIN is not kept for the life of the dialog.
    void ClearPIN();
    // Always empty: the framework asks for one PIN at a time.
    const qelstd::QELBasicString<wchar_t>& GetPIN2() const override;

    // Whether the last Show obtained no PIN (true before the first).
    bool IsCancelled() const { return m_cancelled; }

private:
    bool m_cancelled;
    qelstd::QELBasicString<wchar_t> m_pin;
    qelstd::QELBasicString<wchar_t> m_pin2;
    PINDialogFunction m_function;
};

class QELCRYPT2_EXPORT Pkcs11PinPadDialog : public QELCertMgrc::PINPadDialog {
public:
    // A null function shows nothing.
    Pkcs11PinPadDialog(PINPadDialogFunction function, bool armed);
    ~Pkcs11PinPadDialog() override;
    Pkcs11PinPadDialog(const Pkcs11PinPadDialog&) = delete;
    Pkcs11PinPadDialog& operator=(const Pkcs11PinPadDialog&) = delete;

    // While armed: remembers the two values and puts the notice up (action 1).
    void Show(QELCertMgrc::DialogType::Type dialogType, QELCertMgrc::PinType::Type pinType) override;
    // While armed: removes the notice (action 2) with the values of the last
    // armed Show (login and user PIN when there was none).
    void Hide() override;
    // Switches the notice on or off; a disarmed one does nothing.
    void Arm(bool armed);
    bool IsArmed() const { return m_armed; }

private:
    int m_dialogType;
    int m_pinType;
    bool m_armed;
    PINPadDialogFunction m_function;
};

}  // namespace QELCrypt2Lib
