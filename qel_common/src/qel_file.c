/* Whole-file reading, close-on-exec (qel_file.h). */
#include "qel_common/qel_file.h"

#include <stdio.h>

#include "qel_xalloc.h"

enum { QEL_FILE_CHUNK = 65536 };

unsigned char* QEL_file_read_all(const char* path, size_t* length) {
    if (path == NULL || length == NULL)
        return NULL;
    /* "e": O_CLOEXEC (glibc). */
    FILE* f = fopen(path, "rbe");
    if (f == NULL)
        return NULL;
    size_t size = 0;
    size_t capacity = QEL_FILE_CHUNK;
    unsigned char* data = qel_xmalloc(capacity);
    for (;;) {
        if (capacity - size < QEL_FILE_CHUNK / 2) {
            capacity *= 2;
            data = qel_xrealloc(data, capacity);
        }
        const size_t room = capacity - size - 1; /* keeps a byte for the zero */
        const size_t n = fread(data + size, 1, room, f);
        size += n;
        if (n < room)
            break; /* the end, or an error: ferror tells */
    }
    const int failed = ferror(f);
    fclose(f);
    if (failed) {
        free(data);
        return NULL;
    }
    data[size] = 0;
    *length = size;
    return data;
}
