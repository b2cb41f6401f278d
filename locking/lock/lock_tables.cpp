// The lock tables of the main segment: this process's view of them
// (DBshm_map), the lookups of file-lock, group-lock and record-lock entries,
// the long-ID continuation entries, the removal of entries that keeps each
// section's used entries together, and the per-process state beside the
// tables (held latches, waiter registration, history ring, critical section).
#include "lock_tables.h"

#include "velmora/output_buffer.h"
#include "velmora/check.h"
#include "velmora/dbclose.h"
#include "velmora/kqconfig.h"
#include "velmora/kqsem.h"
#include "velmora/layer_hooks.h"
#include "velmora/service.h"

#include <sched.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <cstdio>
#include <cstring>

KQ_EXTERN_C_BEGIN
KQ_EXPORT int _FSEMNUM = 0, _USEMNUM = 0, _PSEMNUM = 0, _ULFKNUM = 0, _ULOKNUM = 0, RUCHUNK = 0,
              _MAXRLOCK = 0;
KQ_EXPORT unsigned char *_USEMPTR = nullptr, *_ULOKPTR = nullptr, *_ULFKPTR = nullptr, *_FSOWNPTR = nullptr,
                        *_FSWAITPTR = nullptr, *_URDUPTR = nullptr, *_ULOWNPTR = nullptr,
                        *_ULWAITPTR = nullptr;
KQ_EXPORT int _LFKOFF = 0, _FSOWNOFF = 0, _FSWAITOFF = 0, _LOKOFF = 0, _RDUOFF = 0, _ULOWNOFF = 0,
              _ULWAITOFF = 0;
KQ_EXPORT int32_t watchlock = 0;
KQ_EXPORT int DBlockwait_limit = 3600;
KQ_EXPORT DBlatch DBlatchtab[32];
KQ_EXPORT int DBlatchcnt = 0;
/* The shared dynamic-file table, the managed-file open limit and toosmall:
 * settings of the file layer that the map derives from the segment. */
KQ_EXPORT unsigned char *T30base = nullptr;
KQ_EXPORT int DBmfile_limit = 0;
KQ_EXPORT int toosmall = 0;
/* The lock history ring: 50 entries of eight words. */
KQ_EXPORT int32_t DBlockhist[50][8];
KQ_EXPORT int DBlockhist_next = 0;
KQ_EXTERN_C_END

namespace velmora::lk {

TableView g_view;
bool g_prefetch_write = false;
int g_entry_size = RL_SHORT_SIZE;
bool g_long_ids = false;
WaitState g_wait;

// ---- Lookups --------------------------------------------------------------

// ---- Record IDs and record entries ----------------------------------------

int continuations(const fdesc *f, int len) {
  if (f->fd_type != 25 || long_ids() || len <= 64) return 0;
  return len < 128 ? 1 : len < 192 ? 2 : 3;
}

bool entry_id_matches(const unsigned char *e, int r, int i, const fdesc *f, const RecordId &id) {
  if (long_ids()) return i32(e, RL_IDLEN) == id.len && std::memcmp(e + RL_ID, id.bytes, size_t(id.len)) == 0;
  if (std::memcmp(e + RL_DIGEST, id.digest(), kDigest) != 0) return false;
  if (f->fd_type == 25 && i64(e, RL_COUNT) != 0)
    return i + 1 < RUCHUNK && DBlongkeyt25c(id.len - 63, id.bytes + 63, r, i + 1) == 1;
  return true;
}

void entry_write_key(unsigned char *e, const fdesc *f, int64_t group, const RecordId &id, int n) {
  put<uint32_t>(e, RL_INODE, f->fd_ino);
  put<uint32_t>(e, RL_DEV, f->fd_dev);
  put<int64_t>(e, RL_GROUP, group);
  if (long_ids()) {
    put<int64_t>(e, RL_COUNT, f->fd_hash);
    put<int32_t>(e, RL_IDLEN, id.len);
    std::memcpy(e + RL_ID, id.bytes, size_t(id.len));
  } else {
    put<int64_t>(e, RL_COUNT, f->fd_type == 25 ? int64_t{n} : f->fd_hash);
    id.digest_to(e + RL_DIGEST);
  }
}

void remove_record(int r, int i, unsigned char *g) {
  const size_t E = size_t(entry_size());
  unsigned char *const e = record_entry(r, i);
  int j = i;
  const unsigned char *next = e + E;
  for (int k = i + 1, n = RUCHUNK; k < n && entry_used(next); ++k, next += E)
    j = k;
  auto is_cont = [&](int k) { return i64(record_entry(r, k), RL_GROUP) == kContinuationGroup; };
  if (j == i && E == RL_SHORT_SIZE) {
    // Cleared with whole-word stores rather than a string store.
    static constexpr unsigned char kZeroEntry[RL_SHORT_SIZE] = {};
    std::memcpy(e, kZeroEntry, RL_SHORT_SIZE);
  } else if (j == i) {
    std::memset(e, 0, E);
  } else if (!long_ids() && (is_cont(i + 1) || is_cont(j))) {
    DBrmfaket25(r, i, j);
  } else {
    std::memcpy(record_entry(r, i), record_entry(r, j), E);
    std::memset(record_entry(r, j), 0, E);
  }
  if (g && u16(g, GL_IN) > 0) put<uint16_t>(g, GL_IN, static_cast<uint16_t>(u16(g, GL_IN) - 1));
}

// Number of continuation entries that follow entry i of section r.
int continuation_run(int r, int i) {
  if (long_ids()) return 0;
  const unsigned char *e = record_entry(r, i);
  int n = 0;
  for (int k = i + 1; k < RUCHUNK; ++k) {
    const unsigned char *c = record_entry(r, k);
    if (!entry_used(c) || i64(c, RL_GROUP) != kContinuationGroup || u32(c, RL_INODE) != u32(e, RL_INODE) ||
        u32(c, RL_DEV) != u32(e, RL_DEV))
      break;
    ++n;
    if (i64(c, RL_COUNT) == 0) break;
  }
  return n;
}

void remove_record_in_order(int r, int i) {
  const unsigned char *e = record_entry(r, i);
  const uint32_t ino = u32(e, RL_INODE), dev = u32(e, RL_DEV);
  const int64_t group = i64(e, RL_GROUP);
  const int width = 1 + continuation_run(r, i);
  int last = i;
  for (int k = i + 1; k < RUCHUNK && entry_used(record_entry(r, k)); ++k)
    last = k;
  const size_t E = size_t(entry_size());
  for (int k = i + width; k <= last; ++k)
    std::memcpy(record_entry(r, k - width), record_entry(r, k), E);
  for (int k = last - width + 1; k <= last; ++k)
    std::memset(record_entry(r, k), 0, E);
  for (int k = 0; k < _ULOKNUM; ++k) {
    unsigned char *g = group_entry(r, k);
    if (group_free(g)) break;
    if (u32(g, GL_INODE) != ino || u32(g, GL_DEV) != dev || i64(g, GL_GROUP) != group) continue;
    if (u16(g, GL_IN) > 0) put<uint16_t>(g, GL_IN, static_cast<uint16_t>(u16(g, GL_IN) - 1));
    if (group_empty(g)) remove_group(r, g);
    break;
  }
}

// ---- Held latches ------------------------------------------------------------

bool latch_same_file_group(const fdesc *f, int64_t group, int32_t *held_mode) {
  for (int i = 0; i < DBlatchcnt; ++i) {
    const DBlatch &l = DBlatchtab[i];
    if (l.group == group && l.file && l.file->fd_ino == f->fd_ino && l.file->fd_dev == f->fd_dev) {
      *held_mode = l.mode;
      return true;
    }
  }
  return false;
}

// ---- Waiter registration ------------------------------------------------------

static unsigned char *wait_table(int kind, int index) {
  return kind == 1 ? file_waiters(index) : record_waiters(index);
}

void wait_free_slot() {
  if (g_wait.slot > 0) DBwait_remove(wait_table(g_wait.kind, g_wait.table_index), g_wait.slot);
  g_wait.kind = 0;
}

void wait_register(int table_kind, int table_index, int32_t owner, int32_t owner_pid, int kind,
                   const fdesc *f, int64_t group) {
  if (g_wait.kind != 0 && (g_wait.owner != owner || g_wait.ownerpid != owner_pid)) wait_free();
  if (g_wait.kind != 0) return;
  if (++g_wait.tries <= 3) return;
  const uint64_t g = static_cast<uint64_t>(group);
  int slot = DBwait_add(wait_table(table_kind, table_index), my_sig(), my_pid(), owner, owner_pid, kind,
                        f->fd_ino, f->fd_dev, static_cast<uint32_t>(g), static_cast<uint32_t>(g >> 32));
  if (slot <= 0) return; // a full table: the wait goes on unregistered
  g_wait.kind = table_kind;
  g_wait.table_index = table_index;
  g_wait.slot = slot;
  g_wait.owner = owner;
  g_wait.ownerpid = owner_pid;
  g_wait.tries = 0;
}

// ---- History, critical section, semaphores --------------------------------------

void history_note(int op, const fdesc *f, int64_t group, int32_t mode) noexcept {
  int32_t *h = DBlockhist[DBlockhist_next];
  DBlockhist_next = (DBlockhist_next + 1) % 50;
  const uint64_t g = static_cast<uint64_t>(group);
  h[0] = op;
  h[1] = DBop_code;
  h[2] = static_cast<int32_t>(f ? f->fd_mf.mf_serial : 0);
  h[4] = static_cast<int32_t>(static_cast<uint32_t>(g));
  h[5] = static_cast<int32_t>(static_cast<uint32_t>(g >> 32));
  h[6] = mode;
}

bool latch_pause(int &waits) {
  constexpr int kYields = 2, kFirstSleepUs = 100, kFullSleepUs = 10 * 1000;
  const int n = waits++;
  if (n < kYields) {
    sched_yield();
    return false;
  }
  const int shift = n - kYields;
  const int us = shift < 7 ? kFirstSleepUs << shift : kFullSleepUs;
  usleep(static_cast<useconds_t>(us < kFullSleepUs ? us : kFullSleepUs));
  return us >= kFullSleepUs;
}

uint32_t *victim_word() {
  return Pshmseg ? reinterpret_cast<uint32_t *>(Pshmseg + LK_VICTIM_WORD) : nullptr;
}

[[noreturn]] void raise_deadlock(int section_sem) {
  wait_free();
  if (section_sem >= 0) sem_give(section_sem);
  // The terminal back in the engine's modes before the report.
  velmora::hooks::terminal_engine_modes();
  std::fputs("Deadlock Detected\n", velmora::error_output());
  if (uint32_t *v = victim_word()) __atomic_store_n(v, 0u, __ATOMIC_RELEASE);
  fatal_error(KQMSG_DEADLOCK);
}

[[noreturn]] void raise_self_deadlatch(int section_sem, const fdesc *f, int64_t group, int32_t held,
                                       int32_t asked) {
  wait_free();
  if (section_sem >= 0) sem_give(section_sem);
  // The terminal back in the engine's modes before the report.
  velmora::hooks::terminal_engine_modes();
  std::fprintf(velmora::error_output(), "Self Deadlatch error on device %ld, inode %d,\n", static_cast<long>(f->fd_dev),
               static_cast<int>(f->fd_ino));
  char text[48];
  int n = std::snprintf(text, sizeof text, "%lld", static_cast<long long>(group));
  if (n < 42) {
    if (asked == -1)
      std::fprintf(velmora::error_output(), "     group %s, latch %lx to WRITE.\n", text, static_cast<unsigned long>(held));
    else
      std::fprintf(velmora::error_output(), "     group %s, latch %lx to %lx.\n", text, static_cast<unsigned long>(held),
                   static_cast<unsigned long>(asked));
  }
  fatal_error(KQMSG_DEADLOCK);
}

// The file layer's message of a full record section.
constexpr int kDinSectionFull = 2;

void din_full(const fdesc *f, const RecordId &id) {
  if (f->fd_replflags & 0x40) return;
  // The DIN message table belongs to the file layer (the number stands in
  // for a text the catalogue lacks).
  DBdin_message(kDinSectionFull);
  std::fprintf(velmora::error_output(), "%.*s\n", id.len < kDigest ? id.len : kDigest,
               long_ids() ? reinterpret_cast<const char *>(id.bytes)
                          : reinterpret_cast<const char *>(id.digest()));
}

// ---- Trace lines ----------------------------------------------------------------

char *trace_line(const char *routine, const fdesc *f, int64_t group, const RecordId *id, int latch,
                 bool with_kind, const char *tail_fmt) {
  char *slot = TRACEentry();
  if (!slot) return nullptr;
  char name[24] = "no name";
  if (TRACElock == 2 && id && id->len > 0 && with_kind) {
    int n = id->len < 23 ? id->len : 23;
    std::memcpy(name, id->bytes, size_t(n));
    name[n] = '\0';
  } else if (f && f->fd_mf.mf_path) {
    size_t n = std::strlen(f->fd_mf.mf_path);
    std::snprintf(name, sizeof name, "%s", f->fd_mf.mf_path + (n > 23 ? n - 23 : 0));
  }
  char grp[24];
  std::snprintf(grp, sizeof grp, "%llx", static_cast<unsigned long long>(group));
  char line[128];
  int n = std::snprintf(line, sizeof line, tail_fmt, routine, name, grp, latch, DBop_code);
  if (n < 0) n = 0;
  if (n > 99) n = 99;
  std::memset(slot, ' ', 99);
  std::memcpy(slot, line, size_t(n));
  slot[n > 76 ? n : 76] = '\0';
  return slot;
}

} // namespace velmora::lk

using namespace velmora;
using namespace velmora::lk;

extern "C" KQ_EXPORT void DBshm_map(void) {
  unsigned char *b = DBshmseg;
  if (!b) return;
  auto w = [b](kqconfig_word word) { return ms_config_word(b, word); };
  _FSEMNUM = static_cast<int>(w(KQC_FSEMNUM));
  _USEMNUM = static_cast<int>(w(KQC_GSEMNUM));
  _PSEMNUM = static_cast<int>(w(KQC_PSEMNUM));
  _ULFKNUM = static_cast<int>(w(KQC_FLTABSZ));
  _ULOKNUM = static_cast<int>(w(KQC_GLTABSZ));
  RUCHUNK = static_cast<int>(w(KQC_RLTABSZ));
  _MAXRLOCK = static_cast<int>(w(KQC_MAXRLOCK));
  _USEMPTR = ms_located(b, MSW_SEMSTATES);
  _ULOKPTR = ms_located(b, MSW_GLOCKS);
  _ULFKPTR = ms_located(b, MSW_FLOCKS);
  _FSOWNPTR = ms_located(b, MSW_FLISTS);
  _FSWAITPTR = ms_located(b, MSW_FWAITERS);
  _URDUPTR = ms_located(b, MSW_RLOCKS);
  _ULOWNPTR = ms_located(b, MSW_GLISTS);
  _ULWAITPTR = ms_located(b, MSW_GWAITERS);
  T30base = ms_located(b, MSW_DYNFILES);
  g_long_ids = (w(KQC_FLAGS) & kLongIdFlag) != 0;
  g_entry_size =
      g_long_ids ? static_cast<int>(ms_word(b, MS_RLOCK_ENTRY_SIZE)) : static_cast<int>(RL_SHORT_SIZE);
  _LFKOFF = _ULFKNUM * FL_SIZE;
  _FSOWNOFF = RUCHUNK * LN_SIZE;
  _FSWAITOFF = RUCHUNK * WT_SIZE;
  _LOKOFF = _ULOKNUM * GL_SIZE;
  _RDUOFF = RUCHUNK * g_entry_size;
  _ULOWNOFF = (RUCHUNK + 1) * LN_SIZE;
  _ULWAITOFF = RUCHUNK * WT_SIZE;
  DBmfile_limit = static_cast<int>(w(KQC_MFILES));
#if defined(__x86_64__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  g_prefetch_write = __get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx) && (ecx & bit_PRFCHW) != 0;
#endif
  toosmall = static_cast<int>(w(KQC_WIDE0));
  TableView v;
  if (_USEMNUM > 0 && _FSEMNUM > 0) {
    v.glocks = _ULOKPTR;
    v.flocks = _ULFKPTR;
    v.semstates = _USEMPTR;
    v.lokoff = static_cast<size_t>(_LOKOFF);
    v.lfkoff = static_cast<size_t>(_LFKOFF);
    v.uloknum = _ULOKNUM;
    v.ulfknum = _ULFKNUM;
    v.usemnum = static_cast<uint32_t>(_USEMNUM);
    v.fsemnum = static_cast<uint32_t>(_FSEMNUM);
    v.usem_reciprocal = reciprocal_of(v.usemnum);
    v.fsem_reciprocal = reciprocal_of(v.fsemnum);
    v.seg = b;
  }
  g_view = v;
}

extern "C" KQ_EXPORT int DBlongkeyt25c(int length, const unsigned char *id, int section, int index) {
  for (;;) {
    if (length < 1 || index >= RUCHUNK) return 0;
    unsigned char d[kDigest];
    DBkey_digest(length, id, d);
    const unsigned char *e = record_entry(section, index);
    if (std::memcmp(e + RL_DIGEST, d, kDigest) != 0) return 0;
    const int64_t count = i64(e, RL_COUNT);
    if (count == 0) return length <= 64 ? 1 : 0;
    if (length <= 64) return 0;
    id += 64;
    length -= 64;
    ++index;
  }
}

extern "C" KQ_EXPORT void DBmkfaket25(fdesc *file, int length, const unsigned char *id, int count,
                                      int section, int index) {
  for (int n = count; n >= 1 && index < RUCHUNK; --n, ++index, id += 64, length -= 64) {
    unsigned char *e = record_entry(section, index);
    std::memset(e, 0, size_t(entry_size()));
    put<uint32_t>(e, RL_INODE, file->fd_ino);
    put<uint32_t>(e, RL_DEV, file->fd_dev);
    put<int32_t>(e, RL_OWNER, my_sig());
    put<uint32_t>(e, RL_STATE, kReadU);
    put<int32_t>(e, RL_PID, my_pid());
    put<int64_t>(e, RL_GROUP, kContinuationGroup);
    put<int64_t>(e, RL_COUNT, n - 1);
    DBkey_digest(length > 0 ? length : 0, id, e + RL_DIGEST);
  }
}

extern "C" KQ_EXPORT void DBrmfaket25(int section, int i, int last) {
  const size_t E = size_t(entry_size());
  int k = i + 1;
  while (k < RUCHUNK && k <= last && i64(record_entry(section, k), RL_GROUP) == kContinuationGroup)
    ++k;
  if (k > last) {
    for (int x = i; x < k; ++x)
      std::memset(record_entry(section, x), 0, E);
    return;
  }
  const int shift = k - i;
  for (int x = k; x <= last; ++x)
    std::memcpy(record_entry(section, x - shift), record_entry(section, x), E);
  for (int x = last; x > last - shift; --x)
    std::memset(record_entry(section, x), 0, E);
}
