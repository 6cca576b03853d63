// requires: QELCrypt2
// The mime-type attribute read from outside bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "QELCrypt2/ContentAttributes.h"
#include "crypt_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    crypt_fuzz::DecodeAttribute<QELCrypt2Lib::MimeTypeAttribute>(
        data, size, [](const QELCrypt2Lib::MimeTypeAttribute& attr) { (void)attr.GetMimeType(); });
    return 0;
}
