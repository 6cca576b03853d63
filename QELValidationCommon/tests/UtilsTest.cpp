// The Utils classes of the four validation-service libraries. They share one
// implementation, so the behaviour is checked through one library each and
// the differences (signatures, exceptions) through every library.
#include <gtest/gtest.h>
#include <iconv.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "QELGetOneCrl/CrlException.h"
#include "QELGetOneCrl/Utils.h"
#include "QELHttpClient/HttpClientException.h"
#include "QELHttpClient/Utils.h"
#include "QELOcsp2/Utils.h"
#include "QELTsp2/Utils.h"
#include "tolvane_testing/common/Descriptors.h"
#include "tolvane_testing/common/TempDir.h"

namespace {

using TspUtils = QELTsp2Lib::Utils;
using CrlUtils = QELGetOneCrlLib::Utils;
using HttpUtils = QELHttpClientLib::Utils;

// Replacement has to cope with two opposite cases: a match that arises from a replacement, and a
// replacement that contains the search text. "abbb" shrinks through "abb" and "ab" to "a", while
// each "a" of "aaa" is doubled just once.
TEST(ValidationUtils, ReplaceRemoveAndFind) {
    struct Case {
        std::string text, search, replacement, expected;
    } cases[] = {
        {"abbb", "ab", "a", "a"},  // a match formed with the replacement is replaced too
        {"x-y-z", "-", "+", "x+y+z"},
        {"aaa", "a", "aa", "aaaaaa"},  // replacement holding the search text ends
        {"abc", "", "z", "abc"},       // empty search changes nothing
    };
    for (auto& c : cases) {
        std::string text = c.text;
        EXPECT_EQ(TspUtils::StringReplaceAll(text, c.search, c.replacement), c.expected) << c.text;
    }
    std::string s = "aabb";
    // Taking out the inner "ab" of "aabb" joins the outer letters into a new "ab", which must go
    // as well.
    EXPECT_EQ(TspUtils::RemoveSubstr(s, "ab"), "");
    s = "abc";
    EXPECT_EQ(TspUtils::RemoveSubstr(s, ""), "abc");

    // The value 7 is a marker that no search below yields, so a later check can tell whether end
    // was written.
    size_t end = 7;
    // The end position is one past the match: found at 1 with length 2 gives 3. With the last
    // argument true the last match is reported instead, at 4 and ending at 6.
    EXPECT_EQ(TspUtils::MyFind("abcabc", "bc", &end, false), 1);
    EXPECT_EQ(end, 3u);
    EXPECT_EQ(TspUtils::MyFind("abcabc", "bc", &end, true), 4);
    EXPECT_EQ(end, 6u);
    EXPECT_EQ(TspUtils::MyFind("abc", "x", &end, false), -1);
    EXPECT_EQ(end, static_cast<size_t>(-1));
    end = 7;
    // An empty or null search text returns -1 before end is touched, unlike a failed search, which
    // sets end to -1. That is also why a null end pointer can be passed here.
    EXPECT_EQ(TspUtils::MyFind("abc", "", &end, false), -1);
    EXPECT_EQ(end, 7u);  // untouched
    EXPECT_EQ(TspUtils::MyFind("abc", nullptr, nullptr, false), -1);
}

TEST(ValidationUtils, PrefixSuffixTrimCutSplit) {
    EXPECT_TRUE(TspUtils::StartsWith("abc", ""));
    EXPECT_TRUE(TspUtils::StartsWith("abc", "ab"));
    EXPECT_FALSE(TspUtils::StartsWith("ab", "abc"));
    EXPECT_TRUE(TspUtils::EndsWith("abc", ""));
    EXPECT_TRUE(TspUtils::EndsWith("abcbc", "bc"));
    EXPECT_FALSE(TspUtils::EndsWith("abc", "ab"));

    std::string t = " \txx \t";
    TspUtils::Trim(t, " \t");
    EXPECT_EQ(t, "xx");
    t = "  ";
    TspUtils::TrimLeft(t, " ");
    EXPECT_EQ(t, "");
    t = "  a  ";
    // A null or empty character set trims nothing; it does not fall back to whitespace.
    TspUtils::TrimRight(t, nullptr);
    EXPECT_EQ(t, "  a  ");
    TspUtils::TrimRight(t, "");
    EXPECT_EQ(t, "  a  ");
    TspUtils::TrimRight(t, " ");
    EXPECT_EQ(t, "  a");

    std::string left = "key=value=x", right = "key=value=x";
    // CutLeft removes everything up to and including the first separator, CutRight everything from
    // the last one on. With two "=" in the text the results differ: "value=x" against "key=value".
    CrlUtils::CutLeft(left, "=");
    HttpUtils::CutRight(right, "=");
    EXPECT_EQ(left, "value=x");
    EXPECT_EQ(right, "key=value");
    // A separator that does not occur, or is null, leaves the text alone.
    CrlUtils::CutLeft(left, "#");
    CrlUtils::CutLeft(left, nullptr);
    EXPECT_EQ(left, "value=x");

    std::vector<std::string> pieces{"kept"};
    // Pieces are appended, so "kept" stays in front. With the last argument false, the empty piece
    // behind the final ";" is kept.
    EXPECT_TRUE(TspUtils::SplitString("a;;b;", ";", pieces, false));
    EXPECT_EQ(pieces, (std::vector<std::string>{"kept", "a", "", "b", ""}));
    pieces.clear();
    // The true flag drops only the empty piece at the end; the empty ones at the start and in the
    // middle remain, since their positions count.
    EXPECT_TRUE(TspUtils::SplitString(";a;;b;", ";", pieces, true));
    EXPECT_EQ(pieces, (std::vector<std::string>{"", "a", "", "b"}));
    // An empty text or separator is reported as false and adds no piece, which the size of 4 below
    // confirms.
    EXPECT_FALSE(TspUtils::SplitString("", ";", pieces, true));
    EXPECT_FALSE(TspUtils::SplitString("a", "", pieces, true));
    EXPECT_EQ(pieces.size(), 4u);
}

TEST(ValidationUtils, TextEncodings) {
    // A hex escape takes in all hex digits that follow it, so a letter from a to f directly after
    // one would become part of the byte. The letters that follow the escapes here are not hex
    // digits.
    const std::string utf8 = "\xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD";  // žluťoučký
    const std::wstring wide = L"\u017Elu\u0165ou\u010Dk\u00FD";
    EXPECT_EQ(TspUtils::MultiByte2WideChar(utf8, "UTF-8"), wide);
    // The length counts bytes, not characters: two bytes make up the first letter. A length of 0
    // means the text up to its terminator, as the next check shows.
    EXPECT_EQ(HttpUtils::MultiByte2WideChar(utf8.c_str(), 2, "UTF-8"), L"\u017E");
    EXPECT_EQ(HttpUtils::MultiByte2WideChar(utf8.c_str(), 0, "UTF-8"), wide);
    // An unknown code set, a sequence cut short and a null pointer all give an empty text, so a
    // caller cannot tell these failures from empty input by the result alone.
    EXPECT_EQ(TspUtils::MultiByte2WideChar("abc", "no-such-code-set"), L"");
    EXPECT_EQ(TspUtils::MultiByte2WideChar("\xC5", "UTF-8"), L"");
    EXPECT_EQ(TspUtils::MultiByte2WideChar(nullptr, "UTF-8"), L"");

    EXPECT_EQ(TspUtils::WideChar2String(wide.c_str(), false), utf8);
    // With the flag true, text with accented letters is refused as a whole rather than converted
    // in part; plain ASCII passes.
    EXPECT_EQ(TspUtils::WideChar2String(wide.c_str(), true), "");
    EXPECT_EQ(TspUtils::WideChar2String(L"plain", true), "plain");
    EXPECT_EQ(HttpUtils::WideChar2String(wide.c_str(), "CP1250"), "\x9Elu\x9Dou\xE8k\xFD");
    EXPECT_EQ(HttpUtils::WideChar2String(wide.c_str(), "no-such-code-set"), "");

    // Valid UTF-8 comes back unchanged, while a single bad byte empties the whole result,
    // including the valid "a" before it.
    EXPECT_EQ(CrlUtils::UTF8Decode(utf8.c_str()), utf8);
    EXPECT_EQ(CrlUtils::UTF8Decode("a\xFF"), "");
    EXPECT_EQ(CrlUtils::UTF8Decode(nullptr), "");
}

TEST(ValidationUtils, Hexadecimal) {
    EXPECT_EQ(TspUtils::htoi("0x1f"), 31);
    EXPECT_EQ(TspUtils::htoi("1F"), 31);
    EXPECT_EQ(TspUtils::htoi("123456789"), 0x23456789);  // only the last eight digits count
    EXPECT_EQ(TspUtils::htoi(nullptr), 0);               // no text is 0, not a crash

    std::vector<unsigned char> bytes;
    // Unlike htoi, HexStr2Bin does not skip a "0x" prefix: the pair "0x" becomes the byte 0x00 and
    // "1F" follows as the second byte.
    EXPECT_EQ(TspUtils::HexStr2Bin("0x1F", bytes), 2u);
    EXPECT_EQ(bytes, (std::vector<unsigned char>{0x00, 0x1F}));
    bytes.clear();
    // With an odd number of digits the last one stands alone as a low nibble: "abc" gives AB and
    // 0C.
    EXPECT_EQ(HttpUtils::HexStr2Bin("abc", bytes), 2u);
    EXPECT_EQ(bytes, (std::vector<unsigned char>{0xAB, 0x0C}));
    EXPECT_EQ(HttpUtils::HexStr2Bin("", bytes), 0u);
    EXPECT_EQ(bytes.size(), 2u);

    const unsigned char data[] = {0x0A, 0xFF, 0x10};
    // The third argument is the number of bytes in a group, and the separator goes only between
    // groups: three bytes in groups of two give "0aff-10", with nothing at the end.
    EXPECT_EQ(TspUtils::Bin2HexStr(data, 2, 1, nullptr), "0aff");
    EXPECT_EQ(TspUtils::Bin2HexStr(data, 2, 1, ":"), "0a:ff");
    EXPECT_EQ(TspUtils::Bin2HexStr(data, 3, 2, "-"), "0aff-10");
    EXPECT_EQ(TspUtils::Bin2HexStr(data, 0, 1, nullptr), "");
    // The old text shows that Bignum2HexStr replaces its output instead of appending to it; even a
    // length of 0 clears it. Its digits are upper case, unlike those of Bin2HexStr.
    std::string out = "old";
    QELOcsp2Lib::Utils::Bignum2HexStr(data, 2, true, out);
    EXPECT_EQ(out, "0A FF");
    CrlUtils::Bignum2HexStr(data, 2, false, out);
    EXPECT_EQ(out, "0AFF");
    CrlUtils::Bignum2HexStr(data, 0, false, out);
    EXPECT_EQ(out, "");
}

TEST(ValidationUtils, Times) {
    const time_t zero = 0;
    // With the flag false the time is rendered in UTC, so these checks do not depend on the time
    // zone of the machine.
    EXPECT_EQ(TspUtils::ConvTime_t(&zero, false), L"19700101000000");
    const time_t t = 1622648587;  // 2021-06-02 15:43:07 UTC
    EXPECT_EQ(CrlUtils::ConvTime_t("%Y-%m-%d %H:%M:%S", &t, false), L"2021-06-02 15:43:07");
    EXPECT_EQ(CrlUtils::ConvTime_t("", &t, false), L"");
    // The result is capped at 79 characters: a format of 100 literal letters comes back cut, not
    // empty.
    const std::string longFormat(100, 'x');
    EXPECT_EQ(CrlUtils::ConvTime_t(longFormat.c_str(), &t, false), std::wstring(79, L'x'));
}

TEST(ValidationUtils, Files) {
    tolvane_testing::TempDir dir;
    const std::string binPath = dir.File("b\xC3\xA9.bin");  // non-ASCII file name
    const std::wstring wideBin = L"" + CrlUtils::MultiByte2WideChar(binPath, "UTF-8");

    qelstd::QELArray<unsigned char> data;
    // 300 bytes cover all 256 values and then wrap, so NUL and both line-end bytes are in the
    // data. A save that stopped at NUL or translated line ends would show here.
    for (int i = 0; i < 300; ++i)
        data.Add(static_cast<unsigned char>(i));
    EXPECT_TRUE(CrlUtils::SaveBinaryFile(wideBin, data));
    EXPECT_EQ(tolvane_testing::ReadFile(binPath), std::string(reinterpret_cast<const char*>(data.GetData()), 300));

    qelstd::QELArray<unsigned char> loaded;
    // One byte loaded in advance makes appending visible: 1 + 300 = 301, and the last saved byte
    // lands at index 300.
    loaded.Add(0x77);
    EXPECT_TRUE(CrlUtils::LoadBinaryFile(wideBin, loaded));  // appends
    ASSERT_EQ(loaded.GetSize(), 301u);
    EXPECT_EQ(loaded[0], 0x77);
    EXPECT_EQ(loaded[300], data[299]);
    // A failed load must leave the array as it was; the size is checked again after both failures.
    EXPECT_FALSE(HttpUtils::LoadBinaryFile(L"", loaded));
    EXPECT_FALSE(HttpUtils::LoadBinaryFile(CrlUtils::MultiByte2WideChar(dir.File("missing"), "UTF-8"), loaded));
    EXPECT_EQ(loaded.GetSize(), 301u);

    const std::string textPath = dir.File("t.txt");
    // The length of 12 counts the NUL as well (6 + 1 + 5); without it the string would end at
    // "before".
    tolvane_testing::WriteFile(textPath, std::string("before\0after", 12));
    // Text loads append too, but stop at the first NUL, so "after" never arrives.
    std::string text = "<";
    EXPECT_TRUE(CrlUtils::LoadTextFile(CrlUtils::MultiByte2WideChar(textPath, "UTF-8"), text));
    EXPECT_EQ(text, "<before");
    qelstd::QELBasicString<char> httpText;
    EXPECT_TRUE(HttpUtils::LoadTextFile(CrlUtils::MultiByte2WideChar(textPath, "UTF-8"), httpText));
    EXPECT_EQ(httpText, "before");

    // The new text is shorter than the 12 bytes on disk; an exact match proves that no tail of the
    // old content is left.
    EXPECT_TRUE(CrlUtils::SaveTextFile(CrlUtils::MultiByte2WideChar(textPath, "UTF-8"), "new text"));
    EXPECT_EQ(tolvane_testing::ReadFile(textPath), "new text");
    EXPECT_FALSE(CrlUtils::SaveTextFile(L"", "x"));
    // The save does not create missing parent folders.
    EXPECT_FALSE(CrlUtils::SaveBinaryFile(CrlUtils::MultiByte2WideChar(dir.File("no/such/dir"), "UTF-8"), data));
}

// Saved CRLs and texts are public (mode 0644, whatever the umask allows
// beyond) but never written through a symbolic link planted at their path:
// the save fails and the link's target keeps its content.
TEST(ValidationUtils, SavesDoNotFollowSymbolicLinks) {
    // One case per save function: save wraps the call behind a common signature, and written is
    // what the file must hold afterwards.
    struct Save {
        const char* name;
        std::function<bool(const std::wstring&)> save;
        std::string written;
    };
    qelstd::QELArray<unsigned char> bytes;
    bytes.Add(0x30);
    bytes.Add(0x00);
    // The first lambda refers to bytes, which therefore must be filled before the loop runs and
    // outlive it. The expected string gets its length because it ends in a NUL byte.
    const Save saves[] = {
        {"SaveBinaryFile", [&](const std::wstring& p) { return CrlUtils::SaveBinaryFile(p, bytes); },
         std::string("\x30\x00", 2)},
        {"SaveTextFile", [](const std::wstring& p) { return CrlUtils::SaveTextFile(p, "text"); }, "text"},
    };
    // With a umask of 0 the mode found on disk is exactly the one the save asked for; a umask of
    // 077 would turn 0644 into 0600.
    const tolvane_testing::ScopedUmask noMask(0);
    for (const Save& s : saves) {
        for (const bool link : {false, true}) {
            SCOPED_TRACE(std::string(s.name) + (link ? " through a link" : ""));
            tolvane_testing::TempDir dir;
            const std::string path = dir.File("saved");
            const std::string target = dir.File("target");
            tolvane_testing::WriteFile(target, "old content");
            // Either path becomes a link to target, or target itself is moved to path, so the case
            // without a link overwrites an existing regular file. Both calls return 0 on success.
            ASSERT_EQ(link ? symlink(target.c_str(), path.c_str()) : rename(target.c_str(), path.c_str()), 0);
            EXPECT_EQ(s.save(CrlUtils::MultiByte2WideChar(path, "UTF-8")), !link);
            if (link) {
                // The link has to be still there: replacing it with a regular file would also
                // leave the target intact, but is not the behaviour expected here.
                EXPECT_TRUE(tolvane_testing::IsSymbolicLink(path));
                EXPECT_EQ(tolvane_testing::ReadFile(target), "old content");
            } else {
                EXPECT_EQ(tolvane_testing::ReadFile(path), s.written);
                // The mode is checked on a file the save has to create, since one that already
                // exists can keep the mode it had.
                const std::string fresh = dir.File("fresh");
                EXPECT_TRUE(s.save(CrlUtils::MultiByte2WideChar(fresh, "UTF-8")));
                EXPECT_EQ(tolvane_testing::FileMode(fresh), 0644);
            }
        }
    }
}

TEST(ValidationUtils, FileReadsReportErrorsAndTrustNoSize) {
    tolvane_testing::TempDir dir;
    const std::wstring folder = CrlUtils::MultiByte2WideChar(dir.Path(), "UTF-8");
    // A folder opens for reading, but every read fails (EISDIR); its size
    // on ext4 is enormous.
    qelstd::QELArray<unsigned char> bytes;
    EXPECT_FALSE(CrlUtils::LoadBinaryFile(folder, bytes));
    EXPECT_FALSE(HttpUtils::LoadBinaryFile(folder, bytes));
    // The /proc load below appends to this same array and then looks at its first five bytes, so
    // it relies on the failed loads having added nothing.
    EXPECT_TRUE(bytes.IsEmpty());
    std::string text = "x";
    EXPECT_FALSE(CrlUtils::LoadTextFile(folder, text));
    EXPECT_EQ(text, "x");
    qelstd::QELBasicString<char> httpText;
    EXPECT_FALSE(HttpUtils::LoadTextFile(folder, httpText));
    // Files under /proc report the size 0 and still have content.
    EXPECT_TRUE(CrlUtils::LoadBinaryFile(L"/proc/self/status", bytes));
    EXPECT_EQ(std::string(bytes.GetData(), bytes.GetData() + 5), "Name:");
}

TEST(ValidationUtils, FilesAreNotHandedToChildPrograms) {
    tolvane_testing::TempDir dir;
    int n = 0;
    // Runs use on a new FIFO and tells whether a child program inherited the descriptor. The
    // counter gives each call its own FIFO name, and reads says whether use reads from the FIFO or
    // writes to it.
    auto inherited = [&](bool reads, const std::function<void(const std::wstring&)>& use) {
        const std::string fifo = dir.File("fifo" + std::to_string(n++));
        const std::wstring path = CrlUtils::MultiByte2WideChar(fifo, "UTF-8");
        return tolvane_testing::ChildProgramInheritsFifo(fifo, reads, [&] { use(path); });
    };
    // The check sees a descriptor that is not close-on-exec.
    EXPECT_TRUE(inherited(true, [](const std::wstring& path) {
        // Mode "r" without "e" leaves the descriptor open across exec, so this call must be
        // reported as inherited. Otherwise the negative results below would prove nothing.
        FILE* f = std::fopen(CrlUtils::WideChar2String(path.c_str(), false).c_str(), "r");
        ASSERT_NE(f, nullptr);
        // A FIFO signals its end only once the writers have closed it, so the stream stays open
        // for as long as the other side is writing.
        while (std::fgetc(f) != EOF) {
        }
        std::fclose(f);
    }));

    qelstd::QELArray<unsigned char> bytes;
    std::string text;
    qelstd::QELBasicString<char> httpText;
    const std::string large(256 * 1024, 'x');  // more than a pipe holds: the writer waits for the check
    qelstd::QELArray<unsigned char> largeBytes;
    largeBytes.GetVector().assign(large.begin(), large.end());
    // reads must match the direction in which the function uses the file, because the helper has
    // to take the opposite end of the FIFO.
    struct Case {
        const char* name;
        bool reads;
        std::function<bool(const std::wstring&)> use;
    } cases[] = {
        {"CrlUtils::LoadBinaryFile", true, [&](const std::wstring& p) { return CrlUtils::LoadBinaryFile(p, bytes); }},
        {"CrlUtils::LoadTextFile", true, [&](const std::wstring& p) { return CrlUtils::LoadTextFile(p, text); }},
        {"HttpUtils::LoadBinaryFile", true, [&](const std::wstring& p) { return HttpUtils::LoadBinaryFile(p, bytes); }},
        {"HttpUtils::LoadTextFile", true, [&](const std::wstring& p) { return HttpUtils::LoadTextFile(p, httpText); }},
        {"CrlUtils::SaveBinaryFile", false,
         [&](const std::wstring& p) { return CrlUtils::SaveBinaryFile(p, largeBytes); }},
        {"CrlUtils::SaveTextFile", false, [&](const std::wstring& p) { return CrlUtils::SaveTextFile(p, large); }},
    };
    // Two separate conditions per function: the call itself succeeds, and its descriptor is not
    // inherited. Without the inner check, a function that failed to open the FIFO would pass.
    for (const Case& c : cases)
        EXPECT_FALSE(inherited(c.reads, [&](const std::wstring& path) { EXPECT_TRUE(c.use(path)) << c.name; }))
            << c.name;
}

TEST(ValidationUtils, FailedWritesAreReported) {
    // /dev/full opens but every write fails: the data is lost, so the save
    // must not report success.
    struct stat st;
    // The device is particular to some systems; where it is absent the test is skipped, not
    // failed.
    if (stat("/dev/full", &st) != 0)
        GTEST_SKIP() << "no /dev/full";
    qelstd::QELArray<unsigned char> data;
    data.Add(1);
    // So few bytes fit into a stream buffer, so with buffered output the error may surface only
    // when the data is flushed or the file is closed.
    EXPECT_FALSE(CrlUtils::SaveBinaryFile(L"/dev/full", data));
    EXPECT_FALSE(CrlUtils::SaveTextFile(L"/dev/full", "text"));
}

TEST(ValidationUtils, Base64LinesAndErrors) {
    qelstd::QELArray<unsigned char> bytes57(std::vector<unsigned char>(57, 0xAB));
    qelstd::QELArray<unsigned char> bytes58(std::vector<unsigned char>(58, 0xAB));
    std::string out = ">";
    // 57 bytes make exactly one full line (57 / 3 * 4 = 76), and no break follows the last line.
    // The return value counts only the added characters, so with ">" in front the size is 77.
    EXPECT_EQ(CrlUtils::Base64Encode(bytes57, out, CrlUtils::lineBreakCRLF), 76u);
    EXPECT_EQ(out.size(), 77u);
    out.clear();
    // One byte more needs four further characters, padding included, and a CRLF before them: 76 +
    // 2 + 4 = 82.
    EXPECT_EQ(CrlUtils::Base64Encode(bytes58, out, CrlUtils::lineBreakCRLF), 82u);
    EXPECT_EQ(out.substr(76, 2), "\r\n");
    // The leftover byte 0xAB splits into the six-bit values 42 and 48, which are "q" and "w",
    // followed by two padding signs.
    EXPECT_EQ(out.substr(78), "qw==");
    out.clear();
    // The cast value 7 results in a single LF, so the total is 76 + 1 + 4 = 81.
    EXPECT_EQ(CrlUtils::Base64Encode(bytes58, out, CrlUtils::lineBreakType(7)), 81u);
    EXPECT_EQ(out[76], '\n');
    qelstd::QELBasicString<char> one;
    EXPECT_EQ(HttpUtils::Base64Encode(bytes58, one, HttpUtils::lineBreakNone), 80u);
    EXPECT_EQ(one.find('\n'), std::string::npos);

    qelstd::QELArray<unsigned char> decoded;
    decoded.Add(0);
    // Decoding appends as well: the byte already there stays at index 0 and "ABC" follows, putting
    // "C" at index 3.
    EXPECT_EQ(CrlUtils::Base64Decode("QUJD", decoded), 3u);
    EXPECT_EQ(decoded.GetSize(), 4u);
    EXPECT_EQ(decoded[3], 'C');
    // Empty text decodes to 0 bytes without an exception, whereas encoding an empty array throws,
    // as the table below shows.
    EXPECT_EQ(HttpUtils::Base64Decode(qelstd::QELBasicString<char>(""), decoded), 0u);

    struct Expected {
        int code;
        std::wstring message;
    };
    // Runs the call and returns the number and message of its exception, or code 0 if there was
    // none. An exception of another type passes through and fails the test. The return type is
    // spelled out because it cannot be deduced from a braced list.
    auto crlFailure = [](auto&& call) -> Expected {
        try {
            call();
        } catch (const QELGetOneCrlLib::CrlException& e) {
            return {e.GetErrorNumber(), e.GetErrorMessage()};
        }
        return {0, L"no exception"};
    };
    // The HTTP library throws its own exception class, and its code for malformed Base64 is 106
    // where the CRL library has 125.
    auto httpFailure = [](auto&& call) -> Expected {
        try {
            call();
        } catch (const QELHttpClientLib::QELHttpClientException& e) {
            return {e.GetErrorNumber(), e.GetErrorMessage()};
        }
        return {0, L"no exception"};
    };
    qelstd::QELArray<unsigned char> empty;
    std::string s;
    qelstd::QELBasicString<char> hs;
    // The calls run while this table is being built; each row pairs the actual outcome with the
    // expected one.
    const std::pair<Expected, Expected> cases[] = {
        {crlFailure([&] { CrlUtils::Base64Decode(static_cast<const char*>(nullptr), decoded); }), {102, L"in = NULL"}},
        {crlFailure([&] { CrlUtils::Base64Decode("QUJ", decoded); }), {125, L""}},
        {crlFailure([&] { CrlUtils::Base64Encode(nullptr, 3, s, CrlUtils::lineBreakNone); }), {102, L"in = NULL"}},
        {crlFailure([&] {
             // The pointer is valid here, so that the length of 0 is what gets reported, not the
             // null input.
             CrlUtils::Base64Encode(reinterpret_cast<const unsigned char*>("x"), 0, s, CrlUtils::lineBreakNone);
         }),
         {102, L"len = 0"}},
        {crlFailure([&] { CrlUtils::Base64Encode(empty, s, CrlUtils::lineBreakNone); }), {102, L"*"}},
        {httpFailure([&] { HttpUtils::Base64Decode(static_cast<const char*>(nullptr), decoded); }),
         {102, L"in = NULL"}},
        {httpFailure([&] { HttpUtils::Base64Decode("QUJ", decoded); }), {106, L""}},
        {httpFailure([&] { HttpUtils::Base64Encode(empty, hs, HttpUtils::lineBreakLF); }), {102, L"*"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.first.code, c.second.code) << std::string(c.second.message.begin(), c.second.message.end());
        if (c.second.message != L"*") {  // "*": any message
            EXPECT_EQ(c.first.message, c.second.message);
        }
    }
}

}  // namespace

namespace {

// glibc's own conversion of UTF-8 into wide characters: up to the first NUL,
// empty when iconv refuses any part of the text.
std::wstring ByIconv(const std::string& text) {
    // wchar_t has 32 bits in glibc, so the output can be written straight into wide characters.
    // Naming the byte order also keeps iconv from putting a byte order mark in front.
    iconv_t cd = iconv_open("UTF-32LE", "UTF-8");
    // A wide character needs at least one byte of UTF-8, so the text's size is always enough. The
    // extra element is left out of toLeft and stays NUL, which ends the string built below.
    std::vector<wchar_t> out(text.size() + 1, L'\0');
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    char* to = reinterpret_cast<char*>(out.data());
    size_t toLeft = text.size() * sizeof(wchar_t);
    const size_t rc = iconv(cd, &in, &inLeft, &to, &toLeft);
    iconv_close(cd);
    // A sequence cut off at the end of the input also makes iconv return -1, so such a text yields
    // nothing at all.
    if (rc == static_cast<size_t>(-1) || inLeft != 0)
        return std::wstring();
    return std::wstring(out.data());
}

// Encodes without checking for surrogates or the upper limit, because the comparison needs such
// sequences too. U+017E, for instance, gives 0xC0 | 5 = C5 and 0x80 | 0x3E = BE.
std::string Utf8(char32_t c) {
    std::string s;
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // Three bytes carry 4 + 6 + 6 bits: U+20AC becomes E2 82 AC.
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        // Four bytes carry 3 + 6 + 6 + 6 bits: U+1F600 becomes F0 9F 98 80.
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
TEST(ValidationUtils, Utf8ToWideAgreesWithIconv) {
    std::vector<std::string> texts;
    // Starts at 1 because a NUL would end the compared text early. A refused character empties the
    // result for its whole block, so blocks of 64 keep that effect local.
    for (char32_t first = 1; first < 0x110000; first += 64) {
        std::string block = "x";
        // The last block starts at 0x10FFC1 and would run one past the end; the second condition
        // stops it at 0x10FFFF.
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
    // What follows a broken sequence matters: a lead byte may meet the end of the text, an ASCII
    // letter or another lead byte. Each entry is therefore tried alone, between letters and
    // between two-byte characters.
    for (const char* m : malformed)
        for (const char* around : {"", "ab", "\xC3\xA1"})
            texts.push_back(std::string(around) + m + around);
    texts.push_back(std::string("ab\0\xC3\xA1", 5));  // a NUL inside the given length
    // The tail after the NUL still counts: the line above must give "ab", while this one must give
    // an empty text.
    texts.push_back(std::string("ab\0\xC3", 4));      // invalid after the NUL
    // The fixed seed produces the same sequence on each run, so a failing text can be reproduced.
    std::mt19937 random(8);
    for (int i = 0; i < 20000; ++i) {
        std::string t(1 + random() % 12, '\0');
        // Odd rounds draw only bytes from 0x80 up, which form multi-byte sequences far more often;
        // even rounds draw from the full range.
        for (char& ch : t)
            ch = static_cast<char>(i % 2 ? 0x80 | random() % 0x80 : random() % 0x100);
        texts.push_back(t);
    }
    // Each text has at least one byte, which matters because MultiByte2WideChar takes a length of
    // 0 as "up to the terminator". The first mismatch ends the test and prints the text in
    // question.
    for (const std::string& t : texts)
        ASSERT_EQ(HttpUtils::MultiByte2WideChar(t.data(), t.size(), "UTF-8"), ByIconv(t))
            << ::testing::PrintToString(t);
}
