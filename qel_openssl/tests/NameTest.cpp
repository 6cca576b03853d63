// Distinguished names: normalisation, conversion to UTF-8, diacritics,
// searching, sorting, comparison and item lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "NamesTestSupport.h"
#include "qel_openssl/qel_init.h"
#include "qel_openssl/qel_x509name.h"

using namespace names_test;

namespace {

const int UTF8 = V_ASN1_UTF8STRING;
const int PRINTABLE = V_ASN1_PRINTABLESTRING;
const int IA5 = V_ASN1_IA5STRING;
// Two bytes per character, high byte first. Such values contain zero bytes, so the tests build
// them as std::string with an explicit length.
const int BMP = V_ASN1_BMPSTRING;
// Normalizing, the conversion to UTF-8 and the comparison refuse this type, whereas the item lists
// turn it into text.
const int T61 = V_ASN1_T61STRING;

// Dotted OIDs, the form in which the functions take and return types. The filter tables below keep
// c_str() pointers into these strings, so the strings have to outlive them.
const std::string kCN = "2.5.4.3", kC = "2.5.4.6", kO = "2.5.4.10", kSerial = "2.5.4.5", kOU = "2.5.4.11",
                  kUserId = "0.9.2342.19200300.100.1.1";

using ItemsPtr = qelssl::Owner<QEL_X509NAME_ITEM*>;

// Copies an item list up to its null terminator into values that can be compared. The list itself
// must not be null. A null value becomes "<null>", which keeps it apart from an empty one.
std::vector<std::pair<std::string, std::string>> ItemPairs(QEL_X509NAME_ITEM** items) {
    std::vector<std::pair<std::string, std::string>> out;
    for (; *items; ++items)
        out.emplace_back((*items)->oid, (*items)->value ? (*items)->value : "<null>");
    return out;
}

}  // namespace

// In the first case the two leading blanks and the trailing one vanish, and the run of tab and
// blank between the words becomes a single blank. In the BMPString case 0061 0020 0020 0062
// becomes 0061 2013 0062, from 8 bytes to 6.
TEST(NameNormalizing, RemovesCharactersAndCollapsesInnerRunsPerStringType) {
    const std::vector<unsigned long> blanks{' ', '\t'};
    struct Case {
        const char* what;
        std::vector<Entry> in;
        std::vector<unsigned long> chars;
        // A character code, not a byte: it is written in the encoding of the entry's type, so 0xE9
        // becomes two bytes in a UTF8String.
        unsigned long replacement;
        // Some UTF-8 literals are split in two because a hex escape would swallow a following
        // letter from a to f, as in "\xA9" before "b".
        std::vector<EntryView> out;
        bool negativeCount = false;
    } cases[] = {
        {"inner runs become one replacement, ends vanish",
         {{"CN", UTF8, "  first\t second "}},
         blanks,
         ' ',
         {{kCN, UTF8, "first second"}}},
        {"a replacement may be longer than what it replaces",
         {{"CN", UTF8, "a b"}},
         {' '},
         0xE9,
         {{kCN, UTF8,
           "a\xC3\xA9"
           "b"}}},
        {"multi-byte characters are removed whole",
         {{"O", UTF8, "x\xC5\xA1\xC5\xA1y\xC5\xA1"}},
         {0x161},
         '-',
         {{kO, UTF8, "x-y"}}},
        {"printable and IA5 values work on bytes",
         {{"C", PRINTABLE, " CZ "}, {"emailAddress", IA5, "a  b"}},
         blanks,
         '_',
         {{kC, PRINTABLE, "CZ"}, {"1.2.840.113549.1.9.1", IA5, "a_b"}}},
        {"BMP values work on 2-byte units, the replacement is written big-endian",
         {{"CN", BMP, std::string("\0a\0 \0 \0b", 8)}},
         {' '},
         0x2013,
         {{kCN, BMP, std::string("\0a\x20\x13\0b", 6)}}},
        {"an entry left empty is dropped",
         {{"CN", UTF8, " \t "}, {"O", UTF8, "kept"}},
         blanks,
         ' ',
         {{kO, UTF8, "kept"}}},
        {"a negative count removes nothing", {{"CN", UTF8, " a "}}, {' '}, ' ', {{kCN, UTF8, " a "}}, true},
    };
    for (auto& c : cases) {
        NamePtr in = MakeName(c.in);
        // The list is still passed with the count -1, so it is the negative count that turns the
        // removal off.
        int count = c.negativeCount ? -1 : static_cast<int>(c.chars.size());
        NamePtr out(QEL_X509Name_Normalizing(in.get(), c.chars.data(), count, c.replacement));
        ASSERT_NE(nullptr, out) << c.what;
        EXPECT_EQ(c.out, Entries(out.get())) << c.what;
    }
}

TEST(NameNormalizing, RefusesReplacementsOutsideTheTypeAndUnsupportedValues) {
    // None of the values below contains this blank, so the refusals come from the checks and not
    // from a removal.
    const unsigned long space = ' ';
    struct Case {
        std::vector<Entry> in;
        unsigned long replacement;
        // Part of the message expected in the trace. It has to match the library's wording, such
        // as "IA5String" for the PrintableString entry in the first row, where 256 does not fit
        // into one byte.
        const char* error;
    } cases[] = {
        // The range is checked even when nothing is removed.
        {{{"CN", PRINTABLE, "ab"}}, 0x100, "znak onechar=256 je mimo rozsah IA5String"},
        {{{"CN", BMP, std::string("\0a", 2)}}, 0x10000, "znak onechar=65536 je mimo rozsah BMPString"},
        {{{"CN", T61, "ab"}}, ' ', "nepodporovany typ polozky DN"},
        {{{"CN", UTF8, "a\xC3"}}, ' ', "UTF-8"},
        {{{"CN", UTF8, "a\xED\xA0\x80"}}, ' ', "UTF-8"},  // a surrogate
    };
    for (auto& c : cases) {
        Trace trace;
        NamePtr in = MakeName(c.in);
        EXPECT_EQ(nullptr, QEL_X509Name_Normalizing(in.get(), &space, 1, c.replacement)) << c.error;
        EXPECT_TRUE(trace.Has(c.error)) << c.error << "\n" << trace.Dump();
    }
    NamePtr name = MakeName({{"CN", UTF8, "a"}});
    // A count of 0 is refused, unlike a negative count, which returns the name unchanged.
    EXPECT_EQ(nullptr, QEL_X509Name_Normalizing(name.get(), &space, 0, ' '));
    EXPECT_EQ(nullptr, QEL_X509Name_Normalizing(name.get(), nullptr, 1, ' '));
    EXPECT_EQ(nullptr, QEL_X509Name_Normalizing(nullptr, &space, 1, ' '));
}

TEST(NameConversion, EveryEntryBecomesUtf8InItsOwnRdn) {
    // The IA5String byte E9 is read as the character U+00E9 and becomes C3 A9. The BMPString units
    // 0161 and 007A become C5 A1 and "z".
    NamePtr in = MakeName({{"C", PRINTABLE, "CZ"},
                           {"emailAddress", IA5, "caf\xE9"},
                           {"CN", BMP, std::string("\x01\x61\x00z", 4)},
                           {"O", UTF8, "\xC5\xBE"}});
    // A second entry in the last RDN (multi-valued).
    X509_NAME_add_entry_by_txt(in.get(), "OU", UTF8, reinterpret_cast<const unsigned char*>("u"), 1, -1, -1);
    NamePtr out(QEL_X509Name_ConversionToUTF8(in.get()));
    ASSERT_NE(nullptr, out);
    std::vector<EntryView> expected{{kC, UTF8, "CZ"},
                                    {"1.2.840.113549.1.9.1", UTF8, "caf\xC3\xA9"},
                                    {kCN, UTF8, "\xC5\xA1z"},
                                    {kO, UTF8, "\xC5\xBE"},
                                    {kOU, UTF8, "u"}};
    EXPECT_EQ(expected, Entries(out.get()));
    // Entries 3 and 4 are O and OU. They share an RDN in the input and have one each in the
    // result, so the grouping is lost by the conversion.
    EXPECT_EQ(X509_NAME_ENTRY_set(X509_NAME_get_entry(in.get(), 3)),
              X509_NAME_ENTRY_set(X509_NAME_get_entry(in.get(), 4)));
    EXPECT_NE(X509_NAME_ENTRY_set(X509_NAME_get_entry(out.get(), 3)),
              X509_NAME_ENTRY_set(X509_NAME_get_entry(out.get(), 4)));

    // The first entry could be converted. A single unsupported one fails the whole call, and no
    // partial name comes back.
    Trace trace;
    NamePtr t61 = MakeName({{"CN", UTF8, "a"}, {"O", T61, "b"}});
    EXPECT_EQ(nullptr, QEL_X509Name_ConversionToUTF8(t61.get()));
    EXPECT_TRUE(trace.Has("nepodporovany typ polozky DN"));
}

TEST(NameAddDiacritics, ConvertsPersonalTypesAndAccentsFirstFirmNameInOrganisationOnly) {
    // "Orvenska" appears three times, and just the first one in O gets its accent; the second in O
    // and the one in CN stay. O, CN and GN change to UTF8String even where the text stays the
    // same, while C and serialNumber keep their type.
    NamePtr in = MakeName({{"C", PRINTABLE, "CZ"},
                           {"O", PRINTABLE, "Orvenska posta, s.p. Orvenska"},
                           {"CN", PRINTABLE, "Orvenska"},
                           {"serialNumber", PRINTABLE, "ICA 1"},
                           {"GN", BMP, std::string("\0J", 2)}});
    NamePtr out(QEL_X509Name_AddDiacritics(in.get()));
    ASSERT_NE(nullptr, out);
    std::vector<EntryView> expected{{kC, PRINTABLE, "CZ"},
                                    {kO, UTF8, "Orv\xC3\xA9nska posta, s.p. Orvenska"},
                                    {kCN, UTF8, "Orvenska"},
                                    {kSerial, PRINTABLE, "ICA 1"},
                                    {"2.5.4.42", UTF8, "J"}};
    EXPECT_EQ(expected, Entries(out.get()));
}

// The indexes are 0 CN "abc", 1 O "abc", 2 CN "abd" and 3 CN "ab". The start index is itself
// searched, and a negative one means the beginning.
TEST(NameFindEntry, MatchesExactOidTextAndValuePrefixFromTheStartIndex) {
    NamePtr name = MakeName({{"CN", UTF8, "abc"}, {"O", UTF8, "abc"}, {"CN", UTF8, "abd"}, {"CN", UTF8, "ab"}});
    struct Case {
        std::string oid;
        // A null prefix and an empty one both match whatever the value is.
        const char* prefix;
        int start;
        int index;
    } cases[] = {
        {kCN, "ab", -5, 0},        {kCN, "ab", 1, 2},     {kCN, "abd", 0, 2},
        {kCN, "abc", 1, -1},  // "ab" is shorter
        {kCN, nullptr, 3, 3},      {kCN, nullptr, 4, -1}, {kO, "", 0, 1},
        {"CN", nullptr, 0, -1},  // names are no OIDs
        {"2.5.4", nullptr, 0, -1},
    };
    // Searching CN for "abc" from index 1 finds nothing: "abd" differs in the third byte, and "ab"
    // ends before the prefix does.
    for (const auto& c : cases)
        EXPECT_EQ(c.index, QEL_X509Name_FindEntry(name.get(), c.oid.c_str(), c.prefix, c.start))
            << c.oid << " " << (c.prefix ? c.prefix : "-") << " " << c.start;
    // Counting uses the same matching as the search: "ab" fits "abc", "abd" and "ab", and "abc"
    // fits just one.
    EXPECT_EQ(3, QEL_X509Name_EntryCount(name.get(), kCN.c_str(), "ab"));
    EXPECT_EQ(1, QEL_X509Name_EntryCount(name.get(), kCN.c_str(), "abc"));
    EXPECT_EQ(0, QEL_X509Name_EntryCount(name.get(), kC.c_str(), nullptr));
    // For the count, -1 is an error and 0 means no match. The search below gives -1 for both, so
    // its callers cannot tell them apart.
    EXPECT_EQ(-1, QEL_X509Name_EntryCount(nullptr, kCN.c_str(), nullptr));
    EXPECT_EQ(-1, QEL_X509Name_FindEntry(name.get(), nullptr, nullptr, 0));
}

// This order comes from a fixed table of attribute types and not from the OIDs: emailAddress,
// surname, serialNumber and jurisdictionC come out in that sequence. A type missing from the table
// makes the call fail, as the sort has no place for it.
TEST(NameSort, FixedTypeOrderThenValueBytes) {
    struct Case {
        const char* what;
        std::vector<Entry> in;
        // A pair with a null value takes out the whole type, a pair with a value just the entries
        // that match it. The pair for "ABC" drops "ABC123" and also the shorter "AB", because the
        // bytes are compared over the shorter of the two lengths. QEL_X509Name_FindEntry treats
        // that case the other way.
        std::vector<QEL_X509NAME_CITEM> exclude;  // without the terminating pair
        std::vector<std::string> values;          // nullptr-free; empty with `fails`
        // In the last case the value "u" matches its pair and the call still fails: a pair with a
        // value does not lift the refusal of a type outside the table.
        bool fails;
    } cases[] = {
        {"types in table order",
         {{"CN", UTF8, "n"}, {"C", PRINTABLE, "CZ"}, {"O", UTF8, "o"}},
         {},
         {"CZ", "n", "o"},
         false},
        {"values of one type by bytes, shorter first, empty first",
         {{"CN", UTF8, "b"}, {"CN", UTF8, "ab"}, {"CN", UTF8, "a"}, {"CN", UTF8, ""}},
         {},
         {"", "a", "ab", "b"},
         false},
        {"late table entries",
         {{"jurisdictionC", PRINTABLE, "CZ"},
          {"serialNumber", PRINTABLE, "1"},
          {"SN", UTF8, "s"},
          {"emailAddress", IA5, "e"}},
         {},
         {"e", "s", "1", "CZ"},
         false},
        {"a type outside the order fails", {{"CN", UTF8, "n"}, {"UID", UTF8, "u"}}, {}, {}, true},
        {"unless its whole type is excluded",
         {{"CN", UTF8, "n"}, {"UID", UTF8, "u"}},
         {{kUserId.c_str(), nullptr}},
         {"n"},
         false},
        {"a prefix pair excludes matching values, also a beginning of the prefix",
         {{"serialNumber", PRINTABLE, "ABC123"},
          {"serialNumber", PRINTABLE, "XYZ"},
          {"serialNumber", PRINTABLE, "AB"},
          {"CN", UTF8, "n"}},
         {{kSerial.c_str(), "ABC"}},
         {"n", "XYZ"},
         false},
        {"a prefix pair does not make another type acceptable",
         {{"UID", UTF8, "u"}},
         {{kUserId.c_str(), "u"}},
         {},
         true},
    };
    for (auto& c : cases) {
        NamePtr in = MakeName(c.in);
        auto exclude = c.exclude;
        // The library reads the array up to a pair with null members, so the terminator is needed
        // even for an empty list.
        exclude.push_back({nullptr, nullptr});
        NamePtr out(QEL_X509Name_Sort(in.get(), exclude.data()));
        if (c.fails) {
            EXPECT_EQ(nullptr, out) << c.what;
            continue;
        }
        ASSERT_NE(nullptr, out) << c.what;
        EXPECT_EQ(c.values, Values(out.get())) << c.what;
    }
    Trace trace;
    // A null exclusion list is accepted and excludes nothing, so the failure comes from the type,
    // which the message names.
    NamePtr withUid = MakeName({{"UID", UTF8, "u"}});
    EXPECT_EQ(nullptr, QEL_X509Name_Sort(withUid.get(), nullptr));
    EXPECT_TRUE(trace.Has("interni chyba - nepodporovana polozka userId"));
}

TEST(NameSortByOid, AscendingOidsWithInclusionAndExclusion) {
    NamePtr in = MakeName({{"OU", UTF8, "u2"},
                           {"CN", UTF8, "n"},
                           {"1.3.6.1.4.1.97531.99", UTF8, "x"},
                           {"OU", UTF8, "u1"},
                           {"C", PRINTABLE, "CZ"},
                           {"UID", UTF8, "id"}});
    // `cnOther` names a value that does not occur, so including it adds nothing to the result.
    const QEL_X509NAME_CITEM ou{kOU.c_str(), nullptr}, cnPrefix{kCN.c_str(), "n"}, cnOther{kCN.c_str(), "z"};
    const QEL_X509NAME_CITEM excludeU1[] = {{kOU.c_str(), "u1"}, {nullptr, nullptr}};
    struct Case {
        // The two lists have different shapes: the inclusion list is an array of pointers ended by
        // a null pointer, the exclusion list an array of pairs ended by a null pair.
        std::vector<const QEL_X509NAME_CITEM*> include;  // empty vector: no list; {nullptr}: empty list
        // Keeps "no list", which lets all entries through, apart from an empty list, which lets
        // none through.
        bool useInclude;
        const QEL_X509NAME_CITEM* exclude;
        // An entry must be included and not excluded. With OU included and "u1" excluded, "u2" is
        // left. Within one type the values are ordered too, so "u1" comes before "u2" although the
        // input has them the other way round.
        std::vector<std::string> values;
    } cases[] = {
        // DER content length first, then bytes: 2.5.4.3 < 2.5.4.6 < 2.5.4.11 (3 bytes)
        // < 1.3.6.1.4.1.97531.99 (9) < 0.9.2342.19200300.100.1.1 (10)
        {{}, false, nullptr, {"n", "CZ", "u1", "u2", "x", "id"}},
        {{&ou, &cnPrefix, nullptr}, true, nullptr, {"n", "u1", "u2"}},
        {{&ou, &cnOther, nullptr}, true, excludeU1, {"u2"}},
        {{nullptr}, true, nullptr, {}},
        {{}, false, excludeU1, {"n", "CZ", "u2", "x", "id"}},
    };
    for (auto& c : cases) {
        NamePtr out(QEL_X509Name_SortByOid(in.get(), c.useInclude ? c.include.data() : nullptr, c.exclude));
        // Holds for the empty inclusion list as well: the result is then a name without entries,
        // not null.
        ASSERT_NE(nullptr, out);
        EXPECT_EQ(c.values, Values(out.get()));
    }
}

TEST(NameCompare, EqualAfterUtf8ConversionAndOidSortWithFilters) {
    const QEL_X509NAME_CITEM cn{kCN.c_str(), nullptr};
    const QEL_X509NAME_CITEM* onlyCn[] = {&cn, nullptr};
    const QEL_X509NAME_CITEM noSerial[] = {{kSerial.c_str(), nullptr}, {nullptr, nullptr}};
    struct Case {
        const char* what;
        std::vector<Entry> a, b;
        const QEL_X509NAME_CITEM* const* include;
        const QEL_X509NAME_CITEM* exclude;
        // 0 for equal, 1 for different, -1 when the comparison cannot be made. There is no "less
        // than", so callers cannot sort by it.
        int result;
    } cases[] = {
        {"entry order does not count",
         {{"CN", UTF8, "n"}, {"O", UTF8, "o"}},
         {{"O", UTF8, "o"}, {"CN", UTF8, "n"}},
         nullptr,
         nullptr,
         0},
        {"string type does not count", {{"CN", PRINTABLE, "Jan"}}, {{"CN", UTF8, "Jan"}}, nullptr, nullptr, 0},
        {"BMP and UTF-8 of the same text",
         {{"CN", BMP, std::string("\x01\x61", 2)}},
         {{"CN", UTF8, "\xC5\xA1"}},
         nullptr,
         nullptr,
         0},
        {"another value differs", {{"CN", UTF8, "n"}}, {{"CN", UTF8, "m"}}, nullptr, nullptr, 1},
        {"an extra entry differs", {{"CN", UTF8, "n"}}, {{"CN", UTF8, "n"}, {"O", UTF8, "o"}}, nullptr, nullptr, 1},
        {"an excluded type does not count",
         {{"CN", UTF8, "n"}, {"serialNumber", PRINTABLE, "1"}},
         {{"CN", UTF8, "n"}},
         nullptr,
         noSerial,
         0},
        {"only included types count",
         {{"CN", UTF8, "n"}, {"O", UTF8, "o"}},
         {{"CN", UTF8, "n"}, {"O", UTF8, "p"}},
         onlyCn,
         nullptr,
         0},
        {"a value type that cannot be converted", {{"CN", T61, "n"}}, {{"CN", UTF8, "n"}}, nullptr, nullptr, -1},
    };
    for (auto& c : cases) {
        NamePtr a = MakeName(c.a), b = MakeName(c.b);
        // Run in both directions: the verdict, -1 included, must not depend on which name comes
        // first.
        EXPECT_EQ(c.result, QEL_X509Name_Compare(a.get(), b.get(), c.include, c.exclude)) << c.what;
        EXPECT_EQ(c.result, QEL_X509Name_Compare(b.get(), a.get(), c.include, c.exclude)) << c.what;
    }
    NamePtr a = MakeName({{"CN", UTF8, "n"}});
    // Null is accepted as a name: two nulls are equal, and a null against a real name is a
    // difference, not an error.
    EXPECT_EQ(0, QEL_X509Name_Compare(nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(1, QEL_X509Name_Compare(a.get(), nullptr, nullptr, nullptr));
    EXPECT_EQ(1, QEL_X509Name_Compare(nullptr, a.get(), nullptr, nullptr));
}

namespace {

// The comparison as converting both names to UTF-8, sorting them by OID and
// asking OpenSSL's X509_NAME_cmp about the two new names.
int ByRebuiltNames(const X509_NAME* a, const X509_NAME* b, const QEL_X509NAME_CITEM* const* include,
                   const QEL_X509NAME_CITEM* exclude) {
    // A null from one step passes through the following ones, so a failure anywhere ends as a null
    // sortedB. The conversion runs over the whole name before the filters do, so a value that
    // cannot be converted gives -1 even if a filter would have left it out.
    NamePtr utf8A(QEL_X509Name_ConversionToUTF8(a));
    NamePtr sortedA(utf8A ? QEL_X509Name_SortByOid(utf8A.get(), include, exclude) : nullptr);
    NamePtr utf8B(sortedA ? QEL_X509Name_ConversionToUTF8(b) : nullptr);
    NamePtr sortedB(utf8B ? QEL_X509Name_SortByOid(utf8B.get(), include, exclude) : nullptr);
    if (!sortedB)
        return -1;
    // X509_NAME_cmp works on canonical forms, in which the case of ASCII letters, blanks at the
    // ends and the length of inner blank runs do not count.
    const int cmp = X509_NAME_cmp(sortedA.get(), sortedB.get());
    // -2 is OpenSSL's error and becomes -1. Its own -1 means "sorts before" and must become 1, so
    // the two cannot be passed on as they are.
    return cmp == 0 ? 0 : cmp == -2 ? -1 : 1;
}

// A name from entries; `joined` entries go into the RDN before them.
NamePtr MakeMultiValuedName(const std::vector<Entry>& entries, const std::vector<bool>& joined) {
    // A joined entry is added with set -1, which puts it into the RDN of the entry before it; set
    // 0 starts a new RDN. The first entry has none before it, so its flag is ignored. `joined`
    // needs one flag per entry.
    NamePtr name(X509_NAME_new());
    for (size_t i = 0; i < entries.size(); ++i) {
        qelssl::Owner<ASN1_OBJECT> obj(OBJ_txt2obj(entries[i].type.c_str(), 1));
        // The length is given explicitly because BMPString values contain zero bytes.
        X509_NAME_add_entry_by_OBJ(name.get(), obj.get(), entries[i].stringType,
                                   reinterpret_cast<const unsigned char*>(entries[i].value.data()),
                                   static_cast<int>(entries[i].value.size()), -1, i > 0 && joined[i] ? -1 : 0);
    }
    return name;
}

}  // namespace

// Generated pairs of names that differ in entry order, string types, case,
// white space, non-ASCII letters, invalid values and extra entries, with and
// without filters: the same verdict as the rebuilt names give.
TEST(NameCompare, SameVerdictAsRebuildingTheNames) {
    // Starts with 11 characters and grows by 8 at a time; 37 additions make 307 characters, a type
    // far longer than the usual ones.
    std::string longOid = "1.3.6.1.4.1";
    while (longOid.size() < 300)
        longOid += ".1234567";
    const std::vector<std::string> types = {"C",     "CN",    "O",        "OU",   "serialNumber", "emailAddress",
                                            "title", kUserId, "2.5.4.97", longOid};
    // The pieces probe the canonical form: ASCII case and ASCII white space are folded in it,
    // while the accented letters and the no-break space C2 A0 are compared byte by byte.
    const std::vector<std::string> pieces = {"a",  "A",  "b",  "B",        "Z",        " ",        "  ", "\t", "\n",
                                             "\r", "\v", "\f", "\xC3\xA1", "\xC3\x81", "\xC2\xA0", "1",  "-"};
    const QEL_X509NAME_CITEM cn{kCN.c_str(), nullptr}, oA{kO.c_str(), "a"}, longType{longOid.c_str(), nullptr};
    const QEL_X509NAME_CITEM* const onlyCnAndOa[] = {&cn, &oA, nullptr};
    const QEL_X509NAME_CITEM* const onlyLong[] = {&longType, nullptr};
    // With an empty inclusion list both names are left without entries, so they are equal unless a
    // conversion fails.
    const QEL_X509NAME_CITEM* const nothing[] = {nullptr};
    const QEL_X509NAME_CITEM noSerialA[] = {{kSerial.c_str(), "a"}, {nullptr, nullptr}};
    // Together with onlyCnAndOa this excludes a type that is also included, which leaves just the
    // O entries to compare.
    const QEL_X509NAME_CITEM noCn[] = {{kCN.c_str(), nullptr}, {kUserId.c_str(), nullptr}, {nullptr, nullptr}};
    const struct {
        const QEL_X509NAME_CITEM* const* include;
        const QEL_X509NAME_CITEM* exclude;
    } filters[] = {{nullptr, nullptr},  {nullptr, noSerialA}, {nullptr, noCn},    {onlyCnAndOa, nullptr},
                   {onlyCnAndOa, noCn}, {nothing, nullptr},   {onlyLong, nullptr}};

    // The fixed seed repeats the same rounds on each run with the same standard library, so a
    // reported round number can be run again. One more or one fewer random draw changes the rounds
    // after it.
    std::mt19937 random(2116);
    // Gives 0 to n - 1; n must not be 0.
    auto pick = [&random](size_t n) { return static_cast<size_t>(random() % n); };
    auto text = [&] {
        std::string t;
        // Up to four pieces, so empty values occur as well.
        for (size_t k = pick(5); k > 0; --k)
            t += pieces[pick(pieces.size())];
        return t;
    };
    // Another string type for the same characters where one can carry them.
    auto retyped = [&](const Entry& e) {
        Entry out = e;
        // char may be signed, and bytes from 0x80 up would then be negative and pass for ASCII
        // without the cast.
        const bool ascii =
            std::all_of(e.value.begin(), e.value.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        // Entries already spoiled or of another type stay as they are, so a fault in the first
        // name is carried into the second.
        if (e.stringType != UTF8 || !ascii)
            return out;
        switch (pick(4)) {
        case 0:
            out.stringType = PRINTABLE;
            break;
        case 1:
            out.stringType = IA5;
            break;
        case 2:
            out.stringType = BMP;
            // The value is rebuilt from `e`, one zero byte before each character: "a" becomes 00
            // 61.
            out.value.clear();
            for (char c : e.value)
                out.value += std::string{'\0', c};
            break;
        default:
            break;
        }
        return out;
    };
    int equal = 0, different = 0, failed = 0;
    for (int round = 0; round < 5000; ++round) {
        std::vector<Entry> a;
        // Up to six entries; a name with none is possible too.
        for (size_t n = pick(7); n > 0; --n) {
            // The braces fix the order in which the type and the text are drawn, which function
            // arguments would not.
            Entry e{types[pick(types.size())], UTF8, text()};
            // Three of twelve outcomes spoil the entry, so about one entry in four cannot be
            // converted.
            switch (pick(12)) {
            case 0:
                e.value += "\xFF";  // not UTF-8
                break;
            case 1:
                e.stringType = BMP;
                // D800 is half of a surrogate pair and no character; the other value has 3 bytes,
                // which is not a whole number of 2-byte units.
                e.value = pick(2) ? std::string("\xD8\x00", 2) : std::string("\x00\x61\x01", 3);  // surrogate, odd
                break;
            case 2:
                e.stringType = T61;  // no conversion
                break;
            default:
                break;
            }
            a.push_back(e);
        }
        // The second name starts as a copy of the first and is changed with small odds, since two
        // independent names would hardly ever be equal.
        std::vector<Entry> b;
        for (const Entry& e : a) {
            Entry f = retyped(e);
            // Flipping bit 0x20 turns "a" (61) into "A" (41) and back. isalpha limits it to
            // letters, so the zero bytes of BMPString values stay untouched.
            if (pick(6) == 0)  // same letters, other case or spacing
                for (char& c : f.value)
                    if (std::isalpha(static_cast<unsigned char>(c)) && pick(2))
                        c = static_cast<char>(c ^ 0x20);
            // These are three single bytes, so a BMPString of whole units has an odd length
            // afterwards.
            if (pick(8) == 0)
                f.value = " " + f.value + "  ";
            // The string type stays, so in a BMPString the new bytes are read as 2-byte units.
            if (pick(5) == 0)
                f.value = text();
            // One entry in twelve is left out, which gives names of different length.
            if (pick(12) != 0)
                b.push_back(f);
        }
        if (pick(5) == 0)
            b.push_back({types[pick(types.size())], UTF8, text()});
        // The verdict must not depend on the order of the entries.
        std::shuffle(b.begin(), b.end(), random);
        // The RDN grouping is drawn separately for the two names, because it must not affect the
        // verdict either.
        std::vector<bool> joinedA(a.size()), joinedB(b.size());
        for (size_t i = 0; i < joinedA.size(); ++i)
            joinedA[i] = pick(5) == 0;
        for (size_t i = 0; i < joinedB.size(); ++i)
            joinedB[i] = pick(5) == 0;
        NamePtr x = MakeMultiValuedName(a, joinedA), y = MakeMultiValuedName(b, joinedB);
        const auto& filter = filters[pick(sizeof filters / sizeof filters[0])];
        const int expected = ByRebuiltNames(x.get(), y.get(), filter.include, filter.exclude);
        // Stops at the first mismatch and reports its round, rather than repeating the failure in
        // later ones.
        ASSERT_EQ(QEL_X509Name_Compare(x.get(), y.get(), filter.include, filter.exclude), expected)
            << "round " << round;
        equal += expected == 0;
        different += expected == 1;
        failed += expected == -1;
    }
    // Every verdict is well represented.
    EXPECT_GT(equal, 1000);
    // The three counters add up to the 5000 rounds. Changing the odds, the pieces or the filters
    // shifts them, so these limits may then need another look.
    EXPECT_GT(different, 300);
    EXPECT_GT(failed, 300);
}

TEST(NameSha1, OutputSizeAndSortedDataLength) {
    NamePtr name = MakeName({{"CN", UTF8, "Jan"}, {"C", PRINTABLE, "CZ"}, {"serialNumber", PRINTABLE, "S1"}});
    unsigned char out[20];
    {
        Trace trace;
        // 19 bytes are one short of a SHA-1 digest. The call fails instead of cutting the digest.
        EXPECT_EQ(-1, QEL_X509Name_SHA1(name.get(), out, 19));
        EXPECT_TRUE(trace.Has("parametry funkce"));
    }
    EXPECT_EQ(static_cast<int>(Der(name.get()).size()), QEL_X509Name_SHA1(name.get(), out, 20));
    // "CZ", "Jan" and "S1" make 2 + 3 + 2 = 7 bytes. Without the serial number 5 remain, and with
    // "abc" appended there are 10.
    EXPECT_EQ(7, QEL_X509Name_SHA1_SortDNInUTF8(name.get(), out, 20, nullptr));
    const QEL_X509NAME_CITEM noSerial[] = {{kSerial.c_str(), nullptr}, {nullptr, nullptr}};
    EXPECT_EQ(5, QEL_X509Name_SHA1_SortDNInUTF8(name.get(), out, 20, noSerial));
    EXPECT_EQ(10, QEL_X509Name_SHA1_SortDNInUTF8AndIdentification(name.get(), "abc", out, 20));
    EXPECT_EQ(-1, QEL_X509Name_SHA1_SortDNInUTF8(name.get(), out, 19, nullptr));

    NamePtr uid = MakeName({{"CN", UTF8, "Jan"}, {"UID", UTF8, "u"}});
    // The hash follows the same fixed order as QEL_X509Name_Sort, so a type outside it fails here
    // too.
    EXPECT_EQ(-1, QEL_X509Name_SHA1_SortDNInUTF8(uid.get(), out, 20, nullptr));
    EXPECT_EQ(-1, QEL_X509Name_SHA1_SortDNInUTF8AndIdentification(uid.get(), "", out, 20));
}

TEST(NameItems, GetItemsInEntryOrderAndSetItemsWithinCapacity) {
    NamePtr name = MakeName({{"C", PRINTABLE, "CZ"},
                             {"O", UTF8, "\xC5\xBDlut\xC3\xBD"},
                             {"CN", BMP, std::string("\0J", 2)},
                             {"OU", V_ASN1_BIT_STRING, "abc"}});
    ItemsPtr items(QEL_X509Name_GetItems(name.get(), "UTF-8", ' '));
    ASSERT_NE(nullptr, items);
    // A value OpenSSL cannot convert to text comes as "#" and its DER in hex.
    std::vector<std::pair<std::string, std::string>> expected{
        {kC, "CZ"}, {kO, "\xC5\xBDlut\xC3\xBD"}, {kCN, "J"}, {kOU, "#030400616263"}};
    // Items come in entry order, not sorted. In the hex form 03 is the BIT STRING tag, 04 the
    // length, 00 the count of unused bits and 616263 the bytes of "abc".
    EXPECT_EQ(expected, ItemPairs(items.get()));

    {
        Trace trace;
        EXPECT_EQ(nullptr, QEL_X509Name_GetItems(name.get(), "NO-SUCH-CHARSET", ' '));
        EXPECT_TRUE(trace.Has("QEL_X509Name_GetItems: iconv_open: errno=\"")) << trace.Dump();
        EXPECT_EQ(nullptr, QEL_X509Name_GetItems(nullptr, "UTF-8", ' '));
        EXPECT_TRUE(trace.Has("QEL_X509Name_GetItems: parametry funkce"));
    }

    // The second pair has an OID and no value, so it is an item; the list ends at the pair without
    // an OID.
    const QEL_X509NAME_CITEM pairs[] = {{"2.5.4.3", "Jan"}, {"2.5.4.10", nullptr}, {nullptr, nullptr}};
    {
        Trace trace;
        // Two pairs do not fit into a capacity of 1. The call fails and does not return a
        // shortened list.
        EXPECT_EQ(nullptr, QEL_X509Name_SetItems(1, pairs));
        EXPECT_TRUE(trace.Has("QEL_X509Name_SetItems: nedostatecna velikost vystupniho pole"));
        // Freeing null is harmless but is recorded as a parameter error.
        QEL_X509Name_FreeItems(nullptr);
        EXPECT_TRUE(trace.Has("QEL_X509Name_FreeItems: parametry funkce"));
    }
    // The capacity counts the items alone: with 2 there is still room for the null pointer that
    // ends the list.
    ItemsPtr set(QEL_X509Name_SetItems(2, pairs));
    ASSERT_NE(nullptr, set);
    // A missing value stays null and does not turn into an empty text, so readers of a list must
    // allow for it.
    EXPECT_EQ(nullptr, set.get()[1]->value);
    EXPECT_EQ(nullptr, set.get()[2]);
    EXPECT_STREQ("Jan", set.get()[0]->value);
    EXPECT_NE(pairs[0].value, set.get()[0]->value);  // a copy
}

// Items in UTF-8 are taken as OpenSSL gives them without a converter; the
// converter under the alias "UTF8" must give the same texts, for values of
// every code point in each string type, invalid UTF-8 and unconvertible
// values included.
TEST(NameItems, Utf8ItemsEqualWhatTheConverterGives) {
    // Encodes by hand without refusing surrogates, so U+D800 gives the invalid bytes ED A0 80. An
    // ordinary example is U+0161: C0 | 5 and 80 | 21 make C5 A1.
    auto utf8 = [](char32_t c) {
        if (c < 0x80)
            return std::string(1, static_cast<char>(c));
        if (c < 0x800)
            return std::string{static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
        if (c < 0x10000)
            return std::string{static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                               static_cast<char>(0x80 | (c & 0x3F))};
        return std::string{static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                           static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    };
    // Writes the character high byte first: U+0161 is 01 61 in width 2 and 00 00 01 61 in width 4.
    auto wide = [](char32_t c, int width) {
        std::string s;
        for (int k = width - 1; k >= 0; --k)
            s += static_cast<char>((c >> (8 * k)) & 0xFF);
        return s;
    };
    std::vector<std::vector<Entry>> names;
    // Blocks of 0x400 code points make 1088 names, and each takes every seventh code point of its
    // block, 147 in all. Starting at 1 leaves out the zero character, and the last code point
    // taken is U+10FFFF.
    for (char32_t first = 1; first < 0x110000; first += 0x400) {
        std::string u, b, w;
        for (char32_t c = first; c < first + 0x400 && c < 0x110000; c += 7) {
            u += utf8(c);
            w += wide(c, 4);
            // A 2-byte unit ends at FFFF, so the OU value is empty in the blocks above that.
            if (c < 0x10000)
                b += wide(c, 2);  // surrogate units included
        }
        names.push_back({{"CN", UTF8, u}, {"O", V_ASN1_UNIVERSALSTRING, w}, {"OU", BMP, b}, {"L", T61, "\xE9t\xE9"}});
    }
    // A byte that cannot occur in UTF-8, an encoded surrogate, and a zero byte inside a text.
    names.push_back({{"CN", UTF8, "a\xFF"}, {"O", UTF8, "\xED\xA0\x80"}, {"OU", UTF8, std::string("x\0y", 3)}});
    names.push_back({{"CN", V_ASN1_BIT_STRING, "abc"}, {"O", PRINTABLE, "a<b>;c=d"}});
    for (const auto& entries : names) {
        NamePtr name = MakeName(entries);
        ItemsPtr direct(QEL_X509Name_GetItems(name.get(), "UTF-8", '?'));
        ItemsPtr converted(QEL_X509Name_GetItems(name.get(), "UTF8", '?'));
        // Either both calls fail or neither does. The item lists are read just in the second case,
        // because ItemPairs cannot take null.
        ASSERT_EQ(direct == nullptr, converted == nullptr);
        if (direct) {
            EXPECT_EQ(ItemPairs(direct.get()), ItemPairs(converted.get())) << entries[0].value.size();
        }
    }
}

TEST(NameItems, ItemAndPrintFunctionsOpenTheirScopeOnlyInFullTracing) {
    NamePtr name = MakeName({{"CN", UTF8, "n"}});
    for (int mode : {0, 1}) {
        Trace trace;
        // The mode belongs to the library, not to this test, so the previous one is put back
        // before the results are examined.
        int previous = QEL_OpenSSL_SetLibraryMode(mode);
        // The missing character set makes both calls fail early, which is enough to show whether a
        // scope was opened.
        EXPECT_EQ(nullptr, QEL_X509Name_Print(name.get(), nullptr, 0));
        EXPECT_EQ(nullptr, QEL_X509Name_GetItems(name.get(), nullptr, ' '));
        QEL_OpenSSL_SetLibraryMode(previous);
        // The errors are recorded in every mode.
        EXPECT_TRUE(trace.Has("QEL_X509Name_Print: parametry funkce"));
        EXPECT_TRUE(trace.Has("QEL_X509Name_GetItems: parametry funkce"));
        // The opening mark of the scope may appear in mode 1 and must be absent in mode 0.
        EXPECT_EQ(mode == 1, trace.Has("<QEL_X509Name_Print @")) << mode;
        EXPECT_EQ(mode == 1, trace.Has("<QEL_X509Name_GetItems @")) << mode;
    }
}
