#include "Tolvane/SignConfirm.h"

#include <algorithm>

#include <wx/button.h>
#include <wx/display.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "GUI/GuiSupport.h"

namespace TolvaneLib {

using TolvanePrivat::GuiText;

namespace {

const wxSize kWindowSize(600, 460);
const wxSize kButtonSize(80, 22);
const int kContentHeight = 180;
const int kCertificateHeight = 50;
const int kNoCancelGap = 50;

wxString Title(const qelstd::QELBasicString<wchar_t>& title) {
    return title.empty() ? GuiText("SignConfirmCaption") : wxString(title);
}

// The texts the window needs from the dictionary, read before the frame is
// made: a missing key leaves nothing behind.
struct Texts {
    wxString message = GuiText("SignConfirmMsg");
    wxString certificate = GuiText("SignConfirmCert");
    wxString question = GuiText("SignConfirmYesNo");
    wxString yes = GuiText("BtnYes");
    wxString no = GuiText("BtnNo");
    wxString cancel = GuiText("BtnCancel");
};

// The window's size is where it starts. GTK's controls and fonts can need
// more: the window grows to the height its content needs, so that no group
// box is squeezed over its field, and to the width that shows the whole
// hash on its one line (within the screen).
void FitContent(wxFrame& frame, wxTextCtrl& hashBox, wxStaticBox& hashGroup) {
    int borderTop = 0;
    int borderOther = 0;
    hashGroup.GetBordersForSizer(&borderTop, &borderOther);
    const int hashText = hashBox.GetTextExtent(hashBox.GetValue()).GetWidth();
    // The main sizer's and the group's borders on both sides of the field.
    const int hashWidth = hashBox.GetSizeFromTextSize(hashText).GetWidth() + 2 * (10 + 5 + borderOther);
    const int screenWidth = wxGetClientDisplayRect().GetWidth();
    wxSize client = frame.GetClientSize();
    client.IncTo(wxSize(std::min(hashWidth, screenWidth - 40), frame.GetSizer()->GetMinSize().GetHeight()));
    frame.SetClientSize(client);
}

}  // namespace

// clang-format off
wxBEGIN_EVENT_TABLE(SignConfirm, wxFrame)
    EVT_BUTTON(wxID_YES, SignConfirm::OnButton)
    EVT_BUTTON(wxID_NO, SignConfirm::OnButton)
    EVT_BUTTON(wxID_CANCEL, SignConfirm::OnButton)
wxEND_EVENT_TABLE();
// clang-format on

SignConfirm::SignConfirm(const qelstd::QELBasicString<char>& content, const qelstd::QELBasicString<char>& hash,
                         const qelstd::QELBasicString<char>& hashName, const qelstd::QELBasicString<char>& certificate,
                         const qelstd::QELBasicString<wchar_t>& title)
    : m_message(nullptr),
      m_contentBox(nullptr),
      m_hashBox(nullptr),
      m_certificateLabel(nullptr),
      m_certificateText(nullptr),
      m_question(nullptr),
      m_yesButton(nullptr),
      m_noButton(nullptr),
      m_cancelButton(nullptr) {
    const Texts texts;
    const wxString hashCaption = GuiText("SignConfirmHash", wxString(hashName.c_str()));
    Create(nullptr, wxID_ANY, Title(title), wxDefaultPosition, kWindowSize, wxDEFAULT_FRAME_STYLE, "frame");

    auto* mainSizer = new wxBoxSizer(wxVERTICAL);
    m_message = new wxStaticText(this, wxID_ANY, texts.message, wxDefaultPosition, wxDefaultSize, wxST_NO_AUTORESIZE);
    mainSizer->Add(m_message, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 10);

    m_contentBox = new wxTextCtrl(this, wxID_ANY, wxString(content.c_str()), wxDefaultPosition,
                                  wxSize(-1, kContentHeight), wxTE_MULTILINE | wxTE_READONLY);
    mainSizer->Add(m_contentBox, 0, wxEXPAND | wxLEFT | wxRIGHT, 10);

    auto* hashGroup = new wxStaticBoxSizer(wxVERTICAL, this, hashCaption);
    m_hashBox = new wxTextCtrl(hashGroup->GetStaticBox(), wxID_ANY, wxString(hash.c_str()), wxDefaultPosition,
                               wxDefaultSize, wxTE_READONLY, wxDefaultValidator, "hash");
    hashGroup->Add(m_hashBox, 0, wxEXPAND | wxLEFT | wxRIGHT, 5);
    mainSizer->Add(hashGroup, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 10);

    m_certificateLabel =
        new wxStaticText(this, wxID_ANY, texts.certificate, wxDefaultPosition, wxDefaultSize, wxST_NO_AUTORESIZE);
    mainSizer->Add(m_certificateLabel, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 10);
    m_certificateText = new wxStaticText(this, wxID_ANY, wxString(certificate.c_str()), wxDefaultPosition,
                                         wxSize(-1, kCertificateHeight), wxST_NO_AUTORESIZE);
    m_certificateText->SetForegroundColour(wxColour(0, 0, 255));
    mainSizer->Add(m_certificateText, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 10);

    mainSizer->Add(0, 0, 1, wxEXPAND | wxALL, 5);

    auto* answerGroup = new wxStaticBoxSizer(wxVERTICAL, this, wxEmptyString);
    wxWindow* answerBox = answerGroup->GetStaticBox();
    auto* answerRow = new wxBoxSizer(wxHORIZONTAL);
    auto* questionSizer = new wxBoxSizer(wxHORIZONTAL);
    m_question =
        new wxStaticText(answerBox, wxID_ANY, texts.question, wxDefaultPosition, wxDefaultSize, wxST_NO_AUTORESIZE);
    questionSizer->Add(m_question, 0, wxTOP, 6);
    answerRow->Add(questionSizer, 1, wxEXPAND | wxLEFT, 5);
    answerRow->AddStretchSpacer();
    m_yesButton = new wxButton(answerBox, wxID_YES, texts.yes, wxDefaultPosition, kButtonSize);
    answerRow->Add(m_yesButton, 0, wxTOP, 5);
    auto* noCancelSizer = new wxBoxSizer(wxHORIZONTAL);
    m_noButton = new wxButton(answerBox, wxID_NO, texts.no, wxDefaultPosition, kButtonSize);
    m_cancelButton = new wxButton(answerBox, wxID_CANCEL, texts.cancel, wxDefaultPosition, kButtonSize);
    TolvanePrivat::SetButtonText(m_yesButton, texts.yes);
    TolvanePrivat::SetButtonText(m_noButton, texts.no);
    TolvanePrivat::SetButtonText(m_cancelButton, texts.cancel);
    noCancelSizer->Add(m_noButton, 0, wxTOP, 5);
    noCancelSizer->AddSpacer(kNoCancelGap);
    noCancelSizer->Add(m_cancelButton, 0, wxTOP, 5);
    answerRow->Add(noCancelSizer, 1, wxEXPAND | wxLEFT | wxRIGHT, 5);
    answerGroup->Add(answerRow, 1, wxEXPAND | wxALL, 5);
    mainSizer->Add(answerGroup, 1, wxEXPAND | wxALL, 10);

    m_yesButton->SetDefault();
    m_yesButton->SetFocus();
    SetSizer(mainSizer);
    FitContent(*this, *m_hashBox, *hashGroup->GetStaticBox());
    Layout();
    CentreOnScreen(wxBOTH);
    // A window manager places a new frame by its own rules: centred again
    // once it is shown.
    Bind(wxEVT_SHOW, [this](wxShowEvent& event) {
        if (event.IsShown())
            CentreOnScreen(wxBOTH);
        event.Skip();
    });
    // Escape is Cancel, as in the library's other windows (a frame has no
    // escape handling of its own).
    Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& event) {
        if (event.GetKeyCode() != WXK_ESCAPE) {
            event.Skip();
            return;
        }
        wxCommandEvent cancel(wxEVT_BUTTON, wxID_CANCEL);
        cancel.SetEventObject(m_cancelButton);
        m_cancelButton->GetEventHandler()->ProcessEvent(cancel);
    });
}

SignConfirm::~SignConfirm() = default;

void SignConfirm::OnButton(wxCommandEvent&) {
    Close(true);
}

}  // namespace TolvaneLib
