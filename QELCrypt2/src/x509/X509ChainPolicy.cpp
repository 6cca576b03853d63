// The chain policy's defaults and its caution-period list.
#include "QELCrypt2/X509ChainPolicy.h"

namespace QELCrypt2Lib {
namespace {

// Reset() applies these constants, so a new policy and a reset one start from the same values.
const int kDefaultRevocationOption = X509ChainPolicy::revCheckAllButSelfSigned;
const uint32_t kDefaultBuildMode = X509ChainPolicy::cptChainBuildClients | 4;
const int kDefaultPurpose = 4;  // X509_PURPOSE_SMIME_SIGN
const int kLastPurpose = 9;     // X509_PURPOSE_TIMESTAMP_SIGN

}  // namespace

// The sum runs in uint32_t, where wrap-around is defined, and is converted back at the end. A
// negative field therefore still counts correctly: one day and minus one hour give 86400 - 3600 =
// 82800. Up to 24855 days alone (2147472000 seconds) fit the signed result.
int32_t CautionPeriod::GetLength() const {
    const uint32_t total = static_cast<uint32_t>(seconds) + static_cast<uint32_t>(minutes) * 60u +
                           static_cast<uint32_t>(hours) * 3600u + static_cast<uint32_t>(days) * 86400u;
    return static_cast<int32_t>(total);
}

X509OcspClient::~X509OcspClient() = default;

X509ChainPolicy::X509ChainPolicy() {
    // The defaults are set in one place.
    X509ChainPolicy::Reset();
}

X509ChainPolicy::X509ChainPolicy(const X509ChainPolicy& other) = default;

X509ChainPolicy& X509ChainPolicy::operator=(const X509ChainPolicy& other) = default;

X509ChainPolicy::~X509ChainPolicy() = default;

// After a reset there are no stores, clients or callbacks. The default mode is revCrl and the
// default build mode includes the clients, so a CRL client has to be set again before revocation
// data is gathered.
void X509ChainPolicy::Reset() {
    m_nRevocationOption = kDefaultRevocationOption;
    m_nRevocationMode = revCrl;
    m_eChainBuildMode = kDefaultBuildMode;
    m_bCheckRevocationThisUpdate = false;
    m_bForceGetCrlAfterTimeUsage = false;
    m_bPreferCrl = false;
    m_pTrustStore = nullptr;
    m_pExtraStore = nullptr;
    m_pCrlClient = nullptr;
    m_pOcspClient = nullptr;
    m_DefaultCautionPeriod = CautionPeriod();
    m_CautionPeriods = qelstd::QELVector<CautionPeriodIssuer>();
    m_nPurpose = kDefaultPurpose;
    m_Policies = qelstd::QELVector<qelstd::QELBasicString<char>>();
    m_nDepth = -1;
    m_nOcspMaxAge = -1;
    m_bPolicyCheck = false;
    m_bRequireExplicitPolicy = false;
    m_bInhibitPolicyMapping = false;
    m_bInhibitAnyPolicy = false;
    m_pCrlCheckCallback = nullptr;
    m_pOcspCheckCallback = nullptr;
    m_pChainSelectCallback = nullptr;
    m_pChainSelectContext = nullptr;
}

// An entry equal to the new one is not added a second time; otherwise the entry goes to the end of
// the list.
void X509ChainPolicy::SetCautionPeriod(const qelstd::QELBasicString<char>& key, const CautionPeriod& period) {
    const CautionPeriodIssuer entry{key, period};
    for (size_t i = 0; i < m_CautionPeriods.GetSize(); ++i) {
        if (m_CautionPeriods[i] == entry)
            return;
    }
    m_CautionPeriods.Add(entry);
}

// The list is searched from the front, so the first entry with the key decides. A key that is not
// listed gets the default period, which is zero-initialised by Reset() through CautionPeriod().
CautionPeriod X509ChainPolicy::GetCautionPeriod(const qelstd::QELBasicString<char>& key) const {
    for (size_t i = 0; i < m_CautionPeriods.GetSize(); ++i) {
        if (m_CautionPeriods[i].key == key)
            return m_CautionPeriods[i].period;
    }
    return m_DefaultCautionPeriod;
}

// A value outside 0 to 9 is ignored without an error and the previous purpose stays: after a
// reset, 10 or -1 leaves 4 in place.
void X509ChainPolicy::SetPurpose(int purpose) {
    if (purpose >= 0 && purpose <= kLastPurpose)
        m_nPurpose = purpose;
}

}  // namespace QELCrypt2Lib
