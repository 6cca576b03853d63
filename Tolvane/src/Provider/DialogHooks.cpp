#include "Tolvane/DialogHooks.h"

#include <utility>

#include "Tolvane/CardIdentifier.h"
#include "Tolvane/GlobalOpts.h"

namespace TolvaneLib {

namespace {

// What a process without GUI gets; the same as the GUI with the card choice
// switched off: the first card, no PIN, no notice.
std::unique_ptr<CardIdentifier> FirstCard(CardList& cards) {
    if (cards.empty())
        return nullptr;
    return std::move(cards[0]);
}

DialogHooks& Installed() {
    static DialogHooks hooks;
    return hooks;
}

std::function<bool()>& InstalledSignConfirm() {
    static std::function<bool()> confirmSign;
    return confirmSign;
}

}  // namespace

void SetDialogHooks(DialogHooks hooks) {
    Installed() = std::move(hooks);
}

void SetSignConfirmHook(std::function<bool()> confirmSign) {
    InstalledSignConfirm() = std::move(confirmSign);
}

std::unique_ptr<CardIdentifier> ChooseCardDialog(CardList& cards) {
    const DialogHooks& hooks = Installed();
    return hooks.chooseCard ? hooks.chooseCard(cards) : FirstCard(cards);
}

qelstd::QELBasicString<wchar_t> PinDialog(int dialogKind, int pinKind) {
    const DialogHooks& hooks = Installed();
    return hooks.askPin ? hooks.askPin(dialogKind, pinKind) : qelstd::QELBasicString<wchar_t>();
}

void ShowPinPadDialog(int dialogKind, int pinKind) {
    const DialogHooks& hooks = Installed();
    if (hooks.showPinPad)
        hooks.showPinPad(dialogKind, pinKind);
}

void ClosePinPadDialog(int dialogKind, int pinKind) {
    const DialogHooks& hooks = Installed();
    if (hooks.closePinPad)
        hooks.closePinPad(dialogKind, pinKind);
}

bool SignConfirmDialog() {
    const std::function<bool()>& confirmSign = InstalledSignConfirm();
    if (confirmSign)
        return confirmSign();
    // Nobody can be asked: go on only when no question is wanted.
    return !Singleton<GlobalOpts>::GetInstance().isSignDlgAllowed();
}

}  // namespace TolvaneLib
