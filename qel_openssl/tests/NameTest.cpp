// Distinguished names: normalisation, conversion to UTF-8, diacritics,
// searching, sorting, comparison and item lists.
#include <gtest/gtest.h>

#include <cstdlib>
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
const int BMP = V_ASN1_BMPSTRING;
const int T61 = V_ASN1_T61STRING;

const std::string kCN = "2.5.4.3", kC = "2.5.4.6", kO = "2.5.4.10", kSerial = "2.5.4.5", kOU = "2.5.4.11",
                  kUserId = "0.9.2342.19200300.100.1.1";

struct ItemsFree {
    void operator()(QEL_X509NAME_ITEM** items) const { QEL_X509Name_FreeItems(items); }
};
using ItemsPtr = std::unique_ptr<QEL_X509NAME_ITEM*, ItemsFree>;

std::vector<std::pair<std::string, std::string>> ItemPairs(QEL_X509NAME_ITEM** items) {
    std::vector<std::pair<std::string, std::string>> out;
    for (; *items; ++items)
        out.emplace_back((*items)->oid, (*items)->value ? (*items)->value : "<null>");
    return out;
}

}  // namespace

TEST(NameNormalizing, RemovesCharactersAndCollapsesInnerRunsPerStringType) {
    const std::vector<unsigned long> blanks{' ', '\t'};
    struct Case {
        const char* what;
        std::vector<Entry> in;
        std::vector<unsigned long> chars;
        unsigned long replacement;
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
        int count = c.negativeCount ? -1 : static_cast<int>(c.chars.size());
        NamePtr out(QEL_X509Name_Normalizing(in.get(), c.chars.data(), count, c.replacement));
        ASSERT_NE(nullptr, out) << c.what;
        EXPECT_EQ(c.out, Entries(out.get())) << c.what;
    }
}

TEST(NameNormalizing, RefusesReplacementsOutsideTheTypeAndUnsupportedValues) {
    const unsigned long space = ' ';
    struct Case {
        std::vector<Entry> in;
        unsigned long replacement;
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
    EXPECT_EQ(nullptr, QEL_X509Name_Normalizing(name.get(), &space, 0, ' '));
    EXPECT_EQ(nullptr, QEL_X509Name_Normalizing(name.get(), nullptr, 1, ' '));
    EXPECT_EQ(nullptr, QEL_X509Name_Normalizing(nullptr, &space, 1, ' '));
}

TEST(NameConversion, EveryEntryBecomesUtf8InItsOwnRdn) {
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
    EXPECT_EQ(X509_NAME_ENTRY_set(X509_NAME_get_entry(in.get(), 3)),
              X509_NAME_ENTRY_set(X509_NAME_get_entry(in.get(), 4)));
    EXPECT_NE(X509_NAME_ENTRY_set(X509_NAME_get_entry(out.get(), 3)),
              X509_NAME_ENTRY_set(X509_NAME_get_entry(out.get(), 4)));

    Trace trace;
    NamePtr t61 = MakeName({{"CN", UTF8, "a"}, {"O", T61, "b"}});
    EXPECT_EQ(nullptr, QEL_X509Name_ConversionToUTF8(t61.get()));
    EXPECT_TRUE(trace.Has("nepodporovany typ polozky DN"));
}

TEST(NameAddDiacritics, ConvertsPersonalTypesAndAccentsFirstFirmNameInOrganisationOnly) {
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

TEST(NameFindEntry, MatchesExactOidTextAndValuePrefixFromTheStartIndex) {
    NamePtr name = MakeName({{"CN", UTF8, "abc"}, {"O", UTF8, "abc"}, {"CN", UTF8, "abd"}, {"CN", UTF8, "ab"}});
    struct Case {
        std::string oid;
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
    for (const auto& c : cases)
        EXPECT_EQ(c.index, QEL_X509Name_FindEntry(name.get(), c.oid.c_str(), c.prefix, c.start))
            << c.oid << " " << (c.prefix ? c.prefix : "-") << " " << c.start;
    EXPECT_EQ(3, QEL_X509Name_EntryCount(name.get(), kCN.c_str(), "ab"));
    EXPECT_EQ(1, QEL_X509Name_EntryCount(name.get(), kCN.c_str(), "abc"));
    EXPECT_EQ(0, QEL_X509Name_EntryCount(name.get(), kC.c_str(), nullptr));
    EXPECT_EQ(-1, QEL_X509Name_EntryCount(nullptr, kCN.c_str(), nullptr));
    EXPECT_EQ(-1, QEL_X509Name_FindEntry(name.get(), nullptr, nullptr, 0));
}

TEST(NameSort, FixedTypeOrderThenValueBytes) {
    struct Case {
        const char* what;
        std::vector<Entry> in;
        std::vector<QEL_X509NAME_CITEM> exclude;  // without the terminating pair
        std::vector<std::string> values;          // nullptr-free; empty with `fails`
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
    const QEL_X509NAME_CITEM ou{kOU.c_str(), nullptr}, cnPrefix{kCN.c_str(), "n"}, cnOther{kCN.c_str(), "z"};
    const QEL_X509NAME_CITEM excludeU1[] = {{kOU.c_str(), "u1"}, {nullptr, nullptr}};
    struct Case {
        std::vector<const QEL_X509NAME_CITEM*> include;  // empty vector: no list; {nullptr}: empty list
        bool useInclude;
        const QEL_X509NAME_CITEM* exclude;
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
        EXPECT_EQ(c.result, QEL_X509Name_Compare(a.get(), b.get(), c.include, c.exclude)) << c.what;
        EXPECT_EQ(c.result, QEL_X509Name_Compare(b.get(), a.get(), c.include, c.exclude)) << c.what;
    }
    NamePtr a = MakeName({{"CN", UTF8, "n"}});
    EXPECT_EQ(0, QEL_X509Name_Compare(nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(1, QEL_X509Name_Compare(a.get(), nullptr, nullptr, nullptr));
    EXPECT_EQ(1, QEL_X509Name_Compare(nullptr, a.get(), nullptr, nullptr));
}

TEST(NameSha1, OutputSizeAndSortedDataLength) {
    NamePtr name = MakeName({{"CN", UTF8, "Jan"}, {"C", PRINTABLE, "CZ"}, {"serialNumber", PRINTABLE, "S1"}});
    unsigned char out[20];
    {
        Trace trace;
        EXPECT_EQ(-1, QEL_X509Name_SHA1(name.get(), out, 19));
        EXPECT_TRUE(trace.Has("parametry funkce"));
    }
    EXPECT_EQ(static_cast<int>(Der(name.get()).size()), QEL_X509Name_SHA1(name.get(), out, 20));
    EXPECT_EQ(7, QEL_X509Name_SHA1_SortDNInUTF8(name.get(), out, 20, nullptr));
    const QEL_X509NAME_CITEM noSerial[] = {{kSerial.c_str(), nullptr}, {nullptr, nullptr}};
    EXPECT_EQ(5, QEL_X509Name_SHA1_SortDNInUTF8(name.get(), out, 20, noSerial));
    EXPECT_EQ(10, QEL_X509Name_SHA1_SortDNInUTF8AndIdentification(name.get(), "abc", out, 20));
    EXPECT_EQ(-1, QEL_X509Name_SHA1_SortDNInUTF8(name.get(), out, 19, nullptr));

    NamePtr uid = MakeName({{"CN", UTF8, "Jan"}, {"UID", UTF8, "u"}});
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
    EXPECT_EQ(expected, ItemPairs(items.get()));

    {
        Trace trace;
        EXPECT_EQ(nullptr, QEL_X509Name_GetItems(name.get(), "NO-SUCH-CHARSET", ' '));
        EXPECT_TRUE(trace.Has("QEL_X509Name_GetItems: iconv_open: errno=\"")) << trace.Dump();
        EXPECT_EQ(nullptr, QEL_X509Name_GetItems(nullptr, "UTF-8", ' '));
        EXPECT_TRUE(trace.Has("QEL_X509Name_GetItems: parametry funkce"));
    }

    const QEL_X509NAME_CITEM pairs[] = {{"2.5.4.3", "Jan"}, {"2.5.4.10", nullptr}, {nullptr, nullptr}};
    {
        Trace trace;
        EXPECT_EQ(nullptr, QEL_X509Name_SetItems(1, pairs));
        EXPECT_TRUE(trace.Has("QEL_X509Name_SetItems: nedostatecna velikost vystupniho pole"));
        QEL_X509Name_FreeItems(nullptr);
        EXPECT_TRUE(trace.Has("QEL_X509Name_FreeItems: parametry funkce"));
    }
    ItemsPtr set(QEL_X509Name_SetItems(2, pairs));
    ASSERT_NE(nullptr, set);
    EXPECT_EQ(nullptr, set.get()[1]->value);
    EXPECT_EQ(nullptr, set.get()[2]);
    EXPECT_STREQ("Jan", set.get()[0]->value);
    EXPECT_NE(pairs[0].value, set.get()[0]->value);  // a copy
}

TEST(NameItems, ItemAndPrintFunctionsOpenTheirScopeOnlyInFullTracing) {
    NamePtr name = MakeName({{"CN", UTF8, "n"}});
    for (int mode : {0, 1}) {
        Trace trace;
        int previous = QEL_OpenSSL_SetLibraryMode(mode);
        EXPECT_EQ(nullptr, QEL_X509Name_Print(name.get(), nullptr, 0));
        EXPECT_EQ(nullptr, QEL_X509Name_GetItems(name.get(), nullptr, ' '));
        QEL_OpenSSL_SetLibraryMode(previous);
        // The errors are recorded in every mode.
        EXPECT_TRUE(trace.Has("QEL_X509Name_Print: parametry funkce"));
        EXPECT_TRUE(trace.Has("QEL_X509Name_GetItems: parametry funkce"));
        EXPECT_EQ(mode == 1, trace.Has("<QEL_X509Name_Print @")) << mode;
        EXPECT_EQ(mode == 1, trace.Has("<QEL_X509Name_GetItems @")) << mode;
    }
}
