/*
 * Gives the crypto library its string, hex, character set and time helpers by forwarding to the
 * implementation shared with the validation code. Behaviour therefore changes there, not here.
 * What these methods add is small: argument copies, a few type conversions, a shortcut for empty
 * text and the choice of a character set.
 */
#include "QELCrypt2/Utils.h"

#include <utility>

#include "QELValidationCommon/UtilsImpl.h"

namespace QELCrypt2Lib {

namespace U = QELValidationPrivat::UtilsImpl;

Utils::~Utils() = default;

std::string Utils::ToUpper(std::string text) {
    return U::ToUpper(std::move(text));
}
// Both patterns are taken by value, so a caller may pass `text` itself as one of them without the
// pattern changing during the replacement.
std::string& Utils::StringReplaceAll(std::string& text, std::string search, std::string replacement) {
    return U::StringReplaceAll(text, search, replacement);
}
std::string& Utils::RemoveSubstr(std::string& text, std::string search) {
    return U::RemoveSubstr(text, search);
}
size_t Utils::MyFind(const std::string& text, const char* search, size_t* end, bool reverse) {
    // The shared implementation reports "not found" as -1, which is npos.
    return static_cast<size_t>(U::MyFind(text, search, end, reverse));
}
bool Utils::StartsWith(std::string text, std::string prefix) {
    return U::StartsWith(text, prefix);
}
bool Utils::EndsWith(std::string text, std::string suffix) {
    return U::EndsWith(text, suffix);
}
void Utils::Trim(std::string& text, const char* set) {
    U::Trim(text, set);
}
void Utils::TrimLeft(std::string& text, const char* set) {
    U::TrimLeft(text, set);
}
void Utils::TrimRight(std::string& text, const char* set) {
    U::TrimRight(text, set);
}
void Utils::CutLeft(std::string& text, const char* search) {
    U::CutLeft(text, search);
}
void Utils::CutRight(std::string& text, const char* search) {
    U::CutRight(text, search);
}
bool Utils::SplitString(std::string text, std::string delimiter, std::vector<std::string>& out,
                        bool skipTrailingEmpty) {
    return U::SplitString(text, delimiter, out, skipTrailingEmpty);
}
std::wstring Utils::MultiByte2WideChar(const char* text, size_t length, const char* charset) {
    return U::MultiByte2WideChar(text, length, charset);
}
std::wstring Utils::MultiByte2WideChar(const std::string& text, const char* charset) {
    // Empty text gives an empty result whatever the charset. The logger relies on the difference:
    // it handles empty text first and reads an empty result as a failed conversion.
    if (text.empty())
        return std::wstring();
    return U::MultiByte2WideChar(text.c_str(), text.size(), charset);
}
std::string Utils::UTF8Decode(const char* text) {
    return U::UTF8Decode(text);
}
std::string Utils::WideChar2String(const wchar_t* text, bool ascii) {
    // The flag only selects the charset name. Pkcs11Engine::Load passes false for its paths, so
    // they are converted as UTF-8. A string literal as second argument selects the overload below
    // instead.
    return U::WideChar2String(text, ascii ? "ASCII" : "UTF-8");
}
std::string Utils::WideChar2String(const wchar_t* text, const char* charset) {
    return U::WideChar2String(text, charset);
}
int Utils::HexStr2Bin(std::string hex, std::vector<unsigned char>& out) {
    // The shared function's result is narrowed to int to fit this interface.
    return static_cast<int>(U::HexStr2Bin(hex, out));
}
int Utils::htoi(const char* text) {
    return U::htoi(text);
}
std::string Utils::Bin2HexStr(const unsigned char* data, size_t length, int group, const char* separator) {
    return U::Bin2HexStr(data, length, group, separator);
}
void Utils::Bignum2HexStr(const unsigned char* data, int length, bool spaced, std::string& out) {
    U::Bignum2HexStr(data, length, spaced, out);
}
std::wstring Utils::ConvTime_t(const time_t* time, bool local) {
    return U::ConvTime_t(time, local);
}
std::wstring Utils::ConvTime_t(const char* format, const time_t* time, bool local) {
    return U::ConvTime_t(format, time, local);
}

}  // namespace QELCrypt2Lib
