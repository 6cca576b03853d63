#pragma once
/* The library's plain entry points (C linkage). Each returns 0 for success
 * and 1 for failure. Strings handed out are heap copies that the host
 * releases with Tolvane_Free. A host may call from several threads: the
 * functions that reach the library's state hold one request lock, so calls
 * run one after the other, each on its caller's thread. The last error is
 * the process's, replaced by any thread's failed request.
 *
 * Start-up order: Tolvane_InitializeLogging (optional; without it the
 * default logger of "log.ini" is used), Tolvane_Initialize, requests through
 * Tolvane_ProcessJSON, Tolvane_Uninitialize; Tolvane_Initialize may be
 * called again after Tolvane_Uninitialize. */
#include "QELLogging/QEL_LogInterface.h"
#include "Tolvane/TolvaneExport.h"

#ifdef __cplusplus
extern "C" {
#else
#include <stdbool.h>
#endif

/* Starts the library: the default logger (unless "log.ini" beside the
 * library switches it off), the GUI texts, the library's windows (their
 * module, libTolvaneWindows.so beside the library, and the GUI toolkit are
 * loaded with the first window needed; without the module, its toolkit or a
 * display every window answers as cancelled), the PIN-dialog framework, the
 * dialog flags `guiOpts`, the crypto library (`cryptFlags` is handed to it)
 * and the provider manager with module discovery. 1 when the default logger
 * or the crypto library cannot be started or an exception occurs; the JSON
 * last error is not touched. */
TOLVANE_EXPORT long Tolvane_Initialize(int guiOpts, int cryptFlags);
/* Releases the providers and their modules, ends the crypto library's
 * logging and uninitialises it; 0 when the crypto library reports success.
 * The GUI toolkit and the options stay. */
TOLVANE_EXPORT long Tolvane_Uninitialize(void);

/* Installs the host's logging callbacks (copied, not kept) for the library
 * and, with `propagate` non-zero, for the crypto and request-builder
 * libraries; replaces what was installed before. A null table starts the
 * default logger instead and returns its result. */
TOLVANE_EXPORT long Tolvane_InitializeLogging(const QEL_LogInterface* table, int propagate);
/* Removes the library's own loggers (the crypto and request-builder
 * libraries keep theirs). Always 0. */
TOLVANE_EXPORT long Tolvane_UnInitializeLogging(void);

/* *version receives the one-line version text ("Product: Tolvane, Version:
 * ..., Revision: ..., Build date: ..., Build time: ..."). 1 for a null
 * `version`. */
TOLVANE_EXPORT long Tolvane_GetVersionString(char** version);
/* Frees a string that the library handed out; null is allowed. Always 0. */
TOLVANE_EXPORT long Tolvane_Free(const char* text);

/* The user profile (stored unchecked), GUI language ("cs_CZ", "sk_SK",
 * "en_US"; anything else, null included, gives 1 and changes nothing),
 * output code page (an iconv name, stored unchecked; null gives 1 and changes
 * nothing) and silent flag (stored; nothing reads it). */
TOLVANE_EXPORT long Tolvane_SetProfile(int profile);
TOLVANE_EXPORT long Tolvane_SetLanguage(const char* language);
TOLVANE_EXPORT long Tolvane_SetCodePage(const char* codePage);
TOLVANE_EXPORT long Tolvane_SetSilent(bool silent);

/* *error receives a copy of the JSON last error, or null when it is empty.
 * 1 for a null `error`. */
TOLVANE_EXPORT long Tolvane_GetError(char** error);

/* One JSON request (UTF-8). *response is set to null first and receives the
 * response object's text whenever a method ran to its end, also when it
 * failed; 0 only when the method succeeded. A null `response` gives 1 and
 * the request is not run. */
TOLVANE_EXPORT long Tolvane_ProcessJSON(const char* request, char** response);

#ifdef __cplusplus
}
#endif
