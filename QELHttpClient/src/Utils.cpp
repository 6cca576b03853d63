/*
 * Gives the shared helpers in UtilsImpl this library's names and types. The Base64 functions also
 * pass a failure rule, so their errors arrive as QELHttpClientException and not as the
 * HttpClientException of keys and certificates. The other helpers have no such rule and answer
 * through their results.
 */
#include "QELHttpClient/Utils.h"

#include <utility>

#include "QELHttpClient/HttpClientException.h"
#include "QELValidationCommon/UtilsImpl.h"

namespace QELHttpClientLib {

namespace U = QELValidationPrivat::UtilsImpl;

namespace {

// Throw takes a string object, so a null message becomes empty text before one is built from it.
[[noreturn]] void RaiseBase64(int code, const wchar_t* message) {
    QELHttpClientException::Throw(code, message ? message : L"");
}

const QELValidationPrivat::Failure kBase64Failure{&QELValidationPrivat::kHttpClientUtilsCodes, RaiseBase64};

}  // namespace

Utils::~Utils() = default;

std::string Utils::ToUpper(std::string text) {
    return U::ToUpper(std::move(text));
}
// With "=" as marker, "a=b=c" becomes "b=c" here and "a=b" in CutRight.
void Utils::CutLeft(std::string& text, const char* marker) {
    U::CutLeft(text, marker);
}
void Utils::CutRight(std::string& text, const char* marker) {
    U::CutRight(text, marker);
}
std::wstring Utils::MultiByte2WideChar(const char* text, size_t length, const char* codeSet) {
    return U::MultiByte2WideChar(text, length, codeSet);
}
// An empty string passes length 0, which means "up to the NUL"; c_str() then starts with that NUL,
// so nothing is read beyond it.
std::wstring Utils::MultiByte2WideChar(const std::string& text, const char* codeSet) {
    return U::MultiByte2WideChar(text.c_str(), text.size(), codeSet);
}
std::string Utils::WideChar2String(const wchar_t* text, bool ascii) {
    return U::WideChar2String(text, ascii ? "ASCII" : "UTF-8");
}
std::string Utils::WideChar2String(const wchar_t* text, const char* codeSet) {
    return U::WideChar2String(text, codeSet);
}
// "0aff" read into an empty vector gives the bytes 10 and 255 and returns 2.
unsigned int Utils::HexStr2Bin(std::string text, std::vector<unsigned char>& out) {
    return U::HexStr2Bin(text, out);
}
int Utils::htoi(const char* text) {
    return U::htoi(text);
}
std::string Utils::Bin2HexStr(const unsigned char* data, size_t count, int group, const char* separator) {
    return U::Bin2HexStr(data, count, group, separator);
}
bool Utils::LoadBinaryFile(const std::wstring& path, qelstd::QELArray<unsigned char>& out) {
    return U::LoadBinaryFile(path, out);
}
bool Utils::LoadTextFile(const std::wstring& path, qelstd::QELBasicString<char>& out) {
    return U::LoadTextFile(path, out);
}
size_t Utils::Base64Decode(const char* text, qelstd::QELArray<unsigned char>& out) {
    return U::Base64Decode(kBase64Failure, text, out);
}
// No length is passed on, so text after an embedded NUL is not decoded.
size_t Utils::Base64Decode(const qelstd::QELBasicString<char>& text, qelstd::QELArray<unsigned char>& out) {
    return U::Base64Decode(kBase64Failure, text.c_str(), out);
}
// A full line of 76 characters holds 57 bytes (57 / 3 * 4). With lineBreakNone, 58 bytes give 80
// characters on one line, padding included.
size_t Utils::Base64Encode(const unsigned char* data, size_t length, qelstd::QELBasicString<char>& out,
                           lineBreakType lineBreak) {
    return U::Base64Encode(kBase64Failure, data, length, out, lineBreak);
}
size_t Utils::Base64Encode(const qelstd::QELArray<unsigned char>& data, qelstd::QELBasicString<char>& out,
                           lineBreakType lineBreak) {
    return U::Base64Encode(kBase64Failure, data.GetData(), data.GetSize(), out, lineBreak);
}

}  // namespace QELHttpClientLib
