#pragma once
/* Allocation of the C utilities: a failure ends the process with abort(),
 * so callers never see a null block. */
#include <stdlib.h>

static inline void* qel_xmalloc(size_t size) {
    void* p = malloc(size ? size : 1);
    if (!p)
        abort();
    return p;
}

static inline void* qel_xcalloc(size_t count, size_t size) {
    void* p = calloc(count ? count : 1, size ? size : 1);
    if (!p)
        abort();
    return p;
}

static inline void* qel_xrealloc(void* block, size_t size) {
    void* p = realloc(block, size ? size : 1);
    if (!p)
        abort();
    return p;
}
