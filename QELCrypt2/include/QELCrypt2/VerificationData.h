#pragma once
// What a verification found, readable after Verify returned or threw:
// VerificationData for one signer (the verify time, the chain that was
// built, the signature policy applied) and TimeStampVerificationData for one
// time stamp (also the token checked and the failure it raised). Every
// pointer is owned by the record and null when not set; copies never share
// a pointee.
#include "QELCrypt2/QELCrypt2Export.h"
#include "QELTsp2/TspTimeStamp.h"
#include "qelstd/QELException.h"

namespace QELCrypt2Lib {

class SignaturePolicy;
class X509Chain;

class QELCRYPT2_EXPORT VerificationData {
public:
    VerificationData();
    VerificationData(const VerificationData& other);
    VerificationData& operator=(const VerificationData& other);
    virtual ~VerificationData();

    // Releases the three values.
    virtual void Reset();
    // Replaces each value by a copy of the other's (null where it has none).
    void Copy(const VerificationData& other);
    // A plain VerificationData with copies of the three values (also when
    // called on a derived record); the caller owns it.
    VerificationData* Clone() const;

    // Each keeps a copy of the argument, or nothing for null.
    void SetVerifyTime(const long* time);
    void SetChain(const X509Chain* chain);
    void SetSignaturePolicy(const SignaturePolicy* policy);

    long* verifyTime;
    X509Chain* chain;
    SignaturePolicy* signaturePolicy;
};

class QELCRYPT2_EXPORT TimeStampVerificationData : public VerificationData {
public:
    TimeStampVerificationData();
    TimeStampVerificationData(const TimeStampVerificationData& other);
    // All five values copied.
    TimeStampVerificationData& operator=(const TimeStampVerificationData& other);
    ~TimeStampVerificationData() override;

    void Reset() override;
    // Replaces the token and the exception by copies of the other's; the
    // base values stay as they are.
    void Copy(const TimeStampVerificationData& other);
    TimeStampVerificationData* Clone() const;

    void SetTimeStamp(const QELTsp2Lib::TspTimeStamp* ts);
    // Keeps e->Clone(), so the class is the one Clone gives (a
    // TimeStampOcspException becomes an OcspException).
    void SetException(const qelstd::QELException* e);

    QELTsp2Lib::TspTimeStamp* timestamp;
    qelstd::QELException* exception;
};

}  // namespace QELCrypt2Lib
