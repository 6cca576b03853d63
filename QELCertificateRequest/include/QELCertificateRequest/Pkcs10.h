#pragma once
// qelCertReqPKCS10::Pkcs10: collects the content of a PKCS#10 request
// (subject, alternative names, basic constraints, key usage, extended key
// usage, raw attributes and document hashes), then builds, optionally hands
// to a pre-sign callback, signs and DER-encodes it with an OpenSSL key
// (software or engine key). Every operation returns a result code:
//
//   0 success                          10 raw attribute unparsable or refused
//   1 bad parameter                    11 alternative name refused
//   2 general error                    12 IP address text not convertible
//   3 no digest for the algorithm      13 directory-name entry refused
//   4 signing cancelled                14 pre-sign callback failed
//   5 wrong PIN                        15 digest-sign initialisation failed
//   6 PIN blocked                      16 signature verification error
//   7 reserved, never returned         17 signature not valid
//   8 signing failed otherwise         18 document-hashes attribute not made
//   9 subject attribute refused
//
// Building never changes the collected content, so a request can be built
// again (after a failed signature, for example) with the same result.
#include <vector>

#include <openssl/types.h>

#include "QELCertificateRequest/QELCertificateRequestExport.h"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

namespace QELCertificateRequestPrivat {
class QEL_LogHelper;
}

namespace qelCertReqPKCS10 {

// Called before signing with the DER of the CertificationRequestInfo. Return
// true to go on: with `modified` left false the request stays as built; with
// `modified` true the DER placed in `replacement` becomes the request info.
// Return false to abort the build (result 14).
typedef bool (*OnBeforeReguestSignCallback)(const qelstd::QELArray<unsigned char>& requestInfo,
                                            qelstd::QELArray<unsigned char>& replacement, bool& modified,
                                            void* userData);

class QEL_CERTREQ_EXPORT Pkcs10 {
public:
    enum Result {
        Success = 0,
        BadParameter = 1,
        GeneralError = 2,
        NoDigest = 3,
        SignCancelled = 4,
        WrongPin = 5,
        PinBlocked = 6,
        Reserved = 7,
        SignFailed = 8,
        SubjectRefused = 9,
        AttributeRefused = 10,
        AltNameRefused = 11,
        BadIPAddress = 12,
        DirectoryNameRefused = 13,
        CallbackFailed = 14,
        DigestSignInitFailed = 15,
        VerifyError = 16,
        SignatureInvalid = 17,
        DocumentHashesFailed = 18,
    };

    struct KeyUsage {
        int value;  // one of the KU_ values (0x80 ... 0x01, 0x8000)
        bool critical;
    };
    struct ExtendedKeyUsage {
        qelstd::QELBasicString<char> object;  // name or dotted OID
        bool critical;
    };
    struct SubjectAttribute {
        qelstd::QELBasicString<char> object;
        qelstd::QELBasicString<char> value;
        int type;  // V_ASN1_* string type, or MBSTRING_UTF8
    };
    struct SubjectAlternativeName {
        int type;  // GeneralName choice 0..8
        qelstd::QELBasicString<char> object;
        qelstd::QELBasicString<char> value;
        bool critical;
        int stringType;
    };
    struct ReqAtribute {
        qelstd::QELBasicString<char> object;
        qelstd::QELArray<unsigned char> value;  // one complete DER element
    };
    struct OtherNameBinary {
        qelstd::QELBasicString<char> typeId;    // dotted OID
        qelstd::QELArray<unsigned char> value;  // DER of the value
        bool critical;
    };
    struct QELDocHash {
        qelstd::QELBasicString<char> hashAlg;  // digest name or dotted OID
        qelstd::QELArray<unsigned char> hash;
        qelstd::QELBasicString<char> docInfo;  // empty: absent
    };

    Pkcs10();
    virtual ~Pkcs10();
    Pkcs10(const Pkcs10&) = delete;
    Pkcs10& operator=(const Pkcs10&) = delete;

    int AddSubjectAttribute(const char* object, const char* value, int type);
    int RemoveSubjectAttribute(const char* object);

    int AddSubjectAlternativeName(int type, const char* value, bool critical);
    int AddSubjectAlternativeName_DirectoryName(const char* object, const char* value, int type, bool critical);
    int AddSubjectAlternativeName_OtherName(const char* typeId, const char* value, int type, bool critical);
    int AddSubjectAlternativeName_OtherName(const char* typeId, const qelstd::QELArray<unsigned char>& der,
                                            bool critical);

    int SetBasicConstraints(bool cA, int pathLength, bool critical);
    void ClearBasicConstraints();

    int SetKeyUsage(int value, bool critical);
    int SetKeyUsageAll(int mask, bool critical);
    void SetKeyUsageCritical(bool critical);
    void ClearKeyUsage();
    // The collected key usages in named-bit order (bit n for KeyUsage bit n).
    unsigned int GetKeyUsage() const;

    int AddExtendedKeyUsage(const char* object, bool critical);
    int AddAttribute(const char* object, const qelstd::QELArray<unsigned char>& der);
    int AddQELDocumentHash(const qelstd::QELBasicString<char>& hashAlg, const qelstd::QELArray<unsigned char>& hash,
                           const qelstd::QELBasicString<char>& docInfo);
    int SetOnBeforeReguestSignCallback(OnBeforeReguestSignCallback callback, void* userData);

    // Re-creates the "Pkcs10" logger (after the host installed its logging).
    void InitializeLogger();
    // Empties all collected content; the callback and the logger stay.
    void Clear();

    // Builds, signs and encodes the request. `padding`: 1 (PKCS#1 v1.5) or -1
    // (the key's default) for a plain signature; 6 RSA-PSS with `pssSaltLength`
    // (-1: as long as the digest). On success `der` holds the request and
    // `keyIdHex` the upper-case SHA-1 of the subjectPublicKey bits.
    int CreatePkcs10(EVP_PKEY* key, const char* signatureAlgorithm, qelstd::QELArray<unsigned char>& der,
                     qelstd::QELBasicString<char>& keyIdHex, int padding, int pssSaltLength);
    // 0 valid, 17 not valid, 16 verification error, 1 not a request.
    int VerifySignature(const qelstd::QELArray<unsigned char>& der, EVP_PKEY* key);

private:
    struct Build;
    int AddQELDocumentHashes(std::vector<ReqAtribute>& attributes);
    int OnBeforeSign(Build& build, EVP_PKEY* key);

    bool m_basicConstraintsAbsent;
    bool m_cA;
    int m_pathLength;
    bool m_basicConstraintsCritical;
    qelstd::QELVector<KeyUsage> m_keyUsages;
    qelstd::QELVector<ExtendedKeyUsage> m_extendedKeyUsages;
    qelstd::QELVector<SubjectAttribute> m_subjectAttributes;
    qelstd::QELVector<SubjectAlternativeName> m_subjectAlternativeNames;
    qelstd::QELVector<ReqAtribute> m_attributes;
    qelstd::QELVector<OtherNameBinary> m_otherNames;
    QELCertificateRequestPrivat::QEL_LogHelper* m_logger;
    OnBeforeReguestSignCallback m_callback;
    void* m_callbackUserData;
    qelstd::QELVector<QELDocHash> m_documentHashes;
};

}  // namespace qelCertReqPKCS10
