// requires: QELCrypt2
// TimeStampAttribute::Decode of outside bytes: failures only as
// CryptException or the time-stamp library's TspException; a decoded
// attribute reads its token, orders against itself as equal, copies with
// the same encoding and value, and is made again from its token by the
// factory with the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <openssl/err.h>

#include "QELCrypt2/TimeStampAttribute.h"
#include "QELTsp2/TspException.h"
#include "crypt_fuzz.h"

using QELCrypt2Lib::TimeStampAttribute;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    crypt_fuzz::DecodeAttribute<TimeStampAttribute, QELTsp2Lib::TspException>(
        data, size, [](const TimeStampAttribute& attribute) {
            (void)attribute.m_TimeStamp.GetTime();
            (void)attribute.m_TimeStamp.GetMessageImprint();
            (void)attribute.m_TimeStamp.GetTsaCertificate();
            if (TimeStampAttribute::CompareByTime(&attribute, &attribute) != 0)
                std::abort();
            const qelstd::QELArray<unsigned char> value = attribute.GetValue();
            crypt_fuzz::Try([&] {
                const TimeStampAttribute made = TimeStampAttribute::CreateFromTimeStamp(
                    TimeStampAttribute::timeStampTypeArchiveV3, attribute.m_TimeStamp);
                if (made.m_TimeStamp.GetTime() != attribute.m_TimeStamp.GetTime())
                    std::abort();
            });
            TimeStampAttribute copy(attribute);
            if (copy.GetValue() != value)
                std::abort();
        });
    ERR_clear_error();
    return 0;
}
