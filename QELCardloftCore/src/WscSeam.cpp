// The card base's SELECT of the master file. The command layer joins here;
// until it does, no SELECT can be sent and the caller keeps its old value.
#include "WscSeam.h"

namespace Cardloft::Core {

int SelectMasterFileFcp(Wsc&, uint32_t, unsigned char*, unsigned int& responseLength) {
    responseLength = 0;
    return kNoCommandLayer;
}

}  // namespace Cardloft::Core
