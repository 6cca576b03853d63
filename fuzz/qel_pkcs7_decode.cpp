// requires: qel_openssl
// PKCS#7 decoding: the layer's signedData template (decode, copy, encode
// again byte for byte), OpenSSL's decoder followed by the layer's encoder,
// the PEM conversion, the inspection of signers or recipients, and the
// verification with its failure analysis (the structure's own certificates
// serve as the trusted list, so the chain checks and the split of CA
// certificates see the outside certificates too).
//
// Each input is decoded as few times as the entry points allow: OpenSSL 3.0
// builds a decoder chain for every public key it decodes, which is where
// nearly all of the time per input goes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/err.h>

#include "qel_openssl/qel_owners.hpp"
#include "qel_openssl/qel_param.h"
#include "qel_openssl/qel_pkcs7.h"

namespace {

void TemplateRoundTrip(const uint8_t* data, size_t size) {
    const unsigned char* p = data;
    qelssl::Owner<QEL_PKCS7_SIGNED> mine(d2i_QEL_PKCS7_SIGNED(nullptr, &p, static_cast<long>(size)));
    if (!mine)
        return;
    qelssl::Owner<QEL_PKCS7_SIGNED> copy(QEL_PKCS7_SIGNED_dup(mine.get()));
    if (copy) {
        unsigned char* a = nullptr;
        unsigned char* b = nullptr;
        int na = i2d_QEL_PKCS7_SIGNED(mine.get(), &a);
        qelssl::OpensslBytes aOwner(a);
        int nb = i2d_QEL_PKCS7_SIGNED(copy.get(), &b);
        qelssl::OpensslBytes bOwner(b);
        // What decodes must encode again, and the copy alike.
        if (na <= 0 || na != nb || std::memcmp(a, b, na) != 0)
            std::abort();
    }
}

void Encoders(PKCS7* p7) {
    size_t n = 0;
    qelssl::MallocBytes der(QEL_Simple_i2d_PKCS7(p7, &n));
    if (der && der.get()[n] != 0)
        std::abort();
    der.reset();
    char* pem = nullptr;
    if (QEL_PKCS7_Int2PEM(p7, &pem) == 0) {
        qelssl::MallocString pemOwner(pem);
        unsigned char* back = nullptr;
        long length = 0;
        QEL_PKCS7_PEM2DER(pem, &back, &length, nullptr);
        qelssl::MallocBytes backOwner(back);
    }
}

// Inspection: the count through a memory descriptor over the bytes, then
// each entry (up to four) in every output format through the decoded object.
void Inspect(const uint8_t* data, size_t size, PKCS7* p7) {
    QelPar in{const_cast<uint8_t*>(data), static_cast<int64_t>(size), QEL_PAR_MEMORY | QEL_PAR_DER};
    int index = -1, type = 0;
    QEL_PKCS7_GetInfo_QelPar(&in, nullptr, nullptr, nullptr, &index, &type);
    static const int formats[] = {QEL_PAR_DER, QEL_PAR_TEXT, QEL_PAR_RAW, QEL_PAR_DECIMAL};
    for (int i = 0; i < index && i < 4; i++) {
        QelPar object{p7, 8, QEL_PAR_PKCS7};
        QelPar issuer{nullptr, 0, QEL_PAR_MEMORY | (i % 2 ? QEL_PAR_TEXT : QEL_PAR_DER)};
        QelPar serial{nullptr, 0, QEL_PAR_MEMORY | formats[i % 4]};
        QelPar subject{nullptr, 0, QEL_PAR_MEMORY | QEL_PAR_TEXT};
        int at = i;
        QEL_PKCS7_GetInfo_QelPar(&object, &issuer, &serial, &subject, &at, nullptr);
        for (QelPar* out : {&issuer, &serial, &subject})
            if (out->data)
                QEL_Param_MemFree(out);
    }
}

void Verify(PKCS7* p7) {
    if (!PKCS7_type_is_signed(p7) || p7->d.sign == nullptr)
        return;
    // The structure's own list when it has one, else an empty one of our own.
    qelssl::UnownedCertList empty(p7->d.sign->cert ? nullptr : sk_X509_new_null());
    STACK_OF(X509)* trusted = p7->d.sign->cert ? p7->d.sign->cert : empty.get();
    qelssl::Owner<STACK_OF(X509)> signers(sk_X509_new_null());
    qelssl::Owner<BIO> out(BIO_new(BIO_s_mem()));
    if (trusted && signers && out)
        QEL_PKCS7_Verify(out.get(), signers.get(), p7, nullptr, trusted, nullptr, 0, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TemplateRoundTrip(data, size);
    const unsigned char* p = data;
    qelssl::Owner<PKCS7> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(size)));
    if (p7) {
        Encoders(p7.get());
        Inspect(data, size, p7.get());
        Verify(p7.get());
        p7.reset();
    }
    ERR_clear_error();
    return 0;
}
