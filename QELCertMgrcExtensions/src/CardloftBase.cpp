/*
 * Connects a reader to the card core: it looks up the module's C_GetReaderCardPair, fetches the
 * reader's locked pair through it, and turns card-core result codes into the layer's exceptions.
 * The constructor resolves the function once, and GetReaderCardPair calls it under the module's
 * call lock and passes pair and lock on in one holder. CheckCardloftErr is independent of that
 * path: callers hand it the result of a card operation, and it searches a table for the exception
 * to throw.
 */
#include "QELCertMgrcExtensions/CardloftBase.h"

#include <new>
#include <string>

#include "QELCertMgrc/CryptokiUtils.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrc/LibLoader.h"
#include "QELCertMgrc/PKCS11Module.h"

namespace QELCertMgrc::Extensions::Starcos {

namespace {

using WString = qelstd::QELBasicString<wchar_t>;

// Return values of the card-management product's own (vendor-defined, PKCS#11
// v2.40 section 3.6 CKR_VENDOR_DEFINED range).
constexpr CK_RV kVendorCardError = 0x80001000;
constexpr CK_RV kVendorNotAuthorized = 0x80001001;

// How a card-core result becomes a layer exception.
enum class Raise {
    Cancelled,
    OutOfMemory,
    InvalidArgument,
    CardError,
    InvalidCardOperation,
    CardNotRecognized,
    CardOutOfMemory,
    NotAuthorized,
};

// One row of the table. `rv` and `message` count just where Throw passes them on; the kinds whose
// exception takes no return value carry 0 there.
struct Mapping {
    int result;
    Raise raise;
    CK_RV rv;
    const wchar_t* argument;  // InvalidArgument only
    const wchar_t* message;
};

// Card-core result codes with an exception of their own; every other code
// is a LibraryError.
constexpr Mapping kMappings[] = {
    {2, Raise::Cancelled, 0, nullptr, L""},
    {100, Raise::OutOfMemory, 0, nullptr, L""},
    {101, Raise::InvalidArgument, CKR_ARGUMENTS_BAD, L"", L""},
    {102, Raise::CardError, CKR_FUNCTION_FAILED, nullptr, L""},
    {103, Raise::CardError, CKR_FUNCTION_FAILED, nullptr, L""},
    {104, Raise::InvalidArgument, CKR_BUFFER_TOO_SMALL, L"", L""},
    {105, Raise::InvalidArgument, CKR_DATA_LEN_RANGE, L"", L""},
    {106, Raise::CardError, CKR_FUNCTION_FAILED, nullptr, L""},
    {107, Raise::CardError, kVendorCardError, nullptr, L""},
    {108, Raise::InvalidArgument, CKR_ATTRIBUTE_VALUE_INVALID, L"", L""},
    {109, Raise::InvalidArgument, CKR_SIGNATURE_INVALID, L"", L""},
    {113, Raise::InvalidCardOperation, CKR_GENERAL_ERROR, nullptr, L""},
    {114, Raise::CardNotRecognized, 0, nullptr, L""},
    {115, Raise::InvalidCardOperation, CKR_TOKEN_NOT_PRESENT, nullptr, L""},
    {116, Raise::InvalidCardOperation, CKR_SESSION_CLOSED, nullptr, L""},
    {117, Raise::CardError, CKR_DEVICE_ERROR, nullptr, L""},
    {118, Raise::CardError, CKR_FUNCTION_FAILED, nullptr, L""},
    {120, Raise::CardOutOfMemory, 0, nullptr, L""},
    {121, Raise::NotAuthorized, kVendorNotAuthorized, nullptr, L""},
    {122, Raise::NotAuthorized, CKR_USER_PIN_NOT_INITIALIZED, nullptr, L"PIN not initialized"},
    {123, Raise::NotAuthorized, CKR_PIN_LOCKED, nullptr, L"Attempted login with blocked PIN"},
    {124, Raise::NotAuthorized, CKR_PIN_INCORRECT, nullptr, L"Incorrect PIN entered"},
    {127, Raise::CardError, CKR_FUNCTION_CANCELED, nullptr, L""},
    {133, Raise::InvalidArgument, CKR_PIN_INVALID, L"PIN/PUK", L"PIN or PUK not confirming to policy"},
};

// The PIN kind of NotAuthorized for the card core's auth id.
Exceptions::NotAuthorized::PinType PinKindOf(Cardloft::Core::CardAuthId authId) {
    // Reached for NotAuthorized results, where the same code can concern different PINs: result
    // 124 with auth id 2 reports an incorrect SOPIN, with id 3 an incorrect OtherPIN, and with any
    // other id an incorrect UserPIN.
    switch (static_cast<int>(authId)) {
    case 2:
        return Exceptions::NotAuthorized::SOPIN;  // the PUK
    case 3:
        return Exceptions::NotAuthorized::OtherPIN;
    default:
        return Exceptions::NotAuthorized::UserPIN;
    }
}

[[noreturn]] void Throw(const Mapping& mapping, Cardloft::Core::CardAuthId authId) {
    switch (mapping.raise) {
    case Raise::Cancelled:
        throw Exceptions::UserCancelled();
    case Raise::OutOfMemory:
        throw std::bad_alloc();
    case Raise::InvalidArgument:
        throw Exceptions::InvalidArgument(mapping.rv, mapping.argument, mapping.message);
    case Raise::CardError:
        throw Exceptions::CardError(mapping.rv, mapping.message);
    case Raise::InvalidCardOperation:
        throw Exceptions::InvalidCardOperation(mapping.rv, mapping.message);
    case Raise::CardNotRecognized:
        throw Exceptions::CardNotRecognized();
    case Raise::CardOutOfMemory:
        throw Exceptions::CardOutOfMemory(mapping.message);
    case Raise::NotAuthorized:
        throw Exceptions::NotAuthorized(PinKindOf(authId), mapping.rv, mapping.message);
    }
    // Reached if a row holds a value outside Raise. The function is declared noreturn, so it must
    // not run off its end; a new Raise value needs a case above.
    throw Exceptions::InternalError(L"Unknown result mapping", mapping.result);
}

}  // namespace

CardloftBase::CardloftBase(Reader* reader) : Extension<Reader>(reader) {
    PKCS11Module& module = reader->GetModule();
    if (!module.IsCardloft())
        throw Exceptions::InvalidArgument(L"reader", L"Reader is not managed using Cardloft libraries");
    const LibLoader& loader = module.GetLoader();
    // Cleared first, so that the error reported below belongs to this lookup and not to an earlier
    // one.
    loader.ResetLastError();
    void* address = loader.LoadFunctionInternal("C_GetReaderCardPair");
    if (!address)
        throw Exceptions::FuncLoadFailed(loader.GetLastError(), L"", "C_GetReaderCardPair",
                                         loader.GetLastErrorText().c_str());
    // GetReaderCardPair calls this pointer without a null test, which is why a failed lookup has
    // to throw above.
    m_getReaderCardPair = reinterpret_cast<CK_C_GetReaderCardPair>(address);
}

CardloftBase::~CardloftBase() = default;

LockedReaderCardPair CardloftBase::GetReaderCardPair() const {
    // Taken before the call into the module and then moved into the holder, so the module's call
    // lock outlives this method and is released after the pair is unlocked.
    ModuleCallLock calls = GetTarget()->LockCalls();
    Cardloft::Core::ReaderCardPair* pair = nullptr;
    const CK_RV rv = m_getReaderCardPair(GetTarget()->GetSlotID(), &pair);
    // The module takes the lock level only when it answers CKR_OK; from
    // here on the holder gives it back on every path.
    LockedReaderCardPair locked(rv == CKR_OK ? pair : nullptr, std::move(calls));
    const CK_RV unhandled = CryptokiUtils::CheckCryptokiReturnValue(rv, UserType::User);
    if (unhandled == CKR_OK && pair)
        return locked;
    // A null pair must not reach the callers: the holder's arrow operator does not test its
    // pointer, and CardInfo::Reload, for one, uses it at once.
    if (unhandled == CKR_OK)
        throw Exceptions::InternalError(L"C_GetReaderCardPair returned CKR_OK without a pair", 0);
    throw Exceptions::InternalError(
        CryptokiUtils::UnhandledReturnValueMessage(unhandled, "C_GetReaderCardPair").c_str(),
        static_cast<int>(unhandled));
}

// Returns for result 0 and throws for every other value, so code after the call may take success
// for granted; CardInfo::Reload dereferences its card info on that basis. `operation` appears in
// the LibraryError, and `authId` matters for NotAuthorized.
int CardloftBase::CheckCardloftErr(int result, const WString& operation, Cardloft::Core::CardAuthId authId) {
    if (result == 0)
        return 0;
    for (const Mapping& mapping : kMappings)
        if (mapping.result == result)
            Throw(mapping, authId);
    // A code without a row, such as 119, ends here as the text "119". The digits and a minus sign
    // are plain ASCII, so widening them character by character is enough.
    const std::string decimal = std::to_string(result);
    throw Exceptions::LibraryError(L"CardloftCore", operation, WString(decimal.begin(), decimal.end()));
}

}  // namespace QELCertMgrc::Extensions::Starcos
