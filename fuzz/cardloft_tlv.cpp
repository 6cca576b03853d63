// requires: QELCardloftCore
// Both TLV codecs of the card core over arbitrary bytes, read as a card
// response is: object after object from the running offset until the input
// ends or an object is refused. Refusals must be the codecs' own exceptions;
// every object read lies within the input and encodes to bytes that read
// back as the same tag and value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "QELCardloftCore/CardloftCoreException.h"
#include "QELCardloftCore/TLV.h"

using Cardloft::Core::CardloftCoreException;

namespace {

void BerTlvSequence(const uint8_t* data, size_t size) {
    size_t offset = 0;
    while (offset < size) {
        try {
            unsigned long consumed = 0;
            const Cardloft::Core::TLVDataObject object =
                Cardloft::Core::TLV::Parse(data + offset, size - offset, &consumed);
            const auto& tag = object.m_tag.GetValue();
            if (consumed == 0 || consumed > size - offset || tag.size() + object.m_value.size() > consumed)
                std::abort();
            try {
                (void)object.m_tag.GetTagNumber();
            } catch (const CardloftCoreException& e) {
                if (e.GetErrorNumber() != 110 || tag.size() < 11)
                    std::abort();
            }
            const qelstd::QELArray<unsigned char> encoded = object.Encode();
            unsigned long again = 0;
            const auto reread = Cardloft::Core::TLV::Parse(encoded.GetData(), encoded.size(), &again);
            if (again != encoded.size() || !(reread.m_tag == object.m_tag) || reread.m_value != object.m_value)
                std::abort();
            offset += consumed;
        } catch (const CardloftCoreException& e) {
            if (e.GetErrorNumber() != 100 && e.GetErrorNumber() != 105)
                std::abort();
            return;
        }
    }
}

void BuilderSequence(const uint8_t* data, size_t size) {
    const uint8_t* at = data;
    const uint8_t* end = data + size;
    while (at != end) {
        try {
            const TLV object(at, end);
            const unsigned long length = object.getSerializedLen();
            if (length < object.getValue().size() + 2)
                std::abort();
            const qelstd::QELArray<unsigned char> encoded = object.getSerialized();
            if (encoded.size() != length)
                std::abort();
            const TLV reread(encoded);
            if (reread.getTag() != object.getTag() || reread.getValue() != object.getValue())
                std::abort();
            // The stored header may be longer than the encoding's (a
            // non-minimal length field); the value lies within the input.
            const size_t left = static_cast<size_t>(end - at);
            const size_t header = 2 + (at[1] < 0x80 ? 0 : (at[1] & 0x7Fu));
            if (header > left || object.getValue().size() > left - header)
                std::abort();
            at += header + object.getValue().size();
        } catch (const std::runtime_error&) {
            return;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    BerTlvSequence(data, size);
    BuilderSequence(data, size);
    return 0;
}
