// Utils: code-set conversions (the iconv command as oracle), the output code
// page, Base64 (openssl and coreutils base64 as oracles), hexadecimal,
// hashes (openssl dgst), reader and container names and the text helpers.
#include <gtest/gtest.h>
#include <langinfo.h>

#include <cstring>
#include <locale>
#include <string>
#include <vector>

#include "Tolvane/GlobalOpts.h"
#include "Caught.h"
#include "Tolvane/TolvaneException.h"
#include "Tolvane/Utils.h"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/Requirements.h"

using qelstd::QELArray;
using qelstd::QELBasicString;
using tolvane_testing::Needed;
using tolvane_tests::Caught;
using TolvaneLib::GlobalOpts;
using TolvaneLib::Singleton;
using TolvaneLib::TolvaneException;
using TolvaneLib::Utils;

namespace {

// The initializer runs during static initialization, ahead of main, so the three commands are
// asked for before a test body first uses one as its oracle.
const bool kNeeds = tolvane_testing::RequireBeforeTests({{Needed::Program, "iconv", "libc-bin"},
                                                         {Needed::Program, "openssl", "openssl"},
                                                         {Needed::Program, "base64", "coreutils"}});

// iconv can write this whole text in CP1250, which OutputCodePage asserts, but its accented
// letters lie outside ASCII. The same constant therefore serves rows that must convert and rows
// that must be refused.
const char kCzech[] = "Příliš žluťoučký kůň úpěl ďábelské ódy ĚŠČŘŽÝÁÍÉÚŮŤĎŇ";
const char kSlovak[] = "Ľúbostné ťažké ôsmy dážď, kôň, vŕba a ĺ, ä, ô ĽŤŔĹÄÔ";

// What the iconv command makes of UTF-8 text; `ok` false when it refuses.
std::string Iconv(const std::string& utf8, const std::string& to, bool& ok) {
    // The text goes to the command as its standard input. A character the target set lacks makes
    // iconv exit with a nonzero code, and whatever it had written by then is dropped, so a refusal
    // compares as an empty string.
    const auto result = tolvane_testing::Run({"iconv", "-f", "UTF-8", "-t", to}, utf8);
    ok = result.exitCode == 0;
    return ok ? result.out : std::string();
}

// UTF-8 text as wide text, by the iconv command.
std::wstring WideOf(const std::string& utf8) {
    bool ok = false;
    // Naming the byte order keeps iconv from writing a byte order mark, which would otherwise
    // arrive as an extra first character.
    const std::string bytes = Iconv(utf8, "UTF-32LE", ok);
    // An ASSERT macro returns without a value and would not compile in a function with a result.
    // After a failure here the bytes are empty, and so is the returned text.
    EXPECT_TRUE(ok);
    // UTF-32 takes four bytes per character, so "Ahoj" arrives as 16 bytes and becomes 4 wide
    // characters. The copy below relies on wchar_t being four bytes wide and little-endian, as on
    // x86 Linux.
    std::wstring wide(bytes.size() / 4, L'\0');
    std::memcpy(&wide[0], bytes.data(), wide.size() * 4);
    return wide;
}

// The length comes from the string's size and not from a terminator, so zero bytes inside the data
// reach the array.
QELArray<unsigned char> Bytes(const std::string& s) {
    return QELArray<unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

std::string String(const QELArray<unsigned char>& a) {
    return std::string(a.begin(), a.end());
}

// Deterministic bytes of every value.
std::string Pattern(size_t count) {
    std::string s(count, '\0');
    // 37 is odd, so i * 37 + 11 runs through all 256 byte values before it repeats. The text
    // starts 0B 30 55 7A, and the first zero byte is at index 145 (145 * 37 + 11 = 5376 = 21 *
    // 256), so counts above 145 also exercise embedded zeros.
    for (size_t i = 0; i < count; ++i)
        s[i] = static_cast<char>((i * 37 + 11) & 0xFF);
    return s;
}

}  // namespace

TEST(UtilsConversion, AgainstTheIconvCommand) {
    // C library's character set of this process (no setlocale: the C
    // locale's), which "char" stands for.
    const std::string charset = nl_langinfo(CODESET);
    struct Case {
        std::string utf8;
        const char* encoding;   // ours
        std::string iconvName;  // the command's
    };
    // The two names differ just in the "char" rows, where Utils gets "char" and the command gets
    // the name from nl_langinfo. A row that iconv refuses, such as the unknown encoding, expects
    // an empty result from Utils too.
    const Case cases[] = {
        {kCzech, "UTF-8", "UTF-8"},       {kCzech, "CP1250", "CP1250"},
        {kSlovak, "CP1250", "CP1250"},    {kSlovak, "UTF-8", "UTF-8"},
        {kCzech, "UTF-32LE", "UTF-32LE"}, {"Ahoj", "ASCII", "ASCII"},
        {kCzech, "ASCII", "ASCII"},        // refused: empty, never the ASCII part
        {"Š", "CP1250", "CP1250"},         // 0x8A
        {"cena 5 €", "CP1250", "CP1250"},  // 0x80
        {"Ωmega", "CP1250", "CP1250"},     // outside CP1250
        {"日本", "CP1250", "CP1250"},     {"Ahoj", "char", charset},
        {kCzech, "char", charset},        {"text", "no-such-encoding", "no-such-encoding"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8 + " in " + c.encoding);
        // The wide text is made from the UTF-8 source and not from the row's encoding, so it is
        // valid even in rows where the conversion is refused.
        const std::wstring wide = WideOf(c.utf8);
        bool ok = false;
        const std::string expected = Iconv(c.utf8, c.iconvName, ok);
        // Hexadecimal keeps a mismatch readable, since CP1250 or UTF-32 bytes are not valid text
        // on a UTF-8 terminal.
        EXPECT_EQ(tolvane_testing::HexLower(expected),
                  tolvane_testing::HexLower(Utils::WideChar2String(wide.c_str(), c.encoding)));
        EXPECT_EQ(expected, std::string(Utils::WideChar2QELString(wide.c_str(), c.encoding)));
        // After a refusal `expected` is empty and cannot lead back to `wide`, so the way back is
        // checked just for accepted rows.
        if (ok) {
            EXPECT_EQ(wide, Utils::MultiByte2WideChar(expected, c.encoding));
            EXPECT_EQ(wide, Utils::MultiByte2WideChar(expected.data(), expected.size(), c.encoding));
            EXPECT_EQ(wide, Utils::MultiByte2QELStringW(expected.data(), expected.size(), c.encoding));
            // The qelstd string forms stop at the first zero byte (UTF-32
            // has them inside).
            const size_t zero = expected.find('\0');
            const std::wstring upToZero =
                zero == std::string::npos ? wide : Utils::MultiByte2WideChar(expected.substr(0, zero), c.encoding);
            EXPECT_EQ(upToZero, Utils::MultiByte2QELStringW(QELBasicString<char>(expected), c.encoding));
        }
    }
    EXPECT_EQ(L"", Utils::MultiByte2WideChar(std::string("text"), "no-such-encoding"));
    // With true the bool form gives ASCII or, for a text with "č", nothing at all; with false it
    // gives UTF-8.
    EXPECT_EQ(std::string("Ahoj"), Utils::WideChar2String(L"Ahoj", true));
    EXPECT_EQ(std::string(), Utils::WideChar2String(L"Ahoj č", true));
    EXPECT_EQ(std::string(kCzech), Utils::WideChar2String(WideOf(kCzech).c_str(), false));
}

TEST(UtilsConversion, BytesReadInTheWrongCodeSetAndInvalidInput) {
    // UTF-8 letters read as CP1250: one character per byte.
    EXPECT_EQ(WideOf("ÄŚ"), Utils::MultiByte2WideChar(std::string("Č"), "CP1250"));  // C4 8C
    // The same two bytes C4 8C form one character when they are read as UTF-8.
    EXPECT_EQ(1u, Utils::MultiByte2WideChar(std::string("Č"), "UTF-8").size());
    // Invalid or cut UTF-8 gives nothing, not the part before it.
    EXPECT_EQ(L"", Utils::MultiByte2WideChar(std::string("abc\xC3"), "UTF-8"));
    // FF occurs nowhere in valid UTF-8. The literal is split because a hex escape takes in as many
    // hex digits as follow, and "def" would become part of it.
    EXPECT_EQ(L"", Utils::MultiByte2WideChar(std::string("abc\xFF"
                                                         "def"),
                                             "UTF-8"));
    EXPECT_EQ(L"", Utils::MultiByte2WideChar(nullptr, 0, "UTF-8"));
    EXPECT_EQ(L"", Utils::MultiByte2WideChar(std::string(), "UTF-8"));
    // A null encoding name gives an empty text even though the input is valid.
    EXPECT_EQ(L"", Utils::MultiByte2WideChar("abc", 0, nullptr));
    // Length 0: up to the terminating zero; a length: that many bytes.
    EXPECT_EQ(L"abc", Utils::MultiByte2WideChar("abcdef", 3, "UTF-8"));
    EXPECT_EQ(L"abcdef", Utils::MultiByte2WideChar("abcdef", 0, "UTF-8"));
    // A string is read up to its first zero character.
    EXPECT_EQ(L"ab", Utils::MultiByte2WideChar(QELBasicString<char>(std::string("ab\0cd", 5)), "UTF-8"));
    EXPECT_EQ("", Utils::WideChar2String(nullptr, "UTF-8"));
}

TEST(UtilsConversion, OutputCodePage) {
    GlobalOpts& options = Singleton<GlobalOpts>::GetInstance();
    // The expectations below rest on this starting value of a process-wide object, so the test
    // stops here if something else has changed it.
    ASSERT_EQ("CP1250", options.m_codePage);
    bool ok = false;
    const std::string czech1250 = Iconv(kCzech, "CP1250", ok);
    ASSERT_TRUE(ok);
    const std::wstring czech = WideOf(kCzech);

    EXPECT_EQ("\x8A", Utils::EncodeToCodePage(L"Š"));
    // Null and the empty string both stand for m_codePage. Narrow input is taken as UTF-8, so the
    // two bytes of "Š" become the single byte 8A.
    EXPECT_EQ("\x8A", Utils::EncodeToCodePage(std::string("Š"), nullptr));
    EXPECT_EQ("\x8A", Utils::EncodeToCodePage(std::string("Š"), ""));
    EXPECT_EQ(czech1250, Utils::EncodeToCodePage(czech));
    EXPECT_EQ(czech1250, Utils::EncodeToCodePage(QELBasicString<wchar_t>(czech)));
    EXPECT_EQ(czech1250, Utils::EncodeToCodePage(std::string(kCzech), nullptr));
    EXPECT_EQ(czech1250, Utils::EncodeToCodePage(std::string(kCzech), "CP1250"));
    // One character outside the code page empties the whole text.
    EXPECT_EQ("", Utils::EncodeToCodePage(L"Škoda Ω"));
    EXPECT_EQ("", Utils::EncodeToCodePage(std::string("Škoda Ω"), nullptr));
    // From UTF-8 the result may be no longer than the input: UTF-16 never fits.
    EXPECT_EQ("", Utils::EncodeToCodePage(std::string("Ahoj"), "UTF-16"));
    // Four bytes per character exceed the UTF-8 input, whose letters here take one or two. The
    // UTF-8 to UTF-8 case below has exactly the input's length and still fits.
    EXPECT_EQ("", Utils::EncodeToCodePage(std::string(kCzech), "UTF-32LE"));
    EXPECT_EQ(kCzech, Utils::EncodeToCodePage(std::string(kCzech), "UTF-8"));
    EXPECT_EQ("", Utils::EncodeToCodePage(std::string("\xC3"), "CP1250"));
    EXPECT_EQ("", Utils::EncodeToCodePage(std::string(), "CP1250"));

    // The library reads the one instance the host changes.
    options.m_codePage = "UTF-8";
    EXPECT_EQ("Š", Utils::EncodeToCodePage(L"Š"));
    EXPECT_EQ(kCzech, Utils::EncodeToCodePage(std::string(kCzech), nullptr));
    options.m_codePage = "ASCII";
    EXPECT_EQ("", Utils::EncodeToCodePage(L"Š"));
    // The instance outlives this test, so the starting value has to be put back for other tests in
    // the process. The checks since the first change are EXPECTs, which do not return early and
    // skip this line.
    options.m_codePage = "CP1250";
}

// The sizes sit around the line length: 57 bytes are 19 groups of three and give 19 * 4 = 76
// characters, one full line. 56 and 58 lie on either side, 113 to 115 do the same for two lines,
// and 171 fills exactly three. Sizes 1 and 2 need padding.
TEST(UtilsBase64, EncodingAgainstOpensslAndCoreutils) {
    // openssl base64 -A writes one line; wrapped, openssl breaks after 64
    // characters, so the 76-character lines are checked against coreutils
    // (base64 -w 76) and decoded back by openssl.
    for (size_t size : {1, 2, 3, 4, 56, 57, 58, 113, 114, 115, 171, 1000}) {
        SCOPED_TRACE(size);
        const std::string data = Pattern(size);
        auto oneLine = tolvane_testing::Run({"openssl", "base64", "-A"}, data);
        ASSERT_EQ(0, oneLine.exitCode);
        while (!oneLine.out.empty() && oneLine.out.back() == '\n')
            oneLine.out.pop_back();
        auto wrapped = tolvane_testing::Run({"base64", "-w", "76"}, data);
        ASSERT_EQ(0, wrapped.exitCode);
        ASSERT_EQ('\n', wrapped.out.back());
        wrapped.out.pop_back();  // Utils ends without a line break
        // The CRLF form is derived from the coreutils output by widening each line feed, so both
        // wrapped forms break at the same places.
        std::string crlf;
        for (char c : wrapped.out)
            crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);

        // The `expected` members are references to strings declared in this pass of the outer
        // loop, which outlive the rows. The last row passes a value that is none of the named
        // break types and expects the line feed form.
        const struct {
            Utils::lineBreakType type;
            const std::string& expected;
        } rows[] = {{Utils::lbtNone, oneLine.out},
                    {Utils::lbtCRLF, crlf},
                    {Utils::lbtLF, wrapped.out},
                    {static_cast<Utils::lineBreakType>(7), wrapped.out}};
        for (const auto& row : rows) {
            SCOPED_TRACE(row.type);
            QELBasicString<char> out("kept:");
            // Encoding appends to `out` and returns the number of characters added, not the new
            // length: one byte 0B gives "Cw==", so 4 is returned while `out` grows to 9.
            EXPECT_EQ(row.expected.size(), Utils::Base64Encode(Bytes(data), out, row.type));
            EXPECT_EQ("kept:" + row.expected, out);
            QELBasicString<char> fromPointer;
            Utils::Base64Encode(reinterpret_cast<const unsigned char*>(data.data()), data.size(), fromPointer,
                                row.type);
            EXPECT_EQ(row.expected, fromPointer);
            // The five characters of "kept:" have to go before openssl reads the text as Base64.
            out.erase(0, 5);
            // openssl decodes each form back.
            const auto decoded = row.type == Utils::lbtNone
                                     ? tolvane_testing::Run({"openssl", "base64", "-d", "-A"}, out)
                                     : tolvane_testing::Run({"openssl", "base64", "-d"}, fromPointer + "\n");
            // The unbroken form is decoded with -A, which makes openssl take the input as one
            // line. The others are read line by line and get the final line feed that Utils does
            // not write.
            EXPECT_EQ(data, decoded.out);
        }
    }
    QELBasicString<char> out;
    Utils::Base64Encode(Bytes(Pattern(57)), out, Utils::lbtLF);
    // A break stands between lines and not after the last one, so a text of exactly 76 characters
    // has none. With the 58th byte a second line begins: 76 + 1 + 4 = 81 characters, with the
    // break at index 76.
    EXPECT_EQ(76u, out.size());
    out.clear();
    Utils::Base64Encode(Bytes(Pattern(58)), out, Utils::lbtLF);
    EXPECT_EQ(76u + 1 + 4, out.size());
    EXPECT_EQ('\n', out[76]);
    out.clear();
    Utils::Base64Encode(Bytes(Pattern(1000)), out, Utils::lbtNone);
    EXPECT_EQ(std::string::npos, out.find_first_of("\r\n"));
}

TEST(UtilsBase64, Decoding) {
    for (size_t size : {1, 2, 3, 57, 58, 200}) {
        SCOPED_TRACE(size);
        const std::string data = Pattern(size);
        // openssl's own line breaks (64 characters) and blanks are skipped.
        const std::string text = tolvane_testing::Run({"openssl", "base64"}, data).out;
        QELArray<unsigned char> out = Bytes("head");
        // The decoder appends behind "head", and the count it returns covers just the new bytes.
        EXPECT_EQ(size, Utils::Base64Decode(text.c_str(), out));
        EXPECT_EQ("head" + data, String(out));
        // Each line feed becomes a blank, CR, LF and tab, so the decoder has to skip runs of mixed
        // white space as well as single breaks.
        std::string spaced;
        for (char c : text)
            spaced += c == '\n' ? std::string(" \r\n\t") : std::string(1, c);
        QELArray<unsigned char> fromSpaced;
        EXPECT_EQ(size, Utils::Base64Decode(QELBasicString<char>(spaced), fromSpaced));
        EXPECT_EQ(data, String(fromSpaced));
    }
    // Empty: 0, the array as it was.
    QELArray<unsigned char> kept = Bytes("x");
    EXPECT_EQ(0u, Utils::Base64Decode("", kept));
    EXPECT_EQ("x", String(kept));
    // Into a string: all bytes; the count stops at the first zero byte.
    QELBasicString<char> text("old");
    // "YQBi" decodes to 61 00 62. All three bytes are stored, but the count is 1 because it ends
    // at the zero. Unlike the array form, this one replaces the former content "old".
    EXPECT_EQ(1u, Utils::Base64Decode(QELBasicString<char>("YQBi"), text));
    EXPECT_EQ(std::string("a\0b", 3), text);
}

TEST(UtilsBase64, Failures) {
    struct Case {
        const char* name;
        TolvaneException thrown;
        int number;
        const wchar_t* message;
        const wchar_t* description;
    };
    QELBasicString<char> out;
    QELArray<unsigned char> bytes;
    // A valid address makes the zero length the one wrong argument in its row.
    const unsigned char one = 1;
    // The failing calls run here, in row order, while the array is being built; the loop below
    // just inspects the exceptions that Caught returned. The calls share `out` and `bytes`, which
    // is why both can be checked once at the end.
    const Case cases[] = {
        {"encode null", Caught([&] { Utils::Base64Encode(nullptr, 3, out, Utils::lbtNone); }), 102, L"in = NULL",
         L"Invalid parameter value."},
        {"encode empty array", Caught([&] { Utils::Base64Encode(QELArray<unsigned char>(), out, Utils::lbtLF); }), 102,
         L"in = NULL", L"Invalid parameter value."},
        {"encode length 0", Caught([&] { Utils::Base64Encode(&one, 0, out, Utils::lbtNone); }), 102, L"len = 0",
         L"Invalid parameter value."},
        {"decode null", Caught([&] { Utils::Base64Decode(static_cast<const char*>(nullptr), bytes); }), 102,
         L"in = NULL", L"Invalid parameter value."},
        {"decode cut group", Caught([&] { Utils::Base64Decode("QUJD RA", bytes); }), 106, L"",
         L"Base64 decoding error."},
        {"decode two letters", Caught([&] { Utils::Base64Decode("QQ", bytes); }), 106, L"", L"Base64 decoding error."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.number, c.thrown.GetErrorNumber());
        EXPECT_EQ(c.message, c.thrown.GetErrorMessage());
        EXPECT_EQ(c.description, c.thrown.GetErrorDescription());
    }
    EXPECT_TRUE(out.empty());
    // "QUJD RA" holds a complete group, "QUJD" for "ABC", before the cut one. The array must still
    // be empty, so a failed decode leaves no partial result behind.
    EXPECT_TRUE(bytes.IsEmpty());
    // Nothing of the alphabet: no bytes, no failure.
    EXPECT_EQ(0u, Utils::Base64Decode("!!!! ", bytes));
    EXPECT_TRUE(bytes.IsEmpty());
}

TEST(UtilsHex, BinaryAndTextForms) {
    const unsigned char bytes[] = {0x0A, 0xFF, 0x00, 0x7F, 0x80};
    EXPECT_EQ("0aff", Utils::Bin2HexStr(bytes, 2, 0, nullptr));
    EXPECT_EQ("0a:ff", Utils::Bin2HexStr(bytes, 2, 1, ":"));
    // The third argument is the number of bytes per group and the separator goes between groups:
    // five bytes in twos give 2 + 2 + 1, with nothing after the short last group. A group size of
    // 0 or a null separator gives plain digits.
    EXPECT_EQ("0aff 007f 80", Utils::Bin2HexStr(bytes, 5, 2, " "));
    EXPECT_EQ(tolvane_testing::HexLower(bytes, 5), Utils::Bin2HexStr(bytes, 5, 1, nullptr));
    EXPECT_EQ("", Utils::Bin2HexStr(bytes, 0, 1, ":"));

    struct Case {
        std::string text;
        std::string bytes;
    };
    // Digits are taken in pairs from the left, so "abc" splits into "ab" and "c", giving AB 0C. A
    // character that is no hex digit counts as 0.
    const Case cases[] = {
        {"0aff", std::string("\x0a\xff", 2)}, {"ABcd", std::string("\xab\xcd", 2)},
        {"abc", std::string("\xab\x0c", 2)},   // the last digit alone
        {"0x1f", std::string("\x00\x1f", 2)},  // "0x" reads as 0
        {"x", std::string("\x00", 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<unsigned char> vec = {0x55};
        // The two overloads append alike but return different counts. The vector form returns the
        // total size, the array form below just the bytes added: for "0aff" after the 55 already
        // there, 3 against 2.
        EXPECT_EQ(static_cast<int>(1 + c.bytes.size()), Utils::HexStr2Bin(c.text, vec));
        EXPECT_EQ("\x55" + c.bytes, std::string(vec.begin(), vec.end()));
        QELArray<unsigned char> array = Bytes("\x55");
        EXPECT_EQ(static_cast<int>(c.bytes.size()), Utils::HexStr2Bin(c.text, array));
        EXPECT_EQ("\x55" + c.bytes, String(array));
    }
    std::vector<unsigned char> none;
    EXPECT_EQ(0, Utils::HexStr2Bin("", none));
    EXPECT_EQ(31u, Utils::htoi("0x1F"));
    EXPECT_EQ(255u, Utils::htoi("ff"));
    // Eight digits fill all 32 bits, and the top bit is set, so the value must come back unsigned.
    EXPECT_EQ(0xDEADBEEFu, Utils::htoi("DeadBeef"));
}

TEST(UtilsHash, DigestsAgainstOpenssl) {
    using QELCrypt2Lib::CryptHash;
    // 300 bytes contain each byte value, zero included, and are longer than one block of any of
    // these hashes (64 or 128 bytes).
    const std::string data = Pattern(300);
    const struct {
        CryptHash::cptHashAlgorithm algorithm;
        const char* name;
    } rows[] = {{CryptHash::cptHashSHA1, "-sha1"},
                {CryptHash::cptHashSHA224, "-sha224"},
                {CryptHash::cptHashSHA256, "-sha256"},
                {CryptHash::cptHashSHA384, "-sha384"},
                {CryptHash::cptHashSHA512, "-sha512"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // With -binary openssl writes the raw digest without a file name or line break, so it can
        // be compared byte for byte.
        const auto digest = tolvane_testing::Run({"openssl", "dgst", row.name, "-binary"}, data);
        ASSERT_EQ(0, digest.exitCode);
        EXPECT_EQ(tolvane_testing::HexLower(digest.out),
                  tolvane_testing::HexLower(String(Utils::GetHash(Bytes(data), row.algorithm))));
    }
}

TEST(UtilsLists, GetIndexOf) {
    qelstd::QELVector<QELArray<unsigned char>> list;
    list.Add(Bytes("abc"));
    list.Add(QELArray<unsigned char>());
    list.Add(Bytes("ab"));
    list.Add(Bytes("abc"));
    // "abc" is at 0 and 3, and the first match wins. Elements are compared whole: "ab" is found at
    // 2 although "abc" at 0 begins with it, and an empty array matches the empty element.
    EXPECT_EQ(0, Utils::GetIndexOf(list, Bytes("abc")));
    EXPECT_EQ(1, Utils::GetIndexOf(list, QELArray<unsigned char>()));
    EXPECT_EQ(2, Utils::GetIndexOf(list, Bytes("ab")));
    EXPECT_EQ(-1, Utils::GetIndexOf(list, Bytes("abd")));
    EXPECT_EQ(-1, Utils::GetIndexOf(qelstd::QELVector<QELArray<unsigned char>>(), Bytes("a")));
}

TEST(UtilsNames, ReaderAndContainerNames) {
    using W = QELBasicString<wchar_t>;
    const W full = L"\\\\.\\Gemalto USB Reader 0\\";
    EXPECT_EQ(full, Utils::MakeFullReaderName(L"Gemalto USB Reader 0"));
    // A name that already has the prefix comes back unchanged, so the call can be repeated without
    // doubling it.
    EXPECT_EQ(full, Utils::MakeFullReaderName(full));
    EXPECT_EQ(W(), Utils::MakeFullReaderName(W()));
    EXPECT_EQ(W(L"x\\\\.\\y"), Utils::MakeFullReaderName(L"x\\\\.\\y"));  // the prefix anywhere

    const W container = Utils::MakeFullContainerName(L"Reader 1", L"Jan Novák 05/03/2024 10:20:30");
    EXPECT_EQ(W(L"\\\\.\\Reader 1\\Jan Novák 05/03/2024 10:20:30"), container);
    // When the container name already carries the prefix, the reader argument is ignored. With an
    // empty reader the next line gets the bare container name, without a prefix.
    EXPECT_EQ(container, Utils::MakeFullContainerName(L"other", container));
    EXPECT_EQ(W(L"cont"), Utils::MakeFullContainerName(W(), L"cont"));

    // After the leading prefix the reader runs to the next backslash and the rest is the
    // container. Backslashes at the end are dropped, so "c\\\" gives "c", while the one inside
    // "a\b" stays. Without the full prefix the whole text is the container and the reader is
    // empty; "\\." lacks the last backslash and falls under this.
    const struct {
        const wchar_t* full;
        const wchar_t* reader;
        const wchar_t* container;
    } splits[] = {
        {L"\\\\.\\Reader 1\\Jan Novák 05/03/2024 10:20:30", L"Reader 1", L"Jan Novák 05/03/2024 10:20:30"},
        {L"\\\\.\\Reader 1\\", L"Reader 1", L""},
        {L"\\\\.\\Reader 1", L"Reader 1", L""},
        {L"\\\\.\\R\\c\\\\\\", L"R", L"c"},
        {L"\\\\.\\R\\a\\b", L"R", L"a\\b"},
        {L"plain name", L"", L"plain name"},
        {L"\\\\.", L"", L"\\\\."},
        {L"", L"", L""},
    };
    for (const auto& s : splits) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(s.full)));
        // The old values show that both outputs are overwritten, also where the result is empty.
        W reader = L"old";
        W cont = L"old";
        Utils::SplitFullContainerName(s.full, reader, cont);
        EXPECT_EQ(W(s.reader), reader);
        EXPECT_EQ(W(s.container), cont);
    }
}

TEST(UtilsText, TrimCutAndFind) {
    EXPECT_EQ(L"a b", Utils::Trim(L"  a b  "));
    EXPECT_EQ(L"\ta\t", Utils::Trim(L" \ta\t "));  // blanks only
    // A text of nothing but blanks is returned as it is, not emptied.
    EXPECT_EQ(L"   ", Utils::Trim(L"   "));
    EXPECT_EQ(L"", Utils::Trim(L""));

    using N = QELBasicString<char>;
    N text = "abcabc";
    // One call removes just the first occurrence: "abcabc" loses its first "bc" and becomes
    // "aabc". Empty and absent parts, tried next, change nothing.
    Utils::CutFromText(text, N("bc"));
    EXPECT_EQ("aabc", text);
    Utils::CutFromText(text, N(""));
    Utils::CutFromText(text, N("zz"));
    EXPECT_EQ("aabc", text);
    Utils::CutFromText(text, N(std::string("b\0c", 3)));  // the part up to its zero
    EXPECT_EQ("aac", text);
    N more = "abcabc";
    qelstd::QELVector<N> parts;
    parts.Add(N("a"));
    parts.Add(N("c"));
    // The parts are cut in turn, one occurrence each: "a" leaves "bcabc", then "c" leaves "babc".
    Utils::CutFromText(more, parts);
    EXPECT_EQ("babc", more);

    const std::locale classic = std::locale::classic();
    // The search ignores case by the rules of the given locale and returns a zero-based position,
    // or -1 when nothing is found. An empty search text is found at 0.
    EXPECT_EQ(6, Utils::FindSubstr(N("Hello World"), N("wORLD"), classic));
    EXPECT_EQ(-1, Utils::FindSubstr(N("Hello World"), N("Worlds"), classic));
    EXPECT_EQ(0, Utils::FindSubstr(N("Hello"), N(""), classic));
    EXPECT_EQ(-1, Utils::FindSubstr(N(""), N("a"), classic));
    std::locale czech;
    // std::locale throws when the named locale is not installed, so the test stops here with a
    // hint and not with an uncaught exception.
    ASSERT_NO_THROW(czech = std::locale("cs_CZ.UTF-8")) << "scripts/install-deps.sh generates cs_CZ.UTF-8";
    using W = QELBasicString<wchar_t>;
    // The position counts wide characters: "Příliš" and the blank make 7, where UTF-8 bytes would
    // make 10.
    EXPECT_EQ(7, Utils::FindSubstr(W(L"Příliš ŽLUŤOUČKÝ kůň"), W(L"žluťoučký"), czech));
    // Case is ignored but accents are not, so "ř" does not match "R".
    EXPECT_EQ(-1, Utils::FindSubstr(W(L"Příliš"), W(L"PRILIS"), czech));
}
