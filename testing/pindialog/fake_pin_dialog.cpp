// A stand-in for the optional PIN-dialog framework: a shared object that
// exports the framework's three entry points and answers them from a script
// instead of showing windows.
//
//   int PINDialogP(int kind, int pinType, const char** pin, size_t* length, void*, void*)
//       answers the scripted result; with result 0 it hands out the scripted
//       PIN (its own buffer) and its length in bytes
//   int PINPadDialogP(int kind, int pinType, int action)
//       (left out when built with FAKE_PIN_DIALOG_NO_PINPAD: a framework
//       that offers the PIN dialog alone)
//   void EnginePINCb(void** callback)
//       stores a UI_METHOD of its own in *callback; OpenSSL's UI asks it for
//       the PIN of the engine's login and gets the scripted PIN
//
// Every call is recorded ("PINDialogP kind=1 pin=1", "PINPadDialogP kind=4
// pin=2 action=1", "EnginePINCb", "engine-ui"). A test controls the object
// through the two functions below (resolved with dlsym on the same library)
// or, in another process, through TOLVANE_FAKE_PIN_DIALOG_CONFIG, read at load.
// Settings, separated by newlines or ';':
//   reset              no PIN, result 0, calls forgotten
//   pin TEXT           the PIN handed out (the rest of the line, UTF-8)
//   pin-hex HEX        the PIN as bytes (also bytes that are not UTF-8)
//   result N           what PINDialogP returns (non-zero: cancelled)
//   length N           the length reported with the PIN (0: the receiver
//                      reads up to the terminating zero)
//   pin-fd N           the PIN read once, when the setting is applied, from
//                      the open file descriptor N (a pipe) up to its end,
//                      one final line feed dropped; the descriptor is closed
//                      afterwards. A script hands over a PIN this way that
//                      never shows on a command line, in the environment or
//                      in a file.
// Every copy of the PIN that the stand-in holds is wiped with OPENSSL_cleanse
// when it is replaced or no longer needed.
#include <openssl/crypto.h>
#include <openssl/ui.h>
#include <unistd.h>

#include "tolvane_testing/tokens/ControlText.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// PIN bytes that are wiped before their memory goes back to the heap.
class Secret {
public:
    Secret() = default;
    Secret(const Secret& other) : m_bytes(other.m_bytes) {}
    Secret& operator=(const Secret& other) {
        if (this != &other) {
            Wipe();
            m_bytes = other.m_bytes;
        }
        return *this;
    }
    ~Secret() { Wipe(); }

    void Assign(const char* bytes, size_t size) {
        Wipe();
        m_bytes.reserve(size + 1);  // no reallocation that would leave a copy behind
        m_bytes.assign(bytes, bytes + size);
        m_bytes.push_back('\0');
    }
    void Append(const char* bytes, size_t size) {
        if (m_bytes.empty())
            m_bytes.push_back('\0');
        if (m_bytes.size() + size > m_bytes.capacity()) {
            Secret larger;
            larger.m_bytes.reserve(2 * (m_bytes.size() + size));
            larger.m_bytes = m_bytes;
            m_bytes.swap(larger.m_bytes);  // the old buffer is wiped with `larger`
        }
        m_bytes.insert(m_bytes.end() - 1, bytes, bytes + size);
    }
    void DropFinalLineFeed() {
        if (size() > 0 && m_bytes[size() - 1] == '\n')
            m_bytes.erase(m_bytes.end() - 2);
    }
    // Zero-terminated.
    const char* c_str() const { return m_bytes.empty() ? "" : m_bytes.data(); }
    size_t size() const { return m_bytes.empty() ? 0 : m_bytes.size() - 1; }

private:
    void Wipe() {
        if (!m_bytes.empty())
            OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
        m_bytes.clear();
    }

    std::vector<char> m_bytes;
};

// The whole content of the descriptor, which is closed afterwards (also
// when reading fails).
bool ReadPinFrom(int fd, Secret& pin) {
    Secret read;
    char chunk[256];
    bool ok = true;
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got > 0) {
            read.Append(chunk, static_cast<size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        ok = got == 0;
        break;
    }
    OPENSSL_cleanse(chunk, sizeof chunk);
    ::close(fd);
    if (!ok)
        return false;
    read.DropFinalLineFeed();
    pin = read;
    return true;
}

// The answers of the stand-in.
struct Settings {
    Secret pin;
    int result = 0;
    std::optional<size_t> length;
};

struct State {
    std::mutex mutex;
    Settings settings;
    std::vector<std::string> calls;
    UI_METHOD* ui = nullptr;
};

State& S() {
    static State state;
    return state;
}

void Record(const std::string& call) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls.push_back(call);
}

bool FromHex(const std::string& hex, std::string& out) {
    if (hex.size() % 2 != 0)
        return false;
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = hex.substr(i, 2);
        const long value = std::strtol(pair.c_str(), &end, 16);
        if (*end != '\0')
            return false;
        out.push_back(static_cast<char>(value));
    }
    return true;
}

bool Apply(Settings& settings, bool& reset, const std::string& line) {
    std::istringstream in(line);
    std::string key;
    in >> key;
    std::string rest;
    std::getline(in >> std::ws, rest);
    if (key.empty())
        return true;
    if (key == "reset") {
        settings = Settings();
        reset = true;
    } else if (key == "pin") {
        settings.pin.Assign(rest.data(), rest.size());
        OPENSSL_cleanse(&rest[0], rest.size());
    } else if (key == "pin-hex") {
        std::string bytes;
        const bool ok = FromHex(rest, bytes);
        if (ok)
            settings.pin.Assign(bytes.data(), bytes.size());
        OPENSSL_cleanse(&bytes[0], bytes.size());
        return ok;
    } else if (key == "pin-fd") {
        char* end = nullptr;
        const long fd = std::strtol(rest.c_str(), &end, 10);
        if (rest.empty() || *end != '\0' || fd < 0 || fd > INT_MAX)
            return false;
        return ReadPinFrom(static_cast<int>(fd), settings.pin);
    } else if (key == "result") {
        settings.result = std::atoi(rest.c_str());
    } else if (key == "length") {
        settings.length = static_cast<size_t>(std::strtoul(rest.c_str(), nullptr, 10));
    } else {
        return false;
    }
    return true;
}

// Applies all settings or none.
int Configure(const char* text) {
    if (!text)
        return -1;
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    Settings settings = s.settings;
    bool reset = false;
    for (const std::string& line : tolvane_testing::SettingLines(text))
        if (!Apply(settings, reset, line))
            return -1;
    s.settings = settings;
    if (reset)
        s.calls.clear();
    return 0;
}

int ReadPin(UI* ui, UI_STRING* uis) {
    const int type = UI_get_string_type(uis);
    if (type != UIT_PROMPT && type != UIT_VERIFY)
        return 1;
    Record("engine-ui");
    Secret pin;
    {
        State& s = S();
        std::lock_guard<std::mutex> lock(s.mutex);
        pin = s.settings.pin;
    }
    return UI_set_result(ui, uis, pin.c_str()) == 0 ? 1 : 0;
}

__attribute__((constructor)) void ConfigureFromEnvironment() {
    if (const char* text = std::getenv("TOLVANE_FAKE_PIN_DIALOG_CONFIG"))
        Configure(text);
}

__attribute__((destructor)) void ReleaseUi() {
    State& s = S();
    if (s.ui)
        UI_destroy_method(s.ui);
    s.ui = nullptr;
}

}  // namespace

FAKE_EXPORT int PINDialogP(int kind, int pinType, const char** pin, size_t* length, void*, void*) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls.push_back("PINDialogP kind=" + std::to_string(kind) + " pin=" + std::to_string(pinType));
    if (s.settings.result != 0)
        return s.settings.result;
    if (pin)
        *pin = s.settings.pin.c_str();
    if (length)
        *length = s.settings.length ? *s.settings.length : s.settings.pin.size();
    return 0;
}

#ifndef FAKE_PIN_DIALOG_NO_PINPAD
FAKE_EXPORT int PINPadDialogP(int kind, int pinType, int action) {
    Record("PINPadDialogP kind=" + std::to_string(kind) + " pin=" + std::to_string(pinType) +
           " action=" + std::to_string(action));
    return 0;
}
#endif

FAKE_EXPORT void EnginePINCb(void** callback) {
    Record("EnginePINCb");
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.ui) {
        s.ui = UI_create_method("fake PIN dialog");
        if (s.ui)
            UI_method_set_reader(s.ui, ReadPin);
    }
    if (callback)
        *callback = s.ui;
}

FAKE_EXPORT int FakePinDialog_Configure(const char* settings) {
    return Configure(settings);
}

// The recorded calls, one per line, copied into `buffer` (zero-terminated)
// when `size` holds them; the size needed (with the terminator).
FAKE_EXPORT size_t FakePinDialog_Calls(char* buffer, size_t size) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    return tolvane_testing::CopyCallRecord(s.calls, buffer, size);
}
