#pragma once
#include <cstddef>

#include "qelstd/QELStlExport.h"
#include "qelstd/QELString.h"

namespace qelstd {

class QELSTL_EXPORT Utils {
public:
    // Converts `len` bytes of `text` (0: up to its NUL) from the code set
    // `fromCode` to wide text. Returns the text up to its first NUL, or an
    // empty string when the code set is unknown or the input is invalid.
    static QELBasicString<wchar_t> MultiByte2WideChar(const char* text, size_t len, const char* fromCode);
    static QELBasicString<wchar_t> MultiByte2WideChar(const QELBasicString<char>& text, const char* fromCode);
};

}  // namespace qelstd
