#include <gtest/gtest.h>
#include <iconv.h>

#include <random>
#include <string>
#include <vector>

#include "qelstd/QELUtils.h"

using qelstd::Utils;

TEST(MultiByte2WideChar, Table) {
    struct Case {
        const char* name;
        const char* text;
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
    EXPECT_EQ(L"\u00E1", Utils::MultiByte2WideChar(qelstd::QELBasicString<char>("\xC3\xA1"), "UTF-8"));
}

namespace {

// glibc's own conversion of UTF-8 into wide characters: up to the first NUL,
// empty when iconv refuses any part of the text.
std::wstring ByIconv(const std::string& text) {
    iconv_t cd = iconv_open("UTF-32LE", "UTF-8");
    std::vector<wchar_t> out(text.size() + 1, L'\0');
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    char* to = reinterpret_cast<char*>(out.data());
    size_t toLeft = text.size() * sizeof(wchar_t);
    const size_t rc = iconv(cd, &in, &inLeft, &to, &toLeft);
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1) || inLeft != 0)
        return std::wstring();
    return std::wstring(out.data());
}

std::string Utf8(char32_t c) {
    std::string s;
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (c >> 18));
        s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
}

}  // namespace

// UTF-8 is decoded without opening a converter; the result must be what
// glibc's converter gives, for every code point (surrogates encoded as if
// they were characters included), malformed and overlong sequences, and
// random bytes.
TEST(MultiByte2WideChar, Utf8AgreesWithIconv) {
    std::vector<std::string> texts;
    for (char32_t first = 1; first < 0x110000; first += 64) {
        std::string block = "x";
        for (char32_t c = first; c < first + 64 && c < 0x110000; ++c)
            block += Utf8(c);
        texts.push_back(block);
    }
    const char* const malformed[] = {
        "\xC0\x80",
        "\xC1\xBF",
        "\xE0\x80\x80",
        "\xE0\x9F\xBF",
        "\xF0\x80\x80\x80",
        "\xF0\x8F\xBF\xBF",
        "\xF4\x90\x80\x80",
        "\xF5\x80\x80\x80",
        "\xF8\x88\x80\x80\x80",
        "\xFC\x84\x80\x80\x80\x80",
        "\xED\xA0\x80",
        "\xED\xBF\xBF",
        "\x80",
        "\xBF",
        "\xE2\x82",
        "\xFE",
        "\xFF",
        "\xC3\xA1\xC3",
        "\xF0\x9F\x98",
        "\xEF\xBF\xBE\xEF\xBF\xBF",
    };
    for (const char* m : malformed)
        for (const char* around : {"", "ab", "\xC3\xA1"})
            texts.push_back(std::string(around) + m + around);
    texts.push_back(std::string("ab\0\xC3\xA1", 5));  // a NUL inside the given length
    texts.push_back(std::string("ab\0\xC3", 4));      // invalid after the NUL
    std::mt19937 random(8);
    for (int i = 0; i < 20000; ++i) {
        std::string t(1 + random() % 12, '\0');
        for (char& ch : t)
            ch = static_cast<char>(i % 2 ? 0x80 | random() % 0x80 : random() % 0x100);
        texts.push_back(t);
    }
    for (const std::string& t : texts)
        ASSERT_EQ(std::wstring(Utils::MultiByte2WideChar(t.data(), t.size(), "UTF-8")), ByIconv(t))
            << ::testing::PrintToString(t);
}
