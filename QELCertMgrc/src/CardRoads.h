#pragma once
// The steps that the card's login and PIN roads share: the PIN kind of a user
// type, asking the PIN dialog, a notice shown around a step, a step after
// which the session is logged out on every path, and the operator reader's
// PIN.
#include <memory>

#include "QELCertMgrc/CryptokiUtils.h"
#include "QELCertMgrc/Dialogs.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrc/Session.h"
#include "qelstd/QELString.h"

namespace QELCertMgrcPrivat {

using WString = qelstd::QELBasicString<wchar_t>;

// The security officer's PIN for UserType::SO, the user's for every other
// user type.
QELCertMgrc::PinType::Type PinTypeOf(QELCertMgrc::UserType::Type userType);

// The PIN dialog of a road: InvalidOperation "PinDialog not set" without one.
QELCertMgrc::PINDialog& RequireDialog(QELCertMgrc::PINDialog* dialog);

// Shows the PIN dialog for the purpose and PIN kind; UserCancelled when the
// user cancels.
void AskDialog(QELCertMgrc::PINDialog& dialog, QELCertMgrc::DialogType::Type dialogType,
               QELCertMgrc::PinType::Type pinType);

// Tells the dialog to forget its PINs (PINDialog::Forget) when the road that
// asked it ends, on every path.
class ForgetPinsOnExit {
public:
    explicit ForgetPinsOnExit(QELCertMgrc::PINDialog& dialog) : m_dialog(dialog) {}
    ~ForgetPinsOnExit() { m_dialog.Forget(); }
    ForgetPinsOnExit(const ForgetPinsOnExit&) = delete;
    ForgetPinsOnExit& operator=(const ForgetPinsOnExit&) = delete;

private:
    QELCertMgrc::PINDialog& m_dialog;
};

// A PIN the dialog answered: an empty one on a token without a protected
// authentication path is a cancel (UserCancelled), never a login or PIN
// operation with an empty PIN (which would reach the module as a null
// pointer, the keypad's form).
const WString& Entered(const WString& pin, bool protectedPath);

// The notice of a keypad entry: InvalidOperation "PinPadDialog not set"
// without one.
QELCertMgrc::PINPadDialog& RequireNotice(QELCertMgrc::PINPadDialog* dialog);

// Runs the step with the notice shown; the notice is hidden on every path.
template <class Step>
void WithNotice(QELCertMgrc::PINPadDialog& notice, QELCertMgrc::DialogType::Type dialogType,
                QELCertMgrc::PinType::Type pinType, Step step) {
    notice.Show(dialogType, pinType);
    try {
        step();
    } catch (...) {
        notice.Hide();
        throw;
    }
    notice.Hide();
}

// Runs the step in a logged-in session and logs out afterwards; when the
// step fails, the logout is attempted and its own failure dropped, so the
// step's failure is the one that leaves.
template <class Step>
void ThenLogout(QELCertMgrc::Session& session, Step step) {
    try {
        step();
    } catch (...) {
        try {
            session.Logout();
        } catch (...) {
        }
        throw;
    }
    session.Logout();
}

// A copy of a PIN that is overwritten when released.
class WipedPin {
public:
    explicit WipedPin(const WString& pin) : m_pin(pin) {}
    ~WipedPin();
    WipedPin(const WipedPin&) = delete;
    WipedPin& operator=(const WipedPin&) = delete;
    const WString& Get() const { return m_pin; }

private:
    WString m_pin;
};

// Overwrites the characters of a wide text in place and empties it.
void Wipe(WString& text);

// A copy of the operator reader's PIN (Card::SetOperatorReaderPIN).
std::unique_ptr<WipedPin> OperatorReaderPIN();

}  // namespace QELCertMgrcPrivat
