/*
 * Checks the containers, the string class, optional and variant by running them on small inputs.
 * For the vector's bounds, a table of failing operations is built for a given size, and a helper
 * runs each one, expecting error 100 and the contents as they were before. The table lives in a
 * static vector that every call refills, so it serves one loop at a time. The other tests use only
 * local objects and can run in any order.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qelstd/QELVector.h"
#include "qelstd/optional.h"
#include "qelstd/variant.h"

using qelstd::QELArray;
using qelstd::QELVector;
using qelstd::StdLibException;

namespace {

// Runs `op`, expects StdLibException 100, and checks that the vector is unchanged.
template <class V>
void ExpectOutOfBoundsUnchanged(V& v, const std::function<void(V&)>& op, const char* what) {
    // `auto` drops any reference, so this is a real copy; bound by reference, the last check could
    // compare the vector with itself.
    const auto before = v.GetVector();
    try {
        op(v);
        // Non-fatal, so the state check below still runs when nothing was thrown.
        ADD_FAILURE() << what << ": no exception";
    } catch (const StdLibException& e) {
        EXPECT_EQ(100, e.GetErrorNumber()) << what;
        EXPECT_TRUE(e.GetErrorMessage().empty()) << what;
        EXPECT_EQ(L"Out of bounds.", e.GetErrorDescription()) << what;
    }
    EXPECT_EQ(before, v.GetVector()) << what << ": state changed";
}

using IntOp = std::function<void(QELVector<int>&)>;
struct CheckedCase {
    const char* name;
    IntOp op;
};

// The returned reference is to the shared static table: a second call replaces the entries, so
// finish one loop before asking for another size. The lambdas hold `size` by value and stay usable
// after the return.
const std::vector<CheckedCase>& CheckedOps(size_t size) {
    static std::vector<CheckedCase> cases;
    // Each index is the first one past the valid range. For insertion that is size + 1, since
    // inserting at size appends. The cast of -1 gives the largest size_t, which a check computing
    // index + 1 would wrap to 0 and let through.
    cases = {
        {"GetAt(size)", [size](QELVector<int>& v) { v.GetAt(size); }},
        {"operator[](size)", [size](QELVector<int>& v) { v[size]; }},
        {"const GetAt(size)", [size](QELVector<int>& v) { static_cast<const QELVector<int>&>(v).GetAt(size); }},
        {"SetAt(copy, size)",
         [size](QELVector<int>& v) {
             // A named variable is an lvalue and cannot bind to an rvalue reference; the next case
             // passes the literal 9 to cover the other kind of argument.
             int x = 9;
             v.SetAt(x, size);
         }},
        {"SetAt(move, size)", [size](QELVector<int>& v) { v.SetAt(9, size); }},
        {"InsertAt(size + 1)", [size](QELVector<int>& v) { v.InsertAt(9, size + 1); }},
        {"RemoveAt(size)", [size](QELVector<int>& v) { v.RemoveAt(size); }},
        {"GetAt(huge)", [](QELVector<int>& v) { v.GetAt(static_cast<size_t>(-1)); }},
    };
    return cases;
}

}  // namespace

TEST(QELVector, CheckedOperationsThrow100AndLeaveStateUnchanged) {
    for (size_t size : {0u, 1u, 3u}) {
        QELVector<int> v;
        // Size 3 gives 10, 11, 12. None equals the 9 that the failing writes carry, so a stray
        // write shows up in the comparison.
        for (size_t i = 0; i < size; ++i)
            v.Add(static_cast<int>(i) + 10);
        // One vector goes through the whole table. This works because a failed operation leaves
        // its size alone; otherwise `size` would no longer be the boundary for the cases after it.
        for (const auto& c : CheckedOps(size))
            ExpectOutOfBoundsUnchanged<QELVector<int>>(v, c.op, c.name);
    }
    QELVector<int> empty;
    // The template argument is spelled out because V cannot be deduced from a lambda for a
    // std::function parameter.
    ExpectOutOfBoundsUnchanged<QELVector<int>>(
        empty, [](QELVector<int>& v) { v.Front(); }, "Front");
    ExpectOutOfBoundsUnchanged<QELVector<int>>(
        empty, [](QELVector<int>& v) { v.Back(); }, "Back");
    ExpectOutOfBoundsUnchanged<QELVector<int>>(
        empty, [](QELVector<int>& v) { v.GetUpperBound(); }, "GetUpperBound");
}

TEST(QELVector, ValidOperations) {
    QELVector<int> v{1, 2, 3};
    EXPECT_EQ(2u, v.GetUpperBound());
    EXPECT_EQ(1, v.Front());
    EXPECT_EQ(3, v.Back());
    v.SetAt(20, 1);
    EXPECT_EQ(20, v[1]);
    // The element comes first, then the index, and the index is returned. From {1, 20, 3} this
    // gives {1, 20, 3, 4}, and the next insertion shifts everything to {0, 1, 20, 3, 4}.
    EXPECT_EQ(3u, v.InsertAt(4, 3));  // size appends
    EXPECT_EQ(0u, v.InsertAt(0, 0));
    EXPECT_EQ((std::vector<int>{0, 1, 20, 3, 4}), v.GetVector());
    v.RemoveAt(v.GetSize() - 1);
    EXPECT_EQ((std::vector<int>{0, 1, 20, 3}), v.GetVector());
    EXPECT_EQ(v.GetData(), v.Begin());
    EXPECT_EQ(v.Begin() + 4, v.End());
}

TEST(QELVector, EdgeCasesOfTheReserveConstructorAndRemoveAll) {
    // A lone size_t creates no elements, so even index 0 is out of bounds afterwards.
    QELVector<int> reserved(static_cast<size_t>(5));
    EXPECT_EQ(0u, reserved.GetSize());
    EXPECT_TRUE(reserved.IsEmpty());
    EXPECT_EQ(nullptr, reserved.Begin());
    EXPECT_EQ(nullptr, reserved.End());
    EXPECT_THROW(reserved.GetAt(0), StdLibException);

    QELVector<int> empty;
    empty.InsertAt(7, 0);
    EXPECT_EQ(1u, empty.GetSize());

    QELVector<int> v{1, 2};
    v.RemoveAll();
    // After RemoveAll the storage pointer is still there while Begin() is null, so the two are
    // interchangeable only while the vector has elements.
    EXPECT_NE(nullptr, v.GetData());
    EXPECT_EQ(nullptr, v.Begin());
    EXPECT_TRUE(v.IsEmpty());

    const int raw[] = {5, 6, 7};
    QELVector<int> copied(raw, 3);
    EXPECT_EQ((std::vector<int>{5, 6, 7}), copied.GetVector());
    // A null pointer is accepted with count 0. The cast gives nullptr the element pointer type
    // that the pointer-and-count constructor takes.
    QELVector<int> fromNothing(static_cast<const int*>(nullptr), 0);
    EXPECT_TRUE(fromNothing.IsEmpty());
    QELVector<int> filled(3, 8);
    EXPECT_EQ((std::vector<int>{8, 8, 8}), filled.GetVector());
    std::vector<int> source{1, 2, 3};
    // Taken before the move, because `source` no longer owns this buffer afterwards.
    const int* storage = source.data();
    QELVector<int> taken(std::move(source));
    EXPECT_EQ(storage, taken.GetData());  // moved, not copied
}

TEST(QELArray, SameChecksAsTheVector) {
    const unsigned char bytes[] = {0xDE, 0xAD};
    QELArray<unsigned char> a(bytes, 2);
    // 0xAD is 173; read through a signed char it would come back as -83 and the comparison would
    // fail.
    EXPECT_EQ(0xAD, a[1]);
    EXPECT_THROW(a[2], StdLibException);
    QELArray<unsigned char> empty;
    EXPECT_EQ(nullptr, empty.Begin());
    EXPECT_THROW(empty.Front(), StdLibException);
}

TEST(QELVector, ExportedKeyListInstance) {
    // The explicit instance compiled into the library links and behaves as any other.
    QELVector<std::shared_ptr<TolvaneLib::IPrivateKey>> keys;
    // A null pointer is an element like any other and counts towards the size.
    keys.Add(nullptr);
    EXPECT_EQ(1u, keys.GetSize());
    EXPECT_THROW(keys.GetAt(1), StdLibException);
}

// The result is exactly -1, 0 or 1, not just a sign, and a text that is a prefix of the other
// sorts first.
TEST(QELBasicString, IcompareTable) {
    struct Case {
        const char* own;
        const char* other;
        int expected;
    } cases[] = {
        {"Abc", "aBC", 0}, {"ab", "abc", -1}, {"abc", "ab", 1}, {"b", "a", 1},
        {"a", "b", -1},    {"", "", 0},       {"", "x", -1},    {"x", "", 1},
    };
    for (const auto& c : cases) {
        qelstd::QELBasicString<char> s(c.own);
        EXPECT_EQ(c.expected, s.icompare(c.other)) << c.own << " vs " << c.other;
    }
    // The own string counts only up to its first NUL.
    qelstd::QELBasicString<char> withNul(std::string("ab\0cd", 5));
    // The explicit length 5 puts the NUL and "cd" into the string, yet only "ab" takes part in the
    // comparison.
    EXPECT_EQ(0, withNul.icompare("AB"));
}

TEST(QELBasicString, IsAStandardString) {
    std::string plain = "text";
    qelstd::QELBasicString<char> copy(plain);
    // Must follow the copy above, since `plain` has an unspecified value once moved from.
    qelstd::QELBasicString<char> moved(std::move(plain));
    const std::string& asStd = copy;
    EXPECT_EQ("text", asStd);
    EXPECT_EQ(copy, moved);
    static_assert(sizeof(qelstd::QELBasicString<wchar_t>) == sizeof(std::wstring), "adds no data");
}

TEST(Optional, EmptyAccessThrowsItsOwnException) {
    qelstd::optional<int> o;
    try {
        o.value();
        FAIL();
    } catch (const qelstd::optional_lite::bad_optional_access& e) {
        EXPECT_STREQ("bad optional access", e.what());
        // Checked by the compiler: the binding is valid only while the exception derives publicly
        // from std::logic_error.
        const std::logic_error& asLogic = e;
        (void)asLogic;
    }
    o = 5;
    EXPECT_EQ(5, o.value());
    o.reset();
    EXPECT_FALSE(o.has_value());
}

// Two optionals compare as the standard optional does (empty sorts first);
// comparisons with a value and with nullopt keep working beside them.
TEST(Optional, ComparesLikeTheStandardOptional) {
    const qelstd::optional<int> empty, three = 3, otherThree = 3, four = 4;
    const qelstd::optional<long> longThree = 3L;
    EXPECT_TRUE(three == otherThree);
    EXPECT_TRUE(three == longThree);
    EXPECT_FALSE(empty == three);
    EXPECT_TRUE(empty != three);
    EXPECT_TRUE(empty < three);
    EXPECT_TRUE(three < four);
    EXPECT_TRUE(three <= otherThree);
    EXPECT_TRUE(four > three);
    EXPECT_TRUE(four >= three);
    EXPECT_TRUE(three == 3);
    EXPECT_TRUE(3 == three);
    EXPECT_TRUE(empty == qelstd::optional_lite::nullopt);

    const qelstd::optional<std::string> text = std::string("x"), none;
    EXPECT_TRUE(text == "x");
    EXPECT_TRUE(text != none);
}

TEST(Variant, InactiveAlternativeThrowsItsOwnException) {
    qelstd::variant<QELArray<unsigned char>, int> v = 42;
    EXPECT_EQ(42, qelstd::get<int>(v));
    EXPECT_EQ(42, qelstd::get<1>(v));
    try {
        qelstd::get<QELArray<unsigned char>>(v);
        FAIL();
    } catch (const qelstd::bad_variant_access& e) {
        EXPECT_STREQ("bad_variant_access", e.what());
    }
    // Index 0 names the same inactive array as the access by type above, and both forms must fail
    // alike.
    EXPECT_THROW(qelstd::get<0>(v), qelstd::bad_variant_access);
}
