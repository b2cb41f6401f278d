/*
 * The expression arena and the generic list.
 *
 * The arena ("expbuf") is a per-process stack of large chunks: parsers and
 * builders take many small blocks from it quickly and give them all back at
 * once by releasing a mark; blocks are never freed one by one.
 *
 * The generic list is a singly linked list of pointers whose head doubles as
 * the node before the first one. A keyed-pair list holds in each node a
 * ListPair {key, value}; its look-ups compare NUL-terminated strings.
 * Operations on a null list return 0 (or the value meaning absent) and
 * change nothing.
 */
#ifndef VELMORA_EXPBUF_H
#define VELMORA_EXPBUF_H

#include <stddef.h>
#include <stdint.h>

#include "velmora/export.h"

#define EXPBUF_CHUNK_SIZE 0x80000 /* default chunk size (512 KB) */
#define EXPBUF_MARKS_PER_PAGE 200

KQ_EXTERN_C_BEGIN

/* One chunk of the arena. */
typedef struct ExpbufChunk {
  unsigned char *data;
  unsigned char *markpos; /* the position when the most recent mark was taken here */
  int32_t size;
  struct ExpbufChunk *prev;
  struct ExpbufChunk *next;
  void *spare;
} ExpbufChunk;

KQ_EXPORT void U_init_expbuf(void);
KQ_EXPORT void U_reset_expbuf(void);
/* A block of at least n bytes (n rounded down to 8, plus 8, are taken);
 * null for a negative n or when the arena cannot grow (warning 100104). */
void *U_alloc_expbuf(int32_t n);
void *U_realloc_expbuf(void *block, int32_t old_size, int32_t new_size);
/* Pushes a mark: the new level (0 when its page could not be made). */
int U_mark_expbuf(void);
/* Back to mark n, popping it and the marks above: 1, 0 bad level, -1 page missing. */
int U_release_expbuf(int n);
/* Back to the most recent mark without popping it. */
void U_rewind_expbuf(void);
void *expbuf_malloc(size_t n);
void expbuf_free(void *p);

/* List node; the head is a node whose item is unused. */
typedef struct ListNode {
  void *item;
  struct ListNode *next;
} ListNode;
typedef ListNode ListHead;

/* The item of a keyed-pair list node. */
typedef struct ListPair {
  const char *key;
  void *value;
} ListPair;

ListHead *U_list_create(void);
ListHead *U_pairs_create(void);
/* Frees every node and the head, first calling destructor (when given) on
 * every item and once with null for the head. 1. */
int U_list_destroy(ListHead *list, void (*destructor)(void *));
int U_list_free(ListHead *list);
int U_list_prepend(ListHead *list, void *item);
int U_list_append(ListHead *list, void *item);
/* Prepends a node holding a new pair {key, value} (the pair is the node's
 * item; the strings are the caller's). 1. */
int U_pairs_add(ListHead *list, const char *key, void *value);
int U_list_remove(ListHead *list, void *item);
int U_list_remove_all(ListHead *list, void *item);
int U_list_unlink(ListNode *node, ListNode *previous);
int U_list_replace(ListHead *list, void *old_item, void *new_item);
void *U_list_pop(ListHead *list);
void *U_list_pop_last(ListHead *list);
void *U_list_last(ListHead *list);
int U_list_count(ListHead *list);
void *U_list_get(ListHead *list, int n);
void *U_list_remove_at(ListHead *list, int n);
/* Index of the first node holding item; -1 when absent. */
int U_list_index(ListHead *list, void *item);
/* Index of a node; -1 for the head itself, -2 when absent or empty. */
int U_list_node_index(ListHead *list, ListNode *node);
void *U_list_find(ListHead *list, int (*compare)(void *item, void *key), void *key);
ListNode *U_list_find_node(ListNode *start, void *item, ListNode **previous);
void *U_pairs_get(ListHead *list, const char *key);
const char *U_pairs_key_of(ListHead *list, const char *value);
int U_pairs_set(ListHead *list, const char *key, void *value);
/* Logs the list at level 8 of the protocol log: each item through printer,
 * or its address. */
void U_list_dump(ListHead *list, void (*printer)(void *));

KQ_EXTERN_C_END

#ifdef __cplusplus
#include <vector>
namespace velmora {
// What the arena holds now (for tests and diagnostics).
struct ExpbufStats {
  int level = 0;
  int mark_pages = 0;
  int32_t last_size = 0;
  std::vector<int32_t> chunk_sizes; // from the first chunk on
  int current_chunk = -1;           // index of the current chunk
  size_t used = 0;                  // bytes used in the current chunk
};
ExpbufStats expbuf_stats();
} // namespace velmora
#endif

#endif
