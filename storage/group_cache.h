// The change counts of file blocks and the group blocks a descriptor keeps
// between reads (not an interface of the engine).
//
// Every write to a file bumps, before and after its transfer, the shared
// change count (velmora/change_counts.h) of each 4096-byte span of file offsets it
// touches; the spans of all files share MS_CHANGE_COUNTS counts, span n
// using count n mod MS_CHANGE_COUNTS. A block's stamp is the sum of the
// counts of its spans, taken before the block is read: while the stamp is
// the same, no write has touched those offsets of any file since, and the
// bytes read are still the file's. A write that overlapped the read bumped
// a count the stamp did not include, so a block read while another process
// wrote it is never taken for current. Bytes below 1024 (the header) are
// never kept, and their writes bump nothing.
//
// The process also tallies its own bumps of each count
// (own_change_counts), and every write it makes lets go of the kept blocks
// of any file the write overlaps (the block the writer keeps as written is
// kept again after the write). A block stays current while the counts of
// its spans moved by this process's own bumps alone: its own writes
// elsewhere in any file, which share the counts, do not make it read
// again.
//
// Up to kGroupCacheSlots primary group blocks of a hashed or dynamic file
// are kept for a descriptor (slot: the group's number modulo the slots),
// for a few descriptors of the process at a time; a descriptor made wide
// (keep_groups_wide) keeps up to a group per slot of the file's modulus,
// within kWideKeptBytes. The keyed reads, the
// locked reads, the write, the release of a record lock and the group scan
// read a group through it under the group's latch; the scan also reads the
// groups that follow in one transfer. A block written for a descriptor
// with kept blocks is kept as written. Blocks
// are kept only for local files outside resize mode, while the main segment
// is attached.
#pragma once

#include <cstdint>

#include "velmora/change_counts.h"
#include "velmora/dbblock.h"
#include "velmora/fdesc.h"

namespace velmora::storage {

inline constexpr int kGroupCacheSlots = 16;
// The most bytes of blocks a wide descriptor keeps.
inline constexpr std::int64_t kWideKeptBytes = std::int64_t{8} << 20;

// The writers' bump of the change counts (velmora/change_counts.h).
using velmora::note_file_write;

// Reads the primary group block at offset into the cursor as rblok does,
// from the descriptor's kept copy when its stamp still holds; a block read
// from the file is kept.
int rblok_kept(fdesc *fd, std::int64_t offset, BlockCursor &b);

// rblok_kept for a reader that only looks at the block: the cursor is
// pointed at the kept copy itself instead of having it copied into its
// buffer, and a block read from the file is read straight into its kept
// place with one positioned read (rblok takes over a read that brings
// less than the whole block). The reader must not change the bytes, and
// reads the group's further blocks into a buffer of its own
// (GroupCursor::further); they stay valid until the next call on the
// descriptor's kept blocks.
int rblok_kept_view(fdesc *fd, std::int64_t offset, BlockCursor &b);
// The same with home as the cursor's buffer for a block that cannot be
// kept.
int rblok_kept_view(fdesc *fd, std::int64_t offset, BlockCursor &b, unsigned char *home);
// Reads the primary group block at offset as rblok_kept does, for a
// caller that rewrites it: a block read from the file is not kept, as the
// written block is kept in its place (keep_written).
int rblok_to_rewrite(fdesc *fd, std::int64_t offset, BlockCursor &b);

// A rewrite of a primary group block done in the block's kept place: the
// block is read into that place (or found there, current) and the
// cursor's buffer pointed at it, so that the rewritten block is written
// from where it is built and stays kept without a copy. While the place
// is lent it keeps nothing, and no other read or write of the process
// fills it. When the block may not be kept, or another place is lent, the
// block is read as rblok_to_rewrite reads it, into the cursor's buffer.
// rc is the read's result. The caller ends the loan with finish(true)
// once its last write from the cursor wrote every byte it changed (the
// block last written is then kept), else with finish(false) or by letting
// the guard end; the cursor's buffer must not be used after that.
class RewriteInPlace {
public:
  RewriteInPlace(fdesc *fd, std::int64_t offset, BlockCursor &b);
  ~RewriteInPlace() { finish(false); }
  RewriteInPlace(const RewriteInPlace &) = delete;
  RewriteInPlace &operator=(const RewriteInPlace &) = delete;
  void finish(bool whole);

  int rc = 0;

private:
  BlockCursor &b_;
  unsigned char *place_ = nullptr; // the lent place, null when none
};

using velmora::CountsSeen;

// mf_write_once that also gives what the write's bumps of the counts saw:
// the stamp of the bytes just before its first bump, the stamp just after
// its second, and this process's own tally of those counts then (all 0 for
// a remote handle, whose writes bump nothing).
int mf_write_counted(const MF *mf, std::int64_t offset, const void *buffer, int size, CountsSeen &seen);

// After the write of a block at offset for the descriptor from bytes
// (whole: all of it was written; seen: what the write's bumps saw, the
// stamp before from its first try): keeps the bytes in the block's place
// among the descriptor's kept blocks when the block's counts moved by that
// write's own bumps alone, else lets any kept copy of it go. A write from
// a lent place (RewriteInPlace) is kept when the loan ends. Nothing is
// kept for a descriptor that keeps no blocks or a block it may not keep.
// The caller holds the block's latch.
void keep_block_written(const fdesc *fd, std::int64_t offset, const unsigned char *bytes, bool whole,
                        const CountsSeen &seen);

// Keeps the whole block the caller just wrote at offset as the file's
// bytes there, when its counts moved by that write's own bumps alone since
// before (its stamp taken before the write); else lets any kept copy of it
// go. The caller holds the block's latch.
void keep_written(fdesc *fd, std::int64_t offset, const unsigned char *bytes, std::uint32_t before);

// Reads the primary group blocks from offset on, up to the end of the
// descriptor's slots and before end_offset, in one transfer into the kept
// blocks, unless the block at offset is kept and current already.
void read_groups_ahead(fdesc *fd, std::int64_t offset, std::int64_t end_offset);

// rblok_kept for a scan that reads the groups in order: when the block at
// offset is not kept current, it and the blocks that follow it are read
// ahead (read_groups_ahead) first.
int rblok_ahead(fdesc *fd, std::int64_t offset, std::int64_t end_offset, BlockCursor &b);

// The stamp of the bytes [offset, offset + size) of any file: the sum of
// their spans' change counts. Taken before the bytes are read, or while a
// latch keeps their writers out, it is the same later only if no write
// touched them meanwhile. Meaningful only while stamps_kept().
std::uint32_t block_stamp(std::int64_t offset, std::int64_t size);

// Whether the change counts are there (a segment is attached).
inline bool stamps_kept() {
  return DBchangecounts != nullptr;
}

// Lets the blocks kept for the descriptor go (at its close, and when an
// open fills it anew).
void drop_group_cache(const fdesc *fd);

// Whether blocks are kept for the descriptor.
bool keeps_groups(const fdesc *fd);

// Makes the descriptor keep a block per group of its file (wide), within
// kWideKeptBytes, for a run of changes that visits the groups in no order
// and again (a transaction's records, then its apply in key order); or
// lets a wide descriptor's blocks go (not wide). Its kept blocks start
// empty.
void keep_groups_wide(fdesc *fd, bool wide);

} // namespace velmora::storage
