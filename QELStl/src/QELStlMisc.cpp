#include <memory>

#include "qelstd/QELVector.h"
#include "qelstd/optional.h"
#include "qelstd/variant.h"

namespace qelstd {

namespace optional_lite {
bad_optional_access::bad_optional_access() : std::logic_error("bad optional access") {}
bad_optional_access::~bad_optional_access() = default;
void throw_bad_optional_access() {
    throw bad_optional_access();
}
}  // namespace optional_lite

bad_variant_access::~bad_variant_access() = default;
const char* bad_variant_access::what() const noexcept {
    return "bad_variant_access";
}
void throw_bad_variant_access() {
    throw bad_variant_access();
}

// The PKI library's key list is compiled complete here so other hosts can use
// it without the private key's definition.
template class QELVector<std::shared_ptr<TolvaneLib::IPrivateKey>>;

}  // namespace qelstd
