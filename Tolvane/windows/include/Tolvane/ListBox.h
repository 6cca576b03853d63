#pragma once
// The list controls of the library's dialogs; all texts are wide strings.
//
// ListBox: a report list (wxListCtrl) with header columns and rows of texts,
// appended at the end; it counts the columns and rows that went through its
// own operations.
// ListBoxCheckBoxes: a ListBox with a check box in every row (the row's
// small image: 1 checked, 0 unchecked; a row inserted by InsertItem has no
// image and counts as unchecked), toggled by a left click anywhere on the
// row, or by Space on the row the keyboard is on; such a click or Space
// neither selects the row nor goes further.
// NonSelectableListBox: a scrolled panel of text lines the user cannot
// select, to which a suffix can be appended later (progress lines).
#include <wx/font.h>
#include <wx/listctrl.h>
#include <wx/scrolwin.h>

#include <vector>

#include "Tolvane/TolvaneExport.h"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

class wxBoxSizer;
class wxImageList;
class wxStaticText;

namespace TolvaneLib {

class TOLVANE_EXPORT ListBox : public wxListCtrl {
public:
    using Texts = qelstd::QELVector<qelstd::QELBasicString<wchar_t>>;

    ListBox();
    // Callers give wxLC_REPORT where they want header columns.
    ListBox(wxWindow* parent, int id, const wxPoint& pos, const wxSize& size, long style, const wxValidator& validator,
            const wxString& name);
    ~ListBox() override;

    // Appends a column `width` pixels wide, or as wide as its header text
    // needs when that is wider; returns the index the control reports for it.
    long AddHeaderColumn(const qelstd::QELBasicString<wchar_t>& text, int width);
    // Appends a row: the first text is its label, text j goes into column j.
    // An empty vector adds nothing.
    void InsertItem(const Texts& texts);
    void InsertItem(const qelstd::QELBasicString<wchar_t>& text);
    // The first selected row, -1 when none is selected.
    long GetSelectedItemIndex() const;
    // The text of one cell; empty for row -1.
    qelstd::QELBasicString<wchar_t> GetString(long row, int column) const;
    // The row's non-empty texts, in column order (positions need not match
    // columns).
    Texts GetString(long row) const;
    // Every text of the first selected row, empty ones included; an empty
    // vector without a selection.
    Texts GetSelected();
    // One text of the first selected row; empty without a selection.
    qelstd::QELBasicString<wchar_t> GetSelected(int column);
    // Deletes the rows from the last number of the vector to the first, so
    // that ascending numbers stay valid.
    void DeleteItems(const qelstd::QELVector<int>& rows);
    bool DeleteAllItems();

protected:
    int m_columnCount;
    int m_rowCount;
};

class TOLVANE_EXPORT ListBoxCheckBoxes : public ListBox {
public:
    ListBoxCheckBoxes();
    // Also draws the four check-box images with the platform's renderer:
    // 0 unchecked, 1 checked, 2 disabled unchecked, 3 disabled checked.
    ListBoxCheckBoxes(wxWindow* parent, int id, const wxPoint& pos, const wxSize& size, long style,
                      const wxValidator& validator, const wxString& name);
    ~ListBoxCheckBoxes() override;

    bool IsChecked(long row) const;
    bool SetChecked(long row, bool checked);
    // For each checked row in ascending order: the column's text (empty
    // texts left out).
    Texts GetChecked(int column);
    // For each checked row in ascending order: GetString(row) (rows without
    // any text left out).
    qelstd::QELVector<Texts> GetChecked();
    qelstd::QELVector<int> GetCheckedIndexes();

    void OnMouseEvent(wxMouseEvent& event);

private:
    void OnKeyDown(wxKeyEvent& event);

    wxImageList* m_images;  // owned by the control (assigned as its small-image list)
};

class TOLVANE_EXPORT NonSelectableListBox : public wxScrolledWindow {
public:
    NonSelectableListBox(wxWindow* parent, int id, const wxPoint& pos, const wxSize& size, wxFont font);
    ~NonSelectableListBox() override;

    // Appends a line and shows it at once (a long operation may still run).
    void AddItem(const qelstd::QELBasicString<wchar_t>& text);
    void AddBlank();
    void AddItems(qelstd::QELVector<qelstd::QELBasicString<wchar_t>>& texts);
    // Nothing for an index out of range.
    void DeleteItem(int index);
    bool IsIndexOk(int index);
    void DeleteAll();
    // The line's text; empty for an index out of range.
    qelstd::QELBasicString<wchar_t> GetItem(int index);
    void SetItem(int index, const qelstd::QELBasicString<wchar_t>& text);
    // Appends `postfix` to a line that has text; an empty or missing line
    // stays as it is.
    void SetItemPostfix(int index, const qelstd::QELBasicString<wchar_t>& postfix);
    void SetLastItemPostfix(const qelstd::QELBasicString<wchar_t>& postfix);

private:
    wxFont m_font;
    wxBoxSizer* m_sizer;
    std::vector<wxStaticText*> m_lines;
};

}  // namespace TolvaneLib
