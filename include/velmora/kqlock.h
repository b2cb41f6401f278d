/*
 * The lock manager's interface: the shared lock tables of the main segment
 * (owner lists, waiter tables, the record-ID digest), group latches and
 * record locks (DBrsemp/DBrsemv), group write latches (DBwsemp/DBwsemv/
 * DBwsemu) and the record-lock probe (DBrecord_probe); and reading the lock
 * daemon's configuration "duvezuze.config" in the home directory.
 *
 * Every request names the file by its open descriptor (fdesc): the lock
 * layer reads the file identity (fd_ino, fd_dev), the type, the remote
 * flag, the path and the flags word fd_replflags (0x40 no DIN message when a
 * record section is full, 0x800 a READ latch suits record locks), and
 * writes bits 18-19 of fd_replflags and the last-latch group fd_latchaddr.
 * A record entry keeps the hashed value the file layer last stored in
 * fd_hash; the probe of a dynamic file hashes the record ID itself.
 *
 * Kinds: group latches 0x10000 READ, 0x20000 SHARED, 0x40000 EXCL,
 * 0x80000 WRITE; record locks 0x1000 shared, 0x2000 update. Group 0 with the
 * empty key is a file's header latch.
 *
 * Lock requests answer 0 when granted, the blocking owner's signature (a
 * positive number) when another process holds a conflicting lock, and a
 * negative code for an invalid request or a full table.
 */
#ifndef VELMORA_KQLOCK_H
#define VELMORA_KQLOCK_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/fdesc.h"
#include "velmora/kqstr.h"

/* Size of LK_read_config's log path buffer. */
#define LK_LOGPATH_MAX 1024

/* Request modes: group latches and record kinds. */
#define LK_READ 0x10000
#define LK_SHARED 0x20000
#define LK_EXCL 0x40000
#define LK_WRITE 0x80000
#define LK_LATCH_MASK 0xF0000
#define LK_READL 0x1000
#define LK_READU 0x2000
#define LK_KIND_MASK 0x3000
/* Request flags. */
#define LK_WAIT 1
#define LK_NOFILECHECK 2

/* File-lock modes (bits 27-31 of a file-lock entry's mode word). */
#define LK_FX 0x08000000u
#define LK_XU 0x10000000u
#define LK_CR 0x20000000u
#define LK_XR 0x30000000u
#define LK_IX 0x40000000u
#define LK_FS 0x80000000u
#define LK_FMODE_MASK 0xF8000000u

/* The deadlock-victim word's byte in the per-process segment. */
#define LK_VICTIM_WORD 6304

KQ_EXTERN_C_BEGIN

/* This process's lock-owner signature: bits 0-15 the user number (the low
 * 16 bits of the signature the session start-up chose), bits 16-23 the
 * network node (0 for a local process); 0 until the start-up has given it
 * one. It also keys the group's per-process segment. */
KQ_EXPORT extern int32_t NET_signature;

/* The session's innermost active transaction, or null outside one. */
struct transaction_record;
KQ_EXPORT extern struct transaction_record *TX_active;

/* The log sequence number <log file number, offset> of the record the log
 * writer placed in the log buffer last. */
KQ_EXPORT extern uint32_t LG_last_lsn[2];

/* Per-process copies of the lock table sizes, pointers and strides. */
KQ_EXPORT extern int _FSEMNUM, _USEMNUM, _PSEMNUM, _ULFKNUM, _ULOKNUM, RUCHUNK, _MAXRLOCK;
KQ_EXPORT extern unsigned char *_USEMPTR, *_ULOKPTR, *_ULFKPTR, *_FSOWNPTR, *_FSWAITPTR, *_URDUPTR,
    *_ULOWNPTR, *_ULWAITPTR;
/* The task-lock owner table: one signed 16-bit user number per task lock, 0 free. */
KQ_EXPORT extern unsigned char *_Lattptr;
KQ_EXPORT extern int _LFKOFF, _FSOWNOFF, _FSWAITOFF, _LOKOFF, _RDUOFF, _ULOWNOFF, _ULWAITOFF;
/* The owner signature of the last refused request (0 when none). */
KQ_EXPORT extern int32_t watchlock;
/* Lock trace: 0 off, 1 on, 2 on with record IDs. */
KQ_EXPORT extern int TRACElock;
/* Total sleep in seconds after which a waiting lock request gives up (0: never). */
KQ_EXPORT extern int DBlockwait_limit;

/* Held-latch table entry. */
typedef struct DBlatch {
  int32_t mode;
  fdesc *file;
  int64_t group;
} DBlatch;
KQ_EXPORT extern DBlatch DBlatchtab[32];
KQ_EXPORT extern int DBlatchcnt;

/* A node of a transaction's latch list. */
typedef struct TXlatch {
  struct TXlatch *next;
  fdesc *file;
  int64_t group;
  int32_t mode;
} TXlatch;

/* Sets this process's view of the lock tables after the main segment is attached. */
KQ_EXPORT void DBshm_map(void);

/* Shared-memory lists of 12-byte nodes (owner lists). */
KQ_EXPORT void DBlist_init(unsigned char *area, int count);
KQ_EXPORT int DBlist_add(unsigned char *list, int head, int32_t value, int32_t pid);
KQ_EXPORT int DBlist_delete(unsigned char *list, int head, int32_t value);
KQ_EXPORT int DBlist_find(unsigned char *list, int head, int32_t value);
KQ_EXPORT int DBlist_first(unsigned char *list, int head, int32_t *value, int32_t *pid);
KQ_EXPORT int DBlist_next(unsigned char *list, int head, int32_t value, int32_t *next_value, int32_t *pid);
KQ_EXPORT int DBlist_drop(unsigned char *list, int head);
KQ_EXPORT int DBlist_space(unsigned char *list, int n);
KQ_EXPORT void DBlist_dump(unsigned char *list, int verbose);

/* Waiter tables of 40-byte slots. */
KQ_EXPORT void DBwait_init(unsigned char *area, int count);
KQ_EXPORT int DBwait_add(unsigned char *table, int32_t waiter_sig, int32_t waiter_pid, int32_t owner_sig,
                         int32_t owner_pid, int32_t kind, uint32_t inode, uint32_t device, uint32_t group_low,
                         uint32_t group_high);
KQ_EXPORT int DBwait_remove(unsigned char *table, int slot);
KQ_EXPORT void DBwait_dump(unsigned char *table);

/* The 64-byte digest of a record ID and the continuation entries of long IDs. */
KQ_EXPORT void DBkey_digest(int length, const unsigned char *id, unsigned char *out);
KQ_EXPORT int DBlongkeyt25c(int length, const unsigned char *id, int section, int index);
KQ_EXPORT void DBmkfaket25(fdesc *file, int length, const unsigned char *id, int count, int section,
                           int index);
KQ_EXPORT void DBrmfaket25(int section, int i, int last);

/* Group latches and record locks. */
KQ_EXPORT int DBrsemp(fdesc *file, int64_t group, STR id, int mode, int flags);
KQ_EXPORT int DBrsemv(fdesc *file, int64_t group, STR id, int mode);
KQ_EXPORT void DBlockerr(int code, int fatal_flag);
KQ_EXPORT int DBlock_retry(int second_sem, int section_sem, int result, int wait, int *sleep, int *total);
KQ_EXPORT int DBfile_retry(int sem, int result, int wait, int *sleep, int *total);

/* Transaction latch lists. */
KQ_EXPORT int TXlatch_add(TXlatch **list, TXlatch **pool, fdesc *file, int64_t group, int32_t mode);
KQ_EXPORT int TXlatch_remove(TXlatch **list, TXlatch **pool, fdesc *file, int64_t group, int32_t mode);
KQ_EXPORT void TXlatch_freeall(TXlatch **list, TXlatch **pool);
KQ_EXPORT void TXlatch_releaseall(TXlatch **list);

/* Group write latches. */
KQ_EXPORT int DBwsemp(fdesc *file, int64_t group, STR id, int wait);
KQ_EXPORT void DBwsemv(fdesc *file, int64_t group);
KQ_EXPORT int DBwsemu(fdesc *file, int64_t group, int mode, STR id);

/* How a record and its file are locked, and by whom. */
KQ_EXPORT int32_t DBrecord_probe(fdesc *file, STR id, int64_t group, int32_t *owner);

/* File locks: takes, converts or (mode 0) asks the file's lock; held
 * receives the mode the file was held in. Flags 1 wait, 2 restore (a
 * transaction hands an escalated lock back). 0 granted, covered or
 * answered; the blocking owner's signature; -1 refused. */
KQ_EXPORT int DBfsemp(fdesc *file, uint32_t mode, int *held, int flags);
/* Gives back this process's lock on the file. */
KQ_EXPORT void DBfsemv(fdesc *file);
/* Looks through the record sections for locks and latches of the file
 * that a new file lock must not coexist with: 0, the blocking owner's
 * signature, -1 (a read latch against XR) or -21 (the caller's own
 * exclusive latch against FS). */
KQ_EXPORT int DBfsemchk(fdesc *file, int file_section, int flags, int32_t own, int wait);

/* Lock release. */
KQ_EXPORT extern int RLS_ALL;
KQ_EXPORT int DBrelease(fdesc *file, STR id);
/* Every record and file lock of this process (path null), those of one
 * file, or those of one record ID (id non-null); 0, or -1 when the path
 * cannot be examined. No path and no ID also empty the process's chains of
 * update locks. */
KQ_EXPORT int DBclrlock(const char *path, int idlen, const unsigned char *id);
/* Prints the task-lock owners (and, with semaphores, the holders of their
 * semaphores) on channel 0; 0. */
KQ_EXPORT int list_locks_all(int semaphores);
KQ_EXPORT int DBclrrlocks(const char *path, uint32_t inode, uint32_t device, int idlen, const unsigned char *id);
KQ_EXPORT void clrRUflchn(void);

/* How a record of an open file is locked: the probe's result word, the
 * owner's user number and a status (3 when the query ran). */
KQ_EXPORT int DBrecordlocked(fdesc *file, STR id, int *owner, int *status);

/* Gives back what processes that died without clean-up held in the lock
 * tables (latches, record and file locks, waiter slots) and, when no
 * process of a dead one's group is left, its signature slot, per-process
 * segment and event file. Returns the number of dead processes released.
 * Waiting requests call it themselves; the lock daemon calls it every
 * second. */
KQ_EXPORT int LK_release_dead(void);
/* 1 when a live process other than this one uses the lock tables under the
 * signature, else 0. */
KQ_EXPORT int LK_signature_live(int32_t sig);

/* The single-user lock of a name in a directory: an update lock on the name
 * (as a record ID of the directory's group 1) and the lock files named in
 * field 1 of files (one per value), created exclusively, read-only, holding
 * the process id. DB1lock answers 0 (also when already held) or -1 with
 * errno 2 (no such path), 20 (not a directory), 16 (held by another process
 * or a lock file exists; retried while wait is set) or 1 (a lock file could
 * not be made); DB1lock_info describes the last failure. DB1unlock removes
 * this process's lock files and its update lock on the name. */
KQ_EXPORT extern int32_t DB1lock_info[4];
KQ_EXPORT int DB1lock(const char *path, const char *name, STR files, int wait);
KQ_EXPORT void DB1unlock(const char *path, const char *name, STR files);

/* The semaphore status report (LKM messages from Lkmmsg, Lkmmax entries;
 * "Message[LKM<n>]" for a missing one): on print channel 0 when to_channel
 * is non-zero, else on standard output. */
KQ_EXPORT extern char **Lkmmsg;
KQ_EXPORT extern int Lkmmax;
KQ_EXPORT extern char Lkdefmsg[32];
KQ_EXPORT void semstat(int to_channel);

/* Lock reports on print channel 0: list_readu(detail, owner filter (0 all),
 * flags (1 raw, 2 whole long IDs), semaphores, file locks, record locks,
 * value-mark form); list_lock_nodes(flags, record section 1..U). sigtopid
 * gives the process id (0 when none) and login name of a user number's
 * per-process segment. */
KQ_EXPORT int list_readu(int detail, int32_t filter, int flags, int semaphores, int file_locks, int record_locks,
                         int vm_form);
KQ_EXPORT int list_lock_nodes(int flags, int section);
KQ_EXPORT int sigtopid(int userno, char **name);

/* Reads the lock daemon's settings from "duvezuze.config" in the home
 * directory: the scan interval in seconds (at least 15), the victim choice
 * (0, 1 or 2), the start setting (0 or 1) and the log file path (a buffer of
 * LK_LOGPATH_MAX bytes). Settings the file does not give keep the caller's
 * values. 0 when read; -1 (with DLM message 22 on standard error) when the
 * file cannot be opened for reading. */
KQ_EXPORT int LK_read_config(int *interval, int *resolution, int *start, char *logpath);

KQ_EXTERN_C_END

#ifdef __cplusplus
namespace velmora::lk {
/* Before the latches of a dead process go to another process, a structure
 * change it left half made is taken back: the file layer installs the
 * routine that does it for the dead process's id. */
using CutOffChangeRepair = void (*)(int32_t pid);
void install_cut_off_change_repair(CutOffChangeRepair fn);
/* A commit a dead process was applying is taken back before its update
 * locks go: the transactions install whether one is due for the dead
 * process's id and the routine that puts its records back, acting under
 * the dead process's lock signature. */
using CutOffCommitDue = bool (*)(int32_t pid);
using CutOffCommitUndo = void (*)(int32_t pid, int32_t sig);
void install_cut_off_commit_undo(CutOffCommitDue due, CutOffCommitUndo undo);
} // namespace velmora::lk
#endif

#endif
