/*
 * Builds a string piece by piece in a heap block that grows as needed. The append functions make
 * room first and then write at length, which counts the bytes in use. The block is not kept
 * zero-terminated between calls; closing adds the terminator, hands the block to the caller and
 * frees the control structure, so it must be the last call.
 */
#include "qel_common/qel_dstr.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qel_xalloc.h"

QEL_DSTR* QEL_dstr_new(void) {
    QEL_DSTR* dstr = qel_xmalloc(sizeof *dstr);
    dstr->buffer = qel_xmalloc(QEL_DSTR_STEP);
    dstr->length = 0;
    dstr->capacity = QEL_DSTR_STEP;
    dstr->step = QEL_DSTR_STEP;
    dstr->limit = QEL_DSTR_LIMIT;
    return dstr;
}

/* Grows the block until at least `need` bytes are free: by the step below the
 * limit, doubling from there; one reallocation. A string that would pass the
 * 32-bit length ends the process like a failed allocation. */
static void grow(QEL_DSTR* dstr, int64_t need) {
    int64_t capacity = dstr->capacity;
    if (capacity - dstr->length >= need)
        return;
    while (capacity - dstr->length < need) {
        if (capacity < dstr->limit)
            capacity += dstr->step;
        else
            capacity *= 2;
        /* Growth is clipped to the largest 32-bit size, and the process ends only if the needed
           bytes do not fit even there. */
        if (capacity > INT32_MAX) {
            if ((int64_t)INT32_MAX - dstr->length < need)
                abort();
            capacity = INT32_MAX;
        }
    }
    dstr->buffer = qel_xrealloc(dstr->buffer, (size_t)capacity);
    dstr->capacity = (int32_t)capacity;
}

void QEL_dstr_putnstr(QEL_DSTR* dstr, const char* text, int32_t count) {
    if (!dstr || !text || count == 0)
        return;
    /* A negative count means the whole zero-terminated text; a positive one copies exactly that
       many bytes, zeros included. */
    size_t n = count < 0 ? strlen(text) : (size_t)count;
    if (n > INT32_MAX)
        abort();
    grow(dstr, (int64_t)n);
    memcpy(dstr->buffer + dstr->length, text, n);
    dstr->length += (int32_t)n;
}

void QEL_dstr_putchar(QEL_DSTR* dstr, int c) {
    if (!dstr)
        return;
    grow(dstr, 1);
    dstr->buffer[dstr->length++] = (char)(unsigned char)c;
}

void QEL_dstr_printf(QEL_DSTR* dstr, const char* format, ...) {
    if (!dstr || !format)
        return;
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    size_t room = (size_t)(dstr->capacity - dstr->length);
    int n = vsnprintf(dstr->buffer + dstr->length, room, format, args);
    if (n >= 0 && (size_t)n >= room) {
        /* The first pass was cut short but returned the full length, so one growth suffices, with
           a byte for vsnprintf's terminator. The second pass needs the copied argument list
           because the first used up args. */
        grow(dstr, (int64_t)n + 1);
        room = (size_t)(dstr->capacity - dstr->length);
        n = vsnprintf(dstr->buffer + dstr->length, room, format, again);
    }
    if (n > 0 && (size_t)n < room)
        dstr->length += n;
    va_end(again);
    va_end(args);
}

char* QEL_dstr_close(QEL_DSTR* dstr) {
    if (!dstr)
        return NULL;
    char* text = qel_xrealloc(dstr->buffer, (size_t)dstr->length + 1);
    text[dstr->length] = '\0';
    free(dstr);
    return text;
}
