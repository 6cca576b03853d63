/*
 * Gives this library its own helper class for text, file, time and Base64 work, with each method
 * handing its arguments to the shared UtilsImpl functions. What is added here is the choice of
 * fixed arguments, such as code set names, and the way Base64 errors surface. The Base64 calls
 * take a failure record that turns an error into a CrlException, so callers of this library meet
 * one exception type. No state is kept between calls.
 */
#include "QELGetOneCrl/Utils.h"

#include <utility>

#include "QELGetOneCrl/CrlException.h"
#include "QELValidationCommon/UtilsImpl.h"

namespace QELGetOneCrlLib {

namespace U = QELValidationPrivat::UtilsImpl;

namespace {

// Must not return: the shared code hands over an error here and control leaves by the exception.
[[noreturn]] void RaiseBase64(int code, const wchar_t* message) {
    CrlException::Throw(code, message);
}

// Pairs the shared table of error codes with the function that raises them. All four Base64
// methods below pass this same record.
const QELValidationPrivat::Failure kBase64Failure{&QELValidationPrivat::kServiceCodes, RaiseBase64};

}  // namespace

Utils::~Utils() = default;

// Takes the text by value and moves it on, so a caller's own string is not changed.
std::string Utils::ToUpper(std::string text) {
    return U::ToUpper(std::move(text));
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
    return U::MultiByte2WideChar(text.c_str(), 0, codeSet);
}
std::string Utils::UTF8Decode(const char* text) {
    return U::UTF8Decode(text);
}
// `ascii` only picks the code set name: true gives "ASCII", false gives "UTF-8".
std::string Utils::WideChar2String(const wchar_t* text, bool ascii) {
    return U::WideChar2String(text, ascii ? "ASCII" : "UTF-8");
}
int Utils::htoi(const char* text) {
    return U::htoi(text);
}
std::string Utils::Bin2HexStr(const unsigned char* data, size_t count, int group, const char* separator) {
    return U::Bin2HexStr(data, count, group, separator);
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
bool Utils::LoadBinaryFile(const std::wstring& path, qelstd::QELArray<unsigned char>& out) {
    return U::LoadBinaryFile(path, out);
}
bool Utils::LoadTextFile(const std::wstring& path, std::string& out) {
    return U::LoadTextFile(path, out);
}
bool Utils::SaveBinaryFile(const std::wstring& path, const qelstd::QELArray<unsigned char>& data) {
    return U::SaveBinaryFile(path, data);
}
bool Utils::SaveTextFile(const std::wstring& path, const std::string& text) {
    return U::SaveTextFile(path, text);
}
size_t Utils::Base64Decode(const char* text, qelstd::QELArray<unsigned char>& out) {
    return U::Base64Decode(kBase64Failure, text, out);
}
// Passes a C string, so the length is not handed over and text after an embedded NUL is not seen.
size_t Utils::Base64Decode(const std::string& text, qelstd::QELArray<unsigned char>& out) {
    return U::Base64Decode(kBase64Failure, text.c_str(), out);
}
size_t Utils::Base64Encode(const unsigned char* data, size_t length, std::string& out, lineBreakType lineBreak) {
    return U::Base64Encode(kBase64Failure, data, length, out, lineBreak);
}
size_t Utils::Base64Encode(const qelstd::QELArray<unsigned char>& data, std::string& out, lineBreakType lineBreak) {
    return U::Base64Encode(kBase64Failure, data.GetData(), data.GetSize(), out, lineBreak);
}

}  // namespace QELGetOneCrlLib
