#pragma once
// Shared by the fuzz targets of the crypto library: its start-up, once per
// process, and the rule that a CryptException is an accepted answer to
// outside data (anything else - a crash, another exception - is a finding).
#include <cstdlib>

#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/QELCrypt2.h"

namespace crypt_fuzz {

inline void Start() {
    static const bool started = QELCrypt2_Initialize(0);
    if (!started)
        std::abort();
}

// Runs `f`; a CryptException ends it quietly.
template <class F>
void Try(F f) {
    try {
        f();
    } catch (const QELCrypt2Lib::CryptException&) {
    }
}

}  // namespace crypt_fuzz
