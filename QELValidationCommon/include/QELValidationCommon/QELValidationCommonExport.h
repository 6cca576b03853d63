#pragma once
// Export macro of the code shared by the four validation-service libraries
// (time stamps, OCSP, single CRL, HTTP-client types).
#define QELVALIDATIONCOMMON_EXPORT __attribute__((visibility("default")))
