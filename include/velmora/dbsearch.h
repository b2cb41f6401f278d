/*
 * Group search of hashed and dynamic files.
 *
 * DBsrchgrp walks a record's group from the first item of its primary
 * block (which the caller has read into DBbuf, fd_lastblk naming it) along
 * the forward links through every overflow block, checking every backward
 * link on the way, until the key matches or the chain ends. It notes where
 * a new item of a given size would fit best: the smallest sufficient free
 * item (svsptr...) and the block whose free total, gathered by compaction,
 * is the smallest sufficient one (svbptr...). Allocation, freeing and
 * compaction continue from the state it leaves in the globals below, which
 * are per process and valid until the next search, allocation or free.
 *
 * Results of DBsrchgrp:
 *   the item's address in DBbuf    found; *notfound = 0; fiptr is the item,
 *                                  blink its backward link
 *   null                           the chain ended; *notfound = 1; the
 *                                  buffer holds the last block, fiptr its
 *                                  last item; the notes are set
 *   DB_GROUP_BROKEN                a backward link is wrong, an item does
 *                                  not fit in its block, or an overflow
 *                                  block could not be read; *notfound = 1;
 *                                  warning 40015 (after the broken-link
 *                                  report) or 10075. Nothing is written.
 */
#ifndef VELMORA_DBSEARCH_H
#define VELMORA_DBSEARCH_H

#include <stdint.h>

#include "velmora/dbblock.h"
#include "velmora/export.h"
#include "velmora/fdesc.h"
#include "velmora/kqstr.h"

#define DB_GROUP_BROKEN ((unsigned char *)(intptr_t)-1)

KQ_EXTERN_C_BEGIN

KQ_EXPORT extern unsigned char *fiptr; /* current item in DBbuf */
KQ_EXPORT extern int64_t blink;        /* backward link it must carry */
KQ_EXPORT extern int64_t sbbsz;        /* free total of the current block */
KQ_EXPORT extern int64_t sbbbk;        /* backward link of the block's first item */
KQ_EXPORT extern int64_t cisiz;        /* length of the last free item seen */
KQ_EXPORT extern int64_t svsptr;       /* best free item (0 none) */
KQ_EXPORT extern int64_t svssiz;
KQ_EXPORT extern int64_t svsblk;
KQ_EXPORT extern int svs30;
KQ_EXPORT extern int64_t svbptr; /* best block to compact (0 none) */
KQ_EXPORT extern int64_t svbsiz;
KQ_EXPORT extern int64_t svbblk;
KQ_EXPORT extern int svb30;

KQ_EXPORT unsigned char *DBsrchgrp(fdesc *fd, int keylen, const unsigned char *key, int64_t size,
                                   int *notfound);
/* Writes the broken-link report to standard output. */
KQ_EXPORT void displayBadBlink(const char *path, int64_t computed, int64_t expected, int64_t group);

KQ_EXTERN_C_END

#ifdef __cplusplus
namespace velmora::storage {

class RecordChange;

// What a group search hands to the freeing, compaction and allocation of an
// item: the block it stands on (buffer, offset, part), the current item and
// its backward link, the free totals and the best-fit notes. The exported
// routines load it from the globals above (the block from DBbuf, ovf30 and
// fd_lastblk) and publish it back when they return; the record writer and
// the delete pass one cursor along instead. from_globals and publish move
// the search's state; the block moves with BlockCursor's own pair.
struct GroupCursor {
  BlockCursor block;
  unsigned char *fiptr = nullptr;
  int64_t blink = 0, sbbsz = 0, sbbbk = 0, cisiz = 0;
  int64_t svsptr = 0, svssiz = 0, svsblk = 0;
  int svs30 = 0;
  int64_t svbptr = 0, svbsiz = 0, svbblk = 0;
  int svb30 = 0;
  // Where the search reads the group's further blocks when the first one
  // must stay as it is (a kept block lent to a reader); null: into the
  // block's own buffer.
  unsigned char *further = nullptr;
  // The change of a record write or delete that the block changes belong
  // to (record_change.h), null outside one.
  RecordChange *change = nullptr;

  static GroupCursor from_globals();
  void publish() const;
};

// DBsrchgrp, DBfreeitem, DBcompact and DBalloc on a cursor.
unsigned char *search_group(fdesc *fd, int keylen, const unsigned char *key, int64_t size, int *notfound,
                            GroupCursor &c);
int free_item(fdesc *fd, unsigned char *item, int64_t needed, GroupCursor &c);
int compact_block(fdesc *fd, GroupCursor &c);
unsigned char *alloc_item(fdesc *fd, int64_t size, GroupCursor &c);
// DBgetrec on a cursor: the record of the item the cursor's search found
// (the item in the cursor's block, carrying its backward link). A large
// record's buffers are read through a buffer of the copy's own; the cursor
// does not change. id_length, when 0 or more, is the length of the ID the
// search matched: the 0xFF that ends it is then looked for there first.
int copy_record(fdesc *fd, unsigned char *item, const GroupCursor &c, STR *out, int id_length = -1);

} // namespace velmora::storage
#endif

#endif
