#pragma once
/* Private helpers shared by qel_param, qel_pkcs7 and the descriptor
 * operations. Not exported. */
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "qel_openssl/qel_param.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the structure to the BIO as PEM (0x10) or DER (0x20). A signedData
 * goes through the layer's own template, so that its unsigned attributes
 * keep their stored order; other types through OpenSSL's encoder. 1 / 0
 * (an OpenSSL error is queued). */
int QELint_PKCS7_Write(BIO* bio, PKCS7* p7, int format);

/* QEL_Param_BioOpen for an output that holds a secret (decrypted content):
 * a file is written with mode 0600, never through a symbolic link and only
 * when it is a regular file (see qel_param.c); other kinds as
 * QEL_Param_BioOpen. */
BIO* QELint_Param_SecretBioOpen(QelPar* par, int mode);

/* Appends "<prefix>: SN=<decimal serial> '<one-line subject>'" for the
 * certificate to the trace (a null certificate gives "(null)"). */
void QELint_TraceCert(const char* prefix, X509* cert);

/* Traces a certificate list: the count (countFormat with %d), then, as far
 * as the certificate-subject mask selects them, "<itemPrefix>: SN=%s '%s'"
 * (withSerial) or "<itemPrefix>: '%s'" per certificate; at mask level 1 the
 * filter note comes first. -1 when the list holds a null entry. */
int QELint_TraceCertList(const char* countFormat, const char* itemPrefix, STACK_OF(X509) * certs, int withSerial);

#ifdef __cplusplus
}
#endif
