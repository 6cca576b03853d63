/*
 * Turns card core error numbers into fixed English texts, and lets an exception be copied, cloned
 * or thrown again as its own concrete type. Number and message go to the base class at
 * construction, and the description is worked out from the number on request.
 */
#include "QELCardloftCore/CardloftCoreException.h"

namespace Cardloft::Core {

// A null message becomes an empty string, so the base constructor is not handed a null pointer
// from here.
CardloftCoreException::CardloftCoreException(int number, const wchar_t* message)
    : QELException(number, message ? message : L"") {}

CardloftCoreException::CardloftCoreException(const CardloftCoreException& other) = default;

CardloftCoreException& CardloftCoreException::operator=(const CardloftCoreException& other) {
    Copy(other);
    return *this;
}

CardloftCoreException::~CardloftCoreException() = default;

// Depends on the number alone; the message given at construction does not appear in the result.
qelstd::QELBasicString<wchar_t> CardloftCoreException::GetErrorDescription() const {
    switch (GetErrorNumber()) {
    case InvalidParameter:
        return L"Invalid parameter value.";
    case InvalidApdu:
        return L"Invalid APDU value.";
    case InvalidKey:
        return L"Invalid key value.";
    case InternalError:
        return L"Internal error.";
    case InvalidState:
        return L"A method call is invalid for the object's current state.";
    case InvalidFormat:
        return L"Invalid format.";
    case SecureMessaging:
        return L"Error while performing Secure Messaging.";
    case AuthenticationFailed:
        return L"Smart card authentication failed.";
    case CipherFailed:
        return L"Encryption or decryption failed.";
    case NotSupported:
        return L"Not supported.";
    default:
        return L"Unknown error.";
    }
}

// The result is a separate heap object that outlives this one and must be deleted by whoever takes
// it.
qelstd::QELException* CardloftCoreException::Clone() const {
    return new CardloftCoreException(*this);
}

void CardloftCoreException::ReThrow() const {
    // Throws a copy of this object, so unlike a bare throw it also works outside a catch block.
    throw CardloftCoreException(*this);
}

void CardloftCoreException::Throw(int number, const wchar_t* message) {
    throw CardloftCoreException(number, message);
}

}  // namespace Cardloft::Core
