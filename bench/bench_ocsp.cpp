// requires: QELOcsp2
// An OCSP response (responder by name, its certificate included, two single
// responses) decoded and verified against the root CA with the time check:
// OcspResponse::Decode + Verify against d2i_OCSP_RESPONSE,
// OCSP_response_get1_basic, OCSP_basic_verify and OCSP_check_validity with
// the same field reads (status, producedAt and the single responses' times
// as seconds, signature algorithm, responder name as wide text, the
// responder certificate's reduced fields, each single response's status,
// reason, serial number and CertID hashes).
#include <benchmark/benchmark.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/buffer.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "AgainstPeer.h"
#include "BenchPki.h"
#include "QELOcsp2/OcspResponse.h"
#include "qel_openssl/qel_owners.hpp"

namespace {

// ---- the peer ---------------------------------------------------------------

time_t Seconds(const ASN1_TIME* t) {
    struct tm tm;
    // OpenSSL reads a null time as the current time, so an absent field is caught first and gives
    // 0, as does a time that doesn't parse. timegm takes the fields as UTC; mktime would shift
    // them by the local time zone.
    return t && ASN1_TIME_to_tm(t, &tm) ? timegm(&tm) : 0;
}

std::vector<unsigned char> Bytes(const ASN1_STRING* s) {
    const unsigned char* data = ASN1_STRING_get0_data(s);
    return std::vector<unsigned char>(data, data + ASN1_STRING_length(s));
}

std::vector<unsigned char> Der(const X509_NAME* name) {
    unsigned char* der = nullptr;
    // With a null output pointer i2d_X509_NAME allocates the buffer itself, so it has to be
    // released through OpenSSL, which the owner does after the copy is made. A negative length on
    // failure is taken as 0 and gives an empty vector.
    const int length = i2d_X509_NAME(name, &der);
    const qelssl::OpensslBytes owned(der);
    return std::vector<unsigned char>(der, der + (length > 0 ? length : 0));
}

// The one-line name text the response keeps, widened (ASCII names here).
std::wstring NameText(const X509_NAME* name) {
    qelssl::Owner<BIO> bio(BIO_new(BIO_s_mem()));
    X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_SEP_COMMA_PLUS | XN_FLAG_DUMP_UNKNOWN_FIELDS | ASN1_STRFLGS_RFC2253);
    // The BUF_MEM stays the property of the BIO and its text has no terminating zero, so the copy
    // goes by length and is made before bio is released.
    BUF_MEM* mem = nullptr;
    BIO_get_mem_ptr(bio.get(), &mem);
    return std::wstring(mem->data, mem->data + mem->length);
}

struct PeerSingle {
    // The defaults hold for a status other than revoked: OCSP_single_get0_status then leaves the
    // reason and the revocation time untouched, so a good certificate ends with reason -1 and
    // revoked 0.
    int status = 0, reason = -1;
    time_t thisUpdate = 0, nextUpdate = 0, revoked = 0;
    qelssl::Owner<BIGNUM> serial;
    std::vector<unsigned char> nameHash, keyHash;
};

struct PeerResponse {
    int status = 0;
    time_t producedAt = 0;
    int signatureNid = 0;
    std::wstring responderName;
    // The responder certificate's reduced fields.
    time_t notBefore = 0, notAfter = 0;
    qelssl::Owner<BIGNUM> responderSerial;
    std::vector<unsigned char> subjectDer, issuerDer;
    std::vector<PeerSingle> singles;
};

// Fills out before anything is verified, so a false result still leaves the decoded fields in it.
// The pointers from the get0 calls on basic are borrowed and valid only while it lives; what out
// keeps is copied.
bool PeerDecodeVerify(const std::vector<unsigned char>& der, X509* root, PeerResponse& out) {
    const unsigned char* p = der.data();
    qelssl::Owner<OCSP_RESPONSE> response(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(der.size())));
    out.status = OCSP_response_status(response.get());
    qelssl::Owner<OCSP_BASICRESP> basic(OCSP_response_get1_basic(response.get()));
    out.producedAt = Seconds(OCSP_resp_get0_produced_at(basic.get()));
    out.signatureNid = OBJ_obj2nid(OCSP_resp_get0_tbs_sigalg(basic.get())->algorithm);
    const ASN1_OCTET_STRING* keyHash = nullptr;
    const X509_NAME* name = nullptr;
    // A responder is identified either by name or by key hash, and the other pointer comes back
    // null. The certificate lookup below relies on the name form.
    OCSP_resp_get0_id(basic.get(), &keyHash, &name);
    out.responderName = NameText(name);
    X509* responder = X509_find_by_subject(const_cast<STACK_OF(X509)*>(OCSP_resp_get0_certs(basic.get())),
                                           const_cast<X509_NAME*>(name));
    out.notBefore = Seconds(X509_get0_notBefore(responder));
    out.notAfter = Seconds(X509_get0_notAfter(responder));
    out.responderSerial.reset(ASN1_INTEGER_to_BN(X509_get0_serialNumber(responder), nullptr));
    out.subjectDer = Der(X509_get_subject_name(responder));
    out.issuerDer = Der(X509_get_issuer_name(responder));
    for (int i = 0; i < OCSP_resp_count(basic.get()); ++i) {
        OCSP_SINGLERESP* single = OCSP_resp_get0(basic.get(), i);
        PeerSingle s;
        ASN1_GENERALIZEDTIME *revoked = nullptr, *thisUpdate = nullptr, *nextUpdate = nullptr;
        s.status = OCSP_single_get0_status(single, &s.reason, &revoked, &thisUpdate, &nextUpdate);
        s.thisUpdate = Seconds(thisUpdate);
        s.nextUpdate = Seconds(nextUpdate);
        s.revoked = Seconds(revoked);
        ASN1_OCTET_STRING *nameHash = nullptr, *issuerKeyHash = nullptr;
        ASN1_INTEGER* serial = nullptr;
        OCSP_id_get0_info(&nameHash, nullptr, &issuerKeyHash, &serial,
                          const_cast<OCSP_CERTID*>(OCSP_SINGLERESP_get0_id(single)));
        s.serial.reset(ASN1_INTEGER_to_BN(serial, nullptr));
        s.nameHash = Bytes(nameHash);
        s.keyHash = Bytes(issuerKeyHash);
        out.singles.push_back(std::move(s));
    }

    qelssl::Owner<X509_STORE> store(X509_STORE_new());
    X509_STORE_add_cert(store.get(), root);
    // With no extra certificates and no flags, the signer's certificate comes from the response
    // itself and must chain to the root in the store. Errors may be negative as well as 0, hence
    // the comparison with 1.
    if (OCSP_basic_verify(basic.get(), nullptr, store.get(), 0) != 1)
        return false;
    for (int i = 0; i < OCSP_resp_count(basic.get()); ++i) {
        ASN1_GENERALIZEDTIME *thisUpdate = nullptr, *nextUpdate = nullptr;
        OCSP_single_get0_status(OCSP_resp_get0(basic.get(), i), nullptr, nullptr, &thisUpdate, &nextUpdate);
        // Allows 300 seconds of clock difference and, with -1, sets no limit on age: a thisUpdate
        // 200 seconds ahead passes, one 400 seconds ahead fails, and so does a nextUpdate more
        // than 300 seconds past.
        if (OCSP_check_validity(thisUpdate, nextUpdate, 300, -1) != 1)
            return false;
    }
    return true;
}

// ---- the benchmark ----------------------------------------------------------

void BM_OcspDecodeVerify(benchmark::State& state) {
    const bench::Pki& pki = bench::ThePki();
    const std::vector<unsigned char>& der = pki.ocspResponse;
    qelstd::QELVector<QELOcsp2Lib::OcspCertificate> roots;
    // The root is parsed once here, outside both measured lambdas, just as the peer gets its root
    // already parsed in pki.root.cert.
    roots.Add(QELOcsp2Lib::OcspCertificate(pki.root.der.data(), static_cast<long>(pki.root.der.size())));
    bench::AgainstPeer(
        state, 1,
        [&] {
            QELOcsp2Lib::OcspResponse response;
            response.Decode(der.data(), static_cast<unsigned>(der.size()));
            response.Verify(&roots, false);
            // Index 1 needs the second single response. The sum and the two calls below keep the
            // compiler from dropping the field reads.
            benchmark::DoNotOptimize(response.GetProducedAt() + response.GetSignatureAlgorithm() +
                                     response.GetSingleResponses()[1].GetRevocationReason());
            benchmark::DoNotOptimize(response.GetResponderName().c_str());
            benchmark::DoNotOptimize(response.GetResponderCertificate()->GetNotAfter());
        },
        [&] {
            PeerResponse fields;
            if (!PeerDecodeVerify(der, pki.root.cert.get(), fields))
                state.SkipWithError("the peer did not verify the response");
            benchmark::DoNotOptimize(fields);
        });
}
BENCHMARK(BM_OcspDecodeVerify)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
