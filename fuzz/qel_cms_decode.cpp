// requires: qel_openssl
// Decoders of the C layer's CMS and signature-policy types over outside
// bytes: CertificateChoices, signature-policy documents, and a ContentInfo
// through the attribute-certificate removal (on the object and on the bytes)
// and the TSTInfo extraction.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <openssl/err.h>
#include <openssl/ts.h>

#include "qel_openssl/esi_sigpolicy.h"
#include "qel_openssl/qel_cms.h"
#include "qel_openssl/qel_owners.hpp"
#include "qel_openssl/qel_ts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const long length = static_cast<long>(size);
    const unsigned char* p = data;
    if (qelssl::Owner<QEL_CMS_CertificateChoices> choice{d2i_QEL_CMS_CertificateChoices(nullptr, &p, length)}) {
        unsigned char* out = nullptr;
        if (i2d_QEL_CMS_CertificateChoices(choice.get(), &out) <= 0)
            std::abort();
        qelssl::OpensslBytes owned(out);
    }
    p = data;
    if (qelssl::Owner<ESI_SIGNATURE_POLICY> policy{d2i_ESI_SIGNATURE_POLICY(nullptr, &p, length)}) {
        unsigned char* out = nullptr;
        if (i2d_ESI_SIGNATURE_POLICY(policy.get(), &out) <= 0)
            std::abort();
        qelssl::OpensslBytes owned(out);
    }
    if (qelssl::Owner<CMS_ContentInfo> cms{QEL_Simple_d2i_CMS_ContentInfo(data, length)}) {
        qelssl::Deleter{}(QEL_CMS_SignedData_RemoveAttributeCertificates(cms.get()));
        qelssl::Deleter{}(QEL_TS_CMS_to_TSTInfo(cms.get()));
    }
    // The byte form: what it removes leaves nothing more to remove.
    unsigned char* stripped = nullptr;
    size_t strippedLength = 0;
    const int removed = QEL_CMS_SignedData_RemoveAttributeCertificatesDer(data, size, &stripped, &strippedLength);
    qelssl::OpensslBytes ownedStripped(stripped);
    if ((removed > 0) != (stripped != nullptr) || (removed > 0 && strippedLength >= size))
        std::abort();
    if (removed > 0) {
        unsigned char* again = nullptr;
        size_t againLength = 0;
        if (QEL_CMS_SignedData_RemoveAttributeCertificatesDer(stripped, strippedLength, &again, &againLength) != 0)
            std::abort();
    }
    ERR_clear_error();
    return 0;
}
