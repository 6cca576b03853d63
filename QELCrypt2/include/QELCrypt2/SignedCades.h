#pragma once
// CAdES signatures (ETSI TS 101 733: BES, EPES, T, C, X-L, A) over the CMS
// SignedData container: the signer options (SignerCades), the container
// (SignedCades) and the view of one CAdES signer (SignedCades::SignerInfo)
// with its parsed CAdES attributes and the level it reached.
//
//   SignerCades signer(certWithKey);                   // BES: signing certificate (v1 for SHA-1, else v2)
//   signer.m_bSignedAttributes = 1;
//   signer.m_wsMimeType = L"application/pdf";          // optional
//   SignedCades cades;
//   cades.m_aContent = data;
//   cades.Sign(signer, SignedCades::cadesTypeBES, false);
//   qelstd::QELArray<unsigned char> der = cades.Encode();
//
//   SignedCades read;                                  // read: level and attributes per signer
//   read.Decode(der);
//   read.GetSignerInfo(0)->GetCadesType();            // cadesTypeBES
//
// Encode writes each signer's unsigned attributes in the order in which the
// signer holds them (the stored order, new ones last), where a DER SET OF
// would sort them: the archive time stamp v2 hashes them in that order. A
// decoded signer's signed attributes are written back as they were read,
// so that a signature whose signed attributes were not in DER order stays
// valid when unsigned attributes are added.
//
// Failures are CryptException (codes in the comments) written at error
// level through the "SignedCades" and "SignedCades.SignerInfo" loggers
// first. One thread at a time per container.
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "QELCrypt2/ContentAttributes.h"
#include "QELCrypt2/CertificateRefsAttribute.h"
#include "QELCrypt2/QELCrypt2Export.h"
#include "QELCrypt2/RevocationRefsAttribute.h"
#include "QELCrypt2/SignaturePolicyAttribute.h"
#include "QELCrypt2/SignedCms.h"
#include "QELCrypt2/SignerCms.h"
#include "QELCrypt2/SigningCertificateAttribute.h"
#include "QELCrypt2/ValuesAttributes.h"

struct stack_st_X509_ATTRIBUTE;

namespace QELCrypt2Privat {
struct AttributeKind;
}

namespace QELCrypt2Lib {

class CalculatorTimeStamp;
class SignaturePolicy;
class X509ChainPolicy;
class X509MemoryStore;

// The options of one CAdES signer: those of SignerCms, the signature policy
// (EPES) and the MIME type of the content.
class QELCRYPT2_EXPORT SignerCades : public SignerCms {
public:
    SignerCades();
    explicit SignerCades(const X509Certificate& certificate);
    SignerCades(const SignerCades& other) = default;
    SignerCades& operator=(const SignerCades& other) = default;
    ~SignerCades() override;

    void Reset() override;

    // The policy whose identifier becomes the signature-policy attribute
    // (required at EPES, added at every level but BES when set); borrowed.
    const SignaturePolicy* m_pSignaturePolicy;
    // The text of the MIME-type attribute (0.4.0.1733.2.1); empty: none.
    std::wstring m_wsMimeType;
};

class QELCRYPT2_EXPORT SignedCades : public SignedCms {
public:
    enum cptCadesType {
        cadesTypeNone = 0,  // on a signer: no signing-certificate attribute; to verify: the detected level
        cadesTypeBES = 1,
        cadesTypeEPES = 2,
        cadesTypeT = 3,
        cadesTypeC = 4,
        cadesTypeXL = 5,
        cadesTypeA = 6,
    };

    // Baseline levels a signer satisfies, recorded in order (a value may
    // occur more than once).
    enum cptCadesLevel {
        cadesLevelB = 0,
        cadesLevelT = 1,
        cadesLevelLT = 2,
        cadesLevelLTA = 3,
        cadesLevelBB = 4,
        cadesLevelBT = 5,
        cadesLevelBLT = 6,
        cadesLevelBLTA = 7,
    };

    // One CAdES signer of the container's message. It views the
    // CMS_SignerInfo (owned by the message) and holds its own copies of the
    // parsed attributes.
    class QELCRYPT2_EXPORT SignerInfo : public SignedCms::SignerInfo {
    public:
        // Reads the signer (ParseSignerInfo). An attribute whose value does
        // not decode is kept as stored with its failure
        // (X509Attribute::KeepAsStored), which the check or getter that
        // needs it raises: the signature time stamps, content hints,
        // signature policy and archive time stamps v2.
        SignerInfo(const SignedCades* parent, const CMS_SignerInfo* signer, const X509* certificate);
        // The same view made from `parsed`, the container's CMS view of the
        // signer (of `parent`'s message): its part is copied, sharing what
        // it decoded, and only the CAdES part is read.
        SignerInfo(const SignedCades* parent, const SignedCms::SignerInfo& parsed);
        SignerInfo(const SignerInfo& other);
        SignerInfo& operator=(const SignerInfo& other);
        ~SignerInfo() override;

        // 102 null signer, 114 no signed attributes, the base's failures,
        // 134/135 (signing certificate), 155 (policy), 166 (MIME type),
        // 179/182/184/186 (references and values given twice).
        void ParseSignerInfo(const CMS_SignerInfo* signer, const X509* certificate) override;

        // The one attribute inside the message (not to be freed); v1 is
        // preferred over v2 for the signing certificate. 101 without a
        // signer; absent: 134, 154, 165, 178, 181, 183, 185; more than one:
        // 135, 155, 166, 179, 182, 184, 186.
        X509_ATTRIBUTE* GetSigningCertAttr() const;
        X509_ATTRIBUTE* GetSignaturePolicyAttr() const;
        X509_ATTRIBUTE* GetMimeTypeAttr() const;
        X509_ATTRIBUTE* GetCertificateRefsAttr() const;
        X509_ATTRIBUTE* GetRevocationRefsAttr() const;
        X509_ATTRIBUTE* GetCertificateValuesAttr() const;
        X509_ATTRIBUTE* GetRevocationValuesAttr() const;

        // The attribute class read from the attribute (102 "SignedCades::
        // SignerInfo - pAttr = NULL" for null); a value that does not decode
        // gives the attribute kept as stored with its failure.
        SigningCertificateAttribute ParseSigningCertificate(X509_ATTRIBUTE* attribute) const;
        SignaturePolicyAttribute ParseSignaturePolicy(X509_ATTRIBUTE* attribute) const;
        MimeTypeAttribute ParseMimeType(X509_ATTRIBUTE* attribute) const;
        CertificateRefsAttribute ParseCertificateRefs(X509_ATTRIBUTE* attribute) const;
        RevocationRefsAttribute ParseRevocationRefs(X509_ATTRIBUTE* attribute) const;
        CertificateValuesAttribute ParseCertificateValues(X509_ATTRIBUTE* attribute) const;
        RevocationValuesAttribute ParseRevocationValues(X509_ATTRIBUTE* attribute) const;

        // Every content-hints signed attribute, in attribute order (the list
        // is rebuilt, not extended).
        void LoadContentHintAttrs();
        void ParseContentHint(int position);
        // The archive-time-stamp-v2 attributes (1.2.840.113549.1.9.16.2.48)
        // of the list, in attribute order, each linked to its attribute in
        // the list (null entries are skipped); a token that does not decode
        // is kept as stored with its failure, raised when it is used.
        qelstd::QELVector<TimeStampAttribute> ParseArchiveTimeStampsV2(const stack_st_X509_ATTRIBUTE* attributes) const;
        // The MIME type of the first content hint that names one, else the
        // MIME-type attribute's text (may be empty); a malformed content hint
        // before the one that names a type raises its failure (109 or 101).
        std::wstring FindMimeTypeString() const;

        // Raises the signer to `type`, the lower levels first: 3 adds a
        // signature time stamp from the client when there is none; 4 adds
        // complete certificate and revocation references when both are
        // missing, 5 and above certificate and revocation values (and the
        // references when missing) when both values are missing, each on the
        // signer and on the TSA signer inside every signature time stamp; 6
        // adds one more archive time stamp v2, after the validation data of
        // the earlier archive time stamps' TSA signers. 1 and 2 add nothing,
        // 0 or below: nothing. 134/135 signing certificate missing or
        // repeated, 152 an archive time stamp of the first kind, 102 a time
        // stamp, references or values needed on an archived signer, and the
        // failures of the steps below. The view's entry in the container is
        // updated at the end.
        void Upgrade(SignedCades::cptCadesType type, const QELTsp2Lib::TspClient* client,
                     const X509ChainPolicy* chainPolicy);
        // A signature time stamp over the signature value (102 null client);
        // the level becomes T.
        void AddTimeStamp(const QELTsp2Lib::TspClient* client);
        // Builds the signer certificate's chain under a copy of `chainPolicy`
        // (no purpose checked) at `time` when it is given and not 0, else at
        // the time of the earliest signature time stamp (the list is sorted
        // by time; 114 its token names no TSA certificate, 187 that
        // certificate expires less than 24 hours after the stamp), else now;
        // at a past time the revocation data must be issued a day after it.
        // Appends complete certificate and revocation references over the
        // chain without the signer's own certificate, each unless present,
        // and unless `refsOnly` certificate and revocation values (137 when
        // one is present) and puts the chain's certificates, CRLs and OCSP
        // responses into the message. The level follows (C or X-L, with a
        // signature time stamp). 102 null chain policy; the chain's failures
        // pass through.
        virtual void AddValidationData(const X509ChainPolicy* chainPolicy, const long* time, bool refsOnly);
        // For each time stamp in order: 114 no TSA certificate, 187 it
        // expires less than 24 hours after the stamp's time, then
        // TimeStampAttribute::AddValidationData at that time, which rewrites
        // the token inside the message.
        virtual void AddValidationDataToTimeStamps(const qelstd::QELVector<TimeStampAttribute>& timeStamps,
                                                   const X509ChainPolicy* chainPolicy, bool refsOnly);
        // An archive time stamp v2 over ComputeArchiveV2Hash, appended after
        // every unsigned attribute; the level becomes A. A client without a
        // hash algorithm gets the signer's digest (102 when it is none of
        // SHA-1 to SHA-512); 102 null client; the time-stamp library's
        // exceptions pass through.
        void AddArchiveTimeStampV2(const QELTsp2Lib::TspClient* client);

        // The message imprint of an archive time stamp v2 of `signer` in
        // `cms` (ETSI TS 101 733, 1.2.840.113549.1.9.16.2.48), after the
        // content was checked against the signer (VerifyContent, whose
        // failures pass through), over the encodings the container writes: encapContentInfo, the content of a
        // detached message (121 when it is empty), certificates and crls
        // with their tags, the signer's version, sid, digestAlgorithm,
        // signedAttrs (with its [0] header), signatureAlgorithm, signature,
        // and its unsigned attributes without the [1] header, in their
        // order. 102 null message or signer, 114 no SignedData, 108 a piece
        // that is missing (the signer needs signed and unsigned attributes).
        qelstd::QELArray<unsigned char> ComputeArchiveV2Hash(CMS_ContentInfo* cms, const CMS_SignerInfo* signer,
                                                             CryptHash::cptHashAlgorithm algorithm) const;

        // ---- verification ----------------------------------------------------------------
        enum : unsigned int { cptVerifiedSigningCertificate = 0x10 };
        // Bits 0x01 signature, 0x04 content type, 0x10 signing-certificate
        // attribute, 0x08 signature time stamps (level 3 or more; level 0 is
        // the detected one), 0x02 signer certificate (verify option 1 or 2,
        // at the verified time stamp's time or else the verify time; a
        // time-stamp token's signer for the time-stamping purpose). The
        // signature-side failures are held while the certificate and policy
        // checks still run, and the first one is thrown. 138 no signer, 121
        // empty content (detached) or digest, 139 signer certificate not
        // found; then the checks' own codes.
        void Verify(const VerifierCades& verifier, SignedCades::cptCadesType level);
        void VerifyDigest(const VerifierCades& verifier, const qelstd::QELArray<unsigned char>& digest,
                          SignedCades::cptCadesType level);
        // The first ESSCertID(v2) names `certificate` (RFC 2634 5.4, RFC
        // 5035): 102 null certificate, the kept failure of an attribute
        // kept as stored, 134 empty attribute, 109 not
        // decodable, 101 no identifier list, 113 unsupported digest or no
        // identifier, 144 issuer, serial or hash differs, 116 digest failed.
        void VerifySigningCert(const SigningCertificateAttribute& attribute, const X509* certificate) const;
        // The policy the signer's signature-policy attribute names, from the
        // verifier or its provider (owned by them), with its trust,
        // revocation and caution conditions loaded into the verifier's chain
        // policy. 154 no attribute, 153 no policy, 176 another identifier or
        // a policy hash that matches neither the document's declared hash
        // nor its hash computed under the attribute's algorithm; the policy
        // verifier's load failures. An attribute kept as stored raises its
        // decoding failure (109) before any of these.
        const SignaturePolicy* LoadSignaturePolicy(const VerifierCades& verifier, X509MemoryStore* store) const;

        const SignedCades* GetSignedCades() const { return m_pSignedCades; }
        const SignaturePolicy* GetSignaturePolicy() const { return m_pSignaturePolicy; }
        SignedCades::cptCadesType GetCadesType() const { return m_eCadesType; }
        const std::vector<SignedCades::cptCadesLevel>& GetCadesLevels() const { return m_vCadesLevels; }
        bool HasSignaturePolicy() const { return m_bSignaturePolicy; }
        const SigningCertificateAttribute& GetSigningCertificate() const { return m_SigningCertificate; }
        const SignaturePolicyAttribute& GetSignaturePolicyAttribute() const { return m_SignaturePolicyAttribute; }
        const MimeTypeAttribute& GetMimeType() const { return m_MimeType; }
        const qelstd::QELVector<ContentHintAttribute>& GetContentHints() const { return m_vContentHints; }
        const CertificateRefsAttribute& GetCertificateRefs() const { return m_CertificateRefs; }
        const RevocationRefsAttribute& GetRevocationRefs() const { return m_RevocationRefs; }
        const CertificateValuesAttribute& GetCertificateValues() const { return m_CertificateValues; }
        const RevocationValuesAttribute& GetRevocationValues() const { return m_RevocationValues; }
        const qelstd::QELVector<TimeStampAttribute>& GetArchiveTimeStampsV2() const { return m_vArchiveTimeStampsV2; }

        // CalculatorTimeStamp::CalculateNextTimeStamp(this): when the next
        // archive time stamp is due (0: nothing set a date). Sorts the
        // archive time stamps v2 by time.
        time_t GetNextTimeStampTo(CalculatorTimeStamp& calculator);

    protected:
        const SignedCades* m_pSignedCades;
        const SignaturePolicy* m_pSignaturePolicy;
        SignedCades::cptCadesType m_eCadesType;
        std::vector<SignedCades::cptCadesLevel> m_vCadesLevels;
        bool m_bSignaturePolicy;
        SigningCertificateAttribute m_SigningCertificate;
        SignaturePolicyAttribute m_SignaturePolicyAttribute;
        MimeTypeAttribute m_MimeType;
        qelstd::QELVector<ContentHintAttribute> m_vContentHints;
        CertificateRefsAttribute m_CertificateRefs;
        RevocationRefsAttribute m_RevocationRefs;
        CertificateValuesAttribute m_CertificateValues;
        RevocationValuesAttribute m_RevocationValues;
        qelstd::QELVector<TimeStampAttribute> m_vArchiveTimeStampsV2;

        // Appends the LT/LTA and BLT values when the container holds a
        // certificate and a CRL or OCSP response.
        void AppendLongTermLevels(bool archived);
        // The signature policy's rules at `time` (0: now) over this signer.
        void VerifyPolicyRules(const VerifierCades& verifier, time_t time) const;

    private:
        // Sorts the archive time stamps v2 in place.
        friend class CalculatorTimeStamp;

        CryptLogger& Log() const { return *m_pLogger; }
        [[noreturn]] void Fail(int code, const wchar_t* message, const std::string& logLine) const;
        X509_ATTRIBUTE* SingleAttribute(bool isSigned, const QELCrypt2Privat::AttributeKind& kind,
                                        const QELCrypt2Privat::AttributeKind* alternative, const char* getter,
                                        int absent, int several, const char* what) const;
        void ParseCadesSigner(const CMS_SignerInfo* signer, const X509* certificate, bool baseParsed);
        void ParseUnsignedCadesAttributes();
        void DetectLevel();
        void CheckPolicyHash(const SignaturePolicy& policy) const;
        // The level after validation data was added (C or X-L).
        void SetValidationLevel();
        // The time of a time stamp whose TSA certificate outlives it by a day
        // (114, 187; `operation` names the caller in the log).
        long TimeStampValidationTime(const TimeStampAttribute& timeStamp, const char* operation) const;
        void AddReferencesAndValues(const qelstd::QELVector<X509Certificate>& certificates,
                                    const qelstd::QELVector<X509Crl>& crls,
                                    const qelstd::QELVector<QELOcsp2Lib::OcspResponse>& responses, bool refsOnly);
    };

    SignedCades();
    // Stores the content; decodes nothing.
    explicit SignedCades(const qelstd::QELArray<unsigned char>& content);
    ~SignedCades() override;

    // Loads a DER ContentInfo and builds both signer lists: 102 null, size
    // below 1, empty; 114 not decodable or not a SignedData of data or
    // TSTInfo; the attribute failures of the signer parse.
    void Decode(const unsigned char* message, long size) override;
    void Decode(const qelstd::QELArray<unsigned char>& message) override;
    // DER of the message (empty when none is held): unsigned attributes in
    // the signers' order, decoded signed attributes as stored; 108.
    qelstd::QELArray<unsigned char> Encode() const override;

    unsigned long GetSignerInfoCount() const override;
    SignerInfo* GetSignerInfo(unsigned long index) override;
    const SignerInfo* GetSignerInfo(unsigned long index) const override;
    void FreeCms(bool clearContent) override;
    void ParseCms(CMS_ContentInfo* cms) override;

    // ---- signing (the flags and failures of SignedCms's family) -----------------------
    // 153 EPES without a policy, 102 a level above T (no chain policy), after
    // the signature and its time stamp exist.
    void Sign(const SignerCades& signer, cptCadesType type, bool detached);
    void SignDigest(const SignerCades& signer, cptCadesType type, const qelstd::QELArray<unsigned char>& digest);
    void CoSign(const SignerCades& signer, cptCadesType type);
    void CoSignDigest(const SignerCades& signer, cptCadesType type, const qelstd::QELArray<unsigned char>& digest);
    // The size Sign gives with the signing-certificate and policy attributes
    // counted (not the MIME type), plus 4000 at T; 0 when it cannot be
    // estimated.
    unsigned int EstimateSize(const SignerCades& signer, cptCadesType type, bool detached) const;

    // Adds a signer with the CAdES signed attributes: 102 null message, 105
    // no certificate, 106 no key, 153 EPES without policy, 113 digest, 120
    // OpenSSL refused the signer, 108 an attribute not added.
    virtual CMS_SignerInfo* AddSignerCades(CMS_ContentInfo* cms, const SignerCades& signer, cptCadesType type,
                                           unsigned int flags);
    // Copies an updated view over its entry (101 no list, 102 not found).
    virtual void UpdateSignerCades(const SignerInfo& signer);

    // SignerInfo::Upgrade on every signer (115 no message, 138 no signer).
    void Upgrade(cptCadesType type, const QELTsp2Lib::TspClient* client, const X509ChainPolicy* chainPolicy);
    // SignerInfo::Verify / VerifyDigest on every signer in order (115 no
    // message, 138 no signer); the first failure ends the loop.
    virtual void Verify(const VerifierCades& verifier, cptCadesType type);
    virtual void VerifyDigest(const VerifierCades& verifier, const qelstd::QELArray<unsigned char>& digest,
                              cptCadesType type);

    static qelstd::QELVector<SignerInfo>* CreateSignerInfos(const SignedCades* owner,
                                                            const stack_st_CMS_SignerInfo* signers,
                                                            const stack_st_X509* certificates);

protected:
    qelstd::QELVector<SignerInfo>* m_pvSigners;

private:
    void ReleaseCadesSigners();
    void UpgradeNewCadesSigner(cptCadesType type, const SignerCades& signer, bool last);
    void LogCadesSigner(const wchar_t* operation, const SignerCades& signer, cptCadesType type,
                        const wchar_t* detached) const;
    void CheckPolicy(const SignerCades& signer, cptCadesType type, const char* logLine) const;
};

}  // namespace QELCrypt2Lib
