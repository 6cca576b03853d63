// The card core's base64 codec against the base64 command and Python's
// base64 module.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "QELCardloftCore/sc_base64.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/Requirements.h"

namespace {

// The tests encode byte strings with sc_base64_encode, compare the text with two independent
// encoders, and decode it back with sc_base64_decode. Random inputs pass through the Encode helper
// for each line length, while the small cases call the codec directly to fix its buffer limits,
// padding and error codes. Python answers all requests in one run, so requests and answers must be
// walked in the same order; the base64 command runs once per input.
const bool kNeeds = tolvane_testing::RequireBeforeTests({{tolvane_testing::Needed::Program, "base64", "coreutils"},
                                                         {tolvane_testing::Needed::Program, "python3", "python3"}});

// The buffer has room for the worst case used here: 100 bytes at width 4 give 136 characters, 34
// line feeds and the zero byte, 171 in all, against 216 available.
std::string Encode(const std::string& bytes, size_t lineLength) {
    std::string out(bytes.size() * 2 + 16, '\0');
    const int rc = sc_base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &out[0],
                                    out.size(), lineLength);
    EXPECT_EQ(rc, 0);
    // Going through c_str cuts the result at the zero byte the encoder wrote, dropping the unused
    // rest of the buffer.
    return out.c_str();
}

// The loop variable is unsigned so that bytes from 0x80 up do not become negative indexes. 0xAB
// gives index 10 and then 11, so "ab".
std::string HexOf(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += kDigits[c >> 4];
        hex += kDigits[c & 15];
    }
    return hex;
}

// Random inputs of 0 to 100 bytes: the encoding equals `base64 -w L` and
// Python's (line feeds after every L characters and after a last short
// line), and decodes to the input again.
TEST(CoreBase64, RandomInputsAgainstBase64CommandAndPython) {
    // A fixed seed keeps the inputs the same on every run.
    std::mt19937 random(20240201);
    std::vector<std::string> inputs;
    // Consecutive lengths reach each remainder modulo 3, and so each form of padding, as well as
    // lines that end exactly at the width.
    for (size_t length = 0; length <= 100; ++length) {
        std::string bytes(length, '\0');
        for (char& c : bytes)
            c = static_cast<char>(random());
        inputs.push_back(bytes);
    }
    // Width 0 means no line feeds, and 4 is the shortest line that holds a whole group.
    const size_t lineLengths[] = {0, 4, 64, 76};
    // Python encodes every input at every line length in one run.
    std::ostringstream script;
    // An answer must fit on one line, so its line feeds travel as '|', which is not a base64
    // character. For an empty input the request holds only the width, and the added '' stands in
    // for the missing hex field.
    script << "import base64, sys\n"
              "for line in sys.stdin:\n"
              "    width, hexdata = line.split()[0], (line.split() + [''])[1]\n"
              "    text = base64.b64encode(bytes.fromhex(hexdata)).decode()\n"
              "    width = int(width)\n"
              "    if width:\n"
              "        text = ''.join(text[i:i + width] + '\\n' for i in range(0, len(text), width))\n"
              "    print(text.replace('\\n', '|'))\n";
    std::string request;
    for (size_t width : lineLengths)
        for (const std::string& bytes : inputs)
            request += std::to_string(width) + " " + HexOf(bytes) + "\n";
    const auto python = tolvane_testing::Run({"python3", "-c", script.str()}, request);
    ASSERT_EQ(python.exitCode, 0) << python.err;
    std::istringstream answers(python.out);
    // The loops nest as in the request above, since the answers carry nothing that tells which
    // input they belong to.
    for (size_t width : lineLengths) {
        for (const std::string& bytes : inputs) {
            SCOPED_TRACE(testing::Message() << "width " << width << " length " << bytes.size());
            const std::string ours = Encode(bytes, width);
            std::string fromPython;
            std::getline(answers, fromPython);
            for (char& c : fromPython)
                if (c == '|')
                    c = '\n';
            EXPECT_EQ(ours, fromPython);
            const auto command = tolvane_testing::Run({"base64", "-w", std::to_string(width)}, bytes);
            ASSERT_EQ(command.exitCode, 0);
            // base64 -w 0 ends with no line feed, the wrapping widths with one.
            EXPECT_EQ(ours, width ? command.out : command.out.substr(0, command.out.find('\n')));
            // Four spare bytes keep the buffer from being the limit and give the empty input a
            // non-empty buffer.
            std::vector<unsigned char> back(bytes.size() + 4);
            const int decoded = sc_base64_decode(ours.c_str(), back.data(), back.size());
            // The decoder returns the number of bytes written. The assertion keeps a negative
            // error code out of the iterator arithmetic below.
            ASSERT_EQ(decoded, static_cast<int>(bytes.size()));
            EXPECT_EQ(std::string(back.begin(), back.begin() + decoded), bytes);
        }
    }
}

TEST(CoreBase64, SmallCases) {
    char out[16];
    const unsigned char abc[] = {'a', 'b', 'c'};
    ASSERT_EQ(sc_base64_encode(abc, 3, out, sizeof out, 0), 0);
    EXPECT_STREQ(out, "YWJj");
    // A line that is exactly full still gets its line feed.
    ASSERT_EQ(sc_base64_encode(abc, 3, out, sizeof out, 4), 0);
    EXPECT_STREQ(out, "YWJj\n");
    ASSERT_EQ(sc_base64_encode(abc, 3, out, sizeof out, 7), 0);  // rounded down to 4
    EXPECT_STREQ(out, "YWJj\n");
    ASSERT_EQ(sc_base64_encode(abc, 3, out, sizeof out, 3), 0);  // below 4: one line
    EXPECT_STREQ(out, "YWJj");
    // The output and its zero byte must fit.
    EXPECT_EQ(sc_base64_encode(abc, 3, out, 4, 0), -1303);
    // Four characters and the zero byte fill five bytes exactly.
    EXPECT_EQ(sc_base64_encode(abc, 3, out, 5, 0), 0);
    // Width 4 adds a line feed, so six bytes are needed and five are refused.
    EXPECT_EQ(sc_base64_encode(abc, 3, out, 5, 4), -1303);
    EXPECT_EQ(sc_base64_encode(abc, 3, out, 3, 0), -1303);
    // Two bytes fill three characters and one '='; a single byte fills two characters and two '='.
    EXPECT_EQ(sc_base64_encode(abc, 2, out, sizeof out, 0), 0);
    EXPECT_STREQ(out, "YWI=");
    EXPECT_EQ(sc_base64_encode(abc, 1, out, sizeof out, 0), 0);
    EXPECT_STREQ(out, "YQ==");
    // A null input is accepted with length 0 and still yields a terminated empty string.
    EXPECT_EQ(sc_base64_encode(nullptr, 0, out, sizeof out, 0), 0);
    EXPECT_STREQ(out, "");

    unsigned char bytes[8];
    // Line breaks are skipped even inside a group of four, with or without a carriage return.
    EXPECT_EQ(sc_base64_decode("YW\nJj", bytes, sizeof bytes), 3);
    EXPECT_EQ(std::string(bytes, bytes + 3), "abc");
    EXPECT_EQ(sc_base64_decode("YW\r\nJj", bytes, sizeof bytes), 3);
    // Three decoded bytes do not fit into two, which gives the same code as an encoder buffer that
    // is too small.
    EXPECT_EQ(sc_base64_decode("YW\nJj", bytes, 2), -1303);
    EXPECT_EQ(sc_base64_decode("", bytes, sizeof bytes), 0);
    EXPECT_EQ(sc_base64_decode("YQ==", bytes, sizeof bytes), 1);
    EXPECT_EQ(sc_base64_decode("YWI=", bytes, sizeof bytes), 2);
    EXPECT_EQ(sc_base64_decode("YWI", bytes, sizeof bytes), 2);  // a short group ends the data
    EXPECT_EQ(sc_base64_decode("Y", bytes, sizeof bytes), 0);    // six bits give no byte
    // The first '=' ends the data, so the second group is not decoded.
    EXPECT_EQ(sc_base64_decode("YWJj=YWJj", bytes, sizeof bytes), 3);
    // Only line breaks are skipped: a space, a tab, a control character, a byte above 0x7F and the
    // '-' of the URL alphabet each make the whole text invalid.
    for (const char* invalid : {"YW Jj", "YW\tJj", "YW\x80Jj", "YW-Jj", "YWJj\x01"})
        EXPECT_EQ(sc_base64_decode(invalid, bytes, sizeof bytes), -1300) << invalid;
}

}  // namespace
