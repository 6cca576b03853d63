// The extensions' text and byte conversions, checked against coreutils
// base64 and xxd for the Base64 and hexadecimal forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrcExtensions/Utils.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/Requirements.h"

using QELCertMgrcExtensions::Utils;

namespace {

// Initialised at namespace scope, so the three programs are declared as needed before main starts
// any test; the constant itself is not read.
const bool kNeeds = tolvane_testing::RequireBeforeTests({{tolvane_testing::Needed::Program, "base64", "coreutils"},
                                                         {tolvane_testing::Needed::Program, "xxd", "xxd"},
                                                         {tolvane_testing::Needed::Program, "iconv", "libc-bin"}});

// Makes a repeatable pattern: 11, 48, 85 and so on, modulo 256. Because 37 is odd, 256 successive
// bytes take every value once, so the 300-byte inputs below cover all byte values, zero included.
std::string Bytes(size_t count) {
    std::string bytes;
    for (size_t i = 0; i < count; ++i)
        bytes.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
    return bytes;
}

// Passes the length along with the pointer, since the pattern contains zero bytes that must not
// end the data.
qelstd::QELArray<unsigned char> Array(const std::string& bytes) {
    return qelstd::QELArray<unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Uses EXPECT rather than ASSERT because a function returning a value cannot contain ASSERT. A
// failing program is therefore recorded with its error text, and the caller still goes on with
// whatever output came back.
std::string Tool(const std::vector<std::string>& argv, const std::string& input) {
    tolvane_testing::ProcessResult result = tolvane_testing::Run(argv, input);
    EXPECT_EQ(0, result.exitCode) << result.err;
    return result.out;
}

// coreutils' lines of 76 (ended by LF, the last one too), joined by `separator`.
std::string Base64Lines(const std::string& bytes, const std::string& separator) {
    std::string out = Tool({"base64", "-w", "76"}, bytes);
    out.pop_back();  // the last line's LF
    std::string joined;
    // Only the LF between lines is left here, so "\r\n" as separator turns 76 characters, LF, 60
    // characters into 76, CRLF, 60, with nothing at the end.
    for (char c : out)
        joined += c == '\n' ? separator : std::string(1, c);
    return joined;
}

TEST(ExtensionUtils, CryptokiFieldsAreCutAndPaddedWithBlanks) {
    // Only trailing blanks are padding: a field of blanks decodes to empty text, while the two
    // leading blanks in the fourth check stay.
    EXPECT_EQ("Card", Utils::DecodeCryptokiString("Card" + std::string(28, ' ')));
    EXPECT_EQ("", Utils::DecodeCryptokiString(std::string(32, ' ')));
    EXPECT_EQ("", Utils::DecodeCryptokiString(""));
    EXPECT_EQ("  Card", Utils::DecodeCryptokiString("  Card  "));
    const std::string forty = "0123456789012345678901234567890123456789";
    // Text longer than the field loses its end: of 40 characters the first 32 remain. Shorter text
    // is filled up to the width.
    EXPECT_EQ(forty.substr(0, 32), Utils::EncodeCryptokiString(forty, 32));
    EXPECT_EQ("Card" + std::string(28, ' '), Utils::EncodeCryptokiString("Card", 32));
}

TEST(ExtensionUtils, HexadecimalFormsAgreeWithXxd) {
    EXPECT_EQ(31u, Utils::htoi("0x1F"));
    // The 0x prefix is optional and the letter case does not matter.
    EXPECT_EQ(31u, Utils::htoi("1f"));
    // Wraps at 32 bits; any other character counts its code minus 0x30.
    EXPECT_EQ(0x23456789u, Utils::htoi("123456789"));
    // 'G' has code 0x47, so the result is 0x17, that is 23, and not an error.
    EXPECT_EQ(static_cast<unsigned>('G' - 0x30), Utils::htoi("G"));
    EXPECT_EQ(0xFFFFFFFFu, Utils::htoi("FFFFFFFF"));

    // Starts with one byte so that the check shows appending. An odd number of digits is read as
    // if a 0 stood in front: "ABC" gives 0x0A and 0xBC. The returned 3 is the vector's size
    // afterwards, not the two bytes added.
    std::vector<unsigned char> out{0x01};
    EXPECT_EQ(3, Utils::HexStr2Bin("ABC", out));
    EXPECT_EQ((std::vector<unsigned char>{0x01, 0x0A, 0xBC}), out);
    // Empty text returns 0 although the vector still holds its three bytes.
    EXPECT_EQ(0, Utils::HexStr2Bin("", out));
    EXPECT_EQ(3u, out.size());

    const unsigned char ends[] = {0x00, 0xFF};
    EXPECT_EQ("00FF", Utils::Bin2Hex(ends, 2));
    const std::string bytes = Bytes(300);
    // A line width of 1000 bytes keeps all 600 digits on one line, and -u matches the upper case
    // of Bin2Hex; the LF at the end is then removed.
    std::string hex = Tool({"xxd", "-p", "-u", "-c", "1000"}, bytes);
    hex.pop_back();
    EXPECT_EQ(hex, Utils::Bin2Hex(Array(bytes)));
    std::vector<unsigned char> back;
    EXPECT_EQ(300, Utils::HexStr2Bin(hex, back));
    EXPECT_EQ(bytes, std::string(back.begin(), back.end()));
}

TEST(ExtensionUtils, Base64FormsAgreeWithCoreutils) {
    // The 57-byte case fills one line exactly and so must contain no separator. The value 7 is not
    // one of the named line breaks and is expected to behave as LF.
    const struct {
        size_t size;
        Utils::lineBreakType breaks;
        std::string separator;  // empty: one line
    } cases[] = {
        {1, Utils::NoLineBreaks, ""}, {100, Utils::NoLineBreaks, ""},
        {100, Utils::CRLF, "\r\n"},   {57, Utils::CRLF, "\r\n"},  // exactly one line of 76
        {100, Utils::LF, "\n"},       {300, static_cast<Utils::lineBreakType>(7), "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " " + std::to_string(c.breaks));
        const std::string bytes = Bytes(c.size);
        // With -w 0 base64 writes no line feed at all, so this branch has nothing to strip.
        const std::string expected =
            c.separator.empty() ? Tool({"base64", "-w", "0"}, bytes) : Base64Lines(bytes, c.separator);
        const std::string text = Utils::Base64Encode(Array(bytes), c.breaks);
        EXPECT_EQ(expected, text);
        // Decodes the text with its separators still inside, which checks that line breaks do not
        // disturb decoding.
        const std::vector<unsigned char> back = Utils::Base64Decode(text);
        EXPECT_EQ(bytes, std::string(back.begin(), back.end()));
    }
    // 100 bytes are 136 characters in lines of 76.
    const std::string crlf = Utils::Base64Encode(Array(Bytes(100)), Utils::CRLF);
    EXPECT_EQ(76u, crlf.find("\r\n"));
    // 34 groups of four characters plus a single CRLF: the last, shorter line gets no separator.
    EXPECT_EQ(136u + 2u, crlf.size());

    // An empty array is refused instead of giving empty text; ADD_FAILURE is reached only when the
    // call returns normally.
    try {
        Utils::Base64Encode(qelstd::QELArray<unsigned char>(), Utils::NoLineBreaks);
        ADD_FAILURE() << "no exception";
    } catch (const QELCertMgrc::Exceptions::InvalidArgument& e) {
        EXPECT_EQ(L"in", e.GetParameterName());
        EXPECT_EQ(L"in.GetSize() = 0", e.GetErrorMessage());
    }
    // Characters outside the alphabet are skipped, also when nothing is left.
    EXPECT_TRUE(Utils::Base64Decode("@@").empty());
    // Empty input throws, unlike "@@", which merely becomes empty after skipping. In the second
    // text "QUJD" is a complete group, but the lone R after the line feed carries only six bits,
    // too few for a byte.
    for (const char* bad : {"", "QUJD\nR"}) {
        try {
            Utils::Base64Decode(bad);
            ADD_FAILURE() << "no exception for " << bad;
        } catch (const QELCertMgrc::Exceptions::InvalidArgument& e) {
            EXPECT_EQ(L"b64", e.GetParameterName());
        }
    }
}

TEST(ExtensionUtils, CodeSetConversionsGiveEmptyTextForWhatTheyCannotConvert) {
    // The letter e is written as \x65 because a plain e after \x9F would be read as a further
    // digit of that escape.
    const std::string utf8 = "Gr\xC3\xBC\xC3\x9F\x65 \xE2\x82\xAC";
    EXPECT_EQ(L"Grüße €", Utils::MultiByte2WideChar(utf8, "UTF-8"));
    EXPECT_EQ(L"Grüße €", Utils::MultiByte2WideChar(utf8.c_str(), "UTF-8"));
    EXPECT_EQ(utf8, Utils::WideChar2MultiByte(L"Grüße €", "UTF-8"));
    EXPECT_EQ(utf8, Utils::WideChar2MultiByte(std::wstring(L"Grüße €"), "UTF-8"));
    EXPECT_EQ(L"", Utils::MultiByte2WideChar(utf8, "NO-SUCH-CODE-SET"));
    EXPECT_EQ(L"", Utils::MultiByte2WideChar(static_cast<const char*>(nullptr), "UTF-8"));
    // 0xC3 opens a two-byte sequence whose second byte is absent, so the conversion fails as a
    // whole.
    EXPECT_EQ(L"", Utils::MultiByte2WideChar(std::string("\xC3"), "UTF-8"));
    // A character the target code set lacks gives empty text, not a substitute character.
    EXPECT_EQ("", Utils::WideChar2MultiByte(L"€", "ASCII"));
    // "char" is the locale's code set (the test runs in the C locale: ASCII).
    EXPECT_EQ(L"Card", Utils::MultiByte2WideChar("Card", "char"));
    EXPECT_EQ("Card", Utils::WideChar2MultiByte(L"Card", "char"));
    // The same bytes as iconv's own conversion to CP1250.
    std::string cp1250 = Utils::WideChar2MultiByte(L"Grüße", "CP1250");
    // The seven UTF-8 bytes become five in CP1250. The input has no line feed, so the output is
    // compared without trimming.
    EXPECT_EQ(Tool({"iconv", "-f", "UTF-8", "-t", "CP1250"}, "Gr\xC3\xBC\xC3\x9F\x65"), cp1250);
}

}  // namespace
