#pragma once
/* Whole-file reading of the Utils classes (request builder and
 * validation-service libraries), here once and not exported. The file is
 * opened close-on-exec, so that a host that forks and runs another program
 * does not hand the descriptor on, and it is read to its end without
 * trusting its size (a directory on ext4 reports an enormous one, files
 * under /proc report none). */
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The file's bytes as a malloc block followed by one zero byte that
 * *length does not count; NULL when the file cannot be opened or a read
 * fails (a read error is never taken for the end of the file). A failed
 * allocation ends the process with abort(). */
unsigned char* QEL_file_read_all(const char* path, size_t* length);

#ifdef __cplusplus
}
#endif
