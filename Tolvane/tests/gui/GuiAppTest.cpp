// The GUI application object started as the library starts it inside a host
// (Tolvane_GUI::InitializeGUI from main, no PIN-dialog framework): the login
// and PIN-pad roads of a PKCS#11 provider over SoftHSM2 behind the test
// module, with the library's own windows pressed through the X server; the
// dialog flag bits; the sign confirmation window. The PIN-dialog framework
// (the stand-ins of testing/) and a start without display are fixed at
// start-up, so they run in child processes of this binary (the probe).
#include <gtest/gtest.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/evtloop.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Caught.h"
#include "GuiTestSupport.h"
#include "JsonSupport.h"
#include "ProviderSupport.h"
#include "QELCertMgrc/Exceptions.h"
#include "Tolvane/CardIdentifier.h"
#include "Tolvane/DialogHooks.h"
#include "Tolvane/GlobalOpts.h"
#include "Tolvane/OpenSSL_Utils.h"
#include "Tolvane/Pkcs11Pin.h"
#include "Tolvane/Pkcs11PinDialog.h"
#include "Tolvane/SignConfirm.h"
#include "Tolvane/TolvaneException.h"
#include "Tolvane/ProviderManager.h"
#include "Tolvane/Tolvane.h"
#include "Tolvane/Tolvane_GUI.h"
#include "tolvane_testing/tokens/FakePinDialogFramework.h"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/common/Requirements.h"
#include "tolvane_testing/tokens/SoftHsmToken.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/tokens/TestPkcs11Module.h"

namespace {

using gui_tests::Click;
using gui_tests::FindShown;
using gui_tests::IsTopLevel;
using gui_tests::Key;
using gui_tests::PumpUntil;
using gui_tests::Screenshot;
using gui_tests::Script;
using provider_tests::ScriptedProvider;
using provider_tests::TokenProvider;
using tolvane_testing::FakePinDialogFramework;
using TolvaneLib::CardIdentifier;
using TolvaneLib::CardList;
using TolvaneLib::GlobalOpts;
using TolvaneLib::GuiWrapper;
using TolvaneLib::Pkcs11PinDialog;
using TolvaneLib::Pkcs11PinPadDialog;
using TolvaneLib::Tolvane_GUI;
namespace DialogType = QELCertMgrc::DialogType;
namespace PinType = QELCertMgrc::PinType;

const bool kNeeds = tolvane_testing::RequireBeforeTests([] {
    std::vector<tolvane_testing::Needed> needs = tolvane_testing::SoftHsmNeeds();
    needs.push_back({tolvane_testing::Needed::Program, "iconv", "libc-bin"});
    return needs;
}());

// A child run of this binary runs the probe named here instead of the tests.
const char kProbe[] = "TOLVANE_GUI_APP_PROBE";
// The probe's framework file and the stand-in's settings.
const char kProbeFramework[] = "TOLVANE_GUI_APP_PROBE_FRAMEWORK";
const char kProbeSettings[] = "TOLVANE_GUI_APP_PROBE_SETTINGS";
// The JSON request that the "json" probe sends.
const char kProbeRequest[] = "TOLVANE_GUI_APP_PROBE_REQUEST";
// A path where nothing is installed: a machine without the framework.
const char kNoFramework[] = "/nonexistent/tolvane-tests/libREZURORedazu.so";

int& GuiOpts() {
    return TolvaneLib::Singleton<GlobalOpts>::GetInstance().m_guiOpts;
}

// The dialog flag bits for the object's life; 0 afterwards.
class ScopedGuiOpts {
public:
    explicit ScopedGuiOpts(int flags) { GuiOpts() = flags; }
    ~ScopedGuiOpts() { GuiOpts() = 0; }
};

// An environment variable set (or, with no value, removed) for the object's
// life.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : m_name(name) {
        if (const char* old = std::getenv(name))
            m_old = std::make_unique<std::string>(old);
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedVariable() {
        if (m_old)
            setenv(m_name, m_old->c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    const char* m_name;
    std::unique_ptr<std::string> m_old;
};

// Text as hexadecimal UTF-32LE bytes, the form the probe reports PINs in.
std::string Utf32Hex(const std::wstring& text) {
    static_assert(sizeof(wchar_t) == 4, "wide characters are UTF-32");
    return tolvane_testing::HexUpper(std::string(reinterpret_cast<const char*>(text.data()), text.size() * 4));
}

// The probe's report: "key=value" lines on standard output, a key may
// repeat.
using Report = std::multimap<std::string, std::string>;

void Tell(const std::string& key, const std::string& value) {
    std::cout << "probe:" << key << "=" << value << std::endl;
}

std::string One(const Report& report, const std::string& key) {
    auto found = report.equal_range(key);
    EXPECT_EQ(1, std::distance(found.first, found.second)) << key;
    return found.first == found.second ? std::string() : found.first->second;
}

std::vector<std::string> All(const Report& report, const std::string& key) {
    std::vector<std::string> values;
    for (auto [it, end] = report.equal_range(key); it != end; ++it)
        values.push_back(it->second);
    return values;
}

// Runs the probe in a child run of this binary (same display unless
// `display` is false) and collects its report.
Report RunProbe(const std::string& probe, const std::string& framework, const std::string& settings,
                bool display = true) {
    char self[4096] = {};
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    EXPECT_GT(length, 0);
    const ScopedVariable probeName(kProbe, probe.c_str());
    const ScopedVariable probeFramework(kProbeFramework, framework.c_str());
    const ScopedVariable probeSettings(kProbeSettings, settings.c_str());
    const ScopedVariable noDisplay("DISPLAY", display ? std::getenv("DISPLAY") : nullptr);
    // The child's test report would replace this binary's.
    const ScopedVariable noReport("GTEST_OUTPUT", nullptr);
    const auto run = tolvane_testing::Run(
        {self, "--gtest_also_run_disabled_tests", "--gtest_filter=Probe.DISABLED_Run", "--gtest_brief=1"});
    EXPECT_EQ(0, run.exitCode) << run.out << run.err;
    Report report;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, 6, "probe:") != 0)
            continue;
        const size_t equals = line.find('=');
        report.emplace(line.substr(6, equals - 6), line.substr(equals + 1));
    }
    return report;
}

// ---- The probe (runs only in a child) ----

// The framework's stand-in (or an empty place) as the probe's environment
// says, then the toolkit through the library: the PIN service, the PIN-pad
// notice and the stand-in's call record.
void ProbeFramework() {
    FakePinDialogFramework fake(std::getenv(kProbeFramework));
    const char* settings = std::getenv(kProbeSettings);
    if (settings && *settings)
        fake.Configure(settings);
    Tolvane_GUI::InitializeGUI();
    gui_tests::PrepareWindowTests();
    Tolvane_GUI* gui = GuiWrapper();
    ASSERT_NE(nullptr, gui);
    Tell("cardloft", gui->IsCardloftPinDialogs() ? "1" : "0");

    // Without the framework's PIN dialog the library's own window answers:
    // the probe types "5" and OK.
    Script typeFive({[] { return FindShown<Pkcs11PinDialog>() != nullptr; }, Script::Wait(100),
                     [] { return Click(Key(FindShown<Pkcs11PinDialog>(), "5")), true; },
                     [] { return Click(FindShown<Pkcs11PinDialog>()->FindWindow(wxID_OK)), true; }});
    typeFive.Begin();
    TolvaneLib::Pkcs11Pin pin;
    Tell("show", pin.Show(DialogType::Login, PinType::UserPIN) ? "1" : "0");
    Tell("pin", Utf32Hex(pin.GetPIN()));
    Tell("own-pin-window", typeFive.Finished() ? "1" : "0");
    typeFive.Stop();

    TolvaneLib::Pkcs11PinPad pinPad;
    pinPad.Show(DialogType::InitCard, PinType::SOPIN);
    Pkcs11PinPadDialog* notice = FindShown<Pkcs11PinPadDialog>();
    Tell("own-notice", notice ? "1" : "0");
    if (notice)
        Tell("own-notice-title", notice->GetTitle().utf8_string());
    pinPad.Hide();
    Tell("own-notice-after-hide", FindShown<Pkcs11PinPadDialog>() ? "1" : "0");
    for (const std::string& call : fake.Calls())
        Tell("call", call);
}

// No display: the start fails once with 223, later starts return at once,
// and every service answers as the user's cancel.
void ProbeNoDisplay() {
    gui_tests::LoadTestTexts();
    try {
        Tolvane_GUI::InitializeGUI();
        Tell("first", "no exception");
    } catch (const TolvaneLib::TolvaneException& e) {
        Tell("first", std::to_string(e.GetErrorNumber()) + " " +
                          TolvaneLib::Utils::WideChar2String(e.GetErrorMessage().c_str(), false));
    }
    try {
        Tolvane_GUI::InitializeGUI();
        Tell("second", "returned");
    } catch (const TolvaneLib::TolvaneException& e) {
        Tell("second", std::to_string(e.GetErrorNumber()));
    }
    Tolvane_GUI* gui = GuiWrapper();
    Tell("object", gui ? "1" : "0");
    if (!gui)
        return;
    Tell("initialized", gui->IsInitialize() ? "1" : "0");
    TolvaneLib::Pkcs11Pin pin;
    Tell("pin-show", pin.Show(DialogType::Login, PinType::UserPIN) ? "1" : "0");
    ScriptedProvider provider;
    provider.cards = [](const qelstd::QELBasicString<wchar_t>&) {
        CardList cards;
        cards.Add(std::make_unique<CardIdentifier>(L"p", L"first", L"r1"));
        cards.Add(std::make_unique<CardIdentifier>(L"p", L"second", L"r2"));
        return cards;
    };
    try {
        provider.GetCard(L"");
        Tell("card", "chosen");
    } catch (const TolvaneLib::TolvaneException& e) {
        Tell("card", std::to_string(e.GetErrorNumber()));
    }
    GuiOpts() = GlobalOpts::SignDlg;
    Tell("sign", gui->CreateSignConfirmMsgBox() ? "1" : "0");
    GuiOpts() = 0;
    Tell("delete", gui->DeleteContainerMsgBox(L"\\\\.\\reader\\container") ? "1" : "0");
}

// One JSON request through Tolvane_ProcessJSON with the stand-in framework
// answering the login and the dialog flag bits of "Initialize" (the
// request's provider takes the first card): the first message box of the
// library is answered with Cancel. Reports the result, the last error, the
// box's caption and the stand-in's calls.
void ProbeJson() {
    FakePinDialogFramework fake(std::getenv(kProbeFramework));
    fake.Configure(std::getenv(kProbeSettings));
    const auto call = [](const char* request) {
        char* response = nullptr;
        const long result = Tolvane_ProcessJSON(request, &response);
        Tolvane_Free(response);
        char* error = nullptr;
        Tolvane_GetError(&error);
        const std::string text = error ? error : "";
        Tolvane_Free(error);
        return std::make_pair(result, text);
    };
    // What "Initialize" with these flag bits starts, without its default
    // log file.
    GuiOpts() = GlobalOpts::SignDlg | GlobalOpts::NoCardSelectDlg;
    Tolvane_GUI::InitializeGUI();
    gui_tests::PrepareWindowTests();
    Tell("key-methods", std::to_string(TolvaneLib::openssl_register_pkey_meths()));
    // The timer of the script works once the toolkit runs.
    std::string caption = "none";
    Script cancel({[&caption] {
                       wxGenericMessageDialog* box = FindShown<wxGenericMessageDialog>();
                       if (!box)
                           return false;
                       caption = box->GetTitle().utf8_string();
                       return true;
                   },
                   Script::Wait(200),
                   [] {
                       Screenshot("gui_app_json_sign_confirmation");
                       Click(FindShown<wxGenericMessageDialog>()->FindWindow(wxID_CANCEL));
                       return true;
                   }});
    cancel.Begin();
    const auto [result, error] = call(std::getenv(kProbeRequest));
    Tell("result", std::to_string(result));
    Tell("error", error);
    Tell("box", caption);
    for (const std::string& line : fake.Calls())
        Tell("call", line);
}

TEST(Probe, DISABLED_Run) {
    const std::string probe = std::getenv(kProbe) ? std::getenv(kProbe) : "";
    if (probe == "framework")
        ProbeFramework();
    else if (probe == "json")
        ProbeJson();
    else if (probe == "no-display")
        ProbeNoDisplay();
    else
        FAIL() << "unknown probe " << probe;
}

// ---- The tests ----

TEST(GuiApp, StartsOnceAndStaysTheToolkitsApplication) {
    Tolvane_GUI* gui = GuiWrapper();
    ASSERT_NE(nullptr, gui);
    EXPECT_EQ(gui, wxApp::GetInstance());
    EXPECT_TRUE(gui->IsInitialize());
    EXPECT_FALSE(gui->IsCardloftPinDialogs());
    EXPECT_NO_THROW(Tolvane_GUI::InitializeGUI());
    EXPECT_EQ(gui, GuiWrapper());
    EXPECT_TRUE(gui->IsInitialize());
}

TEST(GuiApp, WithoutDisplayTheStartFailsOnceAndEveryServiceCancels) {
    const Report report = RunProbe("no-display", kNoFramework, "", false);
    EXPECT_EQ("223 Can not initialize wxWidgets library!", One(report, "first"));
    EXPECT_EQ("returned", One(report, "second"));
    EXPECT_EQ("1", One(report, "object"));
    EXPECT_EQ("0", One(report, "initialized"));
    EXPECT_EQ("0", One(report, "pin-show"));
    EXPECT_EQ("224", One(report, "card"));
    EXPECT_EQ("0", One(report, "sign"));
    EXPECT_EQ("0", One(report, "delete"));
}

// The framework's entry points as the library finds them; the PIN bytes
// converted from UTF-8 are checked against iconv.
TEST(GuiApp, PinDialogFramework) {
    // "1ě2š" in UTF-8, followed by a "3" that is not part of the PIN: the
    // framework's bytes need not be terminated.
    const std::string czech = "\x31\xc4\x9b\x32\xc5\xa1";
    const auto iconv = tolvane_testing::Run({"iconv", "-f", "UTF-8", "-t", "UTF-32LE"}, czech);
    ASSERT_EQ(0, iconv.exitCode) << iconv.err;
    const std::string czechUtf32 = tolvane_testing::HexUpper(iconv.out);
    const std::string fivePin = Utf32Hex(L"5");
    const std::string pin1234 = Utf32Hex(L"1234");

    const struct {
        const char* name;
        std::string framework;
        std::string settings;
        const char* cardloft;
        const char* show;
        std::string pin;
        const char* ownPinWindow;
        const char* ownNotice;
        std::vector<std::string> calls;
    } cases[] = {
        {"both entry points",
         FakePinDialogFramework::Path(),
         "pin 1234",
         "1",
         "1",
         pin1234,
         "0",
         "0",
         {"PINDialogP kind=1 pin=1", "PINPadDialogP kind=4 pin=2 action=1", "PINPadDialogP kind=4 pin=2 action=2"}},
        {"only PINDialogP",
         FakePinDialogFramework::PinOnlyPath(),
         "pin 1234",
         "0",
         "1",
         pin1234,
         "0",
         "1",
         {"PINDialogP kind=1 pin=1"}},
        {"no framework", kNoFramework, "", "0", "1", fivePin, "1", "1", {}},
        {"cancelled in the framework",
         FakePinDialogFramework::Path(),
         "pin 1234\nresult 1",
         "1",
         "0",
         "",
         "0",
         "0",
         {"PINDialogP kind=1 pin=1", "PINPadDialogP kind=4 pin=2 action=1", "PINPadDialogP kind=4 pin=2 action=2"}},
        {"UTF-8 PIN without terminator",
         FakePinDialogFramework::PinOnlyPath(),
         "pin-hex " + tolvane_testing::HexUpper(czech + "3") + "\nlength 6",
         "0",
         "1",
         czechUtf32,
         "0",
         "1",
         {"PINDialogP kind=1 pin=1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Report report = RunProbe("framework", c.framework, c.settings);
        EXPECT_EQ(c.cardloft, One(report, "cardloft"));
        EXPECT_EQ(c.show, One(report, "show"));
        EXPECT_EQ(c.pin, One(report, "pin"));
        EXPECT_EQ(c.ownPinWindow, One(report, "own-pin-window"));
        EXPECT_EQ(c.ownNotice, One(report, "own-notice"));
        if (std::string(c.ownNotice) == "1") {
            EXPECT_EQ("Enter [PUK]", One(report, "own-notice-title"));
        }
        EXPECT_EQ("0", One(report, "own-notice-after-hide"));
        EXPECT_EQ(c.calls, All(report, "call"));
    }
}

class LoginRoad : public ::testing::Test, protected TokenProvider {
protected:
    void SetUp() override {
        Start();
        control->Configure("record-pins");
    }
    void TearDown() override {
        control->SetLoginHook(nullptr);
        Stop();
    }

    // The provider bound to the token.
    TolvaneLib::ProviderPkcs11& Bound() {
        TolvaneLib::ProviderPkcs11& p = Load();
        card = OurCard();
        p.UseCard(card.get());
        return p;
    }

    std::unique_ptr<CardIdentifier> card;
};

// The provider's login shows the library's PIN dialog; the digits pressed
// on its keypad are what C_Login receives, and the handler has forgotten
// them once the login is over.
TEST_F(LoginRoad, PinDialogDigitsReachTheToken) {
    TolvaneLib::ProviderPkcs11& p = Bound();
    QELCertMgrc::Card& current = p.GetCurrentCard();
    Pkcs11PinDialog* dialog = nullptr;
    std::vector<Script::Step> steps = {[&] { return (dialog = FindShown<Pkcs11PinDialog>()) != nullptr; },
                                       Script::Wait(100)};
    for (const char* digit : {"1", "2", "3", "4"})
        steps.push_back([&, digit] { return Click(Key(dialog, digit)), true; });
    // The field shows one mask character per digit.
    steps.push_back([&] {
        auto* field = dynamic_cast<wxTextCtrl*>(gui_tests::Child(dialog, "text"));
        return field && field->GetValue() == "****";
    });
    steps.push_back([&] {
        Screenshot("gui_app_login_pin_dialog");
        Click(dialog->FindWindow(wxID_OK));
        return true;
    });
    Script script(steps);
    script.Begin();
    current.Login(QELCertMgrc::UserType::User);
    EXPECT_TRUE(script.Finished());
    EXPECT_EQ((std::vector<std::string>{"C_Login user=1 pin=4 value=1234"}), control->Calls("C_Login"));
    ASSERT_NE(nullptr, current.m_pinDialog);
    EXPECT_TRUE(current.m_pinDialog->GetPIN().empty());
    current.Logout();
}

TEST_F(LoginRoad, CancelIsTheLayersUserCancel) {
    TolvaneLib::ProviderPkcs11& p = Bound();
    Script script({[] { return FindShown<Pkcs11PinDialog>() != nullptr; }, Script::Wait(100),
                   [] {
                       Pkcs11PinDialog* dialog = FindShown<Pkcs11PinDialog>();
                       Click(Key(dialog, "7"));
                       Click(dialog->FindWindow(wxID_CANCEL));
                       return true;
                   }});
    script.Begin();
    EXPECT_THROW(p.GetCurrentCard().Login(QELCertMgrc::UserType::User), QELCertMgrc::Exceptions::UserCancelled);
    EXPECT_TRUE(script.Finished());
    EXPECT_TRUE(control->Calls("C_Login").empty());
    EXPECT_TRUE(p.GetCurrentCard().m_pinDialog->GetPIN().empty());
}

TEST_F(LoginRoad, PinChangeShowsNothing) {
    TolvaneLib::Pkcs11Pin pin;
    const size_t windows = wxTopLevelWindows.size();
    EXPECT_FALSE(pin.Show(DialogType::ChangePIN, PinType::UserPIN));
    EXPECT_EQ(windows, wxTopLevelWindows.size());
    EXPECT_TRUE(pin.GetPIN().empty());
    EXPECT_TRUE(pin.GetPIN2().empty());
}

// A PIN-pad token: the notice is on screen while C_Login runs (looked at
// from inside the module) and gone afterwards; disarmed, there is none.
TEST_F(LoginRoad, PinPadNoticeWhileTheKeypadCollects) {
    control->Configure("pinpad 1234");
    TolvaneLib::ProviderPkcs11& p = Bound();
    std::vector<std::string> seen;
    control->SetLoginHook([&] {
        Pkcs11PinPadDialog* notice = FindShown<Pkcs11PinPadDialog>();
        seen.push_back(notice ? notice->GetTitle().utf8_string() : "none");
        if (notice && seen.size() == 1) {
            const std::string png = Screenshot("gui_app_pinpad_notice_during_login");
            EXPECT_GT(gui_tests::DarkPixels(png, notice->GetScreenRect()), 20);
        }
    });
    p.GetCurrentCard().Login(QELCertMgrc::UserType::User);
    EXPECT_EQ(nullptr, FindShown<Pkcs11PinPadDialog>());
    p.GetCurrentCard().Logout();
    {
        auto disarmed = p.SetPinPadDlgArm(false);
        p.GetCurrentCard().Login(QELCertMgrc::UserType::User);
        p.GetCurrentCard().Logout();
    }
    EXPECT_EQ((std::vector<std::string>{"Enter [PIN]", "none"}), seen);
    EXPECT_EQ((std::vector<std::string>{"C_Login user=1 pin=null", "C_Login user=1 pin=null"}),
              control->Calls("C_Login"));
}

// Show(3, 2) names the PUK; Hide closes that notice.
TEST(PinPadHandler, HideClosesTheNoticeOfTheArmedShow) {
    TolvaneLib::Pkcs11PinPad pinPad;
    pinPad.Show(DialogType::InitCard, PinType::SOPIN);
    Pkcs11PinPadDialog* notice = FindShown<Pkcs11PinPadDialog>();
    ASSERT_NE(nullptr, notice);
    EXPECT_EQ("Enter [PUK]", notice->GetTitle());
    Screenshot("gui_app_pinpad_notice_puk");
    pinPad.Hide();
    EXPECT_EQ(nullptr, FindShown<Pkcs11PinPadDialog>());
    // A second Show without Hide replaces the notice: one is held.
    pinPad.Show(DialogType::Login, PinType::UserPIN);
    pinPad.Show(DialogType::Login, PinType::UserPIN);
    int shown = 0;
    for (wxWindow* window : wxTopLevelWindows)
        if (dynamic_cast<Pkcs11PinPadDialog*>(window) && window->IsShown())
            ++shown;
    EXPECT_EQ(1, shown);
    pinPad.Hide();
    EXPECT_EQ(nullptr, FindShown<Pkcs11PinPadDialog>());
}

// ---- Flag bits ----

// The shown message box of the library, or null.
wxGenericMessageDialog* ShownBox() {
    return FindShown<wxGenericMessageDialog>();
}

// A script that presses `button` in the message box when one appears and
// notes what it showed.
struct BoxAnswer {
    explicit BoxAnswer(int button, const std::string& screenshot = std::string())
        : script({[this] {
                      wxGenericMessageDialog* box = ShownBox();
                      if (!box)
                          return false;
                      shown = true;
                      message = box->GetMessage().utf8_string();
                      caption = box->GetTitle().utf8_string();
                      for (int id : {wxID_OK, wxID_CANCEL, wxID_YES, wxID_NO})
                          if (box->FindWindow(id))
                              buttons.push_back(id);
                      return true;
                  },
                  // Drawn before it is looked at.
                  Script::Wait(200),
                  [button, screenshot] {
                      if (!screenshot.empty())
                          Screenshot(screenshot);
                      Click(ShownBox()->FindWindow(button));
                      return true;
                  }}) {
        script.Begin();
    }
    Script script;
    bool shown = false;
    std::string message;
    std::string caption;
    std::vector<int> buttons;
};

TEST(FlagBits, MessageBoxes) {
    Tolvane_GUI* gui = GuiWrapper();
    ASSERT_NE(nullptr, gui);
    const std::vector<int> okCancel = {wxID_OK, wxID_CANCEL};
    const std::vector<int> yesNo = {wxID_YES, wxID_NO};
    const qelstd::QELBasicString<wchar_t> fullName = L"\\\\.\\Reader 1\\container-7";
    const struct {
        const char* name;
        int flags;
        std::function<bool()> ask;
        int press;
        bool shown;
        bool result;
        std::string message;
        std::string caption;
        std::vector<int> buttons;
    } cases[] = {
        {"sign, bit 0 clear", 0, [&] { return gui->CreateSignConfirmMsgBox(); }, wxID_CANCEL, false, true, "", "", {}},
        {"sign, bit 0 set, OK", GlobalOpts::SignDlg, [&] { return gui->CreateSignConfirmMsgBox(); }, wxID_OK, true,
         true, "Sign the document?", "Signature test", okCancel},
        {"sign, bit 0 set, Cancel", GlobalOpts::SignDlg, [&] { return gui->CreateSignConfirmMsgBox(); }, wxID_CANCEL,
         true, false, "Sign the document?", "Signature test", okCancel},
        // What CMS signing asks, through the hook the application object installed.
        {"sign through the hook, Cancel", GlobalOpts::SignDlg, [] { return TolvaneLib::SignConfirmDialog(); },
         wxID_CANCEL, true, false, "Sign the document?", "Signature test", okCancel},
        {"delete, bit 1 set",
         GlobalOpts::NoDelContMsgBox,
         [&] { return gui->DeleteContainerMsgBox(fullName); },
         wxID_NO,
         false,
         true,
         "",
         "",
         {}},
        {"delete, bit 1 clear, Yes", 0, [&] { return gui->DeleteContainerMsgBox(fullName); }, wxID_YES, true, true,
         "Delete [container-7]?", "Delete container test", yesNo},
        {"delete, bit 1 clear, No", 0, [&] { return gui->DeleteContainerMsgBox(fullName); }, wxID_NO, true, false,
         "Delete [container-7]?", "Delete container test", yesNo},
        {"export, bit 2 set",
         GlobalOpts::NoExportPrivKeyMsgBox,
         [&] { return gui->ExportPrivateKeyMsgBox(L"key A"); },
         wxID_NO,
         false,
         true,
         "",
         "",
         {}},
        {"export, bit 2 clear, Yes", 0, [&] { return gui->ExportPrivateKeyMsgBox(L"key A"); }, wxID_YES, true, true,
         "Export [key A]?", "Export key test", yesNo},
        {"export, bit 2 clear, No", 0, [&] { return gui->ExportPrivateKeyMsgBox(L"key A"); }, wxID_NO, true, false,
         "Export [key A]?", "Export key test", yesNo},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedGuiOpts flags(c.flags);
        BoxAnswer answer(c.press, c.shown ? "gui_app_box_" + std::to_string(&c - cases) : std::string());
        EXPECT_EQ(c.result, c.ask());
        EXPECT_EQ(c.shown, answer.shown);
        EXPECT_EQ(c.message, answer.message);
        EXPECT_EQ(c.caption, answer.caption);
        EXPECT_EQ(c.buttons, answer.buttons);
    }
}

// "CreateSign" through the JSON interface with dialog flag bit 0 set, in a
// child with the stand-in framework ready for a login: the library's
// confirmation box appears and its Cancel ends the request with 224 before
// the token is logged in to. The
// token's key pair and certificate are written by pkcs11-tool; the
// certificate comes from a CA made with openssl.
TEST(FlagBits, JsonCreateSignCancelledInTheConfirmation) {
    tolvane_testing::SoftHsmToken token("tolvane");
    token.GenerateKeyPair("rsa:2048", "01", "rsa");
    tolvane_testing::TempDir dir;
    const auto run = [](const std::vector<std::string>& argv) {
        const auto result = tolvane_testing::Run(argv);
        EXPECT_EQ(0, result.exitCode) << argv[0] << " " << argv[1] << ": " << result.err;
    };
    const auto written = token.Tool({"--read-object", "--type", "pubkey", "--id", "01", "-o", dir.File("pub.der")});
    ASSERT_EQ(0, written.exitCode) << written.err;
    run({"openssl", "pkey", "-pubin", "-inform", "DER", "-in", dir.File("pub.der"), "-out", dir.File("pub.pem")});
    run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir.File("ca.key"), "-subj",
         "/CN=Confirmation CA", "-days", "1", "-out", dir.File("ca.pem")});
    run({"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", dir.File("other.key"), "-subj",
         "/CN=Signer", "-out", dir.File("signer.csr")});
    run({"openssl", "x509", "-req", "-in", dir.File("signer.csr"), "-force_pubkey", dir.File("pub.pem"), "-CA",
         dir.File("ca.pem"), "-CAkey", dir.File("ca.key"), "-set_serial", "0x21", "-days", "1", "-out",
         dir.File("signer.pem")});
    run({"openssl", "x509", "-in", dir.File("signer.pem"), "-outform", "DER", "-out", dir.File("signer.der")});
    const auto stored = token.Tool({"--login", "--pin", token.UserPin(), "--write-object", dir.File("signer.der"),
                                    "--type", "cert", "--id", "01", "--label", "rsa"});
    ASSERT_EQ(0, stored.exitCode) << stored.err;

    provider_tests::DiscoveryFolders folders;
    folders.WriteModulesIni("[PKCS11]\nCardloftPath = " + std::string(tolvane_testing::SoftHsmToken::ModulePath()) +
                            "\n");
    Json::Value in(Json::objectValue);
    in["ProviderName"] = "Implementation of PKCS11";  // SoftHSM2's library description
    in["X509PEM"] = tolvane_testing::ReadFile(dir.File("signer.pem"));
    in["Data"] = "to be signed";
    const ScopedVariable request(kProbeRequest, json_tests::Request("CreateSign", in).c_str());
    const Report report = RunProbe("json", FakePinDialogFramework::Path(), "pin " + token.UserPin());
    EXPECT_EQ("1", One(report, "key-methods"));
    EXPECT_EQ("1", One(report, "result"));
    const std::string error = One(report, "error");
    EXPECT_EQ(0u, error.find("JsonApi::CreateSign: ")) << error;
    EXPECT_NE(std::string::npos, error.find("224")) << error;
    EXPECT_EQ("Signature test", One(report, "box"));
    // Declined before the login: the PIN was not asked for.
    EXPECT_EQ(std::vector<std::string>(), All(report, "call"));
}

CardList ThreeCards() {
    CardList cards;
    cards.Add(std::make_unique<CardIdentifier>(L"Provider A", L"Card one", L"Reader 1"));
    cards.Add(std::make_unique<CardIdentifier>(L"Provider A", L"Card two", L"Reader 2"));
    cards.Add(std::make_unique<CardIdentifier>(L"Provider B", L"Card three", L"Reader 3"));
    return cards;
}

// The card choice window's list.
wxListCtrl* ChoiceList() {
    return dynamic_cast<wxListCtrl*>(gui_tests::Child(gui_tests::FindShownWithChild("listCtrl"), "listCtrl"));
}

TEST(FlagBits, CardChoice) {
    Tolvane_GUI* gui = GuiWrapper();
    ASSERT_NE(nullptr, gui);
    // Which row the user clicks (-1: none) and which button.
    const struct {
        const char* name;
        int flags;
        int clickRow;
        int button;
        int chosen;  // -1: null
    } cases[] = {
        {"bit 3 set: the first card without a window", GlobalOpts::NoCardSelectDlg, -1, wxID_CANCEL, 0},
        {"OK on the preselected first row", 0, -1, wxID_OK, 0},
        {"the third row and OK", 0, 2, wxID_OK, 2},
        {"a row and Cancel", 0, 1, wxID_CANCEL, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedGuiOpts flags(c.flags);
        CardList cards = ThreeCards();
        std::vector<CardIdentifier*> before;
        for (auto& card : cards)
            before.push_back(card.get());
        bool shown = false;
        std::vector<std::string> rows;
        Script script({[&] { return ChoiceList() != nullptr; }, Script::Wait(100),
                       [&] {
                           shown = true;
                           wxListCtrl* list = ChoiceList();
                           for (long row = 0; row < list->GetItemCount(); ++row)
                               rows.push_back((list->GetItemText(row, 0) + "|" + list->GetItemText(row, 1) + "|" +
                                               list->GetItemText(row, 2))
                                                  .utf8_string());
                           if (c.clickRow >= 0)
                               gui_tests::ClickAt(gui_tests::RowCentre(list, c.clickRow));
                           return true;
                       },
                       Script::Wait(150),
                       [&] {
                           if (c.clickRow == 2)
                               Screenshot("gui_app_choose_card");
                           Click(gui_tests::FindShownWithChild("listCtrl")->FindWindow(c.button));
                           return true;
                       }});
        script.Begin();
        std::unique_ptr<CardIdentifier> chosen = gui->CreateChooseCardDialog(cards);
        EXPECT_EQ(c.flags == 0, shown);
        if (shown) {
            EXPECT_EQ((std::vector<std::string>{"Reader 1|Card one|Provider A", "Reader 2|Card two|Provider A",
                                                "Reader 3|Card three|Provider B"}),
                      rows);
        }
        for (size_t i = 0; i < before.size(); ++i) {
            const bool taken = static_cast<int>(i) == c.chosen;
            EXPECT_EQ(taken ? nullptr : before[i], cards[i].get()) << i;
            if (taken) {
                EXPECT_EQ(before[i], chosen.get());
            }
        }
        if (c.chosen < 0) {
            EXPECT_EQ(nullptr, chosen);
        }
    }

    // No candidates: an empty list, and OK chooses nothing.
    CardList none;
    int rowsShown = -1;
    Script okOnEmpty({[] { return ChoiceList() != nullptr; }, Script::Wait(100),
                      [&] {
                          rowsShown = ChoiceList()->GetItemCount();
                          Click(gui_tests::FindShownWithChild("listCtrl")->FindWindow(wxID_OK));
                          return true;
                      }});
    okOnEmpty.Begin();
    EXPECT_EQ(nullptr, gui->CreateChooseCardDialog(none));
    EXPECT_TRUE(okOnEmpty.Finished());
    EXPECT_EQ(0, rowsShown);

    const ScopedGuiOpts noChoice(GlobalOpts::NoCardSelectDlg);
    EXPECT_EQ(nullptr, gui->CreateChooseCardDialog(none));
}

// The provider's card lookup through the installed hook: Cancel is its 224.
TEST(FlagBits, ProviderReportsACancelledChoice) {
    ScriptedProvider provider;
    provider.cards = [](const qelstd::QELBasicString<wchar_t>&) { return ThreeCards(); };
    Script script({[] { return ChoiceList() != nullptr; }, Script::Wait(100),
                   [] {
                       Click(gui_tests::FindShownWithChild("listCtrl")->FindWindow(wxID_CANCEL));
                       return true;
                   }});
    script.Begin();
    const auto e = tolvane_tests::Caught([&] { provider.GetCard(L""); });
    EXPECT_TRUE(script.Finished());
    EXPECT_EQ(224, e.GetErrorNumber());
    EXPECT_EQ(L"SmartCardReader selection canceled.", e.GetErrorMessage());
}

// "GetPresentCard" over JSON for a module with two tokens (and SoftHSM2's
// uninitialised slot): with flag bit 3 the first card comes back and no
// window opens; without it the choice opens with one row per token slot that
// pkcs11-tool lists, and its Cancel reaches the host as the method's
// exception text without a response.
TEST(FlagBits, PresentCardOverJson) {
    tolvane_testing::SoftHsmToken token("one");
    const auto second = tolvane_testing::Run(
        {"softhsm2-util", "--init-token", "--free", "--label", "two", "--pin", "1234", "--so-pin", "5678"});
    ASSERT_EQ(0, second.exitCode) << second.err;
    tolvane_testing::TempDir modules;
    const std::string path = tolvane_testing::TestPkcs11Module::CopyTo(modules.Path(), "gui.so");
    tolvane_testing::TestPkcs11Module control(path);
    control.Configure("description Gui module");
    provider_tests::DiscoveryFolders folders;
    folders.WriteModulesIni("[PKCS11]\npath = " + path + "\n");
    const auto listing = tolvane_testing::Run(
        {"pkcs11-tool", "--module", tolvane_testing::SoftHsmToken::ModulePath(), "--list-slots", "--list-token-slots"});
    ASSERT_EQ(0, listing.exitCode) << listing.err;
    int tokenSlots = 0;
    for (size_t at = listing.out.find("\nSlot "); at != std::string::npos; at = listing.out.find("\nSlot ", at + 1))
        ++tokenSlots;
    ASSERT_GE(tokenSlots, 2);

    const auto call = [](std::string& response) {
        char* out = nullptr;
        const long result =
            Tolvane_ProcessJSON(R"({"Method":"GetPresentCard","IN":{"ProviderName":"Gui module"}})", &out);
        response = out ? out : "<none>";
        Tolvane_Free(out);
        return result;
    };
    int rows = -1;
    Script cancel({[] { return ChoiceList() != nullptr; }, Script::Wait(100),
                   [&] {
                       rows = ChoiceList()->GetItemCount();
                       Click(gui_tests::FindShownWithChild("listCtrl")->FindWindow(wxID_CANCEL));
                       return true;
                   }});
    {
        const ScopedGuiOpts noChoice(GlobalOpts::NoCardSelectDlg);
        cancel.Begin();
        std::string response;
        EXPECT_EQ(0, call(response));
        TolvaneLib::IProvider* provider = TolvaneLib::ProviderManager::GetInstance()->GetProvider(L"Gui module");
        ASSERT_NE(nullptr, provider);
        const std::string reader = provider_tests::Utf8(provider->GetCards(L"")[0]->GetReaderName());
        EXPECT_NE(std::string::npos, response.find(R"("ReaderName":")" + reader + "\"")) << response;
        EXPECT_NE(std::string::npos, listing.out.find(": " + reader + "\n")) << reader;
        EXPECT_EQ(-1, rows);
        cancel.Stop();
    }
    cancel.Begin();
    std::string response;
    EXPECT_EQ(1, call(response));
    EXPECT_TRUE(cancel.Finished());
    EXPECT_EQ(tokenSlots, rows);
    EXPECT_EQ("<none>", response);
    char* error = nullptr;
    Tolvane_GetError(&error);
    const std::string text = error ? error : "";
    Tolvane_Free(error);
    EXPECT_EQ(0u, text.rfind("JsonApi::GetPresentCard: ", 0)) << text;
    EXPECT_NE(std::string::npos, text.find("SmartCardReader selection canceled.")) << text;
}

// ---- Sign confirmation window ----

// The narrow texts go through the toolkit's default conversion, which
// follows the C library's character set: a host in a UTF-8 locale.
class ScopedUtf8Locale {
public:
    ScopedUtf8Locale() : m_old(std::setlocale(LC_CTYPE, nullptr)) { std::setlocale(LC_CTYPE, "C.UTF-8"); }
    ~ScopedUtf8Locale() { std::setlocale(LC_CTYPE, m_old.c_str()); }

private:
    std::string m_old;
};

// The static texts under `root`, in creation order.
void StaticTexts(wxWindow* root, std::vector<std::string>& out) {
    for (wxWindow* child : root->GetChildren()) {
        if (auto* text = dynamic_cast<wxStaticText*>(child))
            out.push_back(text->GetLabel().utf8_string());
        StaticTexts(child, out);
    }
}

TEST(SignConfirmWindow, ShowsItsTextsAndEveryButtonCloses) {
    const ScopedUtf8Locale utf8;
    const std::string content =
        "Payment order 2026-12-17\nFrom: CZ65 0800 0000 1920 0014 5399\nTo: CZ69 0710 1781 2400 0000 4159\n"
        "Amount: 12 345,67 CZK\nVariable symbol: 2026121701\nNote: " +
        std::string(150, 'x') + "\nEnd of the order.";
    const std::string hash = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";
    const std::string certificate =
        "CN=Jana Nov\xc3\xa1kov\xc3\xa1 Test, O=Test Bank a.s., C=CZ, serial 0123456789ABCDEF";
    for (int button : {wxID_YES, wxID_NO, wxID_CANCEL}) {
        SCOPED_TRACE(button);
        auto* window = new TolvaneLib::SignConfirm(content.c_str(), hash.c_str(), "SHA-256", certificate.c_str(),
                                                   button == wxID_YES ? L"" : L"Host title");
        EXPECT_FALSE(window->IsShown());
        EXPECT_EQ(button == wxID_YES ? "Confirm signature test" : "Host title", window->GetTitle());
        // 600 × 460, taller where the toolkit's controls need more height
        // (a SHA-256 value fits the width).
        EXPECT_EQ(600, window->GetSize().GetWidth());
        EXPECT_GE(window->GetSize().GetHeight(), 460);
        std::vector<std::string> texts;
        StaticTexts(window, texts);
        EXPECT_EQ((std::vector<std::string>{"You are about to sign the following content:", "Signing certificate:",
                                            certificate, "Do you want to sign?"}),
                  texts);
        for (const wxString& value : {wxString::FromUTF8(content), wxString::FromUTF8(hash)}) {
            wxTextCtrl* found = nullptr;
            std::function<void(wxWindow*)> search = [&](wxWindow* root) {
                for (wxWindow* child : root->GetChildren()) {
                    if (auto* box = dynamic_cast<wxTextCtrl*>(child); box && box->GetValue() == value)
                        found = box;
                    search(child);
                }
            };
            search(window);
            ASSERT_NE(nullptr, found);
            EXPECT_FALSE(found->IsEditable());
        }
        std::vector<std::string> groups;
        for (wxWindow* child : window->GetChildren())
            if (auto* group = dynamic_cast<wxStaticBox*>(child))
                groups.push_back(group->GetLabel().utf8_string());
        EXPECT_EQ((std::vector<std::string>{"Hash [SHA-256]", ""}), groups);
        window->Show();
        PumpUntil([] { return false; }, 400);
        if (button == wxID_YES) {
            const std::string png = Screenshot("gui_app_sign_confirm");
            EXPECT_GT(gui_tests::DarkPixels(png, window->GetScreenRect()), 500);
        }
        Click(window->FindWindow(button));
        EXPECT_TRUE(PumpUntil([window] { return !IsTopLevel(window); }, 5000));
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    gui_tests::ArmWatchdog();
    if (!std::getenv(kProbe)) {
        // The library's windows, not a framework that may be installed.
        setenv("TOLVANE_PIN_DIALOG_FRAMEWORK", kNoFramework, 1);
        try {
            Tolvane_GUI::InitializeGUI();
        } catch (const TolvaneLib::TolvaneException& e) {
            std::fprintf(stderr, "The library's GUI does not start: %ls\n", e.ToString().c_str());
            return 1;
        }
        gui_tests::PrepareWindowTests();
    }
    return RUN_ALL_TESTS();
}
