/*
 * Offers the deletable certificates and containers as rows with check boxes and deletes the ticked
 * ones. The constructor fetches the texts, fills m_objects from the controller and then builds the
 * list from it, so a row number in the list is also a position in m_objects. A click on OK only
 * posts a private event; its handler, run later from the event loop, does the deleting, refreshes
 * the list and reports the outcome. Both ways of ending are queued with CallAfter, so the modal
 * loop is not ended from inside a handler.
 */
#include "DeleteOld/ChooseCert.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "DeleteOld/WindowSupport.h"
#include "GUI/GuiSupport.h"
#include "QELLogging/Log.h"
#include "Tolvane/DeleteOldCert.h"
#include "Tolvane/ListBox.h"
#include "Tolvane/TolvaneException.h"

using qelstd::QELBasicString;
using TolvanePrivat::Log;

namespace QELDeleteOldCertLibNS {

namespace {

// Defined in the unnamed namespace, so code outside this file cannot name it; OnButton posts it
// and DeleteChecked handles it.
wxDEFINE_EVENT(DELETE_CHECKED_EVT, wxCommandEvent);

const wxSize kWindowSize(620, 400);
const wxSize kMainMessageSize(-1, 50);
const wxSize kListSize(-1, 250);
const wxSize kButtonSize(80, 22);
const int kPointSize = 10;
const int kBorder = 10;
// The four columns add up to 570 pixels, which fits into the 600 that the 620 wide window leaves
// at most after a border of 10 on each side.
const int kContainerNameWidth = 190;
const int kCertWidth = 140;
const int kSerialWidth = 90;
const int kValidityWidth = 150;

wxString Text(const QELBasicString<wchar_t>& text) {
    return wxString(text.c_str());
}

}  // namespace

ChooseCert::ChooseCert(DeleteCert* ctx)
    : wxModalWindow(nullptr, wxID_ANY, Text(ctx->TranslateW("Caption")), wxDefaultPosition, kWindowSize, StyleOnTop(),
                    "modalwindow"),
      m_ctx(ctx),
      m_containerNameColumn(-1),
      m_certColumn(-1),
      m_validityColumn(-1),
      m_serialColumn(-1) {
    // Every text before any child is made: a missing key leaves nothing
    // half built.
    const wxString message = MainMessage(*ctx);
    const QELBasicString<wchar_t> containerHeader = ctx->TranslateW("ContainerName");
    const QELBasicString<wchar_t> certHeader = ctx->TranslateW("Cert");
    const QELBasicString<wchar_t> serialHeader = ctx->TranslateW("SerialNum");
    const QELBasicString<wchar_t> validityHeader = ctx->TranslateW("CertValidation");
    const wxString cancelLabel = Text(ctx->TranslateW("BtnCancel"));
    const wxString keepKeysLabel = Text(ctx->TranslateW("KeepKeys"));

    // Has to come before InsertToList below, which makes its rows from m_objects.
    PrepareObjects();

    m_mainMessage = new wxStaticText(this, wxID_ANY, message, wxDefaultPosition, kMainMessageSize);
    m_font = m_mainMessage->GetFont();
    m_font.SetPointSize(kPointSize);
    SetFont(m_font);
    m_mainMessage->SetFont(m_font);

    m_list = new TolvaneLib::ListBoxCheckBoxes(this, wxID_ANY, wxDefaultPosition, kListSize, wxLC_REPORT,
                                               wxDefaultValidator, "listCtrl");
    // InsertToList hands over the texts of a row in the order of GetVectorForList without naming
    // columns, so the headers have to be added in that same order.
    m_containerNameColumn = static_cast<short>(m_list->AddHeaderColumn(containerHeader, kContainerNameWidth));
    m_certColumn = static_cast<short>(m_list->AddHeaderColumn(certHeader, kCertWidth));
    m_serialColumn = static_cast<short>(m_list->AddHeaderColumn(serialHeader, kSerialWidth));
    m_validityColumn = static_cast<short>(m_list->AddHeaderColumn(validityHeader, kValidityWidth));
    InsertToList();

    m_okButton = new wxButton(this, wxID_OK, "OK", wxDefaultPosition, kButtonSize);
    m_okButton->SetFocus();
    m_okButton->SetDefault();
    m_cancelButton = new wxButton(this, wxID_CANCEL, cancelLabel, wxDefaultPosition, kButtonSize);
    TolvanePrivat::SetButtonText(m_okButton, "OK");
    TolvanePrivat::SetButtonText(m_cancelButton, cancelLabel);
    m_keepKeys =
        new wxCheckBox(this, wxID_ANY, keepKeysLabel, wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "check");

    m_mainSizer = new wxBoxSizer(wxVERTICAL);
    m_mainSizer->Add(m_mainMessage, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, kBorder);
    m_mainSizer->Add(m_list, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, kBorder);
    m_mainSizer->AddSpacer(10);
    m_buttonRow = new wxBoxSizer(wxHORIZONTAL);
    m_buttonRow->Add(m_keepKeys, 0, 0, 0);
    // Takes the spare width, which keeps the option at the left edge and pushes OK and Cancel to
    // the right.
    m_buttonRow->AddStretchSpacer();
    m_buttonRow->Add(m_okButton, 0, 0, 0);
    m_buttonRow->AddSpacer(20);
    m_buttonRow->Add(m_cancelButton, 0, 0, 0);
    m_mainSizer->Add(m_buttonRow, 1, wxEXPAND | wxLEFT | wxRIGHT, kBorder);

    Bind(wxEVT_BUTTON, &ChooseCert::OnButton, this, wxID_OK);
    Bind(wxEVT_BUTTON, &ChooseCert::OnButton, this, wxID_CANCEL);
    Bind(DELETE_CHECKED_EVT, &ChooseCert::DeleteChecked, this);

    // The keyboard goes through the controls as they are laid out: the
    // list, the keep-keys option in the button row's left, OK, Cancel.
    m_keepKeys->MoveAfterInTabOrder(m_list);

    SetSizer(m_mainSizer);
    Layout();
    CentreOnScreen(wxBOTH);
}

ChooseCert::~ChooseCert() = default;

// Starts from an empty vector, so a repeated call makes no duplicates. The pointers are shared
// with the controller, and an object that refuses deletion gets no row.
void ChooseCert::PrepareObjects() {
    m_objects.clear();
    for (const ObjectPtr& certificate : m_ctx->m_certificates)
        if (certificate->CanBeDeleted())
            m_objects.push_back(certificate);
    for (const ObjectPtr& container : m_ctx->m_containers)
        if (container->CanBeDeleted())
            m_objects.push_back(container);
}

// Does not empty the list itself: DeleteChecked clears it before calling again, otherwise old rows
// would stay and the row numbers would no longer match m_objects.
void ChooseCert::InsertToList() {
    for (const ObjectPtr& object : m_objects) {
        TolvaneLib::ListBox::Texts row;
        for (const QELBasicString<wchar_t>& text : object->GetVectorForList())
            row.Add(text);
        m_list->InsertItem(row);
    }
}

void ChooseCert::OnButton(wxCommandEvent& event) {
    // Any id other than OK is treated as a cancel.
    if (event.GetId() != wxID_OK) {
        CallAfter(&wxModalWindow::EndModal, 0);
        return;
    }
    // The deletion runs from the window's loop once the click is handled.
    wxCommandEvent deleteChecked(DELETE_CHECKED_EVT, 0);
    AddPendingEvent(deleteChecked);
}

// Works through the ticked rows one by one. Exceptions end in the log here, and deletions made
// before one stay counted, because each is reported to the controller at once.
void ChooseCert::DeleteChecked(wxCommandEvent& /*event*/) {
    QELBasicString<wchar_t> message;
    try {
        const bool keep = m_keepKeys->GetValue();
        const qelstd::QELVector<int> checked = m_list->GetCheckedIndexes();
        // Leaves before the style changes or an ending is queued, so the window stays open for
        // another choice.
        if (checked.IsEmpty())
            return;
        SetWindowStyle(StyleNotOnTop());
        Yield();
        std::vector<size_t> deleted;
        for (size_t i = 0; i < checked.GetSize(); ++i) {
            const size_t row = static_cast<size_t>(checked[i]);
            // Only a result above 0 marks the row as deleted. The result itself goes to the
            // counter: a Delete that returns 2 passes 2 on, but adds one row to the deleted ones.
            const int n = m_objects.at(row)->Delete(keep);
            if (n > 0) {
                m_ctx->AddDeletedCounter(n);
                deleted.push_back(row);
            }
        }
        // Measured against the ticked rows, not the whole list: with three ticked, none deleted
        // gives NothingDelete, two give SomeDelete and three give SuccessDelete.
        const char* key = deleted.empty()                       ? "NothingDelete"
                          : deleted.size() == checked.GetSize() ? "SuccessDelete"
                                                                : "SomeDelete";
        message = m_ctx->TranslateW(key);
        // Rebuilds only when some rows went and others remain: two deleted of five leave three to
        // show, while five of five leave the list untouched.
        if (!deleted.empty() && deleted.size() < static_cast<size_t>(m_list->GetItemCount())) {
            // Goes from the back so that positions still to be erased stay valid: for rows 1 and
            // 3, erasing 1 first would move the object of row 3 to position 2. This relies on the
            // checked rows coming in ascending order.
            for (auto row = deleted.rbegin(); row != deleted.rend(); ++row)
                if (*row < m_objects.size())
                    m_objects.erase(m_objects.begin() + static_cast<std::ptrdiff_t>(*row));
            m_list->DeleteAllItems();
            InsertToList();
        }
        SetWindowStyle(StyleOnTop());
        Yield();
    } catch (const TolvaneLib::TolvaneException& e) {
        Log::Error() << e.ToString();
    } catch (...) {
        Log::Error() << L"Unspecified exception caught in ChooceCert::DeleteChecked!";
    }
    // Still empty when an exception came before the text was fetched; then no box appears, but the
    // window ends with 1 all the same.
    if (!message.empty()) {
        SetWindowStyle(StyleNotOnTop());
        Yield();
        wxGenericMessageDialog box(nullptr, Text(message), "Info", wxOK);
        box.ShowModal();
    }
    CallAfter(&wxModalWindow::EndModal, 1);
}

}  // namespace QELDeleteOldCertLibNS
