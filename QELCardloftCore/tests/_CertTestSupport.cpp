/*
 * Makes the certificates the tests read: a set of files issued through the openssl command, and
 * single ones built in memory with libcrypto. CertFixture and BigRsaCertFixture return a directory
 * in which each certificate is known by its stem, and CertDer loads the DER file for such a stem.
 * Issuers have to be made before the certificates they sign, because issuing reads their .pem and
 * .key files. CertWithCommonName writes no files and returns the DER directly.
 */
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "CertTestSupport.h"
#include "qel_openssl/qel_owners.hpp"
#include "tolvane_testing/pki/OpensslPki.h"
#include "tolvane_testing/pki/QcStatementConfig.h"

namespace cardloft_testing {

namespace {

using tolvane_testing::CertSpec;
using tolvane_testing::IssueCert;
using tolvane_testing::OpensslOutput;

const std::vector<std::string> kCaExtensions = {"basicConstraints=critical,CA:true",
                                                "keyUsage=critical,keyCertSign,cRLSign", "subjectKeyIdentifier=hash",
                                                "authorityKeyIdentifier=keyid"};

// Returns the path of the new key, ready to hand to IssueCert. The options must settle the key
// type, by -algorithm or by -paramfile.
std::string Genpkey(const std::string& dir, const std::string& stem, const std::vector<std::string>& options) {
    const std::string path = dir + "/" + stem + ".key";
    std::vector<std::string> args{"genpkey"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"-out", path});
    OpensslOutput(args);
    return path;
}

CertSpec Spec(const std::string& subject, std::vector<std::string> extensions) {
    CertSpec spec;
    spec.subject = subject;
    spec.extensions = std::move(extensions);
    return spec;
}

// Names no issuer certificate or key to IssueCert, unlike the calls for inter, alice and bob.
void SelfSigned(const std::string& dir, const std::string& stem, const std::vector<std::string>& keyOptions,
                const std::string& subject, std::vector<std::string> extensions, const std::string& digest = "sha256") {
    CertSpec spec = Spec(subject, std::move(extensions));
    spec.digest = digest;
    IssueCert(dir, stem, Genpkey(dir, stem, keyOptions), spec);
}

// The OID is that of the qcStatements extension. ASN1:SEQUENCE:qcs makes openssl build its value
// from a configuration section named qcs, so that section has to come along in the same list.
std::vector<std::string> Qc(const std::vector<std::string>& statements) {
    return {"basicConstraints=CA:false", "1.3.6.1.5.5.7.1.3 = ASN1:SEQUENCE:qcs",
            tolvane_testing::QcStatementsSection(statements)};
}

}  // namespace

std::string CertFixture() {
    return tolvane_testing::SharedFixtureDir("cardloft-certs", [](const std::string& dir) {
        const std::vector<std::string> rsa{"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"};
        const std::vector<std::string> p384{"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"};
        IssueCert(dir, "root", Genpkey(dir, "root", rsa),
                  Spec("/CN=Root CA", {"basicConstraints=critical,CA:true", "keyUsage=critical,keyCertSign,cRLSign",
                                       "subjectKeyIdentifier=hash", "authorityKeyIdentifier=none"}));
        // Root signs inter, and inter signs alice and bob. The RSA root certifies an EC key here,
        // and that EC key then certifies alice's RSA key, so key type and signature type differ in
        // both certificates.
        IssueCert(dir, "inter", Genpkey(dir, "inter", p384), Spec("/CN=Intermediate CA", kCaExtensions),
                  dir + "/root.pem", dir + "/root.key");
        CertSpec alice = Spec(
            "/CN=Alice", {"basicConstraints=CA:false", "subjectKeyIdentifier=hash", "authorityKeyIdentifier=keyid"});
        // Twenty bytes, the longest serial number RFC 5280 allows. The leading 7F keeps the top
        // bit clear, so DER needs no extra zero byte in front.
        alice.serialHex = "7F0102030405060708090A0B0C0D0E0F10111213";
        IssueCert(dir, "alice", Genpkey(dir, "alice", rsa), alice, dir + "/inter.pem", dir + "/inter.key");
        // Bob carries neither key identifier, so only the issuer name and the signature tie this
        // certificate to inter.
        IssueCert(
            dir, "bob", Genpkey(dir, "bob", p384),
            Spec("/CN=Bob", {"basicConstraints=CA:false", "subjectKeyIdentifier=none", "authorityKeyIdentifier=none"}),
            dir + "/inter.pem", dir + "/inter.key");
        SelfSigned(dir, "p521", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-521"}, "/CN=Curve521",
                   {"basicConstraints=CA:false"});
        // The subject has an organisation but no common name.
        SelfSigned(dir, "nocn", p384, "/O=No Name", {"basicConstraints=CA:false"});
        // Ed25519 takes no separate digest, hence "null" in place of the default sha256.
        SelfSigned(dir, "ed25519", {"-algorithm", "ED25519"}, "/CN=Edwards", {"basicConstraints=CA:false"}, "null");
        // DSA keys are generated from domain parameters, so the parameter file must exist before
        // the key is made from it.
        OpensslOutput({"genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt", "dsa_paramgen_bits:2048", "-out",
                       dir + "/dsa.params"});
        SelfSigned(dir, "dsa", {"-paramfile", dir + "/dsa.params"}, "/CN=Dsa", {"basicConstraints=CA:false"});
        SelfSigned(dir, "qc", p384, "/CN=Qualified", Qc({"compliance", "sscd", "qctype"}));
        // Differs from qc in lacking the sscd statement, though the extension itself is present.
        SelfSigned(dir, "qcnone", p384, "/CN=Not Qualified", Qc({"compliance", "qctype"}));
        // 05 00 is a DER NULL where a SEQUENCE of statements belongs, so the extension is found
        // but its content does not parse as one.
        SelfSigned(dir, "qcbad", p384, "/CN=Broken QC", {"basicConstraints=CA:false", "1.3.6.1.5.5.7.1.3 = DER:0500"});
    });
}

// Has its own directory, so tests that need only CertFixture do not wait for the slow 8192-bit key
// generation.
std::string BigRsaCertFixture() {
    return tolvane_testing::SharedFixtureDir("cardloft-rsa8192", [](const std::string& dir) {
        SelfSigned(dir, "rsa8192", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:8192"}, "/CN=Big",
                   {"basicConstraints=CA:false"});
    });
}

// Throws on a file that cannot be opened, so a mistyped stem does not pass as an empty
// certificate.
Bytes CertDer(const std::string& dir, const std::string& stem) {
    std::ifstream in(dir + "/" + stem + ".der", std::ios::binary);
    if (!in)
        throw std::runtime_error("no certificate " + stem);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Builds a self-signed P-384 certificate, valid for one day from now, whose subject is the given
// common name alone.
Bytes CertWithCommonName(const std::string& commonName) {
    qelssl::Owner<EVP_PKEY> key(EVP_EC_gen("P-384"));
    qelssl::Owner<X509> x509(X509_new());
    if (!key || !x509)
        throw std::runtime_error("no key or certificate");
    // This pointer belongs to the certificate and must not be freed. The entry is added before the
    // name is copied to the issuer, so both match, and signing comes last because the signature
    // covers all the other fields.
    X509_NAME* name = X509_get_subject_name(x509.get());
    // A UTF8String is taken as it is: no length limit of the name table.
    if (X509_set_version(x509.get(), X509_VERSION_3) != 1 ||
        ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), 1) != 1 ||
        X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING,
                                   reinterpret_cast<const unsigned char*>(commonName.data()),
                                   static_cast<int>(commonName.size()), -1, 0) != 1 ||
        X509_set_issuer_name(x509.get(), name) != 1 || !X509_gmtime_adj(X509_getm_notBefore(x509.get()), 0) ||
        !X509_gmtime_adj(X509_getm_notAfter(x509.get()), 86400) || X509_set_pubkey(x509.get(), key.get()) != 1 ||
        X509_sign(x509.get(), key.get(), EVP_sha256()) <= 0)
        throw std::runtime_error("certificate not made");
    // With a null output i2d_X509 only reports the length, which sizes the buffer.
    const int length = i2d_X509(x509.get(), nullptr);
    Bytes der(static_cast<size_t>(length));
    // The second call moves the pointer it is given past the written bytes, so it gets a separate
    // cursor.
    unsigned char* cursor = der.data();
    i2d_X509(x509.get(), &cursor);
    return der;
}

}  // namespace cardloft_testing
