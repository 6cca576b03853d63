#pragma once
/* Growable byte string: QEL_dstr_new, any number of appends, QEL_dstr_close.
 * The block grows by QEL_DSTR_STEP bytes while it is smaller than
 * QEL_DSTR_LIMIT and doubles from then on. A failed allocation ends the
 * process with abort(). One thread uses a given string at a time. */
#include <stdint.h>

#include "qel_common/qel_common_export.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QEL_DSTR_STEP 1024
#define QEL_DSTR_LIMIT 65536

typedef struct QEL_DSTR {
    char* buffer;     /* text so far; not zero-terminated while the string is open */
    int32_t length;   /* bytes written */
    int32_t capacity; /* size of buffer */
    int32_t step;     /* growth step below limit */
    int32_t limit;    /* capacity from which the block doubles */
} QEL_DSTR;

/* A new, empty string with a block of QEL_DSTR_STEP bytes. */
QEL_COMMON_EXPORT QEL_DSTR* QEL_dstr_new(void);

/* Appends count bytes of text; a negative count means strlen(text). A null
 * text or a count of 0 appends nothing. */
QEL_COMMON_EXPORT void QEL_dstr_putnstr(QEL_DSTR* dstr, const char* text, int32_t count);

/* Appends the low 8 bits of c. */
QEL_COMMON_EXPORT void QEL_dstr_putchar(QEL_DSTR* dstr, int c);

/* Appends the text that printf would write (without its terminating zero).
 * A format that vsnprintf rejects appends nothing. */
QEL_COMMON_EXPORT void QEL_dstr_printf(QEL_DSTR* dstr, const char* format, ...) __attribute__((format(printf, 2, 3)));

/* Releases the descriptor and hands the zero-terminated text (a malloc block)
 * to the caller, who frees it. Null gives null. */
QEL_COMMON_EXPORT char* QEL_dstr_close(QEL_DSTR* dstr);

#ifdef __cplusplus
}
#endif
