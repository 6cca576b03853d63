#pragma once
// What the card base needs of the ISO 7816-4 command layer: one SELECT of
// the master file by its identifier that asks for the FCP template (P1 0,
// P2 selection option 4).
#include <cstdint>

namespace Cardloft::Core {

class Wsc;

// The command layer's answer when no SELECT could be sent (PC/SC's
// "unexpected state"), as a closed command layer gives it.
constexpr int kNoCommandLayer = static_cast<int>(0x8010001Fu);

// The command layer's result; the FCP in `response`, its length in
// `responseLength` (the buffer size on entry).
int SelectMasterFileFcp(Wsc& wsc, uint32_t masterFileId, unsigned char* response, unsigned int& responseLength);

}  // namespace Cardloft::Core
