#pragma once
// How the code shared by the validation-service libraries reports a failure:
// each library throws its own exception class with its own code numbers.
#include <cstdlib>

namespace QELValidationPrivat {

// The code numbers of one exception class, by meaning.
struct ErrorCodes {
    int badParam;  // missing or invalid argument
    int outOfBounds;
    int outOfMemory;
    int algorithm;  // algorithm not supported
    int asn1Encode;
    int asn1Decode;
    int privateKey;  // unable to read private key
    int base64Encode;
    int base64Decode;
    int pkcs12Decode;
    int passwordChars;  // password contains characters outside ASCII
    int wrongPassword;
    int pkcs12Parse;
    int hash;  // hash generation error
    int notTimeValid;
    int badSignature;
};

// TspException.
inline constexpr ErrorCodes kTspCodes{102, 103, 104, 112, 113, 114, 115, 128, 129, 130, 131, 132, 133, 134, 135, 136};
// OcspException, CrlException and HttpClientException share codes 101-138.
inline constexpr ErrorCodes kServiceCodes{102, 103, 104, 109, 110, 111, 112, 124,
                                          125, 126, 127, 128, 129, 130, 131, 132};
// QELHttpClientException (only parameters, memory and Base64 exist there).
inline constexpr ErrorCodes kHttpClientUtilsCodes{102, 103, 104, 101, 101, 101, 101, 105,
                                                  106, 101, 101, 101, 101, 101, 101, 101};

// A library's way to fail: its codes, its throwing function and, for the
// classes that log, an error line written before the throw.
struct Failure {
    const ErrorCodes* codes;
    void (*raise)(int code, const wchar_t* message);  // throws, never returns
    const void* logger = nullptr;                     // for `log`
    void (*log)(const void* logger, const char* text) = nullptr;

    [[noreturn]] void Raise(int code, const wchar_t* message = nullptr, const char* logText = nullptr) const {
        if (log && logText)
            log(logger, logText);
        raise(code, message);
        std::abort();  // raise always throws
    }
    // The same policy with the error line going to another logger.
    Failure WithLog(const void* otherLogger, void (*otherLog)(const void*, const char*)) const {
        Failure f = *this;
        f.logger = otherLogger;
        f.log = otherLog;
        return f;
    }
};

}  // namespace QELValidationPrivat
