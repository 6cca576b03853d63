// requires: qel_openssl
// Decoders of the C layer's CMS and signature-policy types over outside
// bytes: CertificateChoices, signature-policy documents, and a ContentInfo
// through the attribute-certificate removal and the TSTInfo extraction.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <openssl/err.h>
#include <openssl/ts.h>

#include "qel_openssl/esi_sigpolicy.h"
#include "qel_openssl/qel_cms.h"
#include "qel_openssl/qel_ts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const long length = static_cast<long>(size);
    const unsigned char* p = data;
    if (QEL_CMS_CertificateChoices* choice = d2i_QEL_CMS_CertificateChoices(nullptr, &p, length)) {
        unsigned char* out = nullptr;
        if (i2d_QEL_CMS_CertificateChoices(choice, &out) <= 0)
            std::abort();
        OPENSSL_free(out);
        QEL_CMS_CertificateChoices_free(choice);
    }
    p = data;
    if (ESI_SIGNATURE_POLICY* policy = d2i_ESI_SIGNATURE_POLICY(nullptr, &p, length)) {
        unsigned char* out = nullptr;
        if (i2d_ESI_SIGNATURE_POLICY(policy, &out) <= 0)
            std::abort();
        OPENSSL_free(out);
        ESI_SIGNATURE_POLICY_free(policy);
    }
    if (CMS_ContentInfo* cms = QEL_Simple_d2i_CMS_ContentInfo(data, length)) {
        CMS_ContentInfo_free(QEL_CMS_SignedData_RemoveAttributeCertificates(cms));
        TS_TST_INFO_free(QEL_TS_CMS_to_TSTInfo(cms));
        CMS_ContentInfo_free(cms);
    }
    ERR_clear_error();
    return 0;
}
