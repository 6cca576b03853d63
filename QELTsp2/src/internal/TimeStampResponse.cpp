/*
 * Takes a DER time stamp response apart into a status record, a readable description and the token
 * it carries. Decode clears old results, parses the response, converts the status and failure bits
 * to enumerations, builds the description and finally passes the re-encoded token to m_token.
 * Malformed input is reported by a TspException, but a rejected status is not: it is only
 * recorded, and the caller must look at m_statusInfo.
 */
#include "QELTsp2/TimeStampResponse.h"

#include <memory>

#include <openssl/asn1.h>
#include <openssl/cms.h>

#include "QELTsp2/TspException.h"
#include "qel_openssl/qel_owners.hpp"
#include "qel_openssl/qel_ts.h"

namespace QELTsp2Lib {

namespace {

// The order counts: ConvertFailureInfo returns the first entry whose bit is set. Each enumerator
// also serves as the bit number.
const TimeStampStatusInfo::tspFailureInfo kFailureBits[] = {TimeStampStatusInfo::tspFailureBadAlg,
                                                            TimeStampStatusInfo::tspFailureBadRequest,
                                                            TimeStampStatusInfo::tspFailureBadDataFormat,
                                                            TimeStampStatusInfo::tspFailureTimeNotAvailable,
                                                            TimeStampStatusInfo::tspFailureUnacceptedPolicy,
                                                            TimeStampStatusInfo::tspFailureUnacceptedExtension,
                                                            TimeStampStatusInfo::tspFailureAddInfoNotAvailable,
                                                            TimeStampStatusInfo::tspFailureSystemFailure};

}  // namespace

TimeStampResponse::TimeStampResponse() = default;

TimeStampResponse::~TimeStampResponse() = default;

// Accepts 0 to 5; other values throw 117 before the cast could make an enumerator that does not
// exist.
TimeStampStatusInfo::tspStatusInfo TimeStampResponse::ConvertStatusInfo(long status) const {
    if (status < 0 || status > 5)
        TspException::Throw(117, nullptr);
    return static_cast<TimeStampStatusInfo::tspStatusInfo>(status);
}

// With several bits set, the one listed earliest in kFailureBits wins. A missing bit string, or
// one with none of the listed bits, throws 117.
TimeStampStatusInfo::tspFailureInfo TimeStampResponse::ConvertFailureInfo(const ASN1_BIT_STRING* bits) const {
    for (TimeStampStatusInfo::tspFailureInfo bit : kFailureBits)
        if (bits && ASN1_BIT_STRING_get_bit(bits, bit))
            return bit;
    TspException::Throw(117, nullptr);
}

std::string TimeStampResponse::GetPKIStatusDescription(TimeStampStatusInfo::tspStatusInfo status) {
    switch (status) {
    case TimeStampStatusInfo::tspStatusGranted:
        return "PKIS_granted";
    case TimeStampStatusInfo::tspStatusGrantedWithMods:
        return "PKIS_grantedWithMods";
    case TimeStampStatusInfo::tspStatusRejection:
        return "PKIS_rejection";
    case TimeStampStatusInfo::tspStatusWaiting:
        return "PKIS_waiting";
    case TimeStampStatusInfo::tspStatusRevocationWarning:
        return "PKIS_revocationWarning";
    case TimeStampStatusInfo::tspStatusRevocationNotification:
        return "PKIS_revocationNotification";
    }
    return {};
}

std::string TimeStampResponse::GetPKIFailureDescription(TimeStampStatusInfo::tspFailureInfo failure) {
    switch (failure) {
    case TimeStampStatusInfo::tspFailureBadAlg:
        return "PKIFI_badAlg";
    case TimeStampStatusInfo::tspFailureBadRequest:
        return "PKIFI_badRequest";
    case TimeStampStatusInfo::tspFailureBadDataFormat:
        return "PKIFI_badDataFormat";
    case TimeStampStatusInfo::tspFailureTimeNotAvailable:
        return "PKIFI_timeNotAvailable";
    case TimeStampStatusInfo::tspFailureUnacceptedPolicy:
        return "PKIFI_unacceptedPolicy";
    case TimeStampStatusInfo::tspFailureUnacceptedExtension:
        return "PKIFI_unacceptedExtension";
    case TimeStampStatusInfo::tspFailureAddInfoNotAvailable:
        return "PKIFI_addInfoNotAvailable";
    case TimeStampStatusInfo::tspFailureSystemFailure:
        return "PKIFI_systemFailure";
    }
    return {};
}

void TimeStampResponse::Decode(qelstd::QELArray<unsigned char>& der) {
    // Cleared first, so that a failed decode does not leave an earlier response's results behind.
    m_token.Reset();
    m_statusInfo.Reset();
    m_sStatusDescription.clear();
    if (der.IsEmpty())
        TspException::Throw(116, nullptr);
    const unsigned char* p = der.GetData();
    qelssl::Owner<QEL_TS_RESP> resp(d2i_QEL_TS_RESP(nullptr, &p, static_cast<long>(der.GetSize())));
    if (!resp)
        TspException::Throw(107, nullptr);
    ASN1_BIT_STRING* rawBits = nullptr;
    char* rawText = nullptr;
    const long status = QEL_TS_RESP_get_status(resp.get(), &rawBits, &rawText);
    // The owners free both outputs on return and on the throws below.
    qelssl::Owner<ASN1_BIT_STRING> bits(rawBits);
    qelssl::OpensslString text(rawText);
    // The cast turns a negative status into a huge number, so one comparison covers both ends: -1
    // fails just as 6 does.
    if (static_cast<unsigned long>(status) > 5)
        TspException::Throw(117, nullptr);

    TimeStampStatusInfo info;
    info.m_eStatus = ConvertStatusInfo(status);
    // For 0 and 1 the failure info keeps its default and the text stays empty. The default also
    // stays when a higher status comes without failure bits, so the description names a failure
    // code in those cases too.
    if (status >= 2) {
        if (bits)
            info.m_eFailureInfo = ConvertFailureInfo(bits.get());
        if (text)
            info.m_sStatusText = text.get();
    }
    // Stored before the token is decoded: if that throws, the status can still be read.
    m_statusInfo = info;
    m_sStatusDescription = std::to_string(info.m_eStatus) + ":" + GetPKIStatusDescription(info.m_eStatus) + ", " +
                           std::to_string(info.m_eFailureInfo) + ": " + GetPKIFailureDescription(info.m_eFailureInfo) +
                           ", " + info.m_sStatusText;

    if (resp->token) {
        const int length = i2d_CMS_ContentInfo(resp->token, nullptr);
        if (length > 0) {
            qelstd::QELArray<unsigned char> token(static_cast<size_t>(length), 0);
            // The encoder moves the pointer it is given past the output, so a separate variable is
            // passed.
            unsigned char* out = token.GetData();
            if (i2d_CMS_ContentInfo(resp->token, &out) != length)
                TspException::Throw(114, nullptr);
            m_token.Decode(token);
        }
    }
}

}  // namespace QELTsp2Lib
