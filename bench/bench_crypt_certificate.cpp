// requires: QELCrypt2
// The crypto library's certificate class importing a three-certificate chain
// (root, issuing CA, end entity with the extensions of a typical qualified
// certificate; RSA-2048 or P-256 keys) from DER and reading subject and issuer (one-line text),
// serial number (hexadecimal), validity (seconds since 1970), key usage and
// extended key usages, against d2i_X509 and the same values read with
// OpenSSL's getters. One call is the whole chain.
#include <benchmark/benchmark.h>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <string>
#include <vector>

#include "AgainstPeer.h"
#include "BenchPki.h"
#include "QELCrypt2/QELCrypt2.h"
#include "QELCrypt2/X509Certificate.h"
#include "qel_openssl/qel_owners.hpp"

namespace {

// The one-line form of the library's reports (X509Name::NameToStringX500).
const int kNameFlags = 0x1010008;

using Chain = std::vector<std::vector<unsigned char>>;

// Builds a three-part name and hands ownership to the caller. Both CA names share C and O and
// differ only in CN. MakeChain uses the result as a temporary, which lives until the end of the
// full expression and so outlasts the Issue call that reads it.
qelssl::Owner<X509_NAME> CaName(const char* commonName) {
    qelssl::Owner<X509_NAME> name(X509_NAME_new());
    // A length of -1 takes the text up to its terminator; position -1 with set 0 appends a new
    // RDN, so the order of these calls is the order C, O, CN in the name.
    X509_NAME_add_entry_by_txt(name.get(), "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("CZ"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name.get(), "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Tolvane Test"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName), -1,
                               -1, 0);
    return name;
}

// Root, issuing CA and end entity; RSA-2048 keys, or P-256 keys when `ec`.
Chain MakeChain(bool ec) {
    QELCrypt2_Initialize(0);
    // Each call generates a new EC key, so the three P-256 certificates do not share one.
    auto key = [ec]() -> EVP_PKEY* { return ec ? EVP_EC_gen("P-256") : nullptr; };
    const bench::IssuedCert root = bench::Issue(CaName("Tolvane Test Root CA").get(), nullptr, 1,
                                                {{NID_basic_constraints, "critical,CA:TRUE"},
                                                 {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                                 {NID_subject_key_identifier, "hash"}},
                                                key());
    // Needs the finished root as its issuer. The pathlen:0 lets this CA issue end-entity
    // certificates but no further CA below it.
    const bench::IssuedCert ca = bench::Issue(CaName("Tolvane Issuing CA").get(), &root, 3,
                                              {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                                               {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                               {NID_certificate_policies, "1.3.6.1.4.1.97531.2.1"},
                                               {NID_subject_key_identifier, "hash"},
                                               {NID_authority_key_identifier, "keyid"}},
                                              key());
    // The only certificate with extended key usages and with a long serial number: 8 bytes,
    // against one byte for the values 1 and 3 above.
    const bench::IssuedCert end =
        bench::Issue(bench::EndEntityName().get(), &ca, 0x1234567890ABCDEFL,
                     {{NID_key_usage, "critical,digitalSignature,nonRepudiation"},
                      {NID_ext_key_usage, "clientAuth,emailProtection"},
                      {NID_certificate_policies, "1.3.6.1.4.1.97531.2.1,0.4.0.194112.1.2"},
                      {NID_info_access, "OCSP;URI:http://ocsp.example.cz,caIssuers;URI:http://ca.example.cz"},
                      {NID_subject_alt_name, "email:jan.novak@example.cz"},
                      {NID_subject_key_identifier, "hash"},
                      {NID_authority_key_identifier, "keyid"}},
                     key());
    // Only the encodings leave the function, root first; both sides therefore start from the same
    // bytes and decode them on every call.
    return {root.der, ca.der, end.der};
}

// Made on the first call and kept until the program ends, so repeated runs of the benchmark reuse
// the same keys and certificates.
const Chain& RsaChain() {
    static const Chain chain = MakeChain(false);
    return chain;
}

const Chain& EcChain() {
    static const Chain chain = MakeChain(true);
    return chain;
}

// The certificate object lives for one pass of the loop, so its decoding and its destruction are
// both part of the measured work.
void Ours(const Chain& chain) {
    for (const std::vector<unsigned char>& der : chain) {
        const QELCrypt2Lib::X509Certificate cert(der.data(), static_cast<long>(der.size()));
        benchmark::DoNotOptimize(cert.GetSubjectStringX500(kNameFlags));
        benchmark::DoNotOptimize(cert.GetIssuerStringX500(kNameFlags));
        benchmark::DoNotOptimize(cert.GetSerialNumberStringHex());
        // Adding the two times makes one value that depends on both, so neither read can be
        // dropped.
        benchmark::DoNotOptimize(cert.GetNotBefore() + cert.GetNotAfter());
        benchmark::DoNotOptimize(cert.GetKeyUsage());
        benchmark::DoNotOptimize(cert.GetExtendedKeyUsage().GetSize());
    }
}

// ---- the peer: OpenSSL's getters ----------------------------------------------------

std::string NameText(const X509_NAME* name) {
    const qelssl::Owner<BIO> bio(BIO_new(BIO_s_mem()));
    X509_NAME_print_ex(bio.get(), name, 0, static_cast<unsigned long>(kNameFlags) | ASN1_STRFLGS_RFC2253);
    char* data = nullptr;
    // The pointer refers to the BIO's own buffer, which has no terminator and goes away with the
    // BIO on return, hence the copy by explicit size.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(size));
}

// Goes through a UTC calendar time and timegm; mktime would shift the result by the local time
// zone. For example, 700101000100Z gives 60. A time that cannot be converted gives -1.
time_t Seconds(const ASN1_TIME* t) {
    struct tm tm;
    return ASN1_TIME_to_tm(t, &tm) ? timegm(&tm) : -1;
}

void Peer(const Chain& chain) {
    for (const std::vector<unsigned char>& der : chain) {
        // d2i_X509 moves the pointer past what it has read, so it gets a local copy.
        const unsigned char* p = der.data();
        const qelssl::Owner<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        benchmark::DoNotOptimize(NameText(X509_get_subject_name(cert.get())));
        benchmark::DoNotOptimize(NameText(X509_get_issuer_name(cert.get())));
        // With a null second argument a new BIGNUM is allocated, and BN_bn2hex allocates its
        // string too, so both need owners. The text has whole bytes: serial 3 becomes "03", the
        // end entity's "1234567890ABCDEF".
        const qelssl::Owner<BIGNUM> serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
        const qelssl::OpensslString hex(BN_bn2hex(serial.get()));
        benchmark::DoNotOptimize(hex.get());
        benchmark::DoNotOptimize(Seconds(X509_get0_notBefore(cert.get())) + Seconds(X509_get0_notAfter(cert.get())));
        // On a freshly decoded certificate this makes OpenSSL parse and cache the extensions; the
        // next getter reads from that cache.
        benchmark::DoNotOptimize(X509_get_key_usage(cert.get()));
        // Gives UINT32_MAX for the root and the issuing CA, which have no such extension.
        benchmark::DoNotOptimize(X509_get_extended_key_usage(cert.get()));
    }
}

void BM_CertificateChainImport(benchmark::State& state) {
    // Fetched before the timed calls, so generating keys and signing stay out of the measurement.
    const Chain& chain = state.range(0) ? EcChain() : RsaChain();
    bench::AgainstPeer(
        state, 20, [&] { Ours(chain); }, [&] { Peer(chain); });
}

}  // namespace

// Argument 0: RSA-2048 keys (decoding them dominates both sides); 1: P-256.
BENCHMARK(BM_CertificateChainImport)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
