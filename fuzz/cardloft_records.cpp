// requires: QELCardloftCore
// ParseTlv of every metadata record kind on every card type over arbitrary
// card bytes: the first input byte picks the kind (low nibble, 0 to 6 with
// the bare header) and the card type (high nibble, 0 to 4); the rest is the
// record exactly as long as the card returned it. A refused record is left
// cleared with nothing consumed; an accepted one covers no more than the
// input and builds into a stored form that reads back and, after one round,
// builds into the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "QELCardloftCore/CardRecords.h"

using namespace Cardloft::Core;

namespace {

template <class Record>
std::vector<unsigned char> Build(const Record& record) {
    unsigned char out[256];
    unsigned int written = 0;
    if (!record.BuildTlv(out, sizeof out, &written) || written == 0 || written > sizeof out)
        std::abort();
    return std::vector<unsigned char>(out, out + written);
}

template <class Record>
Record Fresh(CardType type) {
    return Record(type);
}

template <>
CardHashRecord Fresh<CardHashRecord>(CardType) {
    return CardHashRecord();
}

template <class Record>
void Check(CardType type, const uint8_t* data, size_t size) {
    Record record = Fresh<Record>(type);
    unsigned int consumed = 12345;
    if (!record.ParseTlv(data, static_cast<unsigned int>(size), &consumed)) {
        const std::vector<unsigned char> cleared = Build(Fresh<Record>(type));
        if (consumed != 0 || Build(record) != cleared)
            std::abort();
        return;
    }
    if (consumed == 0 || consumed > size)
        std::abort();
    const std::vector<unsigned char> first = Build(record);
    Record again = Fresh<Record>(type);
    unsigned int againConsumed = 0;
    // Flags stored wider than the card type writes them (an ECC bit on
    // types 1-3) can change the layout once, so the stored form may read
    // back shorter; after that round it is stable.
    if (!again.ParseTlv(first.data(), static_cast<unsigned int>(first.size()), &againConsumed) ||
        againConsumed > first.size())
        std::abort();
    const std::vector<unsigned char> second = Build(again);
    Record third = Fresh<Record>(type);
    if (!third.ParseTlv(second.data(), static_cast<unsigned int>(second.size()), nullptr) || Build(third) != second)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096)
        return 0;
    const CardType type = static_cast<CardType>((data[0] >> 4) % 5);
    const uint8_t* record = data + 1;
    const size_t length = size - 1;
    switch (data[0] & 0x0F) {
    case 0:
        Check<CardContainerRecord>(type, record, length);
        break;
    case 1:
        Check<CardHashRecord>(type, record, length);
        break;
    case 2:
        Check<CardCertificateRecord>(type, record, length);
        break;
    case 3:
        Check<CardPublicKeyRecord>(type, record, length);
        break;
    case 4:
        Check<CardPrivateKeyRecord>(type, record, length);
        break;
    case 5:
        Check<CardFileStorageRecord>(type, record, length);
        break;
    default:
        Check<CardCommonAttribute>(type, record, length);
        break;
    }
    return 0;
}
