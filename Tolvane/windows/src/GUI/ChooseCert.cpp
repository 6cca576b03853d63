/*
 * Lets the user pick one of several certificates and look at each in a second window. The
 * constructor copies the DER data, parses it for the names and adds the rows in the order of
 * m_certificates, so a row number is also an index into that copy and into the caller's list.
 * OnButton passes the number to EndModal as the modal result, while ShowDetail, reached from the
 * Details button and from an activated row, uses it to fetch the DER bytes again.
 */
#include "GUI/ChooseCert.h"

#include <wx/button.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/statbox.h>

#include <string>
#include <vector>

#include "GUI/CertDetailDialog.h"
#include "GUI/GuiSupport.h"
#include "QELCrypt2/X509Certificate.h"
#include "QELLogging/Log.h"
#include "Tolvane/ListBox.h"

using TolvanePrivat::GuiText;
using TolvanePrivat::Log;

namespace {

const wxSize kWindowSize(620, 250);
const wxSize kListSize(-1, 130);
const int kNameColumnWidth = 580;
// Report view without a header row; the icon-view bit is set as well.
const long kListStyle = wxLC_REPORT | wxLC_NO_HEADER | wxLC_ICON;

}  // namespace

ChooseCert::ChooseCert(const qelstd::QELVector<qelstd::QELArray<unsigned char>>& ders)
    : TolvaneLib::wxModalWindow(nullptr, wxID_ANY, GuiText("ChooseCertCaption"), wxDefaultPosition, kWindowSize,
                                wxDEFAULT_FRAME_STYLE, "modalwindow"),
      m_certificates(ders) {
    // The texts and the certificates' names before anything is built: a
    // missing key or a certificate that does not parse leaves nothing behind.
    const wxString boxLabel = GuiText("ChooseCertMsg");
    const wxString detailLabel = GuiText("BtnDetail");
    const wxString cancelLabel = GuiText("BtnCancel");
    std::vector<std::wstring> names;
    for (const auto& der : m_certificates) {
        // Parsed only to read the name; the object goes at the end of the pass, and ShowDetail
        // works from the DER bytes.
        const QELCrypt2Lib::X509Certificate certificate(der.GetData(), static_cast<long>(der.GetSize()));
        names.push_back(certificate.GetSubject().m_CommonName);
    }

    m_mainSizer = new wxBoxSizer(wxVERTICAL);
    auto* box = new wxStaticBox(this, wxID_ANY, boxLabel, wxDefaultPosition, wxDefaultSize, 0, "groupBox");
    m_listBoxSizer = new wxStaticBoxSizer(box, wxVERTICAL);

    m_list =
        new TolvaneLib::ListBox(box, kListId, wxDefaultPosition, kListSize, kListStyle, wxDefaultValidator, "listCtrl");
    m_list->AddHeaderColumn(qelstd::QELBasicString<wchar_t>(), kNameColumnWidth);
    // An empty common name still gets its row: this InsertItem adds one for any text, which keeps
    // rows and certificates in step.
    for (const std::wstring& name : names)
        m_list->InsertItem(qelstd::QELBasicString<wchar_t>(name));

    m_listBoxSizer->Add(m_list, 0, wxEXPAND | wxLEFT | wxRIGHT, 5);
    m_listBoxSizer->AddSpacer(10);
    m_mainSizer->Add(m_listBoxSizer, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 5);

    m_detailButton = new wxButton(this, kDetailId, detailLabel, wxDefaultPosition, wxSize(-1, 22));
    m_buttonRow = new wxBoxSizer(wxHORIZONTAL);
    m_buttonRow->Add(m_detailButton);
    m_buttonRow->AddStretchSpacer();
    TolvanePrivat::AddOkCancelButtons(this, m_buttonRow, cancelLabel, m_okButton, m_cancelButton);
    m_mainSizer->Add(m_buttonRow, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 10);

    Bind(wxEVT_BUTTON, &ChooseCert::OnButton, this, wxID_OK);
    Bind(wxEVT_BUTTON, &ChooseCert::OnButton, this, wxID_CANCEL);
    Bind(wxEVT_BUTTON, &ChooseCert::OnButtonShow, this, kDetailId);
    // The event travels up from the list through the box to this window, where the list's id
    // selects it.
    Bind(wxEVT_LIST_ITEM_ACTIVATED, &ChooseCert::OnListClick, this, kListId);

    SetSizer(m_mainSizer);
    Layout();
    CentreOnScreen(wxBOTH);
    m_okButton->SetFocus();
}

ChooseCert::~ChooseCert() = default;

void ChooseCert::ShowDetail() {
    const long row = m_list->GetSelectedItemIndex();
    if (row < 0 || static_cast<size_t>(row) >= m_certificates.GetSize())
        return;
    // Runs inside this window's loop: nothing may leave the handler.
    try {
        // A nested modal window; its result is dropped, because closing it decides nothing about
        // the choice.
        TolvanePrivat::ShowCertificateDetail(m_certificates[static_cast<size_t>(row)]);
    } catch (const qelstd::QELException& e) {
        Log::Error() << "Certificate window not shown: " << e.ToString();
    }
}

void ChooseCert::OnButton(wxCommandEvent& event) {
    // Cancel gives -1 whatever is selected, as a close of the window does.
    const int index = event.GetId() == wxID_OK ? static_cast<int>(m_list->GetSelectedItemIndex()) : -1;
    Log::Debug() << "Selected index: " << index << ", btn: " << (event.GetId() == wxID_OK ? "OK" : "cancel");
    // The index itself is the modal result, so 0 means the first row and cannot serve as a plain
    // "closed" code.
    CallAfter(&TolvaneLib::wxModalWindow::EndModal, index);
}

void ChooseCert::OnButtonShow(wxCommandEvent&) {
    ShowDetail();
}

void ChooseCert::OnListClick(wxListEvent&) {
    ShowDetail();
}
