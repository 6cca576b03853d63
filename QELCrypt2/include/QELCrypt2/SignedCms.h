#pragma once
// One CMS SignedData message (RFC 5652) of the crypto library: the OpenSSL
// CMS_ContentInfo, the signed content and what was read out of the message
// (content type, certificates, CRLs, attribute certificates, OCSP responses as
// other revocation information (RFC 5940), one SignerInfo view per signer).
// Built by signing (Sign, SignDigest, CoSign, CoSignDigest) or by Decode.
//
//   SignedCms cms;                        // sign: content in, DER out
//   cms.m_aContent = data;
//   cms.Sign(SignerCms(certWithKey), SignedCms::cptCmsTypeCms, false);
//   qelstd::QELArray<unsigned char> der = cms.Encode();
//
//   SignedCms read;                       // read: DER in, views out
//   read.Decode(der);
//   for (unsigned long i = 0; i < read.GetSignerInfoCount(); ++i)
//       read.GetSignerInfo(i)->GetCertificate();
//
// Failures are CryptException (codes in the function comments) written at
// error level through the "SignedCms" logger first; OpenSSL failures append
// OpenSSL's error queue. A signer view lives until the container parses or
// releases its message again. One thread at a time per container.
#include <openssl/types.h>

#include <ctime>
#include <utility>
#include <vector>

#include "QELCrypt2/CryptHash.h"
#include "QELCrypt2/QELCrypt2Export.h"
#include "QELCrypt2/SignerCms.h"
#include "QELCrypt2/TimeStampAttribute.h"
#include "QELCrypt2/VerificationData.h"
#include "QELCrypt2/VerifierCms.h"
#include "QELCrypt2/X509Certificate.h"
#include "QELCrypt2/X509Crl.h"
#include "QELOcsp2/OcspResponse.h"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

struct stack_st_X509;
struct stack_st_X509_CRL;
struct stack_st_CMS_SignerInfo;

namespace QELTsp2Lib {
class TspClient;
}

namespace QELCrypt2Privat {
class DerWalker;
}

namespace QELCrypt2Lib {

class CryptLogger;
class X509Attribute;
class X509ChainPolicy;

// Checks the signature of `signer` over its signed attributes under the SET
// tag, with the public key of the certificate attached to it: in the order
// they are stored, and when that fails in DER order (RFC 5652, 5.4: the
// signer signs the DER encoding, which a message may store unsorted).
// RSASSA-PSS parameters are taken from the signature algorithm (RFC 4055).
// Unlike CMS_SignerInfo_verify it applies no rule on which attributes must
// be present. 1 when the signature is valid; 0 or below otherwise, with the
// reason of the stored order's check queued in OpenSSL's error queue.
QELCRYPT2_EXPORT int CmsSignerInfoVerify(CMS_SignerInfo* signer);

class QELCRYPT2_EXPORT SignedCms {
public:
    enum cptCmsType {
        cptCmsTypeCms = 1,           // plain signature
        cptCmsTypeCmsTimeStamp = 2,  // signature with a signature time stamp
    };

    // The view of one SignerInfo of the container's message. It does not
    // own the CMS_SignerInfo; copies view the same signer.
    class QELCRYPT2_EXPORT SignerInfo {
    public:
        // Reads the signer (ParseSignerInfo); `certificate` may be null.
        SignerInfo(const SignedCms* parent, const CMS_SignerInfo* signer, const X509* certificate);
        // Copies view the same signer; the result records are deep copies.
        SignerInfo(const SignerInfo& other);
        SignerInfo& operator=(const SignerInfo& other);
        virtual ~SignerInfo();

        // Fills the members from the signer: 102 null signer; 114 no
        // digest or signature algorithm or no signature value; 113 an
        // algorithm OpenSSL does not know; 142 / 124 two content-type /
        // signing-time attributes; 109 unreadable attribute.
        virtual void ParseSignerInfo(const CMS_SignerInfo* signer, const X509* certificate);

        // Same container and same CMS signer.
        bool Equals(const SignerInfo& other) const;
        bool operator==(const SignerInfo& other) const { return Equals(other); }
        bool operator!=(const SignerInfo& other) const { return !Equals(other); }

        const X509Certificate& GetCertificate() const { return m_certificate; }
        int GetVersion() const { return m_nVersion; }
        unsigned int GetVerifyStatus() const { return m_nVerifyStatus; }
        cptCmsType GetCmsType() const { return m_eCmsType; }
        // Dotted OID of the content-type attribute; empty when absent.
        const qelstd::QELBasicString<char>& GetContentType() const { return m_strContentType; }
        // The signing-time attribute (UTC seconds); 0 when absent, -1 when
        // unreadable or before 1970.
        time_t GetSigningTime() const { return m_tSigningTime; }
        const qelstd::QELArray<unsigned char>& GetSignatureValue() const { return m_aSignatureValue; }
        int GetHashAlgorithm() const { return m_nHashAlgorithm; }
        int GetSignatureAlgorithm() const { return m_nSignatureAlgorithm; }
        const CMS_SignerInfo* GetSigner() const { return m_pSigner; }
        const SignedCms* GetParent() const { return m_pParent; }
        // The signature time stamps in attribute order (a verification of
        // type 2 leaves them in ascending time order).
        const qelstd::QELVector<TimeStampAttribute>& GetSignatureTimeStamps() const { return m_vSignatureTimeStamps; }
        // The records of the last verification; null before the first one
        // (the time-stamp record: when no time-stamp check ran).
        const VerificationData* GetVerificationData() const { return m_pVerificationData; }
        const TimeStampVerificationData* GetTimeStampVerificationData() const { return m_pTimeStampVerificationData; }

        // A new list with one TimeStampAttribute per unsigned
        // id-aa-timeStampToken attribute of `signer`, in attribute order,
        // each linked to its attribute. A malformed one (a token inside an
        // OCTET STRING, anything that is no token) is kept as stored with
        // its Decode failure (X509Attribute::KeepAsStored): the signer stays
        // of type 2, and checking its time stamps raises that failure.
        qelstd::QELVector<TimeStampAttribute> ParseSignatureTimeStamps(const CMS_SignerInfo* signer) const;

        // ---- verification ---------------------------------------------------------------
        // Status bits of GetVerifyStatus.
        enum : unsigned int {
            cptVerifiedSignature = 0x01,
            cptVerifiedCertificate = 0x02,
            cptVerifiedContentType = 0x04,
            cptVerifiedSignatureTimeStamps = 0x08,
        };
        // Checks, in order, the signature over the signed attributes and the
        // content (or the signature over the content), the content-type
        // attribute, the signature time stamps (type 2; type 0: the signer's
        // own type) and the signer certificate (verifier option 1 or 2); every
        // check runs and the earliest failure is thrown at the end. 138 no
        // signer, 139 no signer certificate (both at once), 121 detached
        // without content, then the codes of the checks.
        void Verify(const VerifierCms& verifier, cptCmsType type);
        // The same over a content digest made elsewhere with the signer's
        // digest algorithm (121 when empty).
        void VerifyDigest(const VerifierCms& verifier, const qelstd::QELArray<unsigned char>& digest, cptCmsType type);
        // Only the signer-certificate step; the status bits stay.
        void VerifySignerCertificate(const VerifierCms& verifier);
        // The signer certificate of the view when it holds one, else the
        // last of `certificates` that matches the signer identifier; null
        // when none does. 138 null signer; an empty entry: 102.
        X509* FindSignerCertificate(const CMS_SignerInfo* signer,
                                    const qelstd::QELVector<X509Certificate>* certificates) const;
        // Sorts `timeStamps` by time and tries them from the newest to the
        // oldest until one verifies over the signature value; `time` (in:
        // the verify time) becomes that token's time. No token verified:
        // the last failure (that of the oldest tried) as TimeStampException,
        // TspException or TimeStampOcspException; every entry skipped:
        // TimeStampException 109.
        void VerifySignatureTimeStamps(qelstd::QELVector<TimeStampAttribute>& timeStamps, const VerifierCms& verifier,
                                       long& time);

        // The signed attributes, then VerifyContent: a content type, message
        // digest or signing time that is not one attribute with one value
        // (RFC 5652, 11) 142, 114 or 124; the signature over them 140.
        void VerifySignature(const CMS_SignerInfo* signer);
        void VerifySignature(const CMS_SignerInfo* signer, const unsigned char* digest, unsigned int length);
        // The content digest, or without signed attributes the signature over
        // it: 121 no content, 122 / 136 / 140 by OpenSSL's reason.
        void VerifyContent(const CMS_SignerInfo* signer);
        // The given digest against the messageDigest attribute (114 none,
        // 136 different), or without signed attributes the signature over it
        // (122).
        void VerifyContent(const CMS_SignerInfo* signer, const unsigned char* digest, unsigned int length);
        // 141 empty, 143 not the container's eContentType.
        void VerifyContentType(const qelstd::QELBasicString<char>& contentType);

        // The signer certificate at `time` (0: now): option 2 the chain under
        // `chainPolicy`, option 1 the issuer's signature (issuer from the
        // message's and the verifier's certificates). The chain goes into the
        // verification record, also on failure.
        virtual void VerifyCertificate(const X509* certificate, VerifierCms::cptVerifyOption option, const long& time,
                                       X509ChainPolicy* chainPolicy);
        // One time-stamp attribute over arbitrary data (the token time to
        // `tokenTime` when not null); a new time-stamp record.
        virtual void VerifyTimeStamp(const TimeStampAttribute& attribute, const qelstd::QELArray<unsigned char>& data,
                                     const VerifierCms& verifier, long* tokenTime);
        // The token held by `record` over the signature value at the record's
        // verify time; the TSA chain goes into the record.
        virtual void VerifySignatureTimeStamp(TimeStampVerificationData* record,
                                              const qelstd::QELArray<unsigned char>& signatureValue,
                                              const VerifierCms& verifier);

        // OpenSSL's long names ("sha256", "sha256WithRSAEncryption") and
        // dotted OIDs of the digest and signature algorithms; empty when
        // unknown.
        qelstd::QELBasicString<char> GetHashAlgorithmName() const;
        qelstd::QELBasicString<char> GetSignatureAlgorithmName() const;
        qelstd::QELBasicString<char> GetHashAlgorithmOID() const;
        qelstd::QELBasicString<char> GetSignatureAlgorithmOID() const;
        // SHA-1 of the signature value: 20 bytes / 40 lower-case hex digits.
        qelstd::QELArray<unsigned char> GetSignatureValueSHA1Hash() const;
        qelstd::QELBasicString<char> GetSignatureValueSHA1HashHex() const;

        // Attribute questions (101 without a signer; a dotted text that is
        // not numeric: 101).
        bool HasSignedAttributes() const;
        int GetSignedAttrCount(int nid) const;
        int GetUnsignedAttrCount(int nid) const;
        int GetSignedAttrCount(const char* oid) const;
        int GetUnsignedAttrCount(const char* oid) const;
        bool HasSignedAttribute(const char* oid) const;
        bool HasUnsignedAttribute(const char* oid) const;
        // The one content-type (141 none, 142 several) / signing-time (123
        // none, 124 several) signed attribute, owned by the message.
        X509_ATTRIBUTE* GetContentTypeAttr() const;
        X509_ATTRIBUTE* GetSigningTimeAttr() const;
        // Dotted OID of the first value (empty when it is no OID); 102 null.
        qelstd::QELBasicString<char> ParseContentType(const X509_ATTRIBUTE* attribute) const;
        // time_t of the first value (0 when it is no time, -1 unreadable);
        // 102 null.
        time_t ParseSigningTime(const X509_ATTRIBUTE* attribute) const;

        // Appends a copy of the attribute to the signer's unsigned
        // attributes (137 when OpenSSL refuses it; 101 without a signer).
        // The view's members are not read again.
        void AddUnsignedAttribute(const X509Attribute& attribute);
        // Digest of the signature value of `signer` (122 without one; 102
        // null signer).
        qelstd::QELArray<unsigned char> ComputeSignatureHash(const CMS_SignerInfo* signer,
                                                             CryptHash::cptHashAlgorithm algorithm) const;

        // Raises the signer to `type` (2: adds a signature time stamp from
        // the client unless one is there) and writes this view back into
        // the container. Type 0 or below: nothing.
        void Upgrade(cptCmsType type, const QELTsp2Lib::TspClient* client);
        // Requests a time stamp over the signature value (RFC 3161,
        // appendix A) and appends it as an unsigned attribute
        // (1.2.840.113549.1.9.16.2.14). A client whose hash algorithm is not
        // set gets the signer's digest (102 when it has none of SHA-1 to
        // SHA-512); the time-stamp library's exceptions pass through.
        void AddTimeStamp(QELTsp2Lib::TspClient* client);

    protected:
        // The signer certificate OpenSSL holds, else the one FindSignerCertificate
        // finds among the verifier's certificates (set into the signer info);
        // 139 "<operation>: Signer's certificate not found." otherwise.
        void LocateSignerCertificate(const VerifierCms& verifier, const char* operation);

        const SignedCms* m_pParent;
        CMS_SignerInfo* m_pSigner;
        int m_nVersion;
        unsigned int m_nVerifyStatus;
        cptCmsType m_eCmsType;
        qelstd::QELBasicString<char> m_strContentType;
        time_t m_tSigningTime;
        int m_nHashAlgorithm;
        int m_nSignatureAlgorithm;
        qelstd::QELArray<unsigned char> m_aSignatureValue;
        X509Certificate m_certificate;
        VerificationData* m_pVerificationData;
        qelstd::QELVector<TimeStampAttribute> m_vSignatureTimeStamps;
        TimeStampVerificationData* m_pTimeStampVerificationData;
        CryptLogger* m_pLogger;
        // The verifier of the certificate check that is running (borrowed).
        const VerifierCms* m_pActiveVerifier;

    private:
        // The common run of Verify and VerifyDigest (digest null: content).
        void VerifyRun(const VerifierCms& verifier, cptCmsType type, const qelstd::QELArray<unsigned char>* digest,
                       const char* operation);
        // The issuer among the message's certificates, then the running
        // verifier's signer certificates; null when none issued it.
        X509* FindIssuer(const X509* certificate) const;
        void ReleaseRecords();
        void VerifySignedAttributes(CMS_SignerInfo* signer);
        // Debug line of the check; 101 for a null signer, and in the digest
        // form for a null digest.
        void CheckInputs(const char* operation, const CMS_SignerInfo* signer, const unsigned char* digest,
                         bool digestForm = true) const;
        [[noreturn]] void FailContent(int code, const wchar_t* logLine) const;
        [[noreturn]] void FailContentOpenSSL(int code, const char* logLine) const;
        int CountAttributes(bool isSigned, int nid, const char* operation) const;
        int CountAttributes(bool isSigned, const char* oid, const char* operation) const;
        X509_ATTRIBUTE* SingleSignedAttribute(int nid, const char* operation, const wchar_t* what, int notFound,
                                              int several) const;
        void RequireSigner(const char* operation) const;
    };

    SignedCms();
    // Stores the content; decodes nothing.
    explicit SignedCms(const qelstd::QELArray<unsigned char>& content);
    SignedCms(const SignedCms&) = delete;
    SignedCms& operator=(const SignedCms&) = delete;
    virtual ~SignedCms();

    // Loads a DER ContentInfo: 102 null / size below 1 / empty; 114 not
    // decodable, not SignedData, or an eContentType other than id-data and
    // id-ct-TSTInfo; the content of a detached message stays as set.
    virtual void Decode(const unsigned char* message, long size);
    virtual void Decode(const qelstd::QELArray<unsigned char>& message);
    // DER of the message; empty when none is held. A decoded signer's signed
    // attributes are written as they were stored while the signer holds the
    // same attributes (a peer that did not sort them signed them in its own
    // order, RFC 5652, 5.4). 108 when OpenSSL cannot encode it.
    virtual qelstd::QELArray<unsigned char> Encode() const;

    virtual unsigned long GetSignerInfoCount() const;
    // Null for an index at or past the count.
    virtual SignerInfo* GetSignerInfo(unsigned long index);
    virtual const SignerInfo* GetSignerInfo(unsigned long index) const;

    // Releases the message, the signer list and the parsed members; the
    // content only with `clearContent`.
    virtual void FreeCms(bool clearContent);
    // Reads the held message into the members and the signer list.
    virtual void ParseCms(CMS_ContentInfo* cms);

    // ---- signing ---------------------------------------------------------------------
    // A new message over m_aContent with one signer: 121 no content, 104,
    // 105/106 no certificate / key, 113 digest, 118 certificate not valid
    // now, 108 CMS_sign, 120 signer, 125 signing failed (a card key's own
    // exception instead when it parked one).
    void Sign(const SignerCms& signer, cptCmsType type, bool detached);
    // A new detached message over a digest computed elsewhere: 102 empty
    // digest, 113 no digest algorithm, 136 wrong digest length.
    void SignDigest(const SignerCms& signer, cptCmsType type, const qelstd::QELArray<unsigned char>& digest);
    // One more signer over m_aContent in the held message (115 none held;
    // 125 when an attached message's content differs from m_aContent; 138).
    void CoSign(const SignerCms& signer, cptCmsType type);
    void CoSignDigest(const SignerCms& signer, cptCmsType type, const qelstd::QELArray<unsigned char>& digest);
    // An upper bound of the DER size that Sign with the same arguments
    // gives; 0 when it cannot be estimated.
    unsigned int EstimateSize(const SignerCms& signer, cptCmsType type, bool detached) const;

    // Checks the signer and adds it (unsigned with CMS_PARTIAL).
    virtual CMS_SignerInfo* AddSignerCms(CMS_ContentInfo* cms, const SignerCms& signer, unsigned int flags);
    // The certificates to embed, in a stack owned by the caller that holds a
    // reference to each (shared with the signer's certificate objects, not
    // duplicated): the signer certificate unless `skipSigner` (option 1),
    // the chain (options 2 and 3), then the extra certificates.
    stack_st_X509* EnumSignerCertificates(const SignerCms& signer, bool skipSigner) const;
    // Adds the signer's certificates that the message does not hold yet.
    void AddSignerCertificates(CMS_ContentInfo* cms, const SignerCms& signer);

    // The finalising steps (1 success, 0 failure with a CMS error queued).
    static int FinalizeSigner(CMS_ContentInfo* cms, CMS_SignerInfo* si, BIO* content, long signingTime,
                              unsigned int flags);
    static int FinalizeDigestSigner(CMS_ContentInfo* cms, CMS_SignerInfo* si, const unsigned char* digest,
                                    unsigned int length, long signingTime, unsigned int flags);
    static int SignSigner(CMS_SignerInfo* si, long signingTime, unsigned int flags);
    static int AddSigningTime(CMS_SignerInfo* si, ASN1_TIME* time);

    // ---- the held message --------------------------------------------------------------
    // Switches between detached and attached content (attaching stores
    // m_aContent): 115 no message, 121 attaching without content, 101.
    // The content is checked before the switch, so a failure changes nothing.
    void SetDetached(bool detached);

    // Adds what the message does not hold yet and re-reads the member.
    // Without a held message: 115.
    bool AddCertificates(const qelstd::QELVector<X509Certificate>& certificates);
    bool FindCertificate(const X509Certificate& certificate) const;
    bool AddCrls(const qelstd::QELVector<X509Crl>& crls);
    bool FindCrl(const X509Crl& crl) const;
    // Responses must be successful (152); they are kept by the container
    // and written into the message's revocation information by Encode.
    bool AddOcspResponses(const qelstd::QELVector<QELOcsp2Lib::OcspResponse>& responses);
    bool FindOcspResponse(const QELOcsp2Lib::OcspResponse& response) const;

    // Copies an updated view over its entry in the signer list (101 no
    // list, 102 not found).
    virtual void UpdateSignerCms(const SignerInfo& signer);
    // SignerInfo::Upgrade on every signer in list order (115, 138).
    void Upgrade(cptCmsType type, const QELTsp2Lib::TspClient* client);

    // ---- verification -------------------------------------------------------------------
    // The signer operation of the same name on every signer in list order;
    // the first failure ends the loop. 115 no message, 138 no signer.
    void Verify(const VerifierCms& verifier, cptCmsType type);
    void VerifyDigest(const VerifierCms& verifier, const qelstd::QELArray<unsigned char>& digest, cptCmsType type);
    void VerifySignerCertificate(const VerifierCms& verifier);

    // ---- parsing helpers ---------------------------------------------------------------
    static qelstd::QELBasicString<char> ParseContentType(const ASN1_OBJECT* object);
    qelstd::QELVector<X509Certificate> ParseCertificates(stack_st_X509* certificates) const;
    qelstd::QELVector<X509Crl> ParseCrls(stack_st_X509_CRL* crls) const;
    // Each entry a whole RevocationInfoChoice TLV of the message.
    qelstd::QELVector<QELOcsp2Lib::OcspResponse> ParseOcspResponses(
        const std::vector<qelstd::QELArray<unsigned char>>& choices) const;
    // The whole TLVs of the choices that ParseOcspResponses reads, in its order.
    qelstd::QELVector<qelstd::QELArray<unsigned char>> ParseOcspEntries(
        const std::vector<qelstd::QELArray<unsigned char>>& choices) const;
    // Each entry a whole CertificateChoices TLV of the message.
    qelstd::QELVector<qelstd::QELArray<unsigned char>> ParseAttributeCerts(
        const std::vector<qelstd::QELArray<unsigned char>>& choices) const;
    static qelstd::QELVector<SignerInfo>* CreateSignerInfos(const SignedCms* owner,
                                                            const stack_st_CMS_SignerInfo* signers,
                                                            const stack_st_X509* certificates);
    // 0 when the certificate matches the signer identifier.
    static int CompareSignerCertificate(CMS_SignerInfo* signer, X509* certificate);

    CMS_ContentInfo* GetCms() const { return m_pCms; }
    int GetVersion() const { return m_nVersion; }
    bool IsDetached() const { return m_bDetached; }
    const qelstd::QELBasicString<char>& GetContentType() const { return m_strContentType; }
    const qelstd::QELVector<X509Certificate>& GetCertificates() const { return m_vCertificates; }
    const qelstd::QELVector<X509Crl>& GetCrls() const { return m_vCrls; }
    const qelstd::QELVector<qelstd::QELArray<unsigned char>>& GetAttributeCertificates() const {
        return m_vAttributeCertificates;
    }
    const qelstd::QELVector<QELOcsp2Lib::OcspResponse>& GetOcspResponses() const { return m_vOcspResponses; }
    // The crls entry of each of GetOcspResponses() as stored (its whole
    // [1] IMPLICIT TLV), same order: what an ATS hash index lists.
    const qelstd::QELVector<qelstd::QELArray<unsigned char>>& GetOcspEntries() const { return m_vOcspEntries; }
    // The version of the SignerInfo `signer` of the held message as stored;
    // -1 when it is not one of its signers.
    int GetStoredSignerVersion(const CMS_SignerInfo* signer) const;

protected:
    CMS_ContentInfo* m_pCms;
    int m_nVersion;
    bool m_bDetached;

public:
    // The signed content (set before signing or before verifying a detached
    // message; replaced by the encapsulated content of an attached one).
    qelstd::QELArray<unsigned char> m_aContent;

protected:
    qelstd::QELBasicString<char> m_strContentType;
    qelstd::QELVector<X509Certificate> m_vCertificates;
    qelstd::QELVector<X509Crl> m_vCrls;
    qelstd::QELVector<qelstd::QELArray<unsigned char>> m_vAttributeCertificates;
    qelstd::QELVector<QELOcsp2Lib::OcspResponse> m_vOcspResponses;
    qelstd::QELVector<qelstd::QELArray<unsigned char>> m_vOcspEntries;
    CryptLogger* m_pLogger;
    qelstd::QELVector<SignerInfo>* m_pvSigners;

private:
    // The stored versions of the signers, in message order (for the views).
    std::vector<int> m_signerVersions;
    // Other-format revocation choices (RFC 5940 OCSP responses) added to the
    // held message; OpenSSL 3.0 cannot set that alternative, so Encode
    // writes them into the SignedData's crls field.
    std::vector<qelstd::QELArray<unsigned char>> m_addedRevocationChoices;
    // Set while Decode parses: the bytes just decoded.
    const qelstd::QELArray<unsigned char>* m_pDecodedBytes;
    // The signedAttrs field of each signer as Decode read it (definite
    // lengths), for Encode.
    std::vector<std::pair<const CMS_SignerInfo*, qelstd::QELArray<unsigned char>>> m_storedSignedAttrs;

    // The encoding without the encapsulated content (for the walker).
    qelstd::QELArray<unsigned char> StructureBytes() const;
    void ParseStoredFields(const QELCrypt2Privat::DerWalker& walker);
    void ParseContent(CMS_ContentInfo* cms);
    // ParseCms of the held message, just decoded from `message`.
    void ParseDecoded(const qelstd::QELArray<unsigned char>& message);
    void ReleaseSigners();

protected:
    friend class DecodedTimeStampTokens;

    // Decode(message) with `decoded`, its d2i_CMS_ContentInfo made by the
    // caller and taken over (also on failure): the message is not decoded
    // again.
    void DecodeDecoded(CMS_ContentInfo* decoded, const qelstd::QELArray<unsigned char>& message);

    // OpenSSL's DER of the held message (every SET OF sorted) with the added
    // OCSP responses; 108 when it cannot be written.
    qelstd::QELArray<unsigned char> EncodeBytes() const;
    // The signedAttrs field of each decoded signer as Decode read it.
    const std::vector<std::pair<const CMS_SignerInfo*, qelstd::QELArray<unsigned char>>>& GetStoredSignedAttrs() const {
        return m_storedSignedAttrs;
    }

    // Signing steps shared by the family (SignedCmsSign.cpp) and the
    // CAdES container.
    const EVP_MD* SignerDigestOf(const SignerCms& signer, const char* logLine) const;
    const EVP_MD* CheckDigest(const SignerCms& signer, const qelstd::QELArray<unsigned char>& digest,
                              const char* operation) const;
    void LogSigner(const wchar_t* operation, const SignerCms& signer, const wchar_t* detached) const;
    BIO* ContentBio(const char* logLine) const;
    void NewMessage(const SignerCms& signer, BIO* content, unsigned int flags);
    void UpgradeNewSigner(cptCmsType type, const SignerCms& signer, bool last);
    [[noreturn]] void SigningFailed(const SignerCms& signer, const char* logLine) const;
    [[noreturn]] void Fail(int code, const wchar_t* message, const char* logLine) const;
    [[noreturn]] void FailOpenSSL(int code, const char* logLine) const;
};

}  // namespace QELCrypt2Lib
