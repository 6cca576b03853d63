#pragma once
// Support of the window tests. They run under a virtual X server of their
// own (CTest starts each binary through xvfb-run), with the main dictionary
// of the global options holding the test texts below.
//
// Each binary's main arms the watchdog, starts the toolkit (GuiTestMain.cpp
// with an application object of the tests; the application object test
// through the library's own) and calls PrepareWindowTests.
//
// A window runs modally on the test's thread, so what the "user" does is
// scripted before ShowModal: a Script polls its steps from a timer inside the
// running loop, each step repeated until it reports that it is done, and
// presses keys and buttons through wxUIActionSimulator (the X server's XTest
// extension), as a person's mouse would.
#include <wx/string.h>
#include <wx/timer.h>

#include <functional>
#include <string>
#include <vector>

class wxButton;
class wxFrame;
class wxListCtrl;
class wxTopLevelWindow;
class wxWindow;

namespace gui_tests {

// The main dictionary of the global options gets the test texts (English),
// every key the windows ask for. The texts with a placeholder put brackets
// around it, so that a test sees exactly what was filled in:
// "PinDialogCaption" is "Enter [%s]".
void LoadTestTexts();
// A window that blocks for good must not keep the binary (and its X server)
// alive past CTest's patience: the process ends itself after a few minutes.
void ArmWatchdog();
// With the toolkit started: image handlers for the screenshots' checks and
// the test texts.
void PrepareWindowTests();
// For the object's life the main dictionary holds only these keys of the
// test texts; then all of them again.
class TextsWithout {
public:
    explicit TextsWithout(std::vector<std::string> missingKeys);
    ~TextsWithout();
};

// A screenshot of the whole virtual screen (xwd -root, converted by
// ImageMagick) stored as <build>/screenshots/<name>.png; its path.
std::string Screenshot(const std::string& name);
// Whether the rectangle (screen coordinates) of the PNG holds at least
// `minimum` pixels that are darker than mid grey: text drawn in a window.
int DarkPixels(const std::string& pngPath, const wxRect& rect);

// Pixels of the rectangle lighter than mid grey: a drawn window's background
// (a window shown but never drawn stays black).
int LightPixels(const std::string& pngPath, const wxRect& rect);

// Keys pressed on the X server's keyboard by xdotool ("Escape", "alt+F4",
// "Return"); they reach the window that has the focus, as a user's would.
void XdotoolKey(const std::string& keys);

// What GTK shows on the button: its label, or "stock:" and GTK's stock name
// when the toolkit handed the button to a GTK stock item, which GTK labels in
// the language of the process locale.
std::string ShownButtonText(wxButton* button);

// Whether a multi-line text field shows every line of its text whole: no
// line is wrapped at the field's edge, and GTK's scrolled window around the
// text has nothing to scroll to (a line below the field's bottom would
// need it).
bool ShowsAllLines(wxWindow* multiLineField);

// The header row of a report list (the toolkit's own child window), or null.
wxWindow* ListHeader(wxListCtrl* list);

// The shown top-level window of type T (the last one made), or null.
template <class T>
T* FindShown();
// The shown top-level window that has a descendant with this window name.
wxTopLevelWindow* FindShownWithChild(const wxString& childName);
// The descendant of `root` with this window name, or null.
wxWindow* Child(wxWindow* root, const wxString& name);

// The descendants of `root` that are buttons, in creation order.
void Buttons(wxWindow* root, std::vector<wxButton*>& out);
// The key of the PIN dialog's keypad with this label (the keys are named
// "button"), or null.
wxButton* Key(wxWindow* dialog, const wxString& label);

// A left click (or double click) in the middle of the window, through the
// X server.
void Click(wxWindow* window);
void DoubleClick(wxWindow* window);
void ClickAt(const wxPoint& screenPoint);
void DoubleClickAt(const wxPoint& screenPoint);
// Typed on the keyboard into the window that has the focus.
void Type(const wxString& text);
void PressKey(int keyCode);

// A second top-level window of the process (a host's window), shown and
// usable, destroyed with the object.
class OtherWindow {
public:
    OtherWindow();
    ~OtherWindow();
    OtherWindow(const OtherWindow&) = delete;
    OtherWindow& operator=(const OtherWindow&) = delete;
    wxFrame* frame;
};

// Screen point in the middle of a row of a list control.
wxPoint RowCentre(wxListCtrl* list, long row);

// Steps run one after the other from a timer while windows run modally. A
// step returns true when it is done; until then it is called again every
// few milliseconds. A step that is not done within the time limit fails the
// test and ends every modal window of the library (with code -99), so that
// no run blocks the binary.
class Script : public wxTimer {
public:
    using Step = std::function<bool()>;

    explicit Script(std::vector<Step> steps, int limitMs = 20000);
    ~Script() override;

    // Starts polling; the steps run once a loop runs.
    void Begin();
    bool Finished() const { return m_next == m_steps.size(); }

    // A step that waits `ms` milliseconds (for the screen to be drawn).
    static Step Wait(int ms);

    void Notify() override;

private:
    std::vector<Step> m_steps;
    size_t m_next = 0;
    int m_limitMs;
    wxLongLong m_stepStart = 0;
};

// Runs the toolkit's events until `done` or the time limit (for windows
// that are not modal); whether `done` came true.
bool PumpUntil(const std::function<bool()>& done, int limitMs);
// Whether the window is still one of the toolkit's top-level windows.
bool IsTopLevel(wxWindow* window);

// Ends every modal window of the library with `code`.
void EndAllModal(int code);

}  // namespace gui_tests

#include <wx/toplevel.h>

template <class T>
T* gui_tests::FindShown() {
    T* found = nullptr;
    for (wxWindow* window : wxTopLevelWindows) {
        if (auto* typed = dynamic_cast<T*>(window); typed && typed->IsShown() && !typed->IsBeingDeleted())
            found = typed;
    }
    return found;
}
