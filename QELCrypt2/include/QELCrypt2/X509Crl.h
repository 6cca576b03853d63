#pragma once
// X.509 certificate revocation lists (RFC 5280, section 5): the value class
// that every CRL client returns and the stores and chains keep, and the
// revocation entry of one certificate.
//
//   X509Crl crl(der.GetData(), static_cast<long>(der.GetSize()));
//   X509CrlItem item;
//   if (crl.GetCrlItem(cert, item)) ... item.GetRevocationTime(), item.GetReason()
//
// An X509Crl holds one OpenSSL X509_CRL and keeps the fields read most often
// (version, thisUpdate, nextUpdate, signature algorithm, issuer, authority
// key identifier, CRL number) parsed. An empty X509Crl (no OpenSSL object)
// is what a CRL client returns when it found nothing; its getters give
// empty texts, empty arrays and 0.
//
// The CRL and its parse are one unit that is never changed once made:
// Import, Reset, assignment and swap give an object another unit, they do
// not alter the one it had. So copies may share a unit (CopyWithUpRef, the
// copy constructor with `deep` false): such a copy costs a reference count,
// where a deep copy encodes and decodes the whole CRL again (a CRL of a few
// megabytes takes tens of milliseconds), and it stays valid and unchanged
// whatever happens to the object it was made from. The library's stores,
// CRL cache, chains and revocation-values attributes keep their copies that
// way; a copy made with the default arguments is deep, with an X509_CRL of
// its own.
//
// Failures throw CryptException: 102 invalid argument, 108 encoding, 109
// decoding, 113 unknown signature algorithm. The class does not log; an
// OpenSSL failure's error queue is emptied before the exception leaves.
//
// Threads: no locks. OpenSSL sorts a CRL's entries by serial number on the
// first lookup (under its own lock); otherwise a const CRL, and the objects
// sharing it, may be read by several threads.
#include <openssl/types.h>

#include <memory>
#include <mutex>

#include "QELCrypt2/QELCrypt2Export.h"
#include "QELCrypt2/X509Certificate.h"
#include "QELCrypt2/X509Name.h"
#include "qel_openssl/qel_owners.hpp"
#include "qelstd/QELString.h"
#include "qelstd/QELVector.h"

namespace QELCrypt2Lib {

// The revocation entry of one certificate: when it was revoked and why.
class QELCRYPT2_EXPORT X509CrlItem {
public:
    // Time 0, reason -1.
    X509CrlItem();
    // ParseX509Revoked of `entry`; null: 102 "pRevoked=NULL".
    explicit X509CrlItem(const X509_REVOKED* entry);

    // Both fields from the entry; a revocation date that cannot be converted:
    // 109 "pTime=NULL" (the item is unchanged).
    void ParseX509Revoked(const X509_REVOKED* entry);

    // Seconds since 1970-01-01 UTC.
    long GetRevocationTime() const { return m_tRevocationTime; }
    // The CRLReason code as RFC 5280 numbers it (0 unspecified, 1
    // keyCompromise ... 8 removeFromCRL ... 10 aACompromise); -1 when the
    // entry carries no (readable) reason code extension.
    long GetReason() const { return m_nReason; }

private:
    long m_tRevocationTime;
    long m_nReason;
};

class QELCRYPT2_EXPORT X509Crl {
public:
    // An empty CRL.
    X509Crl();
    // A duplicate of `crl`, parsed. Null: 102 "pCrl=NULL".
    explicit X509Crl(const X509_CRL* crl);
    // `crl` taken as `action` says (a duplicate, the pointer itself, or the
    // pointer with its count raised), then parsed; a pointer taken over is
    // freed also when parsing fails. Null: 102 "pCrl=NULL"; an unknown
    // action: 102 "X509Crl::X509Crl: unknown action".
    X509Crl(X509_CRL* crl, PointerTakeoverAction action);
    // Import of DER bytes.
    X509Crl(const unsigned char* der, long length);
    // Deep (X509_CRL_dup; the copy owns its own X509_CRL and CRL number) or
    // sharing (the same X509_CRL and parse, neither copied nor parsed again)
    // copy of `other`.
    X509Crl(const X509Crl& other, bool deep = true);
    // Takes every field; the source is left empty.
    X509Crl(X509Crl&& other) noexcept;
    // Assignment from a deep copy (or from the moved argument).
    X509Crl& operator=(X509Crl other) noexcept;
    virtual ~X509Crl();

    // A copy sharing the X509_CRL and its parse (an empty copy of an empty
    // CRL).
    X509Crl CopyWithUpRef() const;

    // Clears the parsed fields; the OpenSSL CRL stays held (the clearing step
    // of Import). Objects sharing the CRL keep their fields.
    void Reset();
    // Replaces the CRL by the one of the DER bytes. Null: 102 "pCrl=NULL";
    // length below 1: 102 "nSize<=0" (both leave the object unchanged).
    // Otherwise the held CRL is released in any case; bytes that are no CRL
    // give 109 (empty message), a CRL whose fields cannot be read 109 or 113;
    // after a failure the object is empty.
    void Import(const unsigned char* der, long length);

    // False when either CRL is empty; otherwise OpenSSL's X509_CRL_match
    // (the SHA-1 digests of the two encodings as decoded).
    bool Equals(const X509Crl& other) const;
    // DER; empty for an empty CRL; 108 when the encoding fails.
    qelstd::QELArray<unsigned char> Export() const;
    // The held X509_CRL with its count raised (the caller frees it); null
    // for an empty CRL.
    X509_CRL* GetX509CrlUpRef() const;
    // The held X509_CRL (borrowed; objects sharing it hand out the same
    // pointer, which nobody may change); null for an empty CRL.
    X509_CRL* GetX509Crl() const { return m_pParsed->m_pX509Crl.get(); }

    int GetVersion() const { return m_pParsed->m_nVersion; }  // 0 for v1, 1 for v2
    long GetThisUpdate() const { return m_pParsed->m_tThisUpdate; }
    // A CRL without nextUpdate holds the moment at which it was parsed.
    long GetNextUpdate() const { return m_pParsed->m_tNextUpdate; }
    int GetSignatureNid() const { return m_pParsed->m_nSignatureNid; }
    const X509Name& GetIssuer() const { return m_pParsed->m_Issuer; }
    const qelstd::QELArray<unsigned char>& GetIssuerBytes() const { return m_pParsed->m_IssuerBytes; }
    // keyIdentifier of the authority key identifier; empty when absent.
    const qelstd::QELArray<unsigned char>& GetAuthorityKeyId() const { return m_pParsed->m_AuthorityKeyId; }

    // OpenSSL's long name of the signature algorithm ("ecdsa-with-SHA256");
    // empty when it has none.
    qelstd::QELBasicString<char> GetSignatureAlgorithmName() const;
    // The digest word of that name, lower case ("sha256"); empty for names
    // that carry none in the RSA or ECDSA form ("rsassaPss").
    qelstd::QELBasicString<char> GetHashAlgorithmName() const;
    // SHA-1 of Export() (of zero bytes for an empty CRL), as 20 bytes and as
    // 40 lower-case hexadecimal digits.
    qelstd::QELArray<unsigned char> GetSHA1Hash() const;
    qelstd::QELBasicString<char> GetSHA1HashHex() const;
    // X509Name::NameToStringX500 of the issuer with 0x1010008; empty for an
    // empty CRL.
    qelstd::QELBasicString<wchar_t> GetIssuerStringX500() const;
    // Lower-case hexadecimal; empty when absent.
    qelstd::QELBasicString<char> GetAuthorityKeyIdStringHex() const;
    // The CRL number as OpenSSL writes it in decimal / in upper-case
    // hexadecimal (whole bytes: 256 is "0100"); empty without a number.
    qelstd::QELBasicString<char> GetCRLNumberDec() const;
    qelstd::QELBasicString<char> GetCRLNumberHex() const;

    // Whether the CRL, or one of its entries, carries a critical extension
    // that OpenSSL's CRL processing does not handle (RFC 5280, 5.2 and 5.3:
    // such a CRL cannot tell a certificate's status); false for an empty
    // CRL. Read from all entries on first use, then kept with the CRL (for
    // its sharing copies too).
    bool HasUnhandledCriticalExtension() const;

    // Whether the CRL lists the certificate: the whole serial number equal
    // and the certificate's issuer equal to the CRL issuer (or to the
    // entry's certificate issuer of an indirect CRL); an entry with the
    // reason removeFromCRL counts. False for an empty CRL. A certificate
    // without X509: 102 "cert.GetX509()=NULL".
    bool IsPresent(const X509Certificate& cert) const;
    // The same lookup; when the certificate is listed `item` receives its
    // entry and the result is true, otherwise `item` is untouched.
    bool GetCrlItem(const X509Certificate& cert, X509CrlItem& item) const;

    friend QELCRYPT2_EXPORT void swap(X509Crl& a, X509Crl& b) noexcept;

private:
    // The CRL and the fields parsed from it; all empty for an empty CRL.
    struct Parsed {
        qelssl::Owner<X509_CRL> m_pX509Crl;
        int m_nVersion = 0;
        long m_tThisUpdate = 0;
        long m_tNextUpdate = 0;
        int m_nSignatureNid = 0;
        X509Name m_Issuer;
        qelstd::QELArray<unsigned char> m_IssuerBytes;
        qelstd::QELArray<unsigned char> m_AuthorityKeyId;
        qelssl::Owner<BIGNUM> m_pCrlNumber;
        // HasUnhandledCriticalExtension, found once.
        mutable std::once_flag m_criticalRead;
        mutable bool m_bUnhandledCritical = false;
    };

    // The unit of every empty CRL.
    static const std::shared_ptr<const Parsed>& EmptyUnit();
    // A unit of `crl` with its fields parsed; the failures of parsing (after
    // which `crl` is freed).
    static std::shared_ptr<const Parsed> ParseX509Crl(qelssl::Owner<X509_CRL> crl);
    // The held CRL's entry for the certificate, or null.
    const X509_REVOKED* FindEntry(const X509Certificate& cert) const;

    // Never null (an empty CRL shares one empty unit) and never changed.
    std::shared_ptr<const Parsed> m_pParsed;
};

QELCRYPT2_EXPORT void swap(X509Crl& a, X509Crl& b) noexcept;
QELCRYPT2_EXPORT bool operator==(const X509Crl& a, const X509Crl& b);

}  // namespace QELCrypt2Lib
