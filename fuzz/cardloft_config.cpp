// requires: QELCardloftCore
// The card core's two settings files from arbitrary bytes: the input up to
// its first NUL byte is the system file, the rest the user file. Values of
// any length and any syntax must leave the settings within their limits:
// texts terminated inside their fields, at least one log backup, a language
// index of 0 to 2 and a known customer code.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "QELCardloftCore/Config.h"

namespace {

using namespace Cardloft::Core;

// One folder tree per process under $TMPDIR, named by the settings
// variables and removed at exit.
struct Scratch {
    std::string root;
    std::string system;
    std::string user;
    Scratch() {
        const char* dir = getenv("TMPDIR");
        root = std::string(dir && *dir ? dir : "/tmp") + "/fuzz_cardloft_config_" + std::to_string(getpid());
        mkdir(root.c_str(), 0700);
        mkdir((root + "/etc").c_str(), 0700);
        mkdir((root + "/.config").c_str(), 0700);
        mkdir((root + "/.config/QEL").c_str(), 0700);
        system = root + "/etc/org.tolvane.Cardloft.ini";
        user = root + "/.config/QEL/Cardloft.ini";
        setenv("TOLVANE_SYSTEM_CONFIG_DIR", (root + "/etc").c_str(), 1);
        setenv("HOME", root.c_str(), 1);
    }
    ~Scratch() {
        std::remove(system.c_str());
        std::remove(user.c_str());
        rmdir((root + "/.config/QEL").c_str());
        rmdir((root + "/.config").c_str());
        rmdir((root + "/etc").c_str());
        rmdir(root.c_str());
    }
};

void Write(const std::string& path, const uint8_t* data, size_t size) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        abort();
    if (size && std::fwrite(data, 1, size, file) != size)
        abort();
    std::fclose(file);
}

void CheckText(const char* text) {
    if (!text || strnlen(text, kConfigPathSize) >= kConfigPathSize)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Scratch scratch;
    const uint8_t* split = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    const size_t systemSize = split ? static_cast<size_t>(split - data) : size;
    Write(scratch.system, data, systemSize);
    Write(scratch.user, data + systemSize + (split ? 1 : 0), size - systemSize - (split ? 1 : 0));

    ConfigGlobal global;
    ConfigCore core;
    // Twice: the second Load frees the dictionaries of the first.
    for (int round = 0; round < 2; ++round) {
        global.Load();
        core.Load();
    }
    CheckText(global.GetLogFile());
    CheckText(global.GetVersion());
    CheckText(core.GetOperatorReader());
    if (core.GetMaxLogBackups() < 1 || global.GetLangIndex() > 2)
        abort();
    switch (global.GetCustomerCode()) {
    case 0:
    case 14913:
    case 28497:
    case 36251:
    case 42675:
        break;
    default:
        abort();
    }
    const uint16_t primary = global.GetLangID() & 0x3FF;
    if (primary != 5 && primary != 27 && primary != 9)
        abort();
    return 0;
}
