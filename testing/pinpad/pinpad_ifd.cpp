// A PIN-pad reader for the private pcscd of the tests: a pcsc-lite IFD
// handler (API 3.0) that serves one card over the vpcd card protocol on a
// TCP port of its own and offers the PC/SC part 10 PIN-verification
// features that vpcd lacks. pcscd loads it, so it is built without the
// sanitizers and links nothing of the library (the rig's hex texts and vpcd
// frames are compiled in).
//
// reader.conf names its settings file as DEVICENAME. The file is read when
// the channel opens (the port) and again at every control call, so a test
// changes what the pad does by rewriting it. Lines are "key = value":
//   port     = TCP port on 127.0.0.1 on which the card connects
//   features = hex answer to CM_IOCTL_GET_FEATURE_REQUEST (any bytes, also
//              malformed lists); tags 06 (VERIFY_PIN_DIRECT), 01 (START)
//              and 02 (FINISH) of its complete items are the verify codes
//   typed    = the digits "typed" on the keypad
//   output   = hex output of a verify instead of asking the card (6400,
//              6401, 6B80 or anything else a pad could answer)
//   record   = a file to which every control call appends its code and
//              input in hex (never a PIN: the input holds the structure)
//
// A verify builds VERIFY from the PIN_VERIFY_STRUCTURE (PC/SC part 10,
// section 2.5.2): abData holds the command header, the pad appends Lc and
// the typed digits as ASCII, checks the digit count against
// wPINMaxExtraDigit (6403 outside it) and returns the card's status word.
// The IFDH entry points are what pcscd looks up: C linkage, visible.
#pragma GCC visibility push(default)
extern "C" {
#include <PCSC/ifdhandler.h>
}
#pragma GCC visibility pop
#include <PCSC/reader.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/pcscd/VpcdFrames.h"

namespace {

using Bytes = std::vector<unsigned char>;
using tolvane_testing::ReadFull;
using tolvane_testing::WriteFrame;

Bytes FromHex(const std::string& text) {
    const std::string raw = tolvane_testing::FromHex(text);
    return Bytes(raw.begin(), raw.end());
}

// vpcd's controls to the card.
constexpr unsigned char kPowerOff = 0;
constexpr unsigned char kPowerOn = 1;
constexpr unsigned char kReset = 2;
constexpr unsigned char kGetAtr = 4;

// Offsets in the PIN_VERIFY_STRUCTURE.
constexpr size_t kMaxDigitOffset = 5;  // wPINMaxExtraDigit, low byte the maximum
constexpr size_t kMinDigitOffset = 6;
constexpr size_t kDataLengthOffset = 15;  // ulDataLength, little-endian
constexpr size_t kDataOffset = 19;        // abData: the APDU header

const Bytes kWrongLength{0x64, 0x03};
const Bytes kBadStructure{0x6B, 0x80};

struct Settings {
    unsigned short port = 0;
    Bytes features;
    std::string typed;
    bool scripted = false;
    Bytes output;
    std::string record;
};

std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

bool ReadSettings(const std::string& path, Settings* settings) {
    std::ifstream file(path);
    if (!file)
        return false;
    Settings read;
    std::string line;
    while (std::getline(file, line)) {
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string key = Trim(line.substr(0, equals));
        const std::string value = Trim(line.substr(equals + 1));
        if (key == "port") {
            read.port = static_cast<unsigned short>(std::strtoul(value.c_str(), nullptr, 0));
        } else if (key == "features") {
            read.features = FromHex(value);
        } else if (key == "typed") {
            read.typed = value;
        } else if (key == "output") {
            read.scripted = true;
            read.output = FromHex(value);
        } else if (key == "record") {
            read.record = value;
        }
    }
    *settings = read;
    return true;
}

// One reader of this driver: its settings file, the listening socket and
// the card's connection.
class PinPad {
public:
    explicit PinPad(std::string settingsPath) : m_path(std::move(settingsPath)) {}
    ~PinPad() { Close(); }
    PinPad(const PinPad&) = delete;
    PinPad& operator=(const PinPad&) = delete;

    bool Open() {
        Settings settings;
        if (!ReadSettings(m_path, &settings) || settings.port == 0)
            return false;
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (m_listener < 0)
            return false;
        const int one = 1;
        setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(settings.port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(m_listener, 1) != 0) {
            close(m_listener);
            m_listener = -1;
            return false;
        }
        return true;
    }

    void Close() {
        Drop();
        if (m_listener >= 0)
            close(m_listener);
        m_listener = -1;
    }

    bool Present() {
        if (m_card < 0) {
            const int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return false;
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            m_card = fd;
        }
        // The card never speaks first: readable means it went away.
        pollfd check{m_card, POLLIN, 0};
        if (poll(&check, 1, 0) > 0) {
            Drop();
            return false;
        }
        return true;
    }

    bool Power(DWORD action, Bytes* atr) {
        if (!Present())
            return false;
        if (action == IFD_POWER_DOWN) {
            m_atr.clear();
            return Send({kPowerOff});
        }
        if (!Send({action == IFD_RESET ? kReset : kPowerOn}) || !Exchange({kGetAtr}, atr))
            return false;
        m_atr = *atr;
        return true;
    }

    const Bytes& Atr() const { return m_atr; }

    bool Transmit(const Bytes& command, Bytes* response) { return Present() && Exchange(command, response); }

    // One control call: the feature list, or a verify on one of its codes.
    RESPONSECODE Control(DWORD code, const Bytes& input, Bytes* output) {
        Settings settings;
        if (!ReadSettings(m_path, &settings))
            return IFD_COMMUNICATION_ERROR;
        Record(settings, code, input);
        if (code == CM_IOCTL_GET_FEATURE_REQUEST) {
            *output = settings.features;
            return IFD_SUCCESS;
        }
        DWORD direct = 0, start = 0, finish = 0;
        for (size_t at = 0; at + 6 <= settings.features.size(); at += 6) {
            const unsigned char* item = &settings.features[at];
            const DWORD value = static_cast<DWORD>(item[2]) << 24 | item[3] << 16 | item[4] << 8 | item[5];
            if (item[0] == FEATURE_VERIFY_PIN_DIRECT)
                direct = value;
            else if (item[0] == FEATURE_VERIFY_PIN_START)
                start = value;
            else if (item[0] == FEATURE_VERIFY_PIN_FINISH)
                finish = value;
        }
        if (code != 0 && code == start) {
            m_started = input;
            return IFD_SUCCESS;
        }
        if (code != 0 && code == direct)
            return Verify(settings, input, output);
        if (code != 0 && code == finish) {
            const Bytes structure = m_started;
            m_started.clear();
            return Verify(settings, structure, output);
        }
        return IFD_ERROR_NOT_SUPPORTED;
    }

private:
    RESPONSECODE Verify(Settings& settings, const Bytes& structure, Bytes* output) {
        if (settings.scripted) {
            *output = settings.output;
            return IFD_SUCCESS;
        }
        if (structure.size() < kDataOffset) {
            *output = kBadStructure;
            return IFD_SUCCESS;
        }
        const size_t dataLength = structure[kDataLengthOffset] | structure[kDataLengthOffset + 1] << 8 |
                                  structure[kDataLengthOffset + 2] << 16 |
                                  static_cast<size_t>(structure[kDataLengthOffset + 3]) << 24;
        if (dataLength != 4 || structure.size() != kDataOffset + dataLength) {
            *output = kBadStructure;
            return IFD_SUCCESS;
        }
        const size_t digits = settings.typed.size();
        if (digits < structure[kMinDigitOffset] || digits > structure[kMaxDigitOffset]) {
            *output = kWrongLength;
            return IFD_SUCCESS;
        }
        Bytes command(structure.begin() + kDataOffset, structure.end());
        command.push_back(static_cast<unsigned char>(digits));
        command.insert(command.end(), settings.typed.begin(), settings.typed.end());
        Bytes response;
        const bool sent = Transmit(command, &response);
        std::fill(command.begin(), command.end(), 0);
        std::fill(settings.typed.begin(), settings.typed.end(), '\0');
        if (!sent)
            return IFD_COMMUNICATION_ERROR;
        // The pad returns the card's status word only.
        if (response.size() >= 2)
            output->assign(response.end() - 2, response.end());
        else
            output->clear();
        return IFD_SUCCESS;
    }

    static void Record(const Settings& settings, DWORD code, const Bytes& input) {
        if (settings.record.empty())
            return;
        std::ofstream record(settings.record, std::ios::app);
        char hexCode[16];
        std::snprintf(hexCode, sizeof hexCode, "%08lX", static_cast<unsigned long>(code));
        record << hexCode << ' ' << tolvane_testing::HexUpper(input.data(), input.size()) << '\n';
    }

    bool Send(const Bytes& data) {
        if (WriteFrame(m_card, data))
            return true;
        Drop();
        return false;
    }

    bool Exchange(const Bytes& data, Bytes* answer) {
        if (!Send(data))
            return false;
        unsigned char header[2];
        if (!ReadFull(m_card, header, 2)) {
            Drop();
            return false;
        }
        answer->assign(static_cast<size_t>(header[0] << 8 | header[1]), 0);
        if (!ReadFull(m_card, answer->data(), answer->size())) {
            Drop();
            return false;
        }
        return true;
    }

    void Drop() {
        if (m_card >= 0)
            close(m_card);
        m_card = -1;
        m_atr.clear();
    }

    std::string m_path;
    int m_listener = -1;
    int m_card = -1;
    Bytes m_atr;
    Bytes m_started;  // the structure of VERIFY_PIN_START until FINISH
};

std::mutex gLock;
std::map<DWORD, std::unique_ptr<PinPad>> gReaders;

// Readers are told apart by the high half of the LUN; one slot each.
PinPad* Find(DWORD lun) {
    const auto found = gReaders.find(lun >> 16);
    return found == gReaders.end() ? nullptr : found->second.get();
}

}  // namespace

extern "C" {

RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName) {
    std::lock_guard<std::mutex> hold(gLock);
    if (Find(Lun))
        return IFD_COMMUNICATION_ERROR;
    auto pad = std::make_unique<PinPad>(DeviceName ? DeviceName : "");
    if (!pad->Open())
        return IFD_NO_SUCH_DEVICE;
    gReaders[Lun >> 16] = std::move(pad);
    return IFD_SUCCESS;
}

RESPONSECODE IFDHCreateChannel(DWORD, DWORD) {
    // Without DEVICENAME there is no settings file.
    return IFD_NO_SUCH_DEVICE;
}

RESPONSECODE IFDHCloseChannel(DWORD Lun) {
    std::lock_guard<std::mutex> hold(gLock);
    if (!Find(Lun))
        return IFD_NO_SUCH_DEVICE;
    gReaders.erase(Lun >> 16);
    return IFD_SUCCESS;
}

RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value) {
    std::lock_guard<std::mutex> hold(gLock);
    PinPad* pad = Find(Lun);
    if (!pad || !Length || !Value)
        return IFD_COMMUNICATION_ERROR;
    switch (Tag) {
    case TAG_IFD_ATR:
    case SCARD_ATTR_ATR_STRING: {
        const Bytes& atr = pad->Atr();
        if (*Length < atr.size())
            return IFD_ERROR_INSUFFICIENT_BUFFER;
        std::memcpy(Value, atr.data(), atr.size());
        *Length = atr.size();
        return IFD_SUCCESS;
    }
    case TAG_IFD_SIMULTANEOUS_ACCESS:
        *Value = 16;
        *Length = 1;
        return IFD_SUCCESS;
    case TAG_IFD_SLOTS_NUMBER:
        *Value = 1;
        *Length = 1;
        return IFD_SUCCESS;
    case TAG_IFD_THREAD_SAFE:
    case TAG_IFD_SLOT_THREAD_SAFE:
        *Value = 0;
        *Length = 1;
        return IFD_SUCCESS;
    default:
        return IFD_ERROR_TAG;
    }
}

RESPONSECODE IFDHSetCapabilities(DWORD, DWORD, DWORD, PUCHAR) {
    return IFD_NOT_SUPPORTED;
}

RESPONSECODE IFDHSetProtocolParameters(DWORD, DWORD, UCHAR, UCHAR, UCHAR, UCHAR) {
    return IFD_SUCCESS;
}

RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength) {
    std::lock_guard<std::mutex> hold(gLock);
    PinPad* pad = Find(Lun);
    if (!pad || !AtrLength)
        return IFD_COMMUNICATION_ERROR;
    const DWORD capacity = *AtrLength;
    *AtrLength = 0;
    if (Action != IFD_POWER_UP && Action != IFD_POWER_DOWN && Action != IFD_RESET)
        return IFD_NOT_SUPPORTED;
    Bytes atr;
    if (!pad->Power(Action, &atr))
        return IFD_ERROR_POWER_ACTION;
    if (Action == IFD_POWER_DOWN)
        return IFD_SUCCESS;
    if (!Atr || atr.size() > capacity)
        return IFD_ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(Atr, atr.data(), atr.size());
    *AtrLength = atr.size();
    return IFD_SUCCESS;
}

RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER, PUCHAR TxBuffer, DWORD TxLength, PUCHAR RxBuffer,
                               PDWORD RxLength, PSCARD_IO_HEADER) {
    std::lock_guard<std::mutex> hold(gLock);
    PinPad* pad = Find(Lun);
    if (!pad || !RxLength)
        return IFD_COMMUNICATION_ERROR;
    const DWORD capacity = *RxLength;
    *RxLength = 0;
    Bytes response;
    if (!pad->Transmit(Bytes(TxBuffer, TxBuffer + TxLength), &response))
        return IFD_COMMUNICATION_ERROR;
    if (response.size() > capacity)
        return IFD_ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(RxBuffer, response.data(), response.size());
    *RxLength = response.size();
    return IFD_SUCCESS;
}

RESPONSECODE IFDHControl(DWORD Lun, DWORD dwControlCode, PUCHAR TxBuffer, DWORD TxLength, PUCHAR RxBuffer,
                         DWORD RxLength, LPDWORD pdwBytesReturned) {
    std::lock_guard<std::mutex> hold(gLock);
    PinPad* pad = Find(Lun);
    if (pdwBytesReturned)
        *pdwBytesReturned = 0;
    if (!pad || !pdwBytesReturned)
        return IFD_COMMUNICATION_ERROR;
    Bytes output;
    const RESPONSECODE rv =
        pad->Control(dwControlCode, TxBuffer ? Bytes(TxBuffer, TxBuffer + TxLength) : Bytes(), &output);
    if (rv != IFD_SUCCESS)
        return rv;
    if (output.size() > RxLength)
        return IFD_ERROR_INSUFFICIENT_BUFFER;
    if (!output.empty())
        std::memcpy(RxBuffer, output.data(), output.size());
    *pdwBytesReturned = output.size();
    return IFD_SUCCESS;
}

RESPONSECODE IFDHICCPresence(DWORD Lun) {
    std::lock_guard<std::mutex> hold(gLock);
    PinPad* pad = Find(Lun);
    if (!pad)
        return IFD_NO_SUCH_DEVICE;
    return pad->Present() ? IFD_ICC_PRESENT : IFD_ICC_NOT_PRESENT;
}

}  // extern "C"
