#pragma once
/* The host's logging callbacks. The host hands the library one table of
 * twelve plain functions; the library copies the table (never keeps a pointer
 * to it), creates named loggers in the host and writes wide-character
 * messages through them. Any entry may be null. */

#ifdef __cplusplus
#include <cwchar>
#else
#include <stdbool.h>
#include <wchar.h>
#endif

/* Opaque logger of the host; the interface passes HLOGGER__* handles and a
 * null handle means no logger. */
struct HLOGGER__;

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QEL_LogInterface {
    /* Creates or opens the logger with this full name; true on success. */
    bool (*CreateLogger)(const wchar_t* name, struct HLOGGER__** handle);
    /* Releases a handle made by CreateLogger. */
    void (*DestroyLogger)(struct HLOGGER__* handle);
    /* Whether a level is enabled for the logger. */
    bool (*IsFatal)(struct HLOGGER__* handle);
    bool (*IsError)(struct HLOGGER__* handle);
    bool (*IsWarning)(struct HLOGGER__* handle);
    bool (*IsInfo)(struct HLOGGER__* handle);
    bool (*IsDebug)(struct HLOGGER__* handle);
    /* Write one message at a level. */
    void (*Fatal)(struct HLOGGER__* handle, const wchar_t* text);
    void (*Error)(struct HLOGGER__* handle, const wchar_t* text);
    void (*Warning)(struct HLOGGER__* handle, const wchar_t* text);
    void (*Info)(struct HLOGGER__* handle, const wchar_t* text);
    void (*Debug)(struct HLOGGER__* handle, const wchar_t* text);
} QEL_LogInterface;

#ifdef __cplusplus
}
#endif
