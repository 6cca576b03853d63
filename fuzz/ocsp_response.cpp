// requires: QELOcsp2
// OCSP responses from outside bytes: decoding, the basic response, the
// signature check without CA certificates (the same verdict for the decoded
// response and for a copy that decodes again) and the single responses'
// texts and validity.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <openssl/err.h>

#include "QELOcsp2/OcspException.h"
#include "QELOcsp2/OcspResponse.h"
#include "QELOcsp2/QELOcsp2.h"

namespace {

int VerifyCode(QELOcsp2Lib::OcspResponse& response) {
    try {
        response.Verify(nullptr, true);
    } catch (const QELOcsp2Lib::OcspException& e) {
        return e.GetErrorNumber();
    }
    return 0;
}

}  // namespace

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
        QELOcsp2Lib::OcspResponse copy(response);
        (void)copy.GetBasicResponse();
        // The response verifies what Decode decoded, the copy decodes the
        // stored bytes again: both must come to the same verdict.
        if (VerifyCode(response) != VerifyCode(copy))
            std::abort();
    } catch (const QELOcsp2Lib::OcspException&) {
    }
    ERR_clear_error();
    return 0;
}
