/*
 * Two modal windows around PIN entry: one takes digits from a keypad of buttons, the other only
 * shows a message. In Pkcs11PinDialog the keys edit m_typed, OK copies it to m_pin, and GetPin,
 * called after ShowModal, hands the PIN over and empties both; the field on screen receives mask
 * characters only. In Pkcs11PinPadDialog, NonBlockShow runs the event loop until an idle event
 * leaves it, and NonBlockClose later ends the window.
 */
#include "Tolvane/Pkcs11PinDialog.h"

#include <wx/button.h>
#include <wx/font.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <utility>

#include "GUI/GuiSupport.h"
#include "QELLogging/Log.h"

namespace TolvaneLib {

using TolvanePrivat::GuiText;
using TolvanePrivat::Log;
using TolvanePrivat::Wipe;

namespace {

const wxSize kPinDialogSize(350, 510);
const wxSize kPinPadSize(350, 125);
const wxSize kKeySize(60, 60);
const wxSize kButtonSize(80, 22);
const int kKeyPointSize = 15;
const int kNoticePointSize = 11;
const wxWindowID kPinPadId = 1122;
// Both the key's face and the text by which OnKeyButton recognises it.
const char kBackspace[] = "<<<";
// What the field shows for each typed digit (the password style masks it
// once more).
const wchar_t kMaskCharacter = L'*';
// Room for the digits of any real PIN: growing beyond it moves them, and the
// old storage is wiped first.
const size_t kTypedReserve = 64;

}  // namespace

Pkcs11PinDialog::Pkcs11PinDialog(int /*dialogKind*/, std::string pinName)
    : wxModalWindow(nullptr, wxID_ANY, GuiText("PinDialogCaption", wxString::FromUTF8(pinName)), wxDefaultPosition,
                    kPinDialogSize, wxDEFAULT_FRAME_STYLE, "modalwindow") {
    const wxString name = wxString::FromUTF8(pinName);
    // Every text before anything is built: a missing key leaves nothing behind.
    const wxString message = GuiText("PinDialogMsg", name);
    const wxString cancel = GuiText("BtnCancel");
    m_typed.reserve(kTypedReserve);

    m_mainSizer = new wxBoxSizer(wxVERTICAL);
    m_message = new wxStaticText(this, wxID_ANY, message);
    m_mainSizer->Add(m_message, 0, wxALL, 10);

    auto* box = new wxStaticBox(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0, "groupBox");
    m_keypadBoxSizer = new wxStaticBoxSizer(box, wxVERTICAL);

    m_pinRow = new wxBoxSizer(wxHORIZONTAL);
    m_pinRow->AddStretchSpacer();
    m_pinLabel = new wxStaticText(box, wxID_ANY, name + ":");
    m_pinRow->Add(m_pinLabel, 0, wxRIGHT | wxTOP, 5);
    m_pinField = new wxTextCtrl(box, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD,
                                wxDefaultValidator, "text");
    // The field is a display only: digits come from the key buttons, so the number of mask
    // characters always follows m_typed.
    m_pinField->SetEditable(false);
    m_pinRow->Add(m_pinField);
    m_pinRow->AddStretchSpacer();
    m_keypadBoxSizer->Add(m_pinRow, 0, wxEXPAND | wxTOP, 5);
    m_keypadBoxSizer->AddSpacer(30);

    // Four rows of three 60-pixel keys with gaps of 10 make a block 200 wide and 270 high.
    m_keypadGrid = new wxGridSizer(4, 3, 10, 10);
    // Row by row; the cell below "7" holds a hidden key so that "0" stays
    // in the middle column.
    for (const char* label : {"1", "2", "3", "4", "5", "6", "7", "8", "9", "", "0", kBackspace})
        AddKeyBoardBtn(label);
    m_keypadRow = new wxBoxSizer(wxHORIZONTAL);
    m_keypadRow->AddStretchSpacer();
    m_keypadRow->Add(m_keypadGrid);
    m_keypadRow->AddStretchSpacer();
    m_keypadBoxSizer->Add(m_keypadRow, 0, wxEXPAND | wxBOTTOM, 30);

    m_mainSizer->Add(m_keypadBoxSizer, 1, wxEXPAND | wxLEFT | wxRIGHT, 10);
    m_mainSizer->AddSpacer(20);

    m_okButton = new wxButton(this, wxID_OK, "OK", wxDefaultPosition, kButtonSize);
    m_cancelButton = new wxButton(this, wxID_CANCEL, cancel, wxDefaultPosition, kButtonSize);
    m_buttonRow = new wxBoxSizer(wxHORIZONTAL);
    m_buttonRow->AddStretchSpacer();
    m_buttonRow->Add(m_okButton);
    m_buttonRow->AddSpacer(20);
    m_buttonRow->Add(m_cancelButton);
    m_mainSizer->Add(m_buttonRow, 1, wxEXPAND | wxRIGHT, 10);
    m_mainSizer->AddSpacer(20);
    Bind(wxEVT_BUTTON, &Pkcs11PinDialog::OnButton, this, wxID_OK);
    Bind(wxEVT_BUTTON, &Pkcs11PinDialog::OnButton, this, wxID_CANCEL);

    SetSizer(m_mainSizer);
    Layout();
    CentreOnScreen(wxBOTH);
    m_okButton->SetFocus();
}

Pkcs11PinDialog::~Pkcs11PinDialog() {
    // Covers a dialog destroyed before GetPin was called or with digits still in the entry.
    Wipe(m_pin);
    Wipe(m_typed);
}

// Hands the PIN out once: a second call gives an empty string until OK stores a new PIN.
qelstd::QELBasicString<wchar_t> Pkcs11PinDialog::GetPin() {
    qelstd::QELBasicString<wchar_t> pin(std::move(m_pin));
    // A short PIN is copied out of the string's inline storage, not moved.
    Wipe(m_pin);
    ClearEntry();
    return pin;
}

// Takes the next free grid cell, so the order of calls is the keypad's layout; m_keypadBoxSizer
// and m_keypadGrid must exist before the first call.
void Pkcs11PinDialog::AddKeyBoardBtn(const wxString& label) {
    wxWindow* box = m_keypadBoxSizer->GetStaticBox();
    auto* key = new wxButton(box, wxID_ANY, label, wxDefaultPosition, kKeySize, 0, wxDefaultValidator, "button");
    key->SetFont(wxFont(kKeyPointSize, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_BOLD));
    key->Bind(wxEVT_BUTTON, &Pkcs11PinDialog::OnKeyButton, this);
    m_keypadGrid->Add(key, 0, 0, 0);
    // A hidden key keeps its grid cell and takes no clicks.
    if (label.empty())
        key->Hide();
}

void Pkcs11PinDialog::OnKeyButton(wxCommandEvent& event) {
    auto* key = wxDynamicCast(event.GetEventObject(), wxButton);
    if (!key)
        return;
    const wxString label = key->GetLabel();
    if (label == kBackspace) {
        // pop_back writes the terminator over the removed digit.
        if (!m_typed.empty())
            m_typed.pop_back();
    } else {
        const std::wstring digits = label.ToStdWstring();
        // Left to itself, the string would free its old storage with the digits still in it, so
        // growth is done by hand. With a capacity of 64 and 64 digits typed, the next key needs
        // 65, and the new storage is reserved for 130.
        if (m_typed.size() + digits.size() > m_typed.capacity()) {
            std::wstring larger;
            larger.reserve(2 * (m_typed.size() + digits.size()));
            larger = m_typed;
            // Wiped only after the copy is made; the swap then leaves the wiped storage in
            // `larger`, which frees it.
            Wipe(m_typed);
            m_typed.swap(larger);
        }
        m_typed += digits;
    }
    // Three typed digits show as three mask characters; the digits themselves never reach the text
    // control. ChangeValue, unlike SetValue, sends no text event.
    m_pinField->ChangeValue(wxString(m_typed.size(), kMaskCharacter));
}

void Pkcs11PinDialog::OnButton(wxCommandEvent& event) {
    // Cancel empties the entry first, so the common path below stores an empty PIN.
    if (event.GetId() != wxID_OK)
        ClearEntry();
    // Wiped before the assignment, which could otherwise leave the end of a longer earlier PIN
    // behind in the storage.
    Wipe(m_pin);
    m_pin.assign(m_typed);
    ClearEntry();
    // OK and Cancel both end with 0, so the caller tells them apart by what GetPin returns; OK
    // without digits looks like Cancel.
    CallAfter(&wxModalWindow::EndModal, 0);
}

// Wipe keeps the storage allocated, so the room reserved in the constructor serves the next entry
// too.
void Pkcs11PinDialog::ClearEntry() {
    Wipe(m_typed);
    m_pinField->ChangeValue(wxEmptyString);
}

Pkcs11PinPadDialog::Pkcs11PinPadDialog(const qelstd::QELBasicString<char>& pinName, bool change)
    : wxModalWindow(nullptr, kPinPadId, GuiText("PinDialogCaption", wxString::FromUTF8(pinName.c_str())),
                    wxDefaultPosition, kPinPadSize, wxCAPTION, "modalwindow"),
      m_loopLeft(false) {
    const wxString name = wxString::FromUTF8(pinName.c_str());
    m_message = new wxStaticText(this, wxID_ANY, GuiText(change ? "PinPadChangeDialogMsg" : "PinPadDialogMsg", name),
                                 wxDefaultPosition, kPinPadSize);
    wxFont font = m_message->GetFont();
    font.SetPointSize(kNoticePointSize);
    m_message->SetFont(font);

    m_sizer = new wxBoxSizer(wxVERTICAL);
    m_sizer->AddSpacer(5);
    m_sizer->Add(m_message, 0, wxALL, 10);
    Bind(wxEVT_IDLE, &Pkcs11PinPadDialog::OnIdle, this);
    SetSizer(m_sizer);
    Layout();
    CentreOnScreen(wxBOTH);
}

Pkcs11PinPadDialog::~Pkcs11PinPadDialog() = default;

// Returns as soon as OnIdle has left the loop that ShowModal runs, so the caller goes on with its
// work and ends the notice with NonBlockClose.
void Pkcs11PinPadDialog::NonBlockShow() {
    Log::Debug() << "Showing PinPad dialog and running main event loop.";
    // A notice shown again leaves its loop again (it would block for good).
    m_loopLeft = false;
    ShowModal();
}

void Pkcs11PinPadDialog::NonBlockClose() {
    // Called directly, not through CallAfter as in the keypad dialog: this window's loop has
    // already been left and would not run a queued call.
    EndModal(0);
}

void Pkcs11PinPadDialog::OnIdle(wxIdleEvent& event) {
    // The loop is left once per showing; later idle events are passed on untouched.
    if (m_loopLeft) {
        event.Skip();
        return;
    }
    Log::Debug() << "PinPad dialog is showen exiting main event loop. Interaction with dialog is not possible (but "
                    "also not required).";
    ExitEventLoop();
    m_loopLeft = true;
}

}  // namespace TolvaneLib
