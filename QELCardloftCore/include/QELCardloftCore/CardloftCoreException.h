#pragma once
// The exception of the card core's codecs and cryptographic classes. The
// number selects a fixed description; the message is the raising site's.
#include "QELCardloftCore/CardloftCoreExport.h"
#include "qelstd/QELException.h"

namespace Cardloft::Core {

class QELCARDLOFTCORE_EXPORT CardloftCoreException : public qelstd::QELException {
public:
    enum {
        InvalidParameter = 100,      // "Invalid parameter value."
        InvalidApdu = 101,           // "Invalid APDU value."
        InvalidKey = 102,            // "Invalid key value."
        InternalError = 103,         // "Internal error."
        InvalidState = 104,          // "A method call is invalid for the object's current state."
        InvalidFormat = 105,         // "Invalid format."
        SecureMessaging = 106,       // "Error while performing Secure Messaging."
        AuthenticationFailed = 107,  // "Smart card authentication failed."
        CipherFailed = 109,          // "Encryption or decryption failed."
        NotSupported = 110,          // "Not supported."
    };

    // A null message counts as an empty one.
    CardloftCoreException(int number, const wchar_t* message);
    CardloftCoreException(const CardloftCoreException& other);
    CardloftCoreException& operator=(const CardloftCoreException& other);
    ~CardloftCoreException() override;

    // The number's fixed description; "Unknown error." for any other number.
    qelstd::QELBasicString<wchar_t> GetErrorDescription() const override;
    // A heap copy that the caller owns.
    qelstd::QELException* Clone() const override;
    [[noreturn]] void ReThrow() const override;

    [[noreturn]] static void Throw(int number, const wchar_t* message);
};

}  // namespace Cardloft::Core
