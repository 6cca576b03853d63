// requires: QELCardloftCore
// The card recognition over ATRs of 0 to 40 bytes, as a reader state and
// a host hand them over: every reference's masked comparison, the card type
// of the bytes, and the card type of a reader state whose state word and
// ATR length come from the input too (a length beyond the record's array
// included). The bytes sit in a buffer of their exact length, so that a
// read past them is caught.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "QELCardloftCore/ReaderCardPair.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace Cardloft::Core;
    if (size > 40)
        return 0;
    const std::vector<unsigned char> atr(data, data + size);
    const unsigned int length = static_cast<unsigned int>(size);
    const ATR* const references[] = {&ATR_GD_Starcos_30,          &ATR_GD_Starcos_35_test1, &ATR_GD_Starcos_35_test2,
                                     &ATR_GD_Starcos_35_EasyAuth, &ATR_GD_Starcos_35_eSIGN, &ATR_GD_Starcos_37_test,
                                     &ATR_GD_Starcos_37};
    for (const ATR* reference : references) {
        if (CompareATR(*reference, atr.data(), length) && length != reference->length)
            std::abort();
    }
    const CardType type = ReaderCardPair::DetectCardTypeFromATR(atr.data(), length);
    const bool esign = CompareATR(ATR_GD_Starcos_35_eSIGN, atr.data(), length);
    const bool starcos37 =
        CompareATR(ATR_GD_Starcos_37_test, atr.data(), length) || CompareATR(ATR_GD_Starcos_37, atr.data(), length);
    if (type != (esign ? CardTypeStarcos35eSign : starcos37 ? CardTypeStarcos37 : static_cast<CardType>(0)))
        std::abort();

    // The first two bytes as the state word's low half and the ATR length,
    // the rest as the ATR.
    if (size >= 2) {
        SCARD_READERSTATE state{};
        state.dwCurrentState = data[0] << 4;
        state.cbAtr = data[1];
        std::memcpy(state.rgbAtr, data + 2, std::min(size - 2, sizeof state.rgbAtr));
        const CardType fromState = ReaderCardPair::DetectCardTypeInternal(&state);
        const bool counts = (state.dwCurrentState & SCARD_STATE_PRESENT) && !(state.dwCurrentState & SCARD_STATE_MUTE);
        if (!counts && fromState != 0)
            std::abort();
        if (fromState != 0 && state.cbAtr > sizeof state.rgbAtr)
            std::abort();
    }
    return 0;
}
