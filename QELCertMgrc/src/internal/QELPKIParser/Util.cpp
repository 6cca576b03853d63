/*
 * Small helpers for certificate code: code set conversion, hexadecimal text, times and string
 * editing. Wide and narrow conversions go through QELCertMgrc::Utils and hexadecimal work through
 * the QEL_hex functions, whose malloc blocks are held by owners here until their content is
 * copied. GenTimeToTime_t computes seconds since 1970 by its own calendar arithmetic, without the
 * C library's time zone. The string editors change their argument in place and treat a null or
 * empty search text as nothing to do.
 */
#include "QELPKIParser/Util.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "QELCertMgrc/Utils.h"
#include "qel_common/qel_hexfmt.h"
#include "qel_common/qel_time.h"
#include "qel_openssl/qel_owners.hpp"

namespace QELPKIParser {

namespace {

// Takes ownership of a malloc block and copies it into a string. The owner frees the block on
// return, also when the copy throws; null becomes an empty string.
StlString MallocText(char* text) {
    const qelssl::MallocString owned(text);
    return owned ? StlString(owned.get()) : StlString();
}

constexpr int64_t kSecondsPerDay = 86400;

int64_t SecondsOfYear(int64_t year) {
    return (Util::isLeapYear(static_cast<int>(year)) ? 366 : 365) * kSecondsPerDay;
}

// Days of the months before month `month0` (0 = January) of the year.
int64_t DaysBeforeMonth(int64_t year, int month0) {
    // February has its common-year length here. The loop adds the leap day once it has passed
    // month 1, so the days before March 2024 are 31 + 28 + 1 = 60.
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int64_t days = 0;
    for (int m = 0; m < month0; ++m)
        days += kDays[m] + (m == 1 && Util::isLeapYear(static_cast<int>(year)) ? 1 : 0);
    return days;
}

}  // namespace

const StlStringW Util::m_certstore_my = L"MY";
const StlStringW Util::m_certstore_addrbook = L"AddressBook";

Util::~Util() = default;

// ---- code sets ----

StlStringW Util::MultiByte2WideChar(const char* text, const char* codeSet) {
    if (!text || !codeSet)
        return StlStringW();
    // The access layer's conversion goes to its wide strings ("wchar_t").
    return QELCertMgrc::Utils::MultiByte2WideChar(text, codeSet);
}

StlStringW Util::MultiByte2WideChar(const StlString& text, const char* codeSet) {
    // An empty text is answered here, without a call to the conversion.
    return text.empty() ? StlStringW() : MultiByte2WideChar(text.c_str(), codeSet);
}

StlString Util::WideChar2String(const wchar_t* text) {
    return text ? QELCertMgrc::Utils::WideChar2MultiByte(text, "char") : StlString();
}

StlString Util::UTF8Decode(const char* text) {
    if (!text)
        return StlString();
    // The result is in the "char" code set, not in UTF-8: the text goes from UTF-8 to wide
    // characters and from there to narrow ones.
    return WideChar2String(MultiByte2WideChar(text, "UTF-8").c_str());
}

// ---- hexadecimal ----

StlString Util::Bin2HexStr(const unsigned char* bytes, size_t length, int groupSize, const char* separator) {
    // With a group size below 1 there are no groups to part, so the separator is passed as null
    // whatever the caller gave.
    return MallocText(QEL_hex_bin2text(bytes, length, groupSize, groupSize >= 1 ? separator : nullptr));
}

StlString& Util::Bignum2HexStr(const unsigned char* bytes, int length, bool spaced, StlString& out) {
    // A zero or negative length clears the output. Without the check a negative length would
    // become a huge size_t in the cast.
    out = length > 0 ? Bin2HexStr(bytes, static_cast<size_t>(length), 1, spaced ? " " : nullptr) : StlString();
    return out;
}

int Util::HexStr2Bin(const StlString& hex, Vector<unsigned char>& out) {
    size_t count = 0;
    const qelssl::MallocBytes bytes(QEL_hex_pairs2bin(hex.data(), hex.size(), &count));
    // Decoded bytes are appended, so earlier content of the vector stays. The return value is the
    // size of the whole vector and not the number of bytes added.
    if (bytes)
        out.insert(out.end(), bytes.get(), bytes.get() + count);
    return static_cast<int>(out.size());
}

unsigned int Util::htoi(const char* text) {
    return static_cast<unsigned int>(QEL_hex_htoi(text));
}

// ---- time ----

StlStringW Util::ConvTime_t(const time_t* time, bool local) {
    return ConvTime_t("%Y%m%d%H%M%S", time, local);
}

StlStringW Util::ConvTime_t(const char* format, const time_t* time, bool local) {
    constexpr size_t kBufferSize = 1000;
    constexpr size_t kKeptCharacters = 79;
    struct tm broken = {};
    // Both time functions report success as 0. A failure gives an empty string, like a null format
    // or time.
    if (!format || !time || (local ? SafeLocalTime(time, &broken) : SafeGMTime(time, &broken)) != 0)
        return StlStringW();
    char buffer[kBufferSize];
    const size_t length = std::strftime(buffer, sizeof buffer, format, &broken);
    // strftime returns 0 when the result does not fit the buffer, whose content is then undefined,
    // so it must not be read.
    if (length == 0)
        return StlStringW();
    StlStringW text = MultiByte2WideChar(StlString(buffer, length), "char");
    // The limit counts wide characters after the conversion, not the bytes that strftime wrote.
    if (text.size() > kKeptCharacters)
        text.resize(kKeptCharacters);
    return text;
}

time_t Util::GenTimeToTime_t(const char* text) {
    // Fields that sscanf does not reach stay 0; milliseconds are read past
    // and not used.
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, milliseconds = 0;
    // Widths split the digits without separators: "20240301120000" gives 2024, 3, 1, 12, 0, 0. A
    // trailing "Z" does not match the point and merely ends the scan, and the fields are taken as
    // UTC.
    std::sscanf(text ? text : "", "%4d%2d%2d%2d%2d%2d.%3d", &year, &month, &day, &hour, &minute, &second,
                &milliseconds);
    // A month outside 1-12 carries over into the year, so the month table
    // is never read outside its twelve entries.
    int64_t month0 = static_cast<int64_t>(month) - 1;
    // Plain division rounds towards zero, which would be wrong for month 0. There month0 is -1,
    // the carry is -(12 / 12) = -1, and month0 becomes 11, December of the year before. Month 13
    // gives carry 1 and January of the next year.
    const int64_t carry = month0 >= 0 ? month0 / 12 : -((11 - month0) / 12);  // rounded down
    const int64_t fullYear = year + carry;
    month0 -= carry * 12;

    int64_t seconds = 0;
    // One of the two loops runs at most: the first adds whole years from 1970 on, the second
    // subtracts them for earlier years.
    for (int64_t y = 1970; y < fullYear; ++y)
        seconds += SecondsOfYear(y);
    for (int64_t y = fullYear; y < 1970; ++y)
        seconds -= SecondsOfYear(y);
    seconds += DaysBeforeMonth(fullYear, static_cast<int>(month0)) * kSecondsPerDay;
    // Day, hour, minute and second are not range-checked and simply add up, so day 32 of January
    // counts as 1 February.
    seconds += (static_cast<int64_t>(day) - 1) * kSecondsPerDay + static_cast<int64_t>(hour) * 3600 +
               static_cast<int64_t>(minute) * 60 + second;
    return static_cast<time_t>(seconds);
}

bool Util::isLeapYear(int year) {
    // 2000 is a leap year by the first test; 1900 is not, being divisible by 100 but not by 400.
    return year % 400 == 0 || (year % 4 == 0 && year % 100 != 0);
}

// ---- strings ----

StlString Util::ToUpper(StlString text) {
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char for
    // bytes above 127.
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

StlString& Util::StringReplaceAll(StlString& text, const StlString& search, const StlString& replacement) {
    if (search.empty())
        return text;
    // Searching again inside a replacement that holds the search text would
    // replace forever.
    const size_t resume = replacement.find(search) == StlString::npos ? 0 : replacement.size();
    // With resume 0 the search looks at the replacement again, together with what follows it.
    // Replacing "ab" by "a" in "abb" gives "ab" and then "a".
    for (size_t at = text.find(search); at != StlString::npos; at = text.find(search, at + resume))
        text.replace(at, search.size(), replacement);
    return text;
}

StlString& Util::RemoveSubstr(StlString& text, const StlString& search) {
    if (search.empty())
        return text;
    // The search restarts at the beginning, since a removal can join two halves into a new match:
    // "ab" taken out of "aabb" leaves "ab", which goes too.
    for (size_t at = text.find(search); at != StlString::npos; at = text.find(search))
        text.erase(at, search.size());
    return text;
}

long Util::MyFind(const StlString& text, const char* search, long* end, bool reverse) {
    if (!search || !*search)
        return -1;
    // Cleared before the search, so a caller sees -1 here when nothing is found. On a match it is
    // the position just after the found text.
    if (end)
        *end = -1;
    const size_t at = reverse ? text.rfind(search) : text.find(search);
    if (at == StlString::npos)
        return -1;
    if (end)
        *end = static_cast<long>(at + std::strlen(search));
    return static_cast<long>(at);
}

bool Util::StartsWith(const StlString& text, const StlString& part) {
    return text.size() >= part.size() && text.compare(0, part.size(), part) == 0;
}

bool Util::EndsWith(const StlString& text, const StlString& part) {
    // The size test must come first, as the subtraction would wrap round for a part longer than
    // the text.
    return text.size() >= part.size() && text.compare(text.size() - part.size(), part.size(), part) == 0;
}

void Util::Trim(StlString& text, const char* characters) {
    TrimRight(text, characters);
    TrimLeft(text, characters);
}

void Util::TrimLeft(StlString& text, const char* characters) {
    // When all characters are to be trimmed the search gives npos, and min turns that into the
    // full size, which empties the text.
    if (characters)
        text.erase(0, std::min(text.find_first_not_of(characters), text.size()));
}

void Util::TrimRight(StlString& text, const char* characters) {
    if (!characters)
        return;
    const size_t last = text.find_last_not_of(characters);
    text.erase(last == StlString::npos ? 0 : last + 1);
}

void Util::CutLeft(StlString& text, const char* marker) {
    if (!marker || !*marker)
        return;
    const size_t at = text.find(marker);
    // Goes up to and including the first marker: "a=b=c" cut at "=" leaves "b=c". Without a marker
    // the text stays whole.
    if (at != StlString::npos)
        text.erase(0, at + std::strlen(marker));
}

void Util::CutRight(StlString& text, const char* marker) {
    if (!marker || !*marker)
        return;
    const size_t at = text.rfind(marker);
    // Starts at the last marker and takes it along: "a=b=c" cut at "=" leaves "a=b".
    if (at != StlString::npos)
        text.erase(at);
}

bool Util::SplitString(const StlString& text, const StlString& delimiter, Vector<StlString>& out,
                       bool skipTrailingEmpty) {
    if (text.empty() || delimiter.empty())
        return false;
    size_t start = 0;
    for (size_t at = text.find(delimiter); at != StlString::npos; at = text.find(delimiter, start)) {
        // Pieces are appended to what the vector holds, and empty ones between two delimiters are
        // kept.
        out.push_back(text.substr(start, at - start));
        start = at + delimiter.size();
    }
    // The rest after the last delimiter. For "a,," the loop yields "a" and an empty piece; the
    // final empty piece is added only when skipTrailingEmpty is false. A text without the
    // delimiter comes out as one piece.
    if (start < text.size() || !skipTrailingEmpty)
        out.push_back(text.substr(start));
    return true;
}

}  // namespace QELPKIParser
