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

/* The key of one item. */
typedef struct {
    const unsigned char* key;
    uint32_t key_length;
} list_key;

/* What the sort moves: 16 bytes per item, the key itself found through the
 * position. With the library's byte comparators, `prefix` holds the key's
 * first eight bytes as one big-endian number (zeros after a shorter key):
 * most pairs differ there and are ordered without reading the key, which a
 * sort of a long list would fetch from all over memory. */
typedef struct {
    uint64_t prefix;
    uint32_t key_length;
    uint32_t position;
} sort_entry;

/* The key of an item at offset o with key length k; 0 when it does not fit. */
static int item_key(const QEL_LIST_ITEM* item, uint32_t o, int32_t k, list_key* out) {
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

/* Keys up to this long (with a text key's terminator) are copied side by
 * side into blocks of KEY_COPY_BLOCK bytes while the list is walked: the
 * sort then reads its keys from a few contiguous pages instead of from
 * every item's own allocation, which is what limits a sort of a long list
 * (cache misses, not comparisons). Each copy starts on a boundary of
 * KEY_COPY_ALIGN bytes, as the items' own blocks do. The blocks stay below
 * the size from which glibc maps fresh pages for an allocation (128 KiB by
 * default), so that a long list does not map, fault in and unmap its
 * copies on every call. */
enum { KEY_COPY_MAX = 64, KEY_COPY_ALIGN = 16, KEY_COPY_BLOCK = 1 << 16 };

typedef struct {
    list_key* keys;         /* in list order */
    sort_entry* entries;    /* in list order, for the sort */
    unsigned char** blocks; /* the blocks of copied keys */
    size_t block_count;
    size_t block_used; /* bytes used in the last block */
} key_set;

static size_t key_copy_size(const list_key* key, uint32_t terminator) {
    size_t size = (size_t)key->key_length + terminator;
    return size <= KEY_COPY_MAX ? (size + KEY_COPY_ALIGN - 1) / KEY_COPY_ALIGN * KEY_COPY_ALIGN : 0;
}

/* Copies a key (with `terminator` bytes after it) into the current block,
 * or a new one when it is full, and points the key at the copy. */
static void copy_key(key_set* set, list_key* key, uint32_t terminator) {
    const size_t size = key_copy_size(key, terminator);
    if (size == 0)
        return;
    if (set->block_count == 0 || set->block_used + size > KEY_COPY_BLOCK) {
        set->blocks = qel_xrealloc(set->blocks, (set->block_count + 1) * sizeof *set->blocks);
        set->blocks[set->block_count++] = qel_xmalloc(KEY_COPY_BLOCK);
        set->block_used = 0;
    }
    unsigned char* at = set->blocks[set->block_count - 1] + set->block_used;
    memcpy(at, key->key, key->key_length + terminator);
    key->key = at;
    set->block_used += size;
}

static void free_keys(key_set* set) {
    for (size_t i = 0; i < set->block_count; ++i)
        free(set->blocks[i]);
    free(set->blocks);
    free(set->entries);
    free(set->keys);
}

/* The first eight bytes of a key as one big-endian number, zeros after a
 * shorter key. Where two prefixes differ, their order is bytes_asc's: they
 * first differ at the first byte where the keys differ, or, when one key is
 * the start of the other, the shorter key has zeros where the longer one
 * has a byte that is not zero. Equal prefixes decide nothing. */
static uint64_t key_prefix(const list_key* key) {
    unsigned char head[8] = {0};
    memcpy(head, key->key, key->key_length < 8 ? key->key_length : 8);
    uint64_t x;
    memcpy(&x, head, 8);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    x = __builtin_bswap64(x);
#endif
    return x;
}

/* Keys and sort entries of all items in list order, in one walk over the
 * items (each item's block is read once, while it is at hand); with
 * `prefixes`, the entries carry the keys' prefixes. 0 when a key does not
 * fit (nothing is left allocated then). With `items` not null, the items in
 * list order go there as well. */
static int collect_keys(const QEL_LIST* list, uint32_t o, int32_t k, int prefixes, QEL_LIST_ITEM** items,
                        key_set* set) {
    set->keys = qel_xmalloc((size_t)list->count * sizeof *set->keys);
    set->entries = qel_xmalloc((size_t)list->count * sizeof *set->entries);
    set->blocks = NULL;
    set->block_count = 0;
    set->block_used = 0;
    /* A text key is handed over with its terminator after it, as it lies in
     * the item. */
    const uint32_t terminator = k < 0 ? 1 : 0;
    uint32_t i = 0;
    for (QEL_LIST_ITEM* item = list->head; item; item = item->next, ++i) {
        list_key* key = &set->keys[i];
        if (!item_key(item, o, k, key)) {
            free_keys(set);
            return 0;
        }
        set->entries[i].prefix = prefixes ? key_prefix(key) : 0;
        set->entries[i].key_length = key->key_length;
        set->entries[i].position = i;
        copy_key(set, key, terminator);
        if (items)
            items[i] = item;
    }
    return 1;
}

typedef struct {
    QEL_LIST_CMP_FN cmp;
    void* user;
    const list_key* keys; /* in list order: the key of a sort entry's position */
    /* 1 when cmp is QEL_List_SortCB_memasc, -1 for QEL_List_SortCB_memdesc:
     * their order is then computed here, without a call through the pointer
     * and into memcmp for every pair (most of a sort's time with short keys). */
    int bytes;
} list_cmp;

static list_cmp make_cmp(QEL_LIST_CMP_FN cmp, void* user) {
    list_cmp c = {cmp, user, NULL, 0};
    if (cmp == QEL_List_SortCB_memasc)
        c.bytes = 1;
    else if (cmp == QEL_List_SortCB_memdesc)
        c.bytes = -1;
    return c;
}

/* QEL_List_SortCB_memasc's order: the bytes as unsigned numbers, eight at a
 * time (read big-endian, a difference in the first differing byte decides as
 * in memcmp), then the shorter key first. */
static int bytes_asc(const unsigned char* a, uint32_t la, const unsigned char* b, uint32_t lb) {
    const uint32_t n = la < lb ? la : lb;
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x, y;
        memcpy(&x, a + i, 8);
        memcpy(&y, b + i, 8);
        if (x != y) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            x = __builtin_bswap64(x);
            y = __builtin_bswap64(y);
#endif
            return x < y ? -1 : 1;
        }
    }
    for (; i < n; ++i) {
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    }
    return la < lb ? -1 : la > lb ? 1 : 0;
}

static int prefixed_asc(const list_cmp* c, const sort_entry* a, const sort_entry* b) {
    if (a->prefix != b->prefix)
        return a->prefix < b->prefix ? -1 : 1;
    const unsigned char* x = c->keys[a->position].key;
    const unsigned char* y = c->keys[b->position].key;
    if (a->key_length >= 8 && b->key_length >= 8) /* the first eight bytes are equal */
        return bytes_asc(x + 8, a->key_length - 8, y + 8, b->key_length - 8);
    return bytes_asc(x, a->key_length, y, b->key_length);
}

static int key_cmp(const list_cmp* c, const sort_entry* a, const sort_entry* b) {
    if (c->bytes > 0)
        return prefixed_asc(c, a, b);
    if (c->bytes < 0)
        return prefixed_asc(c, b, a);
    return c->cmp(c->keys[a->position].key, a->key_length, c->keys[b->position].key, b->key_length, c->user);
}

/* Runs this long are sorted by insertion before they are merged. */
enum { SORT_RUN = 8 };

/* Stable: an element moves left only past elements that sort after it. */
static void insertion_sort(sort_entry* a, size_t n, const list_cmp* c) {
    for (size_t i = 1; i < n; ++i) {
        sort_entry x = a[i];
        size_t j = i;
        while (j > 0 && key_cmp(c, &a[j - 1], &x) > 0) {
            a[j] = a[j - 1];
            --j;
        }
        a[j] = x;
    }
}

/* Merges the sorted runs src[lo, mid) and src[mid, hi) into dst[lo, hi). */
static void merge_runs(const sort_entry* src, sort_entry* dst, size_t lo, size_t mid, size_t hi, const list_cmp* c) {
    size_t i = lo, j = mid, k = lo;
    while (i < mid && j < hi) {
        /* Take from the right only when it sorts strictly before: stable. */
        if (key_cmp(c, &src[i], &src[j]) > 0)
            dst[k++] = src[j++];
        else
            dst[k++] = src[i++];
    }
    memcpy(dst + k, src + i, (mid - i) * sizeof *src);
    k += mid - i;
    memcpy(dst + k, src + j, (hi - j) * sizeof *src);
}

/* A stable merge sort of the n keys, bottom up, each pass merging from one
 * of the two buffers into the other. Returns the buffer holding the result
 * (`a` or `tmp`). */
static sort_entry* merge_sort(sort_entry* a, sort_entry* tmp, size_t n, const list_cmp* c) {
    for (size_t lo = 0; lo < n; lo += SORT_RUN)
        insertion_sort(a + lo, n - lo < SORT_RUN ? n - lo : SORT_RUN, c);
    sort_entry* src = a;
    sort_entry* dst = tmp;
    for (size_t width = SORT_RUN; width < n; width *= 2) {
        for (size_t lo = 0; lo < n; lo += 2 * width) {
            size_t mid = n - lo < width ? n : lo + width;
            size_t hi = n - lo < 2 * width ? n : lo + 2 * width;
            merge_runs(src, dst, lo, mid, hi, c);
        }
        sort_entry* t = src;
        src = dst;
        dst = t;
    }
    return src;
}

int QEL_List_Sort(QEL_LIST* list, QEL_LIST_CMP_FN cmp, void* user) {
    return QEL_List_SortEx(list, 0, 0, cmp, user);
}

int QEL_List_SortEx(QEL_LIST* list, uint32_t offset, int32_t key_length, QEL_LIST_CMP_FN cmp, void* user) {
    if (!list || !cmp)
        return -1;
    if (list->count < 2)
        return 1; /* no pair to compare */
    QEL_LIST_ITEM** items = qel_xmalloc((size_t)list->count * sizeof *items);
    key_set set;
    list_cmp c = make_cmp(cmp, user);
    if (!collect_keys(list, offset, key_length, c.bytes, items, &set)) {
        free(items);
        return 0;
    }
    c.keys = set.keys;
    sort_entry* tmp = qel_xmalloc((size_t)list->count * sizeof *tmp);
    const sort_entry* sorted = merge_sort(set.entries, tmp, list->count, &c);

    /* Relink in the sorted order; the items (and the cursor) stay the same. */
    for (uint32_t i = 0; i < list->count; ++i) {
        QEL_LIST_ITEM* item = items[sorted[i].position];
        item->previous = i ? items[sorted[i - 1].position] : NULL;
        item->next = i + 1 < list->count ? items[sorted[i + 1].position] : NULL;
    }
    list->head = items[sorted[0].position];
    list->tail = items[sorted[list->count - 1].position];
    free(tmp);
    free_keys(&set);
    free(items);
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
    key_set set;
    list_cmp c = make_cmp(cmp, user);
    if (!collect_keys(list, offset, key_length, c.bytes, NULL, &set))
        return 0;
    c.keys = set.keys;
    /* A stable sort brings equal keys together with the earliest item of
     * each group first; every later member of a group is one that the
     * pairwise rule (compare each item with every later one) removes, and
     * the kept items never move. n log n comparisons instead of n^2 / 2. */
    uint32_t n = list->count;
    sort_entry* tmp = qel_xmalloc((size_t)n * sizeof *tmp);
    const sort_entry* sorted = merge_sort(set.entries, tmp, n, &c);
    unsigned char* removed = qel_xcalloc(n, 1);
    for (uint32_t first = 0, i = 1; i < n; ++i) {
        if (key_cmp(&c, &sorted[first], &sorted[i]) == 0)
            removed[sorted[i].position] = 1;
        else
            first = i;
    }
    free(tmp);
    free_keys(&set);
    /* Removed in list order: one walk over the items as they lie, instead of
     * a jump to a random item (and its neighbours) for every removal. */
    uint32_t position = 0;
    for (QEL_LIST_ITEM* item = list->head; item; ++position) {
        QEL_LIST_ITEM* next = item->next;
        if (removed[position])
            QEL_List_RemoveItem(list, item);
        item = next;
    }
    free(removed);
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
