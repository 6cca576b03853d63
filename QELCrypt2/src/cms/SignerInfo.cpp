// SignedCms::SignerInfo: the view of one SignerInfo of a container's
// message, read once (algorithms, signature value, certificate, content
// type and signing time), attribute questions by OID, and the upgrade to a
// signature with a signature time stamp (RFC 3161, appendix A).
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/CryptLogger.h"
#include "QELCrypt2/SignedCms.h"
#include "QELCrypt2/Utils.h"
#include "QELCrypt2/X509Attribute.h"
#include "QELTsp2/TspClient.h"
#include "cms/AttributeSupport.h"
#include "cms/CmsInternal.h"
#include "qel_common/qel_time.h"
#include "qel_openssl/qel_owners.hpp"

namespace QELCrypt2Lib {

using QELCrypt2Privat::Widen;
using Bytes = qelstd::QELArray<unsigned char>;
using Text = qelstd::QELBasicString<char>;

namespace {

// id-smime-aa-timeStampToken (1.2.840.113549.1.9.16.2.14)
const int kTimeStampTokenNid = NID_id_smime_aa_timeStampToken;

// Gives OpenSSL's long name for a NID, such as "sha256" for NID_sha256. NID_undef and a NID
// without a name both give an empty text, so no null pointer reaches the Text constructor.
Text NameOfNid(int nid) {
    const char* name = nid != NID_undef ? OBJ_nid2ln(nid) : nullptr;
    return name ? Text(name) : Text();
}

// Gives the dotted form of the OID behind a NID. The last argument 1 of OBJ_obj2txt rules out
// names, so NID_sha256 becomes 2.16.840.1.101.3.4.2.1.
Text OidOfNid(int nid) {
    const ASN1_OBJECT* object = nid != NID_undef ? OBJ_nid2obj(nid) : nullptr;
    char text[128];
    // OpenSSL has NIDs without an encoded OID; their object has length 0 and gives an empty text
    // here, just as a failed conversion does.
    if (!object || OBJ_length(object) == 0 || OBJ_obj2txt(text, sizeof text, object, 1) < 1)
        return Text();
    return Text(text);
}

// The algorithm must not be null, which ParseSignerInfo checks before both of its calls. An OID
// that OpenSSL does not know gives NID_undef too, and ParseSignerInfo turns that into error 113.
int NidOf(const X509_ALGOR* algorithm) {
    const ASN1_OBJECT* object = nullptr;
    X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
    return object ? OBJ_obj2nid(object) : NID_undef;
}

// The version RFC 5652 gives a SignerInfo with this identifier.
int VersionBySignerId(CMS_SignerInfo* signer) {
    // keyId stays null when the signer is named by issuer and serial number. A subject key
    // identifier therefore gives version 3, issuer and serial number give 1, and a failed call
    // gives 1 as well.
    ASN1_OCTET_STRING* keyId = nullptr;
    return CMS_SignerInfo_get0_signer_id(signer, &keyId, nullptr, nullptr) == 1 && keyId ? 3 : 1;
}

// The signer's digest as the time-stamp client numbers it (the same
// numbers as CryptHash::cptHashAlgorithm); 0 for none of SHA-1 to SHA-512.
int TspHashOfNid(int nid) {
    switch (nid) {
    case NID_sha1:
        return 1;
    case NID_sha224:
        return 2;
    case NID_sha256:
        return 3;
    case NID_sha384:
        return 4;
    case NID_sha512:
        return 5;
    // Digests outside the list, such as the SHA-3 family, end up here. AddTimeStamp then throws,
    // unless the client already has a hash algorithm of its own.
    default:
        return 0;
    }
}

// The signer certificate: the container's parsed copy of the same OpenSSL
// certificate when it has one (the container's list shares the message's
// certificates), else a new one.
X509Certificate ParsedCertificate(const SignedCms* parent, const X509* source) {
    // The match is by pointer and not by content: an equal certificate held in another X509 object
    // is not taken. Without a parent there is no list to search.
    if (parent)
        for (const X509Certificate& held : parent->GetCertificates())
            if (held.GetX509() == source)
                return held.CopyWithUpRef();
    // The const_cast is for the constructor's signature. cptPointerUpRef asks for a reference of
    // its own, because the source still belongs to the message or to the caller.
    return X509Certificate(const_cast<X509*>(source), cptPointerUpRef);
}

}  // namespace

// Parent and signer are kept as plain pointers that the destructor does not free, so the container
// and its message must outlive this view. The casts to non-const are needed because the OpenSSL
// calls take a non-const signer and an upgrade writes to it.
SignedCms::SignerInfo::SignerInfo(const SignedCms* parent, const CMS_SignerInfo* signer, const X509* certificate)
    : m_pParent(parent),
      m_pSigner(const_cast<CMS_SignerInfo*>(signer)),
      m_nVersion(0),
      m_nVerifyStatus(0),
      m_eCmsType(static_cast<cptCmsType>(0)),
      m_tSigningTime(0),
      m_nHashAlgorithm(NID_undef),
      m_nSignatureAlgorithm(NID_undef),
      m_pVerificationData(nullptr),
      m_pTimeStampVerificationData(nullptr),
      m_pLogger(new CryptLogger(L"SignedCms.SignerInfo")),
      m_pActiveVerifier(nullptr) {
    // A constructor that throws gets no destructor call, so the raw logger pointer has to be freed
    // by hand here. The two record pointers are still null at this point and need nothing.
    try {
        SignerInfo::ParseSignerInfo(signer, certificate);
    } catch (...) {
        delete m_pLogger;
        throw;
    }
}

// The copy looks at the same signer of the same message, but owns its records, its certificate
// reference and its logger. The active verifier is not taken over, since it belongs to a check
// running on the other object.
SignedCms::SignerInfo::SignerInfo(const SignerInfo& other)
    : m_pParent(other.m_pParent),
      m_pSigner(other.m_pSigner),
      m_nVersion(other.m_nVersion),
      m_nVerifyStatus(other.m_nVerifyStatus),
      m_eCmsType(other.m_eCmsType),
      m_strContentType(other.m_strContentType),
      m_tSigningTime(other.m_tSigningTime),
      m_nHashAlgorithm(other.m_nHashAlgorithm),
      m_nSignatureAlgorithm(other.m_nSignatureAlgorithm),
      m_aSignatureValue(other.m_aSignatureValue),
      m_certificate(other.m_certificate.CopyWithUpRef()),
      m_pVerificationData(nullptr),
      m_vSignatureTimeStamps(other.m_vSignatureTimeStamps),
      m_pTimeStampVerificationData(nullptr),
      m_pLogger(nullptr),
      m_pActiveVerifier(nullptr) {
    // Both records are held by unique_ptr until nothing more can throw. If the second copy or the
    // logger failed with the raw members already set, the destructor would not run and the records
    // would leak.
    std::unique_ptr<VerificationData> record(other.m_pVerificationData ? other.m_pVerificationData->Clone() : nullptr);
    std::unique_ptr<TimeStampVerificationData> timeStampRecord(
        other.m_pTimeStampVerificationData ? new TimeStampVerificationData(*other.m_pTimeStampVerificationData)
                                           : nullptr);
    m_pLogger = new CryptLogger(L"SignedCms.SignerInfo");
    m_pVerificationData = record.release();
    m_pTimeStampVerificationData = timeStampRecord.release();
}

// The parts that need new objects are built first, while this object still has its old state; only
// then are the old records released. The logger stays, as it holds nothing of the signer, and so
// does the active verifier.
SignedCms::SignerInfo& SignedCms::SignerInfo::operator=(const SignerInfo& other) {
    if (this == &other)
        return *this;
    X509Certificate certificate = other.m_certificate.CopyWithUpRef();
    std::unique_ptr<VerificationData> record(other.m_pVerificationData ? other.m_pVerificationData->Clone() : nullptr);
    std::unique_ptr<TimeStampVerificationData> timeStampRecord(
        other.m_pTimeStampVerificationData ? new TimeStampVerificationData(*other.m_pTimeStampVerificationData)
                                           : nullptr);
    qelstd::QELVector<TimeStampAttribute> timeStamps(other.m_vSignatureTimeStamps);
    ReleaseRecords();
    m_pVerificationData = record.release();
    m_pTimeStampVerificationData = timeStampRecord.release();
    // The vectors are exchanged rather than copied a second time; the former entries go away with
    // the local vector.
    m_vSignatureTimeStamps.GetVector().swap(timeStamps.GetVector());
    m_pParent = other.m_pParent;
    m_pSigner = other.m_pSigner;
    m_nVersion = other.m_nVersion;
    m_nVerifyStatus = other.m_nVerifyStatus;
    m_eCmsType = other.m_eCmsType;
    m_strContentType = other.m_strContentType;
    m_tSigningTime = other.m_tSigningTime;
    m_nHashAlgorithm = other.m_nHashAlgorithm;
    m_nSignatureAlgorithm = other.m_nSignatureAlgorithm;
    m_aSignatureValue = other.m_aSignatureValue;
    // After the swap the local variable holds the former certificate, whose reference is given up
    // on return.
    swap(m_certificate, certificate);
    return *this;
}

SignedCms::SignerInfo::~SignerInfo() {
    ReleaseRecords();
    delete m_pLogger;
}

// The pointers are set to null after the delete because the object lives on after this call:
// VerifyRun and the assignment put new records in, and the destructor may call it again later.
void SignedCms::SignerInfo::ReleaseRecords() {
    delete m_pVerificationData;
    m_pVerificationData = nullptr;
    delete m_pTimeStampVerificationData;
    m_pTimeStampVerificationData = nullptr;
}

// Two views are equal when they look at the same signer object of the same container. Equal
// content in two separately parsed messages does not count.
bool SignedCms::SignerInfo::Equals(const SignerInfo& other) const {
    return m_pParent == other.m_pParent && m_pSigner == other.m_pSigner;
}

// ---- reading the signer ---------------------------------------------------------------

void SignedCms::SignerInfo::ParseSignerInfo(const CMS_SignerInfo* constSigner, const X509* certificate) {
    auto* signer = const_cast<CMS_SignerInfo*>(constSigner);
    // The constructor passes its signer straight on, so a null one is caught here, before the
    // first OpenSSL call would use it.
    if (!signer) {
        if (m_pLogger->IsError())
            m_pLogger->Error(L"ParseSignerInfo: Bad parameter - pSigner is null");
        CryptException::Throw(102, L"SignedCms.SignerInfo - pSigner=NULL");
    }
    m_eCmsType = static_cast<cptCmsType>(0);
    // The container is asked first for the version stored for this signer. A negative answer, or
    // no parent at all, leads to the version derived from the kind of signer identifier. A stored
    // 0 counts as an answer and is kept.
    const int stored = m_pParent ? m_pParent->GetStoredSignerVersion(signer) : -1;
    m_nVersion = stored >= 0 ? stored : VersionBySignerId(signer);

    X509* embedded = nullptr;
    X509_ALGOR* digest = nullptr;
    X509_ALGOR* signature = nullptr;
    // The four results point into the signer and must not be freed. embedded is null when no
    // certificate has been attached to the signer so far.
    CMS_SignerInfo_get0_algs(signer, nullptr, &embedded, &digest, &signature);
    if (!digest)
        CryptException::Throw(114, L"");
    m_nHashAlgorithm = NidOf(digest);
    if (m_nHashAlgorithm == NID_undef) {
        if (m_pLogger->IsError())
            m_pLogger->Error(L"ParseSignerInfo: m_nHashAlgorithm == NID_undef");
        CryptException::Throw(113, L"");
    }
    // A missing algorithm gives error 114, while one that is present but unknown to OpenSSL gives
    // 113; the digest above is handled the same way.
    if (!signature)
        CryptException::Throw(114, L"");
    m_nSignatureAlgorithm = NidOf(signature);
    if (m_nSignatureAlgorithm == NID_undef) {
        if (m_pLogger->IsError())
            m_pLogger->Error(L"ParseSignerInfo: m_nSignatureAlgorithm == NID_undef");
        CryptException::Throw(113, L"");
    }
    // These are the bare signature octets without ASN.1 tag and length. An empty value is an
    // error, because the time stamp imprint and the SHA-1 hash are both made from it.
    const ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(signer);
    if (!value || !ASN1_STRING_get0_data(value) || ASN1_STRING_length(value) < 1) {
        if (m_pLogger->IsError())
            m_pLogger->Error(L"ParseSignerInfo: No signature data.");
        CryptException::Throw(114, L"");
    }
    m_aSignatureValue = Bytes(ASN1_STRING_get0_data(value), static_cast<size_t>(ASN1_STRING_length(value)));

    // The caller's certificate goes before the one attached to the signer. With neither,
    // m_certificate stays empty and parsing still succeeds; LocateSignerCertificate can fill it
    // later from the verifier's certificates.
    if (const X509* source = certificate ? certificate : embedded)
        m_certificate = ParsedCertificate(m_pParent, source);

    m_strContentType.clear();
    m_tSigningTime = 0;
    // OpenSSL gives -1 for a signer without a signed attribute set, so "> 0" covers both the
    // missing and the empty set. Content type and signing time then keep their cleared values.
    if (CMS_signed_get_attr_count(signer) > 0) {
        // An attribute that the count found but the lookup does not give.
        auto present = [this](const X509_ATTRIBUTE* attribute, const wchar_t* logLine) {
            if (!attribute) {
                if (m_pLogger->IsError())
                    m_pLogger->Error(logLine);
                CryptException::Throw(109, L"");
            }
            return attribute;
        };
        // The lookup by NID comes first because GetContentTypeAttr throws for a missing attribute,
        // which is accepted here. A repeated one is not: with two content types the lookup
        // succeeds, the count is 2, and parsing ends with error 142.
        if (CMS_signed_get_attr_by_NID(signer, NID_pkcs9_contentType, -1) >= 0)
            m_strContentType = ParseContentType(present(GetContentTypeAttr(), L"ParseSignerInfo: pContentType=NULL"));
        if (CMS_signed_get_attr_by_NID(signer, NID_pkcs9_signingTime, -1) >= 0)
            m_tSigningTime = ParseSigningTime(present(GetSigningTimeAttr(), L"ParseSignerInfo: pSigningTime=NULL"));
    }
    // Signature time stamps (unsigned id-aa-timeStampToken attributes) make
    // the signer one of type 2.
    m_eCmsType = cptCmsTypeCms;
    // The list is built in a local vector, so an attribute that makes the reading throw leaves the
    // member as it was.
    qelstd::QELVector<TimeStampAttribute> timeStamps = ParseSignatureTimeStamps(signer);
    m_vSignatureTimeStamps.GetVector().swap(timeStamps.GetVector());
    if (!m_vSignatureTimeStamps.IsEmpty())
        m_eCmsType = cptCmsTypeCmsTimeStamp;
}

// Collects the time stamp attributes in the order in which the message stores them. A null signer
// gives an empty list and no error. AddTimeStamp uses this method again after it has added a
// token.
qelstd::QELVector<TimeStampAttribute> SignedCms::SignerInfo::ParseSignatureTimeStamps(
    const CMS_SignerInfo* constSigner) const {
    auto* signer = const_cast<CMS_SignerInfo*>(constSigner);
    qelstd::QELVector<TimeStampAttribute> list;
    if (!signer)
        return list;
    // The last argument is the position after which the search goes on. With tokens at positions 0
    // and 2 the calls start from -1, 0 and 2 and give 0, 2 and -1, which ends the loop.
    for (int at = CMS_unsigned_get_attr_by_NID(signer, kTimeStampTokenNid, -1); at >= 0;
         at = CMS_unsigned_get_attr_by_NID(signer, kTimeStampTokenNid, at))
        list.Add(QELCrypt2Privat::ReadStoredAttribute<TimeStampAttribute>(CMS_unsigned_get_attr(signer, at)));
    return list;
}

Text SignedCms::SignerInfo::GetHashAlgorithmName() const {
    return NameOfNid(m_nHashAlgorithm);
}

Text SignedCms::SignerInfo::GetSignatureAlgorithmName() const {
    return NameOfNid(m_nSignatureAlgorithm);
}

Text SignedCms::SignerInfo::GetHashAlgorithmOID() const {
    return OidOfNid(m_nHashAlgorithm);
}

Text SignedCms::SignerInfo::GetSignatureAlgorithmOID() const {
    return OidOfNid(m_nSignatureAlgorithm);
}

// The hash covers the signature octets and not the signed content, so it tells signatures apart,
// even two over the same content.
Bytes SignedCms::SignerInfo::GetSignatureValueSHA1Hash() const {
    CryptHash hash(CryptHash::cptHashSHA1);
    hash.Update(m_aSignatureValue);
    Bytes digest;
    hash.Finish(digest);
    return digest;
}

Text SignedCms::SignerInfo::GetSignatureValueSHA1HashHex() const {
    const Bytes digest = GetSignatureValueSHA1Hash();
    return Utils::Bin2HexStr(digest.GetData(), digest.GetSize(), 0, nullptr);
}

// ---- attributes -------------------------------------------------------------------------

void SignedCms::SignerInfo::RequireSigner(const char* operation) const {
    // The methods that put questions to the message go through this guard, since OpenSSL would
    // otherwise follow a null pointer. The operation name goes only into the log line; the
    // exception text is the same for all callers.
    if (m_pSigner)
        return;
    if (m_pLogger->IsError())
        m_pLogger->ErrorFormat(L"%ls: m_pSigner is null", Widen(operation).c_str());
    CryptException::Throw(101, L"SignedCms::SignerInfo - m_pSigner = NULL");
}

bool SignedCms::SignerInfo::HasSignedAttributes() const {
    RequireSigner("HasSignedAttributes");
    return CMS_signed_get_attr_count(m_pSigner) > 0;
}

// Counts attributes, not the values inside them: one attribute with two values counts as 1. A
// result of 0 is normal and raises nothing.
int SignedCms::SignerInfo::CountAttributes(bool isSigned, int nid, const char* operation) const {
    RequireSigner(operation);
    int count = 0;
    // -1 starts the search before the first attribute, and the position just found is the start of
    // the next search. Going back to -1 would find the same attribute forever.
    for (int at = -1;;) {
        at = isSigned ? CMS_signed_get_attr_by_NID(m_pSigner, nid, at)
                      : CMS_unsigned_get_attr_by_NID(m_pSigner, nid, at);
        if (at < 0)
            return count;
        ++count;
    }
}

// Works like the overload for NIDs but compares whole OIDs, so it also finds attributes that
// OpenSSL has no NID for.
int SignedCms::SignerInfo::CountAttributes(bool isSigned, const char* oid, const char* operation) const {
    RequireSigner(operation);
    // The argument 1 accepts the dotted form alone: "1.2.840.113549.1.9.5" works, the name
    // "signingTime" gives no object and ends in error 101, as a null oid does. The owner frees the
    // object on return and on a throw.
    const qelssl::Owner<ASN1_OBJECT> object(oid ? OBJ_txt2obj(oid, 1) : nullptr);
    if (!object) {
        if (m_pLogger->IsError())
            m_pLogger->ErrorFormat(L"%ls: pAsn1Obj is null", Widen(operation).c_str());
        CryptException::Throw(101, L"SignedCms::SignerInfo - pAsn1Obj = NULL");
    }
    int count = 0;
    for (int at = -1;;) {
        at = isSigned ? CMS_signed_get_attr_by_OBJ(m_pSigner, object.get(), at)
                      : CMS_unsigned_get_attr_by_OBJ(m_pSigner, object.get(), at);
        if (at < 0)
            return count;
        ++count;
    }
}

int SignedCms::SignerInfo::GetSignedAttrCount(int nid) const {
    return CountAttributes(true, nid, "GetSignedAttrCount");
}

int SignedCms::SignerInfo::GetUnsignedAttrCount(int nid) const {
    return CountAttributes(false, nid, "GetUnsignedAttrCount");
}

int SignedCms::SignerInfo::GetSignedAttrCount(const char* oid) const {
    return CountAttributes(true, oid, "GetSignedAttrCount");
}

int SignedCms::SignerInfo::GetUnsignedAttrCount(const char* oid) const {
    return CountAttributes(false, oid, "GetUnsignedAttrCount");
}

// Several attributes with the same OID also give true. A text that is not a valid OID throws and
// does not count as "not there".
bool SignedCms::SignerInfo::HasSignedAttribute(const char* oid) const {
    return CountAttributes(true, oid, "HasSignedAttribute") >= 1;
}

bool SignedCms::SignerInfo::HasUnsignedAttribute(const char* oid) const {
    return CountAttributes(false, oid, "HasUnsignedAttribute") >= 1;
}

// Returns the attribute only when it occurs exactly once; zero and several occurrences each have
// their own error code from the caller. The result belongs to the signer and must not be freed.
X509_ATTRIBUTE* SignedCms::SignerInfo::SingleSignedAttribute(int nid, const char* operation, const wchar_t* what,
                                                             int notFound, int several) const {
    const int count = CountAttributes(true, nid, operation);
    if (count != 1) {
        if (m_pLogger->IsError())
            m_pLogger->ErrorFormat(L"%ls: Signed attribute %ls %ls", Widen(operation).c_str(), what,
                                   count == 0 ? L"not found." : L"occurs more than once.");
        CryptException::Throw(count == 0 ? notFound : several, L"");
    }
    return CMS_signed_get_attr(m_pSigner, CMS_signed_get_attr_by_NID(m_pSigner, nid, -1));
}

X509_ATTRIBUTE* SignedCms::SignerInfo::GetContentTypeAttr() const {
    return SingleSignedAttribute(NID_pkcs9_contentType, "GetContentTypeAttr", L"pkcs9_contentType", 141, 142);
}

X509_ATTRIBUTE* SignedCms::SignerInfo::GetSigningTimeAttr() const {
    return SingleSignedAttribute(NID_pkcs9_signingTime, "GetSigningTimeAttr", L"pkcs9_signingTime", 123, 124);
}

Text SignedCms::SignerInfo::ParseContentType(const X509_ATTRIBUTE* attribute) const {
    if (!attribute) {
        if (m_pLogger->IsError())
            m_pLogger->Error(L"ParseContentType: Bad parameter - pContentType is null");
        CryptException::Throw(102, L"SignedCms.SignerInfo - pContentType = NULL");
    }
    // Index 0 takes the first value of the attribute; further values are not looked at. A value
    // that is not an OID gives an empty text, the same as a missing attribute.
    const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(const_cast<X509_ATTRIBUTE*>(attribute), 0);
    if (!value || value->type != V_ASN1_OBJECT)
        return Text();
    return SignedCms::ParseContentType(value->value.object);
}

time_t SignedCms::SignerInfo::ParseSigningTime(const X509_ATTRIBUTE* attribute) const {
    if (!attribute) {
        if (m_pLogger->IsError())
            m_pLogger->Error(L"ParseSigningTime: Bad parameter - pTime is null");
        CryptException::Throw(102, L"SignedCms.SignerInfo - pTime = NULL");
    }
    const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(const_cast<X509_ATTRIBUTE*>(attribute), 0);
    // CMS allows both time forms, UTCTime with a two-digit year and GeneralizedTime with four
    // digits. Another type gives 0, which is also the value m_tSigningTime has without the
    // attribute.
    if (!value || (value->type != V_ASN1_UTCTIME && value->type != V_ASN1_GENERALIZEDTIME))
        return 0;
    const ASN1_STRING* time = value->value.asn1_string;
    // The copy takes exactly the stated length and adds the terminating zero that the call below
    // relies on. For a UTCTime the text looks like 240131120000Z.
    const std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(time)),
                           static_cast<size_t>(ASN1_STRING_length(time)));
    return QEL_Time_MakeGMTime(text.c_str());
}

// The attribute goes through its DER form to become an OpenSSL object. The change is made in the
// message itself, not in the fields of this view, so a caller has to refresh those, as
// AddTimeStamp does.
void SignedCms::SignerInfo::AddUnsignedAttribute(const X509Attribute& attribute) {
    RequireSigner("AddUnsignedAttribute");
    const Bytes der = attribute.Encode();
    // d2i moves the pointer it is given past the bytes it has read, so it gets a variable of its
    // own.
    const unsigned char* p = der.GetData();
    const qelssl::Owner<X509_ATTRIBUTE> copy(
        der.IsEmpty() ? nullptr : d2i_X509_ATTRIBUTE(nullptr, &p, static_cast<long>(der.GetSize())));
    // "add1" makes the signer store its own copy, and the local object is still freed at the end
    // of the method. Decoding and adding share one error, 137.
    if (!copy || CMS_unsigned_add1_attr(m_pSigner, copy.get()) != 1) {
        if (m_pLogger->IsError())
            m_pLogger->Error(L"AddUnsignedAttribute: CMS_unsigned_add1_attr() failed.");
        ERR_clear_error();
        CryptException::Throw(137, L"");
    }
}

// Hashes the octets of the signature value, without tag and length. This is the message imprint
// RFC 3161, appendix A asks for, so the token covers the signature and through it the signed data.
Bytes SignedCms::SignerInfo::ComputeSignatureHash(const CMS_SignerInfo* signer,
                                                  CryptHash::cptHashAlgorithm algorithm) const {
    if (!signer) {
        if (m_pLogger->IsError())
            m_pLogger->Error(L"ComputeSignatureHash: Bad parameter - pSigner is null");
        CryptException::Throw(102, L"SignedCms::SignerInfo - pSigner=NULL");
    }
    const ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(const_cast<CMS_SignerInfo*>(signer));
    if (!value || ASN1_STRING_length(value) < 1) {
        if (m_pLogger->IsError())
            m_pLogger->Error(L"ComputeSignatureHash: No signature data.");
        CryptException::Throw(122, L"");
    }
    CryptHash hash(algorithm);
    hash.Update(ASN1_STRING_get0_data(value), static_cast<unsigned long>(ASN1_STRING_length(value)));
    Bytes digest;
    hash.Finish(digest);
    return digest;
}

// ---- upgrade ----------------------------------------------------------------------------

void SignedCms::SignerInfo::Upgrade(cptCmsType type, const QELTsp2Lib::TspClient* client) {
    if (m_pLogger->IsInfo())
        m_pLogger->InfoFormat(L"Upgrade(Signer:%ls Type:%ld)", m_certificate.GetSubjectStringX500(0x1010008).c_str(),
                              static_cast<long>(type));
    // Type 0 and negative types leave quietly, without an exception and without the update of the
    // container below.
    if (type <= 0) {
        if (m_pLogger->IsDebug())
            m_pLogger->Debug(L"Upgrade: Invalid requested level.");
        return;
    }
    // The message is asked, not the parsed list, so a second upgrade of the same signer adds no
    // second token. The client is needed only in this branch and may be null when a token is
    // already there.
    if (type == cptCmsTypeCmsTimeStamp && GetUnsignedAttrCount(kTimeStampTokenNid) == 0) {
        // The client comes in as const but keeps the hash algorithm it is
        // given (RFC 3161 requests name their digest): the one place that
        // writes through it.
        AddTimeStamp(const_cast<QELTsp2Lib::TspClient*>(client));
    }
    // The container is told after the token has been added, and also when nothing was added. If
    // AddTimeStamp throws, this call is not reached.
    if (m_pParent)
        const_cast<SignedCms*>(m_pParent)->UpdateSignerCms(*this);
}

// Hashes the signature value, gets a token for it, stores the token as an unsigned attribute and
// reads the list again. The signature stays valid, because unsigned attributes are not part of
// what the signer signed.
void SignedCms::SignerInfo::AddTimeStamp(QELTsp2Lib::TspClient* client) {
    if (m_pLogger->IsDebug())
        m_pLogger->Debug(L"Adding timestamp...");
    if (!client) {
        if (m_pLogger->IsError())
            m_pLogger->Error(L"AddTimeStamp: Bad parameter - pTspClient is null");
        CryptException::Throw(102, L"SignedCms::SignerInfo - pTspClient=NULL");
    }
    // A client without a hash algorithm gets the one of the signer: a SHA-256 signer gives 3. The
    // choice stays in the client, so the next signer stamped with it uses the same digest,
    // whatever its own is.
    if (client->GetHashAlgorithm() == QELTsp2Lib::TspHash::tspHashNone) {
        const int algorithm = TspHashOfNid(m_nHashAlgorithm);
        if (algorithm == 0) {
            if (m_pLogger->IsError())
                m_pLogger->Error(L"AddTimeStamp: Bad parameter - Hash algorithm not set");
            CryptException::Throw(102, L"SignedCms::SignerInfo - pTspClient->GetHashAlgorithm()=tspHashNone");
        }
        client->m_eHashAlg = static_cast<QELTsp2Lib::TspHash::tspHashAlgorithm>(algorithm);
    }
    // The imprint has to be made with the algorithm the client will name in its request. The cast
    // works because both enumerations use the same numbers.
    const Bytes imprint =
        ComputeSignatureHash(m_pSigner, static_cast<CryptHash::cptHashAlgorithm>(client->GetHashAlgorithm()));
    const TimeStampAttribute attribute = TimeStampAttribute::CreateFromTimeStamp(
        TimeStampAttribute::timeStampTypeSignature, client->TimeStamp(imprint, false));
    AddUnsignedAttribute(attribute);
    // The list is read back from the message instead of appending the new attribute, so it shows
    // what is really stored there, in its stored order.
    qelstd::QELVector<TimeStampAttribute> timeStamps = ParseSignatureTimeStamps(m_pSigner);
    m_vSignatureTimeStamps.GetVector().swap(timeStamps.GetVector());
    if (!m_vSignatureTimeStamps.IsEmpty())
        m_eCmsType = cptCmsTypeCmsTimeStamp;
}

}  // namespace QELCrypt2Lib
