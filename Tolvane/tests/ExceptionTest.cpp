// TolvaneException: its text forms and description table, copies and
// clones, and the three ways to throw it, the throw stream among them.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "QELLogging/Log.h"
#include "Caught.h"
#include "Tolvane/TolvaneException.h"
#include "tolvane_testing/common/LibraryLog.h"

using tolvane_testing::LibraryLog;
using tolvane_tests::Caught;
using TolvaneLib::TolvaneException;
using TolvanePrivat::Log;
using Lines = std::vector<std::wstring>;

namespace {

// Exceptions are built, copied and thrown in each supported way, and the fields that arrive are
// compared with the expected ones. Most throwing tests open a LibraryLog first and then read its
// records, because the ways to throw differ in what they log as well as in what they throw. A
// stream throws only when its statement ends, so the later tests look at what happens when another
// exception is under way at that moment.
constexpr int kError = 2;

// Compares the four stored values. The checks are EXPECTs, so one call reports every field that
// differs.
void ExpectSame(const TolvaneException& expected, const TolvaneException& actual) {
    EXPECT_EQ(expected.GetErrorNumber(), actual.GetErrorNumber());
    EXPECT_EQ(expected.GetErrorMessage(), actual.GetErrorMessage());
    EXPECT_EQ(expected.GetErrorDescription(), actual.GetErrorDescription());
    EXPECT_EQ(expected.GetSystemError(), actual.GetSystemError());
}

// A value whose conversion to text fails.
struct Exploding {};
// Throws before it writes anything, so a stream that receives this value keeps exactly the text
// put in before it. Argument-dependent lookup finds the operator through the type of its operand.
std::wostream& operator<<(std::wostream&, const Exploding&) {
    throw std::runtime_error("conversion failed");
}

}  // namespace

TEST(TolvaneExceptionText, DescriptionsAndToString) {
    const std::wstring head = L"TolvaneLib::TolvaneException (ErrorNumber: ";
    struct Case {
        int number;
        const wchar_t* message;
        // Picks the constructor. A null description cannot serve as the sign for that, because the
        // 224 row passes null to the description constructor and expects an empty text.
        bool ownDescription;
        const wchar_t* description;  // for the description constructor
        const wchar_t* expectedDescription;
        const wchar_t* expectedText;  // after the head
    };
    // Numbers such as 100, 229, 0 and -7 fall back to "Unspecified error", while 102 has a text of
    // its own. A null message must read as an empty one, also in the text form.
    const Case cases[] = {
        {100, L"PKCS10: general error", false, nullptr, L"Unspecified error",
         L"100, ErrorMessage: 'PKCS10: general error', ErrorDescription: 'Unspecified error')"},
        {101, L"BN_bn2bin failed!", false, nullptr, L"An internal error.",
         L"101, ErrorMessage: 'BN_bn2bin failed!', ErrorDescription: 'An internal error.')"},
        {102, L"", false, nullptr, L"Invalid parameter value.",
         L"102, ErrorMessage: '', ErrorDescription: 'Invalid parameter value.')"},
        {103, nullptr, false, nullptr, L"Out of bounds.",
         L"103, ErrorMessage: '', ErrorDescription: 'Out of bounds.')"},
        {104, L"x", false, nullptr, L"Out of memory.", L"104, ErrorMessage: 'x', ErrorDescription: 'Out of memory.')"},
        {105, L"", false, nullptr, L"Base64 encoding error.",
         L"105, ErrorMessage: '', ErrorDescription: 'Base64 encoding error.')"},
        {106, L"", false, nullptr, L"Base64 decoding error.",
         L"106, ErrorMessage: '', ErrorDescription: 'Base64 decoding error.')"},
        {224, L"User canceled sign operation.", false, nullptr, L"User cancel operation from GUI!",
         L"224, ErrorMessage: 'User canceled sign operation.', ErrorDescription: 'User cancel operation from GUI!')"},
        {229, L"Card out of memory", false, nullptr, L"Unspecified error",
         L"229, ErrorMessage: 'Card out of memory', ErrorDescription: 'Unspecified error')"},
        {-7, L"negative", false, nullptr, L"Unspecified error",
         L"-7, ErrorMessage: 'negative', ErrorDescription: 'Unspecified error')"},
        {0, nullptr, false, nullptr, L"Unspecified error",
         L"0, ErrorMessage: '', ErrorDescription: 'Unspecified error')"},
        // The description constructor: its text whatever the number; system error 0.
        {102, L"m", true, L"own text", L"own text", L"102, ErrorMessage: 'm', ErrorDescription: 'own text')"},
        {224, nullptr, true, nullptr, L"", L"224, ErrorMessage: '', ErrorDescription: '')"},
        {-1, L"\u017dlu\u0165", true, L"\u010cesky", L"\u010cesky",
         L"-1, ErrorMessage: '\u017dlu\u0165', ErrorDescription: '\u010cesky')"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expectedText);
        // The type of the third argument selects the overload: a wide string is the description,
        // an integer the system error. The 33 must come back unchanged in the second case, whereas
        // the first reports 0.
        const TolvaneException e = c.ownDescription ? TolvaneException(c.number, c.message, c.description)
                                                    : TolvaneException(c.number, c.message, 33);
        EXPECT_EQ(c.number, e.GetErrorNumber());
        EXPECT_EQ(c.message ? c.message : L"", e.GetErrorMessage());
        EXPECT_EQ(c.expectedDescription, e.GetErrorDescription());
        EXPECT_EQ(c.ownDescription ? 0 : 33, e.GetSystemError());
        EXPECT_EQ(L"", e.GetSystemErrorStr());
        // Through the base, as the JSON layer reads it.
        const qelstd::QELException& base = e;
        EXPECT_EQ(head + c.expectedText, base.ToString());
        EXPECT_EQ("TolvaneLib::TolvaneException", base.GetClassName());
    }
}

TEST(TolvaneExceptionCopies, CloneReThrowCopyAndAssignment) {
    // The two originals cover both constructors. The text "chosen" differs from the table's text
    // for 224, so a copy that looked the description up again by number would be noticed.
    const TolvaneException original(224, L"SmartCardReader selection canceled.", L"chosen");
    const TolvaneException withSystem(229, L"full", 49);
    for (const TolvaneException* e : {&original, &withSystem}) {
        // The clone belongs to the caller and is held here through the base class, so deleting it
        // and throwing it again both work without naming the derived type.
        std::unique_ptr<qelstd::QELException> clone(e->Clone());
        ASSERT_NE(nullptr, dynamic_cast<TolvaneException*>(clone.get()));
        // ReThrow is called through the base pointer, yet the full exception with all its fields
        // has to arrive, not a slice of it.
        ExpectSame(*e, Caught([&] { clone->ReThrow(); }));

        TolvaneException copy(*e);
        ExpectSame(*e, copy);
        // Starts with other values in its fields, so a field that the assignment forgot would keep
        // its old value and fail the comparison.
        TolvaneException assigned(1, L"other", 2);
        assigned = *e;
        ExpectSame(*e, assigned);
        TolvaneException copied(1, L"other", 2);
        copied.Copy(*e);
        ExpectSame(*e, copied);
    }
    TolvaneException self(withSystem);
    // The reference makes the next line assign the object to itself; its values must survive that.
    TolvaneException& alias = self;
    self = alias;
    ExpectSame(withSystem, self);
}

TEST(TolvaneExceptionThrow, ThrowWithMessage) {
    LibraryLog log;
    const TolvaneException e = Caught([] { TolvaneException::Throw(102, L"in = NULL", 5); });
    ExpectSame(TolvaneException(102, L"in = NULL", 5), e);
    EXPECT_TRUE(log.Records().empty());  // Throw does not log
}

TEST(TolvaneExceptionThrow, ThrowAndLogWritesToStringOnce) {
    LibraryLog log;
    const TolvaneException e = Caught([] { TolvaneException::ThrowAndLog(224, L"User canceled sign operation.", 0); });
    ExpectSame(TolvaneException(224, L"User canceled sign operation.", 0), e);
    // The logged line holds the whole text form after the prefix, not just the message. The record
    // count below also rules out a second entry at another level.
    EXPECT_EQ(Lines{L"ERR: " + e.ToString()}, log.Lines(kError));
    EXPECT_EQ(1u, log.Records().size());
}

TEST(TolvaneExceptionThrow, StreamWithoutTextThrowsEmptyMessageAndLogsNothing) {
    LibraryLog log;
    // Without a message argument, Throw returns a stream and the exception leaves when that
    // temporary is destroyed at the end of the statement. With nothing streamed the message is
    // empty.
    const TolvaneException e = Caught([] { TolvaneException::Throw(106, 0); });
    EXPECT_EQ(106, e.GetErrorNumber());
    EXPECT_EQ(L"", e.GetErrorMessage());
    EXPECT_EQ(L"Base64 decoding error.", e.GetErrorDescription());
    EXPECT_EQ(0, e.GetSystemError());
    EXPECT_TRUE(log.Records().empty());
}

TEST(TolvaneExceptionThrow, StreamedTextBecomesTheMessage) {
    LibraryLog log;
    const std::string narrow = "reader ";
    const TolvaneException e = Caught([&] {
        // Narrow and wide strings, numbers and single characters are joined into one wide message
        // in the order they are written, and the 17 stays apart as the system error.
        TolvaneException::Throw(207, 17) << narrow << L"\u010d" << "t"
                                         << " slot " << 3 << ' ' << -2;
    });
    ExpectSame(TolvaneException(207, L"reader \u010dt slot 3 -2", 17), e);
    EXPECT_TRUE(log.Records().empty());  // a stream without logger writes nothing
}

TEST(TolvaneExceptionThrow, ErrorStreamLogsOneLineAndThrowsTheSameText) {
    LibraryLog log;
    const TolvaneException e = Caught([] {
        TolvaneException::ThrowStream(Log::Error(), 101, 4) << "Failed to load PKCS#11 provider " << L"/lib/x.so";
    });
    // The prefix of the error stream becomes part of the exception's message as well, so the
    // logged line and the thrown text are identical.
    const std::wstring text = L"ERR: Failed to load PKCS#11 provider /lib/x.so";
    ExpectSame(TolvaneException(101, text.c_str(), 4), e);
    EXPECT_EQ(Lines{text}, log.Lines(kError));
    EXPECT_EQ(1u, log.Records().size());
}

TEST(TolvaneExceptionThrow, ErrorStreamBelowTheErrorLevelOnlyThrows) {
    LibraryLog log(1);  // fatal only: the error stream has no logger, so no prefix either
    const TolvaneException e = Caught([] { TolvaneException::ThrowStream(Log::Error(), 101, 0) << "no key"; });
    EXPECT_EQ(L"no key", e.GetErrorMessage());
    EXPECT_TRUE(log.Records().empty());
}

TEST(TolvaneExceptionThrow, AConversionThatThrowsInsideTheStreamReachesTheCaller) {
    LibraryLog log;
    // The stream is destroyed while the conversion's exception leaves the
    // statement: it must not throw a second exception (that would end the
    // process), and keeps its text as one error line.
    EXPECT_THROW(TolvaneException::Throw(102, 0) << "before " << Exploding{} << "after", std::runtime_error);
    // Such a stream normally logs nothing, but here its text would be lost with the exception it
    // cannot throw. "after" is missing because the conversion fails before that operand is
    // written.
    EXPECT_EQ(Lines{L"ERR: before "}, log.Lines(kError));
    // Cleared so that the count of one record below covers the second statement alone.
    log.Clear();
    EXPECT_THROW(TolvaneException::ThrowStream(Log::Error(), 102, 0) << "with logger " << Exploding{},
                 std::runtime_error);
    EXPECT_EQ(Lines{L"ERR: with logger "}, log.Lines(kError));
    EXPECT_EQ(1u, log.Records().size());
}

namespace {

// Throws through a stream while the destructor runs because another
// exception unwinds the stack: the stream's own exception is thrown and
// caught inside, as in any cleanup code that catches what it throws.
struct CleanupThatThrowsAndCatches {
    // A reference, because the object is already destroyed when the test reads the result.
    bool& caught;
    ~CleanupThatThrowsAndCatches() {
        try {
            // Another exception is in flight here, so a stream that kept silent whenever one is
            // active would not throw and the flag would stay false. The catch must stay in the
            // destructor: an exception leaving it during unwinding ends the process.
            TolvaneException::Throw(101, 0) << "in cleanup";
        } catch (const TolvaneException& e) {
            caught = e.GetErrorMessage() == L"in cleanup";
        }
    }
};

}  // namespace

TEST(TolvaneExceptionThrow, StreamsMadeDuringUnwindingOrInAHandlerStillThrow) {
    bool caught = false;
    try {
        // Has to be constructed before the throw, since only then does its destructor run while
        // the stack unwinds.
        CleanupThatThrowsAndCatches cleanup{caught};
        throw std::runtime_error("unwinding");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(caught);

    try {
        throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
        // In a handler the outer exception is already caught but not yet finished; the stream must
        // throw here too, with its message intact.
        EXPECT_EQ(L"in handler", Caught([] { TolvaneException::Throw(101, 0) << "in handler"; }).GetErrorMessage());
    }
}
