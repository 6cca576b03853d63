/*
 * Turns PKCS#11 return values into the exceptions of this library and converts PINs into byte
 * buffers that are wiped on release. A return value is first sorted into a group by Classify, and
 * CheckCryptokiReturnValue throws the exception of that group or hands the value back if it has
 * none. CallSite::Check builds on this: it accepts CKR_OK and turns a value that was handed back
 * into an InternalError naming the called function.
 */
#include "QELCertMgrc/CryptokiUtils.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <string>
#include <new>
#include <vector>

#include "CallSite.h"
#include "QELCertMgrc/Cryptoki.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrc/Utils.h"
#include "TextConversion.h"

namespace QELCertMgrc {

// The length must be the full allocated size, since exactly that many bytes are wiped.
// OPENSSL_cleanse is used because a plain memset just before delete[] may be optimized away.
void CryptokiPinDeleter::operator()(unsigned char* bytes) const {
    if (!bytes)
        return;
    OPENSSL_cleanse(bytes, length);
    delete[] bytes;
}

namespace CryptokiUtils {

namespace {

// What the layer's table makes of a return value.
enum class Mapped {
    None,
    HostMemory,
    InvalidArgument,
    CardError,
    CardOutOfMemory,
    UserCancelled,
    InvalidCardOperation,
    NotAuthorized,
    InternalError,
    CardNotRecognized,
};

// CKR_OK also ends in None, together with codes that have no group such as CKR_BUFFER_TOO_SMALL,
// so None alone does not mean success.
Mapped Classify(unsigned long rv) {
    switch (rv) {
    case CKR_HOST_MEMORY:
        return Mapped::HostMemory;
    case CKR_SLOT_ID_INVALID:
    case CKR_ARGUMENTS_BAD:
    case CKR_ATTRIBUTE_READ_ONLY:
    case CKR_ATTRIBUTE_TYPE_INVALID:
    case CKR_ATTRIBUTE_VALUE_INVALID:
    case CKR_MECHANISM_INVALID:
    case CKR_MECHANISM_PARAM_INVALID:
    case CKR_OBJECT_HANDLE_INVALID:
    case CKR_PIN_INVALID:
    case CKR_PIN_LEN_RANGE:
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_TEMPLATE_INCOMPLETE:
    case CKR_TEMPLATE_INCONSISTENT:
    case CKR_USER_TYPE_INVALID:
    case CKR_DOMAIN_PARAMS_INVALID:
        return Mapped::InvalidArgument;
    case CKR_GENERAL_ERROR:
    case CKR_FUNCTION_FAILED:
    case CKR_DEVICE_ERROR:
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
        return Mapped::CardError;
    case CKR_DEVICE_MEMORY:
        return Mapped::CardOutOfMemory;
    case CKR_FUNCTION_CANCELED:
        return Mapped::UserCancelled;
    case CKR_OPERATION_NOT_INITIALIZED:
    case CKR_SESSION_CLOSED:
    case CKR_SESSION_COUNT:
    case CKR_SESSION_READ_ONLY_EXISTS:
    case CKR_TOKEN_WRITE_PROTECTED:
    case CKR_USER_ALREADY_LOGGED_IN:
    case CKR_USER_NOT_LOGGED_IN:
    case CKR_USER_PIN_NOT_INITIALIZED:
    case CKR_USER_ANOTHER_ALREADY_LOGGED_IN:
    case CKR_USER_TOO_MANY_TYPES:
    case CKR_CRYPTOKI_NOT_INITIALIZED:
        return Mapped::InvalidCardOperation;
    case CKR_PIN_INCORRECT:
    case CKR_PIN_LOCKED:
        return Mapped::NotAuthorized;
    case CKR_SESSION_PARALLEL_NOT_SUPPORTED:
    case CKR_SESSION_READ_WRITE_SO_EXISTS:
        return Mapped::InternalError;
    case CKR_TOKEN_NOT_RECOGNIZED:
        return Mapped::CardNotRecognized;
    default:
        return Mapped::None;
    }
}

}  // namespace

// Returns only for values without a group, and returns them unchanged; the caller still has to
// tell CKR_OK from an unknown error. The userType matters for the two PIN codes alone:
// CKR_PIN_LOCKED with UserType::SO reports SOPIN, and with another type UserPIN.
unsigned long CheckCryptokiReturnValue(unsigned long rv, UserType::Type userType) {
    const Mapped mapped = Classify(rv);
    if (mapped == Mapped::None)
        return rv;
    // Every value the table maps has a name.
    const char* name = ReturnValueName(rv);
    // Widened character by character without decoding, which is correct for plain ASCII names.
    const std::wstring message = name ? std::wstring(name, name + std::char_traits<char>::length(name)) : L"";
    switch (mapped) {
    case Mapped::HostMemory:
        throw std::bad_alloc();
    case Mapped::InvalidArgument:
        // The offending parameter is not known here, so its name stays empty and the message
        // carries the name of the code.
        throw Exceptions::InvalidArgument(rv, L"", message.c_str());
    case Mapped::CardError:
        throw Exceptions::CardError(rv, message.c_str());
    case Mapped::CardOutOfMemory:
        throw Exceptions::CardOutOfMemory(message.c_str());
    case Mapped::UserCancelled:
        throw Exceptions::UserCancelled();
    case Mapped::InvalidCardOperation:
        throw Exceptions::InvalidCardOperation(rv, message.c_str());
    case Mapped::NotAuthorized:
        throw Exceptions::NotAuthorized(
            userType == UserType::SO ? Exceptions::NotAuthorized::SOPIN : Exceptions::NotAuthorized::UserPIN, rv,
            message.c_str());
    case Mapped::InternalError:
        throw Exceptions::InternalError(message.c_str(), 0);
    case Mapped::CardNotRecognized:
        throw Exceptions::CardNotRecognized();
    // Already returned above; listed so that the switch names each enumerator.
    case Mapped::None:
        break;
    }
    return rv;
}

// An empty PIN gives a null pointer and leaves length as the caller set it. Otherwise length is
// the number of UTF-8 bytes, not of characters: a PIN of three digits and one "é" has four
// characters but five bytes.
CryptokiPin GetCryptokiPIN(const qelstd::QELBasicString<wchar_t>& pin, unsigned long& length) {
    if (pin.empty())
        return CryptokiPin();
    // Converted into scratch memory that is wiped at once, and copied into
    // a buffer of exactly the PIN's length that is wiped when released: no
    // copy of the PIN is left in freed memory.
    const size_t room = QELCertMgrcPrivat::MultiByteRoom(std::wcslen(pin.c_str()));
    // The deleter gets the whole room, not the converted count, so the unused tail is wiped too.
    // It also runs if the second allocation throws.
    CryptokiPin scratch(new unsigned char[room], CryptokiPinDeleter{room});
    long n = QELCertMgrcPrivat::WideToMultiByteInto(pin.c_str(), "UTF-8", reinterpret_cast<char*>(scratch.get()), room);
    // A negative result becomes zero before the cast; cast directly, it would turn into a huge
    // size for the allocation and the copy below.
    const unsigned long count = n < 0 ? 0 : static_cast<unsigned long>(n);
    CryptokiPin bytes(new unsigned char[count], CryptokiPinDeleter{count});
    std::copy(scratch.get(), scratch.get() + count, bytes.get());
    length = count;
    return bytes;
}

}  // namespace CryptokiUtils

namespace CallSite {

// A value with a group throws inside the call below; one without a group comes back and is
// reported by ThrowUnhandled, together with the function's name.
void Check(unsigned long rv, const char* function, UserType::Type userType) {
    if (rv == CKR_OK)
        return;
    unsigned long unhandled = CryptokiUtils::CheckCryptokiReturnValue(rv, userType);
    if (unhandled != CKR_OK)
        ThrowUnhandled(unhandled, function);
}

// The low 32 bits of the value become the exception's number. Values with the top bit set turn
// negative: 0x80000001 is stored as -2147483647, and casting back to uint32_t restores it.
void ThrowUnhandled(unsigned long rv, const char* function) {
    throw Exceptions::InternalError(CryptokiUtils::UnhandledReturnValueMessage(rv, function).c_str(),
                                    static_cast<int>(static_cast<uint32_t>(rv)));
}

}  // namespace CallSite
}  // namespace QELCertMgrc
