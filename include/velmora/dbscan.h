/*
 * Scans of a file's records.
 *
 * DBgrpscan walks a hashed file (types 2 to 18) or a dynamic file (type 30)
 * group by group and returns its records one at a time, in the order they
 * lie in the groups. It holds at most one group's read latch: it latches a
 * group, reads its blocks into the handle's own buffers, returns the
 * group's records and lets the latch go when it moves on (or at a drop, a
 * stop at a group boundary, or the end). While a dynamic file is scanned
 * its count of scans in progress is raised, which keeps merges away; the
 * groups that splits make during the scan are visited after the group
 * they came from, and an ID list of the records already returned from that
 * group keeps any record from being returned twice.
 *
 * The first argument is an operation (DBGS_NEXT ... DBGS_DROP, values -6
 * to 0, passed as DBGS_OP(n)) or, any other value, the descriptor whose
 * scan starts. A returned ID and record point into the handle's record
 * buffer and stay valid until the next call on that handle.
 *
 * DBscan returns the records of any open file one at a time: hashed and
 * dynamic files through DBgrpscan, B-tree files through DBscant25,
 * directory files through the directory scan, remote files, XML data and
 * statement results through their services. Records that the current
 * transaction holds for the file come first; a record the transaction
 * deleted is not returned; IDs and records are mapped (NLS) and decrypted.
 */
#ifndef VELMORA_DBSCAN_H
#define VELMORA_DBSCAN_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/fdesc.h"
#include "velmora/kqstr.h"

/* Operations of DBgrpscan (first argument). */
#define DBGS_NEXT 0        /* the next record */
#define DBGS_END (-1)      /* end the scan (result 1) */
#define DBGS_REREAD (-2)   /* latch and read the current group again; a re-visit */
#define DBGS_RESUME (-3)   /* after a stop at a group boundary: re-read, then as DBGS_STOPNEXT */
#define DBGS_STOPNEXT (-4) /* the next record, stopping at the next group boundary */
#define DBGS_CONTINUE (-5) /* continue after a lock abort (see FDR_SCANRESTART) */
#define DBGS_DROP (-6)     /* release the held group latch, forget the pending position */
#define DBGS_OP(n) ((struct fdesc *)(intptr_t)(n))

/* Results of DBgrpscan and DBscan. */
#define DBGS_RECORD 0      /* a record was returned (mark mode: its note bits) */
#define DBGS_EOF (-1)      /* the end of the file */
#define DBGS_BOUNDARY (-2) /* stopped at a group boundary */
#define DBGS_EMPTY (-3)    /* the end, on the starting call or on DBGS_RESUME */
#define DBGS_BUSY (-7)     /* the next group's latch is held elsewhere (no-wait) */
#define DBGS_GROUPEND (-8) /* a group was finished (FDR_GROUPSTOP) */

/* DBgrpscan flags. */
#define DBGS_MARK 0x10         /* mark mode */
#define DBGS_MARK_KEEPDEL 0x01 /* mark mode: clearing flag 9 is not noted */
#define DBGS_MARK_ONE 0x02     /* mark mode: only marks 2 and 3; set mark 1 */
#define DBGS_MARK_TWO 0x04     /* mark mode: only mark 3; set mark 2 */
#define DBGS_MARK_NOSET 0x40   /* mark mode: leave the marks */
#define DBGS_NOIDLIST 0x80     /* a hashed file keeps no ID list */

/* Mark-mode result bits. */
#define DBGS_M_LATCH 0x2200     /* a group latch was refused; the scan ended */
#define DBGS_M_BLOCK 0x4200     /* a block could not be read; the scan ended */
#define DBGS_M_OVERFLOW 0x400   /* an overflow buffer could not be read */
#define DBGS_M_IDPAST 0x20400   /* an ID runs past its block */
#define DBGS_M_PADDING 0x40400  /* a bad pad count */
#define DBGS_M_BADLINK 0x800    /* a broken backward link was seen */
#define DBGS_M_WRITEFAIL 0x1000 /* a marked block could not be written back */
#define DBGS_M_CLEARED 0x8000   /* deletion marks were cleared */

/* Bits of fd_replflags that the group scan sets or obeys. */
#define FDR_MARKCLEARED 0x80u       /* mark mode cleared marks in the current group */
#define FDR_SCANRESTART 0x200u      /* DBGS_CONTINUE restarts the current group */
#define FDR_QUIETLATCH 0x800u       /* no warning 950260 when a latch is busy */
#define FDR_GROUPSTOP 0x01000000u   /* stop at every group boundary (DBGS_GROUPEND) */
#define FDR_NOLATCHWAIT 0x02000000u /* do not wait for group latches (DBGS_BUSY) */

KQ_EXTERN_C_BEGIN

/* The scan handle. Zeroed when a scan starts and when it ends; it owns its
 * buffers while a scan is active. */
typedef struct DBscanhandle {
  struct fdesc *sh_fd;        /* the descriptor scanned; null when idle */
  int64_t sh_next;            /* offset of the next item of the group; 0 at its end */
  int64_t sh_prev;            /* offset the next item's backward link must give */
  int64_t sh_group;           /* offset of the latched group; 0 when none */
  int64_t sh_block;           /* offset of the block in sh_blockbuf */
  unsigned char *sh_item;     /* the current item in sh_blockbuf */
  unsigned char *sh_blockbuf; /* one group-size block */
  unsigned char *sh_ovbuf;    /* one group-size overflow buffer */
  unsigned char *sh_recbuf;   /* the returned ID and record */
  int64_t sh_counter;         /* index in the visiting order; -1 before the first group */
  int64_t sh_last;            /* dynamic: modulus at the start minus 1 */
  int64_t sh_visited;         /* dynamic: the group being visited */
  int64_t sh_base;            /* dynamic: base modulus at the start */
  int64_t sh_twice;           /* dynamic: twice the base */
  int32_t sh_revisit;         /* IDs in the ID list are skipped */
  int32_t sh_counted;         /* the dynamic file's scan count is raised */
  int32_t sh_ovfblock;        /* the buffered block is from "OVER.30" */
  int32_t sh_idcap;           /* size of the ID list buffer */
  int32_t sh_idstep;          /* its first size and growth step */
  int32_t sh_reccap;          /* size of the record buffer */
  int32_t sh_idlen;           /* length of the ID list; -1 when empty */
  unsigned char *sh_idlist;   /* IDs of the group chain, 0xFF between them */
  STR sh_mapid;               /* DBscan: the mapped ID it returned */
  STR sh_maprec;              /* DBscan: the mapped or decrypted record */
  int64_t sh_savedcounter;    /* sh_counter when the current group was chosen */
  int64_t sh_savedgroup;      /* sh_visited then */
  int32_t sh_firstitem;       /* the next item is the group's first */
  int32_t sh_leftblock;       /* the last item's forward link left its block */
  int32_t sh_dirty;           /* mark mode: the buffered block was changed */
  int32_t sh_loopfile;        /* loop watch over the group's blocks: a block */
  int64_t sh_loopblock;       /*   remembered (file, offset), the steps since */
  int64_t sh_loopsteps;       /*   and the distance at which it moves on */
  int64_t sh_looplimit;
} DBscanhandle;

/* The process's default handle. */
KQ_EXPORT extern DBscanhandle SHd_global;

KQ_EXPORT int DBgrpscan(struct fdesc *op, STR *id, STR *record, int flags, int unused, int *counter,
                        DBscanhandle *handle);

/* DBscan operations: 1 start, 0 next, -1 end; -2, -5 and -6 as DBgrpscan's
 * (the B-tree scan takes -2 too). keys_only: the record is not mapped,
 * decrypted or (directory files) read. */
KQ_EXPORT int DBscan(struct fdesc *fd, int op, STR *id, STR *record, int flags, int keys_only, int *counter,
                     DBscanhandle *handle);
/* A scanned record as the current transaction sees it: 1 when the
 * transaction deleted it; otherwise 0, the record replaced by the
 * transaction's copy (kept in fd_scanbuf until the next call) when it has
 * one. */
KQ_EXPORT int DBscan_txread(struct fdesc *fd, STR id, STR *record, int mode, int flag);

/* Hooks of the query layer for a descriptor over a statement's result
 * (type 41): rewind the statement; fetch its next row (ID and record, new
 * strings the caller owns; 0 when a row was returned). Null until the
 * query layer installs them. */
typedef int (*DBscan_rewind_fn)(void *statement);
typedef int (*DBscan_row_fn)(void *statement, STR *id, STR *record);
KQ_EXPORT extern DBscan_rewind_fn DBscan_rewind_hook;
KQ_EXPORT extern DBscan_row_fn DBscan_row_hook;

KQ_EXTERN_C_END

#ifdef __cplusplus
namespace velmora::storage {
// Makes to an independent copy of the scan position in from: its own
// buffers, no group latch (the next DBGS_RESUME takes it), and, for a
// dynamic file, one more scan in progress. An idle handle copies as idle.
void copy_scan_handle(DBscanhandle *to, const DBscanhandle *from);
// Raises the file's count of scans (its statistics block and the shared
// total), as each selection of a file or part does.
void count_selection_scan(fdesc *fd);
// A test's seam over the group latch of a scan that does not wait: when
// set and it answers true for (file, group offset), the latch is refused
// as if another session held it.
using LatchRefusalSeam = bool (*)(const fdesc *fd, std::int64_t group);
LatchRefusalSeam &latch_refusal_seam();
} // namespace velmora::storage
#endif

#endif
