// The byte layout of the lock tables in the main segment, shared with every
// engine process and the lock daemon, and the lock layer's internal helpers:
// field access, section lookup, record-entry matching and removal, the
// held-latch table, the waiter registration and the critical section.
#pragma once

#include "velmora/change_counts.h"
#include "velmora/check.h"
#include "velmora/conv.h"
#include "velmora/errlayer.h"
#include "velmora/kqlock.h"
#include "velmora/kqsem.h"
#include "velmora/kqsignal.h"
#include "velmora/mainseg.h"
#include "velmora/ppseg.h"
#include "velmora/service.h"
#include "velmora/session.h"
#include "velmora/shared_lock.h"
#include "velmora/tx.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velmora::lk {

// ---- Entry layouts (byte offsets) ----------------------------------------

// File-lock entry, 24 bytes.
enum : uint32_t { FL_INODE = 0, FL_DEV = 4, FL_OWNER = 8, FL_MODE = 12, FL_PID = 20, FL_SIZE = 24 };
// Group-lock entry, 40 bytes; the five counts are 16-bit.
enum : uint32_t {
  GL_INODE = 0,
  GL_DEV = 4,
  GL_OWNER = 8,
  GL_GROUP = 16,
  GL_WR = 24,
  GL_EX = 26,
  GL_IN = 28,
  GL_SH = 30,
  GL_RD = 32,
  GL_SIZE = 40
};
// Record-lock entry, E bytes (112 without the long-ID flag).
enum : uint32_t {
  RL_INODE = 0,
  RL_DEV = 4,
  RL_OWNER = 8,
  RL_STATE = 12,
  RL_COUNT = 24,
  RL_PID = 32,
  RL_GROUP = 40,
  RL_DIGEST = 48,
  RL_IDLEN = 48,
  RL_ID = 52,
  RL_SHORT_SIZE = 112
};
// List node, 12 bytes.
enum : uint32_t { LN_STATUS = 0, LN_LINK = 2, LN_VALUE = 4, LN_PID = 8, LN_SIZE = 12 };
// List header (node 0).
enum : uint32_t { LH_MAGIC = 0, LH_FREE = 4, LH_LAST = 6 };
constexpr uint16_t kListMagic = 0x6C73;
// Waiter slot, 40 bytes; slot 0 is the header.
enum : uint32_t {
  WT_WPID = 0,
  WT_OPID = 4,
  WT_WSIG = 8,
  WT_OSIG = 12,
  WT_DEV = 16,
  WT_INODE = 20,
  WT_GROUP = 24,
  WT_KIND = 32,
  WT_STATUS = 36,
  WT_SIZE = 40,
  WH_INUSE = 16,
  WH_COUNT = 32,
  WH_TWO = 36
};
constexpr int kDigest = 64;
constexpr uint32_t kReadU = 0x80000000u;
constexpr int64_t kContinuationGroup = 25;
constexpr uint16_t kCountMax = 0x8000;
constexpr uint32_t kLongIdFlag = 0x20000000u;

static_assert(FL_SIZE == MS_FLOCK_ENTRY && GL_SIZE == MS_GLOCK_ENTRY && LN_SIZE == MS_LIST_NODE &&
                  WT_SIZE == MS_WAITER_ENTRY,
              "entry sizes agree with the segment layout");
static_assert(RL_DIGEST + kDigest == RL_SHORT_SIZE, "the digest ends the short record-lock entry");
static_assert(GL_RD + 2 <= GL_SIZE && WT_STATUS + 4 == WT_SIZE, "counts and status inside their entries");

// ---- Field access (native little-endian words) ---------------------------

template <class T> inline T get(const unsigned char *p, uint32_t off) {
  T v;
  std::memcpy(&v, p + off, sizeof v);
  return v;
}
template <class T> inline void put(unsigned char *p, uint32_t off, T v) {
  std::memcpy(p + off, &v, sizeof v);
}
// The two-letter name of a file-lock mode ("FS", "IX", "FX", "XU", "CR",
// "XR"), or null for any other value.
inline const char *file_mode_label(uint32_t mode) {
  switch (mode) {
  case LK_FS:
    return "FS";
  case LK_IX:
    return "IX";
  case LK_FX:
    return "FX";
  case LK_XU:
    return "XU";
  case LK_CR:
    return "CR";
  case LK_XR:
    return "XR";
  default:
    return nullptr;
  }
}

inline uint32_t u32(const unsigned char *p, uint32_t off) {
  return get<uint32_t>(p, off);
}
inline int32_t i32(const unsigned char *p, uint32_t off) {
  return get<int32_t>(p, off);
}
inline uint16_t u16(const unsigned char *p, uint32_t off) {
  return get<uint16_t>(p, off);
}
inline int64_t i64(const unsigned char *p, uint32_t off) {
  return get<int64_t>(p, off);
}

// ---- The per-process view ------------------------------------------------

// The record-lock entry size and the long-ID flag of the segment.
extern int g_entry_size;
extern bool g_long_ids;
inline int entry_size() {
  return g_entry_size;
}
inline bool long_ids() {
  return g_long_ids;
}
// This process's signature (NET_signature) and process id.
inline int32_t my_sig() {
  return static_cast<int32_t>(NET_signature);
}
inline int32_t my_pid() {
  return Mypid;
}

// The lock tables as this process mapped them (DBshm_map), for the latch
// paths: the same addresses, sizes and counts as the exported words, kept
// together where this library reaches them directly, with the reciprocals
// of the two section counts so that a section is found by multiplying
// instead of dividing. seg is the segment they were mapped from, null while
// none is or when it has no record sections: a path that finds DBshmseg
// other than seg takes the general request, which reads the exported words.
struct TableView {
  unsigned char *seg = nullptr;
  unsigned char *glocks = nullptr, *flocks = nullptr, *semstates = nullptr;
  size_t lokoff = 0, lfkoff = 0;
  int uloknum = 0, ulfknum = 0;
  uint32_t usemnum = 0, fsemnum = 0;
  uint64_t usem_reciprocal = 0, fsem_reciprocal = 0;
};
[[gnu::visibility("hidden")]] extern TableView g_view;

// The reciprocal of a divisor of 32-bit values: with it, remainder_by gives
// a % d with two multiplications.
constexpr uint64_t reciprocal_of(uint32_t d) {
  return ~uint64_t{0} / d + 1;
}
constexpr uint32_t remainder_by(uint32_t a, uint64_t reciprocal, uint32_t d) {
  __extension__ using wide = unsigned __int128;
  const uint64_t fraction = reciprocal * a;
  return static_cast<uint32_t>((static_cast<wide>(fraction) * d) >> 64);
}
static_assert(reciprocal_of(97) != 0 && remainder_by(1000u, reciprocal_of(97), 97) == 1000u % 97 &&
                  remainder_by(~0u, reciprocal_of(97), 97) == ~0u % 97 && remainder_by(5u, reciprocal_of(1), 1) == 0,
              "the reciprocal gives the remainder");
// The record section of the file's group and the file-lock section of the
// file, through the view.
inline int view_record_section(const TableView &v, uint32_t ino, int64_t group) {
  return static_cast<int>(remainder_by(ino + static_cast<uint32_t>(group), v.usem_reciprocal, v.usemnum));
}
inline int view_file_section(const TableView &v, uint32_t ino) {
  return static_cast<int>(remainder_by(ino, v.fsem_reciprocal, v.fsemnum));
}

inline int record_section(const fdesc *f, int64_t group) {
  return static_cast<int>((f->fd_ino + static_cast<uint32_t>(group)) % static_cast<uint32_t>(_USEMNUM));
}
inline unsigned char *group_entry(int r, int i) {
  return _ULOKPTR + size_t(r) * _LOKOFF + size_t(i) * GL_SIZE;
}
inline unsigned char *record_entry(int r, int i) {
  return _URDUPTR + size_t(r) * _RDUOFF + size_t(i) * entry_size();
}
inline unsigned char *record_list(int r) {
  return _ULOWNPTR + size_t(r) * _ULOWNOFF;
}
inline unsigned char *record_waiters(int r) {
  return _ULWAITPTR + size_t(r) * _ULWAITOFF;
}
inline unsigned char *file_waiters(int s) {
  return _FSWAITPTR + size_t(s) * _FSWAITOFF;
}
inline unsigned char *file_list(int s) {
  return _FSOWNPTR + size_t(s) * _FSOWNOFF;
}

// Whether this processor has the prefetch-for-write instruction (set by
// DBshm_map); without it a plain prefetch is asked.
extern bool g_prefetch_write;
// Asks for the lines a record-lock request on section r writes: its
// semaphore's held/free word, its first group entry and its first record
// entry. Asked just before the semaphore is taken, they come from the
// processor that last wrote them while the semaphore's own line does, not
// one after another while the semaphore is held. A hint: nothing is read
// or written.
inline void section_lines_ahead(int r) {
  const unsigned char *const state = _USEMPTR + size_t(_FSEMNUM + r) * MS_SEMSTATE_SIZE;
  const unsigned char *const g = _ULOKPTR + size_t(r) * _LOKOFF;
  const unsigned char *const e = _URDUPTR + size_t(r) * _RDUOFF;
#if defined(__x86_64__)
  if (g_prefetch_write) [[likely]] {
    asm volatile("prefetchw %0\n\tprefetchw %1\n\tprefetchw %2\n\t"
                 "prefetchw %3\n\tprefetchw %4\n\tprefetchw %5"
                 :
                 : "m"(*state), "m"(*g), "m"(g[GL_SIZE - 1]), "m"(*e), "m"(e[64]), "m"(e[RL_SHORT_SIZE - 1]));
    return;
  }
#endif
  __builtin_prefetch(state, 1, 3);
  __builtin_prefetch(g, 1, 3);
  __builtin_prefetch(g + GL_SIZE - 1, 1, 3);
  __builtin_prefetch(e, 1, 3);
  __builtin_prefetch(e + 64, 1, 3);
  __builtin_prefetch(e + RL_SHORT_SIZE - 1, 1, 3);
}

inline bool group_free(const unsigned char *g) {
  return u32(g, GL_INODE) == 0;
}
// Removes the group entry g from the section's entries that end at end,
// keeping the used entries together: the last used entry moves into its
// place.
inline void remove_group_before(unsigned char *g, const unsigned char *end) {
  unsigned char *last = g;
  for (unsigned char *next = g + GL_SIZE; next < end && !group_free(next); next += GL_SIZE)
    last = next;
  if (last != g) std::memcpy(g, last, GL_SIZE);
  std::memset(last, 0, GL_SIZE);
}
// The file's entry among the n file-lock entries from e (used entries
// first), or null.
inline unsigned char *scan_file_locks(unsigned char *e, int n, uint32_t ino, uint32_t dev) {
  for (int i = 0; i < n; ++i, e += FL_SIZE) {
    const uint32_t at = u32(e, FL_INODE);
    if (at == 0) return nullptr;
    if (at == ino && u32(e, FL_DEV) == dev) return e;
  }
  return nullptr;
}
// The first of the n group entries from g that is free or belongs to the
// group; null when every one belongs to others.
inline unsigned char *scan_groups(unsigned char *g, int n, uint32_t ino, uint32_t dev, int64_t group) {
  for (int i = 0; i < n; ++i, g += GL_SIZE) {
    const uint32_t at = u32(g, GL_INODE);
    if (at == 0 || (at == ino && u32(g, GL_DEV) == dev && i64(g, GL_GROUP) == group)) return g;
  }
  return nullptr;
}
// The file's file-lock entry (section inode mod F, used entries), or null.
inline unsigned char *find_file_lock(const fdesc *f) {
  const int s = static_cast<int>(f->fd_ino % static_cast<uint32_t>(_FSEMNUM));
  return scan_file_locks(_ULFKPTR + size_t(s) * _LFKOFF, _ULFKNUM, f->fd_ino, f->fd_dev);
}
// The first group entry of section r that is free or belongs to the file's
// group; null when every entry belongs to others.
inline unsigned char *find_group(int r, const fdesc *f, int64_t group) {
  return scan_groups(group_entry(r, 0), _ULOKNUM, f->fd_ino, f->fd_dev, group);
}
// Whether a latch path may use the view: the segment it was mapped from
// still attached, and the file-lock sections as many as when it was.
inline bool view_current(const TableView &v) {
  unsigned char *const seg = DBshmseg;
  return seg != nullptr && seg == v.seg && static_cast<uint32_t>(_FSEMNUM) == v.fsemnum;
}
// find_file_lock, find_group and remove_group through the view.
inline unsigned char *view_find_file_lock(const TableView &v, const fdesc *f) {
  return scan_file_locks(v.flocks + size_t(view_file_section(v, f->fd_ino)) * v.lfkoff, v.ulfknum, f->fd_ino,
                         f->fd_dev);
}
inline unsigned char *view_find_group(const TableView &v, int r, uint32_t ino, uint32_t dev, int64_t group) {
  return scan_groups(v.glocks + size_t(r) * v.lokoff, v.uloknum, ino, dev, group);
}
inline void view_remove_group(const TableView &v, int r, unsigned char *g) {
  remove_group_before(g, v.glocks + size_t(r) * v.lokoff + size_t(v.uloknum) * GL_SIZE);
}
// Whether the lock history is being written (history_on through the view).
inline bool view_history_on(const TableView &v) {
  return ms_word(v.seg, MS_LOCK_HISTORY) != 0;
}
inline void group_fill(unsigned char *g, const fdesc *f, int64_t group) {
  put<uint32_t>(g, GL_INODE, f->fd_ino);
  put<uint32_t>(g, GL_DEV, f->fd_dev);
  put<int64_t>(g, GL_GROUP, group);
}
// Sets or clears the group entry's WRITE latch (the entry filled), and
// moves the group's write-latch word when the latch comes or goes: its held
// count before the holder can write any of the group's blocks, its give
// after the holder wrote them all.
inline void set_write_latch(unsigned char *g, bool held) {
  const bool was = u16(g, GL_WR) != 0;
  put<uint16_t>(g, GL_WR, held ? 1 : 0);
  if (was == held) return;
  if (uint64_t *w = write_latch_word(u32(g, GL_INODE), u32(g, GL_DEV), i64(g, GL_GROUP)))
    __atomic_fetch_add(w, held ? kLatchWordHeld : kLatchWordGiven, __ATOMIC_SEQ_CST);
}
// All five counts (WR, EX, IN, SH, RD: 10 bytes from GL_WR) are 0.
inline bool group_empty(const unsigned char *g) {
  return get<uint64_t>(g, GL_WR) == 0 && u16(g, GL_RD) == 0;
}
// Removes a group entry, keeping the section's used entries together: the
// last used entry moves into its place.
inline void remove_group(int r, unsigned char *g) {
  remove_group_before(g, group_entry(r, _ULOKNUM));
}

// The 64-byte digest of a record ID: its first 63 bytes as they are, zeros
// after a shorter ID; the last byte folds every byte from the 64th on with
// exclusive or.
inline void key_digest(int length, const unsigned char *id, unsigned char *out) {
  const int head = length < kDigest - 1 ? (length > 0 ? length : 0) : kDigest - 1;
  std::memset(out, 0, kDigest);
  // The head copied by whole words, the last word ending at the head's end
  // (it may overlap the one before); a head under a word by bytes.
  if (head >= 8) {
    int k = 0;
    for (; k + 8 < head; k += 8)
      std::memcpy(out + k, id + k, 8);
    std::memcpy(out + head - 8, id + head - 8, 8);
  } else {
    for (int k = 0; k < head; ++k)
      out[k] = id[k];
  }
  unsigned char fold = 0;
  for (int i = kDigest - 1; i < length; ++i)
    fold ^= id[i];
  out[kDigest - 1] = fold;
}

// The record ID as a request passes it, with its digest, made on first use:
// a request that compares or writes no record entry needs none.
struct RecordId {
  int len = 0;
  const unsigned char *bytes = nullptr;
  RecordId() {} // the digest's bytes are written when it is made
  void set(STR s) {
    len = s.length > 0 ? s.length : 0;
    bytes = s.data;
    digested_ = false;
  }
  const unsigned char *digest() const {
    if (!digested_) {
      key_digest(len, bytes, digest_);
      digested_ = true;
    }
    return digest_;
  }
  // Writes the digest to out, made there when not made yet.
  void digest_to(unsigned char *out) const {
    if (digested_)
      std::memcpy(out, digest_, kDigest);
    else
      key_digest(len, bytes, out);
  }

private:
  mutable unsigned char digest_[kDigest];
  mutable bool digested_ = false;
};
inline void make_id(RecordId &id, STR s) {
  id.set(s);
}
// Number of continuation entries that a record ID takes in this file.
int continuations(const fdesc *f, int len);
// Whether entry e (entry i of section r), already known to be of the
// request's file and group, holds the record's ID.
bool entry_id_matches(const unsigned char *e, int r, int i, const fdesc *f, const RecordId &id);
// Whether entry e (entry i of section r) is the record's entry.
inline bool entry_matches_at(const unsigned char *e, int r, int i, const fdesc *f, int64_t group,
                             const RecordId &id) {
  if (u32(e, RL_INODE) != f->fd_ino || u32(e, RL_DEV) != f->fd_dev || i64(e, RL_GROUP) != group) return false;
  return entry_id_matches(e, r, i, f, id);
}
// Whether entry i of section r is the record's entry.
inline bool entry_matches(int r, int i, const fdesc *f, int64_t group, const RecordId &id) {
  return entry_matches_at(record_entry(r, i), r, i, f, group, id);
}
// Writes the record part of an entry (identity, group, count/hashed group, digest or ID).
void entry_write_key(unsigned char *e, const fdesc *f, int64_t group, const RecordId &id, int n);
// Removes entry i of section r (with its continuations) and lowers the
// group's IN count.
void remove_record(int r, int i, unsigned char *g);
inline bool entry_used(const unsigned char *e) {
  return u32(e, RL_INODE) != 0;
}
// Removes entry i of section r with its continuation entries; the entries
// behind move down in order and the group entry loses one from IN (and goes
// when all its counts are 0).
void remove_record_in_order(int r, int i);
// Number of continuation entries that follow entry i of section r.
int continuation_run(int r, int i);

// ---- Per-process request state -------------------------------------------

struct WaitState {
  int kind = 0; // 0 none, 1 file-section table, 2 record-section table
  int owner = 0, ownerpid = 0, tries = 0, slot = 0, table_index = 0;
};
extern WaitState g_wait;
void wait_free_slot();
// Frees this process's waiter slot, if one is registered.
inline void wait_free() {
  if (g_wait.kind != 0) wait_free_slot();
  g_wait.slot = 0;
}
// Registers (or re-registers) a waiter slot for a blocked wait.
void wait_register(int table_kind, int table_index, int32_t owner, int32_t owner_pid, int kind,
                   const fdesc *f, int64_t group);

// Held-latch table: the first entry of the latch (any descriptor of the
// same file when any_descriptor), or -1.
inline int latch_find(int32_t mode, const fdesc *f, int64_t group, bool any_descriptor) {
  for (int i = 0, n = DBlatchcnt; i < n; ++i) {
    const DBlatch &l = DBlatchtab[i];
    if (l.mode != mode || l.group != group) continue;
    if (l.file == f) return i;
    if (any_descriptor && l.file && l.file->fd_ino == f->fd_ino && l.file->fd_dev == f->fd_dev) return i;
  }
  return -1;
}
// The same for a latch of which the process holds at most one entry (a
// WRITE latch, which keeps every other latch of its group out): the last
// entry, the one a latch just taken was appended at, is looked at first.
inline int latch_find_last(int32_t mode, const fdesc *f, int64_t group, bool any_descriptor) {
  const int last = DBlatchcnt - 1;
  if (last >= 0) {
    const DBlatch &l = DBlatchtab[last];
    if (l.mode == mode && l.group == group && l.file == f) [[likely]]
      return last;
  }
  return latch_find(mode, f, group, any_descriptor);
}
bool latch_same_file_group(const fdesc *f, int64_t group, int32_t *held_mode);

// The holder record that lets others release what this process held
// should it die (dead_holders.cpp): made on first use, and its copy of the
// held-latch table kept up to date: the slot a latch taken was appended
// at, or the slots from the one given back on.
// The fast path of both is inline: the record of this process, once made,
// is kept in holder_mapped (cleared in a fork child, which makes its own).
//
// The holder record (native byte order, shared between processes):
//   0 magic, 4 pid, 8 signature, 12 latch count, 16 kernel start time,
//   24 32 latches of 24 bytes {identity, device, group (64-bit), mode, 0}.
constexpr int kHolderSlots = 32;
struct HeldLatch {
  uint32_t inode, device;
  int64_t group;
  int32_t mode, reserved;
};
struct HolderRecord {
  uint32_t magic;
  int32_t pid, sig;
  uint32_t count;
  uint64_t start_ticks;
  HeldLatch latch[kHolderSlots];
};
extern HolderRecord *holder_mapped;
void holder_register_slow();
inline void holder_register() {
  if (!holder_mapped) holder_register_slow();
}
inline HeldLatch held_copy(int32_t mode, const fdesc *f, int64_t group) {
  return HeldLatch{f ? f->fd_ino : 0u, f ? f->fd_dev : 0u, group, mode, 0};
}
// Writes the slot a latch taken was appended at; the count is published
// after the slots it covers.
inline void holder_write_added(HolderRecord *rec, int index, int32_t mode, const fdesc *f, int64_t group) {
  if (index < 0 || index >= kHolderSlots) return;
  rec->latch[index] = held_copy(mode, f, group);
  __atomic_store_n(&rec->count, static_cast<uint32_t>(index + 1), __ATOMIC_RELEASE);
}
// Writes the slots that moved down from index on: the last latch given back
// only lowers the count.
inline void holder_write_removed(HolderRecord *rec, int index) {
  const int n = DBlatchcnt < kHolderSlots ? DBlatchcnt : kHolderSlots;
  for (int i = index < 0 ? 0 : index; i < n; ++i)
    rec->latch[i] = held_copy(DBlatchtab[i].mode, DBlatchtab[i].file, DBlatchtab[i].group);
  __atomic_store_n(&rec->count, static_cast<uint32_t>(n), __ATOMIC_RELEASE);
}
// The same before the record is made: it is made first.
[[gnu::noinline]] void holder_latch_added_first(int index, int32_t mode, const fdesc *f, int64_t group);
[[gnu::noinline]] void holder_latch_removed_first(int index);
inline void holder_latch_added(int index, int32_t mode, const fdesc *f, int64_t group) {
  if (HolderRecord *rec = holder_mapped) [[likely]]
    return holder_write_added(rec, index, mode, f, group);
  holder_latch_added_first(index, mode, f, group);
}
inline void holder_latch_removed(int index) {
  if (HolderRecord *rec = holder_mapped) [[likely]]
    return holder_write_removed(rec, index);
  holder_latch_removed_first(index);
}

// Appends a latch taken to the held-latch table (a full table keeps none).
inline void latch_append(int32_t mode, fdesc *f, int64_t group) {
  VELMORA_ASSERT(DBlatchcnt >= 0 && DBlatchcnt <= 32, "the held-latch count is within its table");
  if (DBlatchcnt >= 32) return;
  DBlatchtab[DBlatchcnt] = DBlatch{mode, f, group};
  holder_latch_added(DBlatchcnt++, mode, f, group);
}
// Removes entry index of the held-latch table (nothing for an index outside it).
inline void latch_remove(int index) {
  VELMORA_ASSERT(DBlatchcnt >= 0 && DBlatchcnt <= 32, "the held-latch count is within its table");
  if (index < 0 || index >= DBlatchcnt) return;
  for (int k = index; k + 1 < DBlatchcnt; ++k)
    DBlatchtab[k] = DBlatchtab[k + 1];
  --DBlatchcnt;
  holder_latch_removed(index);
}
// Gives back what dead processes held, at most every quarter of a second
// per process; the number of dead processes released. The check is due
// when a quarter of a second has passed since the last one.
int release_dead_if_due();
bool dead_holders_check_due();

// The pause of a latch wait (no semaphore held). A latch is held for a few
// microseconds, so a waiter first yields the processor twice, then sleeps
// 100 us doubling up to the full 10 ms, which every later pause of the
// request sleeps. waits counts the request's pauses; true when this pause
// was a full one (a request that does not wait counts those).
bool latch_pause(int &waits);

// Lock history ring: written only while the segment's history word is set.
void history_note(int op, const fdesc *f, int64_t group, int32_t mode) noexcept;
inline bool history_on() {
  return DBshmseg && ms_word(DBshmseg, MS_LOCK_HISTORY) != 0;
}
inline void history(int op, const fdesc *f, int64_t group, int32_t mode) {
  if (history_on()) history_note(op, f, group, mode);
}

// The deadlock-victim word of this process (null when it has no per-process segment).
uint32_t *victim_word();

// Holds signals for its lifetime; held signals are delivered when the
// counter returns to 0 (not while a fatal error unwinds).
using Critical = velmora::SignalsHeld;

// Takes and releases engine semaphores (0 or -1 from semset).
inline int sem_take(int n) {
  return semset(n);
}
inline void sem_give(int n) {
  semclr(n);
}
// A section semaphore held for the guard's lifetime, taken as semset and
// given back as semclr (its state word in the segment marked held while it
// is). A free semaphore is taken inline, and one taken so is given back
// without finding its lock or this thread's identity again; any other case
// goes to semset and semclr. held() is false when the take failed (nothing
// is then given back).
class SectionHold {
public:
  // Asks only for a free semaphore: held() is false when it is not free.
  struct IfFree {};
  explicit SectionHold(int n) : SectionHold(n, _USEMPTR) {}
  // The same with the segment's semaphore state words at states (the
  // view's copy of _USEMPTR).
  SectionHold(int n, unsigned char *states) : lock_(take_free(n, states, state_)), n_(n) {
    if (lock_ == nullptr && sem_take(n) != 0) [[unlikely]]
      n_ = -1;
  }
  SectionHold(int n, unsigned char *states, IfFree)
      : lock_(take_free(n, states, state_)), n_(lock_ != nullptr ? n : -1) {}
  SectionHold(int n, IfFree) : SectionHold(n, _USEMPTR, IfFree{}) {}
  ~SectionHold() { give(); }
  SectionHold(const SectionHold &) = delete;
  SectionHold &operator=(const SectionHold &) = delete;
  bool held() const { return n_ >= 0; }
  // Gives the semaphore back now (the guard then holds nothing).
  void give() {
    const int n = n_;
    if (n < 0) return;
    n_ = -1;
    if (lock_ == nullptr) [[unlikely]]
      return sem_give(n);
    ms_set_table_word(state_, 0);
    if (!lock_->give_taken_once()) lock_->give();
  }

private:
  // The lock of semaphore n when it was free and is now taken (its state
  // word marked, named in state), else null with nothing changed.
  static os::SharedLock *take_free(int n, unsigned char *states, unsigned char *&state) {
    os::SharedLock *l = semlock(n);
    if (l == nullptr || states == nullptr || !l->take_if_free()) [[unlikely]]
      return nullptr;
    state = states + size_t(n) * MS_SEMSTATE_SIZE;
    ms_set_table_word(state, 1);
    return l;
  }

  // The state word of the semaphore taken inline.
  unsigned char *state_ = nullptr;
  // The lock taken inline; null when taken through semset (or not held).
  os::SharedLock *const lock_;
  // The semaphore held, -1 when none is.
  int n_;
};

// Stops the request as a deadlock victim or for a self-deadlatch (asked -1:
// a write-latch request, named WRITE): never returns.
[[noreturn]] void raise_deadlock(int section_sem);
[[noreturn]] void raise_self_deadlatch(int section_sem, const fdesc *f, int64_t group, int32_t held,
                                       int32_t asked);
// Prints DIN message 2 with the ID's digest, unless the file asks quiet.
void din_full(const fdesc *f, const RecordId &id);

// Trace slot of the request in progress (null when tracing is off).
char *trace_line(const char *fmt_name, const fdesc *f, int64_t group, const RecordId *id, int latch,
                 bool with_kind, const char *tail_fmt);
inline char *trace_begin(const char *fmt_name, const fdesc *f, int64_t group, const RecordId *id, int latch,
                         bool with_kind, const char *tail_fmt) {
  return TRACElock ? trace_line(fmt_name, f, group, id, latch, with_kind, tail_fmt) : nullptr;
}
inline void trace_mark(char *t, int col, char c) {
  if (t) t[col] = c;
}

} // namespace velmora::lk

// Routines of neighbouring layers that the lock layer calls.
extern "C" {
extern uint32_t *ntiflags;
extern int DBop_code;
extern int DBsplit_nowait;
void Ikill(void);
void ttykq(void);
char *TRACEentry(void);
}

namespace velmora::lock {
// A lock granted while a transaction is active, told to the transactions
// through the reports they installed (transaction_reports.cpp).
int report_record_lock(fdesc *file, int idlen, const unsigned char *id, int64_t group, int kind, int existing);
int report_file_lock(fdesc *file, uint32_t granted, uint32_t previous);
} // namespace velmora::lock
