/* Name item lists: allocation, release and building from constant pairs. */
#include "qel_x509name_items.h"

#include <stdlib.h>

#include "internal/internal.h"

QEL_X509NAME_ITEM** QELint_X509NameItems_New(size_t count) {
    /* The extra zeroed slot is the end marker that QEL_X509Name_FreeItems looks for, so a count of
       2 allocates three pointers. */
    QEL_X509NAME_ITEM** items = QELint_Calloc(count + 1, sizeof *items);
    for (size_t i = 0; i < count; ++i)
        items[i] = QELint_Calloc(1, sizeof **items);
    return items;
}

void QEL_X509Name_FreeItems(QEL_X509NAME_ITEM** items) {
    QELINT_ENTER_IF(g_iQEL_OpenSSL_LibraryMode == 1);
    QELINT_CHECK(items != NULL, "%s: parametry funkce", __func__);
    /* The walk stops at the first NULL pointer; an item whose strings were never set is fine,
       since free accepts NULL. */
    for (QEL_X509NAME_ITEM** p = items; *p != NULL; ++p) {
        free((*p)->oid);
        free((*p)->value);
        free(*p);
    }
    free(items);
err:
    QELINT_EXIT_VOID();
}

QEL_X509NAME_ITEM** QEL_X509Name_SetItems(unsigned int capacity, const QEL_X509NAME_CITEM* pairs) {
    QELINT_ENTER_IF(g_iQEL_OpenSSL_LibraryMode == 1);
    QEL_X509NAME_ITEM** items = NULL;
    QELINT_CHECK(pairs != NULL, "%s: parametry funkce", __func__);
    size_t count = 0;
    /* A NULL oid ends the input, so a pair after it is ignored. */
    while (pairs[count].oid != NULL)
        ++count;
    /* The end marker is not counted: with capacity 3, three pairs pass and four return NULL. */
    QELINT_CHECK(count <= capacity, "%s: nedostatecna velikost vystupniho pole", __func__);
    items = QELint_X509NameItems_New(count);
    for (size_t i = 0; i < count; ++i) {
        items[i]->oid = QELint_Strdup(pairs[i].oid);
        /* Both strings are copied, so the list owns them; a NULL value stays NULL. */
        items[i]->value = pairs[i].value ? QELint_Strdup(pairs[i].value) : NULL;
    }
err:
    QELINT_EXIT(items);
}
