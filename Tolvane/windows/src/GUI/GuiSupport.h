#pragma once
// What the library's windows share: their texts from the main dictionary of
// the global options, the wiping of entered secrets, and where the toolkit's
// assertion failures go.
#include <wx/string.h>

#include <string>

class wxBoxSizer;
class wxButton;
class wxWindow;

namespace TolvanePrivat {

// The key's text in the current language and profile of the main dictionary
// (TranslationsGUI::GetValW4LangKey); a missing key throws its
// TolvaneException, so no window is built without its texts.
wxString GuiText(const char* key);
// The same with `value` in place of the text's first "%s". The dictionary is
// a file beside the library: it is never used as a printf format, so a text
// with other or more conversions shows them as written instead of reading
// arguments that do not exist.
wxString GuiText(const char* key, const wxString& value);
// `format` with its first "%s" replaced by `value` and every "%%" by "%".
std::wstring FillPlaceholder(const std::wstring& format, const std::wstring& value);

// The list windows' button pair: OK (wxID_OK, "OK", not translated; the
// default button) and Cancel (wxID_CANCEL, `cancelLabel`), both 80 by 22,
// made as children of `parent` and appended to `row` as OK, a 20-pixel gap,
// Cancel and a stretching spacer.
void AddOkCancelButtons(wxWindow* parent, wxBoxSizer* row, const wxString& cancelLabel, wxButton*& ok,
                        wxButton*& cancel);

// Overwrites every character the string's storage holds (OPENSSL_cleanse)
// and empties it; the storage stays allocated.
void Wipe(std::wstring& text);

// Whether the GUI toolkit can open its display (GTK's gtk_init_check, which
// the toolkit's own start repeats as a no-op). The toolkit's start must not
// be tried without one: on failure it deletes the application object that
// is starting it.
bool ToolkitDisplayAvailable();

// From the first call on, the toolkit's assertion failures are written to the
// library log at error level. The toolkit's own handler would open a message
// box inside the host process, or end it.
void LogToolkitAssertions();

}  // namespace TolvanePrivat
