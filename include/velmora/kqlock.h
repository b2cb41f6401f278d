/*
 * The lock manager's interface: the shared lock tables of the main segment
 * (owner lists, waiter tables, the record-ID digest), group latches and
 * record locks (DBrsemp/DBrsemv), group write latches (DBwsemp/DBwsemv/
 * DBwsemu) and the record-lock probe (DBrecord_probe); and reading the lock
 * daemon's configuration "duvezuze.config" in the home directory.
 *
 * Lock requests answer 0 when granted, the blocking owner's signature (a
 * positive number) when another process holds a conflicting lock, and a
 * negative code for an invalid request or a full table.
 */
#ifndef VELMORA_KQLOCK_H
#define VELMORA_KQLOCK_H

#include <stdint.h>

#include "velmora/export.h"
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

/*
 * What the lock layer needs of an open file's descriptor. The file layer's
 * descriptor carries these fields; a lock request reads the identity, type
 * and flags and writes the flag bits 18-19 and the last-latch group.
 */
typedef struct kqlock_file {
  uint32_t inode;     /* identity number; with device, names the file */
  uint32_t device;    /* device number */
  int32_t type;       /* file type: 25 B-tree, 30 dynamic, others hashed or directory */
  int32_t remote;     /* non-zero: the file lies on another host */
  uint32_t flags;     /* flags word: 0x40 quiet full table, 0x800 READ latch suits record locks */
  uint32_t mf_serial; /* managed-file serial number (lock history) */
  int64_t hashgroup;  /* the current hashed group number */
  int64_t lastlatch;  /* the group of the last latch granted */
  const char *path;   /* the file's path (trace lines), may be null */
  /* Dynamic files: the group that a record ID hashes to now. */
  int64_t (*group_of)(struct kqlock_file *file, STR id);
} kqlock_file;

/* Per-process copies of the lock table sizes, pointers and strides. */
KQ_EXPORT extern int _FSEMNUM, _USEMNUM, _PSEMNUM, _ULFKNUM, _ULOKNUM, RUCHUNK, _MAXRLOCK;
KQ_EXPORT extern unsigned char *_USEMPTR, *_ULOKPTR, *_ULFKPTR, *_FSOWNPTR, *_FSWAITPTR, *_URDUPTR,
    *_ULOWNPTR, *_ULWAITPTR;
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
  kqlock_file *file;
  int64_t group;
} DBlatch;
KQ_EXPORT extern DBlatch DBlatchtab[32];
KQ_EXPORT extern int DBlatchcnt;

/* A node of a transaction's latch list. */
typedef struct TXlatch {
  struct TXlatch *next;
  kqlock_file *file;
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
KQ_EXPORT void DBmkfaket25(kqlock_file *file, int length, const unsigned char *id, int count, int section,
                           int index);
KQ_EXPORT void DBrmfaket25(int section, int i, int last);

/* Group latches and record locks. */
KQ_EXPORT int DBrsemp(kqlock_file *file, int64_t group, STR id, int mode, int flags);
KQ_EXPORT int DBrsemv(kqlock_file *file, int64_t group, STR id, int mode);
KQ_EXPORT void DBlockerr(int code, int fatal_flag);
KQ_EXPORT int DBlock_retry(int second_sem, int section_sem, int result, int wait, int *sleep, int *total);
KQ_EXPORT int DBfile_retry(int sem, int result, int wait, int *sleep, int *total);

/* Transaction latch lists. */
KQ_EXPORT int TXlatch_add(TXlatch **list, TXlatch **pool, kqlock_file *file, int64_t group, int32_t mode);
KQ_EXPORT int TXlatch_remove(TXlatch **list, TXlatch **pool, kqlock_file *file, int64_t group, int32_t mode);
KQ_EXPORT void TXlatch_freeall(TXlatch **list, TXlatch **pool);
KQ_EXPORT void TXlatch_releaseall(TXlatch **list);

/* Group write latches. */
KQ_EXPORT int DBwsemp(kqlock_file *file, int64_t group, STR id, int wait);
KQ_EXPORT void DBwsemv(kqlock_file *file, int64_t group);
KQ_EXPORT int DBwsemu(kqlock_file *file, int64_t group, int mode, STR id);

/* How a record and its file are locked, and by whom. */
KQ_EXPORT int32_t DBrecord_probe(kqlock_file *file, STR id, int64_t group, int32_t *owner);

/* Reads "duvezuze.config": 0 when read; the start setting is 0 or 1. */
int LK_read_config(int *first, int *second, int *start, char *logpath);

KQ_EXTERN_C_END

#endif
