// Overflow buffers of hashed and dynamic files: the free chain whose head
// is header field 5 of the file that holds the overflow (the file itself,
// or "OVER.30" of a dynamic file), taking buffers from it (DBgetover),
// giving chains back (DBrelover, DBretover), the finishing steps that
// release the header latch and stamp the log sequence number once the
// caller has written the blocks that use the buffers, and truncation.
//
// Every change of the chain is captured as a structure-change record
// (kinds 8 to 11) before any block is written, when the file is logged or
// the crash-test point is set. The header latch (group 0 write latch, empty
// key) is held from the start of a change until its finish runs. Every
// change also publishes its record, logged or not, as the change in
// progress until its finish: a process killed between the change of the
// free chain and the caller's write of the record's blocks has its change
// taken back (by the same redo as after a crash; for a B-tree file from
// the leaf the published copy names) before its latches go to another
// process.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "change_in_progress.h"
#include "record_change.h"
#include "storage_internal.h"
#include "structure_records.h"
#include "velmora/dbblock.h"
#include "velmora/dbclose.h"
#include "velmora/dbitem.h"
#include "velmora/dbread.h"
#include "velmora/errors.h"
#include "velmora/file_observers.h"
#include "velmora/fileheader.h"
#include "velmora/hot_path.h"
#include "velmora/kqlock.h"
#include "velmora/mainseg.h"
#include "velmora/numbers.h"
#include "velmora/overflow.h"
#include "velmora/warmstart.h"

extern "C" {
extern unsigned char *DBshmseg;
}

namespace velmora::storage {
namespace {

namespace ovf = structure_record::overflow;
using structure_record::kInnerCode;

constexpr int kDinNotFree = 6;

struct Pending {
  fdesc *fd = nullptr;
  bool hold = false;
  bool lsn = false;
  std::unique_ptr<ChangeInProgress> change; // published until the finish
};
Pending g_get, g_rel;
std::vector<std::int64_t> g_taken(128);

std::int64_t file_end(MF *mf) {
  if (MFcheck(mf) != 0) return 0;
  const off_t end = lseek(mf->mf_fd, 0, SEEK_END);
  return end < 0 ? 0 : static_cast<std::int64_t>(end);
}

MF *over_mf(fdesc *fd) {
  return fd->fd_type == 30 && fd->fd_over != nullptr ? fd->fd_over : &fd->fd_mf;
}

int word_width(const fdesc *fd) {
  return fd->fd_layout == 5 ? 8 : 4;
}

// The part over_mf names, as a record write's change names it.
int over_part(const fdesc *fd) {
  return fd->fd_type == 30 && fd->fd_over != nullptr ? 1 : 0;
}

// A record write's change publishes the word's bytes at offset of the
// overflow part before they are first written.
void image_word(RecordChange *joins, const fdesc *fd, std::int64_t offset, std::int64_t value) {
  if (joins == nullptr) return;
  const int w = word_width(fd);
  unsigned char b[8];
  store_le_word(b, w, value);
  joins->before_write(over_part(fd), offset, b, w);
}

bool is_btree(const fdesc *fd) {
  return fd->fd_type == 25;
}

// Where a buffer's link to the next one lies: word 1 of its item header, or
// the next-free field after a B-tree node's tag.
int link_at(const fdesc *fd) {
  return is_btree(fd) ? word_width(fd) : 0;
}

constexpr std::uint32_t kFreeNode = 4;

// Takes the header latch for a buffer operation: not when the caller holds
// it; for a B-tree file only when the operation does not hold it yet, and
// then the B-tree code releases it. *held says whether this operation must
// release it (or leave it to the finish).
bool take_header_latch(fdesc *fd, bool *held) {
  *held = false;
  if (T30zero_is_locked != 0) return true;
  if (is_btree(fd)) {
    if (t25hdrlatch != 0) return true;
    if (DBwsemp(fd, 0, nulstr, 1) != 0) return false;
    t25hdrlatch = 1;
    return true;
  }
  if (DBwsemp(fd, 0, nulstr, 1) != 0) return false;
  *held = true;
  return true;
}

bool read_word(MF *mf, std::int64_t off, int w, std::int64_t *out) {
  unsigned char b[8] = {};
  if (MFcheck(mf) != 0 || mf_pread(mf, off, b, w) != w) return false;
  *out = load_le_word(b, w);
  return true;
}

bool write_word(MF *mf, std::int64_t off, int w, std::int64_t v) {
  unsigned char b[8];
  store_le_word(b, w, v);
  return MFcheck(mf) == 0 && mf_pwrite(mf, off, b, w) == w;
}

// The structure-change record: kind, 0, head, the part of the block the
// change starts from (the cursor's ovf30), n, then the offsets.
class ChangeRecord {
public:
  ChangeRecord(int kind, std::int64_t link, int over) : bytes_(ovf::kHeaderBytes, 0) {
    store_le32(bytes_.data() + kInnerCode, static_cast<std::uint32_t>(kind));
    store_le32(bytes_.data() + ovf::kStartsOver, static_cast<std::uint32_t>(over));
    if (link != 0) add(link);
  }
  void add(std::int64_t off) {
    const std::size_t at = bytes_.size();
    bytes_.resize(at + 8);
    store_le64(bytes_.data() + at, static_cast<std::uint64_t>(off));
    store_le32(bytes_.data() + ovf::kCount, load_le32(bytes_.data() + ovf::kCount) + 1);
  }
  void head(std::int64_t h) { store_le64(bytes_.data() + ovf::kOldHead, static_cast<std::uint64_t>(h)); }
  std::vector<unsigned char> &bytes() { return bytes_; }
  // Publishes the record as a change in progress of its own and logs it
  // when asked, its LSN kept for the take-back. Returns false when the log
  // refused it. A hashed or dynamic file's record joins the change of a
  // record write (joins) it is made for; inside another change (a split or
  // merge), which covers it, it is not published. A B-tree file's record is
  // published with the leaf that names (or is to name) the pages, so that
  // its take-back finds the slot without a descent, which the dead
  // process's latches would block; inside another change (a split) it
  // joins it. leaf is the block the caller's cursor holds (a B-tree file's
  // leaf).
  bool publish_and_log(fdesc *fd, STR key, bool log_it, std::int64_t leaf,
                       std::unique_ptr<ChangeInProgress> *change, RecordChange *joins = nullptr) {
    std::uint32_t *lsn = nullptr;
    if (joins != nullptr) {
      joins->open();
      lsn = change_record(bytes_.data(), bytes_.size(), key);
    } else if (is_btree(fd)) {
      *change = std::make_unique<ChangeInProgress>(fd);
      std::vector<unsigned char> copy(bytes_);
      copy.resize(copy.size() + ovf::kHintBytes, 0);
      store_le64(copy.data() + bytes_.size() + ovf::kHintLeaf, static_cast<std::uint64_t>(leaf));
      lsn = change_record(copy.data(), copy.size(), key);
    } else if (!change_in_progress()) {
      *change = std::make_unique<ChangeInProgress>(fd);
      lsn = change_record(bytes_.data(), bytes_.size(), key);
    }
    return !log_it || log_change_record(fd, key, bytes_.data(), bytes_.size(), lsn) == 0;
  }
private:
  std::vector<unsigned char> bytes_;
};

// A crash-test point: stops the change there. Unlogged, the change built so
// far is taken back at once through recovery.
bool stop_at(int point, fdesc *fd, ChangeRecord *rec, bool is_logged) {
  if (!crash_point(point)) return false;
  if (!is_logged && rec != nullptr) {
    std::uint32_t lsn[2] = {0, 0};
    DBread_lsn(fd, lsn);
    STR data{static_cast<std::int32_t>(rec->bytes().size()), rec->bytes().data()};
    velmora::observers::warm_start().stopped_change(fd, data);
  }
  DBtest = 0;
  return true;
}

// The change is whole once stamped; it stops being published before the
// header latch goes to others.
int finish(Pending &p, fdesc *fd) {
  if (p.fd == nullptr) return 0;
  if (p.fd != fd) return -1;
  if (p.lsn) DBwrite_lsn(fd);
  p.change.reset();
  if (p.hold) DBwsemv(fd, 0);
  p = Pending{};
  return 0;
}

void note(Pending &p, fdesc *fd, bool hold, bool lsn, std::unique_ptr<ChangeInProgress> change = nullptr) {
  if (!hold && !lsn && !change) return;
  if (p.fd != nullptr && p.fd != fd) finish(p, p.fd);
  p.fd = fd;
  p.hold = p.hold || hold;
  p.lsn = p.lsn || lsn;
  if (change) p.change = std::move(change);
}

// Resize mode with inpflg set: the offset of the next new block of the
// file being rebuilt. With oldflg set it goes at the end of the file (on
// the next group boundary); otherwise after the new groups, counted by the
// descriptor's blocks placed so far. The sector map is grown to cover it.
std::int64_t resize_place(fdesc *fd, MF *mf) {
  const std::int64_t G = fd->fd_grpsize;
  std::int64_t at = 0;
  if (oldflg) {
    const std::int64_t end = file_end(mf);
    const std::int64_t past = end > fd->fd_datastart ? end - fd->fd_datastart : 0;
    at = fd->fd_datastart + (past + G - 1) / G * G;
  } else {
    at = fd->fd_datastart + (static_cast<std::int64_t>(fd->fd_modulus) + fd->fd_resizeplaced) * G;
    ++fd->fd_resizeplaced;
  }
  return resize_map_cover(at + G) ? at : 0;
}

// Resize mode with inpflg set: a chain of count new blocks, each written
// through the block layer, from a buffer of its own, as a free buffer whose
// first word links to the chain built so far. The caller's block (at)
// stays as it was. Returns the chain's first block, 0 on failure.
std::int64_t resize_chain(fdesc *fd, int count, const BlockCursor &at) {
  const int G = fd->fd_grpsize;
  const ItemLayout l = ItemLayout::of(fd->fd_layout);
  MF *mf = over_mf(fd);
  std::vector<unsigned char> block(static_cast<std::size_t>(G));
  BlockCursor b{block.data(), at.lastblk, fd->fd_type == 30 ? 1 : at.ovf30};
  std::int64_t chain = 0;
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) {
    const std::int64_t at = resize_place(fd, mf);
    std::memset(b.buf, 0, static_cast<std::size_t>(G));
    set_item_link(b.buf, l, chain);
    set_item_flags(b.buf, l, flag_bit(DBF_FREE));
    ok = at != 0 && wblok(fd, at, b) == 0 && (oldflg != 0 || resize_mark_written(at, G));
    if (ok) chain = at;
  }
  return ok ? chain : 0;
}

bool field5(fdesc *fd, int *off) {
  int size = 0, kind = 0;
  return filehdr_get_offsize(fd, 5, off, &size, &kind) == 0 && *off > 0;
}

// Sets flag 1 on each buffer of the chain from start and puts the chain in
// front of the free chain whose head is old_head. Returns false on an I/O
// failure.
// joins: the change of a record write the chain's release belongs to,
// which publishes each buffer whole before its header changes (read whole
// for it, in the same one transfer) and the head's word.
bool chain_to_free(fdesc *fd, std::int64_t start, std::int64_t old_head, int head_off, bool stop62,
                   ChangeRecord *rec, bool is_logged, RecordChange *joins = nullptr) {
  MF *mf = over_mf(fd);
  const ItemLayout l = ItemLayout::of(fd->fd_layout);
  const int w = word_width(fd);
  const bool node = is_btree(fd);
  const int lo = link_at(fd);
  const int hsize = node ? 16 : l.header;
  const int G = fd->fd_grpsize;
  std::vector<unsigned char> whole(joins != nullptr ? static_cast<std::size_t>(G) : 0u);
  // Under a record write's change its take-back undoes a stop.
  if (joins != nullptr) rec = nullptr;
  std::int64_t cur = start, last = 0;
  std::int64_t guard = 0;
  const std::int64_t limit = 1 + (file_end(mf) / 512);
  while (cur != 0 && guard++ <= limit) {
    unsigned char hdr[40] = {};
    if (joins != nullptr) {
      if (MFcheck(mf) != 0 || mf_pread(mf, cur, whole.data(), G) != G) return false;
      joins->before_write(over_part(fd), cur, whole.data(), G);
      std::memcpy(hdr, whole.data(), static_cast<std::size_t>(hsize));
    } else if (MFcheck(mf) != 0 || mf_pread(mf, cur, hdr, hsize) != hsize) {
      return false;
    }
    // A B-tree node becomes a free node: its tag word and the word after
    // it are written as one 4-byte value.
    if (node)
      store_le32(hdr, kFreeNode);
    else
      set_item_flags(hdr, l, item_flags(hdr, l) | flag_bit(DBF_FREE));
    if (mf_pwrite(mf, cur, hdr, hsize) != hsize) return false;
    last = cur;
    cur = load_le_word(hdr + lo, w);
  }
  if (stop_at(61, fd, rec, is_logged)) return false;
  if (!write_word(mf, last + lo, w, old_head)) return false;
  if (stop62 && stop_at(62, fd, rec, is_logged)) return false;
  image_word(joins, fd, head_off, old_head);
  return write_word(mf, head_off, w, start);
}

} // namespace

CrashPointSeam &crash_point_seam() {
  static CrashPointSeam seam = nullptr;
  return seam;
}

bool crash_point(int n) {
  if (DBtest != n) return false;
  if (const CrashPointSeam seam = crash_point_seam()) seam(n);
  return true;
}

} // namespace velmora::storage

using namespace velmora::storage;

extern "C" {

KQ_EXPORT int DBtest = 0;
KQ_EXPORT int t25hdrlatch = 0;

KQ_EXPORT int Post_DBgetover(fdesc *fd) {
  return finish(g_get, fd);
}
KQ_EXPORT int Post_DBrelover(fdesc *fd) {
  return finish(g_rel, fd);
}
KQ_EXPORT void DBgetover_hold(fdesc *fd) {
  note(g_get, fd, true, false);
}
KQ_EXPORT void DBgetover_lsn(fdesc *fd) {
  note(g_get, fd, false, true);
}
KQ_EXPORT void DBrelover_hold(fdesc *fd) {
  note(g_rel, fd, true, false);
}
KQ_EXPORT void DBrelover_lsn(fdesc *fd) {
  note(g_rel, fd, false, true);
}
}

// DBgetover on a cursor: the block the caller stands on gives the part the
// change record names and, for a B-tree file, the leaf its published copy
// names.
VELMORA_HOT std::int64_t velmora::storage::take_overflow(fdesc *fd, int count, STR logkey, std::int64_t link,
                                                         const BlockCursor &at, RecordChange *joins,
                                                         bool filled_by_caller) {
  if (g_get.fd != nullptr) finish(g_get, g_get.fd);
  if (count <= 0) return 0;
  if (static_cast<std::size_t>(count) > g_taken.size()) g_taken.resize(static_cast<std::size_t>(count));
  if (doing_resize && inpflg) return resize_chain(fd, count, at);
  int head_off = 0;
  if (!field5(fd, &head_off)) return 0;
  const int w = word_width(fd);
  const int G = fd->fd_grpsize;
  MF *mf = over_mf(fd);
  const ItemLayout l = ItemLayout::of(fd->fd_layout);
  const bool is_logged = structure_logged(fd);
  const bool recording = (is_logged || DBtest != 0) && !doing_resize;
  ChangeRecord rec(link != 0 ? TXW_BLOCK_TAKEN : TXW_CHAIN_TAKEN, link, at.ovf30);

  const bool node = is_btree(fd);
  const int lo = link_at(fd);
  CriticalSection cs;
  bool held = false;
  // A record write's change that took the header latch for an earlier take
  // still holds it; a take that gives up inside it is undone with the
  // change.
  if (!(joins != nullptr && joins->holds_header()) && !take_header_latch(fd, &held)) return 0;
  if (joins != nullptr) joins->finish_at_commit(held, false);
  std::unique_ptr<ChangeInProgress> change;
  auto fail = [&](std::int64_t taken_chain) -> std::int64_t {
    if (joins != nullptr) return 0;
    if (taken_chain != 0) DBretover(fd, taken_chain);
    change.reset();
    if (held) DBwsemv(fd, 0);
    return 0;
  };
  // Under a record write's change each buffer taken is read whole (in the
  // same one transfer) and published before anything writes it.
  std::vector<unsigned char> whole(joins != nullptr ? static_cast<std::size_t>(G) : 0u);

  std::int64_t head = 0;
  if (!read_word(mf, head_off, w, &head)) return fail(0);
  if (head % 512 != 0) {
    warning(KQMSG_HEAD_NOT_ALIGNED, mf->mf_path);
    return fail(0);
  }
  const bool check = (fd->fd_magic & 0xFFFF) > 0x109;
  int wanted = count;
  int ntaken = 0;
  std::int64_t first = head, rest = 0;
  std::int64_t cur = head;
  while (cur != 0 && wanted > 0) {
    unsigned char hdr[40] = {};
    if (joins != nullptr) {
      if (MFcheck(mf) != 0 || mf_pread(mf, cur, whole.data(), G) != G) return fail(0);
      joins->before_write(over_part(fd), cur, whole.data(), G);
      std::memcpy(hdr, whole.data(), sizeof hdr);
    } else if (MFcheck(mf) != 0 || mf_pread(mf, cur, hdr, 40) < l.header) {
      return fail(0);
    }
    const bool is_free = node ? load_le16(hdr) == kFreeNode : (item_flags(hdr, l) & flag_bit(DBF_FREE)) != 0;
    if (check && !is_free) {
      DBdin_message(kDinNotFree);
      return fail(0);
    }
    if (check) g_taken[static_cast<std::size_t>(ntaken)] = cur;
    ++ntaken;
    rec.add(cur);
    std::int64_t next = load_le_word(hdr + lo, w);
    --wanted;
    if (check && next != 0) {
      for (int i = 0; i < ntaken; ++i)
        if (g_taken[static_cast<std::size_t>(i)] == next) {
          warning(KQMSG_CHAIN_LOOP, mf->mf_path, std::strerror(errno));
          next = 0;
          // The chain is cut at the loop; the last buffer taken ends it.
          if (!write_word(mf, cur + lo, w, 0)) return fail(0);
          break;
        }
    }
    rest = next;
    cur = next;
  }
  if (ntaken == 0) first = 0;
  // The file's end, past any block this record change appended, which its
  // caller may not have written yet.
  auto end_of_file = [&] { return std::max(file_end(mf), joins != nullptr ? joins->appended_end() : 0); };
  std::int64_t end = end_of_file();
  if (wanted > 0) {
    for (int i = 0; i < wanted; ++i)
      rec.add(end + static_cast<std::int64_t>(i) * G);
  }
  const std::int64_t new_head = wanted > 0 ? 0 : rest;
  rec.head(new_head);
  if (!doing_resize) {
    if (!rec.publish_and_log(fd, logkey, recording, at.lastblk, &change, joins)) return fail(0);
    if (recording) DBsync_nop(fd);
  }
  // Under a record write's change its take-back undoes a stop.
  ChangeRecord *stopped = joins != nullptr ? nullptr : &rec;
  if (recording && stop_at(21, fd, stopped, is_logged)) return fail(0);
  // An empty chain the blocks are appended past keeps its head: the word
  // stays as the file holds it.
  if (new_head != head) {
    image_word(joins, fd, head_off, head);
    if (!write_word(mf, head_off, w, new_head)) return fail(0);
  }
  if (recording && stop_at(22, fd, stopped, is_logged)) return fail(0);

  std::int64_t chain = first;
  if (wanted > 0) {
    // Each block goes out whole in one transfer, a free node's tag and the
    // link to the blocks after it laid in, unless the caller writes it.
    const bool unwritten = joins != nullptr && filled_by_caller && wanted == 1;
    std::vector<unsigned char> filler(unwritten ? 0u : static_cast<std::size_t>(G), 0);
    if (node && !unwritten) store_le_word(filler.data(), 4, kFreeNode);
    for (int i = wanted; i > 0; --i) {
      // The end found above still holds for the first block: the header
      // latch keeps every other appender out, and only the head word was
      // written since.
      if (i != wanted) end = end_of_file();
      if (fd->fd_layout != 5 && end + static_cast<std::int64_t>(G) * i > 2147483647LL) {
        warning(KQMSG_FILE_TOO_LARGE, mf->mf_path, std::strerror(EFBIG));
        if (new_head != head) write_word(mf, head_off, w, head);
        return fail(0);
      }
      if (end % 512 != 0) end += 512 - end % 512;
      if (joins != nullptr) joins->appended(end);
      // Left to the caller, the one write of the block, whole, extends the
      // file; the header latch keeps every other appender out until the
      // commit, and a take-back writes the block free, written or not.
      if (!unwritten) {
        store_le_word(filler.data() + lo, w, chain);
        if (mf_pwrite(mf, end, filler.data(), G) != G) return fail(0);
      }
      if (recording && stop_at(23 + (i == wanted ? 0 : 1), fd, stopped, is_logged)) return fail(0);
      chain = end;
    }
  }
  if (recording && stop_at(28, fd, stopped, is_logged)) return fail(0);
  if (joins != nullptr)
    joins->finish_at_commit(false, recording && is_logged);
  else
    note(g_get, fd, held, recording && is_logged, std::move(change));
  return chain;
}

// DBrelover on a cursor, the block the caller stands on read as by
// take_overflow.
int velmora::storage::release_overflow(fdesc *fd, unsigned char *item, STR logkey, std::int64_t link,
                                       const BlockCursor &at, RecordChange *joins,
                                       const std::function<bool()> &before_chain) {
  if (g_rel.fd != nullptr) finish(g_rel, g_rel.fd);
  int head_off = 0;
  if (!field5(fd, &head_off)) fatal(KQMSG_HEADER_FIELD, 5);
  const int w = word_width(fd);
  MF *mf = over_mf(fd);
  const bool is_logged = structure_logged(fd);
  const bool recording = is_logged || DBtest != 0;
  ChangeRecord rec(link != 0 ? TXW_BLOCK_FREED : TXW_CHAIN_FREED, link, at.ovf30);
  if (link != 0) logkey = nulstr;
  const int lo = link_at(fd);
  // A B-tree node passes itself: its chain starts at its link field.
  const std::int64_t start = load_le_word(item + (PFswitch ? 0 : lo), w);
  if (start == 0) return 0;
  // The blocks are listed for the log and for the change in progress.
  {
    std::int64_t cur = start;
    std::int64_t guard = 0;
    const std::int64_t limit = 1 + file_end(mf) / 512;
    while (cur != 0 && guard++ <= limit) {
      rec.add(cur);
      if (!read_word(mf, cur + lo, w, &cur)) break;
    }
  }
  CriticalSection cs;
  bool held = false;
  if (!(joins != nullptr && joins->holds_header()) && !take_header_latch(fd, &held)) return -1;
  std::int64_t head = 0;
  if (!read_word(mf, head_off, w, &head) || head % 512 != 0) {
    if (held) DBwsemv(fd, 0);
    fatal(KQMSG_HEADER_FIELD, 5);
    return -1;
  }
  rec.head(head);
  // A record write's change holds the header latch from here to its
  // commit, and undoes a release that gives up.
  if (joins != nullptr) joins->finish_at_commit(held, false);
  std::unique_ptr<ChangeInProgress> change;
  if (!rec.publish_and_log(fd, logkey, recording, at.lastblk, &change, joins)) {
    if (joins != nullptr) return -1;
    change.reset();
    if (held) DBwsemv(fd, 0);
    return -1;
  }
  if (recording) DBsync_nop(fd);
  // The caller's write that must come between the published record and
  // the chain's change; the release gives up, the chain untouched, when it
  // fails.
  const bool ok =
      (!before_chain || before_chain()) &&
      chain_to_free(fd, start, head, head_off, true, recording ? &rec : nullptr, is_logged, joins);
  if (joins != nullptr)
    joins->finish_at_commit(false, recording && is_logged);
  else
    note(g_rel, fd, held, recording && is_logged, std::move(change));
  return ok ? 0 : -1;
}

extern "C" {

KQ_EXPORT int64_t DBgetover(fdesc *fd, int count, STR logkey, int64_t link) {
  return take_overflow(fd, count, logkey, link, BlockCursor::from_globals(fd));
}

KQ_EXPORT int DBrelover(fdesc *fd, unsigned char *item, STR logkey, int64_t link) {
  return release_overflow(fd, item, logkey, link, BlockCursor::from_globals(fd));
}

KQ_EXPORT int DBretover(fdesc *fd, int64_t start) {
  int head_off = 0;
  if (!field5(fd, &head_off)) fatal(KQMSG_HEADER_FIELD, 5);
  const int w = word_width(fd);
  std::int64_t head = 0;
  if (!read_word(over_mf(fd), head_off, w, &head)) return -1;
  if (head % 512 != 0) fatal(KQMSG_HEADER_FIELD, 5);
  return chain_to_free(fd, start, head, head_off, false, nullptr, false) ? 0 : -1;
}

KQ_EXPORT int kqftrunc(fdesc *fd, int64_t length) {
  MF *mf = &fd->fd_mf;
  if (mf->mf_remote != 0 || MFcheck(mf) != 0) return -1;
  return ftruncate(mf->mf_fd, static_cast<off_t>(length)) == 0 ? 0 : -1;
}
}
