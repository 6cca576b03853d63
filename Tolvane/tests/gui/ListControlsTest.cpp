// The list controls: a report list's rows and texts, the check-box list
// toggled by clicks on its rows (without selecting them), and the progress
// lines with their suffixes.
#include <gtest/gtest.h>
#include <wx/sizer.h>

#include <string>
#include <vector>

#include "GuiTestSupport.h"
#include "Tolvane/ListBox.h"
#include "Tolvane/wxModalWindow.h"

using gui_tests::ClickAt;
using gui_tests::RowCentre;
using gui_tests::Screenshot;
using gui_tests::Script;
using TolvaneLib::ListBox;
using TolvaneLib::ListBoxCheckBoxes;
using TolvaneLib::NonSelectableListBox;
using Texts = ListBox::Texts;
using Wide = qelstd::QELBasicString<wchar_t>;

namespace {

// The library's container is copied element by element into a std::vector, so that gtest can
// compare it with a braced list and print both sides when they differ.
std::vector<std::wstring> Plain(const Texts& texts) {
    return std::vector<std::wstring>(texts.begin(), texts.end());
}

std::vector<int> Plain(const qelstd::QELVector<int>& rows) {
    return std::vector<int>(rows.begin(), rows.end());
}

// A window holding the list under test, as a dialog of the library holds
// its lists.
class Host : public TolvaneLib::wxModalWindow {
public:
    // The base is built without a parent window. SetSizer hands the sizer to the window, which
    // deletes it, so the member is only a borrowed pointer for Place.
    Host()
        : wxModalWindow(nullptr, wxID_ANY, "lists", wxDefaultPosition, wxSize(560, 420), wxDEFAULT_FRAME_STYLE,
                        "modalwindow"),
          sizer(new wxBoxSizer(wxVERTICAL)) {
        SetSizer(sizer);
    }
    // Proportion 1 with wxEXPAND lets the list fill the window up to a 10 pixel border. Layout
    // applies this at once, so the list has its size before the window is first shown.
    void Place(wxWindow* window) {
        sizer->Add(window, 1, wxEXPAND | wxALL, 10);
        Layout();
        CentreOnScreen(wxBOTH);
    }
    wxBoxSizer* sizer;
};

// The last argument is the mask: only the selected bit of this row changes, and state 0 under that
// mask clears it. Other rows keep their state, so a test can select several by repeated calls.
void Select(wxListCtrl* list, long row, bool selected) {
    list->SetItemState(row, selected ? wxLIST_STATE_SELECTED : 0, wxLIST_STATE_SELECTED);
}

}  // namespace

TEST(ReportList, RowsColumnsAndSelection) {
    Host host;
    // The host is the list's parent and destroys it, so the test holds a plain pointer and must
    // not delete it.
    auto* list =
        new ListBox(&host, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT, wxDefaultValidator, "listCtrl");
    host.Place(list);
    EXPECT_EQ(0, list->AddHeaderColumn(L"first", 150));
    EXPECT_EQ(1, list->AddHeaderColumn(L"second", 150));
    EXPECT_EQ(2, list->AddHeaderColumn(L"third", 150));
    EXPECT_EQ(3, list->GetColumnCount());

    // A row without any cell is not added: the count stays 0, and the next row becomes row 0.
    list->InsertItem(Texts());
    EXPECT_EQ(0, list->GetItemCount());
    list->InsertItem(Texts{L"a0", L"", L"c0"});
    list->InsertItem(Texts{L"a1", L"b1", L"c1"});
    // A single string makes a row with only its first cell filled; GetString(2) below therefore
    // gives one text.
    list->InsertItem(Wide(L"a2"));
    list->InsertItem(Texts{L"a3", L"b3", L"c3"});
    ASSERT_EQ(4, list->GetItemCount());

    // The empty second cell is left out: the third text comes second.
    EXPECT_EQ((std::vector<std::wstring>{L"a0", L"c0"}), Plain(list->GetString(0)));
    EXPECT_EQ(L"", list->GetString(0, 1));
    EXPECT_EQ(L"c0", list->GetString(0, 2));
    // A row number of -1 reads as an empty text, so the result of GetSelectedItemIndex can be
    // passed on even when nothing is selected.
    EXPECT_EQ(L"", list->GetString(-1, 0));
    EXPECT_EQ((std::vector<std::wstring>{L"a2"}), Plain(list->GetString(2)));

    EXPECT_EQ(-1, list->GetSelectedItemIndex());
    EXPECT_TRUE(list->GetSelected().IsEmpty());
    EXPECT_EQ(L"", list->GetSelected(1));
    Select(list, 0, true);
    EXPECT_EQ(0, list->GetSelectedItemIndex());
    // Unlike GetString(0) above, which gave two texts for this row, GetSelected keeps the empty
    // cell in its place, so position 2 is still the third column.
    EXPECT_EQ((std::vector<std::wstring>{L"a0", L"", L"c0"}), Plain(list->GetSelected()));
    // Several rows selected: the first one counts.
    Select(list, 0, false);
    // Row 3 is selected before row 1, so the expected 1 shows that the lowest row number counts
    // and not the order of selecting.
    Select(list, 3, true);
    Select(list, 1, true);
    EXPECT_EQ(1, list->GetSelectedItemIndex());
    EXPECT_EQ(L"b1", list->GetSelected(1));

    // ShowModal returns only after EndModal, so the script must be begun before it. The wait gives
    // the list time to be drawn before the screenshot.
    Script script({Script::Wait(300), [&] {
                       Screenshot("list_box");
                       host.EndModal(0);
                       return true;
                   }});
    script.Begin();
    host.ShowModal();
    EXPECT_TRUE(script.Finished());

    // Rows given in ascending order go from the last one; a new row comes at
    // the end of what is left.
    list->DeleteItems(qelstd::QELVector<int>{0, 2});
    // Of a0 to a3, rows 0 and 2 go and a1 and a3 stay. Deleting row 0 first would shift the rest,
    // so that row 2 would then be a3 and a2 would wrongly survive.
    ASSERT_EQ(2, list->GetItemCount());
    EXPECT_EQ(L"a1", list->GetString(0, 0));
    EXPECT_EQ(L"a3", list->GetString(1, 0));
    list->InsertItem(Texts{L"a4"});
    ASSERT_EQ(3, list->GetItemCount());
    EXPECT_EQ(L"a4", list->GetString(2, 0));

    EXPECT_TRUE(list->DeleteAllItems());
    EXPECT_EQ(0, list->GetItemCount());
    // The emptied list takes rows again, numbered from 0.
    list->InsertItem(Wide(L"again"));
    EXPECT_EQ(L"again", list->GetString(0, 0));
}

TEST(CheckBoxList, ClicksOnARowToggleItsBoxWithoutSelectingIt) {
    Host host;
    auto* list = new ListBoxCheckBoxes(&host, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT,
                                       wxDefaultValidator, "listCtrl");
    host.Place(list);
    list->AddHeaderColumn(L"name", 200);
    list->AddHeaderColumn(L"serial", 200);
    list->InsertItem(Texts{L"first", L"01"});
    list->InsertItem(Texts{L"second", L""});
    // The rows differ in what they hold: both texts, a name only, nothing, both. The row without
    // texts can still be clicked and checked, but counts differently in GetChecked below.
    list->InsertItem(Texts{L"", L""});
    list->InsertItem(Texts{L"fourth", L"04"});

    // A fresh row has no image and is unchecked.
    EXPECT_EQ(-1, [&] {
        wxListItem item;
        item.SetId(0);
        // The mask limits the query to the image index; -1 stands for a row without an image.
        item.SetMask(wxLIST_MASK_IMAGE);
        list->GetItem(item);
        return item.GetImage();
    }());
    EXPECT_FALSE(list->IsChecked(0));
    EXPECT_TRUE(list->GetCheckedIndexes().IsEmpty());
    EXPECT_EQ(4, list->GetImageList(wxIMAGE_LIST_SMALL)->GetImageCount());

    // Row 3 is selected before the clicks. If a click on row 0, 1 or 2 selected its row,
    // GetSelectedItemIndex would give that lower number instead of 3.
    Select(list, 3, true);
    // A click reaches the list as an event of the running loop, after the step that sent it has
    // returned. Each click therefore has a step of its own, and the next one polls IsChecked until
    // the event has been handled.
    Script script({Script::Wait(200),
                   [&] {
                       ClickAt(RowCentre(list, 0));
                       return true;
                   },
                   [&] { return list->IsChecked(0); },
                   [&] {
                       ClickAt(RowCentre(list, 1));
                       return true;
                   },
                   [&] { return list->IsChecked(1); },
                   [&] {
                       ClickAt(RowCentre(list, 2));
                       return true;
                   },
                   [&] { return list->IsChecked(2); }, Script::Wait(100),
                   [&] {
                       Screenshot("list_box_check_boxes");
                       // The clicks did not select their rows.
                       EXPECT_EQ(3, list->GetSelectedItemIndex());
                       EXPECT_EQ(std::vector<int>({0, 1, 2}), Plain(list->GetCheckedIndexes()));
                       // Empty cells are left out per column: rows 0 to 2 are checked, yet column
                       // 0 gives two texts and column 1 only one. A position in the result is thus
                       // not a row number; GetCheckedIndexes gives those.
                       EXPECT_EQ((std::vector<std::wstring>{L"first", L"second"}), Plain(list->GetChecked(0)));
                       EXPECT_EQ((std::vector<std::wstring>{L"01"}), Plain(list->GetChecked(1)));
                       const auto rows = list->GetChecked();
                       // The row without any text is left out.
                       EXPECT_EQ(2u, rows.GetSize());
                       // EXPECT_EQ goes on after a failure, so the size is tested again before
                       // indexing. ASSERT_EQ cannot stand here, as its plain return does not fit a
                       // lambda that returns bool.
                       if (rows.GetSize() == 2) {
                           EXPECT_EQ((std::vector<std::wstring>{L"first", L"01"}), Plain(rows[0]));
                           EXPECT_EQ((std::vector<std::wstring>{L"second"}), Plain(rows[1]));
                       }
                       // A second click clears the box.
                       ClickAt(RowCentre(list, 1));
                       return true;
                   },
                   [&] { return !list->IsChecked(1); },
                   [&] {
                       // Below the last row the toolkit's own handling runs,
                       // which clears the selection of a list like this.
                       wxRect last;
                       list->GetItemRect(3, last);
                       // GetItemRect is relative to the list, while the click needs screen
                       // coordinates. The point lies 30 pixels under the last row's bottom edge,
                       // where no row is hit.
                       ClickAt(list->ClientToScreen(wxPoint(last.GetX() + 20, last.GetBottom() + 30)));
                       return true;
                   },
                   [&] { return list->GetSelectedItemIndex() == -1; }, Script::Wait(100),
                   [&] {
                       // Row 1 was cleared by its second click, and the click below the rows
                       // changed no box.
                       EXPECT_EQ(std::vector<int>({0, 2}), Plain(list->GetCheckedIndexes()));
                       host.EndModal(0);
                       return true;
                   }});
    script.Begin();
    host.ShowModal();
    EXPECT_TRUE(script.Finished());

    // Boxes can also be set by code, after the run has ended. From {0, 2}, checking 3 and clearing
    // 0 leaves {2, 3}. The result is true for both calls, so it is not the box's new state.
    EXPECT_TRUE(list->SetChecked(3, true));
    EXPECT_TRUE(list->SetChecked(0, false));
    EXPECT_EQ(std::vector<int>({2, 3}), Plain(list->GetCheckedIndexes()));
}

TEST(ProgressLines, LinesAndSuffixes) {
    Host host;
    wxFont font = host.GetFont();
    // wxFont copies its data on write, so the host's own font keeps its size.
    font.SetPointSize(11);
    auto* lines = new NonSelectableListBox(&host, wxID_ANY, wxDefaultPosition, wxDefaultSize, font);
    host.Place(lines);
    EXPECT_EQ("panel", lines->GetName());
    lines->AddItem(L"Removing certificate Jan Novák");
    lines->AddBlank();
    // In wxWidgets labels an ampersand can mark a mnemonic; GetItem(2) below must give it back as
    // it was put in.
    lines->AddItem(L"Removing key of Smith & Co");
    qelstd::QELVector<Wide> more{Wide(L"third"), Wide(L"fourth")};
    // The lines are now 0 certificate, 1 blank, 2 key, 3 third and 4 fourth; the indexes below
    // rest on this order.
    lines->AddItems(more);

    lines->SetItemPostfix(0, L" OK");
    lines->SetItemPostfix(1, L" OK");  // a blank line stays blank
    lines->SetItemPostfix(7, L" OK");  // no such line
    lines->SetLastItemPostfix(L" failed");
    EXPECT_EQ(L"Removing certificate Jan Novák OK", lines->GetItem(0));
    EXPECT_EQ(L"", lines->GetItem(1));
    EXPECT_EQ(L"Removing key of Smith & Co", lines->GetItem(2));
    EXPECT_EQ(L"fourth failed", lines->GetItem(4));
    EXPECT_EQ(L"", lines->GetItem(5));
    EXPECT_EQ(L"", lines->GetItem(-1));

    Script script({Script::Wait(300), [&] {
                       Screenshot("non_selectable_list_box");
                       host.EndModal(0);
                       return true;
                   }});
    script.Begin();
    host.ShowModal();
    EXPECT_TRUE(script.Finished());

    // Deleting outside the range changes nothing: five lines remain, so 4 is still valid and 5 is
    // not.
    lines->DeleteItem(-1);
    lines->DeleteItem(5);
    EXPECT_TRUE(lines->IsIndexOk(4));
    EXPECT_FALSE(lines->IsIndexOk(5));
    // The later lines move up by one: the key line goes from 2 to 1, and 3 becomes the last valid
    // index.
    lines->DeleteItem(1);
    EXPECT_EQ(L"Removing key of Smith & Co", lines->GetItem(1));
    EXPECT_FALSE(lines->IsIndexOk(4));
    // SetItem replaces the whole line, including the suffix " OK" added earlier.
    lines->SetItem(0, L"replaced");
    EXPECT_EQ(L"replaced", lines->GetItem(0));
    lines->DeleteAll();
    EXPECT_FALSE(lines->IsIndexOk(0));
    EXPECT_EQ(L"", lines->GetItem(0));
}
