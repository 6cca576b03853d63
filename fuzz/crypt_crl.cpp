// requires: QELCrypt2
// CRL import of the crypto library from outside bytes (a download's body, a
// single-CRL service's answer), with every getter and the lookup of
// certificates read afterwards. Every failure must be a CryptException,
// never a crash; an imported CRL must survive copies and export, its DER
// must import again to an equal CRL, and every entry must read as an item.
// The lookups use certificates with the serial numbers of the first entries
// and the CRL's issuer (listed), and with a serial one larger (not listed
// unless the CRL lists that one too).
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "crypt_fuzz.h"
#include "QELCrypt2/X509Certificate.h"
#include "QELCrypt2/X509Crl.h"
#include "qel_openssl/qel_owners.hpp"

namespace {

using crypt_fuzz::Try;
using QELCrypt2Lib::X509Certificate;
using QELCrypt2Lib::X509Crl;
using QELCrypt2Lib::X509CrlItem;

const int kLookups = 4;

EVP_PKEY* SigningKey() {
    static EVP_PKEY* key = EVP_EC_gen("P-256");
    return key;
}

// A certificate with the serial number, issued by `issuer`; null when
// OpenSSL cannot make it.
qelssl::Owner<X509> CertificateOf(const ASN1_INTEGER* serial, const X509_NAME* issuer) {
    qelssl::Owner<X509> cert(X509_new());
    const qelssl::Owner<ASN1_INTEGER> number(ASN1_INTEGER_dup(serial));
    if (!cert || !number || !X509_set_serialNumber(cert.get(), number.get()) ||
        !X509_set_issuer_name(cert.get(), issuer) || !X509_set_subject_name(cert.get(), issuer) ||
        !X509_set_pubkey(cert.get(), SigningKey()) || !X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60) || !X509_sign(cert.get(), SigningKey(), EVP_sha256()))
        cert.reset();
    return cert;
}

// The lookup for `serial` under the CRL's issuer; the answer must agree with
// OpenSSL's own lookup.
void LookUp(const X509Crl& crl, const ASN1_INTEGER* serial) {
    const qelssl::Owner<X509> x509 = CertificateOf(serial, X509_CRL_get_issuer(crl.GetX509Crl()));
    ERR_clear_error();
    if (!x509)
        return;
    X509Certificate cert;
    Try([&] { cert = X509Certificate(x509.get()); });
    if (!cert.GetX509())
        return;
    X509_REVOKED* entry = nullptr;
    const bool listed = X509_CRL_get0_by_cert(crl.GetX509Crl(), &entry, cert.GetX509()) > 0;
    if (crl.IsPresent(cert) != listed)
        std::abort();
    X509CrlItem item;
    bool found = false;
    Try([&] { found = crl.GetCrlItem(cert, item); });
    (void)found;
    (void)item.GetReason();
}

void ReadEverything(const X509Crl& crl) {
    (void)crl.GetVersion();
    (void)crl.GetThisUpdate();
    (void)crl.GetNextUpdate();
    (void)crl.GetIssuer().GetStringX500();
    (void)crl.GetIssuerBytes();
    (void)crl.GetSignatureAlgorithmName();
    (void)crl.GetHashAlgorithmName();
    Try([&] { (void)crl.GetSHA1HashHex(); });
    Try([&] { (void)crl.GetIssuerStringX500(); });
    (void)crl.GetAuthorityKeyIdStringHex();
    Try([&] { (void)crl.GetCRLNumberDec(); });
    Try([&] { (void)crl.GetCRLNumberHex(); });
    if (!crl.GetX509Crl())
        return;
    const STACK_OF(X509_REVOKED)* entries = X509_CRL_get_REVOKED(crl.GetX509Crl());
    for (int i = 0; i < sk_X509_REVOKED_num(entries); ++i) {
        const X509_REVOKED* entry = sk_X509_REVOKED_value(entries, i);
        Try([&] { (void)X509CrlItem(entry).GetRevocationTime(); });
        if (i >= kLookups)
            continue;
        const ASN1_INTEGER* serial = X509_REVOKED_get0_serialNumber(entry);
        LookUp(crl, serial);
        const qelssl::Owner<BIGNUM> next(ASN1_INTEGER_to_BN(serial, nullptr));
        if (next && BN_add_word(next.get(), 1)) {
            const qelssl::Owner<ASN1_INTEGER> nextSerial(BN_to_ASN1_INTEGER(next.get(), nullptr));
            if (nextSerial)
                LookUp(crl, nextSerial.get());
        }
    }
    ERR_clear_error();
}

void CheckRoundTrip(const X509Crl& crl) {
    qelstd::QELArray<unsigned char> der;
    Try([&] { der = crl.Export(); });
    if (der.IsEmpty())
        return;
    Try([&] {
        const X509Crl again(der.GetData(), static_cast<long>(der.GetSize()));
        if (!again.Equals(crl) || again.GetThisUpdate() != crl.GetThisUpdate() ||
            again.GetCRLNumberDec() != crl.GetCRLNumberDec())
            std::abort();
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    crypt_fuzz::Start();
    if (!SigningKey())
        std::abort();
    if (size > (1 << 20))
        return 0;
    X509Crl crl;
    Try([&] { crl.Import(data, static_cast<long>(size)); });
    ReadEverything(crl);
    CheckRoundTrip(crl);
    Try([&] {
        const X509Crl copy(crl);
        if (crl.GetX509Crl() && !copy.Equals(crl))
            std::abort();
    });
    X509Crl moved(std::move(crl));
    moved.Reset();
    ReadEverything(moved);
    return 0;
}
