#pragma once
// A path search in BER-TLV data with one-byte tags (ISO/IEC 7816-4 5.2), as
// the Starcos cards' key descriptions need it: each component names a tag
// and how the data at its level is read.
#include <cstddef>
#include <vector>

#include "QELCardloftCore/CardloftCoreExport.h"
#include "qelstd/QELVector.h"

namespace Cardloft::Core {

struct TLVPathComp {
    // 0: the data must be exactly one TLV with the tag; 1: the first TLV
    // with the tag among consecutive TLVs; 2: every such TLV.
    enum Mode : int { Single = 0, First = 1, Every = 2 };
    unsigned char tag;
    Mode mode;
};

// The values the path reaches from component `index` on, in order; `data`
// itself when `index` is past the path's end. Mode 0 on data that holds
// more than one TLV logs a warning and finds nothing. Malformed data throws
// std::runtime_error with the parser's message.
QELCARDLOFTCORE_EXPORT std::vector<qelstd::QELArray<unsigned char>> FindTLVObject(
    const std::vector<TLVPathComp>& path, const qelstd::QELArray<unsigned char>& data, size_t index);

}  // namespace Cardloft::Core
