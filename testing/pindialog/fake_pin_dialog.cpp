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
#include <openssl/ui.h>

#include "tolvane_testing/ControlText.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The answers of the stand-in.
struct Settings {
    std::string pin;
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
        settings.pin = rest;
    } else if (key == "pin-hex") {
        return FromHex(rest, settings.pin);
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
    std::string pin;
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
