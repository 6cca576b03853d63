// TimeStampAttribute: an unsigned attribute carrying an RFC 3161 token
// (RFC 3161 appendix A; ETSI TS 101 733 and EN 319 122-1 for the archive
// kinds), its factories, the order by time and TimeStampException.
#include "QELCrypt2/TimeStampAttribute.h"

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <memory>
#include <utility>

#include "QELCrypt2/CryptLogger.h"
#include "QELCrypt2/SignedCades.h"
#include "QELCrypt2/VerifierCms.h"
#include "QELTsp2/TspException.h"
#include "cms/AttributeSupport.h"
#include "cms/CmsInternal.h"
#include "cms/DecodedTokens.h"
#include "qel_openssl/qel_owners.hpp"

namespace QELCrypt2Lib {

using Bytes = qelstd::QELArray<unsigned char>;

namespace {

const char kSignatureOid[] = "1.2.840.113549.1.9.16.2.14";
const char kArchiveV2Oid[] = "1.2.840.113549.1.9.16.2.48";
const char kArchiveV3Oid[] = "0.4.0.1733.2.4";

// Any type other than the two archive kinds falls to the signature time-stamp OID, so a new
// enumerator needs its own case here or it will be written as a signature time-stamp. Decode has
// to accept the new OID as well.
const char* OidOfType(TimeStampAttribute::cptTimeStampAttributeType type) {
    switch (type) {
    case TimeStampAttribute::timeStampTypeArchiveV3:
        return kArchiveV3Oid;
    case TimeStampAttribute::timeStampTypeArchiveV2:
        return kArchiveV2Oid;
    default:
        return kSignatureOid;
    }
}

// A CryptException of a step thrown again as a new CryptException with the
// same number and message (a derived class does not survive); the
// time-stamp library's exceptions pass as they are.
template <class F>
void AsCryptException(F f) {
    try {
        f();
    } catch (const CryptException& e) {
        CryptException::Throw(e.GetErrorNumber(), e.GetErrorMessage());
    }
}

}  // namespace

// The logger is a plain owning pointer: each constructor allocates one and the destructor deletes
// it, so it must never be copied from one object to another.
TimeStampAttribute::TimeStampAttribute() : m_pLogger(new CryptLogger(L"TimeStampAttribute")) {
    TimeStampAttribute::Reset();
}

TimeStampAttribute::TimeStampAttribute(X509_ATTRIBUTE* attr) : m_pLogger(new CryptLogger(L"TimeStampAttribute")) {
    // When a constructor throws, the destructor of the object does not run, so the logger has to
    // be deleted by hand before the exception goes on.
    try {
        TimeStampAttribute::Decode(static_cast<const X509_ATTRIBUTE*>(attr));
    } catch (...) {
        delete m_pLogger;
        throw;
    }
}

TimeStampAttribute::TimeStampAttribute(const Bytes& der) : m_pLogger(new CryptLogger(L"TimeStampAttribute")) {
    // The same manual clean-up as in the constructor above, for the same reason.
    try {
        TimeStampAttribute::Decode(der);
    } catch (...) {
        delete m_pLogger;
        throw;
    }
}

TimeStampAttribute::TimeStampAttribute(const TimeStampAttribute& other)
    : X509Attribute(), m_TimeStamp(other.m_TimeStamp), m_pLogger(new CryptLogger(L"TimeStampAttribute")) {
    // The held attribute is shared; both objects write into the same
    // attribute of the signer.
    ShareAttribute(other);
    // The decoded token is held by a shared pointer, so a copy reuses it and does not parse the
    // token again.
    m_pDecodedToken = other.m_pDecodedToken;
}

TimeStampAttribute& TimeStampAttribute::operator=(const TimeStampAttribute& other) {
    if (this == &other)
        return *this;
    // Copying the token view first means that a failure here leaves this object untouched. The
    // logger is left out on purpose: each object keeps its own, and sharing the pointer would
    // delete it twice.
    QELTsp2Lib::TspTimeStamp token(other.m_TimeStamp);
    ShareAttribute(other);
    m_TimeStamp = token;
    m_pDecodedToken = other.m_pDecodedToken;
    return *this;
}

TimeStampAttribute::~TimeStampAttribute() {
    delete m_pLogger;
}

// The attribute, the token view and the decoded token describe the same bytes, so they are cleared
// as one.
void TimeStampAttribute::Reset() {
    X509Attribute::Reset();
    m_TimeStamp.Reset();
    m_pDecodedToken.reset();
}

// The common path for all ways of loading an attribute: check for null, reset, clone, check the
// OID, then decode the token. Null fails before Reset and leaves the old contents; a wrong OID
// fails with 109 after they are gone.
void TimeStampAttribute::Decode(const X509_ATTRIBUTE* attr) {
    if (!attr)
        CryptException::Throw(102, L"TimeStampAttribude - pAttr is null");
    Reset();
    m_pAttribute.reset(CloneAttribute(const_cast<X509_ATTRIBUTE*>(attr)));
    const qelstd::QELBasicString<char> oid = GetOID();
    // All three kinds are accepted whatever type the caller had in mind; the OID is read from the
    // clone, so this must follow the assignment above.
    if (std::strcmp(oid.c_str(), kSignatureOid) != 0 && std::strcmp(oid.c_str(), kArchiveV2Oid) != 0 &&
        std::strcmp(oid.c_str(), kArchiveV3Oid) != 0)
        CryptException::Throw(109, L"");
    Bytes token = GetValue();
    // The token's SignedData is decoded once: the token view reads it, and
    // it is kept for the check of the token's signature. When it does not
    // decode, the view's own decoding raises its failure.
    const unsigned char* p = token.GetData();
    // d2i advances the pointer it is given, so a separate p is used and token.GetData() still
    // marks the start for the view below.
    qelssl::Owner<CMS_ContentInfo> decoded(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(token.GetSize())));
    // A failed parse leaves entries in OpenSSL's error queue, where a later and unrelated check
    // could pick them up.
    if (!decoded)
        ERR_clear_error();
    m_TimeStamp.Decode(token.GetData(), static_cast<unsigned int>(token.GetSize()), decoded.get());
    // This must stay the last step: token is moved into the shared object together with the
    // structure parsed from it, and the view above still needed the bytes.
    if (decoded)
        m_pDecodedToken = std::make_shared<QELCrypt2Privat::DecodedToken>(decoded.release(), std::move(token));
}

// Parses the DER into a temporary attribute and passes it to the overload above. Empty input gives
// 102 and input that is no attribute gives 109; a CryptException from the inner decode keeps its
// own number.
void TimeStampAttribute::Decode(const Bytes& der) {
    if (der.IsEmpty())
        CryptException::Throw(102, L"TimeStampAttribude - attr is empty");
    const unsigned char* p = der.GetData();
    const qelssl::Owner<X509_ATTRIBUTE> parsed(d2i_X509_ATTRIBUTE(nullptr, &p, static_cast<long>(der.GetSize())));
    if (!parsed) {
        ERR_clear_error();
        CryptException::Throw(109, L"");
    }
    try {
        AsCryptException([&] { Decode(static_cast<const X509_ATTRIBUTE*>(parsed.get())); });
    } catch (...) {
        // The failure path needs this too: parsed is freed on leaving the function, and a source
        // pointer left behind would dangle.
        m_pSourceAttribute = nullptr;
        throw;
    }
    // The parsed attribute is a temporary: nothing may write into it later.
    m_pSourceAttribute = nullptr;
}

// Works on a separate message decoded from the token and writes back only at the end, so a failure
// in any earlier step leaves the attribute's value as it was.
void TimeStampAttribute::AddValidationData(const X509ChainPolicy* policy, const long* time, bool refsOnly) {
    if (m_pLogger->IsDebug())
        m_pLogger->DebugFormat(L"AddValidationData(RefsOnly=%ls)", refsOnly ? L"true" : L"false");
    RaiseDecodeFailure();
    const Bytes token = GetValue();
    if (token.IsEmpty()) {
        if (m_pLogger->IsError())
            m_pLogger->Error(L"AddValidationData: Invalid operation - attribute is empty");
        CryptException::Throw(152, L"TimeStampAttribute - GetValue().IsEmpty()");
    }
    // The token is a CAdES signature of the TSA: its signer gets the same
    // validation data as a signer of the message, inside the token.
    SignedCades cades;
    cades.Decode(token);
    if (cades.GetSignerInfoCount() == 0) {
        if (m_pLogger->IsError())
            m_pLogger->Error(L"AddValidationData: TsaSigners is empty");
        CryptException::Throw(139, L"TsaSigners is empty");
    }
    // Exactly one signer is required: with 0 the call has already failed with 139, and with 2 it
    // fails here with 114.
    if (cades.GetSignerInfoCount() > 1) {
        if (m_pLogger->IsError())
            m_pLogger->Error(L"AddValidationData: Multiple TSA signers found.");
        CryptException::Throw(114, L"Tsa Signers count > 1");
    }
    SignedCades::SignerInfo* tsaSigner = cades.GetSignerInfo(0);
    if (!tsaSigner) {
        if (m_pLogger->IsError())
            m_pLogger->Error(L"AddValidationData: SignerInfo 0 is not a SignedCades. Bad usage ?");
        CryptException::Throw(102, L"SignerInfo 0 is not a SignedCades");
    }
    // Both kinds of values must be present for the token to count as complete. With one
    // certificate-values attribute and no revocation-values attribute, for example, the work still
    // goes on. A complete token is not encoded again, so its bytes stay the same.
    if (tsaSigner->GetUnsignedAttrCount(NID_id_smime_aa_ets_certValues) >= 1 &&
        tsaSigner->GetUnsignedAttrCount(NID_id_smime_aa_ets_revocationValues) >= 1)
        return;
    tsaSigner->AddValidationData(policy, time, refsOnly);
    // Into the attribute this one was read from; the own copy and the token
    // view keep the token as it was.
    SetValue(cades.Encode());
}

// Wraps the token in a new attribute and then runs the normal Decode on it, so the result passes
// the same checks as an attribute that was read, and a token that fails them is refused here.
TimeStampAttribute TimeStampAttribute::CreateFromToken(cptTimeStampAttributeType type, const unsigned char* token,
                                                       unsigned int length) {
    // The second argument 1 makes OpenSSL accept only the dotted numeric form and not look the
    // text up as a name.
    const qelssl::Owner<ASN1_OBJECT> object(OBJ_txt2obj(OidOfType(type), 1));
    if (!object) {
        ERR_clear_error();
        CryptException::Throw(101, L"CreateFromTimeStamp - pAsn1Obj = NULL");
    }
    // OpenSSL takes the length as an int. A length above INT_MAX, such as 2147483648, would not
    // fit, so it yields a null attribute and ends in the same 108 as a failed creation.
    // V_ASN1_SEQUENCE means the token must already be a complete encoded SEQUENCE; no header is
    // added.
    const qelssl::Owner<X509_ATTRIBUTE> attribute(
        length > static_cast<unsigned int>(INT_MAX)
            ? nullptr
            : X509_ATTRIBUTE_create_by_OBJ(nullptr, object.get(), V_ASN1_SEQUENCE, token, static_cast<int>(length)));
    if (!attribute) {
        ERR_clear_error();
        CryptException::Throw(108, L"");
    }
    TimeStampAttribute result;
    AsCryptException([&] { result.Decode(static_cast<const X509_ATTRIBUTE*>(attribute.get())); });
    // The attribute is freed when this function returns, so the result must not keep it as the
    // place to write into.
    result.m_pSourceAttribute = nullptr;
    return result;
}

TimeStampAttribute TimeStampAttribute::CreateFromToken(cptTimeStampAttributeType type, const Bytes& token) {
    return CreateFromToken(type, token.GetData(), static_cast<unsigned int>(token.GetSize()));
}

// Encodes the time-stamp and sends the bytes through CreateFromToken, so the result holds a
// freshly decoded view. An empty encoding is refused with 102 before that.
TimeStampAttribute TimeStampAttribute::CreateFromTimeStamp(cptTimeStampAttributeType type,
                                                           const QELTsp2Lib::TspTimeStamp& token) {
    const Bytes der = token.Encode(false);
    if (der.IsEmpty())
        CryptException::Throw(102, L"token is empty");
    return CreateFromToken(type, der);
}

// Gives -1, 0 or 1: times 100 and 200 give -1, and equal times give 0, so a sort by this alone
// sets no order between tokens of the same time. Null arguments throw.
int TimeStampAttribute::CompareByTime(const TimeStampAttribute* a, const TimeStampAttribute* b) {
    if (!a)
        CryptException::Throw(102, L"pAttr1 is null");
    if (!b)
        CryptException::Throw(102, L"pAttr2 is null");
    const time_t first = a->m_TimeStamp.GetTime();
    const time_t second = b->m_TimeStamp.GetTime();
    // Compared and not subtracted, because the difference of two time_t values may not fit the int
    // result.
    return first < second ? -1 : (first > second ? 1 : 0);
}

void TimeStampAttribute::Verify(const Bytes& data, const VerifierCades& verifier, long* time, X509Chain** chain) const {
    if (m_pLogger->IsDebug())
        m_pLogger->Debug(L"Verify()");
    // The state checks come first, so an empty or undecoded attribute is reported as such and not
    // as a failed verification. The check itself then runs on the token view built by Decode.
    RaiseDecodeFailure();
    if (GetValue().IsEmpty()) {
        if (m_pLogger->IsError())
            m_pLogger->Error(L"Verify: Invalid operation - attribute is empty");
        CryptException::Throw(152, L"TimeStampAttribute - GetValue().IsEmpty()");
    }
    QELCrypt2Privat::VerifyTimeStampToken(m_TimeStamp, data, verifier, time, chain);
}

// ---- TimeStampException -----------------------------------------------------------------

TimeStampException::TimeStampException(const TimeStampAttribute* attribute, int code, const wchar_t* message)
    : CryptException(code, message), m_pAttribute(attribute) {}

// The base starts with placeholder values and Copy replaces them, so construction and assignment
// share one routine.
TimeStampException::TimeStampException(const TimeStampException& other)
    : CryptException(100, nullptr), m_pAttribute(nullptr) {
    Copy(other);
}

TimeStampException& TimeStampException::operator=(const TimeStampException& other) {
    if (this != &other)
        Copy(other);
    return *this;
}

TimeStampException::~TimeStampException() = default;

void TimeStampException::Copy(const TimeStampException& other) {
    CryptException::Copy(other);
    // Only the pointer is copied, and this class does not delete it. Whoever reads the attribute
    // from a caught exception must make sure that it still exists.
    m_pAttribute = other.m_pAttribute;
}

// The copy is allocated with new, so the caller has to delete it.
qelstd::QELException* TimeStampException::Clone() const {
    return new TimeStampException(*this);
}

// Throws a copy with the full type, so a handler for TimeStampException still matches and the
// attribute pointer is kept.
void TimeStampException::ReThrow() const {
    throw TimeStampException(*this);
}

void TimeStampException::Throw(const TimeStampAttribute* attribute, int code, const wchar_t* message) {
    throw TimeStampException(attribute, code, message);
}

}  // namespace QELCrypt2Lib
