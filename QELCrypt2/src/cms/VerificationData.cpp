// The result records of a verification: owning pointers, deep copies.
#include "QELCrypt2/VerificationData.h"

#include <memory>

#include "QELCrypt2/SignaturePolicy.h"
#include "QELCrypt2/X509Chain.h"

namespace QELCrypt2Lib {

namespace {

// Replaces `field` by `value` (already a copy, or null), releasing the old one.
template <class T>
void Replace(T*& field, std::unique_ptr<T> value) {
    // The value must not point into the object that `field` holds, since that object is gone
    // before the new one is stored. Deleting null does nothing, so an empty field needs no test.
    delete field;
    field = value.release();
}

// Chosen over the template below for chains, because a plain function wins when both match equally
// well. Chains are thus copied by CloneX509Chain and not by the copy constructor.
std::unique_ptr<X509Chain> CopyOf(const X509Chain* chain) {
    return std::unique_ptr<X509Chain>(chain ? chain->CloneX509Chain() : nullptr);
}

template <class T>
std::unique_ptr<T> CopyOf(const T* value) {
    return std::unique_ptr<T>(value ? new T(*value) : nullptr);
}

// `new T(*value)` as in CopyOf would build a plain QELException even from an object of a derived
// class, so the exception makes its own copy.
std::unique_ptr<qelstd::QELException> CloneOf(const qelstd::QELException* e) {
    return std::unique_ptr<qelstd::QELException>(e ? e->Clone() : nullptr);
}

}  // namespace

VerificationData::VerificationData() : verifyTime(nullptr), chain(nullptr), signaturePolicy(nullptr) {}

// Delegating first sets the pointers to null, which Copy needs because its setters delete the old
// values. Once the delegated constructor has finished, a throw from this body also runs the
// destructor; its second Reset then finds only nulls.
VerificationData::VerificationData(const VerificationData& other) : VerificationData() {
    try {
        Copy(other);
    } catch (...) {
        VerificationData::Reset();
        throw;
    }
}

// Without the self test, Reset would delete the very values that Copy is about to read.
VerificationData& VerificationData::operator=(const VerificationData& other) {
    if (this != &other) {
        Reset();
        Copy(other);
    }
    return *this;
}

VerificationData::~VerificationData() {
    VerificationData::Reset();
}

// Leaves null behind each delete, so it can run repeatedly. The destructor and the copy
// constructor's handler rely on that.
void VerificationData::Reset() {
    Replace(chain, std::unique_ptr<X509Chain>());
    Replace(verifyTime, std::unique_ptr<long>());
    Replace(signaturePolicy, std::unique_ptr<SignaturePolicy>());
}

void VerificationData::Copy(const VerificationData& other) {
    SetVerifyTime(other.verifyTime);
    SetChain(other.chain);
    SetSignaturePolicy(other.signaturePolicy);
}

// The unique_ptr frees the half-filled record if Copy throws; after release the caller owns the
// result.
VerificationData* VerificationData::Clone() const {
    std::unique_ptr<VerificationData> copy(new VerificationData());
    copy->Copy(*this);
    return copy.release();
}

// The old value goes first, so a copy that throws leaves null and not the previous time. For the
// same reason the argument must not be this record's own member. The other setters follow the same
// pattern.
void VerificationData::SetVerifyTime(const long* time) {
    Replace(verifyTime, std::unique_ptr<long>());
    Replace(verifyTime, CopyOf(time));
}

void VerificationData::SetChain(const X509Chain* newChain) {
    Replace(chain, std::unique_ptr<X509Chain>());
    Replace(chain, CopyOf(newChain));
}

void VerificationData::SetSignaturePolicy(const SignaturePolicy* policy) {
    Replace(signaturePolicy, std::unique_ptr<SignaturePolicy>());
    Replace(signaturePolicy, CopyOf(policy));
}

TimeStampVerificationData::TimeStampVerificationData() : timestamp(nullptr), exception(nullptr) {}

// The base constructor has already copied the inherited members, so Copy handles just the two
// added here. If it throws, this class's destructor does not run, and the handler has to free
// them.
TimeStampVerificationData::TimeStampVerificationData(const TimeStampVerificationData& other)
    : VerificationData(other), timestamp(nullptr), exception(nullptr) {
    try {
        Copy(other);
    } catch (...) {
        TimeStampVerificationData::Reset();
        throw;
    }
}

// Reset clears the inherited members too, so both Copy functions are needed afterwards. The one
// declared here hides the base version, hence the qualified call.
TimeStampVerificationData& TimeStampVerificationData::operator=(const TimeStampVerificationData& other) {
    if (this != &other) {
        Reset();
        VerificationData::Copy(other);
        Copy(other);
    }
    return *this;
}

TimeStampVerificationData::~TimeStampVerificationData() {
    TimeStampVerificationData::Reset();
}

void TimeStampVerificationData::Reset() {
    VerificationData::Reset();
    Replace(timestamp, std::unique_ptr<QELTsp2Lib::TspTimeStamp>());
    Replace(exception, std::unique_ptr<qelstd::QELException>());
}

void TimeStampVerificationData::Copy(const TimeStampVerificationData& other) {
    SetTimeStamp(other.timestamp);
    SetException(other.exception);
}

TimeStampVerificationData* TimeStampVerificationData::Clone() const {
    return new TimeStampVerificationData(*this);
}

void TimeStampVerificationData::SetTimeStamp(const QELTsp2Lib::TspTimeStamp* ts) {
    Replace(timestamp, std::unique_ptr<QELTsp2Lib::TspTimeStamp>());
    Replace(timestamp, CopyOf(ts));
}

void TimeStampVerificationData::SetException(const qelstd::QELException* e) {
    Replace(exception, std::unique_ptr<qelstd::QELException>());
    Replace(exception, CloneOf(e));
}

}  // namespace QELCrypt2Lib
