/*
 * Steers a reader driver through a settings file and reads back the controls recorded for it.
 * Entry() passes the path of that file as the reader's device name. Type() and Script() each
 * replace the whole file, so the latest call wins and typed digits never stand beside a scripted
 * output.
 */
#include "tolvane_testing/pcscd/PinPadReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tolvane_testing/common/Hex.h"

namespace tolvane_testing {
namespace {

std::string HexText(const Bytes& bytes) {
    return HexUpper(bytes.data(), bytes.size());
}

}  // namespace

PinPadReader::PinPadReader(std::string friendlyName, unsigned short port)
    : m_friendlyName(std::move(friendlyName)),
      m_port(port),
      m_settings(m_dir.File("pinpad.conf")),
      m_record(m_dir.File("controls")) {
    // Entry() names this file, so it exists from construction on, with a port and a record path
    // but no features.
    Write("");
}

std::string PinPadReader::DriverPath() {
    return TOLVANE_TEST_PINPAD_IFD_PATH;
}

DriverReader PinPadReader::Entry() const {
    return {m_friendlyName, DriverPath(), m_settings};
}

// A tag, the length 4 and the code with its high byte first: code 0x01020304 gives tag 04 01 02 03
// 04.
Bytes PinPadReader::Feature(unsigned char tag, uint32_t code) {
    return {tag,
            4,
            static_cast<unsigned char>(code >> 24),
            static_cast<unsigned char>(code >> 16),
            static_cast<unsigned char>(code >> 8),
            static_cast<unsigned char>(code)};
}

void PinPadReader::Type(const Bytes& features, const std::string& digits) {
    Write("features = " + HexText(features) + "\ntyped = " + digits + "\n");
}

void PinPadReader::Script(const Bytes& features, const Bytes& output) {
    Write("features = " + HexText(features) + "\noutput = " + HexText(output) + "\n");
}

// The driver may read the file at any moment: a new file is renamed over
// the old one. It holds the typed digits, so only its owner reads it.
void PinPadReader::Write(const std::string& lines) {
    const std::string content = "port = " + std::to_string(m_port) + "\nrecord = " + m_record + "\n" + lines;
    const std::string next = m_settings + ".new";
    const int fd = open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot write " + next);
    // A short write counts as a failure, so a partial file is not renamed over the settings in
    // use.
    const bool written = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    close(fd);
    if (!written || std::rename(next.c_str(), m_settings.c_str()) != 0)
        throw std::runtime_error("cannot write " + m_settings);
}

std::vector<PinPadReader::Control> PinPadReader::Controls() const {
    std::vector<Control> controls;
    // With no record file, as after Clear(), the loop reads nothing and the list is empty.
    std::ifstream record(m_record);
    std::string line;
    while (std::getline(record, line)) {
        std::istringstream fields(line);
        std::string code, input;
        fields >> code >> input;
        const std::string raw = FromHex(input);
        // The code is parsed as hex; stoul throws on a line without one.
        controls.push_back({static_cast<unsigned int>(std::stoul(code, nullptr, 16)), Bytes(raw.begin(), raw.end())});
    }
    return controls;
}

void PinPadReader::Clear() {
    std::remove(m_record.c_str());
}

}  // namespace tolvane_testing
