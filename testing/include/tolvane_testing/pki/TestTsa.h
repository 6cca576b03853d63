#pragma once
// An RFC 3161 time-stamp authority that answers in-process with OpenSSL's
// responder (TS_RESP_CTX): a P-256 TSA certificate issued by a TestPki
// root, a fixed time, chosen serial numbers, and injectable faults. The
// time-stamp client over it is TestTsaClient.h.
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "tolvane_testing/pki/TestPki.h"

namespace tolvane_testing {

class TestTsa {
public:
    enum class Fault {
        None,
        Reject,            // status rejection, failure badRequest, text "request refused"
        Waiting,           // status waiting, no token
        InvalidStatus,     // status 6, which RFC 3161 does not define
        GrantedWithMods,   // status grantedWithMods with a token
        WrongImprint,      // the token stamps other data (one imprint byte changed)
        WrongNonce,        // the token carries another nonce (request nonce + 1)
        NoTsaCertificate,  // the token carries no certificates
    };

    // Makes the root and the TSA certificate (extendedKeyUsage critical
    // timeStamping) once for the object. The TSA certificate is valid for
    // `tsaDays` days; `startDate` ("YYYYMMDDHHMMSSZ") dates both back (empty:
    // now), for tokens stamped in the past.
    explicit TestTsa(int tsaDays = 30, const std::string& startDate = std::string());
    ~TestTsa();
    TestTsa(const TestTsa&) = delete;
    TestTsa& operator=(const TestTsa&) = delete;

    // Answers a DER TimeStampReq with a DER TimeStampResp. Throws
    // std::runtime_error when OpenSSL cannot make the response.
    std::string Respond(const std::string& requestDer);

    // genTime: the fixed time (0: the system clock at the moment of the
    // answer) and the digits of a second's fraction (0-6).
    void SetTime(time_t seconds, long micros = 0, unsigned fractionDigits = 0) {
        m_time = seconds;
        m_micros = micros;
        m_digits = fractionDigits;
    }
    // Serial number as hexadecimal digits (any length); empty: a counter from 1.
    void SetSerialHex(const std::string& hex) { m_serialHex = hex; }
    void SetFault(Fault fault) { m_fault = fault; }
    // Every DER TimeStampResp from now on passes through `edit` before it is
    // returned, for tokens as another authority would make them (empty: none).
    void SetResponseEdit(std::function<std::string(const std::string&)> edit) { m_edit = std::move(edit); }
    // Back to a correct answer at the system clock with counted serials (a
    // test's start when the authority serves several tests).
    void Reset() {
        SetFault(Fault::None);
        SetTime(0);
        SetSerialHex("");
        SetResponseEdit(nullptr);
    }
    // Default policy of the TSA (dotted OID).
    void SetPolicy(const std::string& oid) { m_policy = oid; }
    // Signs from now on with another certificate and key (PEM files), e.g.
    // a TSA certificate of chosen validity from another PKI; TsaCert() and
    // Root() keep naming the authority's own. Throws std::runtime_error when
    // either file cannot be read.
    void SetSigner(const std::string& certPemPath, const std::string& keyPemPath);

    const std::string& LastRequest() const { return m_lastRequest; }
    int Requests() const { return m_requests; }

    TestPki& Pki() { return m_pki; }
    const IssuedCert& Root() const { return m_pki.Root(); }
    const IssuedCert& TsaCert() const { return m_tsa; }

private:
    struct Signer;  // the TSA's certificate and key, loaded once

    TestPki m_pki;
    IssuedCert m_tsa;
    std::unique_ptr<Signer> m_signer;
    time_t m_time = 0;
    long m_micros = 0;
    unsigned m_digits = 0;
    std::string m_serialHex;
    uint64_t m_counter = 0;
    Fault m_fault = Fault::None;
    std::function<std::string(const std::string&)> m_edit;
    std::string m_policy = "1.2.203.99999.1.1";
    std::string m_lastRequest;
    int m_requests = 0;
};

}  // namespace tolvane_testing
