#pragma once
/* Doubly linked list of byte blocks that the list copies and owns.
 *
 * Every inserted block is copied into a heap block of the list's own; the
 * list keeps a cursor (the current item). Results follow the C layer's rule:
 * -1 for a null list or another bad argument, -3 for a full list, counts
 * otherwise; pointer results are null on failure. A failed allocation ends
 * the process with abort(). A list is used by one thread at a time. */

#include <stdint.h>
#include <stdio.h>

#include "qel_common/qel_common_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Largest number of items a list holds (256 below the largest 32-bit count). */
#define QEL_LIST_MAX_ITEMS 0xFFFFFEFFu

/* Result of inserting into a full list. */
#define QEL_LIST_ERR_FULL (-3)

/* Codes of QEL_List_SetCurrentItem. */
#define QEL_LIST_FIRST 1u
#define QEL_LIST_LAST 2u
#define QEL_LIST_PREVIOUS 3u
#define QEL_LIST_NEXT 4u

typedef struct QEL_LIST_ITEM_st {
    struct QEL_LIST_ITEM_st* previous;
    struct QEL_LIST_ITEM_st* next;
    void* data;      /* the list's own copy, or null */
    uint32_t length; /* byte count of data (0 when data is null) */
} QEL_LIST_ITEM;

/* Releases one item's data; null stands for free(). */
typedef void (*QEL_LIST_FREE_FN)(void* data);

/* Comparator: negative when A sorts before B, 0 when equal, positive after. */
typedef int (*QEL_LIST_CMP_FN)(const void* keyA, uint32_t lengthA, const void* keyB, uint32_t lengthB, void* user);

/* Copy function of QEL_List_Dup_Ex: returns a malloc()ed block of `length`
 * bytes made from the item's data, or null to stop the duplication. */
typedef void* (*QEL_LIST_COPY_FN)(const void* data, uint32_t length);

typedef struct QEL_LIST_st {
    QEL_LIST_ITEM* head;
    QEL_LIST_ITEM* tail;
    QEL_LIST_ITEM* current;
    uint32_t count;
    QEL_LIST_FREE_FN free_cb;
} QEL_LIST;

QEL_COMMON_EXPORT QEL_LIST* QEL_List_New(void);
QEL_COMMON_EXPORT QEL_LIST* QEL_List_New_Ex(QEL_LIST_FREE_FN free_cb);
/* Frees all item data (the list's callback, else free), the items and the list. */
QEL_COMMON_EXPORT void QEL_List_Delete(QEL_LIST* list);
/* As QEL_List_Delete; a non-null free_fn takes precedence over the callback. */
QEL_COMMON_EXPORT void QEL_List_Delete_Ex(QEL_LIST* list, QEL_LIST_FREE_FN free_fn);

/* 1 empty, 0 not empty, -1 null list. */
QEL_COMMON_EXPORT int QEL_List_IsEmpty(const QEL_LIST* list);
/* Item count, 0 for a null list. */
QEL_COMMON_EXPORT uint32_t QEL_List_GetNumber(const QEL_LIST* list);

/* Moves the cursor (QEL_LIST_FIRST ... QEL_LIST_NEXT): 1 set or moved; 0 for
 * an empty list, or for previous/next without a cursor or neighbour (the
 * cursor stays); -1 for a null list or an unknown code. */
QEL_COMMON_EXPORT int QEL_List_SetCurrentItem(QEL_LIST* list, uint32_t code);
QEL_COMMON_EXPORT void* QEL_List_GetCurrentItemData(const QEL_LIST* list);
/* Length of the cursor item, -1 without a cursor. */
QEL_COMMON_EXPORT int64_t QEL_List_GetCurrentItemLength(const QEL_LIST* list);
/* 0-based position of the cursor item, -1 for a null/empty list or no cursor. */
QEL_COMMON_EXPORT int64_t QEL_List_GetCurrentItemIndex(const QEL_LIST* list);

QEL_COMMON_EXPORT QEL_LIST_ITEM* QEL_List_FindItemByData(const QEL_LIST* list, const void* bytes, uint32_t length);
QEL_COMMON_EXPORT QEL_LIST_ITEM* QEL_List_FindItemByIndex(const QEL_LIST* list, uint32_t index);
QEL_COMMON_EXPORT void* QEL_List_FindItemDataByIndex(const QEL_LIST* list, uint32_t index);

/* Inserts a copy of the bytes (or an empty item when bytes is null) so that
 * it takes `position` (count appends). New count; -1 for a null list or a
 * position above the count; -3 for a full list. The cursor does not move. */
QEL_COMMON_EXPORT int64_t QEL_List_InsertItem(QEL_LIST* list, uint32_t position, const void* bytes, uint32_t length);
QEL_COMMON_EXPORT int64_t QEL_List_AddItem(QEL_LIST* list, const void* bytes, uint32_t length);

/* Removal releases the item's data with free() and clears the cursor when it
 * stood on the item. New count; -1 for a null list or item (or an empty list).
 * QEL_List_RemoveItem trusts that the item belongs to the list. */
QEL_COMMON_EXPORT int64_t QEL_List_RemoveItem(QEL_LIST* list, QEL_LIST_ITEM* item);
QEL_COMMON_EXPORT int64_t QEL_List_RemoveItemHead(QEL_LIST* list);
QEL_COMMON_EXPORT int64_t QEL_List_RemoveItemTail(QEL_LIST* list);

/* Stable sort by the key at `offset`: key_length 0 takes the rest of the
 * item, > 0 that many bytes, < 0 the zero-terminated text at the offset.
 * 1 sorted; 0 when an item is too short for the key (the list is then left
 * unchanged); -1 for a null list or comparator. The cursor stays on its item. */
QEL_COMMON_EXPORT int QEL_List_Sort(QEL_LIST* list, QEL_LIST_CMP_FN cmp, void* user);
QEL_COMMON_EXPORT int QEL_List_SortEx(QEL_LIST* list, uint32_t offset, int32_t key_length, QEL_LIST_CMP_FN cmp,
                                      void* user);

/* Built-in comparators (the user value is ignored). mem*: bytes, shorter
 * first on equal prefixes (desc: the reverse). num*: signed integer in the
 * machine's byte order of 1, 2, 4 or 8 bytes (other lengths read as 0). */
QEL_COMMON_EXPORT int QEL_List_SortCB_memasc(const void* a, uint32_t la, const void* b, uint32_t lb, void* user);
QEL_COMMON_EXPORT int QEL_List_SortCB_memdesc(const void* a, uint32_t la, const void* b, uint32_t lb, void* user);
QEL_COMMON_EXPORT int QEL_List_SortCB_numasc(const void* a, uint32_t la, const void* b, uint32_t lb, void* user);
QEL_COMMON_EXPORT int QEL_List_SortCB_numdesc(const void* a, uint32_t la, const void* b, uint32_t lb, void* user);

/* Copies of every item in a new list (free callback null), or null. Walks the
 * source with its cursor, which is left on the source's last item. With a
 * copy function each item's block is made by it (and released with free once
 * the list has copied it); a null from it deletes the new list with
 * QEL_List_Delete_Ex(new, free_fn) and gives null. */
QEL_COMMON_EXPORT QEL_LIST* QEL_List_Dup(QEL_LIST* list);
QEL_COMMON_EXPORT QEL_LIST* QEL_List_Dup_Ex(QEL_LIST* list, QEL_LIST_COPY_FN copy_fn, QEL_LIST_FREE_FN free_fn);

/* Appends copies of the source's items: the number appended, 0 for a null or
 * empty source, -1 for a null target, a target that is the source itself
 * (nothing appended) or a failed insertion. */
QEL_COMMON_EXPORT int64_t QEL_List_Add(QEL_LIST* target, QEL_LIST* source);
/* Moves the source's items to the end of the target and frees the source
 * descriptor: 0; -1 when either is null or both are the same list; -3 when the
 * target could not hold them all (both lists are then unchanged). */
QEL_COMMON_EXPORT int QEL_List_Merge(QEL_LIST* target, QEL_LIST* source);

/* Removes every later item whose key equals an earlier one (first of each
 * group stays). 1; 0 when an item is too short for the key (nothing removed);
 * -1 for a null list or comparator. */
QEL_COMMON_EXPORT int QEL_List_KeepDistinct(QEL_LIST* list, QEL_LIST_CMP_FN cmp, void* user);
QEL_COMMON_EXPORT int QEL_List_KeepDistinctEx(QEL_LIST* list, uint32_t offset, int32_t key_length, QEL_LIST_CMP_FN cmp,
                                              void* user);

/* Debugging print of the list to a stream (nothing for a null list or stream). */
QEL_COMMON_EXPORT void QEL_List_Print(const QEL_LIST* list, FILE* out);
/* Walks the next links from the head to the end; no result, no effect. */
QEL_COMMON_EXPORT void QEL_List_Check(const QEL_LIST* list);

#ifdef __cplusplus
}
#endif
