#pragma once
// The settings with which an X509Chain builds and validates a path: which
// certificates get a revocation check and from which source (CRLs, OCSP or
// either), where certificates and revocation data come from (the trust and
// extra stores, the CRL client, the host's OCSP client), caution periods,
// the X.509 purpose, certificate policies, and hooks through which the owner
// takes over single decisions.
//
//   X509ChainPolicy policy;              // CRLs for every non-self-signed certificate
//   policy.SetTrustStore(&trust);        // required: supplied data is on by default
//   policy.SetExtraStore(&intermediates);
//   policy.SetCrlClient(&crlClients);
//   X509Chain chain(&policy);
//   chain.Build(&cert, 0);               // now
//
// A policy decides nothing itself and owns none of the stores, clients and
// callback context it points to: the owner keeps them alive while a chain
// may use the policy, and does not change the policy during a build.
// Copies share those pointers and copy the caution and policy-OID lists.
#include <cstdint>

#include "QELCrypt2/QELCrypt2Export.h"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

namespace QELOcsp2Lib {
class OcspResponse;
}

namespace QELCrypt2Lib {

class X509Certificate;
class X509Crl;
class X509CrlClient;
class X509Store;

// A waiting time after the moment of a check: revocation data counts only
// when it is recent enough to cover the check time plus this period, so a
// revocation that is published late is still seen.
struct QELCRYPT2_EXPORT CautionPeriod {
    int32_t seconds = 0;
    int32_t minutes = 0;
    int32_t hours = 0;
    int32_t days = 0;

    CautionPeriod() = default;
    CautionPeriod(int32_t s, int32_t m, int32_t h, int32_t d) : seconds(s), minutes(m), hours(h), days(d) {}

    // seconds + 60 minutes + 3600 hours + 86400 days, in 32-bit arithmetic
    // (wrapping, as the stored settings have always been summed).
    int32_t GetLength() const;
    bool IsZero() const { return seconds == 0 && minutes == 0 && hours == 0 && days == 0; }
};

// The caution period of one certificate, keyed by the SHA-1 of its DER in
// lower-case hexadecimal (X509Certificate::GetSHA1HashHex).
struct QELCRYPT2_EXPORT CautionPeriodIssuer {
    qelstd::QELBasicString<char> key;
    CautionPeriod period;

    // Keys only, exactly (case-sensitive).
    bool operator==(const CautionPeriodIssuer& other) const { return key == other.key; }
};

// The host's source of OCSP responses; the library has no implementation.
// A returned response stays the client's (the chain copies it and never
// releases it). The stores are those the client may use to check a
// responder; the chain lends it the policy's stores around each request
// when it has none of its own.
class QELCRYPT2_EXPORT X509OcspClient {
public:
    virtual ~X509OcspClient();
    // A current response for `cert`, or null.
    virtual QELOcsp2Lib::OcspResponse* GetOcspResponse(const X509Certificate& cert, const X509Certificate& issuer) = 0;
    // A response produced at or after `time`, or null.
    virtual QELOcsp2Lib::OcspResponse* GetOcspResponseAfterTime(const X509Certificate& cert,
                                                                const X509Certificate& issuer, const long& time) = 0;
    virtual void SetTrustStore(X509Store* store) = 0;
    virtual X509Store* GetTrustStore() const = 0;
    virtual void SetExtraStore(X509Store* store) = 0;
    virtual X509Store* GetExtraStore() const = 0;
};

class QELCRYPT2_EXPORT X509ChainPolicy {
public:
    // Bits of the build mode; cptChainBuildSuppliedValData stands for the
    // two bits 2 and 4, either of which switches it on.
    enum cptChainBuildMode : uint32_t {
        cptChainBuildClients = 1,          // ask the CRL and OCSP clients
        cptChainBuildSuppliedValData = 6,  // trust store (then required) and extra store
        cptChainBuildPartialChain = 8,     // a path may end at a trusted certificate that is not self-signed
    };
    // RevocationOption: which certificates of a path are checked.
    enum cptRevocationOption {
        revCheckNone = 0,
        revCheckEndCertificate = 1,
        revCheckAllButSelfSigned = 2,
        revCheckAll = 3,
        revCheckNotTrusted = 4,  // all that the trust store does not hold
    };
    // RevocationMode: where the status comes from.
    enum cptRevocationMode { revCrl = 0, revOcsp = 1, revOcspOrCrl = 2 };

    // Replace the chain's own decision on one certificate: accept by
    // returning, reject by throwing a CryptException.
    using CrlCheckCallback = void (*)(const X509Certificate* cert, const X509Crl& crl, long time,
                                      const CautionPeriod& caution);
    using OcspCheckCallback = void (*)(const X509Certificate* cert, const QELOcsp2Lib::OcspResponse& response,
                                       long time, const CautionPeriod& caution);
    // Offered every candidate path (end certificate first); true accepts it.
    using ChainSelectCallback = bool (*)(const qelstd::QELVector<X509Certificate>& path, void* context);

    // The defaults: option 2, mode 0 (CRLs), build mode 5, purpose 4 (S/MIME
    // signing), depth and OCSP maximum age -1, every flag false, every
    // pointer null, empty lists, no default caution period.
    X509ChainPolicy();
    X509ChainPolicy(const X509ChainPolicy& other);
    X509ChainPolicy& operator=(const X509ChainPolicy& other);
    virtual ~X509ChainPolicy();

    // Back to the defaults (lists emptied, pointers null).
    virtual void Reset();
    virtual void SetTrustStore(X509Store* store) { m_pTrustStore = store; }
    virtual X509Store* GetTrustStore() const { return m_pTrustStore; }
    virtual void SetExtraStore(X509Store* store) { m_pExtraStore = store; }
    virtual X509Store* GetExtraStore() const { return m_pExtraStore; }

    int GetRevocationOption() const { return m_nRevocationOption; }
    void SetRevocationOption(int option) { m_nRevocationOption = option; }
    int GetRevocationMode() const { return m_nRevocationMode; }
    void SetRevocationMode(int mode) { m_nRevocationMode = mode; }
    uint32_t GetChainBuildMode() const { return m_eChainBuildMode; }
    void SetChainBuildMode(uint32_t mode) { m_eChainBuildMode = mode; }
    bool GetCheckRevocationThisUpdate() const { return m_bCheckRevocationThisUpdate; }
    void SetCheckRevocationThisUpdate(bool on) { m_bCheckRevocationThisUpdate = on; }
    bool GetForceGetCrlAfterTimeUsage() const { return m_bForceGetCrlAfterTimeUsage; }
    void SetForceGetCrlAfterTimeUsage(bool on) { m_bForceGetCrlAfterTimeUsage = on; }
    bool GetPreferCrl() const { return m_bPreferCrl; }
    void SetPreferCrl(bool on) { m_bPreferCrl = on; }
    X509CrlClient* GetCrlClient() const { return m_pCrlClient; }
    void SetCrlClient(X509CrlClient* client) { m_pCrlClient = client; }
    X509OcspClient* GetOcspClient() const { return m_pOcspClient; }
    void SetOcspClient(X509OcspClient* client) { m_pOcspClient = client; }
    const CautionPeriod& GetDefaultCautionPeriod() const { return m_DefaultCautionPeriod; }
    void SetDefaultCautionPeriod(const CautionPeriod& period) { m_DefaultCautionPeriod = period; }

    // Appends {key, period} unless the key is listed (the first period stays).
    void SetCautionPeriod(const qelstd::QELBasicString<char>& key, const CautionPeriod& period);
    // The period of the key (exact match), else the default period.
    CautionPeriod GetCautionPeriod(const qelstd::QELBasicString<char>& key) const;
    // Every entry, in the order added.
    const qelstd::QELVector<CautionPeriodIssuer>& GetCautionPeriods() const { return m_CautionPeriods; }

    int GetPurpose() const { return m_nPurpose; }
    // OpenSSL's purpose ids 0 (none) to 9 (time stamping); other values are
    // ignored.
    void SetPurpose(int purpose);
    // Acceptable certificate policies, dotted OIDs.
    const qelstd::QELVector<qelstd::QELBasicString<char>>& GetPolicies() const { return m_Policies; }
    void SetPolicies(const qelstd::QELVector<qelstd::QELBasicString<char>>& policies) { m_Policies = policies; }
    // Maximum verification depth when 0 or more; negative: OpenSSL's.
    int GetDepth() const { return m_nDepth; }
    void SetDepth(int depth) { m_nDepth = depth; }
    // Above 0: a good OCSP response whose thisUpdate is older than the check
    // time minus this many seconds is not enough.
    int64_t GetOcspMaxAge() const { return m_nOcspMaxAge; }
    void SetOcspMaxAge(int64_t seconds) { m_nOcspMaxAge = seconds; }
    bool GetPolicyCheck() const { return m_bPolicyCheck; }
    void SetPolicyCheck(bool on) { m_bPolicyCheck = on; }
    bool GetRequireExplicitPolicy() const { return m_bRequireExplicitPolicy; }
    void SetRequireExplicitPolicy(bool on) { m_bRequireExplicitPolicy = on; }
    bool GetInhibitPolicyMapping() const { return m_bInhibitPolicyMapping; }
    void SetInhibitPolicyMapping(bool on) { m_bInhibitPolicyMapping = on; }
    bool GetInhibitAnyPolicy() const { return m_bInhibitAnyPolicy; }
    void SetInhibitAnyPolicy(bool on) { m_bInhibitAnyPolicy = on; }

    CrlCheckCallback GetCrlCheckCallback() const { return m_pCrlCheckCallback; }
    void SetCrlCheckCallback(CrlCheckCallback callback) { m_pCrlCheckCallback = callback; }
    OcspCheckCallback GetOcspCheckCallback() const { return m_pOcspCheckCallback; }
    void SetOcspCheckCallback(OcspCheckCallback callback) { m_pOcspCheckCallback = callback; }
    ChainSelectCallback GetChainSelectCallback() const { return m_pChainSelectCallback; }
    void SetChainSelectCallback(ChainSelectCallback callback) { m_pChainSelectCallback = callback; }
    void* GetChainSelectContext() const { return m_pChainSelectContext; }
    void SetChainSelectContext(void* context) { m_pChainSelectContext = context; }

private:
    int m_nRevocationOption;
    int m_nRevocationMode;
    uint32_t m_eChainBuildMode;
    bool m_bCheckRevocationThisUpdate;
    bool m_bForceGetCrlAfterTimeUsage;
    bool m_bPreferCrl;
    X509Store* m_pTrustStore;
    X509Store* m_pExtraStore;
    X509CrlClient* m_pCrlClient;
    X509OcspClient* m_pOcspClient;
    CautionPeriod m_DefaultCautionPeriod;
    qelstd::QELVector<CautionPeriodIssuer> m_CautionPeriods;
    int m_nPurpose;
    qelstd::QELVector<qelstd::QELBasicString<char>> m_Policies;
    int m_nDepth;
    int64_t m_nOcspMaxAge;
    bool m_bPolicyCheck;
    bool m_bRequireExplicitPolicy;
    bool m_bInhibitPolicyMapping;
    bool m_bInhibitAnyPolicy;
    CrlCheckCallback m_pCrlCheckCallback;
    OcspCheckCallback m_pOcspCheckCallback;
    ChainSelectCallback m_pChainSelectCallback;
    void* m_pChainSelectContext;
};

}  // namespace QELCrypt2Lib
