#pragma once
// A small PKI made in process with the OpenSSL API for the benchmarks: a
// root CA, an OCSP responder and an end-entity certificate (RSA-2048,
// SHA-256, the extensions of a typical qualified certificate), and an OCSP
// response signed by the responder for two certificates of the root.
#include <openssl/evp.h>
#include <openssl/bn.h>
#include <openssl/ocsp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "qel_openssl/qel_owners.hpp"

namespace bench {

struct IssuedCert {
    qelssl::Owner<EVP_PKEY> key;
    qelssl::Owner<X509> cert;
    std::vector<unsigned char> der;
};

namespace detail {

inline void Require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "bench PKI: %s failed\n", what);
        std::abort();
    }
}

inline void AddText(X509_NAME* name, const char* field, int type, const char* value) {
    Require(X509_NAME_add_entry_by_txt(name, field, type, reinterpret_cast<const unsigned char*>(value), -1, -1, 0),
            field);
}

// Policies by OID, comma-separated: OpenSSL's text form of this extension
// needs a configuration database, so it is built here.
inline void AddPolicies(X509* cert, const char* value) {
    qelssl::Owner<CERTIFICATEPOLICIES> policies(CERTIFICATEPOLICIES_new());
    std::string rest = value;
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        POLICYINFO* info = POLICYINFO_new();
        Require(info && sk_POLICYINFO_push(policies.get(), info), "policy");
        info->policyid = OBJ_txt2obj(rest.substr(0, comma).c_str(), 1);  // replaces the static undefined object
        rest = comma == std::string::npos ? std::string() : rest.substr(comma + 1);
    }
    Require(X509_add1_ext_i2d(cert, NID_certificate_policies, policies.get(), 0, X509V3_ADD_DEFAULT) == 1, value);
}

inline void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    if (nid == NID_certificate_policies)
        return AddPolicies(cert, value);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    qelssl::Owner<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    Require(ext && X509_add_ext(cert, ext.get(), -1), value);
}

}  // namespace detail

// A certificate with `subject` (built by the caller), issued by `issuer`
// (null: self-signed) and signed with `issuerKey` (null: its own key), for a
// new RSA-2048 key or for `key` (taken over).
inline IssuedCert Issue(X509_NAME* subject, const IssuedCert* issuer, long serial,
                        const std::vector<std::pair<int, const char*>>& extensions, EVP_PKEY* key = nullptr) {
    IssuedCert out;
    out.key.reset(key ? key : EVP_RSA_gen(2048));
    out.cert.reset(X509_new());
    X509* cert = out.cert.get();
    detail::Require(out.key && cert, "key");
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 365L * 24 * 3600);
    X509_set_subject_name(cert, subject);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer->cert.get()) : subject);
    X509_set_pubkey(cert, out.key.get());
    for (const auto& e : extensions)
        detail::AddExtension(cert, issuer ? issuer->cert.get() : cert, e.first, e.second);
    detail::Require(X509_sign(cert, issuer ? issuer->key.get() : out.key.get(), EVP_sha256()) > 0, "sign");
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert, &der);
    const qelssl::OpensslBytes owned(der);
    detail::Require(length > 0, "i2d_X509");
    out.der.assign(der, der + length);
    return out;
}

struct Pki {
    IssuedCert root;
    IssuedCert responder;
    IssuedCert endEntity;
    std::vector<unsigned char> ocspResponse;  // by name, responder certificate included
};

inline qelssl::Owner<X509_NAME> EndEntityName() {
    qelssl::Owner<X509_NAME> name(X509_NAME_new());
    detail::AddText(name.get(), "C", MBSTRING_ASC, "CZ");
    detail::AddText(name.get(), "O", MBSTRING_UTF8, "Firma s.r.o.");
    detail::AddText(name.get(), "OU", MBSTRING_UTF8, "Odd\xC4\x9Bleni 42");
    detail::AddText(name.get(), "CN", MBSTRING_UTF8, "Jan Nov\xC3\xA1k");
    detail::AddText(name.get(), "serialNumber", MBSTRING_ASC, "QEL - 123456");
    detail::AddText(name.get(), "emailAddress", MBSTRING_ASC, "jan.novak@example.cz");
    return name;
}

inline std::vector<unsigned char> SignOcspResponse(const Pki& pki) {
    qelssl::Owner<OCSP_BASICRESP> basic(OCSP_BASICRESP_new());
    qelssl::Owner<ASN1_TIME> thisUpdate(X509_gmtime_adj(nullptr, -60));
    qelssl::Owner<ASN1_TIME> nextUpdate(X509_gmtime_adj(nullptr, 24 * 3600));
    qelssl::Owner<ASN1_TIME> revokedAt(X509_gmtime_adj(nullptr, -7 * 24 * 3600));
    const X509* subjects[] = {pki.endEntity.cert.get(), pki.responder.cert.get()};
    for (int i = 0; i < 2; ++i) {
        qelssl::Owner<OCSP_CERTID> id(OCSP_cert_to_id(EVP_sha1(), subjects[i], pki.root.cert.get()));
        detail::Require(id != nullptr, "OCSP_cert_to_id");
        const int status = i == 0 ? V_OCSP_CERTSTATUS_GOOD : V_OCSP_CERTSTATUS_REVOKED;
        detail::Require(
            OCSP_basic_add1_status(basic.get(), id.get(), status, i == 0 ? -1 : OCSP_REVOKED_STATUS_KEYCOMPROMISE,
                                   i == 0 ? nullptr : revokedAt.get(), thisUpdate.get(), nextUpdate.get()) != nullptr,
            "OCSP_basic_add1_status");
    }
    detail::Require(
        OCSP_basic_sign(basic.get(), pki.responder.cert.get(), pki.responder.key.get(), EVP_sha256(), nullptr, 0) == 1,
        "OCSP_basic_sign");
    qelssl::Owner<OCSP_RESPONSE> response(OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic.get()));
    unsigned char* der = nullptr;
    const int length = i2d_OCSP_RESPONSE(response.get(), &der);
    const qelssl::OpensslBytes owned(der);
    detail::Require(length > 0, "i2d_OCSP_RESPONSE");
    return std::vector<unsigned char>(der, der + length);
}

namespace detail {

// One revoked entry with a random serial number; every third carries
// keyCompromise.
inline qelssl::Owner<ASN1_INTEGER> AddCrlEntry(X509_CRL* crl, const ASN1_TIME* revoked, int index) {
    unsigned char bytes[16];
    Require(RAND_bytes(bytes, sizeof bytes) == 1, "RAND_bytes");
    bytes[0] &= 0x7F;
    bytes[0] |= 0x01;
    const qelssl::Owner<BIGNUM> number(BN_bin2bn(bytes, sizeof bytes, nullptr));
    qelssl::Owner<ASN1_INTEGER> serial(BN_to_ASN1_INTEGER(number.get(), nullptr));
    qelssl::Owner<X509_REVOKED> entry(X509_REVOKED_new());
    Require(serial && entry && X509_REVOKED_set_serialNumber(entry.get(), serial.get()) &&
                X509_REVOKED_set_revocationDate(entry.get(), const_cast<ASN1_TIME*>(revoked)),
            "entry");
    if (index % 3 == 0) {
        const qelssl::Owner<ASN1_ENUMERATED> reason(ASN1_ENUMERATED_new());
        Require(ASN1_ENUMERATED_set(reason.get(), 1) &&
                    X509_REVOKED_add1_ext_i2d(entry.get(), NID_crl_reason, reason.get(), 0, 0) == 1,
                "reason");
    }
    Require(X509_CRL_add0_revoked(crl, entry.get()) == 1, "X509_CRL_add0_revoked");
    entry.release();
    return serial;
}

}  // namespace detail

const Pki& ThePki();

// `count` copies of `model` that differ from it and from each other in
// their subject's common name ("<prefix> <i>") and their serial number
// (1000 + i); self-issued copies (subject = issuer) keep naming themselves
// as issuer. They are encoded again without a new signature, so their
// signatures do not verify: they fill stores for lookups, and a trust
// store, whose anchors OpenSSL does not verify. Each is decoded from its
// DER, as a certificate read from a file is.
inline std::vector<qelssl::Owner<X509>> Variants(const X509* model, const char* prefix, int count) {
    const bool selfIssued = X509_NAME_cmp(X509_get_subject_name(model), X509_get_issuer_name(model)) == 0;
    std::vector<qelssl::Owner<X509>> out;
    out.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        qelssl::Owner<X509> copy(X509_dup(model));
        qelssl::Owner<X509_NAME> name(X509_NAME_dup(X509_get_subject_name(model)));
        const std::string cn = std::string(prefix) + " " + std::to_string(i);
        detail::Require(copy && name, "X509_dup");
        const int last = X509_NAME_get_index_by_NID(name.get(), NID_commonName, -1);
        if (last >= 0)
            X509_NAME_ENTRY_free(X509_NAME_delete_entry(name.get(), last));
        detail::AddText(name.get(), "CN", MBSTRING_UTF8, cn.c_str());
        detail::Require(X509_set_subject_name(copy.get(), name.get()) &&
                            (!selfIssued || X509_set_issuer_name(copy.get(), name.get())) &&
                            ASN1_INTEGER_set(X509_get_serialNumber(copy.get()), 1000L + i),
                        "variant");
        // The parsed certificate keeps its encoding until told to make a new one.
        detail::Require(i2d_re_X509_tbs(copy.get(), nullptr) > 0, "i2d_re_X509_tbs");
        unsigned char* der = nullptr;
        const int length = i2d_X509(copy.get(), &der);
        const qelssl::OpensslBytes owned(der);
        detail::Require(length > 0, "i2d_X509");
        const unsigned char* p = der;
        out.emplace_back(d2i_X509(nullptr, &p, length));
        detail::Require(out.back() != nullptr, "d2i_X509");
    }
    return out;
}

// The DER of a CRL of the root with `entries` entries (16-byte random serial
// numbers, every third with a reason code); `listed` (optional)
// receives the serial number of an entry near the middle that carries a
// reason code.
inline std::vector<unsigned char> SignedCrl(int entries, qelssl::Owner<ASN1_INTEGER>* listed) {
    const IssuedCert& root = ThePki().root;
    qelssl::Owner<X509_CRL> crl(X509_CRL_new());
    const qelssl::Owner<ASN1_TIME> now(X509_gmtime_adj(nullptr, 0));
    const qelssl::Owner<ASN1_TIME> next(X509_gmtime_adj(nullptr, 7 * 24 * 3600));
    detail::Require(X509_CRL_set_version(crl.get(), X509_CRL_VERSION_2) &&
                        X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(root.cert.get())) &&
                        X509_CRL_set1_lastUpdate(crl.get(), now.get()) &&
                        X509_CRL_set1_nextUpdate(crl.get(), next.get()),
                    "CRL");
    for (int i = 0; i < entries; ++i) {
        qelssl::Owner<ASN1_INTEGER> serial = detail::AddCrlEntry(crl.get(), now.get(), i);
        if (listed && i == entries / 2 - entries / 2 % 3)
            *listed = std::move(serial);
    }
    detail::Require(X509_CRL_sort(crl.get()) && X509_CRL_sign(crl.get(), root.key.get(), EVP_sha256()) > 0, "sign");
    unsigned char* der = nullptr;
    const int length = i2d_X509_CRL(crl.get(), &der);
    const qelssl::OpensslBytes owned(der);
    detail::Require(length > 0, "i2d_X509_CRL");
    return std::vector<unsigned char>(der, der + length);
}

inline const Pki& ThePki() {
    static const Pki pki = [] {
        Pki p;
        qelssl::Owner<X509_NAME> rootName(X509_NAME_new());
        detail::AddText(rootName.get(), "C", MBSTRING_ASC, "CZ");
        detail::AddText(rootName.get(), "O", MBSTRING_UTF8, "Tolvane Test");
        detail::AddText(rootName.get(), "CN", MBSTRING_UTF8, "Tolvane Test Root CA");
        p.root = Issue(rootName.get(), nullptr, 1,
                       {{NID_basic_constraints, "critical,CA:TRUE"},
                        {NID_key_usage, "critical,keyCertSign,cRLSign"},
                        {NID_subject_key_identifier, "hash"}});

        qelssl::Owner<X509_NAME> responderName(X509_NAME_new());
        detail::AddText(responderName.get(), "C", MBSTRING_ASC, "CZ");
        detail::AddText(responderName.get(), "O", MBSTRING_UTF8, "Tolvane Test");
        detail::AddText(responderName.get(), "CN", MBSTRING_UTF8, "Tolvane OCSP Responder");
        p.responder = Issue(responderName.get(), &p.root, 2,
                            {{NID_key_usage, "critical,digitalSignature"},
                             {NID_ext_key_usage, "OCSPSigning"},
                             {NID_subject_key_identifier, "hash"},
                             {NID_authority_key_identifier, "keyid"}});

        p.endEntity = Issue(EndEntityName().get(), &p.root, 0x1234567890ABCDEFL,
                            {{NID_key_usage, "critical,digitalSignature,nonRepudiation"},
                             {NID_ext_key_usage, "clientAuth,emailProtection"},
                             {NID_certificate_policies, "1.3.6.1.4.1.97531.2.1,0.4.0.194112.1.2"},
                             {NID_info_access, "OCSP;URI:http://ocsp.example.cz,caIssuers;URI:http://ca.example.cz"},
                             {NID_subject_alt_name, "email:jan.novak@example.cz"},
                             {NID_subject_key_identifier, "hash"},
                             {NID_authority_key_identifier, "keyid"}});
        p.ocspResponse = SignOcspResponse(p);
        return p;
    }();
    return pki;
}

}  // namespace bench
