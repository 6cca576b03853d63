// SignedCades::SignerInfo: the CAdES attributes of one signer (ETSI TS
// 101 733), the level they give, the upgrade to CAdES-T and the imprint of
// an archive time stamp v2 over the stored encoding.
#include <openssl/cms.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <string>

#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/CryptLogger.h"
#include "QELCrypt2/SignedCades.h"
#include "QELTsp2/TspClient.h"
#include "cms/AttributeSupport.h"
#include "cms/CadesInternal.h"
#include "qel_openssl/qel_owners.hpp"

namespace QELCrypt2Privat {

// An attribute type by its OpenSSL object where OpenSSL has one (looked up
// by NID, without parsing the dotted text every time), else by its OID.
struct AttributeKind {
    // NID_undef here sends the counting helpers and SingleAttribute down the path that uses `oid`;
    // a known NID makes them ignore the text.
    int nid;
    const char* oid;
};

}  // namespace QELCrypt2Privat

namespace QELCrypt2Lib {

using QELCrypt2Privat::DerElement;
using QELCrypt2Privat::DerWalker;
using QELCrypt2Privat::HoldsCertificateIds;
using QELCrypt2Privat::HoldsCertificateValues;
using QELCrypt2Privat::HoldsRevocationIds;
using QELCrypt2Privat::HoldsRevocationValues;
using QELCrypt2Privat::SignedDataLayout;
using QELCrypt2Privat::Widen;
using Bytes = qelstd::QELArray<unsigned char>;

namespace {

using Kind = QELCrypt2Privat::AttributeKind;

// Both signing certificate kinds serve one purpose: SingleAttribute tries this one first and turns
// to the V2 kind when the signer has none of these.
const Kind kSigningCertificate{NID_id_smime_aa_signingCertificate, "1.2.840.113549.1.9.16.2.12"};
const Kind kSigningCertificateV2{NID_id_smime_aa_signingCertificateV2, "1.2.840.113549.1.9.16.2.47"};
const Kind kSignaturePolicy{NID_id_smime_aa_ets_sigPolicyId, "1.2.840.113549.1.9.16.2.15"};
// With no NID, the lookup in SingleAttribute builds an object from the dotted text first, and the
// count goes through the text overload.
const Kind kMimeType{NID_undef, "0.4.0.1733.2.1"};
// LoadContentHintAttrs uses the `nid` of this entry directly, with no fall back to the OID, so it
// has to keep a real NID.
const Kind kContentHints{NID_id_smime_aa_contentHint, "1.2.840.113549.1.9.16.2.4"};
const Kind kSignatureTimeStamp{NID_id_smime_aa_timeStampToken, "1.2.840.113549.1.9.16.2.14"};
const Kind kCertificateRefs{NID_id_smime_aa_ets_CertificateRefs, "1.2.840.113549.1.9.16.2.21"};
const Kind kRevocationRefs{NID_id_smime_aa_ets_RevocationRefs, "1.2.840.113549.1.9.16.2.22"};
const Kind kCertificateValues{NID_id_smime_aa_ets_certValues, "1.2.840.113549.1.9.16.2.23"};
const Kind kRevocationValues{NID_id_smime_aa_ets_revocationValues, "1.2.840.113549.1.9.16.2.24"};
// This kind is looked for but not read: finding one makes Upgrade refuse the signer with code 152.
const Kind kArchiveTimeStamp{NID_id_smime_aa_ets_archiveTimeStamp, "1.2.840.113549.1.9.16.2.27"};
// The text is used directly as well, to collect these attributes in ParseArchiveTimeStampsV2 and
// to add one in AddArchiveTimeStampV2.
const Kind kArchiveTimeStampV2{NID_undef, "1.2.840.113549.1.9.16.2.48"};

// Picks between the int and the text overload of the base class. The count is asked of the signer
// object itself, so its m_pSigner has to be set before this is called on it.
int SignedCount(const SignedCms::SignerInfo& signer, const Kind& kind) {
    return kind.nid != NID_undef ? signer.GetSignedAttrCount(kind.nid) : signer.GetSignedAttrCount(kind.oid);
}

int UnsignedCount(const SignedCms::SignerInfo& signer, const Kind& kind) {
    return kind.nid != NID_undef ? signer.GetUnsignedAttrCount(kind.nid) : signer.GetUnsignedAttrCount(kind.oid);
}

const int kNameFlags = 0x1010008;

using Level = SignedCades::cptCadesLevel;

}  // namespace

// While the base constructor runs, the members of this class do not exist yet, so it cannot read
// the CAdES attributes. That is done in the body, once the members below have their starting
// values.
SignedCades::SignerInfo::SignerInfo(const SignedCades* parent, const CMS_SignerInfo* signer, const X509* certificate)
    : SignedCms::SignerInfo(parent, signer, certificate),
      m_pSignedCades(parent),
      m_pSignaturePolicy(nullptr),
      m_eCadesType(cadesTypeNone),
      m_bSignaturePolicy(false) {
    // Replaces the logger of the base part with one that names this class. The pointer is null
    // between delete and new, so a throwing `new` does not leave the base destructor a dangling
    // pointer.
    delete m_pLogger;
    m_pLogger = nullptr;
    m_pLogger = new CryptLogger(L"SignedCades.SignerInfo");
    // The base constructor has read the CMS part of the signer already.
    ParseCadesSigner(signer, certificate, true);
}

// Builds on a base view that is already decoded: the base part is copied and just the CAdES
// attributes are read. ViewsFromBelow needs this signature, (owner, view below).
SignedCades::SignerInfo::SignerInfo(const SignedCades* parent, const SignedCms::SignerInfo& parsed)
    : SignedCms::SignerInfo(parsed),
      m_pSignedCades(parent),
      m_pSignaturePolicy(nullptr),
      m_eCadesType(cadesTypeNone),
      m_bSignaturePolicy(false) {
    delete m_pLogger;
    m_pLogger = nullptr;
    m_pLogger = new CryptLogger(L"SignedCades.SignerInfo");
    // The certificate may be null here, because ParseCadesSigner passes it on to the base parser
    // alone, and `true` skips that parser.
    ParseCadesSigner(parsed.GetSigner(), nullptr, true);
}

// Copies the decoded state without reading the message again. The container and m_pSignaturePolicy
// are copied as plain pointers, so the copy points at the same objects as `other`, and the
// container has to outlive both views.
SignedCades::SignerInfo::SignerInfo(const SignerInfo& other)
    : SignedCms::SignerInfo(other),
      m_pSignedCades(other.m_pSignedCades),
      m_pSignaturePolicy(other.m_pSignaturePolicy),
      m_eCadesType(other.m_eCadesType),
      m_vCadesLevels(other.m_vCadesLevels),
      m_bSignaturePolicy(other.m_bSignaturePolicy),
      m_SigningCertificate(other.m_SigningCertificate),
      m_SignaturePolicyAttribute(other.m_SignaturePolicyAttribute),
      m_MimeType(other.m_MimeType),
      m_vContentHints(other.m_vContentHints),
      m_CertificateRefs(other.m_CertificateRefs),
      m_RevocationRefs(other.m_RevocationRefs),
      m_CertificateValues(other.m_CertificateValues),
      m_RevocationValues(other.m_RevocationValues),
      m_vArchiveTimeStampsV2(other.m_vArchiveTimeStampsV2) {
    delete m_pLogger;
    m_pLogger = nullptr;
    m_pLogger = new CryptLogger(L"SignedCades.SignerInfo");
}

SignedCades::SignerInfo& SignedCades::SignerInfo::operator=(const SignerInfo& other) {
    if (this == &other)
        return *this;
    // A throw while this copy is built leaves the object as it was.
    SignerInfo copy(other);  // every member copied before any is changed
    SignedCms::SignerInfo::operator=(other);
    m_pSignedCades = copy.m_pSignedCades;
    m_pSignaturePolicy = copy.m_pSignaturePolicy;
    m_eCadesType = copy.m_eCadesType;
    // The copy is about to be destroyed, so its storage is taken over instead of being duplicated
    // once more.
    m_vCadesLevels.swap(copy.m_vCadesLevels);
    m_bSignaturePolicy = copy.m_bSignaturePolicy;
    m_SigningCertificate = copy.m_SigningCertificate;
    m_SignaturePolicyAttribute = copy.m_SignaturePolicyAttribute;
    m_MimeType = copy.m_MimeType;
    m_vContentHints = copy.m_vContentHints;
    m_CertificateRefs = copy.m_CertificateRefs;
    m_RevocationRefs = copy.m_RevocationRefs;
    m_CertificateValues = copy.m_CertificateValues;
    m_RevocationValues = copy.m_RevocationValues;
    m_vArchiveTimeStampsV2 = copy.m_vArchiveTimeStampsV2;
    return *this;
}

SignedCades::SignerInfo::~SignerInfo() = default;

// Logs `logLine` when error logging is on, then throws `code` with `message`, where null becomes
// an empty text. Callers go on to use the pointer they have just checked, with no return of their
// own, so this must not come back to them.
void SignedCades::SignerInfo::Fail(int code, const wchar_t* message, const std::string& logLine) const {
    if (m_pLogger && m_pLogger->IsError())
        m_pLogger->Error(Widen(logLine.c_str()).c_str());
    CryptException::Throw(code, message ? message : L"");
}

// ---- getters and parsers -----------------------------------------------------------------

X509_ATTRIBUTE* SignedCades::SignerInfo::SingleAttribute(bool isSigned, const Kind& kind, const Kind* alternative,
                                                         const char* getter, int absent, int several,
                                                         const char* what) const {
    // The getter's name opens each log line below, which shows which of the public getters failed.
    const std::string name(getter);
    if (!m_pSigner)
        Fail(101, L"SignedCades::SignerInfo - m_pSigner = NULL", name + ": m_pSigner is null");
    // Remembers which kind was matched, so that the search further down looks for the same kind
    // that was counted.
    const Kind* chosen = &kind;
    int count = isSigned ? SignedCount(*this, kind) : UnsignedCount(*this, kind);
    // The alternative is asked for when the first kind is absent, and the two counts are not added
    // up. One attribute of each kind gives count = 1 and returns the first kind; two of the first
    // kind give count = 2 and fail with `several`.
    if (count == 0 && alternative) {
        chosen = alternative;
        count = isSigned ? SignedCount(*this, *alternative) : UnsignedCount(*this, *alternative);
    }
    const std::string kindText = isSigned ? "Signed attribute " : "Unsigned attribute ";
    if (count == 0)
        Fail(absent, L"", name + ": " + kindText + what + " not found.");
    if (count > 1)
        Fail(several, L"", name + ": " + kindText + what + " occurs more than once.");
    // The count is exactly one from here on. The searches start at -1, which means before the
    // first attribute, so the position they find is that single attribute.
    int position = -1;
    if (chosen->nid != NID_undef) {
        position = isSigned ? CMS_signed_get_attr_by_NID(m_pSigner, chosen->nid, -1)
                            : CMS_unsigned_get_attr_by_NID(m_pSigner, chosen->nid, -1);
    } else {
        // The argument 1 makes OpenSSL accept dotted numbers only and not look the text up as a
        // name. The owner frees the object when this block ends, after the search has used it.
        const qelssl::Owner<ASN1_OBJECT> object(OBJ_txt2obj(chosen->oid, 1));
        if (!object)
            Fail(101, L"SignedCades::SignerInfo - pAsn1Obj = NULL", name + ": pAsn1Obj is null");
        position = isSigned ? CMS_signed_get_attr_by_OBJ(m_pSigner, object.get(), -1)
                            : CMS_unsigned_get_attr_by_OBJ(m_pSigner, object.get(), -1);
    }
    // The attribute returned still belongs to the signer: the caller must not free it or keep it
    // longer than the message.
    return isSigned ? CMS_signed_get_attr(m_pSigner, position) : CMS_unsigned_get_attr(m_pSigner, position);
}

// Code 134 stands for none of either kind and 135 for more than one of the kind chosen. Upgrade
// reports the same two cases with the same codes.
X509_ATTRIBUTE* SignedCades::SignerInfo::GetSigningCertAttr() const {
    return SingleAttribute(true, kSigningCertificate, &kSigningCertificateV2, "GetSigningCertAttr", 134, 135,
                           "signing certificate");
}

// ParseCadesSigner calls this after it has counted at least one policy, so 154 can reach just
// those who call the getter directly, while 155 can also stop a parse.
X509_ATTRIBUTE* SignedCades::SignerInfo::GetSignaturePolicyAttr() const {
    return SingleAttribute(true, kSignaturePolicy, nullptr, "GetSignaturePolicyAttr", 154, 155, "signature policy");
}

X509_ATTRIBUTE* SignedCades::SignerInfo::GetMimeTypeAttr() const {
    return SingleAttribute(true, kMimeType, nullptr, "GetMimeTypeAttr", 165, 166, "mime type");
}

// A repeated attribute is an error, not a choice of the first one. With two certificate refs
// attributes, ParseUnsignedCadesAttributes sees a count of 2, calls this getter, and the whole
// parse of the signer ends with code 179.
X509_ATTRIBUTE* SignedCades::SignerInfo::GetCertificateRefsAttr() const {
    return SingleAttribute(false, kCertificateRefs, nullptr, "GetCertificateRefsAttr", 178, 179, "certificate refs");
}

X509_ATTRIBUTE* SignedCades::SignerInfo::GetRevocationRefsAttr() const {
    return SingleAttribute(false, kRevocationRefs, nullptr, "GetRevocationRefsAttr", 181, 182, "revocation refs");
}

X509_ATTRIBUTE* SignedCades::SignerInfo::GetCertificateValuesAttr() const {
    return SingleAttribute(false, kCertificateValues, nullptr, "GetCertificateValuesAttr", 183, 184,
                           "certificate values");
}

X509_ATTRIBUTE* SignedCades::SignerInfo::GetRevocationValuesAttr() const {
    return SingleAttribute(false, kRevocationValues, nullptr, "GetRevocationValuesAttr", 185, 186, "revocation values");
}

namespace {

// The shared body of the Parse methods below. It is a free function and cannot call Fail, so it
// gets the logger, which may be null, and does the same log and throw for a null attribute.
template <class Attribute>
Attribute ParseAttribute(X509_ATTRIBUTE* attribute, const CryptLogger* logger, const char* parser) {
    if (!attribute) {
        if (logger && logger->IsError())
            logger->Error((Widen(parser) + L": pAttr is null").c_str());
        CryptException::Throw(102, L"SignedCades::SignerInfo - pAttr = NULL");
    }
    return QELCrypt2Privat::ReadStoredAttribute<Attribute>(attribute);
}

}  // namespace

// The Parse methods are paired with the getters above: the getter finds the single attribute and
// the parser turns it into a value. They change no member, so the caller decides where the result
// goes.
SigningCertificateAttribute SignedCades::SignerInfo::ParseSigningCertificate(X509_ATTRIBUTE* attribute) const {
    return ParseAttribute<SigningCertificateAttribute>(attribute, m_pLogger, "ParseSigningCertificate");
}

SignaturePolicyAttribute SignedCades::SignerInfo::ParseSignaturePolicy(X509_ATTRIBUTE* attribute) const {
    return ParseAttribute<SignaturePolicyAttribute>(attribute, m_pLogger, "ParseSignaturePolicy");
}

MimeTypeAttribute SignedCades::SignerInfo::ParseMimeType(X509_ATTRIBUTE* attribute) const {
    return ParseAttribute<MimeTypeAttribute>(attribute, m_pLogger, "ParseMimeType");
}

CertificateRefsAttribute SignedCades::SignerInfo::ParseCertificateRefs(X509_ATTRIBUTE* attribute) const {
    return ParseAttribute<CertificateRefsAttribute>(attribute, m_pLogger, "ParseCertificateRefs");
}

RevocationRefsAttribute SignedCades::SignerInfo::ParseRevocationRefs(X509_ATTRIBUTE* attribute) const {
    return ParseAttribute<RevocationRefsAttribute>(attribute, m_pLogger, "ParseRevocationRefs");
}

CertificateValuesAttribute SignedCades::SignerInfo::ParseCertificateValues(X509_ATTRIBUTE* attribute) const {
    return ParseAttribute<CertificateValuesAttribute>(attribute, m_pLogger, "ParseCertificateValues");
}

RevocationValuesAttribute SignedCades::SignerInfo::ParseRevocationValues(X509_ATTRIBUTE* attribute) const {
    return ParseAttribute<RevocationValuesAttribute>(attribute, m_pLogger, "ParseRevocationValues");
}

// Unlike the attributes that go through SingleAttribute, content hints may occur several times,
// and all of them are kept in the order the signer holds them.
void SignedCades::SignerInfo::LoadContentHintAttrs() {
    if (!m_pSigner)
        Fail(101, L"SignedCades::SignerInfo - m_pSigner = NULL", "GetContentHintAttr: m_pSigner is null");
    // Rebuilt on every parse: a signer read again keeps one entry per
    // attribute.
    m_vContentHints.RemoveAll();
    // Each position found is where the next search starts, and a negative result ends the loop.
    // With hints at positions 1 and 4, the searches give 1, then 4, then -1.
    for (int position = CMS_signed_get_attr_by_NID(m_pSigner, kContentHints.nid, -1); position >= 0;
         position = CMS_signed_get_attr_by_NID(m_pSigner, kContentHints.nid, position))
        ParseContentHint(position);
}

// `position` is an index into the signed attributes, as the search in LoadContentHintAttrs returns
// it. The entry is appended, so the caller has to empty the list first.
void SignedCades::SignerInfo::ParseContentHint(int position) {
    X509_ATTRIBUTE* attribute = m_pSigner ? CMS_signed_get_attr(m_pSigner, position) : nullptr;
    if (!attribute)
        Fail(102, L"SignedCades::SignerInfo - pAttr = NULL", "ParseContentHint: pAttr is null");
    m_vContentHints.Add(QELCrypt2Privat::ReadStoredAttribute<ContentHintAttribute>(attribute));
}

// Collects the attributes in list order and accepts more than one, since a signer can be given a
// further archive time stamp later. A list without them gives an empty result, not an error.
qelstd::QELVector<TimeStampAttribute> SignedCades::SignerInfo::ParseArchiveTimeStampsV2(
    const stack_st_X509_ATTRIBUTE* attributes) const {
    const qelssl::Owner<ASN1_OBJECT> object(OBJ_txt2obj(kArchiveTimeStampV2.oid, 1));
    if (!object)
        Fail(101, L"SignedCades::SignerInfo - pAsn1Obj = NULL", "ParseArchiveTimeStampsV2: pAsn1Obj is null");
    qelstd::QELVector<TimeStampAttribute> timeStamps;
    for (int position = X509at_get_attr_by_OBJ(attributes, object.get(), -1); position >= 0;
         position = X509at_get_attr_by_OBJ(attributes, object.get(), position)) {
        // Linked to the attribute in the list: validation data added to the
        // token later is written back there.
        X509_ATTRIBUTE* attribute = X509at_get_attr(attributes, position);
        if (attribute)
            timeStamps.Add(QELCrypt2Privat::ReadStoredAttribute<TimeStampAttribute>(attribute));
    }
    return timeStamps;
}

// The first content hint with a non-empty type wins over the mime type attribute. With hints ""
// and "text/xml" and an attribute "text/plain", the result is "text/xml"; if both hints were
// empty, it would be "text/plain".
std::wstring SignedCades::SignerInfo::FindMimeTypeString() const {
    for (const ContentHintAttribute& hint : m_vContentHints)
        if (!hint.GetMimeType().empty())
            return hint.GetMimeType();
    return m_MimeType.GetMimeType();
}

// ---- reading the signer ---------------------------------------------------------------

void SignedCades::SignerInfo::ParseSignerInfo(const CMS_SignerInfo* signer, const X509* certificate) {
    // Reads the signer in full, the CMS part included. The constructors pass `true` instead,
    // because their base part is decoded by then.
    ParseCadesSigner(signer, certificate, false);
}

void SignedCades::SignerInfo::ParseCadesSigner(const CMS_SignerInfo* signer, const X509* certificate, bool baseParsed) {
    if (!signer)
        Fail(102, L"SignedCades::SignerInfo - pSigner=NULL", "ParseSignerInfo: Bad parameter - pSigner is null");
    // Set before anything is counted, because the counting helpers and the getters work on this
    // member and not on the parameter. The const is cast away because the upgrade methods add
    // attributes through the same pointer.
    m_pSigner = const_cast<CMS_SignerInfo*>(signer);
    if (!HasSignedAttributes())
        Fail(114, L"", "ParseSignerInfo: No signed attributes.");
    // Back to the lowest type, from which the steps below raise it according to what they find.
    m_eCadesType = cadesTypeNone;
    // Rebuilt on every parse, as the content hints are: a signer read again
    // lists each level once.
    m_vCadesLevels.clear();
    if (!baseParsed)
        SignedCms::SignerInfo::ParseSignerInfo(signer, certificate);

    // The sum decides whether there is anything to read; the getter then settles which kind is
    // used. One V2 attribute alone gives 0 + 1 = 1 and leads to BES with the levels B and BB.
    if (SignedCount(*this, kSigningCertificate) + SignedCount(*this, kSigningCertificateV2) > 0) {
        m_SigningCertificate = ParseSigningCertificate(GetSigningCertAttr());
        m_eCadesType = cadesTypeBES;
        m_vCadesLevels.push_back(cadesLevelB);
        m_vCadesLevels.push_back(cadesLevelBB);
    } else {
        // The Reset calls in this method matter when a signer is read again: without them, an
        // attribute that is gone would still show its old value.
        m_SigningCertificate.Reset();
    }
    m_bSignaturePolicy = SignedCount(*this, kSignaturePolicy) > 0;
    if (m_bSignaturePolicy) {
        X509_ATTRIBUTE* policy = GetSignaturePolicyAttr();
        if (!policy)
            Fail(109, L"", "ParseSignerInfo: pSignaturePolicy=NULL");
        m_SignaturePolicyAttribute = ParseSignaturePolicy(policy);
        // The policy replaces the type BES but adds no level to the list. It does not depend on
        // the signing certificate having been found.
        m_eCadesType = cadesTypeEPES;
    } else {
        m_SignaturePolicyAttribute.Reset();
    }
    if (SignedCount(*this, kMimeType) > 0)
        m_MimeType = ParseMimeType(GetMimeTypeAttr());
    else
        m_MimeType.Reset();
    // The order of the last three calls counts: DetectLevel judges the references, the values and
    // the archive time stamps that ParseUnsignedCadesAttributes has just stored.
    LoadContentHintAttrs();
    ParseUnsignedCadesAttributes();
    DetectLevel();
}

// Brings the members for the unsigned attributes in line with the message, by reading or resetting
// each. It leaves the type and the levels alone, so Upgrade and AddArchiveTimeStampV2 can call it
// after they have changed the message.
void SignedCades::SignerInfo::ParseUnsignedCadesAttributes() {
    if (UnsignedCount(*this, kCertificateRefs) > 0)
        m_CertificateRefs = ParseCertificateRefs(GetCertificateRefsAttr());
    else
        m_CertificateRefs.Reset();
    if (UnsignedCount(*this, kRevocationRefs) > 0)
        m_RevocationRefs = ParseRevocationRefs(GetRevocationRefsAttr());
    else
        m_RevocationRefs.Reset();
    if (UnsignedCount(*this, kCertificateValues) > 0)
        m_CertificateValues = ParseCertificateValues(GetCertificateValuesAttr());
    else
        m_CertificateValues.Reset();
    if (UnsignedCount(*this, kRevocationValues) > 0)
        m_RevocationValues = ParseRevocationValues(GetRevocationValuesAttr());
    else
        m_RevocationValues.Reset();

    // The X509at_* functions read a list: a view of the signer's unsigned
    // attributes, which the message keeps owning.
    qelssl::UnownedAttributeList view(sk_X509_ATTRIBUTE_new_null());
    // The list starts empty and the owner frees the list itself but not its attributes, which
    // belong to the signer.
    if (!view)
        Fail(101, L"", "ParseArchiveTimeStampsV2: sk_X509_ATTRIBUTE_new_null() failed");
    // The push returns the new length, so 0 means failure. Pointers go in, not copies, which is
    // what lets a time stamp view lead back to the attribute in the message.
    for (int i = 0; i < CMS_unsigned_get_attr_count(m_pSigner); ++i)
        if (!sk_X509_ATTRIBUTE_push(view.get(), CMS_unsigned_get_attr(m_pSigner, i)))
            Fail(101, L"", "ParseArchiveTimeStampsV2: sk_X509_ATTRIBUTE_push() failed");
    m_vArchiveTimeStampsV2 = ParseArchiveTimeStampsV2(view.get());
}

// Looks at what the container holds, not at this signer's own attributes: certificates and,
// besides them, CRLs or OCSP responses. Two certificates and one OCSP response are enough; two
// certificates alone add nothing. It appends to the list and leaves the type unchanged.
void SignedCades::SignerInfo::AppendLongTermLevels(bool archived) {
    const SignedCades* container = m_pSignedCades;
    if (!container || container->GetCertificates().IsEmpty() ||
        (container->GetCrls().IsEmpty() && container->GetOcspResponses().IsEmpty()))
        return;
    m_vCadesLevels.push_back(archived ? cadesLevelLTA : cadesLevelLT);
    m_vCadesLevels.push_back(cadesLevelBLT);
}

void SignedCades::SignerInfo::DetectLevel() {
    // The level follows the attributes present, not the order in which
    // they were added.
    if (UnsignedCount(*this, kSignatureTimeStamp) == 0)
        return;
    // Both kinds of references must hold entries to get beyond T. Certificate refs with two
    // identifiers but no revocation refs still give T, even if values or an archive time stamp are
    // present.
    if (!HoldsCertificateIds(m_CertificateRefs) || !HoldsRevocationIds(m_RevocationRefs)) {
        m_eCadesType = cadesTypeT;
        m_vCadesLevels.push_back(cadesLevelT);
        m_vCadesLevels.push_back(cadesLevelBT);
    } else if (!HoldsCertificateValues(m_CertificateValues) || !HoldsRevocationValues(m_RevocationValues)) {
        // Type C adds no entry of its own to the level list; the call at the end may still add the
        // long-term ones.
        m_eCadesType = cadesTypeC;
    } else {
        // An archive time stamp counts once references and values are complete: without it the
        // type is XL, with it A.
        m_eCadesType = m_vArchiveTimeStampsV2.IsEmpty() ? cadesTypeXL : cadesTypeA;
    }
    // LTA is listed for type A alone. A signer with an archive time stamp but incomplete
    // references has type T here and gets LT, provided the container holds the data.
    AppendLongTermLevels(m_eCadesType == cadesTypeA);
}

// Works from the decoded time stamps and not from an attribute count, so m_vSignatureTimeStamps
// must be up to date before the call.
void SignedCades::SignerInfo::SetValidationLevel() {
    // As DetectLevel, for the references and values just added.
    if (m_vSignatureTimeStamps.IsEmpty())
        return;
    // With incomplete references the type stays as it is. The outcome is XL or C and never A;
    // AddArchiveTimeStampV2 sets A itself.
    if (HoldsCertificateIds(m_CertificateRefs) && HoldsRevocationIds(m_RevocationRefs))
        m_eCadesType = HoldsCertificateValues(m_CertificateValues) && HoldsRevocationValues(m_RevocationValues)
                           ? cadesTypeXL
                           : cadesTypeC;
    AppendLongTermLevels(!m_vArchiveTimeStampsV2.IsEmpty());
}

// ---- upgrade ----------------------------------------------------------------------------

void SignedCades::SignerInfo::Upgrade(SignedCades::cptCadesType type, const QELTsp2Lib::TspClient* client,
                                      const X509ChainPolicy* chainPolicy) {
    if (m_pLogger->IsInfo())
        m_pLogger->InfoFormat(L"Upgrade(Signer:%ls Type:%ld)", m_certificate.GetSubjectStringX500(kNameFlags).c_str(),
                              static_cast<long>(type));
    // A request for no type leaves the signer and the container untouched, as does the return for
    // BES and EPES below.
    if (type <= 0) {
        if (m_pLogger->IsDebug())
            m_pLogger->Debug(L"Upgrade: Invalid requested level.");
        return;
    }
    // Counts as SingleAttribute chooses: the V2 kind matters when the first kind is absent, so one
    // of each passes as 1.
    int signingCertificates = SignedCount(*this, kSigningCertificate);
    if (signingCertificates == 0)
        signingCertificates = SignedCount(*this, kSigningCertificateV2);
    if (signingCertificates == 0)
        Fail(134, L"", "Upgrade: Missing signing certificate attribute.");
    if (signingCertificates > 1)
        Fail(135, L"",
             "Upgrade: More signing certificate attributes (AttrCount=" + std::to_string(signingCertificates) + ").");
    // The comparisons with `<=` and `>=` in this method rely on the enumerators rising with the
    // level.
    if (type <= cadesTypeEPES) {
        if (m_pLogger->IsDebug())
            m_pLogger->Debug(L"Upgrade: CAdES-BES or CADES-EPES upgrade not necessary.");
        return;
    }
    if (UnsignedCount(*this, kArchiveTimeStamp) > 0)
        Fail(152, L"", "Upgrade: Unsupported archive signature.");
    // Taken before anything is added, so it tells whether the signer came with an archive time
    // stamp. Such a stamp was made over the unsigned attributes present at the time and would not
    // cover ones added now, so the steps below refuse to add a signature time stamp, references or
    // values to such a signer.
    const bool archived = UnsignedCount(*this, kArchiveTimeStampV2) > 0;
    if (UnsignedCount(*this, kSignatureTimeStamp) == 0) {
        if (archived)
            Fail(102, L"", "Upgrade: Cannot add signature timestamp. Archive timestamp found.");
        AddTimeStamp(client);
    }
    // References on their own are added for exactly type C, and values from XL upwards. Each needs
    // both of its attributes to be absent: for XL with certificate values but no revocation
    // values, needsValues is false and nothing is added. For type T both flags are false.
    const bool needsReferences =
        type == cadesTypeC && UnsignedCount(*this, kCertificateRefs) == 0 && UnsignedCount(*this, kRevocationRefs) == 0;
    const bool needsValues = type >= cadesTypeXL && UnsignedCount(*this, kCertificateValues) == 0 &&
                             UnsignedCount(*this, kRevocationValues) == 0;
    if (needsReferences || needsValues) {
        if (archived)
            Fail(102, L"",
                 needsReferences
                     ? "Upgrade: Cannot add certificate and revocation references. Archive timestamp found."
                     : "Upgrade: Cannot add certificate and revocation references or values. Archive timestamp found.");
        // The time stamp tokens are completed before the signer's own data is added.
        // needsReferences is passed to both steps and tells them which of the two cases is
        // running, since it is false when values are wanted.
        AddValidationDataToTimeStamps(m_vSignatureTimeStamps, chainPolicy, needsReferences);
        // The views show the tokens as they now stand in the message.
        qelstd::QELVector<TimeStampAttribute> stamps = ParseSignatureTimeStamps(m_pSigner);
        m_vSignatureTimeStamps.GetVector().swap(stamps.GetVector());
        AddValidationData(chainPolicy, nullptr, needsReferences);
    }
    if (type == cadesTypeA && archived) {
        // The next archive time stamp covers the earlier ones together with
        // the validation data of their TSA signers.
        AddValidationDataToTimeStamps(m_vArchiveTimeStampsV2, chainPolicy, false);
        // The tokens were changed inside the message, so the decoded attributes are read again
        // before the new imprint is made.
        ParseUnsignedCadesAttributes();
    }
    // Has to be the last addition, because its imprint covers the unsigned attributes present at
    // this moment. From BES to A the order is signature time stamp, validation data, archive time
    // stamp; a signer already at A gets one more archive time stamp.
    if (type == cadesTypeA)
        AddArchiveTimeStampV2(client);
    // Hands the changed view to the container. The container is held as const, hence the cast.
    if (m_pSignedCades)
        const_cast<SignedCades*>(m_pSignedCades)->UpdateSignerCades(*this);
}

// Upgrade calls this when the signer has no signature time stamp and no archive time stamp v2,
// which is why the long-term level appended at the end is LT and not LTA.
void SignedCades::SignerInfo::AddTimeStamp(const QELTsp2Lib::TspClient* client) {
    if (!client) {
        if (m_pLogger->IsDebug())
            m_pLogger->Debug(L"Adding timestamp...");
        Fail(102, L"SignedCades::SignerInfo - pTspClient=NULL", "AddTimeStamp: Bad parameter - pTspClient is null");
    }
    // The client keeps the hash algorithm it is given (RFC 3161 requests
    // name their digest): the one place that writes through it.
    SignedCms::SignerInfo::AddTimeStamp(const_cast<QELTsp2Lib::TspClient*>(client));
    // The level follows the message: it is raised if the base class really left a time stamp
    // attribute there.
    if (UnsignedCount(*this, kSignatureTimeStamp) == 0)
        return;
    m_eCadesType = cadesTypeT;
    m_vCadesLevels.push_back(cadesLevelT);
    m_vCadesLevels.push_back(cadesLevelBT);
    AppendLongTermLevels(false);
}

void SignedCades::SignerInfo::AddArchiveTimeStampV2(const QELTsp2Lib::TspClient* constClient) {
    if (m_pLogger->IsDebug())
        m_pLogger->Debug(L"Adding archive timestamp v2...");
    if (!constClient)
        Fail(102, L"SignedCades::SignerInfo - pTspClient=NULL",
             "AddArchiveTimeStampV2: Bad parameter - pTspClient is null");
    // The client keeps the hash algorithm it is given, as for the signature
    // time stamp.
    auto* client = const_cast<QELTsp2Lib::TspClient*>(constClient);
    // A client without a hash algorithm takes over the signer's own digest and keeps it for later
    // requests. One that has an algorithm set is left as it is.
    if (client->GetHashAlgorithm() == QELTsp2Lib::TspHash::tspHashNone) {
        CryptHash::cptHashAlgorithm algorithm = CryptHash::cptHashNone;
        try {
            // Throws for a NID it cannot map; the catch turns that into the error for a hash
            // algorithm that is not set.
            algorithm = CryptHash::GetHashAlgorithmByNID(m_nHashAlgorithm);
        } catch (const CryptException&) {
            Fail(102, L"", "AddArchiveTimeStampV2: Bad parameter - Hash algorithm not set");
        }
        // This cast and the one back for the imprint require both enums to give an algorithm the
        // same number.
        client->m_eHashAlg = static_cast<QELTsp2Lib::TspHash::tspHashAlgorithm>(algorithm);
    }
    // Computed before the new attribute is added, so the time stamp covers the earlier attributes
    // and not itself. Without a container, null is passed and the method fails with code 102.
    const Bytes imprint = ComputeArchiveV2Hash(m_pSignedCades ? m_pSignedCades->GetCms() : nullptr, m_pSigner,
                                               static_cast<CryptHash::cptHashAlgorithm>(client->GetHashAlgorithm()));
    const Bytes token = client->TimeStamp(imprint, false).Encode(false);
    // An empty token is caught before OpenSSL sees it. V_ASN1_SEQUENCE says that the bytes are a
    // complete encoded SEQUENCE, to be stored as the attribute's value; OpenSSL keeps its own copy
    // and returns 1 on success.
    if (token.IsEmpty() || CMS_unsigned_add1_attr_by_txt(m_pSigner, kArchiveTimeStampV2.oid, V_ASN1_SEQUENCE,
                                                         token.GetData(), static_cast<int>(token.GetSize())) != 1)
        Fail(137, L"", "AddUnsignedAttribute: CMS_unsigned_add1_attr() failed.");
    // Reading the attributes again brings the new time stamp into m_vArchiveTimeStampsV2, which
    // the check below and later upgrades use.
    ParseUnsignedCadesAttributes();
    if (m_vArchiveTimeStampsV2.IsEmpty())
        return;
    m_eCadesType = cadesTypeA;
    // LTA is listed for the time stamp alone, while BLT also needs certificates and revocation
    // data in the container. AppendLongTermLevels ties both entries to that data, so it is not
    // used here.
    m_vCadesLevels.push_back(cadesLevelLTA);
    const SignedCades* container = m_pSignedCades;
    if (container && !container->GetCertificates().IsEmpty() &&
        (!container->GetCrls().IsEmpty() || !container->GetOcspResponses().IsEmpty()))
        m_vCadesLevels.push_back(cadesLevelBLT);
}

// ---- the archive time stamp v2 imprint --------------------------------------------------

Bytes SignedCades::SignerInfo::ComputeArchiveV2Hash(CMS_ContentInfo* cms, const CMS_SignerInfo* signer,
                                                    CryptHash::cptHashAlgorithm algorithm) const {
    if (!cms)
        Fail(102, L"SignedCades - pCades=NULL", "ComputeArchiveV2Hash: Bad parameter - pCades is null");
    if (!signer)
        Fail(102, L"SignedCades::SignerInfo - pSigner=NULL", "ComputeArchiveV2Hash: Bad parameter - pSigner is null");
    // OpenSSL returns null here for a message that is not SignedData, so other content types stop
    // at this point.
    if (!CMS_get0_SignerInfos(cms))
        Fail(114, L"", "ComputeArchiveV2Hash: Bad format - pSignedData is null");
    // An archive time stamp vouches for the content: it must still match.
    const_cast<SignerInfo*>(this)->VerifyContent(signer);

    // The pieces come from the encoding the container writes (unsigned
    // attributes in their order, signed attributes as stored).
    const bool own = m_pSignedCades && m_pSignedCades->GetCms() == cms;
    // The container's own encoding is used when `cms` is its message, since it knows the signed
    // attributes as stored. For another message, EncodeCades has none to put back.
    const Bytes der = own ? m_pSignedCades->Encode() : QELCrypt2Privat::EncodeCades(cms);
    // The walker and the elements found through it refer to bytes of `der`, so `der` has to live
    // until the last piece is hashed.
    const DerWalker walker(der.GetData(), der.GetSize());
    SignedDataLayout layout;
    std::vector<DerElement> fields;
    if (der.IsEmpty() || !ReadSignedDataLayout(walker, layout) || !walker.Children(layout.signedData, fields))
        Fail(108, L"", "ComputeArchiveV2Hash: SignedData.encapContentInfo - pData is null");

    CryptHash hash(algorithm);
    // Feeds an element with its tag and length bytes, exactly as they stand in the encoding. The
    // order of the calls from here on is part of the imprint: swapping two of them gives another
    // digest.
    auto feed = [&](const DerElement& element) { hash.Update(walker.Data() + element.offset, element.Total()); };
    // Index 2 follows from the order of the SignedData fields: version is 0, digestAlgorithms is
    // 1, encapContentInfo is 2.
    feed(fields[2]);  // encapContentInfo
    // In a detached signature encapContentInfo carries no content, so the container's content is
    // hashed right after it, as plain bytes without a header.
    if (CMS_is_detached(cms) == 1) {
        if (!m_pSignedCades || m_pSignedCades->m_aContent.IsEmpty())
            Fail(121, L"", "ComputeArchiveV2Hash: Signature is detached and no content is present");
        hash.Update(m_pSignedCades->m_aContent);
    }
    // Certificates and CRLs are optional fields; one that is absent adds nothing to the hash.
    if (layout.certificates)
        feed(*layout.certificates);
    if (layout.crls)
        feed(*layout.crls);

    DerElement element;
    std::vector<DerElement> parts;
    // Five is the number of fields a SignerInfo has without its two optional attribute sets.
    if (!QELCrypt2Privat::FindSignerElement(walker, layout, cms, signer, element) || !walker.Children(element, parts) ||
        parts.size() < 5)
        Fail(108, L"", "ComputeArchiveV2Hash: SignedData.SignerInfo.version - pData=NULL");
    // version, sid, digestAlgorithm, [0] signedAttrs, signatureAlgorithm,
    // signature, [1] unsignedAttrs (RFC 5652, 5.3)
    if (parts.size() != 7 || parts[3].tag != 0xA0)
        Fail(108, L"",
             parts.size() < 7 || parts[3].tag != 0xA0
                 ? "ComputeArchiveV2Hash: SignedData.SignerInfo.signedAttrs - pData=NULL"
                 : "ComputeArchiveV2Hash: SignedData.SignerInfo.unsignedAttrs - pData=NULL");
    if (parts[6].tag != 0xA1)
        Fail(108, L"", "ComputeArchiveV2Hash: SignedData.SignerInfo.unsignedAttrs - pData=NULL");
    // Takes version to signature as whole elements. The signed attributes go in with their [0]
    // tag, as they stand in the message, and not with the SET tag under which they are signed.
    for (size_t i = 0; i < 6; ++i)
        feed(parts[i]);
    if (parts[6].length == 0)
        Fail(108, L"", "ComputeArchiveV2Hash: SignedData.SignerInfo.unsignedAttrs - pBer=NULL");
    // Hashes the unsigned attributes without the [1] tag and length around them. With two
    // attributes of 1500 and 2000 bytes, exactly those 3500 bytes go in; the outer length, which
    // grows when another attribute is added, stays out of the imprint.
    hash.Update(walker.Data() + parts[6].ContentOffset(), parts[6].length);
    Bytes digest;
    hash.Finish(digest);
    return digest;
}

}  // namespace QELCrypt2Lib
