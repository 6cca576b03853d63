#pragma once
// The user interaction that the providers and their PIN handlers ask for:
// the choice of one card among several, the PIN entry and the PIN-pad
// notice. The GUI application object installs its services here when it
// starts; until then (and in a process without GUI) the first card is taken,
// every PIN entry counts as cancelled and no notice is shown.
//
// Dialog kinds are the PKCS#11 layer's DialogType plus one (1 login, 2 PIN
// change, 3 unblock, 4 initialisation); PIN kinds are its PinType.
#include <functional>
#include <memory>

#include "Tolvane/TolvaneExport.h"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

namespace TolvaneLib {

class CardIdentifier;

using CardList = qelstd::QELVector<std::unique_ptr<CardIdentifier>>;

struct TOLVANE_EXPORT DialogHooks {
    // The chosen card moved out of the list (its slot left null), or null
    // when the user cancelled.
    std::function<std::unique_ptr<CardIdentifier>(CardList& cards)> chooseCard;
    // The PIN entered, or an empty text for a cancel.
    std::function<qelstd::QELBasicString<wchar_t>(int dialogKind, int pinKind)> askPin;
    std::function<void(int dialogKind, int pinKind)> showPinPad;
    std::function<void(int dialogKind, int pinKind)> closePinPad;
};

// Replaces the installed hooks; an empty member restores its default.
TOLVANE_EXPORT void SetDialogHooks(DialogHooks hooks);

// The services through the installed hooks (or the defaults).
TOLVANE_EXPORT std::unique_ptr<CardIdentifier> ChooseCardDialog(CardList& cards);
TOLVANE_EXPORT qelstd::QELBasicString<wchar_t> PinDialog(int dialogKind, int pinKind);
TOLVANE_EXPORT void ShowPinPadDialog(int dialogKind, int pinKind);
TOLVANE_EXPORT void ClosePinPadDialog(int dialogKind, int pinKind);

}  // namespace TolvaneLib
