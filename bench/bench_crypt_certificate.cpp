// requires: QELCrypt2 tolvane_testing
// Import of a three-certificate chain (root, intermediate, end certificate
// made with the openssl command) by the crypto library's certificate class,
// reading subject and issuer (one-line text), serial number (hexadecimal),
// validity (seconds since 1970) and key usages, against d2i_X509 and the same
// values read with OpenSSL's getters, in the same run. Each iteration does
// both sides, in alternating order; the counters give the mean time of each
// side and their ratio (library / OpenSSL; the goal is at most 1.3).
#include <benchmark/benchmark.h>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "QELCrypt2/QELCrypt2.h"
#include "QELCrypt2/X509Certificate.h"
#include "qel_openssl/qel_owners.hpp"
#include "tolvane_testing/OpensslPki.h"
#include "tolvane_testing/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

// The one-line form the library's reports use (X509Name::NameToStringX500).
const unsigned long kNameFlags = 0x1010008 | ASN1_STRFLGS_RFC2253;

struct Chain {
    std::vector<std::string> der;  // root, intermediate, end certificate

    Chain() {
        QELCrypt2_Initialize(0);
        tolvane_testing::TempDir dir;
        const std::string d = dir.Path() + "/";
        for (const char* stem : {"root", "sub", "end"})
            tolvane_testing::MakeKey(dir.Path(), stem, "ec");
        tolvane_testing::CertSpec root;
        root.subject = "/C=CZ/O=Tolvane Bench/CN=Bench Root CA";
        root.extensions = {"basicConstraints = critical,CA:TRUE", "keyUsage = critical,keyCertSign,cRLSign",
                           "subjectKeyIdentifier = hash"};
        root.endDate = "20450101000000Z";
        der.push_back(tolvane_testing::IssueCert(dir.Path(), "root", d + "root.key", root).der);
        tolvane_testing::CertSpec sub = root;
        sub.subject = "/C=CZ/O=Tolvane Bench/CN=Bench Issuing CA";
        sub.extensions.push_back("authorityKeyIdentifier = keyid:always");
        sub.extensions.push_back("certificatePolicies = 1.2.203.7064.1.1.369");
        sub.serialHex = "1001";
        der.push_back(
            tolvane_testing::IssueCert(dir.Path(), "sub", d + "sub.key", sub, d + "root.pem", d + "root.key").der);
        tolvane_testing::CertSpec end;
        end.subject = "/C=CZ/O=Firma s.r.o./CN=Jan Nov\xC3\xA1k/emailAddress=jan@example.test";
        end.extensions = {
            "basicConstraints = CA:FALSE",
            "keyUsage = critical,digitalSignature,nonRepudiation",
            "extendedKeyUsage = clientAuth,emailProtection",
            "subjectKeyIdentifier = hash",
            "authorityKeyIdentifier = keyid:always",
            "certificatePolicies = 1.2.203.7064.1.1.369.1",
            "authorityInfoAccess = OCSP;URI:http://ocsp.example.test,caIssuers;URI:http://ca.example.test",
            "subjectAltName = email:jan@example.test"};
        end.endDate = "20300101000000Z";
        end.serialHex = "0123456789ABCDEF";
        der.push_back(
            tolvane_testing::IssueCert(dir.Path(), "end", d + "end.key", end, d + "sub.pem", d + "sub.key").der);
    }
};

const Chain& TheChain() {
    static const Chain chain;
    return chain;
}

const unsigned char* U(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

void ReadWithLibrary(const std::string& der) {
    const QELCrypt2Lib::X509Certificate cert(U(der), static_cast<long>(der.size()));
    benchmark::DoNotOptimize(cert.GetSubjectStringX500(0x1010008));
    benchmark::DoNotOptimize(cert.GetIssuerStringX500(0x1010008));
    benchmark::DoNotOptimize(cert.GetSerialNumberStringHex());
    benchmark::DoNotOptimize(cert.GetNotBefore() + cert.GetNotAfter());
    benchmark::DoNotOptimize(cert.GetKeyUsage());
    benchmark::DoNotOptimize(cert.GetExtendedKeyUsage().GetSize());
}

std::string NameText(const X509_NAME* name) {
    const qelssl::Owner<BIO> bio(BIO_new(BIO_s_mem()));
    X509_NAME_print_ex(bio.get(), name, 0, kNameFlags);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(size));
}

time_t Seconds(const ASN1_TIME* t) {
    struct tm tm = {};
    ASN1_TIME_to_tm(t, &tm);
    return timegm(&tm);
}

void ReadWithOpenssl(const std::string& der) {
    const unsigned char* p = U(der);
    const qelssl::Owner<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    benchmark::DoNotOptimize(NameText(X509_get_subject_name(cert.get())));
    benchmark::DoNotOptimize(NameText(X509_get_issuer_name(cert.get())));
    const qelssl::Owner<BIGNUM> serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
    const qelssl::OpensslString hex(BN_bn2hex(serial.get()));
    benchmark::DoNotOptimize(hex.get());
    benchmark::DoNotOptimize(Seconds(X509_get0_notBefore(cert.get())) + Seconds(X509_get0_notAfter(cert.get())));
    benchmark::DoNotOptimize(X509_get_key_usage(cert.get()));
    benchmark::DoNotOptimize(X509_get_extended_key_usage(cert.get()));
}

void BM_ChainImport(benchmark::State& state) {
    const Chain& chain = TheChain();
    Clock::duration libraryTime{}, opensslTime{};
    bool libraryFirst = true;
    for (auto _ : state) {
        for (int side = 0; side < 2; ++side) {
            const bool library = (side == 0) == libraryFirst;
            const Clock::time_point start = Clock::now();
            for (const std::string& der : chain.der)
                library ? ReadWithLibrary(der) : ReadWithOpenssl(der);
            (library ? libraryTime : opensslTime) += Clock::now() - start;
        }
        libraryFirst = !libraryFirst;
    }
    const double iterations = static_cast<double>(state.iterations());
    const double libraryNs = std::chrono::duration<double, std::nano>(libraryTime).count() / iterations;
    const double opensslNs = std::chrono::duration<double, std::nano>(opensslTime).count() / iterations;
    state.counters["library_ns"] = libraryNs;
    state.counters["openssl_ns"] = opensslNs;
    state.counters["ratio"] = libraryNs / opensslNs;
}

}  // namespace

BENCHMARK(BM_ChainImport)->Unit(benchmark::kMicrosecond);
