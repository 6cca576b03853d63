#pragma once
// DER encodings of OpenSSL objects for the crypto library's classes, and
// the SHA-1 digest that identifies certificates and CRLs across the library.
#include <utility>

#include "qelstd/QELVector.h"

namespace QELCrypt2Privat {

// The DER of `object` through its i2d function into `out` (replaced); false
// when the encoding fails (a length below 1, or a second pass that writes
// another length).
template <class T>
bool ToDer(const T* object, int (*i2d)(const T*, unsigned char**), qelstd::QELArray<unsigned char>& out) {
    const int length = object ? i2d(object, nullptr) : 0;
    if (length < 1)
        return false;
    qelstd::QELArray<unsigned char> der(static_cast<size_t>(length), 0);
    unsigned char* p = der.GetData();
    if (i2d(object, &p) != length)
        return false;
    out = std::move(der);
    return true;
}

// SHA-1 of the bytes (of none for an empty array), 20 bytes.
qelstd::QELArray<unsigned char> Sha1Of(const qelstd::QELArray<unsigned char>& bytes);

}  // namespace QELCrypt2Privat
