#include "QELCardloftCore/Random.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

#include "QELCardloftCore/Hash.h"
#include "QELCardloftCore/OpenSsl.h"

namespace Cardloft::Core {

// The static members hide OpenSSL's functions of the same names.
void Random::RAND_seed(const uint8_t* data, uint32_t length) {
    if (data == nullptr || length == 0)
        return;
    ::RAND_seed(data, static_cast<int>(length));
}

bool Random::RAND_bytes(uint8_t* out, uint32_t length) {
    if (out == nullptr)
        return false;
    return ::RAND_bytes(out, static_cast<int>(length)) == 1;
}

void Random::SeedRandom() {
    // All 64 bytes go to the generator: zero them first, so that the bytes
    // after the time text are defined.
    char stamp[64];
    std::memset(stamp, 0, sizeof stamp);
    OpenSsl::GetTimestamp(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S");
    RAND_seed(reinterpret_cast<const uint8_t*>(stamp), sizeof stamp);

    uint8_t drawn[1000];
    RAND_bytes(drawn, sizeof drawn);
    HashSha224 digest(drawn, sizeof drawn);
    OPENSSL_cleanse(drawn, sizeof drawn);
    RAND_seed(digest.GetHash(), digest.GetSize());
}

}  // namespace Cardloft::Core
