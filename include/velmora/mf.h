/*
 * Managed file handles.
 *
 * Every operating-system handle that the file layer keeps open for a long
 * time is a managed file: an MF header records how the file was opened, so
 * that the handle can be closed behind its owner's back when the process
 * runs short of handles (a clock sweep over the table of open managed
 * files, bounded by the configuration's MFILES) and reopened on next use by
 * MFcheck, at the position it had. A file descriptor (fdesc) begins with an
 * MF; standalone MFs serve work and spill files.
 *
 * MFopen keeps the caller's path pointer, not a copy: the string must live
 * as long as the header. Positions are kept in full 64 bits across a close.
 *
 * The M* wrappers (Mopen, Mfopen, Mdup, Mpipe, Mcreat, Mopendir) open
 * handles that are not managed; they only retry after closing a managed
 * handle when the process has run out of handles.
 *
 * Open flags passed to Mopen are the run-time library's numbering
 * (MFO_* below), translated to Linux flags in one place; permissions never
 * give write access to other users.
 */
#ifndef VELMORA_MF_H
#define VELMORA_MF_H

#include <dirent.h>
#include <stdint.h>
#include <stdio.h>

#include "velmora/export.h"

/* Mode bits of MFopen (only the low eight are kept in mf_mode). */
#define MF_READ 0x01
#define MF_WRITE 0x02
#define MF_RDWR 0x03
#define MF_STREAM 0x04
#define MF_CREATE 0x08 /* create and truncate */
#define MF_EXCL 0x20   /* create exclusively; not registered */
#define MF_BEST 0x40   /* best access: read-write, read, write */
#define MF_APPEND 0x100
#define MF_INHERIT 0x200 /* inheritable; not registered */
#define MF_TRUNC 0x400

/* Open flags of Mopen and netopen, in the run-time library's numbering. */
#define MFO_RDONLY 0x0000
#define MFO_WRONLY 0x0001
#define MFO_RDWR 0x0002
#define MFO_APPEND 0x0008
#define MFO_RANDOM 0x0010
#define MFO_SEQUENTIAL 0x0020
#define MFO_TEMPORARY 0x0040
#define MFO_NOINHERIT 0x0080
#define MFO_CREAT 0x0100
#define MFO_TRUNC 0x0200
#define MFO_EXCL 0x0400
#define MFO_SHORT_LIVED 0x1000
#define MFO_TEXT 0x4000
#define MFO_BINARY 0x8000

/* Size of the trace ring. */
#define MF_TRACE_SIZE 85

/* Operation codes of MFop and of the trace ring. */
enum mf_op {
  MFOP_OPEN = 1,
  MFOP_CLOSE = 2,
  MFOP_LRU = 3,
  MFOP_CHECK = 4,
  MFOP_FORGET = 5,
  MFOP_REMEMBER = 6,
  MFOP_PIPE = 7,
  MFOP_MOPEN = 8,
  MFOP_MFOPEN = 9,
  MFOP_DUP = 10,
  MFOP_OPENDIR = 11,
  MFOP_CREAT = 12
};

KQ_EXTERN_C_BEGIN

/* The managed-file header; first member of every file descriptor. */
typedef struct MF {
  uint8_t mf_open;    /* 1 while the handle is open */
  uint8_t mf_mode;    /* low eight bits of the open mode */
  int32_t mf_fd;      /* handle; 10000 and above remote; -1 after a close */
  int32_t mf_serial;  /* serial number from MFserialno */
  FILE *mf_stream;    /* stream over the handle (mode bit 0x04), else null */
  char *mf_path;      /* the caller's path string (not owned) */
  int16_t mf_clock;   /* clock count of the sweep */
  uint16_t mf_remote; /* 1 when the path names a file on another host */
  uint16_t mf_conn;   /* connection index of the network layer, 0xFFFF none */
  uint16_t mf_rfno;   /* remote file number (network layer) */
  int64_t mf_pos;     /* position saved at the last close (full 64 bits) */
  uint32_t mf_ctime;  /* creation stamp to check at reopen; 0 no check */
  uint32_t mf_word9;  /* counter word of the record writers */
  uint32_t mf_word10;
  uint32_t mf_large;   /* 1: 64-bit seeks */
  uint32_t mf_nocheck; /* 1: a reopen skips the header check */
} MF;

KQ_EXPORT int MFopen(MF *mf, char *path, int mode, int large);
KQ_EXPORT int MFcheck(MF *mf);
KQ_EXPORT int MFcheck_keep(MF *mf);
KQ_EXPORT void MFclose(MF *mf);
KQ_EXPORT int MFclose_lru(void);
KQ_EXPORT void MFforget(MF *mf);
KQ_EXPORT void MFremember(MF *mf);
KQ_EXPORT void MFreplace(MF *old_mf, MF *new_mf);
KQ_EXPORT int MFnextserial(void);

KQ_EXPORT int Mopen(const char *path, int flags, int permission);
KQ_EXPORT int Mopen2(const char *path, int flags, int permission);
KQ_EXPORT FILE *Mfopen(const char *path, const char *mode);
KQ_EXPORT FILE *Mfopen2(const char *path, const char *mode);
KQ_EXPORT int Mdup(int handle);
KQ_EXPORT int Mpipe(int handles[2]);
KQ_EXPORT int Mcreat(const char *path, int permission);
KQ_EXPORT DIR *Mopendir(const char *path);

/* Process-wide state of the layer. */
KQ_EXPORT extern MF **MFtable;
KQ_EXPORT extern int MFcount;
KQ_EXPORT extern int MFhand;
KQ_EXPORT extern int MFserialno;
KQ_EXPORT extern int MFop;
KQ_EXPORT extern uint32_t MFtrace[MF_TRACE_SIZE][3];
KQ_EXPORT extern int MFtracepos;

KQ_EXTERN_C_END

#ifdef __cplusplus
#include <sys/types.h>

namespace velmora::storage {

// Allocates the table of open managed files with the given number of slots
// (the configuration's MFILES), dropping any previous table. The process
// calls it when it maps the main segment; until then the first use sizes
// the table from the mapped segment's configuration, or from the default
// configuration when no segment is mapped. Slots below 2 count as 2.
void mf_table_init(int slots);
// Number of slots of the table (MFILES).
int mf_table_slots();

// The Linux open flags for run-time library open flags (MFO_*). Binary and
// text mode and the temporary, short-lived, random and sequential hints have
// no Linux meaning and are dropped; MFO_NOINHERIT becomes close-on-exec.
// The wrappers add MFO_NOINHERIT to what their callers pass, so that only a
// managed open that asks for inheritance (MF_INHERIT) leaves a handle open
// across the start of a child program.
int crt_open_flags_to_linux(int crt_flags);
// The permission bits a new file gets: the requested bits with write
// access for other users removed (the umask then applies as usual).
mode_t new_file_permission(int requested);
// The permission MFopen asks for new files: read and write for the owner
// and the group.
inline constexpr int kManagedFilePermission = 0660;

} // namespace velmora::storage
#endif

#endif
