#pragma once
// Shared by the fuzz targets of the crypto library: its start-up, once per
// process, and the rule that a CryptException is an accepted answer to
// outside data (anything else - a crash, another exception - is a finding).
#include <algorithm>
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

// An attribute a container read from its message: one kept as stored
// (its value did not decode) holds its stored encoding, lies inside the
// container's encoding `message`, keeps that state in a copy and raises the
// same failure every time; any other attribute raises nothing.
template <class Attribute>
void CheckKept(const Attribute& attribute, const qelstd::QELArray<unsigned char>& message) {
    if (!attribute.IsMalformed()) {
        attribute.RaiseDecodeFailure();
        return;
    }
    const qelstd::QELArray<unsigned char> stored = attribute.Encode();
    if (stored.IsEmpty() || std::search(message.begin(), message.end(), stored.begin(), stored.end()) == message.end())
        std::abort();
    const Attribute copy(attribute);
    int codes[2] = {-1, -1};
    for (const Attribute* held : {&attribute, &copy}) {
        try {
            held->RaiseDecodeFailure();
            std::abort();
        } catch (const qelstd::QELException& e) {
            codes[held == &copy] = e.GetErrorNumber();
        }
    }
    if (codes[0] != codes[1] || copy.Encode() != stored)
        std::abort();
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
