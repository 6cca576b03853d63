#pragma once
// The crypto library's failure rules for the code it shares with the
// validation-service libraries: CryptException with the library's numbers.
#include "QELValidationCommon/Failure.h"

namespace QELCrypt2Privat {

// The meanings of the shared code, numbered as CryptException numbers them.
inline constexpr QELValidationPrivat::ErrorCodes kCryptCodes{
    102,  // badParam
    103,  // outOfBounds
    104,  // outOfMemory
    113,  // algorithm
    108,  // asn1Encode
    109,  // asn1Decode
    107,  // privateKey
    110,  // base64Encode
    111,  // base64Decode
    112,  // pkcs12Decode
    131,  // passwordChars
    132,  // wrongPassword
    133,  // pkcs12Parse
    116,  // hash
    118,  // notTimeValid
    119,  // badSignature
};

// Throws CryptException(code, message).
const QELValidationPrivat::Failure& CryptFailure();

}  // namespace QELCrypt2Privat
