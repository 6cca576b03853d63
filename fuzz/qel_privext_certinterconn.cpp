// requires: qel_openssl
// The value of the extension 1.3.6.1.4.1.97531.4.7, decoded and printed through the
// layer's method registry.
#include <cstdlib>

#include "qel_ext_fuzz.h"
#include "qel_openssl/qel_privext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qel_fuzz::StartLayer();
    X509_EXTENSION* ext = qel_fuzz::MakeExtension("1.3.6.1.4.1.97531.4.7", data, size);
    if (ext != nullptr) {
        qel_fuzz::DecodeAndPrint(ext);
        char* id = nullptr;
        char* product = nullptr;
        int count = 0;
        int master = 0;
        QEL_X509Ext_QelCertInterconnection_GetData(ext, &id, &count, &master, &product);
        std::free(id);
        std::free(product);
    }
    X509_EXTENSION_free(ext);
    ERR_clear_error();
    return 0;
}
