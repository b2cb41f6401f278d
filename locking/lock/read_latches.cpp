// The READ latch of a keyed read through its own short path: only the steps
// a plain READ latch with no record lock takes in DBrsemp and DBrsemv, the
// give starting from what the take found. Whatever else a request may meet
// (a remote file, lock tracing, a file lock that keeps readers out, a
// write latch or a full reader count, a full group table) is left to
// DBrsemp, which waits, refuses or reports as always.
#include "lock_tables.h"

#include "velmora/hot_path.h"
#include "velmora/read_latch.h"

using namespace velmora::lk;

namespace velmora::lock {
namespace {

// Whether a file lock of the file keeps a READ latch out: an XU or XR lock
// of another process (the others let readers in).
inline bool file_lock_bars_readers(const fdesc *file) {
  const unsigned char *fl = find_file_lock(file);
  if (fl == nullptr) return false;
  const uint32_t mode = u32(fl, FL_MODE) & LK_FMODE_MASK;
  return (mode == LK_XU || mode == LK_XR) && i32(fl, FL_OWNER) != my_sig();
}

// The group entry the take found, when it is still the group's (an entry
// removed before it moves the section's last entry into its place).
inline unsigned char *entry_still(const ReadLatchTaken &t) {
  unsigned char *g = t.entry;
  const fdesc *f = t.file;
  if (u32(g, GL_INODE) == f->fd_ino && u32(g, GL_DEV) == f->fd_dev && i64(g, GL_GROUP) == t.group) return g;
  return find_group(t.section, f, t.group);
}

// The held-latch slot of the latch: the one it was appended at when it is
// still there (latches taken and given meanwhile may have moved it).
inline int slot_still(const ReadLatchTaken &t) {
  const int i = t.slot;
  if (i >= 0 && i < DBlatchcnt) {
    const DBlatch &l = DBlatchtab[i];
    if (l.mode == LK_READ && l.file == t.file && l.group == t.group) return i;
  }
  return latch_find(LK_READ, t.file, t.group, TX_active != nullptr);
}

} // namespace

namespace {

// The general request's answer; a latch it granted is named in *taken
// (with no group entry) so that its give is DBrsemv's.
int general_request(fdesc *file, int64_t group, STR key, ReadLatchTaken *taken) {
  *taken = ReadLatchTaken{};
  const int rc = DBrsemp(file, group, key, LK_READ, 0);
  if (rc == 0) {
    taken->file = file;
    taken->group = group;
  }
  return rc;
}

} // namespace

// The wait state is left as it is: a request that may wait (DBrsemp, here
// the general request) clears it when it starts, and the short path
// registers no waiter slot.
VELMORA_HOT int take_read_latch(fdesc *file, int64_t group, STR key, ReadLatchTaken *taken) {
  if (TRACElock || file->fd_mf.mf_remote || !DBshmseg || _USEMNUM <= 0) return general_request(file, group, key, taken);
  const int r = record_section(file, group);
  holder_register();
  Critical critical;
  SectionHold section(_FSEMNUM + r);
  if (!section.held()) {
    *taken = ReadLatchTaken{};
    return -6;
  }
  unsigned char *g = file_lock_bars_readers(file) ? nullptr : find_group(r, file, group);
  const bool free_entry = g != nullptr && group_free(g);
  if (g == nullptr || (!free_entry && (u16(g, GL_WR) != 0 || (u16(g, GL_RD) & kCountMax)))) {
    section.give();
    return general_request(file, group, key, taken);
  }
  // Granted: the group entry, the held latch, the reader count.
  if (free_entry) group_fill(g, file, group);
  int slot = -1;
  if (DBlatchcnt < 32) {
    slot = DBlatchcnt;
    latch_append(LK_READ, file, group);
  }
  if (TX_active) TXlatch_add(&TX_active->latches, &TX_active->latch_pool, file, group, LK_READ);
  put<uint16_t>(g, GL_RD, static_cast<uint16_t>(u16(g, GL_RD) + 1));
  if (u16(g, GL_EX) == 0) put<int32_t>(g, GL_OWNER, my_sig());
  file->fd_latchaddr = group;
  history(3, file, group, LK_READ);
  *taken = ReadLatchTaken{file, group, g, _ULOKPTR, r, slot};
  return 0;
}

VELMORA_HOT int give_read_latch(ReadLatchTaken *taken, STR key) {
  if (taken->file == nullptr) return 0;
  const ReadLatchTaken t = *taken;
  // Named nothing from here on: the give reads only the file and the entry.
  taken->file = nullptr;
  taken->entry = nullptr;
  fdesc *file = t.file;
  const int64_t group = t.group;
  if (t.entry == nullptr || TRACElock || !DBshmseg || _USEMNUM <= 0 || t.table != _ULOKPTR)
    return DBrsemv(file, group, key, LK_READ);
  Critical critical;
  SectionHold section(_FSEMNUM + t.section);
  if (!section.held()) return -6;
  const int held = slot_still(t);
  if (held < 0 && group == 0) return 0;
  unsigned char *g = entry_still(t);
  if (g == nullptr || group_free(g)) {
    latch_remove(held);
    section.give();
    file->fd_latchaddr = 0;
    return 0;
  }
  const uint16_t readers = u16(g, GL_RD);
  if (readers > 0) put<uint16_t>(g, GL_RD, static_cast<uint16_t>(readers - 1));
  file->fd_latchaddr = 0;
  if (group_empty(g)) remove_group(t.section, g);
  latch_remove(held);
  if (TX_active) TXlatch_remove(&TX_active->latches, &TX_active->latch_pool, file, group, LK_READ);
  history(4, file, group, LK_READ);
  return 0;
}

} // namespace velmora::lock
