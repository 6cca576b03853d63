// requires: QELCertMgrcExtensions
// The container utilities' conversion of a container's stored creation date
// (DDMMYYYYhhmmss, local time) from the card's record: any text, of any
// length, gives a time or the access layer's InternalError, and is never read
// past its end (the input is copied into a buffer of exactly its size).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrcExtensions/ContainerUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool zone = [] {
        // A zone with summer time, so that both branches of the daylight
        // correction run.
        setenv("TZ", "Europe/Prague", 1);
        tzset();
        return true;
    }();
    (void)zone;
    std::unique_ptr<char[]> text(new char[size ? size : 1]);
    for (size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>(data[i]);
    try {
        (void)QELCertMgrc::Extensions::Starcos::ContainerUtils::CreationTimeFromString(text.get(), size);
    } catch (const QELCertMgrc::Exceptions::InternalError&) {
    }
    return 0;
}
