// requires: QELOcsp2
// OCSP responses from outside bytes: decoding, the basic response, the
// signature check without CA certificates and the single responses' texts
// and validity.
#include <cstddef>
#include <cstdint>

#include <openssl/err.h>

#include "QELOcsp2/OcspException.h"
#include "QELOcsp2/OcspResponse.h"
#include "QELOcsp2/QELOcsp2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = QELOcsp2_Initialize(0);
    (void)started;
    try {
        QELOcsp2Lib::OcspResponse response;
        response.Decode(data, static_cast<unsigned int>(size));
        (void)response.GetStatusString();
        (void)response.GetSignatureAlgorithmName();
        (void)response.GetSHA1HashHex();
        for (const auto& single : response.GetSingleResponses()) {
            (void)single.GetCertificateSerialNumberDec();
            (void)single.GetCertificateSerialNumberHex();
            (void)single.GetIssuerKeyHashHex();
            try {
                single.CheckValidity(300);
            } catch (const QELOcsp2Lib::OcspException&) {
            }
        }
        const QELOcsp2Lib::OcspResponse copy(response);
        (void)copy.GetBasicResponse();
        response.Verify(nullptr, true);
    } catch (const QELOcsp2Lib::OcspException&) {
    }
    ERR_clear_error();
    return 0;
}
