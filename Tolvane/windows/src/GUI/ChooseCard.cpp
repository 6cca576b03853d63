/*
 * Builds the modal list of candidate cards and records which row was selected when a button was
 * pressed. The constructor fetches the texts, fills one row per slot of the caller's vector and
 * binds both buttons to one handler. That handler stores the index in m_selectedIndex before it
 * queues the end of the modal loop, so the caller can read the index once ShowModal has returned.
 * The identifiers are read during construction and not kept.
 */
#include "GUI/ChooseCard.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/statbox.h>

#include "GUI/GuiSupport.h"
#include "QELLogging/Log.h"
#include "Tolvane/CardIdentifier.h"
#include "Tolvane/ListBox.h"

namespace TolvaneLib {

using TolvanePrivat::GuiText;
using TolvanePrivat::Log;

namespace {

const wxSize kWindowSize(620, 250);
const wxSize kListSize(-1, 130);
// The three columns take 240 + 150 + 180 = 570 of the window's 620 pixels; AddHeaderColumn widens
// one whose header text needs more.
const int kReaderColumnWidth = 240;
const int kCardColumnWidth = 150;
const int kProviderColumnWidth = 180;
// Report view with a header; several rows may be selected (OK takes the
// first).
const long kListStyle = wxLC_REPORT;

}  // namespace

ChooseCard::ChooseCard(const qelstd::QELVector<std::unique_ptr<CardIdentifier>>& cards)
    : wxModalWindow(nullptr, wxID_ANY, GuiText("ChooseCardCaption"), wxDefaultPosition, kWindowSize,
                    wxDEFAULT_FRAME_STYLE, "modalwindow"),
      m_readerColumn(-1),
      m_cardColumn(-1),
      m_providerColumn(-1),
      m_selectedIndex(-1) {
    // Every text before anything is built: a missing key leaves no child
    // window behind.
    const wxString boxLabel = GuiText("ChooseCardList");
    const wxString readerHeader = GuiText("ChooseCardReaderName");
    const wxString cardHeader = GuiText("ChooseCardName");
    const wxString providerHeader = GuiText("ChooseCardProvider");
    const wxString cancelLabel = GuiText("BtnCancel");

    m_mainSizer = new wxBoxSizer(wxVERTICAL);
    auto* box = new wxStaticBox(this, wxID_ANY, boxLabel, wxDefaultPosition, wxDefaultSize, 0, "groupBox");
    m_listBoxSizer = new wxStaticBoxSizer(box, wxVERTICAL);

    m_list = new ListBox(box, wxID_ANY, wxDefaultPosition, kListSize, kListStyle, wxDefaultValidator, "listCtrl");
    m_readerColumn = static_cast<short>(m_list->AddHeaderColumn(readerHeader.ToStdWstring(), kReaderColumnWidth));
    m_cardColumn = static_cast<short>(m_list->AddHeaderColumn(cardHeader.ToStdWstring(), kCardColumnWidth));
    m_providerColumn = static_cast<short>(m_list->AddHeaderColumn(providerHeader.ToStdWstring(), kProviderColumnWidth));
    // One row per slot, also for an empty one, so that rows and slots keep
    // the same numbers.
    for (const auto& card : cards) {
        // A null slot gives three empty texts, which still make a row, since InsertItem passes
        // over only a vector without elements. For the slots card, null, card, selecting the last
        // row gives 2.
        ListBox::Texts row;
        row.Add(card ? card->GetReaderName() : qelstd::QELBasicString<wchar_t>());
        row.Add(card ? card->GetCardName() : qelstd::QELBasicString<wchar_t>());
        row.Add(card ? card->GetProviderName() : qelstd::QELBasicString<wchar_t>());
        m_list->InsertItem(row);
    }
    if (m_list->GetItemCount() > 0)
        m_list->SetItemState(0, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                             wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);

    m_listBoxSizer->Add(m_list, 0, wxEXPAND | wxLEFT | wxRIGHT, 5);
    m_listBoxSizer->AddSpacer(10);
    m_mainSizer->Add(m_listBoxSizer, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 5);

    m_buttonRow = new wxBoxSizer(wxHORIZONTAL);
    // Balances the stretching spacer that AddOkCancelButtons appends, so the pair stands centred.
    m_buttonRow->AddStretchSpacer();
    TolvanePrivat::AddOkCancelButtons(this, m_buttonRow, cancelLabel, m_okButton, m_cancelButton);
    m_mainSizer->Add(m_buttonRow, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 10);

    Bind(wxEVT_BUTTON, &ChooseCard::OnButton, this, wxID_OK);
    Bind(wxEVT_BUTTON, &ChooseCard::OnButton, this, wxID_CANCEL);

    SetSizer(m_mainSizer);
    Layout();
    CentreOnScreen(wxBOTH);
    m_okButton->SetFocus();
}

ChooseCard::~ChooseCard() = default;

void ChooseCard::OnButton(wxCommandEvent& event) {
    const bool ok = event.GetId() == wxID_OK;
    m_selectedIndex = ok ? static_cast<int>(m_list->GetSelectedItemIndex()) : -1;
    Log::Debug() << "Selected index: " << m_selectedIndex << ", btn: " << (ok ? "OK" : "cancel");
    // The result tells only which button was pressed: 1 for OK even when no row was selected and
    // the index is -1. CallAfter lets this handler return before the window ends.
    CallAfter(&wxModalWindow::EndModal, ok ? 1 : 0);
}

}  // namespace TolvaneLib
