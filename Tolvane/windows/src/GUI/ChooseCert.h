#pragma once
// The certificate choice window of SystemDlg_SelectCert: one row per
// certificate with its subject's common name, and Details, OK and Cancel.
// ShowModal returns the row chosen with OK, -1 without a selection and -1
// for Cancel or a close whatever is selected. Details or a double click (or
// Return) on a row shows that certificate in the certificate window while the
// choice stays open.
#include "Tolvane/wxModalWindow.h"
#include "qelstd/QELVector.h"

class wxBoxSizer;
class wxButton;
class wxStaticBoxSizer;
class wxListEvent;

namespace TolvaneLib {
class ListBox;
}

class ChooseCert : public TolvaneLib::wxModalWindow {
public:
    // Window ids of the Details button and of the list.
    enum { kDetailId = 100, kListId = 110 };

    // Copies the DER certificates; one that does not parse throws its
    // CryptException, as does a missing dictionary key.
    explicit ChooseCert(const qelstd::QELVector<qelstd::QELArray<unsigned char>>& ders);
    ~ChooseCert() override;

    // Shows the first selected row's certificate; nothing without one.
    void ShowDetail();

private:
    void OnButton(wxCommandEvent& event);
    void OnButtonShow(wxCommandEvent& event);
    void OnListClick(wxListEvent& event);

    TolvaneLib::ListBox* m_list;
    wxButton* m_okButton;
    wxButton* m_cancelButton;
    wxButton* m_detailButton;
    wxBoxSizer* m_mainSizer;
    wxStaticBoxSizer* m_listBoxSizer;
    wxBoxSizer* m_buttonRow;
    qelstd::QELVector<qelstd::QELArray<unsigned char>> m_certificates;
};
