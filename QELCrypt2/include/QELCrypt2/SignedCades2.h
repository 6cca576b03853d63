#pragma once
// Baseline signatures of ETSI EN 319 122-1 (B, T, LT, LTA) over the CAdES
// container: signing and co-signing that raise the new signer at once to
// the requested level, the baseline level of every signer, and the upgrade
// of an existing signature.
//
//   SignerCades signer(certWithKey);
//   signer.m_pTspClient = &tsp;                        // for T and above
//   SignedCades2 baseline(content);
//   baseline.Sign(signer, SignedCades2::cadesTypeT, false);
//   qelstd::QELArray<unsigned char> der = baseline.Encode();
//
//   SignedCades2 read;                                 // the detected level
//   read.Decode(der);
//   read.GetSignerInfo(0)->GetBaselineType();          // cadesTypeT
//   read.GetSignerInfo(0)->AddValidationData(store);   // LT: certificates, CRLs, OCSP
//   read.GetSignerInfo(0)->AddArchiveTimeStampV3(&tsp); // LTA
//
// Levels: B holds the signed attributes with the signing certificate; T a
// signature time stamp; LT the certificates and revocation data in the
// SignedData (with a signature time stamp); LTA archive time stamps v3
// (0.4.0.1733.2.4) whose tokens carry an ATS hash index v3 in their own
// signer's unsigned attributes (ETSI EN 319 122-1, 5.5.3).
//
// Failures are CryptException written at error level through the
// "SignedCades2" and "SignedCades2.SignerInfo" loggers first. One thread at
// a time per container.
#include <memory>

#include "QELCrypt2/ATSHashIndexAttribute.h"
#include "QELCrypt2/QELCrypt2Export.h"
#include "QELCrypt2/SignedCades.h"
#include "QELCrypt2/TimeStampAttribute.h"

struct stack_st_X509_ATTRIBUTE;

namespace QELTsp2Lib {
class TspClient;
}

namespace QELCrypt2Lib {

class DecodedTimeStampTokens;
class ValidationDataPOEItem;
class ValidationDataStore;
class X509MemoryStore;
class VerifierCades;
class X509ChainPolicy;

class QELCRYPT2_EXPORT SignedCades2 : public SignedCades {
public:
    enum cptCadesType {
        cadesTypeNone = 0,  // on a signer: no baseline level recognised
        cadesTypeB = 1,
        cadesTypeT = 2,
        cadesTypeLT = 3,
        cadesTypeLTA = 4,
    };

    class QELCRYPT2_EXPORT SignerInfo : public SignedCades::SignerInfo {
    public:
        // Status bit of GetVerifyStatus: every archive time stamp v3 verified.
        enum : unsigned int { cptVerifiedArchiveTimeStamps = 0x20 };

        // Reads the signer as a CAdES signer, then its baseline level.
        SignerInfo(const SignedCades2* container, const CMS_SignerInfo* signer, const X509* certificate);
        // The same view made from `parsed`, the container's CAdES view of
        // the signer (of `container`'s message): its part is copied, sharing
        // what it decoded, and only the baseline part is read.
        SignerInfo(const SignedCades2* container, const SignedCades::SignerInfo& parsed);
        SignerInfo(const SignerInfo& other);
        // The container link stays as it was.
        SignerInfo& operator=(const SignerInfo& other);
        ~SignerInfo() override;

        // The same container and the same OpenSSL signer.
        bool Equals(const SignerInfo& other) const;

        // The CAdES parse, the archive time stamps v3 and the level: B (a
        // CAdES-BES signer, or CAdES-EPES with the signing certificate), T (a signature time stamp), LT (a signature
        // time stamp and a CRL or OCSP response in the SignedData), LTA (an
        // archive time stamp v3), else none.
        void ParseSignerInfo(const CMS_SignerInfo* signer, const X509* certificate) override;

        // Raises the signer: below 1 nothing; 134/135 signing certificate
        // missing or repeated; 1 nothing more; 152 an archive time stamp of
        // an older kind, or none of the signature time stamp when an
        // archive time stamp v3 exists; 2 adds the signature time stamp
        // when missing (102 null client); 3 and above verify the signer and
        // add the validation data the verification gathered (187 when the
        // signer is still below LT then); 4 adds an archive time stamp v3.
        // The verification runs with option 2 under `chainPolicy` (102
        // without one); its build mode needs the value 4 for the data it
        // gathers to reach the LT step. The container's entry is updated at
        // the end.
        void Upgrade(SignedCades2::cptCadesType level, const QELTsp2Lib::TspClient* client,
                     const X509ChainPolicy* chainPolicy);

        // Every archive time stamp v3 attribute of the list, in list order
        // (an absent list gives none); one whose token does not decode is
        // kept as stored with its failure, which its verification raises.
        qelstd::QELVector<TimeStampAttribute> ParseArchiveTimeStampsV3(const stack_st_X509_ATTRIBUTE* attributes) const;
        // LT: the store's certificates, CRLs and OCSP responses go into the
        // SignedData (values already there are skipped; 152 an OCSP
        // response that is not successful, 101 OpenSSL refused a value). A
        // signer with a signature time stamp then reaches LT (LTA with
        // archive time stamps v3) when the SignedData holds a certificate
        // and a CRL or OCSP response.
        virtual void AddValidationData(const ValidationDataStore& store);
        // LTA: an ATS hash index v3 over the SignedData's certificates and
        // crls entries and this signer's unsigned attributes, the archive
        // hash over it, a time stamp of that hash from the client with the
        // index put into the token's signer, appended as an archive time
        // stamp v3. The client's hash algorithm, when not set, becomes the
        // signer's digest and stays (102 null client or a digest other
        // than SHA-1/SHA-2); 139 a token without signer, 114 with several;
        // the time-stamp library's exceptions pass through. Nothing changes
        // before the token is there.
        void AddArchiveTimeStampV3(QELTsp2Lib::TspClient* client);
        // The archive-time-stamp-v3 hash (ETSI EN 319 122-1, 5.5.3) over the
        // stored encoding: eContentType, the hash of the content (or
        // `digest` when given with a length), the signer's version, sid,
        // digestAlgorithm, signedAttrs (with its [0]), signatureAlgorithm,
        // signature, and the index's value. Without a digest the content
        // check runs first. 102 null message or signer, 114 no SignedData,
        // 121 a detached message without content, 109 a missing piece.
        qelstd::QELArray<unsigned char> ComputeArchiveV3Hash(CMS_ContentInfo* cms, CMS_SignerInfo* signer,
                                                             const ATSHashIndexV3Attribute& index,
                                                             CryptHash::cptHashAlgorithm algorithm,
                                                             const unsigned char* digest,
                                                             unsigned long digestLength) const;

        // Baseline verification with proof of existence at `level` (0: the
        // detected one). Every item starts with the verify time as its POE;
        // archive time stamps v3 (LTA, newest first) and then signature time
        // stamps (from T on, newest first until one verifies) move what they
        // cover back to their genTime; the signer certificate is checked at
        // the POE of the signature value. The chain policy's build mode
        // reads as bits: 1 the signer certificate may come from the
        // verifier's list, 2 or 4 from the store; 2 puts the SignedData's
        // certificates, CRLs and OCSP responses into the store (from LT on);
        // 4 makes `store` the store used (else a store of the call's own).
        // Status bits as in SignedCms plus 0x10 signing certificate and 0x20
        // every archive time stamp verified. 102 option 2 without chain
        // policy, 138 no signer, 139 no signer certificate, 121 empty digest
        // or detached without content, 123 no signing time (a time-stamp
        // token, TSTInfo content, needs none); the first failure of the
        // signature checks is raised after the certificate check ran.
        void Verify(const VerifierCades& verifier, SignedCades2::cptCadesType level);
        void Verify(const VerifierCades& verifier, ValidationDataStore* store, SignedCades2::cptCadesType level);
        void VerifyDigest(const qelstd::QELArray<unsigned char>& digest, const VerifierCades& verifier,
                          ValidationDataStore* store, SignedCades2::cptCadesType level);
        // Finds and checks the signer certificate only (the store, when
        // given, receives it with the verify time); without a POE of the
        // signature value the certificate is checked at the verify time.
        void VerifySignerCertificate(const VerifierCades& verifier, ValidationDataStore* store);
        using SignedCades::SignerInfo::VerifyCertificate;
        // The certificate at the store's POE of the signature value (the
        // verify time of the running verification when the store has none):
        // option 2 the chain under `policy` with the store, option 1 the
        // issuer's signature (issuer from the message and the verifier's
        // list). Verify time and chain go into the verification record, the
        // chain also on failure.
        void VerifyCertificate(const X509Certificate& certificate, VerifierCms::cptVerifyOption option,
                               ValidationDataStore* store, const X509ChainPolicy* policy);
        using SignedCades::SignerInfo::FindSignerCertificate;
        // The signer's own certificate when it holds one, else the last
        // store entry matching the signer identifier (102 an entry without
        // certificate, 138 null signer).
        X509* FindSignerCertificate(const CMS_SignerInfo* signer,
                                    const qelstd::QELVector<ValidationDataPOEItem>* items) const;

        // Sorts `attrs` ascending by genTime and verifies them newest
        // first; entry i of the archive records belongs to stamp i. A
        // failing stamp leaves its failure in its record and the loop goes
        // on (102 empty list, no store or no records, 122 no signature value).
        void VerifyArchiveTimeStamps(qelstd::QELVector<TimeStampAttribute>& attrs, const VerifierCades& verifier,
                                     ValidationDataStore* store, const qelstd::QELArray<unsigned char>* digest,
                                     const X509Certificate* signerCertificate);
        // One archive time stamp at the record's verify time: its token's
        // single TSA signer (139/114) carries one ATS hash index (157 twice,
        // 109 none) of the imprint's algorithm (162), the index matches
        // the SignedData (159/160/161) and the imprint the archive hash;
        // then what the index covers gets the genTime as POE.
        virtual void VerifyArchiveTimeStamp(TimeStampVerificationData* entry, const VerifierCades& verifier,
                                            ValidationDataStore* store, const qelstd::QELArray<unsigned char>* digest,
                                            const X509Certificate* signerCertificate);
        // Newest first until one verifies at the store's POE of its token;
        // its genTime becomes the POE of the signature value and of the
        // signer certificate. None verified: the oldest failure in its kind;
        // every entry without value: 109; 102 empty list or without the
        // store and record VerifyDigest prepares, 122 no signature value.
        void VerifySignatureTimeStamps(qelstd::QELVector<TimeStampAttribute>& attrs, const VerifierCades& verifier,
                                       ValidationDataStore* store, const X509Certificate* signerCertificate);
        using SignedCades::SignerInfo::VerifySignatureTimeStamp;
        virtual void VerifySignatureTimeStamp(TimeStampVerificationData* record, const VerifierCades& verifier,
                                              const ValidationDataStore* store,
                                              const qelstd::QELArray<unsigned char>& signatureValue);

        // The signer's single unsigned ATS hash index attribute of that type
        // (owned by the message): 156 none, 157 several (the OID as message).
        X509_ATTRIBUTE* GetATSHashIndex(const char* oid) const;
        X509_ATTRIBUTE* GetATSHashIndex() const;
        X509_ATTRIBUTE* GetATSHashIndexV2() const;
        X509_ATTRIBUTE* GetATSHashIndexV3() const;
        // The index decoded by its version (102 null attribute).
        ATSHashIndexAttribute ParseATSHashIndex(const X509_ATTRIBUTE* attribute) const;
        ATSHashIndexV2Attribute ParseATSHashIndexV2(const X509_ATTRIBUTE* attribute) const;
        ATSHashIndexV3Attribute ParseATSHashIndexV3(const X509_ATTRIBUTE* attribute) const;
        // The item an index hash stands for (first match), or null: an
        // unsigned attribute of this signer (type and value DER), a
        // certificate or CRL of the container (DER), a parsed OCSP response
        // whose crls entry has the hash, a signature or archive time stamp
        // v3 token of this signer.
        X509_ATTRIBUTE* FindUnsignedAttribute(const qelstd::QELArray<unsigned char>& hash,
                                              CryptHash::cptHashAlgorithm algorithm) const;
        const X509Certificate* FindCertificate(const qelstd::QELArray<unsigned char>& hash,
                                               CryptHash::cptHashAlgorithm algorithm) const;
        const X509Crl* FindCrl(const qelstd::QELArray<unsigned char>& hash,
                               CryptHash::cptHashAlgorithm algorithm) const;
        const QELOcsp2Lib::OcspResponse* FindOcspResponse(const qelstd::QELArray<unsigned char>& hash,
                                                          CryptHash::cptHashAlgorithm algorithm) const;
        const QELTsp2Lib::TspTimeStamp* FindSignatureTimeStamp(const qelstd::QELArray<unsigned char>& hash,
                                                               CryptHash::cptHashAlgorithm algorithm) const;
        const QELTsp2Lib::TspTimeStamp* FindArchiveTimeStampV3(const qelstd::QELArray<unsigned char>& hash,
                                                               CryptHash::cptHashAlgorithm algorithm) const;

        // One record per archive time stamp v3 after an LTA verification
        // (null otherwise), in the order of GetArchiveTimeStampsV3.
        const qelstd::QELVector<TimeStampVerificationData>* GetArchiveTimeStampsV3Data() const {
            return m_pvArchiveTimeStampsV3Data;
        }

        const SignedCades2* GetSignedCades2() const { return m_pSignedCades2; }
        SignedCades2::cptCadesType GetBaselineType() const {
            return static_cast<SignedCades2::cptCadesType>(m_nCadesType);
        }
        const qelstd::QELVector<TimeStampAttribute>& GetArchiveTimeStampsV3() const { return m_vArchiveTimeStampsV3; }

    protected:
        const SignedCades2* m_pSignedCades2;
        int m_nCadesType;
        qelstd::QELVector<TimeStampAttribute> m_vArchiveTimeStampsV3;
        qelstd::QELVector<TimeStampVerificationData>* m_pvArchiveTimeStampsV3Data;

    private:
        [[noreturn]] void Fail2(int code, const wchar_t* message, const char* logLine) const;
        // The archive time stamps v3 and the baseline level, over the CAdES
        // parse already made.
        void ReadBaselineAttributes();
        void DetectBaselineLevel();
        void CheckSigningCertificateCount() const;
        // The verification of the signer at `level` that fills `store`
        // before the LT step.
        void VerifyForUpgrade(SignedCades2::cptCadesType level, const X509ChainPolicy* chainPolicy,
                              ValidationDataStore& store);
        void ResetBaselineRecords(SignedCades2::cptCadesType level);
        // The container's decoded tokens (null without container).
        DecodedTimeStampTokens* DecodedTokens() const;
        // Hands the SignedData that decoding the attribute made to the
        // container's decoded tokens.
        void OfferDecodedToken(const TimeStampAttribute& attribute) const;
        void LocateBaselineSignerCertificate(const VerifierCades& verifier, ValidationDataStore* store,
                                             const char* operation);
        void SeedStore(ValidationDataStore& store, long verifyTime, SignedCades2::cptCadesType level,
                       uint32_t buildMode) const;
        void RunSignatureChecks(const qelstd::QELArray<unsigned char>& digest, const VerifierCades& verifier,
                                ValidationDataStore& store, SignedCades2::cptCadesType level, bool timeStampToken,
                                X509MemoryStore& policyStore);
        qelstd::QELArray<unsigned char> ArchiveHash(CMS_ContentInfo* cms, CMS_SignerInfo* signer,
                                                    const qelstd::QELArray<unsigned char>& indexValue,
                                                    CryptHash::cptHashAlgorithm algorithm, const unsigned char* digest,
                                                    unsigned long digestLength) const;
        // The time the running verification checks at when the store proves
        // nothing earlier (0 outside a verification).
        long m_tCheckTime;
        // The hash of the content with the content check before it.
        qelstd::QELArray<unsigned char> CheckedContentHash(CMS_ContentInfo* cms, CMS_SignerInfo* signer,
                                                           CryptHash::cptHashAlgorithm algorithm) const;
        void FeedSignedData(CryptHash& hash, CMS_ContentInfo* cms, CMS_SignerInfo* signer,
                            const qelstd::QELArray<unsigned char>& contentHash) const;
        qelstd::QELArray<unsigned char> StampWithIndex(QELTsp2Lib::TspClient& client,
                                                       const qelstd::QELArray<unsigned char>& hash,
                                                       const ATSHashIndexV3Attribute& index) const;
    };

    SignedCades2();
    // Stores the content; decodes nothing.
    explicit SignedCades2(const qelstd::QELArray<unsigned char>& content);
    ~SignedCades2() override;

    unsigned long GetSignerInfoCount() const override;
    SignerInfo* GetSignerInfo(unsigned long index) override;
    const SignerInfo* GetSignerInfo(unsigned long index) const override;
    void FreeCms(bool clearContent) override;
    void ParseCms(CMS_ContentInfo* cms) override;

    // ---- signing: the SignedCades family; the new signer is raised to
    // `level` (2 adds the signature time stamp; 3 and 4 end with 102 after
    // it: the LT step verifies under a chain policy, which signing has not). Sign
    // always adds a signing time; the others only with m_bSignedAttributes.
    void Sign(const SignerCades& signer, cptCadesType level, bool detached);
    void SignDigest(const SignerCades& signer, cptCadesType level, const qelstd::QELArray<unsigned char>& digest);
    void CoSign(const SignerCades& signer, cptCadesType level);
    void CoSignDigest(const SignerCades& signer, cptCadesType level, const qelstd::QELArray<unsigned char>& digest);

    using SignedCades::AddSignerCades;
    using SignedCades::UpdateSignerCades;
    // Adds a signer with the CAdES signed attributes (the level is not
    // consulted): 102, 105, 106, 113, 120, 108 as for SignedCades.
    virtual CMS_SignerInfo* AddSignerCades(CMS_ContentInfo* cms, const SignerCades& signer, cptCadesType level,
                                           unsigned int flags);
    // Copies an updated view over its entry (101 no list, 102 not found).
    virtual void UpdateSignerCades(const SignerInfo& signer);

    // SignerInfo::Upgrade on every signer in order (115 no message, 138 no
    // signer); the first failure ends the loop.
    void Upgrade(cptCadesType level, const QELTsp2Lib::TspClient* client, const X509ChainPolicy* chainPolicy);

    // The verification entry points: the signer operation on every signer
    // in order (115 no message, 138 no signer); the first failure ends the
    // loop. Verify without a store and VerifyDigest with the verifier first
    // pass no store.
    void Verify(const VerifierCades& verifier, cptCadesType level);
    void VerifyDigest(const VerifierCades& verifier, const qelstd::QELArray<unsigned char>& digest, cptCadesType level);
    void Verify(const VerifierCades& verifier, ValidationDataStore* store, cptCadesType level);
    void VerifyDigest(const qelstd::QELArray<unsigned char>& digest, const VerifierCades& verifier,
                      ValidationDataStore* store, cptCadesType level);
    void VerifySignerCertificate(const VerifierCades& verifier, ValidationDataStore* store);

    // A new list (caller owns) of the signers' views: 102 null container or
    // signer stack, 101 a null entry.
    static qelstd::QELVector<SignerInfo>* CreateSignerInfos(const SignedCades2* container,
                                                            const stack_st_CMS_SignerInfo* signers,
                                                            const stack_st_X509* certificates);

protected:
    qelstd::QELVector<SignerInfo>* m_pvSigners;

private:
    // The signers' time-stamp tokens as the verifications decoded them.
    std::unique_ptr<DecodedTimeStampTokens> m_pDecodedTokens;

    void ReleaseBaselineSigners();
    void UpgradeNewBaselineSigner(cptCadesType level, const SignerCades& signer, bool last);
    void RequireSigners(const char* operation);
    void LogVerification(const wchar_t* operation, const VerifierCades& verifier) const;
    void LogBaselineSigner(const wchar_t* operation, const SignerCades& signer, cptCadesType level,
                           const wchar_t* detached) const;
};

}  // namespace QELCrypt2Lib
