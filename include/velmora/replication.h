/*
 * Data replication: the replication ring in the main segment and the
 * routines the replication daemons call.
 *
 * Every session appends one record per record write, record delete and
 * transaction boundary of a replicated file to a byte ring in the main
 * segment (words MS_REPL_*); replication process 1 drains it with
 * QDRread_data. A record is at most QDR_RECORD_MAX bytes (layout below,
 * docs/replication_ring.md); a longer update is split into pieces that
 * stand together in the ring. The ring's start, write and read words hold
 * offsets from the segment's base. The byte at the write position is
 * always 0, and at least one byte always stays free.
 *
 * Common contract: the routines return 0 on success and -1 for a bad
 * argument unless said otherwise; none of them raises a fatal error.
 */
#ifndef VELMORA_REPLICATION_H
#define VELMORA_REPLICATION_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/kqstr.h"

struct fdesc;

/* The record: byte offsets of its header words. */
#define QDR_RECORD_MAX 4096
#define QDR_FLAG 0   /* u8: 1 once the whole record is in the ring */
#define QDR_OP 2     /* u16: QDR_OP_* */
#define QDR_FILE 4   /* u32: replication number of the file */
#define QDR_LENGTH 8 /* u32: record length, header included */
#define QDR_TXNO 12  /* u32: transaction number, 0 outside one */
#define QDR_PIECE 16 /* u32: 0 whole; 1 first; 2, 3... further; QDR_LAST_PIECE */
#define QDR_COUNT 24 /* u32: key length, or the piece's data length */
#define QDR_DATA 28  /* the key or the piece's data */
#define QDR_LAST_PIECE 0xFFFFFFFFu
/* Data of a write's first piece: QDR_FIRST_DATA - key length bytes at most;
 * of every further piece: QDR_PIECE_DATA bytes at most. */
#define QDR_FIRST_DATA 4064
#define QDR_PIECE_DATA 4068

#define QDR_OP_TX_PREPARED 1
#define QDR_OP_TX_COMMITTED 2
#define QDR_OP_TX_UNCOMMITTED 3
#define QDR_OP_WRITE 4
#define QDR_OP_DELETE 5

/* A writer that waits for room while the draining process has gone gives
 * the record up after this many seconds. */
#define QDR_READER_GONE_SECONDS 5

KQ_EXTERN_C_BEGIN

/* Per-process start and end: the record buffer while replication is on. */
KQ_EXPORT void QDRinit(void);
KQ_EXPORT void QDRfin(void);

/* The reader's call; buffer holds QDR_RECORD_MAX bytes. -1 the ring is
 * empty; 0 the next record is not complete yet; 1 a record was copied
 * (bytes past its length word are whatever followed it in the ring). */
KQ_EXPORT int QDRread_data(unsigned char *buffer);

/* Replication semaphores 0 to 3 (0: whole updates; 2: the mailboxes; 3:
 * the ring; 1: the daemons' own). */
KQ_EXPORT int QDRsemset(int n);
KQ_EXPORT int QDRsemclr(int n);

/* Posts a four-word message (w1, the code, never 0) to mailbox 1 or 2,
 * waiting until the mailbox is empty. */
KQ_EXPORT int QDRset_shm_message(int w1, int w2, int w3, int w4, int mailbox);
KQ_EXPORT int QDRnapms(int milliseconds);

/* CRC-32, polynomial 0x04C11DB7, most significant bit first, initial 0,
 * no final complement; 0 for a length below 1. */
KQ_EXPORT uint32_t QDRcrc32(int length, const unsigned char *data);

/* Opens a file (relative non-zero: the path under the home directory the
 * main segment records) into a new descriptor, which the caller closes with
 * DBclose and frees with KQfree; null when the open fails (status: the file
 * layer's code) or an argument is missing. */
KQ_EXPORT struct fdesc *QDRopen(const char *path, int relative, int *status);
/* The replication flags (1 replicated, 2 the secure flag follows, 4 a third
 * flag) and number of a file's header; set writes both and sets or clears
 * the secure flag. 0; -1 a missing argument; -2 the file does not open; -3
 * a directory or type 41 file; -4 the header could not be written; -5 a
 * header older than the replication words. */
KQ_EXPORT int QDRget_header_info(const char *path, int *flags, int *number);
KQ_EXPORT int QDRset_header_info(const char *path, int flags, int number);
/* A setting of "kqdr.config" in the home directory: 0 with a new counted
 * string (freed with KQfree), or -1 with an empty one. */
KQ_EXPORT int QDRread_config(const char *name, STR *value);

KQ_EXTERN_C_END

#endif
