/*
 * File creation: do_mkdb makes a new data file of any kind on disk (a
 * hashed file, types 2 to 18; a B-tree file, type 25; a partitioned file's
 * part list, type 27; a dynamic file, type 30, a directory holding
 * ".Type30", "DATA.30" and "OVER.30"; a directory file, types 1 and 19).
 *
 * It writes the 1024-byte header in the layout asked for, the empty groups
 * (one free item spanning each group), the markers and the NLS map record.
 * Every file and directory is created exclusively: an existing name is
 * refused (message MDB 6 or 3) and never overwritten, so that of two
 * processes creating one name only one succeeds. A step that fails prints
 * one MDB message and removes what the call made, nothing else.
 *
 * mkfile runs the home directory's "bin/create.file" with an argument
 * vector (never a shell); mkdoto finds or makes the object-code file of a
 * BASIC program file.
 */
#ifndef VELMORA_FILECREATE_H
#define VELMORA_FILECREATE_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/kqstr.h"

/* Messages of file creation (family MDB). */
#define MDB_PARENT 3     /* parent not writable, or the directory not made */
#define MDB_WRITE 4      /* a file could not be created or written */
#define MDB_EXISTS 6     /* the file exists */
#define MDB_STAT 7       /* the new directory cannot be examined */
#define MDB_RENAME 8     /* the rename after an identity collision failed */
#define MDB_NOMAP 9      /* the path cannot be mapped */
#define MDB_TOO_LARGE 11 /* too large for a file with 32-bit offsets */
#define MDB_OWNER 12     /* owner set to the administrator account */
#define MDB_LONG_PATH 13 /* path longer than 255 bytes */

KQ_EXTERN_C_BEGIN

/* Makes the file at path: 0 made, -1 failed (a message was printed).
 * modulus and the large-record size are 64-bit values as (low, high);
 * types 25 and 27 use modulus 1. layout is 1, 3 or 5, or 0 for the
 * configuration's 64BIT_FILES. owner is an account id as text or null;
 * the word after it is not read. */
KQ_EXPORT int do_mkdb(const char *path, int type, uint32_t modulus_low, uint32_t modulus_high, int separation,
                      int hash_type, int merge_load, int split_load, uint32_t large_low, uint32_t large_high,
                      const char *owner, int unused, int permission, int layout);

/* Runs "bin/create.file" of the home directory with the words "NO_P", the
 * blank-separated words of args and "1"; the program's exit status, or -1
 * when it could not be run. */
KQ_EXPORT int mkfile(STR args);

/* The object-code file of a BASIC program file (the VOC name up to its
 * first comma, with ".O" when object is set, ".L" otherwise): its data path
 * when VOC resolves it, else made (inside the account by create.file when
 * create is set; as a VOC pointer beside a program file given by a full
 * path or a remote pointer) and returned; null after a warning. The result
 * is allocated with KQmalloc. */
KQ_EXPORT char *mkdoto(STR file, int create, int object);

KQ_EXTERN_C_END

#ifdef __cplusplus
#include <cstdint>
#include <span>

namespace velmora::storage {

// How the empty groups of a new hashed or dynamic file reach the disk.
enum class GroupFill {
  ByGroup,   // one positioned write per group
  OneWrite,  // the whole group area in large writes
  Fallocate, // the area reserved with fallocate, then one write per group
};

// The way do_mkdb uses: of the three, the one under which later 2 KB block
// writes into the new file are fastest (bench/create_bench.cpp).
inline constexpr GroupFill kCreateGroupFill = GroupFill::Fallocate;

// Writes count copies of group at start, start + group size, ... of the
// open handle fd. True when every byte was written.
bool write_empty_groups(int fd, std::int64_t start, std::int64_t count, std::span<const unsigned char> group,
                        GroupFill how);

} // namespace velmora::storage
#endif

#endif
