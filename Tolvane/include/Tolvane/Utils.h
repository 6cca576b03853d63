#pragma once
// TolvaneLib::Utils: the PKI library's toolbox, all static. Wide text is
// UTF-32 (4-byte wchar_t, "UTF-32LE" to iconv); encoding names are iconv's,
// "char" meaning the C library's current character set. Conversions never
// throw for bad text: any failure gives an empty result, never a partial one.
#include <ctime>
#include <locale>
#include <string>
#include <vector>

#include "QELCrypt2/CryptHash.h"
#include "Tolvane/TolvaneExport.h"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

namespace TolvaneLib {

class TOLVANE_EXPORT Utils {
public:
    // How Base64Encode breaks lines; any other non-zero value is lbtLF.
    enum lineBreakType : int {
        lbtNone = 0,  // one line
        lbtCRLF = 1,  // lines of 76 characters separated by CR LF
        lbtLF = 2,    // lines of 76 characters separated by LF
    };

    Utils() = default;
    virtual ~Utils();

    // --- Files (the wide path is converted to UTF-8)

    // Appends the whole file; false (array unchanged) for an empty path, a
    // file that cannot be opened or a failed read.
    static bool LoadBinaryFile(const std::wstring& path, qelstd::QELArray<unsigned char>& out);
    // Appends the content up to its first zero byte; false when the file
    // cannot be opened or read.
    static bool LoadTextFile(const std::wstring& path, qelstd::QELBasicString<char>& out);

    // --- Text conversions

    // `length` bytes in `fromEncoding` (0: up to the terminating zero) as
    // wide text up to its first zero character.
    static std::wstring MultiByte2WideChar(const char* text, size_t length, const char* fromEncoding);
    static std::wstring MultiByte2WideChar(const std::string& text, const char* fromEncoding);
    // The string up to its first zero character.
    static std::wstring MultiByte2WideChar(const qelstd::QELBasicString<char>& text, const char* fromEncoding);
    static qelstd::QELBasicString<wchar_t> MultiByte2QELStringW(const qelstd::QELBasicString<char>& text,
                                                                const char* fromEncoding);
    static qelstd::QELBasicString<wchar_t> MultiByte2QELStringW(const char* text, size_t length,
                                                                const char* fromEncoding);
    // Wide text (up to its zero character) in `toEncoding`: every byte of the
    // converted text, so multi-byte targets such as "UTF-32LE" come whole.
    static std::string WideChar2String(const wchar_t* text, const char* toEncoding);
    // To "ASCII" when `ascii`, else to "UTF-8".
    static std::string WideChar2String(const wchar_t* text, bool ascii);
    static qelstd::QELBasicString<char> WideChar2QELString(const wchar_t* text, const char* toEncoding);
    static qelstd::QELBasicString<char> WideChar2QELString(const wchar_t* text, bool ascii);
    // UTF-8 text in `toEncoding` (null or empty: the configured code page,
    // GlobalOpts::m_codePage). The converted text may be at most as long as
    // the UTF-8 text: a target that needs more bytes (such as "UTF-16")
    // gives an empty result; single-byte code pages and UTF-8 always fit.
    static std::string EncodeToCodePage(const std::string& utf8Text, const char* toEncoding);
    // Wide text in the configured code page.
    static std::string EncodeToCodePage(const wchar_t* text);
    static std::string EncodeToCodePage(const qelstd::QELBasicString<wchar_t>& text);
    static std::string EncodeToCodePage(const std::wstring& text);

    // --- Base64 and hexadecimal

    // Appends the Base64 text (standard alphabet, "=" padding) to `out` and
    // returns its length. 102 "in = NULL" for null bytes (an empty array has
    // none), 102 "len = 0", 105 when the encoder fails.
    static size_t Base64Encode(const unsigned char* data, size_t length, qelstd::QELBasicString<char>& out,
                               lineBreakType breaks);
    static size_t Base64Encode(const qelstd::QELArray<unsigned char>& data, qelstd::QELBasicString<char>& out,
                               lineBreakType breaks);
    // Appends the decoded bytes and returns their number; characters outside
    // the alphabet are skipped and the first "=" ends the text. An empty text
    // gives 0. 102 "in = NULL" for null, 106 when the text ends inside a
    // group of four.
    static size_t Base64Decode(const char* text, qelstd::QELArray<unsigned char>& out);
    static size_t Base64Decode(const qelstd::QELBasicString<char>& text, qelstd::QELArray<unsigned char>& out);
    // Replaces `out` by the decoded bytes; returns the number of bytes before
    // the first zero byte.
    static size_t Base64Decode(const qelstd::QELBasicString<char>& text, qelstd::QELBasicString<char>& out);
    // Two lower-case digits per byte; `separator` (may be null) before every
    // byte whose index is a non-zero multiple of `group` (a group below 1
    // counts as 1).
    static std::string Bin2HexStr(const unsigned char* data, size_t length, int group, const char* separator);
    // The text cut into pieces of two characters (the last may be one), each
    // read with htoi and kept to eight bits; appends the bytes and returns
    // the vector's new size (0 for an empty text).
    static int HexStr2Bin(const std::string& hex, std::vector<unsigned char>& out);
    // The same into a byte array; returns the number of bytes converted.
    static int HexStr2Bin(const std::string& hex, qelstd::QELArray<unsigned char>& out);
    // Hexadecimal digits read from the end back to an "x" or "X"; any other
    // character counts its distance from "0".
    static unsigned int htoi(const char* text);

    // --- Reader and container names ("\\.\reader\container")

    // Empty for an empty name; unchanged when it holds the prefix anywhere;
    // else the prefix, the name and a backslash.
    static qelstd::QELBasicString<wchar_t> MakeFullReaderName(const qelstd::QELBasicString<wchar_t>& reader);
    // The container unchanged when it begins with the prefix, else the full
    // reader name followed by the container.
    static qelstd::QELBasicString<wchar_t> MakeFullContainerName(const qelstd::QELBasicString<wchar_t>& reader,
                                                                 const qelstd::QELBasicString<wchar_t>& container);
    // A name without the prefix is all container; with it, the reader is
    // what stands up to the next backslash and the container what follows,
    // without trailing backslashes.
    static void SplitFullContainerName(const qelstd::QELBasicString<wchar_t>& fullName,
                                       qelstd::QELBasicString<wchar_t>& reader,
                                       qelstd::QELBasicString<wchar_t>& container);

    // --- Other text operations

    // Without leading and trailing U+0020; an empty or all-blank text is
    // returned unchanged.
    static std::wstring Trim(const std::wstring& text);
    // Removes the first occurrence of `part` (up to its first zero
    // character); unchanged when `part` is empty or absent.
    static void CutFromText(qelstd::QELBasicString<char>& text, const qelstd::QELBasicString<char>& part);
    static void CutFromText(qelstd::QELBasicString<char>& text,
                            const qelstd::QELVector<qelstd::QELBasicString<char>>& parts);
    // Index of the first occurrence of `part`, both upper-cased with the
    // locale's character classification; -1 when absent, 0 for an empty part.
    static int FindSubstr(const qelstd::QELBasicString<char>& text, const qelstd::QELBasicString<char>& part,
                          const std::locale& locale);
    static int FindSubstr(const qelstd::QELBasicString<wchar_t>& text, const qelstd::QELBasicString<wchar_t>& part,
                          const std::locale& locale);

    // --- Dates, hashes, lists, versions, paths

    // The time in local time or UTC as "short" "%d.%m.%Y %H:%M:%S", "long"
    // "%A %d. %B %Y %H:%M:%S" (day and month names of `localeName` followed
    // by ".UTF-8", e.g. "cs_CZ"), "date" "%Y-%m-%d", "date2" "%d.%m.%Y", any
    // other key "%Y%m%d%H%M%S" (keys compared exactly). Empty when the time
    // cannot be broken down or the text does not fit 127 bytes.
    static std::string GetDateTimeStr(time_t time, bool local, const std::string& formatKey,
                                      const std::string& localeName);
    // Whole days from `first` to `second`: seconds / 86400 rounded down.
    static int DiffTime(time_t first, time_t second);
    // The last "dd/mm/yyyy hh:mm:ss" in the name, as local time; -1 when
    // there is none (or the name holds a line break, which the date pattern's
    // surroundings do not match).
    static time_t GetDateFromContainerName(const qelstd::QELBasicString<wchar_t>& name);
    // Digest of the bytes (QELCrypt2Lib::CryptHash).
    static qelstd::QELArray<unsigned char> GetHash(const qelstd::QELArray<unsigned char>& data,
                                                   QELCrypt2Lib::CryptHash::cptHashAlgorithm algorithm);
    // Index of the first element with the same bytes; -1 when none.
    static int GetIndexOf(const qelstd::QELVector<qelstd::QELArray<unsigned char>>& list,
                          const qelstd::QELArray<unsigned char>& item);
    // One part per "." plus one, read as decimal integers one separator
    // character apart; `parts` is resized to that count (new parts 0). The
    // first part that cannot be read stores 0 and leaves the later ones as
    // they were.
    static void ParseVersionStr(qelstd::QELArray<int>& parts, const std::string& version);
    // Lexicographic order of the parsed parts: "1.2" < "1.2.1", "1.9" <
    // "1.10"; equal versions are not less.
    static bool IsLessThanVersion(const std::string& a, const std::string& b);
    // The folder of the library file, ending with "/"; empty when it cannot
    // be found (callers take it for the current folder).
    static std::string GetDllPath();
    // Always "/tmp/".
    static std::string GetUserTempPath();
    // Whether the default logger runs, from the section DefaultLogger of
    // "log.ini" in GetDllPath(): on without the file or without a State, else
    // exactly when State contains "on". `level` gets LogLevel when it is a
    // number from 0 to 5, else 5.
    static bool IsDefaultLoggerOn(int& level);
};

}  // namespace TolvaneLib
