// requires: QELCardloftCore
// A PIN-pad reader's feature list and verify output from the input
// (fuzz/cardloft_pcsc_fuzz.h): the list is read in 6-byte items within the
// returned length, only tags 1 to 19 are marked, and VerifySPE answers with
// one of the layer's codes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "QELCardloftCore/Wsc.h"
#include "cardloft_pcsc_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace Cardloft::Core;
    cardloft_fuzz::InputWinSCard scard(data, size);
    Wsc wsc(std::make_unique<cardloft_fuzz::FuzzManager>(&scard, Pcsc::ProtocolT1), false, &scard);
    if (wsc.Open(0, Pcsc::ProtocolT1) != 0)
        std::abort();
    ReaderFeatures features;
    const int query = wsc.ReaderGetFeatureRequest(features);
    if (features.queried != 1)
        std::abort();
    for (int i = 0; i < ReaderFeatures::kCount; ++i) {
        const ReaderFeature& feature = features.features[i];
        if (feature.tag != i + 1 || feature.present > 1 || (query != 0 && feature.present))
            std::abort();
    }
    unsigned int tries = 99;
    const int result = wsc.VerifySPE(0x81, tries);
    const bool known = result == 0 || result == 22 || (static_cast<uint32_t>(result) & 0xFFFF0000u) == 0x80100000u;
    if (!known || (tries != 99 && tries > 15))
        std::abort();
    return 0;
}
