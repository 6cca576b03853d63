// requires: QELCertMgrc
// The text decoders of the certificate summary's utilities: GeneralizedTime
// text and hexadecimal text from outside. GenTimeToTime_t must give what the
// C library's timegm gives for the fields sscanf reads (out-of-range fields
// carry over the same way), whatever the text; hexadecimal text must give one
// byte per two characters, each the low byte of htoi of the pair, and the
// bytes must print back as lower-case hex.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "QELPKIParser/Util.h"
#include "fuzz_check.h"

namespace {

using QELPKIParser::Util;

using fuzz_check::Check;

void CheckTime(const std::string& text) {
    int fields[7] = {};
    std::sscanf(text.c_str(), "%4d%2d%2d%2d%2d%2d.%3d", &fields[0], &fields[1], &fields[2], &fields[3], &fields[4],
                &fields[5], &fields[6]);
    struct tm t = {};
    t.tm_year = fields[0] - 1900;
    t.tm_mon = fields[1] - 1;
    t.tm_mday = fields[2];
    t.tm_hour = fields[3];
    t.tm_min = fields[4];
    t.tm_sec = fields[5];
    Check(Util::GenTimeToTime_t(text.c_str()) == timegm(&t));
}

void CheckHex(const std::string& text) {
    std::vector<unsigned char> bytes{0x5A};
    const int size = Util::HexStr2Bin(text, bytes);
    Check(size == static_cast<int>(bytes.size()) && bytes.size() == 1 + (text.size() + 1) / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const std::string pair = text.substr(i, 2);
        Check(bytes[1 + i / 2] == static_cast<unsigned char>(Util::htoi(pair.c_str()) & 0xFF));
    }
    const std::string hex = Util::Bin2HexStr(bytes.data(), bytes.size(), 1, nullptr);
    Check(hex.size() == 2 * bytes.size());
    std::vector<unsigned char> back;
    Util::HexStr2Bin(hex, back);
    Check(back == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096)
        return 0;
    // Up to the first zero byte, as a C text would end.
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, text.find('\0'));
    CheckTime(text);
    CheckHex(text);
    return 0;
}
