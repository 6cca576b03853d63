/*
 * Keeps one process-wide deletion hook: setting it replaces the former one, and a run returns the
 * hook's result, or -1 while none is installed.
 */
#include "Tolvane/AutomaticDeletion.h"

#include <utility>

namespace TolvaneLib {

namespace {

AutomaticDeletionHook& Installed() {
    static AutomaticDeletionHook hook;
    return hook;
}

}  // namespace

void SetAutomaticDeletionHook(AutomaticDeletionHook hook) {
    Installed() = std::move(hook);
}

int RunAutomaticDeletion(const AutomaticDeletionRequest& request) {
    const AutomaticDeletionHook& hook = Installed();
    return hook ? hook(request) : -1;
}

}  // namespace TolvaneLib
