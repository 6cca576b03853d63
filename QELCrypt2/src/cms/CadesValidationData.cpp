// SignedCades::SignerInfo: the validation data of CAdES-C and CAdES-X-L
// (ETSI TS 101 733): complete certificate and revocation references,
// certificate and revocation values, on the signer and on the TSA signer
// inside each of its time-stamp tokens, from a chain built at the time of
// the earliest signature time stamp.
#include <openssl/cms.h>
#include <openssl/objects.h>

#include <algorithm>
#include <ctime>

#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/CryptLogger.h"
#include "QELCrypt2/SignedCades.h"
#include "QELCrypt2/Utils.h"
#include "QELCrypt2/X509Chain.h"
#include "QELCrypt2/X509ChainPolicy.h"
#include "QELOcsp2/OcspResponse.h"
#include "QELTsp2/TspCertificate.h"
#include "cms/CadesInternal.h"

namespace QELCrypt2Lib {

namespace {

// A TSA certificate must outlive the stamp by a day: the revocation data
// gathered for it must be issued a day after the stamp (the caution period
// below), while the certificate is still valid.
const double kTsaValidityMargin = 86400.0;

std::wstring TimeText(time_t time) {
    return Utils::ConvTime_t("%d.%m.%Y %H:%M:%S", &time, false);
}

}  // namespace

long SignedCades::SignerInfo::TimeStampValidationTime(const TimeStampAttribute& timeStamp,
                                                      const char* operation) const {
    // A time stamp kept as stored has no token to complete or date by.
    timeStamp.RaiseDecodeFailure();
    const QELTsp2Lib::TspCertificate* tsa = timeStamp.m_TimeStamp.GetTsaCertificate();
    if (!tsa)
        Fail(114, L"SignedCades::SignerInfo - pTsaCert=NULL",
             std::string(operation) + ": No TSA certificate in timestamp found!");
    const time_t stamped = timeStamp.m_TimeStamp.GetTime();
    if (difftime(tsa->GetNotAfter(), stamped) < kTsaValidityMargin) {
        if (m_pLogger->IsError())
            m_pLogger->ErrorFormat(
                L"%ls: Time difference (TsaCert.NotAfter:%ls - VerifyTime:%ls) is less than 24 "
                L"hours before TSA certificate expires",
                QELCrypt2Privat::Widen(operation).c_str(), TimeText(tsa->GetNotAfter()).c_str(),
                TimeText(stamped).c_str());
        CryptException::Throw(187, L"");
    }
    return static_cast<long>(stamped);
}

void SignedCades::SignerInfo::AddValidationData(const X509ChainPolicy* chainPolicy, const long* time, bool refsOnly) {
    if (m_pLogger->IsDebug())
        m_pLogger->DebugFormat(L"Adding validation data... (RefsOnly=%ls)", refsOnly ? L"true" : L"false");
    if (!chainPolicy)
        Fail(102, L"SignedCades::SignerInfo - pChainPolicy=NULL",
             "AddValidationData: Bad parameter - pChainPolicy is null");
    if (!m_pSignedCades)
        Fail(101, L"SignedCades::SignerInfo - m_pSignedCades = NULL", "AddValidationData: m_pSignedCades is null");
    X509ChainPolicy policy(*chainPolicy);
    policy.SetPurpose(0);

    long validationTime = 0;
    if (time && *time != 0) {
        validationTime = *time;
    } else if (!m_vSignatureTimeStamps.IsEmpty()) {
        std::vector<TimeStampAttribute>& stamps = m_vSignatureTimeStamps.GetVector();
        std::stable_sort(stamps.begin(), stamps.end(), [](const TimeStampAttribute& a, const TimeStampAttribute& b) {
            return TimeStampAttribute::CompareByTime(&a, &b) < 0;
        });
        validationTime = TimeStampValidationTime(stamps.front(), "AddValidationData");
    }
    if (validationTime != 0) {
        // Revocation data produced a day after the validation time shows a
        // revocation published late (the grace period of ETSI TS 101 733).
        policy.SetCheckRevocationThisUpdate(true);
        policy.SetDefaultCautionPeriod(CautionPeriod(0, 0, 0, 1));
    }

    X509Chain chain(&policy);
    chain.Build(&m_certificate, validationTime);
    qelstd::QELVector<X509Certificate> certificates = chain.EnumCertificates();
    const qelstd::QELVector<X509Crl> crls = chain.EnumCrlsUpRef();
    const qelstd::QELVector<QELOcsp2Lib::OcspResponse> responses = chain.EnumOcspResponses();
    if (!refsOnly) {
        auto* container = const_cast<SignedCades*>(m_pSignedCades);
        container->AddCertificates(certificates);
        container->AddCrls(crls);
        container->AddOcspResponses(responses);
    }
    // References and values cover the chain above the signer's own
    // certificate, which the signing-certificate attribute names already.
    if (!certificates.IsEmpty())
        certificates.RemoveAt(0);
    AddReferencesAndValues(certificates, crls, responses, refsOnly);
    SetValidationLevel();
}

void SignedCades::SignerInfo::AddReferencesAndValues(const qelstd::QELVector<X509Certificate>& certificates,
                                                     const qelstd::QELVector<X509Crl>& crls,
                                                     const qelstd::QELVector<QELOcsp2Lib::OcspResponse>& responses,
                                                     bool refsOnly) {
    const CryptHash::cptHashAlgorithm hash = CryptHash::GetHashAlgorithmByNID(m_nHashAlgorithm);
    if (GetUnsignedAttrCount(NID_id_smime_aa_ets_CertificateRefs) == 0) {
        AddUnsignedAttribute(CertificateRefsAttribute(certificates, hash));
        m_CertificateRefs = ParseCertificateRefs(GetCertificateRefsAttr());
    }
    if (GetUnsignedAttrCount(NID_id_smime_aa_ets_RevocationRefs) == 0) {
        AddUnsignedAttribute(RevocationRefsAttribute(crls, responses, hash));
        m_RevocationRefs = ParseRevocationRefs(GetRevocationRefsAttr());
    }
    if (refsOnly)
        return;
    if (GetUnsignedAttrCount(NID_id_smime_aa_ets_certValues) > 0)
        Fail(137, L"", "AddValidationData: Unsigned attribute certificate values already exists");
    AddUnsignedAttribute(CertificateValuesAttribute(certificates));
    m_CertificateValues = ParseCertificateValues(GetCertificateValuesAttr());
    if (GetUnsignedAttrCount(NID_id_smime_aa_ets_revocationValues) > 0)
        Fail(137, L"", "AddValidationData: Unsigned attribute revocation values already exists");
    AddUnsignedAttribute(RevocationValuesAttribute(crls, responses));
    m_RevocationValues = ParseRevocationValues(GetRevocationValuesAttr());
}

void SignedCades::SignerInfo::AddValidationDataToTimeStamps(const qelstd::QELVector<TimeStampAttribute>& timeStamps,
                                                            const X509ChainPolicy* chainPolicy, bool refsOnly) {
    for (const TimeStampAttribute& timeStamp : timeStamps) {
        const long stamped = TimeStampValidationTime(timeStamp, "AddValidationDataToTimeStamps");
        // A copy shares the link to the attribute inside the message, into
        // which the completed token is written.
        TimeStampAttribute linked(timeStamp);
        linked.AddValidationData(chainPolicy, stamped != 0 ? &stamped : nullptr, refsOnly);
    }
}

}  // namespace QELCrypt2Lib
