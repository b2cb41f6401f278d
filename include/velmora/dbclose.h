/*
 * Closing files, the process's chain of record locks, reads under a
 * record lock, and opening files by their VOC names.
 *
 * DBclose ends one holder's use of a descriptor: only the close that brings
 * the open count to 0 releases what the open attached (handles, buffers,
 * the shared dynamic-file entry, owned strings), the latches the process
 * still holds on the file and, through relufil, its record and file locks.
 * DBreopen closes a descriptor and opens its file again in place.
 *
 * MFulchn is the process's chain of record locks taken by DBReadLock
 * (newest first). relufil releases the entries of a descriptor, or keeps
 * their keys on RUflchn while DBkeep_locks is set.
 *
 * DBReadLock reads a record and leaves the process holding a shared
 * (LK_READL) or update (LK_READU) record lock on its ID, whether or not the
 * record exists: status 0 found, 1 not found (lock held), 3 refused (no
 * lock), 7 unreadable or a type this read does not serve, 8 added when the
 * update lock was granted while watchlock is set.
 *
 * DBkeyfile turns a VOC name ("NAME", "DICT NAME", "PDICT NAME",
 * "NAME,SUB") into a path, following F pointers, Q pointers (at most
 * configuration word 10 + 1 hops) and keywords; DBopenfile and its kin
 * open the file so named through the process's VOC descriptor, which
 * DBopenvoc opens on the current folder's "VOC".
 */
#ifndef VELMORA_DBCLOSE_H
#define VELMORA_DBCLOSE_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/fdesc.h"
#include "velmora/kqstr.h"

KQ_EXTERN_C_BEGIN

/* One record lock the process took through DBReadLock. */
typedef struct MFulentry {
  int32_t ul_file;       /* mf_serial of the descriptor */
  int32_t ul_level;      /* execution level when the entry was made */
  uint32_t ul_ino;       /* fd_ino of the descriptor */
  int32_t ul_keylen;     /* length of the record ID */
  unsigned char *ul_key; /* owned copy of the record ID */
  struct MFulentry *ul_next;
  uint32_t ul_dev; /* fd_dev of the descriptor */
  int32_t ul_kind; /* LK_READL or LK_READU */
} MFulentry;

/* A key kept on the retained-lock chain. */
typedef struct RUkey {
  int32_t rk_len;
  unsigned char *rk_key; /* owned */
  struct RUkey *rk_next;
} RUkey;

/* The keys kept for one file (by path). */
typedef struct RUfile {
  char *rf_path; /* owned */
  RUkey *rf_keys;
  struct RUfile *rf_next;
} RUfile;

KQ_EXPORT extern MFulentry *MFulchn;
KQ_EXPORT extern RUfile *RUflchn;
KQ_EXPORT extern int DBkeep_locks;
KQ_EXPORT extern STR DBReadLock_key;
/* One-second waits of a B-tree locked read; 0 no limit. */
KQ_EXPORT extern int lockwait_limit;

KQ_EXPORT void DBclose(fdesc *fd);
KQ_EXPORT void relufil(fdesc *fd);
KQ_EXPORT int DBreopen(fdesc *fd, int *status, int flags);

KQ_EXPORT STR DBReadLock(fdesc *fd, STR id, int *status, int kinds, int wait);
KQ_EXPORT STR DBReadLock_hashed(fdesc *fd, STR id, int *status, int kinds, int wait, fdesc *old_fd);
KQ_EXPORT STR DBReadLock_t30(fdesc *fd, STR id, int *status, int kinds, int wait, fdesc *old_fd);
KQ_EXPORT STR DBReadLock_dir(fdesc *fd, STR id, int *status, int kinds, int wait);
KQ_EXPORT STR DBReadLock_t25(fdesc *fd, STR id, int *status, int kinds, int wait);
KQ_EXPORT STR DBReadLock_bygroup(fdesc *fd, STR id, int *status, int kinds, int wait);
/* Puts an entry for the record id (an empty id: the whole file) of kind
 * `kind` at the head of the lock chain, at the current execution level. */
KQ_EXPORT void MFul_push(const fdesc *fd, STR id, int kind);
KQ_EXPORT void MFul_remove(int serial, STR id);

/* The process's VOC descriptor and the Q-pointer refusal switch. */
KQ_EXPORT extern fdesc VOC;
KQ_EXPORT extern int _DBkfqbad;
KQ_EXPORT char *DBkeyfile(fdesc *voc, int qual_len, const char *qual, int name_len, const char *name,
                          int *keyword);
KQ_EXPORT int DBopenfile(fdesc *fd, int qual_len, const char *qual, int name_len, const char *name);
KQ_EXPORT int DBopenfileo(fdesc *fd, int qual_len, const char *qual, int name_len, const char *name,
                          int flags);
KQ_EXPORT int DBopenfile_api(fdesc *fd, int qual_len, const char *qual, int name_len, const char *name,
                             int *status);
/* As DBopenfile_api, opening through the SQL layer's access-controlled
 * open for the access name; without that layer nothing is opened (3). */
KQ_EXPORT int DBopenfile_acl(fdesc *fd, int qual_len, const char *qual, int name_len, const char *name,
                             int *status, const char *access);
KQ_EXPORT int DBopenvoc(fdesc *voc);
KQ_EXPORT int DBinit(void);
/* Prints message n of the file layer's DIN family on standard error: its
 * text from the table DBinit loads, or "Message[DIN%04d]" when the message
 * catalogue has none. */
KQ_EXPORT void DBdin_message(int n);

KQ_EXTERN_C_END

#ifdef __cplusplus
namespace velmora {
// What a BASIC file value asks of its descriptor when released: whether it
// is open (then it is closed), and, once closed, whether another holder (a
// transaction) still has it open: then that holder owns the descriptor and
// frees it when it closes it last (`fdesc_free_if_abandoned`), and the
// value must not free it.
bool fdesc_open_flag(const fdesc *fd);
bool fdesc_hand_over(fdesc *fd);
// Frees a descriptor its owner handed over once no holder has it open;
// true when it was freed.
bool fdesc_free_if_abandoned(fdesc *fd);
} // namespace velmora
#endif

#endif
