// The usage counters of a file: one block of FD_NSTATS counters in the
// file's header, gathered by the descriptor while it is open and added at
// close, with system-wide totals in the main segment (MS_FILE_STATS).
#ifndef VELMORA_FILE_STATS_H
#define VELMORA_FILE_STATS_H

#include "velmora/fdesc.h"

namespace velmora::storage {

inline constexpr int kStatRead = 0;
inline constexpr int kStatWrite = 2;
inline constexpr int kStatWriteKeep = 3;
inline constexpr int kStatLargeWrite = 5;
inline constexpr int kStatOverflowRead = 6;
inline constexpr int kStatCompaction = 7;
inline constexpr int kStatOwnLockWrite = 8;
inline constexpr int kStatLockWaitWrite = 9;
inline constexpr int kStatClear = 11; // the file was cleared
inline constexpr int kStatDelete = 12;

// Raises counter n of the descriptor's statistics block (when it has one)
// and of the shared totals (when the main segment is mapped), without a lock.
void count_file_stat(fdesc *fd, int n);

} // namespace velmora::storage

#endif
