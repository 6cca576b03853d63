#pragma once
// One request at a time. The library keeps process-wide state without locks
// of its own: the provider manager with its providers (each bound to the card
// of the latest request, with its key cache), the options and the last error.
// The exported entry points and the JSON dispatcher hold this lock from start
// to end, so that requests of several host threads run one after the other,
// each on its caller's thread. Recursive: a request starts the default logger
// through Tolvane_InitializeLogging, and a host may call in again from a
// callback (logging, a dialog's event loop) on the same thread.
#include <mutex>

namespace TolvanePrivat {

std::unique_lock<std::recursive_mutex> LockRequests();

}  // namespace TolvanePrivat
