#pragma once
// The check of one RFC 3161 time-stamp token against the data it stamps or
// a digest of that data: the message imprint, the token time against the
// verify time, exactly one TSA signer whose certificate carries the
// time-stamping extended key usage (RFC 3161, section 2.3), and the TSA's
// signature and chain, verified as a CAdES signature over the TSTInfo with
// the caller's options.
//
//   VerifierCades options;                         // chain policy, verify time ...
//   VerifierTimeStamp check(&attribute.m_TimeStamp);
//   long genTime = 0;
//   X509Chain* chain = nullptr;
//   check.Verify(signatureValue, options, &genTime, &chain);
//   delete chain;
//
// The first failure of the imprint, time, and key-usage checks is kept while
// the later checks still run and is thrown in preference to any later one:
// a token with a wrong imprint reports 136 even when its TSA certificate is
// not fit for time stamping. Failures are CryptException (codes below) or
// the exceptions of the CAdES verification, written at error level through
// the "VerifierTimeStamp" logger first.
#include <functional>

#include "QELCrypt2/QELCrypt2Export.h"
#include "QELCrypt2/SignedCades.h"
#include "qelstd/QELVector.h"

namespace QELTsp2Lib {
class TspTimeStamp;
}

namespace QELCrypt2Lib {

class CryptLogger;
class DecodedTimeStampTokens;
class QELExceptionStore;
class ValidationDataStore;
class VerifierCades;
class X509Certificate;
class X509Chain;

class QELCRYPT2_EXPORT VerifierTimeStamp {
public:
    VerifierTimeStamp();
    // The token stays the caller's and must outlive every call.
    explicit VerifierTimeStamp(const QELTsp2Lib::TspTimeStamp* token);
    VerifierTimeStamp(const VerifierTimeStamp&) = delete;
    VerifierTimeStamp& operator=(const VerifierTimeStamp&) = delete;
    virtual ~VerifierTimeStamp();

    // Forgets the token: every entry point then fails with 101.
    virtual void Reset();

    // Hashes `msg` with the algorithm of the token's imprint and checks the
    // digest with VerifyDigest. 102 "TimeStampAttribute - msg.IsEmpty()" for
    // an empty message.
    virtual void Verify(const qelstd::QELArray<unsigned char>& msg, const VerifierCades& verifier, long* time,
                        X509Chain** chain);
    // `time` (may be null) receives the token's genTime once the time check
    // ran; `chain` (may be null) receives a heap copy of the TSA chain the
    // CAdES verification built, also when that verification fails (the
    // caller deletes it). Codes: 101 "_timestamp == NULL" (no token), 102
    // empty digest, 158 genTime later than the verify time (when the
    // verifier compares times; equal passes), 136 imprint differs, 139 no
    // TSA signer, 114 two or more TSA signers, a TSA signer with signature
    // time stamps or without a certificate, 145 TSA certificate without
    // id-kp-timeStamping; then those of SignedCades::Verify at the detected
    // level.
    virtual void VerifyDigest(const qelstd::QELArray<unsigned char>& hash, const VerifierCades& verifier, long* time,
                              X509Chain** chain);

    // The long-term forms: the token's SignedData is verified as a baseline
    // signature with the proof-of-existence data of `store` (which receives
    // what the TSA chain used when the chain policy's build mode makes it
    // the store used). The same checks and codes, with 139
    // "pTsaSigners->IsEmpty()" and 114 "pTsaSigners->GetSize() > 1".
    virtual void Verify(const qelstd::QELArray<unsigned char>& msg, const VerifierCades& verifier,
                        const ValidationDataStore* store, X509Chain** chain);
    virtual void VerifyDigest(const qelstd::QELArray<unsigned char>& hash, const VerifierCades& verifier,
                              const ValidationDataStore* store, X509Chain** chain);

    // The long-term forms take the token's decoded SignedData from
    // `decoded` (and leave it there for the next verification) instead of
    // decoding it for this one call. Null: decoded per call.
    void UseDecodedTokens(DecodedTimeStampTokens* decoded) { m_pDecoded = decoded; }

private:
    // Both Verify forms: the message's digest, then `verifyDigest` on it; a
    // failure while digesting is raised before one of the digest check.
    void VerifyMessage(const qelstd::QELArray<unsigned char>& msg,
                       const std::function<void(const qelstd::QELArray<unsigned char>&)>& verifyDigest);
    qelstd::QELArray<unsigned char> MessageDigest(const qelstd::QELArray<unsigned char>& msg,
                                                  QELExceptionStore& first) const;
    void CheckTsaSigner(const SignedCades::SignerInfo& signer) const;
    void CheckTimeStampingUsage(const X509Certificate& certificate) const;
    void CheckImprintAndTime(const qelstd::QELArray<unsigned char>& hash, const VerifierCades& verifier, long* time,
                             X509Chain** chain) const;
    [[noreturn]] void Fail(int code, const wchar_t* message, const wchar_t* logLine) const;

    const QELTsp2Lib::TspTimeStamp* _timestamp;
    CryptLogger* m_pLogger;
    DecodedTimeStampTokens* m_pDecoded = nullptr;
};

}  // namespace QELCrypt2Lib
