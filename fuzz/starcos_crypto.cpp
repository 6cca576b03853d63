// requires: QELCardloftCore
// The path search over BER-TLV data that reads a Starcos key description,
// over input bytes with a path taken from the input: the first byte gives
// the number of components (0 to 3), two bytes each give a tag and a mode,
// the rest is the data. Malformed data must be refused with the parser's
// std::runtime_error; every value found is a part of the data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "QELCardloftCore/StarcosTlvSearch.h"

using Cardloft::Core::TLVPathComp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const size_t count = data[0] % 4;
    if (size < 1 + 2 * count)
        return 0;
    std::vector<TLVPathComp> path;
    for (size_t i = 0; i < count; ++i)
        path.push_back({data[1 + 2 * i], static_cast<TLVPathComp::Mode>(data[2 + 2 * i] % 3)});
    const size_t start = 1 + 2 * count;
    const qelstd::QELArray<unsigned char> bytes(data + start, size - start);
    const size_t index = data[0] / 4 % 4;
    try {
        for (const auto& value : Cardloft::Core::FindTLVObject(path, bytes, index))
            if (value.size() > bytes.size())
                std::abort();
    } catch (const std::runtime_error&) {
    }
    return 0;
}
