#pragma once
// Certificates whose bytes OpenSSL does not write back as it read them.
// OpenSSL keeps the encoding of tbsCertificate, but encodes the outer
// SEQUENCE, signatureAlgorithm and signature anew from what it decoded; a
// parameter of the outer signatureAlgorithm in another encoding than the
// one OpenSSL writes shows whether a certificate class hands out the bytes
// it read. The signature still covers the unchanged tbsCertificate.
#include <string>
#include <vector>

namespace tolvane_testing {

// `der`, a signed object of the form SEQUENCE { signed content,
// AlgorithmIdentifier, signature } (a certificate, a request), with the
// parameters of its outer AlgorithmIdentifier replaced by `parameters`
// (their raw encoding; empty leaves them out) and the enclosing lengths
// rewritten. Throws std::runtime_error when `der` has not that form.
std::string WithOuterSignatureParameters(const std::string& der, const std::string& parameters);

// What `openssl x509 -inform DER -outform DER` makes of a certificate.
enum class OpensslReading { Same, ReEncoded, Refused };
OpensslReading ReadByOpenssl(const std::string& der);

struct ParameterEncoding {
    const char* name;
    std::string parameters;  // the raw encoding, empty for none
    OpensslReading openssl;  // what openssl x509 makes of a certificate that carries it
};
// Parameter encodings of a sha256WithRSAEncryption certificate: those
// OpenSSL writes back unchanged, those it accepts and encodes otherwise
// (constructed strings, long-form lengths, the padding bits of a BIT
// STRING, a zero-length constructed [UNIVERSAL 0]), and those it refuses.
const std::vector<ParameterEncoding>& SignatureParameterEncodings();

}  // namespace tolvane_testing
