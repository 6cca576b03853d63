// Destructors of the interfaces that have no source of their own, and the
// store operation that waits for the certificate stores.
#include "Tolvane/ICertStore.h"
#include "Tolvane/ICertificate.h"
#include "Tolvane/TolvaneException.h"

namespace TolvaneLib {

ICertStore::~ICertStore() = default;
ICertificate::~ICertificate() = default;

void ICertStore::DelExpCerts(int, bool, bool) {
    TolvaneException::Throw(226, L"ICertStore::DelExpCerts is not implemented.", 0);
}

}  // namespace TolvaneLib
