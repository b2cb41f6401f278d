/*
 * Isolation locking of the rows an SQL statement reads and changes: the
 * statement's own transaction, the per-table choice of lock mode and read
 * routine, the isolation check of one key, the isolated row read, the
 * release of the lock of a row that did not qualify, the locks of rows
 * that did, and the key probe (query/exec/dml_isolation.cpp).
 *
 * Shared contract: 0 success; -1 a failure already reported as a warning
 * (a lock conflict is never reported: it sets the process's lock-abort bit
 * and the row loop retries); any other value is a message number. The
 * per-file state lives in the descriptor's fd_replflags (FDR_ISOLATION,
 * FDR_UPDATELOCKS, FDR_ISOPENDING and the FDI_* bits below); the read-lock
 * mode follows from them (DMLReadLockMode). Records come
 * back as new counted strings the caller frees; on any status but 0 the
 * record is the empty string.
 */
#ifndef VELMORA_DML_ISOLATION_H
#define VELMORA_DML_ISOLATION_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/fdesc.h"
#include "velmora/kqstr.h"
#include "velmora/query_block.h"

/* Isolation levels. */
#define ISO_NO_ISOLATION 0
#define ISO_READ_UNCOMMITTED 1
#define ISO_READ_COMMITTED 2
#define ISO_REPEATABLE_READ 3
#define ISO_SERIALIZABLE 4

/* Read-lock modes of the isolated read (the lock manager's group-lock
 * modes): READ keeps no lock, SHARED and EXCL keep the row's lock. */
#define DML_LOCK_READ 0x10000u
#define DML_LOCK_SHARED 0x20000u
#define DML_LOCK_EXCL 0x40000u

/* Further per-file bits of fd_replflags: the pending row lock was taken in
 * the update mode (the lock manager writes it with FDR_ISOPENDING); do not
 * wait for locks (the scan's FDR_NOLATCHWAIT). FDR_LOCKABORTED is the
 * file's lock-abort flag. */
#define FDI_UPDATE_MODE 0x40000u
#define FDI_NO_WAIT 0x2000000u

/* DMLReadRow modes. */
#define DML_READ_ROUTINE 1 /* the table reference's read routine */
#define DML_READ_ISOLATED 2 /* the isolation check, then the plain read */

/* The statement code of a query (the header's tx_kind). */
#define DML_TX_QUERY 258

KQ_EXTERN_C_BEGIN

/* The statement's implicit transaction: 0 (fatal 909060 when it cannot
 * begin); its end commits (commit 1) or rolls it back: that result, 0
 * when the statement began none. */
KQ_EXPORT int DMLBeginStatementTx(queryblock *stmt);
KQ_EXPORT int DMLEndStatementTx(queryblock *stmt, int commit);

/* Lock modes and read routines of every table reference of a block: 0, -1. */
KQ_EXPORT int DMLSetupStatementIsolation(queryblock *block);
/* One table reference: lockstate is what DBrecordlocked with the empty key
 * gave; for_update set for a table the statement changes. 0, -1, or the
 * lock or message code. */
KQ_EXPORT int DMLSetupTableIsolation(queryblock *block, tableref *table, int lockstate, int for_update);
/* The isolation check of one key (mode 0 from the file's update mark, 1
 * read, 2 update); block may be null, part is the file read (the part of a
 * partitioned file, else the file itself). 0, or -1 after reporting. */
KQ_EXPORT int DMLCheckIsolation(int mode, queryblock *block, fdesc *file, fdesc *part, STR key);
/* The whole-file check of each part of a partitioned file, and the lock
 * mode and no-wait bit passed to each part: 0, -1. */
KQ_EXPORT int DMLCheckPartsIsolation(fdesc *file, int mode);
KQ_EXPORT int DMLPropagatePartLocks(fdesc *file);

/* A row read by key; status bit 0 set when missing, 3 after a failed
 * isolation check or lock. */
KQ_EXPORT STR DMLReadRow(tableref *table, STR key, int *status, int mode);
/* The locking counterpart of DBread: keeps the row's lock in the file's
 * read-lock mode; previous is the descriptor of the last part read (null). */
KQ_EXPORT STR IsolationRead(fdesc *file, STR key, int *status, fdesc *previous);
/* The read routine a table reference gets when isolation locking is on. */
KQ_EXPORT STR IsolationReadRow(fdesc *file, STR key, int *status);

/* Demotes the lock of the last row read from the reference when it was not
 * kept: 0, -1. */
KQ_EXPORT int DMLReleaseIsolationLock(tableref *table);
/* Keeps (or checks) the locks of a block's current rows; wait 0 asks
 * without waiting. 0, -1. */
KQ_EXPORT int DMLRowIsolationLock(queryblock *block, int wait);
/* Whether a key is present, under the isolation check: 0 absent, -2
 * present, -1 failure. */
KQ_EXPORT int DMLProbeRow(queryblock *block, tableref *table, STR key);
/* The group (offset) that holds a key. */
KQ_EXPORT int64_t DMLGroupOfKey(fdesc *file, STR key);

/* The read-lock mode of a file: READ without isolation locking, EXCL for a
 * file read for update, else SHARED. */
KQ_EXPORT uint32_t DMLReadLockMode(const fdesc *file);

KQ_EXTERN_C_END

#endif
