// Growable string: growth rule, appends of every kind, hand-over on close.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "qel_common/qel_dstr.h"

namespace {

// The text handed over by QEL_dstr_close is released with free, so the default delete of
// unique_ptr would not match.
struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
using Text = std::unique_ptr<char, FreeDeleter>;

TEST(Dstr, NewStringHasItsDocumentedShape) {
    QEL_DSTR* s = QEL_dstr_new();
    EXPECT_EQ(s->length, 0);
    EXPECT_EQ(s->capacity, 1024);
    EXPECT_EQ(s->step, 1024);
    EXPECT_EQ(s->limit, 65536);
    Text text(QEL_dstr_close(s));
    EXPECT_STREQ(text.get(), "");
}

TEST(Dstr, GrowsByStepsUpToTheLimitThenDoubles) {
    QEL_DSTR* s = QEL_dstr_new();
    std::string expected;
    for (int i = 0; i < 70000; ++i) {
        char c = static_cast<char>('a' + i % 26);
        QEL_dstr_putchar(s, c);
        expected += c;
        // The 1025th character is the first without room in the initial 1024 bytes, so one step is
        // added.
        if (i + 1 == 1025) {
            EXPECT_EQ(s->capacity, 2048);
        }
        // A block that is exactly full has not grown yet; the next character doubles it to 131072,
        // which is enough for all 70000.
        if (i + 1 == 65536) {
            EXPECT_EQ(s->capacity, 65536);
        }
    }
    EXPECT_EQ(s->capacity, 131072);
    EXPECT_EQ(s->length, 70000);
    Text text(QEL_dstr_close(s));
    EXPECT_EQ(std::string(text.get()), expected);
}

TEST(Dstr, PutnstrCountsAndSkips) {
    QEL_DSTR* s = QEL_dstr_new();
    QEL_dstr_putnstr(s, "abcdef", 3);
    QEL_dstr_putnstr(s, "xyz", -1);  // whole text
    QEL_dstr_putnstr(s, nullptr, 5);
    QEL_dstr_putnstr(s, "ignored", 0);
    QEL_dstr_putchar(s, 0x141);  // low 8 bits: 'A'
    std::string big(5000, 'q');
    QEL_dstr_putnstr(s, big.c_str(), static_cast<int32_t>(big.size()));
    // 5007 bytes need five steps of 1024, so one append can grow the block by several steps.
    EXPECT_EQ(s->capacity, 5120);  // 7 + 5000 bytes
    Text text(QEL_dstr_close(s));
    EXPECT_EQ(std::string(text.get()), "abcxyzA" + big);
}

TEST(Dstr, PrintfGrowsWhenTheTextDoesNotFitWithItsZero) {
    // Leaves `free` bytes of room, then formats a text of `n` characters.
    struct Case {
        int free, n, capacityAfter;
    } cases[] = {
        {6, 5, 1024},  // fits with its terminating zero
        {5, 5, 2048},  // fits only without the zero: grows
        {0, 1, 2048},  // block full
        {10, 4000, 5120},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "free " << c.free << " n " << c.n);
        QEL_DSTR* s = QEL_dstr_new();
        std::string head(static_cast<size_t>(1024 - c.free), 'h');
        QEL_dstr_putnstr(s, head.c_str(), -1);
        // n - 1 letters and the digit 7 make a formatted text of exactly n characters.
        std::string arg(static_cast<size_t>(c.n - 1), 'x');
        QEL_dstr_printf(s, "%s%d", arg.c_str(), 7);
        // In the last case 1014 + 4000 characters and the zero need 5015 bytes, which rounds up to
        // 5120.
        EXPECT_EQ(s->capacity, c.capacityAfter);
        EXPECT_EQ(s->length, 1024 - c.free + c.n);
        // A second call shows that appending goes on at the right place after the block has grown.
        QEL_dstr_printf(s, "|%05.1f|%c", 2.5, 'z');
        Text text(QEL_dstr_close(s));
        EXPECT_EQ(std::string(text.get()), head + arg + "7|002.5|z");
    }
}

TEST(Dstr, CloseOfNullIsNull) {
    EXPECT_EQ(QEL_dstr_close(nullptr), nullptr);
}

}  // namespace
