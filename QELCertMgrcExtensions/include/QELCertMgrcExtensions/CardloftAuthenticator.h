#pragma once
// Logging in to the reader/card pair of a card of the card-management
// product's module: with the operator reader's PIN, on the reader's keypad,
// or with the PIN of the card's PINDialog.
#include "QELCardloftCore/CardInfo.h"
#include "QELCertMgrc/Card.h"
#include "QELCertMgrc/Dialogs.h"
#include "QELCertMgrc/Extensions.h"
#include "QELCertMgrcExtensions/QELCertMgrcExtensionsExport.h"
#include "QELCertMgrcExtensions/ReaderCardPairHolders.h"

namespace QELCertMgrc::Extensions::Starcos {

// A card extension without a registered function: the card extensions that
// log in build it with Factory<Card>::ConstructExtension<CardloftAuthenticator>(),
// which gives null for a card whose reader has no CardloftBase.
class QELCERTMGRCEXTENSIONS_EXPORT CardloftAuthenticator : public Extension<Card> {
public:
    // Exceptions::InvalidArgument "card" when the card's reader has no
    // CardloftBase (a card without reader included).
    explicit CardloftAuthenticator(Card* card);
    ~CardloftAuthenticator() override;

    // Logs the pair of this authenticator's card in (InvalidArgument "pair"
    // for a pair of another card):
    // - a user-PIN login (PinType 1) on an operator reader sends the operator
    //   reader's PIN, without a dialog;
    // - on a reader with secure PIN entry the PIN is typed on the keypad:
    //   the card core shows the notice itself when the module's extension
    //   has a PINPadDialog installed, else the card's PINPadDialog is shown
    //   around the login (InvalidOperation "Card has no PINPadDialog"
    //   without one) and hidden also when the login fails;
    // - otherwise the card's PINDialog asks for the PIN (InvalidOperation
    //   "Card has no PINDialog" without one; UserCancelled on a cancel,
    //   before the card is opened). The PIN bytes are wiped after the login.
    // A pair without a reader counts as one without secure PIN entry.
    LoggedInReaderCardPair Login(LockedReaderCardPair&& pair, Cardloft::Core::CardAuthId id,
                                 DialogType::Type dialogType, PinType::Type pinType);

    // Opens and logs in the pair with the PIN (null with length 0: typed on
    // the keypad). Whatever fails releases what was acquired, in reverse.
    static LoggedInReaderCardPair Login(LockedReaderCardPair&& pair, Cardloft::Core::CardAuthId id,
                                        const unsigned char* pin, unsigned int length);
};

}  // namespace QELCertMgrc::Extensions::Starcos
