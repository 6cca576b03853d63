#pragma once
// The PIN commands the Starcos card classes send, as upper hex, written
// from ISO/IEC 7816-4 (VERIFY 11.5.6, CHANGE REFERENCE DATA 11.5.7, RESET
// RETRY COUNTER 11.5.10) and the Ingenico terminal's own commands,
// independently of the card core's code: what tests compare the software
// card's command log with.
#include <cstdio>
#include <string>

#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/pcscd/PcscRig.h"

namespace tolvane_testing {
namespace starcos_pin_apdu {

inline std::string Header(unsigned char ins, unsigned char p1, int reference) {
    char text[16];
    std::snprintf(text, sizeof text, "00%02X%02X%02X", ins, p1, reference);
    return text;
}

inline std::string WithData(const std::string& header, const Bytes& data) {
    char lc[4];
    std::snprintf(lc, sizeof lc, "%02X", static_cast<unsigned int>(data.size()));
    return header + lc + HexUpper(data.data(), data.size());
}

inline Bytes Joined(const Bytes& first, const Bytes& second) {
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    return both;
}

// VERIFY of `reference` with `pin`.
inline std::string Verify(int reference, const Bytes& pin) {
    return WithData(Header(0x20, 0x00, reference), pin);
}
// CHANGE REFERENCE DATA P1 00: the current value, then the new one.
inline std::string ChangeReferenceData(int reference, const Bytes& current, const Bytes& next) {
    return WithData(Header(0x24, 0x00, reference), Joined(current, next));
}
// RESET RETRY COUNTER with P1 and the data as given.
inline std::string ResetRetryCounter(unsigned char p1, int reference, const Bytes& data) {
    return WithData(Header(0x2C, p1, reference), data);
}
// The Ingenico terminal's command: 80 ins 00 id 01 step (00 start, 01
// poll, 02 abort).
inline std::string Terminal(unsigned char ins, int id, unsigned char step) {
    char text[16];
    std::snprintf(text, sizeof text, "80%02X00%02X01%02X", ins, id, step);
    return text;
}

}  // namespace starcos_pin_apdu
}  // namespace tolvane_testing
