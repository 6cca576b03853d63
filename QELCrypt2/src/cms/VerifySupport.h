#pragma once
// Pieces the signer verifications share: the failure a time-stamp loop
// remembers and raises in its own family, the verify-time text of the log
// lines, the chain kept in a record whether a check passes or fails, and
// the caller's trust store put back after a policy run.
#include <ctime>
#include <memory>
#include <string>

#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/CryptUtils.h"
#include "QELCrypt2/TimeStampAttribute.h"
#include "QELCrypt2/TimeStampOcspException.h"
#include "QELCrypt2/Utils.h"
#include "QELCrypt2/VerificationData.h"
#include "QELCrypt2/X509Chain.h"
#include "QELCrypt2/X509ChainPolicy.h"
#include "QELOcsp2/OcspException.h"
#include "QELTsp2/TspException.h"

namespace QELCrypt2Privat {

// The kinds of failure a time-stamp check remembers, thrown again in the
// family they came from.
enum class FailureKind { Crypt, Tsp, Ocsp };

struct RememberedFailure {
    bool held = false;
    FailureKind kind = FailureKind::Crypt;
    int code = 0;
    qelstd::QELBasicString<wchar_t> message;

    void Remember(FailureKind k, int c, const qelstd::QELBasicString<wchar_t>& m) {
        held = true;
        kind = k;
        code = c;
        message = m;
    }
    // The exception being handled (inside a catch block).
    void RememberCurrent() {
        try {
            throw;
        } catch (const QELOcsp2Lib::OcspException& e) {
            Remember(FailureKind::Ocsp, e.GetErrorNumber(), e.GetErrorMessage());
        } catch (const QELTsp2Lib::TspException& e) {
            Remember(FailureKind::Tsp, e.GetErrorNumber(), e.GetErrorMessage());
        } catch (const QELCrypt2Lib::CryptException& e) {
            Remember(FailureKind::Crypt, e.GetErrorNumber(), e.GetErrorMessage());
        } catch (...) {
            Remember(FailureKind::Crypt, 101, qelstd::QELBasicString<wchar_t>());
        }
    }
    [[noreturn]] void Throw() const {
        switch (kind) {
        case FailureKind::Tsp:
            QELTsp2Lib::TspException::Throw(code, message.c_str());
        case FailureKind::Ocsp:
            QELCrypt2Lib::TimeStampOcspException::Throw(nullptr, code, message.c_str());
        default:
            QELCrypt2Lib::TimeStampException::Throw(nullptr, code, message.c_str());
        }
    }
};

inline std::wstring VerifyTimeText(long time) {
    const time_t value = static_cast<time_t>(time);
    return QELCrypt2Lib::Utils::ConvTime_t("%d.%m.%Y %H:%M:%S", &value, false);
}

// Runs `check`, which may hand out a chain (the caller's to delete), and
// stores that chain in `record` whether the check passes or throws.
template <class Check>
void KeepingChain(QELCrypt2Lib::VerificationData& record, Check check) {
    QELCrypt2Lib::X509Chain* chain = nullptr;
    try {
        check(&chain);
    } catch (...) {
        const std::unique_ptr<QELCrypt2Lib::X509Chain> built(chain);
        record.SetChain(built.get());
        throw;
    }
    const std::unique_ptr<QELCrypt2Lib::X509Chain> built(chain);
    record.SetChain(built.get());
}

inline long Now() {
    return static_cast<long>(QELCrypt2Lib::CryptUtils::GetCurrentTimeUTC());
}

// Puts the caller's trust store back when a policy made the run's own store
// the trust store of the caller's chain policy: that store ends with the
// run, and the chain policy outlives it.
class TrustStoreRestore {
public:
    TrustStoreRestore(QELCrypt2Lib::X509ChainPolicy* policy, const QELCrypt2Lib::X509Store* runStore)
        : m_policy(policy), m_runStore(runStore), m_previous(policy ? policy->GetTrustStore() : nullptr) {}
    ~TrustStoreRestore() {
        if (m_policy && m_policy->GetTrustStore() == m_runStore)
            m_policy->SetTrustStore(m_previous);
    }
    TrustStoreRestore(const TrustStoreRestore&) = delete;
    TrustStoreRestore& operator=(const TrustStoreRestore&) = delete;

private:
    QELCrypt2Lib::X509ChainPolicy* m_policy;
    const QELCrypt2Lib::X509Store* m_runStore;
    QELCrypt2Lib::X509Store* m_previous;
};

}  // namespace QELCrypt2Privat
