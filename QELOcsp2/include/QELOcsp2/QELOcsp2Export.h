#pragma once
// Export macro of the OCSP library (QELOcsp2Lib).
#define QELOCSP2_EXPORT __attribute__((visibility("default")))
