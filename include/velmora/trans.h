/*
 * TRANS, the T conversion and the translation caches.
 *
 * trans looks up a field of the records of another file by record id. Files
 * are named as in a VOC and kept open in a ring of 13 slots (at most 12
 * open). While caching is on, translations are kept in a search tree per
 * file (up to TRANS_TREE_LIMIT bytes) and then in a shared ring of recent
 * values; both are emptied at the next translation after any record write
 * or delete (trans_flush_pending).
 *
 * The T conversion is text extraction (T[m,]n) or, with a ";", the file
 * form T<file>;<letter>[v];<i>;<o>[;<b>][,v | [v]].
 */
#ifndef VELMORA_TRANS_H
#define VELMORA_TRANS_H

#include <stdint.h>

#include "velmora/fdesc.h"
#include "velmora/kqstr.h"

#define TRANS_SLOTS 13
#define TRANS_RING 50
#define TRANS_TREE_LIMIT 16384
#define TRANS_ENTRY_OVERHEAD 28

typedef struct TRANSNODE TRANSNODE;
/* One file's translation tree: the byte total of its entries (key and
 * value lengths plus TRANS_ENTRY_OVERHEAD each) and the root. */
typedef struct TRANSTREE {
  int32_t bytes;
  TRANSNODE *root;
} TRANSTREE;

KQ_EXTERN_C_BEGIN

/* Caching on (set by the statement driver); flush pending (set by record
 * writes and deletes); the T-extraction direction (1: from the left). */
KQ_EXPORT extern int trans_caching;
KQ_EXPORT extern int trans_flush_pending;
KQ_EXPORT extern int trans_extract_left;

/* The result is a new allocation the caller frees. code points to the code
 * letter (C, X, V or N); without code_given the letter is X. */
KQ_EXPORT STR trans(fdesc *voc, STR filename, STR ids, int field, int code_given, const char *code,
                    int *status);
KQ_EXPORT void transflush(void);
KQ_EXPORT void transclear(void);
KQ_EXPORT void transinit(void);
KQ_EXPORT void transfin(void);

KQ_EXPORT int trans_cache_add(STR key, STR value, int field, TRANSTREE *tree, int *status);
KQ_EXPORT STR trans_cache_find(STR key, int field, TRANSTREE *tree);
KQ_EXPORT void trans_cache_free(TRANSTREE *tree);

/* The T conversion; direction 0 output, non-zero input. The result lives
 * in a scratch buffer. */
KQ_EXPORT STR tconv(STR value, STR code, int32_t *status, int direction);

KQ_EXTERN_C_END

#endif
