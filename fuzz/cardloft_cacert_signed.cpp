// requires: QELCardloftCore
// Each input, signed with the test key of the user-list signer, becomes the
// user list; a machine-wide system list of one certificate is in place. The
// Reload behind the signature check then parses the input, and a user list
// repeating the system certificate is rewritten.
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cardloft_cacert_fuzz.h"

namespace {

// A self-signed certificate "Fuzz Root" of the system key, as PEM.
std::string SystemCertificatePem(EVP_PKEY* key) {
    qelssl::Owner<X509> certificate(X509_new());
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Fuzz Root"), -1, -1,
                               0);
    X509_set_issuer_name(certificate.get(), name);
    X509_set_pubkey(certificate.get(), key);
    if (X509_sign(certificate.get(), key, EVP_sha256()) == 0)
        std::abort();
    unsigned char* der = nullptr;
    const int size = i2d_X509(certificate.get(), &der);
    Cardloft::Core::CACertStorage::Der bytes(der, static_cast<size_t>(size));
    OPENSSL_free(der);
    return Cardloft::Core::CACertStorage::CACertStorage::Der2pem(bytes);
}

std::string Escaped(const std::string& pem) {
    std::string out;
    for (char c : pem)
        out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    cacert_fuzz::Rig& rig = cacert_fuzz::TheRig();
    static const bool systemList = [&rig] {
        const std::string body = "[{\"pem\": \"" + Escaped(SystemCertificatePem(rig.systemKey.get())) + "\"}]";
        cacert_fuzz::WriteText(rig.MachineList(), cacert_fuzz::SignedList(rig.systemKey.get(), cacert_fuzz::kSystemName,
                                                                          cacert_fuzz::kSystemKeyId, body));
        return true;
    }();
    (void)systemList;
    static Cardloft::Core::CACertStorage::CACertStorage store;
    const std::string body(reinterpret_cast<const char*>(data), size);
    cacert_fuzz::WriteText(rig.UserList(), cacert_fuzz::SignedList(rig.userKey.get(), cacert_fuzz::kUserName,
                                                                   cacert_fuzz::kUserKeyId, body));
    store.Reload();
    cacert_fuzz::CheckInvariants(store, true);
    if (store.GetLastError() == 0 && store.GetSystemCount() != 1)
        std::abort();
    if (store.GetLastWarning() == 2)  // the body was signed with the right key
        std::abort();
    return 0;
}
