/*
 * Holds big numbers as big-endian bytes in a fixed buffer with a length, and the status record of
 * a time stamp response. Length 0 means that no number is present, while the number zero needs at
 * least one zero byte.
 */
#include "QELTsp2/TspTypes.h"

#include <cstring>

#include <openssl/bn.h>

#include "QELTsp2/TspException.h"
#include "qel_openssl/qel_owners.hpp"

namespace QELTsp2Lib {

TspBigNumber::TspBigNumber() : m_data{}, m_nLength(0) {}

void TspBigNumber::Set(const unsigned char* data, size_t length) {
    // Tested before Clear, so a number that is too long leaves the old one in place.
    if (length > kMaxLength)
        TspException::Throw(103, nullptr);
    Clear();
    if (length)
        std::memcpy(m_data, data, length);
    m_nLength = static_cast<uint32_t>(length);
}

void TspBigNumber::Clear() {
    std::memset(m_data, 0, sizeof m_data);
    m_nLength = 0;
}

bool TspBigNumber::operator==(const TspBigNumber& other) const {
    return m_nLength == other.m_nLength && std::memcmp(m_data, other.m_data, m_nLength) == 0;
}

// Compares without leading zero bytes, so 00 05 equals 05 here though operator== tells them apart.
// An absent number equals only another absent one, not zero.
bool TspBigNumber::SameValue(const TspBigNumber& other) const {
    if (m_nLength == 0 || other.m_nLength == 0)
        return m_nLength == other.m_nLength;
    uint32_t a = 0, b = 0;
    while (a < m_nLength && m_data[a] == 0)
        a++;
    while (b < other.m_nLength && other.m_data[b] == 0)
        b++;
    return m_nLength - a == other.m_nLength - b && std::memcmp(m_data + a, other.m_data + b, m_nLength - a) == 0;
}

std::string TspBigNumber::ToStringDec() const {
    if (m_nLength == 0)
        return {};
    qelssl::SecretBignum bn(BN_bin2bn(m_data, static_cast<int>(m_nLength), nullptr));
    qelssl::OpensslString text(bn ? BN_bn2dec(bn.get()) : nullptr);
    return text ? text.get() : "";
}

std::string TspBigNumber::ToStringHex() const {
    if (m_nLength == 0)
        return {};
    static const char kDigits[] = "0123456789ABCDEF";
    uint32_t first = 0;
    while (first < m_nLength && m_data[first] == 0)
        first++;
    std::string out;
    for (uint32_t i = first; i < m_nLength; i++) {
        out += kDigits[m_data[i] >> 4];
        out += kDigits[m_data[i] & 0x0F];
    }
    // Two digits are added per byte, so this acts only when no digit was written: a stored zero
    // gives "0" here and "00" after the next test.
    if (out.size() % 2 || out.empty())
        out.insert(0, "0");
    if (out.size() == 1)
        out += "0";
    return out;
}

TimeStampStatusInfo::TimeStampStatusInfo() : m_eStatus(tspStatusGranted), m_eFailureInfo(tspFailureBadAlg) {}

void TimeStampStatusInfo::Reset() {
    m_eStatus = tspStatusGranted;
    m_sStatusText.clear();
    m_eFailureInfo = tspFailureBadAlg;
}

}  // namespace QELTsp2Lib
