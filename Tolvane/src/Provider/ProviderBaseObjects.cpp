// The provider base's key import with automatic deletion, and the store of
// providers without stores of their own. That store needs the in-memory
// certificate store, which this library does not have yet: it fails with
// TolvaneException 226.
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <string>

#include "QELLogging/Log.h"
#include "Tolvane/AutomaticDeletion.h"
#include "Tolvane/IProvider.h"
#include "Tolvane/TolvaneException.h"
#include "qel_openssl/qel_owners.hpp"

namespace TolvaneLib {

using qelstd::QELBasicString;
using TolvanePrivat::Log;

namespace {

constexpr int kCardFull = 229;

// The password callback of PEM reading: no password, so an encrypted key
// is not read (and OpenSSL does not prompt on the terminal).
int NoPassword(char*, int, int, void*) {
    return -1;
}

}  // namespace

KeyPtr IProvider::ImportKey(const QELBasicString<char>& pem, const QELBasicString<wchar_t>& name,
                            unsigned int keyFlags) {
    const std::string text(pem.c_str());
    const qelssl::Owner<BIO> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    const qelssl::Owner<EVP_PKEY> key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassword, nullptr) : nullptr);
    ERR_clear_error();
    return ImportKey(key.get(), name, keyFlags);
}

KeyPtr IProvider::ImportKey(const qelstd::QELArray<unsigned char>& der, const QELBasicString<wchar_t>& name,
                            unsigned int keyFlags) {
    const qelssl::Owner<BIO> bio(BIO_new_mem_buf(der.GetData(), static_cast<int>(der.GetSize())));
    const qelssl::Owner<EVP_PKEY> key(bio ? d2i_PrivateKey_bio(bio.get(), nullptr) : nullptr);
    ERR_clear_error();
    return ImportKey(key.get(), name, keyFlags);
}

KeyPtr IProvider::ImportKey(evp_pkey_st* key, const QELBasicString<wchar_t>& name, unsigned int keyFlags) {
    const int keySpec = static_cast<int>(ConvertKeySpec(keyFlags));
    UseCard();
    KeyPtr imported;
    try {
        const int type = key ? EVP_PKEY_get_base_id(key) : EVP_PKEY_NONE;
        if (type == EVP_PKEY_RSA) {
            const qelssl::Owner<RSA> rsa(EVP_PKEY_get1_RSA(key));
            if (rsa && RSA_check_key(rsa.get()) == 1)
                imported = ImportRSAKey(rsa.get(), keySpec, name, keyFlags);
        } else if (type == EVP_PKEY_EC) {
            const qelssl::Owner<EC_KEY> ec(EVP_PKEY_get1_EC_KEY(key));
            if (ec && EC_KEY_check_key(ec.get()) == 1)
                imported = ImportECCKey(ec.get(), keySpec, name, keyFlags);
        }
        ERR_clear_error();
    } catch (const TolvaneException& e) {
        if (e.GetErrorNumber() != kCardFull || IsEsignKey(keyFlags))
            throw;
        if (RunDeletion(AutomaticDeletionRequest::BeforeImport, nullptr, false) < 1)
            throw;
        Log::Debug() << L"Calling key generation again.";
        // The whole import again: a card still full deletes and retries in
        // its turn; the key comes back cached.
        return ImportKey(key, name, keyFlags);
    }
    if (!imported) {
        Log::Error() << L"Imported key has wrong type or is not valid!";
        return imported;
    }
    imported->SetKeySpec(static_cast<KeyFlags>(keyFlags));
    m_keyCache.Add(imported);
    return imported;
}

std::unique_ptr<ICertStore> IProvider::HandleUnsupportedCertStore() {
    TolvaneException::Throw(226, L"IProvider::HandleUnsupportedCertStore is not implemented.", 0);
}

}  // namespace TolvaneLib
