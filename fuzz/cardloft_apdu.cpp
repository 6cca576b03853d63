// requires: QELCardloftCore
// Command and response APDUs over arbitrary bytes. A command that parses
// must rebuild to exactly the input from its fields in the form it was read
// in; refusals are 101 only. A response splits into data and status word
// that join to the input, and its data objects either parse within the
// data or are refused with the TLV codec's own exception.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "QELCardloftCore/Apdu.h"
#include "QELCardloftCore/CardloftCoreException.h"

using Cardloft::Core::CardloftCoreException;

namespace {

void AppendLength(std::vector<uint8_t>& out, uint32_t value, bool extended) {
    if (extended)
        out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

void Command(const uint8_t* data, size_t size) {
    try {
        const Cardloft::Core::CommandAPDU apdu(data, size);
        std::vector<uint8_t> rebuilt(apdu.m_header);
        if (apdu.m_extended)
            rebuilt.push_back(0);
        if (apdu.m_lc) {
            if (*apdu.m_lc != apdu.m_data.size() || *apdu.m_lc == 0)
                std::abort();
            AppendLength(rebuilt, *apdu.m_lc, apdu.m_extended);
            rebuilt.insert(rebuilt.end(), apdu.m_data.begin(), apdu.m_data.end());
        } else if (!apdu.m_data.empty()) {
            std::abort();
        }
        if (apdu.m_le)
            AppendLength(rebuilt, *apdu.m_le, apdu.m_extended);
        if (rebuilt != std::vector<uint8_t>(data, data + size))
            std::abort();
    } catch (const CardloftCoreException& e) {
        const bool nullInput = data == nullptr && e.GetErrorNumber() == CardloftCoreException::InvalidParameter;
        if (e.GetErrorNumber() != CardloftCoreException::InvalidApdu && !nullInput)
            std::abort();
    }
}

void Response(const uint8_t* data, size_t size) {
    try {
        Cardloft::Core::ResponseAPDU apdu(data, size);
        std::vector<uint8_t> joined(apdu.m_data);
        joined.insert(joined.end(), apdu.m_sw.begin(), apdu.m_sw.end());
        if (apdu.m_sw.size() != 2 || joined != std::vector<uint8_t>(data, data + size))
            std::abort();
        size_t total = 0;
        for (const auto& object : apdu.GetDataObjects())
            total += object.m_tag.GetValue().size() + object.m_value.size();
        if (total > apdu.m_data.size())
            std::abort();
    } catch (const CardloftCoreException& e) {
        switch (e.GetErrorNumber()) {
        case 100:
        case 101:
        case 104:
        case 105:
        case 110:
            break;
        default:
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Command(data, size);
    Response(data, size);
    return 0;
}
