// Signing on the token with a key's private half is not offered by the
// PKCS#11 provider: it fails with TolvaneException 226.
#include "Tolvane/ProviderPkcs11.h"
#include "Tolvane/TolvaneException.h"

namespace TolvaneLib {

void ProviderPkcs11::SignData(PrivateKeyPkcs11*, const qelstd::QELBasicString<char>&, int,
                              const qelstd::QELArray<unsigned char>&, qelstd::QELArray<unsigned char>&) {
    TolvaneException::Throw(226, L"ProviderPkcs11::SignData is not implemented.", 0);
}

}  // namespace TolvaneLib
