// Warm-start redo of a dynamic file's group split and group merge. Both
// records are written once nothing can give the change up, before any block
// is written, and carry what the file was before: the information block,
// the images of the chain the change rebuilds, the overflow buffers it took
// and the free-chain head it left. A file that lacks the stamp of such a
// record was stopped somewhere in the middle of the change, so the redo puts
// the file back into its state before the change; the records stay where
// they were before it, and a later write splits or merges again.
//
// Split (kind 12): the old group's chain is written back from its images
// (the new group lies past the restored modulus and is no longer read).
// Merge (kind 13): the target group keeps its own records, loses the copies
// of the last group's records (freed in place, the chain cut after the
// blocks it had before) and the last group's chain is written back.
// Both: the buffers the change took go to the free chain ahead of the head
// it left, the given-up buffers now being the restored chain again.
#include <cstring>
#include <vector>

#include "velmora/dbhash.h"
#include "velmora/dbitem.h"
#include "velmora/dbread.h"
#include "velmora/errors.h"
#include "velmora/fileheader.h"
#include "velmora/le_coding.h"
#include "group_chain.h"
#include "block_redo_internal.h"
#include "structure_records.h"

namespace velmora::storage {
DBhashfn update_hash_routine(fdesc *fd);
} // namespace velmora::storage

namespace velmora::storage {
namespace {

using storage::flag_bit;
using storage::ItemLayout;

// The record's fields.
using structure_record::group::kFirstGivenUp;
using structure_record::group::kHeadLeft;
using structure_record::group::kInfo;
using structure_record::group::kMergeFirst;
using structure_record::group::kMergeImages;
using structure_record::group::kMergeRescan;
using structure_record::group::kShortTaken;
using structure_record::group::kSplitFirst;
using structure_record::group::kSplitImages;
using structure_record::group::kTakenCount;
using structure_record::group::kTakenShort;
constexpr int kKeyEnd = 0xFF;

// Bytes of the information block a layout keeps, and its group-scan count
// (a live count of this process's table, never taken back).
int info_bytes(const fdesc *fd) {
  return fd->fd_layout == 1 ? 36 : 56;
}
int scans_word(const fdesc *fd) {
  return fd->fd_layout == 1 ? 7 : 13;
}

std::int64_t shape_item(fdesc *fd, int item) {
  return get_t30info(fd, fd->fd_t30info, item, nullptr);
}

// The information block as it was before the change; the scan count stays.
void restore_info(fdesc *fd, const unsigned char *rec) {
  unsigned char *info = fd->fd_t30info;
  const std::size_t scans = 4u * static_cast<std::size_t>(scans_word(fd));
  unsigned char kept[4];
  std::memcpy(kept, info + scans, sizeof kept);
  std::memcpy(info, rec + kInfo, static_cast<std::size_t>(info_bytes(fd)));
  std::memcpy(info + scans, kept, sizeof kept);
}

// One step along a block's items: the item at pos, its length (checked
// against the block) and whether its forward link leaves the block.
struct ItemStep {
  std::int64_t len = 0;
  std::int64_t link = 0;
  std::uint32_t flags = 0;
  bool leaves = false;
};

bool step_at(const unsigned char *b, std::int64_t G, std::int64_t at, std::int64_t pos, std::int64_t blink,
             const ItemLayout &l, ItemStep &s) {
  const unsigned char *it = b + pos;
  s.len = storage::item_word2(it, l) ^ blink;
  if (s.len < l.header || pos + s.len > G) return false;
  s.flags = storage::item_flags(it, l);
  s.link = storage::item_link(it, l);
  s.leaves = s.link != 0 && (s.link < at || s.link >= at + G || (s.flags & flag_bit(DBF_FWDOUT)) != 0);
  return true;
}

// The offset in the overflow part that a block's items lead to, 0 when the
// chain ends in it, -1 when its items are broken.
std::int64_t exit_link(const unsigned char *b, std::int64_t G, std::int64_t at, std::int64_t blink,
                       const ItemLayout &l) {
  std::int64_t pos = 0;
  for (std::int64_t steps = 0; steps <= G / l.header; ++steps) {
    ItemStep s;
    if (!step_at(b, G, at, pos, blink, l, s)) return -1;
    if (s.link == 0) return 0;
    if (s.leaves) return s.link;
    blink = at + pos;
    pos = s.link - at;
  }
  return -1;
}

// Points the first data buffer of every large item in the block image at
// the block, as a change that moved the items had pointed it elsewhere.
bool relink_data_heads(fdesc *fd, const unsigned char *b, std::int64_t at, std::int64_t blink) {
  const ItemLayout l = ItemLayout::of(fd->fd_layout);
  const std::int64_t G = fd->fd_grpsize;
  std::int64_t pos = 0;
  for (std::int64_t steps = 0; steps <= G / l.header; ++steps) {
    ItemStep s;
    if (!step_at(b, G, at, pos, blink, l, s)) return true;
    const std::uint32_t large = flag_bit(DBF_LARGE), free = flag_bit(DBF_FREE);
    if ((s.flags & (large | free)) == large) {
      const std::int64_t first = load_le_word(b + pos + l.word3, l.word);
      if (first > 0 && !storage::set_data_back_link(fd, first, at)) return false;
    }
    if (s.link == 0 || s.leaves) return true;
    blink = at + pos;
    pos = s.link - at;
  }
  return true;
}

// Writes n chain images, the first at the group's primary block, each later
// one at the overflow buffer the previous image leads to.
int write_images(fdesc *fd, const unsigned char *images, std::int64_t n, std::int64_t group_at) {
  const ItemLayout l = ItemLayout::of(fd->fd_layout);
  const std::int64_t G = fd->fd_grpsize;
  MF *mf = &fd->fd_mf;
  std::int64_t at = group_at, blink = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    const unsigned char *img = images + i * G;
    if (!cover_block(fd, mf, at) || !pwrite_all(mf, at, img, static_cast<int>(G))) return -1;
    if (!relink_data_heads(fd, img, at, blink)) return -1;
    if (i + 1 == n) break;
    const std::int64_t next = exit_link(img, G, at, blink, l);
    if (next <= 0) {
      fatal(KQMSG_WRITE_FAILED, fd->fd_mf.mf_path != nullptr ? fd->fd_mf.mf_path : "");
      return -1;
    }
    blink = at;
    at = next;
    mf = block_file(fd);
  }
  return 0;
}

// Links the buffers the change took into the free chain in list order ahead
// of the head it left, and makes the last of them the head.
int link_taken(fdesc *fd, std::int64_t old_head, const std::vector<std::int64_t> &taken) {
  MF *over = block_file(fd);
  std::int64_t next = old_head;
  for (std::int64_t block : taken) {
    if (block <= 0 || !write_free_block(fd, over, block, next)) return -1;
    next = block;
  }
  return write_word(over, field5_offset(fd), link_width(fd), next) ? 0 : -1;
}

// The target group's chain after a merge taken back: within the blocks the
// chain had before, every record copied in from the last group (its key
// hashes elsewhere under the restored shape) is freed in place, its large
// flag cleared so that the last group's buffers stay with the last group;
// the chain ends after those blocks.
int rescan_target(fdesc *fd, std::int64_t target_at, std::int64_t blocks) {
  const ItemLayout l = ItemLayout::of(fd->fd_layout);
  const std::int64_t G = fd->fd_grpsize;
  DBhashfn fn = storage::update_hash_routine(fd);
  if (fn == nullptr) return -1;
  std::vector<unsigned char> b(static_cast<std::size_t>(G));
  MF *mf = &fd->fd_mf;
  std::int64_t at = target_at, blink = 0;
  const std::int64_t saved_hash = fd->fd_hash;
  for (std::int64_t n = 1; n <= blocks; ++n) {
    if (!pread_all(mf, at, b.data(), static_cast<int>(G))) return -1;
    bool changed = false;
    std::int64_t pos = 0, next = 0;
    for (std::int64_t steps = 0;; ++steps) {
      ItemStep s;
      if (steps > G / l.header || !step_at(b.data(), G, at, pos, blink, l, s)) return -1;
      unsigned char *it = b.data() + pos;
      if ((s.flags & flag_bit(DBF_FREE)) == 0) {
        std::int64_t k = (s.flags & flag_bit(DBF_LARGE)) ? l.large_key : l.small_key;
        const std::int64_t from = k;
        while (k < s.len && it[k] != kKeyEnd)
          ++k;
        const std::uint64_t h = fn(static_cast<int>(k - from), it + from);
        if (T30hash(fd, static_cast<std::uint32_t>(h), static_cast<std::uint32_t>(h >> 32)) != target_at) {
          storage::set_item_flags(it, l, (s.flags & ~flag_bit(DBF_LARGE)) | flag_bit(DBF_FREE));
          changed = true;
        }
      }
      if (s.link == 0) break;
      if (s.leaves) {
        if (n == blocks) {
          storage::set_item_link(it, l, 0);
          changed = true;
        } else {
          next = s.link;
        }
        break;
      }
      blink = at + pos;
      pos = s.link - at;
    }
    fd->fd_hash = saved_hash;
    if (changed && !pwrite_all(mf, at, b.data(), static_cast<int>(G))) return -1;
    if (next == 0) break;
    blink = at;
    at = next;
    mf = block_file(fd);
  }
  return 0;
}

} // namespace

int redo_group_split(fdesc *fd, const unsigned char *rec, int len) {
  const std::int64_t G = fd->fd_grpsize;
  if (fd->fd_t30info == nullptr || G <= 0 || len < kSplitFirst) return -1;
  const std::int64_t n = load_le32(rec + kSplitImages);
  const std::int64_t m = load_le32(rec + kTakenCount);
  const std::int64_t taken_at = m <= kShortTaken ? kTakenShort : kSplitFirst + n * G;
  if (n < 1 || kSplitFirst + n * G > len || taken_at + 8 * m > len) return -1;
  std::vector<std::int64_t> taken;
  for (std::int64_t i = 0; i < m; ++i)
    taken.push_back(static_cast<std::int64_t>(load_le64(rec + taken_at + 8 * i)));
  restore_info(fd, rec);
  const std::int64_t old_at = fd->fd_datastart + (shape_item(fd, T30_NEXTSPLIT) - 1) * G;
  if (write_images(fd, rec + kSplitFirst, n, old_at) != 0) return -1;
  if (link_taken(fd, static_cast<std::int64_t>(load_le64(rec + kHeadLeft)), taken) != 0) return -1;
  DBupdinfo30(fd);
  return 0;
}

int redo_group_merge(fdesc *fd, const unsigned char *rec, int len) {
  const std::int64_t G = fd->fd_grpsize;
  if (fd->fd_t30info == nullptr || G <= 0 || len < kMergeFirst) return -1;
  const std::int64_t n = load_le32(rec + kMergeImages);
  const std::int64_t blocks = load_le32(rec + kMergeRescan);
  const std::int64_t m = load_le32(rec + kTakenCount);
  const std::int64_t taken_at = m <= kShortTaken ? kTakenShort : kMergeFirst + n * G;
  if (n < 1 || blocks < 1 || kMergeFirst + n * G > len || taken_at + 8 * m > len) return -1;
  std::vector<std::int64_t> taken;
  for (std::int64_t i = 0; i < m; ++i)
    taken.push_back(static_cast<std::int64_t>(load_le64(rec + taken_at + 8 * i)));
  restore_info(fd, rec);
  const std::int64_t B = shape_item(fd, T30_BASE), S = shape_item(fd, T30_NEXTSPLIT);
  const std::int64_t last = shape_item(fd, T30_MODULUS) - 1;
  const std::int64_t target = S > 1 ? last - B : last - B / 2;
  if (B <= 0 || target < 0) return -1;
  if (rescan_target(fd, fd->fd_datastart + target * G, blocks) != 0) return -1;
  if (write_images(fd, rec + kMergeFirst, n, fd->fd_datastart + last * G) != 0) return -1;
  if (link_taken(fd, static_cast<std::int64_t>(load_le64(rec + kHeadLeft)), taken) != 0) return -1;
  DBupdinfo30(fd);
  return 0;
}

} // namespace velmora::storage
