// requires: QELCardloftCore
// The free-space walk of the card base over arbitrary SELECT responses, as
// the card returns them for the master file's FCP template. The walk must
// stay inside the response (the input is exactly as long as the card's
// answer) and agree with a plain reading of ISO/IEC 7816-4 written here
// with checked access: one template whose length byte covers the rest, its
// objects taken in order, the first tag 0x85 of 1 to 4 bytes giving the
// number, one of length 0 giving 0, anything that runs past the template
// ending the walk with 0.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "QELCardloftCore/Card.h"

namespace {

uint64_t Reference(const std::vector<unsigned char>& r) {
    if (r.size() < 3 || r.size() != static_cast<size_t>(r.at(1)) + 2)
        return 0;
    size_t at = 2;
    while (r.size() - at >= 2) {
        const unsigned char tag = r.at(at);
        const size_t length = r.at(at + 1);
        if (at + 2 + length > r.size())
            return 0;
        if (tag == 0x85 && length == 0)
            return 0;
        if (tag == 0x85 && length <= 4) {
            uint64_t value = 0;
            for (size_t i = 0; i < length; ++i)
                value = value * 256 + r.at(at + 2 + i);
            return value;
        }
        at += 2 + length;
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0xFFFF)
        return 0;
    const uint64_t walked = Cardloft::Core::Card::FreeSpaceFromFcp(data, static_cast<unsigned int>(size));
    if (walked > 0xFFFFFFFFu || walked != Reference(std::vector<unsigned char>(data, data + size)))
        std::abort();
    return 0;
}
