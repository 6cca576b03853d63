/*
 * Passes string, hex and Base64 conversions on to the functions of the same names in
 * QELCertMgrc::Utils, so the conversion rules, including what happens on malformed input, are the
 * access layer's. The wrappers convert arguments or results just where the two interfaces use
 * different types.
 */
#include "QELCertMgrcExtensions/Utils.h"

#include <utility>

#include "QELCertMgrc/Utils.h"

namespace QELCertMgrcExtensions {

namespace Layer = QELCertMgrc::Utils;

std::string Utils::DecodeCryptokiString(const std::string& field) {
    return Layer::DecodeCryptokiString(field);
}

std::string Utils::EncodeCryptokiString(const std::string& text, size_t length) {
    return Layer::EncodeCryptokiString(text, length);
}

std::wstring Utils::MultiByte2WideChar(const char* text, const char* fromCode) {
    return Layer::MultiByte2WideChar(text, fromCode);
}

std::wstring Utils::MultiByte2WideChar(const std::string& text, const char* fromCode) {
    return Layer::MultiByte2WideChar(text, fromCode);
}

std::string Utils::WideChar2MultiByte(const wchar_t* text, const char* toCode) {
    return Layer::WideChar2MultiByte(text, toCode);
}

std::string Utils::WideChar2MultiByte(const std::wstring& text, const char* toCode) {
    return Layer::WideChar2MultiByte(text, toCode);
}

// hex is already a copy of the caller's string, so it can be moved on without touching the
// original.
int Utils::HexStr2Bin(std::string hex, std::vector<unsigned char>& out) {
    return Layer::HexStr2Bin(std::move(hex), out);
}

unsigned int Utils::htoi(const char* text) {
    return static_cast<unsigned int>(Layer::htoi(text));
}

std::string Utils::Bin2Hex(const unsigned char* data, size_t length) {
    return Layer::Bin2Hex(data, length);
}

std::string Utils::Bin2Hex(const qelstd::QELArray<unsigned char>& data) {
    return Layer::Bin2Hex(data);
}

std::vector<unsigned char> Utils::Base64Decode(const std::string& text) {
    // The layer returns its own array type, so the bytes are copied; an empty array gives an empty
    // vector.
    const qelstd::QELArray<unsigned char> bytes = Layer::Base64Decode(text);
    return std::vector<unsigned char>(bytes.Begin(), bytes.End());
}

std::string Utils::Base64Encode(const qelstd::QELArray<unsigned char>& data, lineBreakType breaks) {
    // The two enums are matched by name and not by value, so their numbering may differ. A value
    // that is neither NoLineBreaks nor CRLF is treated as LF.
    const Layer::lineBreakType layerBreaks = breaks == NoLineBreaks ? Layer::NoLineBreaks
                                             : breaks == CRLF       ? Layer::CRLF
                                                                    : Layer::LF;
    return Layer::Base64Encode(data, layerBreaks);
}

}  // namespace QELCertMgrcExtensions
