#pragma once
/* qel_bt: an in-memory call tracer for C code.
 *
 * Each traced thread keeps a list of records (function entered, function
 * left, message, binary data) with wall-clock and CPU times. A scope that
 * ends without an error is normally discarded, so what stays in memory is the
 * path that led to a failure. On request, on a misuse of the tracer and on a
 * registered signal the list is written as an indented text dump to a file.
 *
 * The tracer is dormant until qel_bt_init() runs: before that every call
 * finds no state for the calling thread, records nothing and returns a
 * neutral result (null, 0, the empty text).
 *
 * Usage pattern:
 *
 *     QEL_BT_RECORD *bt = qel_bt_enter();
 *     ...
 *     if (failed) { qel_bt_err_msg("parametry funkce"); qel_bt_leave(bt, 0); return -1; }
 *     qel_bt_leave(bt, 0);
 */

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/time.h>

#include "qel_bt/qel_bt_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Version of this tracer, for QEL_bt_CheckVersion(QEL_BT_VERSION_MAJOR,
 * QEL_BT_VERSION_MINOR, 1). */
#define QEL_BT_VERSION_MAJOR "2"
#define QEL_BT_VERSION_MINOR "0"

/* Record types. */
#define QEL_BT_TYPE_ENTER 256u
#define QEL_BT_TYPE_LEAVE 512u
#define QEL_BT_TYPE_MSG 1024u
#define QEL_BT_TYPE_BIN 2048u

/* The magic of a live record; 0 once the record has been freed. */
#define QEL_BT_MAGIC 305419896

/* One record of a thread's list. A scope handle returned by
 * qel_bt_enter_internal() is the address of its enter record. The records
 * belong to the tracer: callers read them, never free or change them. */
typedef struct QEL_BT_RECORD {
    uint32_t type;            /* QEL_BT_TYPE_* */
    char* file;               /* source file (enter and leave) */
    uint32_t line;            /* source line (enter, leave, message) */
    char* function;           /* function name (enter and leave) */
    struct timeval wall_time; /* gettimeofday() when recorded */
    struct timeval cpu_time;  /* user + system CPU time of the process */
    char* text;               /* message text, or Base64 of binary data */
    struct QEL_BT_RECORD* next;
    struct QEL_BT_RECORD* prev;
    int32_t magic; /* QEL_BT_MAGIC while alive */
} QEL_BT_RECORD;

/* Gives the thread's indent text; returns a heap text (freed by the tracer)
 * or null. */
typedef char* (*QEL_BT_EXT_PROVIDER)(const char* indent);
/* Called once when the tracer ends. */
typedef void (*QEL_BT_EXT_RELEASE)(void);

/* Version: stores major 2 and minor 0 (either pointer may be null) and
 * returns the version text. */
QEL_BT_EXPORT const char* QEL_bt_Version(int* major, int* minor);
/* 0 when major and minor read as this version; else writes a message to
 * standard error, aborts when abort_flag is non-zero and returns 1. */
QEL_BT_EXPORT int QEL_bt_CheckVersion(const char* major, const char* minor, int abort_flag);

/* Creates the tracer (first call: dump directory, file prefix and indent,
 * each null for the default) and the calling thread's state. */
QEL_BT_EXPORT void qel_bt_init(const char* dump_dir, const char* prefix, const char* indent, int keep);
/* The owner thread ends the whole tracer; another thread only its state. */
QEL_BT_EXPORT void qel_bt_cleanup(void);
/* Switch between one state per thread and one state shared by all threads.
 * Only while dormant: 0 when the mode was set, 1 when nothing changed. */
QEL_BT_EXPORT int qel_bt_enable_threads(void);
QEL_BT_EXPORT int qel_bt_disable_threads(void);
/* Keep setting of the calling thread: non-zero keeps scopes left with mode 0. */
QEL_BT_EXPORT void qel_bt_keep(int keep);

/* Opens a scope; null when the thread is not traced. */
QEL_BT_EXPORT QEL_BT_RECORD* qel_bt_enter_internal(const char* file, int line, const char* function);
/* Closes a scope. mode 0: drop it unless kept or an error is flagged;
 * 1: drop it unless an error is flagged; -1: keep it. A null handle does
 * nothing. A handle that is not open in the thread's list ends the process. */
QEL_BT_EXPORT void qel_bt_leave(QEL_BT_RECORD* handle, int mode);
/* Drops every record after the handle; a null handle does nothing. */
QEL_BT_EXPORT void qel_bt_truncate(QEL_BT_RECORD* handle);
/* Last record of the thread's list, or null. */
QEL_BT_EXPORT QEL_BT_RECORD* qel_bt_last(void);
/* Text of the last record (null for enter and leave records). */
QEL_BT_EXPORT const char* qel_bt_last_msg(void);
/* Line number for the next message record. */
QEL_BT_EXPORT void qel_bt_save_lineno_internal(int line);

#define qel_bt_enter() qel_bt_enter_internal(__FILE__, __LINE__, __func__)
#define qel_bt_save_lineno() qel_bt_save_lineno_internal(__LINE__)

QEL_BT_EXPORT void qel_bt_msg(const char* format, ...) __attribute__((format(printf, 1, 2)));
QEL_BT_EXPORT void qel_bt_bin(const void* bytes, uint64_t length);
QEL_BT_EXPORT void qel_bt_err(void);
QEL_BT_EXPORT void qel_bt_err_msg(const char* format, ...) __attribute__((format(printf, 1, 2)));
QEL_BT_EXPORT void qel_bt_errclear(void);
QEL_BT_EXPORT int qel_bt_is_err(void);
QEL_BT_EXPORT void qel_bt_msg_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
QEL_BT_EXPORT void qel_bt_err_msg_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
/* Replaces the log message; a null format clears it. */
QEL_BT_EXPORT void qel_bt_logmsg_set(const char* format, ...) __attribute__((format(printf, 1, 2)));
/* The thread's log message (may be null); the empty text when not traced. */
QEL_BT_EXPORT const char* qel_bt_logmsg_get(void);
QEL_BT_EXPORT int qel_bt_retcode_set(int code);
QEL_BT_EXPORT int qel_bt_retcode_get(void);

/* Registers an extension while the tracer is initialised (0; -1 when it is
 * dormant). Only keys 0-255 can be asked for. The name is not copied. */
QEL_BT_EXPORT int qel_bt_register_ext(int key, const char* name, QEL_BT_EXT_PROVIDER provider,
                                      QEL_BT_EXT_RELEASE release);
QEL_BT_EXPORT void qel_bt_extmsg(int key);
QEL_BT_EXPORT void qel_bt_err_extmsg(int key);
QEL_BT_EXPORT void qel_bt_extmsg_log(int key);
QEL_BT_EXPORT void qel_bt_err_extmsg_log(int key);

/* The thread's dump text (heap, caller frees), or null. */
QEL_BT_EXPORT char* qel_bt_dump_mem(void);
/* Writes the dump to the stream, or to a new file in the dump directory when
 * the stream is null. Returns the file name, "*user_defined*" for a stream
 * (heap, caller frees), or null. */
QEL_BT_EXPORT char* qel_bt_dump(FILE* stream);
/* Milliseconds of wall time since the thread's state was created. */
QEL_BT_EXPORT int qel_bt_elapsed_time(void);

/* Installs the tracer's one-shot handler for the signal: it dumps the
 * faulting thread's records and raises the signal again. 0, or -1. */
QEL_BT_EXPORT int qel_bt_register_signal(int sig);
QEL_BT_EXPORT int qel_bt_register_signal_ex(int sig);

/* A heap mutex with default attributes / destroy and free it. */
QEL_BT_EXPORT pthread_mutex_t* my_mutex_create(void);
QEL_BT_EXPORT void my_mutex_destroy(pthread_mutex_t* mutex);

#ifdef __cplusplus
}
#endif
