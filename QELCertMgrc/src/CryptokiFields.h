#pragma once
// The fixed-size text fields of CK_INFO, CK_SLOT_INFO and CK_TOKEN_INFO:
// blank-padded, without a terminator, UTF-8 by PKCS#11 v2.40.
#include <cstddef>
#include <string>

#include "QELCertMgrc/Utils.h"
#include "qelstd/QELString.h"

namespace QELCertMgrcPrivat {

// The field's bytes as they are (serial numbers, UTC time).
template <size_t N>
std::string FieldBytes(const unsigned char (&field)[N]) {
    return std::string(reinterpret_cast<const char*>(field), N);
}

// The field without its trailing blanks, as wide text.
template <size_t N>
qelstd::QELBasicString<wchar_t> FieldText(const unsigned char (&field)[N]) {
    return QELCertMgrc::Utils::MultiByte2WideChar(QELCertMgrc::Utils::DecodeCryptokiString(FieldBytes(field)), "UTF-8");
}

}  // namespace QELCertMgrcPrivat
