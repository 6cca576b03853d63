#pragma once
// The second window of a deletion run: one check-box row per object that
// the user may delete (certificates first, then containers), a keep-keys
// option, OK and Cancel. OK deletes the checked objects (keys that are
// encryption keys stay when the option is ticked), counts them in the
// controller, reports the outcome in a message box and ends with 1; OK
// with nothing checked does nothing; Cancel ends with 0.
#include <memory>
#include <vector>

#include "Tolvane/wxModalWindow.h"

class wxBoxSizer;
class wxButton;
class wxCheckBox;
class wxStaticText;

namespace TolvaneLib {
class ListBoxCheckBoxes;
}

namespace QELDeleteOldCertLibNS {

class DeleteCert;
class IObjectToDelete;

class ChooseCert : public TolvaneLib::wxModalWindow {
public:
    // For a controller whose objects are loaded. A text missing from the
    // deletion texts throws before any child is made.
    explicit ChooseCert(DeleteCert* ctx);
    ~ChooseCert() override;

    void PrepareObjects();
    void InsertToList();
    void OnButton(wxCommandEvent& event);
    void DeleteChecked(wxCommandEvent& event);

    const std::vector<std::shared_ptr<IObjectToDelete>>& GetObjects() const { return m_objects; }

private:
    DeleteCert* m_ctx;
    TolvaneLib::ListBoxCheckBoxes* m_list;
    wxButton* m_okButton;
    wxButton* m_cancelButton;
    wxCheckBox* m_keepKeys;
    wxFont m_font;
    wxStaticText* m_mainMessage;
    wxBoxSizer* m_mainSizer;
    wxBoxSizer* m_buttonRow;
    std::vector<std::shared_ptr<IObjectToDelete>> m_objects;
    short m_containerNameColumn;
    short m_certColumn;
    short m_validityColumn;
    short m_serialColumn;
};

}  // namespace QELDeleteOldCertLibNS
