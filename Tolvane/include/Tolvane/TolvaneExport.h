#pragma once
// Export macro of the PKI library (TolvaneLib).
#define TOLVANE_EXPORT __attribute__((visibility("default")))
