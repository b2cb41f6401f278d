/*
 * Record write and delete of the file layer, and the services of other
 * layers that they call.
 *
 * DBwrite and DBdelete run the layers a caller's update passes (guards,
 * remote hand-over, part choice, pre-update check, referential check,
 * encryption, transaction cache) and then the typed writer or deleter;
 * DBwrite_type/DBdelete_type are also called by the transaction commit
 * with records that passed the upper layers. The hashed writer and deleter
 * serve types 2 to 18 and 30.
 *
 * Results of DBwrite: 0 written; 1 refused or a block could not be read,
 * allocated or written; 2 locked by another process (not waited for or
 * waited too long) or the latch refused; 5 the log record failed; -1 a
 * resized file could not be followed; -4/-8 part choice; -9 encryption;
 * -16/-32 NLS mapping. The status word is -2 from the write proper on.
 * Results of DBdelete: 0 deleted or absent; 1; 2; 5; 65 the key could not
 * be mapped to the file's character map (nothing deleted).
 */
#ifndef VELMORA_DBWRITE_H
#define VELMORA_DBWRITE_H

#include <stdint.h>

#include "velmora/dbclose.h"
#include "velmora/export.h"
#include "velmora/fdesc.h"
#include "velmora/kqstr.h"

KQ_EXTERN_C_BEGIN

/* Update flags. */
#define DBU_KEEPLOCK 1 /* keep the record's update lock */
#define DBU_NOWAIT 2   /* do not wait for another process's lock */

/* Results of DBwrite, DBdelete and their typed writers and deleters (the
 * pre-update check's and the SQL layer's codes pass through as they are). */
#define DBR_DONE 0         /* written, deleted, or absent */
#define DBR_BLOCK 1        /* a block could not be read, allocated or written */
#define DBR_LOCKED 2       /* another process's lock, or the latch refused */
#define DBR_LOG 5          /* the transaction-log record could not be written */
#define DBR_REFUSED (-1)   /* refused ID or file, or a resized file not followed */
#define DBR_NOT_WHOLE (-4) /* the partitioning algorithm gave no whole number */
#define DBR_NO_PART (-8)   /* no such part, or the record belongs in another */
#define DBR_ENCRYPT (-9)   /* field encryption failed */
#define DBR_MAP_ID (-16)   /* the ID has no form in the file's map */
#define DBR_MAP_REC (-32)  /* the record has none (NLSWRITEELSE) */

/* Status values a write sets. */
#define DBS_WRITING (-2)  /* set before the write proper */
#define DBS_REFERRED (-3) /* refused by a referential check */
#define DBS_REPL (-6)     /* replication not ready */

KQ_EXPORT int DBwrite(fdesc *fd, STR id, STR record, int flags, int *status);
KQ_EXPORT int DBwrite_type(fdesc *fd, STR id, STR record, STR old, int flags, int *status);
KQ_EXPORT int DBwrite_hashed(fdesc *fd, STR id, STR record, STR old, int flags, int *status, fdesc *caller);
KQ_EXPORT int DBwrite_pads(unsigned char *area, int length, int revision);
KQ_EXPORT void DBsuspend(void);

KQ_EXPORT int DBdelete(fdesc *fd, STR id, int flags);
KQ_EXPORT int DBdelete_type(fdesc *fd, STR id, STR old, int flags);
KQ_EXPORT int DBdelete_hashed(fdesc *fd, STR id, STR old, int flags, fdesc *caller);

KQ_EXPORT extern int DBchanged;
KQ_EXPORT extern STR DBcurkey;
KQ_EXPORT extern STR DBdelkey;
KQ_EXPORT extern int DBdeleted;
KQ_EXPORT extern int DBqdr_pending, DBqdr_del_pending;
KQ_EXPORT extern STR DBqdr_key, DBqdr_data, DBqdr_del_key;
/* Scan-mark value of written items when the file does not choose one. */
KQ_EXPORT extern int DBBFLG;

/* Services of other layers and of the other file types that the write and
 * the delete call (security, network services, the SQL catalogue,
 * transactions, replication, indexes, splits and merges, directory and
 * B-tree files). */
KQ_EXPORT extern int ENC_allow_write;
KQ_EXPORT extern int ENC_allow_delete;
KQ_EXPORT int U_enc_rec(fdesc *fd, STR *record, int *copied);
KQ_EXPORT int netDBwrite(fdesc *fd, STR id, STR record, int flags, int *status);
KQ_EXPORT int netDBdelete(fdesc *fd, STR id, int flags);
/* The SQL row checks (velmora/row_integrity.h): the last argument is the
 * violation record asked for, or null. */
KQ_EXPORT int DBcheck_refer(fdesc *fd, STR id, STR record, int selector, STR *violation);
KQ_EXPORT int DBcheck_referenced(fdesc *fd, STR id, STR current, STR newid, STR record, int selector,
                                 STR *violation);
KQ_EXPORT void DBrelease_ri_locks(void);
KQ_EXPORT int TXwrite(fdesc *fd, STR id, STR record);
KQ_EXPORT int TXdelete(fdesc *fd, STR id);
KQ_EXPORT int QDRlog_write(uint32_t replid, uint32_t fileid, int txno, int kind, STR id, STR record);
KQ_EXPORT int QDRlog_delete(uint32_t replid, uint32_t fileid, int txno, int kind, STR id);
KQ_EXPORT int DBindex_update(fdesc *fd, STR id, STR record, STR old);
KQ_EXPORT int DBsplit30(fdesc *fd);
KQ_EXPORT int DBmerget30(fdesc *fd);
KQ_EXPORT int DBwrite_dir(fdesc *fd, STR id, STR record, int flags, int *status);
KQ_EXPORT int DBdelete_dir(fdesc *fd, STR id, int flags);
KQ_EXPORT int DBwrite_t25(fdesc *fd, STR id, STR record, STR old, int flags, int *status);
KQ_EXPORT int DBdelete_t25(fdesc *fd, STR id, STR old, int flags);
/* The evaluator of I-descriptors and triggers (null until installed). */
typedef STR (*AKeval_fn)(void *code, int idlen, const unsigned char *id, int reclen, const unsigned char *rec,
                         int flags, int *mustfree);
KQ_EXPORT extern AKeval_fn AKeval;
/* The index hooks beside it (null until installed): the conversion chain of
 * a correlative index's dictionary item (id, record, value, conversions; a
 * new counted string), the loader of an I-descriptor index's compiled code
 * (the code belongs to the index from then on) and its unloader. */
typedef STR (*AKconv_fn)(int idlen, const unsigned char *id, int reclen, const unsigned char *rec, int vallen,
                         const unsigned char *value, int convlen, const unsigned char *conversions);
KQ_EXPORT extern AKconv_fn AKconv;
typedef void *(*AKload_fn)(int length, const char *code, int *status);
KQ_EXPORT extern AKload_fn AKload;
typedef void (*AKunload_fn)(void *code);
KQ_EXPORT extern AKunload_fn AKunload;
/* The record's lock state: bit 0x2000 an update lock. */
KQ_EXPORT int DBrecordlocked(fdesc *fd, STR id, int *owner, int *other);
/* Runs a table's delete triggers around the delete: the delete's final
 * result (0 or more), or negative when the caller deletes itself. */
KQ_EXPORT int DBcheck_delete_integrity(fdesc *fd, STR id, STR current, STR empty, int flags);
/* The SQL layer's write with its row triggers and integrity checks: mode 0
 * for a new row, 1 for a replaced one. A result of 0 or more means it made
 * the write; a negative result leaves the write to the caller. */
KQ_EXPORT int DBcheck_write_integrity(fdesc *fd, STR id, STR current, STR record, int mode, int flags,
                                      int *status);

KQ_EXTERN_C_END

#ifdef __cplusplus
#include <functional>
namespace velmora::storage {
// Test seams of the secondary-index update and the split: when set,
// DBindex_update and DBsplit30 answer through them (tests drive the
// writer's failure paths this way).
std::function<int(fdesc *, STR, STR, STR)> &index_update_stand_in();
std::function<int(fdesc *)> &split_stand_in();
// The splits and merges the writes and deletes of this process asked
// DBsplit30 and DBmerget30 for.
long &splits_due();
long &merges_due();
} // namespace velmora::storage
#endif

#endif
