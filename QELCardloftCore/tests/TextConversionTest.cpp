// Text conversions between wide text, UTF-8 and CP1250, checked against the
// iconv command.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "QELCardloftCore/TextConversion.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/Requirements.h"

namespace {

using namespace Cardloft::Core;

// Set at namespace scope, so the call runs during static initialisation, before any test starts,
// and names the command that IconvCommand runs.
const bool kNeeds = tolvane_testing::RequireBeforeTests({{tolvane_testing::Needed::Program, "iconv", "libc-bin"}});

// The iconv command's conversion of the bytes.
std::string IconvCommand(const std::string& from, const std::string& to, const std::string& bytes) {
    // No file name is given, so iconv reads its standard input, which is where the bytes have to
    // arrive.
    const auto result = tolvane_testing::Run({"iconv", "-f", from, "-t", to}, bytes);
    // ASSERT macros need a function returning void, so a failed run is recorded here and the
    // output is still returned to the caller.
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return result.out;
}

// Copies UTF-32LE units straight into wchar_t, which holds where wchar_t has four bytes and the
// machine is little-endian. Callers ask iconv for UTF-32LE rather than UTF-32, so no byte order
// mark comes first.
std::wstring WideOf(const std::string& utf32le) {
    std::wstring wide(utf32le.size() / 4, L'\0');
    std::memcpy(&wide[0], utf32le.data(), wide.size() * 4);
    return wide;
}

// Each text needs a CP1250 form, since iconv has to exit with 0 for it, and has to fit the
// 256-element buffers below with its terminator.
const char* const kTexts[] = {
    "Příliš žluťoučký kůň úpěl ďábelské ódy",
    "ľúbostný",
    "Čierny ŤAŽKÝ Ĺad; ôsmy",
    "plain ASCII 0123456789",
    "€ – „uvozovky“",
};

TEST(CoreTextConversion, CzechAndSlovakTextsAgainstIconv) {
    for (const char* utf8 : kTexts) {
        SCOPED_TRACE(utf8);
        const std::string cp1250 = IconvCommand("UTF-8", "CP1250", utf8);
        const std::wstring wide = WideOf(IconvCommand("UTF-8", "UTF-32LE", utf8));
        // The converters report empty input as a failure, so an empty reference would make the
        // checks below fail for the wrong reason.
        ASSERT_FALSE(cp1250.empty());

        char narrow[256];
        // The overload without a code page has to give the same bytes as the one that names
        // CP1250.
        ASSERT_TRUE(UnicodeToAnsi(wide.c_str(), narrow, sizeof narrow));
        EXPECT_EQ(std::string(narrow), cp1250);
        ASSERT_TRUE(UnicodeToAnsi("CP1250", wide.c_str(), narrow, sizeof narrow));
        EXPECT_EQ(std::string(narrow), cp1250);
        ASSERT_TRUE(UnicodeToUtf8(wide.c_str(), narrow, sizeof narrow));
        EXPECT_EQ(std::string(narrow), utf8);

        wchar_t back[256];
        // The output size is in bytes for wide buffers too: sizeof back is 1024 here for 256
        // elements, not 256.
        ASSERT_TRUE(AnsiToUnicode(cp1250.c_str(), back, sizeof back));
        EXPECT_EQ(std::wstring(back), wide);
        ASSERT_TRUE(AnsiToUnicode("CP1250", cp1250.c_str(), -1, back, sizeof back));
        EXPECT_EQ(std::wstring(back), wide);
        ASSERT_TRUE(Utf8ToUnicode(utf8, back, sizeof back));
        EXPECT_EQ(std::wstring(back), wide);
        // The given length leaves out the input's NUL, yet the output has to be terminated for the
        // comparison to work.
        ASSERT_TRUE(Utf8ToUnicode(utf8, static_cast<int>(std::strlen(utf8)), back, sizeof back));
        EXPECT_EQ(std::wstring(back), wide);

        ASSERT_TRUE(Utf8ToAnsi(utf8, -1, narrow, sizeof narrow));
        EXPECT_EQ(std::string(narrow), cp1250);
        ASSERT_TRUE(AnsiToUtf8(cp1250.c_str(), -1, narrow, sizeof narrow));
        EXPECT_EQ(std::string(narrow), utf8);
        ASSERT_TRUE(AnsiToUtf8("CP1250", cp1250.c_str(), static_cast<int>(cp1250.size()), narrow, sizeof narrow));
        EXPECT_EQ(std::string(narrow), utf8);
        // The target code page comes first and the source second. Just success is checked here;
        // LatinTwoAgainstIconv compares the bytes.
        ASSERT_TRUE(AnsiToAnsi("ISO-8859-2", "UTF-8", utf8, -1, narrow, sizeof narrow) ||
                    std::strchr(utf8, '\xe2'));  // the euro sign and quotes have no Latin-2 form

        EXPECT_EQ(AnsiToQELStringW(cp1250.c_str()), wide);
        EXPECT_EQ(Utf8ToQELStringW(utf8), wide);
        EXPECT_EQ(Utf8ToQELStringW(utf8, static_cast<int>(std::strlen(utf8))), wide);
    }
    char c[4];
    // A literal expectation that does not depend on iconv: this letter is the two bytes C4 8D in
    // UTF-8 and the single byte E8 in CP1250.
    ASSERT_TRUE(UnicodeToAnsi(L"č", c, sizeof c));
    EXPECT_EQ(std::string(c), "\xE8");
}

TEST(CoreTextConversion, LatinTwoAgainstIconv) {
    char narrow[64];
    ASSERT_TRUE(AnsiToAnsi("ISO-8859-2", "UTF-8", "ľúbostný", -1, narrow, sizeof narrow));
    EXPECT_EQ(std::string(narrow), IconvCommand("UTF-8", "ISO-8859-2", "ľúbostný"));
}

TEST(CoreTextConversion, BufferSizes) {
    const std::string utf8 = "žluťoučký";  // 9 characters, 14 bytes
    const std::wstring wide = WideOf(IconvCommand("UTF-8", "UTF-32LE", utf8));
    std::vector<char> narrow(utf8.size() + 1, 'Z');
    ASSERT_TRUE(UnicodeToUtf8(wide.c_str(), narrow.data(), static_cast<int>(narrow.size())));
    EXPECT_EQ(std::string(narrow.data()), utf8);
    // One byte short of the text and its NUL: empty, not cut.
    std::fill(narrow.begin(), narrow.end(), 'Z');
    // The vector is one byte larger than the size passed, so just the terminator lacks room. The Z
    // filling shows that the first byte was really overwritten.
    EXPECT_FALSE(UnicodeToUtf8(wide.c_str(), narrow.data(), static_cast<int>(utf8.size())));
    EXPECT_EQ(narrow[0], '\0');

    // Three characters need 12 bytes and 4 for the wide NUL.
    wchar_t out[4];
    std::fill(std::begin(out), std::end(out), L'Z');
    // Length 3 ends the input before the d. 12 bytes hold a, b and c but no terminator, so the
    // call fails, while 16 bytes are exactly enough.
    EXPECT_FALSE(AnsiToUnicode("CP1250", "abcdef", 3, out, 12));
    EXPECT_EQ(out[0], L'\0');
    EXPECT_TRUE(AnsiToUnicode("CP1250", "abcdef", 3, out, 16));
    EXPECT_EQ(std::wstring(out), L"abc");

    // Narrow to narrow needs one byte for the NUL.
    char four[4] = {'Z', 'Z', 'Z', 'Z'};
    EXPECT_FALSE(AnsiToUtf8("abcd", -1, four, 4));
    EXPECT_EQ(four[0], '\0');
    EXPECT_TRUE(AnsiToUtf8("abc", -1, four, 4));
    EXPECT_STREQ(four, "abc");

    // Wide buffers smaller than one character are cleared within their size.
    unsigned char small[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    // A size of 2 is half a wchar_t. Bytes 0 and 1 become zero and byte 2 keeps AA, so clearing
    // must go by bytes and not write a whole wide NUL.
    EXPECT_FALSE(Utf8ToUnicode("a", -1, reinterpret_cast<wchar_t*>(small), 2));
    EXPECT_EQ(small[0], 0);
    EXPECT_EQ(small[1], 0);
    EXPECT_EQ(small[2], 0xAA);
}

TEST(CoreTextConversion, FailuresLeaveEmptyResults) {
    char narrow[32];
    wchar_t wide[32];
    // C3 and F0 open longer sequences, but 28 is not a continuation byte. The valid "ab" in front
    // would show up if a partial result were kept.
    const char invalidUtf8[] = "ab\xC3\x28 \xF0\x28\x8C\x28";
    std::memset(narrow, 'Z', sizeof narrow);
    EXPECT_FALSE(Utf8ToAnsi(invalidUtf8, -1, narrow, sizeof narrow));
    EXPECT_EQ(narrow[0], '\0');
    wide[0] = L'Z';
    EXPECT_FALSE(Utf8ToUnicode(invalidUtf8, wide, sizeof wide));
    EXPECT_EQ(wide[0], L'\0');
    EXPECT_EQ(Utf8ToQELStringW(invalidUtf8), L"");
    // A sequence cut at the end of the given length.
    EXPECT_EQ(Utf8ToQELStringW("\xC5\xBE", 1), L"");
    // An unknown code page.
    narrow[0] = 'Z';
    // The first element is set to Z before such calls, so that a NUL left by an earlier failure
    // cannot pass for this one's.
    EXPECT_FALSE(UnicodeToAnsi("NO-SUCH-CODE-PAGE", L"abc", narrow, sizeof narrow));
    EXPECT_EQ(narrow[0], '\0');
    wide[0] = L'Z';
    EXPECT_FALSE(AnsiToUnicode("NO-SUCH-CODE-PAGE", "abc", -1, wide, sizeof wide));
    EXPECT_EQ(wide[0], L'\0');
    narrow[0] = 'Z';
    EXPECT_FALSE(AnsiToAnsi("CP1250", nullptr, "abc", -1, narrow, sizeof narrow));
    EXPECT_EQ(narrow[0], '\0');
    // A character that CP1250 lacks.
    narrow[0] = 'Z';
    // A character without a CP1250 form fails the whole call; no substitute such as a question
    // mark is written.
    EXPECT_FALSE(UnicodeToAnsi(L"日本", narrow, sizeof narrow));
    EXPECT_EQ(narrow[0], '\0');
    // A wide value that is no character.
    const wchar_t notAChar[] = {static_cast<wchar_t>(0x110000), 0};
    // 0x110000 is one above 0x10FFFF, the last Unicode code point.
    EXPECT_FALSE(UnicodeToUtf8(notAChar, narrow, sizeof narrow));
    // Null and empty inputs, null outputs, sizes of 0 and below, lengths below -1.
    EXPECT_FALSE(UnicodeToUtf8(nullptr, narrow, sizeof narrow));
    EXPECT_FALSE(UnicodeToUtf8(L"", narrow, sizeof narrow));
    EXPECT_FALSE(UnicodeToUtf8(L"abc", nullptr, 10));
    EXPECT_FALSE(UnicodeToUtf8(L"abc", narrow, 0));
    EXPECT_FALSE(UnicodeToUtf8(L"abc", narrow, -5));
    EXPECT_FALSE(Utf8ToAnsi("abc", -2, narrow, sizeof narrow));
    EXPECT_FALSE(Utf8ToAnsi("abc", 0, narrow, sizeof narrow));
    EXPECT_FALSE(Utf8ToUnicode(nullptr, wide, sizeof wide));
    // The forms that return a string have no success flag, so null, empty and invalid input all
    // look alike to the caller.
    EXPECT_EQ(AnsiToQELStringW(nullptr), L"");
    EXPECT_EQ(AnsiToQELStringW(""), L"");
    EXPECT_EQ(Utf8ToQELStringW(nullptr, 4), L"");
}

}  // namespace
