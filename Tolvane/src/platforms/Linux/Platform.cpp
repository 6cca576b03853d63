/*
 * Supplies the Linux side of locale-dependent time texts, character conversion, the library's own
 * file path and the PIN dialog's location. The functions work independently, except that
 * conversion resolves its target through IconvName. Failed lookups and conversions give an empty
 * string instead of an exception.
 */
#include "platforms/Linux/Platform.h"

#include <dlfcn.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

int globalTempIntForDlAddr = 0;

namespace TolvanePrivat {
namespace Platform {

// "char" stands for the current locale's character set; other names, null included, pass
// unchanged. Use the result at once, as later locale calls may overwrite it.
const char* IconvName(const char* encoding) {
    if (encoding && std::strcmp(encoding, "char") == 0)
        return nl_langinfo(CODESET);
    return encoding;
}

std::string LibraryFile() {
    Dl_info info{};
    if (dladdr(&globalTempIntForDlAddr, &info) == 0 || !info.dli_fname)
        return std::string();
    return info.dli_fname;
}

namespace {

struct LocaleFree {
    void operator()(locale_t locale) const { freelocale(locale); }
};
using LocaleOwner = std::unique_ptr<std::remove_pointer_t<locale_t>, LocaleFree>;

struct IconvClose {
    void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using IconvOwner = std::unique_ptr<void, IconvClose>;

}  // namespace

// An unknown locale name falls back to the process's locale. The room includes the terminating
// zero: "%Y" for 2024 needs 5, and with 4 the result is empty.
std::string FormatTimeInLocale(const char* format, const struct tm& parts, const std::string& name, size_t room) {
    // A locale object of its own instead of setlocale(LC_TIME): the
    // process-wide switch would change other threads' texts meanwhile.
    const LocaleOwner named(newlocale(LC_TIME_MASK, name.c_str(), static_cast<locale_t>(nullptr)));
    std::vector<char> buffer(room, '\0');
    const size_t n = named ? strftime_l(buffer.data(), buffer.size(), format, &parts, named.get())
                           : strftime(buffer.data(), buffer.size(), format, &parts);
    return std::string(buffer.data(), n);
}

std::string Utf8ToEncodingWithinInputSize(const std::string& text, const char* toEncoding) {
    const char* target = IconvName(toEncoding);
    if (text.empty() || !target)
        return std::string();
    iconv_t cd = iconv_open(target, "UTF-8");
    // Checked before the owner exists, since -1 is not null and would be closed.
    if (cd == reinterpret_cast<iconv_t>(-1))
        return std::string();
    const IconvOwner owner(cd);
    std::vector<char> input(text.c_str(), text.c_str() + text.size() + 1);
    std::vector<char> output(input.size(), '\0');
    char* in = input.data();
    size_t inLeft = input.size();
    char* out = output.data();
    size_t outLeft = output.size();
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    // Output that outgrows the input fails: "abc" with its zero has 4 bytes, but UTF-16LE needs 8,
    // so the result is empty.
    if (iconv(cd, &in, &inLeft, &out, &outLeft) == static_cast<size_t>(-1))
        return std::string();
    return std::string(output.data(), strnlen(output.data(), output.size() - outLeft));
}

std::string PinDialogFrameworkPath() {
    if (const char* override = secure_getenv("TOLVANE_PIN_DIALOG_FRAMEWORK"))
        return override;
    return TOLVANE_PIN_DIALOG_FRAMEWORK;
}

}  // namespace Platform
}  // namespace TolvanePrivat
