#pragma once
// Shared by the certificate, root-file and store tests: a small PKI made
// with `openssl ca` (a root CA, a certificate it issued), the authority's
// CMF and QEF files around a DER certificate, their PEM armour (Base64 by
// the openssl command), and the python3 oracles (asn1crypto, PyKCS11).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Tolvane/Utils.h"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"
#include "tolvane_testing/pki/OpensslPki.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/TempDir.h"

namespace cert_tests {

using Bytes = qelstd::QELArray<unsigned char>;
constexpr const char* kPython = "/usr/bin/python3";

inline std::string Bin(const Bytes& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.GetData()), bytes.GetSize());
}

inline Bytes ToBytes(const std::string& bytes) {
    return Bytes(qelstd::QELVector<unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

inline std::string LittleEndian32(uint32_t value) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i)
        out[static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i) & 0xff);
    return out;
}

// A CMF file: magic, block length, block, certificate.
inline std::string CmfFile(const std::string& der, uint32_t blockLength, const std::string& magic = "QELCMF") {
    return magic + LittleEndian32(blockLength) + std::string(blockLength, 'b') + der;
}

// A QEF file: magic, 60 header bytes, block length, block, certificate.
inline std::string QefFile(const std::string& der, uint32_t blockLength, const std::string& magic = "QELSIG1") {
    return magic + std::string(60, 'h') + LittleEndian32(blockLength) + std::string(blockLength, 'b') + der;
}

// The bytes in PEM armour with the label; the Base64 lines of `openssl base64`.
inline std::string Armour(const std::string& label, const std::string& bytes) {
    return "-----BEGIN " + label + "-----\n" + tolvane_testing::OpensslOutput({"base64", "-e"}, bytes) + "-----END " +
           label + "-----\n";
}

// Runs a python3 script (asn1crypto, PyKCS11) with arguments; its output.
inline std::string Python(const std::string& script, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {kPython, "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    const tolvane_testing::ProcessResult r = tolvane_testing::Run(argv);
    EXPECT_EQ(0, r.exitCode) << r.err;
    return r.out;
}

// The x509v3 line of a QCStatements extension (RFC 3739) holding only the
// ETSI QcCompliance statement (0.4.0.1862.1.1, EN 319 412-5): what makes a
// certificate qualified.
constexpr const char* kQcComplianceExtension = "1.3.6.1.5.5.7.1.3=DER:300A3008060604008E460101";

// A root CA and what it issues, in a folder of the test. The root is an
// RFC 5280 CA (critical basicConstraints cA, keyCertSign, key identifiers).
struct SmallPki {
    tolvane_testing::TempDir dir;
    std::string rootKey;
    tolvane_testing::OpensslCert root;

    explicit SmallPki(const std::string& rootSubject = "/CN=Test Root CA/O=Tolvane Tests") {
        rootKey = tolvane_testing::MakeKey(dir.Path(), "root", "rsa");
        tolvane_testing::CertSpec spec;
        spec.subject = rootSubject;
        spec.extensions = CaExtensions();
        spec.endDate = "20991231000000Z";
        root = tolvane_testing::IssueCert(dir.Path(), "root", rootKey, spec);
    }

    static std::vector<std::string> CaExtensions() {
        return {"basicConstraints=critical,CA:true", "keyUsage=critical,keyCertSign,cRLSign",
                "subjectKeyIdentifier=hash", "authorityKeyIdentifier=keyid:always"};
    }
    static std::vector<std::string> EndExtensions() {
        return {"basicConstraints=critical,CA:false", "keyUsage=critical,digitalSignature", "subjectKeyIdentifier=hash",
                "authorityKeyIdentifier=keyid:always"};
    }

    // A certificate for a new key (kind of MakeKey) issued by the root.
    tolvane_testing::OpensslCert Issue(const std::string& stem, tolvane_testing::CertSpec spec,
                                       const std::string& kind = "rsa") {
        const std::string key = tolvane_testing::MakeKey(dir.Path(), stem, kind);
        return tolvane_testing::IssueCert(dir.Path(), stem, key, spec, root.pemPath, rootKey);
    }

    std::string RootPem() const { return tolvane_testing::ReadFile(root.pemPath); }
};

inline qelstd::QELBasicString<char> Text(const std::string& text) {
    return qelstd::QELBasicString<char>(text);
}

}  // namespace cert_tests
