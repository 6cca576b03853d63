// requires: QELCrypt2
// A CRL from outside (an extra store, a CRL client) in a chain's
// revocation check: the store search, OpenSSL's CRL lookup and check
// through the chain's hooks (critical extensions of the CRL and its
// entries, the entry of the certificate, its reason and date) and the
// chain's own decision. The input is the CRL's DER; the chain is a root
// "CN=Fuzz Chain Root" and a leaf it issued (serial 0x1001), both valid
// from 2000 to 2099, checked in 2030 (seeds name that root as issuer).
// The same CRL is then validation data with a proof of existence in 2020
// for a build against proof-of-existence data. Every failure must be a
// CryptException, never a crash; a build that succeeds must have used a CRL
// for the leaf (and, against such data, kept it with its proof).
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "crypt_fuzz.h"
#include "QELCrypt2/ValidationDataStore.h"
#include "QELCrypt2/X509Certificate.h"
#include "QELCrypt2/X509Chain.h"
#include "QELCrypt2/X509ChainPolicy.h"
#include "QELCrypt2/X509Crl.h"
#include "QELCrypt2/X509Store.h"
#include "qel_openssl/qel_owners.hpp"

namespace {

const long kCheckTime = 1893456000;  // 2030-01-01 00:00:00 UTC
const long kProofTime = 1577836800;  // 2020-01-01 00:00:00 UTC

void Require(bool ok) {
    if (!ok)
        std::abort();
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    qelssl::Owner<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    Require(ext && X509_add_ext(cert, ext.get(), -1));
}

qelssl::Owner<X509> Certificate(const char* commonName, long serial, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
    qelssl::Owner<X509> cert(X509_new());
    qelssl::Owner<X509_NAME> name(X509_NAME_new());
    Require(cert && name &&
            X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0));
    Require(X509_set_version(cert.get(), 2) && ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) &&
            ASN1_TIME_set_string(X509_getm_notBefore(cert.get()), "20000101000000Z") &&
            ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), "20991231235959Z") &&
            X509_set_subject_name(cert.get(), name.get()) &&
            X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name.get()) &&
            X509_set_pubkey(cert.get(), key));
    X509* signer = issuer ? issuer : cert.get();
    AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (issuer) {
        AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
        AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    } else {
        AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    Require(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0);
    return cert;
}

struct Pki {
    QELCrypt2Lib::X509Certificate root;
    QELCrypt2Lib::X509Certificate leaf;
    qelssl::Owner<EVP_PKEY> rootKey;

    Pki() {
        rootKey.reset(EVP_EC_gen("P-256"));
        qelssl::Owner<EVP_PKEY> leafKey(EVP_EC_gen("P-256"));
        Require(rootKey && leafKey);
        qelssl::Owner<X509> rootCert = Certificate("Fuzz Chain Root", 1, rootKey.get(), nullptr, nullptr);
        qelssl::Owner<X509> leafCert =
            Certificate("Fuzz Chain Leaf", 0x1001, leafKey.get(), rootCert.get(), rootKey.get());
        root = QELCrypt2Lib::X509Certificate(rootCert.get());
        leaf = QELCrypt2Lib::X509Certificate(leafCert.get());
    }
};

const Pki& ThePki() {
    static const Pki pki;
    return pki;
}

// The chain's revocation check of the leaf against the CRL, for the leaf
// alone and for the whole path.
void Check(const Pki& pki, const QELCrypt2Lib::X509Crl& crl) {
    QELCrypt2Lib::X509MemoryStore trust;
    trust.AddCertificate(pki.root);
    QELCrypt2Lib::X509MemoryStore extra;
    extra.AddCrl(crl);
    QELCrypt2Lib::X509ChainPolicy policy;
    policy.SetTrustStore(&trust);
    policy.SetExtraStore(&extra);
    policy.SetChainBuildMode(QELCrypt2Lib::X509ChainPolicy::cptChainBuildSuppliedValData);
    policy.SetPurpose(0);
    for (int option :
         {QELCrypt2Lib::X509ChainPolicy::revCheckEndCertificate, QELCrypt2Lib::X509ChainPolicy::revCheckAll}) {
        policy.SetRevocationOption(option);
        QELCrypt2Lib::X509Chain chain(&policy);
        bool built = false;
        crypt_fuzz::Try([&] {
            chain.Build(&pki.leaf, kCheckTime);
            built = true;
        });
        if (built && !chain.GetElements()[0].GetCrl().GetX509Crl())
            std::abort();

        QELCrypt2Lib::ValidationDataStore store;
        store.AddCertificate(&pki.leaf, kProofTime);
        store.AddCrl(&crl, kProofTime);
        QELCrypt2Lib::X509Chain poeChain(&policy);
        built = false;
        crypt_fuzz::Try([&] {
            poeChain.BuildWithPOE(&pki.leaf, kCheckTime, &store);
            built = true;
        });
        long poe = 0;
        if (built && (!poeChain.GetElements()[0].GetCrl().GetX509Crl() ||
                      !store.GetPOECrl(poeChain.GetElements()[0].GetCrl().GetX509Crl(), &poe) || poe != kProofTime))
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    crypt_fuzz::Start();
    const Pki& pki = ThePki();
    if (size > (1 << 18))
        return 0;
    QELCrypt2Lib::X509Crl crl;
    crypt_fuzz::Try([&] { crl.Import(data, static_cast<long>(size)); });
    if (!crl.GetX509Crl())
        return 0;
    // As it came (its signature fails under the root unless forged) and
    // signed again by the root, so that the chain's own decision is reached.
    Check(pki, crl);
    qelssl::Owner<X509_CRL> resigned(X509_CRL_dup(crl.GetX509Crl()));
    if (resigned && X509_CRL_sign(resigned.get(), pki.rootKey.get(), EVP_sha256()) > 0) {
        QELCrypt2Lib::X509Crl signedCrl;
        crypt_fuzz::Try([&] { signedCrl = QELCrypt2Lib::X509Crl(resigned.get()); });
        if (signedCrl.GetX509Crl())
            Check(pki, signedCrl);
    }
    ERR_clear_error();
    return 0;
}
