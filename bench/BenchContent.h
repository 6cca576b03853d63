#pragma once
// Content of a given size for the signing benchmarks: a fixed byte pattern,
// the same for ours and the peer.
#include <cstddef>
#include <cstdint>

#include "qelstd/QELVector.h"

namespace bench {

inline qelstd::QELArray<unsigned char> PatternContent(int64_t size) {
    qelstd::QELArray<unsigned char> content;
    content.GetVector().resize(static_cast<size_t>(size));
    for (size_t i = 0; i < content.GetSize(); ++i)
        content[i] = static_cast<unsigned char>(i * 31 + 7);
    return content;
}

}  // namespace bench
