#pragma once
// The PIN and PIN-pad handlers that a PKCS#11 provider gives the access
// layer for its card logins: the PIN entry and the PIN-pad notice go to the
// installed dialog services (DialogHooks.h), with the dialog type raised by
// one. The PIN is never logged, and kept only while the card operation that
// asked for it runs: the access layer calls Forget when it ends, which
// wipes it; the destructor wipes it too.
#include "QELCertMgrc/Dialogs.h"
#include "Tolvane/TolvaneExport.h"
#include "qelstd/QELString.h"

namespace TolvaneLib {

class TOLVANE_EXPORT Pkcs11Pin : public QELCertMgrc::PINDialog {
public:
    Pkcs11Pin();
    // Wipes the PIN.
    ~Pkcs11Pin() override;

    // Asks for the PIN; false for a cancel or an empty PIN. A PIN change is
    // refused (false, an error line, no dialog).
    bool Show(QELCertMgrc::DialogType::Type dialogType, QELCertMgrc::PinType::Type pinType) override;
    const qelstd::QELBasicString<wchar_t>& GetPIN() const override { return m_pin; }
    // Always empty: PIN changes are refused.
    const qelstd::QELBasicString<wchar_t>& GetPIN2() const override { return m_pin2; }
    // Wipes and empties both PINs.
    void Forget() noexcept override;

private:
    void Wipe() noexcept;

    bool m_cancelled;
    qelstd::QELBasicString<wchar_t> m_pin;
    qelstd::QELBasicString<wchar_t> m_pin2;
};

class TOLVANE_EXPORT Pkcs11PinPad : public QELCertMgrc::PINPadDialog {
public:
    Pkcs11PinPad();
    ~Pkcs11PinPad() override;

    // While armed: shows the notice (and keeps the two values for Hide).
    void Show(QELCertMgrc::DialogType::Type dialogType, QELCertMgrc::PinType::Type pinType) override;
    // While armed: closes the notice of the last armed Show.
    void Hide() override;
    // Armed from construction; while not armed Show and Hide only log.
    void Arm(bool armed);
    bool IsArmed() const { return m_armed; }

private:
    QELCertMgrc::DialogType::Type m_dialogType;
    QELCertMgrc::PinType::Type m_pinType;
    bool m_armed;
};

}  // namespace TolvaneLib
