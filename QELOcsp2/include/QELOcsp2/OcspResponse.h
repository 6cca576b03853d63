#pragma once
// RFC 6960 OCSP responses: the DER as received with the fields parsed from
// it, verification of the responder's signature (with or without trusted CA
// certificates) and the time validity of each single response. Failures
// throw QELOcsp2Lib::OcspException.
#include <openssl/types.h>

#include <ctime>
#include <memory>
#include <string>

#include "QELOcsp2/OcspCertificate.h"
#include "QELOcsp2/QELOcsp2Export.h"
#include "qelstd/QELVector.h"

// As openssl/ocsp.h declares it, without pulling that header in.
typedef struct ocsp_single_response_st OCSP_SINGLERESP;

namespace QELOcsp2Lib {

class OcspLogger;

// One SingleResponse of a response.
class QELOCSP2_EXPORT OcspSingleResponse {
public:
    enum ocspCertStatus { ocspCertStatusGood = 0, ocspCertStatusRevoked = 1, ocspCertStatusUnknown = 2 };

    // Parses `single` (null: 102 "pSingleResp=NULL").
    explicit OcspSingleResponse(OCSP_SINGLERESP* single);
    OcspSingleResponse(const OcspSingleResponse& other);
    OcspSingleResponse& operator=(const OcspSingleResponse& other);
    virtual ~OcspSingleResponse();

    // Returns when thisUpdate is at most `allowedSeconds` in the future and a
    // nextUpdate at most `allowedSeconds` in the past (and not before
    // thisUpdate); else 138.
    void CheckValidity(long long allowedSeconds) const;

    std::string GetCertificateSerialNumberDec() const;
    std::string GetCertificateSerialNumberHex() const;
    std::string GetIssuerNameHashHex() const;
    std::string GetIssuerKeyHashHex() const;

    // Same status, times, serial number and CertID hashes.
    bool operator==(const OcspSingleResponse& other) const;
    bool operator!=(const OcspSingleResponse& other) const { return !(*this == other); }

private:
    OcspLogger* m_pLogger;

public:
    time_t m_dtThisUpdate;
    time_t m_dtNextUpdate;  // 0: absent

    time_t GetRevocationTime() const { return m_dtRevocationTime; }  // 0: absent
    int GetRevocationReason() const { return m_nRevocationReason; }  // -1: none given
    int GetCertStatus() const { return m_nCertStatus; }
    const BIGNUM* GetSerialNumber() const { return m_pSerialNumber; }
    const qelstd::QELArray<unsigned char>& GetIssuerNameHash() const { return m_aIssuerNameHash; }
    const qelstd::QELArray<unsigned char>& GetIssuerKeyHash() const { return m_aIssuerKeyHash; }

private:
    void Parse(OCSP_SINGLERESP* single);

    time_t m_dtRevocationTime;
    int m_nRevocationReason;
    int m_nCertStatus;
    BIGNUM* m_pSerialNumber;
    qelstd::QELArray<unsigned char> m_aIssuerNameHash;
    qelstd::QELArray<unsigned char> m_aIssuerKeyHash;
};

class QELOCSP2_EXPORT OcspResponse {
public:
    enum ocspResponseStatus {
        ocspRespStatusSuccessful = 0,
        ocspRespStatusMalformedRequest = 1,
        ocspRespStatusInternalError = 2,
        ocspRespStatusTryLater = 3,
        ocspRespStatusSigRequired = 5,
        ocspRespStatusUnauthorized = 6,
    };

    OcspResponse();
    OcspResponse(const OcspResponse& other);
    OcspResponse& operator=(const OcspResponse& other);
    virtual ~OcspResponse();

    void Reset();
    void Decode(const unsigned char* data, unsigned int size);
    void Decode(const qelstd::QELArray<unsigned char>& data);
    // The DER as decoded.
    qelstd::QELArray<unsigned char> Encode() const;

    // Verifies the responder's signature; with CA certificates also its
    // chain. Unless `skipTimeCheck`, every single response must be current
    // within 300 seconds.
    void Verify(qelstd::QELVector<OcspCertificate>* caCertificates, bool skipTimeCheck);

    // DER of the BasicOCSPResponse inside (empty for an empty object).
    qelstd::QELArray<unsigned char> GetBasicResponse() const;
    std::string GetSignatureAlgorithmName() const;
    std::string GetStatusString() const;
    qelstd::QELArray<unsigned char> GetSHA1Hash() const;
    std::string GetSHA1HashHex() const;

    // Equal DER bytes.
    bool operator==(const OcspResponse& other) const;
    bool Equals(const OcspResponse& other) const;
    bool operator!=(const OcspResponse& other) const;

    const qelstd::QELVector<OcspSingleResponse>& GetSingleResponses() const { return m_vSingleResponses; }
    time_t GetProducedAt() const { return m_dtProducedAt; }
    int GetSignatureAlgorithm() const { return m_nSignatureAlgorithm; }
    // Responder by name: its one-line text; empty when identified by key.
    const std::wstring& GetResponderName() const { return m_sResponderName; }
    // Responder by key: the DER of the KeyHash OCTET STRING; empty by name.
    const qelstd::QELArray<unsigned char>& GetResponderKeyHash() const { return m_aResponderKeyHash; }
    // The certificate of the response that identifies the responder, or null.
    const OcspCertificate* GetResponderCertificate() const { return m_pResponderCert; }

private:
    void Parse(OCSP_RESPONSE* response);
    void CopyFields(const OcspResponse& other);

    // The fields in the order of the response's data model; some are
    // public, the others are read through the getters above.
public:
    qelstd::QELArray<unsigned char> m_aResponse;

private:
    OcspLogger* m_pLogger;
    time_t m_dtProducedAt;
    int m_nSignatureAlgorithm;

public:
    int m_eStatus;

private:
    std::wstring m_sResponderName;
    qelstd::QELArray<unsigned char> m_aResponderKeyHash;

public:
    qelstd::QELVector<OcspSingleResponse> m_vSingleResponses;

private:
    OcspCertificate* m_pResponderCert;

    // The basic response that Decode decoded, with the bytes it came from,
    // kept for Verify; not copied (a copy decodes again when verified).
    struct Decoded;
    std::unique_ptr<Decoded> m_pDecoded;
};

}  // namespace QELOcsp2Lib
