// requires: qel_openssl
// Descriptor import of outside bytes: the first byte picks the object
// (certificate, certificate list, key, PKCS#7) and the format (PEM or DER);
// what is read is written back through a memory descriptor. Imported
// certificates also go through the helpers that read their fields: the
// validity test, the user-identifier fingerprint (subjectAltName other
// names, key identifiers, subject serialNumber) and, for a list, the split
// into self-signed and other certificates.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <openssl/err.h>

#include "qel_openssl/qel_owners.hpp"
#include "qel_openssl/qel_param.h"
#include "qel_openssl/qel_x509cer.h"

namespace {

void Inspect(X509* cert) {
    unsigned char digest[32];
    QEL_X509Cer_CheckValidity(cert, 0);
    QEL_X509Cer_SHA256_UidAkidSkid(cert, "X", digest, sizeof digest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const int format = (data[0] & 1) ? QEL_PAR_DER : QEL_PAR_PEM;
    const int object = (data[0] >> 1) % 4;
    QelPar in{const_cast<uint8_t*>(data + 1), static_cast<int64_t>(size - 1), QEL_PAR_MEMORY | format};
    QelPar out{nullptr, 0, QEL_PAR_MEMORY | format};
    switch (object) {
    case 0:
        if (X509* cert = QEL_Param_X509Open(&in, QEL_PAR_MODE_READ)) {
            Inspect(cert);
            QEL_Param_X509Close(&out, QEL_PAR_MODE_WRITE, cert);
        }
        break;
    case 1:
        if (STACK_OF(X509)* certs = QEL_Param_X509StackOpen(&in, QEL_PAR_MODE_READ)) {
            for (int i = 0; i < sk_X509_num(certs) && i < 4; i++)
                Inspect(sk_X509_value(certs, i));
            qelssl::UnownedCertList self(sk_X509_new_null());
            qelssl::UnownedCertList others(sk_X509_new_null());
            if (self && others)
                QEL_X509Cer_SplitCaCerts(certs, self.get(), others.get());
            others.reset();
            self.reset();
            QEL_Param_X509StackClose(&out, QEL_PAR_MODE_WRITE, certs);
        }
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
