#pragma once
// Value types of the time-stamp library: the fixed-size number that carries
// serial numbers and nonces, a token's message imprint, and the status
// information of a TimeStampResp.
#include <cstdint>
#include <string>

#include "QELTsp2/QELTsp2Export.h"
#include "QELTsp2/TspHash.h"
#include "qelstd/QELVector.h"

namespace QELTsp2Lib {

// An unsigned big-endian number of at most 512 bytes; length 0 = absent.
struct QELTSP2_EXPORT TspBigNumber {
    static const uint32_t kMaxLength = 512;

    unsigned char m_data[kMaxLength];
    uint32_t m_nLength;

    TspBigNumber();
    // Holds the `length` bytes (more than 512: TspException 103).
    void Set(const unsigned char* data, size_t length);
    void Clear();
    bool IsEmpty() const { return m_nLength == 0; }

    // Equal lengths and equal bytes.
    bool operator==(const TspBigNumber& other) const;
    bool operator!=(const TspBigNumber& other) const { return !(*this == other); }
    // Same numeric value (leading zero bytes do not count); two absent
    // numbers are equal, an absent one equals no present one.
    bool SameValue(const TspBigNumber& other) const;

    // Decimal text; empty when absent.
    std::string ToStringDec() const;
    // Upper-case hexadecimal from the first non-zero byte, even length
    // ("00" for zero); empty when absent.
    std::string ToStringHex() const;
};

struct QELTSP2_EXPORT TspMessageImprint {
    TspHash::tspHashAlgorithm m_eHashAlg = TspHash::tspHashNone;
    qelstd::QELArray<unsigned char> m_aHashedMessage;
};

class QELTSP2_EXPORT TimeStampStatusInfo {
public:
    // RFC 3161 PKIStatus.
    enum tspStatusInfo {
        tspStatusGranted = 0,
        tspStatusGrantedWithMods = 1,
        tspStatusRejection = 2,
        tspStatusWaiting = 3,
        tspStatusRevocationWarning = 4,
        tspStatusRevocationNotification = 5,
    };
    // RFC 3161 PKIFailureInfo bit numbers.
    enum tspFailureInfo {
        tspFailureBadAlg = 0,
        tspFailureBadRequest = 2,
        tspFailureBadDataFormat = 5,
        tspFailureTimeNotAvailable = 14,
        tspFailureUnacceptedPolicy = 15,
        tspFailureUnacceptedExtension = 16,
        tspFailureAddInfoNotAvailable = 17,
        tspFailureSystemFailure = 25,
    };

    TimeStampStatusInfo();
    void Reset();

    tspStatusInfo m_eStatus;
    std::string m_sStatusText;  // the TSA's status information as printed
    tspFailureInfo m_eFailureInfo;
};

}  // namespace QELTsp2Lib
