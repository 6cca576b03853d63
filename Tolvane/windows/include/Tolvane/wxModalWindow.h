#pragma once
// TolvaneLib::wxModalWindow: the base of every window the library shows
// inside a host whose event loop it does not own. Instead of the toolkit's
// own modal machinery it keeps an event loop and a window disabler of its own
// and runs modally on the calling thread:
//
//     SomeDialog dialog(...);          // lives in the caller's frame
//     int code = dialog.ShowModal();   // blocks in the window's own loop
//     ... read the result from the dialog ...
//
// A handler never ends the run itself: it stores its result in the window
// and queues the end, `CallAfter(&wxModalWindow::EndModal, code)`, which runs
// from the window's loop once the handler has returned.
//
// Non-blocking run: a window whose idle handler calls ExitEventLoop on its
// first idle event returns from ShowModal as soon as it is on screen, still
// shown, modal, with the other windows disabled, so that the calling thread
// can block on other work meanwhile; EndModal (or destroying the window)
// ends that state later.
//
// States: created (hidden, not modal) -> running (shown, modal, other windows
// disabled, loop running) -> ended (EndModal or Show(false): loop stopped,
// hidden, other windows enabled again) or detached (ExitEventLoop: loop
// stopped, still shown and modal) -> ended by EndModal or the destructor. An
// ended window can run again; it reuses its loop.
#include <wx/dialog.h>
#include <wx/weakref.h>

#include "Tolvane/TolvaneExport.h"

class wxGUIEventLoop;
class wxWindowDisabler;

namespace TolvaneLib {

class TOLVANE_EXPORT wxModalWindow : public wxDialog {
public:
    // No window is created.
    wxModalWindow();
    // Creates the dialog with exactly these values; the library's windows
    // pass no parent and the name "modalwindow".
    wxModalWindow(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos, const wxSize& size,
                  long style, const wxString& name);
    // A window still modal (detached) is ended first, so its disabler goes
    // and the other windows become usable again; then the loop is deleted.
    ~wxModalWindow() override;

    // Shows the window (and transfers data to its controls); false hides it,
    // first ending a modal run with wxID_CANCEL (5101).
    bool Show(bool show = true) override;
    // Already modal: the stored return code at once, without a second loop.
    // Else shows the window, disables every other top-level window, runs the
    // window's loop until it is asked to stop, and returns the return code.
    int ShowModal() override;
    // Stores the code; a modal window stops its loop (when it runs), stops
    // being modal and is hidden.
    void EndModal(int retCode) override;
    bool IsModal() const override;

    int GetReturnCode() const { return m_returnCode; }
    void SetReturnCode(int returnCode);

    // Asks the window's loop to stop without ending the modal state; nothing
    // when the window has no loop or its loop is not running.
    void ExitEventLoop();
    // Processes the events waiting in the window's loop once, then returns;
    // nothing when the window has no loop yet.
    virtual void Yield();

private:
    wxWindowDisabler* m_disabler;  // owned; exists while the window is modal
    wxGUIEventLoop* m_loop;        // owned; made by the first ShowModal
    bool m_modal;
    int m_returnCode;
    // The control that had the keyboard's focus when the window was made,
    // in another window; it gets the focus back after each modal run.
    wxWeakRef<wxWindow> m_focusBefore;
};

// A window of size 0 by 0 that ends its modal run on its first idle event:
// running it once at start-up makes the toolkit's loop run in the host before
// any real dialog.
class TOLVANE_EXPORT OSXInitWindow : public wxModalWindow {
public:
    OSXInitWindow();
    ~OSXInitWindow() override;

    void OnIdle(wxIdleEvent& event);

private:
    bool m_done;
};

}  // namespace TolvaneLib
