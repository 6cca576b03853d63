// requires: QELGetOneCrl
// CRL import from outside bytes, as DER and as PEM text, with the getters
// and an export round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <openssl/err.h>

#include "QELGetOneCrl/CrlException.h"
#include "QELGetOneCrl/QELGetOneCrl.h"
#include "QELGetOneCrl/X509Crl.h"

namespace {

void Query(const QELGetOneCrlLib::X509Crl& crl) {
    (void)crl.GetHashAlgorithmName();
    (void)crl.GetIssuerStringX500();
    (void)crl.GetAuthorityKeyIdStringHex();
    (void)crl.GetCRLNumberDec();
    (void)crl.GetCRLNumberHex();
    QELGetOneCrlLib::X509Crl again;
    const std::string pem = crl.ExportPEM();
    again.ImportPEM(pem);
    if (!(again == crl))
        std::abort();  // an exported CRL must read back as the same CRL
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        QELGetOneCrlLib::X509Crl crl(data, static_cast<long>(size));
        Query(crl);
    } catch (const QELGetOneCrlLib::CrlException&) {
    }
    try {
        QELGetOneCrlLib::X509Crl crl;
        crl.ImportPEM(std::string(reinterpret_cast<const char*>(data), size));
        Query(crl);
    } catch (const QELGetOneCrlLib::CrlException&) {
    }
    ERR_clear_error();
    return 0;
}
