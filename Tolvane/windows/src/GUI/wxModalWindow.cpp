#include "Tolvane/wxModalWindow.h"

#include <wx/evtloop.h>
#include <wx/utils.h>

#include "GUI/GuiSupport.h"

namespace TolvaneLib {

namespace {

// The window's loop; it tells whether it is inside its run, also while a
// nested loop runs above it.
class ModalEventLoop : public wxGUIEventLoop {
public:
    bool InsideRun() const { return IsInsideRun(); }
};

bool InsideRun(const wxGUIEventLoop* loop) {
    return loop && static_cast<const ModalEventLoop*>(loop)->InsideRun();
}

}  // namespace

wxModalWindow::wxModalWindow() : m_disabler(nullptr), m_loop(nullptr), m_modal(false), m_returnCode(0) {
    TolvanePrivat::LogToolkitAssertions();
}

wxModalWindow::wxModalWindow(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                             const wxSize& size, long style, const wxString& name)
    : wxDialog(parent, id, title, pos, size, style, name),
      m_disabler(nullptr),
      m_loop(nullptr),
      m_modal(false),
      m_returnCode(0),
      m_focusBefore(wxWindow::FindFocus()) {
    TolvanePrivat::LogToolkitAssertions();
}

wxModalWindow::~wxModalWindow() {
    // A detached run (left by ExitEventLoop, never ended) would otherwise
    // leave every other window of the process disabled for good.
    if (m_modal)
        EndModal(m_returnCode);
    delete m_disabler;
    m_disabler = nullptr;
    delete m_loop;
    m_loop = nullptr;
}

bool wxModalWindow::Show(bool show) {
    if (show) {
        // The dialog's own show also transfers the data to the controls
        // (InitDialog) when it shows the window.
        return wxDialog::Show(true);
    }
    delete m_disabler;
    m_disabler = nullptr;
    if (m_modal)
        EndModal(wxID_CANCEL);
    return wxDialog::Show(false);
}

int wxModalWindow::ShowModal() {
    if (m_modal)
        return m_returnCode;
    // The window keeps no parent: a parent would own and destroy it, while
    // the library's windows live in their caller's frame; on GTK a parent
    // set after creation changes nothing on screen either.
    Raise();
    Show(true);
    SetFocus();
    m_modal = true;
    m_disabler = new wxWindowDisabler(this);
    if (!m_loop)
        m_loop = new ModalEventLoop();
    m_loop->Run();
    // The other windows were disabled for the run, which took GTK's focus
    // from the control that had it; enabling them again does not give it
    // back, and the window below would not see a key (Escape) until the user
    // tabbed into it.
    wxWindow* before = m_focusBefore.get();
    if (before && !IsDescendant(before) && before->IsShownOnScreen() && before->IsEnabled())
        before->SetFocus();
    return m_returnCode;
}

void wxModalWindow::EndModal(int retCode) {
    SetReturnCode(retCode);
    if (!m_modal)
        return;
    m_modal = false;
    ExitEventLoop();
    Show(false);
}

bool wxModalWindow::IsModal() const {
    return m_modal;
}

void wxModalWindow::SetReturnCode(int returnCode) {
    m_returnCode = returnCode;
    wxDialog::SetReturnCode(returnCode);
}

void wxModalWindow::ExitEventLoop() {
    // The toolkit asserts on a stop request for a loop outside its run (a
    // detached window's). A loop inside its run below a nested one stops
    // once the nested loop has ended.
    if (InsideRun(m_loop))
        m_loop->ScheduleExit(0);
}

void wxModalWindow::Yield() {
    if (m_loop)
        m_loop->Yield(false);
}

OSXInitWindow::OSXInitWindow()
    : wxModalWindow(nullptr, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(0, 0), wxDEFAULT_FRAME_STYLE,
                    "modalwindow"),
      m_done(false) {
    Bind(wxEVT_IDLE, &OSXInitWindow::OnIdle, this);
}

OSXInitWindow::~OSXInitWindow() = default;

void OSXInitWindow::OnIdle(wxIdleEvent&) {
    if (m_done)
        return;
    m_done = true;
    EndModal(0);
}

}  // namespace TolvaneLib
