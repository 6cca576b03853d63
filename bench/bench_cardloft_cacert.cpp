// requires: QELCardloftCore
// CACertStorage::Reload of a machine-wide system list of 50 certificates
// (signed by signer 2; the per-user list and the user list absent), against
// the raw work done with OpenSSL in the same run: SHA-256 and RSA
// verification of the body, then PEM_read_bio_X509 and DER encoding of each
// certificate.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "AgainstPeer.h"
#include "QELCardloftCore/CACertStorage.h"
#include "QELCardloftCore/Log.h"
#include "QELCardloftCore/OpenSsl.h"
#include "qel_openssl/qel_owners.hpp"

namespace {

using Cardloft::Core::CACertStorage::CACertStorage;
using Cardloft::Core::CACertStorage::Der;

constexpr int kCertificates = 50;
// kName and kKeyId are written into the signed file's header with neither separator nor length, so
// a change in the length of either moves everything behind it.
const char kName[] = "CA TVK              ";
const char kKeyId[] = "89ABCDEF0123456789ABCDEF0123456789ABCDEF";

std::string Base64(const unsigned char* bytes, int size) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock appends: 4 bytes need 4 * 2 + 1 = 9. The call returns the count without the
    // NUL, here 8, and the outer resize cuts the text to that.
    std::string text(static_cast<size_t>(4 * ((size + 2) / 3) + 1), '\0');
    text.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]), bytes, size)));
    return text;
}

// Makes a self-signed certificate: the subject name is edited in place and then copied as issuer.
// Number 0 gives "Root 0" with serial 1, so name and serial differ for each certificate while the
// key is shared. X509_sign comes last because the signature covers all the fields set before it.
std::string CertificatePem(EVP_PKEY* key, int number) {
    qelssl::Owner<X509> x509(X509_new());
    X509_NAME* name = X509_get_subject_name(x509.get());
    const std::string commonName = "Root " + std::to_string(number);
    if (X509_set_version(x509.get(), X509_VERSION_3) != 1 ||
        ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), number + 1) != 1 ||
        X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) != 1 ||
        X509_set_issuer_name(x509.get(), name) != 1 || !X509_gmtime_adj(X509_getm_notBefore(x509.get()), 0) ||
        !X509_gmtime_adj(X509_getm_notAfter(x509.get()), 86400) || X509_set_pubkey(x509.get(), key) != 1 ||
        X509_sign(x509.get(), key, EVP_sha256()) <= 0)
        std::abort();
    qelssl::Owner<BIO> out(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(out.get(), x509.get());
    char* data = nullptr;
    // The pointer refers to memory owned by the BIO, so the text is copied into the returned
    // string before the BIO is freed.
    const long size = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<size_t>(size));
}

// Builds a throwaway configuration folder with a signed list and the matching signer key, and
// keeps key, body, signature and PEM texts in memory for the peer.
struct Fixture {
    std::string root;
    qelssl::Owner<EVP_PKEY> key;
    std::vector<std::string> pems;
    std::string body;
    std::string signature;

    Fixture() {
        Cardloft::Core::gLog.SetLevel(Cardloft::Core::LogOff);
        Cardloft::Core::OpenSsl::Init();
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/cacert-bench-XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs the string's own writable
        // buffer.
        if (!mkdtemp(&pattern[0]))
            std::abort();
        root = pattern;
        std::filesystem::create_directories(root + "/home");
        // An empty home folder keeps lists of the user running the benchmark out of the expected
        // count of 50.
        setenv("HOME", (root + "/home").c_str(), 1);
        setenv("TOLVANE_SYSTEM_CONFIG_DIR", root.c_str(), 1);
        key.reset(EVP_RSA_gen(2048));
        body = "[";
        for (int i = 0; i < kCertificates; ++i) {
            pems.push_back(CertificatePem(key.get(), i));
            std::string escaped;
            // A JSON string may not hold a raw line break, so each one becomes a backslash and an
            // n; PEM text has no other character that needs escaping.
            for (char c : pems.back())
                escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
            body += std::string(i ? "," : "") + "\n    {\n        \"pem\": \"" + escaped + "\"\n    }";
        }
        body += "\n]";
        qelssl::Owner<EVP_MD_CTX> context(EVP_MD_CTX_new());
        size_t size = 0;
        const auto* data = reinterpret_cast<const unsigned char*>(body.data());
        EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get());
        // The first call, without a buffer, only reports the size needed; the second signs and
        // sets the final size.
        EVP_DigestSign(context.get(), nullptr, &size, data, body.size());
        signature.resize(size);
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(&signature[0]), &size, data, body.size());
        std::string file = std::string("QELSIG1") + kName + kKeyId;
        // The signature length goes in as four bytes, lowest first: 256 becomes 00 01 00 00.
        for (int shift = 0; shift < 32; shift += 8)
            file += static_cast<char>((size >> shift) & 0xFF);
        // The signature covers the body alone, not the header, so the body must be written byte
        // for byte as it was signed.
        file += signature + body;
        Write(root + "/org.tolvane.CA_Certificates.qef", file);
        unsigned char* der = nullptr;
        // This encodes the bare PKCS#1 RSA key, not a SubjectPublicKeyInfo. With der null, OpenSSL
        // allocates the buffer, which is released below.
        const int derSize = i2d_PublicKey(key.get(), &der);
        const std::string publicKey = Base64(der, derSize);
        OPENSSL_free(der);
        Write(root + "/org.tolvane.Cardloft.ini",
              std::string("[CACertStorage]\nSigner2KeyId = ") + kKeyId + "\nSigner2PublicKey = " + publicKey + "\n");
    }
    ~Fixture() {
        // The error_code overload reports a failed removal without throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    static void Write(const std::string& path, const std::string& text) {
        FILE* file = std::fopen(path.c_str(), "wb");
        if (!file)
            std::abort();
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    }
};

void BM_CACertStorageReload(benchmark::State& state) {
    // The fixture must precede the store, which is expected to hold all 50 certificates as soon as
    // it is constructed.
    Fixture f;
    CACertStorage store;
    if (store.Size() != kCertificates)
        std::abort();
    bench::AgainstPeer(
        state, 5,
        [&] {
            store.Reload();
            // Checked on every pass, so that a reload that fails early cannot count as a fast one.
            if (store.Size() != kCertificates)
                std::abort();
        },
        [&] {
            qelssl::Owner<EVP_MD_CTX> context(EVP_MD_CTX_new());
            if (EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, f.key.get()) != 1 ||
                EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(f.signature.data()),
                                 f.signature.size(), reinterpret_cast<const unsigned char*>(f.body.data()),
                                 f.body.size()) != 1)
                std::abort();
            // The peer starts from PEM texts already unescaped in memory, so reading files and
            // parsing JSON are not part of its time.
            for (const std::string& pem : f.pems) {
                qelssl::Owner<BIO> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
                qelssl::Owner<X509> x509(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
                unsigned char* der = nullptr;
                const int size = i2d_X509(x509.get(), &der);
                benchmark::DoNotOptimize(size);
                OPENSSL_free(der);
            }
        });
}
BENCHMARK(BM_CACertStorageReload)->UseManualTime();

}  // namespace
