/*
 * Offers Base64 conversion and the current time to the library; the Base64 work goes to shared
 * code, which is given CryptFailure so that its errors arrive as CryptException.
 */
#include "QELCrypt2/CryptUtils.h"

#include "QELValidationCommon/UtilsImpl.h"
#include "internal/CryptFailure.h"

namespace QELCrypt2Lib {

namespace U = QELValidationPrivat::UtilsImpl;

CryptUtils::~CryptUtils() = default;

size_t CryptUtils::Base64Encode(const unsigned char* data, size_t length, std::string& out, cptLineBreakType breaks) {
    return U::Base64Encode(QELCrypt2Privat::CryptFailure(), data, length, out, breaks);
}

size_t CryptUtils::Base64Encode(const qelstd::QELArray<unsigned char>& data, std::string& out,
                                cptLineBreakType breaks) {
    // An empty array is passed on as null with length 0, so GetData is not called on it.
    return Base64Encode(data.IsEmpty() ? nullptr : data.GetData(), data.GetSize(), out, breaks);
}

size_t CryptUtils::Base64Decode(const char* text, qelstd::QELArray<unsigned char>& out) {
    return U::Base64Decode(QELCrypt2Privat::CryptFailure(), text, out);
}

size_t CryptUtils::Base64Decode(const std::string& text, qelstd::QELArray<unsigned char>& out) {
    return Base64Decode(text.c_str(), out);
}

// Counts seconds since the epoch, so no time zone is involved.
time_t CryptUtils::GetCurrentTimeUTC() {
    return time(nullptr);
}

}  // namespace QELCrypt2Lib
