#pragma once
// What the PKI library does differently on Linux: iconv's names, the
// library's own file, the C library's time locale and the PIN-dialog
// framework's file.
#include <ctime>
#include <string>

// An object of the library whose address dladdr maps to the library file.
extern int globalTempIntForDlAddr;

namespace TolvanePrivat {
namespace Platform {

// The iconv name of an encoding: glibc has no "char", which stands for the
// C library's current character set (nl_langinfo(CODESET)).
const char* IconvName(const char* encoding);

// Path of the file that holds the library, as the dynamic loader opened it
// (dladdr on globalTempIntForDlAddr); empty when the loader cannot tell.
std::string LibraryFile();

// strftime of `format` with the day and month names of the locale `name`
// (e.g. "cs_CZ.UTF-8"), without touching the process's locale; the
// calling thread's locale when that locale is not installed. Empty when the
// text does not fit `room` - 1 bytes.
std::string FormatTimeInLocale(const char* format, const struct tm& parts, const std::string& name, size_t room);

// `text` (with its terminating zero) from UTF-8 into `toEncoding` with at most
// `text.size() + 1` bytes of output, up to the first zero byte of the
// result; empty on any failure, also when the output does not fit.
std::string Utf8ToEncodingWithinInputSize(const std::string& text, const char* toEncoding);

// The optional PIN-dialog framework: the shared object named by
// TOLVANE_PIN_DIALOG_FRAMEWORK when it is set (tests; read with
// secure_getenv, so set-user-id programs ignore it), else the path fixed
// when the library was built.
std::string PinDialogFrameworkPath();

}  // namespace Platform
}  // namespace TolvanePrivat
