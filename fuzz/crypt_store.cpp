// requires: QELCrypt2
// Memory certificate stores filled from outside bytes: the first byte picks
// the form (0 a PEM bundle, 1 PKCS#12 with the password "secret", 2 the
// same with the wide password), the rest is the data. Every failure must be
// a CryptException; whatever the store holds afterwards must answer every
// lookup and build an OpenSSL store.
#include <openssl/err.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "crypt_fuzz.h"
#include "QELCrypt2/CryptKey.h"
#include "QELCrypt2/X509Certificate.h"
#include "QELCrypt2/X509Store.h"

namespace {

using crypt_fuzz::Try;
using QELCrypt2Lib::X509Certificate;
using QELCrypt2Lib::X509MemoryStore;

// Every lookup for every stored certificate; a stored certificate is always
// found by itself, its name and its key.
void LookUpAll(X509MemoryStore& store) {
    const qelstd::QELVector<X509Certificate> certs = store.GetCertificates();
    for (const X509Certificate& cert : certs) {
        X509Certificate found;
        (void)store.FindIssuer(cert, found);
        (void)store.FindCertificateByKeyId(cert.GetSubjectKeyId(), found);
        (void)store.FindCertificateByKeyId(cert.GetAuthorityKeyId(), found);
        Try([&] {
            if (!store.FindCertificate(cert.GetSubject(), found) && cert.GetSubject().GetX509Name())
                std::abort();
        });
        Try([&] {
            const std::unique_ptr<QELCrypt2Lib::CryptKey> key(QELCrypt2Lib::CryptKey::CreateKey(cert));
            if (key)
                (void)store.FindCertificate(*key, found);
        });
        X509Certificate same(cert);
        if (!store.FindCertificate(same, true) || !store.FindCertificate(same, false))
            std::abort();
    }
    Try([&] { (void)store.GetX509Store(); });
    for (const X509Certificate& cert : certs)
        store.RemoveCertificate(cert);
    if (!store.GetCertificates().IsEmpty())
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    crypt_fuzz::Start();
    if (size < 1 || size > (1 << 20))
        return 0;
    const unsigned char* bytes = data + 1;
    const long length = static_cast<long>(size - 1);
    const std::string text(reinterpret_cast<const char*>(bytes), size - 1);  // NUL-terminated copy
    X509MemoryStore store;
    Try([&] {
        switch (data[0] % 3) {
        case 0:
            store.ImportPEM(text.c_str());
            break;
        case 1:
            store.ImportPKCS12(bytes, length, "secret");
            break;
        default:
            store.ImportPKCS12(bytes, length, L"secret");
            break;
        }
    });
    Try([&] { LookUpAll(store); });
    ERR_clear_error();
    return 0;
}
