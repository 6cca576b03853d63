#pragma once
// Return values to exceptions, and PINs to the bytes a module takes.
//
// The call-site rule, followed after every call into a module: a call on a
// session first applies the session-invalidation rule (Session); the call
// site accepts the values its operation names (CKR_CRYPTOKI_ALREADY_INITIALIZED
// for C_Initialize, CKR_BUFFER_TOO_SMALL while a list grows ...); any other
// value goes to CheckCryptokiReturnValue (with the login's own user type for
// C_Login, UserType::SO for C_InitPIN, else UserType::User); a value that
// comes back non-zero throws Exceptions::InternalError with the message of
// UnhandledReturnValueMessage ("C_... returned CKR_...") and the value, cut
// to 32 bits, as its number.
#include <memory>

#include "QELCertMgrc/QELCertMgrcExport.h"
#include "qelstd/QELString.h"

namespace QELCertMgrc {

namespace UserType {
// The PKCS#11 user types of C_Login.
enum Type {
    SO = 0,               // CKU_SO, the security officer
    User = 1,             // CKU_USER, the normal user
    ContextSpecific = 2,  // CKU_CONTEXT_SPECIFIC, a key that needs a login for every use
};
}  // namespace UserType

// Releases PIN bytes: overwrites them (OPENSSL_cleanse) before delete[].
struct QELCERTMGRC_EXPORT CryptokiPinDeleter {
    unsigned long length = 0;
    void operator()(unsigned char* bytes) const;
};
// A PIN as a module takes it: UTF-8 bytes without a terminating zero, wiped
// when released.
using CryptokiPin = std::unique_ptr<unsigned char[], CryptokiPinDeleter>;

namespace CryptokiUtils {

// Throws the class that the layer's table assigns to the return value (a
// wrong or blocked PIN as NotAuthorized for the security officer's PIN when
// `userType` is UserType::SO, else for the user's); CKR_HOST_MEMORY as
// std::bad_alloc. Every other value, CKR_OK included, comes back unchanged.
// The exceptions carry number 0 and the return value; their message is the
// value's name (UserCancelled and CardNotRecognized, whose class names the
// value, carry none).
QELCERTMGRC_EXPORT unsigned long CheckCryptokiReturnValue(unsigned long returnValue, UserType::Type userType);

// The PKCS#11 name of a return value ("CKR_FUNCTION_NOT_SUPPORTED"); null for
// a value that PKCS#11 does not define (the vendor-defined ones among them).
QELCERTMGRC_EXPORT const char* ReturnValueName(unsigned long returnValue);
// The message for a return value of `function` that its caller does not
// handle: "C_GenerateKeyPair returned CKR_FUNCTION_NOT_SUPPORTED"; for a
// value without a name "Unhandled return value of C_GenerateKeyPair".
QELCERTMGRC_EXPORT qelstd::QELBasicString<wchar_t> UnhandledReturnValueMessage(unsigned long returnValue,
                                                                               const char* function);

// The PIN in UTF-8 without a terminating zero, in a buffer that is wiped when
// released, and its byte count in `length`. An empty PIN gives a null buffer
// and leaves `length` as it was (callers start it at 0, so an empty PIN
// reaches the module as a null pointer with length 0).
QELCERTMGRC_EXPORT CryptokiPin GetCryptokiPIN(const qelstd::QELBasicString<wchar_t>& pin, unsigned long& length);

}  // namespace CryptokiUtils
}  // namespace QELCertMgrc
