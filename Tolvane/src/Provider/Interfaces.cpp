// Destructors of the interfaces that have no source of their own.
#include "Tolvane/ICertStore.h"
#include "Tolvane/ICertificate.h"

namespace TolvaneLib {

ICertStore::~ICertStore() = default;
ICertificate::~ICertificate() = default;

}  // namespace TolvaneLib
