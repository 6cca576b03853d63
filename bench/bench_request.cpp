// requires: QELCertificateRequest
// Building and signing one PKCS#10 request (RSA-2048 software key, SHA-256,
// PKCS#1 v1.5) with the request builder against the same request made with
// plain OpenSSL calls (X509_REQ_*), key identifier included.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "AgainstPeer.h"
#include "QELCertificateRequest/Pkcs10.h"
#include "qel_openssl/qel_owners.hpp"

namespace {

EVP_PKEY* Key() {
    // Made at the first call and kept for the whole process, so both sides sign with the same key.
    // Callers borrow it and must not free it; BM_Pkcs10Request fetches it before calling
    // AgainstPeer, which keeps key generation out of both lambdas.
    static EVP_PKEY* key = EVP_RSA_gen(2048);
    return key;
}

// UTF-8 with one two-byte letter, 10 bytes for 9 characters, so it has to go in as MBSTRING_UTF8.
// The second escape ends before the k, which is not a hex digit.
const char kCommonName[] = "Jan Nov\xC3\xA1k";

void BuildWithBuilder(benchmark::State& state, EVP_PKEY* key) {
    qelCertReqPKCS10::Pkcs10 b;
    b.AddSubjectAttribute("C", "CZ", V_ASN1_PRINTABLESTRING);
    b.AddSubjectAttribute("O", "Firma s.r.o.", MBSTRING_UTF8);
    b.AddSubjectAttribute("CN", kCommonName, MBSTRING_UTF8);
    b.AddSubjectAlternativeName(GEN_EMAIL, "jan@example.cz", false);
    b.AddSubjectAlternativeName(GEN_DNS, "www.example.cz", false);
    // Key usage bits count from the top of the first byte: 0x80 is bit 0 and 0x40 is bit 1, the
    // two bits BuildWithOpenSSL sets.
    b.SetKeyUsage(0x80, true);
    b.SetKeyUsage(0x40, true);
    b.AddExtendedKeyUsage("clientAuth", false);
    qelstd::QELArray<unsigned char> der;
    qelstd::QELBasicString<char> keyId;
    if (b.CreatePkcs10(key, "sha256", der, keyId, 1, -1) != 0)
        state.SkipWithError("build failed");
    benchmark::DoNotOptimize(der.GetData());
}

void AddName(GENERAL_NAMES* names, int type, const char* text) {
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    ASN1_STRING_set(s, text, static_cast<int>(strlen(text)));
    GENERAL_NAME* gn = GENERAL_NAME_new();
    // Ownership moves upwards: the set0 call gives s to gn and the push gives gn to names, so
    // freeing names frees them all.
    GENERAL_NAME_set0_value(gn, type, s);
    sk_GENERAL_NAME_push(names, gn);
}

void BuildWithOpenSSL(benchmark::State& state, EVP_PKEY* key) {
    qelssl::Owner<X509_REQ> req(X509_REQ_new());
    X509_REQ_set_version(req.get(), 0);
    qelssl::Owner<X509_NAME> name(X509_NAME_new());
    X509_NAME_add_entry_by_txt(name.get(), "C", V_ASN1_PRINTABLESTRING, reinterpret_cast<const unsigned char*>("CZ"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name.get(), "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Firma s.r.o."),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(kCommonName), -1,
                               -1, 0);
    // The request takes a copy, so name can be released right after.
    X509_REQ_set_subject_name(req.get(), name.get());
    name.reset();
    X509_REQ_set_pubkey(req.get(), key);

    qelssl::Owner<STACK_OF(X509_EXTENSION)> exts(sk_X509_EXTENSION_new_null());
    qelssl::Owner<GENERAL_NAMES> names(GENERAL_NAMES_new());
    AddName(names.get(), GEN_EMAIL, "jan@example.cz");
    AddName(names.get(), GEN_DNS, "www.example.cz");
    // X509V3_EXT_i2d encodes names into a new extension that exts then owns, so names isn't needed
    // afterwards; key usage and extended key usage follow the same pattern.
    sk_X509_EXTENSION_push(exts.get(), X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get()));
    names.reset();
    qelssl::Owner<ASN1_BIT_STRING> ku(ASN1_BIT_STRING_new());
    ASN1_BIT_STRING_set_bit(ku.get(), 0, 1);
    ASN1_BIT_STRING_set_bit(ku.get(), 1, 1);
    sk_X509_EXTENSION_push(exts.get(), X509V3_EXT_i2d(NID_key_usage, 1, ku.get()));
    ku.reset();
    qelssl::Owner<EXTENDED_KEY_USAGE> eku(sk_ASN1_OBJECT_new_null());
    sk_ASN1_OBJECT_push(eku.get(), OBJ_txt2obj("clientAuth", 0));
    sk_X509_EXTENSION_push(exts.get(), X509V3_EXT_i2d(NID_ext_key_usage, 0, eku.get()));
    eku.reset();
    // Must come before signing, since the signature covers the attribute that carries the
    // extensions.
    X509_REQ_add_extensions(req.get(), exts.get());
    exts.reset();

    if (X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0)
        state.SkipWithError("sign failed");
    unsigned char* der = nullptr;
    int n = i2d_X509_REQ(req.get(), &der);
    qelssl::OpensslBytes derOwner(der);
    benchmark::DoNotOptimize(n);
    // Key identifier: SHA-1 of the subjectPublicKey bits, as hex.
    const unsigned char* bits = nullptr;
    int bitsLen = 0;
    // The bits point into the request's public key, so they are not freed here and need req alive.
    // The algorithm identifier is not part of them.
    X509_PUBKEY_get0_param(nullptr, &bits, &bitsLen, nullptr, X509_REQ_get_X509_PUBKEY(req.get()));
    unsigned char digest[20];
    EVP_Digest(bits, static_cast<size_t>(bitsLen), digest, nullptr, EVP_sha1(), nullptr);
    // The text has a colon between bytes: 20 digest bytes give 59 characters and the terminating
    // zero.
    qelssl::OpensslString hex(OPENSSL_buf2hexstr(digest, sizeof digest));
    benchmark::DoNotOptimize(hex.get());
}

void BM_Pkcs10Request(benchmark::State& state) {
    EVP_PKEY* key = Key();
    bench::AgainstPeer(
        state, 1, [&state, key] { BuildWithBuilder(state, key); }, [&state, key] { BuildWithOpenSSL(state, key); });
}

}  // namespace

BENCHMARK(BM_Pkcs10Request)->UseManualTime()->Unit(benchmark::kMicrosecond);
