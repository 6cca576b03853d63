#pragma once
// An RFC 3161 TimeStampResp: its status interpreted and its token decoded.
#include <string>

#include "QELTsp2/QELTsp2Export.h"
#include "QELTsp2/TimeStampToken.h"
#include "QELTsp2/TspTypes.h"

typedef struct asn1_string_st ASN1_BIT_STRING;

namespace QELTsp2Lib {

class QELTSP2_EXPORT TimeStampResponse {
public:
    TimeStampResponse();
    virtual ~TimeStampResponse();

    // Empty input: 116; undecodable: 107; unknown status or failure bits:
    // 117; the token's own failures pass out.
    void Decode(qelstd::QELArray<unsigned char>& der);
    // 0-5 as they are; anything else 117.
    TimeStampStatusInfo::tspStatusInfo ConvertStatusInfo(long status) const;
    // The first known bit set; none: 117.
    TimeStampStatusInfo::tspFailureInfo ConvertFailureInfo(const ASN1_BIT_STRING* bits) const;
    static std::string GetPKIStatusDescription(TimeStampStatusInfo::tspStatusInfo status);
    static std::string GetPKIFailureDescription(TimeStampStatusInfo::tspFailureInfo failure);

    TimeStampToken m_token;
    TimeStampStatusInfo m_statusInfo;
    std::string m_sStatusDescription;
};

}  // namespace QELTsp2Lib
