// requires: QELCrypt2
// The attribute base's reading of outside attributes (the attributes of a
// CMS signature): the type and the single SEQUENCE value, and the value
// written back. Every failure must be a CryptException; a value read must
// be what OpenSSL encodes back.
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "crypt_fuzz.h"
#include "QELCrypt2/X509Attribute.h"
#include "qel_openssl/qel_owners.hpp"

namespace {

using crypt_fuzz::Try;
using QELCrypt2Lib::X509Attribute;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    crypt_fuzz::Start();
    if (size > (1 << 20))
        return 0;
    const unsigned char* p = data;
    const qelssl::Owner<X509_ATTRIBUTE> attr(d2i_X509_ATTRIBUTE(nullptr, &p, static_cast<long>(size)));
    ERR_clear_error();
    if (!attr)
        return 0;
    (void)X509Attribute::GetOID(attr.get());
    Try([&] { (void)X509Attribute::GetType(attr.get()); });
    qelstd::QELArray<unsigned char> value;
    Try([&] { value = X509Attribute::GetValue(attr.get()); });
    if (value.IsEmpty())
        return 0;
    // The value written back unchanged leaves the attribute as it was read.
    Try([&] {
        X509Attribute::SetValue(attr.get(), value);
        if (X509Attribute::GetValue(attr.get()) != value)
            std::abort();
    });
    ERR_clear_error();
    return 0;
}
