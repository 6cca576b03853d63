#pragma once
// Result codes of the card core's operations: 0 success, 1 to 99 warnings,
// 100 and above errors. Codes without a name (103, and 128, 131, 133 of the
// card classes) are valid results too.
#include "QELCardloftCore/CardloftCoreExport.h"
#include "QELCardloftCore/Log.h"

namespace Cardloft::Core {

enum : int {
    OK = 0,
    WARN_CARD_CONTAINER_NAME_CHANGED = 1,
    WARN_SPE_CANCELED_BY_USER = 2,
    ERR_NO_MEMORY = 100,
    ERR_INVALID_PARAMETER = 101,
    ERR_SCARD_FCE_FAILED = 102,
    ERR_BUFFER_TOO_SMALL = 104,
    ERR_WRONG_INPUT_DATA_LENGTH = 105,
    ERR_OPERATION_FAILED = 106,
    ERR_OPERATION_NOT_ALLOWED = 107,
    ERR_PARSE_CERTIFICATE = 108,
    ERR_SIGNATURE_INVALID = 109,
    ERR_PIN_CACHE_EMPTY = 110,
    ERR_PIN_CACHE_ACCESS_DENIED = 111,
    ERR_PIN_CACHE_WRONG_PIN = 112,
    ERR_READER_TYPE_UNKNOWN = 113,
    ERR_CARD_TYPE_UNKNOWN = 114,
    ERR_CARD_NOT_PRESENT = 115,
    ERR_CARD_NOT_OPEN = 116,
    ERR_CARD_DATA_INVALID = 117,
    ERR_CARD_OBJECT_ID_OVERFLOW = 118,
    ERR_CARD_OBJECT_NOT_FOUND = 119,
    ERR_CARD_NO_MEMORY = 120,
    ERR_CARD_ACCESS_DENIED = 121,
    ERR_CARD_AUTH_CODE_NOT_INITIALIZED = 122,
    ERR_CARD_AUTH_CODE_BLOCKED = 123,
    ERR_CARD_AUTH_CODE_INVALID = 124,
    ERR_CARD_CONTAINER_NAME_EXISTS = 125,
    ERR_CARD_CONTAINER_NOT_EMPTY = 126,
    ERR_SPE_TIMEOUT_ELAPSED = 127,
};

// The code's name ("ERR_CARD_NOT_OPEN"); for a code without a name its
// decimal text, kept in a buffer of the calling thread that its next such
// call overwrites.
QELCARDLOFTCORE_EXPORT const char* GetErrorText(int code);

// The level at which a result is logged: 0 Info, below 100 (negative codes
// too) Warning, 100 and above Error.
QELCARDLOFTCORE_EXPORT LogLevel GetLogLevel(int code);

// Logs the result of an APDU-layer or PC/SC call as an Error record:
// nothing for 0, "<operation> => 0x8010000C" for a negative (PC/SC) code
// (its unsigned 32-bit value), "<operation> => 22" for a positive one.
QELCARDLOFTCORE_EXPORT void LogWscError(int result, const char* operation);

}  // namespace Cardloft::Core
