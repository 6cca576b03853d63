/*
 * Holds the general helpers of the library: files, text encodings, Base64, reader and container
 * names, dates, versions and the settings of the default logger. File, encoding and number
 * conversions mostly pass straight to shared or platform code, with encoding names translated and
 * Base64 failures routed into TolvaneException. The rest is worked out here and reports "nothing
 * found" by -1, an empty string or unchanged text. The default code page is read from the
 * GlobalOpts singleton at each call, so a changed setting takes effect at once.
 */
#include "Tolvane/Utils.h"

#include <iniparser.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <utility>

#include "QELValidationCommon/UtilsImpl.h"
#include "Tolvane/GlobalOpts.h"
#include "Tolvane/Singleton.h"
#include "Tolvane/TolvaneException.h"
#include "framework/Trace.h"
#include "platforms/Linux/Platform.h"

namespace TolvaneLib {

namespace U = QELValidationPrivat::UtilsImpl;
using qelstd::QELArray;
using qelstd::QELBasicString;
using TolvanePrivat::Log;
namespace Platform = TolvanePrivat::Platform;

namespace {

// The exception numbers of the shared Base64 code.
constexpr QELValidationPrivat::ErrorCodes kCodes{102, 103, 104, 101, 101, 101, 101, 105,
                                                 106, 101, 101, 101, 101, 101, 101, 101};

// The shared code calls this through a pointer in kFailure. A null message becomes empty text,
// because Throw builds a string from it.
[[noreturn]] void Raise(int code, const wchar_t* message) {
    TolvaneException::Throw(code, message ? message : L"", 0);
}

// Holds the addresses of the number table and of Raise; both live as long as the program, so the
// structure can be passed on freely.
const QELValidationPrivat::Failure kFailure{&kCodes, &Raise};

// The full-name prefix of readers and containers: two backslashes, a dot
// and a backslash.
const wchar_t kFullNamePrefix[] = L"\\\\.\\";
// Counts the characters after escaping, not those in the source, and without the closing zero. It
// must change together with the prefix.
constexpr size_t kFullNamePrefixLength = 4;

}  // namespace

Utils::~Utils() = default;

// --- Files

bool Utils::LoadBinaryFile(const std::wstring& path, QELArray<unsigned char>& out) {
    return U::LoadBinaryFile(path, out);
}

bool Utils::LoadTextFile(const std::wstring& path, QELBasicString<char>& out) {
    return U::LoadTextFile(path, out);
}

// --- Text conversions

std::wstring Utils::MultiByte2WideChar(const char* text, size_t length, const char* fromEncoding) {
    return U::MultiByte2WideChar(text, length, Platform::IconvName(fromEncoding));
}

std::wstring Utils::MultiByte2WideChar(const std::string& text, const char* fromEncoding) {
    // Empty text is answered here, so this overload does not pass on a length of 0.
    if (text.empty())
        return std::wstring();
    return MultiByte2WideChar(text.c_str(), text.size(), fromEncoding);
}

std::wstring Utils::MultiByte2WideChar(const QELBasicString<char>& text, const char* fromEncoding) {
    // The length goes on as 0 and only the C string is given, unlike in the std::string overload,
    // which passes the real size.
    return MultiByte2WideChar(text.c_str(), 0, fromEncoding);
}

QELBasicString<wchar_t> Utils::MultiByte2QELStringW(const QELBasicString<char>& text, const char* fromEncoding) {
    return MultiByte2WideChar(text, fromEncoding);
}

QELBasicString<wchar_t> Utils::MultiByte2QELStringW(const char* text, size_t length, const char* fromEncoding) {
    return MultiByte2WideChar(text, length, fromEncoding);
}

std::string Utils::WideChar2String(const wchar_t* text, const char* toEncoding) {
    return U::WideChar2String(text, Platform::IconvName(toEncoding));
}

std::string Utils::WideChar2String(const wchar_t* text, bool ascii) {
    // The literal selects the overload that takes an encoding name, because a pointer to
    // characters matches it better than bool does.
    return WideChar2String(text, ascii ? "ASCII" : "UTF-8");
}

QELBasicString<char> Utils::WideChar2QELString(const wchar_t* text, const char* toEncoding) {
    return WideChar2String(text, toEncoding);
}

QELBasicString<char> Utils::WideChar2QELString(const wchar_t* text, bool ascii) {
    return WideChar2String(text, ascii);
}

std::string Utils::EncodeToCodePage(const std::string& utf8Text, const char* toEncoding) {
    // Null and empty both mean "use the configured code page".
    if (!toEncoding || !*toEncoding)
        return Platform::Utf8ToEncodingWithinInputSize(utf8Text,
                                                       Singleton<GlobalOpts>::GetInstance().m_codePage.c_str());
    return Platform::Utf8ToEncodingWithinInputSize(utf8Text, toEncoding);
}

std::string Utils::EncodeToCodePage(const wchar_t* text) {
    // Wide text goes through the general conversion, not through the size-limited platform
    // function that the UTF-8 overload uses.
    return WideChar2String(text, Singleton<GlobalOpts>::GetInstance().m_codePage.c_str());
}

std::string Utils::EncodeToCodePage(const QELBasicString<wchar_t>& text) {
    return EncodeToCodePage(text.c_str());
}

std::string Utils::EncodeToCodePage(const std::wstring& text) {
    return EncodeToCodePage(text.c_str());
}

// --- Base64 and hexadecimal

size_t Utils::Base64Encode(const unsigned char* data, size_t length, QELBasicString<char>& out, lineBreakType breaks) {
    // kFailure makes errors in the shared encoder arrive as TolvaneException with this library's
    // numbers.
    return U::Base64Encode(kFailure, data, length, out, breaks);
}

size_t Utils::Base64Encode(const QELArray<unsigned char>& data, QELBasicString<char>& out, lineBreakType breaks) {
    return Base64Encode(data.Begin(), data.GetSize(), out, breaks);
}

size_t Utils::Base64Decode(const char* text, QELArray<unsigned char>& out) {
    return U::Base64Decode(kFailure, text, out);
}

size_t Utils::Base64Decode(const QELBasicString<char>& text, QELArray<unsigned char>& out) {
    return Base64Decode(text.c_str(), out);
}

size_t Utils::Base64Decode(const QELBasicString<char>& text, QELBasicString<char>& out) {
    QELArray<unsigned char> bytes;
    Base64Decode(text.c_str(), bytes);
    out.assign(bytes.begin(), bytes.end());
    // The result counts up to the first zero byte. "QQBC" decodes to 41 00 42: the output text
    // holds three characters, but 1 is returned, so binary data must be measured by the size of
    // the output.
    return std::strlen(out.c_str());
}

std::string Utils::Bin2HexStr(const unsigned char* data, size_t length, int group, const char* separator) {
    return U::Bin2HexStr(data, length, group, separator);
}

int Utils::HexStr2Bin(const std::string& hex, std::vector<unsigned char>& out) {
    return static_cast<int>(U::HexStr2Bin(hex, out));
}

int Utils::HexStr2Bin(const std::string& hex, QELArray<unsigned char>& out) {
    // The result is the growth of the array, not its size: one that goes from 3 to 5 bytes gives
    // 2.
    const size_t before = out.GetSize();
    U::HexStr2Bin(hex, out.GetVector());
    return static_cast<int>(out.GetSize() - before);
}

unsigned int Utils::htoi(const char* text) {
    return static_cast<unsigned int>(U::htoi(text));
}

// --- Reader and container names

QELBasicString<wchar_t> Utils::MakeFullReaderName(const QELBasicString<wchar_t>& reader) {
    // An empty name stays empty, and a name that already holds the prefix is not wrapped again, so
    // calling this twice does no harm.
    if (reader.empty() || reader.find(kFullNamePrefix) != std::wstring::npos)
        return reader;
    return QELBasicString<wchar_t>(kFullNamePrefix + reader + L"\\");
}

QELBasicString<wchar_t> Utils::MakeFullContainerName(const QELBasicString<wchar_t>& reader,
                                                     const QELBasicString<wchar_t>& container) {
    // A container name that is already full wins and the reader is ignored. Otherwise reader "R"
    // and container "C" give \\.\R\C, while an empty reader leaves just "C".
    if (container.compare(0, kFullNamePrefixLength, kFullNamePrefix) == 0)
        return container;
    return QELBasicString<wchar_t>(MakeFullReaderName(reader) + container);
}

void Utils::SplitFullContainerName(const QELBasicString<wchar_t>& fullName, QELBasicString<wchar_t>& reader,
                                   QELBasicString<wchar_t>& container) {
    // Both outputs are cleared before the full name is read, so neither may be the same object as
    // the input.
    reader.clear();
    container.clear();
    // Without the prefix at the very start there is no reader part, and the whole text counts as
    // the container.
    if (fullName.compare(0, kFullNamePrefixLength, kFullNamePrefix) != 0) {
        container = fullName;
        return;
    }
    const size_t separator = fullName.find(L'\\', kFullNamePrefixLength);
    // A prefix and a name with no further backslash denote a reader alone.
    if (separator == std::wstring::npos) {
        reader = fullName.substr(kFullNamePrefixLength);
        return;
    }
    reader = fullName.substr(kFullNamePrefixLength, separator - kFullNamePrefixLength);
    container = fullName.substr(separator + 1);
    const size_t last = container.find_last_not_of(L'\\');
    container.erase(last == std::wstring::npos ? 0 : last + 1);
}

// --- Other text operations

std::wstring Utils::Trim(const std::wstring& text) {
    // Only the space character is trimmed; tabs and line ends stay. In "  ab " the first kept
    // position is 2 and the last is 3, which gives "ab". Text with nothing but spaces is returned
    // as it is.
    const size_t first = text.find_first_not_of(L' ');
    if (first == std::wstring::npos)
        return text;
    const size_t last = text.find_last_not_of(L' ');
    return text.substr(first, last - first + 1);
}

// Removes just the first occurrence: cutting "bc" from "abcabc" leaves "aabc". An empty part or
// one that is not found changes nothing.
void Utils::CutFromText(QELBasicString<char>& text, const QELBasicString<char>& part) {
    const std::string cut(part.c_str());
    if (cut.empty())
        return;
    const size_t at = text.find(cut);
    if (at != std::string::npos)
        text.erase(at, cut.size());
}

void Utils::CutFromText(QELBasicString<char>& text, const qelstd::QELVector<QELBasicString<char>>& parts) {
    // Each part is searched in what the earlier ones left, so order counts: from "abc", cutting
    // "b" and then "ac" leaves nothing, but "ac" and then "b" leaves "ac".
    for (const QELBasicString<char>& part : parts)
        CutFromText(text, part);
}

namespace {

// Finds the first match regardless of case by comparing upper-case forms one character at a time,
// and gives its index or -1: "AD" in "Reader" is at 2. Letters whose upper case takes two
// characters are not expanded, and UTF-8 in char text is compared byte by byte.
template <class CharT>
int FindUpper(const std::basic_string<CharT>& text, const std::basic_string<CharT>& part, const std::locale& locale) {
    // Without this, an empty part in an empty text would give -1, because the search result then
    // equals the end of the text.
    if (part.empty())
        return 0;
    const auto& ctype = std::use_facet<std::ctype<CharT>>(locale);
    const auto same = [&ctype](CharT a, CharT b) { return ctype.toupper(a) == ctype.toupper(b); };
    const auto at = std::search(text.begin(), text.end(), part.begin(), part.end(), same);
    return at == text.end() ? -1 : static_cast<int>(at - text.begin());
}

}  // namespace

int Utils::FindSubstr(const QELBasicString<char>& text, const QELBasicString<char>& part, const std::locale& locale) {
    return FindUpper<char>(text, part, locale);
}

int Utils::FindSubstr(const QELBasicString<wchar_t>& text, const QELBasicString<wchar_t>& part,
                      const std::locale& locale) {
    return FindUpper<wchar_t>(text, part, locale);
}

// --- Dates

std::string Utils::GetDateTimeStr(time_t time, bool local, const std::string& formatKey,
                                  const std::string& localeName) {
    constexpr size_t kRoom = 128;
    struct tm parts {};
    // The _r forms fill the local structure, so threads do not share a buffer. They return null
    // when the year does not fit, which gives an empty string.
    if (!(local ? localtime_r(&time, &parts) : gmtime_r(&time, &parts)))
        return std::string();
    // Only this format writes out weekday and month, so it alone needs the locale; the others are
    // all digits.
    if (formatKey == "long")
        return Platform::FormatTimeInLocale("%A %d. %B %Y %H:%M:%S", parts, localeName + ".UTF-8", kRoom);
    // Any other key gets this compact form: time 0 in UTC gives 19700101000000, while "short"
    // gives 01.01.1970 00:00:00.
    const char* format = "%Y%m%d%H%M%S";
    if (formatKey == "short")
        format = "%d.%m.%Y %H:%M:%S";
    else if (formatKey == "date")
        format = "%Y-%m-%d";
    else if (formatKey == "date2")
        format = "%d.%m.%Y";
    char buffer[kRoom];
    const size_t n = strftime(buffer, sizeof buffer, format, &parts);
    return std::string(buffer, n);
}

// Counts whole days of 86400 seconds from the first time to the second, rounded down; calendar
// days and clock changes play no part.
int Utils::DiffTime(time_t first, time_t second) {
    constexpr long long kDay = 86400;
    const long long seconds = static_cast<long long>(second) - static_cast<long long>(first);
    // Division cuts towards zero, so -1 second gives 0 here and is corrected to -1 below. Exactly
    // -86400 has no remainder and stays -1; 86399 stays 0.
    long long days = seconds / kDay;
    if (seconds % kDay != 0 && seconds < 0)
        --days;  // towards minus infinity
    return static_cast<int>(days);
}

namespace {

// "dd/mm/yyyy hh:mm:ss" at `at`: 19 characters, digits where the pattern
// has \d.
constexpr const wchar_t kDatePattern[] = L"dd/dd/dddd dd:dd:dd";
// The array counts its closing zero, so one is taken off: 20 - 1 = 19.
constexpr size_t kDateLength = sizeof kDatePattern / sizeof kDatePattern[0] - 1;

// Does not test the length, so at + kDateLength must not go past the end of the name. Only the
// shape is compared; 99/99/9999 99:99:99 passes.
bool DateAt(const std::wstring& name, size_t at) {
    for (size_t i = 0; i < kDateLength; ++i) {
        const wchar_t c = name[at + i];
        if (kDatePattern[i] == L'd' ? !(c >= L'0' && c <= L'9') : c != kDatePattern[i])
            return false;
    }
    return true;
}

// Expects digits that DateAt has already confirmed; with at most four of them the value cannot
// overflow.
int Number(const std::wstring& name, size_t at, size_t digits) {
    int value = 0;
    for (size_t i = 0; i < digits; ++i)
        value = value * 10 + (name[at + i] - L'0');
    return value;
}

}  // namespace

time_t Utils::GetDateFromContainerName(const QELBasicString<wchar_t>& name) {
    // The name matches ".*(dd/dd/dddd dd:dd:dd).*" as a whole, the greedy
    // ".*" taking the last date. Scanned by hand: libstdc++'s std::regex
    // recurses once per character of ".*" and overflows the stack on long
    // names. "." matches no line terminator, so a name with one never
    // matches.
    if (name.find_first_of(L"\n\r\u2028\u2029") != std::wstring::npos || name.size() < kDateLength)
        return -1;
    // Starts at the last position where a date fits and moves left, so the rightmost date is found
    // first. With 25 characters the start is 25 - 19 = 6. The test comes before the decrement, so
    // the unsigned counter still reaches 0 and the loop ends there.
    for (size_t at = name.size() - kDateLength + 1; at-- > 0;) {
        if (!DateAt(name, at))
            continue;
        struct tm parts {};
        // The offsets follow the pattern, and struct tm counts months from 0 and years from 1900:
        // "05/03/2010 07:08:09" gives day 5, month 2 and year 110.
        parts.tm_mday = Number(name, at, 2);
        parts.tm_mon = Number(name, at + 3, 2) - 1;
        parts.tm_year = Number(name, at + 6, 4) - 1900;
        parts.tm_hour = Number(name, at + 11, 2);
        parts.tm_min = Number(name, at + 14, 2);
        parts.tm_sec = Number(name, at + 17, 2);
        parts.tm_isdst = -1;  // the system decides
        // The parts are read as local time, and mktime carries over values that are out of range,
        // so the 31st of April becomes the 1st of May. Its own failure value is -1, the same as
        // for a name without a date.
        return mktime(&parts);
    }
    return -1;
}

// --- Hashes, lists, versions

QELArray<unsigned char> Utils::GetHash(const QELArray<unsigned char>& data,
                                       QELCrypt2Lib::CryptHash::cptHashAlgorithm algorithm) {
    // A new hash object for each call, so nothing carries over from earlier data.
    QELCrypt2Lib::CryptHash hash(algorithm);
    hash.Update(data);
    QELArray<unsigned char> digest;
    hash.Finish(digest);
    return digest;
}

// Gives the first equal entry when there are duplicates, and -1 when there is none.
int Utils::GetIndexOf(const qelstd::QELVector<QELArray<unsigned char>>& list, const QELArray<unsigned char>& item) {
    for (size_t i = 0; i < list.GetSize(); ++i)
        if (list[i] == item)
            return static_cast<int>(i);
    return -1;
}

void Utils::ParseVersionStr(QELArray<int>& parts, const std::string& version) {
    // One part more than there are dots: "1.2.3" gives 3, and an empty version still gives one
    // part.
    const size_t count = static_cast<size_t>(std::count(version.begin(), version.end(), '.')) + 1;
    parts.GetVector().resize(count, 0);
    std::istringstream in(version);
    for (size_t i = 0; i < count; ++i) {
        // Steps over one character, the dot, without looking at it; the next read would otherwise
        // stop there.
        if (i > 0)
            in.ignore(1);
        int value = 0;
        if (!(in >> value)) {
            // The first part that cannot be read is 0; the later parts keep
            // their values.
            parts[i] = 0;
            return;
        }
        parts[i] = value;
    }
}

bool Utils::IsLessThanVersion(const std::string& a, const std::string& b) {
    // Both arrays start empty, so parts that ParseVersionStr does not reach are 0: "2.x.5" becomes
    // 2, 0, 0.
    QELArray<int> first;
    QELArray<int> second;
    ParseVersionStr(first, a);
    ParseVersionStr(second, b);
    // Parts compare as numbers, so 1.9 is less than 1.10, where text comparison would say the
    // opposite. When one list is the start of the other, the shorter is less: 1.2 comes before
    // 1.2.0.
    return std::lexicographical_compare(first.begin(), first.end(), second.begin(), second.end());
}

// --- Paths and the default logger

std::string Utils::GetDllPath() {
    // The scope must have a name: an unnamed one would end at once and trace the exit before the
    // work.
    const auto scope = TolvanePrivat::TraceScope(__FILE__, __LINE__, __func__);
    const std::string path = Platform::LibraryFile();
    if (path.empty()) {
        Log::Debug() << "DLL path was not found!";
        return std::string();
    }
    Log::Debug() << "DLL path: " << MultiByte2WideChar(path, "UTF-8");
    // Cut behind the folder separator: behind the first "/" of the last "//"
    // when there is one, else behind the last "/".
    const size_t doubled = path.rfind("//");
    // In /opt/a//b/lib.so the double slash starts at 6, so the result is /opt/a/ and the folder b
    // is dropped. /opt/b/lib.so has none and gives /opt/b/.
    const size_t cut = doubled != std::string::npos ? doubled : path.rfind('/');
    if (cut == std::string::npos)
        return std::string();
    return path.substr(0, cut + 1);
}

std::string Utils::GetUserTempPath() {
    // Ends in a slash like the result of GetDllPath, so a file name can be appended directly.
    return "/tmp/";
}

namespace {

// iniparser dictionaries have their own release function, so the unique_ptr below needs this
// deleter; it is not called for a null pointer.
struct DictionaryFree {
    void operator()(dictionary* d) const { iniparser_freedict(d); }
};

// A whole decimal number from 0 to 5, else `fallback`.
int LogLevelOf(const char* text, int fallback) {
    // strtol sets errno only on failure, so an old value would otherwise look like an overflow.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // Covers overflow, text without digits, trailing characters and values outside the range: "3"
    // gives 3, while "3x", "6" and "-1" give the fallback.
    if (errno != 0 || end == text || *end != '\0' || value < 0 || value > 5)
        return fallback;
    return static_cast<int>(value);
}

}  // namespace

// The logger counts as on unless log.ini can be read and its state entry says otherwise.
bool Utils::IsDefaultLoggerOn(int& level) {
    const auto scope = TolvanePrivat::TraceScope(__FILE__, __LINE__, __func__);
    constexpr int kDefaultLevel = 5;
    // Set before the first return, so the caller gets a usable level on every path.
    level = kDefaultLevel;
    // If GetDllPath found no folder, this is just "log.ini", looked up in the current directory.
    const std::string path = GetDllPath() + "log.ini";
    // iniparser reports a missing file on stderr: look first.
    if (access(path.c_str(), R_OK) != 0)
        return true;
    const std::unique_ptr<dictionary, DictionaryFree> ini(iniparser_load(path.c_str()));
    if (!ini)
        return true;
    // iniparser keeps section and key names in lower case.
    const char* state = iniparser_getstring(ini.get(), "defaultlogger:state", nullptr);
    // Without a state the level entry is not read at all, so a loglevel on its own has no effect.
    if (!state || !*state)
        return true;
    const char* logLevel = iniparser_getstring(ini.get(), "defaultlogger:loglevel", nullptr);
    if (logLevel && *logLevel)
        level = LogLevelOf(logLevel, kDefaultLevel);
    // Looks for lower-case "on" within the value, so "off" and "ON" both switch the logger off.
    // The level has been filled in by then in either case.
    return std::strstr(state, "on") != nullptr;
}

}  // namespace TolvaneLib
