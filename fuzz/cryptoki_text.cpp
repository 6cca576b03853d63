// requires: QELCertMgrc QELCertMgrcExtensions
// The PKCS#11 access layer's text functions on outside bytes: blank-padded
// fields (also as the texts of CK_INFO, CK_SLOT_INFO and CK_TOKEN_INFO that a
// module fills), code-set conversion both ways (UTF-8 edge cases: truncated,
// overlong, surrogates, beyond U+10FFFF), hexadecimal and Base64, and the
// card-product extensions' forms of the same functions, which must agree.
// Checks the properties the layer relies on and aborts when one fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrc/PKCS11Module.h"
#include "QELCertMgrc/Reader.h"
#include "QELCertMgrc/Utils.h"
#include "QELCertMgrcExtensions/Utils.h"
#include "fuzz_check.h"

using namespace QELCertMgrc;

namespace {

using fuzz_check::Check;

// The three checks on the decoded text allow one result: a prefix of the input, not ending in a
// blank, with nothing but blanks after it. So "ab  " can only give "ab".
void PaddedFields(const std::string& text, unsigned long length) {
    std::string decoded = Utils::DecodeCryptokiString(text);
    Check(text.compare(0, decoded.size(), decoded) == 0);
    Check(decoded.empty() || decoded.back() != ' ');
    Check(text.find_first_not_of(' ', decoded.size()) == std::string::npos);
    // Encoding pads or cuts to exactly `length`, so decoding the field must equal decoding the cut
    // text: "ab c" at length 3 becomes "ab ", and both sides give "ab".
    std::string field = Utils::EncodeCryptokiString(text, length);
    Check(field.size() == length);
    Check(Utils::DecodeCryptokiString(field) == Utils::DecodeCryptokiString(text.substr(0, length)));
}

// True when every element is a Unicode scalar value, also for an empty string. The test below zero
// matters where wchar_t is signed: 0xFFFFFFFF is then -1 and would pass the upper limit.
bool ScalarValues(const std::wstring& wide) {
    for (wchar_t c : wide)
        if (c < 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return false;
    return true;
}

void Conversions(const std::string& text, const uint8_t* data, size_t size) {
    // Valid UTF-8 comes back as it was, up to its first zero byte.
    std::wstring wide = Utils::MultiByte2WideChar(text, "UTF-8");
    // An empty result skips the round trip, so text that converts to nothing is accepted.
    // Otherwise "a", a zero byte and "b" must come back as "a".
    if (!wide.empty())
        Check(Utils::WideChar2MultiByte(wide, "UTF-8") == std::string(text.c_str()));
    // No result is compared here; the calls only have to return, even for an unknown code set,
    // since nothing catches an exception.
    for (const char* code : {"CP1250", "ASCII", "UTF-16", "no-such-code-set"})
        (void)Utils::MultiByte2WideChar(text, code);

    // The bytes as wide characters, any 32-bit value.
    std::wstring raw(size / sizeof(wchar_t), L'\0');
    // The division above drops an incomplete last character: with a 4-byte wchar_t, 11 input bytes
    // give 2 characters and 8 copied bytes.
    std::memcpy(raw.data(), data, raw.size() * sizeof(wchar_t));
    std::string utf8 = Utils::WideChar2MultiByte(raw, "UTF-8");
    std::wstring upToZero(raw.c_str());
    // Surrogates and values beyond U+10FFFF have no valid UTF-8 form, so no round trip is asked of
    // them. Only the part before the first zero is judged, as only that part is compared.
    if (!utf8.empty() && ScalarValues(upToZero))
        Check(Utils::MultiByte2WideChar(utf8, "UTF-8") == upToZero);
    (void)Utils::WideChar2MultiByte(raw, "CP1250");
}

void HexAndBase64(const std::string& text, const uint8_t* data, size_t size) {
    std::vector<unsigned char> out;
    int n = Utils::HexStr2Bin(text, out);
    // Two digits make a byte and an odd count rounds up: "abc" must report (3 + 1) / 2 = 2. This
    // holds for any characters, not just hexadecimal digits.
    Check(static_cast<size_t>(n) == (text.size() + 1) / 2);
    (void)Utils::htoi(text.c_str());
    Check(Utils::Bin2Hex(data, size).size() == 2 * size);
    // InvalidArgument is the one accepted refusal of malformed Base64; another exception type
    // would leave the target.
    try {
        (void)Utils::Base64Decode(text);
    } catch (const Exceptions::InvalidArgument&) {
    }
    if (size == 0)
        return;
    qelstd::QELArray<unsigned char> bytes(data, size);
    // Decoding must ignore the line breaks that encoding inserted, whichever style was used.
    for (Utils::lineBreakType lineBreaks : {Utils::NoLineBreaks, Utils::CRLF, Utils::LF})
        Check(Utils::Base64Decode(Utils::Base64Encode(bytes, lineBreaks)) == bytes);
}

// The extensions' forms give what the layer's give (their only differences:
// an unsigned htoi and a vector from Base64Decode).
void ExtensionForms(const std::string& text, const uint8_t* data, size_t size) {
    using Ext = QELCertMgrcExtensions::Utils;
    // Gives 0 to 79, so fields come out both shorter and longer than the text; a first byte of 200
    // gives 40.
    const size_t length = size ? data[0] % 80 : 0;
    Check(Ext::DecodeCryptokiString(text) == Utils::DecodeCryptokiString(text));
    Check(Ext::EncodeCryptokiString(text, length) == Utils::EncodeCryptokiString(text, length));
    for (const char* code : {"UTF-8", "CP1250", "char"}) {
        Check(Ext::MultiByte2WideChar(text, code) == Utils::MultiByte2WideChar(text, code));
        // The pointer overloads get no length, so here the text ends at its first zero byte, while
        // the string overloads receive all of it.
        Check(Ext::MultiByte2WideChar(text.c_str(), code) == Utils::MultiByte2WideChar(text.c_str(), code));
    }
    std::wstring raw(size / sizeof(wchar_t), L'\0');
    std::memcpy(raw.data(), data, raw.size() * sizeof(wchar_t));
    Check(Ext::WideChar2MultiByte(raw, "UTF-8") == Utils::WideChar2MultiByte(raw, "UTF-8"));
    Check(Ext::WideChar2MultiByte(raw.c_str(), "char") == Utils::WideChar2MultiByte(raw.c_str(), "char"));
    std::vector<unsigned char> ours, theirs;
    // The counts are compared first, which also fills both vectors before their contents are
    // compared.
    Check(Ext::HexStr2Bin(text, ours) == Utils::HexStr2Bin(text, theirs) && ours == theirs);
    // The cast lets a negative layer result match its unsigned twin: -1 equals 4294967295.
    Check(Ext::htoi(text.c_str()) == static_cast<unsigned int>(Utils::htoi(text.c_str())));
    Check(Ext::Bin2Hex(data, size) == Utils::Bin2Hex(data, size));
    // Each decoder runs in its own try block, so a refusal by one still lets the other run and the
    // two outcomes can be compared.
    bool extFailed = false, layerFailed = false;
    std::vector<unsigned char> extBytes;
    qelstd::QELArray<unsigned char> layerBytes;
    try {
        extBytes = Ext::Base64Decode(text);
    } catch (const Exceptions::InvalidArgument&) {
        extFailed = true;
    }
    try {
        layerBytes = Utils::Base64Decode(text);
    } catch (const Exceptions::InvalidArgument&) {
        layerFailed = true;
    }
    Check(extFailed == layerFailed);
    // After a refusal neither result was assigned, so both are empty and this still holds.
    Check(extBytes == std::vector<unsigned char>(layerBytes.Begin(), layerBytes.End()));
    if (size == 0)
        return;
    qelstd::QELArray<unsigned char> bytes(data, size);
    Check(Ext::Base64Encode(bytes, Ext::NoLineBreaks) == Utils::Base64Encode(bytes, Utils::NoLineBreaks));
    Check(Ext::Base64Encode(bytes, Ext::CRLF) == Utils::Base64Encode(bytes, Utils::CRLF));
    // The byte may lie outside the enumeration; any value but 0 and 1, such as 7, must act like
    // LF.
    Check(Ext::Base64Encode(bytes, static_cast<Ext::lineBreakType>(data[0])) ==
          Utils::Base64Encode(bytes, data[0] == 0   ? Utils::NoLineBreaks
                                     : data[0] == 1 ? Utils::CRLF
                                                    : Utils::LF));
}

// A module's information structures filled with the bytes.
template <class T>
T Filled(const uint8_t* data, size_t size) {
    T value;
    // Blanks go in first, so a short input leaves the remaining text fields padded; a long one is
    // cut at the structure's size.
    std::memset(&value, ' ', sizeof value);
    std::memcpy(&value, data, std::min(size, sizeof value));
    return value;
}

void InformationRecords(const uint8_t* data, size_t size) {
    CK_INFO info = Filled<CK_INFO>(data, size);
    ModuleInfo module(&info);
    // These fields carry no terminating zero, so a text longer than its field would mean that
    // reading ran on into the next member.
    Check(module.GetManufacturer().size() <= sizeof info.manufacturerID);
    CK_SLOT_INFO slotInfo = Filled<CK_SLOT_INFO>(data, size);
    ReaderInfo slot(slotInfo);
    Check(slot.GetSlotDescription().size() <= sizeof slotInfo.slotDescription);
    CK_TOKEN_INFO tokenInfo = Filled<CK_TOKEN_INFO>(data, size);
    CardInfo card(tokenInfo);
    // Equality, unlike the other fields: the serial number must keep its full width, padding
    // included.
    Check(card.GetSerialNumber().size() == sizeof tokenInfo.serialNumber);
    Check(card.GetLabel().size() <= sizeof tokenInfo.label);
}

}  // namespace

// Every group sees the same bytes. The string is built with an explicit size, so zero bytes stay
// inside it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    PaddedFields(text, size ? data[0] % 80 : 0);
    Conversions(text, data, size);
    HexAndBase64(text, data, size);
    ExtensionForms(text, data, size);
    InformationRecords(data, size);
    return 0;
}
