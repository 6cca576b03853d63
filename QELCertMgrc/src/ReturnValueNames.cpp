// The names of the PKCS#11 return values (PKCS#11 v2.40 section 11.1 and
// the values of later versions that the header defines), for messages.
#include <algorithm>
#include <iterator>
#include <string>

#include "QELCertMgrc/Cryptoki.h"
#include "QELCertMgrc/CryptokiUtils.h"
#include "QELCertMgrc/Utils.h"

namespace QELCertMgrc::CryptokiUtils {

namespace {

// Pairs a return value with its spelling in the header. The name points to a string literal, so
// entries own nothing and nothing has to be freed.
struct Named {
    unsigned long value;
    const char* name;
};

// The first use of the argument expands to the number from the header, while # takes it as
// written, so CKR_OK gives {0, "CKR_OK"} up to the suffix of the constant. This holds only when
// the constant is passed directly: through a second macro it would be expanded first and the text
// would be the number. The comma belongs to the macro, which is why the entries below stand side
// by side without separators.
#define QELCERTMGRC_CKR(name) {name, #name},
// The lookup does not depend on the order, so a new constant can go anywhere, provided the header
// defines it. If two constants had the same value, the earlier entry would win. Vendor-defined
// values are not listed and therefore have no name. The array takes its size from the entries, so
// there is no count to keep in step.
const Named kNames[] = {
    QELCERTMGRC_CKR(CKR_OK) QELCERTMGRC_CKR(CKR_CANCEL) QELCERTMGRC_CKR(CKR_HOST_MEMORY) QELCERTMGRC_CKR(
        CKR_SLOT_ID_INVALID) QELCERTMGRC_CKR(CKR_GENERAL_ERROR) QELCERTMGRC_CKR(CKR_FUNCTION_FAILED)
        QELCERTMGRC_CKR(CKR_ARGUMENTS_BAD) QELCERTMGRC_CKR(CKR_NO_EVENT) QELCERTMGRC_CKR(
            CKR_NEED_TO_CREATE_THREADS) QELCERTMGRC_CKR(CKR_CANT_LOCK) QELCERTMGRC_CKR(CKR_ATTRIBUTE_READ_ONLY)
            QELCERTMGRC_CKR(CKR_ATTRIBUTE_SENSITIVE) QELCERTMGRC_CKR(CKR_ATTRIBUTE_TYPE_INVALID) QELCERTMGRC_CKR(
                CKR_ATTRIBUTE_VALUE_INVALID) QELCERTMGRC_CKR(CKR_ACTION_PROHIBITED) QELCERTMGRC_CKR(CKR_DATA_INVALID)
                QELCERTMGRC_CKR(CKR_DATA_LEN_RANGE) QELCERTMGRC_CKR(CKR_DEVICE_ERROR) QELCERTMGRC_CKR(
                    CKR_DEVICE_MEMORY) QELCERTMGRC_CKR(CKR_DEVICE_REMOVED) QELCERTMGRC_CKR(CKR_ENCRYPTED_DATA_INVALID)
                    QELCERTMGRC_CKR(CKR_ENCRYPTED_DATA_LEN_RANGE) QELCERTMGRC_CKR(CKR_FUNCTION_CANCELED) QELCERTMGRC_CKR(
                        CKR_FUNCTION_NOT_PARALLEL) QELCERTMGRC_CKR(CKR_FUNCTION_NOT_SUPPORTED) QELCERTMGRC_CKR(CKR_KEY_HANDLE_INVALID) QELCERTMGRC_CKR(CKR_KEY_SIZE_RANGE)
                        QELCERTMGRC_CKR(CKR_KEY_TYPE_INCONSISTENT) QELCERTMGRC_CKR(CKR_KEY_NOT_NEEDED) QELCERTMGRC_CKR(CKR_KEY_CHANGED) QELCERTMGRC_CKR(CKR_KEY_NEEDED) QELCERTMGRC_CKR(
                            CKR_KEY_INDIGESTIBLE) QELCERTMGRC_CKR(CKR_KEY_FUNCTION_NOT_PERMITTED)
                            QELCERTMGRC_CKR(CKR_KEY_NOT_WRAPPABLE) QELCERTMGRC_CKR(CKR_KEY_UNEXTRACTABLE) QELCERTMGRC_CKR(
                                CKR_MECHANISM_INVALID) QELCERTMGRC_CKR(CKR_MECHANISM_PARAM_INVALID)
                                QELCERTMGRC_CKR(CKR_OBJECT_HANDLE_INVALID) QELCERTMGRC_CKR(CKR_OPERATION_ACTIVE) QELCERTMGRC_CKR(
                                    CKR_OPERATION_NOT_INITIALIZED) QELCERTMGRC_CKR(CKR_PIN_INCORRECT) QELCERTMGRC_CKR(CKR_PIN_INVALID)
                                    QELCERTMGRC_CKR(CKR_PIN_LEN_RANGE) QELCERTMGRC_CKR(CKR_PIN_EXPIRED) QELCERTMGRC_CKR(
                                        CKR_PIN_LOCKED) QELCERTMGRC_CKR(CKR_SESSION_CLOSED)
                                        QELCERTMGRC_CKR(CKR_SESSION_COUNT) QELCERTMGRC_CKR(
                                            CKR_SESSION_HANDLE_INVALID) QELCERTMGRC_CKR(CKR_SESSION_PARALLEL_NOT_SUPPORTED)
                                            QELCERTMGRC_CKR(CKR_SESSION_READ_ONLY) QELCERTMGRC_CKR(CKR_SESSION_EXISTS) QELCERTMGRC_CKR(
                                                CKR_SESSION_READ_ONLY_EXISTS) QELCERTMGRC_CKR(CKR_SESSION_READ_WRITE_SO_EXISTS)
                                                QELCERTMGRC_CKR(CKR_SIGNATURE_INVALID) QELCERTMGRC_CKR(CKR_SIGNATURE_LEN_RANGE) QELCERTMGRC_CKR(
                                                    CKR_TEMPLATE_INCOMPLETE) QELCERTMGRC_CKR(CKR_TEMPLATE_INCONSISTENT)
                                                    QELCERTMGRC_CKR(CKR_TOKEN_NOT_PRESENT) QELCERTMGRC_CKR(
                                                        CKR_TOKEN_NOT_RECOGNIZED) QELCERTMGRC_CKR(CKR_TOKEN_WRITE_PROTECTED)
                                                        QELCERTMGRC_CKR(CKR_UNWRAPPING_KEY_SIZE_RANGE) QELCERTMGRC_CKR(
                                                            CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT) QELCERTMGRC_CKR(CKR_USER_ALREADY_LOGGED_IN)
                                                            QELCERTMGRC_CKR(
                                                                CKR_USER_NOT_LOGGED_IN) QELCERTMGRC_CKR(CKR_USER_PIN_NOT_INITIALIZED)
                                                                QELCERTMGRC_CKR(CKR_USER_TYPE_INVALID) QELCERTMGRC_CKR(CKR_USER_ANOTHER_ALREADY_LOGGED_IN) QELCERTMGRC_CKR(
                                                                    CKR_USER_TOO_MANY_TYPES) QELCERTMGRC_CKR(CKR_WRAPPED_KEY_INVALID)
                                                                    QELCERTMGRC_CKR(CKR_WRAPPED_KEY_LEN_RANGE) QELCERTMGRC_CKR(
                                                                        CKR_WRAPPING_KEY_HANDLE_INVALID) QELCERTMGRC_CKR(CKR_WRAPPING_KEY_SIZE_RANGE)
                                                                        QELCERTMGRC_CKR(
                                                                            CKR_WRAPPING_KEY_TYPE_INCONSISTENT) QELCERTMGRC_CKR(CKR_RANDOM_SEED_NOT_SUPPORTED)
                                                                            QELCERTMGRC_CKR(CKR_RANDOM_NO_RNG) QELCERTMGRC_CKR(
                                                                                CKR_DOMAIN_PARAMS_INVALID) QELCERTMGRC_CKR(CKR_CURVE_NOT_SUPPORTED)
                                                                                QELCERTMGRC_CKR(CKR_BUFFER_TOO_SMALL) QELCERTMGRC_CKR(
                                                                                    CKR_SAVED_STATE_INVALID) QELCERTMGRC_CKR(CKR_INFORMATION_SENSITIVE)
                                                                                    QELCERTMGRC_CKR(CKR_STATE_UNSAVEABLE) QELCERTMGRC_CKR(
                                                                                        CKR_CRYPTOKI_NOT_INITIALIZED) QELCERTMGRC_CKR(CKR_CRYPTOKI_ALREADY_INITIALIZED)
                                                                                        QELCERTMGRC_CKR(CKR_MUTEX_BAD) QELCERTMGRC_CKR(
                                                                                            CKR_MUTEX_NOT_LOCKED) QELCERTMGRC_CKR(CKR_NEW_PIN_MODE)
                                                                                            QELCERTMGRC_CKR(CKR_NEXT_OTP) QELCERTMGRC_CKR(
                                                                                                CKR_EXCEEDED_MAX_ITERATIONS)
                                                                                                QELCERTMGRC_CKR(
                                                                                                    CKR_FIPS_SELF_TEST_FAILED)
                                                                                                    QELCERTMGRC_CKR(
                                                                                                        CKR_LIBRARY_LOAD_FAILED)
                                                                                                        QELCERTMGRC_CKR(
                                                                                                            CKR_PIN_TOO_WEAK)
                                                                                                            QELCERTMGRC_CKR(
                                                                                                                CKR_PUBLIC_KEY_INVALID)
                                                                                                                QELCERTMGRC_CKR(
                                                                                                                    CKR_FUNCTION_REJECTED)};
#undef QELCERTMGRC_CKR

}  // namespace

// Gives nullptr for a value that is not in the table, which callers must test before using the
// result. CKR_OK has an entry too, so a name that is found does not mean that the call failed. The
// string is static: it stays valid for the life of the program and must not be freed.
const char* ReturnValueName(unsigned long returnValue) {
    // A linear search that compares the whole value without masking any bits. A code that carries
    // extra vendor bits on top of a standard one is thus not found, rather than reported under a
    // name that does not quite fit.
    const auto found = std::find_if(std::begin(kNames), std::end(kNames),
                                    [returnValue](const Named& named) { return named.value == returnValue; });
    // When nothing matches, the iterator points one past the last entry and must not be
    // dereferenced, so the end test has to come first.
    return found == std::end(kNames) ? nullptr : found->name;
}

// Builds the message in one of two forms. CKR_DEVICE_ERROR from C_GetSlotInfo gives "C_GetSlotInfo
// returned CKR_DEVICE_ERROR"; a value without a name, say 0x80000001 from C_Login, gives
// "Unhandled return value of C_Login". The second form does not contain the number, so whoever
// needs it has to keep the return value alongside the text.
qelstd::QELBasicString<wchar_t> UnhandledReturnValueMessage(unsigned long returnValue, const char* function) {
    // The function name arrives as narrow text and is converted once, since both forms of the
    // message are put together as wide strings.
    const std::wstring caller = Utils::MultiByte2WideChar(function, "UTF-8");
    // The name is widened further down by copying it character by character into a std::wstring,
    // without any conversion of encodings. That works for the table because its names are C
    // identifiers; text beyond ASCII would need the conversion used for the caller.
    const char* name = ReturnValueName(returnValue);
    // Tested before the name is used, because taking the length of a null pointer is undefined. In
    // both returns c_str() points into a temporary std::wstring that lives until the end of the
    // full expression, long enough for the returned string to be constructed from it; storing that
    // pointer in a variable first would leave it dangling.
    if (!name)
        return (L"Unhandled return value of " + caller).c_str();
    // The names are ASCII.
    return (caller + L" returned " + std::wstring(name, name + std::char_traits<char>::length(name))).c_str();
}

}  // namespace QELCertMgrc::CryptokiUtils
