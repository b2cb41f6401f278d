/*
 * B-tree (type 25) files: the node format, the descent with node latches,
 * insert with split, slot release with leaf freeing and parent packing,
 * rebalancing into a sibling, records, secondary-index entries and the
 * index listing.
 *
 * A type-25 file is a tree of 8192-byte nodes after the 1 KB header. The
 * root lies at the file's start of groups and never moves. Node numbers are
 * little-endian; a node address is 4 bytes (signed) in header layouts 1 and
 * 3 and 8 bytes in layout 5, which also moves every later field. Nodes are
 * read and written only through the numbered fields below.
 *
 * Tags: 1 internal node, 2 leaf, 4 free node, 8 overflow page.
 * Fields: 1 free head, 2 left sibling, 3 right sibling / next free / next
 * page, 4 child (indexed), 5 key count, 6 slot offset (indexed), 7 slot
 * length (indexed), 8 overflow data length.
 */
#ifndef VELMORA_BTREE_H
#define VELMORA_BTREE_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/fdesc.h"
#include "velmora/kqstr.h"

#define T25_NODESIZE 8192
#define T25_INTERNAL 1
#define T25_LEAF 2
#define T25_FREE 4
#define T25_OVERFLOW 8

/* Node fields. */
#define T25_FREEHEAD 1
#define T25_LEFT 2
#define T25_RIGHT 3
#define T25_NEXT 3
#define T25_CHILD 4
#define T25_KEYCOUNT 5
#define T25_SLOTOFF 6
#define T25_SLOTLEN 7
#define T25_DATALEN 8

/* Most separators of an internal node, most slots of a leaf. */
#define T25_MAXSEP 383
#define T25_MAXLEAF 128

/* Slot header bits of a leaf slot (bits 0-11 hold the slot's own index). */
#define T25_SLOT_INDEX 0x0FFF
#define T25_SLOT_COUNTED 0x1000
#define T25_SLOT_PADDED 0x2000
#define T25_SLOT_OVERFLOW 0x4000
#define T25_SLOT_FLAGS 0x7000

/* Search modes (low 4 bits) and the record-key bit. */
#define T25_LOOKUP 1
#define T25_INSERT 2
#define T25_DELETE 4
#define T25_RECKEY 0x10

/* DBt25search status. */
#define T25_FOUND 0
#define T25_NOTFOUND 1
#define T25_FAILED 3

/* DBt25leaf's answer when the leaf cannot be found (never a node address). */
#define T25_NOLEAF 25

KQ_EXTERN_C_BEGIN

/* B-tree trace switch: trace lines and node dumps only while nonzero. */
KQ_EXPORT extern int DBt25trace;

/* Field access: the field as a signed 64-bit number (minus the field number
 * when the node's kind has no such field); out, when not null, gets it as
 * two 32-bit halves, low first. */
KQ_EXPORT int64_t get_t25info(fdesc *fd, const unsigned char *node, int field, int index, uint32_t *out);
/* Stores a field: 0; minus the field number when a node of tag 1, 2, 4 or 8
 * has no such field; 0 and nothing stored for any other tag. */
KQ_EXPORT int set_t25info(fdesc *fd, unsigned char *node, int field, int index, uint32_t low, uint32_t high);
/* The node's data area, or (unsigned char *)-1 for a free node or bad tag. */
KQ_EXPORT unsigned char *get_t25bdata(fdesc *fd, unsigned char *node);

/* The free-node chain head (header field 5): the head, 0 when empty, -1 on
 * failure. Takes the header latch for the B-tree operation. */
KQ_EXPORT int64_t DBt25getfree(fdesc *fd);
KQ_EXPORT int DBt25putfree(fdesc *fd, int64_t address);
/* Field 3 of the node at address, read from the file; -1 on failure. */
KQ_EXPORT int64_t DBt25nextlink(fdesc *fd, int64_t address);
/* Whole-node transfers between DBbuf and the file: 0 or -1. No latch. */
KQ_EXPORT int DBt25rnode(fdesc *fd, int64_t *address);
KQ_EXPORT int DBt25wnode(fdesc *fd, int64_t *address);
/* Adds delta to every slot offset greater than offset. */
KQ_EXPORT int DBt25shiftptr(fdesc *fd, unsigned char *node, int offset, int delta);
/* Trace dumps (only while DBt25trace is on). */
KQ_EXPORT void DBt25dumpint(fdesc *fd, unsigned char *node, int64_t address);
KQ_EXPORT void DBt25dumpleaf(fdesc *fd, unsigned char *node, int64_t address);

/* The descent path's latches. */
KQ_EXPORT int32_t DBt25latch(fdesc *fd, int64_t address, int kind, int attempts, int level, int keylen,
                             unsigned char *key);
KQ_EXPORT int32_t DBt25unlatch(fdesc *fd);
/* The descent: the slot index of the key (found) or where it would go. */
KQ_EXPORT int32_t DBt25search(fdesc *fd, int keylen, unsigned char *key, unsigned char **slot, int *slotlen,
                              int *status, int kind, int mode, int space, int reckeylen,
                              unsigned char *reckey);
KQ_EXPORT int64_t DBt25leaf(fdesc *fd, int keylen, unsigned char *key, int kind, int release);
KQ_EXPORT int64_t DBt25leaf_keep(fdesc *fd, int keylen, unsigned char *key, int kind);
/* Multipart key order: parts cut at text marks, each compared by its mode. */
KQ_EXPORT int32_t mvcompare(int len1, const unsigned char *key1, int len2, const unsigned char *key2,
                            int parts, uint32_t modes);

/* Nodes for splits and overflow pages: mode 0 an empty overflow page in
 * DBbuf, 1 make sure the free chain is not empty, 2 a node for a split. */
KQ_EXPORT int get_overt25(fdesc *fd, int64_t *address, int mode);
/* Splits the leaf in DBbuf (at fd_lastblk) to make room for an entry of
 * size bytes at slot (flag 1 new entry, 0 the entry at slot grows): the
 * entry's index in the node now in DBbuf, or -1. */
KQ_EXPORT int DBsplit25(fdesc *fd, int slot, int size, int flag, int keylen, unsigned char *key);
/* The child at path level has split into left (keys up to x1) and right
 * (keys up to x2, empty when unchanged): updates the parents. 0 or -1. */
KQ_EXPORT int DBt25par(fdesc *fd, int level, int64_t left, int64_t right, int x1len, unsigned char *x1,
                       int x2len, unsigned char *x2);
/* The node that now holds a record-lock key during a split's lock move. */
KQ_EXPORT int64_t DBt25lockleaf(fdesc *fd, int keylen, unsigned char *key);
/* The key-order scan of a type-25 file: request a descriptor (start), 0
 * (next), -1 (end) or -2 (go to the key); key and record out; mode bits 1
 * backward, 2 start at the key, 4 the caller's scan record, 8 with 4 its
 * state already installed. Plain mode: 0 a record, -1 the end or a
 * failure, -3 the end on the starting call. */
KQ_EXPORT int32_t DBscant25(fdesc *request, STR *key, STR *record, int mode, int keys_only, fdesc *fd,
                            void *scan);

/* Releases slot of the leaf in DBbuf (at fd_lastblk): flag 0 empties it in
 * the buffer only (the caller writes the leaf); flag 1 removes it and
 * writes the leaf, or frees an emptied leaf that is not the root and
 * removes it from its parent. 0 or -1. */
KQ_EXPORT int DBfreet25(fdesc *fd, int slot, int flag);
/* Removes the child at path slot depth-1 from the node at level depth-1;
 * a node left with one child takes that child's content. May lower the
 * end-of-file mark and the cut length. 0 or -1. */
KQ_EXPORT int DBpack25(fdesc *fd, int depth, int64_t *eofmark, int64_t *cutlen);
/* Moves entries between the full leaf N (image in the caller's buffer) and
 * its sibling S under the same parent so that a new entry of size bytes at
 * slot (flag 1 new, 0 the entry at slot grows) finds room: the entry's
 * index in the leaf now in the caller's buffer (fd_lastblk), -1 on failure,
 * -2 when no merge is possible (nothing written). side is 'L' or 'R'. */
KQ_EXPORT int DBmerget25(fdesc *fd, int slot, int size, int flag, STR key, int side, int64_t saddr,
                         unsigned char *simage, int64_t naddr, unsigned char *nimage);
/* Replaces the parent's separator of the leaf at path depth ('L': the slot
 * before it). 0 or -1. */
KQ_EXPORT int DBt25mpar(fdesc *fd, int depth, int side, STR key);

/* Type-25 records: the read (status as DBread), the copy of a found slot
 * with its overflow pages (0 or -1). */
KQ_EXPORT STR DBread_t25(fdesc *fd, STR id, int *status);
KQ_EXPORT int DBt25getrec(fdesc *fd, unsigned char *slot, int slotlen, STR *out);

/* Secondary-index entries: adds or removes one (value, record id) pair of
 * the index file. 0 done (or nothing to do), -1 failure, 2 latch or descent
 * failure. */
struct idxdesc;
KQ_EXPORT int32_t idxadd(struct idxdesc *ix, STR *value, int idlen, unsigned char *id);
KQ_EXPORT int32_t idxdel(struct idxdesc *ix, STR *value, int idlen, unsigned char *id);
/* Where id is (mode 1) or goes (mode 0) in one chunk of an id list: the
 * offset, -1 after the chunk's last id, -2 (mode 1) not present. */
KQ_EXPORT int32_t DBt25idpos(fdesc *fd, int idlen, const unsigned char *id, unsigned char *chunk,
                             int chunklen, unsigned char *nextpage, int mode, int *carry, int continued);
KQ_EXPORT void idxadd_trace(fdesc *fd, STR *value, int idlen, unsigned char *id);

/* 1 when two index descriptors describe the same index, else 0. */
KQ_EXPORT int DBindex_cmp(struct idxdesc *a, struct idxdesc *b);
/* Answers about a file's secondary indexes: mode 0 appends each index name
 * to *text (field marks between; the number added), 1 sets *text to the
 * named index's description (the number of parts described; 0 when there
 * is no such index), 2 whether the named index exists (1 or 0); 3 selects
 * the index's values into list in key order (1; -1 when the selection
 * failed); 4 the ids filed under the value *text (1; 0 after warning 10028
 * when the index file cannot be made ready), 5 the same leaving out an id
 * equal to the one before it. Every mode but 0 answers 0 for an index the
 * file does not have. */
struct sellist;
KQ_EXPORT int32_t DBindex_info(fdesc *fd, STR *text, STR name, struct sellist *list, int mode);

/* The select lists the index selections fill, from the layer that owns
 * select lists; null until that layer installs them (modes 3 to 5 then
 * answer -1). order compares two keys of an index file as its B-tree does. */
typedef int (*DBindex_order_fn)(const fdesc *index_file, STR a, STR b);
typedef struct DBindex_list_ops {
  /* The ids of each of the n files (B-tree files: their keys in key order)
   * into list, one file after another merged as a sorted union in which
   * each value is kept once; the count, or -1 when a selection failed (the
   * list is then empty). The list is readable and @SELECTED set. */
  int32_t (*select_files)(fdesc *const *files, int n, struct sellist *list, DBindex_order_fn order);
  /* Starts list anew in memory: 0, or -1. */
  int (*start)(struct sellist *list);
  /* Appends one id (the bytes may be changed). */
  int (*add)(struct sellist *list, int32_t length, unsigned char *id);
  /* Makes list readable holding count ids and sets @SELECTED: 0, or -1. */
  int (*finish)(struct sellist *list, int32_t count);
} DBindex_list_ops;
KQ_EXPORT extern const DBindex_list_ops *DBindex_lists;

KQ_EXTERN_C_END

#endif
