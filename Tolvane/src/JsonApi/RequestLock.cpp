#include "JsonApi/RequestLock.h"

namespace TolvanePrivat {

std::unique_lock<std::recursive_mutex> LockRequests() {
    // Never destroyed: a host may call in while the process exits.
    static auto* const requests = new std::recursive_mutex;
    return std::unique_lock<std::recursive_mutex>(*requests);
}

}  // namespace TolvanePrivat
