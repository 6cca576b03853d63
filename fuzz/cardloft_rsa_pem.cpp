// requires: QELCardloftCore
// RsaPublicKey::SetPublicKeyInPEM over arbitrary text (made NUL-terminated).
// The answer is 0, 101 or 104; a key that loads has a modulus of at most
// 512 bytes and a non-empty exponent, and encrypts or reports its size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "QELCardloftCore/AsymKeys.h"
#include "QELCardloftCore/ResultCodes.h"

using namespace Cardloft::Core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    RsaPublicKey key;
    const int result = key.SetPublicKeyInPEM(text.c_str());
    if (result != OK && result != ERR_INVALID_PARAMETER && result != ERR_BUFFER_TOO_SMALL)
        std::abort();
    if (result != OK)
        return 0;
    if (key.GetModulusSize() == 0 || key.GetModulusSize() > 512 || key.GetExponentSize() == 0)
        std::abort();
    unsigned int length = 0;
    const int sized = key.Encrypt(data, 0, nullptr, &length, EncryptionSchemePkcs1);
    if (sized != OK && sized != ERR_OPERATION_FAILED)
        std::abort();
    if (sized == OK && length > 512)
        std::abort();
    return 0;
}
