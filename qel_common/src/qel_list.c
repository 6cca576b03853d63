/* Doubly linked list of owned byte blocks. */
#include "qel_common/qel_list.h"

#include <stdlib.h>
#include <string.h>

#include "qel_xalloc.h"

static void* list_alloc(size_t size) {
    return qel_xcalloc(1, size);
}

static void item_free_data(QEL_LIST_ITEM* item, QEL_LIST_FREE_FN fn) {
    if (item->data) {
        if (fn)
            fn(item->data);
        else
            free(item->data);
    }
}

QEL_LIST* QEL_List_New(void) {
    return QEL_List_New_Ex(NULL);
}

QEL_LIST* QEL_List_New_Ex(QEL_LIST_FREE_FN free_cb) {
    QEL_LIST* list = list_alloc(sizeof *list);
    list->free_cb = free_cb;
    return list;
}

void QEL_List_Delete(QEL_LIST* list) {
    QEL_List_Delete_Ex(list, NULL);
}

void QEL_List_Delete_Ex(QEL_LIST* list, QEL_LIST_FREE_FN free_fn) {
    if (!list)
        return;
    QEL_LIST_FREE_FN fn = free_fn ? free_fn : list->free_cb;
    QEL_LIST_ITEM* item = list->head;
    while (item) {
        QEL_LIST_ITEM* next = item->next;
        item_free_data(item, fn);
        free(item);
        item = next;
    }
    free(list);
}

int QEL_List_IsEmpty(const QEL_LIST* list) {
    if (!list)
        return -1;
    return list->count == 0 ? 1 : 0;
}

uint32_t QEL_List_GetNumber(const QEL_LIST* list) {
    return list ? list->count : 0;
}

int QEL_List_SetCurrentItem(QEL_LIST* list, uint32_t code) {
    if (!list || code < QEL_LIST_FIRST || code > QEL_LIST_NEXT)
        return -1;
    if (list->count == 0)
        return 0;
    switch (code) {
    case QEL_LIST_FIRST:
        list->current = list->head;
        return 1;
    case QEL_LIST_LAST:
        list->current = list->tail;
        return 1;
    case QEL_LIST_PREVIOUS:
        if (!list->current || !list->current->previous)
            return 0;
        list->current = list->current->previous;
        return 1;
    default:
        if (!list->current || !list->current->next)
            return 0;
        list->current = list->current->next;
        return 1;
    }
}

void* QEL_List_GetCurrentItemData(const QEL_LIST* list) {
    return list && list->current ? list->current->data : NULL;
}

int64_t QEL_List_GetCurrentItemLength(const QEL_LIST* list) {
    return list && list->current ? (int64_t)list->current->length : -1;
}

int64_t QEL_List_GetCurrentItemIndex(const QEL_LIST* list) {
    if (!list || !list->current)
        return -1;
    int64_t index = 0;
    for (const QEL_LIST_ITEM* item = list->head; item; item = item->next, ++index)
        if (item == list->current)
            return index;
    return -1;
}

QEL_LIST_ITEM* QEL_List_FindItemByData(const QEL_LIST* list, const void* bytes, uint32_t length) {
    if (!list || (!bytes && length))
        return NULL;
    for (QEL_LIST_ITEM* item = list->head; item; item = item->next)
        if (item->length == length && (length == 0 || memcmp(item->data, bytes, length) == 0))
            return item;
    return NULL;
}

QEL_LIST_ITEM* QEL_List_FindItemByIndex(const QEL_LIST* list, uint32_t index) {
    if (!list || index >= list->count)
        return NULL;
    QEL_LIST_ITEM* item;
    if (index < list->count / 2) {
        item = list->head;
        for (uint32_t i = 0; i < index; ++i)
            item = item->next;
    } else {
        item = list->tail;
        for (uint32_t i = list->count - 1; i > index; --i)
            item = item->previous;
    }
    return item;
}

void* QEL_List_FindItemDataByIndex(const QEL_LIST* list, uint32_t index) {
    QEL_LIST_ITEM* item = QEL_List_FindItemByIndex(list, index);
    return item ? item->data : NULL;
}

int64_t QEL_List_InsertItem(QEL_LIST* list, uint32_t position, const void* bytes, uint32_t length) {
    if (!list || position > list->count)
        return -1;
    if (list->count >= QEL_LIST_MAX_ITEMS)
        return QEL_LIST_ERR_FULL;

    QEL_LIST_ITEM* item = list_alloc(sizeof *item);
    if (bytes) {
        item->data = list_alloc(length);
        memcpy(item->data, bytes, length);
        item->length = length;
    }

    if (position == list->count) {
        item->previous = list->tail;
        if (list->tail)
            list->tail->next = item;
        else
            list->head = item;
        list->tail = item;
    } else {
        QEL_LIST_ITEM* at = QEL_List_FindItemByIndex(list, position);
        item->next = at;
        item->previous = at->previous;
        if (at->previous)
            at->previous->next = item;
        else
            list->head = item;
        at->previous = item;
    }
    return ++list->count;
}

int64_t QEL_List_AddItem(QEL_LIST* list, const void* bytes, uint32_t length) {
    if (!list)
        return -1;
    return QEL_List_InsertItem(list, list->count, bytes, length);
}

int64_t QEL_List_RemoveItem(QEL_LIST* list, QEL_LIST_ITEM* item) {
    if (!list || !item || list->count == 0)
        return -1;
    if (item->previous)
        item->previous->next = item->next;
    else
        list->head = item->next;
    if (item->next)
        item->next->previous = item->previous;
    else
        list->tail = item->previous;
    if (list->current == item)
        list->current = NULL;
    free(item->data);
    free(item);
    return --list->count;
}

int64_t QEL_List_RemoveItemHead(QEL_LIST* list) {
    if (!list || !list->head)
        return -1;
    return QEL_List_RemoveItem(list, list->head);
}

int64_t QEL_List_RemoveItemTail(QEL_LIST* list) {
    if (!list || !list->tail)
        return -1;
    return QEL_List_RemoveItem(list, list->tail);
}

/* ---- keys, sorting and de-duplication ---- */

typedef struct {
    QEL_LIST_ITEM* item;
    const unsigned char* key;
    uint32_t key_length;
} list_key;

/* The key of an item at offset o with key length k; 0 when it does not fit. */
static int item_key(const QEL_LIST_ITEM* item, uint32_t o, int32_t k, list_key* out) {
    out->item = (QEL_LIST_ITEM*)item;
    if (item->length <= o)
        return 0;
    const unsigned char* at = (const unsigned char*)item->data + o;
    uint32_t rest = item->length - o;
    if (k == 0) {
        out->key_length = rest;
    } else if (k > 0) {
        if ((uint32_t)k > rest)
            return 0;
        out->key_length = (uint32_t)k;
    } else {
        /* Text key: the terminator must lie inside the item. */
        const unsigned char* end = memchr(at, 0, rest);
        if (!end)
            return 0;
        out->key_length = (uint32_t)(end - at);
    }
    out->key = at;
    return 1;
}

/* Keys of all items in list order, or null (with *ok 0) when one does not fit. */
static list_key* collect_keys(const QEL_LIST* list, uint32_t o, int32_t k, int* ok) {
    list_key* keys = list_alloc((size_t)list->count * sizeof *keys);
    size_t i = 0;
    for (const QEL_LIST_ITEM* item = list->head; item; item = item->next, ++i) {
        if (!item_key(item, o, k, &keys[i])) {
            free(keys);
            *ok = 0;
            return NULL;
        }
    }
    *ok = 1;
    return keys;
}

typedef struct {
    QEL_LIST_CMP_FN cmp;
    void* user;
} list_cmp;

static void merge_sort(list_key* a, list_key* tmp, size_t n, const list_cmp* c) {
    if (n < 2)
        return;
    size_t half = n / 2;
    merge_sort(a, tmp, half, c);
    merge_sort(a + half, tmp, n - half, c);
    size_t i = 0, j = half, k = 0;
    while (i < half && j < n) {
        /* Take from the right only when it sorts strictly before: stable. */
        if (c->cmp(a[i].key, a[i].key_length, a[j].key, a[j].key_length, c->user) > 0)
            tmp[k++] = a[j++];
        else
            tmp[k++] = a[i++];
    }
    while (i < half)
        tmp[k++] = a[i++];
    while (j < n)
        tmp[k++] = a[j++];
    memcpy(a, tmp, n * sizeof *a);
}

int QEL_List_Sort(QEL_LIST* list, QEL_LIST_CMP_FN cmp, void* user) {
    return QEL_List_SortEx(list, 0, 0, cmp, user);
}

int QEL_List_SortEx(QEL_LIST* list, uint32_t offset, int32_t key_length, QEL_LIST_CMP_FN cmp, void* user) {
    if (!list || !cmp)
        return -1;
    if (list->count < 2)
        return 1; /* no pair to compare */
    int ok;
    list_key* keys = collect_keys(list, offset, key_length, &ok);
    if (!ok)
        return 0;
    list_key* tmp = list_alloc((size_t)list->count * sizeof *tmp);
    list_cmp c = {cmp, user};
    merge_sort(keys, tmp, list->count, &c);
    free(tmp);

    /* Relink in the sorted order; the items (and the cursor) stay the same. */
    for (uint32_t i = 0; i < list->count; ++i) {
        keys[i].item->previous = i ? keys[i - 1].item : NULL;
        keys[i].item->next = i + 1 < list->count ? keys[i + 1].item : NULL;
    }
    list->head = keys[0].item;
    list->tail = keys[list->count - 1].item;
    free(keys);
    return 1;
}

int QEL_List_SortCB_memasc(const void* a, uint32_t la, const void* b, uint32_t lb, void* user) {
    (void)user;
    uint32_t n = la < lb ? la : lb;
    int r = n ? memcmp(a, b, n) : 0;
    if (r)
        return r;
    return la < lb ? -1 : la > lb ? 1 : 0;
}

int QEL_List_SortCB_memdesc(const void* a, uint32_t la, const void* b, uint32_t lb, void* user) {
    (void)user;
    uint32_t n = la < lb ? la : lb;
    int r = n ? memcmp(b, a, n) : 0;
    if (r)
        return r;
    return la < lb ? 1 : la > lb ? -1 : 0;
}

static int64_t read_number(const void* p, uint32_t length) {
    switch (length) {
    case 1: {
        int8_t v;
        memcpy(&v, p, 1);
        return v;
    }
    case 2: {
        int16_t v;
        memcpy(&v, p, 2);
        return v;
    }
    case 4: {
        int32_t v;
        memcpy(&v, p, 4);
        return v;
    }
    case 8: {
        int64_t v;
        memcpy(&v, p, 8);
        return v;
    }
    default:
        return 0;
    }
}

int QEL_List_SortCB_numasc(const void* a, uint32_t la, const void* b, uint32_t lb, void* user) {
    (void)user;
    int64_t x = read_number(a, la), y = read_number(b, lb);
    return x < y ? -1 : x > y ? 1 : 0;
}

int QEL_List_SortCB_numdesc(const void* a, uint32_t la, const void* b, uint32_t lb, void* user) {
    return -QEL_List_SortCB_numasc(a, la, b, lb, user);
}

int QEL_List_KeepDistinct(QEL_LIST* list, QEL_LIST_CMP_FN cmp, void* user) {
    return QEL_List_KeepDistinctEx(list, 0, 0, cmp, user);
}

int QEL_List_KeepDistinctEx(QEL_LIST* list, uint32_t offset, int32_t key_length, QEL_LIST_CMP_FN cmp, void* user) {
    if (!list || !cmp)
        return -1;
    if (list->count < 2)
        return 1;
    int ok;
    list_key* keys = collect_keys(list, offset, key_length, &ok);
    if (!ok)
        return 0;
    /* A stable sort brings equal keys together with the earliest item of
     * each group first; every later member of a group is one that the
     * pairwise rule (compare each item with every later one) removes, and
     * the kept items never move. n log n comparisons instead of n^2 / 2. */
    uint32_t n = list->count;
    list_key* tmp = list_alloc((size_t)n * sizeof *tmp);
    list_cmp c = {cmp, user};
    merge_sort(keys, tmp, n, &c);
    free(tmp);
    uint32_t first = 0;
    for (uint32_t i = 1; i < n; ++i) {
        if (cmp(keys[first].key, keys[first].key_length, keys[i].key, keys[i].key_length, user) == 0)
            QEL_List_RemoveItem(list, keys[i].item);
        else
            first = i;
    }
    free(keys);
    return 1;
}

/* ---- copies and joins ---- */

QEL_LIST* QEL_List_Dup(QEL_LIST* list) {
    return QEL_List_Dup_Ex(list, NULL, NULL);
}

QEL_LIST* QEL_List_Dup_Ex(QEL_LIST* list, QEL_LIST_COPY_FN copy_fn, QEL_LIST_FREE_FN free_fn) {
    if (!list)
        return NULL;
    QEL_LIST* dup = QEL_List_New();
    if (list->count == 0)
        return dup;
    for (int more = QEL_List_SetCurrentItem(list, QEL_LIST_FIRST); more == 1;
         more = QEL_List_SetCurrentItem(list, QEL_LIST_NEXT)) {
        const QEL_LIST_ITEM* item = list->current;
        if (!copy_fn) {
            if (QEL_List_AddItem(dup, item->data, item->length) < 0) {
                QEL_List_Delete_Ex(dup, free_fn);
                return NULL;
            }
            continue;
        }
        void* copy = copy_fn(item->data, item->length);
        if (!copy) {
            QEL_List_Delete_Ex(dup, free_fn);
            return NULL;
        }
        if (QEL_List_AddItem(dup, copy, item->length) < 0) {
            if (free_fn)
                free_fn(copy);
            else
                free(copy);
            QEL_List_Delete_Ex(dup, free_fn);
            return NULL;
        }
        free(copy);
    }
    return dup;
}

int64_t QEL_List_Add(QEL_LIST* target, QEL_LIST* source) {
    /* A list added to itself would keep finding the copies it just appended. */
    if (!target || target == source)
        return -1;
    if (!source || source->count == 0)
        return 0;
    int64_t added = 0;
    for (int more = QEL_List_SetCurrentItem(source, QEL_LIST_FIRST); more == 1;
         more = QEL_List_SetCurrentItem(source, QEL_LIST_NEXT)) {
        if (QEL_List_AddItem(target, source->current->data, source->current->length) < 0)
            return -1;
        ++added;
    }
    return added;
}

int QEL_List_Merge(QEL_LIST* target, QEL_LIST* source) {
    if (!target || !source || target == source)
        return -1;
    if ((uint64_t)target->count + source->count > QEL_LIST_MAX_ITEMS)
        return QEL_LIST_ERR_FULL;
    if (source->head) {
        if (target->tail) {
            target->tail->next = source->head;
            source->head->previous = target->tail;
        } else {
            target->head = source->head;
        }
        target->tail = source->tail;
        target->count += source->count;
    }
    free(source);
    return 0;
}

void QEL_List_Print(const QEL_LIST* list, FILE* out) {
    if (!list || !out)
        return;
    fprintf(out, "***** Display list containing %u items. *****\n", (unsigned)list->count);
    unsigned n = 0;
    for (const QEL_LIST_ITEM* item = list->head; item; item = item->next, ++n) {
        fprintf(out, "%02u:\tLength=%u\tData=", n, (unsigned)item->length);
        /* A failed write (full disk, closed pipe) ends the print, not the process. */
        if (item->length && fwrite(item->data, 1, item->length, out) != item->length)
            return;
        fputc('\n', out);
    }
}

void QEL_List_Check(const QEL_LIST* list) {
    if (!list)
        return;
    for (const volatile QEL_LIST_ITEM* item = list->head; item; item = item->next) {
    }
}
