/*
 * Directory files: an operating-system directory whose records are files,
 * one per record. A type-1 file is marked by an empty ".Type1" inside the
 * directory; a type-19 file has no marker.
 *
 * Record IDs become file names through kq_to_unix (type 19: the eftoif
 * escapes; type 1: t1_wrap, which also cuts an ID to 41 bytes and may split
 * a long name over sub-directories) and come back through unix_to_kq. A
 * name never holds "/" other than t1_wrap's separators, never is "." or
 * "..", and every component that would begin with "." is protected, so no
 * record ID names a file outside the directory.
 *
 * A record file holds the record as text: each field mark becomes CR LF and
 * a final CR LF follows the last field (an empty record is an empty file).
 * With the switch *CPtype1 set, records are written and read byte for byte.
 * A write goes to a temporary file created exclusively in the same
 * directory (named ".DB" and six unique characters, a name no scan returns)
 * that is renamed over the record file, so a record is never seen half
 * written nor absent.
 *
 * Strings returned as char * are new (KQmalloc); the caller frees them.
 */
#ifndef VELMORA_DIRFILE_H
#define VELMORA_DIRFILE_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/fdesc.h"
#include "velmora/kqstr.h"

KQ_EXTERN_C_BEGIN

/* The file type (1 or 19) of the directory file being worked on; read by
 * kq_to_unix when it is given no directory path. */
KQ_EXPORT extern int kqtouflg;
/* Points at the process's switch that keeps record text byte for byte. */
KQ_EXPORT extern int *CPtype1;
/* Set while a caller needs only to know that a record exists: a
 * directory-file read then opens the record file and returns it empty. */
KQ_EXPORT extern int DBidonly;

KQ_EXPORT char *kq_to_unix(const char *directory, const char *id);
KQ_EXPORT char *unix_to_kq(const char *name, int convert);
KQ_EXPORT char *t1_wrap(char *id);

/* The read: DBread_dir under the directory's read latch (pseudo-group 1);
 * DBread_dirfile without it: 0 found, 2 no such record (status 1), -1
 * failure (status 7, 65 or 128). */
KQ_EXPORT STR DBread_dir(fdesc *fd, STR id, int *status);
KQ_EXPORT int DBread_dirfile(fdesc *fd, STR id, int *status, STR *out);

/* Whether a record exists, in the status word alone (0 it does, 1 it does
 * not or could not be looked up, 21/37 no part, 65 the ID has no stored
 * form); the result is always the empty string. DBprobe_key holds the ID
 * as the caller gave it while the probe runs. */
KQ_EXPORT extern STR DBprobe_key;
KQ_EXPORT STR DBprobe(fdesc *fd, STR id, int *status);
KQ_EXPORT STR DBprobe_hashed(fdesc *fd, STR id, int *status);

/* The writer and the deleter (flags DBU_KEEPLOCK, DBU_NOWAIT). */
KQ_EXPORT int DBwrite_dir(fdesc *fd, STR id, STR record, int flags, int *status);
KQ_EXPORT int DBdelete_dir(fdesc *fd, STR id, int flags);

/* The directory scan: a path starts it, null gives the next ID, (char *)-1
 * ends it; kind 1 scans a type-1 file, any other a type-19 file. */
KQ_EXPORT char *DBscandir(const char *path, int kind);
KQ_EXPORT void DBscandir_getstate(intptr_t state[7]);
KQ_EXPORT void DBscandir_setstate(const intptr_t state[7]);

KQ_EXTERN_C_END

#ifdef __cplusplus
#include <string>
#include <string_view>
namespace velmora::storage {
/* The record file name of an ID of any bytes (NUL included) for a file of
 * type 1 or 19. */
std::string dir_record_name(int type, std::string_view id);
/* The record ID of a record file's name relative to the directory. */
std::string dir_record_id(std::string_view name);
/* The directory scan's next record ID (false at the end), for callers that
 * take IDs of any bytes; DBscandir gives the same IDs as C strings. */
bool dir_scan_next(const char *path, int kind, std::string *id);
/* The probe of a directory-file record under the directory's read latch
 * (key: the ID as the caller gave it): 0 a readable record file, 1 none,
 * 65 the name has no form in the operating-system name map. */
int probe_dir_record(fdesc *fd, STR id, STR key);
/* Longest record ID of a type-1 file; longer IDs are cut (message 1442). */
inline constexpr int kType1MaxId = 41;
} // namespace velmora::storage
#endif

#endif
