// requires: qel_openssl
// Descriptor import of outside bytes: the first byte picks the object
// (certificate, certificate list, key, PKCS#7) and the format (PEM or DER);
// what is read is written back through a memory descriptor.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <openssl/err.h>

#include "qel_openssl/qel_param.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const int format = (data[0] & 1) ? QEL_PAR_DER : QEL_PAR_PEM;
    const int object = (data[0] >> 1) % 4;
    QelPar in{const_cast<uint8_t*>(data + 1), static_cast<int64_t>(size - 1), QEL_PAR_MEMORY | format};
    QelPar out{nullptr, 0, QEL_PAR_MEMORY | format};
    switch (object) {
    case 0:
        if (X509* cert = QEL_Param_X509Open(&in, QEL_PAR_MODE_READ))
            QEL_Param_X509Close(&out, QEL_PAR_MODE_WRITE, cert);
        break;
    case 1:
        if (STACK_OF(X509)* certs = QEL_Param_X509StackOpen(&in, QEL_PAR_MODE_READ))
            QEL_Param_X509StackClose(&out, QEL_PAR_MODE_WRITE, certs);
        break;
    case 2:
        // No pass phrase: an encrypted key is refused, never prompted for.
        if (EVP_PKEY* key = QEL_Param_EvpOpen(&in, QEL_PAR_MODE_READ, nullptr, nullptr))
            QEL_Param_EvpClose(&out, QEL_PAR_MODE_WRITE, nullptr, nullptr, key);
        break;
    default:
        if (PKCS7* p7 = QEL_Param_Pkcs7Open(&in, QEL_PAR_MODE_READ))
            QEL_Param_Pkcs7Close(&out, QEL_PAR_MODE_WRITE, p7);
        break;
    }
    if (out.data)
        QEL_Param_MemFree(&out);
    ERR_clear_error();
    return 0;
}
