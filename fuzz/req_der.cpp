// requires: qel_openssl QELCertificateRequest
// Request DER import: the request helpers and the builder's signature check
// over arbitrary bytes, and the same bytes read as a request info.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "QELCertificateRequest/Pkcs10.h"
#include "qel_openssl/qel_attr.h"
#include "qel_openssl/qel_x509req.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static qelCertReqPKCS10::Pkcs10 builder;
    long len = static_cast<long>(size);
    X509_REQ* req = QEL_Simple_d2i_X509_REQ(data, len);
    if (req) {
        int bits = 0;
        unsigned char* modulus = nullptr;
        char* keyAlg = nullptr;
        char* sigAlg = nullptr;
        QEL_X509Req_GetItems(req, &bits, &modulus, &keyAlg, &sigAlg);
        free(modulus);
        free(keyAlg);
        free(sigAlg);
        char* skid = nullptr;
        QEL_X509Req_GetSKID(req, &skid);
        free(skid);
        void* hashes = nullptr;
        if (QEL_X509Req_GetAttribute(req, QEL_ATTR_OID_DOCUMENT_HASHES, "hashes", V_ASN1_SEQUENCE,
                                     ASN1_ITEM_rptr(QEL_DOCUMENT_HASHES), &hashes) == 0)
            QEL_DOCUMENT_HASHES_free(static_cast<QEL_DOCUMENT_HASHES*>(hashes));
        unsigned char* info = nullptr;
        int n = i2d_QEL_X509_REQ_INFO(QEL_X509_REQ_get0_X509_REQ_INFO(req), &info);
        if (n > 0) {
            const unsigned char* p = info;
            QEL_X509_REQ_INFO_free(d2i_QEL_X509_REQ_INFO(nullptr, &p, n));
        }
        OPENSSL_free(info);
        // The request's own key checks its signature.
        EVP_PKEY* key = X509_REQ_get0_pubkey(req);
        if (key)
            builder.VerifySignature(qelstd::QELArray<unsigned char>(data, size), key);
        X509_REQ_free(req);
    }
    const unsigned char* p = data;
    QEL_X509_REQ_INFO_free(d2i_QEL_X509_REQ_INFO(nullptr, &p, len));
    char* pem = nullptr;
    if (QEL_X509Req_DER2PEM(data, len, &pem, nullptr) == 0) {
        unsigned char* der = nullptr;
        size_t derLen = 0;
        QEL_X509Req_PEM2DER(pem, &der, &derLen, nullptr);
        free(der);
    }
    free(pem);
    return 0;
}
