/*
 * Logs a card in on a locked reader/card pair and returns a holder that undoes the login when it
 * is destroyed. The dialog form picks the source of the PIN in a fixed order: the operator
 * reader's stored bytes, the reader's keypad, then the PIN dialog. All three end in the byte form,
 * which opens the card and logs in. The pair moves from holder to holder on the way, so an
 * exception at any step undoes the steps already taken.
 */
#include "QELCertMgrcExtensions/CardloftAuthenticator.h"

#include <utility>

#include "QELCardloftCore/Reader.h"
#include "QELCardloftCore/ReaderCardPair.h"
#include "QELCertMgrc/CardloftModule.h"
#include "QELCertMgrc/CryptokiUtils.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrc/OperatorReaderPin.h"
#include "QELCertMgrc/PKCS11Module.h"
#include "QELCertMgrc/Reader.h"
#include "QELCertMgrcExtensions/CardloftBase.h"
#include "PairAccess.h"

namespace QELCertMgrc::Extensions::Starcos {

namespace {

using Privat::BaseOf;

// The reader of the card's session, or null.
Reader* ReaderOf(const Card& card) {
    return card.m_session.GetReader();
}

// Has the dialog forget what was typed when the login ends, on every path.
class ForgetOnExit {
public:
    explicit ForgetOnExit(PINDialog& dialog) : m_dialog(dialog) {}
    ~ForgetOnExit() { m_dialog.Forget(); }
    ForgetOnExit(const ForgetOnExit&) = delete;
    ForgetOnExit& operator=(const ForgetOnExit&) = delete;

private:
    PINDialog& m_dialog;
};

// Whether the module's extension shows the core's PIN-pad notice itself.
bool ModuleShowsNotice(const Card& card) {
    Reader* reader = ReaderOf(card);
    if (!reader)
        return false;
    auto* bridge = reader->GetModule().GetExtension<CardloftModule>();
    return bridge && bridge->IsSetCorePINPadDialog();
}

LoggedInReaderCardPair LoginWithBytes(LockedReaderCardPair&& pair, Cardloft::Core::CardAuthId id,
                                      const CryptokiPin& pin, unsigned long length) {
    return CardloftAuthenticator::Login(std::move(pair), id, pin.get(), static_cast<unsigned int>(length));
}

}  // namespace

CardloftAuthenticator::CardloftAuthenticator(Card* card) : Extension<Card>(card) {
    if (!BaseOf(*card))
        throw Exceptions::InvalidArgument(L"card", L"Card not managed by Cardloft libraries");
}

CardloftAuthenticator::~CardloftAuthenticator() = default;

LoggedInReaderCardPair CardloftAuthenticator::Login(LockedReaderCardPair&& pair, Cardloft::Core::CardAuthId id,
                                                    DialogType::Type dialogType, PinType::Type pinType) {
    // The pair taken over is released on every path out of here.
    LockedReaderCardPair locked(std::move(pair));
    Card& card = *GetTarget();
    CardloftBase* base = BaseOf(card);
    // This takes a second lock level just to learn the card's own pair, and the temporary holder
    // gives it back at the end of the statement. The pointer serves the comparison below; access
    // to the card goes through `locked`.
    Cardloft::Core::ReaderCardPair* own = base ? base->GetReaderCardPair().Get() : nullptr;
    if (!locked.Get() || own != locked.Get())
        throw Exceptions::InvalidArgument(L"pair", L"Pair is not from the same card as this authenticator");

    // Tested before the keypad, so a user PIN on an operator reader brings up neither notice nor
    // dialog. Other PIN types go on to the steps below.
    if (pinType == PinType::UserPIN && locked->IsOperatorReader()) {
        unsigned long length = 0;
        CryptokiPin pin = QELCertMgrcPrivat::OperatorReaderPinBytes(length);
        return LoginWithBytes(std::move(locked), id, pin, length);
    }

    Cardloft::Core::Reader* reader = locked->GetReader();
    if (reader && reader->GetSpeEnabled()) {
        if (ModuleShowsNotice(card))
            return Login(std::move(locked), id, nullptr, 0);
        if (!card.m_pinPadDialog)
            throw Exceptions::InvalidOperation(L"Card has no PINPadDialog");
        PINPadDialog& notice = *card.m_pinPadDialog;
        // The PIN is typed on the keypad while Login runs, so the notice goes up before it and
        // comes down on success and failure alike.
        notice.Show(dialogType, pinType);
        try {
            LoggedInReaderCardPair loggedIn = Login(std::move(locked), id, nullptr, 0);
            notice.Hide();
            return loggedIn;
        } catch (...) {
            notice.Hide();
            throw;
        }
    }

    if (!card.m_pinDialog)
        throw Exceptions::InvalidOperation(L"Card has no PINDialog");
    PINDialog& dialog = *card.m_pinDialog;
    // Declared before Show, so that a cancel, an empty PIN and a failed login clear the dialog
    // too.
    ForgetOnExit forget(dialog);
    if (!dialog.Show(dialogType, pinType))
        throw Exceptions::UserCancelled();
    // An empty answer would reach the card as a null PIN, the keypad's form:
    // it counts as a cancel, as in the layer's own login.
    if (dialog.GetPIN().empty())
        throw Exceptions::UserCancelled();
    unsigned long length = 0;
    CryptokiPin pin = CryptokiUtils::GetCryptokiPIN(dialog.GetPIN(), length);
    return LoginWithBytes(std::move(locked), id, pin, length);
}

LoggedInReaderCardPair CardloftAuthenticator::Login(LockedReaderCardPair&& pair, Cardloft::Core::CardAuthId id,
                                                    const unsigned char* pin, unsigned int length) {
    // On success the login holder has taken the pair out of `open`, whose destructor then finds
    // nothing to close.
    OpenReaderCardPair open(std::move(pair));
    return LoggedInReaderCardPair(std::move(open), id, pin, length);
}

}  // namespace QELCertMgrc::Extensions::Starcos
