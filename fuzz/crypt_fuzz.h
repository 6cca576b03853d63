#pragma once
// Shared by the fuzz targets of the crypto library: its start-up, once per
// process, and the rule that a CryptException is an accepted answer to
// outside data (anything else - a crash, another exception - is a finding).
#include <cstdlib>

#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/QELCrypt2.h"
#include "qelstd/QELException.h"
#include "qelstd/QELVector.h"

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

// Runs `f`; an exception of the library's families (the crypto library's,
// the time-stamp and OCSP libraries', all QELException) ends it quietly.
// True when `f` returned.
template <class F>
bool TryLibrary(F f) {
    try {
        f();
        return true;
    } catch (const qelstd::QELException&) {
        return false;
    }
}

}  // namespace crypt_fuzz

namespace crypt_fuzz {

// A CAdES attribute class decoding outside bytes: every failure must be a
// CryptException (or one of `Accepted`, exceptions of the classes the
// attribute hands values to); after a decode that succeeded, `check` reads
// the object, and a copy must encode as the original does.
template <class Attribute, class... Accepted, class Check>
void DecodeAttribute(const unsigned char* data, size_t size, Check check) {
    Start();
    if (size > (1 << 20))
        return;
    Attribute attribute;
    try {
        attribute.Decode(qelstd::QELArray<unsigned char>(data, size));
    } catch (const QELCrypt2Lib::CryptException&) {
        return;
    } catch (const qelstd::QELException& e) {
        const bool accepted = (... || (dynamic_cast<const Accepted*>(&e) != nullptr));
        if (!accepted)
            std::abort();
        return;
    }
    check(attribute);
    Attribute copy(attribute);
    copy = *&copy;
    if (copy.Encode() != attribute.Encode())
        std::abort();
}

}  // namespace crypt_fuzz
