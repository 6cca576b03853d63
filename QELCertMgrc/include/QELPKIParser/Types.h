#pragma once
// The value types of the certificate summary: a narrow string, a wide string
// of 4-byte characters and a vector (with unsigned char: DER bytes). They are
// the standard types themselves, so they behave as those do and a host hands
// them in and out without conversions.
#include <string>
#include <vector>

namespace QELPKIParser {

using StlString = std::string;
using StlStringW = std::wstring;
template <class T>
using Vector = std::vector<T>;

}  // namespace QELPKIParser
