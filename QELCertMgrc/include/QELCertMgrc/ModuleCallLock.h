#pragma once
// The lock held while the layer calls into a module: see
// PKCS11Module::LockCalls.
#include <mutex>

namespace QELCertMgrc {

using ModuleCallLock = std::unique_lock<std::recursive_mutex>;

}  // namespace QELCertMgrc
