#include "internal/dialogs/PinDialogFramework.h"

#include <dlfcn.h>
#include <stdlib.h>

namespace QELCrypt2Privat {

void* OpenPinDialogFramework() {
    const char* path = secure_getenv("TOLVANE_PIN_DIALOG_FRAMEWORK");
    if (!path || !*path)
        path = QELCRYPT2_PIN_DIALOG_FRAMEWORK;
    // A relative name would be searched along the loader's paths, which the
    // environment can redirect.
    if (path[0] != '/')
        return nullptr;
    return dlopen(path, RTLD_LAZY | RTLD_LOCAL);
}

void* PinDialogFrameworkSymbol(void* handle, const char* name) {
    return handle ? dlsym(handle, name) : nullptr;
}

}  // namespace QELCrypt2Privat
