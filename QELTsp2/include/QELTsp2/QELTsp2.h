#pragma once
// Entry points of the time-stamp library.
#include <string>

#include "QELTsp2/QELTsp2Export.h"
#include "QELLogging/QEL_LogInterface.h"

// Start-up of the OpenSSL extension layer; always true.
QELTSP2_EXPORT bool QELTsp2_Initialize(unsigned int reserved);
// Clean-up of the OpenSSL extension layer; always true.
QELTSP2_EXPORT bool QELTsp2_Uninitialize();
// Installs the host's logging table (null: none) for this library's loggers.
QELTSP2_EXPORT bool QELTsp2_InitializeLogging(const QEL_LogInterface* table);
// The library's version text.
QELTSP2_EXPORT std::wstring QELTsp2_GetVersionString();
