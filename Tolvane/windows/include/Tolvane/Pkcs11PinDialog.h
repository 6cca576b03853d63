#pragma once
// The library's own PIN windows, used when the outside PIN-dialog framework
// is not installed. Texts come from the main dictionary of the global options
// ("PinDialogCaption", "PinDialogMsg", "PinPadDialogMsg",
// "PinPadChangeDialogMsg", "BtnCancel") with the PIN name ("PIN" or "PUK")
// in their placeholder; a missing key throws out of the constructor.
//
// Pkcs11PinDialog: a masked field filled only from an on-screen keypad (the
// keyboard cannot type into it). OK hands the digits to the caller, Cancel
// or closing the window an empty text (the caller's cancel):
//
//     Pkcs11PinDialog dialog(1, "PIN");
//     dialog.ShowModal();                    // always 0
//     qelstd::QELBasicString<wchar_t> pin = dialog.GetPin();
//
// The digits never reach the toolkit: the field shows one mask character per
// digit, and the dialog keeps the digits in storage of its own that is
// overwritten once the caller has taken the PIN, on Cancel and when the
// dialog is destroyed.
//
// Pkcs11PinPadDialog: a notice without buttons that stays on screen while
// the reader's keypad collects the PIN. NonBlockShow returns once it is
// drawn, with the other windows disabled; NonBlockClose ends it.
#include <string>

#include "Tolvane/TolvaneExport.h"
#include "Tolvane/wxModalWindow.h"
#include "qelstd/QELString.h"

class wxBoxSizer;
class wxButton;
class wxGridSizer;
class wxStaticBoxSizer;
class wxStaticText;
class wxTextCtrl;

namespace TolvaneLib {

class TOLVANE_EXPORT Pkcs11PinDialog : public wxModalWindow {
public:
    // `dialogKind` (1 login, 2 change, 3 unblock, 4 initialisation) is
    // accepted for the caller's sake: the window is the same for every kind.
    Pkcs11PinDialog(int dialogKind, std::string pinName);
    ~Pkcs11PinDialog() override;

    // The PIN chosen with OK (empty after Cancel, a close or before any
    // button), moved out: afterwards the dialog holds no digit.
    qelstd::QELBasicString<wchar_t> GetPin();

private:
    void OnButton(wxCommandEvent& event);
    void AddKeyBoardBtn(const wxString& label);
    void OnKeyButton(wxCommandEvent& event);
    // Overwrites the typed digits and empties the field.
    void ClearEntry();

    qelstd::QELBasicString<wchar_t> m_pin;
    wxBoxSizer* m_mainSizer;
    wxStaticBoxSizer* m_keypadBoxSizer;
    wxGridSizer* m_keypadGrid;
    wxBoxSizer* m_keypadRow;
    wxStaticText* m_message;
    wxStaticText* m_pinLabel;
    wxTextCtrl* m_pinField;
    wxBoxSizer* m_pinRow;
    wxBoxSizer* m_buttonRow;
    wxButton* m_okButton;
    wxButton* m_cancelButton;
    // The digits typed so far; the field shows as many mask characters.
    std::wstring m_typed;
};

class TOLVANE_EXPORT Pkcs11PinPadDialog : public wxModalWindow {
public:
    // `change`: the notice of a PIN change ("PinPadChangeDialogMsg").
    Pkcs11PinPadDialog(const qelstd::QELBasicString<char>& pinName, bool change);
    ~Pkcs11PinPadDialog() override;

    // Shows the notice and returns once it is on screen.
    void NonBlockShow();
    // Ends the notice's modal state and hides it (EndModal(0)).
    void NonBlockClose();

    void OnIdle(wxIdleEvent& event);

private:
    wxStaticText* m_message;
    wxBoxSizer* m_sizer;
    bool m_loopLeft;
};

}  // namespace TolvaneLib
