// The summary's utilities and exception: the error table and its
// descriptions, GeneralizedTime against the C library's timegm (valid,
// shortened, zoned and invalid texts), hexadecimal text and the string
// functions. The tests run in the C locale: "char" is ASCII there.
#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <cwchar>
#include <ctime>
#include <string>
#include <vector>

#include "QELPKIParser/PKIParserException.h"
#include "QELPKIParser/Util.h"

using QELPKIParser::PKIParserException;
using QELPKIParser::Util;
using Strings = std::vector<std::string>;

namespace {

// ---- the exception ---------------------------------------------------------------------------

TEST(PKIParserException, TableTexts) {
    // Codes 1 to 30 are looked up in the exception's own table, not in the C library: the text for
    // 2 ends in a full stop here, while the saved system error ENOENT in the next test reads the
    // same without one.
    const std::pair<int, const wchar_t*> table[] = {
        {1, L"Not super-user."},
        {2, L"No such file or directory."},
        {4, L"Interrupted system call."},
        {5, L"I/O error."},
        {6, L"No such device or address."},
        {9, L"Bad file number."},
        {12, L"Not enough space."},
        {13, L"Permission denied."},
        {14, L"Bad address."},
        {17, L"File exists."},
        {18, L"Cross-device link."},
        {19, L"No such device."},
        {20, L"Not a directory."},
        {21, L"Is a directory."},
        {22, L"Invalid argument."},
        {23, L"File table overflow."},
        {24, L"Too many open files."},
        {27, L"File too large."},
        {28, L"No space left on device."},
        {29, L"Illegal seek."},
        {30, L"Read-only file system."},
        {101, L"An internal error."},
        {102, L"The collection is empty and the bounds do not exist."},
        {103, L"Out of memory."},
        {104, L"User action aborted."},
        {105, L"Algorithm not supported."},
        {106, L"ASN.1 encoding error."},
        {107, L"ASN.1 decoding error."},
        {108, L"Invalid parameter."},
        {109, L"The content of the encodedToken buffer is not recognized as a valid encoded timestamp token."},
    };
    // errno is not set here, so the text of a code in the table must not depend on it. Both ways
    // in are checked: GetErrorDescription uses the code the object was built with,
    // GetInternalErrorDescription the code passed to it.
    for (const auto& [code, text] : table) {
        const PKIParserException e(code);
        EXPECT_EQ(e.GetErrorDescription(), text) << code;
        EXPECT_EQ(e.GetInternalErrorDescription(code, true), text) << code;
    }
}

TEST(PKIParserException, CodesOutsideTheTableAndAdditionalInfo) {
    // The constructor saves errno. A value left by an earlier call would replace "Unspecified
    // error" in the description of a code outside the table, so it is cleared first.
    errno = 0;
    const PKIParserException plain(200);
    EXPECT_EQ(plain.GetInternalErrorDescription(200, true), L"Unspecified error");
    EXPECT_EQ(plain.GetErrorDescription(), L"Unspecified error");  // no saved system error
    // errno is set just before the construction and cleared right after it, so GetSystemError can
    // return ENOENT only if the object kept its own copy.
    errno = ENOENT;
    const PKIParserException withErrno(200, std::string("x"));
    errno = 0;
    EXPECT_EQ(withErrno.GetSystemError(), ENOENT);
    // For a code outside the table the description falls back to the saved system error, then
    // appends the additional info. The lookup by code below ignores the system error and stays at
    // "Unspecified error".
    EXPECT_EQ(withErrno.GetErrorDescription(), L"No such file or directory Additional info: x");
    EXPECT_EQ(withErrno.GetInternalErrorDescription(200, true), L"Unspecified error Additional info: x");
    EXPECT_EQ(PKIParserException(108, std::wstring(L"x")).GetErrorDescription(),
              L"Invalid parameter. Additional info: x");
    // Narrow info outside the locale's code set does not convert.
    EXPECT_EQ(PKIParserException(108, std::string("\xC5\xBE")).GetAdditionalInfo(), L"");

    try {
        PKIParserException::Throw(107);
        ADD_FAILURE() << "no exception";
    } catch (const PKIParserException& e) {
        EXPECT_EQ(e.GetErrorDescription(), L"ASN.1 decoding error.");
    }
    // The object is caught as std::exception and cast back, which shows that Throw raises the full
    // class and that the code and the saved errno travel with it.
    try {
        PKIParserException::Throw(withErrno);
        ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
        const auto* thrown = dynamic_cast<const PKIParserException*>(&e);
        // The pointer form of dynamic_cast gives null on a mismatch instead of throwing, so the
        // test must stop here before the pointer is used.
        ASSERT_NE(thrown, nullptr);
        EXPECT_EQ(thrown->GetErrorCode(), 200);
        EXPECT_EQ(thrown->GetSystemError(), ENOENT);
    }
}

TEST(PKIParserException, GetErrorMessage) {
    const PKIParserException e(107);
    wchar_t buffer[8];
    // The filler makes writes visible: a place the call leaves alone still holds '#'. In the same
    // way 99 shows whether the count was written.
    std::wmemset(buffer, L'#', 8);
    unsigned int copied = 99;
    // The size counts the terminator. With 5, four characters fit, "ASN." at 0 to 3, and the null
    // goes to index 4; index 5 must keep its filler. The count reported is 4, without the
    // terminator.
    ASSERT_TRUE(e.GetErrorMessage(buffer, 5, &copied));
    EXPECT_EQ(std::wstring(buffer), L"ASN.");
    EXPECT_EQ(copied, 4u);
    EXPECT_EQ(buffer[5], L'#');
    // A size of 1 has room for the terminator alone, which still counts as success, and the
    // pointer for the count may be null.
    ASSERT_TRUE(e.GetErrorMessage(buffer, 1, nullptr));
    EXPECT_EQ(buffer[0], L'\0');
    wchar_t whole[64];
    ASSERT_TRUE(e.GetErrorMessage(whole, 64, &copied));
    EXPECT_EQ(std::wstring(whole), L"ASN.1 decoding error.");
    EXPECT_FALSE(e.GetErrorMessage(nullptr, 5, &copied));
    // The call with size 1 left a null at index 0, so the buffer is filled again; otherwise a
    // terminator written despite size 0 would go unnoticed.
    std::wmemset(buffer, L'#', 8);
    EXPECT_FALSE(e.GetErrorMessage(buffer, 0, &copied));
    EXPECT_EQ(buffer[0], L'#');
}

// ---- time ------------------------------------------------------------------------------------

TEST(PKIParserUtil, GenTimeToTimeAgainstTimegm) {
    struct Row {
        const char* text;
        // These are the numbers as read from the text, month 1 to 12 and full year, and may lie
        // out of range. The loop below shifts them to the offsets of struct tm.
        int fields[6];  // year, month, day, hour, minute, second as timegm gets them
    };
    const Row rows[] = {
        {"19700101000000Z", {1970, 1, 1, 0, 0, 0}},
        {"19700102000000Z", {1970, 1, 2, 0, 0, 0}},
        {"19691231235959Z", {1969, 12, 31, 23, 59, 59}},
        {"20000301000000Z", {2000, 3, 1, 0, 0, 0}},  // after the leap day of 2000
        {"21000301000000Z", {2100, 3, 1, 0, 0, 0}},  // 2100 has none
        {"19000301000000Z", {1900, 3, 1, 0, 0, 0}},
        {"20240229123456Z", {2024, 2, 29, 12, 34, 56}},
        {"99991231235959Z", {9999, 12, 31, 23, 59, 59}},
        // Milliseconds, zones and offsets are not read; the time is UTC.
        {"20240229123456.789Z", {2024, 2, 29, 12, 34, 56}},
        {"20240229123456", {2024, 2, 29, 12, 34, 56}},
        {"20240229123456+0100", {2024, 2, 29, 12, 34, 56}},
        // Without seconds, without minutes: the missing fields count 0.
        {"202402291234Z", {2024, 2, 29, 12, 34, 0}},
        {"2024022912Z", {2024, 2, 29, 12, 0, 0}},
        // A UTCTime is read with a four-digit year: 2402, month 29.
        {"240229123456Z", {2402, 29, 12, 34, 56, 0}},
        // Invalid dates carry over into the next field, as timegm does.
        {"20231301000000Z", {2023, 13, 1, 0, 0, 0}},
        {"20230001000000Z", {2023, 0, 1, 0, 0, 0}},
        {"20230230000000Z", {2023, 2, 30, 0, 0, 0}},
        {"20231231246099Z", {2023, 12, 31, 24, 60, 99}},
        {"20239999999999Z", {2023, 99, 99, 99, 99, 99}},
        // Nothing readable: every field 0.
        {"", {0, 0, 0, 0, 0, 0}},
        {"garbage", {0, 0, 0, 0, 0, 0}},
    };
    // tm_year counts from 1900 and tm_mon from 0. timegm normalises fields out of range, which
    // gives the expected carry: month 13 of 2023 becomes 1 January 2024, 30 February 2023 becomes
    // 2 March, and 24:60:99 on 31 December 2023 becomes 01:01:39 on 1 January 2024.
    for (const Row& row : rows) {
        struct tm t = {};
        t.tm_year = row.fields[0] - 1900;
        t.tm_mon = row.fields[1] - 1;
        t.tm_mday = row.fields[2];
        t.tm_hour = row.fields[3];
        t.tm_min = row.fields[4];
        t.tm_sec = row.fields[5];
        EXPECT_EQ(Util::GenTimeToTime_t(row.text), timegm(&t)) << row.text;
    }
    // Fixed values that do not rest on timegm. The second before the epoch is -1, so a caller
    // cannot take -1 as a sign of failure.
    EXPECT_EQ(Util::GenTimeToTime_t("19700101000000Z"), 0);
    EXPECT_EQ(Util::GenTimeToTime_t("19691231235959Z"), -1);
    // January has 31 days and February 2000 has 29, so 60 days lie between the two dates.
    EXPECT_EQ(Util::GenTimeToTime_t("20000301000000Z") - Util::GenTimeToTime_t("20000101000000Z"), 60 * 86400);
    // Null is read like the empty text, with every field 0, and does not give the epoch.
    EXPECT_EQ(Util::GenTimeToTime_t(nullptr), Util::GenTimeToTime_t(""));
}

TEST(PKIParserUtil, LeapYearsAndTimeText) {
    // 2000 is divisible by 400 and so a leap year; 1900 is divisible by 100 but not by 400.
    EXPECT_TRUE(Util::isLeapYear(2000));
    EXPECT_TRUE(Util::isLeapYear(2024));
    EXPECT_FALSE(Util::isLeapYear(1900));
    EXPECT_FALSE(Util::isLeapYear(2023));

    // 1740816550 is 2025-03-01 08:09:10 UTC. Its single-digit fields show that each is padded to
    // two digits.
    const time_t epoch = 0, later = 1740816550, before = -1;
    EXPECT_EQ(Util::ConvTime_t(&epoch, false), L"19700101000000");
    EXPECT_EQ(Util::ConvTime_t(&later, false), L"20250301080910");
    EXPECT_EQ(Util::ConvTime_t(&before, false), L"19691231235959");
    EXPECT_EQ(Util::ConvTime_t("%d.%m.%Y", &later, false), L"01.03.2025");
    // The expected local time is computed with the zone of the machine running the test, so the
    // check holds in any zone.
    struct tm local = {};
    localtime_r(&later, &local);
    char expected[32];
    std::strftime(expected, sizeof expected, "%Y%m%d%H%M%S", &local);
    EXPECT_EQ(Util::ConvTime_t(&later, true), Util::MultiByte2WideChar(expected, "char"));
    // At most 79 characters; nothing for an empty result or no time.
    EXPECT_EQ(Util::ConvTime_t(std::string(100, 'x').c_str(), &later, false), std::wstring(79, L'x'));
    EXPECT_EQ(Util::ConvTime_t("", &later, false), L"");
    EXPECT_EQ(Util::ConvTime_t(nullptr, false), L"");
}

// ---- code sets and hexadecimal ----------------------------------------------------------------

TEST(PKIParserUtil, CodeSets) {
    // The bytes C5 BE form one character: 5 * 64 + 0x3E = 0x17E. In the same way C5 A5 gives
    // 0x165.
    EXPECT_EQ(Util::MultiByte2WideChar("\xC5\xBElu\xC5\xA5", "UTF-8"), L"\u017Elu\u0165");
    EXPECT_EQ(Util::MultiByte2WideChar(std::string("\xC5\xBElu\xC5\xA5"), "UTF-8"), L"\u017Elu\u0165");
    EXPECT_EQ(Util::MultiByte2WideChar("\xC5", "UTF-8"), L"");  // truncated
    EXPECT_EQ(Util::MultiByte2WideChar("\x9E", "CP1250"), L"\u017E");
    EXPECT_EQ(Util::MultiByte2WideChar("plain", "char"), L"plain");
    EXPECT_EQ(Util::MultiByte2WideChar(nullptr, "UTF-8"), L"");
    // An unknown code set gives an empty text, the same result as null or malformed input, so the
    // caller cannot tell these cases apart.
    EXPECT_EQ(Util::MultiByte2WideChar("x", "no-such-set"), L"");
    EXPECT_EQ(Util::WideChar2String(L"plain"), "plain");
    EXPECT_EQ(Util::WideChar2String(L"\u017E"), "");  // not in ASCII
    EXPECT_EQ(Util::WideChar2String(nullptr), "");
    // UTF8Decode returns narrow text in the locale's code set, not wide text. In the C locale a
    // letter outside ASCII therefore empties the result; the next test gets the same bytes back
    // under UTF-8.
    EXPECT_EQ(Util::UTF8Decode("plain"), "plain");
    EXPECT_EQ(Util::UTF8Decode("\xC5\xBE"), "");
    EXPECT_EQ(Util::UTF8Decode(nullptr), "");
}

TEST(PKIParserUtil, CharIsTheLocalesCodeSet) {
    // "char" follows LC_CTYPE: under a UTF-8 locale non-ASCII text converts.
    const std::string saved = std::setlocale(LC_CTYPE, nullptr);
    // setlocale returns null and changes nothing if the locale is not installed, so stopping here
    // leaves nothing to restore.
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    EXPECT_EQ(Util::WideChar2String(L"\u017E"), "\xC5\xBE");
    EXPECT_EQ(Util::UTF8Decode("\xC5\xBE"), "\xC5\xBE");
    EXPECT_EQ(Util::MultiByte2WideChar("\xC5\xBE", "char"), L"\u017E");
    EXPECT_EQ(PKIParserException(108, std::string("\xC5\xBE")).GetAdditionalInfo(), L"\u017E");
    // The locale is global to the process, and the other tests expect ASCII. The name was copied
    // into a string because a later setlocale call may overwrite the text it returned.
    std::setlocale(LC_CTYPE, saved.c_str());
    EXPECT_EQ(Util::WideChar2String(L"\u017E"), "");
}

TEST(PKIParserUtil, Hexadecimal) {
    const unsigned char bytes[] = {0x01, 0xAB, 0xFF};
    EXPECT_EQ(Util::Bin2HexStr(bytes, 3, 1, nullptr), "01abff");
    // The third argument is the number of bytes in a group. Three bytes in groups of two give
    // "01ab" and a short last group "ff", with no separator after it; a group size of 0 means no
    // separators.
    EXPECT_EQ(Util::Bin2HexStr(bytes, 3, 2, ":"), "01ab:ff");
    EXPECT_EQ(Util::Bin2HexStr(bytes, 3, 1, " "), "01 ab ff");
    EXPECT_EQ(Util::Bin2HexStr(bytes, 3, 0, ":"), "01abff");
    EXPECT_EQ(Util::Bin2HexStr(bytes, 0, 1, ":"), "");
    std::string out = "old";
    EXPECT_EQ(Util::Bignum2HexStr(bytes, 3, true, out), "01 ab ff");
    EXPECT_EQ(Util::Bignum2HexStr(bytes, 3, false, out), "01abff");
    // A negative length empties the output. The returned reference is the caller's own string,
    // which the address comparison shows.
    EXPECT_EQ(&Util::Bignum2HexStr(bytes, -1, false, out), &out);
    EXPECT_EQ(out, "");

    std::vector<unsigned char> bin{0x99};
    // Bytes are appended and the result is the new total size, here 1 + 3 = 4. An odd last digit
    // becomes a byte of its own, so "F" gives 0x0F, not 0xF0.
    EXPECT_EQ(Util::HexStr2Bin("01abF", bin), 4);
    EXPECT_EQ(bin, (std::vector<unsigned char>{0x99, 0x01, 0xAB, 0x0F}));
    EXPECT_EQ(Util::HexStr2Bin("", bin), 4);
    EXPECT_EQ(Util::htoi("0x1A"), 26u);
    EXPECT_EQ(Util::htoi("1a"), 26u);
    // Nine digits exceed 32 bits: the leading 1 is shifted out and the low eight digits remain.
    EXPECT_EQ(Util::htoi("123456789"), 0x23456789u);
    EXPECT_EQ(Util::htoi("FFFFFFFF"), 0xFFFFFFFFu);
    EXPECT_EQ(Util::htoi(nullptr), 0u);
}

// ---- strings ----------------------------------------------------------------------------------

TEST(PKIParserUtil, ReplaceAndRemove) {
    struct Row {
        std::string text, search, replacement, expected;
    };
    // In the row "aaaa" each replacement is searched again with what follows it: aaaa, aaa, aa, a.
    // An empty search text would match at every position, so it has to leave the text unchanged.
    const Row rows[] = {
        {"a.b.c", ".", "::", "a::b::c"},
        // The search goes on where the replacement was put: "x" + "a" and
        // the "b" after it match again.
        {"abb", "ab", "xa", "xxa"},
        {"aaaa", "aa", "a", "a"},
        // A replacement holding the search text is passed over.
        {"ab", "ab", "abab", "abab"},
        {"xaby", "a", "aa", "xaaby"},
        {"unchanged", "", "x", "unchanged"},
        {"", "a", "b", ""},
    };
    for (Row row : rows) {
        EXPECT_EQ(Util::StringReplaceAll(row.text, row.search, row.replacement), row.expected) << row.search;
    }
    std::string text = "aabb";
    EXPECT_EQ(Util::RemoveSubstr(text, "ab"), "");  // aabb -> ab -> ""
    text = "keep";
    EXPECT_EQ(Util::RemoveSubstr(text, ""), "keep");
    // Only the ASCII letters change; both bytes of the UTF-8 letter stay as they are.
    EXPECT_EQ(Util::ToUpper("abc-\xC5\xBE"), "ABC-\xC5\xBE");
}

TEST(PKIParserUtil, FindAndCompare) {
    long end = 42;
    // The end is the position just after the match, 1 + 1 = 2. The last argument chooses the last
    // occurrence instead of the first.
    EXPECT_EQ(Util::MyFind("a.b.c", ".", &end, false), 1);
    EXPECT_EQ(end, 2);
    EXPECT_EQ(Util::MyFind("a.b.c", ".", &end, true), 3);
    EXPECT_EQ(end, 4);
    EXPECT_EQ(Util::MyFind("a.b.c", "x", &end, false), -1);
    EXPECT_EQ(end, -1);
    // A failed search sets the end to -1, but an empty or null search text returns before the end
    // is touched, so the 42 must survive.
    end = 42;
    EXPECT_EQ(Util::MyFind("a.b.c", "", &end, false), -1);
    EXPECT_EQ(Util::MyFind("a.b.c", nullptr, &end, false), -1);
    EXPECT_EQ(end, 42);
    EXPECT_EQ(Util::MyFind("a.b.c", "b", nullptr, false), 2);

    EXPECT_TRUE(Util::StartsWith("prefix", "pre"));
    EXPECT_FALSE(Util::StartsWith("pre", "prefix"));
    EXPECT_TRUE(Util::StartsWith("x", ""));
    EXPECT_TRUE(Util::EndsWith("prefix", "fix"));
    EXPECT_FALSE(Util::EndsWith("fix", "prefix"));
    EXPECT_TRUE(Util::EndsWith("x", ""));
}

TEST(PKIParserUtil, TrimAndCut) {
    struct Row {
        // The argument is a set of characters for the Trim functions and a delimiter for the Cut
        // functions.
        void (*f)(std::string&, const char*);
        std::string text;
        const char* argument;
        std::string expected;
    };
    // CutLeft drops everything up to and including the first delimiter, CutRight everything from
    // the last one on. A null or empty argument, or a delimiter that does not occur, leaves the
    // text as it was.
    const Row rows[] = {
        {Util::Trim, " \t x y \t", " \t", "x y"},   {Util::Trim, "   ", " ", ""},
        {Util::TrimLeft, "--x--", "-", "x--"},      {Util::TrimRight, "--x--", "-", "--x"},
        {Util::Trim, " x ", nullptr, " x "},        {Util::CutLeft, "key=value=more", "=", "value=more"},
        {Util::CutLeft, "novalue", "=", "novalue"}, {Util::CutLeft, "a=b", "", "a=b"},
        {Util::CutRight, "a.b.c", ".", "a.b"},      {Util::CutRight, "abc", nullptr, "abc"},
    };
    for (Row row : rows) {
        row.f(row.text, row.argument);
        EXPECT_EQ(row.text, row.expected) << row.expected;
    }
}

TEST(PKIParserUtil, SplitString) {
    Strings pieces{"kept"};
    // Pieces are added behind what the vector holds. The last argument drops the empty piece after
    // a final delimiter, but not the empty one in the middle.
    EXPECT_TRUE(Util::SplitString("a,,b,", ",", pieces, true));
    EXPECT_EQ(pieces, (Strings{"kept", "a", "", "b"}));
    pieces.clear();
    EXPECT_TRUE(Util::SplitString("a,,b,", ",", pieces, false));
    EXPECT_EQ(pieces, (Strings{"a", "", "b", ""}));
    pieces.clear();
    // The delimiter is matched as a whole; taken as single characters, "::" would leave an empty
    // piece between a and b.
    EXPECT_TRUE(Util::SplitString("a::b", "::", pieces, true));
    EXPECT_EQ(pieces, (Strings{"a", "b"}));
    // Empty text or an empty delimiter is refused, and the two pieces from the call before stay in
    // place.
    EXPECT_FALSE(Util::SplitString("", ",", pieces, true));
    EXPECT_FALSE(Util::SplitString("a", "", pieces, true));
    EXPECT_EQ(pieces.size(), 2u);
    EXPECT_EQ(Util::m_certstore_my, L"MY");
    EXPECT_EQ(Util::m_certstore_addrbook, L"AddressBook");
}

}  // namespace
