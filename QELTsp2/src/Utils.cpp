/*
 * Offers helpers for strings, hex text, character sets and time, each passing its arguments to the
 * shared functions in UtilsImpl. Those that edit text work on the caller's string through a
 * reference, while the others return or fill a separate result. The layer settles some details on
 * the way, such as code set names and the order of arguments.
 */
#include "QELTsp2/Utils.h"

#include <utility>

#include "QELValidationCommon/UtilsImpl.h"

namespace QELTsp2Lib {

namespace U = QELValidationPrivat::UtilsImpl;

Utils::~Utils() = default;

std::string Utils::ToUpper(std::string text) {
    // The parameter is already a private copy, so moving it on saves a second one.
    return U::ToUpper(std::move(text));
}
// Search and replacement are taken by value, so they stay unchanged even if the caller passes the
// same string that is being edited.
std::string& Utils::StringReplaceAll(std::string& text, std::string search, std::string replacement) {
    return U::StringReplaceAll(text, search, replacement);
}
std::string& Utils::RemoveSubstr(std::string& text, std::string remove) {
    return U::RemoveSubstr(text, remove);
}
long Utils::MyFind(const std::string& text, const char* search, size_t* endPosition, bool reverse) {
    return U::MyFind(text, search, endPosition, reverse);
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
bool Utils::SplitString(std::string text, std::string delimiter, std::vector<std::string>& out,
                        bool skipTrailingEmpty) {
    return U::SplitString(text, delimiter, out, skipTrailingEmpty);
}
void Utils::CutLeft(std::string& text, const char* marker) {
    U::CutLeft(text, marker);
}
void Utils::CutRight(std::string& text, const char* marker) {
    U::CutRight(text, marker);
}
std::wstring Utils::MultiByte2WideChar(const char* text, const char* codeSet) {
    return U::MultiByte2WideChar(text, 0, codeSet);
}
std::wstring Utils::MultiByte2WideChar(const std::string& text, const char* codeSet) {
    // Hands on the character pointer but not the string's size, so the callee cannot tell an
    // embedded NUL from the end.
    return U::MultiByte2WideChar(text.c_str(), 0, codeSet);
}
std::string Utils::UTF8Decode(const char* text) {
    return U::UTF8Decode(text);
}
std::string Utils::WideChar2String(const wchar_t* text, bool ascii) {
    // The flag picks the target set: true gives ASCII, false gives UTF-8.
    return U::WideChar2String(text, ascii ? "ASCII" : "UTF-8");
}
unsigned int Utils::HexStr2Bin(std::string text, std::vector<unsigned char>& out) {
    return U::HexStr2Bin(text, out);
}
int Utils::htoi(const char* text) {
    return U::htoi(text);
}
std::string Utils::Bin2HexStr(const unsigned char* data, size_t count, int group, const char* separator) {
    return U::Bin2HexStr(data, count, group, separator);
}
std::wstring Utils::ConvTime_t(const time_t* time, bool local) {
    return U::ConvTime_t(time, local);
}
std::wstring Utils::ConvTime_t(const char* format, const time_t* time, bool local) {
    return U::ConvTime_t(format, time, local);
}

}  // namespace QELTsp2Lib
