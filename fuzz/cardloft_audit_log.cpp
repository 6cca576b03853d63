// requires: QELCardloftCore
// AuditLogRecord::Parse over arbitrary card bytes: it never throws and never
// gives null; a readable record encodes into the stored bytes it came from
// (the type byte normalised as the record class keeps it) and parses back
// into the same class and time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "QELCardloftCore/AuditLog.h"
#include "QELCardloftCore/CardloftCoreException.h"

using namespace Cardloft::Core;
using namespace Cardloft::Core::AuditLog;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<AuditLogRecord> record;
    try {
        record = AuditLogRecord::Parse(size ? data : nullptr, size);
    } catch (...) {
        std::abort();
    }
    if (!record)
        std::abort();
    if (dynamic_cast<InvalidRecord*>(record.get())) {
        try {
            record->Encode();
            std::abort();
        } catch (const CardloftCoreException& e) {
            if (e.GetErrorNumber() != 110)
                std::abort();
        }
        return 0;
    }
    const qelstd::QELArray<unsigned char> encoded = record->Encode();
    if (encoded.size() > size || encoded.size() < 9 ||
        std::memcmp(encoded.GetData() + 1, data + 1, encoded.size() - 1) != 0)
        std::abort();
    const unsigned char type = data[0];
    const unsigned char expected =
        type < 0x20 ? static_cast<unsigned char>(0x10 | (type & 3)) : static_cast<unsigned char>(type & 0xF0);
    if (encoded.GetData()[0] != expected)
        std::abort();
    const auto again = AuditLogRecord::Parse(encoded.GetData(), encoded.size());
    const AuditLogRecord& first = *record;
    const AuditLogRecord& second = *again;
    if (typeid(second) != typeid(first) || second.GetTime() != first.GetTime() || second.GetTime().size() != 14)
        std::abort();
    return 0;
}
