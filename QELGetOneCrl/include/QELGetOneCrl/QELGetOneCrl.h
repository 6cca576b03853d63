#pragma once
// Entry points of the single-CRL library.
#include <string>

#include "QELGetOneCrl/QELGetOneCrlExport.h"
#include "QELLogging/QEL_LogInterface.h"

// Start-up of the OpenSSL extension layer and of libcurl; always true.
QELGETONECRL_EXPORT bool QELGetOneCrl_Initialize(unsigned int reserved);
// Clean-up of libcurl and the OpenSSL extension layer; always true.
QELGETONECRL_EXPORT bool QELGetOneCrl_Uninitialize();
// Installs the host's logging table (null: none) for this library's loggers.
QELGETONECRL_EXPORT bool QELGetOneCrl_InitializeLogging(const QEL_LogInterface* table);
// The library's version text.
QELGETONECRL_EXPORT std::wstring QELGetOneCrl_GetVersionString();
