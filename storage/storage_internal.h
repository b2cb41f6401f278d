// Helpers shared by the file layer's own sources (not an interface of the
// engine): the critical section that holds off signal delivery, and the
// retrying positioned transfers of header words and blocks.
#ifndef VELMORA_STORAGE_INTERNAL_H
#define VELMORA_STORAGE_INTERNAL_H

#include <cstdint>

#include "velmora/file_stats.h"
#include "velmora/kqsignal.h"
#include "velmora/kqstr.h"
#include "velmora/mf.h"

struct fdesc;

namespace velmora::storage {

// The layer's critical sections are the signal emulation's: signals that
// arrive inside one are held until the last section is left.
using velmora::CriticalSection;

// Most tries of a seek, read or write of a block or header word.
inline constexpr int kIoTries = 10;

// Seeks the managed file's handle to offset (64-bit when mf_large, else a
// 32-bit seek), repeating while interrupted. True when it landed there.
// Only remote handles are sought; local ones use positioned transfers.
bool mf_seek(const MF *mf, std::int64_t offset);
// One transfer of size bytes at offset, not repeated: a pread or pwrite on
// a local handle (the handle's file position is left alone), a seek then a
// read or write on a remote one. Returns the bytes moved, or -1 with errno
// (EINVAL for a negative offset).
int mf_read_once(const MF *mf, std::int64_t offset, void *buffer, int size);
int mf_write_once(const MF *mf, std::int64_t offset, const void *buffer, int size);
// Reads size bytes at offset through the managed file's handle, repeating
// a transfer that was interrupted before it moved anything, at most
// kIoTries times. Returns the bytes of the last read, or -1.
int mf_pread(const MF *mf, std::int64_t offset, void *buffer, int size);
// Writes the same way. Returns the bytes of the last write, or -1.
int mf_pwrite(const MF *mf, std::int64_t offset, const void *buffer, int size);
// Makes the handle's data durable: 0, or -1 with errno.
int mf_commit(const MF *mf);
// Stamps the file (header LSN word) with lsn after making its data durable,
// as DBwrite_lsn does with the process's last logged LSN; a failure is
// fatal.
void write_lsn(fdesc *fd, const std::uint32_t lsn[2]);
// A crash-test point (DBtest) reached: true when DBtest is n, after the
// test's seam (a routine of the crash test that ends the process there, as
// a crash would) had its say.
using CrashPointSeam = void (*)(int point);
CrashPointSeam &crash_point_seam();
bool crash_point(int n);

// Whether the file's structure changes (overflow buffers taken and given
// back, splits and merges of groups and nodes) are logged before their
// first write and stamped after their last: the file is logged and the log
// is configured (its record then waits while logging is not yet active).
bool structure_logged(const fdesc *fd);


// Maps a record read from a file to internal form (NLS), keeping a
// compiled I-descriptor's object code as it is; 128 in *status when the
// record cannot be mapped and unmappable records fail reads. Takes rec over.
STR map_record_internal(fdesc *fd, STR rec, int *status);

// Releases this process's record lock (shared or update) on key of a
// hashed, dynamic or directory file: through the lock manager's release
// routine when it is linked in, else by the key's group.
void release_record_lock(fdesc *fd, int len, const unsigned char *key);

// Resize mode: grows the sector map with free (-1) entries until it covers
// every sector below end_offset. False when memory ran out.
bool resize_map_cover(std::int64_t end_offset);
// Resize mode: marks the sectors of the block at offset as rewritten in
// the new form, so that reads while the old contents are still in place
// return what was written there. False when memory ran out.
bool resize_mark_written(std::int64_t offset, int size);

} // namespace velmora::storage

#endif

struct fdesc;

extern "C" {
// Set while a secondary-index update is writing (it already waited for a
// suspension of updates).
extern int AK_update;
// Waits while database updates are suspended.
void DBsuspend(void);
// Closes a descriptor and opens its file again in place: 1 when open again.
int DBreopen(fdesc *fd, int *status, int flags);
}
