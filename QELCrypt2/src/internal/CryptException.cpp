/*
 * Carries a numeric code, a message and a readable description through the library as one
 * exception type. The description is settled when the exception is built, either looked up by code
 * in a sorted table or supplied by the caller, and it travels with every copy, clone and rethrow.
 * Code shared with other libraries does not name this type: it gets a Failure object that pairs
 * the library's code numbers with a function that throws. Both routes, Throw and that function,
 * end in the same two-argument constructor, so equal codes give equal descriptions.
 */
#include "QELCrypt2/CryptException.h"

#include <algorithm>
#include <iterator>

#include "internal/CryptFailure.h"

namespace QELCrypt2Lib {
namespace {

// One row of the table that Describe searches by halving. A new row has to go in at its place by
// code: put out of order, it or its neighbours might not be found, and the user would see the
// fallback text.
struct CodeText {
    int code;
    const wchar_t* text;
};

// Sorted by code: 101-190 general, 500-506 CRL retrieval, 600-604 download
// of signature policies.
const CodeText kCodeTable[] = {
    {101, L"An internal error."},
    {102, L"Invalid parameter value."},
    {103, L"Out of bounds."},
    {104, L"Out of memory."},
    {105, L"Signer's certificate is not set."},
    {106, L"Cannot use the signer's certificate private key."},
    {107, L"Unable to read private key."},
    {108, L"ASN.1 encoding error."},
    {109, L"ASN.1 decoding error."},
    {110, L"Base64 encoding error."},
    {111, L"Base64 decoding error."},
    {112, L"PKCS12 decoding error."},
    {113, L"Algorithm not supported."},
    {114, L"Invalid message format."},
    {115, L"No message is present."},
    {116, L"Hash generation error."},
    {117, L"Certificate chain verification error."},
    {118, L"Certificate or one of the certificates in the certificate chain is not time valid."},
    {119, L"Certificate or one of the certificates in the certificate chain does not have a valid signature."},
    {120, L"Add signer error."},
    {121, L"No content is present."},
    {122, L"Invalid signature."},
    {123, L"The signature attribute signing time not found."},
    {124, L"The signature attribute signing time occurs more than once."},
    {125, L"Signing error."},
    {126, L"Cannot find a smart card reader."},
    {127, L"The smart card is not inserted."},
    {128, L"User action aborted."},
    {129, L"The card cannot be accessed because the maximum number of PIN entry attempts has been reached."},
    {130, L"The card cannot be accessed because the wrong PIN was presented."},
    {131, L"Password contains invalid characters"},
    {132, L"Incorrect password."},
    {133, L"PKCS12 parsing error."},
    {134, L"The signature attribute signing certificate not found."},
    {135, L"The signature attribute signing certificate occurs more than once."},
    {136, L"The hash value is not correct."},
    {137, L"Add signature attribute error."},
    {138, L"No signer was present."},
    {139, L"Signer's certificate not found."},
    {140, L"Signature verification error."},
    {141, L"The signature attribute content type not found."},
    {142, L"The signature attribute content type occurs more than once."},
    {143, L"Corresponding signature attribute does not match the content type."},
    {144, L"Corresponding signature attribute does not match the signing certificate."},
    {145, L"Certificate or certificate chain is not valid for its proposed usage."},
    {146, L"The certificate chain is not complete."},
    {147, L"The revocation status of the certificate or one of the certificates in the certificate chain is unknown."},
    {148, L"Certificate or certificate chain is based on an untrusted root."},
    {149, L"Trust for this certificate or one of the certificates in the certificate chain has been revoked."},
    {150, L"Certificate or one of the certificates in the certificate chain was rejected."},
    {151, L"Applying a cautionary period for obtaining the revocation status of a certificate."},
    {152, L"Method call is invalid for the object's current state."},
    {153, L"There is no sign policy."},
    {154, L"The signature attribute sign policy identifier not found."},
    {155, L"The signature attribute sign policy identifier occurs more than once."},
    {156, L"The signature unsigned attribute ats-hash-index-v3 not found."},
    {157, L"The signature unsigned attribute ats-hash-index-v3 occurs more than once."},
    {158, L"The timestamp time is higher than verify time."},
    {159, L"ATSHashIndex value of certificate field does not match."},
    {160, L"ATSHashIndex value of crl field does not match."},
    {161, L"ATSHashIndex value of unsigned attr field does not match."},
    {162, L"ATSHashIndex hash algorithm is from hash algorithm in archive time stamp."},
    {163, L"No validation process found."},
    {164, L"Certificate POE is higher than certificate's issuer revocation time."},
    {165, L"The signature attribute mime type not found."},
    {166, L"The signature attribute mime type occurs more than once."},
    {167, L"Certificate POE not found."},
    {168, L"Signature policy is not time valid."},
    {169, L"Signature type invalid."},
    {170, L"Signature's attribute info mismatch."},
    {171, L"Signature's certificate chain info mismatch."},
    {172, L"Signature or certificate algorithm mismatch."},
    {173, L"Signature policy rule is not supported yet."},
    {174, L"Signature policy revocation mode is no supported."},
    {175, L"Signature policy format mismatch."},
    {176, L"OID of signature policy in CMS is not equal to used verifier signature policy."},
    {177, L"Unsupported validation process."},
    {178, L"The signature attribute certificate references not found."},
    {179, L"The signature attribute certificate references occurs more than once."},
    {180, L"Not yet implemented."},
    {181, L"The signature attribute revocation references not found."},
    {182, L"The signature attribute revocation references occurs more than once."},
    {183, L"The signature attribute certificate values not found."},
    {184, L"The signature attribute certificate values occurs more than once."},
    {185, L"The signature attribute revocation values not found."},
    {186, L"The signature attribute revocation values occurs more than once."},
    {187, L"Cannot retrieve the necessary validation data."},
    {188, L"Failed to derive a key."},
    {189, L"Encrypt error."},
    {190, L"Decrypt error."},
    {500, L"Error while communicating with the CRL service."},
    {501, L"CRL service unavailable."},
    {502, L"Invalid CRL service response."},
    {503, L"CRL service communication timeout expired."},
    {504, L"CRL or one of the CRLs in the certificate chain is not time valid."},
    {505, L"CRL or one of the CRLs in the certificate chain does not have a valid signature."},
    {506, L"CRL issuer certificate not found."},
    {600, L"Connection to get signature policy exceeded time out."},
    {601, L"User aborted signature policy download."},
    {602, L"SignaturePolicy download connect failed."},
    {603, L"Signature policy unavailable for download."},
    {604, L"Error in response to signature policy download request."},
};

// Finds the first row whose code is not below the one asked for, then checks that it is really the
// same code. For 172 it lands on that row and returns its text. For 200 it lands on 500, which
// differs, and for 700 it reaches the end; both return "Unspecified error". The end test must come
// first, as there is no row to read there. The result points to static text and is never null.
const wchar_t* Describe(int code) {
    const auto* end = std::end(kCodeTable);
    const auto* it =
        std::lower_bound(std::begin(kCodeTable), end, code, [](const CodeText& e, int c) { return e.code < c; });
    return it != end && it->code == code ? it->text : L"Unspecified error";
}

// Has the plain function form that a Failure object can store. Throw takes a string object instead
// of a pointer, so it is not used for this.
[[noreturn]] void RaiseCrypt(int code, const wchar_t* message) {
    throw CryptException(code, message);
}

}  // namespace

// The message tells what happened at this call, the description what the code means in general.
// Code 172 with an empty message still describes itself as an algorithm mismatch.
CryptException::CryptException(int code, const wchar_t* message)
    : qelstd::QELException(code, message), m_description(Describe(code)) {}

// Leaves the table out altogether: the given description is used even for a listed code, and null
// gives an empty description, not the table's text.
CryptException::CryptException(int code, const wchar_t* message, const wchar_t* description)
    : qelstd::QELException(code, message), m_description(description ? description : L"") {}

CryptException::CryptException(const CryptException& other) = default;

// Leaves the work to Copy, and skips it when an exception is assigned to itself.
CryptException& CryptException::operator=(const CryptException& other) {
    if (this != &other)
        Copy(other);
    return *this;
}

CryptException::~CryptException() = default;

// Copies the base part first and then the one field added here. A new field must be added to this
// method, since assignment goes through it, whereas the defaulted copy constructor picks it up by
// itself.
void CryptException::Copy(const CryptException& other) {
    qelstd::QELException::Copy(other);
    m_description = other.m_description;
}

qelstd::QELBasicString<wchar_t> CryptException::GetErrorDescription() const {
    return m_description;
}

// Returns a new object that the caller has to delete. It is a full copy, so it can outlive the
// catch block in which the original was handled.
qelstd::QELException* CryptException::Clone() const {
    return new CryptException(*this);
}

// Throws a copy, so this object may be destroyed while the new exception is on its way. What is
// thrown is a CryptException, also when the call is made through a class derived from it.
void CryptException::ReThrow() const {
    throw CryptException(*this);
}

// Describes the code passed in, not the one this exception holds, and ignores a description
// supplied to the constructor.
qelstd::QELBasicString<wchar_t> CryptException::GetInternalErrorDescription(int code) const {
    return Describe(code);
}

void CryptException::Throw(int code, const qelstd::QELBasicString<wchar_t>& message) {
    throw CryptException(code, message.c_str());
}

}  // namespace QELCrypt2Lib

namespace QELCrypt2Privat {

// Lets the shared helpers, such as the Base64 functions behind CryptUtils, fail with this
// library's numbers and exception type. The object is built on the first call, which C++
// guarantees to happen once even with several threads, and then lives until the program ends, so
// callers may keep the reference.
const QELValidationPrivat::Failure& CryptFailure() {
    static const QELValidationPrivat::Failure failure{&kCryptCodes, &QELCrypt2Lib::RaiseCrypt};
    return failure;
}

}  // namespace QELCrypt2Privat
