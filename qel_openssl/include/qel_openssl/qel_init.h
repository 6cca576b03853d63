#pragma once
/* Start-up, clean-up and process-wide modes of the C layer over OpenSSL. */
#include <openssl/types.h>

#include "qel_openssl/qel_openssl_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Library mode: 1 means full tracing (and every certificate subject passes
 * the subject log mask); 0 at load. Returns the previous mode. */
QEL_OPENSSL_EXPORT int QEL_OpenSSL_SetLibraryMode(int mode);

/* Certificate-subject log mask: NULL logs no subjects, "*" all, any other
 * text the subjects whose one-line form contains it. The pointer is stored,
 * not copied: the caller keeps the text alive. Initially "QEL". */
QEL_OPENSSL_EXPORT void QEL_OpenSSL_SetLogging(const char* mask);

/* Loads OpenSSL's "default" and "legacy" providers into the default library
 * context, once per process (later calls only report the result). Every
 * component that starts OpenSSL goes through this one helper: loading only
 * "legacy" would switch the implicit "default" provider off. 0 / -1. */
QEL_OPENSSL_EXPORT int QEL_OpenSSL_LoadProviders(void);

/* Start-up of the C layer: traces the OpenSSL version the layer was built
 * with ("Compilation: ...") and the running one ("Runtime: ..."), and loads
 * the providers (QEL_OpenSSL_LoadProviders). 0, or -1 when a provider could
 * not be loaded. Objects and extension methods are registered separately
 * (QEL_Obj_AddAll, QEL_X509Ext_AddAll). May run any number of times. */
QEL_OPENSSL_EXPORT int QEL_OpenSSL_Crypto_Startup(void);
/* The same for the SSL-using components (time stamps, OCSP, CRLs). */
QEL_OPENSSL_EXPORT int QEL_OpenSSL_SSL_Startup(void);

/* Clean-up: resets the registration flag of the objects, so that the next
 * QEL_Obj_AddAll checks them again. The objects stay known to OpenSSL. */
QEL_OPENSSL_EXPORT void QEL_OpenSSL_Crypto_Cleanup(void);

/* Seconds since the epoch of a UTCTime or GeneralizedTime (a fraction of a
 * second is dropped), or -1. */
QEL_OPENSSL_EXPORT long QEL_OpenSSL_ASN1_TIME2time_t(const ASN1_TIME* time);

#ifdef __cplusplus
}
#endif
