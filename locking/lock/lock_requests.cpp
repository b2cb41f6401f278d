// Group latches and record locks: DBrsemp takes them, DBrsemv gives them
// back. A request runs under its record section's semaphore F + r; it is
// checked against the file's file lock, the group's latches and the group's
// record locks. A blocked request either gives up at once with the owner's
// signature or waits by polling: latch waits pause from a yield up to 10 ms
// (latch_pause), lock waits 1 to 15
// seconds with no semaphore held, registering in a waiter table from the
// fourth attempt so that the lock daemon can find deadlocks and mark a
// victim, whose request then stops with "Deadlock Detected" and error 50011.
#include "lock_tables.h"

#include "velmora/errors.h"
#include "velmora/held_lock_release.h"
#include "velmora/output_buffer.h"
#include "velmora/remote_locks.h"
#include "velmora/service.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

using namespace velmora::lk;

namespace {

void sleep_ms(int ms) {
  usleep(static_cast<useconds_t>(ms) * 1000);
}

// What a step of the request decided.
enum class Next { Continue, FileCheck, Start, Return };

struct Request {
  fdesc *f;
  int64_t group;
  RecordId id;
  int mode, flags, latch, kind;
  bool wait;
  int r, S;
  int sleep = 1, total = 0;
  int latch_tries = 0; // full latch pauses
  int latch_waits = 0; // all latch pauses
  int result = 0;
  char *trace = nullptr;
};

// The blocked wait on an owner: 0 (try again, S held) or the owner's
// signature after S is released and the slot freed. A deadlock victim
// never returns.
int blocked_wait(Request &q, int32_t owner, int32_t owner_pid, int table_kind, int table_index, int kind,
                 bool force_wait = false) {
  if (uint32_t *v = victim_word(); v && __atomic_load_n(v, __ATOMIC_ACQUIRE) == 1) raise_deadlock(q.S);
  wait_register(table_kind, table_index, owner, owner_pid, kind, q.f, q.group);
  int rc = DBlock_retry(-1, q.S, owner, (q.wait || force_wait) ? 1 : 0, &q.sleep, &q.total);
  if (rc == 0) return 0;
  if (q.group != 0) watchlock = owner;
  sem_give(q.S);
  wait_free();
  return owner;
}

// A latch that cannot be granted now. Gives up (returning the group's owner
// after S is released) or pauses (latch_pause) and asks for a restart.
Next latch_wait(Request &q, const unsigned char *g, bool may_give_up) {
  int32_t held = 0;
  if (latch_same_file_group(q.f, q.group, &held)) raise_self_deadlatch(q.S, q.f, q.group, held, q.latch);
  const int32_t owner = g ? i32(g, GL_OWNER) : 0;
  sem_give(q.S);
  if (may_give_up && !q.wait && q.latch_tries >= 3) {
    wait_free();
    q.result = owner;
    return Next::Return;
  }
  trace_mark(q.trace, 2, 'R');
  release_dead_if_due(); // the holder may have died with the latch
  if (latch_pause(q.latch_waits)) ++q.latch_tries;
  return Next::Start;
}

void self_check(Request &q) {
  int32_t held = 0;
  if (latch_same_file_group(q.f, q.group, &held)) raise_self_deadlatch(q.S, q.f, q.group, held, q.latch);
}

Next fail(Request &q, int code, bool check_self) {
  if (check_self) self_check(q);
  sem_give(q.S);
  wait_free();
  q.result = code;
  return Next::Return;
}

// Checks the file lock of the file. Sets covered when no record entry is needed.
Next file_lock_check(Request &q, bool &covered) {
  covered = false;
  if ((q.flags & LK_NOFILECHECK) || q.kind == LK_KIND_MASK) return Next::Continue;
  unsigned char *e = find_file_lock(q.f);
  if (!e) return Next::Continue;
  const uint32_t mode = u32(e, FL_MODE) & LK_FMODE_MASK;
  const int32_t owner = i32(e, FL_OWNER);
  const int32_t opid = i32(e, FL_PID);
  const int s = static_cast<int>(q.f->fd_ino % static_cast<uint32_t>(_FSEMNUM));
  const bool own = owner == my_sig();
  auto blocked = [&](int32_t who, int32_t pid, int kind, bool force = false) {
    int rc = blocked_wait(q, who, pid, 1, s, kind, force);
    if (rc == 0) return Next::FileCheck;
    q.result = rc;
    return Next::Return;
  };
  auto direct_wait = [&]() { // the wait step without a waiter slot, ending like a blocked wait
    if (uint32_t *v = victim_word(); v && *v == 1) raise_deadlock(q.S);
    int rc = DBlock_retry(-1, q.S, owner, q.wait ? 1 : 0, &q.sleep, &q.total);
    if (rc == 0) return Next::FileCheck;
    if (q.group != 0) watchlock = owner;
    sem_give(q.S);
    wait_free();
    q.result = owner;
    return Next::Return;
  };
  if (mode == LK_CR) return Next::Continue;
  if (mode == LK_FS) {
    const int head = static_cast<int>(u32(e, FL_OWNER));
    unsigned char *list = file_list(s);
    const bool member = DBlist_find(list, head, my_sig()) == 1;
    int32_t first = 0, fpid = 0;
    DBlist_first(list, head, &first, &fpid);
    if (q.kind == 0) {
      if (q.latch != LK_EXCL) return Next::Continue;
      if (member) {
        sem_give(q.S);
        wait_free();
        int status = 0;
        int rc = DBfsemp(q.f, LK_IX, &status, q.flags);
        if (rc != 0) {
          q.result = rc;
          return Next::Return;
        }
        sem_take(q.S);
        return Next::Continue;
      }
      return blocked(first, fpid, 0);
    }
    if (q.kind == LK_READL) {
      covered = member;
      return Next::Continue;
    }
    return blocked(first, fpid, LK_READU);
  }
  if (own && q.kind != 0) {
    covered = true;
    return Next::Continue;
  }
  switch (mode) {
  case LK_FX:
    if (q.kind == 0)
      return (own || (q.latch != LK_SHARED && q.latch != LK_EXCL)) ? Next::Continue : direct_wait();
    return blocked(owner, opid, q.kind);
  case LK_XU:
    if (q.kind == 0) return own ? Next::Continue : blocked(owner, opid, 0, true);
    return blocked(owner, opid, q.kind, true);
  case LK_XR:
    if (q.kind == 0) return own ? Next::Continue : blocked(owner, opid, 0);
    return blocked(owner, opid, q.kind);
  case LK_IX:
    if (q.kind == 0) return (own || q.latch != LK_EXCL) ? Next::Continue : direct_wait();
    if (q.kind == LK_READL) return Next::Continue;
    return blocked(owner, opid, LK_READU);
  default:
    return Next::Continue;
  }
}

// SHARED latch: a READU of another process in the group.
bool other_readu_in_group(Request &q, int32_t &owner, int32_t &opid) {
  for (int i = 0; i < RUCHUNK; ++i) {
    unsigned char *e = record_entry(q.r, i);
    if (!entry_used(e)) break;
    if (u32(e, RL_INODE) != q.f->fd_ino || u32(e, RL_DEV) != q.f->fd_dev || i64(e, RL_GROUP) != q.group)
      continue;
    if ((u32(e, RL_STATE) & kReadU) && i32(e, RL_OWNER) != my_sig()) {
      owner = i32(e, RL_OWNER);
      opid = i32(e, RL_PID);
      return true;
    }
  }
  return false;
}

// EXCL latch on a group with record locks and no record kind asked.
Next excl_record_scan(Request &q) {
  unsigned char *list = record_list(q.r);
  for (int i = 0; i < RUCHUNK; ++i) {
    unsigned char *e = record_entry(q.r, i);
    if (!entry_used(e)) break;
    if (u32(e, RL_INODE) != q.f->fd_ino || u32(e, RL_DEV) != q.f->fd_dev || i64(e, RL_GROUP) != q.group)
      continue;
    const uint32_t state = u32(e, RL_STATE);
    if (state & kReadU) {
      const int32_t owner = i32(e, RL_OWNER);
      if (owner == my_sig()) continue;
      if (uint32_t *v = victim_word(); v && *v == 1) raise_deadlock(q.S);
      int rc = DBlock_retry(-1, q.S, owner, q.wait ? 1 : 0, &q.sleep, &q.total);
      self_check(q);
      if (rc == 0) return Next::FileCheck;
      sem_give(q.S);
      wait_free();
      q.result = owner;
      return Next::Return;
    }
    const int head = static_cast<int>(u32(e, RL_OWNER));
    int32_t first = 0, fpid = 0;
    DBlist_first(list, head, &first, &fpid);
    if (first != my_sig()) {
      for (int tries = 0;; ++tries) {
        int rc = DBlock_retry(-1, q.S, first, q.wait ? 1 : 0, &q.sleep, &q.total);
        if (rc == 0) {
          self_check(q);
          return Next::FileCheck;
        }
        if (q.group != 0) watchlock = first;
        self_check(q);
        if (q.wait || tries >= 3) {
          sem_give(q.S);
          wait_free();
          q.result = first;
          return Next::Return;
        }
        sem_give(q.S);
        sleep_ms(10);
        sem_take(q.S);
        if (!entry_used(e) || (u32(e, RL_STATE) & kReadU)) break;
        DBlist_first(list, static_cast<int>(u32(e, RL_OWNER)), &first, &fpid);
        if (first == my_sig()) break;
      }
      continue;
    }
    int32_t next = 0, npid = 0;
    if (DBlist_next(list, head, my_sig(), &next, &npid) == 1) {
      int rc = DBlock_retry(-1, q.S, next, q.wait ? 1 : 0, &q.sleep, &q.total);
      if (rc == 0) {
        self_check(q);
        return Next::FileCheck;
      }
      watchlock = next;
    }
  }
  return Next::Continue;
}

// Finds or takes the group's entry in the group table. Continue means granted (or, without a latch,
// go on to the record step).
Next group_step(Request &q, unsigned char *g) {
  const bool fresh = group_free(g);
  if (fresh) return q.latch ? Next::Continue : fail(q, -4, false);
  const uint16_t WR = u16(g, GL_WR), EX = u16(g, GL_EX), IN = u16(g, GL_IN), SH = u16(g, GL_SH),
                 RD = u16(g, GL_RD);
  const bool own = i32(g, GL_OWNER) == my_sig();
  const bool readl_ok = (q.f->fd_replflags & 0x800) != 0;
  switch (q.latch) {
  case 0:
    if (q.kind == 0) return fail(q, -4, true);
    if (q.kind == LK_READU) return (EX || (RD && readl_ok)) ? Next::Continue : fail(q, -4, true);
    if (q.kind == LK_READL)
      return (SH || (EX && own) || (RD && readl_ok)) ? Next::Continue : fail(q, -4, true);
    return Next::Continue;
  case LK_READ:
    if (WR || (RD & kCountMax)) return latch_wait(q, g, false);
    if (!EX && SH && q.kind == LK_READU) return latch_wait(q, g, true);
    if (EX && q.kind == LK_KIND_MASK) return latch_wait(q, g, true);
    return Next::Continue;
  case LK_SHARED: {
    if (WR) return latch_wait(q, g, false);
    if (EX && !own) return latch_wait(q, g, true);
    if (EX && own) return (SH & kCountMax) ? fail(q, -13, true) : Next::Continue;
    if (SH & kCountMax) return fail(q, -13, true);
    if (IN == 0 || SH) return Next::Continue;
    if (q.kind) return fail(q, -4, true);
    int32_t owner = 0, opid = 0;
    if (other_readu_in_group(q, owner, opid)) {
      if (uint32_t *v = victim_word(); v && *v == 1) raise_deadlock(q.S);
      int rc = DBlock_retry(-1, q.S, owner, q.wait ? 1 : 0, &q.sleep, &q.total);
      self_check(q);
      if (rc == 0) return Next::FileCheck;
      return fail(q, owner, false);
    }
    return Next::Continue;
  }
  case LK_EXCL:
    if (WR || SH || RD) return latch_wait(q, g, WR == 0);
    if (EX && !own) return latch_wait(q, g, true);
    if (EX && own) return (EX & kCountMax) ? fail(q, -20, true) : Next::Continue;
    if (IN && q.kind == 0) return excl_record_scan(q);
    return Next::Continue;
  case LK_WRITE:
    if (WR || EX || SH || RD) return latch_wait(q, g, WR == 0);
    return Next::Continue;
  default:
    return fail(q, -4, false);
  }
}

struct RecordOutcome {
  bool new_entry = false; // a record entry was made
  bool wrote = false;     // the request wrote a record entry
  bool promoted = false;  // READL turned into READU
  bool held_same = false; // the same kind was already held
  int existing = 0;       // the kind found
};

// Finds, checks and writes the record entry of the request.
Next record_step(Request &q, unsigned char *g, bool covered, RecordOutcome &out) {
  if (covered) return Next::Continue;
  const uint16_t IN = group_free(g) ? 0 : u16(g, GL_IN);
  int i = -1, existing = 0;
  int first_free = -1;
  const size_t E = size_t(entry_size());
  const unsigned char *at = record_entry(q.r, 0);
  for (int k = 0, n = RUCHUNK; k < n; ++k, at += E) {
    if (!entry_used(at)) {
      first_free = k;
      break;
    }
    if (IN != 0 && entry_matches_at(at, q.r, k, q.f, q.group, q.id)) {
      i = k;
      existing = (u32(at, RL_STATE) & kReadU) ? LK_READU : LK_READL;
      break;
    }
  }
  const int N = continuations(q.f, q.id.len);
  if (i < 0) i = first_free < 0 ? RUCHUNK : first_free;
  if (existing == 0 && i + N >= RUCHUNK) {
    // No room: wait for the section to empty; the slot names no particular owner.
    int rc = blocked_wait(q, 0, 0, 2, q.r, q.kind);
    if (rc == 0) return Next::FileCheck;
    din_full(q.f, q.id);
    q.result = -17;
    return Next::Return;
  }
  out.existing = existing;
  unsigned char *e = record_entry(q.r, i);
  unsigned char *list = record_list(q.r);
  bool readl = false, readu = false;
  if (existing == 0) {
    if ((IN & kCountMax) && !group_free(g)) return fail(q, -14, false);
    out.new_entry = true;
    readl = q.kind == LK_READL;
    readu = !readl;
  } else if (existing == LK_READU) {
    const int32_t owner = i32(e, RL_OWNER);
    if (owner != my_sig()) {
      int rc = blocked_wait(q, owner, i32(e, RL_PID), 2, q.r, q.kind);
      if (rc == 0) return Next::FileCheck;
      q.result = rc;
      return Next::Return;
    }
    if (q.kind == LK_READL && (q.flags & LK_NOFILECHECK)) {
      put<uint32_t>(e, RL_STATE, 0);
      put<uint32_t>(e, RL_OWNER, 0);
      put<int32_t>(e, RL_PID, 0);
      readl = true;
    } else {
      watchlock = my_sig();
      trace_mark(q.trace, 1, 'E');
      out.held_same = q.kind != LK_READL;
      return Next::Continue;
    }
  } else { // READL
    const int head = static_cast<int>(u32(e, RL_OWNER));
    int32_t first = 0, fpid = 0;
    DBlist_first(list, head, &first, &fpid);
    if (q.kind == LK_READL) {
      if (DBlist_find(list, head, my_sig()) == 1) {
        trace_mark(q.trace, 1, 'E');
        out.held_same = true;
        return Next::Continue;
      }
      if ((u32(e, RL_STATE) & 0x7FFF) >= 32767) return fail(q, -18, false);
      if (DBlist_space(list, 1) == 0) return fail(q, -19, false);
      readl = true;
    } else if (q.kind == LK_KIND_MASK) {
      if (DBlist_find(list, head, my_sig()) >= 0) DBlist_drop(list, head);
      readu = true;
    } else if (first == my_sig()) {
      int32_t next = 0, npid = 0;
      if (DBlist_next(list, head, my_sig(), &next, &npid) == 1) {
        int rc = blocked_wait(q, next, npid, 2, q.r, LK_READU);
        if (rc == 0) return Next::FileCheck;
        q.result = rc;
        return Next::Return;
      }
      put<uint32_t>(e, RL_STATE, (u32(e, RL_STATE) & 0x7FFF) - 1);
      DBlist_drop(list, head);
      trace_mark(q.trace, 1, 'P');
      out.promoted = true;
      readu = true;
    } else {
      int rc = blocked_wait(q, first, fpid, 2, q.r, LK_READU);
      if (rc == 0) return Next::FileCheck;
      q.result = rc;
      return Next::Return;
    }
  }
  // Write the record entry.
  const bool was_readl = existing == LK_READL && readl;
  entry_write_key(e, q.f, q.group, q.id, N);
  if (readl) {
    const int head = was_readl ? static_cast<int>(u32(e, RL_OWNER)) : 0;
    const int nh = DBlist_add(list, head, my_sig(), my_pid());
    if (nh < 0) {
      if (out.new_entry) std::memset(e, 0, size_t(entry_size()));
      return fail(q, -19, false);
    }
    put<uint32_t>(e, RL_OWNER, static_cast<uint32_t>(nh));
    put<uint32_t>(e, RL_STATE, (was_readl ? (u32(e, RL_STATE) & 0x7FFF) : 0) + 1);
    put<int32_t>(e, RL_PID, 0);
  } else if (readu) {
    put<int32_t>(e, RL_OWNER, my_sig());
    put<uint32_t>(e, RL_STATE, kReadU);
    put<int32_t>(e, RL_PID, my_pid());
  }
  if (N > 0) DBmkfaket25(q.f, q.id.len - 63, q.id.bytes + 63, N, q.r, i + 1);
  out.wrote = true;
  return Next::Continue;
}

// Grants the request: takes the group entry when it is free and records
// the latch the process now holds.
void grant(Request &q, unsigned char *g, const RecordOutcome &out) {
  if (group_free(g)) group_fill(g, q.f, q.group);
  if (q.latch) {
    if (DBlatchcnt < 32)
      latch_append(q.latch, q.f, q.group);
    else
      trace_mark(q.trace, 1, 'Z');
    if (TX_active) TXlatch_add(&TX_active->latches, &TX_active->latch_pool, q.f, q.group, q.latch);
  }
  const bool EX = u16(g, GL_EX) != 0;
  auto bump = [g](uint32_t off) { put<uint16_t>(g, off, static_cast<uint16_t>(u16(g, off) + 1)); };
  switch (q.latch) {
  case LK_SHARED:
    bump(GL_SH);
    if (!EX) put<int32_t>(g, GL_OWNER, my_sig());
    break;
  case LK_READ:
    bump(GL_RD);
    if (!EX) put<int32_t>(g, GL_OWNER, my_sig());
    break;
  case LK_EXCL:
    if (!EX) put<int32_t>(g, GL_OWNER, my_sig());
    bump(GL_EX);
    break;
  case LK_WRITE:
    // The owner before the count, so that the sweep of a process that died
    // in between finds its latch.
    put<int32_t>(g, GL_OWNER, my_sig());
    set_write_latch(g, true);
    break;
  default:
    if (q.kind == LK_READL) put<int32_t>(g, GL_OWNER, my_sig());
  }
  // Every new record entry counts in IN, whatever latch came with it, so
  // that its release finds and removes it.
  if (out.new_entry) bump(GL_IN);
  if (q.latch) q.f->fd_latchaddr = q.group;
}

} // namespace

extern "C" KQ_EXPORT int DBlock_retry(int second_sem, int section_sem, int result, int wait, int *sleep,
                                      int *total) {
  if (!wait) {
    // A request that does not wait still looks for a holder that died
    // (at most every quarter of a second): when one is found and what it
    // held is given back, the request looks again instead of giving up.
    if (!dead_holders_check_due()) return result;
    if (second_sem != -1) sem_give(second_sem);
    sem_give(section_sem);
    const int released = release_dead_if_due();
    if (second_sem != -1) sem_take(second_sem);
    sem_take(section_sem);
    return released > 0 ? 0 : result;
  }
  if (second_sem != -1) sem_give(second_sem);
  sem_give(section_sem);
  std::fflush(stdout); // what was written shows while the request waits
  *total += *sleep;
  // The sleep is cut short when a process that used the tables is found
  // dead and what it held is given back: the blocking lock may be gone.
  for (int left = *sleep * 1000; left > 0; left -= 250) {
    usleep(static_cast<useconds_t>(left < 250 ? left : 250) * 1000);
    if (release_dead_if_due() > 0) break;
  }
  if (++*sleep > 15) *sleep = 1;
  if (second_sem != -1) sem_take(second_sem);
  sem_take(section_sem);
  if (DBlockwait_limit != 0 && *total > DBlockwait_limit) return result;
  return 0;
}

extern "C" KQ_EXPORT int DBfile_retry(int sem, int result, int wait, int *sleep, int *total) {
  return DBlock_retry(-1, sem, result, wait, sleep, total);
}

extern "C" KQ_EXPORT int DBrsemp(fdesc *file, int64_t group, STR id, int mode, int flags) {
  Request q{};
  q.f = file;
  q.group = group;
  make_id(q.id, id);
  q.mode = mode;
  q.flags = flags;
  q.latch = mode & LK_LATCH_MASK;
  q.kind = mode & LK_KIND_MASK;
  q.wait = (flags & LK_WAIT) != 0;
  q.trace = trace_begin("DBrsemp", file, group, &q.id, q.latch, q.kind != 0,
                        "    %s %23.23s grp %15s latch %6d lock    %2d");
  if (q.trace) {
    const char *names[] = {" READ ", "SHARED", " EXCL ", " WRITE"};
    int li = q.latch == LK_READ     ? 0
             : q.latch == LK_SHARED ? 1
             : q.latch == LK_EXCL   ? 2
             : q.latch == LK_WRITE  ? 3
                                    : -1;
    if (li >= 0) std::memcpy(q.trace + 62, names[li], 6);
    if (q.kind) std::memcpy(q.trace + 74, q.kind == LK_READL ? "RL" : q.kind == LK_READU ? "RU" : "R ", 2);
  }
  if (file->fd_mf.mf_remote) {
    trace_mark(q.trace, 0, 'N');
    return velmora::lock::remote_locks().operation(3, file, mode, nullptr, q.wait ? 1 : 0, group, nullptr,
                                                   q.id.len, q.id.bytes);
  }
  if (!DBshmseg || _USEMNUM <= 0) return -6;
  g_wait.kind = 0;
  g_wait.owner = 0;
  g_wait.ownerpid = 0;
  g_wait.slot = 0;
  q.r = record_section(file, group);
  q.S = _FSEMNUM + q.r;
  holder_register();

  Critical critical;
  RecordOutcome out;
  unsigned char *g = nullptr;
  for (;;) { // start (or start again after a wait)
    if (q.kind && group != 0) watchlock = 0;
    if (q.kind) section_lines_ahead(q.r);
    if (sem_take(q.S) != 0) return -6;
    q.sleep = 1;
    q.total = 0;
    Next n = Next::FileCheck;
    while (n == Next::FileCheck) {
      out = RecordOutcome{};
      bool covered = false;
      n = file_lock_check(q, covered);
      if (n != Next::Continue) continue;
      g = find_group(q.r, file, group);
      if (!g) {
        sem_give(q.S);
        sleep_ms(10);
        n = Next::Start;
        break;
      }
      n = group_step(q, g);
      if (n != Next::Continue) continue;
      if (q.kind) n = record_step(q, g, covered, out);
    }
    if (n == Next::Start) continue;
    if (n == Next::Return) return q.result;
    break;
  }
  grant(q, g, out);
  history(3, file, group, mode);
  sem_give(q.S);
  if (q.kind) {
    if (TX_active && !(flags & LK_NOFILECHECK) && (out.wrote || out.held_same))
      velmora::lock::report_record_lock(file, q.id.len, q.id.bytes, group, q.kind, out.existing);
    file->fd_replflags &= ~(3u << 18);
    if (out.wrote) file->fd_replflags |= 1u << 19;
    if (out.promoted) file->fd_replflags |= 1u << 18;
  }
  wait_free();
  trace_mark(q.trace, 0, 'S');
  if (q.kind && group != 0 && watchlock) trace_mark(q.trace, 1, 'W');
  return 0;
}

namespace {
int give_back(fdesc *file, int64_t group, STR id_str, int mode, bool *found);
} // namespace

extern "C" KQ_EXPORT int DBrsemv(fdesc *file, int64_t group, STR id_str, int mode) {
  return give_back(file, group, id_str, mode, nullptr);
}

namespace {

// DBrsemv's work; found, when given, tells whether this process's lock on
// the ID was there to give back.
int give_back(fdesc *file, int64_t group, STR id_str, int mode, bool *found) {
  RecordId id;
  make_id(id, id_str);
  const int latch = mode & LK_LATCH_MASK, kind = mode & LK_KIND_MASK;
  char *trace = trace_begin("DBrsemv", file, group, &id, latch, kind != 0,
                            "    %s %23.23s grp %15s latch %6d lock    %2d");
  if (trace && latch) {
    const char *names[] = {" READ ", "SHARED", " EXCL ", " WRITE"};
    int li = latch == LK_READ     ? 0
             : latch == LK_SHARED ? 1
             : latch == LK_EXCL   ? 2
             : latch == LK_WRITE  ? 3
                                  : -1;
    if (li >= 0)
      std::memcpy(trace + 62, names[li], 6);
    else
      std::memcpy(trace + 62, "BAD", 3);
  }
  if (file->fd_mf.mf_remote) {
    trace_mark(trace, 0, 'N');
    return velmora::lock::remote_locks().operation(4, file, mode, nullptr, 0, group, nullptr, id.len,
                                                   id.bytes);
  }
  if (!DBshmseg || _USEMNUM <= 0) return -7;
  const int r = record_section(file, group), S = _FSEMNUM + r;
  Critical critical;
  if (kind) section_lines_ahead(r);
  if (sem_take(S) != 0) return -6;
  int held = -1;
  if (latch) {
    held = latch_find(latch, file, group, TX_active != nullptr);
    if (held < 0 && group == 0) {
      sem_give(S);
      return 0;
    }
  }
  unsigned char *g = find_group(r, file, group);
  if (!g || group_free(g)) {
    latch_remove(held);
    sem_give(S);
    if (latch) file->fd_latchaddr = 0;
    trace_mark(trace, 1, 'G');
    return 0;
  }
  int result = 0;
  if (kind) {
    if (u16(g, GL_IN) == 0) {
      trace_mark(trace, 1, 'N');
    } else {
      int i = -1;
      const size_t E = size_t(entry_size());
      unsigned char *e = record_entry(r, 0);
      for (int k = 0, n = RUCHUNK; k < n && entry_used(e); ++k, e += E)
        if (entry_matches_at(e, r, k, file, group, id)) {
          i = k;
          break;
        }
      if (i < 0) {
        trace_mark(trace, 1, 'Q');
      } else {
        unsigned char *list = record_list(r);
        if (u32(e, RL_STATE) & kReadU) {
          trace_mark(trace, 75, 'u');
          if (i32(e, RL_OWNER) == my_sig()) {
            remove_record(r, i, g);
            if (found != nullptr) *found = true;
          } else {
            result = -1;
          }
        } else {
          trace_mark(trace, 75, 'l');
          const int head = static_cast<int>(u32(e, RL_OWNER));
          if (DBlist_find(list, head, my_sig()) == 1) {
            const uint32_t count = (u32(e, RL_STATE) & 0x7FFF) - 1;
            put<uint32_t>(e, RL_STATE, count);
            const int nh = DBlist_delete(list, head, my_sig());
            if (found != nullptr) *found = true;
            if (nh > 0) {
              put<uint32_t>(e, RL_OWNER, static_cast<uint32_t>(nh));
            } else {
              remove_record(r, i, g);
            }
          } else {
            result = -1;
          }
        }
      }
    }
  }
  if (latch) {
    auto lower = [&](uint32_t off, char mark) {
      if (u16(g, off) > 0)
        put<uint16_t>(g, off, static_cast<uint16_t>(u16(g, off) - 1));
      else
        trace_mark(trace, 1, mark);
    };
    switch (latch) {
    case LK_EXCL:
      lower(GL_EX, 'e');
      break;
    case LK_READ:
      lower(GL_RD, 'r');
      break;
    case LK_SHARED:
      lower(GL_SH, 's');
      break;
    case LK_WRITE:
      if (u16(g, GL_WR) == 0) trace_mark(trace, 1, 'w');
      set_write_latch(g, false);
      break;
    }
    file->fd_latchaddr = 0;
  }
  // A group entry lives while any count is non-zero: a record-only release
  // that empties it removes it as a latch release does.
  if (group_empty(g)) remove_group(r, g);
  if (latch) {
    latch_remove(held);
    if (TX_active && TXlatch_remove(&TX_active->latches, &TX_active->latch_pool, file, group, latch) != 0)
      trace_mark(trace, 3, 'N');
  }
  history(4, file, group, mode);
  sem_give(S);
  if (result != -1) trace_mark(trace, 0, 'S');
  return result;
}

} // namespace

extern "C" KQ_EXPORT void DBlockerr(int code, int fatal_flag) {
  static const char *const texts[] = {
      "\nLock error: invalid lock requested.\n",
      "\nLock error: deadlock detected.\n",
      "\nLock error: unable to acquire group semaphore.\n",
      "\nLock error: unable to release group semaphore.",
      "\nLock error: unable to acquire file semaphore.\n",
      "\nLock error: unable to release file semaphore.\n",
      "\nLock error: file lock table full.\n",
      "\nLock error: shared file lock maximum exceeded.\n",
      "\nLock error: shared file lock table full.\n",
      "\nLock error: shared group latch maximum exceeded.\n",
      "\nLock error: information group latch maximum exceeded.\n",
      "\nLock error: read group latch maximum exceeded.\n",
      "\nLock error: group lock table full.\n",
      "\nLock error: record lock table full.\n",
      "\nLock error: shared record lock maximum exceeded.\n",
      "\nLock error: shared record lock table full.\n",
  };
  if (code <= -4 && code >= -19)
    std::fputs(texts[-4 - code], velmora::error_output());
  else if (code > 0)
    warning(KQMSG_LATCH_BUSY, code);
  if (fatal_flag) fatal(KQMSG_LOCK_REFUSED);
}

// ---- Transaction latch lists ------------------------------------------------

extern "C" KQ_EXPORT int TXlatch_add(TXlatch **list, TXlatch **pool, fdesc *file, int64_t group,
                                     int32_t mode) {
  Critical critical;
  TXlatch *n = *pool;
  if (n)
    *pool = n->next;
  else
    n = new TXlatch{};
  n->file = file;
  n->group = group;
  n->mode = mode;
  n->next = *list;
  *list = n;
  return 0;
}

extern "C" KQ_EXPORT int TXlatch_remove(TXlatch **list, TXlatch **pool, fdesc *file, int64_t group,
                                        int32_t mode) {
  Critical critical;
  TXlatch **pp = list;
  if (!file) {
    if (!*pp) return 1;
  } else {
    for (; *pp; pp = &(*pp)->next) {
      TXlatch *n = *pp;
      if (n->group == group && n->mode == mode && n->file && n->file->fd_ino == file->fd_ino &&
          n->file->fd_dev == file->fd_dev)
        break;
    }
    if (!*pp) return 1;
  }
  TXlatch *n = *pp;
  *pp = n->next;
  *n = TXlatch{};
  n->next = *pool;
  *pool = n;
  return 0;
}

extern "C" KQ_EXPORT void TXlatch_freeall(TXlatch **list, TXlatch **pool) {
  Critical critical;
  for (TXlatch **head : {list, pool})
    while (*head) {
      TXlatch *n = *head;
      *head = n->next;
      delete n;
    }
}

extern "C" KQ_EXPORT void TXlatch_releaseall(TXlatch **list) {
  Critical critical;
  while (*list) {
    TXlatch *n = *list;
    *list = n->next;
    DBrsemv(n->file, n->group, STR{0, nullptr}, n->mode);
    delete n;
  }
}

// Gives back this process's record lock on the ID under the group, no
// latch asked or given: 1 when the lock was there and is given back, 0
// when this process holds none there (a split may have moved it), or
// DBrsemv's code.
extern "C" KQ_EXPORT int DBrsemv_held(fdesc *file, int64_t group, STR id) {
  bool found = false;
  const int rc = give_back(file, group, id, LK_KIND_MASK, &found);
  return rc != 0 ? rc : (found ? 1 : 0);
}
