// The Cryptoki text functions: blank-padded fields, code-set conversion,
// hexadecimal and Base64 (checked against the openssl command).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrc/Utils.h"
#include "tolvane_testing/pki/OpensslCert.h"

using namespace QELCertMgrc;

TEST(CryptokiString, DecodeDropsOnlyTrailingBlanks) {
    // Only blanks at the end are dropped; leading and inner ones stay, and a tab or zero byte
    // stops the trimming. The first two fields are 32 characters wide, the first as 3 + 29.
    const struct {
        std::string field;
        std::string text;
    } cases[] = {
        {"ABC" + std::string(29, ' '), "ABC"},
        {std::string(32, ' '), ""},
        {" A ", " A"},
        {"", ""},
        {"A B  ", "A B"},
        {std::string("A\0 ", 3), std::string("A\0", 2)},  // a zero byte is not a blank
        {"A\t", "A\t"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text, Utils::DecodeCryptokiString(c.field)) << c.field;
}

TEST(CryptokiString, EncodePadsOrCutsToTheLength) {
    // The length counts bytes, not letters, and text that is too long is cut without an error. In
    // the last case 3 of 4 bytes remain, so the field ends in half a letter and is no longer valid
    // UTF-8.
    const struct {
        std::string text;
        unsigned long length;
        std::string field;
    } cases[] = {
        {"ABC", 5, "ABC  "},
        {"ABCDEF", 4, "ABCD"},
        {"", 3, "   "},
        {"ABC", 0, ""},
        // The cut falls inside the two bytes of the second letter.
        {"\xC5\xBD\xC5\xBD", 3, "\xC5\xBD\xC5"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.field, Utils::EncodeCryptokiString(c.text, c.length)) << c.text;
}

TEST(CodeSetConversion, NarrowToWide) {
    // Malformed input or an unknown code set gives an empty string and no exception, so a caller
    // can't tell a failure from empty text. The case with a zero byte passes its length, or the
    // string itself would end at "a".
    const struct {
        std::string text;
        const char* code;
        std::wstring wide;
    } cases[] = {
        {"\xC5\xBDlu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88", "UTF-8",
         L"\u017Dlu\u0165ou\u010Dk\u00FD k\u016F\u0148"},
        {"\xF0\x9F\x94\x91", "UTF-8", L"\U0001F511"},
        {"\x8E\x9D", "CP1250", L"\u017D\u0165"},
        {"\xC3", "UTF-8", L""},          // truncated
        {"\xC0\xAF", "UTF-8", L""},      // overlong
        {"\xED\xA0\x80", "UTF-8", L""},  // a surrogate
        {"abc", "no-such-code-set", L""},
        {"", "UTF-8", L""},
        {std::string("a\0b", 3), "UTF-8", L"a"},  // ends at the first zero byte
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.wide, Utils::MultiByte2WideChar(c.text, c.code)) << c.text;
    // The cast selects the pointer overload; a null pointer converts to an empty string.
    EXPECT_EQ(L"", Utils::MultiByte2WideChar(static_cast<const char*>(nullptr), "UTF-8"));
}

TEST(CodeSetConversion, WideToNarrow) {
    // One character that can't be converted empties the whole result; nothing is replaced or
    // partly returned. The lone surrogate is made by a cast because C++ does not allow it as a
    // universal character name in a literal.
    const struct {
        std::wstring wide;
        const char* code;
        std::string text;
    } cases[] = {
        {L"\u017Dlu\u0165ou\u010Dk\u00FD", "UTF-8", "\xC5\xBDlu\xC5\xA5ou\xC4\x8Dk\xC3\xBD"},
        {L"\U0001F511", "UTF-8", "\xF0\x9F\x94\x91"},
        {L"\u017D\u0165", "CP1250", "\x8E\x9D"},
        {L"\u4E2D", "CP1250", ""},                                     // not in the code set
        {std::wstring(1, static_cast<wchar_t>(0xD800)), "UTF-8", ""},  // a lone surrogate
        {L"abc", "no-such-code-set", ""},
        {L"", "UTF-8", ""},
        {std::wstring(L"a\0b", 3), "UTF-8", "a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text, Utils::WideChar2MultiByte(c.wide, c.code));
    EXPECT_EQ("", Utils::WideChar2MultiByte(static_cast<const wchar_t*>(nullptr), "UTF-8"));
}

TEST(Hexadecimal, HtoiAndHexStr2Bin) {
    // htoi() validates nothing. A leading "0x" or a bare "X" is skipped, the ninth digit of
    // "100000001" pushes the top one out of 32 bits and leaves 1, and "g" yields 103 - 48 = 55.
    const struct {
        const char* text;
        int value;
    } values[] = {{"0x1F", 31}, {"ff", 255}, {"FF", 255}, {"", 0}, {"X10", 16}, {"100000001", 1}, {"g", 'g' - '0'}};
    for (const auto& v : values)
        EXPECT_EQ(v.value, Utils::htoi(v.text)) << v.text;
    EXPECT_EQ(0, Utils::htoi(nullptr));

    // With an odd number of digits the first stands alone: "abc" gives 0A BC. A "0x" prefix is not
    // dropped but becomes a zero byte, so "0x1F" gives 00 1F.
    const struct {
        std::string text;
        std::vector<unsigned char> appended;
    } cases[] = {
        {"abc", {0x0A, 0xBC}},
        {"0x1F", {0x00, 0x1F}},
        {"A", {0x0A}},
        {"00ff10", {0x00, 0xFF, 0x10}},
    };
    for (const auto& c : cases) {
        // The byte already in the vector shows that HexStr2Bin() appends. Its result is the
        // vector's whole size, so "abc" returns 3 and not 2.
        std::vector<unsigned char> out = {0x99};
        std::vector<unsigned char> expected = {0x99};
        expected.insert(expected.end(), c.appended.begin(), c.appended.end());
        EXPECT_EQ(static_cast<int>(expected.size()), Utils::HexStr2Bin(c.text, out)) << c.text;
        EXPECT_EQ(expected, out) << c.text;
    }
    std::vector<unsigned char> untouched = {1, 2};
    // Empty text is the exception to that: it returns 0 although the vector holds two bytes.
    EXPECT_EQ(0, Utils::HexStr2Bin("", untouched));
    EXPECT_EQ((std::vector<unsigned char>{1, 2}), untouched);
}

TEST(Hexadecimal, Bin2HexIsUpperCase) {
    const unsigned char bytes[] = {0x00, 0xAB, 0x0F};
    EXPECT_EQ("00AB0F", Utils::Bin2Hex(bytes, sizeof bytes));
    EXPECT_EQ("00AB0F", Utils::Bin2Hex(qelstd::QELArray<unsigned char>(bytes, sizeof bytes)));
    // An empty array gives empty text here, whereas Base64Encode() throws for one.
    EXPECT_EQ("", Utils::Bin2Hex(qelstd::QELArray<unsigned char>()));
}

TEST(Base64, EncodingMatchesOpenssl) {
    std::string data;
    // Sixty bytes are 20 groups of three, so the encoding has 80 characters and no padding. The
    // values run past 0x7F, which also covers bytes that are negative as signed char.
    for (int i = 0; i < 60; ++i)
        data.push_back(static_cast<char>(i * 7 + 3));
    qelstd::QELArray<unsigned char> bytes(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    // openssl base64 breaks after 64 characters; without -A its lines are
    // joined here and compared with ours.
    std::string theirs = tolvane_testing::OpensslOutput({"base64", "-A"}, data);
    while (!theirs.empty() && theirs.back() == '\n')
        theirs.pop_back();
    ASSERT_EQ(80u, theirs.size());

    EXPECT_EQ(theirs, Utils::Base64Encode(bytes, Utils::NoLineBreaks));
    // The break comes after 76 characters, leaving 4 on the second line, and no break follows the
    // last line.
    EXPECT_EQ(theirs.substr(0, 76) + "\r\n" + theirs.substr(76), Utils::Base64Encode(bytes, Utils::CRLF));
    EXPECT_EQ(theirs.substr(0, 76) + "\n" + theirs.substr(76), Utils::Base64Encode(bytes, Utils::LF));

    qelstd::QELArray<unsigned char> decoded = Utils::Base64Decode(Utils::Base64Encode(bytes, Utils::CRLF));
    EXPECT_EQ(bytes, decoded);
    // White space is skipped even inside a group of four: position 10 lies in the middle of the
    // third group.
    EXPECT_EQ(bytes, Utils::Base64Decode(theirs.substr(0, 10) + " \n" + theirs.substr(10)));
}

TEST(Base64, BadInputThrowsInvalidArgument) {
    // The characters that count must come in groups of four, padding included. The last text has
    // one whole group, "QUJD", and then only two characters.
    const struct { std::string text; } bad[] = {{""}, {"QUJ"}, {"QUJD\nRA"}};
    for (const auto& b : bad) {
        try {
            Utils::Base64Decode(b.text);
            ADD_FAILURE() << "decoded: " << b.text;
        } catch (const Exceptions::InvalidArgument& e) {
            EXPECT_EQ(L"b64", e.GetParameterName());
        }
    }
    try {
        Utils::Base64Encode(qelstd::QELArray<unsigned char>(), Utils::NoLineBreaks);
        ADD_FAILURE() << "encoded nothing";
    } catch (const Exceptions::InvalidArgument& e) {
        EXPECT_EQ(L"in", e.GetParameterName());
        EXPECT_EQ(L"in.GetSize() = 0", e.GetErrorMessage());
    }
}
