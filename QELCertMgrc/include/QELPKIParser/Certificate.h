#pragma once
// The certificate summary: an X.509 certificate read once into a flat record
// (CertInfo) - names as text and DER, serial number, validity, key
// identifiers, key usages, the public key's algorithm and size, the CA and
// qualified flags, the DER itself - and the identifiers that link
// certificates issued together: the authority's Tandor id and
// certificate-interconnection id, and the MPSV id of the subject alternative
// name.
//
//   QELPKIParser::Certificate cert(der);                 // or Import(pemText)
//   StlString serial = cert.GetSerialNumberStringDec();  // the whole number
//   StlStringW xml = cert.ExportToXml(L"  ");
//
// Failures are PKIParserException: 107 for a certificate that does not
// decode, 108 for an empty PEM text, 101 when PEM export fails; an empty DER
// input raises std::out_of_range. A failed import leaves the summary empty.
// The interconnection id is read with the extension method of the OpenSSL
// extension layer; when none is registered for it yet (the library's
// start-up has not run), the layer's own is registered on first use.
#include <cstdint>
#include <ctime>

#include "QELCertMgrc/QELCertMgrcExport.h"
#include "QELPKIParser/CertInfo.h"
#include "QELPKIParser/Types.h"

namespace QELPKIParser {

class QELCERTMGRC_EXPORT Certificate {
public:
    // Codes of GetPublicKeyAlgorithm.
    enum PublicKeyAlgorithm : int32_t { RSA = 0, DSA = 1, DiffieHellman = 2, EllipticCurve = 3, Other = 4 };

    Certificate();
    explicit Certificate(const Vector<unsigned char>& der);
    explicit Certificate(const StlString& pem);
    Certificate(const Certificate& other);
    Certificate(Certificate&& other) noexcept;
    Certificate& operator=(const Certificate& other);
    Certificate& operator=(Certificate&& other) noexcept;
    virtual ~Certificate();

    // Imports the DER of one certificate (bytes after it are kept in the
    // DER copy but not read). Returns true; throws on failure.
    bool Import(const Vector<unsigned char>& der);
    // Imports the first PEM certificate of the text. Returns true; throws
    // on failure.
    bool Import(const StlString& pem);
    void Reset();

    // The whole record (the interconnection id has no getter of its own).
    const CertInfo& GetCertInfo() const { return m_info; }

    int32_t GetVersion() const;
    StlString GetSerialNumberStringHex() const;
    // The serial number in decimal, all of it ("-" first for a negative
    // one); "0" for an empty summary.
    StlString GetSerialNumberStringDec() const;
    StlStringW GetIssuerStringX500() const;
    StlStringW GetSubjectStringX500() const;
    Vector<unsigned char> GetIssuer() const;
    Vector<unsigned char> GetSubject() const;
    time_t GetNotBeforeTime_t() const;
    time_t GetNotAfterTime_t() const;
    Vector<unsigned char> GetAuthorityKeyId() const;
    Vector<unsigned char> GetSubjectKeyId() const;
    // Lower-case hex, two digits per byte; "" when there is no identifier.
    StlString GetAuthorityKeyIdStringHex() const;
    StlString GetSubjectKeyIdStringHex() const;
    // The extended key usage OIDs, the certificate's last one first.
    std::vector<StlString> GetEnhancedKeyUsages() const;
    uint64_t GetKeyUsage() const;
    // PublicKeyAlgorithm: RSA (rsaEncryption, rsa), DSA (the DSA and
    // DSA-with-SHA-1 OIDs), DiffieHellman (dhKeyAgreement), EllipticCurve
    // (id-ecPublicKey), Other (also RSA-PSS and EdDSA keys).
    int32_t GetPublicKeyAlgorithm() const;
    int32_t GetPublicKeyBits() const;
    bool IsCA() const;
    bool IsQualified() const;
    StlString GetMPSVId() const;
    StlString GetTandorID() const;

    // The DER as imported; empty for an empty summary.
    Vector<unsigned char> Export() const;
    // PEM text of the DER; "" for an empty summary.
    StlString ExportPEM() const;
    // One element per line, each line starting with `indent` and ending
    // with a line feed: Version, SerialNumberDec, SerialNumberHex, Issuer,
    // NotBefore (YYYYMMDDHHMMSS, UTC), NotBeforeTime_t, NotAfter,
    // NotAfterTime_t, Subject, SubjectKeyID, AuthorityKeyID, and
    // ExtendedKeyUsage with one line per usage (a tab and the OID). Values
    // are escaped for XML text (& < > " ' as entities; tab, line feed and
    // carriage return as character references), and characters that XML 1.0
    // does not allow become U+FFFD, so the text stays well-formed whatever
    // the names hold.
    StlStringW ExportToXml(const StlStringW& indent) const;

private:
    CertInfo m_info;
};

}  // namespace QELPKIParser
