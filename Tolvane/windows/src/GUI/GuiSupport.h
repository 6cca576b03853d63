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

// Gives the button `text` as it is written. The toolkit replaces a label that
// matches its stock label for the button's id ("OK" on wxID_OK, "Yes" on
// wxID_YES) with GTK's stock item, which GTK translates into the language of
// the process locale ("Budiž" under a Czech locale), not the library's.
void SetButtonText(wxButton* button, const wxString& text);

// The toolkit's standard message box without parent at the default position,
// with the library's button texts: "OK" as written, Yes, No and Cancel from
// the main dictionary ("BtnYes", "BtnNo", "BtnCancel"). Escape and the close
// box answer No on a question of Yes and No only (the toolkit would take Yes,
// the box's affirmative answer) and Cancel where there is one. The id of the
// button that ended the box.
int AskMessageBox(const wxString& message, const wxString& caption, long style);

// Overwrites every character the string's storage holds (OPENSSL_cleanse)
// and empties it; the storage stays allocated.
void Wipe(std::wstring& text);

// Whether the GUI toolkit can open its display (GTK's gtk_init_check, which
// the toolkit's own start repeats as a no-op). The toolkit's start must not
// be tried without one: on failure it deletes the application object that
// is starting it. GTK is told first not to set the process locale: its
// start would otherwise call setlocale(LC_ALL, "") inside the host, which
// changes how the host formats numbers and dates (a decimal comma under a
// Czech environment).
bool ToolkitDisplayAvailable();

// Keeps the process locale (every category) as it was when the object was
// made: restored when it goes. Held around the toolkit's start, which may
// set the locale on its own besides GTK.
class HostLocaleKeeper {
public:
    HostLocaleKeeper();
    ~HostLocaleKeeper();
    HostLocaleKeeper(const HostLocaleKeeper&) = delete;
    HostLocaleKeeper& operator=(const HostLocaleKeeper&) = delete;

private:
    std::string m_locale;
};

// From the first call on, the toolkit's assertion failures are written to the
// library log at error level. The toolkit's own handler would open a message
// box inside the host process, or end it.
void LogToolkitAssertions();

}  // namespace TolvanePrivat
