#include "GUI/GuiSupport.h"

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <wx/button.h>
#include <wx/debug.h>
#include <wx/sizer.h>

#include "QELLogging/Log.h"
#include "Tolvane/GlobalOpts.h"

namespace TolvanePrivat {

wxString GuiText(const char* key) {
    const auto& translations = TolvaneLib::Singleton<TolvaneLib::GlobalOpts>::GetInstance().m_translations;
    return wxString(translations.GetValW4LangKey(key));
}

wxString GuiText(const char* key, const wxString& value) {
    return wxString(FillPlaceholder(GuiText(key).ToStdWstring(), value.ToStdWstring()));
}

std::wstring FillPlaceholder(const std::wstring& format, const std::wstring& value) {
    std::wstring out;
    bool filled = false;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] == L'%' && i + 1 < format.size()) {
            if (format[i + 1] == L'%') {
                out += L'%';
                ++i;
                continue;
            }
            if (format[i + 1] == L's' && !filled) {
                out += value;
                filled = true;
                ++i;
                continue;
            }
        }
        out += format[i];
    }
    return out;
}

void AddOkCancelButtons(wxWindow* parent, wxBoxSizer* row, const wxString& cancelLabel, wxButton*& ok,
                        wxButton*& cancel) {
    const wxSize buttonSize(80, 22);
    ok = new wxButton(parent, wxID_OK, "OK", wxDefaultPosition, buttonSize);
    cancel = new wxButton(parent, wxID_CANCEL, cancelLabel, wxDefaultPosition, buttonSize);
    ok->SetDefault();
    row->Add(ok);
    row->AddSpacer(20);
    row->Add(cancel);
    row->AddStretchSpacer();
}

void Wipe(std::wstring& text) {
    // Growing to the capacity reaches every character the storage may hold
    // (also those left behind by a shorter value) without reallocating.
    text.resize(text.capacity());
    if (!text.empty())
        OPENSSL_cleanse(text.data(), text.size() * sizeof(wchar_t));
    text.clear();
}

bool ToolkitDisplayAvailable() {
    // GTK comes with the toolkit, whose development files are not needed
    // for one call. Looked up from this module, the search also covers the
    // module's own dependencies when the library opened it with local
    // symbols.
    using InitCheck = int (*)(int*, char***);
    auto initCheck = reinterpret_cast<InitCheck>(dlsym(RTLD_DEFAULT, "gtk_init_check"));
    return !initCheck || initCheck(nullptr, nullptr) != 0;
}

namespace {

void AssertionToLog(const wxString& file, int line, const wxString& function, const wxString& condition,
                    const wxString& message) {
    Log::Error() << "wxWidgets assertion \"" << condition.ToStdWstring() << "\" failed in " << function.ToStdWstring()
                 << " (" << file.ToStdWstring() << ":" << line << "): " << message.ToStdWstring();
}

}  // namespace

void LogToolkitAssertions() {
    static const bool installed = [] {
        wxSetAssertHandler(AssertionToLog);
        return true;
    }();
    (void)installed;
}

}  // namespace TolvanePrivat
