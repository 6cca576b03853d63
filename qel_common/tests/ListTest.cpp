/*
 * Tests the doubly linked list of byte blocks from qel_list.h: insertion, cursor, search, removal,
 * sorting, de-duplication, copying, joining and printing. A typical test builds its list with
 * MakeList, runs one operation and compares Contents with the expected blocks; Contents also
 * checks links, tail and count, so structural damage shows right after the call that caused it.
 * Larger tests compute the expected order with std::stable_sort or a plain pairwise loop and
 * compare against that. The copy and free callbacks get no user argument, so they count in globals
 * that a test must reset before it reads them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qel_common/qel_list.h"

namespace {

using Blocks = std::vector<std::string>;

// The caller owns the returned list. Sizes are passed explicitly, so blocks with zero bytes inside
// stay whole. AddItem returns the new item count, which is why a result above 0 means success.
QEL_LIST* MakeList(const Blocks& blocks) {
    QEL_LIST* list = QEL_List_New();
    for (const auto& b : blocks)
        EXPECT_GT(QEL_List_AddItem(list, b.data(), static_cast<uint32_t>(b.size())), 0);
    return list;
}

// The blocks of the list in order, after checking that the links, head, tail
// and count agree in both directions.
Blocks Contents(const QEL_LIST* list) {
    Blocks forward;
    const QEL_LIST_ITEM* prev = nullptr;
    // prev trails one item behind, so each back link is compared with the item just visited. After
    // the loop prev is the last item, or null for an empty list, which is exactly what tail must
    // hold.
    for (const QEL_LIST_ITEM* it = list->head; it; prev = it, it = it->next) {
        // The checks here are EXPECT and not ASSERT because the fatal form can be used only in
        // functions returning void, and this one returns the blocks.
        EXPECT_EQ(it->previous, prev);
        // An item without data comes out as an empty string, just like a zero-length block that
        // has data. A test that must tell the two apart has to look at the data pointer itself.
        forward.emplace_back(static_cast<const char*>(it->data) ? static_cast<const char*>(it->data) : "", it->length);
    }
    EXPECT_EQ(list->tail, prev);
    EXPECT_EQ(forward.size(), list->count);
    EXPECT_EQ(list->head == nullptr, list->count == 0);
    // The forward pass has already compared each back link, so this walk only has to show that
    // starting from tail reaches the same number of items.
    size_t backward = 0;
    for (const QEL_LIST_ITEM* it = list->tail; it; it = it->previous)
        ++backward;
    EXPECT_EQ(backward, list->count);
    return forward;
}

std::string CurrentBlock(const QEL_LIST* list) {
    auto* data = static_cast<const char*>(QEL_List_GetCurrentItemData(list));
    int64_t len = QEL_List_GetCurrentItemLength(list);
    if (!data || len < 0)
        return "<none>";
    return std::string(data, static_cast<size_t>(len));
}

// unique_ptr calls this for non-null pointers only. A list handed to a function that frees it must
// not stay in a ListPtr, or it would be deleted twice.
struct ListDeleter {
    void operator()(QEL_LIST* l) const { QEL_List_Delete(l); }
};
using ListPtr = std::unique_ptr<QEL_LIST, ListDeleter>;

TEST(List, InsertPositionsAndErrors) {
    ListPtr list(QEL_List_New());
    // IsEmpty has three answers: 1 for empty, 0 for filled and -1 for a null list.
    EXPECT_EQ(QEL_List_IsEmpty(list.get()), 1);
    EXPECT_EQ(QEL_List_InsertItem(list.get(), 1, "x", 1), -1);     // above the count
    // Positions count from 0 and may go up to the current count; a successful call returns the new
    // count. The list grows as b, then b d, then a b d, then a b c d.
    EXPECT_EQ(QEL_List_InsertItem(list.get(), 0, "b", 1), 1);      // into the empty list
    EXPECT_EQ(QEL_List_InsertItem(list.get(), 1, "d", 1), 2);      // at count: append
    EXPECT_EQ(QEL_List_InsertItem(list.get(), 0, "a", 1), 3);      // before the head
    EXPECT_EQ(QEL_List_InsertItem(list.get(), 2, "c", 1), 4);      // in the middle
    EXPECT_EQ(QEL_List_InsertItem(list.get(), 5, "x", 1), -1);     // count + 1
    EXPECT_EQ(QEL_List_InsertItem(list.get(), 4, nullptr, 7), 5);  // empty item
    EXPECT_EQ(Contents(list.get()), (Blocks{"a", "b", "c", "d", ""}));
    // The item was inserted with a null pointer and a length of 7. The length is dropped, so code
    // that reads length bytes from data has nothing to read.
    EXPECT_EQ(list->tail->data, nullptr);
    EXPECT_EQ(list->tail->length, 0u);
    EXPECT_EQ(QEL_List_IsEmpty(list.get()), 0);
    EXPECT_EQ(QEL_List_GetNumber(list.get()), 5u);

    // A zero-length block with data is kept as an empty but present block.
    EXPECT_EQ(QEL_List_AddItem(list.get(), "", 0), 6);
    // Contents shows this item and the one before it alike as empty strings, so only the pointer
    // proves that the block is present.
    EXPECT_NE(list->tail->data, nullptr);

    // For a null list the calls return -1, except GetNumber, which gives 0 just as for an empty
    // list. IsEmpty is the one that tells these two apart.
    EXPECT_EQ(QEL_List_InsertItem(nullptr, 0, "a", 1), -1);
    EXPECT_EQ(QEL_List_AddItem(nullptr, "a", 1), -1);
    EXPECT_EQ(QEL_List_IsEmpty(nullptr), -1);
    EXPECT_EQ(QEL_List_GetNumber(nullptr), 0u);
}

TEST(List, CopiesTheCallersBytes) {
    char buf[] = "abc";
    ListPtr list(QEL_List_New());
    QEL_List_AddItem(list.get(), buf, 3);
    // If the item pointed at the caller's buffer instead of a copy, the list would now read Xbc.
    buf[0] = 'X';
    EXPECT_EQ(Contents(list.get()), (Blocks{"abc"}));
    EXPECT_NE(list->head->data, static_cast<void*>(buf));
}

TEST(List, FullListRefusesInsertion) {
    ListPtr list(MakeList({"a"}));
    // Pretend the list is full: only the count is consulted before linking.
    list->count = QEL_LIST_MAX_ITEMS;
    // Single insertions report a full list with QEL_LIST_ERR_FULL, whether they append or insert
    // at the head. Appending a whole list, below, is expected to give -1.
    EXPECT_EQ(QEL_List_AddItem(list.get(), "b", 1), QEL_LIST_ERR_FULL);
    EXPECT_EQ(QEL_List_InsertItem(list.get(), 0, "b", 1), QEL_LIST_ERR_FULL);
    ListPtr source(MakeList({"b"}));
    EXPECT_EQ(QEL_List_Add(list.get(), source.get()), -1);
    // One below the limit is the last count at which an insertion succeeds. The result is the
    // raised count, so it equals the limit itself.
    list->count = QEL_LIST_MAX_ITEMS - 1;
    EXPECT_EQ(QEL_List_AddItem(list.get(), "b", 1), static_cast<int64_t>(QEL_LIST_MAX_ITEMS));
    // The list really holds a and the b just added. The count has to be put back before Contents,
    // which compares it with the number of linked items.
    list->count = 2;
    EXPECT_EQ(Contents(list.get()), (Blocks{"a", "b"}));
}

TEST(List, CursorMovement) {
    ListPtr empty(QEL_List_New());
    // On an empty list all four moves return 0, meaning that there was nothing to move to. The
    // value -1 is kept for an unknown code or a null list.
    for (uint32_t code : {QEL_LIST_FIRST, QEL_LIST_LAST, QEL_LIST_PREVIOUS, QEL_LIST_NEXT})
        EXPECT_EQ(QEL_List_SetCurrentItem(empty.get(), code), 0) << code;
    EXPECT_EQ(QEL_List_GetCurrentItemIndex(empty.get()), -1);

    ListPtr list(MakeList({"a", "bb", "c"}));
    EXPECT_EQ(QEL_List_GetCurrentItemData(list.get()), nullptr);  // no cursor yet
    EXPECT_EQ(QEL_List_GetCurrentItemLength(list.get()), -1);
    // Without a cursor there is no neighbour to step to, so NEXT and PREVIOUS return 0 and do not
    // start at an end. A cursor is first set with FIRST or LAST.
    EXPECT_EQ(QEL_List_SetCurrentItem(list.get(), QEL_LIST_NEXT), 0);
    EXPECT_EQ(QEL_List_SetCurrentItem(list.get(), QEL_LIST_PREVIOUS), 0);

    // One cursor move with its return value and the block and zero-based index expected
    // afterwards. The block and index are checked after refused moves too, to show that these
    // leave the cursor alone.
    struct Step {
        uint32_t code;
        int result;
        std::string block;
        int64_t index;
    };
    // The steps run on one list and each starts where the previous one ended, so their order
    // matters. Adding or removing a row changes what the later rows must expect, and the code
    // after the loop relies on ending at c, index 2.
    const Step steps[] = {
        {QEL_LIST_FIRST, 1, "a", 0},
        {QEL_LIST_PREVIOUS, 0, "a", 0},  // stays on the head
        {QEL_LIST_NEXT, 1, "bb", 1},
        {QEL_LIST_NEXT, 1, "c", 2},
        {QEL_LIST_NEXT, 0, "c", 2},  // stays on the last item
        {QEL_LIST_PREVIOUS, 1, "bb", 1},
        {QEL_LIST_LAST, 1, "c", 2},
        {0, -1, "c", 2},
        {5, -1, "c", 2},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(QEL_List_SetCurrentItem(list.get(), s.code), s.result) << s.code;
        EXPECT_EQ(CurrentBlock(list.get()), s.block) << s.code;
        EXPECT_EQ(QEL_List_GetCurrentItemIndex(list.get()), s.index) << s.code;
    }
    EXPECT_EQ(QEL_List_SetCurrentItem(nullptr, QEL_LIST_FIRST), -1);

    // Inserting does not move the cursor; removing the cursor item clears it.
    QEL_List_SetCurrentItem(list.get(), QEL_LIST_PREVIOUS);
    // The cursor stepped back from c to bb, index 1. The new head z shifts it to index 2 while it
    // stays on the same item.
    QEL_List_InsertItem(list.get(), 0, "z", 1);
    EXPECT_EQ(CurrentBlock(list.get()), "bb");
    EXPECT_EQ(QEL_List_GetCurrentItemIndex(list.get()), 2);
    // Removal returns the new count, here 3 of the 4 items.
    EXPECT_EQ(QEL_List_RemoveItem(list.get(), list->current), 3);
    EXPECT_EQ(QEL_List_GetCurrentItemData(list.get()), nullptr);
    EXPECT_EQ(QEL_List_GetCurrentItemIndex(list.get()), -1);
    // The cursor does not slip to a neighbour when its item goes. NEXT therefore has no starting
    // point, as on a freshly built list.
    EXPECT_EQ(QEL_List_SetCurrentItem(list.get(), QEL_LIST_NEXT), 0);
    EXPECT_EQ(Contents(list.get()), (Blocks{"z", "a", "c"}));
}

TEST(List, RemoveAndFind) {
    ListPtr list(MakeList({"a", "b", "c", "d", "b"}));
    // Two items hold b. The search runs from the head and gives the first, at index 1.
    EXPECT_EQ(QEL_List_FindItemByData(list.get(), "b", 1), list->head->next);
    // Neighbouring items b and c do not match bc, because a match lies within one item. A zero
    // length or a null pointer finds nothing.
    EXPECT_EQ(QEL_List_FindItemByData(list.get(), "bc", 2), nullptr);
    EXPECT_EQ(QEL_List_FindItemByData(list.get(), "b", 0), nullptr);
    EXPECT_EQ(QEL_List_FindItemByData(list.get(), nullptr, 1), nullptr);
    EXPECT_EQ(QEL_List_FindItemByIndex(list.get(), 4), list->tail);
    EXPECT_EQ(QEL_List_FindItemByIndex(list.get(), 5), nullptr);
    for (uint32_t i = 0; i < 5; ++i)
        EXPECT_EQ(std::string(static_cast<char*>(QEL_List_FindItemDataByIndex(list.get(), i)), 1),
                  std::string(1, "abcdb"[i]));
    EXPECT_EQ(QEL_List_FindItemDataByIndex(list.get(), 9), nullptr);

    // Each removal returns what is left: without c the list is a b d b (4), without the head b d b
    // (3), without the tail b d (2).
    EXPECT_EQ(QEL_List_RemoveItem(list.get(), QEL_List_FindItemByIndex(list.get(), 2)), 4);
    EXPECT_EQ(QEL_List_RemoveItemHead(list.get()), 3);
    EXPECT_EQ(QEL_List_RemoveItemTail(list.get()), 2);
    EXPECT_EQ(Contents(list.get()), (Blocks{"b", "d"}));
    EXPECT_EQ(QEL_List_RemoveItem(list.get(), nullptr), -1);
    EXPECT_EQ(QEL_List_RemoveItemTail(list.get()), 1);
    // A result of 0 is a success here: the last item was removed and none is left. Failure is -1,
    // as in the next removals from the empty list, so callers must not treat 0 as an error.
    EXPECT_EQ(QEL_List_RemoveItemHead(list.get()), 0);
    // For the emptied list Contents also requires a null tail and a count of 0, so an end pointer
    // left on the removed item would show here.
    EXPECT_EQ(Contents(list.get()), Blocks{});
    EXPECT_EQ(QEL_List_RemoveItemHead(list.get()), -1);
    EXPECT_EQ(QEL_List_RemoveItemTail(list.get()), -1);
    EXPECT_EQ(QEL_List_RemoveItemHead(nullptr), -1);
    EXPECT_EQ(QEL_List_RemoveItemTail(nullptr), -1);
}

// The bytes of v as they lie in memory, in host order. The block length carries the width of the
// number, 4 here and 2 in Num16.
std::string Num32(int32_t v) {
    return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}
std::string Num16(int16_t v) {
    return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

// One key definition with the results of sorting and of de-duplicating. keyLength 0 takes the rest
// of the item from offset, a positive value exactly that many bytes, and -1 a text up to its zero
// byte. sortResult is 0 when some item has no such key, and both operations must then leave the
// list as it was.
struct KeyCase {
    const char* name;
    Blocks input;
    uint32_t offset;
    int32_t keyLength;
    QEL_LIST_CMP_FN cmp;
    int sortResult;
    Blocks sorted;    // expected order after sorting (input when refused)
    Blocks distinct;  // expected after de-duplication on the same list
};

TEST(List, SortAndKeepDistinctByKey) {
    using std::string;
    // Distinct keeps the first item of each key in input order, not in sorted order. With the
    // one-byte key, b1 a2 b0 a1 sorts to a2 a1 b1 b0, equal keys staying in input order, while
    // de-duplication leaves b1 a2. In the odd-sized number case both keys count as 0, so sorting
    // changes nothing and de-duplication drops the second item.
    const KeyCase cases[] = {
        {"shorter first", {"b", "a", "ab"}, 0, 0, QEL_List_SortCB_memasc, 1, {"a", "ab", "b"}, {"b", "a", "ab"}},
        {"descending", {"b", "a", "ab"}, 0, 0, QEL_List_SortCB_memdesc, 1, {"b", "ab", "a"}, {"b", "a", "ab"}},
        {"duplicates",
         {"a", "b", "a", "c", "b"},
         0,
         0,
         QEL_List_SortCB_memasc,
         1,
         {"a", "a", "b", "b", "c"},
         {"a", "b", "c"}},
        {"item too short for the offset",
         {"bb", "a", "cc"},
         1,
         0,
         QEL_List_SortCB_memasc,
         0,
         {"bb", "a", "cc"},
         {"bb", "a", "cc"}},
        {"empty item has no key", {"b", "", "a"}, 0, 0, QEL_List_SortCB_memasc, 0, {"b", "", "a"}, {"b", "", "a"}},
        {"fixed key is stable",
         {"b1", "a2", "b0", "a1"},
         0,
         1,
         QEL_List_SortCB_memasc,
         1,
         {"a2", "a1", "b1", "b0"},
         {"b1", "a2"}},
        {"key at an offset",
         {"x3", "y1", "z2", "w1"},
         1,
         1,
         QEL_List_SortCB_memasc,
         1,
         {"y1", "w1", "z2", "x3"},
         {"x3", "y1", "z2"}},
        {"fixed key longer than an item", {"abc", "ab"}, 0, 3, QEL_List_SortCB_memasc, 0, {"abc", "ab"}, {"abc", "ab"}},
        {"text key ends at the zero",
         {string("b\0z", 3), string("a\0y", 3), string("b\0a", 3)},
         0,
         -1,
         QEL_List_SortCB_memasc,
         1,
         {string("a\0y", 3), string("b\0z", 3), string("b\0a", 3)},
         {string("b\0z", 3), string("a\0y", 3)}},
        {"text key without terminator",
         {string("b\0", 2), "a"},
         0,
         -1,
         QEL_List_SortCB_memasc,
         0,
         {string("b\0", 2), "a"},
         {string("b\0", 2), "a"}},
        {"signed numbers",
         {Num32(5), Num32(-7), Num32(0), Num32(5)},
         0,
         0,
         QEL_List_SortCB_numasc,
         1,
         {Num32(-7), Num32(0), Num32(5), Num32(5)},
         {Num32(5), Num32(-7), Num32(0)}},
        {"signed numbers descending",
         {Num16(-2), Num16(300), Num16(1)},
         0,
         0,
         QEL_List_SortCB_numdesc,
         1,
         {Num16(300), Num16(1), Num16(-2)},
         {Num16(-2), Num16(300), Num16(1)}},
        {"odd-sized numbers read as 0", {"abc", "xyz"}, 0, 0, QEL_List_SortCB_numdesc, 1, {"abc", "xyz"}, {"abc"}},
        // Keys of 63 to 100 bytes: short keys are sorted from copies, long
        // ones in place, and both kinds meet in one sort.
        {"long and short keys",
         {string(100, 'b'), string(64, 'b'), string(63, 'c'), string(100, 'b'), string(65, 'a'), string(64, 'b')},
         0,
         0,
         QEL_List_SortCB_memasc,
         1,
         {string(65, 'a'), string(64, 'b'), string(64, 'b'), string(100, 'b'), string(100, 'b'), string(63, 'c')},
         {string(100, 'b'), string(64, 'b'), string(63, 'c'), string(65, 'a')}},
        {"single item", {"a"}, 5, 0, QEL_List_SortCB_memasc, 1, {"a"}, {"a"}},
        {"empty list", {}, 0, 0, QEL_List_SortCB_memasc, 1, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ListPtr list(MakeList(c.input));
        EXPECT_EQ(QEL_List_SortEx(list.get(), c.offset, c.keyLength, c.cmp, nullptr), c.sortResult);
        EXPECT_EQ(Contents(list.get()), c.sorted);

        // De-duplication gets a fresh list, because the sorted one would no longer show which
        // equal item came first in the input.
        ListPtr again(MakeList(c.input));
        int distinct = QEL_List_KeepDistinctEx(again.get(), c.offset, c.keyLength, c.cmp, nullptr);
        // A list of fewer than two items has nothing to compare, so 1 is expected whatever the
        // key. With more items the same keys are needed as for sorting, and the result is the
        // same.
        EXPECT_EQ(distinct, c.input.size() < 2 ? 1 : c.sortResult);
        EXPECT_EQ(Contents(again.get()), c.distinct);
    }
}

TEST(List, SortAndDistinctArgumentErrors) {
    ListPtr list(MakeList({"b", "a"}));
    // A null list or comparator gives -1, apart from the 0 that reports an item without the
    // requested key.
    EXPECT_EQ(QEL_List_Sort(nullptr, QEL_List_SortCB_memasc, nullptr), -1);
    EXPECT_EQ(QEL_List_Sort(list.get(), nullptr, nullptr), -1);
    EXPECT_EQ(QEL_List_KeepDistinct(nullptr, QEL_List_SortCB_memasc, nullptr), -1);
    EXPECT_EQ(QEL_List_KeepDistinct(list.get(), nullptr, nullptr), -1);
    // Text key at the start: both items carry their terminator.
    ListPtr texts(MakeList({std::string("b\0", 2), std::string("a\0", 2)}));
    // The zero must lie inside the item's length, which is why the blocks are built with size 2.
    // The case table has the opposite: an item a of one byte has no terminator, and the sort is
    // refused.
    EXPECT_EQ(QEL_List_SortEx(texts.get(), 0, -1, QEL_List_SortCB_memasc, nullptr), 1);
    EXPECT_EQ(Contents(texts.get()), (Blocks{std::string("a\0", 2), std::string("b\0", 2)}));
}

// Orders like QEL_List_SortCB_memasc and counts its calls through the user pointer, which shows
// that the sort hands that pointer on unchanged.
int CountingCompare(const void* a, uint32_t la, const void* b, uint32_t lb, void* user) {
    ++*static_cast<int*>(user);
    return QEL_List_SortCB_memasc(a, la, b, lb, nullptr);
}

TEST(List, SortMatchesStableSortAndKeepsTheCursor) {
    // Key: first byte; the rest tells equal keys apart, so stability shows.
    std::mt19937 rng(7);
    // The running number makes each block unique, so the order of items with equal keys is visible
    // and the search for the cursor's block has one answer. The fixed seed gives the same input in
    // each run.
    Blocks input;
    for (int i = 0; i < 3000; ++i)
        input.push_back(std::string(1, static_cast<char>('a' + rng() % 20)) + std::to_string(i));
    ListPtr list(MakeList(input));
    // FIRST and then NEXT put the cursor on the second item, away from both ends of the unsorted
    // list.
    QEL_List_SetCurrentItem(list.get(), QEL_LIST_FIRST);
    QEL_List_SetCurrentItem(list.get(), QEL_LIST_NEXT);
    const std::string cursor = CurrentBlock(list.get());
    int calls = 0;
    ASSERT_EQ(QEL_List_SortEx(list.get(), 0, 1, CountingCompare, &calls), 1);
    EXPECT_GT(calls, 0);

    Blocks expected = input;
    // Compares the first byte only, the same key as offset 0 with length 1. The bytes are the
    // letters a to t, so the sign of char has no influence.
    std::stable_sort(expected.begin(), expected.end(),
                     [](const std::string& x, const std::string& y) { return x[0] < y[0]; });
    EXPECT_EQ(Contents(list.get()), expected);
    // The cursor belongs to the item and not to the position: after the sort it is on the same
    // block, and its index is wherever that block has moved.
    EXPECT_EQ(CurrentBlock(list.get()), cursor);
    EXPECT_EQ(QEL_List_GetCurrentItemIndex(list.get()),
              std::find(expected.begin(), expected.end(), cursor) - expected.begin());

    ASSERT_EQ(QEL_List_KeepDistinctEx(list.get(), 0, 1, QEL_List_SortCB_memasc, nullptr), 1);
    // The list is sorted now, so equal keys lie side by side and the first block of each run is
    // the one to survive. At most 20 blocks can remain, one for each letter.
    Blocks firsts;
    for (const auto& b : expected)
        if (firsts.empty() || firsts.back()[0] != b[0])
            firsts.push_back(b);
    EXPECT_EQ(Contents(list.get()), firsts);
}

// The byte comparators' order on keys of many lengths, with long common
// prefixes and the bytes where signed and unsigned order differ: a sort by
// each gives the order std::stable_sort gets from the same comparator, and
// KeepDistinct keeps the first of each run of equal keys.
TEST(List, ByteComparatorsOrderLikeTheirFunctions) {
    const unsigned char alphabet[] = {0x00, 0x01, 0x7f, 0x80, 0xfe, 0xff};
    std::mt19937 random(4242);
    for (QEL_LIST_CMP_FN cmp : {QEL_List_SortCB_memasc, QEL_List_SortCB_memdesc}) {
        Blocks input;
        for (int i = 0; i < 2000; ++i) {
            // One key in twenty on average is a single byte with six possible values, so among
            // 2000 keys equal ones turn up and de-duplication has something to remove.
            std::string b(1 + random() % 20, '\0');
            for (size_t j = 0; j < b.size(); ++j)
                // Mostly a common byte, so that keys first differ anywhere.
                b[j] = static_cast<char>(random() % 4 ? 0x80 : alphabet[random() % sizeof alphabet]);
            input.push_back(b);
        }
        // Keys that are the start of others, with zeros after them, around
        // the eight bytes compared first.
        for (size_t length : {1, 2, 7, 8, 9, 16})
            for (size_t zeros : {0, 1, 2, 8})
                input.push_back(std::string(length, '\x80') + std::string(zeros, '\0'));
        // A negative comparator result means that x goes before y. Wrapping the tested comparator
        // itself gives std::stable_sort the same order, descending included.
        auto less = [cmp](const std::string& x, const std::string& y) {
            return cmp(x.data(), static_cast<uint32_t>(x.size()), y.data(), static_cast<uint32_t>(y.size()), nullptr) <
                   0;
        };
        Blocks expected = input;
        std::stable_sort(expected.begin(), expected.end(), less);
        ListPtr list(MakeList(input));
        ASSERT_EQ(QEL_List_Sort(list.get(), cmp, nullptr), 1);
        EXPECT_EQ(Contents(list.get()), expected);

        // In sorted input no block is less than the one before it, so a block that the last kept
        // one is not less than must be equal to it and is left out.
        Blocks distinct;
        for (const auto& b : expected)
            if (distinct.empty() || less(distinct.back(), b))
                distinct.push_back(b);
        ASSERT_EQ(QEL_List_KeepDistinct(list.get(), cmp, nullptr), 1);
        EXPECT_EQ(Contents(list.get()), distinct);
    }
}

// Generated lists with many equal keys, against the rule itself written
// plainly: each item is compared with every later one, and a later item that
// compares equal goes. Kept items keep their order; the cursor stays on a
// kept item and is cleared when its item goes.
TEST(List, KeepDistinctFollowsThePairwiseRuleOnGeneratedLists) {
    // The rounds go through the eight keyings in turn, so 400 rounds use each of them 50 times.
    struct Keying {
        uint32_t offset;
        int32_t keyLength;
        QEL_LIST_CMP_FN cmp;
    } const keyings[] = {
        {0, 0, QEL_List_SortCB_memasc},  {0, 0, QEL_List_SortCB_memdesc}, {1, 0, QEL_List_SortCB_memasc},
        {0, 2, QEL_List_SortCB_memasc},  {1, 1, QEL_List_SortCB_memdesc}, {0, 0, QEL_List_SortCB_numasc},
        {2, 4, QEL_List_SortCB_numdesc}, {0, -1, QEL_List_SortCB_memasc},
    };
    // Cuts the key out of a block independently of the list. For the block abba, zero, b the text
    // key is abba, and offset 1 with length 1 gives b. substr silently shortens a key that does
    // not fit, so blocks must have at least offset plus keyLength bytes; the widest keying needs 2
    // + 4 = 6.
    auto keyOf = [](const std::string& b, const Keying& k) {
        std::string rest = b.substr(k.offset);
        if (k.keyLength > 0)
            return rest.substr(0, static_cast<size_t>(k.keyLength));
        if (k.keyLength < 0)
            return rest.substr(0, rest.find('\0'));
        return rest;
    };
    std::mt19937 random(1113);
    for (int round = 0; round < 400; ++round) {
        const Keying& k = keyings[static_cast<size_t>(round) % (sizeof keyings / sizeof keyings[0])];
        const size_t count = 2 + random() % 60;
        Blocks input;
        for (size_t i = 0; i < count; ++i) {
            // Few letters and lengths: many equal keys; 6 bytes or more fit
            // every keying, a zero byte ends the text key.
            std::string b(6 + random() % 3, 'a');
            for (auto& ch : b)
                ch = static_cast<char>('a' + random() % 2);
            // The zero goes to index 4 or 5, inside even the shortest block of 6 bytes, so the
            // text key has 4 or 5 bytes and its terminator is present. Without it that keying
            // would be refused.
            b[4 + random() % 2] = '\0';
            input.push_back(b);
        }
        // An item reached without being marked is kept and marks the later items equal to it.
        // Marked items are not used for comparison themselves.
        Blocks expected;
        std::vector<bool> gone(count, false);
        for (size_t i = 0; i < count; ++i) {
            if (gone[i])
                continue;
            expected.push_back(input[i]);
            const std::string a = keyOf(input[i], k);
            for (size_t j = i + 1; j < count; ++j) {
                const std::string b = keyOf(input[j], k);
                if (!gone[j] && k.cmp(a.data(), static_cast<uint32_t>(a.size()), b.data(),
                                      static_cast<uint32_t>(b.size()), nullptr) == 0)
                    gone[j] = true;
            }
        }
        const size_t cursor = random() % count;

        ListPtr list(MakeList(input));
        // FIRST and then cursor times NEXT lands on that index. As cursor is below count, no step
        // runs past the tail.
        QEL_List_SetCurrentItem(list.get(), QEL_LIST_FIRST);
        for (size_t i = 0; i < cursor; ++i)
            QEL_List_SetCurrentItem(list.get(), QEL_LIST_NEXT);
        ASSERT_EQ(QEL_List_KeepDistinctEx(list.get(), k.offset, k.keyLength, k.cmp, nullptr), 1);
        ASSERT_EQ(Contents(list.get()), expected) << "round " << round;
        // The new index of a kept item is the number of kept items before it. With marks no, yes,
        // no and the cursor at 2, it becomes 1.
        const int64_t keptAt = std::count(gone.begin(), gone.begin() + static_cast<long>(cursor), false);
        EXPECT_EQ(QEL_List_GetCurrentItemIndex(list.get()), gone[cursor] ? -1 : keptAt) << "round " << round;
    }
}

TEST(List, KeepDistinctClearsARemovedCursor) {
    ListPtr list(MakeList({"a", "b", "a"}));
    // The last a equals the first and is the one removed. The cursor must be cleared, not moved to
    // the equal item that stays.
    QEL_List_SetCurrentItem(list.get(), QEL_LIST_LAST);
    EXPECT_EQ(QEL_List_KeepDistinct(list.get(), QEL_List_SortCB_memasc, nullptr), 1);
    EXPECT_EQ(Contents(list.get()), (Blocks{"a", "b"}));
    EXPECT_EQ(QEL_List_GetCurrentItemIndex(list.get()), -1);
}

// Counts the calls of CountingFree across lists, so each test sets it to 0 first.
int g_freed = 0;
void CountingFree(void* p) {
    ++g_freed;
    std::free(p);
}
int g_copies = 0;
// Returns a malloc block as CountingFree and free() expect. The failure depends on the number of
// calls since g_copies was last reset, so a test that forgets the reset fails at another item or
// not at all.
void* UpperCopy(const void* data, uint32_t length) {
    if (++g_copies == 3)
        return nullptr;  // fails on the third item
    // malloc(0) may return null, which would look like a failed copy, so at least one byte is
    // requested.
    auto* out = static_cast<char*>(std::malloc(length ? length : 1));
    // toupper is defined for unsigned char values and EOF only, hence the cast of each byte.
    for (uint32_t i = 0; i < length; ++i)
        out[i] = static_cast<char>(std::toupper(static_cast<const unsigned char*>(data)[i]));
    return out;
}

TEST(List, DupCopiesAndMovesTheSourceCursor) {
    ListPtr source(MakeList({"ab", "c", "def"}));
    ListPtr dup(QEL_List_Dup(source.get()));
    ASSERT_TRUE(dup);
    EXPECT_EQ(Contents(dup.get()), Contents(source.get()));
    // Copying leaves the source's cursor on its last item, so callers must not count on their
    // position surviving a Dup. The copy starts without a cursor.
    EXPECT_EQ(QEL_List_GetCurrentItemIndex(source.get()), 2);
    EXPECT_EQ(QEL_List_GetCurrentItemIndex(dup.get()), -1);
    EXPECT_EQ(dup->free_cb, nullptr);
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_NE(QEL_List_FindItemDataByIndex(dup.get(), i), QEL_List_FindItemDataByIndex(source.get(), i));
    // release() gives up ownership first, so the ListPtr does not delete the source again. Reading
    // the copy afterwards shows that it shares no data with the deleted list.
    QEL_List_Delete(source.release());
    EXPECT_EQ(Contents(dup.get()), (Blocks{"ab", "c", "def"}));  // still intact

    EXPECT_EQ(QEL_List_Dup(nullptr), nullptr);
    ListPtr empty(QEL_List_New());
    // An empty source gives an empty list; null is the answer for a null source.
    ListPtr emptyDup(QEL_List_Dup(empty.get()));
    ASSERT_TRUE(emptyDup);
    EXPECT_EQ(emptyDup->count, 0u);
}

TEST(List, DupWithCopyFunction) {
    // Two items stay below the third call, at which UpperCopy fails.
    ListPtr two(MakeList({"ab", "c"}));
    g_copies = 0;
    ListPtr upper(QEL_List_Dup_Ex(two.get(), UpperCopy, CountingFree));
    ASSERT_TRUE(upper);
    EXPECT_EQ(Contents(upper.get()), (Blocks{"AB", "C"}));

    // The copy function fails on the third item: the two copies made so far
    // are released through the free function.
    ListPtr three(MakeList({"a", "b", "c"}));
    g_copies = 0;
    g_freed = 0;
    EXPECT_EQ(QEL_List_Dup_Ex(three.get(), UpperCopy, CountingFree), nullptr);
    EXPECT_EQ(g_freed, 2);
}

TEST(List, DeleteUsesTheRightFreeFunction) {
    g_freed = 0;
    QEL_LIST* list = QEL_List_New_Ex(CountingFree);
    QEL_List_AddItem(list, "a", 1);
    QEL_List_AddItem(list, nullptr, 0);  // no data: nothing to release
    QEL_List_AddItem(list, "b", 1);
    QEL_List_Delete(list);
    // Of the three items only the two with data reach the callback.
    EXPECT_EQ(g_freed, 2);

    g_freed = 0;
    list = QEL_List_New();
    QEL_List_AddItem(list, "a", 1);
    // The list was created without a free function; the one passed here is used for this deletion.
    QEL_List_Delete_Ex(list, CountingFree);
    EXPECT_EQ(g_freed, 1);

    // Removal releases with free(), not with the callback.
    g_freed = 0;
    list = QEL_List_New_Ex(CountingFree);
    QEL_List_AddItem(list, "a", 1);
    QEL_List_RemoveItemHead(list);
    QEL_List_Delete(list);
    // The item went through free() on removal, and the list was empty when deleted, so the
    // callback had nothing to release. The next two calls show that deleting a null list does
    // nothing.
    EXPECT_EQ(g_freed, 0);
    QEL_List_Delete(nullptr);
    QEL_List_Delete_Ex(nullptr, CountingFree);
}

TEST(List, AddAppendsCopies) {
    ListPtr target(MakeList({"a"}));
    ListPtr source(MakeList({"b", "c"}));
    // The result is the number of items appended, 2, and not the new count of 3.
    EXPECT_EQ(QEL_List_Add(target.get(), source.get()), 2);
    EXPECT_EQ(Contents(target.get()), (Blocks{"a", "b", "c"}));
    EXPECT_EQ(Contents(source.get()), (Blocks{"b", "c"}));
    // As with Dup, the source's cursor is left on its last item.
    EXPECT_EQ(QEL_List_GetCurrentItemIndex(source.get()), 1);
    EXPECT_EQ(QEL_List_Add(nullptr, source.get()), -1);
    // A null source counts as nothing to append and gives 0, while a null target is an error.
    EXPECT_EQ(QEL_List_Add(target.get(), nullptr), 0);
    ListPtr empty(QEL_List_New());
    EXPECT_EQ(QEL_List_Add(target.get(), empty.get()), 0);
    // Into itself: refused like the merge, instead of appending until memory
    // runs out.
    EXPECT_EQ(QEL_List_Add(target.get(), target.get()), -1);
    EXPECT_EQ(Contents(target.get()), (Blocks{"a", "b", "c"}));
}

TEST(List, Merge) {
    struct Case {
        const char* name;
        Blocks target, source;
        Blocks merged;
    };
    const Case cases[] = {
        {"empty target", {}, {"a", "b"}, {"a", "b"}},
        {"both filled", {"a", "b"}, {"c", "d"}, {"a", "b", "c", "d"}},
        {"empty source", {"a"}, {}, {"a"}},
        {"both empty", {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ListPtr target(MakeList(c.target));
        QEL_List_SetCurrentItem(target.get(), QEL_LIST_LAST);
        const std::string cursor = CurrentBlock(target.get());
        // Held as a raw pointer because a successful merge takes the list over. After the call it
        // must not be used or deleted here.
        QEL_LIST* source = MakeList(c.source);  // freed by the merge
        EXPECT_EQ(QEL_List_Merge(target.get(), source), 0);
        EXPECT_EQ(Contents(target.get()), c.merged);
        EXPECT_EQ(CurrentBlock(target.get()), cursor);
    }
}

TEST(List, MergeErrors) {
    // Refused merges do not take the source, so these lists remain in ListPtr and are released by
    // the test.
    ListPtr list(MakeList({"a", "b"}));
    EXPECT_EQ(QEL_List_Merge(nullptr, list.get()), -1);
    EXPECT_EQ(QEL_List_Merge(list.get(), nullptr), -1);
    // Merging a list into itself would make a cycle and free the target.
    EXPECT_EQ(QEL_List_Merge(list.get(), list.get()), -1);
    EXPECT_EQ(Contents(list.get()), (Blocks{"a", "b"}));

    // Together beyond the capacity: refused, both lists unchanged.
    ListPtr source(MakeList({"c", "d"}));
    // MAX - 1 plus the two source items is one more than the limit allows.
    list->count = QEL_LIST_MAX_ITEMS - 1;
    EXPECT_EQ(QEL_List_Merge(list.get(), source.get()), QEL_LIST_ERR_FULL);
    list->count = 2;
    EXPECT_EQ(Contents(list.get()), (Blocks{"a", "b"}));
    EXPECT_EQ(Contents(source.get()), (Blocks{"c", "d"}));
}

std::string PrintToString(const QEL_LIST* list) {
    FILE* f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    QEL_List_Print(list, f);
    std::string text;
    // Going back to the start is needed to read what was printed, and C also requires a
    // repositioning or flush between writing to a stream and reading from it.
    std::rewind(f);
    // int and not char, so that EOF stays distinct from the byte 0xFF.
    int ch;
    while ((ch = std::fgetc(f)) != EOF)
        text.push_back(static_cast<char>(ch));
    std::fclose(f);
    return text;
}

TEST(List, Print) {
    ListPtr list(MakeList({"ab", "c"}));
    EXPECT_EQ(PrintToString(list.get()),
              "***** Display list containing 2 items. *****\n"
              "00:\tLength=2\tData=ab\n"
              "01:\tLength=1\tData=c\n");
    // Despite its name this list gets one item, without data. It shows that Print handles the null
    // pointer and writes nothing after Data=.
    ListPtr empty(QEL_List_New());
    QEL_List_AddItem(empty.get(), nullptr, 0);
    EXPECT_EQ(PrintToString(empty.get()),
              "***** Display list containing 1 items. *****\n"
              "00:\tLength=0\tData=\n");
    EXPECT_EQ(PrintToString(nullptr), "");
    QEL_List_Print(list.get(), nullptr);

    // A stream that cannot be written ends the print, not the process.
    FILE* full = std::fopen("/dev/full", "w");
    // On Linux each write to /dev/full fails for lack of space. Where the device does not exist,
    // this part is passed over.
    if (full) {
        // Without a buffer the write fails inside the print call; otherwise the short text might
        // fail only in fclose.
        std::setvbuf(full, nullptr, _IONBF, 0);
        QEL_List_Print(list.get(), full);
        std::fclose(full);
    }
    // There is no result to compare: the test shows that the calls return for a filled list and
    // for a null one.
    QEL_List_Check(list.get());
    QEL_List_Check(nullptr);
}

}  // namespace
