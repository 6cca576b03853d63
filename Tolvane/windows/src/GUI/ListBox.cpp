#include "Tolvane/ListBox.h"

#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/imaglist.h>
#include <wx/renderer.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <algorithm>

namespace TolvaneLib {

using qelstd::QELBasicString;

namespace {

QELBasicString<wchar_t> ToQel(const wxString& text) {
    return QELBasicString<wchar_t>(text.ToStdWstring());
}

// Room a header cell needs beside its text: the renderer's margins on
// either side and the column's separator.
const int kHeaderTextPadding = 24;

// The list's header row (its child other than the rows' window), or the list
// itself when it has none: the header's font measures its texts. The toolkit
// only declares the rows' window's class; both windows derive from wxWindow
// alone, so the addresses of the objects are those of their window parts.
const wxWindow* HeaderWindow(const wxListCtrl* list) {
    for (const wxWindow* child : list->GetChildren())
        if (static_cast<const void*>(child) != static_cast<const void*>(list->m_mainWin))
            return child;
    return list;
}

// Images of the check-box list, in the order of their indexes.
enum CheckImage { kUnchecked = 0, kChecked = 1 };

}  // namespace

// ---- ListBox

ListBox::ListBox() : m_columnCount(0), m_rowCount(0) {}

ListBox::ListBox(wxWindow* parent, int id, const wxPoint& pos, const wxSize& size, long style,
                 const wxValidator& validator, const wxString& name)
    : wxListCtrl(parent, id, pos, size, style, validator, name), m_columnCount(0), m_rowCount(0) {}

ListBox::~ListBox() = default;

long ListBox::AddHeaderColumn(const QELBasicString<wchar_t>& text, int width) {
    wxListItem column;
    column.SetMask(wxLIST_MASK_TEXT | wxLIST_MASK_WIDTH);
    column.SetText(wxString(text));
    // Never narrower than its header text in the header's font: a wider
    // language (or font) than the width was chosen for would cut the text
    // at the column's edge.
    const wxWindow* header = HeaderWindow(this);
    column.SetWidth(std::max(width, header->GetTextExtent(wxString(text)).GetWidth() + kHeaderTextPadding));
    const long index = InsertColumn(m_columnCount, column);
    ++m_columnCount;
    return index;
}

void ListBox::InsertItem(const Texts& texts) {
    if (texts.IsEmpty())
        return;
    const long row = wxListCtrl::InsertItem(m_rowCount, wxString(texts[0]));
    ++m_rowCount;
    for (size_t column = 1; column < texts.GetSize(); ++column)
        SetItem(row, static_cast<int>(column), wxString(texts[column]), -1);
}

void ListBox::InsertItem(const QELBasicString<wchar_t>& text) {
    wxListCtrl::InsertItem(m_rowCount, wxString(text));
    ++m_rowCount;
}

long ListBox::GetSelectedItemIndex() const {
    return GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
}

QELBasicString<wchar_t> ListBox::GetString(long row, int column) const {
    if (row == -1)
        return QELBasicString<wchar_t>();
    return ToQel(GetItemText(row, column));
}

ListBox::Texts ListBox::GetString(long row) const {
    Texts texts;
    for (int column = 0; column < m_columnCount; ++column) {
        QELBasicString<wchar_t> text = GetString(row, column);
        if (!text.empty())
            texts.Add(std::move(text));
    }
    return texts;
}

ListBox::Texts ListBox::GetSelected() {
    Texts texts;
    const long row = GetSelectedItemIndex();
    if (row == -1)
        return texts;
    for (int column = 0; column < m_columnCount; ++column)
        texts.Add(GetString(row, column));
    return texts;
}

QELBasicString<wchar_t> ListBox::GetSelected(int column) {
    const long row = GetSelectedItemIndex();
    if (row == -1)
        return QELBasicString<wchar_t>();
    return GetString(row, column);
}

void ListBox::DeleteItems(const qelstd::QELVector<int>& rows) {
    for (size_t i = rows.GetSize(); i > 0; --i) {
        DeleteItem(rows[i - 1]);
        --m_rowCount;
    }
}

bool ListBox::DeleteAllItems() {
    const bool deleted = wxListCtrl::DeleteAllItems();
    if (deleted)
        m_rowCount = 0;
    return deleted;
}

// ---- ListBoxCheckBoxes

ListBoxCheckBoxes::ListBoxCheckBoxes() : m_images(nullptr) {
    Bind(wxEVT_LEFT_DOWN, &ListBoxCheckBoxes::OnMouseEvent, this);
    Bind(wxEVT_KEY_DOWN, &ListBoxCheckBoxes::OnKeyDown, this);
}

ListBoxCheckBoxes::ListBoxCheckBoxes(wxWindow* parent, int id, const wxPoint& pos, const wxSize& size, long style,
                                     const wxValidator& validator, const wxString& name)
    : ListBox(parent, id, pos, size, style, validator, name), m_images(nullptr) {
    Bind(wxEVT_LEFT_DOWN, &ListBoxCheckBoxes::OnMouseEvent, this);
    Bind(wxEVT_KEY_DOWN, &ListBoxCheckBoxes::OnKeyDown, this);
    wxRendererNative& renderer = wxRendererNative::Get();
    const wxSize box = renderer.GetCheckBoxSize(this);
    m_images = new wxImageList(box.GetWidth(), box.GetHeight(), true, 1);
    AssignImageList(m_images, wxIMAGE_LIST_SMALL);

    const int states[] = {0, wxCONTROL_CHECKED, wxCONTROL_DISABLED, wxCONTROL_DISABLED | wxCONTROL_CHECKED};
    wxMemoryDC dc;
    for (int state : states) {
        wxBitmap image(box.GetWidth(), box.GetHeight());
        dc.SelectObject(image);
        dc.SetBackground(wxBrush(GetBackgroundColour()));
        dc.Clear();
        renderer.DrawCheckBox(this, dc, wxRect(box), state);
        dc.SelectObject(wxNullBitmap);
        m_images->Add(image);
    }
}

ListBoxCheckBoxes::~ListBoxCheckBoxes() = default;

bool ListBoxCheckBoxes::IsChecked(long row) const {
    wxListItem item;
    item.SetId(row);
    item.SetMask(wxLIST_MASK_IMAGE);
    return GetItem(item) && item.GetImage() == kChecked;
}

bool ListBoxCheckBoxes::SetChecked(long row, bool checked) {
    return SetItemImage(row, checked ? kChecked : kUnchecked);
}

ListBox::Texts ListBoxCheckBoxes::GetChecked(int column) {
    Texts texts;
    for (long row = 0; row < GetItemCount(); ++row) {
        if (!IsChecked(row))
            continue;
        QELBasicString<wchar_t> text = GetString(row, column);
        if (!text.empty())
            texts.Add(std::move(text));
    }
    return texts;
}

qelstd::QELVector<ListBox::Texts> ListBoxCheckBoxes::GetChecked() {
    qelstd::QELVector<Texts> rows;
    for (long row = 0; row < GetItemCount(); ++row) {
        if (!IsChecked(row))
            continue;
        Texts texts = GetString(row);
        if (!texts.IsEmpty())
            rows.Add(std::move(texts));
    }
    return rows;
}

qelstd::QELVector<int> ListBoxCheckBoxes::GetCheckedIndexes() {
    qelstd::QELVector<int> rows;
    for (long row = 0; row < GetItemCount(); ++row) {
        if (IsChecked(row))
            rows.Add(static_cast<int>(row));
    }
    return rows;
}

void ListBoxCheckBoxes::OnMouseEvent(wxMouseEvent& event) {
    // The list's inner window hands its mouse events to the control first,
    // in its own coordinates, which HitTest takes.
    int flags = 0;
    const long row = HitTest(event.GetPosition(), flags);
    if (row < 0) {
        event.Skip();
        return;
    }
    SetItemImage(row, IsChecked(row) ? kUnchecked : kChecked);
}

void ListBoxCheckBoxes::OnKeyDown(wxKeyEvent& event) {
    // Space ticks or unticks the row the keyboard is on, as a click on it
    // does; taken here, it no longer reaches the list, which would select
    // the row instead.
    long row = GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_FOCUSED);
    if (row < 0)
        row = GetSelectedItemIndex();
    if (event.GetKeyCode() != WXK_SPACE || event.HasAnyModifiers() || row < 0) {
        event.Skip();
        return;
    }
    SetItemImage(row, IsChecked(row) ? kUnchecked : kChecked);
}

// ---- NonSelectableListBox

NonSelectableListBox::NonSelectableListBox(wxWindow* parent, int id, const wxPoint& pos, const wxSize& size,
                                           wxFont font)
    : wxScrolledWindow(parent, id, pos, size, wxHSCROLL | wxVSCROLL, "panel"), m_font(font) {
    SetBackgroundColour(parent->GetBackgroundColour());
    m_sizer = new wxBoxSizer(wxVERTICAL);
    SetSizer(m_sizer);
    SetScrollRate(5, 1);
}

NonSelectableListBox::~NonSelectableListBox() = default;

void NonSelectableListBox::AddItem(const QELBasicString<wchar_t>& text) {
    // Escaped, so that an "&" in a name is shown instead of being taken as
    // a mnemonic marker.
    auto* line = new wxStaticText(this, wxID_ANY, wxControl::EscapeMnemonics(wxString(text)), wxDefaultPosition,
                                  wxDefaultSize, wxST_NO_AUTORESIZE, "staticText");
    line->Wrap(-1);
    line->SetFont(m_font);
    m_sizer->Add(line, 0, wxEXPAND, 0);
    m_lines.push_back(line);
    FitInside();
    Layout();
    Refresh(true);
    Update();
}

void NonSelectableListBox::AddBlank() {
    AddItem(QELBasicString<wchar_t>());
}

void NonSelectableListBox::AddItems(qelstd::QELVector<QELBasicString<wchar_t>>& texts) {
    for (const auto& text : texts)
        AddItem(text);
}

void NonSelectableListBox::DeleteItem(int index) {
    if (!IsIndexOk(index))
        return;
    if (m_lines[static_cast<size_t>(index)]->Destroy())
        m_lines.erase(m_lines.begin() + index);
}

bool NonSelectableListBox::IsIndexOk(int index) {
    return index >= 0 && static_cast<size_t>(index) < m_lines.size();
}

void NonSelectableListBox::DeleteAll() {
    for (int index = static_cast<int>(m_lines.size()) - 1; index >= 0; --index)
        DeleteItem(index);
}

QELBasicString<wchar_t> NonSelectableListBox::GetItem(int index) {
    if (!IsIndexOk(index))
        return QELBasicString<wchar_t>();
    return ToQel(m_lines[static_cast<size_t>(index)]->GetLabelText());
}

void NonSelectableListBox::SetItem(int index, const QELBasicString<wchar_t>& text) {
    if (!IsIndexOk(index))
        return;
    m_lines[static_cast<size_t>(index)]->SetLabel(wxControl::EscapeMnemonics(wxString(text)));
}

void NonSelectableListBox::SetItemPostfix(int index, const QELBasicString<wchar_t>& postfix) {
    const QELBasicString<wchar_t> text = GetItem(index);
    if (text.empty())
        return;
    SetItem(index, QELBasicString<wchar_t>(text + postfix));
}

void NonSelectableListBox::SetLastItemPostfix(const QELBasicString<wchar_t>& postfix) {
    SetItemPostfix(static_cast<int>(m_lines.size()) - 1, postfix);
}

}  // namespace TolvaneLib
