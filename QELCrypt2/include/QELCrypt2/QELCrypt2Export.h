#pragma once
// Export macro of the crypto library (QELCrypt2Lib and the QELCrypt2_* entry points).
#define QELCRYPT2_EXPORT __attribute__((visibility("default")))
