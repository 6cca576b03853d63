// requires: qel_openssl
// PKCS#7 decoding: the layer's signedData template (decode, copy, encode
// again byte for byte), OpenSSL's decoder followed by the layer's encoder and
// the inspection of signers or recipients, and the PEM conversion.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/err.h>

#include "qel_openssl/qel_param.h"
#include "qel_openssl/qel_pkcs7.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const unsigned char* p = data;
    QEL_PKCS7_SIGNED* mine = d2i_QEL_PKCS7_SIGNED(nullptr, &p, static_cast<long>(size));
    if (mine) {
        QEL_PKCS7_SIGNED* copy = QEL_PKCS7_SIGNED_dup(mine);
        if (copy) {
            unsigned char* a = nullptr;
            unsigned char* b = nullptr;
            int na = i2d_QEL_PKCS7_SIGNED(mine, &a);
            int nb = i2d_QEL_PKCS7_SIGNED(copy, &b);
            // What decodes must encode again, and the copy alike.
            if (na <= 0 || na != nb || std::memcmp(a, b, na) != 0)
                std::abort();
            OPENSSL_free(a);
            OPENSSL_free(b);
            QEL_PKCS7_SIGNED_free(copy);
        }
        QEL_PKCS7_SIGNED_free(mine);
    }

    p = data;
    PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(size));
    if (p7) {
        size_t n = 0;
        unsigned char* der = QEL_Simple_i2d_PKCS7(p7, &n);
        if (der && der[n] != 0)
            std::abort();
        std::free(der);
        char* pem = nullptr;
        if (QEL_PKCS7_Int2PEM(p7, &pem) == 0) {
            unsigned char* back = nullptr;
            long length = 0;
            QEL_PKCS7_PEM2DER(pem, &back, &length, nullptr);
            std::free(back);
            std::free(pem);
        }
        PKCS7_free(p7);
    }

    // Inspection over a memory descriptor: count, then each entry in every output format.
    QelPar in{const_cast<uint8_t*>(data), static_cast<int64_t>(size), QEL_PAR_MEMORY | QEL_PAR_DER};
    int index = -1, type = 0;
    QEL_PKCS7_GetInfo_QelPar(&in, nullptr, nullptr, nullptr, &index, &type);
    for (int i = 0; i < index && i < 4; i++) {
        static const int formats[] = {QEL_PAR_DER, QEL_PAR_TEXT, QEL_PAR_RAW, QEL_PAR_DECIMAL};
        QelPar issuer{nullptr, 0, QEL_PAR_MEMORY | (i % 2 ? QEL_PAR_TEXT : QEL_PAR_DER)};
        QelPar serial{nullptr, 0, QEL_PAR_MEMORY | formats[i % 4]};
        QelPar subject{nullptr, 0, QEL_PAR_MEMORY | QEL_PAR_TEXT};
        int at = i;
        QEL_PKCS7_GetInfo_QelPar(&in, &issuer, &serial, &subject, &at, nullptr);
        for (QelPar* out : {&issuer, &serial, &subject})
            if (out->data)
                QEL_Param_MemFree(out);
    }
    ERR_clear_error();
    return 0;
}
