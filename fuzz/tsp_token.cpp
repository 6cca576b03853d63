// requires: qel_openssl QELTsp2
// Time-stamp tokens (CMS SignedData over a TSTInfo) from outside bytes:
// decoding, re-encoding without attribute certificates, the comparison
// with a request and the signature check without CA certificates.
#include <cstddef>
#include <cstdint>

#include <openssl/err.h>

#include "QELTsp2/QELTsp2.h"
#include "QELTsp2/TimeStampToken.h"
#include "QELTsp2/TspException.h"
#include "QELTsp2/TspTimeStamp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = QELTsp2_Initialize(0);
    (void)started;
    try {
        QELTsp2Lib::TimeStampToken token;
        token.Decode(data, static_cast<unsigned int>(size));
        (void)token.Encode(true);
        QELTsp2Lib::TimeStampRequest request;
        request.m_eHashAlg = token.m_messageImprint.m_eHashAlg;
        request.m_aHash = token.m_messageImprint.m_aHashedMessage;
        request.m_nonce = token.m_nonce;
        try {
            token.Verify(request);
        } catch (const QELTsp2Lib::TspException&) {
        }
        token.VerifySignature(nullptr);
    } catch (const QELTsp2Lib::TspException&) {
    }
    try {
        QELTsp2Lib::TspTimeStamp view;
        view.Decode(data, static_cast<unsigned int>(size));
        const QELTsp2Lib::TspTimeStamp copy(view);
        (void)copy.GetTsaCertificate();
        (void)copy.GetSerialNumberStringDec();
    } catch (const QELTsp2Lib::TspException&) {
    }
    ERR_clear_error();
    return 0;
}
