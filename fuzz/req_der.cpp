// requires: qel_openssl QELCertificateRequest
// Request DER import: the request helpers and the builder's signature check
// over arbitrary bytes, and the same bytes read as a request info.
#include <cstddef>
#include <cstdint>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "QELCertificateRequest/Pkcs10.h"
#include "qel_openssl/qel_attr.h"
#include "qel_openssl/qel_owners.hpp"
#include "qel_openssl/qel_x509req.h"

// The bytes are taken three ways in turn: as a whole request, as a bare request info, and as DER
// converted to PEM and back. The last two run even if the first does not decode. The builder is
// static, so one object serves all inputs of the process.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static qelCertReqPKCS10::Pkcs10 builder;
    long len = static_cast<long>(size);
    qelssl::Owner<X509_REQ> req(QEL_Simple_d2i_X509_REQ(data, len));
    if (req) {
        int bits = 0;
        unsigned char* modulus = nullptr;
        char* keyAlg = nullptr;
        char* sigAlg = nullptr;
        QEL_X509Req_GetItems(req.get(), &bits, &modulus, &keyAlg, &sigAlg);
        qelssl::MallocBytes modulusOwner(modulus);
        qelssl::MallocString keyAlgOwner(keyAlg);
        qelssl::MallocString sigAlgOwner(sigAlg);
        char* skid = nullptr;
        QEL_X509Req_GetSKID(req.get(), &skid);
        qelssl::MallocString skidOwner(skid);
        void* hashes = nullptr;
        // A result of 0 means the attribute was delivered. It arrives as a void pointer, and the
        // cast gives the deleter the type it has to free.
        if (QEL_X509Req_GetAttribute(req.get(), QEL_ATTR_OID_DOCUMENT_HASHES, "hashes", V_ASN1_SEQUENCE,
                                     ASN1_ITEM_rptr(QEL_DOCUMENT_HASHES), &hashes) == 0)
            qelssl::Deleter{}(static_cast<QEL_DOCUMENT_HASHES*>(hashes));
        unsigned char* info = nullptr;
        int n = i2d_QEL_X509_REQ_INFO(QEL_X509_REQ_get0_X509_REQ_INFO(req.get()), &info);
        qelssl::OpensslBytes infoOwner(info);
        if (n > 0) {
            const unsigned char* p = info;
            qelssl::Deleter{}(d2i_QEL_X509_REQ_INFO(nullptr, &p, n));
        }
        // p points into this buffer, so it may go only after the decoding above.
        infoOwner.reset();
        // The request's own key checks its signature.
        EVP_PKEY* key = X509_REQ_get0_pubkey(req.get());
        if (key)
            builder.VerifySignature(qelstd::QELArray<unsigned char>(data, size), key);
        // The key is borrowed from the request, which therefore has to outlive the signature
        // check.
        req.reset();
    }
    const unsigned char* p = data;
    qelssl::Deleter{}(d2i_QEL_X509_REQ_INFO(nullptr, &p, len));
    char* pem = nullptr;
    const int converted = QEL_X509Req_DER2PEM(data, len, &pem, nullptr);
    qelssl::MallocString pemOwner(pem);
    // The PEM text is passed on without a length, so it is used only after a conversion that
    // returned 0.
    if (converted == 0) {
        unsigned char* der = nullptr;
        size_t derLen = 0;
        QEL_X509Req_PEM2DER(pem, &der, &derLen, nullptr);
        qelssl::MallocBytes derOwner(der);
    }
    return 0;
}
