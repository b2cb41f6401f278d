/*
 * Sequential files: an operating-system file, a record of a directory
 * file, a named pipe or a device of the account's "&DEVICE&" file, read
 * and written by lines or blocks.
 *
 * A seqdesc is zero-filled when allocated (state 0, closed). The open
 * routines fill it; every operation runs SEQcheck first, which also moves
 * the record between reading and writing (re-synchronising the stream) and
 * creates an absent file at its first write. SEQclose closes the file or
 * device and releases the single-user lock; the record itself stays.
 *
 * Results are 0 for success and -1 for failure unless a routine says
 * otherwise; status is the caller's STATUS() word.
 */
#ifndef VELMORA_SEQFILE_H
#define VELMORA_SEQFILE_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/kqstr.h"
#include "velmora/mf.h"
#include "velmora/seqdev.h"

/* States of a sequential file. */
#define SEQ_CLOSED 0
#define SEQ_ABSENT 1
#define SEQ_READING 2
#define SEQ_WRITING 3
#define SEQ_OPEN 4

/* Uses of SEQcheck. */
#define SEQ_USE_ANY 0
#define SEQ_USE_READ 2
#define SEQ_USE_WRITE 3

/* Flag bits. */
#define SEQ_UNBUFFERED 0x1

/* The open mode the BASIC statements pass: best access. */
#define SEQ_MODE_BASIC MF_BEST

KQ_EXTERN_C_BEGIN

typedef struct seqdesc {
  MF mf;              /* the OS file, its handle and buffered stream */
  int32_t state;      /* SEQ_CLOSED ... SEQ_OPEN */
  char *directory;    /* owned: the file's directory */
  char *name;         /* owned: its last component */
  char *path;         /* owned: the path opened */
  STR locks;          /* owned: further lock files (value-mark list) */
  int32_t timeout;    /* seconds; 0 none */
  int32_t lines;      /* lines read or written */
  char *opened_name;  /* owned: OPENSEQ's file-name operand */
  char *map_name;     /* owned: the NLS map's name */
  void *map_in;       /* external to internal text, or null */
  void *map_out;      /* internal to external text, or null */
  uint32_t flags;     /* SEQ_UNBUFFERED */
  int32_t device;     /* 1: a device of "&DEVICE&" */
  SEQdevrec dev;      /* the device: handle, kind, block size, mark kind */
  STR dev_path;       /* owned: the device's OS path */
  STR dev_kind;       /* owned: its kind letters */
  int32_t sharers;    /* BASIC values sharing the record beyond the first */
} seqdesc;

KQ_EXPORT int SEQkq(seqdesc *rec, const char *file, const char *id, int mode, int wait, int32_t *status,
                    STR options);
KQ_EXPORT int SEQpath(seqdesc *rec, const char *path, int mode, int wait, int32_t *status, STR options);
KQ_EXPORT int SEQdevice(seqdesc *rec, const char *device, int mode, int wait, int32_t *status);
/* The common open; rec takes over directory and name (KQmalloc'd). */
KQ_EXPORT int SEQopen(seqdesc *rec, char *directory, char *name, STR locks, int mode, int wait, int32_t *status,
                      STR options);
KQ_EXPORT int SEQcheck(seqdesc *rec, int use);
KQ_EXPORT int SEQcreate(seqdesc *rec);
KQ_EXPORT void SEQclose(seqdesc *rec);

/* Line and block I/O. Reads set status: 0 data, 1 end of data, -1 not open
 * for reading, 2 timed out with nothing read, 3 a block timed out after
 * some bytes (kept). Writes answer 0, -1 (not open, write error) or -2 (no
 * space left on the device). */
KQ_EXPORT STR SEQread(seqdesc *rec, int32_t *status);
/* The next character of the file in the internal form, read through its
 * input map (bytes read past it wait for the next call on the same file);
 * the text lives in the decoder until its next call. status: (0, 0), or
 * (0xFFFE, 0xFFFF) when the map's substitute was written, (0xFFFF, 0xFFFF)
 * at the end of the data. */
KQ_EXPORT STR NLSseqread(seqdesc *rec, uint16_t *status);
KQ_EXPORT STR SEQrblk(seqdesc *rec, int32_t size, int32_t *status);
KQ_EXPORT int SEQwrite(seqdesc *rec, STR text);
KQ_EXPORT int SEQwritef(seqdesc *rec, STR text);
KQ_EXPORT int SEQwblk(seqdesc *rec, STR text);
KQ_EXPORT int SEQwtext(seqdesc *rec, STR text);
KQ_EXPORT int SEQseek(seqdesc *rec, int64_t offset, int relto);
KQ_EXPORT int SEQweof(seqdesc *rec);
KQ_EXPORT int SEQflush(seqdesc *rec);
KQ_EXPORT int SEQnobuf(seqdesc *rec);
KQ_EXPORT void SEQtime(seqdesc *rec, int32_t seconds);
/* The STATUS statement's array; *error 1 (empty array) when there is none. */
KQ_EXPORT STR SEQstatus(seqdesc *rec, int *error);
/* GET and GETX: up to count characters or a terminator; status 0 data,
 * 1 end of data, 3 ended by a terminator, -1 not open for reading. */
KQ_EXPORT STR SEQget(seqdesc *rec, int32_t *status, int hex, int32_t count, int nterm, const unsigned char *terms);
KQ_EXPORT int SEQttyctl(seqdesc *rec, int32_t code);

KQ_EXTERN_C_END

#ifdef __cplusplus
#include <string>
#include <string_view>

namespace velmora {
/* The FIFO that stands for a named pipe "\\.\PIPE\name": "velmora.pipe."
 * and the name (separators made "_") in the folder TMPDIR names, "/tmp"
 * when it is not set. Empty when the path is not a pipe name. */
std::string seq_pipe_path(std::string_view path);
/* Whether a path names a pipe (its first 8 characters "\\.\PIPE" in any
 * case). */
bool seq_is_pipe(std::string_view path);
} // namespace velmora
#endif

#endif
