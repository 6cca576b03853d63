#pragma once
// What a reader announces through the PC/SC part 10 feature request: the
// control code of each feature it has. The command layer fills it, the
// reader keeps it.
#include <cstdint>

#include "QELCardloftCore/CardloftCoreExport.h"

namespace Cardloft::Core {

// One feature of the PC/SC part 10 list.
struct QELCARDLOFTCORE_EXPORT ReaderFeature {
    uint8_t tag = 0;       // 1 to 19
    uint16_t present = 0;  // 1 when the reader announced the feature
    uint32_t controlCode = 0;
    void Clear(unsigned char newTag) {
        tag = newTag;
        present = 0;
        controlCode = 0;
    }
};

// The 19 features of PC/SC part 10 in tag order, and whether a feature
// request has filled them.
struct QELCARDLOFTCORE_EXPORT ReaderFeatures {
    static constexpr int kCount = 19;
    ReaderFeature features[kCount];
    uint16_t queried = 0;
    ReaderFeatures() { Clear(); }
    void Clear() {
        for (int i = 0; i < kCount; ++i)
            features[i].Clear(static_cast<unsigned char>(i + 1));
        queried = 0;
    }
};

}  // namespace Cardloft::Core
