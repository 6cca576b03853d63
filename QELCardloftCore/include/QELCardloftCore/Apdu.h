#pragma once
// Command and response APDUs split into their ISO/IEC 7816-4 parts
// (section 5.1: cases 1 to 4 in short and extended length form). Values;
// users read the fields directly. Bad input raises CardloftCoreException:
// 100 for a null pointer, 101 for lengths that contradict the fields;
// nothing is logged.
#include <cstdint>
#include <vector>

#include "QELCardloftCore/CardloftCoreExport.h"
#include "QELCardloftCore/TLV.h"
#include "qelstd/optional.h"

namespace Cardloft::Core {

class QELCARDLOFTCORE_EXPORT CommandAPDU {
public:
    CommandAPDU(const unsigned char* apdu, unsigned long len);
    // Fills the fields from the raw command. The extended flag is set as
    // soon as byte 4 announces the extended form, also when parsing then
    // fails.
    void ParseAPDU(const unsigned char* apdu, unsigned long len);

    std::vector<unsigned char> m_header;  // CLA, INS, P1, P2
    qelstd::optional<uint32_t> m_lc;      // present when the command carries data
    std::vector<unsigned char> m_data;
    qelstd::optional<uint32_t> m_le;  // the field's raw value: a zero field is 0
    bool m_extended = false;
};

class QELCARDLOFTCORE_EXPORT ResponseAPDU {
public:
    ResponseAPDU(const unsigned char* apdu, unsigned long len);
    void ParseAPDU(const unsigned char* apdu, unsigned long len);
    // The BER-TLV objects of the data, parsed on the first call. Errors of
    // the TLV codec pass out and leave the objects unparsed, so the next
    // call tries again.
    std::vector<TLVDataObject>& GetDataObjects();
    // Empties the objects and fills them from the data.
    void ParseTLV();

    std::vector<unsigned char> m_sw;  // SW1, SW2
    std::vector<unsigned char> m_data;
    std::vector<TLVDataObject> m_dataObjects;
    bool m_parsed = false;
};

}  // namespace Cardloft::Core
