#pragma once
// Shared pieces of the certificate classes: decoding, PEM conversion, field
// parsing, PKCS#12 reading, texts and checks. None of these throws; callers
// turn results into their library's exceptions.
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <string>

#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

namespace QELValidationPrivat {
namespace CertImpl {

using OidList = qelstd::QELVector<qelstd::QELBasicString<char>>;

// The certificate classes hand out the bytes a certificate was read from,
// never OpenSSL's encoding of it, which can differ and need not decode
// again: they decode through the C layer, which keeps the bytes with the
// certificate (qel_x509cer.h), and export and duplicate from those bytes.
//
// A certificate from at most `size` bytes, keeping the bytes it was read
// from; null on failure.
X509* DecodeDer(const unsigned char* der, long size);
// A duplicate of `cert` that keeps the same bytes (decoded again from them;
// X509_dup for a certificate that keeps none), or null. What a caller hands
// to a wrapper, and what a copy of a wrapper holds, is a duplicate of its
// own.
X509* Duplicate(const X509* cert);
// Another reference to `cert` (X509_up_ref), or null when none can be taken.
// Only for a certificate the libraries decoded themselves and never hand out
// for change: a duplicate costs an encoding and a full decoding (the public
// key through OpenSSL's decoders).
X509* SharedCopy(const X509* cert);
// The DER of the first PEM certificate in `pem` (QEL_X509Cer_PEM2DER);
// false on failure.
bool PemToDer(const char* pem, qelstd::QELArray<unsigned char>& der);
// The first PEM certificate in `pem`, decoded once (the decoding that checks
// the PEM text is kept); null on failure.
X509* PemToX509(const char* pem);
// The PEM certificate block of the kept bytes, else of OpenSSL's encoding
// (QEL_X509Cer_Int2PEM); false on failure.
bool ToPem(const X509* cert, std::string& pem);
// The kept bytes of `cert`, else OpenSSL's encoding; false when the
// encoding fails.
bool ToDer(const X509* cert, qelstd::QELArray<unsigned char>& der);

// Seconds since 1970 of a validity time (UTCTime or GeneralizedTime), as the
// time conversion gives it (-1 when it cannot); false when the time cannot
// be read at all.
bool TimeOf(const ASN1_TIME* time, time_t* out);
// The DER of a name; false when its length is 0 or below.
bool NameDer(const X509_NAME* name, qelstd::QELArray<unsigned char>& der);

// The reduced form's extensions, by OpenSSL's lookup by NID (absent or
// duplicated extensions count as absent): key identifiers and extended key
// usages in certificate order. False when an OID text cannot be formed.
bool ReducedExtensions(X509* cert, qelstd::QELArray<unsigned char>& skid, qelstd::QELArray<unsigned char>& akid,
                       OidList& eku);

// The full form's extension readers. A value that does not decode leaves the
// target unchanged (result true); false: the extension has no value (SKID)
// or an OID text cannot be formed.
bool ReadSubjectKeyId(X509_EXTENSION* ext, qelstd::QELArray<unsigned char>& out);
bool ReadAuthorityKeyId(X509_EXTENSION* ext, qelstd::QELArray<unsigned char>& out);
// Key usage bits ORed into `out` (digitalSignature 0x80 ... encipherOnly
// 0x01, decipherOnly 0x8000); false, `out` unchanged, when the extension,
// its value or the BIT STRING is missing.
bool ReadKeyUsage(X509_EXTENSION* ext, unsigned int& out);
// `decoded` (optional) tells whether the value decoded.
bool ReadExtendedKeyUsage(X509_EXTENSION* ext, OidList& out, bool* decoded = nullptr);  // appended last to first
bool ReadCertificatePolicies(X509_EXTENSION* ext, OidList& out, bool* decoded = nullptr);
bool ReadAuthorityInformationAccess(X509_EXTENSION* ext, std::string& out);

enum class Pkcs12Status { Ok, PasswordChars, WrongPassword, ParseError, NoCertificate };
// PKCS12_parse for the key and the certificate (no CA list); the password is
// converted to ASCII (null: none). On anything but Ok nothing is handed out.
Pkcs12Status ReadPkcs12(PKCS12* p12, const wchar_t* password, X509** cert, EVP_PKEY** key);
// The same with the password already prepared (ASCII, or null for none);
// never PasswordChars.
Pkcs12Status ReadPkcs12Ascii(PKCS12* p12, const char* password, X509** cert, EVP_PKEY** key);

// Texts of the signature algorithm NID.
std::string SignatureAlgorithmName(int nid);
std::string HashAlgorithmName(int nid);
std::string KeyAlgorithmName(int nid);
// Decimal / upper-case hex text of a serial number; false on failure.
bool SerialDec(const BIGNUM* serial, std::string& out);
bool SerialHex(const BIGNUM* serial, std::string& out);
// Lower-case hex, two digits per byte.
std::string Hex(const qelstd::QELArray<unsigned char>& bytes);

bool IsCA(X509* cert);
bool IsSelfSigned(X509* cert);
bool HasPrivateKey(X509* cert, EVP_PKEY* key);

enum class TimeStatus { Valid, NotYetValid, Expired };
TimeStatus CheckTime(const X509* cert);
enum class SignatureStatus { Valid, NoKey, Invalid };
// `cert`'s signature against `signer`'s public key (signer may be null).
SignatureStatus CheckSignature(X509* cert, const X509* signer);

}  // namespace CertImpl
}  // namespace QELValidationPrivat
