// requires: QELCardloftCore
// SymKey decryption of the last part over arbitrary ciphertext and keys.
// Byte 0 picks the cipher (DES, triple DES, RC2) and the mode (CBC or ECB);
// the key and the IV follow, the rest is ciphertext, decrypted into a
// buffer of exactly the input's size. A success removes 1 to 8 padding
// bytes of their own value; a failure reports no output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "QELCardloftCore/SymKeys.h"

using namespace Cardloft::Core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    std::unique_ptr<IvSymKey> key;
    switch (data[0] % 3) {
    case 0:
        key = std::make_unique<DesKey>();
        break;
    case 1:
        key = std::make_unique<TripleDesKey>();
        break;
    default:
        key = std::make_unique<RC2Key>();
        static_cast<RC2Key&>(*key).SetKeylenBits(8u + data[0]);
        break;
    }
    key->SetCryptMode((data[0] & 0x80) ? SymCryptModeEcb : SymCryptModeCbc);
    const size_t keySize = static_cast<size_t>(key->GetKeySize());
    if (size < 1 + keySize + 8)
        return 0;
    key->SetKey(data + 1);
    key->SetIV(data + 1 + keySize);
    const uint8_t* cipher = data + 1 + keySize + 8;
    const size_t cipherSize = size - 1 - keySize - 8;
    const std::vector<uint8_t> ivBefore(key->GetIV(), key->GetIV() + 8);

    // new[] gives a real buffer also for no bytes (a null output would ask
    // for the size instead).
    std::unique_ptr<uint8_t[]> output(new uint8_t[cipherSize]);
    unsigned int length = static_cast<unsigned int>(cipherSize);
    const bool ok = key->Decrypt(cipher, static_cast<unsigned int>(cipherSize), output.get(), &length, true);
    if (ok) {
        if (cipherSize == 0 || cipherSize % 8 != 0 || length >= cipherSize || cipherSize - length > 8)
            std::abort();
        const uint8_t padding = static_cast<uint8_t>(cipherSize - length);
        for (size_t i = length; i < cipherSize; ++i)
            if (output[i] != padding)
                std::abort();
    } else {
        if (std::vector<uint8_t>(key->GetIV(), key->GetIV() + 8) != ivBefore)
            std::abort();
        if (cipherSize % 8 == 0 && length != 0)
            std::abort();
    }
    return 0;
}
