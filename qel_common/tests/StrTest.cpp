/*
 * Tests the string functions of qel_str.h, mostly as tables of inputs and expected results. With a
 * null output argument most of the functions return a malloc block, which Owned or OwnedBytes
 * copies and frees, turning null into an empty optional so that a failure can stand in a table
 * like any value. Many functions are also run into a caller's buffer or on their own input. For
 * code set conversion and regular expression escaping the iconv command and the system's regex
 * engine serve as independent references.
 */
#include <gtest/gtest.h>

#include <regex.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qel_common/qel_str.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/Requirements.h"

namespace {

using std::string;
using Maybe = std::optional<string>;

// Takes ownership of a malloc()ed result.
Maybe Owned(char* p) {
    // Null becomes nullopt and not an empty string, because for these functions an empty result
    // and a failure are different answers.
    if (!p)
        return std::nullopt;
    // Copies up to the first zero byte, so a result with zeros inside, such as UTF-16, has to go
    // through OwnedBytes.
    string s(p);
    std::free(p);
    return s;
}

// Bytes of a malloc()ed result of known length.
Maybe OwnedBytes(char* p, size_t n) {
    if (!p)
        return std::nullopt;
    // Reads n bytes without looking for a terminator; the caller must know that the block is at
    // least that long.
    string s(p, n);
    std::free(p);
    return s;
}

// The independent converter: the iconv command.
Maybe IconvTool(const string& text, const string& from, const string& to) {
    // The text goes to the command's standard input. A nonzero exit code means that the conversion
    // failed, and partial output is then not used.
    auto r = tolvane_testing::Run({"iconv", "-f", from, "-t", to}, text);
    if (r.exitCode != 0)
        return std::nullopt;
    return r.out;
}

// The accented letters take two bytes each in UTF-8 and one in the single-byte sets, so
// conversions of this text change its length.
const string kUtf8Czech = u8"Příšerně žluťoučký kůň úpěl ďábelské ódy";  // all in CP1250
const string kEuro = "\xE2\x82\xAC";                                     // in CP1250, not in ISO-8859-2
const string kKanji = "\xE6\xBC\xA2";                                    // in no single-byte code page

TEST(StrPredicates, Classes) {
    // One text with the expected answer of each predicate, 1 or 0. A missing text stands for a
    // null pointer.
    struct Case {
        Maybe text;
        int digit, az09, azaz09, printable, ia5, visible, utf8;
    };
    // Null and the empty text belong to all the classes, as no character breaks the rule. The
    // classes widen by steps: AbC09 fails IsDigit and IsAZ09 on its lower-case b but passes the
    // rest, and a tab is in IA5 but not among the visible characters.
    const Case cases[] = {
        {std::nullopt, 1, 1, 1, 1, 1, 1, 1},
        {"", 1, 1, 1, 1, 1, 1, 1},
        {"0123456789", 1, 1, 1, 1, 1, 1, 1},
        {"ABC09", 0, 1, 1, 1, 1, 1, 1},
        {"AbC09", 0, 0, 1, 1, 1, 1, 1},
        {"A b'()+,-./:=?", 0, 0, 0, 1, 1, 1, 1},
        {"a*b", 0, 0, 0, 0, 1, 1, 1},
        {"a&b", 0, 0, 0, 0, 1, 1, 1},
        {"a_b@c", 0, 0, 0, 0, 1, 1, 1},
        {"tab\there", 0, 0, 0, 0, 1, 0, 1},
        {"\x7F", 0, 0, 0, 0, 1, 0, 1},
        {"~", 0, 0, 0, 0, 1, 1, 1},
        {"\xC3\xA9", 0, 0, 0, 0, 0, 0, 1},  // é
        {kKanji, 0, 0, 0, 0, 0, 0, 1},
        {"\xF0\x9F\x98\x80", 0, 0, 0, 0, 0, 0, 1},      // 4 bytes
        {"\xF8\x88\x80\x80\x80", 0, 0, 0, 0, 0, 0, 1},  // 5-byte form accepted
        {"\x80", 0, 0, 0, 0, 0, 0, 0},                  // lone continuation byte
        {"a\xC3", 0, 0, 0, 0, 0, 0, 0},                 // ends inside a character
        {"\xE6\xBC"
         "a",
         0, 0, 0, 0, 0, 0, 0},  // continuation missing
        {"\xFE", 0, 0, 0, 0, 0, 0, 0},
        {"\xFF", 0, 0, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const char* t = c.text ? c.text->c_str() : nullptr;
        SCOPED_TRACE(c.text ? *c.text : "<null>");
        EXPECT_EQ(QEL_Str_IsDigit(t), c.digit);
        EXPECT_EQ(QEL_Str_IsAZ09(t), c.az09);
        EXPECT_EQ(QEL_Str_IsAZaz09(t), c.azaz09);
        EXPECT_EQ(QEL_Str_IsPrintableString(t), c.printable);
        EXPECT_EQ(QEL_Str_IsIA5String(t), c.ia5);
        EXPECT_EQ(QEL_Str_IsVisibleString(t), c.visible);
        EXPECT_EQ(QEL_Str_IsUTF8(t), c.utf8);
    }
}

TEST(StrCase, NewInPlaceAndCallerBuffer) {
    // Only ASCII letters change case. The two bytes of the capital letter at the end are copied as
    // they are, so UTF-8 text is not damaged.
    EXPECT_EQ(Owned(QEL_Str_ToLower(nullptr, "AbC-1\xC3\x89")), "abc-1\xC3\x89");
    EXPECT_EQ(Owned(QEL_Str_ToUpper(nullptr, "AbC-1")), "ABC-1");
    EXPECT_EQ(Owned(QEL_Str_ToUpper(nullptr, "")), "");
    EXPECT_EQ(QEL_Str_ToLower(nullptr, nullptr), nullptr);

    char inPlace[] = "MiXeD";
    EXPECT_EQ(QEL_Str_ToLower(inPlace, inPlace), inPlace);
    EXPECT_STREQ(inPlace, "mixed");

    // Into another buffer exactly strlen bytes are written, no terminator.
    char buf[8];
    std::memset(buf, '#', sizeof buf);
    QEL_Str_ToUpper(buf, "abc");
    // The length is given because the buffer has no terminator of its own. The # at index 3 shows
    // that no zero was written after ABC; a caller must add it.
    EXPECT_EQ(string(buf, 5), "ABC##");
}

TEST(StrTrim, TableInEveryOutputMode) {
    // A null set stands for white space: space, tab, CR, LF, vertical tab and form feed. Otherwise
    // each character of set is trimmed on its own, so =- also removes -= from the front.
    struct Case {
        string text;
        const char* set;
        string left, right, both;
    };
    const Case cases[] = {
        {"  a b \t\r\n", nullptr, "a b \t\r\n", "  a b", "a b"},
        {"\v\f x", nullptr, "x", "\v\f x", "x"},
        {"abc", nullptr, "abc", "abc", "abc"},
        {" \t\n ", nullptr, "", "", ""},
        {"", nullptr, "", "", ""},
        {"xxaxbxx", "x", "axbxx", "xxaxb", "axb"},
        {"-=a=-", "=-", "a=-", "-=a", "a"},
        {"  a  ", "", "  a  ", "  a  ", "  a  "},  // empty set trims nothing
        {"\xA0"
         "a\xA0",
         nullptr,
         "\xA0"
         "a\xA0",
         "\xA0"
         "a\xA0",
         "\xA0"
         "a\xA0"},  // high bytes are no space
    };
    using Fn = char* (*)(char*, const char*, const char*);
    // Ties each function to the table column with its expected result through a pointer to member,
    // so one loop body serves all three.
    const struct {
        const char* name;
        Fn fn;
        string Case::*expected;
    } fns[] = {{"left", QEL_Str_TrimLeft, &Case::left},
               {"right", QEL_Str_TrimRight, &Case::right},
               {"both", QEL_Str_Trim, &Case::both}};
    for (const auto& c : cases) {
        for (const auto& f : fns) {
            SCOPED_TRACE(string(f.name) + " of [" + c.text + "]");
            // Each function is tried with three kinds of output: a new block, the input's own
            // buffer and a separate buffer. In the last two it must return the buffer it was
            // given.
            EXPECT_EQ(Owned(f.fn(nullptr, c.text.c_str(), c.set)), c.*f.expected);
            std::vector<char> same(c.text.begin(), c.text.end());
            same.push_back('\0');
            EXPECT_EQ(f.fn(same.data(), same.data(), c.set), same.data());
            EXPECT_EQ(string(same.data()), c.*f.expected);
            // Trimming cannot lengthen a text, so its size plus one for the terminator is enough.
            // The # filling shows up if the terminator is missing.
            std::vector<char> other(c.text.size() + 1, '#');
            EXPECT_EQ(f.fn(other.data(), c.text.c_str(), c.set), other.data());
            EXPECT_EQ(string(other.data()), c.*f.expected);
        }
    }
    EXPECT_EQ(QEL_Str_Trim(nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(QEL_Str_TrimLeft(nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(QEL_Str_TrimRight(nullptr, nullptr, nullptr), nullptr);
}

TEST(StrMid, Table) {
    // A count reaching past the end is cut at the end. A start equal to the length gives the empty
    // string, and a start beyond it gives null.
    struct Case {
        string text;
        uint32_t start, count;
        Maybe expected;
    };
    // With start 0xFFFFFFFF and count 1 the 32-bit sum of both wraps to 0, so a check of start +
    // count against the length alone would let this row through.
    const Case cases[] = {
        {"abc", 0, 3, "abc"},        {"abc", 1, 10, "bc"},
        {"abc", 1, 1, "b"},          {"abc", 3, 1, ""},
        {"abc", 4, 0, std::nullopt}, {"abc", 0xFFFFFFFFu, 1, std::nullopt},
        {"abc", 0, 0, ""},           {"", 0, 5, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " " + std::to_string(c.start) + " " + std::to_string(c.count));
        EXPECT_EQ(Owned(QEL_Str_Mid(nullptr, c.text.c_str(), c.start, c.count)), c.expected);
    }
    char buf[] = "abcdef";
    // The result overlaps its source: cde moves from index 2 to index 0 of the same buffer.
    EXPECT_EQ(QEL_Str_Mid(buf, buf, 2, 3), buf);
    EXPECT_STREQ(buf, "cde");
    EXPECT_EQ(QEL_Str_Mid(nullptr, nullptr, 0, 1), nullptr);
}

TEST(StrReplace, Table) {
    // Each input can be missing, which passes a null pointer; a null in any of the three makes the
    // call fail.
    struct Case {
        Maybe text, pattern, replacement;
        Maybe expected;
    };
    const Case cases[] = {
        {"aaa", "aa", "b", "ba"},  // left to right, no overlap
        {"a.b.c", ".", "::", "a::b::c"},
        {"abc", "x", "y", "abc"},   // no occurrence
        {"abcabc", "abc", "", ""},  // replaced by nothing
        {"xx", "x", "xx", "xxxx"},  // the replacement is not searched again
        {"", "a", "b", ""},
        {"abc", "", "b", std::nullopt},  // empty pattern
        {std::nullopt, "a", "b", std::nullopt},
        {"abc", std::nullopt, "b", std::nullopt},
        {"abc", "a", std::nullopt, std::nullopt},
    };
    // The returned pointer refers to the string inside the Maybe, so it is valid only while the
    // table row exists, which covers the call.
    auto cs = [](const Maybe& m) { return m ? m->c_str() : nullptr; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("<null>") + " / " + c.pattern.value_or("<null>"));
        EXPECT_EQ(Owned(QEL_Str_Replace(nullptr, cs(c.text), cs(c.pattern), cs(c.replacement))), c.expected);
    }
    // Into the input's own buffer, growing (the caller gives the room).
    char buf[32] = "a-b-c";
    // The text grows from 5 to 9 bytes while the function reads from the same buffer, so the
    // output must not overwrite input that is still to be searched.
    EXPECT_EQ(QEL_Str_Replace(buf, buf, "-", "<->"), buf);
    EXPECT_STREQ(buf, "a<->b<->c");
}

TEST(StrReplace, ArrayAppliesPairsInOrder) {
    // Both arrays end with a null pointer, and equal positions form a pair.
    const char* const pats[] = {"a", "b", nullptr};
    const char* const reps[] = {"b", "c", nullptr};
    // The pairs run one after another over the whole text: ab becomes bb by the first pair and cc
    // by the second. Replacing in a single pass would give bc.
    EXPECT_EQ(Owned(QEL_Str_ReplaceArray(nullptr, "ab", pats, reps)), "cc");
    char buf[16] = "xaxb";
    EXPECT_EQ(QEL_Str_ReplaceArray(buf, buf, pats, reps), buf);
    EXPECT_STREQ(buf, "xcxc");

    const char* const none[] = {nullptr};
    // An empty array of pairs is a failure and does not return a copy of the text.
    EXPECT_EQ(QEL_Str_ReplaceArray(nullptr, "ab", none, none), nullptr);
    // The first pair works and the second has an empty pattern. The result is null and not the
    // half-replaced text.
    const char* const bad[] = {"a", "", nullptr};  // second step fails
    EXPECT_EQ(QEL_Str_ReplaceArray(nullptr, "ab", bad, reps), nullptr);
    // Both patterns have to be paired, but the replacements end after the first. A missing partner
    // makes the whole call fail.
    const char* const noRep[] = {"b", nullptr, nullptr};
    EXPECT_EQ(QEL_Str_ReplaceArray(nullptr, "ab", pats, noRep), nullptr);
    EXPECT_EQ(QEL_Str_ReplaceArray(nullptr, nullptr, pats, reps), nullptr);
    EXPECT_EQ(QEL_Str_ReplaceArray(nullptr, "ab", nullptr, reps), nullptr);
}

TEST(StrJoin, EnvelopDoubleAppendReverse) {
    EXPECT_EQ(Owned(QEL_Str_Envelop(nullptr, "abc", "\"")), "\"abc\"");
    EXPECT_EQ(Owned(QEL_Str_Envelop(nullptr, "", "**")), "****");
    EXPECT_EQ(Owned(QEL_Str_Envelop(nullptr, nullptr, "'")), std::nullopt);
    // Each occurrence is doubled by itself, so the two adjacent quotes become four.
    EXPECT_EQ(Owned(QEL_Str_Double(nullptr, "a'b''c", "'")), "a''b''''c");
    EXPECT_EQ(Owned(QEL_Str_Double(nullptr, "abab", "ab")), "abababab");
    // An empty pattern leaves the text unchanged here, while QEL_Str_Replace returns null for it.
    // Code built on one cannot assume the answer of the other.
    EXPECT_EQ(Owned(QEL_Str_Double(nullptr, "abc", "")), "abc");
    EXPECT_EQ(Owned(QEL_Str_Double(nullptr, "abc", nullptr)), std::nullopt);
    // Quotes inside are doubled, the enclosing ones are not: a'b becomes 'a''b'. Enveloping first
    // and doubling afterwards would double the outer quotes too.
    EXPECT_EQ(Owned(QEL_Str_DoubleEnvelop(nullptr, "a'b", "'")), "'a''b'");
    EXPECT_EQ(Owned(QEL_Str_DoubleEnvelop(nullptr, "", "'")), "''");
    EXPECT_EQ(Owned(QEL_Str_DoubleEnvelop(nullptr, nullptr, "'")), std::nullopt);

    char quoted[16] = "it's";
    // The text is extended at both ends and inside within its own buffer, from 4 to 7 bytes plus
    // the terminator; the caller provides the room.
    EXPECT_EQ(QEL_Str_DoubleEnvelop(quoted, quoted, "'"), quoted);
    EXPECT_STREQ(quoted, "'it''s'");

    struct AppendCase {
        const char *first, *sep, *second;
        string expected;
    };
    // The separator appears only between two non-empty parts, so joining to an empty start gives
    // no leading comma. Null parts count as empty, and three nulls give the empty string, not a
    // failure.
    const AppendCase appends[] = {
        {"a", ", ", "b", "a, b"},        {"", ", ", "b", "b"},      {"a", ", ", "", "a"},
        {nullptr, ", ", "b", "b"},       {"a", nullptr, "b", "ab"}, {"a", "", "b", "ab"},
        {nullptr, nullptr, nullptr, ""},
    };
    for (const auto& c : appends)
        EXPECT_EQ(Owned(QEL_Str_Append(nullptr, c.first, c.sep, c.second)), c.expected) << c.expected;
    char first[16] = "key";
    // The first part is already in place, so the separator and the second part go behind it.
    EXPECT_EQ(QEL_Str_Append(first, first, "=", "val"), first);
    EXPECT_STREQ(first, "key=val");

    EXPECT_EQ(Owned(QEL_Str_Reverse(nullptr, "abc")), "cba");
    EXPECT_EQ(Owned(QEL_Str_Reverse(nullptr, "")), "");
    EXPECT_EQ(Owned(QEL_Str_Reverse(nullptr, nullptr)), std::nullopt);
    char rev[] = "abcd";
    // An even number of characters, each changing places with its counterpart in the same buffer.
    QEL_Str_Reverse(rev, rev);
    EXPECT_STREQ(rev, "dcba");
}

TEST(StrFields, GetLine) {
    struct Case {
        string text;
        std::vector<string> lines;
    };
    // A line ends at LF, and just one CR before it is removed with it: a CR CR LF keeps the first
    // CR.
    const Case cases[] = {
        {"a\r\nb", {"a", "b"}},     {"a\nb\n", {"a", "b"}},  // no empty last line
        {"a\n\nb", {"a", "", "b"}}, {"\n", {""}},
        {"one", {"one"}},           {"a\r", {"a\r"}},  // a CR without LF stays
        {"a\r\r\n", {"a\r"}},       {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const char* cursor = c.text.c_str();
        std::vector<string> got;
        // Each call moves the cursor past the line and its ending, and null at the end of the text
        // stops the loop. An empty line is returned as an empty string, which the optional keeps
        // apart from that null.
        while (auto line = Owned(QEL_Str_GetLine(nullptr, &cursor)))
            got.push_back(*line);
        EXPECT_EQ(got, c.lines);
        // At the end the cursor points at the terminator of the text, so further calls keep
        // returning null.
        EXPECT_EQ(cursor, c.text.c_str() + c.text.size());
    }
    char buf[8];
    const char* cursor = "xy\nz";
    EXPECT_EQ(QEL_Str_GetLine(buf, &cursor), buf);
    EXPECT_STREQ(buf, "xy");
    EXPECT_STREQ(cursor, "z");
    EXPECT_EQ(QEL_Str_GetLine(nullptr, nullptr), nullptr);
    // A cursor that is itself null is accepted like a missing cursor argument and gives null.
    const char* nullCursor = nullptr;
    EXPECT_EQ(QEL_Str_GetLine(nullptr, &nullCursor), nullptr);
}

TEST(StrFields, GetPart) {
    struct Case {
        Maybe text;
        const char* sep;
        int n;
        Maybe expected;
    };
    // Parts count from 1. An empty part exists and gives the empty string, such as the third part
    // of a::b:: after the last separator, whereas a number outside the range gives null. A text
    // without the separator is one single part.
    const Case cases[] = {
        {"a;b;c", ";", 1, "a"},
        {"a;b;c", ";", 2, "b"},
        {"a;b;c", ";", 3, "c"},
        {"a;b;c", ";", 4, std::nullopt},
        {"a;b;c", ";", 0, std::nullopt},
        {"a;b;c", ";", -1, std::nullopt},
        {"a::b::", "::", 3, ""},
        {";;", ";", 2, ""},
        {"abc", ";", 1, "abc"},
        {"abc", "", 1, std::nullopt},
        {"abc", nullptr, 1, std::nullopt},
        {std::nullopt, ";", 1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("<null>") + " n=" + std::to_string(c.n));
        EXPECT_EQ(Owned(QEL_Str_GetPart(nullptr, c.text ? c.text->c_str() : nullptr, c.sep, c.n)), c.expected);
    }
}

TEST(StrEscape, RegExpMetacharsMatchLiterally) {
    const string texts[] = {"a.b*c", "^$.[]|()?*+{}\\", "(1+2)*3 = [9]?", "no specials", ""};
    for (const auto& t : texts) {
        SCOPED_TRACE(t);
        auto escaped = Owned(QEL_Str_EscapeRegExpMetachars(t.c_str()));
        ASSERT_TRUE(escaped);
        // The system's regex engine is the oracle: the escaped text matches
        // exactly the original text and nothing else.
        regex_t re;
        // The anchors make the expression cover the whole text, since regexec would otherwise
        // accept a match anywhere inside it. Extended syntax is the one in which all the listed
        // metacharacters are special, and REG_NOSUB asks only whether there is a match.
        ASSERT_EQ(regcomp(&re, ("^" + *escaped + "$").c_str(), REG_EXTENDED | REG_NOSUB), 0) << *escaped;
        EXPECT_EQ(regexec(&re, t.c_str(), 0, nullptr, 0), 0);
        // An unescaped character such as * or . could match the text and more besides; the extra x
        // must make the match fail.
        EXPECT_NE(regexec(&re, (t + "x").c_str(), 0, nullptr, 0), 0);
        regfree(&re);
    }
    // The four characters a, backslash, dot and b become six: the backslash and the dot each get a
    // backslash of their own.
    EXPECT_EQ(Owned(QEL_Str_EscapeRegExpMetachars("a\\.b")), "a\\\\\\.b");
    EXPECT_EQ(QEL_Str_EscapeRegExpMetachars(nullptr), nullptr);
}

TEST(StrEscape, HtmlAndMonitoringOutput) {
    struct Case {
        string text, expected;
    };
    // Slash, backslash and both quotes are replaced as well as the angle brackets and the
    // ampersand. An entity already in the text is treated as plain text, so its ampersand is
    // escaped once more.
    const Case html[] = {
        {"<a href=\"x\">Tom & 'Jerry'</a>", "&lt;a href=&quot;x&quot;&gt;Tom &amp; &#39;Jerry&#39;&lt;&#47;a&gt;"},
        {"&lt;", "&amp;lt;"},  // & first: entities are not re-escaped
        {"a\\b", "a&#92;b"},
        {"plain", "plain"},
        {"", ""},
    };
    for (const auto& c : html)
        EXPECT_EQ(Owned(QEL_Str_EscapeHtmlChars(c.text.c_str())), c.expected) << c.text;
    EXPECT_EQ(QEL_Str_EscapeHtmlChars(nullptr), nullptr);

    const string letters100(100, 'x');
    const string letters79(79, 'y');
    // From 80 bytes on the text is cut to 76 bytes and three dots, 79 in all; a text of 79 bytes
    // passes uncut. Replacement works by bytes, so the two-byte letter at the end of the mixed row
    // becomes two question marks.
    const Case nagios[] = {
        {letters100, string(76, 'x') + "..."},
        {string(80, 'z'), string(76, 'z') + "..."},
        {letters79, letters79},  // below 80 bytes: kept whole
        {"OK | perf", "OK ? perf"},
        {"a\\b\tc\nd\x7F"
         "e\xC3\xA9",
         "a?b?c?d?e??"},
        {"", ""},
    };
    for (const auto& c : nagios)
        EXPECT_EQ(Owned(QEL_Str_EscapeNagiosChars(c.text.c_str())), c.expected) << c.text;
    EXPECT_EQ(QEL_Str_EscapeNagiosChars(nullptr), nullptr);
}

TEST(StrConvert, AgreesWithTheIconvTool) {
    // The inner parentheses keep the commas of the braced list from splitting the macro's
    // argument.
    TOLVANE_REQUIRE((std::vector<tolvane_testing::Needed>{{tolvane_testing::Needed::Program, "iconv", "libc-bin"}}));
    struct Case {
        string text, from, to;
        size_t unit;  // code unit size of the target
    };
    // The CP1250 input comes from the iconv command as well, so the conversion back to UTF-8
    // starts from bytes that the tested function did not make.
    const string cp1250 = *IconvTool(kUtf8Czech, "UTF-8", "CP1250");
    const Case cases[] = {
        {kUtf8Czech, "UTF-8", "CP1250", 1},
        {kUtf8Czech, "UTF-8", "ISO-8859-2", 1},
        {kUtf8Czech + kEuro, "UTF-8", "CP1250", 1},
        {cp1250, "CP1250", "UTF-8", 1},
        {"plain ASCII", "UTF-8", "ASCII", 1},
        {kUtf8Czech + kKanji, "UTF-8", "UTF-32LE", 4},
        {kUtf8Czech, "UTF-8", "UTF-16LE", 2},
        {"x", "UTF-8", "UTF-8", 1},
        {"", "UTF-8", "CP1250", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from + " -> " + c.to + ": " + c.text);
        // The command's output also gives the length. The function returns only a pointer, and
        // wide results contain zero bytes, so strlen could not find their end.
        auto expected = IconvTool(c.text, c.from, c.to);
        ASSERT_TRUE(expected);
        // Reads one code unit beyond the expected text to see the terminator. It has to be as wide
        // as the target's unit: four zero bytes for UTF-32LE, two for UTF-16LE.
        auto got = OwnedBytes(QEL_Str_Convert(c.text.c_str(), c.from.c_str(), c.to.c_str()), expected->size() + c.unit);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->substr(0, expected->size()), *expected);
        EXPECT_EQ(got->substr(expected->size()), string(c.unit, '\0'));  // terminated
    }
}

TEST(StrConvert, FailuresGiveNull) {
    struct Case {
        string text;
        const char *from, *to;
    };
    // This function has no substitutes: one character that the target lacks, malformed input or an
    // unknown code set on either side fails the whole call, and the part already converted is not
    // returned.
    const Case cases[] = {
        {kEuro, "UTF-8", "ISO-8859-2"},  // no such character in the target
        {kKanji, "UTF-8", "CP1250"},          {"caf\xC3\xA9", "UTF-8", "ASCII"},
        {"a\xC3", "UTF-8", "CP1250"},       // ends inside a character
        {"\xFF\xFE", "UTF-8", "UTF-16LE"},  // not UTF-8 at all
        {"\x80", "ASCII", "UTF-8"},           {"abc", "UTF-8", "no-such-code-set"},
        {"abc", "no-such-code-set", "UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(string(c.from) + " -> " + c.to + ": " + c.text);
        EXPECT_EQ(QEL_Str_Convert(c.text.c_str(), c.from, c.to), nullptr);
    }
    EXPECT_EQ(QEL_Str_Convert(nullptr, "UTF-8", "ASCII"), nullptr);
    EXPECT_EQ(QEL_Str_Convert("a", nullptr, "ASCII"), nullptr);
    EXPECT_EQ(QEL_Str_Convert("a", "UTF-8", nullptr), nullptr);
}

TEST(StrConvert, CharMeansTheLocaleCodeSet) {
    // The tests run in the C locale: "char" is ASCII there.
    EXPECT_EQ(Owned(QEL_Str_Convert("plain", "UTF-8", "char")), "plain");
    EXPECT_EQ(Owned(QEL_Str_Convert("plain", "char", "UTF-8")), "plain");
    EXPECT_EQ(QEL_Str_Convert("caf\xC3\xA9", "UTF-8", "char"), nullptr);
    // The name is accepted in capitals too. The letter of two bytes gives one question mark,
    // because a substitute stands for a character and not for a byte.
    EXPECT_EQ(Owned(QEL_Str_ConvertFromUTF8Ex(nullptr, "caf\xC3\xA9", "CHAR", "?", 0)), "caf?");
}

TEST(StrIniLine, Table) {
    struct Case {
        Maybe line;
        char sep;
        int result;
        string key, value;
    };
    // White space around key and value goes first, then one pair of quotes around the value, so
    // spaces inside the quotes stay: \" a \" gives a with a space on each side. The result is 1
    // only with a non-empty key before a separator; the value may be empty.
    const Case cases[] = {
        {"  key = \"a b\"  \n", '=', 1, "key", "a b"},
        {"key=", '=', 1, "key", ""},
        {"key=\r\n", '=', 1, "key", ""},
        {"\tLogLevel\t=\t3\r\n", '=', 1, "LogLevel", "3"},
        {"a b = c = d", '=', 1, "a b", "c = d"},  // the first separator splits
        {"k: v", ':', 1, "k", "v"},
        {"k = \"\"", '=', 1, "k", ""},  // empty quotes give the empty value
        {"k = \"", '=', 1, "k", "\""},  // a lone quote stays
        {"k = \"a", '=', 1, "k", "\"a"},
        {"k = a\"", '=', 1, "k", "a\""},
        {"k = \" a \" ", '=', 1, "k", " a "},
        {"=x", '=', 0, "", ""},
        {"  =x", '=', 0, "", ""},
        {"no separator", '=', 0, "", ""},
        {"", '=', 0, "", ""},
        {"[section]", '=', 0, "", ""},
        {"k=v", '\0', 0, "", ""},
        {std::nullopt, '=', 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.value_or("<null>"));
        // Outputs sized as documented (the whole line), prefilled to show they
        // are emptied.
        size_t room = (c.line ? c.line->size() : 0) + 1;
        // The letters K and V would remain visible in the rows with result 0, where both outputs
        // have to be empty strings.
        std::vector<char> key(room, 'K'), value(room, 'V');
        EXPECT_EQ(QEL_Str_ParseIniLine(key.data(), value.data(), c.line ? c.line->c_str() : nullptr, c.sep), c.result);
        EXPECT_EQ(string(key.data()), c.key);
        EXPECT_EQ(string(value.data()), c.value);
    }
    char out[4];
    // Both outputs are required, so a caller interested in one of them still has to pass a buffer
    // for the other.
    EXPECT_EQ(QEL_Str_ParseIniLine(nullptr, out, "a=b", '='), 0);
    EXPECT_EQ(QEL_Str_ParseIniLine(out, nullptr, "a=b", '='), 0);
}

TEST(StrUtf8, StrncpyCutsAtWholeCharacters) {
    const string aE = "a\xC3\xA9";  // a, é
    // limit counts bytes without the terminator, so the output needs limit + 1. The result is 0
    // even when the text was cut, and 1 for malformed input.
    struct Case {
        string text;
        uint64_t limit;
        int result;
        string out;
    };
    // The letter after a takes two bytes: with limit 2 only one is left and the cut falls before
    // it, with limit 3 it just fits. In the last row both bytes allowed are already copied, yet
    // the malformed byte after them is still reported.
    const Case cases[] = {
        {aE, 2, 0, "a"},  // é does not fit: cut before it
        {aE, 3, 0, aE},
        {aE, 100, 0, aE},
        {aE, 0, 0, ""},
        {"", 5, 0, ""},
        {kKanji + "b", 3, 0, kKanji},
        {"ab\x80"
         "c",
         10, 1, "ab"},  // malformed: what came before stays
        {"ab\xC3", 10, 1, "ab"},
        {"ab\xFF", 2, 1, "ab"},  // malformed beats the limit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " limit " + std::to_string(c.limit));
        std::vector<char> out(c.limit + 1, '#');  // exactly the documented room
        EXPECT_EQ(QEL_Str_StrncpyUTF8(out.data(), c.text.c_str(), c.limit), c.result);
        EXPECT_EQ(string(out.data()), c.out);
    }
    char buf[4];
    // A null argument gives 1, the same result as malformed text.
    EXPECT_EQ(QEL_Str_StrncpyUTF8(nullptr, "a", 3), 1);
    EXPECT_EQ(QEL_Str_StrncpyUTF8(buf, nullptr, 3), 1);
}

TEST(StrEscapes, ConvertEscToUtf8) {
    // mode is a set of bits. Bit 0 resolves a backslash with two hex digits or with a single
    // character, bit 1 resolves the form with x and two hex digits, and bit 2 together with bit 0
    // keeps an escaped double quote as written.
    struct Case {
        string text;
        int mode;
        string expected;
    };
    // Mode 3 shows the precedence of bit 0: \\3D becomes =, then the backslash before x is dropped
    // as a plain character escape and x41 is left, where mode 2 would have given A. With mode 5
    // the pair of backslashes is consumed first, so the quote after it is an ordinary one.
    const Case cases[] = {
        {"C\\3DN\\,a", 1, "C=N,a"},
        {"CN=Pe\\C5\\99ina", 1, "CN=Pe\xC5\x99ina"},
        {"a\\\\b", 1, "a\\b"},
        {"a\\+b\\\"c", 1, "a+b\"c"},
        {"a\\+b\\\"c", 5, "a+b\\\"c"},    // \" kept for quoted values
        {"\\\\\"x\\\"", 5, "\\\"x\\\""},  // an escaped backslash, then the quote
        {"a\\\"b", 4, "a\\\"b"},          // without bit 0 nothing is unescaped
        {"end\\", 1, "end\\"},            // a backslash at the end stays
        {"\\4", 1, "4"},                  // one hex digit: just the character
        {"\\4G", 1, "4G"},
        {"x\\00y", 1, "x\\00y"},  // the byte 0 would cut the text: kept
        {"\\x41", 1, "x41"},      // mode 1 knows no \x
        {"\\x41\\x62c", 2, "Abc"},
        {"\\x4", 2, "\\x4"},
        {"\\x", 2, "\\x"},
        {"\\xZZ", 2, "\\xZZ"},  // not hex: copied as written
        {"\\x00", 2, "\\x00"},
        {"\\3D", 2, "\\3D"},       // mode 2 knows no \XX
        {"\\3D\\x41", 3, "=x41"},  // bit 0 wins
        {"\\3D", 0, "\\3D"},
        {"", 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " mode " + std::to_string(c.mode));
        EXPECT_EQ(Owned(QEL_Str_ConvertEscToUtf8(nullptr, c.text.c_str(), c.mode)), c.expected);
        // Resolving an escape shortens the text and the rest is copied as it is, so the input's
        // own buffer has room for the result.
        std::vector<char> same(c.text.begin(), c.text.end());
        same.push_back('\0');
        EXPECT_EQ(QEL_Str_ConvertEscToUtf8(same.data(), same.data(), c.mode), same.data());
        EXPECT_EQ(string(same.data()), c.expected);
    }
    EXPECT_EQ(QEL_Str_ConvertEscToUtf8(nullptr, nullptr, 1), nullptr);
}

TEST(StrEscapes, ConvertFromUtf8WithSubstitutes) {
    // What happens to a character that the target lacks: with hex set, each of its UTF-8 bytes is
    // written as a backslash and two hex digits; otherwise replacement is used; with neither, the
    // call fails. An empty replacement drops the character.
    struct Case {
        string text;
        const char* to;
        const char* replacement;
        int hex;
        Maybe expected;
    };
    // Substitutes cover valid characters only. Malformed input and an unknown code set give null
    // whatever the options, and each three-byte character in the CP1250 row gives one substitute,
    // not three.
    const Case cases[] = {
        {"caf\xC3\xA9", "ASCII", nullptr, 0, std::nullopt},
        {"caf\xC3\xA9", "ASCII", "?", 0, "caf?"},
        {"caf\xC3\xA9", "ASCII", "", 0, "caf"},
        {"caf\xC3\xA9!", "ASCII", "?", 1, "caf\\C3\\A9!"},  // hex wins
        {"caf\xC3\xA9!", "ASCII", nullptr, 1, "caf\\C3\\A9!"},
        {kKanji + kKanji + "x", "CP1250", "<unknown character>", 0, "<unknown character><unknown character>x"},
        {"a" + kEuro + "b", "ISO-8859-2", nullptr, 1, "a\\E2\\82\\ACb"},
        {"\xC3\xA9", "UTF-8", nullptr, 0, "\xC3\xA9"},
        {"a\x80"
         "b",
         "ASCII", "?", 0, std::nullopt},  // malformed: no substitute
        {"a\xC3", "CP1250", "?", 1, std::nullopt},
        {"abc", "no-such-code-set", "?", 1, std::nullopt},
        {"", "ASCII", nullptr, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " -> " + c.to);
        EXPECT_EQ(Owned(QEL_Str_ConvertFromUTF8Ex(nullptr, c.text.c_str(), c.to, c.replacement, c.hex)), c.expected);
    }
    EXPECT_EQ(QEL_Str_ConvertFromUTF8Ex(nullptr, nullptr, "ASCII", nullptr, 0), nullptr);
    EXPECT_EQ(QEL_Str_ConvertFromUTF8Ex(nullptr, "a", nullptr, nullptr, 0), nullptr);
}

TEST(StrEscapes, ConvertFromUtf8AgreesWithTheIconvTool) {
    TOLVANE_REQUIRE((std::vector<tolvane_testing::Needed>{{tolvane_testing::Needed::Program, "iconv", "libc-bin"}}));
    for (const char* to : {"CP1250", "ISO-8859-2"}) {
        // The sample text exists completely in both code sets, so no substitute is needed and the
        // results must agree byte for byte.
        auto expected = IconvTool(kUtf8Czech, "UTF-8", to);
        ASSERT_TRUE(expected);
        EXPECT_EQ(Owned(QEL_Str_ConvertFromUTF8Ex(nullptr, kUtf8Czech.c_str(), to, nullptr, 0)), *expected) << to;
    }
    // A target wider than UTF-8: the block of the function's own grows.
    auto wide = IconvTool(kUtf8Czech + string(1, '\0'), "UTF-8", "UTF-32LE");
    ASSERT_TRUE(wide);
    // The reference was converted with a zero character at its end, so its last four bytes are the
    // terminator, and comparing the full size checks that as well.
    EXPECT_EQ(OwnedBytes(QEL_Str_ConvertFromUTF8Ex(nullptr, kUtf8Czech.c_str(), "UTF-32LE", nullptr, 0), wide->size()),
              *wide);
}

TEST(StrEscapes, ConvertFromUtf8IntoCallerBuffer) {
    // The caller's buffer is exactly strlen + 1 bytes on the heap, so any
    // write beyond it shows under the address sanitizer.
    auto run = [](const string& text, const char* to, const char* rep, int hex) -> Maybe {
        // A caller's buffer is taken to hold strlen + 1 bytes of the UTF-8 input, and a longer
        // result is refused with null. For the five-byte text, hex output would need 9 bytes plus
        // the terminator where 6 are available; the substitute ? needs 5 and fits.
        std::unique_ptr<char[]> out(new char[text.size() + 1]);
        char* r = QEL_Str_ConvertFromUTF8Ex(out.get(), text.c_str(), to, rep, hex);
        if (!r)
            return std::nullopt;
        EXPECT_EQ(r, out.get());
        return string(r);
    };
    // The first letter shrinks from two bytes to one, so the converted text fits easily.
    EXPECT_EQ(run("\xC5\x99"
                  "ada",
                  "CP1250", nullptr, 0),
              "\xF8"
              "ada");
    EXPECT_EQ(run("caf\xC3\xA9", "ASCII", "?", 0), "caf?");            // substitute shorter
    EXPECT_EQ(run("caf\xC3\xA9", "ASCII", nullptr, 1), std::nullopt);  // \C3\A9 needs more room
    EXPECT_EQ(run("\xC3\xA9", "ASCII", "[?]", 0), std::nullopt);
    EXPECT_EQ(run("ab", "UTF-32LE", nullptr, 0), std::nullopt);  // wider target
}

TEST(StrEscapes, Rfc2253Names) {
    // withX selects the functions that read escapes with an x before the hex digits; the others
    // read a backslash followed directly by the digits.
    struct Case {
        string text;
        const char* to;
        int withX;
        const char* replacement;
        int hex;
        Maybe expected;
    };
    // Two steps follow each other: the escapes are resolved to UTF-8, then that is converted to
    // the target. So \\C5\\98 first forms one letter and then the CP1250 byte D8. An escaped C3
    // alone makes malformed UTF-8 and fails even when the target is UTF-8 or substitutes are
    // given.
    const Case cases[] = {
        {"CN=Test, O=Org", "UTF-8", 0, nullptr, 0, "CN=Test, O=Org"},
        {"CN=\\C5\\98ehoY\\C5\\99\\, O=Firma\\, a.s.", "CP1250", 0, nullptr, 0,
         "CN=\xD8"
         "ehoY\xF8, O=Firma, a.s."},
        {"CN=\\E6\\BC\\A2", "CP1250", 0, nullptr, 0, std::nullopt},  // target lacks it
        {"CN=\\E6\\BC\\A2", "CP1250", 0, "?", 0, "CN=?"},
        {"CN=\\E6\\BC\\A2", "ASCII", 0, nullptr, 1, "CN=\\E6\\BC\\A2"},
        {"CN=\\C3", "UTF-8", 0, nullptr, 0, std::nullopt},  // escapes spell malformed UTF-8
        {"CN=\\C3", "ASCII", 0, "?", 1, std::nullopt},
        {"CN=\\xC3\\xA9", "UTF-8", 1, nullptr, 0, "CN=\xC3\xA9"},
        {"CN=\\xC3\\xA9", "ASCII", 1, "_", 0, "CN=_"},
        {"CN=a\\00b", "UTF-8", 0, nullptr, 0, "CN=a\\00b"},
        {"CN=x", "no-such-code-set", 0, nullptr, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " -> " + c.to);
        // Without replacement and hex the short functions must give what the Ex functions give, so
        // such rows run through both.
        const bool plain = !c.replacement && !c.hex;
        if (plain) {
            auto fn = c.withX ? QEL_Str_ConvertFromRFC2253WithX : QEL_Str_ConvertFromRFC2253;
            EXPECT_EQ(Owned(fn(nullptr, c.text.c_str(), c.to)), c.expected);
        }
        auto fnEx = c.withX ? QEL_Str_ConvertFromRFC2253WithXEx : QEL_Str_ConvertFromRFC2253Ex;
        EXPECT_EQ(Owned(fnEx(nullptr, c.text.c_str(), c.to, c.replacement, c.hex)), c.expected);
    }
    char buf[64];
    // The escape 2C resolves to a comma; the caller's buffer receives the finished text and is
    // also the return value.
    EXPECT_EQ(QEL_Str_ConvertFromRFC2253(buf, "CN=A\\2CB", "ASCII"), buf);
    EXPECT_STREQ(buf, "CN=A,B");
    EXPECT_EQ(QEL_Str_ConvertFromRFC2253(nullptr, nullptr, "ASCII"), nullptr);
}

}  // namespace
