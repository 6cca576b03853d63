#pragma once
// The user interaction that the providers, their PIN handlers and the keys
// ask for: the choice of one card among several, the PIN entry, the PIN-pad
// notice and the confirmation of a signature. Tolvane_Initialize (or the GUI
// application object's start) installs the library's services here: the
// PIN-dialog framework, then the windows of libTolvaneWindows.so; until then
// (and in a process without GUI) the first card is taken, every PIN entry
// counts as cancelled, no notice is shown, and a signature is confirmed
// only when the global options ask for no confirmation (flag bit 0 clear).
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
// The confirmation of a signature (CMS signing): true to go on, false
// declines it. Empty restores the default.
TOLVANE_EXPORT void SetSignConfirmHook(std::function<bool()> confirmSign);

// The services through the installed hooks (or the defaults).
TOLVANE_EXPORT std::unique_ptr<CardIdentifier> ChooseCardDialog(CardList& cards);
TOLVANE_EXPORT qelstd::QELBasicString<wchar_t> PinDialog(int dialogKind, int pinKind);
TOLVANE_EXPORT void ShowPinPadDialog(int dialogKind, int pinKind);
TOLVANE_EXPORT void ClosePinPadDialog(int dialogKind, int pinKind);
TOLVANE_EXPORT bool SignConfirmDialog();

}  // namespace TolvaneLib
