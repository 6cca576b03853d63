#pragma once
// Entry points of the crypto library. Each reports success as a bool; none
// throws. They take no lock: a host calls them from its start-up and shutdown
// path, one at a time, in this order:
//   QELCrypt2_InitializeLogging (optional, at any time), QELCrypt2_Initialize,
//   QELCrypt2_InitializePkcs11 (optional) ... QELCrypt2_UninitializePkcs11,
//   QELCrypt2_UnInitializeLogging, QELCrypt2_Uninitialize.
#include <string>

#include "QELCrypt2/QELCrypt2Export.h"
#include "QELLogging/QEL_LogInterface.h"

extern "C" {

// Starts the OpenSSL extension layer (with OpenSSL's default and legacy
// providers) and OpenSSL with dynamic engines, registers the layer's eight
// X.509 extension methods (the tolerant qcStatements method and the
// replacement subjectAltName method among them) and starts the time-stamp
// library, which gets `reserved` unchanged. False when OpenSSL cannot be
// started (then nothing is registered); otherwise the time-stamp library's
// result. Every call repeats every step.
QELCRYPT2_EXPORT bool QELCrypt2_Initialize(unsigned int reserved);

// Drops every added extension method (OpenSSL's list and the layer's
// registry), lets the layer check its objects again at the next start and
// shuts the time-stamp library down. OpenSSL itself stays up.
QELCRYPT2_EXPORT bool QELCrypt2_Uninitialize();

// Loads a PKCS#11 module (`modulePath`, wide, absolute; null: false) into
// the process-wide PKCS#11 manager, with libp11's OpenSSL engine from
// `enginePath` (absolute) or, without one, with the PIN dialogs of the
// PIN-dialog framework (QELCrypt2Lib::Pkcs11Manager::Initialize).
QELCRYPT2_EXPORT bool QELCrypt2_InitializePkcs11(const wchar_t* modulePath, const wchar_t* enginePath);
// Closes the current card session and unloads what InitializePkcs11 loaded
// (QELCrypt2Lib::Pkcs11Manager::Finalize); true when nothing is left loaded.
QELCRYPT2_EXPORT bool QELCrypt2_UninitializePkcs11();

// Installs the host's logging table for the crypto library (null: no
// logging) with the root name "QELCrypt2", replaces the library's root
// logger by one named "QELCrypt2" (the new one is created before the old one
// is released), writes the version text at debug level and, when the QELLog
// front end has no logger yet, installs one named "QELCrypt2.QELCrypt2QELLog"
// with the threshold that the root logger reports. With `all` the table is
// handed on to the single-CRL, OCSP and time-stamp libraries, in this order,
// each only while the previous one succeeds; the result is then the last of
// their results. Without `all` the result is true.
QELCRYPT2_EXPORT bool QELCrypt2_InitializeLogging(const QEL_LogInterface* table, bool all);

// Destroys the root logger (releasing its host logger). The installed table,
// the root name and a QELLog logger stay, so loggers made later still log.
// Always true.
QELCRYPT2_EXPORT bool QELCrypt2_UnInitializeLogging();

// Replaces `text` by "Version:v3.6.1.1,Revision:<revision>,Build date:<date>,
// Build time:<time>" (revision: 12 hexadecimal digits, the commit time and
// the build configuration in parentheses). True when `text` is not empty.
QELCRYPT2_EXPORT bool QELCrypt2_GetVersionString(std::wstring& text);
}
