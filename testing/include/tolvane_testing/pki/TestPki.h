#pragma once
// A small certification authority run with the openssl command in a
// temporary folder: a P-256 root with an `openssl ca` database, end
// certificates with chosen extensions, revocation, CRLs (`openssl ca
// -gencrl`) and OCSP responses (`openssl ocsp -index ... -respout`).
// Certificates are RFC 5280-clean (key identifiers, critical CA basic
// constraints and key usage). Every failing command throws
// std::runtime_error with openssl's message.
#include <string>
#include <vector>

#include "tolvane_testing/common/TempDir.h"

namespace tolvane_testing {

struct IssuedCert {
    std::string pemPath;
    std::string keyPath;
    std::string der;  // DER bytes of the certificate
};

class TestPki {
public:
    // The root's subject in openssl's /type=value form; `startDate`
    // ("YYYYMMDDHHMMSSZ") moves the root's notBefore back (empty: now), for
    // certificates that must have been valid in the past.
    explicit TestPki(const std::string& subject = "/C=CZ/O=Tolvane Test/CN=Tolvane Test Root",
                     const std::string& startDate = std::string());
    // A subordinate CA: its certificate (critical CA basic constraints,
    // keyCertSign and cRLSign, and `extensions`) is issued by `parent`;
    // Root() is then that certificate, and everything this object issues,
    // revokes and signs comes from it.
    TestPki(TestPki& parent, const std::string& stem, const std::string& subject,
            const std::vector<std::string>& extensions = {}, int days = 60);
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    const std::string& Dir() const { return m_dir.Path(); }
    std::string File(const std::string& name) const { return m_dir.File(name); }
    const IssuedCert& Root() const { return m_root; }

    // Issues a certificate with a fresh P-256 key. `extensions` are lines of
    // an openssl extension section (e.g. "extendedKeyUsage=critical,timeStamping");
    // key identifiers are always added.
    IssuedCert Issue(const std::string& stem, const std::string& subject,
                     const std::vector<std::string>& extensions = {}, int days = 30);
    // Issues a certificate for a key held elsewhere (a token's key): the
    // public key as DER SubjectPublicKeyInfo; keyPath stays empty.
    IssuedCert IssueForKey(const std::string& stem, const std::string& subject, const std::string& publicKeyDer,
                           const std::vector<std::string>& extensions = {}, int days = 30);
    // The same for an existing key (PEM file), e.g. to cross-certify another
    // CA's key; `startDate` ("YYYYMMDDHHMMSSZ") moves notBefore (empty: now).
    IssuedCert IssueWithKeyFile(const std::string& stem, const std::string& subject, const std::string& keyPath,
                                const std::vector<std::string>& extensions = {}, int days = 30,
                                const std::string& startDate = std::string());
    // Marks the certificate revoked in the database (reason such as
    // "keyCompromise", or empty); `extraArgs` go to `openssl ca -revoke`
    // (e.g. {"-crl_compromise", "20240101000000Z"}: keyCompromise with an
    // invalidity date).
    void Revoke(const IssuedCert& cert, const std::string& reason = "", const std::vector<std::string>& extraArgs = {});
    // The serial number (hexadecimal, even number of digits) that the next
    // Issue gives; later ones count up from it.
    void SetNextSerial(const std::string& hex);

    struct CrlOptions {
        bool crlNumber = true;  // cRLNumber extension
        // authorityKeyIdentifier value ("keyid:always", "issuer:always"); empty: none
        std::string authorityKeyId = "keyid:always";
        // "+<n>d" or "+<n>h" from now, or a time "YYYYMMDDHHMMSSZ"; empty: no
        // nextUpdate (openssl ca always writes one, so that CRL is signed
        // again with the OpenSSL API, without it)
        std::string nextUpdate = "+1d";
        // thisUpdate "YYYYMMDDHHMMSSZ"; empty: now
        std::string lastUpdate;
        // Further lines of the CRL extension section, e.g.
        // "deltaCRL = critical,DER:02:01:05" or "1.2.3.4 = critical,ASN1:NULL".
        std::vector<std::string> extensions;
    };
    // A CRL signed by the root: the path of its PEM file.
    std::string GenCrl(const std::string& stem, const CrlOptions& options);

    struct OcspOptions {
        bool byKey = false;                       // responder id by key hash instead of by name
        int ndays = 1;                            // nextUpdate this many days ahead; 0: none
        bool noCerts = false;                     // leave the responder certificate out
        std::vector<std::string> unknownSerials;  // further serials ("0x..."), not in the database
    };
    // An OCSP response of `responder` (signed with its key) for the
    // certificates, in order, all issued by the root: its DER bytes.
    std::string OcspResponse(const IssuedCert& responder, const std::vector<IssuedCert>& certs,
                             const OcspOptions& options);

    // The command line of `openssl ocsp` answering on <port> from this CA's
    // database, signed by `responder`, with nextUpdate `ndays` on. Debian's
    // openssl takes a port number only and binds every address: run it in a
    // network namespace of its own (RunInPrivateNetwork).
    std::vector<std::string> OcspResponderCommand(const IssuedCert& responder, int port, int ndays = 1) const;

    // openssl with the arguments in the CA folder; its standard output.
    std::string Openssl(const std::vector<std::string>& args, const std::string& input = std::string()) const;

private:
    void InitDatabase();

    TempDir m_dir;
    std::string m_config;
    IssuedCert m_root;
    int m_counter = 0;
};

}  // namespace tolvane_testing
