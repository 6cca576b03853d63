#pragma once
// The PIN-entry interfaces that the access layer calls around a login; the
// PKI object model and the crypto library's PKCS#11 engine implement them.
#include "QELCertMgrc/QELCertMgrcExport.h"
#include "qelstd/QELString.h"

namespace QELCertMgrc {

namespace DialogType {
// The purpose of a PIN dialog or PIN-pad notice.
enum Type {
    Login = 0,
    ChangePIN = 1,
    UnblockPIN = 2,  // unblock the user PIN with the PUK
    InitCard = 3,    // initialise the card's PINs
};
}  // namespace DialogType

namespace PinType {
// The PIN kind a dialog asks for.
enum Type {
    UserPIN = 1,
    SOPIN = 2,          // the security officer's PIN (the card's PUK)
    BothPINs = 3,       // security-officer PIN and user PIN together (initialisation)
    SecondUserPIN = 4,  // only the card-product PIN-pad mapping passes it
};
}  // namespace PinType

// A modal PIN dialog.
class QELCERTMGRC_EXPORT PINDialog {
public:
    virtual ~PINDialog();
    // Shows the dialog and keeps what the user typed; false when cancelled.
    virtual bool Show(DialogType::Type dialogType, PinType::Type pinType) = 0;
    // The first PIN of the last dialog: the login PIN, the current PIN of a
    // change, the PUK of an unblock, the security-officer PIN of an
    // initialisation.
    virtual const qelstd::QELBasicString<wchar_t>& GetPIN() const = 0;
    // The second PIN: the new PIN of a change or unblock, the user PIN of an
    // initialisation.
    virtual const qelstd::QELBasicString<wchar_t>& GetPIN2() const = 0;
    // Called when the card operation that read the PINs has ended, on every
    // path: a dialog that keeps them drops (and wipes) them now. Must not
    // throw.
    virtual void Forget() noexcept {}
};

// A notice, without blocking, that asks the user to enter the PIN on the
// reader's keypad.
class QELCERTMGRC_EXPORT PINPadDialog {
public:
    virtual ~PINPadDialog();
    virtual void Show(DialogType::Type dialogType, PinType::Type pinType) = 0;
    virtual void Hide() = 0;
};

}  // namespace QELCertMgrc
