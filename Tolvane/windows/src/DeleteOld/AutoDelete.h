#pragma once
// The first window of a deletion run: it loads the card's objects through
// the controller, tries every object that may go without asking (one
// progress line each, " OK" or the not-removed text appended), then either
// ends by itself or shows the result in green (loaded) or red (not loaded)
// and waits for OK.
//
// GetReturnVal after ShowModal: above 0 when the choice window should
// follow. The decision after the attempts, with "enough" meaning that the
// controller counts more than one deleted object:
//   attempts made, enough            -> 0 at once
//   attempts made, not enough        -> result shown; OK gives "choosable"
//   no attempt, enough               -> 0 at once
//   no attempt, not enough, choosable -> 1 at once
//   no attempt, nothing choosable    -> result shown; OK gives 0
// A failure inside the run (a missing text, a card error) is logged and ends
// the window as a failed run: red result, or 0 at once when even that text
// is missing.
#include <memory>

#include "Tolvane/wxModalWindow.h"

class wxBoxSizer;
class wxButton;
class wxStaticText;

namespace TolvaneLib {
class NonSelectableListBox;
}

namespace QELDeleteOldCertLibNS {

class DeleteCert;
class IObjectToDelete;

class AutoDelete : public TolvaneLib::wxModalWindow {
public:
    // Builds the window; nothing is loaded before it runs. A text missing
    // from the deletion texts throws before any child is made.
    explicit AutoDelete(DeleteCert* ctx);
    ~AutoDelete() override;

    short GetReturnVal() const { return m_returnVal; }

    void OnIdle(wxIdleEvent& event);
    void OnUserInit(wxCommandEvent& event);
    void OnButton(wxCommandEvent& event);
    void TryAutomaticDelete(const std::shared_ptr<IObjectToDelete>& object);
    void ShowResultMsg();
    void YieldSleep();
    // Lets the loop run only when the outside PIN-dialog framework is in
    // use (its windows need it); otherwise nothing.
    void Yield() override;

private:
    void Run();
    void EndNow(short value);

    DeleteCert* m_ctx;
    wxFont m_font;
    wxButton* m_okButton;
    wxStaticText* m_resultText;
    wxStaticText* m_mainMessage;
    wxBoxSizer* m_mainSizer;
    wxBoxSizer* m_buttonRow;
    TolvaneLib::NonSelectableListBox* m_progress;
    bool m_startPosted;
    bool m_showNext;
    bool m_loaded;
    int m_possibleDeleted;
    short m_returnVal;
};

}  // namespace QELDeleteOldCertLibNS
