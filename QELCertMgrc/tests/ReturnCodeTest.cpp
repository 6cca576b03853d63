// Return values to exceptions, the exceptions' texts and copies, and PIN
// conversion.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "QELCertMgrc/CardloftModule.h"
#include "QELCertMgrc/Cryptoki.h"
#include "QELCertMgrc/CryptokiUtils.h"
#include "QELCertMgrc/Exceptions.h"

using namespace QELCertMgrc;
using namespace QELCertMgrc::Exceptions;

namespace {

// The outcomes the mapping tests tell apart. Returned means no exception came; BadAlloc stands
// apart because std::bad_alloc is caught separately from the QELException classes.
enum class Kind {
    Returned,
    BadAlloc,
    InvalidArgument,
    CardError,
    CardOutOfMemory,
    UserCancelled,
    InvalidCardOperation,
    NotAuthorized,
    InternalError,
    CardNotRecognized,
};

// The most derived class of what CheckCryptokiReturnValue throws.
Kind ClassifyThrown(const qelstd::QELException& thrown, unsigned long* carried, NotAuthorized::PinType* pinType) {
    // ReThrow raises the object in its real class, so the handlers below sort it by type. The
    // first handler that fits wins: CardNotRecognized is also a CardError and must be caught
    // before it, or it would be reported as a plain CardError.
    try {
        thrown.ReThrow();
    } catch (const NotAuthorized& e) {
        // Both output pointers may be null, for callers that want only the kind.
        if (carried)
            *carried = e.GetReturnValue();
        if (pinType)
            *pinType = e.GetPinType();
        return Kind::NotAuthorized;
    } catch (const InvalidArgument& e) {
        if (carried)
            *carried = e.GetReturnValue();
        // The mapping knows a return value but no parameter, so the name must be empty. EXPECT is
        // used because the ASSERT macros return without a value and do not compile in a function
        // with a result.
        EXPECT_TRUE(e.GetParameterName().empty());
        return Kind::InvalidArgument;
    } catch (const InvalidCardOperation& e) {
        if (carried)
            *carried = e.GetReturnValue();
        return Kind::InvalidCardOperation;
    } catch (const CardOutOfMemory& e) {
        if (carried)
            *carried = e.GetReturnValue();
        return Kind::CardOutOfMemory;
    } catch (const CardNotRecognized& e) {
        if (carried)
            *carried = e.GetReturnValue();
        return Kind::CardNotRecognized;
    } catch (const CardError& e) {
        if (carried)
            *carried = e.GetReturnValue();
        return Kind::CardError;
    } catch (const UserCancelled&) {
        // This class is not asked for a return value, so the caller's number keeps its initial
        // value.
        return Kind::UserCancelled;
    } catch (const InternalError& e) {
        // The InternalError built by the mapping has error number 0: the Cryptoki value appears
        // only in its message, not as a number.
        EXPECT_EQ(0, e.GetErrorNumber());
        return Kind::InternalError;
    } catch (...) {
        ADD_FAILURE() << "a class outside the table";
    }
    // Reached after the catch-all handler, which has already recorded a failure.
    return Kind::Returned;
}

Kind Classify(unsigned long rv, UserType::Type user, unsigned long* carried = nullptr,
              NotAuthorized::PinType* pinType = nullptr, std::wstring* message = nullptr) {
    try {
        // A value the mapping does not turn into an exception has to come back unchanged, because
        // the call site goes on to decide with it.
        EXPECT_EQ(rv, CryptokiUtils::CheckCryptokiReturnValue(rv, user));
        return Kind::Returned;
    } catch (const std::bad_alloc&) {
        return Kind::BadAlloc;
    } catch (const qelstd::QELException& e) {
        // The text is copied while the exception is still alive. With no exception, or with
        // std::bad_alloc, the caller's string is left alone, so an empty one stays empty.
        if (message)
            *message = e.GetErrorMessage().c_str();
        return ClassifyThrown(e, carried, pinType);
    }
}

}  // namespace

TEST(CheckCryptokiReturnValue, MapsEveryValueOfTheTable) {
    // The names come from the header's own macro names.
#define WIDE(text) L##text
// The # operator takes the argument as it is spelled, before CKR_ names are expanded, so the text
// is "CKR_PIN_LOCKED" and not its number. This works only while rows call ROW directly: a macro in
// between would expand the argument first. WIDE then puts the L prefix on the finished literal.
#define ROW(rv, kind) \
    { rv, WIDE(#rv), kind }
    // The name is the message expected from the exception and plays no part for rows of kind
    // Returned. The last row is written without ROW because its value is an expression, not one
    // macro name.
    const struct {
        unsigned long rv;
        const wchar_t* name;
        Kind kind;
    } cases[] = {
        ROW(CKR_HOST_MEMORY, Kind::BadAlloc),
        ROW(CKR_SLOT_ID_INVALID, Kind::InvalidArgument),
        ROW(CKR_ARGUMENTS_BAD, Kind::InvalidArgument),
        ROW(CKR_ATTRIBUTE_READ_ONLY, Kind::InvalidArgument),
        ROW(CKR_ATTRIBUTE_TYPE_INVALID, Kind::InvalidArgument),
        ROW(CKR_ATTRIBUTE_VALUE_INVALID, Kind::InvalidArgument),
        ROW(CKR_MECHANISM_INVALID, Kind::InvalidArgument),
        ROW(CKR_MECHANISM_PARAM_INVALID, Kind::InvalidArgument),
        ROW(CKR_OBJECT_HANDLE_INVALID, Kind::InvalidArgument),
        ROW(CKR_PIN_INVALID, Kind::InvalidArgument),
        ROW(CKR_PIN_LEN_RANGE, Kind::InvalidArgument),
        ROW(CKR_SESSION_HANDLE_INVALID, Kind::InvalidArgument),
        ROW(CKR_TEMPLATE_INCOMPLETE, Kind::InvalidArgument),
        ROW(CKR_TEMPLATE_INCONSISTENT, Kind::InvalidArgument),
        ROW(CKR_USER_TYPE_INVALID, Kind::InvalidArgument),
        ROW(CKR_DOMAIN_PARAMS_INVALID, Kind::InvalidArgument),
        ROW(CKR_GENERAL_ERROR, Kind::CardError),
        ROW(CKR_FUNCTION_FAILED, Kind::CardError),
        ROW(CKR_DEVICE_ERROR, Kind::CardError),
        ROW(CKR_DEVICE_REMOVED, Kind::CardError),
        ROW(CKR_TOKEN_NOT_PRESENT, Kind::CardError),
        ROW(CKR_DEVICE_MEMORY, Kind::CardOutOfMemory),
        ROW(CKR_FUNCTION_CANCELED, Kind::UserCancelled),
        ROW(CKR_OPERATION_NOT_INITIALIZED, Kind::InvalidCardOperation),
        ROW(CKR_SESSION_CLOSED, Kind::InvalidCardOperation),
        ROW(CKR_SESSION_COUNT, Kind::InvalidCardOperation),
        ROW(CKR_SESSION_READ_ONLY_EXISTS, Kind::InvalidCardOperation),
        ROW(CKR_TOKEN_WRITE_PROTECTED, Kind::InvalidCardOperation),
        ROW(CKR_USER_ALREADY_LOGGED_IN, Kind::InvalidCardOperation),
        ROW(CKR_USER_NOT_LOGGED_IN, Kind::InvalidCardOperation),
        ROW(CKR_USER_PIN_NOT_INITIALIZED, Kind::InvalidCardOperation),
        ROW(CKR_USER_ANOTHER_ALREADY_LOGGED_IN, Kind::InvalidCardOperation),
        ROW(CKR_USER_TOO_MANY_TYPES, Kind::InvalidCardOperation),
        ROW(CKR_CRYPTOKI_NOT_INITIALIZED, Kind::InvalidCardOperation),
        ROW(CKR_PIN_INCORRECT, Kind::NotAuthorized),
        ROW(CKR_PIN_LOCKED, Kind::NotAuthorized),
        ROW(CKR_SESSION_PARALLEL_NOT_SUPPORTED, Kind::InternalError),
        ROW(CKR_SESSION_READ_WRITE_SO_EXISTS, Kind::InternalError),
        ROW(CKR_TOKEN_NOT_RECOGNIZED, Kind::CardNotRecognized),
        // Not in the table: the call site decides.
        ROW(CKR_OK, Kind::Returned),
        ROW(CKR_CANCEL, Kind::Returned),
        ROW(CKR_DATA_INVALID, Kind::Returned),
        ROW(CKR_DATA_LEN_RANGE, Kind::Returned),
        ROW(CKR_BUFFER_TOO_SMALL, Kind::Returned),
        ROW(CKR_CRYPTOKI_ALREADY_INITIALIZED, Kind::Returned),
        ROW(CKR_NO_EVENT, Kind::Returned),
        ROW(CKR_SIGNATURE_INVALID, Kind::Returned),
        {CKR_VENDOR_DEFINED | 1, L"", Kind::Returned},
    };
#undef ROW
#undef WIDE
    // Each value is tried with each user type, since the class of the exception must not depend on
    // the user; only the PIN type inside NotAuthorized does.
    for (const auto& c : cases)
        for (UserType::Type user : {UserType::SO, UserType::User, UserType::ContextSpecific}) {
            // Both outputs are new for every call, so a value or text left from the row before
            // cannot make a check pass.
            unsigned long carried = 0;
            std::wstring message;
            EXPECT_EQ(c.kind, Classify(c.rv, user, &carried, nullptr, &message))
                << std::hex << c.rv << " user " << user;
            // The value is named in the text, except where the class alone
            // names it.
            const bool named = c.kind != Kind::Returned && c.kind != Kind::BadAlloc && c.kind != Kind::UserCancelled &&
                               c.kind != Kind::CardNotRecognized;
            // CKR_PIN_LOCKED has to carry the message "CKR_PIN_LOCKED", while CKR_CANCEL returns
            // normally and CKR_TOKEN_NOT_RECOGNIZED throws without a message; both of these leave
            // the text empty.
            EXPECT_EQ(named ? std::wstring(c.name) : std::wstring(), message) << std::hex << c.rv;
            // Not the same set as named: InternalError names the value in its text but has no
            // return value to read, and CardNotRecognized holds the value without naming it.
            bool carriesValue = c.kind != Kind::Returned && c.kind != Kind::BadAlloc && c.kind != Kind::UserCancelled &&
                                c.kind != Kind::InternalError;
            // For the other kinds nothing is written to carried, which stays 0, so a comparison
            // with the row's value would fail.
            if (carriesValue) {
                EXPECT_EQ(c.rv, carried) << std::hex << c.rv;
            }
        }
}

TEST(CheckCryptokiReturnValue, WrongPinNamesThePinOfTheUserType) {
    // A wrong PIN and a locked PIN both end in NotAuthorized; only the return value it carries
    // tells them apart.
    for (unsigned long rv : {CKR_PIN_INCORRECT, CKR_PIN_LOCKED}) {
        const struct {
            UserType::Type user;
            NotAuthorized::PinType pin;
        } cases[] = {{UserType::SO, NotAuthorized::SOPIN},
                     {UserType::User, NotAuthorized::UserPIN},
                     {UserType::ContextSpecific, NotAuthorized::UserPIN}};
        // A context-specific login uses the user's PIN again, so it must report UserPIN just as a
        // normal user login does.
        for (const auto& c : cases) {
            // Starts with a type that no row expects, so a PIN type that was never written fails
            // the comparison.
            NotAuthorized::PinType pin = NotAuthorized::OtherPIN;
            unsigned long carried = 0;
            ASSERT_EQ(Kind::NotAuthorized, Classify(rv, c.user, &carried, &pin));
            EXPECT_EQ(c.pin, pin);
            EXPECT_EQ(rv, carried);
        }
    }
}

TEST(CheckCryptokiReturnValue, UnrecognisedCardReachesACardErrorHandler) {
    // The handler names the base class on purpose: code that handles CardError must also receive
    // the unrecognised card, with its return value readable through the base.
    try {
        CryptokiUtils::CheckCryptokiReturnValue(CKR_TOKEN_NOT_RECOGNIZED, UserType::User);
        FAIL() << "no exception";
    } catch (const CardError& e) {
        EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, e.GetReturnValue());
        // The description is that of the derived class although the object is seen as a CardError;
        // a plain CardError's description starts with "Cryptoki error: ".
        EXPECT_EQ(L"Card not recognized", e.GetErrorDescription());
        EXPECT_TRUE(e.GetErrorMessage().empty());
        EXPECT_EQ(0, e.GetErrorNumber());
    }
}

TEST(LayerExceptions, DescriptionsAndTexts) {
    const struct {
        // Each row makes its exception through a function returning a base pointer, so one array
        // can hold classes that differ in type and constructor arguments.
        std::function<std::unique_ptr<qelstd::QELException>()> make;
        // The full text: class name, error number, message, description. A null and an empty
        // message both print as <no message>. The number is decimal, so 0x150 in the InternalError
        // row appears as 336. A Cryptoki return value is not the error number: the CardError rows
        // print 0 and show the value only as words, with "Unknown error code" for 0x4242.
        const wchar_t* text;  // ToString
    } cases[] = {
        {[] { return std::make_unique<CardError>(CKR_DEVICE_REMOVED, nullptr); },
         L"QELCertMgrc::Exceptions::CardError (ErrorNumber: 0, ErrorMessage: <no message>, ErrorDescription: "
         L"Cryptoki error: Card removed)"},
        {[] { return std::make_unique<CardError>(CKR_GENERAL_ERROR, L"m"); },
         L"QELCertMgrc::Exceptions::CardError (ErrorNumber: 0, ErrorMessage: m, ErrorDescription: Cryptoki error: "
         L"General error)"},
        {[] { return std::make_unique<CardError>(CKR_TOKEN_NOT_PRESENT, L""); },
         L"QELCertMgrc::Exceptions::CardError (ErrorNumber: 0, ErrorMessage: <no message>, ErrorDescription: "
         L"Cryptoki error: No card in reader)"},
        {[] { return std::make_unique<CardError>(0x4242, L""); },
         L"QELCertMgrc::Exceptions::CardError (ErrorNumber: 0, ErrorMessage: <no message>, ErrorDescription: "
         L"Cryptoki error: Unknown error code)"},
        {[] { return std::make_unique<InvalidArgument>(CKR_SESSION_HANDLE_INVALID, L"", L""); },
         L"QELCertMgrc::Exceptions::InvalidArgument (ErrorNumber: 0, ErrorMessage: <no message>, ErrorDescription: "
         L"INvalid argument to parameter )"},
        {[] { return std::make_unique<InvalidArgument>(L"filename", nullptr); },
         L"QELCertMgrc::Exceptions::InvalidArgument (ErrorNumber: 0, ErrorMessage: <no message>, ErrorDescription: "
         L"INvalid argument to parameter filename)"},
        {[] { return std::make_unique<InvalidCardOperation>(CKR_USER_NOT_LOGGED_IN, L""); },
         L"QELCertMgrc::Exceptions::InvalidCardOperation (ErrorNumber: 0, ErrorMessage: <no message>, "
         L"ErrorDescription: Operation invalid for current state of object)"},
        {[] { return std::make_unique<CardOutOfMemory>(L"full"); },
         L"QELCertMgrc::Exceptions::CardOutOfMemory (ErrorNumber: 0, ErrorMessage: full, ErrorDescription: Card out "
         L"of memory)"},
        {[] { return std::make_unique<NotAuthorized>(NotAuthorized::SOPIN, CKR_PIN_INCORRECT, nullptr); },
         L"QELCertMgrc::Exceptions::NotAuthorized (ErrorNumber: 0, ErrorMessage: <no message>, ErrorDescription: "
         L"Operation not authorized)"},
        {[] { return std::make_unique<UserCancelled>(); },
         L"QELCertMgrc::Exceptions::UserCancelled (ErrorNumber: 0, ErrorMessage: <no message>, ErrorDescription: "
         L"User cancelled action)"},
        {[] { return std::make_unique<InvalidOperation>(L"PinDialog not set"); },
         L"QELCertMgrc::Exceptions::InvalidOperation (ErrorNumber: 0, ErrorMessage: PinDialog not set, "
         L"ErrorDescription: Operation invalid for current state of object)"},
        {[] { return std::make_unique<ContainerNotFound>(L"Couldn't find container record for certificate record"); },
         L"QELCertMgrc::Exceptions::ContainerNotFound (ErrorNumber: 0, ErrorMessage: Couldn't find container record "
         L"for certificate record, ErrorDescription: Container not found)"},
        {[] { return std::make_unique<InternalError>(L"Unhandled return value of C_Login", 0x150); },
         L"QELCertMgrc::Exceptions::InternalError (ErrorNumber: 336, ErrorMessage: Unhandled return value of "
         L"C_Login, ErrorDescription: Internal error)"},
        {[] { return std::make_unique<NotImplemented>(L"Session::Digest() mechanism type", L""); },
         L"QELCertMgrc::Exceptions::NotImplemented (ErrorNumber: 0, ErrorMessage: <no message>, ErrorDescription: "
         L"Operation not implemented: Session::Digest() mechanism type)"},
        {[] { return std::make_unique<FuncLoadFailed>(0, nullptr, "C_GetFunctionList"); },
         L"QELCertMgrc::Exceptions::FuncLoadFailed (ErrorNumber: 0, ErrorMessage: <no message>, ErrorDescription: "
         L"Could not load functionC_GetFunctionList)"},
        {[] { return std::make_unique<FileOpenFailed>(L"/no/such.so", "cannot open"); },
         L"QELCertMgrc::Exceptions::FileOpenFailed (ErrorNumber: 0, ErrorMessage: <no message>, ErrorDescription: "
         L"Failed to open file /no/such.so)"},
        {[] {
             // The description has two lines, and the newline between them is part of the text
             // compared.
             return std::make_unique<LibraryError>(L"openssl", L"BN_bn2bin",
                                                   L"Returned value is not the same as RSA_size");
         },
         L"QELCertMgrc::Exceptions::LibraryError (ErrorNumber: 0, ErrorMessage: <no message>, ErrorDescription: "
         L"Error in library openssl, function BN_bn2bin\nError info: Returned value is not the same as RSA_size)"},
        {[] {
             // This exception builds both its message and its description from the function name,
             // so the name appears twice, and its error number is 100 without being passed in.
             return std::make_unique<Extensions::Starcos::CardloftModule::VersionMismatchException>(
                 L"m_fnSetCorePINPadDialog");
         },
         L"QELCertMgrc::Extensions::Starcos::CardloftModule::VersionMismatchException (ErrorNumber: 100, "
         L"ErrorMessage: missing function m_fnSetCorePINPadDialog, ErrorDescription: missing function "
         L"m_fnSetCorePINPadDialog)"},
    };
    // Three objects are compared for each row: the original, its clone, and what the clone throws.
    // All of them must give the same class name and the same full text.
    for (const auto& c : cases) {
        auto e = c.make();
        EXPECT_EQ(c.text, e->ToString());
        // A clone through the base and its rethrow keep class and texts.
        std::unique_ptr<qelstd::QELException> clone(e->Clone());
        // Cloning goes through the base pointer, so a class without its own Clone would come back
        // under another name or with another text. The clone belongs to the caller, here to the
        // unique_ptr.
        EXPECT_EQ(e->GetClassName(), clone->GetClassName());
        EXPECT_EQ(c.text, clone->ToString());
        try {
            // The handler takes a reference to the base. Catching by value would cut the object
            // down to the base class and lose what is being checked.
            clone->ReThrow();
        } catch (const qelstd::QELException& thrown) {
            EXPECT_EQ(e->GetClassName(), thrown.GetClassName());
            EXPECT_EQ(c.text, thrown.ToString());
        }
    }
}

TEST(LayerExceptions, RethrownCloneKeepsItsFields) {
    std::unique_ptr<qelstd::QELException> parked(
        NotAuthorized(NotAuthorized::SOPIN, CKR_PIN_LOCKED, L"blocked").Clone());
    // The exception that was cloned was a temporary and is gone by now, so whatever the handler
    // reads must be held by the clone itself. This is how an exception can be kept and raised
    // again later.
    try {
        parked->ReThrow();
        FAIL() << "no exception";
    } catch (const NotAuthorized& e) {
        // ToString shows neither the PIN type nor the return value, so the table test above cannot
        // notice their loss; they are read one by one here.
        EXPECT_EQ(NotAuthorized::SOPIN, e.GetPinType());
        EXPECT_EQ(CKR_PIN_LOCKED, e.GetReturnValue());
        EXPECT_EQ(L"blocked", e.GetErrorMessage());
    }
    // The loader's message is a fourth argument that the table test leaves out, so this is where
    // it is followed through clone and rethrow, together with a nonzero error number.
    std::unique_ptr<qelstd::QELException> load(FuncLoadFailed(3, L"x", "C_X", "dlerror text").Clone());
    try {
        load->ReThrow();
        FAIL() << "no exception";
    } catch (const FuncLoadFailed& e) {
        EXPECT_EQ(3, e.GetErrorNumber());
        EXPECT_EQ("C_X", e.GetFunctionName());
        EXPECT_EQ("dlerror text", e.GetLoaderMessage());
    }
}

TEST(LayerExceptions, LibraryErrorKeepsItsThreeFieldsThroughCloneAndRethrow) {
    std::unique_ptr<qelstd::QELException> parked(
        LibraryError(L"CardloftCore", L"ReaderCardPair::Open", L"115").Clone());
    // Caught as LibraryError itself, since the getters for library, function and information are
    // needed and the base reference would not offer them.
    try {
        parked->ReThrow();
        FAIL() << "no exception";
    } catch (const LibraryError& e) {
        EXPECT_EQ(L"CardloftCore", e.GetLibrary());
        EXPECT_EQ(L"ReaderCardPair::Open", e.GetFunction());
        // The 115 was passed as text and stays text: it is kept as the information and does not
        // become the error number, which remains 0.
        EXPECT_EQ(L"115", e.GetInformation());
        EXPECT_EQ(0, e.GetErrorNumber());
        // Two lines, the second one the information.
        EXPECT_EQ(L"Error in library CardloftCore, function ReaderCardPair::Open\nError info: 115",
                  e.GetErrorDescription());
    }
}

TEST(GetCryptokiPIN, Utf8BytesWithoutTerminator) {
    // The wide PIN as typed, and the bytes it must become. The second one has 9 characters, four
    // of them two bytes long in UTF-8, which makes 5 + 4 * 2 = 13 bytes; the last one is a single
    // character of four bytes.
    const struct {
        const wchar_t* pin;
        std::string bytes;
    } cases[] = {
        {L"1234", "1234"},
        // Non-ASCII letters take more bytes than characters.
        {L"\u017Dlu\u0165ou\u010Dk\u00FD", "\xC5\xBDlu\xC5\xA5ou\xC4\x8Dk\xC3\xBD"},
        {L"\U0001F511", "\xF0\x9F\x94\x91"},
    };
    for (const auto& c : cases) {
        // Filled in by the call with the number of bytes, not characters. The returned buffer has
        // no terminator, so this length is the only way to know where the PIN ends.
        unsigned long length = 0;
        CryptokiPin pin = CryptokiUtils::GetCryptokiPIN(c.pin, length);
        // The test must stop on a null pointer, because the next line reads from it.
        ASSERT_NE(nullptr, pin.get());
        // The string is built from pointer and length; building it from the pointer alone would
        // read on past the end of the PIN.
        EXPECT_EQ(c.bytes, std::string(reinterpret_cast<const char*>(pin.get()), length));
    }
}

TEST(GetCryptokiPIN, EmptyPinIsNullAndLeavesTheLength) {
    // Any nonzero start value will do: it shows that the call does not set the length to 0 for an
    // empty PIN.
    unsigned long length = 77;
    CryptokiPin pin = CryptokiUtils::GetCryptokiPIN(L"", length);
    // An empty PIN is recognised by the null pointer, not by the length. A caller that passes the
    // length on must give it a value before the call, since it comes back here as the 77 it was.
    EXPECT_EQ(nullptr, pin.get());
    EXPECT_EQ(77u, length);
}
