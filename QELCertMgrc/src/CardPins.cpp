// The card's PIN roads: change, unblock and initialisation. Each takes the
// first road that applies: the card product's PIN utilities on the keypad,
// the keypad with the card's notice, or the PIN dialog. On every road a
// notice the card has shown is hidden, and a security officer's login it
// has made is logged out, before a failure leaves.
#include <memory>

#include "CardRoads.h"
#include "QELCertMgrc/Card.h"
#include "QELCertMgrc/ExtensionInterfaces.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrc/PKCS11Module.h"

namespace QELCertMgrc {

using Extensions::PINUtils;
using QELCertMgrcPrivat::AskDialog;
using QELCertMgrcPrivat::Entered;
using QELCertMgrcPrivat::ForgetPinsOnExit;
using QELCertMgrcPrivat::PinTypeOf;
using QELCertMgrcPrivat::RequireDialog;
using QELCertMgrcPrivat::RequireNotice;
using QELCertMgrcPrivat::ThenLogout;
using QELCertMgrcPrivat::WithNotice;
using QELCertMgrcPrivat::WString;

namespace {

PINUtils::PinType UtilsPinType(PinType::Type pinType) {
    return pinType == PinType::SOPIN ? PINUtils::SOPIN : PINUtils::UserPIN;
}

// A change or unblock starts in a logged-out read-write session: a logged-in
// one is logged out, a read-only one (which C_SetPIN and C_InitPIN would
// refuse only after the user typed the PINs) is refused before any dialog.
void LeaveLoggedInSession(Session& session) {
    switch (session.GetInfo().GetState()) {
    case CKS_RW_USER_FUNCTIONS:
    case CKS_RW_SO_FUNCTIONS:
        session.Logout();
        break;
    case CKS_RO_PUBLIC_SESSION:
    case CKS_RO_USER_FUNCTIONS:
        throw Exceptions::InvalidCardOperation(CKR_SESSION_READ_ONLY, L"");
    default:
        break;
    }
}

// Both PINs on the keypad, C_SetPIN with two empty PINs; the security
// officer logs in through the card's login road first.
void ChangeOnPinPad(Card& card, UserType::Type userType) {
    Session& session = card.m_session;
    WithNotice(RequireNotice(card.m_pinPadDialog), DialogType::ChangePIN, PinTypeOf(userType), [&] {
        if (userType != UserType::SO) {
            session.SetPIN(WString(), WString());
            return;
        }
        card.Login(UserType::SO);
        ThenLogout(session, [&] { session.SetPIN(WString(), WString()); });
    });
}

void ChangeWithDialog(Card& card, PINUtils* pinUtils, UserType::Type userType, bool protectedPath) {
    const PinType::Type pinType = PinTypeOf(userType);
    PINDialog& dialog = RequireDialog(card.m_pinDialog);
    const ForgetPinsOnExit forget(dialog);
    AskDialog(dialog, DialogType::ChangePIN, pinType);
    const WString& oldPin = Entered(dialog.GetPIN(), protectedPath);
    const WString& newPin = Entered(dialog.GetPIN2(), protectedPath);
    if (pinUtils) {
        pinUtils->ChangePIN(UtilsPinType(pinType), oldPin, newPin);
        return;
    }
    Session& session = card.m_session;
    // A user's PIN is changed in the public session (PKCS#11 v2.40 C_SetPIN),
    // the security officer's in the security officer's.
    if (userType != UserType::SO) {
        session.SetPIN(oldPin, newPin);
        return;
    }
    session.Login(UserType::SO, oldPin);
    ThenLogout(session, [&] { session.SetPIN(oldPin, newPin); });
}

// The PUK and the new PIN on the keypad: the security officer's login, then
// C_InitPIN, each with its own notice.
void UnlockOnPinPad(Card& card) {
    Session& session = card.m_session;
    PINPadDialog& notice = RequireNotice(card.m_pinPadDialog);
    WithNotice(notice, DialogType::Login, PinType::SOPIN, [&] { session.Login(UserType::SO, WString()); });
    ThenLogout(session, [&] {
        WithNotice(notice, DialogType::UnblockPIN, PinType::UserPIN, [&] { session.InitPIN(WString()); });
    });
}

void UnlockWithDialog(Card& card, PINUtils* pinUtils, bool protectedPath) {
    PINDialog& dialog = RequireDialog(card.m_pinDialog);
    const ForgetPinsOnExit forget(dialog);
    if (pinUtils && !pinUtils->UnblockSupportsNewPin()) {
        // The PUK alone unblocks.
        AskDialog(dialog, DialogType::Login, PinType::SOPIN);
        pinUtils->UnblockPIN(PINUtils::UserPIN, Entered(dialog.GetPIN(), protectedPath), WString());
        return;
    }
    AskDialog(dialog, DialogType::UnblockPIN, PinType::UserPIN);
    const WString& puk = Entered(dialog.GetPIN(), protectedPath);
    const WString& newPin = Entered(dialog.GetPIN2(), protectedPath);
    if (pinUtils) {
        pinUtils->UnblockPIN(PINUtils::UserPIN, puk, newPin);
        return;
    }
    Session& session = card.m_session;
    session.Login(UserType::SO, puk);
    ThenLogout(session, [&] { session.InitPIN(newPin); });
}

// Whether the PIN utilities set every PIN still missing on the keypad.
bool InitOnKeypad(PINUtils& pinUtils, bool tokenInitialized, bool userPinInitialized) {
    return (tokenInitialized || pinUtils.IsOperationUsingPINPad(PINUtils::Initialize, PINUtils::SOPIN, true)) &&
           (userPinInitialized || pinUtils.IsOperationUsingPINPad(PINUtils::Initialize, PINUtils::UserPIN, true));
}

}  // namespace

void Card::ChangePIN(UserType::Type userType) {
    Reader& reader = SessionReader();
    const bool protectedPath = reader.GetCardInfo().HasProtectedAuthenticationPath();
    LeaveLoggedInSession(m_session);
    const PinType::Type pinType = PinTypeOf(userType);
    PINUtils* pinUtils = reader.GetExtension<PINUtils>();
    if (pinUtils && pinUtils->IsOperationUsingPINPad(PINUtils::Change, UtilsPinType(pinType), protectedPath))
        pinUtils->ChangePIN(UtilsPinType(pinType), WString(), WString());
    else if (!pinUtils && protectedPath)
        ChangeOnPinPad(*this, userType);
    else
        ChangeWithDialog(*this, pinUtils, userType, protectedPath);
}

void Card::UnlockPIN() {
    Reader& reader = SessionReader();
    const bool protectedPath = reader.GetCardInfo().HasProtectedAuthenticationPath();
    LeaveLoggedInSession(m_session);
    PINUtils* pinUtils = reader.GetExtension<PINUtils>();
    if (pinUtils && pinUtils->IsOperationUsingPINPad(PINUtils::Unblock, PINUtils::UserPIN, protectedPath))
        pinUtils->UnblockPIN(PINUtils::UserPIN, WString(), WString());
    else if (!pinUtils && protectedPath)
        UnlockOnPinPad(*this);
    else
        UnlockWithDialog(*this, pinUtils, protectedPath);
}

void Card::Init(const qelstd::QELBasicString<wchar_t>& label) {
    const std::shared_ptr<Reader> reader = AnyReader();
    const unsigned int flags = reader->GetCardInfo().GetFlags();
    const bool tokenInitialized = (flags & CKF_TOKEN_INITIALIZED) != 0;
    const bool userPinInitialized = (flags & CKF_USER_PIN_INITIALIZED) != 0;
    const bool protectedPath = (flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
    if (tokenInitialized && userPinInitialized)
        throw Exceptions::InvalidOperation(L"Card already initialized");
    const PinType::Type pinType = !tokenInitialized && !userPinInitialized ? PinType::BothPINs
                                  : userPinInitialized                     ? PinType::SOPIN
                                                                           : PinType::UserPIN;

    PINUtils* pinUtils = reader->GetExtension<PINUtils>();
    if (pinUtils && InitOnKeypad(*pinUtils, tokenInitialized, userPinInitialized)) {
        if (!tokenInitialized)
            pinUtils->InitPIN(PINUtils::SOPIN, WString());
        if (!userPinInitialized)
            pinUtils->InitPIN(PINUtils::UserPIN, WString());
        return;
    }

    PINDialog& dialog = RequireDialog(m_pinDialog);
    const ForgetPinsOnExit forget(dialog);
    AskDialog(dialog, DialogType::InitCard, pinType);
    if (tokenInitialized) {
        if (!pinUtils)
            throw Exceptions::InvalidOperation(
                L"Initialization of PIN alone (that is not together with PUK) is supported only on Starcos cards.");
        pinUtils->InitPIN(PINUtils::UserPIN, Entered(dialog.GetPIN(), protectedPath));
        return;
    }
    const WString& soPin = Entered(dialog.GetPIN(), protectedPath);
    const WString& userPin = Entered(dialog.GetPIN2(), protectedPath);
    if (pinUtils) {
        pinUtils->InitPIN(PINUtils::SOPIN, soPin);
        pinUtils->InitPIN(PINUtils::UserPIN, userPin);
        return;
    }
    InitToken(reader, label, soPin, userPin);
}

void Card::InitToken(const std::shared_ptr<Reader>& reader, const qelstd::QELBasicString<wchar_t>& label,
                     const qelstd::QELBasicString<wchar_t>& soPin, const qelstd::QELBasicString<wchar_t>& userPin) {
    // C_InitToken fails while any session is open on the token (PKCS#11
    // v2.40 section 5.6): this card's goes first and comes back on the same
    // reader with the same read-write choice.
    bool readWrite = m_readWrite;
    if (m_session.IsOpen()) {
        readWrite = (m_session.GetInfo().GetFlags() & CKF_RW_SESSION) != 0;
        m_session.Close();
    }
    m_readWrite = readWrite;
    try {
        reader->InitCard(label, soPin);
    } catch (...) {
        // The failure of C_InitToken is the one to report; a token that
        // refuses the new session leaves the card without one.
        try {
            OpenOn(reader, readWrite);
        } catch (...) {
        }
        throw;
    }
    OpenOn(reader, readWrite);
    m_session.Login(UserType::SO, soPin);
    ThenLogout(m_session, [&] { m_session.InitPIN(userPin); });
}

}  // namespace QELCertMgrc
