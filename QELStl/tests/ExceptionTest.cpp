/*
 * Checks how exceptions describe themselves and how they survive being copied, cloned and thrown
 * again through their base class. Two local subclasses supply descriptions that the library's own
 * exception does not give: an empty one and one with a NUL inside.
 */
#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <string>

#include "qelstd/QELException.h"

using qelstd::QELException;
using qelstd::StdLibException;

namespace {

// A subclass with an empty description, as a component might have.
class SilentException : public QELException {
public:
    SilentException(int n, const wchar_t* m) : QELException(n, m) {}
    qelstd::QELBasicString<wchar_t> GetErrorDescription() const override { return L""; }
    // The caller owns the copy. A subclass that overrides neither this nor ReThrow is cloned and
    // thrown as a SilentException.
    QELException* Clone() const override { return new SilentException(*this); }
    void ReThrow() const override { throw SilentException(*this); }
};

}  // namespace

// The description follows the number: 100 and 101 have texts, 7 and -1 fall back to "Unknown
// error." A null and an empty message print the same placeholder.
TEST(QELException, ToStringTable) {
    struct Case {
        int number;
        const wchar_t* message;
        const wchar_t* expected;
    } cases[] = {
        {100, nullptr,
         L"qelstd::StdLibException (ErrorNumber: 100, ErrorMessage: <no message>, ErrorDescription: Out of bounds.)"},
        {7, L"x", L"qelstd::StdLibException (ErrorNumber: 7, ErrorMessage: x, ErrorDescription: Unknown error.)"},
        {101, L"",
         L"qelstd::StdLibException (ErrorNumber: 101, ErrorMessage: <no message>, ErrorDescription: Out of memory.)"},
        {-1, L"neg", L"qelstd::StdLibException (ErrorNumber: -1, ErrorMessage: neg, ErrorDescription: Unknown error.)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, StdLibException(c.number, c.message).ToString());

    SilentException s(3, nullptr);
    EXPECT_EQ(
        L"(anonymous namespace)::SilentException (ErrorNumber: 3, ErrorMessage: <no message>, ErrorDescription: <no "
        L"description>)",
        s.ToString());
}

TEST(QELException, EmbeddedNulEndsTheText) {
    // The message comes in as a C string, so a NUL reaches the text through
    // a subclass's description; the text stops at it.
    class NulDescription : public SilentException {
    public:
        NulDescription() : SilentException(2, L"m") {}
        qelstd::QELBasicString<wchar_t> GetErrorDescription() const override {
            // The NUL is appended as a character because a single literal would be cut at it when
            // converted to a string.
            return qelstd::QELBasicString<wchar_t>(std::wstring(L"d1") + L'\0' + L"d2)");
        }
    } nul;
    std::wstring text = nul.ToString();
    EXPECT_EQ(std::wstring::npos, text.find(L"d2"));
    // The expected tail is 20 characters long: 16 for the word, 2 for the colon and space, 2 for
    // "d1". The closing parenthesis is lost as well.
    EXPECT_EQ(L"ErrorDescription: d1", text.substr(text.size() - 20));
}

TEST(QELException, CloneKeepsTheDynamicClass) {
    StdLibException original(42, L"kept");
    const QELException& base = original;
    std::unique_ptr<QELException> clone(base.Clone());
    EXPECT_EQ("qelstd::StdLibException", clone->GetClassName());
    EXPECT_EQ(42, clone->GetErrorNumber());
    EXPECT_EQ(L"kept", clone->GetErrorMessage());
    EXPECT_NE(nullptr, dynamic_cast<StdLibException*>(clone.get()));
}

TEST(QELException, ReThrowThroughTheBaseKeepsTheClass) {
    // The temporary is destroyed at the end of this statement; the clone lives on in `parked`.
    std::unique_ptr<QELException> parked(StdLibException(100, nullptr).Clone());
    bool caughtAsStdLib = false;
    try {
        try {
            // Were the class derived from std::exception, the inner handler would take it first
            // and fail the test.
            parked->ReThrow();
        } catch (const std::exception&) {
            FAIL() << "a QELException is not a std::exception";
        }
    } catch (const StdLibException& e) {
        caughtAsStdLib = true;
        EXPECT_EQ(100, e.GetErrorNumber());
    }
    // Without the flag, a ReThrow that simply returned would go unnoticed.
    EXPECT_TRUE(caughtAsStdLib);
}

TEST(QELException, CopyAndAssignment) {
    StdLibException a(1, L"one"), b(2, L"two");
    b = a;
    EXPECT_EQ(1, b.GetErrorNumber());
    EXPECT_EQ(L"one", b.GetErrorMessage());
    StdLibException c(a);
    EXPECT_EQ(L"one", c.GetErrorMessage());
}
