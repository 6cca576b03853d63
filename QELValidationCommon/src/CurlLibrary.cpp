/*
 * Loads libcurl at run time and hands out its functions as a table of pointers. Curl() runs Load
 * once, which picks the library, resolves the functions and publishes the table through an atomic
 * pointer; CurlIfLoaded() only reads that pointer and never starts a load. A failure leaves the
 * pointer null and the reason in the error text, and later calls do not try again.
 */
#include "QELValidationCommon/CurlLibrary.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>

namespace QELValidationPrivat {
namespace {

struct Loaded {
    CurlFunctions functions{};
    std::string error;
    std::atomic<const CurlFunctions*> ready{nullptr};
};

Loaded& State() {
    static Loaded loaded;
    return loaded;
}

template <class Function>
bool Resolve(void* library, const char* name, Function& function, std::string& error) {
    function = reinterpret_cast<Function>(dlsym(library, name));
    if (!function)
        error = std::string("libcurl could not be loaded: ") + name + " is missing";
    return function != nullptr;
}

void Load(Loaded& loaded) {
    // The build's shared object, or the one a test names by absolute path.
    const char* name = secure_getenv("TOLVANE_LIBCURL");
    if (!name || !*name) {
        name = TOLVANE_LIBCURL;
    } else if (name[0] != '/') {
        loaded.error =
            std::string("libcurl could not be loaded: TOLVANE_LIBCURL is not an absolute path (") + name + ")";
        return;
    }
    // Local: libcurl's symbols do not take part in resolving anybody else's.
    void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* reason = dlerror();
        loaded.error = std::string("libcurl could not be loaded: ") + (reason ? reason : name);
        return;
    }
    CurlFunctions& f = loaded.functions;
    // The chain stops at the first missing symbol, so the error names that one.
    if (!Resolve(library, "curl_global_init", f.global_init, loaded.error) ||
        !Resolve(library, "curl_global_cleanup", f.global_cleanup, loaded.error) ||
        !Resolve(library, "curl_easy_init", f.easy_init, loaded.error) ||
        !Resolve(library, "curl_easy_setopt", f.easy_setopt, loaded.error) ||
        !Resolve(library, "curl_easy_perform", f.easy_perform, loaded.error) ||
        !Resolve(library, "curl_easy_getinfo", f.easy_getinfo, loaded.error) ||
        !Resolve(library, "curl_easy_cleanup", f.easy_cleanup, loaded.error)) {
        // Pointers resolved so far dangle from here on, but ready stays null and the table is not
        // handed out.
        dlclose(library);
        return;
    }
    // Stored last: the release pairs with the acquire loads, so whoever sees the pointer also sees
    // the filled table. The library is not closed on this path, since the pointers lead into it.
    loaded.ready.store(&loaded.functions, std::memory_order_release);
}

}  // namespace

const CurlFunctions* Curl() {
    static std::once_flag once;
    Loaded& loaded = State();
    std::call_once(once, [&loaded] { Load(loaded); });
    return loaded.ready.load(std::memory_order_acquire);
}

const std::string& CurlError() {
    return State().error;
}

const CurlFunctions* CurlIfLoaded() {
    return State().ready.load(std::memory_order_acquire);
}

}  // namespace QELValidationPrivat
