// The group split of a dynamic file: the group the next-split pointer names
// is rebuilt in memory into itself and its partner at the end of the file,
// the shape (modulus, base, next split) changes under the header latch and
// both group latches, the record locks of moved records follow them, and
// only then are the blocks written. For a logged file (or under a
// crash-test point) a structure-change record of kind 12 goes to the log
// after every step that could still give the split up, so that recovery
// never takes back a split that did not happen. The record is built for
// every split and published as the change in progress, so that a split
// cut off by the death of its process is taken back before its latches go
// to another process.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>

#include "change_in_progress.h"
#include "group_chain.h"
#include "structure_records.h"
#include "update_common.h"
#include "velmora/output_buffer.h"
#include "velmora/dbblock.h"
#include "velmora/dbhash.h"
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

std::function<int(fdesc *)> &split_stand_in() {
  static std::function<int(fdesc *)> f;
  return f;
}
long &splits_due() {
  static long n = 0;
  return n;
}

namespace {

namespace group = structure_record::group;
using structure_record::kInnerCode;

constexpr int kStopBeforeWrites = 81, kStopAfterOld = 82, kStopAfterNew = 83;

std::int64_t item_key_hash(fdesc *fd, DBhashfn fn, const unsigned char *item, std::int64_t len,
                           std::uint32_t f, STR *key) {
  const ItemLayout l = ItemLayout::of(fd->fd_layout);
  std::int64_t p = (f & flag_bit(DBF_LARGE)) ? l.large_key : l.small_key;
  const std::int64_t from = p;
  while (p < len && item[p] != 0xFF)
    ++p;
  *key = STR{static_cast<std::int32_t>(p - from), const_cast<unsigned char *>(item + from)};
  const std::uint64_t h = fn(key->length, key->data);
  const std::int64_t saved = fd->fd_hash;
  const std::int64_t g = T30hash(fd, static_cast<std::uint32_t>(h), static_cast<std::uint32_t>(h >> 32));
  fd->fd_hash = saved;
  return g;
}

// Puts the taken and released buffers into the record and ends it.
void finish_record(fdesc *fd, std::vector<unsigned char> &rec, std::uint64_t first_released) {
  SplitSpace &sp = split_space();
  if (first_released != 0) store_le64(rec.data() + group::kFirstGivenUp, first_released);
  store_le64(rec.data() + group::kHeadLeft, sp.freehead);
  store_le32(rec.data() + group::kTakenCount, static_cast<std::uint32_t>(sp.taken.size()));
  if (sp.taken.size() <= group::kShortTaken) {
    for (std::size_t i = 0; i < sp.taken.size(); ++i)
      store_le64(rec.data() + group::kTakenShort + 8 * i, sp.taken[i]);
  } else {
    for (std::uint64_t t : sp.taken) {
      const std::size_t at = rec.size();
      rec.resize(at + 8);
      store_le64(rec.data() + at, t);
    }
  }
  if (fd->fd_layout != 5) rec.resize(rec.size() + 16, 0);
}

int split_group(fdesc *fd) {
  SplitSpace &sp = split_space();
  sp.start();
  {
    int off = 0, size = 0, kind = 0;
    if (filehdr_get_offsize(fd, 5, &off, &size, &kind) != 0 || off <= 0) fatal(KQMSG_HEADER_FIELD, 5);
  }
  if (fd->fd_t30info == nullptr || fd->fd_over == nullptr) return 1;
  const std::int64_t G = fd->fd_grpsize, ds = fd->fd_datastart;
  const DBhashfn fn = hash_routine(static_cast<int>(get_t30info(fd, fd->fd_t30info, T30_HASHTYPE, nullptr)));
  if (fn == nullptr) return 1;
  if (MFcheck_keep(&fd->fd_mf) != 0 || MFcheck(fd->fd_over) != 0) {
    warning(KQMSG_HANDLE_NOT_READY);
    return 1;
  }
  const bool is_logged = structure_logged(fd);
  // The record is built for every split: it is what takes the split back
  // should this process die in the middle. Only a logged file (or a
  // crash-test point) is stamped with it.
  const bool stamped = is_logged || DBtest != 0;
  std::vector<unsigned char> rec(group::kSplitFirst, 0);
  store_le32(rec.data() + kInnerCode, TXW_GROUP_SPLIT);
  copy_info_cleared(fd, rec.data() + group::kInfo);
  store_le32(rec.data() + group::kGroupSize, static_cast<std::uint32_t>(G));
  sp.head(fd);
  const std::int64_t M = get_t30info(fd, fd->fd_t30info, T30_MODULUS, nullptr);
  std::int64_t B = get_t30info(fd, fd->fd_t30info, T30_BASE, nullptr);
  std::int64_t S = get_t30info(fd, fd->fd_t30info, T30_NEXTSPLIT, nullptr);
  trace_line(2, "B   DBsplit30, time=%i, infobasemod=%i, infonsplit=%i\n",
             static_cast<int>(time(nullptr) % 86400), static_cast<int>(B), static_cast<int>(S));
  if (B <= 0 || M < B) return 1;
  if (S != M - B + 1) {
    errlog_line(
        "Corrupted nexsplit pointer detected and corrected during split on file %s. old value =  %lld, "
        "new value = %lld \n",
        fd->fd_mf.mf_path ? fd->fd_mf.mf_path : "", static_cast<long long>(S),
        static_cast<long long>(M - B + 1));
    S = M - B + 1;
    set_t30info(fd, fd->fd_t30info, T30_NEXTSPLIT, static_cast<std::uint32_t>(S),
                static_cast<std::uint32_t>(static_cast<std::uint64_t>(S) >> 32));
  }
  ShapeBack shape(fd, read_shape(fd)); // the repaired shape
  const std::int64_t old_at = ds + (S - 1) * G, new_at = ds + (S - 1 + B) * G;

  // The old group without waiting for another process, then the new one.
  GroupLatch old_latch;
  const int lr = latch_group_nowait(fd, old_at, old_latch);
  if (lr != 0) return lr;
  GroupLatch new_latch;
  while (DBwsemp(fd, new_at, nulstr, 1) != 0)
    usleep(1000);
  new_latch.hold(fd, new_at);

  // Published before the shape changes: should this process die before the
  // split is whole, the process that releases its latches takes it back.
  ChangeInProgress change(fd);
  // The new shape: every process hashes with it from now on.
  shape.arm();
  put_shape_item(fd, T30_NEXTSPLIT, S + 1);
  put_shape_item(fd, T30_MODULUS, M + 1);
  if (S + 1 > B) {
    put_shape_item(fd, T30_BASE, 2 * B);
    put_shape_item(fd, T30_NEXTSPLIT, 1);
  }
  const auto traced_shape = [&](const char *line) {
    trace_line(2, line, static_cast<int>(get_t30info(fd, fd->fd_t30info, T30_BASE, nullptr)),
               static_cast<int>(get_t30info(fd, fd->fd_t30info, T30_NEXTSPLIT, nullptr)));
  };
  traced_shape("C   DBsplit30, infobasemod=%i, infonsplit=%i\n");

  // DATA.30 covers the new group before the old one is read.
  std::vector<unsigned char> primary(static_cast<std::size_t>(G));
  make_empty_block(primary.data(), static_cast<std::int32_t>(G), fd->fd_layout, true);
  if (chain_write(fd, false, new_at, primary.data()) != 0) return 1;
  if (chain_read(fd, false, old_at, primary.data()) != 0) return 1;

  ChainBuilder old_chain(fd), new_chain(fd);
  old_chain.start_empty(old_at);
  new_chain.start_empty(new_at);
  std::vector<std::vector<unsigned char>> images;
  images.push_back(primary);
  std::uint64_t first_released = 0;
  bool aborted = false;
  int examined = 0, kept = 0, moved = 0; // counted while lock tracing is on
  auto take = [&](unsigned char *item, std::int64_t len, std::uint32_t f, std::int64_t left) {
    if (first_released == 0 && !sp.released.empty()) first_released = sp.released.front();
    if (TRACElock != 0) ++examined;
    STR key{};
    const std::int64_t g = item_key_hash(fd, fn, item, len, f, &key);
    ChainBuilder *to = &new_chain;
    if (g == old_at) {
      to = &old_chain;
    } else if (g != new_at) {
      std::fprintf(velmora::error_output(), "Incorrect group hash in DBsplit30!!\n");
      errlog_line("Incorrect group hash in DBsplit30 for file %s!!\n",
                  fd->fd_mf.mf_path ? fd->fd_mf.mf_path : "");
      std::fprintf(velmora::error_output(), "nkey=%i, orggrp=%u, orgnewgrp=%u\n", examined, static_cast<unsigned>(old_at),
                   static_cast<unsigned>(new_at));
      std::fprintf(velmora::error_output(), "key=%.*s\n", key.length, reinterpret_cast<const char *>(key.data));
      std::fprintf(velmora::error_output(), "\n\nContact Customer Support Immediately!!!\n\n");
    }
    if (TRACElock != 0) ++(to == &old_chain ? kept : moved);
    if (!to->place(item, len, f, left)) {
      errlog_line("DBsplit30 operation aborted on group %lld of file %s.\n", static_cast<long long>(S),
                  fd->fd_mf.mf_path ? fd->fd_mf.mf_path : "");
      aborted = true;
      return false;
    }
    return true;
  };
  if (!walk_chain(fd, old_at, primary, take, &images, sp.spacedelta) || aborted) return 1;
  if (first_released == 0 && !sp.released.empty()) first_released = sp.released.front();
  traced_shape("D   DBsplit30, infobasemod=%i, infonsplit=%i\n");
  trace_line(2, "E   DBsplit30: OldOld=%i, Old=%i, New=%i", examined, kept, moved);

  // The record, published for the change in progress before anything
  // else of the split is seen by others.
  store_le32(rec.data() + group::kSplitImages, static_cast<std::uint32_t>(images.size()));
  for (const auto &im : images)
    rec.insert(rec.end(), im.begin(), im.end());
  finish_record(fd, rec, first_released);
  std::uint32_t *lsn = change_record(rec.data(), rec.size(), nulstr);

  // Every step that may still give the split up comes before its record is
  // logged, but for the new buffers past the end of "OVER.30", written only
  // once the record is in the log; a record logged for a split that then
  // stopped would be taken back by recovery over a group that never
  // changed, unless the file is stamped with it.
  change_locks_moved(old_at, new_at);
  if (DBmovelock(fd, static_cast<std::uint64_t>(old_at), static_cast<std::uint64_t>(new_at), 0) != 0)
    return 1;
  // Given up after this point, the shape goes back first, then the locks
  // follow their records back to the old group.
  LocksBack locks_back{fd, shape, static_cast<std::uint64_t>(new_at), static_cast<std::uint64_t>(old_at)};
  if (is_logged && log_change_record(fd, nulstr, rec.data(), rec.size(), lsn) != 0) return 1;
  if (!extend_after_record(fd, is_logged)) return 1;
  locks_back.armed = false;
  if (sp.touched()) sp.put_free(fd);

  // From here the split stands: a write that fails takes it back here, a
  // crash-test point (whose seam may end the process) leaves taking it back
  // to recovery or to the releaser of the dead process.
  shape.keep();
  const bool stop = DBtest == kStopBeforeWrites || DBtest == kStopAfterOld || DBtest == kStopAfterNew;
  if (!crash_point(kStopBeforeWrites)) {
    const auto d = static_cast<std::uint64_t>(sp.spacedelta);
    set_t30info(fd, fd->fd_t30info, T30_ADDLOAD, static_cast<std::uint32_t>(d),
                static_cast<std::uint32_t>(d >> 32));
    std::int64_t bad = old_chain.write(fd);
    if (bad >= 0) return give_up_written_change(change, 1, bad);
    if (!crash_point(kStopAfterOld)) {
      bad = new_chain.write(fd);
      if (bad >= 0) return give_up_written_change(change, 2, bad);
      if (!crash_point(kStopAfterNew)) {
        settle_structure_change(fd, stamped, MS_SPLIT30_COUNT);
        change.end();
      }
    }
  }
  return end_structure_change(fd, stop, stamped, is_logged, change, rec);
}

} // namespace
} // namespace velmora::storage

extern "C" KQ_EXPORT int DBsplit30(fdesc *fd) {
  ++velmora::storage::splits_due();
  if (auto &f = velmora::storage::split_stand_in()) return f(fd);
  return velmora::storage::split_group(fd);
}
