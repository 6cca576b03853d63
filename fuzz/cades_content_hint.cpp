// requires: QELCrypt2
// The content-hints attribute read from outside bytes, with the MIME type taken
// from its description.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "QELCrypt2/ContentAttributes.h"
#include "crypt_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    crypt_fuzz::DecodeAttribute<QELCrypt2Lib::ContentHintAttribute>(
        data, size, [](const QELCrypt2Lib::ContentHintAttribute& attr) {
            // The MIME type is read only from id-data content.
            if (!attr.GetMimeType().empty() && attr.GetContentType() != L"1.2.840.113549.1.7.1")
                std::abort();
        });
    return 0;
}
