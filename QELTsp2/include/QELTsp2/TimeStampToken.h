#pragma once
// An RFC 3161 time-stamp token (CMS SignedData over a TSTInfo): decoded into
// its fields, re-encoded, compared with the request it answers, and its
// signature verified.
#include <ctime>
#include <string>

#include "QELTsp2/QELTsp2Export.h"
#include "QELTsp2/TimeStampRequest.h"
#include "QELTsp2/TspCertificate.h"
#include "QELTsp2/TspTypes.h"

typedef struct CMS_SignerInfo_st CMS_SignerInfo;
typedef struct CMS_ContentInfo_st CMS_ContentInfo;

namespace QELTsp2Lib {

class TspLogger;

class QELTSP2_EXPORT TimeStampToken {
public:
    TimeStampToken();
    TimeStampToken(const TimeStampToken& other);
    TimeStampToken& operator=(const TimeStampToken& other);
    virtual ~TimeStampToken();
    TimeStampToken* Clone() const;
    void Reset();

    void Decode(const qelstd::QELArray<unsigned char>& der);
    void Decode(const unsigned char* data, unsigned int length);
    // The same with `decoded`, the d2i_CMS_ContentInfo of the bytes made by
    // the caller (null: decoded here); it is only read, and the TSA
    // certificate is taken from it by reference.
    void Decode(const unsigned char* data, unsigned int length, CMS_ContentInfo* decoded);
    // The DER as decoded, or (bNoAttributeCert) re-encoded without
    // attribute certificates. No token: 107.
    qelstd::QELArray<unsigned char> Encode(bool bNoAttributeCert) const;

    // Imprint (108), nonce (109), policy when the request names one (110),
    // genTime within 300 s of the system clock (111), TSA certificate (120).
    void Verify(const TimeStampRequest& request);
    // Only the imprint (108) and the nonce (109): whether the token answers
    // this request at all.
    void VerifyImprintAndNonce(const TimeStampRequest& request) const;
    // The CMS signature; with CA certificates also the signer's chain and its
    // fitness for time stamping. Failure: 122.
    void VerifySignature(qelstd::QELVector<TspCertificate>* caCertificates);

    // 0 when `cert` is the certificate the signer identifier names.
    static int CompareSignerCertificate(CMS_SignerInfo* signer, X509* cert);

    bool IsEmpty() const { return m_aDer.IsEmpty(); }

private:
    void CopyFields(const TimeStampToken& other);

    TspLogger* m_pLogger;

public:
    qelstd::QELArray<unsigned char> m_aDer;
    long long m_nVersion;
    TspBigNumber m_serialNumber;
    TspBigNumber m_nonce;
    std::string m_sPolicyId;
    time_t m_tGenTime;
    std::string m_sGeneralizedTime;
    TspMessageImprint m_messageImprint;
    TspCertificate m_tsaCertificate;
};

}  // namespace QELTsp2Lib
