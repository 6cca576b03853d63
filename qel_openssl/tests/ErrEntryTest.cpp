// Comparison error entries: layout of the 64-bit words, growth and removal,
// and their printing against names and extension lists.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "NamesTestSupport.h"
#include "qel_openssl/qel_errentry.h"

using namespace names_test;

namespace {

using ArrayPtr = qelssl::MallocOwner<uint64_t>;

// Chains the calls through one pointer: each call may allocate or move the block and writes the
// new address back through &a, so the owner is created only after the last entry. An empty list
// would return a null owner.
ArrayPtr Array(std::initializer_list<std::array<unsigned, 4>> entries) {
    uint64_t* a = nullptr;
    for (const auto& e : entries)
        QEL_OpenSSL_SetError_Compare(&a, e[0], e[1], e[2], e[3]);
    return ArrayPtr(a);
}

// Moves on by one character after each hit, so overlapping matches count too.
size_t Occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1))
        ++n;
    return n;
}

}  // namespace

// Each entry is one word: reason1 from bit 48, index1 from bit 32, reason2 from bit 16 and index2
// from bit 0. For {2, 7, 0, 7} that gives 0007 0002 0007 0000.
TEST(ErrEntry, EntryLayoutPutsFirstSideInTheHighWordAndCutsFields) {
    struct Case {
        unsigned index1, reason1, index2, reason2;
        uint64_t word;
    } cases[] = {
        {2, 7, 0, 7, 0x0007000200070000ull},
        {0xFFC7, 0, 1, 4, 0x0000FFC700040001ull},
        {1, 4, 0xFFC7, 0, 0x000400010000FFC7ull},
        // Indexes are cut to 16 bits and reasons to 8 bits.
        {0x12345, 0x1FF, 0x10001, 0x102, 0x00FF234500020001ull},
    };
    for (const auto& c : cases) {
        uint64_t* a = nullptr;
        EXPECT_EQ(1, QEL_OpenSSL_SetError_Compare(&a, c.index1, c.reason1, c.index2, c.reason2));
        // Takes the block before the ASSERT below, which leaves the test early on failure and
        // would otherwise leak it.
        ArrayPtr owner(a);
        ASSERT_NE(nullptr, a);
        // Word 0 holds the number of entries, so entry i sits at a[i] and the first one at a[1].
        EXPECT_EQ(1u, a[0]);
        EXPECT_EQ(c.word, a[1]) << std::hex << c.index1 << " " << c.reason1;
    }
}

TEST(ErrEntry, GrowsInBlocksOfFourAndKeepsEarlierEntries) {
    ArrayPtr a;
    for (unsigned i = 1; i <= 9; ++i) {
        // The call may move the block, so the owner must let go of the old address first and take
        // the new one afterwards; otherwise it could free a stale pointer.
        uint64_t* grown = a.release();
        const int count = QEL_OpenSSL_SetError_Compare(&grown, i, 1, 0, 0);
        a.reset(grown);
        ASSERT_EQ(static_cast<int>(i), count);
        // Room for 4, 8, 12 entries: ASan flags any write past the block.
        EXPECT_EQ(i, a.get()[0]);
    }
    // The shifts bind tighter than the |, so i = 5 gives 0x0001000500000000: index1 5 and reason1
    // 1.
    for (unsigned i = 1; i <= 9; ++i)
        EXPECT_EQ(static_cast<uint64_t>(i) << 32 | 1ull << 48, a.get()[i]);
    a.reset();

    {
        // Five entries: created with room for 4, grown once, at the fifth.
        Trace kept(1);
        ArrayPtr b = Array({{1, 1, 0, 0}, {2, 1, 0, 0}, {3, 1, 0, 0}, {4, 1, 0, 0}, {5, 1, 0, 0}});
        b.reset();
        std::string dump = kept.Dump();
        // The reallocation message also contains "alokace pameti"; the "pro 4 prvku" part keeps it
        // out of this count.
        EXPECT_EQ(1u, Occurrences(dump, "alokace pameti pro 4 prvku")) << dump;
        // Counts reallocations of whatever size; with the next check it proves that the step from
        // 4 to 8 is the only one.
        EXPECT_EQ(1u, Occurrences(dump, "realokace pameti")) << dump;
        EXPECT_EQ(1u, Occurrences(dump, "realokace pameti z 4 na 8 prvku")) << dump;
        EXPECT_EQ(1u, Occurrences(dump, "#5: index1=5 reason1=1 (0x0001000500000000)")) << dump;
    }

    Trace trace;
    // Success returns the new count, which is at least 1, so 0 is free to signal the missing array
    // address.
    EXPECT_EQ(0, QEL_OpenSSL_SetError_Compare(nullptr, 1, 1, 1, 1));
    EXPECT_TRUE(trace.Has("parametry funkce"));
}

TEST(ErrEntry, RemoveShiftsLaterEntriesAndRejectsPositionsOutside) {
    ArrayPtr a = Array({{1, 1, 0, 0}, {2, 2, 0, 0}, {3, 3, 0, 0}});
    // Copied before the removal, because the shift overwrites these positions.
    uint64_t second = a.get()[2], third = a.get()[3];
    EXPECT_EQ(2, QEL_OpenSSL_RemoveError(a.get(), 1));
    EXPECT_EQ(2u, a.get()[0]);
    EXPECT_EQ(second, a.get()[1]);
    EXPECT_EQ(third, a.get()[2]);
    EXPECT_EQ(0u, a.get()[3]);  // the freed word is cleared

    // Positions run from 1 to the current count, now 2, so 3 is refused although its word still
    // lies in the block. Failure is -1 because 0 is a valid result: the last entry was removed.
    EXPECT_EQ(-1, QEL_OpenSSL_RemoveError(a.get(), 3));
    EXPECT_EQ(-1, QEL_OpenSSL_RemoveError(a.get(), 0));
    EXPECT_EQ(-1, QEL_OpenSSL_RemoveError(nullptr, 1));
    EXPECT_EQ(1, QEL_OpenSSL_RemoveError(a.get(), 2));
    EXPECT_EQ(second, a.get()[1]);
    EXPECT_EQ(0, QEL_OpenSSL_RemoveError(a.get(), 1));
    // Adding after removals reuses the block.
    uint64_t* raw = a.release();
    EXPECT_EQ(1, QEL_OpenSSL_SetError_Compare(&raw, 5, 5, 0, 0));
    a.reset(raw);
}

TEST(ErrEntry, PrintAgainstExtensionsUsesShortNamesAndSpecialIndexes) {
    qelssl::Owner<STACK_OF(X509_EXTENSION)> exts(sk_X509_EXTENSION_new_null());
    X509V3_CTX ctx;
    // The context is an uninitialised stack struct; these two calls set it up without a config
    // database, certificates, request or CRL.
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, nullptr, nullptr, nullptr, nullptr, 0);
    // The push order fixes the indexes used below: 0 is basicConstraints and 1 is subjectAltName.
    sk_X509_EXTENSION_push(exts.get(), X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "CA:FALSE"));
    sk_X509_EXTENSION_push(exts.get(), X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "email:a@b.cz"));

    // Only the first side of an entry is printed: {1, 7, 0, 7} gives "subjectAltName: value" and
    // nothing about index 0. A null format means "%s: %s" and a null separator a newline. Index 7
    // lies past the two extensions and reads UNDEF, and reason 9 reads "unknown" just like reason
    // 0.
    struct Case {
        ArrayPtr array;
        const char* format;
        const char* separator;
        const char* expected;
    } cases[] = {
        {Array({{1, 7, 0, 7}, {0xFFC7, 0, 1, 4}}), nullptr, nullptr, "subjectAltName: value\nANY: unknown"},
        {Array({{0, 6, 0, 0}, {0xFF6D, 5, 0, 0}, {0xFF70, 9, 0, 0}, {7, 4, 0, 0}}), "[%s|%s]", ";",
         "[basicConstraints|critical];[extendedKeyUsage|count];[UNDEF|unknown];[UNDEF|unexpected]"},
        {Array({{0, 3, 0, 0}}), "100%% %s %s", nullptr, "100% basicConstraints syntax"},
        {nullptr, nullptr, nullptr, "no error"},
    };
    for (auto& c : cases) {
        TextPtr text(QEL_X509Ext_PrintErrors(exts.get(), c.array.get(), c.format, c.separator));
        ASSERT_NE(nullptr, text) << c.expected;
        EXPECT_STREQ(c.expected, text.get());
    }
}

TEST(ErrEntry, PrintAgainstNameUsesEntriesThenSpecialIndexes) {
    NamePtr name = MakeName({{"C", V_ASN1_PRINTABLESTRING, "CZ"}, {"1.2.3.4.5", V_ASN1_UTF8STRING, "x"}});
    ArrayPtr a = Array({{0, 2, 0, 0}, {1, 1, 0, 0}, {2, 1, 0, 0}, {0xFF02, 1, 0, 0}, {0xFF19, 7, 0, 0}});
    TextPtr text(QEL_X509Name_PrintErrors(name.get(), a.get(), nullptr, nullptr));
    ASSERT_NE(nullptr, text);
    // An entry whose type OpenSSL does not know, and index 2 (past the
    // entries, no special value), both read UNDEF.
    EXPECT_STREQ("C: length\nUNDEF: type\nUNDEF: type\nCN: type\njurisdictionL: value", text.get());

    // Special indexes need no matching entry, so CN is still printed for a name with no entries.
    NamePtr empty(X509_NAME_new());
    ArrayPtr cn = Array({{0xFF02, 1, 0, 0}});
    text.reset(QEL_X509Name_PrintErrors(empty.get(), cn.get(), nullptr, nullptr));
    EXPECT_STREQ("CN: type", text.get());
}

TEST(ErrEntry, PrintRefusesFormatsWithoutTwoStringsOrWithOtherConversions) {
    ArrayPtr a = Array({{0xFF02, 1, 0, 0}});
    Trace trace;
    // The text is built from two strings, the name and the reason. A third %s, or a %d or %n,
    // would make a printf-style call read an argument of the wrong type or one never passed, and
    // "%s %" ends in an incomplete conversion.
    for (const char* format : {"%s", "no conversion", "%s %s %s", "%s %d %s", "%s %s %n", "%s %"}) {
        EXPECT_EQ(nullptr, QEL_X509Name_PrintErrors(nullptr, a.get(), format, nullptr)) << format;
    }
    EXPECT_TRUE(trace.Has("parametry funkce - entryformat"));
}
