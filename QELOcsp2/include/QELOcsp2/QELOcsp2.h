#pragma once
// Entry points of the OCSP library.
#include <string>

#include "QELOcsp2/QELOcsp2Export.h"
#include "QELLogging/QEL_LogInterface.h"

// Start-up of the OpenSSL extension layer; always true.
QELOCSP2_EXPORT bool QELOcsp2_Initialize(unsigned int reserved);
// Clean-up of the OpenSSL extension layer; always true.
QELOCSP2_EXPORT bool QELOcsp2_Uninitialize();
// Installs the host's logging table (null: none) for this library's loggers.
QELOCSP2_EXPORT bool QELOcsp2_InitializeLogging(const QEL_LogInterface* table);
// The library's version text.
QELOCSP2_EXPORT std::wstring QELOcsp2_GetVersionString();
