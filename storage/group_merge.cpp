// The group merge of a dynamic file: the last group is folded back into the
// group it was split from. The target's blocks are compacted in memory and
// the last group's records laid after them (into the target's overflow
// buffers first, then into buffers the operation takes), the last group's
// overflow buffers go back to the free chain, the record locks follow their
// records, and DATA.30 is cut back once it holds more than a few groups
// past the modulus. The last group's own primary block stays on disk as it
// was: no key maps to it any more. A logged file gets a structure-change
// record of kind 13 once nothing can give the merge up any more, before
// any block is written.
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "change_in_progress.h"
#include "group_chain.h"
#include "structure_records.h"
#include "update_common.h"
#include "velmora/dbblock.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/errors.h"
#include "velmora/fileheader.h"
#include "velmora/kqlock.h"
#include "velmora/message_numbers.h"
#include "velmora/numbers.h"
#include "velmora/overflow.h"
#include "velmora/warmstart.h"

namespace velmora::storage {

long &merges_due() {
  static long n = 0;
  return n;
}

namespace {

namespace group = structure_record::group;
using structure_record::kInnerCode;

constexpr int kStopBeforeWrites = 91, kStopAfterLocks = 92, kStopAfterTarget = 93, kStopAfterCut = 94;
// DATA.30 is cut back when it holds more than this many groups past the
// modulus, to two groups past it.
constexpr std::int64_t kSpareGroups = 3, kKeptGroups = 2;
// A chain longer than this is a loop in a damaged file.
constexpr std::int64_t kChainLimit = std::int64_t{1} << 30;

int merge_group(fdesc *fd) {
  SplitSpace &sp = split_space();
  sp.start();
  {
    int off = 0, size = 0, kind = 0;
    if (filehdr_get_offsize(fd, 5, &off, &size, &kind) != 0 || off <= 0) fatal(KQMSG_HEADER_FIELD, 5);
  }
  if (fd->fd_t30info == nullptr || fd->fd_over == nullptr) return 1;
  const std::int64_t G = fd->fd_grpsize, ds = fd->fd_datastart;
  Shape at_start = read_shape(fd);
  trace_line(2, "B   DBmerget30, time=%i, infobasemod=%i, infonsplit=%i\n",
             static_cast<int>(time(nullptr) % 86400), static_cast<int>(at_start.B),
             static_cast<int>(at_start.S));
  if (fd->fd_modulus >= at_start.M || at_start.M <= 1 ||
      get_t30info(fd, fd->fd_t30info, T30_SCANS, nullptr) != 0)
    return 0;
  if (MFcheck_keep(&fd->fd_mf) != 0 || MFcheck(fd->fd_over) != 0) {
    warning(KQMSG_HANDLE_NOT_READY);
    return 1;
  }
  const bool is_logged = structure_logged(fd);
  // The record is built for every merge: it is what takes the merge back
  // should this process die in the middle. Only a logged file (or a
  // crash-test point) is stamped with it.
  const bool stamped = is_logged || DBtest != 0;
  std::vector<unsigned char> rec(group::kMergeFirst, 0);
  store_le32(rec.data() + kInnerCode, TXW_GROUP_MERGE);
  copy_info_cleared(fd, rec.data() + group::kInfo);
  store_le32(rec.data() + group::kGroupSize, static_cast<std::uint32_t>(G));
  store_le32(rec.data() + group::kMergeRescan, 1);
  sp.head(fd);
  if (at_start.B <= 0 || at_start.M < at_start.B) return 1;
  if (at_start.S != at_start.M - at_start.B + 1) {
    errlog_line(
        "Corrupted nexsplit pointer detected and corrected during merge on file %s. old value =  %lld, "
        "new value = %lld \n",
        fd->fd_mf.mf_path ? fd->fd_mf.mf_path : "", static_cast<long long>(at_start.S),
        static_cast<long long>(at_start.M - at_start.B + 1));
    at_start.S = at_start.M - at_start.B + 1;
    put_shape_item(fd, T30_NEXTSPLIT, at_start.S);
  }
  const Shape was = at_start;
  const std::int64_t last = was.M - 1;
  const std::int64_t target = was.S > 1 ? last - was.B : last - was.B / 2;
  if (target < 0) return 1;
  const std::int64_t last_at = ds + last * G, target_at = ds + target * G;

  // Both groups without waiting for another process.
  GroupLatch last_latch;
  int lr = latch_group_nowait(fd, last_at, last_latch);
  if (lr != 0) return lr;
  GroupLatch target_latch;
  lr = latch_group_nowait(fd, target_at, target_latch);
  if (lr != 0) return lr;
  const Shape now = read_shape(fd);
  if (now.B != was.B || now.S != was.S || now.M != was.M) return -3;

  // Published before the shape changes: should this process die before the
  // merge is whole, the process that releases its latches takes it back.
  ChangeInProgress change(fd);
  // The new shape.
  ShapeBack shape(fd, was);
  shape.arm();
  Shape after{was.B, was.S - 1, was.M - 1};
  if (after.S == 0) {
    after.B = was.B / 2;
    after.S = after.B;
  }
  put_shape(fd, after);
  trace_line(2, "E   DBmerget30, infobasemod=%i, infonsplit=%i\n", static_cast<int>(after.B),
             static_cast<int>(after.S));
  if (DBmovelock(fd, static_cast<std::uint64_t>(last_at), static_cast<std::uint64_t>(target_at), 1) != 0)
    return 1;

  // The target compacted, then the last group's records after its own.
  std::vector<unsigned char> block(static_cast<std::size_t>(G));
  if (chain_read(fd, false, target_at, block.data()) != 0) return 1;
  ChainBuilder chain(fd);
  if (!chain.start_existing(target_at, block)) return 1;
  if (chain_read(fd, false, last_at, block.data()) != 0) return 1;
  std::vector<std::vector<unsigned char>> images;
  images.push_back(block);
  bool deleted_mark = false;
  std::uint64_t first_released = 0;
  auto take = [&](unsigned char *item, std::int64_t len, std::uint32_t f, std::int64_t left) {
    if (first_released == 0 && !sp.released.empty()) first_released = sp.released.front();
    if (f & flag_bit(DBF_DELETED)) deleted_mark = true;
    return chain.place(item, len, f, left);
  };
  if (!walk_chain(fd, last_at, block, take, &images, sp.spacedelta)) return 1;
  if (first_released == 0 && !sp.released.empty()) first_released = sp.released.front();

  // The record, published for the change in progress before anything
  // else of the merge is seen by others.
  store_le32(rec.data() + group::kMergeImages, static_cast<std::uint32_t>(images.size()));
  const std::int64_t rest = chain.tail_link();
  const std::int64_t blocks =
      chain.existing + (rest != 0 ? count_chain_blocks(fd, rest, chain.blocks.back().at, kChainLimit) : 0);
  store_le32(rec.data() + group::kMergeRescan, static_cast<std::uint32_t>(blocks));
  store_le64(rec.data() + group::kHeadLeft, sp.freehead);
  if (first_released != 0) store_le64(rec.data() + group::kFirstGivenUp, first_released);
  // Every buffer taken: two in the head, more after the images.
  store_le32(rec.data() + group::kTakenCount, static_cast<std::uint32_t>(sp.taken.size()));
  if (sp.taken.size() <= group::kShortTaken)
    for (std::size_t i = 0; i < sp.taken.size(); ++i)
      store_le64(rec.data() + group::kTakenShort + 8 * i, sp.taken[i]);
  for (const auto &im : images)
    rec.insert(rec.end(), im.begin(), im.end());
  if (sp.taken.size() > group::kShortTaken)
    for (std::uint64_t t : sp.taken) {
      const std::size_t at = rec.size();
      rec.resize(at + 8);
      store_le64(rec.data() + at, t);
    }
  if (fd->fd_layout != 5) rec.resize(rec.size() + 16, 0);
  std::uint32_t *lsn = change_record(rec.data(), rec.size(), nulstr);

  // Everything that could still give the merge up comes before its record
  // is logged, but for the new buffers past the end of "OVER.30" (as for a
  // split).
  change_locks_moved(last_at, target_at);
  if (DBmovelock(fd, static_cast<std::uint64_t>(last_at), static_cast<std::uint64_t>(target_at), 0) != 0)
    return 1;
  LocksBack locks_back{fd, shape, static_cast<std::uint64_t>(target_at), static_cast<std::uint64_t>(last_at)};
  if (is_logged && log_change_record(fd, nulstr, rec.data(), rec.size(), lsn) != 0) return 1;
  const bool stopped_after_locks = crash_point(kStopAfterLocks);
  if (!stopped_after_locks && !extend_after_record(fd, is_logged)) return 1;
  locks_back.armed = false;
  if (!stopped_after_locks && sp.touched()) sp.put_free(fd);

  // From here the merge stands: a write that fails takes it back here, a
  // crash-test point (whose seam may end the process) leaves taking it back
  // to recovery or to the releaser of the dead process.
  const bool stop = DBtest == kStopBeforeWrites || DBtest == kStopAfterLocks || DBtest == kStopAfterTarget ||
                    DBtest == kStopAfterCut;
  shape.keep();
  if (stopped_after_locks || crash_point(kStopBeforeWrites)) {
    // Stopped before any block is written.
  } else {
    const auto d = static_cast<std::uint64_t>(sp.spacedelta);
    set_t30info(fd, fd->fd_t30info, T30_ADDLOAD, static_cast<std::uint32_t>(d),
                static_cast<std::uint32_t>(d >> 32));
    if (deleted_mark) {
      unsigned char *first = chain.blocks[0].bytes.data();
      const ItemLayout l = ItemLayout::of(fd->fd_layout);
      set_item_flags(first, l, item_flags(first, l) | flag_bit(DBF_DELETED));
    }
    const std::int64_t bad = chain.write(fd);
    if (bad >= 0) return give_up_written_change(change, 1, bad);
    if (!crash_point(kStopAfterTarget)) {
      // DATA.30 keeps two groups past the modulus once it holds more than
      // three.
      const std::int64_t end = static_cast<std::int64_t>(lseek(fd->fd_mf.mf_fd, 0, SEEK_END));
      const std::int64_t groups = end > ds ? (end - ds) / G : 0;
      if (groups > after.M + kSpareGroups) (void)kqftrunc(fd, ds + (after.M + kKeptGroups) * G);
      if (!crash_point(kStopAfterCut)) {
        settle_structure_change(fd, stamped, MS_MERGE30_COUNT);
        change.end();
      }
    }
  }
  return end_structure_change(fd, stop, stamped, is_logged, change, rec);
}

} // namespace
} // namespace velmora::storage

extern "C" KQ_EXPORT int DBmerget30(fdesc *fd) {
  ++velmora::storage::merges_due();
  return velmora::storage::merge_group(fd);
}
