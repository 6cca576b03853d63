/*
 * Maps numeric result codes to text and to a log level, and writes failed smart card calls to the
 * core log. The lookup walks a constant table built from the code identifiers themselves. A code
 * outside that table comes back as decimal digits.
 */
#include "QELCardloftCore/ResultCodes.h"

#include <cstdint>
#include <cstdio>

namespace Cardloft::Core {

namespace {

struct NamedCode {
    int code;
    const char* name;
};

// The macro spells each identifier once, so the text can't drift from the value. The # operator
// uses the argument as written, before any macro expansion.
#define CARDLOFT_NAMED(code) \
    { code, #code }
constexpr NamedCode kNamedCodes[] = {
    CARDLOFT_NAMED(OK),
    CARDLOFT_NAMED(WARN_CARD_CONTAINER_NAME_CHANGED),
    CARDLOFT_NAMED(WARN_SPE_CANCELED_BY_USER),
    CARDLOFT_NAMED(ERR_NO_MEMORY),
    CARDLOFT_NAMED(ERR_INVALID_PARAMETER),
    CARDLOFT_NAMED(ERR_SCARD_FCE_FAILED),
    CARDLOFT_NAMED(ERR_BUFFER_TOO_SMALL),
    CARDLOFT_NAMED(ERR_WRONG_INPUT_DATA_LENGTH),
    CARDLOFT_NAMED(ERR_OPERATION_FAILED),
    CARDLOFT_NAMED(ERR_OPERATION_NOT_ALLOWED),
    CARDLOFT_NAMED(ERR_PARSE_CERTIFICATE),
    CARDLOFT_NAMED(ERR_SIGNATURE_INVALID),
    CARDLOFT_NAMED(ERR_PIN_CACHE_EMPTY),
    CARDLOFT_NAMED(ERR_PIN_CACHE_ACCESS_DENIED),
    CARDLOFT_NAMED(ERR_PIN_CACHE_WRONG_PIN),
    CARDLOFT_NAMED(ERR_READER_TYPE_UNKNOWN),
    CARDLOFT_NAMED(ERR_CARD_TYPE_UNKNOWN),
    CARDLOFT_NAMED(ERR_CARD_NOT_PRESENT),
    CARDLOFT_NAMED(ERR_CARD_NOT_OPEN),
    CARDLOFT_NAMED(ERR_CARD_DATA_INVALID),
    CARDLOFT_NAMED(ERR_CARD_OBJECT_ID_OVERFLOW),
    CARDLOFT_NAMED(ERR_CARD_OBJECT_NOT_FOUND),
    CARDLOFT_NAMED(ERR_CARD_NO_MEMORY),
    CARDLOFT_NAMED(ERR_CARD_ACCESS_DENIED),
    CARDLOFT_NAMED(ERR_CARD_AUTH_CODE_NOT_INITIALIZED),
    CARDLOFT_NAMED(ERR_CARD_AUTH_CODE_BLOCKED),
    CARDLOFT_NAMED(ERR_CARD_AUTH_CODE_INVALID),
    CARDLOFT_NAMED(ERR_CARD_CONTAINER_NAME_EXISTS),
    CARDLOFT_NAMED(ERR_CARD_CONTAINER_NOT_EMPTY),
    CARDLOFT_NAMED(ERR_SPE_TIMEOUT_ELAPSED),
};
#undef CARDLOFT_NAMED

// "-2147483648" and its NUL fit.
constexpr size_t kCodeTextSize = 16;

}  // namespace

const char* GetErrorText(int code) {
    for (const NamedCode& named : kNamedCodes)
        if (named.code == code)
            return named.name;
    // The buffer belongs to the calling thread and is overwritten by its next unlisted code, so
    // copy the text before asking for a second one.
    static thread_local char text[kCodeTextSize];
    snprintf(text, sizeof text, "%d", code);
    return text;
}

LogLevel GetLogLevel(int code) {
    if (code == OK)
        return LogInfo;
    // The boundary is 100: code 99 is a warning, code 100 an error.
    return code < 100 ? LogWarning : LogError;
}

// Zero is success and logs nothing. For -2146435062 the cast to uint32_t gives 0x8010000A;
// widening straight to unsigned long would sign-extend it to 0xFFFFFFFF8010000A.
void LogWscError(int result, const char* operation) {
    if (result == 0)
        return;
    if (!operation)
        operation = "(null)";
    // PC/SC codes (0x8010xxxx) are negative as int; they print as their
    // unsigned 32-bit value, since long has 64 bits here.
    if (result < 0)
        GetCoreLog()->Error("%s => 0x%08lX", operation, static_cast<unsigned long>(static_cast<uint32_t>(result)));
    else
        GetCoreLog()->Error("%s => %li", operation, static_cast<long>(result));
}

}  // namespace Cardloft::Core
