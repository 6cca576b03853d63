#pragma once
// The card choice window of Tolvane_GUI::CreateChooseCardDialog: one row per
// candidate card (reader, card name, provider), the first row preselected,
// and OK and Cancel. The window only reads the identifiers; the caller takes
// the chosen one out of its list by GetSelectedIndex after ShowModal.
#include <memory>

#include "Tolvane/wxModalWindow.h"
#include "qelstd/QELVector.h"

class wxBoxSizer;
class wxButton;
class wxStaticBoxSizer;

namespace TolvaneLib {

class CardIdentifier;
class ListBox;

class ChooseCard : public wxModalWindow {
public:
    // A missing dictionary key throws its TolvaneException; nothing is shown.
    explicit ChooseCard(const qelstd::QELVector<std::unique_ptr<CardIdentifier>>& cards);
    ~ChooseCard() override;

    // The first row selected when OK was pressed; -1 after Cancel, a close,
    // or OK without a selected row.
    int GetSelectedIndex() const { return m_selectedIndex; }

private:
    void OnButton(wxCommandEvent& event);

    ListBox* m_list;
    wxButton* m_okButton;
    wxButton* m_cancelButton;
    wxBoxSizer* m_mainSizer;
    wxStaticBoxSizer* m_listBoxSizer;
    wxBoxSizer* m_buttonRow;
    short m_readerColumn;
    short m_cardColumn;
    short m_providerColumn;
    int m_selectedIndex;
};

}  // namespace TolvaneLib
