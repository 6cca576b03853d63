// The EC and RSA classes hand out OpenSSL's legacy key structures, whose
// accessors are deprecated in OpenSSL 3.0; this file alone uses them.
#include <openssl/evp.h>

#include "QELValidationCommon/KeyImpl.h"

namespace QELValidationPrivat {
namespace KeyImpl {

const EC_KEY* EcKeyOf(const EVP_PKEY* key) {
    return IsKind(key, KeyKind::EC) ? EVP_PKEY_get0_EC_KEY(key) : nullptr;
}

const RSA* RsaOf(const EVP_PKEY* key) {
    return IsKind(key, KeyKind::RSA) ? EVP_PKEY_get0_RSA(key) : nullptr;
}

int RsaLength(const EVP_PKEY* key) {
    return IsKind(key, KeyKind::RSA) ? EVP_PKEY_get_size(key) : 0;
}

}  // namespace KeyImpl
}  // namespace QELValidationPrivat
