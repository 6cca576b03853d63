/*
 * Prepares the shared display texts, feeds synthetic mouse and keyboard input to windows, and
 * reads results back from screenshots or from GTK itself. The toolkit must be running before the
 * texts and image handlers are set up, and the handlers must be there before a screenshot's pixels
 * are counted. While a modal window blocks the test, a timer-driven Script goes on working through
 * its steps; without one, PumpUntil dispatches events until a condition holds. Both are bounded by
 * time limits, with a process-wide alarm behind them.
 */
#include "GuiTestSupport.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/listctrl.h>
#include <wx/stattext.h>
#include <wx/uiaction.h>
#include <wx/utils.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <sys/stat.h>

#include "Tolvane/GlobalOpts.h"
#include "Tolvane/wxModalWindow.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/Requirements.h"

namespace gui_tests {

namespace {

using tolvane_testing::Needed;

const int kPollMs = 20;

// Runs during static initialisation, so before main. The converter is checked by full path because
// Screenshot starts it by that path.
const bool kNeeds = tolvane_testing::RequireBeforeTests({
    {Needed::Program, "xwd", "x11-apps"},
    {Needed::File, "/usr/bin/convert", "imagemagick"},
    {Needed::Program, "xdotool", "xdotool"},
});

}  // namespace

namespace {

// Builds the whole dictionary anew on each call, minus the keys in leftOut, and hands it to the
// process-wide translations. What one test loads therefore stays in force for the next.
void LoadTexts(const std::vector<std::string>& leftOut) {
    const std::pair<const char*, const char*> texts[] = {
        {"BtnCancel", "Cancel test"},
        {"BtnDetail", "Details test"},
        {"PinDialogCaption", "Enter [%s]"},
        {"PinDialogMsg", "Type the [%s] on the keypad:"},
        {"PinPadDialogMsg", "Enter the [%s] on the reader"},
        {"PinPadChangeDialogMsg", "Change the [%s] on the reader"},
        {"ChooseCertCaption", "Choose certificate test"},
        {"ChooseCertMsg", "Certificates:"},
        {"CertDetailCaption", "Certificate test"},
        {"CertSubject", "Subject:"},
        {"CertIssuer", "Issuer:"},
        {"CertSerialNumber", "Serial number:"},
        {"CertValidFrom", "Valid from:"},
        {"CertValidTo", "Valid to:"},
        {"CertKeyUsage", "Key usage:"},
        {"CertFingerprint", "SHA-256 fingerprint:"},
        {"CertDateFormat", "{mon} {_d} {HH}:{MM}:{SS} {yyyy} GMT"},
        {"CertMonthNames", "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec"},
        {"CertKeyUsageDigitalSignature", "Digital Signature"},
        {"CertKeyUsageNonRepudiation", "Non Repudiation"},
        {"CertKeyUsageKeyEncipherment", "Key Encipherment"},
        {"CertKeyUsageDataEncipherment", "Data Encipherment"},
        {"CertKeyUsageKeyAgreement", "Key Agreement"},
        {"CertKeyUsageCertificateSign", "Certificate Sign"},
        {"CertKeyUsageCrlSign", "CRL Sign"},
        {"CertKeyUsageEncipherOnly", "Encipher Only"},
        {"CertKeyUsageDecipherOnly", "Decipher Only"},
        {"CertCritical", "(critical)"},
        {"BtnYes", "Yes test"},
        {"BtnNo", "No test"},
        {"ChooseCardCaption", "Choose card test"},
        {"ChooseCardList", "Cards:"},
        {"ChooseCardReaderName", "Reader"},
        {"ChooseCardName", "Card"},
        {"ChooseCardProvider", "Provider"},
        {"SignConfirmMsgBoxCaption", "Signature test"},
        {"SignConfirmMsgBoxMsg", "Sign the document?"},
        {"DeleteContainerCaption", "Delete container test"},
        {"DeleteContainerMessage", "Delete [%s]?"},
        {"PrivKeyExportCaption", "Export key test"},
        {"PrivKeyExportMsg", "Export [%s]?"},
        {"SignConfirmCaption", "Confirm signature test"},
        {"SignConfirmMsg", "You are about to sign the following content:"},
        {"SignConfirmHash", "Hash [%s]"},
        {"SignConfirmCert", "Signing certificate:"},
        {"SignConfirmYesNo", "Do you want to sign?"},
    };
    // The JSON is put together by hand and nothing is escaped: a quote or backslash in a text
    // above would break it. One entry comes out as {"Key": "BtnNo", "Vals": [{"Lang": "en_US",
    // "Val": "No test"}]}.
    std::string json = R"({"Language": "en_US", "Keys": [)";
    bool first = true;
    for (const auto& [key, text] : texts) {
        if (std::find(leftOut.begin(), leftOut.end(), key) != leftOut.end())
            continue;
        json += std::string(first ? "" : ", ") + R"({"Key": ")" + key + R"(", "Vals": [{"Lang": "en_US", "Val": ")" +
                text + R"("}]})";
        // Cleared only once an entry is written, so leaving out the first key, BtnCancel, does not
        // put a comma at the start of the list.
        first = false;
    }
    json += "]}";
    auto& translations = TolvaneLib::Singleton<TolvaneLib::GlobalOpts>::GetInstance().m_translations;
    translations.LoadDict(json);
    translations.SetLanguage("en_US");
}

}  // namespace

void LoadTestTexts() {
    LoadTexts({});
}

namespace {

// How long the toolkit's start, or one test, may block the binary before it
// ends itself (the virtual X server ends with it). Per test, so that a
// binary of many windows on a busy machine is not taken for a hung one.
constexpr unsigned kWatchdogSeconds = 180;

// A new alarm replaces the pending one, so a test starts with the full 180 seconds whatever the
// one before it used. No handler is installed here, and SIGALRM by default ends the process.
class WatchdogPerTest : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { alarm(kWatchdogSeconds); }
};

}  // namespace

// The first alarm covers the toolkit's start, when no test event has come yet. The listener
// belongs to GoogleTest once appended and must not be deleted here.
void ArmWatchdog() {
    alarm(kWatchdogSeconds);
    ::testing::UnitTest::GetInstance()->listeners().Append(new WatchdogPerTest);
}

// Without the image handlers, wxImage could not load the PNG files that DarkPixels and LightPixels
// read.
void PrepareWindowTests() {
    wxInitAllImageHandlers();
    LoadTestTexts();
}

// Takes texts away for the lifetime of the object. Objects of this type do not nest: the inner
// one's end loads the full set while the outer one still lives.
TextsWithout::TextsWithout(std::vector<std::string> missingKeys) {
    LoadTexts(missingKeys);
}

TextsWithout::~TextsWithout() {
    LoadTexts({});
}

// Captures the whole screen, not one window, so whatever overlaps is in the picture. The same name
// overwrites the earlier file. The path is returned even when a tool failed; the failure is
// recorded and the test goes on.
std::string Screenshot(const std::string& name) {
    const std::string dir = TOLVANE_SCREENSHOT_DIR;
    // The result is ignored because the directory usually exists already. Only the last path
    // component is created.
    mkdir(dir.c_str(), 0755);
    const std::string path = dir + "/" + name + ".png";
    // What the toolkit has queued is drawn before the server is read.
    wxTheApp->ProcessPendingEvents();
    const auto xwd = tolvane_testing::Run({"xwd", "-root", "-silent"});
    EXPECT_EQ(0, xwd.exitCode) << xwd.err;
    // The dump goes from one tool's output to the other's input in memory, with no temporary file.
    const auto png = tolvane_testing::Run({"/usr/bin/convert", "xwd:-", "png:" + path}, xwd.out);
    EXPECT_EQ(0, png.exitCode) << png.err;
    return path;
}

// A pixel is dark when its three channels add up to less than 384: (200, 100, 80) gives 380 and
// counts, (128, 128, 128) gives 384 and does not. An unreadable file is a recorded failure and
// counts as 0.
int DarkPixels(const std::string& pngPath, const wxRect& rect) {
    wxImage image;
    if (!image.LoadFile(pngPath, wxBITMAP_TYPE_PNG)) {
        ADD_FAILURE() << "cannot read " << pngPath;
        return 0;
    }
    // Clipping keeps the pixel reads inside the image. A rectangle wholly outside becomes empty,
    // its bottom lies above its top, and the loops do not run.
    const wxRect area = rect.Intersect(wxRect(0, 0, image.GetWidth(), image.GetHeight()));
    int dark = 0;
    for (int y = area.GetTop(); y <= area.GetBottom(); ++y) {
        for (int x = area.GetLeft(); x <= area.GetRight(); ++x) {
            if (image.GetRed(x, y) + image.GetGreen(x, y) + image.GetBlue(x, y) < 3 * 128)
                ++dark;
        }
    }
    return dark;
}

// The exact complement of DarkPixels: for the same file and rectangle the two counts add up to the
// clipped area.
int LightPixels(const std::string& pngPath, const wxRect& rect) {
    wxImage image;
    if (!image.LoadFile(pngPath, wxBITMAP_TYPE_PNG)) {
        ADD_FAILURE() << "cannot read " << pngPath;
        return 0;
    }
    const wxRect area = rect.Intersect(wxRect(0, 0, image.GetWidth(), image.GetHeight()));
    int light = 0;
    for (int y = area.GetTop(); y <= area.GetBottom(); ++y) {
        for (int x = area.GetLeft(); x <= area.GetRight(); ++x) {
            if (image.GetRed(x, y) + image.GetGreen(x, y) + image.GetBlue(x, y) >= 3 * 128)
                ++light;
        }
    }
    return light;
}

// Modifiers held down are released for the stroke, so they do not alter it. The string is passed
// as one argument, so it names one key or one chord, such as ctrl+a.
void XdotoolKey(const std::string& keys) {
    const auto run = tolvane_testing::Run({"xdotool", "key", "--clearmodifiers", keys});
    EXPECT_EQ(0, run.exitCode) << keys << ": " << run.err;
}

std::string ShownButtonText(wxButton* button) {
    // GTK's own view of the button; its development files are not needed
    // for two calls.
    using GetLabel = const char* (*)(void*);
    using GetUseStock = int (*)(void*);
    // The search covers libraries already loaded into the process, which include GTK through the
    // toolkit. A symbol not found comes back null and is reported below.
    auto getLabel = reinterpret_cast<GetLabel>(dlsym(RTLD_DEFAULT, "gtk_button_get_label"));
    auto getUseStock = reinterpret_cast<GetUseStock>(dlsym(RTLD_DEFAULT, "gtk_button_get_use_stock"));
    if (!button || !getLabel || !getUseStock) {
        ADD_FAILURE() << "no button or no GTK";
        return std::string();
    }
    const char* label = getLabel(button->GetHandle());
    const std::string text = label ? label : "";
    // For a stock button GTK's label is the stock id, so the prefix tells "stock:gtk-cancel" from
    // a button whose own text is the same.
    return getUseStock(button->GetHandle()) ? "stock:" + text : text;
}

// True when no line is wrapped and nothing lies below the visible part. Both are needed: a wrapped
// text may still fit the height, and unwrapped lines may run past it.
bool ShowsAllLines(wxWindow* multiLineField) {
    // GTK's own view of the field; its development files are not needed for
    // these calls. A GtkTextIter is a structure of the caller's, larger
    // than it needs to be here.
    using Call = void* (*)(void*);
    using Value = double (*)(void*);
    using Count = int (*)(void*);
    using StartIter = void (*)(void*, void*);
    using Forward = int (*)(void*, void*);
    auto adjustment = reinterpret_cast<Call>(dlsym(RTLD_DEFAULT, "gtk_scrolled_window_get_vadjustment"));
    auto upper = reinterpret_cast<Value>(dlsym(RTLD_DEFAULT, "gtk_adjustment_get_upper"));
    auto page = reinterpret_cast<Value>(dlsym(RTLD_DEFAULT, "gtk_adjustment_get_page_size"));
    auto child = reinterpret_cast<Call>(dlsym(RTLD_DEFAULT, "gtk_bin_get_child"));
    auto buffer = reinterpret_cast<Call>(dlsym(RTLD_DEFAULT, "gtk_text_view_get_buffer"));
    auto lines = reinterpret_cast<Count>(dlsym(RTLD_DEFAULT, "gtk_text_buffer_get_line_count"));
    auto start = reinterpret_cast<StartIter>(dlsym(RTLD_DEFAULT, "gtk_text_buffer_get_start_iter"));
    auto forward = reinterpret_cast<Forward>(dlsym(RTLD_DEFAULT, "gtk_text_view_forward_display_line"));
    if (!multiLineField || !adjustment || !upper || !page || !child || !buffer || !lines || !start || !forward) {
        ADD_FAILURE() << "no field or no GTK";
        return false;
    }
    // A multi-line field's widget is the scrolled window around GTK's text
    // view.
    void* scrolled = multiLineField->GetHandle();
    void* vertical = adjustment(scrolled);
    void* view = child(scrolled);
    if (!vertical || !view) {
        ADD_FAILURE() << "the field has no scrolled text view";
        return false;
    }
    alignas(16) unsigned char iter[256] = {};
    start(buffer(view), iter);
    // The iterator starts on the first display line, hence 1. With two buffer lines of which the
    // second wraps once, two moves succeed, the count is 3, and 3 against 2 means wrapped.
    int shownLines = 1;
    while (forward(view, iter))
        ++shownLines;
    const bool noneWrapped = shownLines == lines(buffer(view));
    // The adjustment's upper end is the content's full height. The half pixel allows for
    // fractions: 120 against a page of 120 passes, 136 does not.
    const bool noneBelow = upper(vertical) <= page(vertical) + 0.5;
    return noneWrapped && noneBelow;
}

// The addresses are compared as void pointers because the public header only declares the main
// window's class. The result is null for a list without a header.
wxWindow* ListHeader(wxListCtrl* list) {
    // The list's two children: the rows' window and the header's.
    for (wxWindow* child : list->GetChildren())
        if (static_cast<const void*>(child) != static_cast<const void*>(list->m_mainWin))
            return child;
    return nullptr;
}

// The null check matters: given no root, FindWindowByName would search all windows of the
// application instead of finding nothing.
wxWindow* Child(wxWindow* root, const wxString& name) {
    return root ? wxWindow::FindWindowByName(name, root) : nullptr;
}

// Walks the tree depth first, a parent before its children, and appends to out without clearing
// it. The root must not be null.
void Buttons(wxWindow* root, std::vector<wxButton*>& out) {
    for (wxWindow* child : root->GetChildren()) {
        if (auto* button = dynamic_cast<wxButton*>(child))
            out.push_back(button);
        Buttons(child, out);
    }
}

// Considers only buttons that still have the toolkit's default name, so a button given a name of
// its own is passed over even if its label matches. The first match in tree order wins.
wxButton* Key(wxWindow* dialog, const wxString& label) {
    std::vector<wxButton*> buttons;
    Buttons(dialog, buttons);
    for (wxButton* button : buttons) {
        if (button->GetName() == "button" && button->GetLabel() == label)
            return button;
    }
    return nullptr;
}

// Runs through the whole list, so with several matches the last one is returned. Windows already
// handed to Destroy are skipped, since they can stay listed until they are deleted.
wxTopLevelWindow* FindShownWithChild(const wxString& childName) {
    wxTopLevelWindow* found = nullptr;
    for (wxWindow* window : wxTopLevelWindows) {
        auto* top = dynamic_cast<wxTopLevelWindow*>(window);
        if (top && top->IsShown() && !top->IsBeingDeleted() && Child(top, childName))
            found = top;
    }
    return found;
}

// The input goes through the display server to whatever window lies at that point. The application
// sees it only once its events are dispatched.
void ClickAt(const wxPoint& screenPoint) {
    wxUIActionSimulator simulator;
    simulator.MouseMove(screenPoint);
    simulator.MouseClick();
}

// Aims at the middle: position (100, 50) and size 80 by 30 give (140, 65). On null the assertion
// leaves only this function, and the caller carries on.
void Click(wxWindow* window) {
    ASSERT_NE(nullptr, window);
    ClickAt(window->GetScreenRect().GetPosition() + window->GetSize() / 2);
}

void DoubleClickAt(const wxPoint& screenPoint) {
    wxUIActionSimulator simulator;
    simulator.MouseMove(screenPoint);
    simulator.MouseDblClick();
}

void DoubleClick(wxWindow* window) {
    ASSERT_NE(nullptr, window);
    DoubleClickAt(window->GetScreenRect().GetPosition() + window->GetSize() / 2);
}

// The text goes to whatever has the keyboard focus, so the field must be focused first.
void Type(const wxString& text) {
    wxUIActionSimulator simulator;
    simulator.Text(text.utf8_str());
}

void PressKey(int keyCode) {
    wxUIActionSimulator simulator;
    simulator.Char(keyCode);
}

OtherWindow::OtherWindow() : frame(new wxFrame(nullptr, wxID_ANY, "host window", wxPoint(20, 20), wxSize(240, 80))) {
    new wxStaticText(frame, wxID_ANY, "host window", wxPoint(20, 20));
    frame->Show();
}

// Destroy defers the deletion of a top-level window to idle time, so events still queued for it do
// not meet a deleted object. The frame must not have been destroyed elsewhere before.
OtherWindow::~OtherWindow() {
    frame->Destroy();
}

wxPoint RowCentre(wxListCtrl* list, long row) {
    wxRect rect;
    EXPECT_TRUE(list->GetItemRect(row, rect));
    return list->ClientToScreen(rect.GetPosition() + rect.GetSize() / 2);
}

void EndAllModal(int code) {
    for (wxWindow* window : wxTopLevelWindows) {
        if (auto* modal = dynamic_cast<TolvaneLib::wxModalWindow*>(window); modal && modal->IsModal())
            modal->EndModal(code);
    }
}

// Nothing runs until Begin. The limit applies to each step, not to the script as a whole.
Script::Script(std::vector<Step> steps, int limitMs) : m_steps(std::move(steps)), m_limitMs(limitMs) {}

Script::~Script() {
    Stop();
}

void Script::Begin() {
    m_next = 0;
    m_stepStart = wxGetLocalTimeMillis();
    Start(kPollMs);
}

// The start time is taken at the first poll and shared by all copies of the step, so one Wait
// measures one span only. Its length must stay below the script's step limit, or the script gives
// up first.
Script::Step Script::Wait(int ms) {
    auto start = std::make_shared<wxLongLong>(0);
    return [start, ms] {
        if (*start == 0)
            *start = wxGetLocalTimeMillis();
        return wxGetLocalTimeMillis() - *start >= ms;
    };
}

void Script::Notify() {
    // A step may run a nested window of its own; the timer must not enter
    // the script again meanwhile.
    Stop();
    if (Finished())
        return;
    // A step that returns false is called again after 20 ms, so it should act only when it can
    // also return true. The limit is checked only after a step returns; one that blocks is not cut
    // short.
    if (m_steps[m_next]()) {
        ++m_next;
        m_stepStart = wxGetLocalTimeMillis();
    } else if (wxGetLocalTimeMillis() - m_stepStart > m_limitMs) {
        ADD_FAILURE() << "script step " << m_next << " not done within " << m_limitMs << " ms";
        // Moving to the end drops the remaining steps. Ending the modal windows then lets the
        // blocked test return instead of hanging until the watchdog.
        m_next = m_steps.size();
        EndAllModal(-99);
        return;
    }
    if (!Finished())
        Start(kPollMs);
}

// An already true condition returns at once, with no event dispatched. The condition is asked once
// more at the end, so it must bear being called again after it held.
bool PumpUntil(const std::function<bool()>& done, int limitMs) {
    wxGUIEventLoop loop;
    wxEventLoopActivator active(&loop);
    const wxLongLong start = wxGetLocalTimeMillis();
    while (!done() && wxGetLocalTimeMillis() - start < limitMs) {
        while (loop.Pending())
            loop.Dispatch();
        // Run is not called on this loop, so idle work has to be asked for by hand; windows passed
        // to Destroy are deleted in idle time.
        wxTheApp->ProcessIdle();
        wxMilliSleep(10);
    }
    return done();
}

// Compares addresses without touching the window, so it may be asked about one that is already
// deleted.
bool IsTopLevel(wxWindow* window) {
    for (wxWindow* top : wxTopLevelWindows)
        if (top == window)
            return true;
    return false;
}

}  // namespace gui_tests
