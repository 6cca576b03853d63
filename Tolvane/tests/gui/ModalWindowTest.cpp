// The modal window base: its own loop and window disabler, the deferred end
// of a run, hiding as cancel, a second ShowModal while modal, the reuse of
// the loop, the non-blocking (detached) run and its end by EndModal or by
// the destructor, the start-up window, and the toolkit's assertions in the
// library log.
#include <gtest/gtest.h>
#include <wx/evtloop.h>
#include <wx/frame.h>
#include <wx/stattext.h>

#include <memory>

#include "GuiTestSupport.h"
#include "Tolvane/wxModalWindow.h"
#include "tolvane_testing/common/LibraryLog.h"

using gui_tests::OtherWindow;
using gui_tests::Screenshot;
using gui_tests::Script;
using TolvaneLib::OSXInitWindow;
using TolvaneLib::wxModalWindow;

namespace {

const wxSize kSize(300, 150);

// A window as the library's windows make theirs, centred, its title also
// written inside, where a screenshot shows it whatever the title bar.
class Window : public wxModalWindow {
public:
    explicit Window(const wxString& title = "modal test")
        : wxModalWindow(nullptr, wxID_ANY, title, wxDefaultPosition, kSize, wxDEFAULT_FRAME_STYLE, "modalwindow") {
        new wxStaticText(this, wxID_ANY, title, wxPoint(20, 20));
        CentreOnScreen(wxBOTH);
    }
};

// A window whose run is non-blocking: its first idle event leaves the loop.
class DetachingWindow : public Window {
public:
    DetachingWindow() : Window("detached test") { Bind(wxEVT_IDLE, &DetachingWindow::OnIdle, this); }
    bool left = false;

private:
    void OnIdle(wxIdleEvent& event) {
        if (left) {
            event.Skip();
            return;
        }
        left = true;
        ExitEventLoop();
    }
};

}  // namespace

TEST(ModalWindow, DeferredEndModalEndsTheRunWithItsCode) {
    Window window;
    Script script({Script::Wait(200), [&] {
                       Screenshot("modal_window_running");
                       EXPECT_TRUE(window.IsShown());
                       EXPECT_TRUE(window.IsModal());
                       window.CallAfter(&wxModalWindow::EndModal, 7);
                       return true;
                   }});
    script.Begin();
    EXPECT_EQ(7, window.ShowModal());
    EXPECT_TRUE(script.Finished());
    EXPECT_FALSE(window.IsShown());
    EXPECT_FALSE(window.IsModal());
    EXPECT_EQ(7, window.GetReturnCode());
}

TEST(ModalWindow, HidingARunningWindowCancelsIt) {
    Window window;
    Script script({Script::Wait(100), [&] {
                       window.Show(false);
                       return true;
                   }});
    script.Begin();
    EXPECT_EQ(wxID_CANCEL, window.ShowModal());
    EXPECT_EQ(5101, wxID_CANCEL);
    EXPECT_FALSE(window.IsModal());
    EXPECT_FALSE(window.IsShown());
}

TEST(ModalWindow, ShowModalWhileModalReturnsTheStoredCodeAtOnce) {
    Window window;
    wxEventLoopBase* outer = nullptr;
    wxEventLoopBase* afterSecondCall = nullptr;
    int secondResult = 0;
    Script script({[&] {
        outer = wxEventLoopBase::GetActive();
        window.SetReturnCode(42);
        // Were a second loop started here, this call would not return.
        secondResult = window.ShowModal();
        afterSecondCall = wxEventLoopBase::GetActive();
        window.EndModal(3);
        return true;
    }});
    script.Begin();
    EXPECT_EQ(3, window.ShowModal());
    EXPECT_EQ(42, secondResult);
    EXPECT_NE(nullptr, outer);
    EXPECT_EQ(outer, afterSecondCall);
}

TEST(ModalWindow, ASecondRunReusesTheLoop) {
    Window window;
    wxEventLoopBase* loops[2] = {nullptr, nullptr};
    for (int run = 0; run < 2; ++run) {
        Script script({[&] {
            loops[run] = wxEventLoopBase::GetActive();
            window.CallAfter(&wxModalWindow::EndModal, run);
            return true;
        }});
        script.Begin();
        EXPECT_EQ(run, window.ShowModal());
    }
    ASSERT_NE(nullptr, loops[0]);
    EXPECT_EQ(loops[0], loops[1]);
}

TEST(ModalWindow, ExitEventLoopWithoutALoopDoesNothing) {
    tolvane_testing::LibraryLog log;
    Window window;
    window.ExitEventLoop();
    window.Yield();
    EXPECT_FALSE(window.IsModal());
    EXPECT_TRUE(log.Lines(2).empty());
}

TEST(ModalWindow, NonBlockingRunEndedByEndModal) {
    tolvane_testing::LibraryLog log;
    OtherWindow other;
    ASSERT_TRUE(other.frame->IsEnabled());
    DetachingWindow window;
    // Returns without anybody ending the run.
    window.ShowModal();
    EXPECT_TRUE(window.left);
    EXPECT_TRUE(window.IsShown());
    EXPECT_TRUE(window.IsModal());
    EXPECT_FALSE(other.frame->IsEnabled());
    Screenshot("modal_window_detached");

    // The loop no longer runs: the stop request must not trouble the
    // toolkit (its assertions would reach the log).
    window.EndModal(0);
    EXPECT_FALSE(window.IsModal());
    EXPECT_FALSE(window.IsShown());
    EXPECT_TRUE(other.frame->IsEnabled());
    EXPECT_TRUE(log.Lines(2).empty());
}

TEST(ModalWindow, DestroyingADetachedWindowEnablesTheOthers) {
    OtherWindow other;
    auto window = std::make_unique<DetachingWindow>();
    window->ShowModal();
    ASSERT_TRUE(window->IsModal());
    EXPECT_FALSE(other.frame->IsEnabled());
    window.reset();
    EXPECT_TRUE(other.frame->IsEnabled());
    Screenshot("modal_window_detached_destroyed");
}

TEST(ModalWindow, StartUpWindowEndsOnItsFirstIdleEvent) {
    OSXInitWindow window;
    EXPECT_EQ(0, window.ShowModal());
    EXPECT_FALSE(window.IsModal());
    EXPECT_FALSE(window.IsShown());
    Screenshot("modal_window_startup");
}

TEST(ModalWindow, ToolkitAssertionsGoToTheLibraryLog) {
    tolvane_testing::LibraryLog log;
    Window window;  // the first window routes the assertions
    wxFAIL_MSG("probe assertion");
    const auto errors = log.Lines(2);
    ASSERT_EQ(1u, errors.size());
    EXPECT_NE(std::wstring::npos, errors[0].find(L"probe assertion")) << errors[0];
    Screenshot("modal_window_assertion");
}
