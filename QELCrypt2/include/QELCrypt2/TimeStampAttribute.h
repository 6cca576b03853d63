#pragma once
// The unsigned CMS attribute that carries an RFC 3161 time-stamp token: a
// signature time stamp (1.2.840.113549.1.9.16.2.14), an archive time stamp
// v2 (1.2.840.113549.1.9.16.2.48) or v3 (0.4.0.1733.2.4). Its one value is
// the token's DER (a ContentInfo with SignedData over a TSTInfo).
//
//   TimeStampAttribute ts(signerAttribute);   // decoded, linked to its source
//   time_t when = ts.m_TimeStamp.GetTime();
//   TimeStampAttribute made = TimeStampAttribute::CreateFromTimeStamp(
//       TimeStampAttribute::timeStampTypeSignature, token);
//
// An object decoded from an OpenSSL attribute keeps a link to it (the
// source): X509Attribute::SetValue writes into that attribute, so a value
// changed through the object changes the signer structure it was read
// from. Copies share the link. Objects made from bytes or by the factories
// have none.
//
// A signer's attribute whose token does not decode is kept as stored
// (X509Attribute::KeepAsStored) with an empty token view: its time is 0, so
// it sorts first, and Verify and AddValidationData raise the decoding's
// failure (CryptException 109 for a value that is no SEQUENCE, the
// time-stamp library's TspException for a SEQUENCE that is no token).
#include <openssl/types.h>

#include <memory>

#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/QELCrypt2Export.h"
#include "QELCrypt2/X509Attribute.h"
#include "QELTsp2/TspTimeStamp.h"
#include "qelstd/QELVector.h"

namespace QELCrypt2Privat {
struct DecodedToken;
}

namespace QELCrypt2Lib {

class CryptLogger;
class DecodedTimeStampTokens;
class VerifierCades;
class X509Chain;
class X509ChainPolicy;

class QELCRYPT2_EXPORT TimeStampAttribute : public X509Attribute {
public:
    enum cptTimeStampAttributeType {
        timeStampTypeSignature = 0,  // id-aa-signatureTimeStampToken
        timeStampTypeArchiveV2 = 1,  // id-aa-ets-archiveTimestampV2
        timeStampTypeArchiveV3 = 2,  // id-aa-ets-archiveTimestampV3
    };

    TimeStampAttribute();
    // Decode(attr): `attr` becomes the source and must outlive SetValue.
    explicit TimeStampAttribute(X509_ATTRIBUTE* attr);
    // Decode(der): no source.
    explicit TimeStampAttribute(const qelstd::QELArray<unsigned char>& der);
    // The held attribute and the source link shared, the token view copied.
    TimeStampAttribute(const TimeStampAttribute& other);
    TimeStampAttribute& operator=(const TimeStampAttribute& other);
    ~TimeStampAttribute() override;

    // Releases the copy, forgets the source and empties the token view.
    void Reset() override;
    // From a DER Attribute: 102 "TimeStampAttribude - attr is empty" for no
    // bytes, 109 for no Attribute; then as Decode(attr) (its CryptException
    // as a new CryptException, the time-stamp library's TspException as it
    // is). Keeps no source.
    void Decode(const qelstd::QELArray<unsigned char>& der) override;
    bool IsSigned() const override { return false; }
    // 102 "TimeStampAttribude - pAttr is null"; an OID other than the three
    // of the class: 109 (the copy and the source stay set); not exactly one
    // SEQUENCE value: 109 / 101; a token that does not decode: TspException.
    virtual void Decode(const X509_ATTRIBUTE* attr);
    // Completes the token's own signer (the TSA's) with references and,
    // unless `refsOnly`, values and the TSA chain, as
    // SignedCades::SignerInfo::AddValidationData does at `time`, and writes
    // the new token into the source attribute; nothing when the TSA signer
    // holds both values already. The kept failure of a malformed
    // attribute, 152 empty attribute, 139 no signer, 114
    // more than one, the decoding and upgrade failures; 102 "pAttr=NULL"
    // without a source (at the end).
    virtual void AddValidationData(const X509ChainPolicy* policy, const long* time, bool refsOnly);

    // A new attribute of `type` (another value counts as 0) whose one value
    // is the token's DER: 101 "CreateFromTimeStamp - pAsn1Obj = NULL", 108
    // when OpenSSL cannot make it, the Decode failures as above.
    static TimeStampAttribute CreateFromToken(cptTimeStampAttributeType type, const unsigned char* token,
                                              unsigned int length);
    static TimeStampAttribute CreateFromToken(cptTimeStampAttributeType type,
                                              const qelstd::QELArray<unsigned char>& token);
    // The same from a decoded token (its DER as received): 102 "token is
    // empty" for an empty one.
    static TimeStampAttribute CreateFromTimeStamp(cptTimeStampAttributeType type,
                                                  const QELTsp2Lib::TspTimeStamp& token);
    // -1, 0 or 1 as a's genTime (whole seconds) is before, equal to or after
    // b's; 102 "pAttr1 is null" / "pAttr2 is null". Sort lists with
    // std::stable_sort in this order (the objects are not trivially
    // copyable, so not with qsort).
    static int CompareByTime(const TimeStampAttribute* a, const TimeStampAttribute* b);

    // Checks the token against the bytes it stamps with the options of
    // `verifier` (the kept failure of a malformed attribute; 152
    // "TimeStampAttribute - GetValue().IsEmpty()" for an empty attribute);
    // the token time goes to `time`, the TSA chain to
    // `chain` (owned by the caller), each when not null; the checks and
    // failures are those of VerifierTimeStamp::Verify.
    void Verify(const qelstd::QELArray<unsigned char>& data, const VerifierCades& verifier, long* time,
                X509Chain** chain) const;

    // The decoded token (genTime, message imprint, TSA certificate, DER).
    QELTsp2Lib::TspTimeStamp m_TimeStamp;

private:
    friend class DecodedTimeStampTokens;

    CryptLogger* m_pLogger;
    // The token's SignedData as the decoding made it, for the check of the
    // token's signature (a baseline verification takes it over once
    // instead of decoding the token again); shared by the copies. Null when
    // taken or not decoded.
    std::shared_ptr<QELCrypt2Privat::DecodedToken> m_pDecodedToken;
};

// A crypto-library exception tied to a time-stamp attribute (not owned,
// may be null). Clone and ReThrow keep the class.
class QELCRYPT2_EXPORT TimeStampException : public CryptException {
public:
    TimeStampException(const TimeStampAttribute* attribute, int code, const wchar_t* message);
    TimeStampException(const TimeStampException& other);
    TimeStampException& operator=(const TimeStampException& other);
    ~TimeStampException() override;

    void Copy(const TimeStampException& other);
    qelstd::QELException* Clone() const override;
    [[noreturn]] void ReThrow() const override;

    const TimeStampAttribute* GetAttribute() const { return m_pAttribute; }

    [[noreturn]] static void Throw(const TimeStampAttribute* attribute, int code, const wchar_t* message);

private:
    const TimeStampAttribute* m_pAttribute;
};

}  // namespace QELCrypt2Lib
