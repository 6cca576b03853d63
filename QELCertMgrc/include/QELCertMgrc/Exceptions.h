#pragma once
// The exceptions of the PKCS#11 access layer. Every failure of the layer is
// one of these classes (and std::bad_alloc for CKR_HOST_MEMORY); most are
// raised from a module's return value by CryptokiUtils::CheckCryptokiReturnValue.
// Callers catch them by class: a cancelled PIN entry (UserCancelled), a wrong
// or blocked PIN (NotAuthorized), a missing card (CardError 0xE0) and an
// unrecognised card (CardNotRecognized) each have their own.
//
// Each class returns a fixed description from GetErrorDescription, a heap
// copy of its own class from Clone (owned by the caller) and throws a copy of
// its own class from ReThrow. A null message or field text is taken as empty.
// No PIN ever reaches a message or a field.
#include "QELCertMgrc/QELCertMgrcExport.h"
#include "qelstd/QELException.h"
#include "qelstd/QELString.h"

namespace QELCertMgrc::Exceptions {

// A module's return value that the layer maps to a failure. Number 0.
// Description: "Cryptoki error: " and the text of the return value.
class QELCERTMGRC_EXPORT CardError : public qelstd::QELException {
public:
    CardError(unsigned long returnValue, const wchar_t* message);
    CardError(const CardError& other);
    CardError& operator=(const CardError& other);
    ~CardError() override;

    qelstd::QELBasicString<wchar_t> GetErrorDescription() const override;
    qelstd::QELException* Clone() const override;
    [[noreturn]] void ReThrow() const override;

    unsigned long GetReturnValue() const { return m_returnValue; }
    // The text of a return value: "General error", "Card removed" ...,
    // "Unknown error code" for values without a text of their own.
    static qelstd::QELBasicString<wchar_t> ReturnValueText(unsigned long returnValue);

private:
    unsigned long m_returnValue;
};

// A bad argument, the module's or the layer's own ("INvalid argument to
// parameter " and the parameter name, as the layer has always written it).
class QELCERTMGRC_EXPORT InvalidArgument : public CardError {
public:
    InvalidArgument(unsigned long returnValue, const wchar_t* parameterName, const wchar_t* message);
    InvalidArgument(const wchar_t* parameterName, const wchar_t* message);  // return value 0
    InvalidArgument(const InvalidArgument& other);
    InvalidArgument& operator=(const InvalidArgument& other);
    ~InvalidArgument() override;

    qelstd::QELBasicString<wchar_t> GetErrorDescription() const override;
    qelstd::QELException* Clone() const override;
    [[noreturn]] void ReThrow() const override;

    const qelstd::QELBasicString<wchar_t>& GetParameterName() const { return m_parameterName; }

private:
    qelstd::QELBasicString<wchar_t> m_parameterName;
};

// The module refused the call in the current state of a session or token.
class QELCERTMGRC_EXPORT InvalidCardOperation : public CardError {
public:
    InvalidCardOperation(unsigned long returnValue, const wchar_t* message);
    InvalidCardOperation(const InvalidCardOperation& other);
    InvalidCardOperation& operator=(const InvalidCardOperation& other);
    ~InvalidCardOperation() override;

    qelstd::QELBasicString<wchar_t> GetErrorDescription() const override;
    qelstd::QELException* Clone() const override;
    [[noreturn]] void ReThrow() const override;
};

// CKR_TOKEN_NOT_RECOGNIZED (return value 0xE1, empty message).
class QELCERTMGRC_EXPORT CardNotRecognized : public CardError {
public:
    CardNotRecognized();
    CardNotRecognized(const CardNotRecognized& other);
    CardNotRecognized& operator=(const CardNotRecognized& other);
    ~CardNotRecognized() override;

    qelstd::QELBasicString<wchar_t> GetErrorDescription() const override;
    qelstd::QELException* Clone() const override;
    [[noreturn]] void ReThrow() const override;
};

// CKR_DEVICE_MEMORY (return value 0x31).
class QELCERTMGRC_EXPORT CardOutOfMemory : public CardError {
public:
    explicit CardOutOfMemory(const wchar_t* message);
    CardOutOfMemory(const CardOutOfMemory& other);
    CardOutOfMemory& operator=(const CardOutOfMemory& other);
    ~CardOutOfMemory() override;

    qelstd::QELBasicString<wchar_t> GetErrorDescription() const override;
    qelstd::QELException* Clone() const override;
    [[noreturn]] void ReThrow() const override;
};

// A wrong or blocked PIN (CKR_PIN_INCORRECT, CKR_PIN_LOCKED); the field says
// which PIN.
class QELCERTMGRC_EXPORT NotAuthorized : public CardError {
public:
    enum PinType {
        UserPIN = 0,   // the user's PIN
        SOPIN = 1,     // the security officer's PIN (the PUK)
        OtherPIN = 2,  // a further PIN, reported only by the card-product extensions
    };

    NotAuthorized(PinType pinType, unsigned long returnValue, const wchar_t* message);
    NotAuthorized(const NotAuthorized& other);
    NotAuthorized& operator=(const NotAuthorized& other);
    ~NotAuthorized() override;

    qelstd::QELBasicString<wchar_t> GetErrorDescription() const override;
    qelstd::QELException* Clone() const override;
    [[noreturn]] void ReThrow() const override;

    PinType GetPinType() const { return m_pinType; }

private:
    PinType m_pinType;
};

// The user cancelled a PIN entry (CKR_FUNCTION_CANCELED or a dialog's cancel).
class QELCERTMGRC_EXPORT UserCancelled : public qelstd::QELException {
public:
    UserCancelled();
    UserCancelled(const UserCancelled& other);
    UserCancelled& operator=(const UserCancelled& other);
    ~UserCancelled() override;

    qelstd::QELBasicString<wchar_t> GetErrorDescription() const override;
    qelstd::QELException* Clone() const override;
    [[noreturn]] void ReThrow() const override;
};

// The layer's own refusal in the current state of an object.
class QELCERTMGRC_EXPORT InvalidOperation : public qelstd::QELException {
public:
    explicit InvalidOperation(const wchar_t* message);
    InvalidOperation(const InvalidOperation& other);
    InvalidOperation& operator=(const InvalidOperation& other);
    ~InvalidOperation() override;

    qelstd::QELBasicString<wchar_t> GetErrorDescription() const override;
    qelstd::QELException* Clone() const override;
    [[noreturn]] void ReThrow() const override;
};

// A return value that the call site does not handle ("C_... returned
// CKR_..." with the value as number), and other internal failures.
class QELCERTMGRC_EXPORT InternalError : public qelstd::QELException {
public:
    InternalError(const wchar_t* message, int number);
    InternalError(const InternalError& other);
    InternalError& operator=(const InternalError& other);
    ~InternalError() override;

    qelstd::QELBasicString<wchar_t> GetErrorDescription() const override;
    qelstd::QELException* Clone() const override;
    [[noreturn]] void ReThrow() const override;
};

// A token object that belongs to no key container: raised by the card
// product's container utilities (Extensions::ContainerUtils), caught by the
// grouping of virtual containers, which leaves such an object out.
// Description "Container not found".
class QELCERTMGRC_EXPORT ContainerNotFound : public qelstd::QELException {
public:
    explicit ContainerNotFound(const wchar_t* message);
    ContainerNotFound(const ContainerNotFound& other);
    ContainerNotFound& operator=(const ContainerNotFound& other);
    ~ContainerNotFound() override;

    qelstd::QELBasicString<wchar_t> GetErrorDescription() const override;
    qelstd::QELException* Clone() const override;
    [[noreturn]] void ReThrow() const override;
};

// A failure inside a library that the card-product extensions call: a card-
// core result without a mapping of its own (library "CardloftCore", the
// operation, the result in decimal) or an OpenSSL failure. Number 0, empty
// message. Description: "Error in library " + library + ", function " +
// function + "\nError info: " + information.
class QELCERTMGRC_EXPORT LibraryError : public qelstd::QELException {
public:
    LibraryError(const qelstd::QELBasicString<wchar_t>& library, const qelstd::QELBasicString<wchar_t>& function,
                 const qelstd::QELBasicString<wchar_t>& information);
    LibraryError(const LibraryError& other);
    LibraryError& operator=(const LibraryError& other);
    ~LibraryError() override;

    qelstd::QELBasicString<wchar_t> GetErrorDescription() const override;
    qelstd::QELException* Clone() const override;
    [[noreturn]] void ReThrow() const override;

    const qelstd::QELBasicString<wchar_t>& GetLibrary() const { return m_library; }
    const qelstd::QELBasicString<wchar_t>& GetFunction() const { return m_function; }
    const qelstd::QELBasicString<wchar_t>& GetInformation() const { return m_information; }

private:
    qelstd::QELBasicString<wchar_t> m_library;
    qelstd::QELBasicString<wchar_t> m_function;
    qelstd::QELBasicString<wchar_t> m_information;
};

// An operation or mechanism that the layer does not implement.
class QELCERTMGRC_EXPORT NotImplemented : public qelstd::QELException {
public:
    NotImplemented(const wchar_t* what, const wchar_t* message);
    NotImplemented(const NotImplemented& other);
    NotImplemented& operator=(const NotImplemented& other);
    ~NotImplemented() override;

    qelstd::QELBasicString<wchar_t> GetErrorDescription() const override;
    qelstd::QELException* Clone() const override;
    [[noreturn]] void ReThrow() const override;

    const qelstd::QELBasicString<wchar_t>& GetWhat() const { return m_what; }

private:
    qelstd::QELBasicString<wchar_t> m_what;
};

// A module library lacks a function. The number is the loader's last system
// error number (0 on Linux, whose dlsym sets none); the dynamic loader's own
// text (dlerror) is kept in the loader message.
class QELCERTMGRC_EXPORT FuncLoadFailed : public qelstd::QELException {
public:
    FuncLoadFailed(int number, const wchar_t* message, const qelstd::QELBasicString<char>& functionName,
                   const char* loaderMessage = nullptr);
    FuncLoadFailed(const FuncLoadFailed& other);
    FuncLoadFailed& operator=(const FuncLoadFailed& other);
    ~FuncLoadFailed() override;

    qelstd::QELBasicString<wchar_t> GetErrorDescription() const override;
    qelstd::QELException* Clone() const override;
    [[noreturn]] void ReThrow() const override;

    const qelstd::QELBasicString<char>& GetFunctionName() const { return m_functionName; }
    const qelstd::QELBasicString<char>& GetLoaderMessage() const { return m_loaderMessage; }

private:
    qelstd::QELBasicString<char> m_functionName;
    qelstd::QELBasicString<char> m_loaderMessage;
};

// A module file that could not be opened (number 0, empty message). The
// dynamic loader's own text (dlerror: missing file, not an ELF object,
// unresolved symbols ...) is kept in the loader message.
class QELCERTMGRC_EXPORT FileOpenFailed : public qelstd::QELException {
public:
    explicit FileOpenFailed(const wchar_t* fileName, const char* loaderMessage = nullptr);
    FileOpenFailed(const FileOpenFailed& other);
    FileOpenFailed& operator=(const FileOpenFailed& other);
    ~FileOpenFailed() override;

    qelstd::QELBasicString<wchar_t> GetErrorDescription() const override;
    qelstd::QELException* Clone() const override;
    [[noreturn]] void ReThrow() const override;

    const qelstd::QELBasicString<wchar_t>& GetFileName() const { return m_fileName; }
    const qelstd::QELBasicString<char>& GetLoaderMessage() const { return m_loaderMessage; }

private:
    qelstd::QELBasicString<wchar_t> m_fileName;
    qelstd::QELBasicString<char> m_loaderMessage;
};

}  // namespace QELCertMgrc::Exceptions
