#pragma once
// Support of the descriptor, certificate-helper and PKCS#7 tests: a small
// PKI made once per test binary with the openssl command, owners of OpenSSL
// objects, and a tracer session whose dump shows the error texts and the
// OpenSSL error queue.
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "qel_bt/qel_bt.h"
#include "qel_openssl/qel_init.h"
#include "qel_openssl/qel_owners.hpp"
#include "qel_openssl/qel_param.h"
#include "tolvane_testing/pki/OpensslCert.h"
#include "tolvane_testing/pki/OpensslPki.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/common/Tracer.h"

namespace p7test {

using X509Ptr = qelssl::Owner<X509>;
using KeyPtr = qelssl::Owner<EVP_PKEY>;
using Pkcs7Ptr = qelssl::Owner<PKCS7>;
using BioPtr = qelssl::Owner<BIO>;
using CertsPtr = qelssl::Owner<STACK_OF(X509)>;
using AttrsPtr = qelssl::Owner<STACK_OF(X509_ATTRIBUTE)>;
using TextPtr = qelssl::MallocString;
using BytesPtr = qelssl::MallocBytes;

using tolvane_testing::OpensslOutput;
using tolvane_testing::ReadFile;
using tolvane_testing::WriteFile;

// One certificate of the test PKI with its key files.
struct PkiCert {
    std::string pem;  // certificate, PEM file
    std::string der;  // DER bytes of the certificate
    std::string key;  // private key, unencrypted PKCS#8 PEM file
};

// The test PKI (RFC 5280-clean): an EC root; under it an EC end certificate,
// an RSA end certificate (signing and encryption), one that expired in 2021,
// and an intermediate CA with an end certificate of its own; and a second
// root with an end certificate of its own. Made once and shared by the test
// processes (each test case runs in its own process).
struct Pki {
    std::string dir;
    PkiCert root, ec, rsa, expired, otherRoot, stranger, inter, deep;

    Pki() {
        dir = tolvane_testing::SharedFixtureDir("qel-pkcs7-pki-v2", &Pki::Make);
        root = Load("root");
        ec = Load("ec");
        rsa = Load("rsa");
        expired = Load("expired");
        otherRoot = Load("other");
        stranger = Load("stranger");
        inter = Load("inter");
        deep = Load("deep");
    }

    std::string File(const std::string& name) const { return dir + "/" + name; }

private:
    PkiCert Load(const std::string& stem) const {
        auto c = tolvane_testing::LoadCert(dir, stem);
        return PkiCert{c.pemPath, c.der, dir + "/" + stem + ".key"};
    }

    static void Make(const std::string& dir) {
        const std::vector<std::string> caExt{"basicConstraints=critical,CA:TRUE",
                                             "keyUsage=critical,keyCertSign,cRLSign", "subjectKeyIdentifier=hash",
                                             "authorityKeyIdentifier=keyid:always"};
        const std::vector<std::string> eeExt{"basicConstraints=critical,CA:FALSE",
                                             "keyUsage=critical,digitalSignature,nonRepudiation",
                                             "subjectKeyIdentifier=hash", "authorityKeyIdentifier=keyid:always"};
        std::vector<std::string> rsaExt = eeExt;
        rsaExt[1] = "keyUsage=critical,digitalSignature,nonRepudiation,keyEncipherment";
        Issue(dir, "root", "ec", "/C=CZ/O=Tolvane Test/CN=Test Root", caExt, "01", "20190101000000Z", "20400101000000Z",
              "");
        Issue(dir, "ec", "ec", "/C=CZ/O=Tolvane Test/CN=QEL EC Signer", eeExt, "01F4", "", "20390101000000Z", "root");
        Issue(dir, "rsa", "rsa", "/C=CZ/O=Tolvane Test/CN=QEL RSA Signer", rsaExt, "0A", "", "20390101000000Z", "root");
        Issue(dir, "expired", "ec", "/C=CZ/O=Tolvane Test/CN=Expired Signer", eeExt, "0B", "20200101000000Z",
              "20210101000000Z", "root");
        Issue(dir, "other", "ec", "/C=CZ/O=Elsewhere/CN=Other Root", caExt, "01", "20190101000000Z", "20400101000000Z",
              "");
        Issue(dir, "stranger", "ec", "/C=CZ/O=Elsewhere/CN=Stranger", eeExt, "0C", "", "20390101000000Z", "other");
        Issue(dir, "inter", "ec", "/C=CZ/O=Tolvane Test/CN=Test Intermediate", caExt, "02", "20190101000000Z",
              "20400101000000Z", "root");
        Issue(dir, "deep", "ec", "/C=CZ/O=Tolvane Test/CN=QEL Deep Signer", eeExt, "0D", "", "20390101000000Z",
              "inter");
    }

    static void Issue(const std::string& dir, const std::string& stem, const std::string& kind,
                      const std::string& subject, const std::vector<std::string>& ext, const std::string& serial,
                      const std::string& start, const std::string& end, const std::string& issuer) {
        tolvane_testing::CertSpec spec;
        spec.subject = subject;
        spec.extensions = ext;
        spec.serialHex = serial;
        spec.startDate = start;
        spec.endDate = end;
        std::string key = tolvane_testing::MakeKey(dir, stem, kind);
        tolvane_testing::IssueCert(dir, stem, key, spec, issuer.empty() ? "" : dir + "/" + issuer + ".pem",
                                   issuer.empty() ? "" : dir + "/" + issuer + ".key");
    }
};

// Made on first use, once per test binary.
inline const Pki& GetPki() {
    QEL_OpenSSL_Crypto_Startup();
    static Pki pki;
    return pki;
}

// A memory BIO holding a copy of the bytes.
inline BioPtr MemBio(const std::string& bytes) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bytes.empty())
        BIO_write(bio.get(), bytes.data(), static_cast<int>(bytes.size()));
    return bio;
}

inline std::string BioBytes(BIO* bio) {
    BUF_MEM* mem = nullptr;
    BIO_get_mem_ptr(bio, &mem);
    return mem ? std::string(mem->data, mem->length) : std::string();
}

inline X509Ptr LoadCert(const PkiCert& c) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(c.der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(c.der.size())));
    if (!cert)
        throw std::runtime_error("certificate does not decode");
    return cert;
}

inline KeyPtr LoadKey(const PkiCert& c) {
    std::string pem = ReadFile(c.key);
    BioPtr bio = MemBio(pem);
    KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key)
        throw std::runtime_error("key does not decode");
    return key;
}

inline CertsPtr CertList(const std::vector<const PkiCert*>& certs) {
    CertsPtr list(sk_X509_new_null());
    for (const PkiCert* c : certs)
        sk_X509_push(list.get(), LoadCert(*c).release());
    return list;
}

inline std::string CertDer(X509* cert) {
    unsigned char* der = nullptr;
    int n = i2d_X509(cert, &der);
    qelssl::OpensslBytes owned(der);
    return std::string(reinterpret_cast<char*>(der), n > 0 ? static_cast<size_t>(n) : 0);
}

// Bytes of a memory descriptor.
inline std::string ParBytes(const QelPar& par) {
    return std::string(static_cast<const char*>(par.data), static_cast<size_t>(par.length));
}

// A memory descriptor over a copy of the bytes (OPENSSL_malloc'ed, released
// by the destructor).
struct MemPar {
    QelPar par{nullptr, 0, 0};
    MemPar(const std::string& bytes, int type) {
        par.type = type;
        if (!bytes.empty())
            QEL_Param_MemAddData(&par, bytes.data(), bytes.size());
    }
    explicit MemPar(int type) { par.type = type; }
    ~MemPar() {
        if (par.data)
            QEL_Param_MemFree(&par);
    }
    MemPar(const MemPar&) = delete;
    MemPar& operator=(const MemPar&) = delete;
    QelPar* operator&() { return &par; }
    std::string Bytes() const { return par.data ? ParBytes(par) : std::string(); }
};

// A tracer session for the test's thread; the layer writes OpenSSL's error
// queue into it.
using Trace = tolvane_testing::TracerSession;

}  // namespace p7test
