/*
 * Feeds byte strings in several code sets to the wide-character conversion and compares the
 * results. Failures show up as an empty result, not as an exception.
 */
#include <gtest/gtest.h>

#include <string>

#include "qelstd/QELUtils.h"

using qelstd::Utils;

TEST(MultiByte2WideChar, Table) {
    struct Case {
        const char* name;
        const char* text;
        // 0 takes the text up to its NUL; another value is an upper limit, so 2 turns "abc" into
        // "ab", while 5 on "ab\0cd" still stops at the NUL.
        size_t len;
        const char* code;
        const wchar_t* expected;
    } cases[] = {
        {"null text", nullptr, 5, "UTF-8", L""},
        {"empty text", "", 3, "UTF-8", L""},
        {"whole text", "abc", 0, "UTF-8", L"abc"},
        {"prefix", "abc", 2, "UTF-8", L"ab"},
        {"czech utf-8", "\xC5\xBDlu\xC5\xA5ou\xC4\x8Dk\xC3\xBD", 0, "UTF-8", L"\u017Dlu\u0165ou\u010Dk\u00FD"},
        {"cp1250", "\x8E\x9D", 0, "CP1250", L"\u017D\u0165"},
        {"invalid utf-8 gives nothing, not a prefix", "ab\xC5\x28", 0, "UTF-8", L""},
        {"incomplete utf-8", "ab\xC5", 0, "UTF-8", L""},
        {"unknown code set", "abc", 0, "NO-SUCH-CODE-SET", L""},
        {"stops at first NUL", "ab\0cd", 5, "UTF-8", L"ab"},
        {"non-ascii in ascii", "a\xE9", 0, "ASCII", L""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(std::wstring(c.expected), Utils::MultiByte2WideChar(c.text, c.len, c.code)) << c.name;
}

TEST(MultiByte2WideChar, StringOverload) {
    EXPECT_EQ(L"", Utils::MultiByte2WideChar(qelstd::QELBasicString<char>(), "UTF-8"));
    EXPECT_EQ(L"", Utils::MultiByte2WideChar(qelstd::QELBasicString<char>(std::string("\0ab", 3)), "UTF-8"));
    EXPECT_EQ(L"ab", Utils::MultiByte2WideChar(qelstd::QELBasicString<char>(std::string("ab\0cd", 5)), "UTF-8"));
    // Two bytes become one character: 0xC3 0xA1 carries the bits 3 and 0x21, and 3 * 64 + 0x21 is
    // 0xE1.
    EXPECT_EQ(L"\u00E1", Utils::MultiByte2WideChar(qelstd::QELBasicString<char>("\xC3\xA1"), "UTF-8"));
}
