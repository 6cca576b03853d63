// The certificate windows: the detail window's fields against what the
// openssl command prints for the same certificate (an RSA and a P-256
// certificate with Czech letters in their names), its answers, bytes that
// are no certificate, and the choice window with its rows, buttons and
// double click.
#include <gtest/gtest.h>
#include <wx/listctrl.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Caught.h"
#include "GuiTestSupport.h"
#include "Tolvane/SystemDlg.h"
#include "Tolvane/wxModalWindow.h"
#include "qelstd/QELException.h"
#include "tolvane_testing/common/LibraryLog.h"
#include "tolvane_testing/pki/OpensslPki.h"

using gui_tests::Child;
using gui_tests::Click;
using gui_tests::FindShownWithChild;
using gui_tests::RowCentre;
using gui_tests::Screenshot;
using gui_tests::Script;
using Der = qelstd::QELArray<unsigned char>;
using Ders = qelstd::QELVector<Der>;

namespace {

// Entries start with the stem and common name only; `Certs` fills in the rest after issuing.
// `derPath` goes to the openssl command and `der` to the library, so both sides of a comparison
// read the same certificate.
struct TestCert {
    std::string stem;
    std::string commonName;
    std::string derPath;
    Der der;
};

// A root and three certificates it issued: RSA and P-256 ones with Czech
// names and key usages, and a third one for the choice lists.
std::vector<TestCert>& Certs() {
    // Built on the first call and shared by every later test in the process. The reference is not
    // const, so a test that wants to alter bytes must work on a copy.
    static std::vector<TestCert> certs = [] {
        using tolvane_testing::CertSpec;
        // The order matters: tests use index 0 for the RSA certificate, 1 for the P-256 one and 2
        // for the third, and the choice window's rows and answers are checked against the same
        // indexes.
        const std::vector<TestCert> wanted = {
            {"rsa", "Úpěl ďábelské ódy", "", Der()},
            {"ec", "Jiří Šťastný", "", Der()},
            {"third", "Třetí certifikát", "", Der()},
        };
        const std::string dir = tolvane_testing::SharedFixtureDir("gui-certificates", [](const std::string& d) {
            using tolvane_testing::IssueCert;
            using tolvane_testing::MakeKey;
            // The root has to be issued first, because the three calls after it name root.pem and
            // root.key as their issuer.
            CertSpec root;
            root.subject = "/C=CZ/O=Certifikační autorita/CN=Kořenová CA";
            root.extensions = {"basicConstraints=critical,CA:TRUE", "keyUsage=critical,keyCertSign,cRLSign",
                               "subjectKeyIdentifier=hash"};
            root.endDate = "20400101000000Z";
            IssueCert(d, "root", MakeKey(d, "root", "rsa"), root);
            // The usage is marked critical here and not in the P-256 certificate, so the field
            // comparison covers the key usage text both with and without the "(critical)" suffix.
            CertSpec rsa;
            rsa.subject = "/C=CZ/O=Příliš žluťoučký kůň/CN=Úpěl ďábelské ódy";
            rsa.extensions = {"keyUsage=critical,digitalSignature,nonRepudiation"};
            rsa.serialHex = "7F3A";
            rsa.startDate = "20240301080000Z";
            rsa.endDate = "20270301080000Z";
            IssueCert(d, "rsa", MakeKey(d, "rsa", "rsa"), rsa, d + "/root.pem", d + "/root.key");
            CertSpec ec;
            ec.subject = "/C=CZ/L=Říčany/CN=Jiří Šťastný";
            ec.extensions = {"keyUsage=digitalSignature,keyAgreement"};
            // The byte C9 has its top bit set, so DER needs the leading 00 to keep the number
            // positive. The window and openssl must agree on how such a serial is printed.
            ec.serialHex = "00C9";
            IssueCert(d, "ec", MakeKey(d, "ec", "ec"), ec, d + "/root.pem", d + "/root.key");
            CertSpec third;
            third.subject = "/CN=Třetí certifikát";
            third.serialHex = "03";
            IssueCert(d, "third", MakeKey(d, "third", "ec"), third, d + "/root.pem", d + "/root.key");
        });
        std::vector<TestCert> made;
        // Taken by value since `wanted` is const; the copy receives its path and bytes and is
        // appended in the same order.
        for (TestCert cert : wanted) {
            const auto files = tolvane_testing::LoadCert(dir, cert.stem);
            cert.derPath = files.derPath;
            cert.der = Der(reinterpret_cast<const unsigned char*>(files.der.data()), files.der.size());
            made.push_back(cert);
        }
        return made;
    }();
    return certs;
}

// Adds the certificates in the order of `Certs`, so row n of the choice window, and an answer of
// n, mean `Certs()[n]`.
Ders AllDers() {
    Ders ders;
    for (const TestCert& cert : Certs())
        ders.Add(cert.der);
    return ders;
}

// Blank text gives an empty string: `first` is then npos and the substr is not reached. Only
// spaces and newlines are cut, and those inside the text stay.
std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \n");
    const size_t last = text.find_last_not_of(" \n");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// What `openssl x509` prints for the certificate, by the field names of the
// detail window: names one line each in UTF-8, serial, dates, the SHA-256
// fingerprint, and the key usage line ("(critical)" appended when marked).
std::map<std::string, std::string> OpensslFields(const std::string& derPath) {
    std::map<std::string, std::string> fields;
    // The "oneline" name format escapes bytes above 127; "-esc_msb" turns that off, so Czech
    // letters arrive as the UTF-8 that the window's fields are converted to.
    std::istringstream lines(tolvane_testing::OpensslOutput({"x509", "-in", derPath, "-inform", "DER", "-noout",
                                                             "-nameopt", "oneline,-esc_msb", "-subject", "-issuer",
                                                             "-serial", "-dates", "-fingerprint", "-sha256"}));
    // Maps openssl's label, left of the equals sign, to the name of the window's text control. A
    // label not listed here is dropped, so a different spelling in openssl's output leaves a field
    // out and fails the caller's count of seven.
    const std::map<std::string, std::string> names = {
        {"subject", "subject"},     {"issuer", "issuer"},     {"serial", "serialNumber"},
        {"notBefore", "notBefore"}, {"notAfter", "notAfter"}, {"sha256 Fingerprint", "sha256Fingerprint"},
    };
    for (std::string line; std::getline(lines, line);) {
        // Split at the first equals sign only, as names hold more of them: "subject=C = CZ, CN =
        // X" gives the key "subject" and the value "C = CZ, CN = X".
        const size_t equals = line.find('=');
        if (equals != std::string::npos && names.count(line.substr(0, equals)))
            fields[names.at(line.substr(0, equals))] = line.substr(equals + 1);
    }
    const std::string usage =
        tolvane_testing::OpensslOutput({"x509", "-in", derPath, "-inform", "DER", "-noout", "-ext", "keyUsage"});
    // The first line is the extension's heading, which carries the word "critical"; the usages
    // follow, indented, on the next line. Output without a newline counts as no key usage. The
    // field is set either way, so the map has it even for a certificate without the extension.
    const size_t newline = usage.find('\n');
    if (newline != std::string::npos) {
        fields["keyUsage"] = Trim(usage.substr(newline + 1));
        if (usage.substr(0, newline).find("critical") != std::string::npos)
            fields["keyUsage"] += " (critical)";
    } else {
        fields["keyUsage"] = "";
    }
    return fields;
}

// Reads the controls by the same seven names that `OpensslFields` uses as keys, so the two maps
// compare directly. A control that is absent or no text control yields "(no field)", and the
// failed comparison then names it.
std::map<std::string, std::string> ShownFields(wxWindow* detail) {
    std::map<std::string, std::string> fields;
    for (const char* name :
         {"subject", "issuer", "serialNumber", "notBefore", "notAfter", "keyUsage", "sha256Fingerprint"}) {
        auto* field = dynamic_cast<wxTextCtrl*>(Child(detail, name));
        std::string value = field ? std::string(field->GetValue().utf8_str()) : "(no field)";
        // The fingerprint's field shows it in two lines.
        if (std::string(name) == "sha256Fingerprint")
            value.erase(std::remove(value.begin(), value.end(), '\n'), value.end());
        fields[name] = value;
    }
    return fields;
}

// Recognised by a child control and not by the title, which lets the tests check the title
// separately. Null means no such window is shown, which tests also use to check that it has gone.
wxTopLevelWindow* DetailWindow() {
    return FindShownWithChild("sha256Fingerprint");
}
wxTopLevelWindow* ChoiceWindow() {
    return FindShownWithChild("listCtrl");
}
wxListCtrl* List(wxWindow* choice) {
    return dynamic_cast<wxListCtrl*>(Child(choice, "listCtrl"));
}

// Starting from -1 includes row 0 in the search; the result is -1 when nothing is selected.
long FirstSelected(wxListCtrl* list) {
    return list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
}

// A step that waits for the window `find` finds and keeps it.
Script::Step Found(wxTopLevelWindow*& window, wxTopLevelWindow* (*find)()) {
    // The step answers false until the window appears. It holds a reference to the caller's
    // variable, which must therefore outlive the script; the tests declare it before the `Script`.
    return [&window, find] {
        window = find();
        return window != nullptr;
    };
}

}  // namespace

TEST(CertificateWindow, FieldsAreWhatOpensslPrints) {
    for (const TestCert& cert : {Certs()[0], Certs()[1]}) {
        SCOPED_TRACE(cert.stem);
        const auto expected = OpensslFields(cert.derPath);
        // Six mapped lines and the key usage. Without this check, a label missing from openssl's
        // output would show up only as a puzzling difference inside the window step.
        ASSERT_EQ(7u, expected.size());
        wxTopLevelWindow* detail = nullptr;
        Script script({Found(detail, DetailWindow), Script::Wait(200), [&] {
                           EXPECT_EQ("Certificate test", detail->GetTitle());
                           EXPECT_EQ(expected, ShownFields(detail));
                           Screenshot("certificate_window_" + cert.stem);
                           Click(detail->FindWindow(wxID_OK));
                           return true;
                       }});
        // The script must begin before the call below, which returns only once the window is
        // closed, and it is a script step that closes it.
        script.Begin();
        EXPECT_EQ(0, TolvaneLib::SystemDlg_DisplayCert(cert.der));
        EXPECT_TRUE(script.Finished());
    }
}

TEST(CertificateWindow, ClosedWithoutOkAnswersOne) {
    for (bool escape : {false, true}) {
        SCOPED_TRACE(escape ? "Escape" : "close");
        wxTopLevelWindow* detail = nullptr;
        Script script({Found(detail, DetailWindow), Script::Wait(100), [&] {
                           if (escape) {
                               // Escape is pressed with the focus in a text field, so the window
                               // must react to the key even while a child control has the focus.
                               detail->FindWindow("subject")->SetFocus();
                               gui_tests::PressKey(WXK_ESCAPE);
                           } else {
                               // What the title bar's close box asks of the
                               // window.
                               detail->Close();
                           }
                           return true;
                       }});
        script.Begin();
        EXPECT_EQ(1, TolvaneLib::SystemDlg_DisplayCert(Certs()[2].der));
        EXPECT_TRUE(script.Finished());
        EXPECT_EQ(nullptr, DetailWindow());
    }
}

TEST(CertificateWindow, BytesThatAreNoCertificateShowNothing) {
    // Created before the calls so that it records what they log. The answer 1 is also that of a
    // window closed without OK, so the log lines are what shows that the bytes were refused.
    tolvane_testing::LibraryLog log;
    const unsigned char garbage[] = {0x30, 0x03, 0x02, 0x01, 0x05};
    // Were a window shown, nobody would end its run.
    EXPECT_EQ(1, TolvaneLib::SystemDlg_DisplayCert(Der(garbage, sizeof garbage)));
    EXPECT_EQ(1, TolvaneLib::SystemDlg_DisplayCert(Der()));
    // A copy, because `Certs` is shared: cutting the original in half would spoil the tests that
    // follow.
    Der cut = Certs()[0].der;
    cut.GetVector().resize(cut.GetSize() / 2);
    EXPECT_EQ(1, TolvaneLib::SystemDlg_DisplayCert(cut));
    // One line for each of the three refused inputs: the garbage, the empty array and the half
    // certificate.
    EXPECT_EQ(3u, log.Lines(2).size());
}

TEST(CertificateWindow, AMissingTextShowsNoWindow) {
    for (const char* key : {"CertDetailCaption", "CertKeyUsage", "CertFingerprint"}) {
        SCOPED_TRACE(key);
        // Named so that it lives until the end of the pass; an unnamed temporary would be gone
        // before the call below.
        gui_tests::TextsWithout texts({key});
        // No script runs here: the exception must come before a window opens, since no step would
        // close one.
        const auto e = tolvane_tests::Caught([] { TolvaneLib::SystemDlg_DisplayCert(Certs()[0].der); });
        EXPECT_EQ(101, e.GetErrorNumber());
    }
    for (const char* key : {"ChooseCertCaption", "ChooseCertMsg", "BtnDetail", "BtnCancel"}) {
        SCOPED_TRACE(key);
        gui_tests::TextsWithout texts({key});
        const auto e = tolvane_tests::Caught([] { TolvaneLib::SystemDlg_SelectCert(AllDers()); });
        EXPECT_EQ(101, e.GetErrorNumber());
    }
    EXPECT_EQ(nullptr, ChoiceWindow());
    EXPECT_EQ(nullptr, DetailWindow());
}

// Each case runs the window once. `row` is the row to click, or -1 where none is clicked, and
// `result` is the expected answer: a row index, or -1 for Cancel as well as for OK without a
// selection.
TEST(CertificateChoice, RowsButtonsAndAnswers) {
    enum Action { kNone, kClickRow, kSelectTwo };
    const struct {
        const char* name;
        Action action;
        long row;
        int button;
        int result;
    } cases[] = {
        {"second row, OK", kClickRow, 1, wxID_OK, 1},
        {"third row, OK", kClickRow, 2, wxID_OK, 2},
        {"no row, OK", kNone, -1, wxID_OK, -1},
        {"a row, then Cancel", kClickRow, 0, wxID_CANCEL, -1},
        {"rows three and two selected, OK", kSelectTwo, -1, wxID_OK, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wxTopLevelWindow* choice = nullptr;
        std::vector<Script::Step> steps = {Found(choice, ChoiceWindow), Script::Wait(150), [&] {
                                               wxListCtrl* list = List(choice);
                                               EXPECT_EQ("Choose certificate test", choice->GetTitle());
                                               EXPECT_EQ(3, list->GetItemCount());
                                               // Bounded by the real row count too, since a failed
                                               // EXPECT above does not stop the step and a short
                                               // list would otherwise be read past its end.
                                               for (long row = 0; row < 3 && row < list->GetItemCount(); ++row)
                                                   EXPECT_EQ(wxString::FromUTF8(Certs()[row].commonName),
                                                             list->GetItemText(row));
                                               // Nothing may be selected at the start, or the case
                                               // "no row, OK" could not answer -1.
                                               EXPECT_EQ(0, list->GetSelectedItemCount());
                                               if (c.action == kClickRow)
                                                   gui_tests::ClickAt(RowCentre(list, c.row));
                                               if (c.action == kSelectTwo) {
                                                   // Row 2 is selected before row 1 and the expected
                                                   // answer is 1, so an answer that simply kept the
                                                   // first row selected would fail.
                                                   list->SetItemState(2, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
                                                   list->SetItemState(1, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
                                               }
                                               return true;
                                           }};
        // A click takes effect only when its events are handled. Waiting until the row is really
        // selected keeps the button from being pressed too early, which would give -1.
        if (c.action == kClickRow)
            steps.push_back([&] { return FirstSelected(List(choice)) == c.row; });
        steps.push_back(Script::Wait(100));
        steps.push_back([&] {
            if (c.action == kClickRow && c.row == 1)
                Screenshot("certificate_choice");
            Click(choice->FindWindow(c.button));
            return true;
        });
        Script script(steps);
        script.Begin();
        EXPECT_EQ(c.result, TolvaneLib::SystemDlg_SelectCert(AllDers()));
        EXPECT_TRUE(script.Finished());
        EXPECT_EQ(nullptr, ChoiceWindow());
    }
}

// An empty list still opens the window, with no rows; OK then answers -1, as it does when no row
// is selected.
TEST(CertificateChoice, AnEmptyListAnswersMinusOne) {
    wxTopLevelWindow* choice = nullptr;
    Script script({Found(choice, ChoiceWindow), Script::Wait(100), [&] {
                       EXPECT_EQ(0, List(choice)->GetItemCount());
                       Screenshot("certificate_choice_empty");
                       Click(choice->FindWindow(wxID_OK));
                       return true;
                   }});
    script.Begin();
    EXPECT_EQ(-1, TolvaneLib::SystemDlg_SelectCert(Ders()));
    EXPECT_TRUE(script.Finished());
}

TEST(CertificateChoice, DoubleClickShowsTheCertificateAndKeepsTheChoiceOpen) {
    // Worked out before the window opens, so the openssl runs do not happen inside a script step.
    const auto expected = OpensslFields(Certs()[1].derPath);
    wxTopLevelWindow* choice = nullptr;
    wxTopLevelWindow* detail = nullptr;
    Script script({Found(choice, ChoiceWindow), Script::Wait(150),
                   [&] {
                       // Row 1 is the P-256 certificate, the one `expected` was taken from.
                       gui_tests::DoubleClickAt(RowCentre(List(choice), 1));
                       return true;
                   },
                   Found(detail, DetailWindow), Script::Wait(200),
                   [&] {
                       EXPECT_EQ(expected, ShownFields(detail));
                       EXPECT_TRUE(choice->IsShown());
                       EXPECT_TRUE(dynamic_cast<TolvaneLib::wxModalWindow*>(choice)->IsModal());
                       // The choice waits below the certificate window.
                       EXPECT_FALSE(choice->IsEnabled());
                       Screenshot("certificate_choice_detail");
                       Click(detail->FindWindow(wxID_OK));
                       return true;
                   },
                   [&] { return DetailWindow() == nullptr; },
                   [&] {
                       // Reached only after the step before it has seen the certificate window go;
                       // asked sooner, the choice could still be disabled.
                       EXPECT_TRUE(choice->IsShown());
                       EXPECT_TRUE(choice->IsEnabled());
                       Click(choice->FindWindow(wxID_CANCEL));
                       return true;
                   }});
    script.Begin();
    // Cancel answers -1 although the double click was made on a row.
    EXPECT_EQ(-1, TolvaneLib::SystemDlg_SelectCert(AllDers()));
    EXPECT_TRUE(script.Finished());
}

TEST(CertificateChoice, DetailsShowsTheSelectedRowOnly) {
    const auto expected = OpensslFields(Certs()[0].derPath);
    wxTopLevelWindow* choice = nullptr;
    wxTopLevelWindow* detail = nullptr;
    Script script({Found(choice, ChoiceWindow), Script::Wait(150),
                   [&] {
                       // 100 is the window id of the details button, as its label confirms.
                       EXPECT_EQ("Details test", choice->FindWindow(100)->GetLabel());
                       Click(choice->FindWindow(100));
                       return true;
                   },
                   Script::Wait(300),
                   [&] {
                       // Nothing selected: nothing to show.
                       EXPECT_EQ(nullptr, DetailWindow());
                       // That no window opens cannot be waited for as a condition, hence the fixed
                       // pause before the check above. Row 0 is then clicked, and the next step
                       // waits for its selection before the button is pressed again.
                       gui_tests::ClickAt(RowCentre(List(choice), 0));
                       return true;
                   },
                   [&] { return FirstSelected(List(choice)) == 0; },
                   [&] {
                       Click(choice->FindWindow(100));
                       return true;
                   },
                   Found(detail, DetailWindow), Script::Wait(100),
                   [&] {
                       EXPECT_EQ(expected, ShownFields(detail));
                       Click(detail->FindWindow(wxID_OK));
                       return true;
                   },
                   [&] { return DetailWindow() == nullptr; },
                   [&] {
                       Click(choice->FindWindow(wxID_OK));
                       return true;
                   }});
    script.Begin();
    // Here 0 is the index of the selected row: the selection made before the certificate window
    // opened still counts when OK is clicked.
    EXPECT_EQ(0, TolvaneLib::SystemDlg_SelectCert(AllDers()));
    EXPECT_TRUE(script.Finished());
}

// Three good certificates do not help: one bad entry at the end makes the whole call throw. As no
// script runs, the exception has to come before the window is shown.
TEST(CertificateChoice, ACertificateThatDoesNotParseShowsNoWindow) {
    Ders ders = AllDers();
    const unsigned char garbage[] = {0x04, 0x01, 0x00};
    ders.Add(Der(garbage, sizeof garbage));
    EXPECT_THROW(TolvaneLib::SystemDlg_SelectCert(ders), qelstd::QELException);
    EXPECT_EQ(nullptr, ChoiceWindow());
}
