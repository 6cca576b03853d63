// tolvane-host: a small host application. It loads libTolvane.so at run time,
// resolves the exported surface it needs and drives the library.
//
//   tolvane-host [path/to/libTolvane.so]
#include <dlfcn.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qelstd/QELString.h"

namespace {

struct Library {
    void* handle = nullptr;
    explicit Library(const char* path) : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
    ~Library() {
        if (handle) dlclose(handle);
    }
    template <class Fn>
    Fn Resolve(const char* name) const {
        return reinterpret_cast<Fn>(dlsym(handle, name));
    }
};

// Exported symbols the host checks; C++ entries by their mangled names.
struct Symbol {
    const char* name;
    const char* shown;
};
const Symbol kSymbols[] = {
    {"_ZN6qelstd5Utils18MultiByte2WideCharEPKcmS2_", "qelstd::Utils::MultiByte2WideChar(const char*, size_t, const char*)"},
    {"_ZTIN6qelstd12QELExceptionE", "typeinfo for qelstd::QELException"},
    {"_ZTIN6qelstd15StdLibExceptionE", "typeinfo for qelstd::StdLibException"},
};

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "C.UTF-8");
    const char* path = argc > 1 ? argv[1] : "libTolvane.so";
    Library lib(path);
    if (!lib.handle) {
        std::fprintf(stderr, "tolvane-host: cannot load %s: %s\n", path, dlerror());
        return 1;
    }
    std::printf("loaded %s\n", path);

    int missing = 0;
    for (const auto& s : kSymbols) {
        void* p = dlsym(lib.handle, s.name);
        std::printf("  %-8s %s\n", p ? "found" : "MISSING", s.shown);
        if (!p) ++missing;
    }
    if (missing) {
        std::fprintf(stderr, "tolvane-host: %d exported symbols missing\n", missing);
        return 1;
    }

    using Convert = qelstd::QELBasicString<wchar_t> (*)(const char*, size_t, const char*);
    auto convert = lib.Resolve<Convert>(kSymbols[0].name);
    const char* text = "\xC5\xBDlu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88";  // Czech sample text in UTF-8
    qelstd::QELBasicString<wchar_t> wide = convert(text, 0, "UTF-8");
    std::printf("MultiByte2WideChar(UTF-8) gave %zu wide characters: %ls\n", wide.size(), wide.c_str());
    return 0;
}
