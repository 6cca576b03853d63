#pragma once
// TolvaneLib::SignConfirm: a window for hosts that ask the user to confirm a
// signature: a message, a large read-only box with the content, a group with
// the hash, the signing certificate, a yes/no question, and Yes, No and
// Cancel. The library never creates it. It is an ordinary frame: made
// hidden, shown by its creator, and closed (then destroyed by the toolkit)
// by any of its buttons; it records no answer, so a host that needs the
// choice binds the buttons (ids wxID_YES, wxID_NO, wxID_CANCEL) itself:
//
//     auto* window = new SignConfirm(content, hash, hashName, certificate, L"");
//     window->Show();
//
// Further texts come from the main dictionary of the global options
// ("SignConfirmCaption", "SignConfirmMsg", "SignConfirmHash",
// "SignConfirmCert", "SignConfirmYesNo", "BtnYes", "BtnNo", "BtnCancel");
// a missing key throws its TolvaneException before the frame exists.
#include <wx/frame.h>

#include "Tolvane/TolvaneExport.h"
#include "qelstd/QELString.h"

class wxButton;
class wxStaticText;
class wxTextCtrl;

namespace TolvaneLib {

class TOLVANE_EXPORT SignConfirm : public wxFrame {
public:
    // `content` goes into the large box, `hash` into the hash box, `hashName`
    // into the hash group's caption ("SignConfirmHash" with its placeholder
    // filled), `certificate` under the certificate label; the narrow texts go
    // to the toolkit as they are (its default conversion). An empty `title`
    // gives the "SignConfirmCaption" text.
    SignConfirm(const qelstd::QELBasicString<char>& content, const qelstd::QELBasicString<char>& hash,
                const qelstd::QELBasicString<char>& hashName, const qelstd::QELBasicString<char>& certificate,
                const qelstd::QELBasicString<wchar_t>& title);
    ~SignConfirm() override;

    // Closes the window with force, whichever button was pressed.
    void OnButton(wxCommandEvent& event);

private:
    wxStaticText* m_message;
    wxTextCtrl* m_contentBox;
    wxTextCtrl* m_hashBox;
    wxStaticText* m_certificateLabel;
    wxStaticText* m_certificateText;
    wxStaticText* m_question;
    wxButton* m_yesButton;
    wxButton* m_noButton;
    wxButton* m_cancelButton;

    wxDECLARE_EVENT_TABLE();
};

}  // namespace TolvaneLib
