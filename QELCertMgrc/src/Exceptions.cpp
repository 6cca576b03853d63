/*
 * Implements the exception classes the library throws. Those for failed card calls build on
 * CardError, which keeps the PKCS#11 return value; the others build directly on QELException. The
 * message given at the throw and the fixed text of GetErrorDescription are separate: the
 * description does not include the message. Copying, cloning and rethrowing follow one pattern in
 * all classes, so a new field has to be added to its class's assignment operator as well.
 */
#include "QELCertMgrc/Exceptions.h"

#include "QELCertMgrc/Cryptoki.h"
#include "QELCertMgrc/Utils.h"

namespace QELCertMgrc::Exceptions {

namespace {

using WString = qelstd::QELBasicString<wchar_t>;

// Lets callers pass null for an optional text while the string fields are still built from a valid
// pointer. The result is the caller's own pointer or a literal, not a copy.
const wchar_t* OrEmpty(const wchar_t* text) {
    return text ? text : L"";
}

const char* OrEmpty(const char* text) {
    return text ? text : "";
}

}  // namespace

// Every class copies all of its fields, clones into its own class and
// rethrows a copy of its own class.
#define QELCERTMGRC_EXCEPTION_COPY(Class)        \
    qelstd::QELException* Class::Clone() const { \
        return new Class(*this);                 \
    }                                            \
    void Class::ReThrow() const {                \
        throw Class(*this);                      \
    }                                            \
    Class::~Class() = default;

// The return value goes into its own field, and the number of the base exception stays 0. Code
// that needs the PKCS#11 value must not look for it in that number.
CardError::CardError(unsigned long returnValue, const wchar_t* message)
    : QELException(0, message), m_returnValue(returnValue) {}
CardError::CardError(const CardError& other) = default;
// Copy takes over the base part; the fields of this class follow by hand. A field left out here
// would keep its old value after an assignment, though the defaulted copy constructor would copy
// it.
CardError& CardError::operator=(const CardError& other) {
    Copy(other);
    m_returnValue = other.m_returnValue;
    return *this;
}
// Clone returns an object made with new, which the caller has to delete.
QELCERTMGRC_EXCEPTION_COPY(CardError)

WString CardError::ReturnValueText(unsigned long returnValue) {
    // Covers the five general and device codes that CheckCryptokiReturnValue throws as a plain
    // CardError, plus CKR_DEVICE_MEMORY. Any other value gets the last text.
    switch (returnValue) {
    case CKR_GENERAL_ERROR:
        return L"General error";
    case CKR_FUNCTION_FAILED:
        return L"Function failed for unknown reasons";
    case CKR_DEVICE_ERROR:
        return L"Device error";
    case CKR_DEVICE_MEMORY:
        return L"Card out of memory";
    case CKR_DEVICE_REMOVED:
        return L"Card removed";
    case CKR_TOKEN_NOT_PRESENT:
        return L"No card in reader";
    default:
        return L"Unknown error code";
    }
}

// For CKR_DEVICE_REMOVED this gives "Cryptoki error: Card removed". The derived classes replace it
// with texts that do not depend on the return value.
WString CardError::GetErrorDescription() const {
    return L"Cryptoki error: " + ReturnValueText(m_returnValue);
}

// Used for a value a module returned, with a null parameter name stored as empty text.
InvalidArgument::InvalidArgument(unsigned long returnValue, const wchar_t* parameterName, const wchar_t* message)
    : CardError(returnValue, message), m_parameterName(OrEmpty(parameterName)) {}
// For arguments rejected by the library itself, before or without a module call; the stored return
// value is then 0, which is CKR_OK in PKCS#11 and so names no error.
InvalidArgument::InvalidArgument(const wchar_t* parameterName, const wchar_t* message)
    : InvalidArgument(0, parameterName, message) {}
InvalidArgument::InvalidArgument(const InvalidArgument& other) = default;
// The assignment of CardError runs first and brings the base part and the return value along, so
// only the parameter name is left to copy.
InvalidArgument& InvalidArgument::operator=(const InvalidArgument& other) {
    CardError::operator=(other);
    m_parameterName = other.m_parameterName;
    return *this;
}
QELCERTMGRC_EXCEPTION_COPY(InvalidArgument)

WString InvalidArgument::GetErrorDescription() const {
    return L"INvalid argument to parameter " + m_parameterName;
}

// Being a CardError, it is also caught by handlers for that class; InvalidOperation below has the
// same description but is not.
InvalidCardOperation::InvalidCardOperation(unsigned long returnValue, const wchar_t* message)
    : CardError(returnValue, message) {}
InvalidCardOperation::InvalidCardOperation(const InvalidCardOperation& other) = default;
InvalidCardOperation& InvalidCardOperation::operator=(const InvalidCardOperation& other) {
    CardError::operator=(other);
    return *this;
}
QELCERTMGRC_EXCEPTION_COPY(InvalidCardOperation)

WString InvalidCardOperation::GetErrorDescription() const {
    return L"Operation invalid for current state of object";
}

// Takes no arguments because the class stands for a single return value. No message is passed on,
// so the description is the text to show.
CardNotRecognized::CardNotRecognized() : CardError(CKR_TOKEN_NOT_RECOGNIZED, nullptr) {}
CardNotRecognized::CardNotRecognized(const CardNotRecognized& other) = default;
CardNotRecognized& CardNotRecognized::operator=(const CardNotRecognized& other) {
    CardError::operator=(other);
    return *this;
}
QELCERTMGRC_EXCEPTION_COPY(CardNotRecognized)

WString CardNotRecognized::GetErrorDescription() const {
    return L"Card not recognized";
}

// The return value is fixed, so a caller supplies only the message.
CardOutOfMemory::CardOutOfMemory(const wchar_t* message) : CardError(CKR_DEVICE_MEMORY, message) {}
CardOutOfMemory::CardOutOfMemory(const CardOutOfMemory& other) = default;
CardOutOfMemory& CardOutOfMemory::operator=(const CardOutOfMemory& other) {
    CardError::operator=(other);
    return *this;
}
QELCERTMGRC_EXCEPTION_COPY(CardOutOfMemory)

WString CardOutOfMemory::GetErrorDescription() const {
    return L"Card out of memory";
}

// The PIN type records which PIN was refused. It does not appear in the description, so a caller
// that wants to name the PIN has to read it from the object.
NotAuthorized::NotAuthorized(PinType pinType, unsigned long returnValue, const wchar_t* message)
    : CardError(returnValue, message), m_pinType(pinType) {}
NotAuthorized::NotAuthorized(const NotAuthorized& other) = default;
NotAuthorized& NotAuthorized::operator=(const NotAuthorized& other) {
    CardError::operator=(other);
    m_pinType = other.m_pinType;
    return *this;
}
QELCERTMGRC_EXCEPTION_COPY(NotAuthorized)

WString NotAuthorized::GetErrorDescription() const {
    return L"Operation not authorized";
}

// Carries neither a return value nor a message. It is not a CardError, so a handler for card
// errors lets a cancelled action pass through.
UserCancelled::UserCancelled() : QELException(0, nullptr) {}
UserCancelled::UserCancelled(const UserCancelled& other) = default;
UserCancelled& UserCancelled::operator=(const UserCancelled& other) {
    Copy(other);
    return *this;
}
QELCERTMGRC_EXCEPTION_COPY(UserCancelled)

WString UserCancelled::GetErrorDescription() const {
    return L"User cancelled action";
}

// For a wrong state without a PKCS#11 return value behind it.
InvalidOperation::InvalidOperation(const wchar_t* message) : QELException(0, message) {}
InvalidOperation::InvalidOperation(const InvalidOperation& other) = default;
InvalidOperation& InvalidOperation::operator=(const InvalidOperation& other) {
    Copy(other);
    return *this;
}
QELCERTMGRC_EXCEPTION_COPY(InvalidOperation)

WString InvalidOperation::GetErrorDescription() const {
    return L"Operation invalid for current state of object";
}

// The message can say which container was sought; the description stays general.
ContainerNotFound::ContainerNotFound(const wchar_t* message) : QELException(0, message) {}
ContainerNotFound::ContainerNotFound(const ContainerNotFound& other) = default;
ContainerNotFound& ContainerNotFound::operator=(const ContainerNotFound& other) {
    Copy(other);
    return *this;
}
QELCERTMGRC_EXCEPTION_COPY(ContainerNotFound)

WString ContainerNotFound::GetErrorDescription() const {
    return L"Container not found";
}

// Unlike the card errors, this class puts the number into the base exception.
// CallSite::ThrowUnhandled passes an unknown return value that way, while a mapped internal error
// passes 0.
InternalError::InternalError(const wchar_t* message, int number) : QELException(number, message) {}
InternalError::InternalError(const InternalError& other) = default;
InternalError& InternalError::operator=(const InternalError& other) {
    Copy(other);
    return *this;
}
QELCERTMGRC_EXCEPTION_COPY(InternalError)

WString InternalError::GetErrorDescription() const {
    return L"Internal error";
}

// The base message is empty because the details are kept as three fields and joined only when the
// description is asked for.
LibraryError::LibraryError(const WString& library, const WString& function, const WString& information)
    : QELException(0, L""), m_library(library), m_function(function), m_information(information) {}
LibraryError::LibraryError(const LibraryError& other) = default;
// Three fields have to follow the base part here; missing one would mix the details of two errors.
LibraryError& LibraryError::operator=(const LibraryError& other) {
    Copy(other);
    m_library = other.m_library;
    m_function = other.m_function;
    m_information = other.m_information;
    return *this;
}
QELCERTMGRC_EXCEPTION_COPY(LibraryError)

WString LibraryError::GetErrorDescription() const {
    return L"Error in library " + m_library + L", function " + m_function + L"\nError info: " + m_information;
}

// The first text names the operation and enters the description; the second is the ordinary
// message.
NotImplemented::NotImplemented(const wchar_t* what, const wchar_t* message)
    : QELException(0, message), m_what(OrEmpty(what)) {}
NotImplemented::NotImplemented(const NotImplemented& other) = default;
NotImplemented& NotImplemented::operator=(const NotImplemented& other) {
    Copy(other);
    m_what = other.m_what;
    return *this;
}
QELCERTMGRC_EXCEPTION_COPY(NotImplemented)

WString NotImplemented::GetErrorDescription() const {
    return L"Operation not implemented: " + m_what;
}

// The number is the error code saved by the loader. Its text is kept apart in m_loaderMessage and
// is not part of the description, which names the function only.
FuncLoadFailed::FuncLoadFailed(int number, const wchar_t* message, const qelstd::QELBasicString<char>& functionName,
                               const char* loaderMessage)
    : QELException(number, message), m_functionName(functionName), m_loaderMessage(OrEmpty(loaderMessage)) {}
FuncLoadFailed::FuncLoadFailed(const FuncLoadFailed& other) = default;
FuncLoadFailed& FuncLoadFailed::operator=(const FuncLoadFailed& other) {
    Copy(other);
    m_functionName = other.m_functionName;
    m_loaderMessage = other.m_loaderMessage;
    return *this;
}
QELCERTMGRC_EXCEPTION_COPY(FuncLoadFailed)

WString FuncLoadFailed::GetErrorDescription() const {
    // No blank between the text and the name: the description has always
    // read this way.
    return L"Could not load function" + Utils::MultiByte2WideChar(m_functionName, "UTF-8");
}

// The loader's text may be null, as dlerror can return null, and is then stored as empty. The
// description shows the file name alone, so the reason has to be read from the other field.
FileOpenFailed::FileOpenFailed(const wchar_t* fileName, const char* loaderMessage)
    : QELException(0, nullptr), m_fileName(OrEmpty(fileName)), m_loaderMessage(OrEmpty(loaderMessage)) {}
FileOpenFailed::FileOpenFailed(const FileOpenFailed& other) = default;
FileOpenFailed& FileOpenFailed::operator=(const FileOpenFailed& other) {
    Copy(other);
    m_fileName = other.m_fileName;
    m_loaderMessage = other.m_loaderMessage;
    return *this;
}
QELCERTMGRC_EXCEPTION_COPY(FileOpenFailed)

WString FileOpenFailed::GetErrorDescription() const {
    return L"Failed to open file " + m_fileName;
}

}  // namespace QELCertMgrc::Exceptions
