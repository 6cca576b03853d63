/* Name item lists inside the C layer: the one allocator that both the
 * builder from constant pairs and the reader of a name's entries use, so
 * that QEL_X509Name_FreeItems releases every list the same way. */
#ifndef QEL_X509NAME_ITEMS_H
#define QEL_X509NAME_ITEMS_H

#include <stddef.h>

#include "qel_openssl/qel_x509name.h"

/* New list of `count` empty items (oid and value NULL) ended by a NULL
 * pointer; released with QEL_X509Name_FreeItems, also when only some items
 * were filled. */
QEL_X509NAME_ITEM** QELint_X509NameItems_New(size_t count);

#endif
