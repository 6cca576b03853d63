// Utilities and exception of the request-builder library.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include <string>
#include <vector>

#include <openssl/asn1.h>

#include "QELCertificateRequest/QELCertificateRequestException.h"
#include "QELCertificateRequest/Utils.h"
#include "Support.h"
#include "tolvane_testing/common/Descriptors.h"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/TempDir.h"

using qelCertReqPKCS10::QELCertificateRequestException;
using qelCertReqPKCS10::Utils;

namespace {
// Returns the octets as upper-case hex and hands the number of octets back through `count`. A
// rejected text still yields an object, only an empty one, so it shows as count 0 with an empty
// string.
std::string OctetsOf(const char* text, int* count) {
    ASN1_OCTET_STRING* out = nullptr;
    *count = Utils::IP2OctetString(text, out);
    // The call gives its result through a raw pointer, so the owner takes it at once and frees it
    // on every way out.
    qelssl::Owner<ASN1_OCTET_STRING> owned(out);
    EXPECT_NE(out, nullptr);  // made in every case
    std::string hex;
    // EXPECT_NE records a failure but does not leave the function, so the null check is still
    // needed before `out` is read.
    if (out)
        hex = tolvane_testing::HexUpper(ASN1_STRING_get0_data(out), static_cast<size_t>(ASN1_STRING_length(out)));
    return hex;
}
}  // namespace

// The expected count is 4 for an IPv4 text, 16 for an IPv6 text and 0 for a rejected one.
TEST(Utils, IP2OctetString) {
    struct Case {
        const char* text;
        int count;
        const char* octets;
    };
    const Case cases[] = {
        {"192.0.2.1", 4, "C0000201"},
        {"255.255.255.255", 4, "FFFFFFFF"},
        {"::1", 16, "00000000000000000000000000000001"},
        {"1::", 16, "00010000000000000000000000000000"},
        {"::", 16, "00000000000000000000000000000000"},
        {"fe80::1:2", 16, "FE800000000000000000000000010002"},
        {"::ffff:192.0.2.1", 16, "00000000000000000000FFFFC0000201"},
        {"1:2:3:4:5:6:7:8", 16, "00010002000300040005000600070008"},
        {"2001:db8::8a2e:370:7334", 16, "20010DB80000000000008A2E03707334"},
        {"010.0.0.1", 4, "0A000001"},  // a leading zero is decimal, as before
        {"::FFFF:0.0.0.0", 16, "00000000000000000000FFFF00000000"},
        {"1.2.3", 0, ""},
        {"1.2.3.4.5", 0, ""},
        // Octets that do not fit, and parts that are no decimal number: never
        // cut to their low bits or read as zero.
        {"300.1.2.3", 0, ""},
        {"1.2.3.256", 0, ""},
        {"1.2.3.1000", 0, ""},
        {"0256.1.2.3", 0, ""},
        {"a.b.c.d", 0, ""},
        {"1..2.3", 0, ""},
        {"1.2.3.", 0, ""},
        {"-1.2.3.4", 0, ""},
        {"+1.2.3.4", 0, ""},
        {" 1.2.3.4", 0, ""},
        {"1.2.3.4 ", 0, ""},
        {"abc", 0, ""},
        {"12345::", 0, ""},
        {"g::1", 0, ""},
        {"1:::2", 0, ""},
        {"1::2::3", 0, ""},
        {"::ffff:1.2.3.256", 0, ""},
        {"fe80::1%eth0", 0, ""},
        {"1:2:3:4:5:6:7:8:9", 0, ""},
        {"1:2:3", 0, ""},
        {"1:2:3:4:5:6:7:8::9", 0, ""},
        {"::1.2.3", 0, ""},
        {"", 0, ""},
    };
    for (const auto& c : cases) {
        int count = -1;
        // This line must run before the count is compared, since OctetsOf fills `count`.
        EXPECT_EQ(OctetsOf(c.text, &count), c.octets) << c.text;
        EXPECT_EQ(count, c.count) << c.text;
    }
    // A null text counts as rejected. What it leaves in `out` is not compared here, but the owner
    // still takes it over.
    ASN1_OCTET_STRING* out = nullptr;
    EXPECT_EQ(Utils::IP2OctetString(nullptr, out), 0);
    qelssl::Owner<ASN1_OCTET_STRING> owned(out);
}

TEST(Utils, Hexadecimal) {
    EXPECT_EQ(Utils::htoi("0x1F"), 31);
    EXPECT_EQ(Utils::htoi("1F"), 31);
    EXPECT_EQ(Utils::htoi("1f"), 31);
    EXPECT_EQ(Utils::htoi("0XfF"), 255);
    std::vector<unsigned char> out = {0x55};
    // An odd number of digits leaves the last one as a byte of its own: "0A1" becomes 0A and 01,
    // added after the 55 already there. The result 3 matches the number of digits, not the two
    // bytes added.
    EXPECT_EQ(Utils::HexStr2Bin("0A1", out), 3);
    EXPECT_EQ(out, (std::vector<unsigned char>{0x55, 0x0A, 0x01}));
    // The result is 0 while `out` still holds three bytes, so it does not report the size of the
    // vector.
    EXPECT_EQ(Utils::HexStr2Bin("", out), 0);
    EXPECT_EQ(out.size(), 3u);
    const unsigned char bytes[] = {0x01, 0xAB, 0xCD};
    // The third argument is the number of bytes in a group, and the separator stands only between
    // groups: with 2, the bytes 01 AB CD give "01ab" and a short last group "cd". A group size of
    // 0 means no separators, and then the separator may be null.
    EXPECT_EQ(Utils::Bin2HexStr(bytes, 3, 2, ":"), "01ab:cd");
    EXPECT_EQ(Utils::Bin2HexStr(bytes, 3, 1, " - "), "01 - ab - cd");
    EXPECT_EQ(Utils::Bin2HexStr(bytes, 3, 0, nullptr), "01abcd");
    EXPECT_EQ(Utils::Bin2HexStr(bytes, 0, 1, ":"), "");
}

// The base64 command serves as oracle for the encoder, and the decoder must then give back the
// bytes that went in.
TEST(Utils, Base64AgreesWithTheBase64Tool) {
    // The lengths 1, 2 and 3 end in two, one and no padding characters. 57 bytes fill exactly one
    // line (57 / 3 * 4 = 76), 58 start a second one, and 200 give 268 characters on four lines.
    for (size_t n : {1u, 2u, 3u, 57u, 58u, 200u}) {
        certreqtest::Bytes data;
        for (size_t i = 0; i < n; ++i)
            data.Add(static_cast<unsigned char>(i * 7 + 3));
        std::string input(data.begin(), data.end());
        std::string tool = tolvane_testing::Run({"base64", "-w", "76"}, input).out;  // LF line breaks
        // The tool ends its output with a line break, which the library does not write, so it is
        // cut before the comparison.
        tool.erase(tool.find_last_not_of('\n') + 1);
        qelstd::QELBasicString<char> lf, crlf, flat;
        // The returned length includes the line breaks: 58 bytes give 76 + 1 + 4 = 81 characters
        // with LF.
        EXPECT_EQ(Utils::Base64Encode(data, lf, Utils::LF), tool.size()) << n;
        EXPECT_EQ(lf, tool) << n;
        Utils::Base64Encode(data, crlf, Utils::CRLF);
        std::string expectCrlf;
        for (char c : tool)
            expectCrlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        EXPECT_EQ(crlf, expectCrlf) << n;
        Utils::Base64Encode(data, flat, Utils::NoLineBreak);
        std::string noBreaks = tool;
        noBreaks.erase(std::remove(noBreaks.begin(), noBreaks.end(), '\n'), noBreaks.end());
        EXPECT_EQ(flat, noBreaks) << n;

        certreqtest::Bytes back;
        back.Add(0xEE);
        // The CRLF form is decoded, so line breaks inside the text must be skipped. The result
        // counts the newly decoded bytes only, without the EE put there first.
        EXPECT_EQ(Utils::Base64Decode(crlf, back), n);
        EXPECT_EQ(back[0], 0xEE);  // appended
        EXPECT_EQ(std::string(back.begin() + 1, back.end()), input);
    }
    certreqtest::Bytes out;
    // An empty text is valid and decodes to nothing, unlike a null pointer, which throws code 102.
    EXPECT_EQ(Utils::Base64Decode("", out), 0u);
}

TEST(Utils, Base64ErrorsThrowTheLibraryException) {
    certreqtest::Bytes out;
    qelstd::QELBasicString<char> text;
    const unsigned char one = 1;
    struct Case {
        std::function<void()> call;
        int code;
        const wchar_t* message;
        const wchar_t* description;
    };
    // "QUJ" is one character short of a full group of four and so fails as a decoding error.
    // Encoding zero bytes is a parameter error even with a valid pointer.
    const Case cases[] = {
        {[&] { Utils::Base64Decode(static_cast<const char*>(nullptr), out); }, 102, L"in = NULL",
         L"Invalid parameter value."},
        {[&] { Utils::Base64Decode("QUJ", out); }, 106, L"", L"Base64 decoding error."},
        {[&] { Utils::Base64Encode(nullptr, 3, text, 0); }, 102, L"in = NULL", L"Invalid parameter value."},
        {[&] { Utils::Base64Encode(&one, 0, text, 0); }, 102, L"len = 0", L"Invalid parameter value."},
    };
    for (const auto& c : cases) {
        // The handler takes the base class, so the class name compared at its end is what shows
        // that the library's own exception was thrown.
        try {
            c.call();
            ADD_FAILURE() << "no exception for code " << c.code;
        } catch (const qelstd::QELException& e) {
            EXPECT_EQ(e.GetErrorNumber(), c.code);
            EXPECT_EQ(e.GetErrorMessage(), c.message);
            EXPECT_EQ(e.GetErrorDescription(), c.description);
            EXPECT_EQ(e.GetClassName(), "qelCertReqPKCS10::QELCertificateRequestException");
        }
    }
}

TEST(QELCertificateRequestException, DescriptionsCloneAndRethrow) {
    // The description follows from the code when none is given; codes outside 101 to 106, such as
    // 100 and -1, share one general text.
    const std::pair<int, const wchar_t*> table[] = {
        {101, L"An internal error."}, {102, L"Invalid parameter value."}, {103, L"Out of bounds."},
        {104, L"Out of memory."},     {105, L"Base64 encoding error."},   {106, L"Base64 decoding error."},
        {100, L"Unspecified error"},  {-1, L"Unspecified error"},
    };
    for (const auto& t : table)
        EXPECT_EQ(QELCertificateRequestException(t.first, L"m").GetErrorDescription(), t.second);
    // A third argument replaces the text that the code would select, and a null one gives an empty
    // description.
    QELCertificateRequestException own(7, L"msg", L"own text");
    EXPECT_EQ(own.ToString(),
              L"qelCertReqPKCS10::QELCertificateRequestException (ErrorNumber: 7, ErrorMessage: msg, "
              L"ErrorDescription: own text)");
    EXPECT_EQ(QELCertificateRequestException(7, nullptr, nullptr).GetErrorDescription(), L"");
    // Clone is called through the base class and returns a new object that the caller owns, hence
    // the unique_ptr.
    std::unique_ptr<qelstd::QELException> clone(static_cast<const qelstd::QELException&>(own).Clone());
    EXPECT_EQ(clone->GetErrorDescription(), L"own text");
    // The handler names the derived class: if ReThrow threw only the base part, the exception
    // would escape it and fail the test.
    try {
        clone->ReThrow();
    } catch (const QELCertificateRequestException& e) {
        EXPECT_EQ(e.GetErrorNumber(), 7);
    }
    QELCertificateRequestException assigned(1, L"x");
    assigned = own;
    EXPECT_EQ(assigned.GetErrorDescription(), L"own text");
    EXPECT_THROW(QELCertificateRequestException::Throw(105, L"t"), QELCertificateRequestException);
}

TEST(Utils, CharacterSets) {
    // A length of 0 converts up to the terminating null, while 2 in the next check takes just the
    // first two bytes.
    EXPECT_EQ(Utils::MultiByte2WideChar("\xC5\xBDlu\xC5\xA5ou\xC4\x8Dk\xC3\xBD", 0, "UTF-8"),
              L"\u017Dlu\u0165ou\u010Dk\u00FD");
    EXPECT_EQ(Utils::MultiByte2WideChar("abc", 2, "UTF-8"), L"ab");
    // An unknown character set gives an empty string, and so does a broken sequence: C5 opens a
    // two-byte character that never ends, and the valid "a" before it is dropped too.
    EXPECT_EQ(Utils::MultiByte2WideChar("abc", 0, "NO-SUCH-CHARSET"), L"");
    EXPECT_EQ(Utils::MultiByte2WideChar("a\xC5", 0, "UTF-8"), L"");
    EXPECT_EQ(Utils::MultiByte2WideChar(qelstd::QELBasicString<char>(), "UTF-8"), L"");
    EXPECT_EQ(Utils::MultiByte2WideChar("\x8A", 0, "CP1250"), L"\u0160");
    EXPECT_EQ(Utils::WideChar2String(L"\u0160", "CP1250"), "\x8A");
    // With `false` U+0160 is written as the UTF-8 bytes C5 A0; with `true` the same character
    // empties the result, while plain "abc" passes.
    EXPECT_EQ(Utils::WideChar2String(L"\u0160x", false), "\xC5\xA0x");
    EXPECT_EQ(Utils::WideChar2String(L"abc", true), "abc");
    EXPECT_EQ(Utils::WideChar2String(L"\u0160", true), "");
    EXPECT_EQ(Utils::WideChar2String(nullptr, "UTF-8"), "");
}

TEST(Utils, Files) {
    tolvane_testing::TempDir dir;
    // The length 6 is given because construction from a plain literal would stop at the zero byte.
    // The CR LF pair shows that the text loader changes no line ends.
    std::string bytes("a\0b\r\nc", 6);
    tolvane_testing::WriteFile(dir.File("f.bin"), bytes);
    certreqtest::Bytes out;
    out.Add(1);
    qelstd::QELBasicString<wchar_t> path = Utils::MultiByte2WideChar(dir.File("f.bin").c_str(), 0, "UTF-8");
    // Both loaders append, so the byte 1 and the "x" put there first must stay in front of the
    // content.
    EXPECT_TRUE(Utils::LoadBinaryFile(path, out));
    EXPECT_EQ(std::string(out.begin() + 1, out.end()), bytes);
    qelstd::QELBasicString<char> text = "x";
    EXPECT_TRUE(Utils::LoadTextFile(path, text));
    EXPECT_EQ(text, "x" + bytes);
    certreqtest::Bytes untouched;
    EXPECT_FALSE(Utils::LoadBinaryFile(L"", untouched));
    EXPECT_FALSE(Utils::LoadBinaryFile(path + L".missing", untouched));
    EXPECT_TRUE(untouched.IsEmpty());
    EXPECT_FALSE(Utils::LoadTextFile(path + L".missing", text));
}

TEST(Utils, FileReadsReportErrorsAndTrustNoSize) {
    tolvane_testing::TempDir dir;
    const qelstd::QELBasicString<wchar_t> folder = Utils::MultiByte2WideChar(dir.Path().c_str(), 0, "UTF-8");
    // A folder opens for reading, but every read fails (EISDIR); its size
    // on ext4 is enormous.
    certreqtest::Bytes bytes;
    EXPECT_FALSE(Utils::LoadBinaryFile(folder, bytes));
    EXPECT_TRUE(bytes.IsEmpty());
    qelstd::QELBasicString<char> text = "x";
    EXPECT_FALSE(Utils::LoadTextFile(folder, text));
    EXPECT_EQ(text, "x");
    // Files under /proc report the size 0 and still have content.
    EXPECT_TRUE(Utils::LoadBinaryFile(L"/proc/self/status", bytes));
    // Only the start is compared because the rest differs from process to process. The failed
    // folder read added nothing, so these are the file's first bytes.
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 5), "Name:");
}

TEST(Utils, FilesAreNotHandedToChildPrograms) {
    tolvane_testing::TempDir dir;
    int n = 0;
    for (bool binary : {true, false}) {
        const std::string fifo = dir.File("fifo" + std::to_string(n++));
        const qelstd::QELBasicString<wchar_t> path = Utils::MultiByte2WideChar(fifo.c_str(), 0, "UTF-8");
        // The load runs inside the callback, on a fifo of its own for each loader, and the helper
        // must report that no child program inherited it.
        EXPECT_FALSE(tolvane_testing::ChildProgramInheritsFifo(fifo, true, [&] {
            certreqtest::Bytes bytes;
            qelstd::QELBasicString<char> text;
            // The load itself must succeed, since a loader that never opened the fifo would also
            // leave nothing to inherit.
            EXPECT_TRUE(binary ? Utils::LoadBinaryFile(path, bytes) : Utils::LoadTextFile(path, text));
        })) << (binary ? "LoadBinaryFile" : "LoadTextFile");
    }
}
