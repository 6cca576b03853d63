// The PIN dialog and the PIN-pad notice: keypad sequences against the PIN
// the caller receives, the hidden key, the keyboard, the texts with the PIN
// name, the wiping of the PIN, and the notice's non-blocking run.
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Caught.h"
#include "GuiTestSupport.h"
#include "Tolvane/Pkcs11PinDialog.h"
#include "tolvane_testing/common/LibraryLog.h"

using gui_tests::Child;
using gui_tests::Click;
using gui_tests::FindShown;
using gui_tests::OtherWindow;
using gui_tests::Screenshot;
using gui_tests::Script;
using TolvaneLib::Pkcs11PinDialog;
using TolvaneLib::Pkcs11PinPadDialog;

namespace {

using gui_tests::Buttons;
using gui_tests::Key;

// Null when there is no child of that name or it is not a text control, since dynamic_cast passes
// a null pointer on.
wxTextCtrl* Field(wxWindow* dialog) {
    return dynamic_cast<wxTextCtrl*>(Child(dialog, "text"));
}

// The static texts directly in the window, in creation order.
std::vector<wxString> Labels(wxWindow* window) {
    // Only direct children are looked at. A text inside a group box belongs to the box, so its
    // label is found by passing the box itself.
    std::vector<wxString> labels;
    for (wxWindow* child : window->GetChildren()) {
        if (auto* text = dynamic_cast<wxStaticText*>(child))
            labels.push_back(text->GetLabel());
    }
    return labels;
}

// The dialog once it is shown and drawn.
Script::Step WhenShown(Pkcs11PinDialog*& dialog) {
    // The capture refers to the caller's pointer, which must outlive the script. The step is
    // repeated until FindShown gives a dialog; that says the window is shown, so the callers add a
    // wait for the drawing.
    return [&dialog] {
        dialog = FindShown<Pkcs11PinDialog>();
        return dialog != nullptr;
    };
}

// Searches the raw bytes of the object for the text with its terminating zero, so L"73" is three
// wide characters long. Only the object's own memory is covered: text it merely points to, such as
// a long string on the heap, is not found.
bool HasWideText(const void* object, size_t size, const wchar_t* text) {
    const auto* bytes = static_cast<const unsigned char*>(object);
    const size_t length = (wcslen(text) + 1) * sizeof(wchar_t);
    return std::search(bytes, bytes + size, reinterpret_cast<const unsigned char*>(text),
                       reinterpret_cast<const unsigned char*>(text) + length) != bytes + size;
}

}  // namespace

TEST(PinDialog, KeypadSequences) {
    const struct {
        // The keys are the keypad's labels, "<<<" being the one that takes back the last digit.
        // The button is the id of the one that closes the dialog, and the PIN is what GetPin must
        // then give: nothing after Cancel, even with digits typed.
        const char* name;
        std::vector<const char*> keys;
        int button;
        std::wstring pin;
    } cases[] = {
        {"two digits, back, a digit, OK", {"1", "2", "<<<", "3"}, wxID_OK, L"13"},
        {"back on the empty field", {"<<<"}, wxID_OK, L""},
        {"back on the empty field, then a digit", {"<<<", "4"}, wxID_OK, L"4"},
        {"digits, then Cancel", {"7", "8"}, wxID_CANCEL, L""},
        {"OK on the empty field", {}, wxID_OK, L""},
        {"every digit", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "0"}, wxID_OK, L"1234567890"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pkcs11PinDialog dialog(1, "PIN");
        Pkcs11PinDialog* shown = nullptr;
        std::vector<Script::Step> steps = {WhenShown(shown), Script::Wait(100)};
        size_t typed = 0;
        for (const char* key : c.keys) {
            // The field's length after this key, worked out before the dialog runs: 1, 2, <<<, 3
            // gives 1, 2, 1, 2. On an empty field "<<<" leaves 0, and the test for it keeps the
            // unsigned count from wrapping round.
            const size_t expected = std::string(key) == "<<<" ? (typed ? typed - 1 : 0) : typed + 1;
            typed = expected;
            // The key is captured by value because the loop variable is gone when the step runs.
            // The dialog is captured by reference, as it outlives the script of its case.
            steps.push_back([&dialog, key] {
                Click(Key(&dialog, key));
                return true;
            });
            // The field shows one mask character per digit, never a digit.
            steps.push_back([&dialog, expected] {
                const wxString value = Field(&dialog)->GetValue();
                // The asterisks are the field's real content, not a password style's display, as
                // GetValue would give the typed text then. The step polls until the click has been
                // handled; a digit in the field would leave it waiting until the time limit.
                return value == wxString(expected, '*');
            });
        }
        steps.push_back([&dialog, &c] {
            // Only the first case has four keys, so one screenshot is taken for the whole table.
            if (c.keys.size() == 4)
                Screenshot("pin_dialog_typed");
            Click(dialog.FindWindow(c.button));
            return true;
        });
        Script script(steps);
        script.Begin();
        // ShowModal gives 0 for OK and for Cancel alike, so a caller cannot tell the two apart by
        // it. Cancel and OK on an empty field both leave an empty PIN.
        EXPECT_EQ(0, dialog.ShowModal());
        EXPECT_TRUE(script.Finished());
        // The dialog found on screen is this case's own and not one left from an earlier case.
        EXPECT_EQ(&dialog, shown);
        EXPECT_EQ(c.pin, dialog.GetPin());
    }
}

TEST(PinDialog, TheHiddenKeyKeepsItsCellAndTakesNoClick) {
    Pkcs11PinDialog dialog(1, "PIN");
    std::vector<wxButton*> buttons;
    Buttons(&dialog, buttons);
    wxButton* hidden = nullptr;
    for (wxButton* button : buttons) {
        // OK and Cancel carry labels, so among the buttons the name "button" with an empty label
        // picks out the hidden key.
        if (button->GetName() == "button" && button->GetLabel().empty())
            hidden = button;
    }
    ASSERT_NE(nullptr, hidden);
    // IsShown tells the key's own flag and does not depend on its parent, so the check means
    // something although the dialog is not on screen yet.
    EXPECT_FALSE(hidden->IsShown());

    Pkcs11PinDialog* shown = nullptr;
    Script script({WhenShown(shown), Script::Wait(100),
                   [&] {
                       // Below "7", left of "0", which stays under "8".
                       const wxPoint seven = Key(&dialog, "7")->GetPosition();
                       const wxPoint eight = Key(&dialog, "8")->GetPosition();
                       const wxPoint zero = Key(&dialog, "0")->GetPosition();
                       EXPECT_EQ(seven.x, hidden->GetPosition().x);
                       EXPECT_EQ(zero.y, hidden->GetPosition().y);
                       EXPECT_GT(zero.y, seven.y);
                       // The hidden key holds its place in the grid. Were its cell given up, "0"
                       // could slide to the left under "7" and no longer share the column of "8".
                       EXPECT_EQ(eight.x, zero.x);
                       // The top left corner plus half the size is the middle of the cell in
                       // screen coordinates. The click is aimed at that point, where a user would
                       // expect a key.
                       gui_tests::ClickAt(hidden->GetScreenRect().GetPosition() + hidden->GetSize() / 2);
                       return true;
                   },
                   Script::Wait(300),
                   [&] {
                       // That nothing happens cannot be polled for, so a fixed wait goes before
                       // this check and gives a wrongly accepted click time to show up.
                       EXPECT_EQ("", Field(&dialog)->GetValue());
                       Screenshot("pin_dialog_hidden_key_clicked");
                       Click(dialog.FindWindow(wxID_OK));
                       return true;
                   }});
    script.Begin();
    dialog.ShowModal();
    EXPECT_TRUE(script.Finished());
    EXPECT_EQ(L"", dialog.GetPin());
}

TEST(PinDialog, TheKeyboardCannotTypeIntoTheField) {
    Pkcs11PinDialog dialog(1, "PIN");
    wxTextCtrl* field = Field(&dialog);
    ASSERT_NE(nullptr, field);
    EXPECT_FALSE(field->IsEditable());
    Pkcs11PinDialog* shown = nullptr;
    Script script({WhenShown(shown), Script::Wait(100),
                   // The typed keys do reach the field when it may be edited,
                   // so the second half shows the dialog's own setting.
                   [&] {
                       // The first half is the counter-check: with editing allowed, "12" must
                       // arrive. Without it, an empty field later could simply mean that the
                       // simulated keys went elsewhere.
                       field->SetEditable(true);
                       field->SetFocus();
                       return true;
                   },
                   Script::Wait(100),
                   [&] {
                       // Typed keys go to the window with the focus, so the focus was set one step
                       // earlier, with a wait for it to take effect.
                       gui_tests::Type("12");
                       return true;
                   },
                   [&] { return field->GetValue() == "12"; },
                   [&] {
                       // ChangeValue empties the field without sending a text event. Editing is
                       // then switched off again, which puts the dialog back into its own state
                       // before "34" is typed.
                       field->ChangeValue("");
                       field->SetEditable(false);
                       field->SetFocus();
                       gui_tests::Type("34");
                       return true;
                   },
                   Script::Wait(300),
                   [&] {
                       EXPECT_EQ("", field->GetValue());
                       // A read-only field still takes changes made by the program, so the keypad
                       // goes on working and puts in its mask character.
                       Click(Key(&dialog, "5"));
                       return true;
                   },
                   [&] { return field->GetValue() == "*"; },
                   [&] {
                       Click(dialog.FindWindow(wxID_OK));
                       return true;
                   }});
    script.Begin();
    dialog.ShowModal();
    EXPECT_TRUE(script.Finished());
    // The PIN comes from the keypad alone: neither "12", which did stand in the field, nor "34" is
    // part of it.
    EXPECT_EQ(L"5", dialog.GetPin());
}

TEST(PinDialog, TextsCarryThePinName) {
    for (const char* name : {"PIN", "PUK"}) {
        SCOPED_TRACE(name);
        const wxString pinName(name);
        Pkcs11PinDialog dialog(pinName == "PIN" ? 1 : 3, name);
        // The name replaces the placeholder of the test text "Enter [%s]", so "PUK" gives "Enter
        // [PUK]".
        EXPECT_EQ("Enter [" + pinName + "]", dialog.GetTitle());
        EXPECT_EQ("modalwindow", dialog.GetName());
        const std::vector<wxString> labels = Labels(&dialog);
        // One label only, because the text in front of the field is a child of the group box and
        // is checked there.
        ASSERT_EQ(1u, labels.size());
        EXPECT_EQ("Type the [" + pinName + "] on the keypad:", labels[0]);
        wxWindow* box = Child(&dialog, "groupBox");
        ASSERT_NE(nullptr, box);
        EXPECT_EQ(std::vector<wxString>{pinName + ":"}, Labels(box));
        EXPECT_EQ("OK", dialog.FindWindow(wxID_OK)->GetLabel());
        // The test text differs from the usual "Cancel", so a label supplied by the toolkit
        // instead of the dictionary would fail here.
        EXPECT_EQ("Cancel test", dialog.FindWindow(wxID_CANCEL)->GetLabel());

        Pkcs11PinDialog* shown = nullptr;
        Script script({WhenShown(shown), Script::Wait(200), [&] {
                           Screenshot(std::string("pin_dialog_") + name);
                           Click(dialog.FindWindow(wxID_CANCEL));
                           return true;
                       }});
        script.Begin();
        dialog.ShowModal();
        EXPECT_TRUE(script.Finished());
        EXPECT_EQ(L"", dialog.GetPin());
    }
}

TEST(PinDialog, TheDialogKeepsNoDigitOnceThePinIsTaken) {
    Pkcs11PinDialog dialog(1, "PIN");
    Pkcs11PinDialog* shown = nullptr;
    Script script({WhenShown(shown), Script::Wait(100),
                   [&] {
                       Click(Key(&dialog, "7"));
                       return true;
                   },
                   [&] { return Field(&dialog)->GetValue() == "*"; },
                   [&] {
                       // The second digit is clicked only after the first mask character has
                       // appeared, which fixes the order of the PIN as 7, 3.
                       Click(Key(&dialog, "3"));
                       return true;
                   },
                   [&] { return Field(&dialog)->GetValue() == "**"; },
                   [&] {
                       Click(dialog.FindWindow(wxID_OK));
                       return true;
                   }});
    script.Begin();
    dialog.ShowModal();
    ASSERT_TRUE(script.Finished());
    // Closing the dialog empties the field as well, so not even the number of digits can be read
    // from it afterwards.
    EXPECT_EQ("", Field(&dialog)->GetValue());
    // A PIN this short sits in the dialog object itself: the search finds it
    // there until the caller has taken it.
    EXPECT_TRUE(HasWideText(&dialog, sizeof dialog, L"73"));
    // GetPin hands the PIN over once and wipes the dialog's copy. The search before it must find
    // the text, or the search after it would prove nothing; a second call gives an empty PIN.
    EXPECT_EQ(L"73", dialog.GetPin());
    EXPECT_FALSE(HasWideText(&dialog, sizeof dialog, L"73"));
    EXPECT_EQ(L"", dialog.GetPin());
}

TEST(PinDialog, AMissingTextBuildsNoWindow) {
    for (const char* key : {"PinDialogCaption", "PinDialogMsg", "BtnCancel"}) {
        SCOPED_TRACE(key);
        // The object lives for one pass of the loop, so all texts are back before the next key is
        // taken out.
        gui_tests::TextsWithout texts({key});
        // The constructor itself must throw, as the dialog is neither shown nor used. Each of the
        // keys in the list leads to the same error number, 101.
        const auto e = tolvane_tests::Caught([] { Pkcs11PinDialog dialog(1, "PIN"); });
        EXPECT_EQ(101, e.GetErrorNumber());
    }
    for (const char* key : {"PinDialogCaption", "PinPadDialogMsg"}) {
        SCOPED_TRACE(key);
        gui_tests::TextsWithout texts({key});
        const auto e = tolvane_tests::Caught([] { Pkcs11PinPadDialog notice("PIN", false); });
        EXPECT_EQ(101, e.GetErrorNumber());
    }
    // FindShown looks at shown windows only: none of the failed constructors has left one on the
    // screen.
    EXPECT_EQ(nullptr, FindShown<TolvaneLib::wxModalWindow>());
}

TEST(PinPadNotice, NonBlockShowReturnsWithTheNoticeOnScreen) {
    tolvane_testing::LibraryLog log;
    // The second window makes the modal state visible from outside: it is disabled while the
    // notice runs and enabled again after its end.
    OtherWindow other;
    Pkcs11PinPadDialog notice("PIN", false);
    EXPECT_EQ(1122, notice.GetId());
    EXPECT_EQ("Enter [PIN]", notice.GetTitle());
    // The second constructor argument chooses the message: false gives the text for entering, true
    // the one for a change, as the next test shows.
    EXPECT_EQ(std::vector<wxString>{"Enter the [PIN] on the reader"}, Labels(&notice));

    // Nobody ends this run: it returns by itself once the notice is drawn.
    notice.NonBlockShow();
    // The call has returned, yet the notice still counts as modal and keeps the other windows
    // disabled. That lasts until NonBlockClose, so each NonBlockShow needs its closing call.
    EXPECT_TRUE(notice.IsShown());
    EXPECT_TRUE(notice.IsModal());
    EXPECT_FALSE(other.frame->IsEnabled());
    const std::string shot = Screenshot("pinpad_notice");
    // The message is drawn although no event is processed any more.
    EXPECT_GT(gui_tests::DarkPixels(shot, notice.GetScreenRect()), 50);

    notice.NonBlockClose();
    EXPECT_FALSE(notice.IsShown());
    EXPECT_FALSE(notice.IsModal());
    EXPECT_TRUE(other.frame->IsEnabled());
    const auto debug = log.Lines(5);
    EXPECT_NE(debug.end(),
              std::find(debug.begin(), debug.end(), L"Debug: Showing PinPad dialog and running main event loop."));
    // The loop had already been left when NonBlockClose ended the run. A toolkit assertion about
    // stopping it would be logged among these lines.
    EXPECT_TRUE(log.Lines(2).empty());
}

TEST(PinPadNotice, TheChangeNoticeHasItsOwnText) {
    Pkcs11PinPadDialog notice("PUK", true);
    EXPECT_EQ("Enter [PUK]", notice.GetTitle());
    EXPECT_EQ(std::vector<wxString>{"Change the [PUK] on the reader"}, Labels(&notice));
    notice.NonBlockShow();
    // The screenshot has to come between the two calls, as the notice is on screen only from
    // NonBlockShow to NonBlockClose.
    Screenshot("pinpad_notice_change");
    notice.NonBlockClose();
    EXPECT_FALSE(notice.IsShown());
}
