// The library's windows as users meet them: started the way a host that
// links the window module starts them (Tolvane_GUI::InitializeGUI), under a
// window manager (openbox, which maps, focuses and closes them), with the
// delivered translation files in English, Czech and Slovak, driven with the
// X server's keyboard (xdotool) and looked at on screenshots.
//
// CTest runs the binary as three hosts: one that never set a locale (a C
// program keeps "C") and two that chose a Czech or a Slovak locale before
// the library started its windows (TOLVANE_TEST_HOST_LOCALE).
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/msgdlg.h>
#include <wx/display.h>
#include <wx/gdicmn.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/textctrl.h>

#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "GuiTestSupport.h"
#include "QELCertMgrc/Exceptions.h"
#include "Tolvane/CardIdentifier.h"
#include "Tolvane/DeleteOldCert.h"
#include "Tolvane/DialogHooks.h"
#include "Tolvane/GlobalOpts.h"
#include "Tolvane/ListBox.h"
#include "Tolvane/Pkcs11PinDialog.h"
#include "Tolvane/SignConfirm.h"
#include "Tolvane/SystemDlg.h"
#include "Tolvane/Tolvane_GUI.h"
#include "Tolvane/TolvaneException.h"
#include "Tolvane/Utils.h"
#include "tolvane_testing/pki/OpensslPki.h"
#include "tolvane_testing/common/Process.h"

namespace {

using gui_tests::FindShown;
using gui_tests::Key;
using gui_tests::Screenshot;
using gui_tests::Script;
using gui_tests::ShownButtonText;
using gui_tests::XdotoolKey;
using TolvaneLib::GuiWrapper;
using TolvaneLib::Tolvane_GUI;

const char kHostLocale[] = "TOLVANE_TEST_HOST_LOCALE";
const char* const kLanguages[] = {"en_US", "cs_CZ", "sk_SK"};

// What the host saw before and after the toolkit's start.
struct HostView {
    std::string locale;
    std::string number;
};
HostView g_before;
HostView g_after;

HostView LookAtHost() {
    HostView view;
    const char* locale = std::setlocale(LC_ALL, nullptr);
    view.locale = locale ? locale : "(null)";
    char number[32] = {};
    std::snprintf(number, sizeof(number), "%.1f", 1.5);
    view.number = number;
    return view;
}

std::string SourceFile(const std::string& relative) {
    const char* source = std::getenv("TOLVANE_SOURCE_DIR");
    return std::string(source ? source : ".") + "/" + relative;
}

TolvaneLib::TranslationsGUI& MainTexts() {
    return TolvaneLib::Singleton<TolvaneLib::GlobalOpts>::GetInstance().m_translations;
}

std::string Text(const char* key) {
    return wxString(MainTexts().GetValW4LangKey(key)).utf8_string();
}

// The delivered main dictionary in `language` for the test; the test texts
// of the other window tests afterwards.
class DeliveredTexts {
public:
    explicit DeliveredTexts(const char* language) {
        EXPECT_TRUE(MainTexts().LoadDictFromFile(SourceFile("Tolvane/res/all/GUI_texts.json")));
        EXPECT_TRUE(MainTexts().SetLanguage(language));
    }
    ~DeliveredTexts() { gui_tests::LoadTestTexts(); }
};

int& GuiOpts() {
    return TolvaneLib::Singleton<TolvaneLib::GlobalOpts>::GetInstance().m_guiOpts;
}

// The shown top-level window of type T once the window manager has given it
// the focus (keys typed before would reach another window), or null.
template <class T>
T* Focused() {
    T* window = FindShown<T>();
    return window && window->IsActive() ? window : nullptr;
}

TEST(HostLocale, TheToolkitStartLeavesItAsTheHostSetIt) {
    EXPECT_EQ(g_before.locale, g_after.locale);
    EXPECT_EQ(g_before.number, g_after.number);
    EXPECT_EQ(g_before.locale, LookAtHost().locale);
    const char* chosen = std::getenv(kHostLocale);
    if (!chosen || !*chosen) {
        EXPECT_EQ("C", g_after.locale);
        EXPECT_EQ("1.5", g_after.number);
    }
}

// The library's three questions, each answered on the keyboard or with the
// window manager's close (Alt+F4): Escape and the close box mean No, and so
// does Return (No is the default). The buttons carry the dictionary's
// texts of the library's language, whatever the host's locale.
TEST(Questions, EscapeTheCloseBoxAndReturnAnswerNo) {
    Tolvane_GUI* gui = GuiWrapper();
    ASSERT_NE(nullptr, gui);
    GuiOpts() = 0;
    const qelstd::QELBasicString<wchar_t> fullName =
        TolvaneLib::Utils::MakeFullContainerName(L"Virtual Reader 0", L"old container");
    const struct {
        const char* name;
        std::function<bool(const char* language)> ask;
    } questions[] = {
        {"delete container", [&](const char*) { return gui->DeleteContainerMsgBox(fullName); }},
        {"export private key", [&](const char*) { return gui->ExportPrivateKeyMsgBox(L"key A"); }},
        {"old-card delete container",
         [&](const char* language) {
             QELDeleteOldCertLibNS::DeleteCert ctx;
             EXPECT_TRUE(ctx.m_translations.LoadDictFromFile(SourceFile("Tolvane/res/all/GUI_deleteOld_texts.json")));
             EXPECT_TRUE(ctx.m_translations.SetLanguage(language));
             return QELDeleteOldCertLibNS::GUIManager::DeleteContainerMsgBoxOldCardloft(&ctx, fullName);
         }},
    };
    for (const char* language : kLanguages) {
        const DeliveredTexts texts(language);
        for (const auto& question : questions) {
            for (const char* keys : {"Escape", "alt+F4", "Return"}) {
                SCOPED_TRACE(std::string(language) + ", " + question.name + ", " + keys);
                std::string yes;
                std::string no;
                Script script({[] { return Focused<wxGenericMessageDialog>() != nullptr; }, Script::Wait(150),
                               [&] {
                                   wxGenericMessageDialog* box = FindShown<wxGenericMessageDialog>();
                                   yes = ShownButtonText(dynamic_cast<wxButton*>(box->FindWindow(wxID_YES)));
                                   no = ShownButtonText(dynamic_cast<wxButton*>(box->FindWindow(wxID_NO)));
                                   if (std::string(keys) == "Escape")
                                       Screenshot(std::string("user_question_") + language + "_" +
                                                  std::to_string(&question - questions));
                                   XdotoolKey(keys);
                                   return true;
                               }},
                              30000);
                script.Begin();
                EXPECT_FALSE(question.ask(language));
                EXPECT_TRUE(script.Finished());
                EXPECT_EQ(Text("BtnYes"), yes);
                EXPECT_EQ(Text("BtnNo"), no);
            }
        }
    }
}

// The sign confirmation box: "OK" as written and the language's Cancel;
// Escape cancels.
TEST(Questions, SignConfirmationBoxOkAndEscape) {
    Tolvane_GUI* gui = GuiWrapper();
    ASSERT_NE(nullptr, gui);
    GuiOpts() = TolvaneLib::GlobalOpts::SignDlg;
    for (const char* language : kLanguages) {
        SCOPED_TRACE(language);
        const DeliveredTexts texts(language);
        std::string ok;
        std::string cancel;
        Script script({[] { return Focused<wxGenericMessageDialog>() != nullptr; }, Script::Wait(150),
                       [&] {
                           wxGenericMessageDialog* box = FindShown<wxGenericMessageDialog>();
                           ok = ShownButtonText(dynamic_cast<wxButton*>(box->FindWindow(wxID_OK)));
                           cancel = ShownButtonText(dynamic_cast<wxButton*>(box->FindWindow(wxID_CANCEL)));
                           XdotoolKey("Escape");
                           return true;
                       }},
                      30000);
        script.Begin();
        EXPECT_FALSE(gui->CreateSignConfirmMsgBox());
        EXPECT_TRUE(script.Finished());
        EXPECT_EQ("OK", ok);
        EXPECT_EQ(Text("BtnCancel"), cancel);
    }
    GuiOpts() = 0;
}

// The PIN dialog in each language: "OK" as written and the language's
// Cancel; keypad clicks and then Return give the PIN as typed (Return is
// OK, not the last key once more); ten digits fit in the field.
TEST(PinDialog, ReturnAfterKeypadClicksGivesThePinAsTyped) {
    Tolvane_GUI* gui = GuiWrapper();
    ASSERT_NE(nullptr, gui);
    for (const char* language : kLanguages) {
        SCOPED_TRACE(language);
        const DeliveredTexts texts(language);
        const std::wstring typed = L"1240567893";
        std::string ok;
        std::string cancel;
        int fieldWidth = 0;
        int textWidth = 0;
        bool returnPressed = false;
        std::vector<Script::Step> steps = {
            [] { return Focused<TolvaneLib::Pkcs11PinDialog>() != nullptr; }, Script::Wait(150),
            [&] {
                wxWindow* dialog = FindShown<TolvaneLib::Pkcs11PinDialog>();
                ok = ShownButtonText(dynamic_cast<wxButton*>(dialog->FindWindow(wxID_OK)));
                cancel = ShownButtonText(dynamic_cast<wxButton*>(dialog->FindWindow(wxID_CANCEL)));
                return true;
            }};
        for (wchar_t digit : typed) {
            steps.push_back([digit] {
                gui_tests::Click(Key(FindShown<TolvaneLib::Pkcs11PinDialog>(), wxString(digit)));
                return true;
            });
            steps.push_back(Script::Wait(60));
        }
        steps.push_back(Script::Wait(150));
        steps.push_back([&] {
            wxWindow* dialog = FindShown<TolvaneLib::Pkcs11PinDialog>();
            auto* field = dynamic_cast<wxTextCtrl*>(gui_tests::Child(dialog, "text"));
            fieldWidth = field->GetClientSize().GetWidth();
            textWidth = field->GetTextExtent(wxString(typed.size(), L'\u25CF')).GetWidth();
            Screenshot(std::string("user_pin_dialog_") + language);
            XdotoolKey("Return");
            returnPressed = true;
            return true;
        });
        // Return must have closed the dialog; if it stays, the script's time
        // limit ends it (and fails the test).
        steps.push_back([] { return FindShown<TolvaneLib::Pkcs11PinDialog>() == nullptr; });
        Script script(steps, 10000);
        script.Begin();
        const qelstd::QELBasicString<wchar_t> pin = gui->CreatePkcs11PinDialog(1, 1);
        EXPECT_TRUE(returnPressed);
        EXPECT_EQ(typed, std::wstring(pin.c_str()));
        EXPECT_EQ("OK", ok);
        EXPECT_EQ(Text("BtnCancel"), cancel);
        EXPECT_GE(fieldWidth, textWidth);
    }
}

// The card choice: Return on a row and a double click on a row choose it.
TEST(CardChoice, ReturnAndDoubleClickChooseTheRow) {
    Tolvane_GUI* gui = GuiWrapper();
    ASSERT_NE(nullptr, gui);
    GuiOpts() = 0;
    const DeliveredTexts texts("cs_CZ");
    for (const bool doubleClick : {false, true}) {
        SCOPED_TRACE(doubleClick ? "double click" : "Return");
        TolvaneLib::CardList cards;
        cards.Add(std::make_unique<TolvaneLib::CardIdentifier>(L"Provider A", L"Card one", L"Reader 1"));
        cards.Add(std::make_unique<TolvaneLib::CardIdentifier>(L"Provider A", L"Card two", L"Reader 2"));
        cards.Add(std::make_unique<TolvaneLib::CardIdentifier>(L"Provider B", L"Card three", L"Reader 3"));
        const auto list = [] {
            return dynamic_cast<wxListCtrl*>(gui_tests::Child(gui_tests::FindShownWithChild("listCtrl"), "listCtrl"));
        };
        Script script(
            {[&] { return list() && gui_tests::FindShownWithChild("listCtrl")->IsActive(); }, Script::Wait(150),
             [&] {
                 if (doubleClick) {
                     gui_tests::DoubleClickAt(gui_tests::RowCentre(list(), 2));
                 } else {
                     gui_tests::ClickAt(gui_tests::RowCentre(list(), 2));
                 }
                 return true;
             },
             Script::Wait(200),
             [&] {
                 if (!doubleClick)
                     XdotoolKey("Return");
                 return true;
             },
             // Chosen, the window goes; if it stays, the script's
             // time limit ends it.
             [&] { return list() == nullptr; }},
            10000);
        script.Begin();
        std::unique_ptr<TolvaneLib::CardIdentifier> chosen = gui->CreateChooseCardDialog(cards);
        ASSERT_NE(nullptr, chosen);
        EXPECT_EQ(L"Card three", std::wstring(chosen->GetCardName().c_str()));
    }
}

// The sign confirmation window for hosts: centred on the screen once the
// window manager has placed it, nothing squeezed or cut (the hash field
// inside its group box, above the box's lower edge, its whole value in view,
// for a SHA-256 and a SHA-512 value), and Escape closes it as Cancel does.
TEST(SignWindow, CentredNothingCutAndEscapeCancels) {
    const DeliveredTexts texts("sk_SK");
    const struct {
        const char* name;
        const char* hash;
    } cases[] = {
        {"SHA-256", "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08"},
        {"SHA-512",
         "EE26B0DD4AF7E749AA1A8EE3C10AE9923F618980772E473F8819A5D4940E0DB27AC185F8A0E1D5F84F88BC887FD67B143732C304CC5"
         "FA9AD8E6F57F50028A8FF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto* window = new TolvaneLib::SignConfirm("Payment order", c.hash, c.name, "CN=Signer", L"");
        window->Show();
        ASSERT_TRUE(gui_tests::PumpUntil([window] { return window->IsActive(); }, 10000));
        gui_tests::PumpUntil([] { return false; }, 300);
        const wxRect screen = wxGetClientDisplayRect();
        const wxRect placed = window->GetScreenRect();
        Screenshot(std::string("user_sign_window_") + c.name);
        // Tall enough for every control at its least height.
        EXPECT_GE(window->GetClientSize().GetHeight(), window->GetSizer()->GetMinSize().GetHeight());
        wxWindow* hash = gui_tests::Child(window, "hash");
        ASSERT_NE(nullptr, hash);
        auto* box = static_cast<wxStaticBox*>(hash->GetParent());
        int boxTop = 0;
        int boxOther = 0;
        box->GetBordersForSizer(&boxTop, &boxOther);
        const wxRect field = hash->GetScreenRect();
        const wxRect group = box->GetScreenRect();
        EXPECT_GE(field.GetHeight(), hash->GetBestSize().GetHeight());
        EXPECT_LE(hash->GetTextExtent(static_cast<wxTextCtrl*>(hash)->GetValue()).GetWidth(),
                  hash->GetClientSize().GetWidth());
        EXPECT_TRUE(group.Contains(field)) << "field " << field.GetTop() << ".." << field.GetBottom() << ", group "
                                           << group.GetTop() << ".." << group.GetBottom();
        EXPECT_LE(field.GetBottom(), group.GetBottom() - boxOther)
            << "field ends at " << field.GetBottom() << ", the group's edge begins at " << group.GetBottom() - boxOther;
        EXPECT_NEAR(screen.GetX() + screen.GetWidth() / 2, placed.GetX() + placed.GetWidth() / 2, 40);
        EXPECT_NEAR(screen.GetY() + screen.GetHeight() / 2, placed.GetY() + placed.GetHeight() / 2, 40);
        XdotoolKey("Escape");
        EXPECT_TRUE(gui_tests::PumpUntil([window] { return !gui_tests::IsTopLevel(window); }, 5000));
        if (gui_tests::IsTopLevel(window))
            window->Destroy();
    }
}

using Der = qelstd::QELArray<unsigned char>;

// Two certificates made once by openssl: the first with Czech letters in its
// names, fixed dates and a critical key usage of two bits; a second one for
// the choice list.
const std::vector<Der>& Certificates() {
    static const std::vector<Der> ders = [] {
        const std::string dir =
            tolvane_testing::SharedFixtureDir("user-windows-certificates", [](const std::string& d) {
                tolvane_testing::CertSpec detail;
                detail.subject = "/C=CZ/O=Příliš žluťoučký kůň/CN=Úpěl ďábelské ódy";
                detail.extensions = {"keyUsage=critical,digitalSignature,nonRepudiation"};
                detail.startDate = "20240301080000Z";
                detail.endDate = "20271231233000Z";
                tolvane_testing::IssueCert(d, "detail", tolvane_testing::MakeKey(d, "detail", "ec"), detail);
                tolvane_testing::CertSpec second;
                second.subject = "/CN=Druhý certifikát";
                tolvane_testing::IssueCert(d, "second", tolvane_testing::MakeKey(d, "second", "ec"), second);
            });
        std::vector<Der> made;
        for (const char* stem : {"detail", "second"}) {
            const std::string der = tolvane_testing::LoadCert(dir, stem).der;
            made.emplace_back(reinterpret_cast<const unsigned char*>(der.data()), der.size());
        }
        return made;
    }();
    return ders;
}

wxTopLevelWindow* DetailWindow() {
    wxTopLevelWindow* window = gui_tests::FindShownWithChild("sha256Fingerprint");
    return window && window->IsActive() ? window : nullptr;
}

std::string FieldText(wxWindow* window, const char* name) {
    auto* field = dynamic_cast<wxTextCtrl*>(gui_tests::Child(window, name));
    return field ? field->GetValue().utf8_string() : "(no field)";
}

// The certificate window in each language: dates and key usages in the
// window's language whatever the host's locale, and the fingerprint whole
// in its box (no line wrapped below its bottom).
TEST(CertificateWindow, DatesAndKeyUsageInItsLanguageAndTheWholeFingerprint) {
    const struct {
        const char* language;
        const char* notBefore;
        const char* notAfter;
        const char* keyUsage;
    } cases[] = {
        {"en_US", "Mar  1 08:00:00 2024 GMT", "Dec 31 23:30:00 2027 GMT",
         "Digital Signature, Non Repudiation (critical)"},
        {"cs_CZ", "1. 3. 2024 8:00:00 GMT", "31. 12. 2027 23:30:00 GMT",
         "Digitální podpis, Nepopiratelnost (kritické)"},
        {"sk_SK", "1. 3. 2024 8:00:00 GMT", "31. 12. 2027 23:30:00 GMT",
         "Digitálny podpis, Nepopierateľnosť (kritické)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        const DeliveredTexts texts(c.language);
        std::string notBefore;
        std::string notAfter;
        std::string keyUsage;
        bool wholeFingerprint = false;
        Script script({[] { return DetailWindow() != nullptr; }, Script::Wait(300),
                       [&] {
                           wxWindow* detail = DetailWindow();
                           notBefore = FieldText(detail, "notBefore");
                           notAfter = FieldText(detail, "notAfter");
                           keyUsage = FieldText(detail, "keyUsage");
                           wholeFingerprint = gui_tests::ShowsAllLines(gui_tests::Child(detail, "sha256Fingerprint"));
                           Screenshot(std::string("user_certificate_") + c.language);
                           XdotoolKey("Escape");
                           return true;
                       }},
                      30000);
        script.Begin();
        EXPECT_EQ(1, TolvaneLib::SystemDlg_DisplayCert(Certificates()[0]));
        EXPECT_TRUE(script.Finished());
        EXPECT_EQ(c.notBefore, notBefore);
        EXPECT_EQ(c.notAfter, notAfter);
        EXPECT_EQ(c.keyUsage, keyUsage);
        EXPECT_TRUE(wholeFingerprint);
    }
}

// The certificate choice: after the certificate window that its Detail
// button opened is closed, the first Escape cancels the choice.
TEST(CertificateChoice, EscapeCancelsAfterTheDetailWindow) {
    const DeliveredTexts texts("cs_CZ");
    qelstd::QELVector<Der> ders;
    for (const Der& der : Certificates())
        ders.Add(der);
    const auto choice = [] {
        wxTopLevelWindow* window = gui_tests::FindShownWithChild("listCtrl");
        return window && window->IsActive() && !DetailWindow() ? window : nullptr;
    };
    const auto list = [&] { return dynamic_cast<wxListCtrl*>(gui_tests::Child(choice(), "listCtrl")); };
    Script script({[&] { return choice() != nullptr; }, Script::Wait(150),
                   [&] {
                       gui_tests::ClickAt(gui_tests::RowCentre(list(), 1));
                       return true;
                   },
                   [&] { return list()->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED) == 1; },
                   [&] {
                       gui_tests::Click(choice()->FindWindow(100));
                       return true;
                   },
                   [] { return DetailWindow() != nullptr; }, Script::Wait(150),
                   [] {
                       XdotoolKey("Escape");
                       return true;
                   },
                   [&] { return choice() != nullptr; }, Script::Wait(300),
                   [] {
                       XdotoolKey("Escape");
                       return true;
                   },
                   // Cancelled, the window goes; if it stays, the script's
                   // time limit ends it.
                   [] { return gui_tests::FindShownWithChild("listCtrl") == nullptr; }},
                  15000);
    script.Begin();
    EXPECT_EQ(-1, TolvaneLib::SystemDlg_SelectCert(ders));
}

// An object of a full card as the deletion choice lists it; this test only
// ticks rows and cancels, so nothing is ever deleted.
class ListedObject : public QELDeleteOldCertLibNS::IObjectToDelete {
public:
    ListedObject(QELDeleteOldCertLibNS::DeleteCert* ctx, std::wstring name)
        : IObjectToDelete(false, ctx), m_name(std::move(name)) {}
    bool CanBeAutoDeleted() override { return false; }
    bool CanBeDeleted() override { return true; }
    int Delete(bool) override {
        ADD_FAILURE() << "deleted after Cancel";
        return 0;
    }
    std::vector<qelstd::QELBasicString<wchar_t>> GetVectorForList() override {
        return {m_name.c_str(), L"CN=" + m_name, L"7F3A", L"1.3.2024 - 1.3.2027"};
    }
    qelstd::QELBasicString<wchar_t> GetName() override { return m_name.c_str(); }
    void GetAutoDeletingMsgImpl(qelstd::QELBasicString<wchar_t>&) override {}

private:
    std::wstring m_name;
};

// Where the keyboard's focus is in the deletion choice, by the control.
std::string FocusName(wxWindow* window) {
    wxWindow* focus = wxWindow::FindFocus();
    if (!focus)
        return "nothing";
    if (focus == window->FindWindow(wxID_OK))
        return "OK";
    if (focus == window->FindWindow(wxID_CANCEL))
        return "Cancel";
    if (focus == window->FindWindow("check"))
        return "keep keys";
    for (wxWindow* at = focus; at; at = at->GetParent())
        if (at->GetName() == "listCtrl")
            return "list";
    return "other";
}

// The deletion choice in each language: every header text fits its column,
// Tab goes through the controls as they are laid out (the list, the
// keep-keys option, OK, Cancel; OK has the focus at the start), and Space
// ticks and unticks the list's row the keyboard is on.
TEST(DeletionChoice, HeadersFitTabFollowsTheLayoutAndSpaceTicks) {
    for (const char* language : kLanguages) {
        SCOPED_TRACE(language);
        QELDeleteOldCertLibNS::DeleteCert ctx;
        ASSERT_TRUE(ctx.m_translations.LoadDictFromFile(SourceFile("Tolvane/res/all/GUI_deleteOld_texts.json")));
        ASSERT_TRUE(ctx.m_translations.SetLanguage(language));
        ctx.SetOperationFlag(QELDeleteOldCertLibNS::BeforeGeneration);
        ctx.SetUserProfile(3);
        for (const wchar_t* name : {L"Container one", L"Container two", L"Container three"})
            ctx.m_certificates.push_back(std::make_shared<ListedObject>(&ctx, name));

        const auto window = [] { return gui_tests::FindShownWithChild("listCtrl"); };
        const auto list = [&] {
            return dynamic_cast<TolvaneLib::ListBoxCheckBoxes*>(gui_tests::Child(window(), "listCtrl"));
        };
        std::vector<std::string> cutHeaders;
        std::vector<std::string> focus;
        std::vector<std::string> ticks;
        const auto tab = [&] {
            XdotoolKey("Tab");
            return true;
        };
        const auto noteFocus = [&] {
            focus.push_back(FocusName(window()));
            return true;
        };
        // The ticked rows and the row the keyboard is on: "1/1" is row 1
        // ticked with the keyboard on row 1.
        const auto noteTicks = [&] {
            std::string text;
            for (int row : list()->GetCheckedIndexes())
                text += std::to_string(row) + ",";
            ticks.push_back(text + "/" +
                            std::to_string(list()->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_FOCUSED)));
            return true;
        };
        const auto key = [](const char* name) {
            return [name] {
                XdotoolKey(name);
                return true;
            };
        };
        std::vector<Script::Step> steps = {
            [&] { return window() && window()->IsActive(); }, Script::Wait(300),
            [&] {
                wxWindow* header = gui_tests::ListHeader(list());
                for (int column = 0; column < list()->GetColumnCount(); ++column) {
                    wxListItem item;
                    item.SetMask(wxLIST_MASK_TEXT | wxLIST_MASK_WIDTH);
                    list()->GetColumn(column, item);
                    // The header's renderer keeps a margin on either side.
                    if (header->GetTextExtent(item.GetText()).GetWidth() + 10 > list()->GetColumnWidth(column))
                        cutHeaders.push_back(item.GetText().utf8_string());
                }
                Screenshot(std::string("user_deletion_choice_") + language);
                return true;
            },
            noteFocus};
        for (int i = 0; i < 4; ++i) {
            steps.push_back(tab);
            steps.push_back(Script::Wait(100));
            steps.push_back(noteFocus);
        }
        // From OK to the list again, then Space on a row, Space once more,
        // and Space on the next row.
        const Script::Step more[] = {
            tab,          Script::Wait(100), tab,          Script::Wait(100), noteFocus,
            key("Down"),  Script::Wait(100), key("space"), Script::Wait(100), noteTicks,
            key("space"), Script::Wait(100), noteTicks,    key("Down"),       Script::Wait(100),
            key("space"), Script::Wait(100), noteTicks};
        steps.insert(steps.end(), std::begin(more), std::end(more));
        steps.push_back([&] {
            gui_tests::Click(window()->FindWindow(wxID_CANCEL));
            return true;
        });
        steps.push_back([] { return gui_tests::FindShownWithChild("listCtrl") == nullptr; });
        Script script(steps, 20000);
        script.Begin();
        QELDeleteOldCertLibNS::GUIManager::CreateChooseCertDialog(&ctx);
        EXPECT_EQ(std::vector<std::string>(), cutHeaders);
        EXPECT_EQ((std::vector<std::string>{"OK", "Cancel", "list", "keep keys", "OK", "list"}), focus);
        ASSERT_EQ(3u, ticks.size());
        const std::string first = ticks[0].substr(ticks[0].find('/') + 1);
        const std::string second = ticks[2].substr(ticks[2].find('/') + 1);
        EXPECT_EQ(first + ",/" + first, ticks[0]);
        EXPECT_EQ("/" + first, ticks[1]);
        EXPECT_EQ(second + ",/" + second, ticks[2]);
        EXPECT_NE(first, second);
        EXPECT_EQ(0, ctx.GetDeletedCounter());
    }
}

// A child run of this binary: a host whose first window is the PIN-pad
// notice of a login (or of a PIN change, as the value says). It reports the
// light and the dark pixels of the notice's screenshot taken while the
// thread is held, as during the reader's wait.
const char kNoticeProbe[] = "TOLVANE_TEST_NOTICE_PROBE";

int NoticeProbe(const char* kind) {
    const int dialogKind = std::string(kind) == "change" ? 2 : 1;
    Tolvane_GUI* gui = GuiWrapper();
    const char* language = std::getenv("TOLVANE_TEST_NOTICE_LANGUAGE");
    const DeliveredTexts texts(language ? language : "en_US");
    gui->CreatePkcs11PinPadDialog(dialogKind, 1);
    auto* notice = FindShown<TolvaneLib::Pkcs11PinPadDialog>();
    if (!notice)
        return 2;
    const wxRect area(notice->GetScreenPosition(), notice->GetClientSize());
    const std::string png = Screenshot(std::string("user_pinpad_") + (language ? language : "en_US") + "_" + kind);
    std::printf("notice: %d %d %d\n", area.GetWidth() * area.GetHeight(), gui_tests::LightPixels(png, area),
                gui_tests::DarkPixels(png, area));
    gui->ClosePkcs11PinPadDialog(dialogKind, 1);
    return 0;
}

// The PIN-pad notice is on screen, drawn, when the service returns and the
// reader's wait would begin (no event is dispatched from then on): in twenty
// hosts in a row, each showing it as its first window, the languages and a
// login or a PIN change in turn.
TEST(PinPadNotice, DrawnBeforeTheReaderWaits) {
    // The host's locale plays no part in drawing: one of the three hosts
    // runs it.
    if (const char* chosen = std::getenv(kHostLocale); chosen && *chosen)
        GTEST_SKIP() << "run by the host without a locale";
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    int drawn = 0;
    for (int run = 0; run < 20; ++run) {
        const char* language = kLanguages[run % 3];
        const char* kind = run % 2 == 0 ? "login" : "change";
        SCOPED_TRACE(std::string(language) + " " + kind + " run " + std::to_string(run));
        // Each host starts its toolkit under the sanitizers: the watchdog
        // counts per host, not for all twenty.
        alarm(180);
        setenv(kNoticeProbe, kind, 1);
        setenv("TOLVANE_TEST_NOTICE_LANGUAGE", language, 1);
        const auto probe = tolvane_testing::Run({self});
        unsetenv(kNoticeProbe);
        unsetenv("TOLVANE_TEST_NOTICE_LANGUAGE");
        ASSERT_EQ(0, probe.exitCode) << probe.out << probe.err;
        long area = 0;
        long light = 0;
        long dark = 0;
        const size_t at = probe.out.find("notice: ");
        ASSERT_NE(std::string::npos, at) << probe.out;
        ASSERT_EQ(3, std::sscanf(probe.out.c_str() + at, "notice: %ld %ld %ld", &area, &light, &dark));
        // Most of the notice is its light background, and its text is drawn
        // on it.
        EXPECT_GT(light, area / 2);
        EXPECT_GT(dark, 20);
        if (light > area / 2 && dark > 20)
            ++drawn;
    }
    EXPECT_EQ(20, drawn);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    gui_tests::ArmWatchdog();
    // The three hosts run the same binary side by side: each writes its
    // report (into a folder of reports) under a name of its own.
    const char* host = std::getenv(kHostLocale);
    const std::string output = GTEST_FLAG_GET(output);
    if (output.rfind("xml:", 0) == 0 && !output.empty() && output.back() == '/')
        GTEST_FLAG_SET(output, output + "TolvaneLib_UserWindowsTest_" + (host && *host ? host : "C") + ".xml");
    // A host that chose its locale did so before it started the library.
    if (const char* chosen = std::getenv(kHostLocale); chosen && *chosen && !std::setlocale(LC_ALL, chosen)) {
        std::fprintf(stderr, "The locale %s is not installed\n", chosen);
        return 1;
    }
    g_before = LookAtHost();
    // The library's windows, not a framework that may be installed.
    setenv("TOLVANE_PIN_DIALOG_FRAMEWORK", "/nonexistent/tolvane-tests/libREZURORedazu.so", 1);
    try {
        Tolvane_GUI::InitializeGUI();
    } catch (const TolvaneLib::TolvaneException& e) {
        std::fprintf(stderr, "The library's GUI does not start: %ls\n", e.ToString().c_str());
        return 1;
    }
    g_after = LookAtHost();
    gui_tests::PrepareWindowTests();
    if (const char* probe = std::getenv(kNoticeProbe))
        return NoticeProbe(probe);
    return RUN_ALL_TESTS();
}
