#pragma once
// Steps 3 and 4 of the call-site rule (CryptokiUtils.h), shared by every
// call into a module.
#include "QELCertMgrc/CryptokiUtils.h"

namespace QELCertMgrc::CallSite {

// Nothing for CKR_OK; otherwise the mapped exception of the return value,
// or InternalError "<function> returned CKR_..." with the value.
void Check(unsigned long rv, const char* function, UserType::Type userType = UserType::User);

[[noreturn]] void ThrowUnhandled(unsigned long rv, const char* function);

}  // namespace QELCertMgrc::CallSite
