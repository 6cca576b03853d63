#pragma once
// Export macro of the card-product extensions (QELCertMgrcExtensions).
#define QELCERTMGRCEXTENSIONS_EXPORT __attribute__((visibility("default")))
