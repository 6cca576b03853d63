#pragma once
// A decoded RFC 3161 time-stamp token: what the time-stamp client returns
// and what signatures keep.
#include <ctime>
#include <string>

#include "QELTsp2/QELTsp2Export.h"
#include "QELTsp2/TspCertificate.h"
#include "QELTsp2/TspTypes.h"

typedef struct CMS_ContentInfo_st CMS_ContentInfo;

namespace QELTsp2Lib {

class TimeStampToken;
class TspLogger;

class QELTSP2_EXPORT TspTimeStamp {
public:
    TspTimeStamp();
    TspTimeStamp(const TspTimeStamp& other);
    TspTimeStamp& operator=(const TspTimeStamp& other);
    virtual ~TspTimeStamp();

    void Reset();
    // A whole DER TimeStampResp: not granted 118, no token 107.
    void DecodeFromResponse(qelstd::QELArray<unsigned char>& response);
    // A DER token (null: 107).
    void Decode(const qelstd::QELArray<unsigned char>& token);
    void Decode(const unsigned char* data, unsigned int size);
    // The same with `decoded`, the caller's d2i_CMS_ContentInfo of the
    // bytes (null: decoded here), read and not kept: a caller that needs the
    // token's SignedData itself decodes the token once. The TSA certificate
    // is taken from it by reference.
    void Decode(const unsigned char* data, unsigned int size, CMS_ContentInfo* decoded);
    qelstd::QELArray<unsigned char> Encode(bool bNoAttributeCert) const;
    void VerifySignature(qelstd::QELVector<TspCertificate>* caCertificates);

    time_t GetTime() const;
    long long GetVersion() const;
    const TspBigNumber& GetSerialNumber() const;
    const TspBigNumber& GetNonce() const;
    std::string GetSerialNumberStringDec() const;
    std::string GetSerialNumberStringHex() const;
    std::string GetNonceStringDec() const;
    std::string GetNonceStringHex() const;
    std::string GetPolicyId() const;
    std::string GetGeneralizedTime() const;
    const TspMessageImprint& GetMessageImprint() const;
    // The token's TSA certificate, or null when it carries none.
    const TspCertificate* GetTsaCertificate() const;

private:
    TspLogger* m_pLogger;
    TimeStampToken* m_pToken;
};

}  // namespace QELTsp2Lib
