/*
 * Paths, file status and the file names of directory-file records.
 *
 * The home directory and the shared-components folder come from the
 * registry store; paths use "/" (a backslash is accepted on input where a
 * Windows-style separator may arrive). The stat record is the engine's own
 * fixed-width form: Linux's 64-bit device and inode numbers are folded
 * into its 32-bit words (the two halves xored, 0 becoming 1), so the same
 * file always gives the same identity, whatever path names it.
 *
 * eftoif maps a record id to a name that is safe as one file name inside a
 * directory file: no "/" and never "." or ".."; iftoef maps it back.
 * Routines that return a new string allocate it with KQmalloc; the caller
 * frees it with KQfree.
 */
#ifndef VELMORA_KQPATHS_H
#define VELMORA_KQPATHS_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/kqstr.h"

KQ_EXTERN_C_BEGIN

/* The stat record. */
typedef struct kq_stat_rec {
  uint32_t st_dev;
  uint32_t st_ino;
  uint16_t st_mode; /* file-type bits 0xF000: 0x4000 directory, 0x1000 pipe, 0x2000 character device */
  uint16_t st_nlink;
  int32_t st_uid;
  int32_t st_gid;
  int32_t st_rdev;
  int64_t st_size;
  int32_t st_atime_s;
  int32_t st_mtime_s;
  int32_t st_ctime_s;
} kq_stat_rec;

/* The shared-components folder: "" (flag non-zero) or (char *)-1 (flag 0)
 * when it cannot be read. */
KQ_EXPORT char *getvelshared(int flag);
/* The home path kept in the main segment (the process's own copy before
 * the segment is attached). */
char *nt_kqrptr(void);
/* The process's path buffer (1024 bytes) holding the home path and "/". */
char *nt_kq_root(void);

int nt_access(const char *path, int mode);
int kq_stat(const char *path, kq_stat_rec *st);
int kq_lstat(const char *path, kq_stat_rec *st);
int kq_fstat(int fd, kq_stat_rec *st);
int nt_inode(const char *path, uint32_t *inode, uint32_t *device);

void convert_nt_path(char *path);
void STRconvert_nt_path(int length, unsigned char *bytes);
void convert_nt_slashes(char *path);
char *abspath(const char *path, const char *base);
char *getacct(STR name);
int nt_netpath(char **path);

char *eftoif(int length, const unsigned char *id);
char *iftoef(const char *name);

KQ_EXTERN_C_END

#ifdef __cplusplus
namespace velmora {
/* Windows run-time open flags, as the callers pass them. */
enum : int {
  KQ_O_RDONLY = 0x0000,
  KQ_O_WRONLY = 0x0001,
  KQ_O_RDWR = 0x0002,
  KQ_O_APPEND = 0x0008,
  KQ_O_NOINHERIT = 0x0080,
  KQ_O_CREAT = 0x0100,
  KQ_O_TRUNC = 0x0200,
  KQ_O_EXCL = 0x0400,
  KQ_O_TEXT = 0x4000,
  KQ_O_BINARY = 0x8000,
};
/* Opens with the run-time flags above translated to Linux's. */
int open(const char *path, int flags, int permission);
char *kq_getcwd(char *buffer, int size);
/* Folds a 64-bit device or inode number into 32 bits (never 0). */
uint32_t fold_id(uint64_t id);
} // namespace velmora
#endif

#endif
