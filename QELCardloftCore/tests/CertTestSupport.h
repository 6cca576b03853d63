#pragma once
// Certificates for the card core's certificate-object tests, made once per
// build with the openssl command (a shared fixture folder).
#include <string>

#include "CryptoTestSupport.h"

namespace cardloft_testing {

// The folder of the certificate fixture. Keys <stem>.key, certificates
// <stem>.pem and <stem>.der:
//   root    RSA-2048, self-signed CA "Root CA" with a subject key identifier
//   inter   P-384 CA "Intermediate CA" issued by root, both key identifiers
//   alice   RSA-2048 end certificate "Alice" issued by inter, both key
//           identifiers, a 20-byte serial number
//   bob     P-384 end certificate "Bob" issued by inter, no key identifiers
//   p521    self-signed P-521 end certificate "Curve521"
//   nocn    self-signed P-384 certificate whose subject is only "O=No Name"
//   ed25519, dsa  self-signed "Edwards" and "Dsa" certificates
//   qc      "Qualified" with the QC statements compliance, sscd and qctype
//   qcnone  "Not Qualified" with compliance and qctype only
//   qcbad   "Broken QC" whose qcStatements value is a NULL
std::string CertFixture();
// A self-signed RSA-8192 certificate "Big" (rsa8192.der), in a fixture of
// its own: its key takes long to make.
std::string BigRsaCertFixture();

// The DER of dir/<stem>.der.
Bytes CertDer(const std::string& dir, const std::string& stem);

// A self-signed P-384 certificate whose common name is `commonName`, built
// with OpenSSL's certificate calls (the openssl command limits common names
// to 64 characters).
Bytes CertWithCommonName(const std::string& commonName);

}  // namespace cardloft_testing
