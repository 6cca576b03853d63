// Codecs: hexadecimal and Base64 checked against xxd, base64 and openssl run
// as separate processes; URL and packed decimal against tables (packed
// decimal also against xxd, since its bytes spell the digits in hex).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "qel_common/qel_codec.h"
#include "tolvane_testing/common/Process.h"

namespace {

tolvane_testing::ProcessResult Tool(const std::vector<std::string>& argv, const std::string& input) {
    return tolvane_testing::Run(argv, input);
}

// Takes a malloc block handed out by a codec; nullopt-like for null.
struct Owned {
    explicit Owned(void* p) : ptr(p) {}
    ~Owned() { std::free(ptr); }
    // A copy would free the same block a second time.
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    bool null() const { return ptr == nullptr; }
    // A null block gives a visible marker instead of a crash, so a comparison with the expected
    // text fails with a readable message. Being a copy, the string outlives a temporary Owned.
    std::string text() const { return ptr ? std::string(static_cast<const char*>(ptr)) : "<null>"; }
    // Takes the length from the caller, so zeros inside the data are kept. The block must not be
    // null and must hold at least n bytes.
    std::string bytes(size_t n) const { return std::string(static_cast<const char*>(ptr), n); }
    void* ptr;
};

// The standard fixes the output of mt19937 for a given seed, so a failing case shows the same
// bytes on the next run.
std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen() & 0xFF);
    return s;
}

// The pointer belongs to s, so the string must live until the codec call has returned.
const unsigned char* U(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

std::string Upper(std::string s) {
    // The lambda takes unsigned char because toupper is undefined for negative values other than
    // EOF, which a plain char above 0x7F could become.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

std::string Without(std::string s, char drop) {
    s.erase(std::remove(s.begin(), s.end(), drop), s.end());
    return s;
}

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a replacement that contains `from` is not
    // replaced again. `from` must not be empty, since it would match without end.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// ---- hexadecimal ----

TEST(Hex, AgreesWithXxdBothWays) {
    // xxd -p prints 30 bytes to a line, so 30 fills one line exactly and 31 needs a second one.
    for (size_t n : {1u, 30u, 31u, 257u}) {
        SCOPED_TRACE(n);
        std::string data = RandomBytes(n, static_cast<unsigned>(n));
        auto dump = Tool({"xxd", "-p"}, data);
        ASSERT_EQ(dump.exitCode, 0) << dump.err;

        Owned plain(QEL_str2hex(U(data), n, nullptr));
        // xxd writes lower-case digits and breaks its lines, while the encoder writes upper case
        // on one line, so the tool's text is adapted before comparing.
        EXPECT_EQ(plain.text(), Upper(Without(dump.out, '\n')));

        size_t count = 0;
        Owned back(QEL_hex2str(dump.out.c_str(), &count));  // xxd's line breaks are skipped
        ASSERT_FALSE(back.null());
        EXPECT_EQ(count, n);
        EXPECT_EQ(back.bytes(count), data);

        Owned separated(QEL_str2hex(U(data), n, ":"));
        auto reversed = Tool({"xxd", "-r", "-p"}, separated.text());
        EXPECT_EQ(reversed.out, data);
    }
}

TEST(Hex, EncodeSeparators) {
    const std::string bytes("\x0a\xff", 2);
    EXPECT_EQ(Owned(QEL_str2hex(U(bytes), 2, ":")).text(), "0A:FF");
    EXPECT_EQ(Owned(QEL_str2hex(U(bytes), 2, nullptr)).text(), "0AFF");
    EXPECT_EQ(Owned(QEL_str2hex(U(bytes), 2, " - ")).text(), "0A - FF");
    // The separator stands only between bytes, so one byte has none, and zero bytes give an empty
    // text rather than null.
    EXPECT_EQ(Owned(QEL_str2hex(U(bytes), 1, ":")).text(), "0A");
    EXPECT_EQ(Owned(QEL_str2hex(U(bytes), 0, ":")).text(), "");
    EXPECT_TRUE(Owned(QEL_str2hex(nullptr, 3, ":")).null());
}

TEST(Hex, DecodeSkipsNonDigitsAndRejectsOddOrEmpty) {
    // The "\xb0" literal is split because the hex escape would otherwise take in the digits after
    // it. That byte without its top bit would be '0', so a decoder that masked it would see three
    // digits and fail.
    struct Case {
        const char* text;
        const char* bytes;  // null: decoder must fail
        size_t count;
    } cases[] = {
        {"0a ff", "\x0a\xff", 2},
        {"0A:fF\r\n", "\x0a\xff", 2},
        {"abc", nullptr, 0},
        {"", nullptr, 0},
        {"xyz!", nullptr, 0},
        {"\xc3\xa9\xe0\xa0", nullptr, 0},  // bytes above 0x7F are no digits
        {"\xb0"
         "12",
         "\x12", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // 99 is no expected count, so a decoder that left the count unset would be noticed.
        size_t count = 99;
        Owned out(QEL_hex2str(c.text, &count));
        if (!c.bytes) {
            EXPECT_TRUE(out.null());
            continue;
        }
        ASSERT_FALSE(out.null());
        EXPECT_EQ(count, c.count);
        // Reads one byte past the count to check that the decoder puts a zero behind the data.
        EXPECT_EQ(out.bytes(count + 1), std::string(c.bytes, c.count) + '\0');
    }
    EXPECT_TRUE(Owned(QEL_hex2str(nullptr, nullptr)).null());
}

// ---- Base64 ----

// How our line rules map to the tools: our text plus `trailer` must equal
// the tool's output once `sep` is read as a line feed.
struct Base64Tool {
    // A null sep asks for one unbroken line. The trailer is the line feed the tool writes after
    // its last line and the encoder leaves out.
    unsigned lineLength;
    const char* sep;
    std::vector<std::string> argv;
    const char* trailer;
};

TEST(Base64, EncodeMatchesBase64AndOpensslLineRules) {
    const Base64Tool tools[] = {
        {76, "\n", {"base64", "-w", "76"}, "\n"},
        {76, "\r\n", {"base64", "-w", "76"}, "\n"},
        {72, "\n", {"base64", "-w", "72"}, "\n"},
        {10, "\n", {"base64", "-w", "12"}, "\n"},  // lines round up to whole groups
        {0, "\n", {"base64", "-w", "4"}, "\n"},    // a break after every group
        {0, nullptr, {"base64", "-w", "0"}, ""},
        {64, "\n", {"openssl", "base64"}, "\n"},
        {0, nullptr, {"openssl", "base64", "-A"}, ""},
    };
    // 1, 2 and 3 bytes cover both paddings and none. 57 bytes make 19 groups, exactly one line of
    // 76 characters, and 58 and 59 spill into a second line.
    for (size_t n : {1u, 2u, 3u, 57u, 58u, 59u, 1000u}) {
        std::string data = RandomBytes(n, static_cast<unsigned>(n) + 7);
        for (const auto& t : tools) {
            SCOPED_TRACE(testing::Message() << "bytes " << n << " line " << t.lineLength << " via " << t.argv[0] << " "
                                            << (t.argv.size() > 1 ? t.argv[1] + t.argv.back() : ""));
            auto tool = Tool(t.argv, data);
            ASSERT_EQ(tool.exitCode, 0) << tool.err;
            Owned ours(QEL_base64_encode(U(data), static_cast<long>(n), t.lineLength, t.sep));
            ASSERT_FALSE(ours.null());
            // The tools break lines with a bare line feed, so a "\r\n" separator is turned into
            // one before comparing.
            std::string text = t.sep ? ReplaceAll(ours.text(), t.sep, "\n") : ours.text();
            EXPECT_EQ(text + t.trailer, tool.out);
        }
    }
}

TEST(Base64, ToolsDecodeOursAndWeDecodeTheirs) {
    for (size_t n : {1u, 2u, 3u, 58u, 1000u}) {
        SCOPED_TRACE(n);
        std::string data = RandomBytes(n, static_cast<unsigned>(n) + 99);
        Owned wrapped64(QEL_base64_encode(U(data), static_cast<long>(n), 64, "\n"));
        // The encoder writes no final line feed, so one is added for openssl, which reads its
        // input by lines; base64 below takes the text as it is.
        EXPECT_EQ(Tool({"openssl", "base64", "-d"}, wrapped64.text() + "\n").out, data);
        Owned wrapped76(QEL_base64_encode(U(data), static_cast<long>(n), 76, "\n"));
        EXPECT_EQ(Tool({"base64", "-d"}, wrapped76.text()).out, data);

        for (const std::vector<std::string>& argv :
             {std::vector<std::string>{"base64", "-w", "76"}, std::vector<std::string>{"openssl", "base64"}}) {
            auto theirs = Tool(argv, data);
            size_t count = 0;
            // The tool's output goes in with its line breaks, the last one included, so the
            // decoder has to skip them.
            Owned decoded(QEL_base64_decode(theirs.out.c_str(), &count));
            ASSERT_FALSE(decoded.null());
            EXPECT_EQ(decoded.bytes(count + 1), data + '\0');
        }
    }
}

TEST(Base64, LineLayout) {
    std::string data = RandomBytes(58, 1);
    Owned one(QEL_base64_encode(U(data), 57, 76, "\r\n"));
    // 57 bytes fill the line exactly, and no separator may follow a full last line.
    EXPECT_EQ(one.text().size(), 76u);
    EXPECT_EQ(one.text().find('\r'), std::string::npos);
    Owned two(QEL_base64_encode(U(data), 58, 76, "\r\n"));
    ASSERT_EQ(two.text().size(), 76u + 2 + 4);
    EXPECT_EQ(two.text().substr(76, 2), "\r\n");
    // The 58th byte stands alone in its group, which starts at 78 behind the separator: two
    // characters, then the padding at 80.
    EXPECT_EQ(two.text().substr(80), "==");
}

TEST(Base64, EncodeRejectsBadArguments) {
    const unsigned char b[] = {1, 2, 3};
    EXPECT_TRUE(Owned(QEL_base64_encode(nullptr, 3, 0, nullptr)).null());
    EXPECT_TRUE(Owned(QEL_base64_encode(b, 0, 0, nullptr)).null());
    EXPECT_TRUE(Owned(QEL_base64_encode(b, -1, 0, nullptr)).null());
    // A line length without a separator is refused, while length 0 with a null separator is the
    // valid way to ask for a single line.
    EXPECT_TRUE(Owned(QEL_base64_encode(b, 3, 76, nullptr)).null());
}

TEST(Base64, DecodeTable) {
    // Without "=" the alphabet characters must come in whole groups of four, so "QQ" fails. With
    // it, leftover bits that fill no byte are dropped: "QUJ=" holds 18 bits and gives two bytes,
    // "Q=" holds 6 and gives none. Empty text fails, yet text made only of skipped characters
    // decodes to zero bytes.
    struct Case {
        const char* text;
        const char* bytes;  // null: decoder must fail
        size_t count;
    } cases[] = {
        {"QUJD", "ABC", 3},
        {"QUI=", "AB", 2},
        {"QQ==", "A", 1},
        {"QU\nJD", "ABC", 3},
        {" QUJD\r\nQUJD\r\n", "ABCABC", 6},
        {"\xffQU*JD\x80", "ABC", 3},  // characters outside the alphabet are skipped
        {"=", "", 0},
        {"QUJD=QUJD", "ABC", 3},  // the first "=" ends the text
        {"QUJ=garbage", "AB", 2},
        {"Q=", "", 0},
        {"\r\n", "", 0},
        {"QUJ", nullptr, 0},
        {"QQ", nullptr, 0},
        {"QUJDQ", nullptr, 0},
        {"QUJDQUJ\n", nullptr, 0},
        {"", nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        size_t count = 99;
        Owned out(QEL_base64_decode(c.text, &count));
        if (!c.bytes) {
            EXPECT_TRUE(out.null());
            continue;
        }
        ASSERT_FALSE(out.null());
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(out.bytes(count + 1), std::string(c.bytes, c.count) + '\0');
    }
    EXPECT_TRUE(Owned(QEL_base64_decode(nullptr, nullptr)).null());
}

// ---- URL ----

TEST(Url, DecodeTable) {
    // Each "%" needs two hexadecimal digits of either case: "%zz" fails on the first digit, "%4g"
    // on the second, and "abc%4" ends too early.
    struct Case {
        const char* text;
        const char* decoded;  // null: decoder must fail
    } cases[] = {
        {"a+b%2fc", "a b/c"},
        {"%41%4a%4B", "AJK"},
        {"%e9t%C3%A9", "\xe9t\xc3\xa9"},
        {"x%00y", "x"},  // an escaped zero ends the text
        {"", ""},
        {"100%", nullptr},
        {"abc%4", nullptr},
        {"%zz", nullptr},
        {"%4g", nullptr},
        {"%\xc3\xa9", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // text() stops at the first zero, so for "x%00y" nothing behind the escaped zero is
        // compared.
        Owned out(QEL_URL_decode(c.text));
        if (c.decoded)
            EXPECT_EQ(out.text(), c.decoded);
        else
            EXPECT_TRUE(out.null());
    }
}

// ---- packed decimal ----

TEST(Bcd, DecimalToPacked) {
    // Two digits go into each byte, and an odd count gets a zero in front: "12345" is packed as 01
    // 23 45. Empty text is valid here and gives a block with a count of 0.
    struct Case {
        const char* text;
        const char* bytes;  // null: must fail
        size_t count;
    } cases[] = {
        {"12345", "\x01\x23\x45", 3},
        {"0012", "\x00\x12", 2},
        {"9", "\x09", 1},
        {"", "", 0},
        {"12a4", nullptr, 0},
        {"1 2", nullptr, 0},
        // ':' - '0' would pass as 10 in a digit-blind sum
        {"1:", nullptr, 0},
        {"-1", nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        size_t count = 99;
        Owned out(QEL_dec2bcd(c.text, &count));
        if (!c.bytes) {
            EXPECT_TRUE(out.null());
            continue;
        }
        ASSERT_FALSE(out.null());
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(out.bytes(count + 1), std::string(c.bytes, c.count) + '\0');
    }
    size_t count = 0;
    EXPECT_TRUE(Owned(QEL_dec2bcd(nullptr, &count)).null());
    // The count pointer is required: without it even valid digits are refused.
    EXPECT_TRUE(Owned(QEL_dec2bcd("12", nullptr)).null());
}

TEST(Bcd, PackedToDecimal) {
    struct Case {
        // Held as std::string with explicit lengths, because a plain literal would end at its
        // first zero byte.
        std::string bytes;
        // Only one leading zero is dropped, the one that may be padding: 00 09 spells "0009" and
        // gives "009", while a single 00 still gives "0".
        const char* text;  // null: must fail
    } cases[] = {
        {std::string("\x09", 1), "9"},
        {std::string("\x00\x09", 2), "009"},
        {std::string("\x01\x23", 2), "123"},
        {std::string("\x00", 1), "0"},
        {std::string("\x12\x34\x00", 3), "123400"},
        {std::string("\xa0", 1), nullptr},
        {std::string("\x1a", 1), nullptr},  // not a digit, though 1*10+10 < 100
        {std::string("\x12\x3f", 2), nullptr},
    };
    for (const auto& c : cases) {
        // The trace message needs a real string, so a failing case with null text gets a word of
        // its own.
        SCOPED_TRACE(c.text ? c.text : "fails");
        Owned out(QEL_bcd2dec(U(c.bytes), c.bytes.size()));
        if (c.text)
            EXPECT_EQ(out.text(), c.text);
        else
            EXPECT_TRUE(out.null());
    }
    const unsigned char one = 1;
    EXPECT_TRUE(Owned(QEL_bcd2dec(&one, 0)).null());
    EXPECT_TRUE(Owned(QEL_bcd2dec(nullptr, 1)).null());
}

TEST(Bcd, PackedBytesSpellTheDigitsInHex) {
    std::mt19937 gen(5);
    std::string digits;
    for (int i = 0; i < 300; ++i)
        digits += static_cast<char>('0' + gen() % 10);
    digits[0] = '7';  // no leading zero, so the decimal text comes back unchanged
    // Decimal digits read as hexadecimal give the packed form directly, "71" being the byte 0x71.
    // 300 is even, so no padding digit comes in.
    auto packed = Tool({"xxd", "-r", "-p"}, digits);
    size_t count = 0;
    Owned ours(QEL_dec2bcd(digits.c_str(), &count));
    ASSERT_FALSE(ours.null());
    EXPECT_EQ(ours.bytes(count), packed.out);
    EXPECT_EQ(Owned(QEL_bcd2dec(U(packed.out), packed.out.size())).text(), digits);
}

}  // namespace
