#pragma once
// Shared by the fuzz targets of the OpenSSL layer's extension decoders: the
// input is the DER value of one extension, decoded and printed through the
// layer's registry (every unknown-extension mode) and through OpenSSL's own
// lookup.
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "qel_openssl/qel_init.h"
#include "qel_openssl/qel_owners.hpp"
#include "qel_openssl/qel_x509ext_methods.h"

namespace qel_fuzz {

inline void StartLayer() {
    static const bool started = [] {
        QEL_OpenSSL_Crypto_Startup();
        QEL_X509Ext_AddAll();
        return true;
    }();
    (void)started;
}

using ExtensionPtr = qelssl::Owner<X509_EXTENSION>;

// The extension of the OID holding the bytes as its value.
inline ExtensionPtr MakeExtension(const char* oid, const uint8_t* data, size_t size) {
    qelssl::Owner<ASN1_OBJECT> obj(OBJ_txt2obj(oid, 1));
    qelssl::Owner<ASN1_OCTET_STRING> value(ASN1_OCTET_STRING_new());
    ASN1_OCTET_STRING_set(value.get(), data, static_cast<int>(size));
    return ExtensionPtr(X509_EXTENSION_create_by_OBJ(nullptr, obj.get(), 0, value.get()));
}

inline void DecodeAndPrint(X509_EXTENSION* ext) {
    qelssl::Owner<BIO> out(BIO_new(BIO_s_mem()));
    for (unsigned long flag : {0UL, (unsigned long)X509V3_EXT_ERROR_UNKNOWN, (unsigned long)X509V3_EXT_PARSE_UNKNOWN,
                               (unsigned long)X509V3_EXT_DUMP_UNKNOWN})
        QEL_X509Ext_Print(out.get(), ext, flag, 4);
    X509V3_EXT_print(out.get(), ext, X509V3_EXT_ERROR_UNKNOWN, 4);
    const X509V3_EXT_METHOD* method = nullptr;
    void* value = QEL_X509Ext_D2i(ext, &method);
    QEL_X509Ext_FreeValue(method, value);
    out.reset();
    ERR_clear_error();
}

inline int FuzzExtension(const char* oid, const uint8_t* data, size_t size) {
    StartLayer();
    if (size > 65536)
        return 0;
    ExtensionPtr ext = MakeExtension(oid, data, size);
    if (ext != nullptr)
        DecodeAndPrint(ext.get());
    return 0;
}

}  // namespace qel_fuzz
