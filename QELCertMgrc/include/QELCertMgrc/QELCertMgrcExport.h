#pragma once
// Export macro of the PKCS#11 access layer (QELCertMgrc).
#define QELCERTMGRC_EXPORT __attribute__((visibility("default")))
