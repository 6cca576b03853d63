#pragma once
// Keys, certificates and PKCS#12 files made with the openssl command, for
// tests that compare the library with what openssl itself reads.
#include <functional>
#include <string>
#include <vector>

#include "tolvane_testing/pki/OpensslCert.h"

namespace tolvane_testing {

// A new private key (unencrypted PKCS#8 PEM) in dir/<stem>.key; kind is
// "rsa" (2048 bits), "ec" (P-256), "ec-p384" or "rsa-pss" (2048 bits). Returns the path.
std::string MakeKey(const std::string& dir, const std::string& stem, const std::string& kind);

struct CertSpec {
    std::string subject = "/CN=Test";     // openssl's /type=value form
    std::vector<std::string> extensions;  // x509v3 config lines, e.g. "keyUsage=critical,digitalSignature"
    std::string startDate;                // YYYYMMDDHHMMSSZ; empty: now
    std::string endDate;                  // YYYYMMDDHHMMSSZ; empty: one day on
    std::string serialHex = "01";         // serial number, even number of hex digits
    std::string digest = "sha256";
    std::vector<std::string> sigopts;  // e.g. {"rsa_padding_mode:pss"}
};

// Issues a certificate for the key in `keyPath` with `openssl ca`: signed by
// the issuer's certificate and key, or self-signed when issuerCert is empty.
// Files dir/<stem>.pem and dir/<stem>.der.
OpensslCert IssueCert(const std::string& dir, const std::string& stem, const std::string& keyPath, const CertSpec& spec,
                      const std::string& issuerCert = std::string(), const std::string& issuerKey = std::string());

// The same for a PKCS#10 request made elsewhere (a key on a token); the
// subject is the request's, spec.subject is not used.
OpensslCert IssueCertForRequest(const std::string& dir, const std::string& stem, const std::string& csrPath,
                                const CertSpec& spec, const std::string& issuerCert, const std::string& issuerKey);

// An empty CRL of the issuer's certificate and key, made with `openssl ca
// -gencrl` (authority key identifier, cRLNumber `number`), with the given
// thisUpdate and nextUpdate (YYYYMMDDHHMMSSZ). File dir/<stem>.crl.pem;
// returns the CRL's DER.
std::string IssueCrl(const std::string& dir, const std::string& stem, const std::string& issuerCert,
                     const std::string& issuerKey, const std::string& lastUpdate, const std::string& nextUpdate,
                     int number = 1);

// `openssl pkcs12 -export` of a certificate (may be empty: -nocerts) and a key
// (may be empty: -nokeys) with a password; `legacy` adds -legacy (RC2/3DES).
// Returns the file's bytes.
std::string ExportPkcs12(const std::string& dir, const std::string& stem, const std::string& certPath,
                         const std::string& keyPath, const std::string& password, bool legacy);

// The certificate files IssueCert made in dir/<stem>.pem and .der.
OpensslCert LoadCert(const std::string& dir, const std::string& stem);

// A folder of fixture files that `make` fills once and that every test
// process of the same build then shares (keys and certificates take time to
// make). It lives in $TOLVANE_FIXTURE_DIR (CTest sets it to test-fixtures
// in the build folder), else in test-fixtures beside the test program, never
// in the temporary folder; that folder is the user's own (mode 0700). The
// fixture's name holds `name`, the day
// and the build id of the test program, so a changed fixture, another build
// or a fresh clone never picks up files of an older fixture. Made in a work
// folder and renamed into place, so concurrent callers (ctest -j) see no
// folder or a complete one; a manifest of SHA-256 sums is checked at every
// use, and a folder that fails the check (partial, damaged) is made again.
// Folders of other days and builds are removed once they are a day old.
std::string SharedFixtureDir(const std::string& name, const std::function<void(const std::string& dir)>& make);

}  // namespace tolvane_testing
