/*
 * Parses a time stamp token, a CMS structure around a TSTInfo, and checks it against a request and
 * against CA certificates. Decode fills the fields and stores the raw bytes last, so a non-empty
 * m_aDer marks a token that was read to the end; Encode, Verify and VerifySignature throw 107
 * without it. Verify compares the contents with the request, VerifySignature checks the signature,
 * and neither calls the other. Failures are thrown as TspException with a number that tells the
 * kind of error.
 */
#include "QELTsp2/TimeStampToken.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "QELTsp2/TspException.h"
#include "QELTsp2/TspLogger.h"
#include "QELTsp2/Utils.h"
#include "qel_common/qel_time.h"
#include "qel_openssl/qel_cms.h"
#include "qel_openssl/qel_owners.hpp"
#include "qel_openssl/qel_param.h"
#include "qel_openssl/qel_ts.h"

namespace QELTsp2Lib {

namespace {

using Cms = qelssl::Owner<CMS_ContentInfo>;
using Tst = qelssl::Owner<TS_TST_INFO>;
using Certs = qelssl::Owner<STACK_OF(X509)>;
using Store = qelssl::Owner<X509_STORE>;
using List = qelssl::UnownedCertList;

std::wstring Wide(const std::string& text) {
    return Utils::MultiByte2WideChar(text, "UTF-8");
}

// An INTEGER's magnitude into `out` (absent or empty: left absent). Zero is
// held as one zero byte, so that it stays a present number.
void ReadNumber(const ASN1_INTEGER* value, TspBigNumber& out) {
    if (!value || ASN1_STRING_length(value) <= 0)
        return;
    qelssl::Owner<BIGNUM> bn(ASN1_INTEGER_to_BN(value, nullptr));
    if (!bn)
        TspException::Throw(114, nullptr);
    const int size = BN_num_bytes(bn.get());
    // Must come before BN_bn2bin, which writes the whole number without knowing the buffer's size.
    if (size > static_cast<int>(TspBigNumber::kMaxLength))
        TspException::Throw(103, nullptr);
    unsigned char buffer[TspBigNumber::kMaxLength] = {0};
    BN_bn2bin(bn.get(), buffer);
    out.Set(buffer, size > 0 ? static_cast<size_t>(size) : 1);
}

// Dotted text of an OID, 1 to 127 characters, else 114.
std::string OidText(const ASN1_OBJECT* object) {
    char text[128];
    int length = OBJ_obj2txt(text, sizeof text, object, 1);
    // OBJ_obj2txt returns the length the complete text needs, even when it had to cut it, so a
    // result above 127 reveals a text that did not fit beside its terminator.
    if (length < 1 || length > 127)
        TspException::Throw(114, nullptr);
    return text;
}

std::string Hex(const qelstd::QELArray<unsigned char>& bytes) {
    return bytes.IsEmpty() ? std::string("None") : Utils::Bin2HexStr(bytes.GetData(), bytes.GetSize(), 1, nullptr);
}

std::string Dec(const TspBigNumber& n) {
    return n.IsEmpty() ? std::string("None") : n.ToStringDec();
}

}  // namespace

TimeStampToken::TimeStampToken() : m_pLogger(new TspLogger(L"TimeStampToken")), m_nVersion(0), m_tGenTime(0) {}

// Delegates first, so the object counts as built and its destructor frees the logger if CopyFields
// throws.
TimeStampToken::TimeStampToken(const TimeStampToken& other) : TimeStampToken() {
    CopyFields(other);
}

TimeStampToken& TimeStampToken::operator=(const TimeStampToken& other) {
    if (this != &other)
        CopyFields(other);
    return *this;
}

TimeStampToken::~TimeStampToken() {
    delete m_pLogger;
}

TimeStampToken* TimeStampToken::Clone() const {
    return new TimeStampToken(*this);
}

void TimeStampToken::CopyFields(const TimeStampToken& other) {
    // The token's certificate is never changed: copies share it.
    m_tsaCertificate.CopySharing(other.m_tsaCertificate);
    m_aDer = other.m_aDer;
    m_nVersion = other.m_nVersion;
    m_serialNumber = other.m_serialNumber;
    m_nonce = other.m_nonce;
    m_sPolicyId = other.m_sPolicyId;
    m_tGenTime = other.m_tGenTime;
    m_sGeneralizedTime = other.m_sGeneralizedTime;
    m_messageImprint = other.m_messageImprint;
}

void TimeStampToken::Reset() {
    m_aDer.RemoveAll();
    m_nVersion = 0;
    m_serialNumber.Clear();
    m_nonce.Clear();
    m_sPolicyId.clear();
    m_tGenTime = 0;
    m_sGeneralizedTime.clear();
    m_messageImprint = TspMessageImprint();
    m_tsaCertificate.Reset();
}

void TimeStampToken::Decode(const qelstd::QELArray<unsigned char>& der) {
    Decode(der.GetData(), static_cast<unsigned int>(der.GetSize()));
}

void TimeStampToken::Decode(const unsigned char* data, unsigned int length) {
    Decode(data, length, nullptr);
}

// A CMS given in decoded is only borrowed: it is not freed here, and it must stem from the same
// bytes, because data is what m_aDer keeps and later checks use. Without it the bytes are parsed
// here and own frees the result. If a step throws, fields read so far stay set but m_aDer is
// empty.
void TimeStampToken::Decode(const unsigned char* data, unsigned int length, CMS_ContentInfo* decoded) {
    Reset();
    if (!data)
        TspException::Throw(102, nullptr);
    Cms own;
    CMS_ContentInfo* cms = decoded;
    if (!cms) {
        // d2i advances the pointer it gets; data must stay at the start for the copy into m_aDer.
        const unsigned char* p = data;
        own.reset(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(length)));
        if (!own)
            TspException::Throw(119, nullptr);
        cms = own.get();
    }
    Tst tst(QEL_TS_CMS_to_TSTInfo(cms));
    if (!tst)
        TspException::Throw(114, nullptr);

    m_nVersion = TS_TST_INFO_get_version(tst.get());
    ReadNumber(TS_TST_INFO_get_serial(tst.get()), m_serialNumber);
    // A missing nonce is no error here; m_nonce then stays absent and is judged later against the
    // request.
    ReadNumber(TS_TST_INFO_get_nonce(tst.get()), m_nonce);

    if (const ASN1_OBJECT* policy = TS_TST_INFO_get_policy_id(tst.get())) {
        if (OBJ_length(policy) == 0)
            TspException::Throw(114, nullptr);
        m_sPolicyId = OidText(policy);
    }

    TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(tst.get());
    if (!imprint)
        TspException::Throw(114, nullptr);
    const ASN1_OCTET_STRING* message = TS_MSG_IMPRINT_get_msg(imprint);
    if (message && ASN1_STRING_length(message) > 0)
        m_messageImprint.m_aHashedMessage = qelstd::QELArray<unsigned char>(
            ASN1_STRING_get0_data(message), static_cast<size_t>(ASN1_STRING_length(message)));
    const ASN1_OBJECT* algorithm = nullptr;
    X509_ALGOR_get0(&algorithm, nullptr, nullptr, TS_MSG_IMPRINT_get_algo(imprint));
    m_messageImprint.m_eHashAlg = TspHash::GetHashAlgorithmByOID(OidText(algorithm).c_str());

    const ASN1_GENERALIZEDTIME* genTime = TS_TST_INFO_get_time(tst.get());
    if (!genTime || ASN1_STRING_length(genTime) <= 0)
        TspException::Throw(114, nullptr);
    m_sGeneralizedTime.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(genTime)),
                              static_cast<size_t>(ASN1_STRING_length(genTime)));
    // The fraction is cut from a copy, and m_sGeneralizedTime keeps it. For 20300102030405.25Z,
    // zulu is 17 and dot is 14, so three characters go and 20300102030405Z remains.
    std::string numeric = m_sGeneralizedTime;
    const size_t zulu = numeric.rfind('Z');
    if (zulu == std::string::npos)
        TspException::Throw(114, nullptr);
    const size_t dot = numeric.rfind('.', zulu);
    if (dot != std::string::npos)
        numeric.erase(dot, zulu - dot);
    m_tGenTime = QEL_Time_MakeGMTime(numeric.c_str());
    // Zero and below count as failure, so a time at or before the start of 1970 is refused as
    // well.
    if (m_tGenTime <= 0)
        TspException::Throw(114, nullptr);

    Certs certs(CMS_get1_certs(cms));
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
    // A token may come without certificates. Decoding then still succeeds with an empty
    // m_tsaCertificate, and Verify is the step that throws 120.
    if (sk_X509_num(certs.get()) > 0 && sk_CMS_SignerInfo_num(signers) > 0) {
        // The TSA certificate is sought for the first signer; further signers are not looked at.
        CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(signers, 0);
        if (!signer)
            TspException::Throw(114, nullptr);
        X509* found = nullptr;
        // Gives the certificate already tied to the signer, if there is one; the loop searches
        // only when there is none.
        CMS_SignerInfo_get0_algs(signer, nullptr, &found, nullptr, nullptr);
        for (int i = 0; !found && i < sk_X509_num(certs.get()); i++) {
            X509* cert = sk_X509_value(certs.get(), i);
            if (!cert)
                TspException::Throw(114, nullptr);
            if (CompareSignerCertificate(signer, cert) == 0)
                found = cert;
        }
        // The certificate was decoded here and is not changed: the token
        // keeps a reference to it (decoding a duplicate costs as much as
        // decoding the token).
        m_tsaCertificate.ImportShared(found);
    }
    // Moving this up would make a half-read token look complete to Encode and the checks.
    m_aDer = qelstd::QELArray<unsigned char>(data, length);
}

// Returns 0 for a match, like the cmp functions it calls. A signer is named either by issuer and
// serial number or by a key identifier; for the latter, a certificate without that extension gives
// -1. With equal issuers the serial number decides.
int TimeStampToken::CompareSignerCertificate(CMS_SignerInfo* signer, X509* cert) {
    ASN1_OCTET_STRING* keyId = nullptr;
    X509_NAME* issuer = nullptr;
    ASN1_INTEGER* serial = nullptr;
    if (!signer || CMS_SignerInfo_get0_signer_id(signer, &keyId, &issuer, &serial) != 1)
        TspException::Throw(102, L"pSignerId==NULL");
    if (!cert)
        TspException::Throw(102, L"pCert==NULL");
    if (issuer && serial) {
        int rc = X509_NAME_cmp(issuer, X509_get_issuer_name(cert));
        return rc != 0 ? rc : ASN1_INTEGER_cmp(serial, X509_get0_serialNumber(cert));
    }
    if (keyId) {
        const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(cert);
        return ski ? ASN1_OCTET_STRING_cmp(keyId, ski) : -1;
    }
    return -1;
}

qelstd::QELArray<unsigned char> TimeStampToken::Encode(bool bNoAttributeCert) const {
    if (m_aDer.IsEmpty())
        TspException::Throw(107, nullptr);
    if (!bNoAttributeCert)
        return m_aDer;
    // Most tokens hold no attribute certificate: their bytes serve as they are.
    unsigned char* strippedDer = nullptr;
    size_t strippedLength = 0;
    // Three outcomes follow: 0 means there was nothing to remove, a positive result leaves a new
    // buffer in strippedDer, and a negative one falls through to the OpenSSL route below.
    const int removed = QEL_CMS_SignedData_RemoveAttributeCertificatesDer(m_aDer.GetData(), m_aDer.GetSize(),
                                                                          &strippedDer, &strippedLength);
    if (removed == 0)
        return m_aDer;
    if (removed > 0) {
        qelstd::QELArray<unsigned char> der(strippedDer, strippedLength);
        OPENSSL_free(strippedDer);
        return der;
    }
    // Not plain DER: through OpenSSL, which encodes it anew.
    const unsigned char* p = m_aDer.GetData();
    Cms cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(m_aDer.GetSize())));
    if (!cms)
        TspException::Throw(119, nullptr);
    Cms stripped(QEL_CMS_SignedData_RemoveAttributeCertificates(cms.get()));
    if (!stripped)
        TspException::Throw(113, nullptr);
    int length = i2d_CMS_ContentInfo(stripped.get(), nullptr);
    if (length <= 0)
        TspException::Throw(113, nullptr);
    qelstd::QELArray<unsigned char> der(static_cast<size_t>(length), 0);
    unsigned char* out = der.GetData();
    if (i2d_CMS_ContentInfo(stripped.get(), &out) != length)
        TspException::Throw(113, nullptr);
    return der;
}

// Needs a decoded token, else throws 107. The algorithm and hash are compared first (108), then
// the nonce (109). A request without a nonce matches only a token without one, since SameValue
// treats absent as equal only to absent.
void TimeStampToken::VerifyImprintAndNonce(const TimeStampRequest& request) const {
    if (m_aDer.IsEmpty()) {
        if (m_pLogger->IsError())
            m_pLogger->Error(L"Verify: No token present.");
        TspException::Throw(107, nullptr);
    }
    if (request.m_eHashAlg != m_messageImprint.m_eHashAlg || request.m_aHash != m_messageImprint.m_aHashedMessage) {
        if (m_pLogger->IsError())
            m_pLogger->ErrorFormat(L"Verify: Hash not correct (req:%ls resp:%ls).", Wide(Hex(request.m_aHash)).c_str(),
                                   Wide(Hex(m_messageImprint.m_aHashedMessage)).c_str());
        TspException::Throw(108, nullptr);
    }
    // Compared by value: a preset nonce with leading zero bytes comes back
    // from the TSA without them.
    if (!request.m_nonce.SameValue(m_nonce)) {
        if (m_pLogger->IsError())
            m_pLogger->ErrorFormat(L"Verify: Nonce not correct (req:%ls resp:%ls).", Wide(Dec(request.m_nonce)).c_str(),
                                   Wide(Dec(m_nonce)).c_str());
        TspException::Throw(109, nullptr);
    }
}

// Runs the checks in a fixed order and stops at the first that fails, so the error number names
// the earliest mismatch: 107, 108, 109, 110, 111 or 120.
void TimeStampToken::Verify(const TimeStampRequest& request) {
    if (m_pLogger->IsDebug())
        m_pLogger->Debug(L"Verify");
    VerifyImprintAndNonce(request);
    // An empty policy in the request means no demand, and the token's policy is then accepted as
    // it is.
    if (!request.m_sPolicyId.empty() && request.m_sPolicyId != m_sPolicyId) {
        if (m_pLogger->IsError())
            m_pLogger->ErrorFormat(L"Verify: Policy not correct (req:%ls resp:%ls).", Wide(request.m_sPolicyId).c_str(),
                                   Wide(m_sPolicyId).c_str());
        TspException::Throw(110, nullptr);
    }
    const time_t now = time(nullptr);
    // Token time minus system time in seconds, so the result depends on the local clock. Exactly
    // 300 either way still passes; 301 throws 111.
    const double difference = difftime(m_tGenTime, now);
    if (difference < -300 || difference > 300) {
        if (m_pLogger->IsError())
            m_pLogger->ErrorFormat(L"Verify: Time difference is over 5 minutes (tokentime(UTC):%ls systime(UTC):%ls).",
                                   Utils::ConvTime_t("%d.%m.%Y %H:%M:%S", &m_tGenTime, false).c_str(),
                                   Utils::ConvTime_t("%d.%m.%Y %H:%M:%S", &now, false).c_str());
        TspException::Throw(111, nullptr);
    }
    if (m_tsaCertificate.GetSubjectStringX500(0x1010008).empty()) {
        if (m_pLogger->IsError())
            m_pLogger->Error(L"Verify: TSA certificate not present.");
        TspException::Throw(120, nullptr);
    }
}

// Collects the CA certificates, opens the token as PKCS7 and lets OpenSSL verify it. With a null
// or empty vector the signature is checked but no certificate chain is.
void TimeStampToken::VerifySignature(qelstd::QELVector<TspCertificate>* caCertificates) {
    if (m_aDer.IsEmpty())
        TspException::Throw(107, nullptr);
    // Attribute certificates are taken out because OpenSSL's PKCS7 type can hold only X.509
    // certificates in its certificate set.
    qelstd::QELArray<unsigned char> der = Encode(true);
    if (der.IsEmpty())
        TspException::Throw(119, nullptr);

    // Holds plain pointers without references of its own, so the caller's certificates must live
    // until this method returns.
    List list(sk_X509_new_null());
    if (!list)
        throw std::bad_alloc();
    if (caCertificates) {
        for (const TspCertificate& ca : *caCertificates) {
            if (!ca.m_pX509) {
                if (m_pLogger->IsError())
                    m_pLogger->Error(L"CA certificate is NULL.");
                TspException::Throw(101, L"pX509=NULL");
            }
            sk_X509_push(list.get(), ca.m_pX509);
        }
    }

    // The reader takes memory from OpenSSL's allocator.
    qelssl::OpensslBytes buffer(static_cast<unsigned char*>(OPENSSL_malloc(der.GetSize())));
    if (!buffer)
        throw std::bad_alloc();
    std::memcpy(buffer.get(), der.GetData(), der.GetSize());
    // Passed to both the open and the close call, so in and buffer must stay in place until p7 is
    // closed.
    QelPar in{buffer.get(), static_cast<int64_t>(der.GetSize()), QEL_PAR_MEMORY | QEL_PAR_DER};
    PKCS7* p7 = QEL_Param_Pkcs7Open(&in, QEL_PAR_MODE_READ);
    // Keeps the name of the first failing step. Later steps are skipped while it is set, and the
    // throw waits until p7 has been closed.
    const char* failure = nullptr;
    Store store;
    if (!p7) {
        failure = "Error QEL_Param_Pkcs7Open";
    } else if (sk_X509_num(list.get()) == 0) {
        // No detached data is passed, so the content inside the token is verified, with the
        // signer's certificate taken from the token; PKCS7_NOVERIFY leaves out the chain check.
        if (PKCS7_verify(p7, nullptr, nullptr, nullptr, nullptr, PKCS7_NOCRL | PKCS7_BINARY | PKCS7_NOVERIFY) != 1)
            failure = "PKCS7_verify";
    } else {
        store.reset(X509_STORE_new());
        if (!store)
            failure = "Error X509_STORE_new";
        for (int i = 0; !failure && i < sk_X509_num(list.get()); i++) {
            X509* cert = sk_X509_value(list.get(), i);
            if (!cert) {
                failure = "Error sk_X509_value";
                break;
            }
            if (m_pLogger->IsDebug()) {
                qelssl::OpensslString subject(X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0));
                m_pLogger->DebugFormat(L"certificate CA: SN=%li '%ls'", ASN1_INTEGER_get(X509_get0_serialNumber(cert)),
                                       Wide(subject ? subject.get() : "").c_str());
            }
            if (X509_STORE_add_cert(store.get(), cert) != 1)
                failure = "X509_STORE_add_cert";
        }
        // Without a purpose on the store, PKCS7_verify falls back to S/MIME signing, which a
        // certificate meant for time stamping alone does not meet.
        if (!failure && X509_STORE_set_purpose(store.get(), X509_PURPOSE_TIMESTAMP_SIGN) != 1)
            failure = "X509_STORE_set_purpose";
        if (!failure && PKCS7_verify(p7, nullptr, store.get(), nullptr, nullptr, PKCS7_NOCRL | PKCS7_BINARY) != 1)
            failure = "PKCS7_verify";
    }
    if (p7)
        QEL_Param_Pkcs7Close(&in, QEL_PAR_MODE_READ, p7);
    if (failure) {
        m_pLogger->ErrorsOpenSSL(failure);
        TspException::Throw(122, nullptr);
    }
}

}  // namespace QELTsp2Lib
