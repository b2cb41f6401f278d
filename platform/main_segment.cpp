// The main segment's size and lay-out.
//
// After the fixed part (control words, inspection area, signature tables,
// header words) come, in this order of addresses: the semaphore states, the
// file-lock table, the file-section list nodes and waiter tables, the
// group-lock table, the record-lock table, the process-section table, the
// group-section list nodes and waiter tables, the log buffer, the
// replication buffer and the dynamic-file table. Each table's offset is
// stored in its header word.
#include "print_defaults.h"

#include "velmora/change_counts.h"
#include "velmora/kqconfig.h"
#include "velmora/kqlock.h"
#include "velmora/mainseg.h"

#include <cstring>

namespace velmora {
namespace {

uint64_t round8(uint64_t v) {
  return (v + 7) & ~uint64_t{7};
}

struct Layout {
  uint64_t sem, flocks, flists, fwaiters, glocks, rlocks, psections, glists, gwaiters, logbuf, replbuf,
      repl_end, dynfiles, end;
};

Layout compute(const kqconfig_rec &rec) {
  const uint64_t F = rec.w[KQC_FSEMNUM], G = rec.w[KQC_GSEMNUM], P = rec.w[KQC_PSEMNUM];
  const uint64_t FL = rec.w[KQC_FLTABSZ], GL = rec.w[KQC_GLTABSZ], RL = rec.w[KQC_RLTABSZ];
  const uint64_t E = config_rlock_entry_size(rec);
  Layout l{};
  uint64_t off = MS_SEMSTATES;
  l.sem = off;
  off += MS_SEMSTATE_SIZE * (F + G + P + MS_EXTRA_SEMAPHORES);
  l.flocks = off;
  off += MS_FLOCK_ENTRY * F * FL;
  l.flists = off;
  off += round8(MS_LIST_NODE * F * RL);
  l.fwaiters = off;
  off += MS_WAITER_ENTRY * F * RL;
  l.glocks = off;
  off += MS_GLOCK_ENTRY * G * GL;
  l.rlocks = off;
  off += E * G * RL;
  l.psections = off;
  off += MS_PSECTION_ENTRY * P;
  l.glists = off;
  off += round8(MS_LIST_NODE * G * (RL + 1));
  l.gwaiters = off;
  off += MS_WAITER_ENTRY * G * RL;
  l.logbuf = off;
  off += uint64_t{rec.w[KQC_LOGBLSZ]} * rec.w[KQC_LOGBLNUM];
  l.replbuf = off;
  off += 4096ull * rec.w[KQC_QDRBLKS];
  l.repl_end = off;
  l.dynfiles = round8(off);
  l.end = l.dynfiles + MS_DYNFILE_ENTRY * uint64_t{rec.w[KQC_T30FILE]};
  return l;
}

uint32_t addr32(const unsigned char *p) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

} // namespace

uint64_t config_segment_size64(const kqconfig_rec &rec) {
  const uint64_t F = rec.w[KQC_FSEMNUM], G = rec.w[KQC_GSEMNUM], P = rec.w[KQC_PSEMNUM];
  const uint64_t FL = rec.w[KQC_FLTABSZ], GL = rec.w[KQC_GLTABSZ], RL = rec.w[KQC_RLTABSZ];
  const uint64_t E = config_rlock_entry_size(rec);
  uint64_t s = MS_FIXED_SIZE + 16 * (F + G + P) + 24 * F * FL + 52 * F * RL + 40 * G * GL + E * G * RL +
               52 * G * RL + 12 * G + 2 * P + uint64_t{rec.w[KQC_LOGBLSZ]} * rec.w[KQC_LOGBLNUM] +
               4096ull * rec.w[KQC_QDRBLKS];
  return round8(s) + 72ull * rec.w[KQC_T30FILE] + 1024;
}

uint64_t change_counts_offset(const kqconfig_rec &rec) {
  const uint64_t tail = config_segment_size64(rec) - 1024;
  const uint64_t at = (tail + 64 + 63) & ~uint64_t{63};
  return at;
}

// The tables end at most 16 bytes past the tail's start (two tables are
// rounded to 8 bytes), so the counts begin past them, and the write-latch
// words after the counts end 129 bytes or more before the segment's end.
static_assert(64 + 63 + 4 * MS_CHANGE_COUNTS + 8 * MS_LATCH_WORDS + 16 <= 1024,
              "the change counts and the write-latch words fit the segment's tail");

} // namespace velmora

using namespace velmora;

extern "C" KQ_EXPORT uint32_t DBshm_calcsize(kqconfig_rec rec) {
  return static_cast<uint32_t>(config_segment_size64(rec));
}

extern "C" KQ_EXPORT void DBshm_layout(unsigned char *base, uint32_t size, const kqconfig_rec *rec,
                                       const char *home, int relayout) {
  const Layout l = compute(*rec);
  const uint32_t F = rec->w[KQC_FSEMNUM], G = rec->w[KQC_GSEMNUM], RL = rec->w[KQC_RLTABSZ];
  const uint32_t dyn_bytes = MS_DYNFILE_ENTRY * rec->w[KQC_T30FILE];

  // Clear the semaphore states, lock tables and buffers.
  if (relayout)
    std::memset(base + l.sem, 0, l.repl_end - l.sem);
  else
    std::memset(base + l.sem, 0, size - dyn_bytes - l.sem);

  // The write-latch words go with the lock tables: no latch is held.
  std::memset(write_latch_words_after(reinterpret_cast<uint32_t *>(base + change_counts_offset(*rec))), 0,
              sizeof(uint64_t) * MS_LATCH_WORDS);

  // The home directory with its "/", the record, the entry size.
  char *h = velmora::ms_home(base);
  std::memset(h, 0, MS_HOME_END - MS_HOME);
  size_t n = home ? std::strlen(home) : 0;
  if (n > MS_HOME_END - MS_HOME - 2) n = MS_HOME_END - MS_HOME - 2;
  std::memcpy(h, home, n);
  h[n] = '/';
  *ms_config(base) = *rec;
  ms_set_word(base, MS_RLOCK_ENTRY_SIZE, config_rlock_entry_size(*rec));

  // The replication ring, empty (a new layout cleared its bytes): its
  // words are offsets from the base.
  ms_set_word(base, MS_REPL_BUFFER, static_cast<uint32_t>(l.replbuf));
  ms_set_word(base, MS_REPL_WRITE, static_cast<uint32_t>(l.replbuf));
  ms_set_word(base, MS_REPL_READ, static_cast<uint32_t>(l.replbuf));

  // Control words, at creation only.
  if (!relayout) {
    std::memset(base, 0, MS_CONFIG);
    ms_set_word(base, MS_TXCOUNT, 1);
    ms_set_word(base, MS_LOG_STATE, 1);
    ms_set_word(base, MS_LOG_BUFFER, addr32(base + l.logbuf));
    ms_set_word(base, MS_LOG_BUFSIZE, rec->w[KQC_LOGBLSZ] * rec->w[KQC_LOGBLNUM]);
    ms_set_word(base, MS_LOG_BLKSIZE, rec->w[KQC_LOGBLSZ]);
    ms_set_word(base, MS_REPL_BUFSIZE, rec->w[KQC_QDRBLKS] * 4096);
    ms_set_word(base, MS_LOG_4160, 0xFFFFFFFFu);
    for (mainseg_offset off : {MS_REPL_STATE, MS_REPL_4224, MS_CATALOGUE_EXPECTED, MS_SERVICE_PID,
                               MS_SERVICE_ROUTINE, MS_LOCKD_RUNNING})
      ms_set_word(base, off, 0);
    std::memset(ms_area(base, MS_ZERO_AREA), 0, MS_ZERO_AREA_END - MS_ZERO_AREA);
    std::memset(base + l.dynfiles, 0, dyn_bytes);
    std::memset(ms_area(base, MS_GROUP_SIGNATURES), 0, MS_PROCESS_SIGNATURES - MS_GROUP_SIGNATURES);
  }

  // The transaction counter less one.
  uint32_t tx = ms_word(base, MS_TXCOUNT) - 1;
  ms_set_word(base, MS_TXCOUNT_M1_A, tx);
  ms_set_word(base, MS_TXCOUNT_M1_B, tx);

  // The default print-unit definition, at creation only.
  if (!relayout) Pdefault_def(ms_area(base, MS_PRINT_DEFAULT));

  // The header words.
  const struct {
    mainseg_word word;
    uint64_t off;
  } words[] = {{MSW_SEMSTATES, l.sem}, {MSW_PSECTIONS, l.psections}, {MSW_GLOCKS, l.glocks},
               {MSW_FLOCKS, l.flocks}, {MSW_FLISTS, l.flists},       {MSW_FWAITERS, l.fwaiters},
               {MSW_RLOCKS, l.rlocks}, {MSW_GLISTS, l.glists},       {MSW_GWAITERS, l.gwaiters},
               {MSW_LOGBUF, l.logbuf}, {MSW_REPLBUF, l.replbuf},     {MSW_DYNFILES, l.dynfiles}};
  for (const auto &w : words)
    ms_set_word(base, w.word, static_cast<uint32_t>(w.off));
  for (int w = MSW_RESERVED_FIRST; w <= MSW_RESERVED_LAST; ++w)
    ms_set_word(base, static_cast<mainseg_word>(w), 0);

  // Each section's list nodes and waiter entries.
  for (uint32_t i = 0; i < F; ++i) {
    DBlist_init(base + l.flists + uint64_t{i} * RL * MS_LIST_NODE, static_cast<int>(RL));
    DBwait_init(base + l.fwaiters + uint64_t{i} * RL * MS_WAITER_ENTRY, static_cast<int>(RL));
  }
  for (uint32_t i = 0; i < G; ++i) {
    DBlist_init(base + l.glists + uint64_t{i} * (RL + 1) * MS_LIST_NODE, static_cast<int>(RL + 1));
    DBwait_init(base + l.gwaiters + uint64_t{i} * RL * MS_WAITER_ENTRY, static_cast<int>(RL));
  }
}
