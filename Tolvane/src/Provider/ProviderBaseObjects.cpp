// The provider base's key import and the store of providers without stores
// of their own. They need private keys made from OpenSSL keys and the
// in-memory store, which this library does not have: each fails with
// TolvaneException 226.
#include "Tolvane/IProvider.h"
#include "Tolvane/TolvaneException.h"

namespace TolvaneLib {

KeyPtr IProvider::ImportKey(evp_pkey_st*, const qelstd::QELBasicString<wchar_t>&, unsigned int) {
    TolvaneException::Throw(226, L"IProvider::ImportKey is not implemented.", 0);
}

std::unique_ptr<ICertStore> IProvider::HandleUnsupportedCertStore() {
    TolvaneException::Throw(226, L"IProvider::HandleUnsupportedCertStore is not implemented.", 0);
}

}  // namespace TolvaneLib
