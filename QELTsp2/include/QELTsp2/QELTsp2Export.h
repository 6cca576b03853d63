#pragma once
// Export macro of the time-stamp library (QELTsp2Lib).
#define QELTSP2_EXPORT __attribute__((visibility("default")))
