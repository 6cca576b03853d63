#pragma once
// Shared by the fuzz targets: an invariant that must hold for every input.
// A broken one aborts, which the fuzzer and the corpus replay report as a
// crash with the input that caused it; an exception would be caught or
// unwound by the target and hide the fault.
#include <cstdlib>

namespace fuzz_check {

inline void Check(bool condition) {
    if (!condition)
        std::abort();
}

}  // namespace fuzz_check
