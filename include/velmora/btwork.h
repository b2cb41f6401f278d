/*
 * B-tree work structures: an ordered in-memory set of keys with values,
 * kept as a tree of nodes of at most four entries under a compare routine
 * of the caller's; once the keys it holds pass the select-list buffer size
 * (SELBUF, in KB) it spills into a temporary type-25 file, and every later
 * operation goes to that file. Scans return the entries in key order from
 * either form.
 *
 * Ownership: InsRoot takes the key and the value (KQmalloc'ed): they become
 * the entry's, or are freed. SrchRoot hands out the stored value (in
 * memory, not a copy; a new string the caller frees for a spilled root).
 * BTscan hands out the entry's own key and value in memory, new strings the
 * caller frees for a spilled root.
 */
#ifndef VELMORA_BTWORK_H
#define VELMORA_BTWORK_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/fdesc.h"
#include "velmora/kqstr.h"

KQ_EXTERN_C_BEGIN

/* Most entries of a node. */
#define BT_NODE_ENTRIES 4
/* Root flag: keep in memory, never spill. */
#define BT_KEEP_IN_MEMORY 0x1u

struct BTnode;

typedef struct BTentry {
  int32_t be_keylen;
  unsigned char *be_key;   /* owned */
  struct BTnode *be_child; /* keys between this entry and the next */
  int32_t be_count;        /* insertions of this key */
  int32_t be_vallen;
  unsigned char *be_val; /* owned, may be null with length 0 */
} BTentry;

typedef struct BTnode {
  int32_t bn_count;        /* 1 to 4 */
  struct BTnode *bn_first; /* keys before entry 0; null in a leaf */
  BTentry *bn_entry[BT_NODE_ENTRIES];
} BTnode;

typedef struct BTroot {
  int32_t br_keybytes; /* key bytes held in memory; 0 once spilled */
  BTnode *br_tree;     /* null when empty or spilled */
  fdesc *br_spill;     /* the spill file's descriptor once spilled */
  uint32_t br_flags;
} BTroot;

/* Compare routine: (stored key, new key, extra) below, at or above 0 as
 * the stored key sorts before, with or after the new key. The engine's
 * compare is called with extra 0. */
typedef int (*BTcompare)(STR stored, STR newkey, int extra);

/* Scan state (opaque). */
typedef struct BTscanstate BTscanstate;

KQ_EXPORT BTroot *InsInitRoot(BTroot *root, int keep);
KQ_EXPORT int InsRoot(BTcompare cmp, int keylen, unsigned char *key, BTroot *root, int extra, int *dup,
                      int vallen, unsigned char *val);
KQ_EXPORT int SrchRoot(BTcompare cmp, int keylen, unsigned char *key, BTroot *root, int extra, STR *val,
                       BTentry **entry);
KQ_EXPORT int ModRoot(int keylen, unsigned char *key, BTroot *root, int vallen, unsigned char *val);
KQ_EXPORT void FreeRoot(BTroot *root);
KQ_EXPORT void BTfree(BTnode *node);
KQ_EXPORT BTscanstate *BTinitscan(BTroot *root);
KQ_EXPORT BTscanstate *BTscan(BTscanstate *state, STR *key, STR *val, BTentry **entry);
KQ_EXPORT int BTtermscan(BTscanstate *state);

/* BTscan's answer when a scan of a spilled root cannot start. */
#define BT_SCAN_FAILED ((BTscanstate *)-1)

KQ_EXTERN_C_END

#endif
