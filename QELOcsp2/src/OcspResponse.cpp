/*
 * Decodes a DER OCSP response into plain fields and verifies its signature, chain and times.
 * Decode stores the bytes, and Parse fills the fields, makes one OcspSingleResponse per entry and
 * keeps the decoded basic response. Verify works on the stored bytes and reuses that kept
 * structure only while it still matches them, then checks the times held in the single responses.
 * Copies take the bytes and fields but not the kept structure. Failures leave as OcspException
 * with a numeric code.
 */
#include "QELOcsp2/OcspResponse.h"

#include <cstring>
#include <memory>
#include <new>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include "QELOcsp2/OcspException.h"
#include "QELOcsp2/OcspHash.h"
#include "QELOcsp2/OcspLogger.h"
#include "QELOcsp2/Utils.h"
#include "qel_openssl/qel_init.h"
#include "qel_openssl/qel_owners.hpp"
#include "qel_openssl/qel_x509name.h"

namespace QELOcsp2Lib {

namespace {

// The responder's certificate as the decoded response carries it: the
// wrapper takes another reference to it instead of a duplicate (the response
// never changes it). A copy of the response duplicates it as any copy does.
class ResponderCertificate : public OcspCertificate {
public:
    explicit ResponderCertificate(X509* cert) { ImportShared(cert); }
};

std::wstring Wide(const char* text) {
    return Utils::MultiByte2WideChar(text, "UTF-8");
}

// Writes the error line (when the logger is on for errors) and raises.
[[noreturn]] void Fail(const OcspLogger* log, const char* line, int code, const wchar_t* message = nullptr) {
    // The level is tested first, so the line is not converted to wide characters when it would not
    // be written.
    if (log && log->IsError())
        log->Error(Wide(line).c_str());
    OcspException::Throw(code, message);
}

// The same with OpenSSL's error queue appended to the line.
[[noreturn]] void FailOpenSSL(const OcspLogger* log, const char* line, int code, const wchar_t* message = nullptr) {
    // Without a logger the queue is still emptied; otherwise its entries could be taken for the
    // errors of a later OpenSSL call on this thread.
    if (log)
        log->ErrorsOpenSSL(line);
    else
        ERR_clear_error();
    OcspException::Throw(code, message);
}

time_t ToTime(const ASN1_GENERALIZEDTIME* time) {
    // OpenSSL's time types are typedefs of one string structure, so the pointer passes without a
    // cast. A failed conversion is not reported here; CheckValidity deals with it for thisUpdate.
    return static_cast<time_t>(QEL_OpenSSL_ASN1_TIME2time_t(time));
}

qelstd::QELArray<unsigned char> Bytes(const ASN1_STRING* s) {
    // The length is tested as a signed number before the cast to size_t. A missing string and an
    // empty one both give an empty array.
    if (!s || ASN1_STRING_length(s) <= 0)
        return {};
    return qelstd::QELArray<unsigned char>(ASN1_STRING_get0_data(s), static_cast<size_t>(ASN1_STRING_length(s)));
}

std::string Hex(const qelstd::QELArray<unsigned char>& bytes) {
    return bytes.IsEmpty() ? std::string() : Utils::Bin2HexStr(bytes.GetData(), bytes.GetSize(), 1, nullptr);
}

using Response = qelssl::Owner<OCSP_RESPONSE>;
using Basic = qelssl::Owner<OCSP_BASICRESP>;
using Store = qelssl::Owner<X509_STORE>;

}  // namespace

// What Parse leaves behind for Verify. The bytes are kept beside the structure because m_aResponse
// can be changed from outside; comparing the two shows whether the structure still belongs to it.
struct OcspResponse::Decoded {
    qelstd::QELArray<unsigned char> der;  // the response bytes it was decoded from
    Basic basic;
    int canonical = -1;  // whether `der` is the canonical encoding (see Canonical); -1: not yet known
};

namespace {

// Verify checks the basic response decoded from its own re-encoding. That is
// the structure Decode decoded exactly when the stored bytes are the
// canonical encoding of what was decoded: a response built around the
// decoded basic response then encodes to the same bytes. Anything else (BER,
// bytes after the basic response, a decoding that does not survive its
// re-encoding) is decoded again by Verify.
bool Canonical(OCSP_BASICRESP* basic, int status, const qelstd::QELArray<unsigned char>& der) {
    // Wraps the basic response in a new response with the same status, which encodes it again.
    Response rebuilt(OCSP_response_create(status, basic));
    unsigned char* bytes = nullptr;
    // A null `bytes` makes i2d allocate the buffer, which `owned` then frees. If the wrapper could
    // not be made, the length is -1 and the answer is false.
    const int length = rebuilt ? i2d_OCSP_RESPONSE(rebuilt.get(), &bytes) : -1;
    const qelssl::OpensslBytes owned(bytes);
    // A failed rebuild only means "not canonical", so its errors must not stay queued for a later
    // call.
    ERR_clear_error();
    // The lengths are compared first, which keeps memcmp within both buffers.
    return length > 0 && static_cast<size_t>(length) == der.GetSize() &&
           std::memcmp(bytes, der.GetData(), der.GetSize()) == 0;
}

}  // namespace

// ---- OcspSingleResponse ---------------------------------------------------

OcspSingleResponse::OcspSingleResponse(OCSP_SINGLERESP* single)
    : m_pLogger(new OcspLogger(L"OcspSingleResponse")),
      m_dtThisUpdate(0),
      m_dtNextUpdate(0),
      m_dtRevocationTime(0),
      m_nRevocationReason(-1),
      m_nCertStatus(ocspCertStatusUnknown),
      m_pSerialNumber(nullptr) {
    try {
        // The destructor does not run for an object whose constructor throws, so the two raw
        // pointers are freed here. The logger goes after Parse is done with it, since Parse
        // reports through it.
        Parse(single);
    } catch (...) {
        qelssl::Release(m_pSerialNumber);
        delete m_pLogger;
        throw;
    }
}

OcspSingleResponse::OcspSingleResponse(const OcspSingleResponse& other)
    : m_pLogger(new OcspLogger(L"OcspSingleResponse")),
      m_dtThisUpdate(other.m_dtThisUpdate),
      m_dtNextUpdate(other.m_dtNextUpdate),
      m_dtRevocationTime(other.m_dtRevocationTime),
      m_nRevocationReason(other.m_nRevocationReason),
      m_nCertStatus(other.m_nCertStatus),
      m_pSerialNumber(other.m_pSerialNumber ? BN_dup(other.m_pSerialNumber) : nullptr),
      m_aIssuerNameHash(other.m_aIssuerNameHash),
      m_aIssuerKeyHash(other.m_aIssuerKeyHash) {
    // BN_dup gives null when memory runs out. The logger is freed by hand because no destructor
    // follows a throwing constructor.
    if (other.m_pSerialNumber && !m_pSerialNumber) {
        delete m_pLogger;
        throw std::bad_alloc();
    }
}

OcspSingleResponse& OcspSingleResponse::operator=(const OcspSingleResponse& other) {
    if (this == &other)
        return *this;
    // The serial number is duplicated before any member changes, so a failure here leaves the
    // object as it was. The logger is not assigned: each object keeps its own.
    qelssl::Owner<BIGNUM> serial(other.m_pSerialNumber ? BN_dup(other.m_pSerialNumber) : nullptr);
    if (other.m_pSerialNumber && !serial)
        throw std::bad_alloc();
    qelssl::Release(m_pSerialNumber);
    m_pSerialNumber = serial.release();
    m_dtThisUpdate = other.m_dtThisUpdate;
    m_dtNextUpdate = other.m_dtNextUpdate;
    m_dtRevocationTime = other.m_dtRevocationTime;
    m_nRevocationReason = other.m_nRevocationReason;
    m_nCertStatus = other.m_nCertStatus;
    m_aIssuerNameHash = other.m_aIssuerNameHash;
    m_aIssuerKeyHash = other.m_aIssuerKeyHash;
    return *this;
}

OcspSingleResponse::~OcspSingleResponse() {
    qelssl::Release(m_pSerialNumber);
    delete m_pLogger;
}

// Reads one entry of the basic response. The pointers OpenSSL hands out here are borrowed from
// `single`; what must outlive it is converted or copied into members. A null entry raises 102, one
// that cannot be read 137.
void OcspSingleResponse::Parse(OCSP_SINGLERESP* single) {
    if (!single)
        Fail(m_pLogger, "Parse: pSingleResp=NULL", 102, L"pSingleResp=NULL");
    int reason = -1;
    ASN1_GENERALIZEDTIME *revoked = nullptr, *thisUpdate = nullptr, *nextUpdate = nullptr;
    // OpenSSL writes the reason and revocation time only for a revoked certificate. For a good one
    // they keep their starting values, so the members stay at -1 and 0.
    int status = OCSP_single_get0_status(single, &reason, &revoked, &thisUpdate, &nextUpdate);
    if (status < 0)
        Fail(m_pLogger, "Parse: Error OCSP_single_get0_status", 137, L"nCertStatus<0");
    m_nCertStatus = status;
    if (thisUpdate)
        m_dtThisUpdate = ToTime(thisUpdate);
    // Without a nextUpdate the member keeps the 0 set by the constructor, which CheckValidity
    // takes as "no expiry given".
    if (nextUpdate)
        m_dtNextUpdate = ToTime(nextUpdate);
    if (revoked)
        m_dtRevocationTime = ToTime(revoked);
    // Negative values are folded into -1, the mark for "no reason given".
    m_nRevocationReason = reason >= 0 ? reason : -1;

    ASN1_OCTET_STRING *nameHash = nullptr, *keyHash = nullptr;
    ASN1_INTEGER* serial = nullptr;
    // The second argument is null because the identifier's hash algorithm is not kept. The cast is
    // needed since the function takes a non-const identifier.
    if (!OCSP_id_get0_info(&nameHash, nullptr, &keyHash, &serial,
                           const_cast<OCSP_CERTID*>(OCSP_SINGLERESP_get0_id(single))))
        Fail(m_pLogger, "Parse: Error OCSP_id_get0_info", 137);
    // Makes a new BIGNUM that this object owns. If a later step throws, the constructor's handler
    // releases it.
    m_pSerialNumber = ASN1_INTEGER_to_BN(serial, nullptr);
    if (!m_pSerialNumber)
        Fail(m_pLogger, "Parse: Parsing certificate serial number failed.", 137, L"ASN1_INTEGER_to_BN() failed");
    m_aIssuerNameHash = Bytes(nameHash);
    m_aIssuerKeyHash = Bytes(keyHash);
}

// Returns quietly when the entry is current and raises 138 otherwise. `allowedSeconds` is the
// clock slack, granted in both directions.
void OcspSingleResponse::CheckValidity(long long allowedSeconds) const {
    // A thisUpdate that could not be converted (-1) is no time either: such a
    // single response would otherwise always look current.
    if (m_dtThisUpdate == 0 || m_dtThisUpdate == static_cast<time_t>(-1))
        Fail(m_pLogger, "CheckValidity: m_dtThisUpdate=0", 138, L"m_dtThisUpdate=0");
    // OCSP_check_validity's rules, with its edges made inclusive: a
    // nextUpdate exactly `allowedSeconds` in the past is still current
    // (OpenSSL counts that second as expired).
    const time_t now = time(nullptr);
    int reason = 0;
    // With 300 seconds allowed, a thisUpdate at now + 300 passes and now + 301 fails; a nextUpdate
    // at now - 300 passes and now - 301 fails. The last test catches what the slack lets through:
    // thisUpdate at now - 100 with nextUpdate at now - 200 is refused. Without a nextUpdate the
    // age of the entry has no limit.
    if (m_dtThisUpdate > now + allowedSeconds)
        reason = OCSP_R_STATUS_NOT_YET_VALID;
    else if (m_dtNextUpdate != 0 && m_dtNextUpdate < now - allowedSeconds)
        reason = OCSP_R_STATUS_EXPIRED;
    else if (m_dtNextUpdate != 0 && m_dtNextUpdate < m_dtThisUpdate)
        reason = OCSP_R_NEXTUPDATE_BEFORE_THISUPDATE;
    if (reason != 0) {
        // The reason is put on OpenSSL's queue so that FailOpenSSL logs its text as if the library
        // had found it.
        ERR_raise(ERR_LIB_OCSP, reason);
        FailOpenSSL(m_pLogger, "CheckValidity: Error OCSP_check_validity", 138);
    }
}

std::string OcspSingleResponse::GetCertificateSerialNumberDec() const {
    if (!m_pSerialNumber)
        return {};
    // BN_bn2dec allocates the text; the owner frees it once the return value has been built.
    qelssl::OpensslString text(BN_bn2dec(m_pSerialNumber));
    if (!text)
        Fail(m_pLogger, "GetCertificateSerialNumberDec: BN_bn2dec() failed.", 101, L"BN_bn2dec() failed");
    return text.get();
}

std::string OcspSingleResponse::GetCertificateSerialNumberHex() const {
    if (!m_pSerialNumber)
        return {};
    // BN_bn2hex writes whole bytes in upper case, so serial 500 gives "01F4". The hash getters
    // below give lower case.
    qelssl::OpensslString text(BN_bn2hex(m_pSerialNumber));
    if (!text)
        Fail(m_pLogger, "GetCertificateSerialNumberHex: BN_bn2hex() failed.", 101, L"BN_bn2hex() failed");
    return text.get();
}

std::string OcspSingleResponse::GetIssuerNameHashHex() const {
    return Hex(m_aIssuerNameHash);
}

std::string OcspSingleResponse::GetIssuerKeyHashHex() const {
    return Hex(m_aIssuerKeyHash);
}

bool OcspSingleResponse::operator==(const OcspSingleResponse& other) const {
    // Two missing numbers count as equal and a missing one differs from a present one. BN_cmp is
    // reached only with both present.
    bool serialEqual =
        (!m_pSerialNumber && !other.m_pSerialNumber) ||
        (m_pSerialNumber && other.m_pSerialNumber && BN_cmp(m_pSerialNumber, other.m_pSerialNumber) == 0);
    return serialEqual && m_nCertStatus == other.m_nCertStatus && m_dtThisUpdate == other.m_dtThisUpdate &&
           m_dtNextUpdate == other.m_dtNextUpdate && m_dtRevocationTime == other.m_dtRevocationTime &&
           m_nRevocationReason == other.m_nRevocationReason && m_aIssuerNameHash == other.m_aIssuerNameHash &&
           m_aIssuerKeyHash == other.m_aIssuerKeyHash;
}

// ---- OcspResponse -----------------------------------------------------------

OcspResponse::OcspResponse()
    : m_pLogger(new OcspLogger(L"OcspResponse")),
      m_dtProducedAt(0),
      m_nSignatureAlgorithm(0),
      m_eStatus(ocspRespStatusSuccessful),
      m_pResponderCert(nullptr) {}

// The default constructor has finished before CopyFields runs, so if the copy throws, the
// destructor still runs and frees the logger and certificate. m_pDecoded stays empty, and Verify
// on the copy decodes the bytes itself.
OcspResponse::OcspResponse(const OcspResponse& other) : OcspResponse() {
    CopyFields(other);
}

OcspResponse& OcspResponse::operator=(const OcspResponse& other) {
    if (this != &other) {
        CopyFields(other);
        // The kept structure was decoded from the former bytes.
        m_pDecoded.reset();
    }
    return *this;
}

OcspResponse::~OcspResponse() {
    delete m_pResponderCert;
    delete m_pLogger;
}

void OcspResponse::CopyFields(const OcspResponse& other) {
    // The new certificate is made before the old one is deleted, so a throw here leaves the object
    // untouched. It becomes a plain OcspCertificate even when the source holds a
    // ResponderCertificate.
    OcspCertificate* cert = other.m_pResponderCert ? new OcspCertificate(*other.m_pResponderCert) : nullptr;
    delete m_pResponderCert;
    m_pResponderCert = cert;
    m_aResponse = other.m_aResponse;
    m_eStatus = other.m_eStatus;
    m_vSingleResponses = other.m_vSingleResponses;
    m_dtProducedAt = other.m_dtProducedAt;
    m_nSignatureAlgorithm = other.m_nSignatureAlgorithm;
    m_sResponderName = other.m_sResponderName;
    m_aResponderKeyHash = other.m_aResponderKeyHash;
}

// Returns the fields to those of a new object. The status becomes "successful" too, so Verify on a
// reset object stops at the empty bytes with 107, not at the status with 115.
void OcspResponse::Reset() {
    m_pDecoded.reset();
    delete m_pResponderCert;
    // Decode may throw before another certificate is set; a stale pointer would then be deleted a
    // second time by the destructor.
    m_pResponderCert = nullptr;
    m_aResponse.RemoveAll();
    m_eStatus = ocspRespStatusSuccessful;
    m_vSingleResponses.RemoveAll();
    m_dtProducedAt = 0;
    m_nSignatureAlgorithm = 0;
    m_sResponderName.clear();
    m_aResponderKeyHash.RemoveAll();
}

void OcspResponse::Decode(const qelstd::QELArray<unsigned char>& data) {
    Decode(data.GetData(), static_cast<unsigned int>(data.GetSize()));
}

void OcspResponse::Decode(const unsigned char* data, unsigned int size) {
    // Both arguments are checked before Reset, so a null pointer (107) or zero size (113) leaves
    // the earlier content in place.
    if (!data)
        Fail(m_pLogger, "Decode: pResponse=NULL", 107);
    if (size == 0)
        Fail(m_pLogger, "Decode: nSize=0", 113);
    Reset();
    // Stored before decoding, so Encode returns the bytes even when the steps below fail.
    m_aResponse = qelstd::QELArray<unsigned char>(data, size);
    const unsigned char* p = data;
    // d2i advances the pointer it gets, hence the copy `p`. Bytes after the response raise no
    // error; they stay in m_aResponse, and Canonical then answers false because the lengths
    // differ.
    Response response(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(size)));
    if (!response)
        Fail(m_pLogger, "Decode: Error d2i_OCSP_RESPONSE", 116);
    Parse(response.get());
}

// Expects Reset to have run and m_aResponse to hold the bytes of `response`, since both are relied
// on below. A throw midway keeps the fields filled so far, but no kept structure for Verify.
void OcspResponse::Parse(OCSP_RESPONSE* response) {
    if (!response)
        Fail(m_pLogger, "Parse: pResp is NULL", 102, L"pResp=NULL");
    m_eStatus = OCSP_response_status(response);
    // An unsuccessful status such as tryLater comes without a basic response, so the remaining
    // fields stay as Reset left them.
    if (m_eStatus != ocspRespStatusSuccessful)
        return;
    // get1 decodes a separate structure that the caller owns; it outlives `response` and is moved
    // into m_pDecoded at the end.
    Basic basic(OCSP_response_get1_basic(response));
    if (!basic)
        Fail(m_pLogger, "Parse: Error OCSP_response_get1_basic", 116);

    const ASN1_GENERALIZEDTIME* producedAt = OCSP_resp_get0_produced_at(basic.get());
    if (!producedAt)
        Fail(m_pLogger, "Parse: Bad producedAt", 137, L"pProducedAt=NULL");
    m_dtProducedAt = ToTime(producedAt);

    const X509_ALGOR* sigAlg = OCSP_resp_get0_tbs_sigalg(basic.get());
    if (!sigAlg)
        Fail(m_pLogger, "Parse: Bad signatureAlgorithm", 137, L"pSigAlg=NULL");
    const ASN1_OBJECT* sigObject = nullptr;
    X509_ALGOR_get0(&sigObject, nullptr, nullptr, sigAlg);
    // The algorithm is kept as OpenSSL's number. An OID the library does not know, such as
    // 1.2.3.4.5.6, has none and ends in 109.
    m_nSignatureAlgorithm = OBJ_obj2nid(sigObject);
    if (m_nSignatureAlgorithm == NID_undef)
        Fail(m_pLogger, "Parse: Parsing signature algorithm failed.", 109);

    const ASN1_OCTET_STRING* keyHash = nullptr;
    const X509_NAME* name = nullptr;
    // The responder is named either by subject or by key hash. OpenSSL sets one pointer and nulls
    // the other, so a null `name` means that `keyHash` is present.
    if (!OCSP_resp_get0_id(basic.get(), &keyHash, &name))
        Fail(m_pLogger, "Parse: Bad responderId", 116);
    const STACK_OF(X509)* certs = OCSP_resp_get0_certs(basic.get());
    X509* responder = nullptr;
    if (name) {
        qelssl::MallocString text(QEL_X509Name_Print(name, "UTF-8", 0));
        if (!text)
            Fail(m_pLogger, "Parse: Error parsing OCSP response by key", 137);
        m_sResponderName = Wide(text.get());
        responder = X509_find_by_subject(const_cast<STACK_OF(X509)*>(certs), const_cast<X509_NAME*>(name));
    } else {
        // Called without a buffer, i2d only reports the length. The member holds the hash with its
        // DER header: 2 + 20 = 22 bytes.
        int length = i2d_ASN1_OCTET_STRING(keyHash, nullptr);
        if (length <= 0)
            Fail(m_pLogger, "Parse: Error parsing OCSP response by key", 137);
        m_aResponderKeyHash = qelstd::QELArray<unsigned char>(static_cast<size_t>(length), 0);
        unsigned char* out = m_aResponderKeyHash.GetData();
        // The second call writes the bytes and advances `out`, which is why it is a separate
        // pointer.
        if (i2d_ASN1_OCTET_STRING(keyHash, &out) != length)
            Fail(m_pLogger, "Parse: Decode OCSP response by key failed", 137);
        // Must come before the loop, where memcmp reads SHA_DIGEST_LENGTH (20) bytes from the
        // hash.
        if (ASN1_STRING_length(keyHash) != SHA_DIGEST_LENGTH)
            Fail(m_pLogger, "Parse: Incorrect length of responder's key hash", 137);
        // For a response without certificates sk_X509_num gives -1 and the loop does not run.
        // Otherwise the first certificate whose key matches ends it.
        for (int i = 0; i < sk_X509_num(certs) && !responder; i++) {
            unsigned char md[SHA_DIGEST_LENGTH];
            unsigned int mdLength = 0;
            X509* cert = sk_X509_value(certs, i);
            // The digest covers the certificate's public key bits, not the whole certificate, as a
            // responder's key hash does.
            if (X509_pubkey_digest(cert, EVP_sha1(), md, &mdLength) && mdLength == SHA_DIGEST_LENGTH &&
                std::memcmp(md, ASN1_STRING_get0_data(keyHash), SHA_DIGEST_LENGTH) == 0)
                responder = cert;
        }
    }
    // `responder` is borrowed from the basic response. Finding none is no error here:
    // m_pResponderCert stays null, and a missing signer shows up in Verify.
    if (responder)
        m_pResponderCert = new ResponderCertificate(responder);

    const int count = OCSP_resp_count(basic.get());
    for (int i = 0; i < count; i++) {
        OCSP_SINGLERESP* single = OCSP_resp_get0(basic.get(), i);
        if (!single)
            Fail(m_pLogger, "Parse: Error OCSP_resp_get0", 137);
        m_vSingleResponses.Add(OcspSingleResponse(single));
    }

    // Done last, so the structure is kept only for a response that was parsed to the end. `der` is
    // a separate copy, to be compared with m_aResponse later.
    auto decoded = std::make_unique<Decoded>();
    decoded->der = m_aResponse;
    decoded->basic = std::move(basic);
    m_pDecoded = std::move(decoded);
}

// Returns the stored bytes, not a new encoding, so changes made to the other fields do not appear
// in it.
qelstd::QELArray<unsigned char> OcspResponse::Encode() const {
    return m_aResponse;
}

// Decodes the stored bytes afresh on each call and returns the inner basic response encoded anew.
// An empty object gives an empty array; a response without a basic part, such as tryLater, raises
// 111.
qelstd::QELArray<unsigned char> OcspResponse::GetBasicResponse() const {
    if (m_aResponse.IsEmpty())
        return {};
    const unsigned char* p = m_aResponse.GetData();
    Response response(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(m_aResponse.GetSize())));
    if (!response)
        Fail(m_pLogger, "GetBasicResponse: Error d2i_OCSP_RESPONSE", 111);
    Basic basic(OCSP_response_get1_basic(response.get()));
    if (!basic)
        Fail(m_pLogger, "GetBasicResponse: Error OCSP_response_get1_basic", 111);
    // The first call measures and the second writes; both must agree on the length.
    int length = i2d_OCSP_BASICRESP(basic.get(), nullptr);
    if (length <= 0)
        Fail(m_pLogger, "GetBasicResponse: Error i2d_OCSP_BASICRESP(nLen<=0)", 110);
    qelstd::QELArray<unsigned char> der(static_cast<size_t>(length), 0);
    unsigned char* out = der.GetData();
    if (i2d_OCSP_BASICRESP(basic.get(), &out) != length)
        Fail(m_pLogger, "GetBasicResponse: Error i2d_OCSP_BASICRESP", 110);
    return der;
}

// Returns quietly on success. The codes tell the stages apart: 115 for an unsuccessful status, 107
// for nothing to verify, 117 for a wrong signature, 118 for other verification failures and 138
// for times. A null or empty `caCertificates` leaves out the chain check but not the signature.
void OcspResponse::Verify(qelstd::QELVector<OcspCertificate>* caCertificates, bool skipTimeCheck) {
    if (m_pLogger->IsDebug())
        m_pLogger->Debug(L"Verify OCSP response...");
    if (m_eStatus != ocspRespStatusSuccessful)
        Fail(m_pLogger, "Verify: m_eStatus!=ocspRespStatusSuccessful", 115);
    if (m_aResponse.IsEmpty())
        Fail(m_pLogger, "Verify: m_aResponse is empty", 107);
    if (m_vSingleResponses.IsEmpty())
        Fail(m_pLogger, "Verify: m_vSingleResponses is empty", 107);

    Store store;
    // With this flag OpenSSL checks the signature but does not build a chain for the signer. It is
    // cleared below once there are CA certificates to build one to.
    unsigned long flags = OCSP_NOVERIFY;
    if (caCertificates && !caCertificates->IsEmpty()) {
        // All entries are checked before the first is used, as the calls below need a real
        // certificate.
        for (const OcspCertificate& ca : *caCertificates)
            if (!ca.m_pX509)
                Fail(m_pLogger, "Verify: CA certificate is NULL.", 101, L"pCACertX509=NULL");
        store.reset(X509_STORE_new());
        if (!store)
            FailOpenSSL(m_pLogger, "Verify: Error X509_STORE_new", 101, L"pCACertsX509Store=NULL");
        for (const OcspCertificate& ca : *caCertificates) {
            if (X509_STORE_add_cert(store.get(), ca.m_pX509) != 1)
                FailOpenSSL(m_pLogger, "Verify: Error X509_STORE_add_cert", 101);
            if (m_pLogger->IsDebug()) {
                // With a null buffer X509_NAME_oneline allocates the text, which the owner frees.
                // This is done only for the debug log.
                qelssl::OpensslString subject(X509_NAME_oneline(X509_get_subject_name(ca.m_pX509), nullptr, 0));
                m_pLogger->DebugFormat(L"certificate CA: SN=%li '%ls'",
                                       ASN1_INTEGER_get(X509_get0_serialNumber(ca.m_pX509)),
                                       Wide(subject ? subject.get() : "").c_str());
            }
        }
        flags = 0;
    }

    // The basic response as Decode decoded it, unless the stored bytes were
    // changed since or are not its canonical encoding; otherwise decoded here
    // from its own re-encoding.
    OCSP_BASICRESP* basic = nullptr;
    // Declared outside the branch that fills it, because `basic` points into it until the
    // verification is over.
    Basic decodedHere;
    // The comparison is costly, so it is left until the first Verify and its answer kept. The
    // bytes are compared first, so that an answer about replaced bytes is never stored for the
    // original ones.
    if (m_pDecoded && m_pDecoded->der == m_aResponse && m_pDecoded->canonical < 0)
        m_pDecoded->canonical = Canonical(m_pDecoded->basic.get(), m_eStatus, m_aResponse) ? 1 : 0;
    if (m_pDecoded && m_pDecoded->der == m_aResponse && m_pDecoded->canonical == 1) {
        basic = m_pDecoded->basic.get();
    } else {
        // Reached by copies, by objects whose bytes were replaced and by non-canonical input.
        qelstd::QELArray<unsigned char> der = GetBasicResponse();
        if (der.IsEmpty())
            Fail(m_pLogger, "Verify: GetBasicResponse() is empty", 101);
        const unsigned char* p = der.GetData();
        decodedHere.reset(d2i_OCSP_BASICRESP(nullptr, &p, static_cast<long>(der.GetSize())));
        if (!decodedHere)
            Fail(m_pLogger, "Verify: Error d2i_OCSP_BASICRESP", 111);
        basic = decodedHere.get();
    }
    // Emptied so that the reason read below comes from this verification and not from an earlier
    // call.
    ERR_clear_error();
    if (OCSP_basic_verify(basic, nullptr, store.get(), flags) != 1) {
        // Peeking leaves the entry on the queue for FailOpenSSL to log. Only a signature mismatch
        // gives 117; an untrusted chain or a missing signer certificate gives 118.
        const int code = ERR_GET_REASON(ERR_peek_last_error()) == OCSP_R_SIGNATURE_FAILURE ? 117 : 118;
        FailOpenSSL(m_pLogger, "Verify: Error OCSP_basic_verify", code);
    }
    // Runs after the signature check, so a response failing both reports the signature. The times
    // come from the public fields, not from the decoded structure; the first entry outside the 300
    // seconds of slack raises 138.
    if (!skipTimeCheck)
        for (const OcspSingleResponse& single : m_vSingleResponses)
            single.CheckValidity(300);
}

std::string OcspResponse::GetSignatureAlgorithmName() const {
    // OBJ_nid2ln gives null for a number it does not know, which must not reach std::string.
    const char* name = OBJ_nid2ln(m_nSignatureAlgorithm);
    return name ? name : std::string();
}

std::string OcspResponse::GetStatusString() const {
    return OCSP_response_status_str(m_eStatus);
}

qelstd::QELArray<unsigned char> OcspResponse::GetSHA1Hash() const {
    OcspHash hash(OcspHash::ocspHashSHA1);
    // An empty object skips the update and yields the SHA-1 of no data.
    if (!m_aResponse.IsEmpty())
        hash.Update(m_aResponse);
    qelstd::QELArray<unsigned char> out;
    hash.Finish(out);
    return out;
}

std::string OcspResponse::GetSHA1HashHex() const {
    return Hex(GetSHA1Hash());
}

bool OcspResponse::operator==(const OcspResponse& other) const {
    // Only the encoded bytes count. Objects with equal bytes are equal even if their other fields
    // were changed.
    return m_aResponse == other.m_aResponse;
}

bool OcspResponse::Equals(const OcspResponse& other) const {
    return *this == other;
}

bool OcspResponse::operator!=(const OcspResponse& other) const {
    return !(*this == other);
}

}  // namespace QELOcsp2Lib
