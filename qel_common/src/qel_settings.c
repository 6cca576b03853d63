/*
 * Joins a settings folder and a file name into a newly allocated path, taking the folder from the
 * environment when it is set there and not empty, else from the compiled-in default.
 */
#define _GNU_SOURCE /* secure_getenv */
#include "qel_common/qel_settings.h"

#include <stdlib.h>
#include <string.h>

#include "qel_xalloc.h"

#ifndef TOLVANE_SYSTEM_CONFIG_DIR
#error "TOLVANE_SYSTEM_CONFIG_DIR must name the system settings folder"
#endif

char* QEL_settings_system_file(const char* name) {
    if (!name)
        return NULL;
    /* Yields null when the process runs with raised privileges, such as set-user-ID, so the
       compiled-in folder then applies. */
    const char* folder = secure_getenv("TOLVANE_SYSTEM_CONFIG_DIR");
    if (!folder || !*folder)
        folder = TOLVANE_SYSTEM_CONFIG_DIR;
    const size_t folderLength = strlen(folder);
    const size_t nameLength = strlen(name);
    const int slash = folderLength == 0 || folder[folderLength - 1] != '/';
    char* path = qel_xmalloc(folderLength + slash + nameLength + 1);
    memcpy(path, folder, folderLength);
    if (slash)
        path[folderLength] = '/';
    memcpy(path + folderLength + slash, name, nameLength + 1);
    return path;
}
