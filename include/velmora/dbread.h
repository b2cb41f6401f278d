/*
 * Opening files by path and reading records.
 *
 * DBopen fills a caller-owned descriptor from an operating-system path: a
 * directory file (a directory without ".Type30"), a dynamic file (a
 * directory with ".Type30", "DATA.30" and "OVER.30") or a file with a
 * 1024-byte header. It reads and checks the header under the file's header
 * latch, takes a dynamic file's entry in the shared dynamic-file table and
 * puts the descriptor on DBopenlist. It returns 1 (status: the file type)
 * or 0 (status: a negative code; everything it did is undone). On success
 * the descriptor owns the path string; on failure the caller still does.
 *
 * DBread returns a record as a new counted string (the caller frees it with
 * KQfree) and sets the status word: 0 found, 1 not found or refused, 3 the
 * group latch could not be released, 7 the file could not be read, 21/37 a
 * partitioned file's part could not be chosen, 65 the record ID cannot be
 * mapped, 128 the record cannot be mapped, 256 decryption failed. On every
 * status but 0 the result is the empty string.
 *
 * The shared dynamic-file table lives in the main segment: one 72-byte
 * entry per dynamic file open in any process (device, inode, references,
 * layout, then the file's information block), guarded by one engine
 * semaphore. A dynamic-file descriptor's fd_t30info points into its entry.
 */
#ifndef VELMORA_DBREAD_H
#define VELMORA_DBREAD_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/fdesc.h"
#include "velmora/kqstr.h"

/* DBopen flags. */
#define DBO_KEEP_MANAGED 1 /* leave the handles in the managed-file table */
#define DBO_SQL_ANYWAY 2   /* open an SQL table without its table information */
#define DBO_ALLOW_T41 4    /* allow a file of type 41 */
#define DBO_LOGGED0 16     /* allow logging-flags bit 0 */
#define DBO_LOGGED1 32     /* allow logging-flags bit 1 */
#define DBO_NO_INDEXES 64  /* do not open the secondary indexes */

/* DBpreupd modes. */
#define DBP_WRITE 1
#define DBP_READ 2
#define DBP_DELETE 4

/* Flag bits of fd_replflags that the read layers obey. */
#define FDR_RECCACHE 0x400000u    /* the record cache is on */
#define FDR_KEYWORDS 0x800000u    /* cache only records beginning K, V, k or v */
#define FDR_GROUPSCAN 0x80000000u /* a group scan is active on the descriptor */

/* The shared dynamic-file table entry. */
#define T30_ENTRY_SIZE 72
#define T30_ENTRY_DEV 0
#define T30_ENTRY_INO 4
#define T30_ENTRY_REFS 8
#define T30_ENTRY_LAYOUT 12
#define T30_ENTRY_INFO 16
/* Its counters are the main segment's MS_T30_ENTRIES_IN_USE and
 * MS_T30_REFERENCES (velmora/mainseg.h). */

KQ_EXTERN_C_BEGIN

KQ_EXPORT int DBopen(fdesc *fd, char *path, int *status, int flags);

/* Process-wide switches of the open. */
KQ_EXPORT extern int RSZopen;            /* accept revisions only resizing may open */
KQ_EXPORT extern int RSZostat;           /* 1 after an open that needed RSZopen */
KQ_EXPORT extern int PFswitch;           /* one-shot: do not load a part file's algorithm */
KQ_EXPORT extern int DFswitch;           /* one-shot: do not open a partitioned file's parts */
KQ_EXPORT extern int U_load_old_encinfo; /* one-shot: older form of the encryption word */
KQ_EXPORT extern int NLSopenelse;        /* NLS map problems fail the open */

/* The shared dynamic-file table. */
KQ_EXPORT extern unsigned char *T30base;
KQ_EXPORT extern int T30zero_is_locked;
KQ_EXPORT unsigned char *DBt30_share(fdesc *fd, const unsigned char *header, int unused);
KQ_EXPORT void DBt30_unshare(fdesc *fd);
KQ_EXPORT void DBupdinfo30(fdesc *fd);

/* Record read. */
KQ_EXPORT extern STR DBread_key;
KQ_EXPORT extern int DBresize_follow;
KQ_EXPORT STR DBread(fdesc *fd, STR id, int *status);
KQ_EXPORT int DBpreupd(fdesc *fd, STR id, int mode);
KQ_EXPORT STR DBread_type(fdesc *fd, STR id, int *status);
KQ_EXPORT STR DBread_hashed(fdesc *fd, STR id, int *status, fdesc *old_fd);
KQ_EXPORT STR DBread_t30(fdesc *fd, STR id, int *status, fdesc *old_fd);
KQ_EXPORT int DBgetrec(fdesc *fd, unsigned char *item, STR *out);
KQ_EXPORT int DBread_pads(const unsigned char *end);
KQ_EXPORT int DBfollowresize(fdesc *fd, fdesc **variable, int *status);
KQ_EXPORT STR DBreccache_find(fdesc *fd, STR id, reccache_node **insert_after);
KQ_EXPORT void DBreccache_add(fdesc *fd, STR id, STR record, reccache_node *insert_after);

/* The directory files' read (storage/dir_files.cpp) and the update-lock
 * chain's repointing after a resize (storage/lock_chain.cpp), which the
 * read and the open call. */
KQ_EXPORT STR DBread_dir(fdesc *fd, STR id, int *status);
KQ_EXPORT void MFul_repoint(int serial, fdesc *fd);

KQ_EXTERN_C_END

#ifdef __cplusplus
namespace velmora::storage {

// Undoes what DBopen did for a descriptor: the shared dynamic-file entry,
// both managed files, the paths and the group buffer; takes it off the
// open list and clears it. For tests and for a descriptor that follows a
// resize.
void release_opened(fdesc *fd);

// Looks a record up in the descriptor's record cache: true with a new copy
// in *record on a hit; otherwise *insert_after is where DBreccache_add
// puts it (null: at the head).
bool reccache_lookup(fdesc *fd, STR id, reccache_node **insert_after, STR *record);

// Information attached at open from the header image hdr (NLS map,
// collation, SQL words and table information, indexes, statistics,
// replication words); given_path is the path the caller gave the open.
// 0, or the negative status of the open (nothing attached is left).
int open_attach_info(fdesc *fd, int flags, const unsigned char *hdr, const char *given_path);

} // namespace velmora::storage
#endif

#endif
