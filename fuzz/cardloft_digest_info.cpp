// requires: QELCardloftCore
// Hash::FromDigestInfo over arbitrary bytes, as signing raw data that is
// itself a DigestInfo receives them. A recognised input yields a final hash
// whose DigestInfo is exactly the input and whose digest is its tail; any
// other input yields null.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "QELCardloftCore/Hash.h"

using namespace Cardloft::Core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0xFFFFFFFFu)
        return 0;
    std::unique_ptr<Hash> hash(Hash::FromDigestInfo(data, static_cast<unsigned int>(size)));
    if (!hash)
        return 0;
    if (!hash->IsFinal() || hash->GetDigestInfoSize() != size || hash->GetSize() >= size)
        std::abort();
    if (std::memcmp(hash->GetDigestInfo(), data, size) != 0)
        std::abort();
    if (std::memcmp(hash->GetHash(), data + size - hash->GetSize(), hash->GetSize()) != 0)
        std::abort();
    if (hash->GetTypeNID() == 0 || hash->GetType() > HashTypeSha512)
        std::abort();
    return 0;
}
