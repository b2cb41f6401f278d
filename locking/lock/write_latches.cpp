// Group write latches: DBwsemp takes the WRITE latch of a group before the
// file layer rewrites it, making sure no other process holds a record lock
// on the record being written; DBwsemv lets the latch go, and DBwsemu lets
// it go while removing or setting the writer's update lock on the record.
// The WRITE latch excludes every other latch of the group.
#include "lock_tables.h"

#include "velmora/hot_path.h"
#include "velmora/remote_locks.h"
#include "velmora/service.h"

#include <unistd.h>

#include <cstring>

using namespace velmora::lk;

namespace {

constexpr const char *kLine = "    %s %23.23s grp %15s latch  WRITE         %2d";
constexpr const char *kLineU = "    %s %23.23s grp %15s latch  WRITE lock    %2d";

// The length of a request's record ID (0 for none).
inline int key_length(STR key) {
  return key.length > 0 ? key.length : 0;
}

// Formats the trace slot; the latch column is not part of these lines.
char *wtrace_line(const char *routine, const char *fmt, const fdesc *f, int64_t group, STR key) {
  char *slot = TRACEentry();
  if (!slot) return nullptr;
  char name[24] = "no name";
  const int len = key_length(key);
  if (TRACElock == 2 && len > 0 && std::strcmp(routine, "DBwsemu") == 0) {
    int n = len < 23 ? len : 23;
    std::memcpy(name, key.data, size_t(n));
    name[n] = '\0';
  } else if (f->fd_mf.mf_path) {
    size_t n = std::strlen(f->fd_mf.mf_path);
    std::snprintf(name, sizeof name, "%s", f->fd_mf.mf_path + (n > 23 ? n - 23 : 0));
  }
  char grp[24];
  std::snprintf(grp, sizeof grp, "%llx", static_cast<unsigned long long>(group));
  std::memset(slot, ' ', 99);
  int n = std::snprintf(slot, 100, fmt, routine, name, grp, DBop_code);
  if (n >= 0 && n < 99) slot[n] = ' ';
  slot[76] = '\0';
  return slot;
}

inline char *wtrace(const char *routine, const char *fmt, const fdesc *f, int64_t group, STR key) {
  return TRACElock ? wtrace_line(routine, fmt, f, group, key) : nullptr;
}

// The index of the ID's entry in the section (the first free one when absent).
int find_record(int r, const fdesc *f, int64_t group, const RecordId &id, bool &found) {
  found = false;
  const size_t E = size_t(entry_size());
  const unsigned char *e = record_entry(r, 0);
  for (int k = 0, n = RUCHUNK; k < n; ++k, e += E) {
    if (!entry_used(e)) return k;
    if (entry_matches_at(e, r, k, f, group, id)) {
      found = true;
      return k;
    }
  }
  return RUCHUNK;
}

// Releases the WRITE latch held on the group (steps shared by DBwsemv and
// DBwsemu). Returns the group entry, or null when there was nothing to do
// (the section then given back).
[[gnu::always_inline]] inline unsigned char *write_latch_entry(const TableView *vp, int r, SectionHold &section,
                                                               fdesc *f, int64_t group, int &held, char *trace) {
  held = latch_find_last(LK_WRITE, f, group, TX_active != nullptr);
  if (held < 0 && group == 0) {
    section.give();
    return nullptr;
  }
  unsigned char *g = vp ? view_find_group(*vp, r, f->fd_ino, f->fd_dev, group) : find_group(r, f, group);
  if (!g || group_free(g) || u16(g, GL_WR) == 0) {
    latch_remove(held);
    section.give();
    trace_mark(trace, 1, 'G');
    return nullptr;
  }
  return g;
}

[[gnu::always_inline]] inline void drop_write(const TableView *vp, int r, unsigned char *g, fdesc *f,
                                              int64_t group, int held, char *trace) {
  if (u16(g, GL_WR) == 0) trace_mark(trace, 1, 'w');
  set_write_latch(g, false);
  if (group_empty(g)) {
    if (vp)
      view_remove_group(*vp, r, g);
    else
      remove_group(r, g);
  }
  latch_remove(held);
  if (TX_active && TXlatch_remove(&TX_active->latches, &TX_active->latch_pool, f, group, LK_WRITE) != 0)
    trace_mark(trace, 3, 'N');
}

// Whether the record's lock in the section, if any, is this process's own
// update lock (the only record lock a WRITE latch is granted over).
[[gnu::noinline]] bool only_own_update_lock(int r, const fdesc *file, int64_t group, STR key) {
  RecordId id;
  make_id(id, key);
  bool found = false;
  const int i = find_record(r, file, group, id, found);
  if (!found) return true;
  const unsigned char *e = record_entry(r, i);
  return (u32(e, RL_STATE) & kReadU) && i32(e, RL_OWNER) == my_sig();
}

// The grant of a WRITE latch that nothing stands in the way of, with the
// general request's steps alone: its section semaphore free, no file lock
// of the file, the group's entry free or holding no latch and, for a
// request naming a record, no record lock on it but this process's own
// update lock. False, nothing changed, for any other case (the general
// request then decides).
[[gnu::always_inline]] inline bool grant_if_free(const TableView &v, fdesc *file, int64_t group, STR key, int r,
                                                 int S) {
  SectionHold section(S, v.semstates, SectionHold::IfFree{});
  if (!section.held()) return false;
  unsigned char *g =
      view_find_file_lock(v, file) == nullptr ? view_find_group(v, r, file->fd_ino, file->fd_dev, group) : nullptr;
  bool grant = g != nullptr;
  if (grant && !group_free(g)) {
    grant = u16(g, GL_WR) == 0 && u16(g, GL_EX) == 0 && u16(g, GL_SH) == 0 && u16(g, GL_RD) == 0;
    if (grant && u16(g, GL_IN) != 0 && key_length(key) > 0) grant = only_own_update_lock(r, file, group, key);
  }
  if (!grant) return false;
  if (group_free(g)) group_fill(g, file, group);
  // The holder record names the latch before the group shows it held, and
  // the group its owner before its count: a death at any step leaves a
  // latch the sweep gives back, or none.
  if (DBlatchcnt < 32) latch_append(LK_WRITE, file, group);
  if (TX_active) TXlatch_add(&TX_active->latches, &TX_active->latch_pool, file, group, LK_WRITE);
  put<int32_t>(g, GL_OWNER, my_sig());
  set_write_latch(g, true);
  if (view_history_on(v)) [[unlikely]]
    history_note(5, file, group, LK_WRITE);
  section.give();
  if (group != 0) watchlock = 0;
  return true;
}

[[gnu::noinline, gnu::cold]] int remote_write_latch(fdesc *file, int64_t group, STR key, int wait, char *trace) {
  trace_mark(trace, 0, 'N');
  return velmora::lock::remote_locks().operation(5, file, 0, nullptr, wait, group, nullptr, key_length(key),
                                                 key.data);
}

// The request for every case grant_if_free leaves: waits, refusals, file
// locks, record locks, upgrades, tracing. Called with signals held and the
// section semaphore S not held.
[[gnu::noinline]] int request_write_latch(fdesc *file, int64_t group, STR key, int wait, char *trace, int r,
                                          int S) {
  RecordId id;
  make_id(id, key);
  g_wait = WaitState{};
  const bool btree_node = file->fd_type == 25 && group != 0;
  int attempts = 0, pauses = 0; // full latch pauses, all latch pauses
  int sleep = 1, total = 0;
  auto refuse = [&](int32_t owner, int result, char mark) {
    if (group != 0) watchlock = owner;
    sem_give(S);
    wait_free();
    trace_mark(trace, 1, mark);
    return result;
  };
  // Before a refusal the request looks for a holder that died (at most
  // every quarter of a second, as a waiting request does): true when what
  // it held was given back, with S released, so that the request starts
  // again; false with S still held.
  auto holder_died = [&]() {
    if (!dead_holders_check_due()) return false;
    sem_give(S);
    if (release_dead_if_due() > 0) return true;
    if (sem_take(S) != 0) return true;
    return false;
  };
  for (;;) { // start
    if (group != 0) watchlock = 0;
    if (sem_take(S) != 0) return -6;
    sleep = 1;
    total = 0;
  filecheck:
    if (unsigned char *fl = find_file_lock(file)) {
      const uint32_t mode = u32(fl, FL_MODE) & LK_FMODE_MASK;
      const int32_t owner = i32(fl, FL_OWNER);
      if (mode == LK_FS) {
        const int s = static_cast<int>(file->fd_ino % static_cast<uint32_t>(_FSEMNUM));
        const int head = static_cast<int>(u32(fl, FL_OWNER));
        int32_t first = 0, pid = 0;
        DBlist_first(file_list(s), head, &first, &pid);
        if (group != 0 || DBlist_find(file_list(s), head, my_sig()) != 1) {
          if (holder_died()) continue;
          if (group != 0) watchlock = first;
          sem_give(S);
          wait_free();
          trace_mark(trace, 1, '1');
          return -1;
        }
      } else if (mode != LK_CR && owner != my_sig()) {
        if (holder_died()) continue;
        if (mode == LK_XU || mode == LK_XR) return refuse(owner, -1, 'X');
        return refuse(owner, 0, 'W');
      }
    }
    unsigned char *g = find_group(r, file, group);
    int upgrade = 0; // LK_READ or LK_EXCL: the held latch becomes the WRITE latch
    bool must_wait = g == nullptr;
    if (g && !group_free(g)) {
      const uint16_t WR = u16(g, GL_WR), EX = u16(g, GL_EX), SH = u16(g, GL_SH), RD = u16(g, GL_RD);
      if (WR || EX || SH || RD) {
        must_wait = true;
        if (file->fd_type == 25 && !WR) {
          const DBlatch *last = DBlatchcnt ? &DBlatchtab[DBlatchcnt - 1] : nullptr;
          const bool same = last && last->file && last->file->fd_ino == file->fd_ino &&
                            last->file->fd_dev == file->fd_dev && last->group == group;
          if (RD == 1 && EX == 0 && SH == 0 && same && last->mode == LK_READ) {
            upgrade = LK_READ;
            must_wait = false;
          } else if (EX == 1 && i32(g, GL_OWNER) == my_sig() && RD == 0 && SH == 0 &&
                     latch_find(LK_EXCL, file, group, false) >= 0) {
            upgrade = LK_EXCL;
            must_wait = false;
          }
        }
      }
    }
    if (must_wait) {
      if (!(btree_node && !(wait & 1))) {
        int32_t held = 0;
        if (latch_same_file_group(file, group, &held)) raise_self_deadlatch(S, file, group, held, -1);
      }
      const int32_t owner = g && !group_free(g) ? i32(g, GL_OWNER) : 0;
      sem_give(S);
      if (DBsplit_nowait) {
        wait_free();
        trace_mark(trace, 1, '3');
        return -3;
      }
      if (btree_node && group != 25 && !(wait & 1) && attempts >= 4) {
        wait_free();
        trace_mark(trace, 1, owner ? '5' : 'S');
        return owner;
      }
      trace_mark(trace, 2, 'R');
      release_dead_if_due(); // the holder may have died with the latch
      if (latch_pause(pauses)) ++attempts;
      continue;
    }
    // Wait while another process is writing this very record.
    if (g && !group_free(g) && u16(g, GL_IN) != 0 && id.len > 0) {
      bool found = false;
      const int i = find_record(r, file, group, id, found);
      if (found) {
        unsigned char *e = record_entry(r, i);
        unsigned char *list = record_list(r);
        if (u32(e, RL_STATE) & kReadU) {
          if (i32(e, RL_OWNER) == my_sig()) {
            trace_mark(trace, 1, 'E');
          } else {
            if (holder_died()) continue;
            return refuse(i32(e, RL_OWNER), 0, 'W');
          }
        } else {
          const int head = static_cast<int>(u32(e, RL_OWNER));
          int32_t first = 0, fpid = 0;
          DBlist_first(list, head, &first, &fpid);
          int32_t next = 0, npid = 0;
          const bool others = first == my_sig() && DBlist_next(list, head, my_sig(), &next, &npid) == 1;
          if (first == my_sig() && !others) {
            put<uint32_t>(e, RL_STATE, (u32(e, RL_STATE) & 0x7FFF) - 1);
            DBlist_delete(list, head, my_sig());
            put<int32_t>(e, RL_OWNER, my_sig());
            put<uint32_t>(e, RL_STATE, kReadU);
            put<int32_t>(e, RL_PID, my_pid());
            watchlock = my_sig();
            trace_mark(trace, 1, 'P');
          } else {
            int32_t who = first, who_pid = fpid;
            bool gave_up_readl = false;
            if (first == my_sig()) {
              who = next;
              who_pid = npid;
              const int nh = DBlist_delete(list, head, my_sig());
              put<uint32_t>(e, RL_STATE, (u32(e, RL_STATE) & 0x7FFF) - 1);
              if (nh > 0) put<uint32_t>(e, RL_OWNER, static_cast<uint32_t>(nh));
              gave_up_readl = true;
            }
            if (uint32_t *v = victim_word(); v && *v == 1) raise_deadlock(S);
            wait_register(2, r, who, who_pid, 10, file, group);
            if (DBlock_retry(-1, S, who, wait & 1, &sleep, &total) == 0) goto filecheck;
            if (gave_up_readl) {
              // Given up: this process becomes an owner of the READL again.
              bool again = false;
              const int k = find_record(r, file, group, id, again);
              if (again) {
                unsigned char *e2 = record_entry(r, k);
                const int nh = DBlist_add(list, static_cast<int>(u32(e2, RL_OWNER)), my_sig(), my_pid());
                if (nh > 0) {
                  put<uint32_t>(e2, RL_OWNER, static_cast<uint32_t>(nh));
                  put<uint32_t>(e2, RL_STATE, (u32(e2, RL_STATE) & 0x7FFF) + 1);
                }
              }
            }
            return refuse(who, 0, 'W');
          }
        }
      }
    }
    // Grant the latch.
    wait_free();
    if (group_free(g)) group_fill(g, file, group);
    // As on the short path, the holder record names the WRITE latch before
    // the group shows it; an upgraded latch goes from both after that, so
    // that a death in between leaves the record naming both.
    const bool noted = DBlatchcnt < 32;
    if (noted) latch_append(LK_WRITE, file, group);
    put<int32_t>(g, GL_OWNER, my_sig());
    set_write_latch(g, true);
    if (upgrade == LK_READ) {
      put<uint16_t>(g, GL_RD, static_cast<uint16_t>(u16(g, GL_RD) - 1));
      latch_remove(DBlatchcnt - (noted ? 2 : 1));
      if (TX_active) TXlatch_remove(&TX_active->latches, &TX_active->latch_pool, nullptr, group, LK_READ);
      trace_mark(trace, 1, 'U');
    } else if (upgrade == LK_EXCL) {
      put<uint16_t>(g, GL_EX, static_cast<uint16_t>(u16(g, GL_EX) - 1));
      latch_remove(latch_find(LK_EXCL, file, group, false));
      if (TX_active) TXlatch_remove(&TX_active->latches, &TX_active->latch_pool, file, group, LK_EXCL);
      trace_mark(trace, 1, 'U');
    }
    // A full table has room once the upgraded latch left it.
    if (!noted && DBlatchcnt < 32) latch_append(LK_WRITE, file, group);
    if (TX_active) TXlatch_add(&TX_active->latches, &TX_active->latch_pool, file, group, LK_WRITE);
    history(5, file, group, LK_WRITE);
    sem_give(S);
    trace_mark(trace, 0, 'S');
    if (group != 0 && watchlock) trace_mark(trace, 1, 'W');
    return 0;
  }
}

// DBwsemp's steps; with Traced false no trace line is written. A request
// grant_if_free grants takes no wait state: the general request clears it
// when it starts.
template <bool Traced>
[[gnu::always_inline]] inline int write_latch(fdesc *file, int64_t group, STR key, int wait) {
  char *trace = Traced ? wtrace_line("DBwsemp", kLine, file, group, key) : nullptr;
  if (file->fd_mf.mf_remote) [[unlikely]]
    return remote_write_latch(file, group, key, wait, trace);
  const TableView &v = g_view;
  const bool viewed = view_current(v);
  if (!viewed && (!DBshmseg || _USEMNUM <= 0)) return -6;
  const int r = viewed ? view_record_section(v, file->fd_ino, group) : record_section(file, group);
  const int S = _FSEMNUM + r;
  holder_register();
  Critical critical;
  if (!trace && viewed && grant_if_free(v, file, group, key, r, S)) [[likely]]
    return 0;
  return request_write_latch(file, group, key, wait, trace, r, S);
}

[[gnu::noinline, gnu::cold]] int write_latch_traced(fdesc *file, int64_t group, STR key, int wait) {
  return write_latch<true>(file, group, key, wait);
}

} // namespace

extern "C" KQ_EXPORT VELMORA_HOT int DBwsemp(fdesc *file, int64_t group, STR id_str, int wait) {
  if (TRACElock) [[unlikely]]
    return write_latch_traced(file, group, id_str, wait);
  return write_latch<false>(file, group, id_str, wait);
}

extern "C" KQ_EXPORT void DBwsemv(fdesc *file, int64_t group) {
  char *trace = wtrace("DBwsemv", kLine, file, group, nulstr);
  if (file->fd_mf.mf_remote) {
    trace_mark(trace, 0, 'N');
    velmora::lock::remote_locks().operation(7, file, 0, nullptr, 0, group, nullptr, 0, nullptr);
    return;
  }
  if (!DBshmseg || _USEMNUM <= 0) return;
  const int r = record_section(file, group);
  Critical critical;
  SectionHold section(_FSEMNUM + r);
  if (!section.held()) return;
  int held = -1;
  unsigned char *g = write_latch_entry(nullptr, r, section, file, group, held, trace);
  if (!g) return;
  drop_write(nullptr, r, g, file, group, held, trace);
  history(7, file, group, LK_WRITE);
  section.give();
  trace_mark(trace, 0, 'S');
}

namespace {

[[gnu::noinline, gnu::cold]] int remote_write_unlatch(fdesc *file, int64_t group, int mode, STR key, char *trace) {
  trace_mark(trace, 0, 'N');
  return velmora::lock::remote_locks().operation(6, file, mode, nullptr, 0, group, nullptr, key_length(key),
                                                 key.data);
}

// The record part of DBwsemu for a mode that finds or makes a record entry
// (mode 0 with record entries in the group, mode 1): this process's update
// lock or READL on the record given back, or its update lock set. 0, or -1
// when the section has no room for the entry; *added when one was set.
[[gnu::noinline]] int change_record_lock(int r, unsigned char *g, fdesc *file, int64_t group, int mode, STR key,
                                         char *trace, bool *added) {
  RecordId id;
  make_id(id, key);
  bool found = false;
  const int i = find_record(r, file, group, id, found);
  if (mode == 0) {
    unsigned char *e = found ? record_entry(r, i) : nullptr;
    if (e && (u32(e, RL_STATE) & kReadU) && i32(e, RL_OWNER) == my_sig()) {
      remove_record(r, i, g);
      if (trace) std::memcpy(trace + 74, "RU", 2);
    } else if (e && !(u32(e, RL_STATE) & kReadU) &&
               DBlist_find(record_list(r), static_cast<int>(u32(e, RL_OWNER)), my_sig()) == 1) {
      // This process's READL on the record.
      const int nh = DBlist_delete(record_list(r), static_cast<int>(u32(e, RL_OWNER)), my_sig());
      put<uint32_t>(e, RL_STATE, (u32(e, RL_STATE) & 0x7FFF) - 1);
      if (nh > 0)
        put<uint32_t>(e, RL_OWNER, static_cast<uint32_t>(nh));
      else
        remove_record(r, i, g);
      if (trace) std::memcpy(trace + 74, "RL", 2);
    } else {
      trace_mark(trace, 1, 'N');
    }
    return 0;
  }
  const int N = continuations(file, id.len);
  const bool room = found || i + N < RUCHUNK;
  if (!room || (u16(g, GL_IN) & kCountMax)) {
    din_full(file, id);
    return -1;
  }
  unsigned char *e = record_entry(r, i);
  // A READL entry of the record gives way to the writer's update lock;
  // its owner list is given back with it.
  if (found && !(u32(e, RL_STATE) & kReadU)) DBlist_drop(record_list(r), static_cast<int>(u32(e, RL_OWNER)));
  entry_write_key(e, file, group, id, N);
  put<int32_t>(e, RL_OWNER, my_sig());
  put<uint32_t>(e, RL_STATE, kReadU);
  put<uint32_t>(e, 16, 0);
  put<int32_t>(e, RL_PID, my_pid());
  if (N > 0) DBmkfaket25(file, id.len - 63, id.bytes + 63, N, r, i + 1);
  if (!found) put<uint16_t>(g, GL_IN, static_cast<uint16_t>(u16(g, GL_IN) + 1));
  *added = true;
  trace_mark(trace, 1, 'A');
  if (trace) std::memcpy(trace + 73, "^RU", 3);
  return 0;
}

} // namespace

namespace {

// DBwsemu's steps; with Traced false no trace line is written and the
// compiler leaves every mark out.
template <bool Traced>
[[gnu::always_inline]] inline int write_unlatch(fdesc *file, int64_t group, int mode, STR key) {
  char *trace = Traced ? wtrace_line("DBwsemu", kLineU, file, group, key) : nullptr;
  if (file->fd_mf.mf_remote) [[unlikely]]
    return remote_write_unlatch(file, group, mode, key, trace);
  const TableView &v = g_view;
  const TableView *const vp = view_current(v) ? &v : nullptr;
  if (!vp && (!DBshmseg || _USEMNUM <= 0)) return 0;
  const int r = vp ? view_record_section(v, file->fd_ino, group) : record_section(file, group);
  Critical critical;
  SectionHold section(_FSEMNUM + r, vp ? v.semstates : _USEMPTR);
  if (!section.held()) return 0;
  int held = -1;
  unsigned char *g = write_latch_entry(vp, r, section, file, group, held, trace);
  if (!g) return 0;
  int result = 0;
  bool added = false;
  if (mode == 0 && u16(g, GL_IN) == 0) {
    // No record entry of this group: no lock of this process to give back.
    trace_mark(trace, 1, 'N');
  } else if (mode != -1) {
    result = change_record_lock(r, g, file, group, mode, key, trace, &added);
  }
  drop_write(vp, r, g, file, group, held, trace);
  if (vp ? view_history_on(v) : history_on()) [[unlikely]]
    history_note(6, file, group, mode == -1 ? 0x80000 : mode == 0 ? 0x82000 : 0x82001);
  section.give();
  if (added && TX_active) velmora::lock::report_record_lock(file, key_length(key), key.data, group, LK_READU, 0);
  if (result == 0) trace_mark(trace, 0, 'S');
  return result;
}

[[gnu::noinline, gnu::cold]] int write_unlatch_traced(fdesc *file, int64_t group, int mode, STR key) {
  return write_unlatch<true>(file, group, mode, key);
}

} // namespace

extern "C" KQ_EXPORT VELMORA_HOT int DBwsemu(fdesc *file, int64_t group, int mode, STR id_str) {
  if (TRACElock) [[unlikely]]
    return write_unlatch_traced(file, group, mode, id_str);
  return write_unlatch<false>(file, group, mode, id_str);
}
