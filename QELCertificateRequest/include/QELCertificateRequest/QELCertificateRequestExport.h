#pragma once
/* Export macro of the QELCertificateRequest component: marks the functions and types that
 * libTolvane.so exports. */
#define QEL_CERTREQ_EXPORT __attribute__((visibility("default")))
