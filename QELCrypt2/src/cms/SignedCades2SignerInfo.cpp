// SignedCades2::SignerInfo: the baseline level of one signer (ETSI EN
// 319 122-1, 4), its upgrade, the LT step (validation data into the
// SignedData) and the LTA step (archive time stamp v3 with its ATS hash
// index, 5.5.3).
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/CryptLogger.h"
#include "QELCrypt2/SignedCades2.h"
#include "QELCrypt2/Utils.h"
#include "QELCrypt2/ValidationDataStore.h"
#include "QELCrypt2/VerifierCms.h"
#include "QELCrypt2/X509Crl.h"
#include "QELOcsp2/OcspResponse.h"
#include "QELTsp2/TspClient.h"
#include "cms/AttributeSupport.h"
#include "cms/CadesInternal.h"
#include "qel_openssl/qel_owners.hpp"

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

// Attribute types are compared by their dotted form. The v3 one is the archive time stamp this
// class reads and writes; the two below it are looked up only so that Upgrade can refuse a signer
// that carries them.
const char kArchiveTimeStampV3[] = "0.4.0.1733.2.4";
const char kArchiveTimeStamp[] = "1.2.840.113549.1.9.16.2.27";
const char kArchiveTimeStampV2[] = "1.2.840.113549.1.9.16.2.48";
const char kSigningCertificate[] = "1.2.840.113549.1.9.16.2.12";
const char kSigningCertificateV2[] = "1.2.840.113549.1.9.16.2.47";
const int kNameFlags = 0x1010008;

// The X509at_* functions read a list: a view of the signer's unsigned
// attributes, which the message keeps owning.
qelssl::UnownedAttributeList UnsignedAttributeView(CMS_SignerInfo* signer) {
    // The list exists even when there is nothing to put in it, so a null signer or one without
    // unsigned attributes gives an empty list and not a null pointer. It is a snapshot: an
    // attribute added to the signer later does not show up in it.
    qelssl::UnownedAttributeList view(sk_X509_ATTRIBUTE_new_null());
    if (!view)
        CryptException::Throw(101, L"");
    for (int i = 0; signer && i < CMS_unsigned_get_attr_count(signer); ++i)
        if (!sk_X509_ATTRIBUTE_push(view.get(), CMS_unsigned_get_attr(signer, i)))
            CryptException::Throw(101, L"");
    return view;
}

// Certificates alone are not enough, and neither is revocation data alone. A container with three
// certificates and no CRL or OCSP response gives false; one OCSP response more gives true.
bool HoldsLongTermData(const SignedCms* container) {
    return container && !container->GetCertificates().IsEmpty() &&
           (!container->GetCrls().IsEmpty() || !container->GetOcspResponses().IsEmpty());
}

}  // namespace

SignedCades2::SignerInfo::SignerInfo(const SignedCades2* container, const CMS_SignerInfo* signer,
                                     const X509* certificate)
    : SignedCades::SignerInfo(container, signer, certificate),
      m_pSignedCades2(container),
      m_nCadesType(cadesTypeNone),
      m_pvArchiveTimeStampsV3Data(nullptr),
      m_tCheckTime(0) {
    // The base constructor has already made a logger under its own name. The pointer is null
    // between delete and new, so an allocation that throws does not leave it pointing at freed
    // memory.
    delete m_pLogger;
    m_pLogger = nullptr;
    m_pLogger = new CryptLogger(L"SignedCades2.SignerInfo");
    // The base constructors have read the signer as a CMS and a CAdES
    // signer; reading it through ParseSignerInfo again would decode every
    // attribute twice and append the CAdES level list a second time.
    ReadBaselineAttributes();
}

// Starts from a signer that the CAdES parse has already read: the base part is copied and only the
// v3 archive stamps and the baseline level are read here.
SignedCades2::SignerInfo::SignerInfo(const SignedCades2* container, const SignedCades::SignerInfo& parsed)
    : SignedCades::SignerInfo(parsed),
      m_pSignedCades2(container),
      m_nCadesType(cadesTypeNone),
      m_pvArchiveTimeStampsV3Data(nullptr),
      m_tCheckTime(0) {
    delete m_pLogger;
    m_pLogger = nullptr;
    m_pLogger = new CryptLogger(L"SignedCades2.SignerInfo");
    ReadBaselineAttributes();
}

// The verification records are duplicated because each object deletes its own in the destructor.
// The level and the stamps are taken over as they are, without reading the attributes again, while
// the check time starts at 0.
SignedCades2::SignerInfo::SignerInfo(const SignerInfo& other)
    : SignedCades::SignerInfo(other),
      m_pSignedCades2(other.m_pSignedCades2),
      m_nCadesType(other.m_nCadesType),
      m_vArchiveTimeStampsV3(other.m_vArchiveTimeStampsV3),
      m_pvArchiveTimeStampsV3Data(other.m_pvArchiveTimeStampsV3Data ? new qelstd::QELVector<TimeStampVerificationData>(
                                                                          *other.m_pvArchiveTimeStampsV3Data)
                                                                    : nullptr),
      m_tCheckTime(0) {
    delete m_pLogger;
    m_pLogger = nullptr;
    m_pLogger = new CryptLogger(L"SignedCades2.SignerInfo");
}

SignedCades2::SignerInfo& SignedCades2::SignerInfo::operator=(const SignerInfo& other) {
    if (this == &other)
        return *this;
    // Both copies are made before anything in this object changes, so running out of memory here
    // leaves the target as it was.
    qelstd::QELVector<TimeStampAttribute> stamps(other.m_vArchiveTimeStampsV3);
    std::unique_ptr<qelstd::QELVector<TimeStampVerificationData>> records(
        other.m_pvArchiveTimeStampsV3Data
            ? new qelstd::QELVector<TimeStampVerificationData>(*other.m_pvArchiveTimeStampsV3Data)
            : nullptr);
    SignedCades::SignerInfo::operator=(other);
    // From here on the copies are only moved into place. The swap leaves the old stamps in the
    // local vector, which frees them on return. The container pointer and the check time are not
    // assigned.
    m_nCadesType = other.m_nCadesType;
    m_vArchiveTimeStampsV3.GetVector().swap(stamps.GetVector());
    delete m_pvArchiveTimeStampsV3Data;
    m_pvArchiveTimeStampsV3Data = records.release();
    return *this;
}

SignedCades2::SignerInfo::~SignerInfo() {
    delete m_pvArchiveTimeStampsV3Data;
}

// Identity, not content: two objects are equal when they refer to the same signer structure in the
// same container. Copies of one object are therefore equal, while the same signature decoded into
// two containers is not.
bool SignedCades2::SignerInfo::Equals(const SignerInfo& other) const {
    return m_pSignedCades2 == other.m_pSignedCades2 && m_pSigner == other.m_pSigner;
}

// Callers carry on after this call as if the condition they tested were excluded, often by using
// the pointer they have just found null, so it must not return. The log line and the exception
// text are separate; a null message becomes an empty one.
void SignedCades2::SignerInfo::Fail2(int code, const wchar_t* message, const char* logLine) const {
    if (m_pLogger && m_pLogger->IsError())
        m_pLogger->Error(Widen(logLine).c_str());
    CryptException::Throw(code, message ? message : L"");
}

// ---- the level --------------------------------------------------------------------------

void SignedCades2::SignerInfo::ParseSignerInfo(const CMS_SignerInfo* signer, const X509* certificate) {
    // Reset before the base parse, so that an exception from it does not leave the level of the
    // signer read before.
    m_nCadesType = cadesTypeNone;
    SignedCades::SignerInfo::ParseSignerInfo(signer, certificate);
    ReadBaselineAttributes();
}

void SignedCades2::SignerInfo::ReadBaselineAttributes() {
    m_nCadesType = cadesTypeNone;
    const qelssl::UnownedAttributeList view = UnsignedAttributeView(m_pSigner);
    // The stamps have to be stored before the level is determined, because DetectBaselineLevel
    // looks at m_vArchiveTimeStampsV3 and not at the attributes.
    m_vArchiveTimeStampsV3 = ParseArchiveTimeStampsV3(view.get());
    DetectBaselineLevel();
}

void SignedCades2::SignerInfo::DetectBaselineLevel() {
    // B holds the signed attributes with the signing certificate. A
    // signature-policy identifier may be among them (ETSI EN 319 122-1
    // allows it at B-B), so a signer the CAdES parse classes as EPES is B
    // when it has the signing certificate.
    const bool signingCertificate =
        GetSignedAttrCount(kSigningCertificate) + GetSignedAttrCount(kSigningCertificateV2) > 0;
    // The level is built from the bottom up and a later test overrides an earlier one. This first
    // step takes over what the CAdES parse found; its other types start as none and can still be
    // raised below.
    if (m_eCadesType == SignedCades::cadesTypeT)
        m_nCadesType = cadesTypeT;
    else if (m_eCadesType == SignedCades::cadesTypeBES ||
             (m_eCadesType == SignedCades::cadesTypeEPES && signingCertificate))
        m_nCadesType = cadesTypeB;
    else
        m_nCadesType = cadesTypeNone;
    const SignedCms* container = m_pSignedCades2;
    // The revocation data is looked up in the container, which all its signers share, and not in
    // the signer. A signer of type T in a container with one CRL goes from T to LT here; without a
    // signature time stamp it stays where it was.
    if (!m_vSignatureTimeStamps.IsEmpty() && container &&
        (!container->GetCrls().IsEmpty() || !container->GetOcspResponses().IsEmpty()))
        m_nCadesType = cadesTypeLT;
    // Comes last because a v3 archive stamp decides the level whatever the steps above have set.
    if (!m_vArchiveTimeStampsV3.IsEmpty())
        m_nCadesType = cadesTypeLTA;
}

qelstd::QELVector<TimeStampAttribute> SignedCades2::SignerInfo::ParseArchiveTimeStampsV3(
    const stack_st_X509_ATTRIBUTE* attributes) const {
    // The 1 makes OpenSSL accept the dotted form only, so the lookup does not depend on a
    // registered name.
    const qelssl::Owner<ASN1_OBJECT> object(OBJ_txt2obj(kArchiveTimeStampV3, 1));
    if (!object)
        Fail2(101, L"SignedCades2::SignerInfo::ParseArchiveTimeStampsV3 - pAsn1Obj = NULL",
              "ParseArchiveTimeStampsV3: pAsn1Obj is null");
    qelstd::QELVector<TimeStampAttribute> stamps;
    // The search begins after the given position, hence -1 to include index 0. With matching
    // attributes at 1 and 3 the loop visits 1, then 3, then gets a negative position and ends. The
    // stamps keep the order of the attributes.
    for (int position = X509at_get_attr_by_OBJ(attributes, object.get(), -1); attributes && position >= 0;
         position = X509at_get_attr_by_OBJ(attributes, object.get(), position))
        stamps.Add(QELCrypt2Privat::ReadStoredAttribute<TimeStampAttribute>(X509at_get_attr(attributes, position)));
    return stamps;
}

// ---- the upgrade ------------------------------------------------------------------------

void SignedCades2::SignerInfo::CheckSigningCertificateCount() const {
    // The second form is counted only when the first is absent. A signer with neither fails with
    // 134, and one with two of the same form fails with 135.
    int count = GetSignedAttrCount(kSigningCertificate);
    if (count == 0)
        count = GetSignedAttrCount(kSigningCertificateV2);
    if (count == 0)
        Fail2(134, L"", "Upgrade: Missing signing certificate attribute.");
    if (count > 1)
        Fail2(135, L"",
              ("Upgrade: More signing certificate attributes (AttrCount=" + std::to_string(count) + ").").c_str());
}

// ---- verification -----------------------------------------------------------------------

void SignedCades2::SignerInfo::VerifyForUpgrade(SignedCades2::cptCadesType level, const X509ChainPolicy* chainPolicy,
                                                ValidationDataStore& store) {
    // The baseline verification with proof of existence gathers the data
    // that LT adds; without it, adding data nobody checked would make a
    // signature look long-term valid that is not. The verifier it runs
    // with: the whole chain under the caller's policy.
    VerifierCades verifier;
    verifier.SetVerifyOption(VerifierCms::cptVerifyWholeChain);
    // The setter takes a non-const pointer; the policy remains the caller's object.
    verifier.SetChainPolicy(const_cast<X509ChainPolicy*>(chainPolicy));
    Verify(verifier, &store, level);
}

// Runs the steps in ascending order, each building on the one before: signature time stamp,
// verification, validation data, archive time stamp. Failures leave by exception, and what an
// earlier step has added is not taken back. The comparisons need the level enumerators to stay in
// ascending order from B to LTA.
void SignedCades2::SignerInfo::Upgrade(SignedCades2::cptCadesType level, const QELTsp2Lib::TspClient* client,
                                       const X509ChainPolicy* chainPolicy) {
    if (m_pLogger->IsInfo())
        m_pLogger->InfoFormat(L"Upgrade(Signer:%ls Type:%ld)", m_certificate.GetSubjectStringX500(kNameFlags).c_str(),
                              static_cast<long>(level));
    // A level below B is not an error for the caller: it is logged at debug level and nothing
    // changes.
    if (level < cadesTypeB) {
        if (m_pLogger->IsDebug())
            m_pLogger->Debug(L"Upgrade: Invalid requested level.");
        return;
    }
    // Stands before the return for level B, so even a request that adds nothing fails when the
    // signing certificate attribute is missing or repeated.
    CheckSigningCertificateCount();
    if (level == cadesTypeB) {
        if (m_pLogger->IsDebug())
            m_pLogger->Debug(L"Upgrade: CAdES-B upgrade not necessary.");
        return;
    }
    // Tested before the first change, so a signer with one of the older archive stamps is refused
    // while it is still untouched.
    if (GetUnsignedAttrCount(kArchiveTimeStamp) > 0 || GetUnsignedAttrCount(kArchiveTimeStampV2) > 0)
        Fail2(152, L"", "Upgrade: Unsupported archive signature.");
    // An existing signature time stamp is kept and no second one is requested. If there is none
    // but a v3 archive stamp is present, the upgrade stops instead of putting a signature stamp
    // behind the archive stamp.
    if (m_vSignatureTimeStamps.IsEmpty()) {
        if (!m_vArchiveTimeStampsV3.IsEmpty())
            Fail2(152, L"", "Upgrade: Cannot add signature timestamp. Archive timestamp found.");
        AddTimeStamp(client);
    }
    if (level >= cadesTypeLT) {
        // Looks at the list again after AddTimeStamp, since the LT step relies on a stamp that was
        // really stored.
        if (m_vSignatureTimeStamps.IsEmpty())
            Fail2(152, L"", "Upgrade: Cannot add validation data. Signature timestamp not found.");
        // The store lives for this step only: the verification fills it and AddValidationData
        // empties its content into the container, so the two calls cannot change places.
        ValidationDataStore store;
        VerifyForUpgrade(level, chainPolicy, store);
        AddValidationData(store);
        // An archive time stamp over a signer without its validation data
        // would label a signature LTA that cannot be validated later.
        if (m_nCadesType < cadesTypeLT)
            Fail2(187, L"SignedCades2::SignerInfo - validation data not present",
                  "Upgrade: The signer has no certificate and revocation data after the LT step.");
    }
    // Must follow the LT step, because the hash index lists the certificates and CRL entries that
    // are in the container at this moment. Anything added afterwards would not be covered by it.
    if (level == cadesTypeLTA)
        AddArchiveTimeStampV3(const_cast<QELTsp2Lib::TspClient*>(client));
    // Hands the new state to the container last, so a step that throws keeps the container from
    // being given a half-upgraded signer object.
    if (m_pSignedCades2)
        const_cast<SignedCades2*>(m_pSignedCades2)->UpdateSignerCades(*this);
}

// ---- LT ---------------------------------------------------------------------------------

void SignedCades2::SignerInfo::AddValidationData(const ValidationDataStore& store) {
    if (m_pLogger->IsDebug())
        m_pLogger->Debug(L"Adding validation data...");
    qelstd::QELVector<X509Certificate> certificates;
    qelstd::QELVector<X509Crl> crls;
    qelstd::QELVector<QELOcsp2Lib::OcspResponse> responses;
    // The store's certificates and CRLs are shared, not duplicated: none of
    // them changes, and a CRL duplicate encodes and decodes it again.
    for (const ValidationDataPOEItem& item : store.GetCertificates())
        if (item.GetCertificate())
            certificates.Add(item.GetCertificate()->CopyWithUpRef());
    for (const ValidationDataPOEItem& item : store.GetCrls())
        if (item.GetCrl())
            crls.Add(item.GetCrl()->CopyWithUpRef());
    // Responses are copied by value, unlike the certificates and CRLs above. In all three loops an
    // item without its object is skipped.
    for (const ValidationDataPOEItem& item : store.GetOcsps())
        if (item.GetOcsp())
            responses.Add(*item.GetOcsp());
    auto* container = const_cast<SignedCades2*>(m_pSignedCades2);
    if (!container)
        Fail2(102, L"SignedCades2::SignerInfo - pSignedCades2=NULL", "AddValidationData: No container.");
    // The container is extended before the level is looked at, because HoldsLongTermData below
    // reads the container. This happens even for a signer without a signature time stamp, whose
    // level then stays as it is.
    container->AddCertificates(certificates);
    container->AddCrls(crls);
    container->AddOcspResponses(responses);

    if (m_vSignatureTimeStamps.IsEmpty())
        return;
    // The reference and value attributes of the signer count here, not the container: all four
    // kinds must be present for this level.
    if (HoldsCertificateIds(m_CertificateRefs) && HoldsRevocationIds(m_RevocationRefs) &&
        HoldsCertificateValues(m_CertificateValues) && HoldsRevocationValues(m_RevocationValues))
        m_vCadesLevels.push_back(SignedCades::cadesLevelLT);
    // Leaving here keeps m_nCadesType unchanged, which Upgrade tests right after this call and
    // turns into error 187 if it is still below LT.
    if (!HoldsLongTermData(container))
        return;
    if (!m_vArchiveTimeStampsV2.IsEmpty())
        m_vCadesLevels.push_back(SignedCades::cadesLevelLTA);
    // With certificates and one OCSP response in the container and no v3 stamp the signer becomes
    // LT; with a v3 stamp already there it is LTA.
    if (m_vArchiveTimeStampsV3.IsEmpty()) {
        m_nCadesType = cadesTypeLT;
        m_vCadesLevels.push_back(SignedCades::cadesLevelBLT);
    } else {
        m_nCadesType = cadesTypeLTA;
        m_vCadesLevels.push_back(SignedCades::cadesLevelBLTA);
    }
}

// ---- LTA --------------------------------------------------------------------------------

namespace {

// The stored certificates and crls entries of the SignedData, each as the
// complete element (CertificateChoices / RevocationInfoChoice), in order.
void StoredEntries(const Bytes& der, ATSHashIndexAttributeBase::HashList& certificates,
                   ATSHashIndexAttributeBase::HashList& crls) {
    const DerWalker walker(der.GetData(), der.GetSize());
    SignedDataLayout layout;
    // Empty input ends here with 114 as well. That is the path for a signer without a container,
    // for which AddArchiveTimeStampV3 passes empty bytes.
    if (der.IsEmpty() || !ReadSignedDataLayout(walker, layout))
        CryptException::Throw(114, L"");
    std::vector<DerElement> entries;
    // Both fields are optional in a SignedData. An absent one leaves its list empty and is no
    // error, while one that cannot be split into elements is.
    if (layout.certificates) {
        if (!walker.Children(*layout.certificates, entries))
            CryptException::Throw(109, L"");
        for (const DerElement& entry : entries)
            certificates.Add(walker.Bytes(entry));
    }
    if (layout.crls) {
        if (!walker.Children(*layout.crls, entries))
            CryptException::Throw(109, L"");
        for (const DerElement& entry : entries)
            crls.Add(walker.Bytes(entry));
    }
}

}  // namespace

void SignedCades2::SignerInfo::AddArchiveTimeStampV3(QELTsp2Lib::TspClient* client) {
    if (m_pLogger->IsDebug())
        m_pLogger->Debug(L"Adding archive timestamp v3...");
    if (!client)
        Fail2(102, L"SignedCades2::SignerInfo - pTspClient=NULL",
              "AddArchiveTimeStampV3: Bad parameter - pTspClient is null");
    // A client without a hash algorithm gets the digest algorithm of the signer. An algorithm set
    // by the caller is left alone.
    if (client->GetHashAlgorithm() == QELTsp2Lib::TspHash::tspHashNone) {
        CryptHash::cptHashAlgorithm algorithm = CryptHash::cptHashNone;
        // An identifier that cannot be mapped throws; the exception is swallowed so that this case
        // ends in the same error 102 as cptHashNone.
        try {
            algorithm = CryptHash::GetHashAlgorithmByNID(m_nHashAlgorithm);
        } catch (const CryptException&) {
        }
        if (algorithm == CryptHash::cptHashNone)
            Fail2(102, L"SignedCades2::SignerInfo - pTspClient->GetHashAlgorithm()=tspHashNone",
                  "AddArchiveTimeStampV3: Bad parameter - Hash algorithm not set");
        // Stored in the client because the request in StampWithIndex is made through it and has to
        // name the algorithm the hash was computed with. The setting stays in the client after the
        // call.
        client->m_eHashAlg = static_cast<QELTsp2Lib::TspHash::tspHashAlgorithm>(algorithm);
    }
    // The two enumerations are converted by number, here and above, so their values have to stay
    // aligned.
    const auto algorithm = static_cast<CryptHash::cptHashAlgorithm>(client->GetHashAlgorithm());
    CMS_ContentInfo* cms = m_pSignedCades2 ? m_pSignedCades2->GetCms() : nullptr;

    ATSHashIndexAttributeBase::HashList certificates, crls;
    StoredEntries(m_pSignedCades2 ? m_pSignedCades2->Encode() : Bytes(), certificates, crls);
    // Taken before the new stamp is added: the index then covers the unsigned attributes present
    // so far, and not the stamp that will contain the index.
    const qelssl::UnownedAttributeList unsignedAttrs = UnsignedAttributeView(m_pSigner);
    const ATSHashIndexV3Attribute index(certificates, crls, unsignedAttrs.get(), algorithm);
    // No digest is passed, so the content hash is computed and checked on the way. The index goes
    // into this hash and, as the same object, into the token below; a verifier must find the same
    // value in both places.
    const Bytes hash = ComputeArchiveV3Hash(cms, m_pSigner, index, algorithm, nullptr, 0);
    const Bytes token = StampWithIndex(*client, hash, index);

    AddUnsignedAttribute(TimeStampAttribute::CreateFromToken(TimeStampAttribute::timeStampTypeArchiveV3, token));
    // A fresh view is needed, since the earlier one was filled before the stamp was added. Reading
    // the stamps back from the signer means that the level rises only if the attribute is really
    // there.
    const qelssl::UnownedAttributeList updated = UnsignedAttributeView(m_pSigner);
    m_vArchiveTimeStampsV3 = ParseArchiveTimeStampsV3(updated.get());
    if (m_vArchiveTimeStampsV3.IsEmpty())
        return;
    m_nCadesType = cadesTypeLTA;
    m_vCadesLevels.push_back(SignedCades::cadesLevelLTA);
    if (HoldsLongTermData(m_pSignedCades2))
        m_vCadesLevels.push_back(SignedCades::cadesLevelBLT);
}

Bytes SignedCades2::SignerInfo::StampWithIndex(QELTsp2Lib::TspClient& client, const Bytes& hash,
                                               const ATSHashIndexV3Attribute& index) const {
    const Bytes received = client.TimeStamp(hash, false).Encode(false);
    // The token is a SignedData of its own: its only signer carries the
    // index as an unsigned attribute (ETSI EN 319 122-1, 5.5.3).
    SignedCades2 token;
    token.Decode(received);
    // Exactly one signer is accepted, because the index has to go into one definite signer: none
    // fails with 139, several with 114.
    if (token.GetSignerInfoCount() == 0)
        Fail2(139, L"pTsaSigners->IsEmpty()", "AddArchiveTimeStampV3: pTsaSigners is empty");
    if (token.GetSignerInfoCount() > 1)
        Fail2(114, L"pTsaSigners->GetSize() > 1", "AddArchiveTimeStampV3: Multiple TSA signers found.");
    // Unsigned attributes are not covered by the signature of the token, so adding one leaves that
    // signature valid. The token has to be encoded again to include it.
    token.GetSignerInfo(0)->AddUnsignedAttribute(index);
    return token.Encode();
}

// ---- the archive hash -------------------------------------------------------------------

Bytes SignedCades2::SignerInfo::ComputeArchiveV3Hash(CMS_ContentInfo* cms, CMS_SignerInfo* signer,
                                                     const ATSHashIndexV3Attribute& index,
                                                     CryptHash::cptHashAlgorithm algorithm, const unsigned char* digest,
                                                     unsigned long digestLength) const {
    if (m_pLogger->IsDebug())
        m_pLogger->Debug(L"Computing archive timestamp v3 hash...");
    if (!cms)
        Fail2(102, L"SignedCades2::SignerInfo - pCms=NULL", "ComputeArchiveV3Hash: Bad parameter - pCms is null");
    if (!signer)
        Fail2(102, L"SignedCades2::SignerInfo - pSigner=NULL", "ComputeArchiveV3Hash: Bad parameter - pSigner is null");
    // OpenSSL returns null here for a message that is not a SignedData, so this is also the check
    // of the content type.
    if (!CMS_get0_SignerInfos(cms))
        Fail2(114, L"", "ComputeArchiveV3Hash: Bad format - pSignedData is null");
    if (!CMS_get0_eContentType(cms))
        Fail2(114, L"", "ComputeArchiveV3Hash: Bad format - pSignedData->encapContentInfo is null");
    return ArchiveHash(cms, signer, index.GetValue(), algorithm, digest, digestLength);
}

Bytes SignedCades2::SignerInfo::ArchiveHash(CMS_ContentInfo* cms, CMS_SignerInfo* signer, const Bytes& indexValue,
                                            CryptHash::cptHashAlgorithm algorithm, const unsigned char* digest,
                                            unsigned long digestLength) const {
    // A digest given by the caller is used as it stands, and the content is then neither read nor
    // checked here. Null or length 0 leads to the computed hash.
    const Bytes contentHash =
        digest && digestLength > 0 ? Bytes(digest, digestLength) : CheckedContentHash(cms, signer, algorithm);
    CryptHash hash(algorithm);
    FeedSignedData(hash, cms, signer, contentHash);
    if (indexValue.IsEmpty())
        Fail2(109, L"", "ComputeArchiveV3Hash: ATSHashIndexV3 - pData=NULL");
    if (m_pLogger->IsDebug())
        m_pLogger->DebugFormat(
            L"ATSHashIndexV3 Contribution=%ls",
            Widen(Utils::Bin2HexStr(indexValue.GetData(), indexValue.GetSize(), 0, "").c_str()).c_str());
    // The index value comes last, after all the fields fed by FeedSignedData. The order is part of
    // the result: the same pieces in another order give another hash.
    hash.Update(indexValue);
    Bytes out;
    hash.Finish(out);
    return out;
}

Bytes SignedCades2::SignerInfo::CheckedContentHash(CMS_ContentInfo* cms, CMS_SignerInfo* signer,
                                                   CryptHash::cptHashAlgorithm algorithm) const {
    CryptHash content(algorithm);
    // Only 1 means detached. An error value takes the other branch, where the null checks on the
    // content catch it.
    if (CMS_is_detached(cms) == 1) {
        if (!m_pSignedCades2 || m_pSignedCades2->m_aContent.IsEmpty())
            Fail2(121, L"", "ComputeArchiveV3Hash: Signature is detached and no content is present");
        content.Update(m_pSignedCades2->m_aContent);
    } else {
        ASN1_OCTET_STRING** eContent = CMS_get0_content(cms);
        if (!eContent || !*eContent)
            Fail2(109, L"", "ComputeArchiveV3Hash: SignedData.encapContentInfo.eContent - pData=NULL");
        // The octets of the content alone are hashed, without the tag and length of the OCTET
        // STRING.
        content.Update(ASN1_STRING_get0_data(*eContent), static_cast<unsigned long>(ASN1_STRING_length(*eContent)));
    }
    Bytes contentHash;
    content.Finish(contentHash);
    // The content check comes first. With signed attributes and the same
    // digest it is the comparison with the messageDigest attribute, so the
    // content is hashed once.
    auto* self = const_cast<SignerInfo*>(this);
    // The hash just computed can be reused only if it was made with the signer's own digest. With
    // SHA-256 for both, the content is hashed once; with a SHA-512 archive stamp over a SHA-256
    // signer, VerifyContent gets no digest. The algorithm is tested for null before its type is
    // read.
    if (HasSignedAttributes() && signer == m_pSigner && CryptHash::GetHashEVP(algorithm) &&
        EVP_MD_get_type(CryptHash::GetHashEVP(algorithm)) == m_nHashAlgorithm)
        self->VerifyContent(signer, contentHash.GetData(), static_cast<unsigned int>(contentHash.GetSize()));
    else
        self->VerifyContent(signer);
    return contentHash;
}

namespace {

// The DER of one OpenSSL value (empty when it does not encode).
template <class T>
Bytes DerOf(const T* value, int (*encode)(const T*, unsigned char**)) {
    // A null start value makes the OpenSSL encoder allocate the buffer itself. The owner below
    // frees it on both return paths, after the bytes have been copied.
    unsigned char* out = nullptr;
    const int length = value ? encode(value, &out) : -1;
    const qelssl::OpensslBytes owned(out);
    return length > 0 ? Bytes(out, static_cast<size_t>(length)) : Bytes();
}

// Wraps content in one tag and length: tag 0x02 with the single byte 3 gives 02 01 03.
Bytes Tlv(unsigned int tag, const std::vector<unsigned char>& content) {
    std::vector<unsigned char> out;
    DerWalker::AppendTlv(out, tag, content.data(), content.size());
    return Bytes(out.data(), out.size());
}

// SignerIdentifier: issuerAndSerialNumber, or [0] IMPLICIT
// SubjectKeyIdentifier (RFC 5652, 5.3).
Bytes SignerIdentifierDer(CMS_SignerInfo* signer, bool& byKey) {
    // These pointers remain the property of the signer and must not be freed. OpenSSL sets either
    // the key identifier or the issuer and serial number, so keyId alone tells the two forms
    // apart.
    ASN1_OCTET_STRING* keyId = nullptr;
    X509_NAME* issuer = nullptr;
    ASN1_INTEGER* serial = nullptr;
    if (CMS_SignerInfo_get0_signer_id(signer, &keyId, &issuer, &serial) != 1)
        return {};
    byKey = keyId != nullptr;
    // The implicit tag replaces that of the OCTET STRING, so the raw octets are wrapped and not
    // its encoding: a 20-byte identifier becomes 80 14 and the 20 bytes.
    if (keyId)
        return Tlv(0x80, std::vector<unsigned char>(ASN1_STRING_get0_data(keyId),
                                                    ASN1_STRING_get0_data(keyId) + ASN1_STRING_length(keyId)));
    const Bytes name = DerOf<X509_NAME>(issuer, i2d_X509_NAME);
    const Bytes number = DerOf<ASN1_INTEGER>(serial, i2d_ASN1_INTEGER);
    if (name.IsEmpty() || number.IsEmpty())
        return {};
    // The issuer goes before the serial number, as in the SEQUENCE that tag 0x30 stands for.
    std::vector<unsigned char> content(name.begin(), name.end());
    content.insert(content.end(), number.begin(), number.end());
    return Tlv(0x30, content);
}

}  // namespace

void SignedCades2::SignerInfo::FeedSignedData(CryptHash& hash, CMS_ContentInfo* cms, CMS_SignerInfo* signer,
                                              const Bytes& contentHash) const {
    // Each piece as the container writes it (OpenSSL's encoding of the
    // values, the signed attributes of a decoded signer as stored), one by
    // one: the certificates, crls and content of the SignedData are not
    // among the pieces and are not encoded again.
    const bool own = m_pSignedCades2 && m_pSignedCades2->GetCms() == cms;
    // Each field must contribute: an empty piece means that a value is absent or did not encode,
    // and leaving it out silently would yield a hash that no verifier can reproduce. The debug log
    // shows the pieces in the order they are hashed.
    auto feed = [&](const Bytes& piece, const wchar_t* text, const char* failure) {
        if (piece.IsEmpty())
            Fail2(109, L"", failure);
        hash.Update(piece);
        if (m_pLogger->IsDebug())
            m_pLogger->DebugFormat(text,
                                   Widen(Utils::Bin2HexStr(piece.GetData(), piece.GetSize(), 0, "").c_str()).c_str());
    };
    feed(DerOf<ASN1_OBJECT>(CMS_get0_eContentType(cms), i2d_ASN1_OBJECT),
         L"SignedData.encapContentInfo.eContentType Contribution=%ls",
         "ComputeArchiveV3Hash: SignedData.encapContentInfo.eContentType - pData=NULL");
    feed(contentHash, L"Digest of SignedData.encapContentInfo.eContent or external content Contribution=%ls",
         "ComputeArchiveV3Hash: SignedData.encapContentInfo.eContent - pData=NULL");

    // The identifier is built before the version, which may depend on byKey, although it is fed
    // after it. If it cannot be built it is empty, and its feed call fails.
    bool byKey = false;
    const Bytes sid = SignerIdentifierDer(signer, byKey);
    // The version as stored; a signer of another message: as RFC 5652, 5.3
    // sets it for its identifier.
    int version = own ? m_pSignedCades2->GetStoredSignerVersion(signer) : -1;
    if (version < 0)
        version = byKey ? 3 : 1;
    // One content byte holds an INTEGER up to 127; 128 would need 02 02 00 80. A larger version
    // gives empty bytes, which the feed call refuses.
    const Bytes versionDer =
        version <= 127 ? Tlv(0x02, std::vector<unsigned char>{static_cast<unsigned char>(version)}) : Bytes();
    X509_ALGOR* digestAlgorithm = nullptr;
    X509_ALGOR* signatureAlgorithm = nullptr;
    CMS_SignerInfo_get0_algs(signer, nullptr, nullptr, &digestAlgorithm, &signatureAlgorithm);
    const QELCrypt2Privat::StoredSignedAttributes none;
    feed(versionDer, L"SignedData.SignerInfo.version Contribution=%ls",
         "ComputeArchiveV3Hash: SignedData.SignerInfo.version - pData=NULL");
    feed(sid, L"SignedData.SignerInfo.sid Contribution=%ls",
         "ComputeArchiveV3Hash: SignedData.SignerInfo.sid - pData=NULL");
    feed(DerOf<X509_ALGOR>(digestAlgorithm, i2d_X509_ALGOR), L"SignedData.SignerInfo.digestAlgorithm Contribution=%ls",
         "ComputeArchiveV3Hash: SignedData.SignerInfo.digestAlgorithm - pData=NULL");
    // Stored attribute bytes belong to the signers of this container only, so a signer of another
    // message is given the empty set instead.
    feed(QELCrypt2Privat::SignedAttributesField(signer, own ? m_pSignedCades2->GetStoredSignedAttrs() : none),
         L"SignedData.SignerInfo.signedAttrs Contribution=%ls",
         "ComputeArchiveV3Hash: SignedData.SignerInfo.signedAttrs - pData=NULL");
    feed(DerOf<X509_ALGOR>(signatureAlgorithm, i2d_X509_ALGOR),
         L"SignedData.SignerInfo.signatureAlgorithm Contribution=%ls",
         "SignedData.SignerInfo.signatureAlgorithm - pData=NULL");
    // The signature is the last field of the signer to go in. The unsigned attributes are not fed;
    // they reach the hash through the index value that ArchiveHash adds next.
    feed(DerOf<ASN1_OCTET_STRING>(CMS_SignerInfo_get0_signature(signer), i2d_ASN1_OCTET_STRING),
         L"SignedData.SignerInfo.signature Contribution=%ls",
         "ComputeArchiveV3Hash: SignedData.SignerInfo.signature - pData=NULL");
}

}  // namespace QELCrypt2Lib
