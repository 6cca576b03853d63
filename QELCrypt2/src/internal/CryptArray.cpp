/*
 * Converts the bytes to a QELArray and wipes them with OPENSSL_cleanse, which compilers do not
 * optimise away, before the array is emptied.
 */
#include "QELCrypt2/CryptArray.h"

#include <openssl/crypto.h>

namespace QELCrypt2Lib {

CryptArray::operator qelstd::QELArray<unsigned char>() const {
    return qelstd::QELArray<unsigned char>(data(), size());
}

void CryptArray::Cleanse() {
    ZeroOut(data(), size());
    clear();
}

void CryptArray::ZeroOut(void* data, size_t length) {
    if (data && length)
        OPENSSL_cleanse(data, length);
}

}  // namespace QELCrypt2Lib
