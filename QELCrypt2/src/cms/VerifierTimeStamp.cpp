// The RFC 3161 token check: imprint and time first, then the token's
// SignedData (exactly one TSA signer, RFC 3161 section 2.4.2, with the
// time-stamping key purpose of section 2.3), then the TSA signature and
// chain through the CAdES verification.
#include "QELCrypt2/VerifierTimeStamp.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <memory>

#include <openssl/err.h>

#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/CryptHash.h"
#include "QELCrypt2/CryptLogger.h"
#include "QELCrypt2/QELExceptionStore.h"
#include "QELCrypt2/SignedCades.h"
#include "QELCrypt2/SignedCades2.h"
#include "QELCrypt2/X509Certificate.h"
#include "QELCrypt2/VerifierCms.h"
#include "QELCrypt2/X509Chain.h"
#include "QELTsp2/TspTimeStamp.h"
#include "cms/CmsInternal.h"
#include "cms/DecodedTokens.h"

namespace QELCrypt2Lib {

using Bytes = qelstd::QELArray<unsigned char>;

namespace {

// The id-kp-timeStamping purpose as dotted text, the form in which CheckTimeStampingUsage compares
// it.
const char kTimeStampingPurpose[] = "1.3.6.1.5.5.7.3.8";

// Runs `check` and keeps its failure in `store` unless one is held already.
template <class Check>
void Recorded(QELExceptionStore& store, Check check) {
    // Swallowing the failure lets the later checks run, and the earliest one stays the one
    // reported. Exceptions outside the two caught families pass through.
    try {
        check();
    } catch (const qelstd::QELException&) {
        if (!store.HasException())
            store.ParkCurrent();
    } catch (const std::exception&) {
        if (!store.HasException())
            store.ParkCurrent();
    }
}

}  // namespace

VerifierTimeStamp::VerifierTimeStamp() : VerifierTimeStamp(nullptr) {}

// The token is borrowed, not copied, and must outlive its use here. The logger is owned and
// deleted in the destructor.
VerifierTimeStamp::VerifierTimeStamp(const QELTsp2Lib::TspTimeStamp* token)
    : _timestamp(token), m_pLogger(new CryptLogger(L"VerifierTimeStamp")) {}

VerifierTimeStamp::~VerifierTimeStamp() {
    delete m_pLogger;
}

void VerifierTimeStamp::Reset() {
    _timestamp = nullptr;
}

// Does not return: callers go on to dereference what they have just tested, so the throw is what
// protects those lines. A null message becomes an empty one.
void VerifierTimeStamp::Fail(int code, const wchar_t* message, const wchar_t* logLine) const {
    if (m_pLogger->IsError())
        m_pLogger->Error(logLine);
    CryptException::Throw(code, message ? message : L"");
}

void VerifierTimeStamp::Verify(const Bytes& msg, const VerifierCades& verifier, long* time, X509Chain** chain) {
    VerifyMessage(msg, [&](const Bytes& digest) { VerifyDigest(digest, verifier, time, chain); });
}

void VerifierTimeStamp::Verify(const Bytes& msg, const VerifierCades& verifier, const ValidationDataStore* store,
                               X509Chain** chain) {
    VerifyMessage(msg, [&](const Bytes& digest) { VerifyDigest(digest, verifier, store, chain); });
}

// Runs the digest check even when hashing has failed, so that the caller can still get the chain.
// For an empty message, MessageDigest parks 102 for the message and returns an empty digest;
// VerifyDigest then fails with 102 for the hash, and ReThrow raises the parked one in its place.
// With nothing parked, ReThrow returns and the current exception goes on.
void VerifierTimeStamp::VerifyMessage(const Bytes& msg, const std::function<void(const Bytes&)>& verifyDigest) {
    if (m_pLogger->IsDebug())
        m_pLogger->Debug(L"Verify()");
    if (!_timestamp)
        Fail(101, L"_timestamp == NULL", L"Verify: Invalid operation - timestamp is not set");
    QELExceptionStore first;
    const Bytes digest = MessageDigest(msg, first);
    try {
        verifyDigest(digest);
    } catch (...) {
        first.ReThrow();
        throw;
    }
    first.ReThrow();
}

// The hash algorithm is the one named in the token's imprint, since the digest is later compared
// with that imprint byte by byte. Failures are parked in `first`, not thrown.
Bytes VerifierTimeStamp::MessageDigest(const Bytes& msg, QELExceptionStore& first) const {
    Bytes digest;
    Recorded(first, [&] {
        if (msg.IsEmpty())
            Fail(102, L"TimeStampAttribute - msg.IsEmpty()", L"Verify: Bad parameter - msg is empty");
        // The time-stamp library and the hash share the algorithm numbers.
        CryptHash hash(static_cast<CryptHash::cptHashAlgorithm>(_timestamp->GetMessageImprint().m_eHashAlg));
        hash.Update(msg);
        hash.Finish(digest);
    });
    return digest;
}

void VerifierTimeStamp::CheckTsaSigner(const SignedCades::SignerInfo& signer) const {
    if (!signer.GetSignatureTimeStamps().IsEmpty())
        Fail(114, L"tsa_signer.GetSignatureTimeStamps() > 0",
             L"VerifyDigest: tsa_signer.GetSignatureTimeStamps() is not empty");
    // Needed before the key purpose check, which reads the extensions of this certificate.
    if (!signer.GetCertificate().GetX509())
        Fail(114, L"tsa_cert.GetX509() = NULL", L"VerifyDigest: tsa_signer.GetCertificate() is null");
}

// Stops at its first failure, in the order empty hash (102), time (158), imprint (136). `chain` is
// nulled before anything can throw, so the caller never sees an unset pointer from here on.
void VerifierTimeStamp::CheckImprintAndTime(const Bytes& hash, const VerifierCades& verifier, long* time,
                                            X509Chain** chain) const {
    if (chain)
        *chain = nullptr;
    if (hash.IsEmpty())
        Fail(102, L"TimeStampAttribute - hash.IsEmpty()", L"VerifyDigest: Bad parameter - hash is empty");
    const time_t verifyTime = verifier.GetVerifyTime() ? verifier.GetVerifyTime() : std::time(nullptr);
    const time_t genTime = _timestamp->GetTime();
    if (verifier.GetCompareTimeStampTime()) {
        // Equal times pass. With a token time of 1000 and a verify time of 999 the difference is 1
        // and the check fails; with 1000 and 1000 it is 0 and the check goes on.
        if (std::difftime(genTime, verifyTime) > 0)
            Fail(158, L"", L"VerifyDigest: Verify time is not valid - timestamp's time is higher than verify time.");
    } else if (m_pLogger->IsDebug()) {
        m_pLogger->Debug(L"VerifyDigest: TS time with VerifyTime comparision disabled.");
    }
    // Written after the time comparison and before the imprint comparison: a wrong imprint still
    // reports the token's time, while a token from the future leaves `*time` untouched.
    if (time)
        *time = static_cast<long>(genTime);
    // The sizes are compared first, so memcmp reads no further than the end of either buffer.
    const Bytes& imprint = _timestamp->GetMessageImprint().m_aHashedMessage;
    if (imprint.GetSize() != hash.GetSize() || std::memcmp(imprint.GetData(), hash.GetData(), hash.GetSize()) != 0)
        Fail(136, L"TimeStampAttribute - hash != stamp_hash", L"VerifyDigest: hash != stamp_hash");
}

// Failures come in two kinds. A wrong time, imprint or key purpose is parked and the run goes on,
// so the chain can still be built; a token that cannot be decoded or has no single usable signer
// ends the run at once. In both cases the earliest parked failure wins over a later one.
void VerifierTimeStamp::VerifyDigest(const Bytes& hash, const VerifierCades& verifier, long* time, X509Chain** chain) {
    if (m_pLogger->IsDebug())
        m_pLogger->Debug(L"VerifyDigest()");
    if (!_timestamp)
        Fail(101, L"_timestamp == NULL", L"VerifyDigest: Invalid operation - timestamp is not set");
    const std::unique_ptr<SignedCades> token(verifier.CreateSignatureObject());
    QELExceptionStore first;
    Recorded(first, [&] { CheckImprintAndTime(hash, verifier, time, chain); });

    const SignedCades::SignerInfo* tsaSigner = nullptr;
    // Nothing below can work without exactly one signer with a certificate, so these failures are
    // thrown and not parked. An imprint or time failure found earlier still takes precedence.
    try {
        // Attribute certificates are left out: the CMS layer cannot read them.
        const Bytes der = _timestamp->Encode(true);
        token->Decode(der.GetData(), static_cast<long>(der.GetSize()));
        const unsigned long signers = token->GetSignerInfoCount();
        if (signers == 0)
            Fail(139, L"TsaSigners is empty", L"VerifyDigest: TsaSigners is empty");
        if (signers > 1)
            Fail(114, L"Tsa Signers count > 1", L"VerifyDigest: Multiple TSA signers found.");
        tsaSigner = token->GetSignerInfo(0);
        if (!tsaSigner)
            Fail(102, L"SignerInfo 0 is not a SignedCades",
                 L"VerifyDigest: SignerInfo 0 is not a SignedCades. Bad usage ?");
        CheckTsaSigner(*tsaSigner);
    } catch (...) {
        first.ReThrow();
        throw;
    }

    // Parked, so a certificate without the purpose still goes through the signature and chain
    // check.
    Recorded(first, [&] { CheckTimeStampingUsage(tsaSigner->GetCertificate()); });

    // Gives the caller a clone to delete, because the record and its chain die with `token`. It
    // runs after a failed verification as well, so a rejected chain can be inspected.
    auto handOutChain = [&] {
        // The signer list survives the verification; the view may not be
        // the same object when the container re-parsed, so ask again.
        const SignedCades::SignerInfo* verified = token->GetSignerInfo(0);
        const VerificationData* record = verified ? verified->GetVerificationData() : nullptr;
        if (chain && record && record->chain)
            *chain = record->chain->Clone();
    };
    try {
        token->Verify(verifier, SignedCades::cadesTypeNone);
    } catch (...) {
        handOutChain();
        first.ReThrow();
        throw;
    }
    handOutChain();
    // Drops entries that a passing verification may have left in OpenSSL's per-thread error queue,
    // where later calls could take them for their own.
    ERR_clear_error();
    // A good TSA signature does not cancel a parked failure: with a wrong imprint, 136 is raised
    // here although the verification passed and the chain was handed out.
    first.ReThrow();
}

// Same order of checks and same precedence of failures as the overload above, but the token time
// is not handed out, validation data goes through `store`, and a decoded token can be shared
// through m_pDecoded.
void VerifierTimeStamp::VerifyDigest(const Bytes& hash, const VerifierCades& verifier, const ValidationDataStore* store,
                                     X509Chain** chain) {
    if (m_pLogger->IsDebug())
        m_pLogger->Debug(L"VerifyDigest()");
    if (!_timestamp)
        Fail(101, L"_timestamp == NULL", L"VerifyDigest: Invalid operation - timestamp is not set");
    QELExceptionStore first;
    Recorded(first, [&] { CheckImprintAndTime(hash, verifier, nullptr, chain); });

    // Holds the token only when there is no m_pDecoded. `decoded` points either here or to a token
    // kept by that collection, so it must not be deleted.
    std::unique_ptr<SignedCades2> ownToken;
    SignedCades2* decoded = nullptr;
    X509Certificate tsaCertificate;
    try {
        // Attribute certificates are left out: the CMS layer cannot read them.
        const Bytes der = _timestamp->Encode(true);
        if (m_pDecoded) {
            decoded = &m_pDecoded->Get(der);
        } else {
            ownToken.reset(new SignedCades2);
            ownToken->Decode(der.GetData(), static_cast<long>(der.GetSize()));
            decoded = ownToken.get();
        }
        SignedCades2& token = *decoded;
        const unsigned long signers = token.GetSignerInfoCount();
        if (signers == 0)
            Fail(139, L"pTsaSigners->IsEmpty()", L"VerifyDigest: pTsaSigners is empty");
        if (signers > 1)
            Fail(114, L"pTsaSigners->GetSize() > 1", L"VerifyDigest: Multiple TSA signers found.");
        CheckTsaSigner(*token.GetSignerInfo(0));
        // Taken as a separate object, so the purpose check does not depend on the signer view
        // inside the token.
        tsaCertificate = X509Certificate(token.GetSignerInfo(0)->GetCertificate(), false);
    } catch (...) {
        first.ReThrow();
        throw;
    }
    Recorded(first, [&] { CheckTimeStampingUsage(tsaCertificate); });

    SignedCades2& token = *decoded;
    auto handOutChain = [&] {
        const SignedCades2::SignerInfo* verified = token.GetSignerInfo(0);
        const VerificationData* record = verified ? verified->GetVerificationData() : nullptr;
        if (chain && record && record->chain)
            *chain = record->chain->Clone();
    };
    try {
        // The verification enters what the chain used into the store.
        token.Verify(verifier, const_cast<ValidationDataStore*>(store), SignedCades2::cadesTypeNone);
    } catch (...) {
        handOutChain();
        first.ReThrow();
        throw;
    }
    handOutChain();
    ERR_clear_error();
    first.ReThrow();
}

// An empty usage list fails too, since the search then ends at once.
void VerifierTimeStamp::CheckTimeStampingUsage(const X509Certificate& certificate) const {
    const auto& usages = certificate.GetExtendedKeyUsage();
    if (std::find(usages.begin(), usages.end(), kTimeStampingPurpose) == usages.end())
        Fail(145, L"", L"VerifyDigest: tsa_cert error");
}

// Takes over the structure an attribute has already decoded, so that Get need not parse the same
// bytes again. The key is Encode(true), the same encoding VerifyDigest looks up.
void DecodedTimeStampTokens::Offer(const TimeStampAttribute& attribute) {
    if (!attribute.m_pDecodedToken || attribute.IsMalformed())
        return;
    const Bytes der = attribute.m_TimeStamp.Encode(true);
    // The first entry for given bytes stays. The test comes before Take, so a duplicate attribute
    // keeps its decoded structure.
    for (const Entry& entry : m_tokens)
        if (entry.der == der)
            return;
    // The attribute's SignedData serves only the bytes it was decoded from
    // (a token with attribute certificates is checked without them).
    if (der != attribute.m_pDecodedToken->der)
        return;
    // Take moves the structure out of the attribute. If it yields null, no entry is made and Get
    // decodes from the bytes.
    qelssl::Owner<CMS_ContentInfo> decoded = attribute.m_pDecodedToken->Take();
    if (decoded)
        m_tokens.push_back(Entry{der, nullptr, std::move(decoded)});
}

// Returns the one token kept for these bytes, building it on first use. An entry from Offer starts
// with `decoded` set and `token` null; the first Get turns one into the other.
SignedCades2& DecodedTimeStampTokens::Get(const Bytes& der) {
    for (size_t i = 0; i < m_tokens.size(); ++i) {
        Entry& entry = m_tokens[i];
        if (entry.der != der)
            continue;
        if (!entry.token) {
            std::unique_ptr<SignedCades2> token(new SignedCades2);
            try {
                token->DecodeDecoded(entry.decoded.release(), der);
            } catch (...) {
                // release() has already emptied `entry.decoded`, so the entry now has neither
                // structure nor token. Left in place, it would make the next Get pass null on;
                // once erased, the next call decodes the bytes anew.
                m_tokens.erase(m_tokens.begin() + static_cast<std::ptrdiff_t>(i));
                throw;
            }
            entry.token = std::move(token);
        }
        return *entry.token;
    }
    std::unique_ptr<SignedCades2> token(new SignedCades2);
    token->Decode(der.GetData(), static_cast<long>(der.GetSize()));
    // Stored only after a successful decode. The token lives on the heap, so references returned
    // earlier stay valid when the vector grows.
    m_tokens.push_back(Entry{der, std::move(token), nullptr});
    return *m_tokens.back().token;
}

}  // namespace QELCrypt2Lib

namespace QELCrypt2Privat {

// The verifier lives only for this call, so borrowing `token` is enough. A chain handed out
// belongs to the caller, even when the call throws.
void VerifyTimeStampToken(const QELTsp2Lib::TspTimeStamp& token, const qelstd::QELArray<unsigned char>& data,
                          const QELCrypt2Lib::VerifierCades& verifier, long* tokenTime,
                          QELCrypt2Lib::X509Chain** chain) {
    QELCrypt2Lib::VerifierTimeStamp check(&token);
    check.Verify(data, verifier, tokenTime, chain);
}

}  // namespace QELCrypt2Privat
