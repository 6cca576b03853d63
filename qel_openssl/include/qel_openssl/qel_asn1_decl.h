#pragma once
/* Declares the exported d2i_, i2d_, _new, _free and _it functions of an
 * ASN.1 type of the layer (OpenSSL's DECLARE_ASN1_FUNCTIONS with the export
 * macro on every function). */
#include <openssl/asn1.h>

#include "qel_openssl/qel_openssl_export.h"

#define QEL_DECLARE_ASN1_FUNCTIONS(type)                                               \
    QEL_OPENSSL_EXPORT type* type##_new(void);                                         \
    QEL_OPENSSL_EXPORT void type##_free(type* a);                                      \
    QEL_OPENSSL_EXPORT type* d2i_##type(type** a, const unsigned char** in, long len); \
    QEL_OPENSSL_EXPORT int i2d_##type(const type* a, unsigned char** out);             \
    QEL_OPENSSL_EXPORT const ASN1_ITEM* type##_it(void)
