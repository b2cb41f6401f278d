/*
 * Warm-start recovery: replays the structure-change records (log opcode 13)
 * that reached the log but not the file, after a crash.
 *
 * A structure-change record is a binary block of little-endian words; word
 * 0 is its inner code (8..18 block changes, 19..23 whole-file changes, 69
 * and above never replayed). A file's log sequence number (LSN) is the pair
 * <log number, log offset> at header byte 292; a record is replayed only
 * when it is newer than that pair, and the file is stamped with the
 * record's LSN afterwards.
 */
#ifndef VELMORA_WARMSTART_H
#define VELMORA_WARMSTART_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/fdesc.h"

KQ_EXTERN_C_BEGIN

/* Mode of TXwarm that registers the record instead of replaying it. */
#define TXWARM_REGISTER 112
/* Passes of handleHashTable. */
#define TXWARM_PASS_STRUCT_ONLY 2 /* files of the structure-only log ids */
#define TXWARM_PASS_FILE_OPS 4    /* whole-file changes (inner codes 19..68) */
#define TXWARM_PASS_OTHERS 8      /* every other registered block change */
/* Buckets of the warm-start file table. */
#define TXWARM_BUCKETS 37

/* Inner codes of structure-change records. */
#define TXW_CHAIN_FREED 8
#define TXW_CHAIN_TAKEN 9
#define TXW_BLOCK_TAKEN 10
#define TXW_BLOCK_FREED 11
#define TXW_GROUP_SPLIT 12     /* a dynamic file's group split, taken back */
#define TXW_GROUP_MERGE 13     /* a dynamic file's group merge, taken back */
#define TXW_PARENT_REPLACED 14 /* a B-tree parent replaced by its only child */
#define TXW_ENTRIES_SHARED 15  /* B-tree entries shared with a sibling, taken back */
#define TXW_NODE_SPLIT 16      /* a B-tree node split, taken back */
#define TXW_LEAF_RELEASED 17   /* an empty B-tree leaf released */
#define TXW_ROOT_SPLIT 18      /* a B-tree root split, taken back */
#define TXW_FILE_CLEARED 19
#define TXW_FILE_DELETED 20
#define TXW_FILE_DELETED_IDX 21
#define TXW_FILE_REPLACED 22
#define TXW_FILE_RENAMED 23
#define TXW_NEVER_REPLAYED 69

/* The caller's map from a file log id to an open descriptor (passes 2 and
 * 8) or to a NUL-terminated path (pass 4); null when it has none. */
typedef void *(*TXwarm_resolver)(int32_t logid, int pass);

/* position: words 3 and 4 hold the record's LSN. */
KQ_EXPORT int TXwarm(fdesc *fd, int keylen, unsigned char *key, int datalen, unsigned char *data,
                     const uint32_t *position, int mode, int inner, int *registered);
KQ_EXPORT void handleHashTable(int flags, TXwarm_resolver resolver);
KQ_EXPORT void initWarmLog(void);

int TXwarm_redo(fdesc *fd, int keylen, unsigned char *key, int datalen, unsigned char *data,
                const uint32_t lsn[2]);
/* The block change of a structure-change record done now, whatever the
 * file's LSN, without the recovery report: the record of a change that a
 * dead process left half made, taken back (or finished) by the process
 * that releases what it held. With lsn (the record's, when it was logged)
 * the file is then stamped with it unless the file's own is newer, so that
 * a later roll-forward does not do it again. 0, or -1 when it failed. */
int TXwarm_repair(fdesc *fd, int keylen, unsigned char *key, int datalen, unsigned char *data,
                  const uint32_t *lsn);
int TXwarm_lookup(fdesc *fd, uint32_t lsn[2]);
int TXwarm_register(fdesc *fd, const uint32_t lsn[2], int keylen, const unsigned char *key, int datalen,
                    const unsigned char *data, int inner);
int TXwarm_file_op(const char *path, int keylen, const unsigned char *key, int datalen,
                   const unsigned char *data);
int TXwarm_set_link(int kind, fdesc *fd, int64_t node, int64_t value);
int TXwarm_free_node(fdesc *fd, int64_t node, int64_t next);

/* Whole-file changes. */
int TXwarm_clear_file(const char *path, const unsigned char *record, int length);
int TXwarm_delete_file(const unsigned char *record, int length);
int TXwarm_delete_file_idx(const unsigned char *record, int length);
int TXwarm_replace_file(const unsigned char *record, int length);
void check_cnamefile(const unsigned char *record, int length);
void removeFile(const char *dir, const char *vocid, const char *name, const char *file, int part, int32_t tl,
                int nidx, const int32_t *index_ids);
KQ_EXPORT int updateIndexFastPath(const char *data_path, const char *index_path);

KQ_EXTERN_C_END

#endif
