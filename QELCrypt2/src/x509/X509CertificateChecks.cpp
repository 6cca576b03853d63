// X509Certificate: properties, predicates, comparison, time, signature and
// name checks.
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cctype>
#include <ctime>
#include <cwctype>

#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/Utils.h"
#include "QELCrypt2/X509Certificate.h"
#include "QELValidationCommon/CertImpl.h"
#include "internal/Der.h"
#include "x509/CertFailure.h"

namespace QELCrypt2Lib {
namespace {

namespace C = QELValidationPrivat::CertImpl;
using QELCrypt2Privat::CertFail;

// Both issuer tests, IsQel and IsQelStandard, search text rendered with these flags. Changing them
// changes the text those substring searches see.
const int kIssuerTextFlags = 0x1010008;
const char kQcCompliance[] = "0.4.0.1862.1.1";
const char kQcSSCD[] = "0.4.0.1862.1.4";

std::string Hex(const qelstd::QELArray<unsigned char>& bytes) {
    return bytes.IsEmpty() ? std::string() : C::Hex(bytes);
}

// The match is case-sensitive and may sit anywhere in the text, so callers that want to ignore
// case must fold the text first, as IsPseudonymous does.
bool Contains(const std::wstring& text, const wchar_t* part) {
    return text.find(part) != std::wstring::npos;
}

// The (dotted OID, UTF-8 value) pairs of a DER name, in encoded order.
std::vector<std::pair<std::string, std::string>> NameEntries(const qelstd::QELArray<unsigned char>& der) {
    // d2i_X509_NAME moves the pointer it is given, so it works on this local copy. Empty input
    // gives a null name and ends in the same exception as unreadable DER.
    const unsigned char* p = der.IsEmpty() ? nullptr : der.GetData();
    qelssl::Owner<X509_NAME> name(p ? d2i_X509_NAME(nullptr, &p, static_cast<long>(der.GetSize())) : nullptr);
    // Runs on success and failure alike, so that no parse error stays in OpenSSL's queue to be
    // mistaken for the result of a later call.
    ERR_clear_error();
    if (!name)
        CryptException::Throw(101, L"x509Name == NULL.");
    std::vector<std::pair<std::string, std::string>> entries;
    for (int i = 0; i < X509_NAME_entry_count(name.get()); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name.get(), i);
        if (!entry)
            CryptException::Throw(101, L"pSubjectEntry == NULL.");
        // The entry, its OID and its value are borrowed from the name and live only as long as it
        // does, which is why the results are copied into strings.
        const ASN1_OBJECT* oid = X509_NAME_ENTRY_get_object(entry);
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
        if (!oid || !value)
            CryptException::Throw(101, L"!pSubjectEntryOID || !pSubjectEntryValue");
        char oidText[1024];
        if (OBJ_obj2txt(oidText, sizeof oidText, oid, 1) == 0)
            CryptException::Throw(101, L"OBJ_obj2txt(pcOID, iOIDSize, pSubjectEntryOID, 1) == 0");
        unsigned char* utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, value);
        // The buffer gets its owner before the length is checked, so neither the throw below nor a
        // failing emplace_back can leak it.
        const qelssl::OpensslBytes utf8Owner(utf8);
        if (length < 0)
            CryptException::Throw(101, L"ASN1_STRING_to_UTF8(&pucValueUTF8, pSubjectEntryValue) == 0");
        // The explicit length keeps any zero byte inside the value; building from the pointer
        // alone would cut the value there.
        entries.emplace_back(oidText, std::string(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length)));
    }
    return entries;
}

}  // namespace

// ---- algorithms and serial number ------------------------------------------------------

double X509Certificate::GetTimeToExpiration() const {
    // The result is in seconds and turns negative once the end has passed: an end of 1000 read at
    // time 1600 gives -600.
    return difftime(static_cast<time_t>(m_tNotAfter), time(nullptr));
}

qelstd::QELBasicString<char> X509Certificate::GetSignatureAlgorithmName() const {
    // NID 0 is OpenSSL's "undefined".
    const char* name = OBJ_nid2ln(m_nSignatureNid);
    return name ? name : "";
}

qelstd::QELBasicString<char> X509Certificate::GetSignatureAlgorithmOID() const {
    // NID 0 is sorted out before the lookup, so an undefined algorithm yields an empty string, as
    // does an OID that has no text.
    const ASN1_OBJECT* oid = m_nSignatureNid ? OBJ_nid2obj(m_nSignatureNid) : nullptr;
    char text[256];
    if (!oid || OBJ_obj2txt(text, sizeof text, oid, 1) < 1)
        return qelstd::QELBasicString<char>();
    return text;
}

// The lookup goes by the signature's NID, not by the certificate's own public key.
// ExportPublicKeyInfo is the method that looks at the type of that key.
qelstd::QELBasicString<char> X509Certificate::GetKeyAlgorithmName() const {
    if (m_nSignatureNid == NID_undef)
        return "undefined";
    return C::KeyAlgorithmName(m_nSignatureNid);
}

qelstd::QELBasicString<char> X509Certificate::GetHashAlgorithmName() const {
    // The RSA-PSS identifier does not say which hash was used; that is in the algorithm's
    // parameters, so this case has to read the certificate itself.
    if (m_nSignatureNid == NID_rsassaPss)
        return GetRsaPssHashAlgorithmName();
    return C::HashAlgorithmName(m_nSignatureNid);
}

qelstd::QELBasicString<char> X509Certificate::GetRsaPssHashAlgorithmName() const {
    if (!m_pX509 || m_nSignatureNid != NID_rsassaPss)
        return qelstd::QELBasicString<char>();
    const X509_ALGOR* algorithm = nullptr;
    // The algorithm and the parameter value taken from it belong to the certificate and must not
    // be freed here. Only the decoded parameters below have an owner.
    X509_get0_signature(nullptr, &algorithm, m_pX509.get());
    int type = V_ASN1_UNDEF;
    const void* value = nullptr;
    X509_ALGOR_get0(nullptr, &type, &value, algorithm);
    if (type != V_ASN1_SEQUENCE || !value)
        return qelstd::QELBasicString<char>();
    const auto* sequence = static_cast<const ASN1_STRING*>(value);
    const unsigned char* p = ASN1_STRING_get0_data(sequence);
    const qelssl::Owner<RSA_PSS_PARAMS> params(d2i_RSA_PSS_PARAMS(nullptr, &p, ASN1_STRING_length(sequence)));
    ERR_clear_error();
    // An absent hash is SHA-1 by RFC 4055, but the certificate names none.
    if (!params || !params->hashAlgorithm)
        return qelstd::QELBasicString<char>();
    const char* name = OBJ_nid2sn(OBJ_obj2nid(params->hashAlgorithm->algorithm));
    // OpenSSL has a short name even for the undefined NID, so a null check is not enough; the NID
    // is compared too, and an unknown hash gives an empty string.
    return name && OBJ_obj2nid(params->hashAlgorithm->algorithm) != NID_undef ? name : "";
}

qelstd::QELArray<unsigned char> X509Certificate::GetSerialNumber() const {
    if (!m_pSerialNumber)
        return qelstd::QELArray<unsigned char>();
    // The byte count follows from the highest set bit: 255 needs one byte, 256 needs two (01 00).
    // The value zero has none and therefore ends in the failure below, while an absent serial
    // number returned an empty array above.
    const int length = BN_num_bytes(m_pSerialNumber.get());
    if (length <= 0)
        CertFail(109, "GetSerialNumber: BN_bn2bin() failed.");
    qelstd::QELArray<unsigned char> bytes(static_cast<size_t>(length), 0);
    BN_bn2bin(m_pSerialNumber.get(), bytes.GetData());
    return bytes;
}

qelstd::QELBasicString<char> X509Certificate::GetSerialNumberStringDec() const {
    std::string text;
    // An absent serial number gives empty text; only a conversion that fails is an error. The
    // hexadecimal variant keeps the same rule.
    if (m_pSerialNumber && !C::SerialDec(m_pSerialNumber.get(), text))
        CertFail(109, "GetSerialNumberStringDec: BN_bn2dec() failed.");
    return text;
}

qelstd::QELBasicString<char> X509Certificate::GetSerialNumberStringHex() const {
    std::string text;
    if (m_pSerialNumber && !C::SerialHex(m_pSerialNumber.get(), text))
        CertFail(109, "GetSerialNumberStringHex: BN_bn2hex() failed.");
    return text;
}

// ---- names, identifiers, digests ---------------------------------------------------------

qelstd::QELBasicString<wchar_t> X509Certificate::GetSubjectStringX500(int flags) const {
    if (!m_pX509 || GetSubjectBytes().IsEmpty())
        return qelstd::QELBasicString<wchar_t>();
    return X509Name::NameToStringX500(X509_get_subject_name(m_pX509.get()), flags);
}

qelstd::QELBasicString<wchar_t> X509Certificate::GetIssuerStringX500(int flags) const {
    if (!m_pX509 || GetIssuerBytes().IsEmpty())
        return qelstd::QELBasicString<wchar_t>();
    return X509Name::NameToStringX500(X509_get_issuer_name(m_pX509.get()), flags);
}

qelstd::QELBasicString<char> X509Certificate::GetSubjectKeyIdStringHex() const {
    return Hex(m_SubjectKeyId);
}

qelstd::QELBasicString<char> X509Certificate::GetAuthorityKeyIdStringHex() const {
    return Hex(m_AuthorityKeyId);
}

qelstd::QELArray<unsigned char> X509Certificate::GetSHA1Hash() const {
    return QELCrypt2Privat::Sha1Of(Export());
}

qelstd::QELBasicString<char> X509Certificate::GetSHA1HashHex() const {
    return Hex(GetSHA1Hash());
}

qelstd::QELArray<unsigned char> X509Certificate::ExportPublicKeyInfo() const {
    // This key is borrowed from the certificate, so it is not freed on any path.
    EVP_PKEY* key = m_pX509 ? X509_get0_pubkey(m_pX509.get()) : nullptr;
    if (!key) {
        ERR_clear_error();
        CryptException::Throw(101, L"X509_get_pubkey failed");
    }
    const int type = EVP_PKEY_get_id(key);
    // RSA-PSS keys carry a type of their own and are refused here, like every other type not
    // listed.
    if (type != NID_rsaEncryption && type != NID_rsa && type != NID_X9_62_id_ecPublicKey)
        CryptException::Throw(180, L"Exporting PublicKeyInfo is only supported for RSA and ECC");
    unsigned char* der = nullptr;
    // With a null output pointer OpenSSL allocates the buffer itself. The owner on the next line
    // releases it after the bytes are copied into the returned array, or when the call throws.
    const int length = i2d_PUBKEY(key, &der);
    const qelssl::OpensslBytes owner(der);
    if (length <= 0) {
        ERR_clear_error();
        CryptException::Throw(101,
                              type == NID_X9_62_id_ecPublicKey ? L"i2d_EC_PUBKEY failed" : L"i2d_RSA_PUBKEY failed");
    }
    return qelstd::QELArray<unsigned char>(der, static_cast<size_t>(length));
}

qelstd::QELBasicString<char> X509Certificate::GetQelTandorId() const {
    if (m_TandorId.IsEmpty())
        return qelstd::QELBasicString<char>();
    // The identifier is stored as raw bytes, so the length is passed along and no terminating zero
    // is relied on.
    return qelstd::QELBasicString<char>(reinterpret_cast<const char*>(m_TandorId.GetData()), m_TandorId.GetSize());
}

// ---- predicates ---------------------------------------------------------------------------

bool X509Certificate::IsCA() const {
    return C::IsCA(m_pX509.get());
}

bool X509Certificate::IsSelfSigned() const {
    return C::IsSelfSigned(m_pX509.get());
}

bool X509Certificate::IsQel() const {
    return m_pX509 && Contains(GetIssuerStringX500(kIssuerTextFlags), L"QEL");
}

bool X509Certificate::IsQelStandard() const {
    if (!m_pX509)
        return false;
    const std::wstring issuer = GetIssuerStringX500(kIssuerTextFlags);
    // Leaving out the first letter lets both "Standard" and "standard" match in a case-sensitive
    // search.
    return Contains(issuer, L"QEL") && (Contains(issuer, L"tandard") || Contains(issuer, L"Public"));
}

bool X509Certificate::IsQelTandor() const {
    return m_pX509 && !m_TandorId.IsEmpty();
}

bool X509Certificate::IsPseudonymous() const {
    if (!m_pX509)
        return false;
    const X509Name& subject = GetSubject();
    // A copy is folded, so the stored subject stays unchanged. Only A to Z are mapped, independent
    // of the locale: "PSEUDONYM" becomes "pseudonym" and is then found. A non-empty pseudonym
    // attribute is enough by itself.
    std::wstring commonName = subject.m_CommonName;
    for (wchar_t& c : commonName)
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
    return Contains(commonName, L"pseudonym") || !subject.m_Pseudonym.empty();
}

// Without a certificate the caller's message is logged and the answer is false, so callers cannot
// tell "no certificate" from "no such statement" by the result.
bool X509Certificate::ContainsQcStatement(const char* oid, const char* logWhenEmpty) const {
    if (!m_pX509) {
        QELLog::Debug() << logWhenEmpty;
        return false;
    }
    const QcStatement wanted(oid);
    for (const QcStatement& statement : m_QcStatements)
        if (statement == wanted)
            return true;
    return false;
}

bool X509Certificate::HasQualifiedQcStatement() const {
    return ContainsQcStatement(kQcCompliance, "HasQualifiedQcStatement - m_pX509 == NULL.");
}

bool X509Certificate::HasQcSSCD() const {
    return ContainsQcStatement(kQcSSCD, "HasQcSSCD - m_pX509 == NULL.");
}

// ---- comparison ---------------------------------------------------------------------------

bool X509Certificate::Equals(const X509Certificate& other) const {
    // Two empty objects are not equal: both sides must hold a certificate.
    return m_pX509 && other.m_pX509 && X509_cmp(m_pX509.get(), other.m_pX509.get()) == 0;
}

bool X509Certificate::Compare(cptCompareOption option, const X509Certificate& other) const {
    if (!m_pX509 || !other.m_pX509)
        return false;
    X509* self = m_pX509.get();
    X509* that = other.m_pX509.get();
    switch (option) {
    case cptCompareSubject:
        // OpenSSL compares names in canonical form, so differences in letter case or extra spaces
        // do not count, unlike in VerifyDN.
        return X509_subject_name_cmp(self, that) == 0;
    case cptCompareIssuer:
        return X509_issuer_name_cmp(self, that) == 0;
    case cptCompareIssuerAndSerial:
        return X509_issuer_and_serial_cmp(self, that) == 0;
    case cptCompareCertClass: {
        // The certificate classes: Tandor qualified, qualified, Tandor,
        // the authority's standard class, anything else.
        const bool tandor = IsQelTandor();
        const bool qualified = HasQualifiedQcStatement();
        // This certificate picks the class and the other is then tested for it. The combined case
        // must come first, because either single test below would also catch a certificate that is
        // both.
        if (tandor && qualified)
            return other.IsQelTandor() && other.HasQualifiedQcStatement();
        if (qualified)
            return other.HasQualifiedQcStatement();
        if (tandor)
            return other.IsQelTandor() && !other.HasQualifiedQcStatement();
        if (IsQelStandard())
            return other.IsQelStandard();
        return !other.IsQelTandor() && !other.HasQualifiedQcStatement();
    }
    case cptCompareTandorId:
        // The emptiness check keeps two certificates without an identifier from counting as a
        // match.
        return !m_TandorId.IsEmpty() && m_TandorId == other.m_TandorId;
    }
    return false;
}

// ---- time, signature and name checks ------------------------------------------------

int X509Certificate::CheckTimeValidity(X509* cert, const long& time) {
    if (!cert)
        CryptException::Throw(102, L"cert=NULL");
    // OpenSSL takes the time by pointer and uses the current time only for a null pointer. A time
    // of 0 therefore means the start of 1970 here, not "now".
    time_t when = static_cast<time_t>(time);
    // X509_cmp_time: -1 when the field is at or before `when`, 1 after it, 0
    // when the field cannot be compared. A validity that cannot be read must
    // never pass a time check, so 0 fails like the worse answer.
    const int notBefore = X509_cmp_time(X509_get0_notBefore(cert), &when);
    // The end is read only once the start has passed. The 0 used otherwise has no effect, since
    // the next check returns first.
    const int notAfter = notBefore < 0 ? X509_cmp_time(X509_get0_notAfter(cert), &when) : 0;
    ERR_clear_error();
    if (notBefore >= 0)
        return -1;
    if (notAfter <= 0)
        return 1;
    // For a validity from 1000 to 2000, time 999 gives -1, 1000 and 1999 give 0, and 2000 gives 1:
    // the start belongs to the period, the end does not.
    return 0;
}

void X509Certificate::CheckTimeValidityThrow(X509* cert, const long& time) const {
    QELCRYPT2_LOG_SCOPE("CheckTimeValidityThrow");
    if (!cert)
        CertFail(102, "CheckTimeValidityThrow: cert is NULL.", L"cert=NULL");
    // The cases have no break and rely on CertFail not returning; otherwise "not yet valid" would
    // run on into "has expired".
    switch (CheckTimeValidity(cert, time)) {
    case -1:
        CertFail(118, "Verify: Certificate is not yet valid.");
    case 1:
        CertFail(118, "Verify: Certificate has expired.");
    default:
        break;
    }
}

void X509Certificate::VerifySignature(EVP_PKEY* key, bool freeKey) const {
    QELCRYPT2_LOG_SCOPE("VerifySignature");
    // With freeKey set, the key belongs to this call. Taking it before the first check frees it on
    // every exit, including the failures below; without freeKey the caller keeps it.
    const qelssl::Owner<EVP_PKEY> owned(freeKey ? key : nullptr);
    if (!m_pX509)
        CertFail(102, "VerifySignature: m_pX509 is NULL.", L"m_pX509=NULL");
    if (!key)
        CertFail(109, "Verify: X509_get_pubkey() failed.");
    // OpenSSL returns 0 for a signature that does not match and a negative value for an error, so
    // anything but 1 must fail. Testing for non-zero would accept errors.
    if (X509_verify(m_pX509.get(), key) != 1)
        CertFail(119, "Verify: X509_verify() failed.");
}

bool X509Certificate::VerifyDN(const std::vector<std::pair<std::string, std::string>>& expected,
                               DNSource source) const {
    qelstd::QELArray<unsigned char> der;
    if (source == cptDNSourceIssuer)
        der = GetIssuerBytes();
    else if (source == cptDNSourceSubject)
        der = GetSubjectBytes();
    // The name is decoded before the check for an empty list, so an unreadable name, or a source
    // that is neither issuer nor subject, throws even when nothing is expected.
    const auto entries = NameEntries(der);
    if (expected.empty())
        return true;
    for (const auto& pair : expected) {
        bool found = false;
        for (const auto& entry : entries)
            found = found || entry == pair;
        if (!found)
            return false;
    }
    return true;
}

}  // namespace QELCrypt2Lib
