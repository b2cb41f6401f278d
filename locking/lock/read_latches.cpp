// The READ latch of a keyed read through its own short path: only the steps
// a plain READ latch with no record lock takes in DBrsemp and DBrsemv, the
// give starting from what the take found. Whatever else a request may meet
// (a remote file, lock tracing, a file lock that keeps readers out, a
// write latch or a full reader count, a full group table) is left to
// DBrsemp, which waits, refuses or reports as always.
//
// A keyed read may also go without the latch (begin_unlatched_read) when
// the group's write-latch word shows no WRITE latch held and no file lock
// keeps readers out: the read then checks the word again once it has the
// group's block in its own memory, and takes the latch after all when a
// WRITE latch on one of the word's groups was granted meanwhile.
#include "lock_tables.h"

#include "velmora/hot_path.h"
#include "velmora/read_latch.h"

using namespace velmora::lk;

namespace velmora::lock {
namespace {

// Whether a file lock of the file keeps a READ latch out: an XU or XR lock
// of another process (the others let readers in).
inline bool file_lock_bars_readers(const TableView &v, const fdesc *file) {
  const unsigned char *fl = view_find_file_lock(v, file);
  if (fl == nullptr) return false;
  const uint32_t mode = u32(fl, FL_MODE) & LK_FMODE_MASK;
  return (mode == LK_XU || mode == LK_XR) && i32(fl, FL_OWNER) != my_sig();
}

// The group entry the take found, when it is still the group's (an entry
// removed before it moves the section's last entry into its place).
inline unsigned char *entry_still(const TableView &v, const ReadLatchTaken &t) {
  unsigned char *g = t.entry;
  const fdesc *f = t.file;
  const uint32_t ino = f->fd_ino, dev = f->fd_dev;
  if (u32(g, GL_INODE) == ino && u32(g, GL_DEV) == dev && i64(g, GL_GROUP) == t.group) [[likely]]
    return g;
  return view_find_group(v, t.section, ino, dev, t.group);
}

// The held-latch slot of the latch: the one it was appended at when it is
// still there (latches taken and given meanwhile may have moved it).
inline int slot_still(const ReadLatchTaken &t) {
  const int i = t.slot;
  if (static_cast<unsigned>(i) < static_cast<unsigned>(DBlatchcnt)) [[likely]] {
    const DBlatch &l = DBlatchtab[i];
    if (l.mode == LK_READ && l.file == t.file && l.group == t.group) [[likely]]
      return i;
  }
  return latch_find(LK_READ, t.file, t.group, TX_active != nullptr);
}

// The general request's answer; a latch it granted is named in *taken
// (with no group entry) so that its give is DBrsemv's.
[[gnu::noinline]] int general_request(fdesc *file, int64_t group, STR key, ReadLatchTaken *taken) {
  *taken = ReadLatchTaken{};
  const int rc = DBrsemp(file, group, key, LK_READ, 0);
  if (rc == 0) {
    taken->file = file;
    taken->group = group;
  }
  return rc;
}

// The latch's grant under the section semaphore: the group's entry, the
// held latch, the reader count; false, nothing changed, when the request
// must go the general way.
[[gnu::always_inline]] inline bool grant(const TableView &v, fdesc *file, int64_t group, int r,
                                         ReadLatchTaken *taken) {
  if (file_lock_bars_readers(v, file)) return false;
  const uint32_t ino = file->fd_ino, dev = file->fd_dev;
  unsigned char *g = view_find_group(v, r, ino, dev, group);
  if (g == nullptr) return false;
  if (group_free(g)) {
    group_fill(g, file, group);
  } else if (u16(g, GL_WR) != 0 || (u16(g, GL_RD) & kCountMax)) {
    return false;
  }
  int slot = -1;
  if (DBlatchcnt < 32) {
    slot = DBlatchcnt;
    latch_append(LK_READ, file, group);
  }
  if (TX_active) [[unlikely]]
    TXlatch_add(&TX_active->latches, &TX_active->latch_pool, file, group, LK_READ);
  put<uint16_t>(g, GL_RD, static_cast<uint16_t>(u16(g, GL_RD) + 1));
  if (u16(g, GL_EX) == 0) put<int32_t>(g, GL_OWNER, my_sig());
  file->fd_latchaddr = group;
  if (ms_word(v.seg, MS_LOCK_HISTORY) != 0) [[unlikely]]
    history_note(3, file, group, LK_READ);
  *taken = ReadLatchTaken{file, group, g, v.glocks, r, slot};
  return true;
}

// The give's steps under the section semaphore.
[[gnu::always_inline]] inline void ungrant(const TableView &v, const ReadLatchTaken &t) {
  fdesc *file = t.file;
  const int64_t group = t.group;
  const int held = slot_still(t);
  if (held < 0 && group == 0) return;
  unsigned char *g = entry_still(v, t);
  file->fd_latchaddr = 0;
  if (g == nullptr || group_free(g)) [[unlikely]] {
    latch_remove(held);
    return;
  }
  const uint16_t readers = u16(g, GL_RD);
  if (readers > 0) put<uint16_t>(g, GL_RD, static_cast<uint16_t>(readers - 1));
  if (group_empty(g)) view_remove_group(v, t.section, g);
  latch_remove(held);
  if (TX_active) [[unlikely]]
    TXlatch_remove(&TX_active->latches, &TX_active->latch_pool, file, group, LK_READ);
  if (ms_word(v.seg, MS_LOCK_HISTORY) != 0) [[unlikely]]
    history_note(4, file, group, LK_READ);
}

} // namespace

// The wait state is left as it is: a request that may wait (DBrsemp, here
// the general request) clears it when it starts, and the short path
// registers no waiter slot.
VELMORA_HOT int take_read_latch(fdesc *file, int64_t group, STR key, ReadLatchTaken *taken) {
  const TableView &v = g_view;
  if (TRACElock || file->fd_mf.mf_remote || !view_current(v)) [[unlikely]]
    return general_request(file, group, key, taken);
  const int r = view_record_section(v, file->fd_ino, group);
  holder_register();
  Critical critical;
  SectionHold section(static_cast<int>(v.fsemnum) + r, v.semstates);
  if (!section.held()) [[unlikely]] {
    *taken = ReadLatchTaken{};
    return -6;
  }
  if (grant(v, file, group, r, taken)) [[likely]]
    return 0;
  section.give();
  return general_request(file, group, key, taken);
}

VELMORA_HOT bool begin_unlatched_read(const fdesc *file, int64_t group, UnlatchedRead *read) {
  const TableView &v = g_view;
  // The lock history notes latches taken and given; a read without one
  // has nothing to note.
  if (TRACElock || TX_active != nullptr || file->fd_mf.mf_remote || !view_current(v)) [[unlikely]]
    return false;
  const uint64_t *w = write_latch_word(file->fd_ino, file->fd_dev, group);
  if (w == nullptr) [[unlikely]]
    return false;
  const uint64_t seen = __atomic_load_n(w, __ATOMIC_ACQUIRE);
  if ((seen & kLatchWordHeldMask) != 0 || file_lock_bars_readers(v, file)) return false;
  *read = UnlatchedRead{w, seen};
  return true;
}

VELMORA_HOT int give_read_latch(ReadLatchTaken *taken, STR key) {
  if (taken->file == nullptr) return 0;
  const ReadLatchTaken t = *taken;
  // Named nothing from here on: the give reads only the file and the entry.
  taken->file = nullptr;
  taken->entry = nullptr;
  const TableView &v = g_view;
  if (t.entry == nullptr || TRACElock || DBshmseg != v.seg || t.table != v.glocks) [[unlikely]]
    return DBrsemv(t.file, t.group, key, LK_READ);
  Critical critical;
  SectionHold section(static_cast<int>(v.fsemnum) + t.section, v.semstates);
  if (!section.held()) [[unlikely]]
    return -6;
  ungrant(v, t);
  return 0;
}

} // namespace velmora::lock
