/*
 * Key-order scans of B-tree (type 25) files and of secondary indexes.
 *
 * A plain scan (one per process) keeps its state in the process's
 * t25scanstate and holds the READ latch of the leaf it reads between calls.
 * A caller-state scan keeps its position and buffers in a bscanent of its
 * caller, holds no latch between calls, and when it has used up its
 * buffered copy of a leaf checks the leaf against the file before it moves
 * on. bscan keeps one such entry per scanned file in a process list; the
 * close of the file ends it.
 *
 * DBscant25 itself is declared in btree.h.
 */
#ifndef VELMORA_BTSCAN_H
#define VELMORA_BTSCAN_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/fdesc.h"
#include "velmora/kqstr.h"

/* DBscant25 mode bits. */
#define T25SCAN_BACKWARD 1
#define T25SCAN_ATKEY 2
#define T25SCAN_CALLER 4
#define T25SCAN_INSTALLED 8

/* Position of a caller-state scan not started yet, and of one ended. */
#define T25SCAN_UNSTARTED (-2)
#define T25SCAN_ENDED (-999)

/* bscan flags and results. */
#define BSCAN_RECORD 1
#define BSCAN_RESTART 2
#define BSCAN_INDEX 4
#define BSCAN_END 0
#define BSCAN_KEY 1
#define BSCAN_NOT_FOUND 2
#define BSCAN_NOT_BTREE 3
#define BSCAN_NO_INDEX 4
#define BSCAN_BAD_DIRECTION 5
#define BSCAN_NOT_BUILT 6
#define BSCAN_PARTITIONED 7
#define BSCAN_LONG_KEY 8
#define BSCAN_FAILED 10

KQ_EXTERN_C_BEGIN

/* The plain scan's state (ten words). */
typedef struct t25scanstate {
  int32_t ss_pos;            /* next slot of the current leaf; -2 its first in the scan direction */
  fdesc *ss_fd;              /* file scanned; null when no scan is active */
  int32_t ss_remote;         /* 1 while a remote scan is active */
  unsigned char *ss_node;    /* node being descended (in ss_nodebuf) */
  unsigned char *ss_leaf;    /* current leaf (in ss_nodebuf) */
  unsigned char *ss_ovpage;  /* overflow page last read (in ss_ovbuf) */
  unsigned char *ss_nodebuf; /* 8192 bytes, owned by the scan */
  unsigned char *ss_ovbuf;   /* 8192 bytes, owned by the scan */
  uint32_t ss_held[2];       /* address (low word first) of the leaf latched; 0 none */
} t25scanstate;

/* A caller-state scan: bscan's entry of one scanned file. */
typedef struct bscanent {
  struct bscanent *bs_next;  /* next entry of the process list */
  struct bscanent *bs_prev;  /* previous entry */
  int32_t bs_serial;         /* mf_serial of the scanned descriptor */
  int32_t bs_pos;            /* position; -2 until started, -999 ended */
  int32_t bs_dir;            /* 0 ascending, 1 descending */
  unsigned char *bs_nodebuf; /* 8192 bytes: the buffered leaf */
  unsigned char *bs_ovbuf;   /* 8192 bytes */
} bscanent;

/* Copies the plain scan's state out (and clears it); returns the state. */
KQ_EXPORT t25scanstate *DBscant25_getstate(t25scanstate *out);
/* Installs a plain scan's state. */
KQ_EXPORT void DBscant25_setstate(const t25scanstate *in);
/* The BSCAN statement: see the results above. direction "A", "D" or empty. */
KQ_EXPORT int32_t bscan(fdesc *fd, STR index, STR start, STR *key, STR *record, STR direction, int flags);

KQ_EXTERN_C_END

#ifdef __cplusplus
namespace velmora::storage {
// Ends and frees the saved bscan entries of a descriptor being closed.
void end_saved_scans(fdesc *fd);
// The leaf whose READ latch the plain scan holds (0 when none).
int64_t t25scan_held();
} // namespace velmora::storage
#endif

#endif
