#pragma once
// The certificate value class of the crypto library: one owned OpenSSL X509,
// its fields and extensions parsed once at import, the subject and issuer
// names (and their DER) parsed on first use, and an optional attached
// private key.
//
//   X509Certificate cert(der.GetData(), static_cast<long>(der.GetSize()));
//   std::wstring subject = cert.GetSubjectStringX500(0x1010008);
//   if (cert.CheckTimeValidity(cert.GetX509(), now) == 0) ...
//
// Failures are written at Error level through the QELLog front end (with
// OpenSSL's error queue, which is emptied) and thrown as CryptException:
// 101 internal, 102 invalid argument, 107 private key, 108 ASN.1 encoding,
// 109 ASN.1 decoding, 110/111 Base64 (PEM), 112 PKCS#12 decoding, 113
// algorithm, 118 not time valid, 119 bad signature, 131 password outside
// ASCII, 132 wrong password, 133 PKCS#12 parsing, 180 not supported.
//
// Threads: no locks. The first GetSubject/GetIssuer/GetSubjectBytes/
// GetIssuerBytes (and the getters built on them) writes into the object
// although it is const; share a certificate between threads only after
// those were loaded, or serialise the readers.
#include <openssl/types.h>

#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "QELCrypt2/CryptArray.h"
#include "QELCrypt2/QELCrypt2Export.h"
#include "QELCrypt2/QcStatement.h"
#include "QELCrypt2/X509Name.h"
#include "QELCrypt2/X509SubjectAlternativeName.h"
#include "qel_openssl/qel_owners.hpp"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

namespace QELCrypt2Lib {

class CryptKey;
class QELExceptionStore;
class ValidationDataStore;
class X509Chain;
class X509ChainPolicy;
class X509Store;

// How a wrapper takes an OpenSSL pointer handed to its constructor.
enum PointerTakeoverAction {
    cptPointerCopy = 0,      // stores a duplicate; the caller keeps its own
    cptPointerTakeover = 1,  // stores the pointer and frees it later
    cptPointerUpRef = 2,     // stores the same object with its count raised
};

// A value produced on first use by a loader bound to its owner. Copies and
// swaps move the value (with its loaded state), never the loader.
template <class T>
class LazyLoaded {
public:
    LazyLoaded() = default;
    explicit LazyLoaded(std::function<T()> loader) : m_Loader(std::move(loader)) {}
    LazyLoaded(const LazyLoaded&) = delete;
    LazyLoaded& operator=(const LazyLoaded&) = delete;

    // Runs the loader once; an exception leaves the value unloaded.
    // std::bad_function_call without a loader.
    void DoLoad() const {
        if (!m_Value)
            m_Value.emplace(m_Loader());
    }
    const T& Get() const {
        DoLoad();
        return *m_Value;
    }
    bool IsLoaded() const { return m_Value.has_value(); }
    void Unload() { m_Value.reset(); }
    void Bind(std::function<T()> loader) { m_Loader = std::move(loader); }
    void SwapValue(LazyLoaded& other) noexcept { m_Value.swap(other.m_Value); }

private:
    mutable std::optional<T> m_Value;
    std::function<T()> m_Loader;
};

// The certificates-interconnection extension (1.3.6.1.4.1.97531.4.7).
struct QelCertInterconnectionData {
    qelstd::QELBasicString<char> id;  // UTF-8; empty when absent
    int certCount = 0;
    int masterCert = 0;                        // 1 for the master certificate
    qelstd::QELBasicString<char> productName;  // UTF-8; empty when absent
};

class QELCRYPT2_EXPORT X509Certificate {
public:
    using OidList = qelstd::QELVector<qelstd::QELBasicString<char>>;

    enum cptCompareOption {
        cptCompareSubject = 0,
        cptCompareIssuer = 1,
        cptCompareIssuerAndSerial = 2,
        cptCompareCertClass = 3,
        cptCompareTandorId = 4,
    };
    enum DNSource { cptDNSourceIssuer = 0, cptDNSourceSubject = 1 };
    // What Verify checks; any other value checks the time only.
    enum cptVerifyOption : int {
        cptVerifyTime = 0,       // the validity period
        cptVerifySignature = 1,  // the validity period, then the signature with the issuer's key
        cptVerifyChain = 2,      // the validity period, then a chain under a chain policy
    };

    // ---- construction ----------------------------------------------------------------
    X509Certificate();
    // A duplicate of `cert`, parsed. Null: 102 "pCert=NULL" (not logged).
    explicit X509Certificate(const X509* cert);
    // `cert` taken as `action` says, then parsed (a pointer taken over is
    // freed also when parsing fails). Null: 102 "pCert=NULL"; an unknown
    // action: 102 "Unexpected action" (neither is logged).
    X509Certificate(X509* cert, PointerTakeoverAction action);
    // ImportPEM / Import on an empty certificate.
    explicit X509Certificate(const char* pem);
    X509Certificate(const unsigned char* der, long size);
    // Deep (a duplicate holding the same bytes) or sharing (X509_up_ref)
    // copy; the parsed fields are copied, the names are loaded again on
    // first use, an attached key is recreated (a card-backed key through
    // CryptKey's card-key copier; with none installed the copy has no key,
    // which is logged).
    X509Certificate(const X509Certificate& other, bool deep = true);
    X509Certificate(X509Certificate&& other) noexcept;
    X509Certificate& operator=(X509Certificate other) noexcept;
    virtual ~X509Certificate();

    // Back to an empty certificate (the loaders stay bound).
    virtual void Reset();
    // Replaces the content by a deep copy of `other`.
    void Copy(const X509Certificate& other);
    // A copy sharing the X509 (an empty copy of an empty certificate).
    X509Certificate CopyWithUpRef() const;

    // ---- import and export -----------------------------------------------------------
    // DER. Null: 102 "pCert=NULL"; size below 1: 102 "nSize<=0" (the object
    // is unchanged); bytes that are no certificate: 109 (the object is empty).
    virtual void Import(const unsigned char* der, long size);
    // The first certificate of a PEM text. Null: 102 "pszCert=NULL"; empty:
    // 102 "nCertSize=0"; no certificate in it: 111.
    void ImportPEM(const char* pem);
    // The certificate and private key of a PKCS#12 file. A file with
    // several certificates gives the one that matches the key; without a
    // matching key (also: no key at all) 133. Null data / size below 1: 102;
    // not PKCS#12: 112 (object unchanged); wide password outside ASCII: 131;
    // wrong password 132; other parsing failures 133. A null password is
    // none; an empty one is the empty password.
    void ImportPKCS12(const unsigned char* data, long size, const char* password);
    void ImportPKCS12(const unsigned char* data, long size, const wchar_t* password);
    // Fills the fields from the X509 the object holds (the constructors and
    // imports call it on an empty object; it never clears first).
    void ParseX509(X509* cert);

    // DER / PEM; empty for an empty certificate. The bytes the certificate
    // was read from (DER, PEM, a copy of either), not OpenSSL's encoding of
    // it, which can differ from them.
    qelstd::QELArray<unsigned char> Export() const;
    qelstd::QELBasicString<char> ExportPEM() const;
    // DER of the attached private key when it belongs to the certificate;
    // empty otherwise. The bytes are wiped when the array is released.
    CryptArray ExportPrivateKey() const;
    // The X509 with its count raised (the caller frees it); null when empty.
    X509* GetX509UpRef() const;

    // ---- the attached key --------------------------------------------------------------
    // Attaches a new key object made from `key` (the caller keeps `key`);
    // null detaches.
    void SetPrivateKey(CryptKey* key);
    // A key is attached and belongs to the certificate.
    bool HasPrivateKey() const;

    // ---- extension parsers (outputs are added to or overwritten, never cleared) ----
    static bool ParseKeyUsage(X509_EXTENSION* ext, unsigned int& usage, bool& critical);
    static bool ParseKeyUsage(X509* cert, unsigned int& usage);
    static bool ParseKeyUsage(X509* cert, unsigned int& usage, bool& critical);
    // Purposes appended from the last to the first. An OID that cannot be
    // written: 109.
    static bool ParseExtendedKeyUsage(X509_EXTENSION* ext, OidList& usages, bool& critical);
    static bool ParseExtendedKeyUsage(X509* cert, OidList& usages);
    static bool ParseExtendedKeyUsage(X509* cert, OidList& usages, bool& critical);
    static bool ParseCertificatePolicies(X509_EXTENSION* ext, OidList& policies);
    static bool ParseCertificatePolicies(X509* cert, OidList& policies);
    // False only for a null extension; a value that does not decode adds nothing.
    static bool ParseQCStatements(X509_EXTENSION* ext, qelstd::QELVector<QcStatement>& statements);
    static bool ParseQCStatements(X509* cert, qelstd::QELVector<QcStatement>& statements);
    static void ParseQelTandorId(X509_EXTENSION* ext, qelstd::QELArray<unsigned char>& id);
    static void ParseQelCertInterConnection(X509_EXTENSION* ext, QelCertInterconnectionData& data);
    // An extension without a value: 109.
    static void ParseSubjectKeyId(X509_EXTENSION* ext, qelstd::QELArray<unsigned char>& id);
    static void ParseAuthorityKeyId(X509_EXTENSION* ext, qelstd::QELArray<unsigned char>& id);
    // The last OCSP URI of the extension.
    static void ParseAuthorityInformationAccess(X509_EXTENSION* ext, qelstd::QELBasicString<char>& url);
    static void ParseSubjectAlternativeName(X509_EXTENSION* ext, X509SubjectAlternativeName& names);
    static void ParseNetscapeComment(X509_EXTENSION* ext, qelstd::QELBasicString<char>& comment);
    static int GetExtensionIDByNID(X509* cert, int nid, int lastPos);

    // The name loaders (on an empty certificate: empty results).
    X509Name ParseSubject() const;
    X509Name ParseIssuer() const;
    qelstd::QELArray<unsigned char> ParseSubjectBytes() const;
    qelstd::QELArray<unsigned char> ParseIssuerBytes() const;

    // ---- parsed fields ---------------------------------------------------------------
    X509* GetX509() const { return m_pX509.get(); }
    CryptKey* GetPrivateKey() const { return m_pPrivateKey.get(); }
    int GetVersion() const { return m_nVersion; }
    long GetNotBefore() const { return m_tNotBefore; }
    long GetNotAfter() const { return m_tNotAfter; }
    int GetSignatureNid() const { return m_nSignatureNid; }
    const X509Name& GetSubject() const { return m_Subject.Get(); }
    const X509Name& GetIssuer() const { return m_Issuer.Get(); }
    const qelstd::QELArray<unsigned char>& GetSubjectBytes() const { return m_SubjectBytes.Get(); }
    const qelstd::QELArray<unsigned char>& GetIssuerBytes() const { return m_IssuerBytes.Get(); }
    const qelstd::QELArray<unsigned char>& GetSubjectKeyId() const { return m_SubjectKeyId; }
    const qelstd::QELArray<unsigned char>& GetAuthorityKeyId() const { return m_AuthorityKeyId; }
    // digitalSignature 0x80, nonRepudiation 0x40, keyEncipherment 0x20,
    // dataEncipherment 0x10, keyAgreement 0x08, keyCertSign 0x04, cRLSign
    // 0x02, encipherOnly 0x01, decipherOnly 0x8000.
    unsigned int GetKeyUsage() const { return m_nKeyUsage; }
    bool IsKeyUsageCritical() const { return m_bKeyUsageCritical; }
    // Dotted OIDs, last purpose of the extension first.
    const OidList& GetExtendedKeyUsage() const { return m_ExtendedKeyUsage; }
    bool IsExtendedKeyUsageCritical() const { return m_bExtendedKeyUsageCritical; }
    const X509SubjectAlternativeName& GetSubjectAlternativeName() const { return m_SubjectAltName; }
    const qelstd::QELVector<QcStatement>& GetQcStatements() const { return m_QcStatements; }
    const OidList& GetCertificatePolicies() const { return m_CertificatePolicies; }
    const qelstd::QELBasicString<char>& GetOcspUrl() const { return m_strOcspUrl; }
    const qelstd::QELBasicString<char>& GetNetscapeComment() const { return m_strNetscapeComment; }
    // Public key size in bits; 0 when the key cannot be read.
    int GetKeyLength() const { return m_nKeyLength; }

    // ---- properties ------------------------------------------------------------------
    // Seconds from now to notAfter (negative once expired).
    double GetTimeToExpiration() const;
    // OpenSSL's long name ("sha256WithRSAEncryption"), "undefined" when empty.
    qelstd::QELBasicString<char> GetSignatureAlgorithmName() const;
    qelstd::QELBasicString<char> GetSignatureAlgorithmOID() const;
    // "RSAEncryption", "ECDSA", or the lower-cased long name ("rsassapss").
    qelstd::QELBasicString<char> GetKeyAlgorithmName() const;
    // Lower-case digest of the signature algorithm ("sha256"); for RSA-PSS
    // the hash of its parameters ("SHA256"); empty when none is named.
    qelstd::QELBasicString<char> GetHashAlgorithmName() const;
    qelstd::QELBasicString<char> GetRsaPssHashAlgorithmName() const;
    // Big-endian magnitude without leading zeros (a serial number of zero:
    // 109); decimal text; upper-case hexadecimal text.
    qelstd::QELArray<unsigned char> GetSerialNumber() const;
    qelstd::QELBasicString<char> GetSerialNumberStringDec() const;
    qelstd::QELBasicString<char> GetSerialNumberStringHex() const;
    // One-line names (X509Name::NameToStringX500); the library passes
    // 0x1010008.
    qelstd::QELBasicString<wchar_t> GetSubjectStringX500(int flags) const;
    qelstd::QELBasicString<wchar_t> GetIssuerStringX500(int flags) const;
    // Lower-case hexadecimal; empty when absent.
    qelstd::QELBasicString<char> GetSubjectKeyIdStringHex() const;
    qelstd::QELBasicString<char> GetAuthorityKeyIdStringHex() const;
    // SHA-1 of the DER: 20 bytes / 40 lower-case hexadecimal digits (the
    // certificate's identity across the library).
    qelstd::QELArray<unsigned char> GetSHA1Hash() const;
    qelstd::QELBasicString<char> GetSHA1HashHex() const;
    // DER SubjectPublicKeyInfo of an RSA or EC key; other keys: 180.
    qelstd::QELArray<unsigned char> ExportPublicKeyInfo() const;
    qelstd::QELBasicString<char> GetQelTandorId() const;
    QelCertInterconnectionData GetQelCertInterconnection() const { return m_CertInterconnection; }

    bool IsCA() const;
    // Issuer name equals subject name and key identifiers and key usage
    // permit it; the signature is not checked.
    bool IsSelfSigned() const;
    // The issuer text contains "QEL"; the standard class also "tandard" or
    // "Public".
    bool IsQel() const;
    bool IsQelStandard() const;
    bool IsQelTandor() const;
    bool IsPseudonymous() const;
    // QcCompliance (0.4.0.1862.1.1) / QcSSCD (0.4.0.1862.1.4) present.
    bool HasQualifiedQcStatement() const;
    bool HasQcSSCD() const;

    // ---- comparison, time and signature checks -----------------------------------
    // Both present and equal (X509_cmp).
    bool Equals(const X509Certificate& other) const;
    // False when either is empty or the option is unknown.
    bool Compare(cptCompareOption option, const X509Certificate& other) const;
    // -1 before notBefore, 1 at or after notAfter, else 0. A validity time
    // that cannot be compared counts as failed: an unreadable notBefore
    // gives -1, an unreadable notAfter 1. A null certificate: 102.
    static int CheckTimeValidity(X509* cert, const long& time);
    // 118 when CheckTimeValidity is not 0; 102 "cert=NULL".
    void CheckTimeValidityThrow(X509* cert, const long& time) const;
    // The signature checked with `key` (freed afterwards when `freeKey`).
    // Null key: 109; a bad signature: 119; an empty certificate: 102.
    void VerifySignature(EVP_PKEY* key, bool freeKey) const;
    // Every (dotted OID, UTF-8 value) pair occurs in the chosen name, compared
    // byte for byte (an empty list: true). A name that cannot be decoded
    // (also an empty certificate): 101 "x509Name == NULL.".
    bool VerifyDN(const std::vector<std::pair<std::string, std::string>>& entries, DNSource source) const;

    // ---- verification ----------------------------------------------------------------
    // The certificate at `time` (0: now): its validity period, then for
    // option 1 the signature with `issuer`'s key (null: 102 "pIssuer=NULL"),
    // for option 2 a chain built under `policy` (null: 102
    // "pChainPolicy=NULL"). A time failure (118) wins over the other checks;
    // with option 2 the chain is still built. The chain (also one that
    // failed, as far as it got) goes to *chain when `chain` is given: the
    // caller owns and deletes it; otherwise it is deleted. An empty
    // certificate: 102 "m_pX509=NULL". Chain failures carry X509Chain's
    // codes.
    void Verify(cptVerifyOption option, const long& time, X509Certificate* issuer, X509ChainPolicy* policy,
                X509Chain** chain) const;
    // The same with proof-of-existence data: `time` is taken as it is (0 is
    // 1970), and the chain is validated against `store`
    // (X509Chain::BuildWithPOE). When the policy's build mode uses supplied
    // data, `store` is required (102), this certificate is added to it with
    // `time` as its proof of existence, and the store's certificates, CRLs
    // and OCSP responses, with the certificates of the policy's extra store,
    // are what the chain finds besides the trust store. The store receives
    // the data the chain used. A chain handed out is bound to `policy`.
    void Verify(cptVerifyOption option, const long& time, const X509ChainPolicy* policy, ValidationDataStore* store,
                const X509Certificate* issuer, X509Chain** chain) const;
    // Whether a path from this certificate at `time` (0: now) ends at `cert`
    // when `cert` is the only trusted certificate (S/MIME signing purpose,
    // as a default chain policy has it). Empty certificates: 101 (this) and
    // 102 (`cert`).
    bool IsIssuerCert(const X509Certificate& cert, const long& time) const;
    // A QcCompliance statement and a path at `time` to the trust store
    // through the extra store.
    bool IsQualified(const long& time, X509Store* trustStore, X509Store* extraStore) const;

    friend QELCRYPT2_EXPORT void swap(X509Certificate& a, X509Certificate& b) noexcept;

private:
    // The start of Verify: the log line, the empty-certificate check, *chain
    // emptied, and the time (and for option 1 the signature) check, whose
    // failure is parked in `parked`.
    void StartVerify(cptVerifyOption option, const long& time, const X509Certificate* issuer, X509Chain** chain,
                     QELExceptionStore& parked) const;
    void BindLoaders();
    void ParseExtension(X509_EXTENSION* ext);
    void ParsePrivateExtensions(X509* cert);
    bool ContainsQcStatement(const char* oid, const char* logWhenEmpty) const;

    qelssl::Owner<X509> m_pX509;
    std::unique_ptr<CryptKey> m_pPrivateKey;
    int m_nVersion;
    long m_tNotBefore;
    long m_tNotAfter;
    qelssl::Owner<BIGNUM> m_pSerialNumber;
    int m_nSignatureNid;
    LazyLoaded<X509Name> m_Subject;
    LazyLoaded<X509Name> m_Issuer;
    LazyLoaded<qelstd::QELArray<unsigned char>> m_SubjectBytes;
    LazyLoaded<qelstd::QELArray<unsigned char>> m_IssuerBytes;
    qelstd::QELArray<unsigned char> m_SubjectKeyId;
    qelstd::QELArray<unsigned char> m_AuthorityKeyId;
    qelstd::QELArray<unsigned char> m_TandorId;
    QelCertInterconnectionData m_CertInterconnection;
    unsigned int m_nKeyUsage;
    bool m_bKeyUsageCritical;
    OidList m_ExtendedKeyUsage;
    bool m_bExtendedKeyUsageCritical;
    X509SubjectAlternativeName m_SubjectAltName;
    qelstd::QELVector<QcStatement> m_QcStatements;
    OidList m_CertificatePolicies;
    qelstd::QELBasicString<char> m_strOcspUrl;
    qelstd::QELBasicString<char> m_strNetscapeComment;
    int m_nKeyLength;
};

QELCRYPT2_EXPORT void swap(X509Certificate& a, X509Certificate& b) noexcept;

}  // namespace QELCrypt2Lib
