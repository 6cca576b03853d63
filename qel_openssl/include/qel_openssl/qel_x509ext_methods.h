#pragma once
/* Extension methods of the layer and its own method registry.
 *
 * The layer keeps one method per NID; a second registration for a NID
 * replaces the first in place. Lookups search the layer's methods first and
 * then OpenSSL's (its built-in table and the methods added to it), so the
 * layer's subjectAltName method wins over OpenSSL's built-in one. Every
 * decode and print of an extension inside the system goes through
 * QEL_X509Ext_D2i / QEL_X509Ext_Print.
 *
 * The methods for NIDs that OpenSSL has no method of its own for
 * (qcStatements and the private extensions) are also added to OpenSSL's
 * list (X509V3_EXT_add), so that OpenSSL's own printing shows them. Those
 * blocks belong to the layer (they are not marked dynamic): after
 * X509V3_EXT_cleanup the next registration adds them again.
 *
 * Registration is idempotent: repeating it, also after
 * QEL_OpenSSL_Crypto_Cleanup or X509V3_EXT_cleanup, succeeds. */
#include <openssl/bio.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "qel_openssl/qel_openssl_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Registration of one method each: 0, or -1 (objects missing, registry
 * full). */
QEL_OPENSSL_EXPORT int QEL_X509Ext_CommonPkiCertHash_Add(void);
QEL_OPENSSL_EXPORT int QEL_X509Ext_ExpiredCertsOnCRL_Add(void);
QEL_OPENSSL_EXPORT int QEL_X509Ext_QelCertInterconnection_Add(void);
QEL_OPENSSL_EXPORT int QEL_X509Ext_QelStatements_Add(void);
QEL_OPENSSL_EXPORT int QEL_X509Ext_QelMobileSignature_Add(void);
QEL_OPENSSL_EXPORT int QEL_X509Ext_QelTandorId_Add(void);
/* Strict qcStatements method (QC_STATEMENTS; printer and parser). */
QEL_OPENSSL_EXPORT int QEL_X509Ext_QcStatements_Add(void);
/* Tolerant qcStatements method (QC_STATEMENTS_BADPDS; printer only: a
 * configuration value always builds the strict form). Replaces the strict
 * method, and is replaced by it. */
QEL_OPENSSL_EXPORT int QEL_X509Ext_QcStatements_BadPDS_Add(void);
/* subjectAltName whose other-names of known types print with their values. */
QEL_OPENSSL_EXPORT int QEL_X509Ext_SubjectAltName_Add(void);

/* Registers the objects (when needed) and the methods in this order: Common
 * PKI CertHash, expiredCertsOnCRL, certificates interconnection, QEL
 * statements, mobile signature, Tandor ID, strict qcStatements,
 * subjectAltName. 0, or the -1 of the first that failed (the later ones are
 * not attempted). */
QEL_OPENSSL_EXPORT int QEL_X509Ext_AddAll(void);

/* Adds a method of the caller (copied; its NID must be set) to the registry,
 * and to OpenSSL's list when add_to_openssl is non-zero (for a NID that
 * OpenSSL has a built-in method for, OpenSSL keeps finding its own). 0 / -1. */
QEL_OPENSSL_EXPORT int QEL_X509Ext_Method_Register(const X509V3_EXT_METHOD* method, int add_to_openssl);

/* Forgets the layer's methods (lookups fall back to OpenSSL's). The blocks
 * stay valid for OpenSSL's list until X509V3_EXT_cleanup. */
QEL_OPENSSL_EXPORT void QEL_X509Ext_RemoveAll(void);

/* The method for the NID: the layer's first, then OpenSSL's. NULL for a
 * negative NID or when neither has one. */
QEL_OPENSSL_EXPORT const X509V3_EXT_METHOD* QEL_X509Ext_GetMethodByNid(int nid);
/* The same for the extension's object (NULL for an unknown object). */
QEL_OPENSSL_EXPORT const X509V3_EXT_METHOD* QEL_X509Ext_GetMethod(const X509_EXTENSION* ext);

/* Decodes the extension's value with its method. The value must be
 * released with QEL_X509Ext_FreeValue and the method returned in *method
 * (optional), which stays right also when the registry changes later. NULL
 * when there is no method or the data does not decode. */
QEL_OPENSSL_EXPORT void* QEL_X509Ext_D2i(const X509_EXTENSION* ext, const X509V3_EXT_METHOD** method);
QEL_OPENSSL_EXPORT void QEL_X509Ext_FreeValue(const X509V3_EXT_METHOD* method, void* value);

/* Prints the extension's value as X509V3_EXT_print does (same flags, same
 * layout), with the method the registry finds. 1 when printed, 0 when not. */
QEL_OPENSSL_EXPORT int QEL_X509Ext_Print(BIO* out, const X509_EXTENSION* ext, unsigned long flag, int indent);
/* Prints a list of extensions as X509V3_extensions_print does: title, then
 * each extension's name, ": critical" where set, and its value. 1 / 0. */
QEL_OPENSSL_EXPORT int QEL_X509Ext_PrintAll(BIO* out, const char* title, const STACK_OF(X509_EXTENSION) * exts,
                                            unsigned long flag, int indent);

#ifdef __cplusplus
}
#endif
