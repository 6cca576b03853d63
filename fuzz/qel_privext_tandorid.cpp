// requires: qel_openssl
// The value of the extension 1.3.6.1.4.1.97531.4.3, decoded and printed through the
// layer's method registry.
#include "qel_ext_fuzz.h"
#include "qel_openssl/qel_privext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qel_fuzz::StartLayer();
    qel_fuzz::ExtensionPtr ext = qel_fuzz::MakeExtension("1.3.6.1.4.1.97531.4.3", data, size);
    if (ext != nullptr) {
        qel_fuzz::DecodeAndPrint(ext.get());
        qelssl::MallocString id(QEL_X509Ext_QELTandorId_GetData(ext.get()));
    }
    ext.reset();
    ERR_clear_error();
    return 0;
}
