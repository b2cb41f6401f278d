/*
 * Space allocation in groups and the overflow buffers of hashed and
 * dynamic files.
 *
 * DBalloc finds room for a new item after DBsrchgrp (dbsearch.h): a noted
 * free item, a block that has room once compacted, or a new overflow block
 * chained to the group's end. DBgetover takes buffers from the free chain
 * (header field 5 of the file holding the overflow), extending the file
 * when it runs dry; DBrelover (dbitem.h) gives a chain back; DBretover does
 * so without latch or log record. Taking and giving back hold the header
 * latch until the finishing step (Post_DBgetover, Post_DBrelover) runs,
 * after the caller has written the blocks that use the buffers.
 *
 * Structure-change records (log operation 13) of kinds 8 to 11 are made
 * for a logged file and whenever DBtest is nonzero:
 *   0..3 kind  4..7 0  8..15 free-chain head (after taking, before giving
 *   back)  16..19 ovf30  20..23 n  24.. n 8-byte offsets (kinds 10 and 11
 *   first the link offset), little-endian.
 */
#ifndef VELMORA_OVERFLOW_H
#define VELMORA_OVERFLOW_H

#include <stdint.h>

#include "velmora/dbblock.h"
#include "velmora/export.h"
#include "velmora/fdesc.h"
#include "velmora/kqstr.h"

KQ_EXTERN_C_BEGIN

/* Crash-test point: 0 normally; a change stops at the step it names. */
KQ_EXPORT extern int DBtest;
/* Set while the process holds a B-tree file's header latch for the current
 * B-tree operation; the buffer routines take the latch only when it is
 * clear and leave its release (and clearing the flag) to the B-tree code. */
KQ_EXPORT extern int t25hdrlatch;

KQ_EXPORT unsigned char *DBalloc(fdesc *fd, int64_t size);
KQ_EXPORT int64_t DBgetover(fdesc *fd, int count, STR logkey, int64_t link);
KQ_EXPORT int Post_DBgetover(fdesc *fd);
KQ_EXPORT void DBgetover_hold(fdesc *fd);
KQ_EXPORT void DBgetover_lsn(fdesc *fd);
KQ_EXPORT void DBrelover_hold(fdesc *fd);
KQ_EXPORT void DBrelover_lsn(fdesc *fd);
KQ_EXPORT int DBretover(fdesc *fd, int64_t start);
/* Cuts the file to length bytes: 0, or -1. */
KQ_EXPORT int kqftrunc(fdesc *fd, int64_t length);

/* The transaction log: writes a record of the operation under the key and
 * the file's log identifier (0 written). */
KQ_EXPORT int LG_log_data(STR key, STR data, int32_t logid, int op);
/* Nonzero in the roll-forward process (it logs nothing). */
KQ_EXPORT extern int LG_rollf_process;
/* Overflow space of one split or merge of a dynamic file (its start, the
 * buffers taken and given up, a buffer handed out, the extension of
 * "OVER.30" (1 done, 0 failed) and the write-back of the free chain). */
KQ_EXPORT void DBsminit(void);
KQ_EXPORT void DBsmtake(uint64_t offset);
KQ_EXPORT void DBsmrelease(uint64_t offset);
KQ_EXPORT uint64_t DBsmgetover(fdesc *fd);
KQ_EXPORT int DBsmextend(fdesc *fd);
KQ_EXPORT void DBsmputfree(fdesc *fd);
/* Moves the record locks of a group whose records now belong to another
 * group (flag 0), or says whether they would fit (flag 1): 0, 1 (out of
 * memory), -14 (too many locks in the group), -17 (no room), -19 (no
 * owner-list nodes). */
KQ_EXPORT int DBmovelock(fdesc *fd, uint64_t oldgrp, uint64_t newgrp, int flag);
KQ_EXTERN_C_END

#ifdef __cplusplus
#include <functional>

namespace velmora::storage {
class RecordChange;
// DBgetover and DBrelover on the caller's cursor: the change record names
// the part of the block the cursor holds (its ovf30), and a B-tree file's
// published change names the leaf the cursor holds (its lastblk). Neither
// the cursor nor the globals change. A take or release made for a record
// write of a hashed or dynamic file joins its change (joins): its record is
// published there and its finish waits for the change's commit; a release
// (made once the group is whole) turns the change's take-back from the
// group's images to the chain it gives back. A single block taken past the
// file's end for a caller that writes it whole before the change commits
// (filled_by_caller) is not written here: the caller's write extends the
// file, and later takes of the change start past it.
int64_t take_overflow(fdesc *fd, int count, STR logkey, int64_t link, const BlockCursor &at,
                      RecordChange *joins = nullptr, bool filled_by_caller = false);
// before_chain, when given, runs once the release's record is published
// (and logged) and before the chain changes: a B-tree record write writes
// there the leaf that no longer names the pages.
int release_overflow(fdesc *fd, unsigned char *item, STR logkey, int64_t link, const BlockCursor &at,
                     RecordChange *joins = nullptr, const std::function<bool()> &before_chain = {});
} // namespace velmora::storage

namespace velmora::lk {
/* Where a B-tree record's lock belongs while a split moves locks: the node
 * its key now lies in (DBt25lockleaf and the split's registered boundary).
 * The file layer installs it; without one, B-tree locks do not move. */
using LeafRouter = int64_t (*)(fdesc *fd, int keylen, unsigned char *key);
void install_leaf_router(LeafRouter route);
/* Where a dynamic file's record lies now, for the record probe and the lock
 * move: group_of_hash gives the group a record hash maps to (the file's
 * linear hashing; it leaves the hash in the descriptor's fd_hash),
 * hash_of_id hashes a record ID with the file's own routine (false when the
 * file names none). The file layer installs them; without them the probe
 * takes the group it is given and dynamic files' locks do not move. */
struct DynamicGroups {
  int64_t (*group_of_hash)(fdesc *fd, uint64_t hash);
  bool (*hash_of_id)(fdesc *fd, STR id, uint64_t *hash);
};
void install_dynamic_groups(const DynamicGroups &groups);
const DynamicGroups &dynamic_groups();
} // namespace velmora::lk

/* A crash-test stop hands the structure-change record built so far to
 * warm-start recovery (include/velmora/warmstart.h): kept for inspection
 * (velmora::locking::warm_replays) and offered as a replay at the file's
 * own LSN. */
int TXwarm(fdesc *fd, STR record);
#endif

#endif
