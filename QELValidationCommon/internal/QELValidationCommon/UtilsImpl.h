#pragma once
// One implementation of the members of the four libraries' Utils classes
// (string, text-encoding, hexadecimal, time, file and Base64 functions).
// Each library's Utils forwards to these.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "QELValidationCommon/Failure.h"
#include "qelstd/QELVector.h"

namespace QELValidationPrivat {
namespace UtilsImpl {

std::string ToUpper(std::string text);
std::string& StringReplaceAll(std::string& text, const std::string& search, const std::string& replacement);
std::string& RemoveSubstr(std::string& text, const std::string& remove);
long MyFind(const std::string& text, const char* search, size_t* endPosition, bool reverse);
bool StartsWith(const std::string& text, const std::string& prefix);
bool EndsWith(const std::string& text, const std::string& suffix);
void Trim(std::string& text, const char* set);
void TrimLeft(std::string& text, const char* set);
void TrimRight(std::string& text, const char* set);
void CutLeft(std::string& text, const char* marker);
void CutRight(std::string& text, const char* marker);
bool SplitString(const std::string& text, const std::string& delimiter, std::vector<std::string>& out,
                 bool skipTrailingEmpty);

// `length` 0: up to the terminating NUL.
std::wstring MultiByte2WideChar(const char* text, size_t length, const char* codeSet);
std::string UTF8Decode(const char* text);
std::string WideChar2String(const wchar_t* text, const char* codeSet);

uint32_t HexStr2Bin(const std::string& text, std::vector<unsigned char>& out);
int32_t htoi(const char* text);
std::string Bin2HexStr(const unsigned char* data, size_t count, int group, const char* separator);
void Bignum2HexStr(const unsigned char* data, int length, bool spaced, std::string& out);

std::wstring ConvTime_t(const time_t* time, bool local);
std::wstring ConvTime_t(const char* format, const time_t* time, bool local);

bool LoadBinaryFile(const std::wstring& path, qelstd::QELArray<unsigned char>& out);
bool LoadTextFile(const std::wstring& path, std::string& out);
bool SaveBinaryFile(const std::wstring& path, const qelstd::QELArray<unsigned char>& data);
bool SaveTextFile(const std::wstring& path, const std::string& text);

// Failures raise `fail`'s exception: badParam "in = NULL" / "len = 0",
// base64Decode / base64Encode with an empty message.
size_t Base64Decode(const Failure& fail, const char* text, qelstd::QELArray<unsigned char>& out);
size_t Base64Encode(const Failure& fail, const unsigned char* data, size_t length, std::string& out, int lineBreakType);

}  // namespace UtilsImpl
}  // namespace QELValidationPrivat
