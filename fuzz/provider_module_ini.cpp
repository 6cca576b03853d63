// requires: TolvaneLib
// The system ini file of PKCS#11 module discovery read from arbitrary
// bytes (written to a file, as the reader takes a path). A file either
// parses or not; the module paths it yields are texts of the file, never
// longer than it, and reading the same bytes again gives the same answer.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Tolvane/ProviderManager.h"

namespace {

// One file per process under $TMPDIR, removed at exit.
struct Scratch {
    std::string path;
    Scratch() {
        const char* dir = std::getenv("TMPDIR");
        path = std::string(dir && *dir ? dir : "/tmp") + "/fuzz_module_ini_" + std::to_string(getpid()) + ".ini";
    }
    ~Scratch() { std::remove(path.c_str()); }
};

void Write(const std::string& path, const uint8_t* data, size_t size) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        std::abort();
    if (size && std::fwrite(data, 1, size, file) != size)
        std::abort();
    std::fclose(file);
}

// iniparser reports syntax errors on stderr; they are expected here.
TolvanePrivat::ModuleSettings ReadQuietly(const std::string& path) {
    std::fflush(stderr);
    const int saved = dup(2);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    TolvanePrivat::ModuleSettings settings = TolvanePrivat::ReadModuleSettings(path);
    std::fflush(stderr);
    dup2(saved, 2);
    close(null);
    close(saved);
    return settings;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Scratch scratch;
    Write(scratch.path, data, size);
    const TolvanePrivat::ModuleSettings first = ReadQuietly(scratch.path);
    if (!first.loaded && (!first.cardloftPath.empty() || !first.furtherPath.empty()))
        std::abort();
    if (first.cardloftPath.size() > size || first.furtherPath.size() > size)
        std::abort();
    const TolvanePrivat::ModuleSettings second = ReadQuietly(scratch.path);
    if (second.loaded != first.loaded || second.cardloftPath != first.cardloftPath ||
        second.furtherPath != first.furtherPath)
        std::abort();
    return 0;
}
