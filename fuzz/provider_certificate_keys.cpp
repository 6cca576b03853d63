// requires: TolvaneLib
// What the provider's key utilities read from a DER certificate: the hash of
// an RSASSA-PSS signature (GetRSA_PSS_HashAlg), the curve of its key
// (GetEccCurveOid) and its public-key hash. The PSS hash is empty or a
// dotted OID, the curve is empty, a dotted OID or a TolvaneException, the
// hash is empty or 20 bytes; nothing else may come out.
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Tolvane/OpenSSL_Utils.h"
#include "Tolvane/TolvaneException.h"
#include "fuzz_check.h"

namespace {

using fuzz_check::Check;

bool DottedOrEmpty(const std::string& oid) {
    return oid.find_first_not_of("0123456789.") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const unsigned char* p = data;
    qelssl::Owner<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(size)));
    if (!cert) {
        ERR_clear_error();
        return 0;
    }
    Check(DottedOrEmpty(TolvaneLib::GetRSA_PSS_HashAlg(cert.get())));
    try {
        Check(DottedOrEmpty(TolvaneLib::GetEccCurveOid(cert.get())));
    } catch (const TolvaneLib::TolvaneException&) {
    }
    const size_t hash = TolvaneLib::GetPublicKeyHashFromX509_PUBKEY(X509_get_X509_PUBKEY(cert.get())).size();
    Check(hash == 0 || hash == 20);
    ERR_clear_error();
    return 0;
}
