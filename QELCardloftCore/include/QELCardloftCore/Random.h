#pragma once
// Random bytes of the card core, over OpenSSL's generator (usable from
// several threads; no lock of its own).
#include <cstdint>

#include "QELCardloftCore/CardloftCoreExport.h"

namespace Cardloft::Core {

class QELCARDLOFTCORE_EXPORT Random {
public:
    // Adds the bytes to the generator.
    static void RAND_seed(const uint8_t* data, uint32_t length);
    // True when the generator filled the buffer.
    static bool RAND_bytes(uint8_t* out, uint32_t length);
    // Seeds with the formatted current time, then with the SHA-224 of 1000
    // drawn bytes. For hosts; the library does not call it.
    static void SeedRandom();
};

}  // namespace Cardloft::Core
