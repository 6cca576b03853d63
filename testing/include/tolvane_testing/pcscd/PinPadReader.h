#pragma once
// The PIN-pad reader of the private pcscd: an IFD handler of the test rig
// (testing/pinpad) that serves a software card over the vpcd card protocol
// on a port of its own (insert the card with VpcdCard on Port()) and
// answers the PC/SC part 10 feature request and PIN verification from a
// settings file that it reads again at every control call.
#include <cstdint>
#include <string>
#include <vector>

#include "tolvane_testing/pcscd/PcscRig.h"
#include "tolvane_testing/common/TempDir.h"

namespace tolvane_testing {

class PinPadReader {
public:
    // The pad starts with no features and nothing typed.
    PinPadReader(std::string friendlyName, unsigned short port);
    PinPadReader(const PinPadReader&) = delete;
    PinPadReader& operator=(const PinPadReader&) = delete;

    // The driver's file (a requirement of the tests that use the pad).
    static std::string DriverPath();

    // The reader.conf entry for PcscRig::Start, and its PC/SC name.
    DriverReader Entry() const;
    std::string Name() const { return Entry().Name(); }
    unsigned short Port() const { return m_port; }

    // One item of a feature list: tag, length 4, the code big-endian.
    static Bytes Feature(unsigned char tag, uint32_t code);

    // The feature-request answer (any bytes) and the digits the user types
    // at the next verify; the pad sends VERIFY to the card and returns its
    // status word.
    void Type(const Bytes& features, const std::string& digits);
    // The feature-request answer and a verify's output, returned without
    // asking the card.
    void Script(const Bytes& features, const Bytes& output);

    // Every control call since the last Clear: the code and its input.
    struct Control {
        unsigned int code;
        Bytes input;
    };
    std::vector<Control> Controls() const;
    void Clear();

private:
    void Write(const std::string& lines);

    TempDir m_dir;
    std::string m_friendlyName;
    unsigned short m_port;
    std::string m_settings;
    std::string m_record;
};

}  // namespace tolvane_testing
