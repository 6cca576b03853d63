// The provider base's key import and root-certificate import with automatic
// deletion, the clean-ups of expired certificates, and the store of
// providers without stores of their own.
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <string>

#include "QELLogging/Log.h"
#include "QELCrypt2/X509Certificate.h"
#include "Tolvane/AutomaticDeletion.h"
#include "Tolvane/CertificatesTools.h"
#include "Tolvane/ICertStore.h"
#include "Tolvane/IProvider.h"
#include "Tolvane/TolvaneException.h"
#include "qel_openssl/qel_owners.hpp"

namespace TolvaneLib {

using qelstd::QELBasicString;
using TolvanePrivat::Log;

namespace {

// The error number on which both imports delete old objects and try again.
constexpr int kCardFull = 229;
// The only provider whose expired root certificates the base deletes.
const wchar_t kCardloftCspName[] = L"CardloftCSP";

// The password callback of PEM reading: no password, so an encrypted key
// is not read (and OpenSSL does not prompt on the terminal).
int NoPassword(char*, int, int, void*) {
    return -1;
}

}  // namespace

KeyPtr IProvider::ImportKey(const QELBasicString<char>& pem, const QELBasicString<wchar_t>& name,
                            unsigned int keyFlags) {
    const std::string text(pem.c_str());
    // BIO_new_mem_buf reads the buffer in place without copying it, so text has to outlive bio;
    // being declared first, it is destroyed last.
    const qelssl::Owner<BIO> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    const qelssl::Owner<EVP_PKEY> key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassword, nullptr) : nullptr);
    // A failed parse leaves entries in OpenSSL's per-thread error queue, where a later caller
    // could take them for its own. The failure itself travels on as a null key, which the last
    // overload answers with an empty KeyPtr.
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

// The other two overloads end here. A null key, an unsupported type or a key that fails OpenSSL's
// consistency check gives a logged error and an empty KeyPtr, not an exception; errors from the
// card come out as TolvaneException.
KeyPtr IProvider::ImportKey(evp_pkey_st* key, const QELBasicString<wchar_t>& name, unsigned int keyFlags) {
    const int keySpec = static_cast<int>(ConvertKeySpec(keyFlags));
    UseCard();
    KeyPtr imported;
    try {
        // An RSA-PSS key has an id of its own, EVP_PKEY_RSA_PSS, so it takes neither branch and is
        // reported as a wrong type.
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
        // Only a full card leads to deletion, and not when an eSign key is being imported: then
        // the caller gets the error as it is.
        if (e.GetErrorNumber() != kCardFull || IsEsignKey(keyFlags))
            throw;
        // With nothing deleted a retry would meet the same full card, so the original exception is
        // rethrown. With 2 objects deleted the import goes on to the retry.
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
    // The key receives the caller's full flags here, while the card import above was given the
    // value that ConvertKeySpec made of them.
    imported->SetKeySpec(static_cast<KeyFlags>(keyFlags));
    m_keyCache.Add(imported);
    return imported;
}

void IProvider::ImportRootCertificate(const QELBasicString<char>& rootFile) {
    // Converted before the card is selected, so a file that makes the conversion throw leaves the
    // card untouched.
    const RootCertificate root = CertificatesTools::ConvertRootCertificate(rootFile);
    UseCard();
    ImportRootRetryingOnce([&] { ImportRootCertificate(root); });
}

// Unlike ImportKey, this retries a single time: the second import stands outside the try block, so
// a card that is still full sends its 229 straight to the caller.
void IProvider::ImportRootRetryingOnce(const std::function<void()>& import) {
    try {
        import();
        return;
    } catch (const TolvaneException& e) {
        if (e.GetErrorNumber() != kCardFull)
            throw;
        if (RunDeletion(AutomaticDeletionRequest::BeforeImport, nullptr, false) <= 0)
            throw;
    }
    Log::Debug() << L"Calling root certificate import again.";
    import();
}

// 0 days is accepted and handed to the store unchanged; a negative number ends with 102 before the
// store is opened.
void IProvider::DeleteExpiredCerts(int daysAfterNotAfter) {
    UseCard();
    if (daysAfterNotAfter < 0)
        TolvaneException::ThrowAndLog(102, L"IProvider::DeleteExpiredCerts daysAfterNotAfter < 0", 0);
    std::unique_ptr<ICertStore> store = GetUserCertStoreImpl();
    if (!store)
        TolvaneException::ThrowAndLog(
            101, L"IProvider::DeleteExpiredCerts failed to GetUserCertStore for provider: [" + m_name + L"]", 0);
    store->DelExpCerts(daysAfterNotAfter, false, false);
}

void IProvider::DeleteExpiredRootCerts() {
    UseCard();
    // For other providers the call ends quietly here; the card has been selected by then, but no
    // store is opened.
    if (m_name != kCardloftCspName)
        return;
    std::unique_ptr<ICertStore> store = GetRootCertStoreImpl();
    if (!store)
        TolvaneException::ThrowAndLog(
            101, L"IProvider::DeleteExpiredRootCerts failed to GetRootCertStore for provider: [" + m_name + L"]", 0);
    store->DelExpCerts(0, true, false);
}

void IProvider::DeleteContsWithExpiredCerts() {
    UseCard();
    std::unique_ptr<ICertStore> store = GetUserCertStoreImpl();
    if (!store)
        TolvaneException::ThrowAndLog(
            101, L"IProvider::DeleteContsWithExpiredCerts failed to GetUserCertStore for provider: [" + m_name + L"]",
            0);
    // Of the three clean-ups, only this one passes true as the last argument.
    store->DelExpCerts(0, true, true);
}

// Builds the store in memory from two sources: the provider's own keys, each entered with its
// certificate and a clone of the key, and then the partner certificates, which have no key and are
// entered with a null one. An exception on the way discards the partly filled store.
std::unique_ptr<ICertStore> IProvider::HandleUnsupportedCertStore() {
    auto store = std::make_unique<CertStoreMemory>();
    store->m_provider = this;
    for (const KeyPtr& key : GetAllKeysImpl()) {
        // A key without a certificate fails the whole call (220).
        const qelstd::QELArray<unsigned char> der = key->GetCorrespondingCert();
        const QELCrypt2Lib::X509Certificate certificate(der.GetData(), static_cast<long>(der.GetSize()));
        store->Add(CertificateMemory(certificate, key->Clone()));
    }
    UseCard();
    for (const std::unique_ptr<ICertificate>& partner : GetPartnerCertificatesImpl())
        store->Add(CertificateMemory(partner->GetParsedCertificate(), nullptr));
    return store;
}

}  // namespace TolvaneLib
