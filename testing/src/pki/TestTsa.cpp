/*
 * Answers RFC 3161 timestamp requests in process, using OpenSSL's responder and a signing
 * certificate issued under a test root of its own. The constructor issues that certificate and
 * loads it through SetSigner, which can be called again to sign with another pair. Respond records
 * the request, alters it for three of the faults and lets OpenSSL build the response. The faults
 * that concern the status act inside the Serial callback, which sees the settings through a
 * Callbacks struct. An edit function, if set, gets the finished bytes last.
 */
#include "tolvane_testing/pki/TestTsa.h"

#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include "qel_openssl/qel_owners.hpp"

namespace tolvane_testing {

namespace {

using Bio = qelssl::Owner<BIO>;
using Cert = qelssl::Owner<X509>;
using Key = qelssl::Owner<EVP_PKEY>;
using Req = qelssl::Owner<TS_REQ>;
using Resp = qelssl::Owner<TS_RESP>;
using Ctx = qelssl::Owner<TS_RESP_CTX>;
using Obj = qelssl::Owner<ASN1_OBJECT>;
using Int = qelssl::Owner<ASN1_INTEGER>;
using Bn = qelssl::Owner<BIGNUM>;

[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error("TestTsa: " + what);
}

// Throws instead of returning null, so callers can wrap the result without a check; they own it.
BIO* FileBio(const std::string& path) {
    BIO* bio = BIO_new_file(path.c_str(), "r");
    if (!bio)
        Fail("cannot read " + path);
    return bio;
}

// Lives on Respond's stack and points into the TestTsa, so it is valid only while that one
// response is made.
struct Callbacks {
    TestTsa::Fault fault;
    time_t time;
    long micros;
    const std::string* serialHex;
    uint64_t* counter;
};

// Returning null ends the response without a token. OpenSSL then fills in a rejection only if the
// status is still "granted", so a status set here survives.
ASN1_INTEGER* Serial(TS_RESP_CTX* ctx, void* data) {
    auto* cb = static_cast<Callbacks*>(data);
    switch (cb->fault) {
    case TestTsa::Fault::Reject:
        TS_RESP_CTX_set_status_info(ctx, TS_STATUS_REJECTION, "request refused");
        TS_RESP_CTX_add_failure_info(ctx, TS_INFO_BAD_REQUEST);
        return nullptr;
    case TestTsa::Fault::Waiting:
        TS_RESP_CTX_set_status_info(ctx, TS_STATUS_WAITING, "come back later");
        return nullptr;
    case TestTsa::Fault::InvalidStatus:
        // RFC 3161 defines the statuses 0 to 5, so 6 lies just outside.
        TS_RESP_CTX_set_status_info(ctx, 6, "no such status");
        return nullptr;
    case TestTsa::Fault::GrantedWithMods:
        TS_RESP_CTX_set_status_info(ctx, TS_STATUS_GRANTED_WITH_MODS, "granted with modifications");
        break;
    default:
        break;
    }
    // Must start as null: BN_hex2bn then allocates the number itself.
    BIGNUM* bn = nullptr;
    if (cb->serialHex->empty()) {
        bn = BN_new();
        // Counts up before use and in the TestTsa itself, so serials go on from request to
        // request: a counter at 4 gives 5.
        if (bn)
            BN_set_word(bn, ++*cb->counter);
    } else if (!BN_hex2bn(&bn, cb->serialHex->c_str())) {
        bn = nullptr;
    }
    Bn owned(bn);
    return owned ? BN_to_ASN1_INTEGER(owned.get(), nullptr) : nullptr;
}

// A configured time of 0 means the current clock, but the microseconds come from the setting in
// both cases. Returning 1 reports success.
int Time(TS_RESP_CTX*, void* data, long* sec, long* usec) {
    auto* cb = static_cast<Callbacks*>(data);
    *sec = cb->time != 0 ? static_cast<long>(cb->time) : static_cast<long>(::time(nullptr));
    *usec = cb->micros;
    return 1;
}

}  // namespace

struct TestTsa::Signer {
    Cert cert;
    Key key;
};

TestTsa::TestTsa(int tsaDays, const std::string& startDate)
    : m_pki("/C=CZ/O=Tolvane Test/CN=Tolvane Test TSA Root", startDate), m_signer(new Signer) {
    // OpenSSL accepts a timestamp signer only if its extended key usage is critical and holds
    // timeStamping alone.
    m_tsa = m_pki.IssueWithKeyFile("tsa", "/C=CZ/O=Tolvane Test/CN=Tolvane Test TSA", std::string(),
                                   {"basicConstraints = critical,CA:FALSE", "keyUsage = critical,digitalSignature",
                                    "extendedKeyUsage = critical,timeStamping"},
                                   tsaDays, startDate);
    SetSigner(m_tsa.pemPath, m_tsa.keyPath);
}

void TestTsa::SetSigner(const std::string& certPemPath, const std::string& keyPemPath) {
    Bio certBio(FileBio(certPemPath));
    Cert cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    Bio keyBio(FileBio(keyPemPath));
    Key key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    if (!cert || !key)
        Fail("cannot read the TSA certificate or key");
    // Replaced only after both files were read, so a failed call keeps the former signer.
    m_signer->cert = std::move(cert);
    m_signer->key = std::move(key);
}

// Defaulted here, after Signer's definition, because a smart pointer can delete only a complete
// type.
TestTsa::~TestTsa() = default;

std::string TestTsa::Respond(const std::string& requestDer) {
    m_requests++;
    // Keeps the bytes as received, before a fault changes the copy below.
    m_lastRequest = requestDer;

    // Faults that need another request than the one received.
    std::string der = requestDer;
    if (m_fault == Fault::WrongImprint || m_fault == Fault::WrongNonce || m_fault == Fault::NoTsaCertificate) {
        // d2i_TS_REQ advances the pointer it is given, hence a separate one.
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
        Req req(d2i_TS_REQ(nullptr, &p, static_cast<long>(der.size())));
        if (!req)
            Fail("undecodable request");
        if (m_fault == Fault::WrongImprint) {
            // Points into the decoded request, so setting it below changes what is re-encoded.
            ASN1_OCTET_STRING* msg = TS_MSG_IMPRINT_get_msg(TS_REQ_get_msg_imprint(req.get()));
            ASN1_STRING_get0_data(msg);
            std::string bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(msg)), ASN1_STRING_length(msg));
            // Flips one bit, for example 0x3A to 0x3B, and keeps the length, which OpenSSL checks
            // against the hash algorithm.
            bytes[0] = static_cast<char>(bytes[0] ^ 0x01);
            ASN1_OCTET_STRING_set(msg, reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
        } else if (m_fault == Fault::WrongNonce) {
            // A new BIGNUM is 0, so a request without a nonce gets nonce 1, and one with 41 gets
            // 42.
            Bn n(BN_new());
            const ASN1_INTEGER* nonce = TS_REQ_get_nonce(req.get());
            if (nonce)
                ASN1_INTEGER_to_BN(nonce, n.get());
            BN_add_word(n.get(), 1);
            Int other(BN_to_ASN1_INTEGER(n.get(), nullptr));
            TS_REQ_set_nonce(req.get(), other.get());
        } else {
            // Without this flag OpenSSL leaves the signer's certificate out of the token.
            TS_REQ_set_cert_req(req.get(), 0);
        }
        // With a null pointer i2d_TS_REQ allocates the buffer, which must be released with
        // OpenSSL's own free.
        unsigned char* out = nullptr;
        int len = i2d_TS_REQ(req.get(), &out);
        qelssl::OpensslBytes owned(out);
        if (len <= 0)
            Fail("cannot re-encode request");
        der.assign(reinterpret_cast<char*>(out), static_cast<size_t>(len));
    }

    X509* cert = m_signer->cert.get();
    EVP_PKEY* key = m_signer->key.get();
    Obj policy(OBJ_txt2obj(m_policy.c_str(), 1));
    Ctx ctx(TS_RESP_CTX_new());
    if (!policy || !ctx)
        Fail("cannot set up the responder");
    Callbacks cb{m_fault, m_time, m_micros, &m_serialHex, &m_counter};
    TS_RESP_CTX_set_signer_cert(ctx.get(), cert);
    TS_RESP_CTX_set_signer_key(ctx.get(), key);
    TS_RESP_CTX_set_signer_digest(ctx.get(), EVP_sha256());
    // Used when the request names no policy; a request for a different one is rejected.
    TS_RESP_CTX_set_def_policy(ctx.get(), policy.get());
    // A request hashed with an algorithm outside this list gets a rejection response.
    for (const EVP_MD* md : {EVP_sha1(), EVP_sha224(), EVP_sha256(), EVP_sha384(), EVP_sha512()})
        TS_RESP_CTX_add_md(ctx.get(), md);
    TS_RESP_CTX_set_serial_cb(ctx.get(), Serial, &cb);
    TS_RESP_CTX_set_time_cb(ctx.get(), Time, &cb);
    // Sets how many fraction digits the time may show: 123456 microseconds with 3 digits become
    // .123.
    TS_RESP_CTX_set_clock_precision_digits(ctx.get(), m_digits);

    // The memory BIO does not copy, so der must outlive it.
    Bio in(BIO_new_mem_buf(der.data(), static_cast<int>(der.size())));
    Resp resp(TS_RESP_create_response(ctx.get(), in.get()));
    // A refusal is still a response; null means that none could be built at all.
    if (!resp)
        Fail("TS_RESP_create_response failed");
    unsigned char* out = nullptr;
    int len = i2d_TS_RESP(resp.get(), &out);
    qelssl::OpensslBytes owned(out);
    if (len <= 0)
        Fail("cannot encode response");
    const std::string response(reinterpret_cast<char*>(out), static_cast<size_t>(len));
    return m_edit ? m_edit(response) : response;
}

}  // namespace tolvane_testing
