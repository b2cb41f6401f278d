// File locks: DBfsemp takes a file lock, converts the one this process holds
// or only asks in which mode the file is held; DBfsemv gives it back;
// DBfsemchk looks through every record section for record locks and group
// latches that a new file lock must not coexist with.
//
// A file's entry lies in file section (identity mod F), guarded by engine
// semaphore s of the same number. The shared mode FS keeps its holders in an
// owner list of the section; every other mode has one owner. While a section
// semaphore is held, record-section semaphores F + r are taken one at a time
// in ascending order, never the other way round.
#include "lock_tables.h"

#include "velmora/remote_locks.h"
#include "velmora/service.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

using namespace velmora::lk;


namespace {

constexpr uint32_t kFsCountMask = 0x7FFF;
// DBfsemchk flags.
constexpr int kChkAnyReadU = 1;           // a READU of anybody, the caller included
constexpr int kChkOtherReadU = 2;         // a READU of another process
constexpr int kChkReadL = 4;              // a READL of another process (or shared with one)
constexpr int kChkAnyReadL = 8;           // a READL of anybody
constexpr int kChkReadLatch = 0x30000000; // a group read latch refuses at once

int file_section(const fdesc *f) {
  return static_cast<int>(f->fd_ino % static_cast<uint32_t>(_FSEMNUM));
}
unsigned char *flock_entry(int s, int i) {
  return _ULFKPTR + size_t(s) * _LFKOFF + size_t(i) * FL_SIZE;
}
uint32_t mode_of(const unsigned char *e) {
  return u32(e, FL_MODE) & LK_FMODE_MASK;
}
int fs_count(const unsigned char *e) {
  return static_cast<int>(u32(e, FL_MODE) & kFsCountMask);
}

// The file's entry or the first free one of the section (index), -1 when the
// section is full and holds no entry of the file.
int scan_section(int s, const fdesc *f) {
  for (int i = 0; i < _ULFKNUM; ++i) {
    const unsigned char *e = flock_entry(s, i);
    if (u32(e, FL_INODE) == 0) return i;
    if (u32(e, FL_INODE) == f->fd_ino && u32(e, FL_DEV) == f->fd_dev) return i;
  }
  return -1;
}

// Removes entry i of section s, keeping the used entries at the front.
void remove_flock(int s, int i) {
  int last = i;
  for (int k = i + 1; k < _ULFKNUM && u32(flock_entry(s, k), FL_INODE) != 0; ++k)
    last = k;
  if (last != i) std::memcpy(flock_entry(s, i), flock_entry(s, last), FL_SIZE);
  std::memset(flock_entry(s, last), 0, FL_SIZE);
}

void set_single(unsigned char *e, uint32_t mode) {
  put<int32_t>(e, FL_OWNER, my_sig());
  put<uint32_t>(e, FL_MODE, mode);
  put<int32_t>(e, FL_PID, my_pid());
}

// Makes the entry FS with this process as its only holder; false when the
// owner list has no free node (the entry is then left as it was).
bool set_fs_alone(int s, unsigned char *e) {
  const int head = DBlist_add(file_list(s), 0, my_sig(), my_pid());
  if (head <= 0) return false;
  put<uint32_t>(e, FL_OWNER, static_cast<uint32_t>(head));
  put<uint32_t>(e, FL_MODE, LK_FS | 1u);
  put<int32_t>(e, FL_PID, 0);
  return true;
}

// Gives an FS entry's holder list back (before the entry takes another mode).
void drop_fs_list(int s, unsigned char *e) {
  DBlist_drop(file_list(s), static_cast<int>(u32(e, FL_OWNER)));
}

// Writes the mode into trace columns 74-77 (IX as "FSIX" read from 74).
void trace_mode(char *t, uint32_t m) {
  if (!t) return;
  if (m == 0) {
    t[74] = ' ';
  } else if (m == LK_IX) {
    t[75] = 'I';
    t[76] = 'X';
  } else if (const char *l = file_mode_label(m)) {
    t[74] = l[0];
    t[75] = l[1];
  }
}

char *ftrace(const char *fmt, const fdesc *f) {
  if (!TRACElock) return nullptr;
  char *slot = TRACEentry();
  if (!slot) return nullptr;
  char name[24] = "no name";
  if (f->fd_mf.mf_path) {
    const size_t n = std::strlen(f->fd_mf.mf_path);
    std::snprintf(name, sizeof name, "%s", f->fd_mf.mf_path + (n > 23 ? n - 23 : 0));
  }
  std::memset(slot, ' ', 99);
  const int n = std::snprintf(slot, 100, fmt, name, DBop_code);
  if (n >= 0 && n < 99) slot[n] = ' ';
  slot[79] = '\0';
  return slot;
}

// What the conversion table decides for a request on a held file.
enum class Act { Covered, Kept, Convert, ConvertCheck, Join, Wait, Refuse, CoveredOrFs, CoveredOrIx };

struct Decision {
  Act act;
  uint32_t to = 0; // the entry's new mode for Convert and ConvertCheck
};

// own: the first owner is this process; held FS is handled by the caller.
Decision decide(uint32_t req, uint32_t held, bool own) {
  auto own_or_wait = [own](Decision d) { return own ? d : Decision{Act::Wait}; };
  switch (req) {
  case LK_FS:
    if (held == LK_IX || held == LK_FX) return own_or_wait({Act::CoveredOrFs});
    if (held == LK_XU || held == LK_XR) return own_or_wait({Act::Convert, LK_FS});
    return own ? Decision{Act::Refuse} : Decision{Act::Wait}; // CR
  case LK_IX:
    if (held == LK_IX) return own_or_wait({Act::Covered});
    if (held == LK_FX) return own_or_wait({Act::CoveredOrIx});
    if (held == LK_XU || held == LK_XR) return own_or_wait({Act::Convert, LK_IX});
    return own ? Decision{Act::Refuse} : Decision{Act::Wait};
  case LK_FX:
  case LK_XR:
  case LK_XU:
    if (held == LK_IX) return own_or_wait({Act::ConvertCheck, req});
    if (held == LK_FX)
      return own_or_wait(req == LK_FX ? Decision{Act::Covered} : Decision{Act::Convert, req});
    if (held == LK_XU) {
      if (req == LK_XR) return {Act::Refuse};
      return own_or_wait(req == LK_XU ? Decision{Act::Kept} : Decision{Act::Convert, req});
    }
    if (held == LK_XR) {
      if (req == LK_XU) return {Act::Refuse};
      return own_or_wait(req == LK_XR ? Decision{Act::Kept} : Decision{Act::Convert, req});
    }
    if (req != LK_FX) return {Act::Refuse}; // XU or XR against CR
    return own ? Decision{Act::Refuse} : Decision{Act::Wait};
  case LK_CR:
    if (held == LK_CR) return own_or_wait({Act::Kept});
    return own ? Decision{Act::Refuse} : Decision{Act::Wait};
  default:
    return {Act::Refuse};
  }
}

// Whether this process holds a latch on the file's group (a read latch
// whose owner word names the caller can then not be waited out).
bool holds_latch_on(const unsigned char *g) {
  for (int i = 0; i < DBlatchcnt; ++i) {
    const DBlatch &l = DBlatchtab[i];
    if (l.file && l.file->fd_ino == u32(g, GL_INODE) && l.file->fd_dev == u32(g, GL_DEV) &&
        l.group == i64(g, GL_GROUP))
      return true;
  }
  return false;
}

// The record-lock conflict of section r for the file under the flags, if any.
bool record_conflict(int r, const fdesc *f, int flags, int32_t own, int32_t &who) {
  unsigned char *list = record_list(r);
  for (int k = 0; k < RUCHUNK; ++k) {
    const unsigned char *e = record_entry(r, k);
    if (!entry_used(e)) break;
    if (u32(e, RL_INODE) != f->fd_ino || u32(e, RL_DEV) != f->fd_dev) continue;
    if (i64(e, RL_GROUP) == kContinuationGroup) continue;
    if (u32(e, RL_STATE) & kReadU) {
      const int32_t o = i32(e, RL_OWNER);
      if ((flags & kChkAnyReadU) || ((flags & kChkOtherReadU) && o != own)) {
        who = o;
        return true;
      }
      continue;
    }
    const int head = static_cast<int>(u32(e, RL_OWNER));
    int32_t first = 0, fpid = 0;
    if (DBlist_first(list, head, &first, &fpid) != 1) continue;
    if (flags & kChkAnyReadL) {
      who = first;
      return true;
    }
    if (flags & kChkReadL) {
      if (first != own) {
        who = first;
        return true;
      }
      int32_t next = 0, npid = 0;
      if (DBlist_next(list, head, own, &next, &npid) == 1) {
        who = next;
        return true;
      }
    }
  }
  return false;
}

} // namespace

extern "C" KQ_EXPORT int DBfsemchk(fdesc *file, int fsem, int flags, int32_t own, int wait) {
  int sleep = 1, total = 0;
  for (int r = 0; r < _USEMNUM; ++r) {
    const int rs = _FSEMNUM + r;
    if (sem_take(rs) != 0) return -6;
    int relooks = 0;
  rescan:
    for (int i = 0; i < _ULOKNUM; ++i) {
      unsigned char *g = group_entry(r, i);
      if (group_free(g)) break;
      if (u32(g, GL_INODE) != file->fd_ino || u32(g, GL_DEV) != file->fd_dev) continue;
      int32_t who = 0;
      bool conflict = false, latch = false, self = false;
      if (u16(g, GL_IN) != 0) {
        conflict = record_conflict(r, file, flags, own, who);
        self = conflict && who == own; // the caller's own READU: waiting cannot end it
      } else if (flags != kChkReadL) {
        const int32_t gown = i32(g, GL_OWNER);
        const bool both = (flags & (kChkOtherReadU | kChkReadL)) == (kChkOtherReadU | kChkReadL);
        if (u16(g, GL_EX) && gown != own) {
          conflict = true;
        } else if (u16(g, GL_EX) && flags == kChkAnyReadU) {
          sem_give(rs);
          return -21;
        } else if (u16(g, GL_WR) && gown != own) {
          conflict = true;
        } else if (u16(g, GL_SH) && gown != own && both) {
          conflict = true;
        } else if (u16(g, GL_RD) && (flags & kChkReadLatch)) {
          sem_give(rs);
          return -1;
        } else if (u16(g, GL_RD) && both) {
          conflict = true;
          self = gown == own && holds_latch_on(g);
        }
        if (conflict) {
          who = gown;
          latch = true;
        }
      }
      if (!conflict) continue;
      // A conflict with the caller's own lock is answered at once: no wait
      // can end it.
      const int rc = self ? who : DBlock_retry(fsem, rs, who, wait, &sleep, &total);
      if (rc == 0) goto rescan;
      if (latch && !wait && relooks < 4) {
        ++relooks;
        sem_give(fsem);
        sem_give(rs);
        usleep(10 * 1000);
        sem_take(fsem);
        sem_take(rs);
        goto rescan;
      }
      const bool still = !group_free(g) && u32(g, GL_INODE) == file->fd_ino && u32(g, GL_DEV) == file->fd_dev;
      if (still) {
        sem_give(rs);
        return rc;
      }
      break;
    }
    sem_give(rs);
  }
  return 0;
}

extern "C" KQ_EXPORT int DBfsemp(fdesc *file, uint32_t mode, int *held, int flags) {
  int dummy = 0;
  if (!held) held = &dummy;
  g_wait.kind = 0;
  g_wait.owner = 0;
  g_wait.ownerpid = 0;
  g_wait.slot = 0;
  watchlock = 0;
  *held = 0;
  const bool wait = (flags & 1) != 0, restore = (flags & 2) != 0;
  char *trace = ftrace("    DBfsemp %23.23s                                  lock F  %2d", file);
  trace_mode(trace, mode);
  if (file->fd_mf.mf_remote) {
    trace_mark(trace, 0, 'N');
    if (velmora::lock::remote_locks().operation(1, file, static_cast<int>(mode), held, wait ? 1 : 0, 0,
                                                nullptr, 0, nullptr) != 0)
      return -1;
    file->fd_filelock = mode == LK_FX ? 2 : 1;
    return 0;
  }
  if (!DBshmseg || _FSEMNUM <= 0) return -8;
  const int s = file_section(file);
  unsigned char *list = file_list(s);
  holder_register();
  Critical critical;
  if (sem_take(s) != 0) return -8;
  int sleep = 1, total = 0;
  auto granted = [&](bool report, uint32_t previous) {
    history(1, file, 0, static_cast<int32_t>(mode));
    sem_give(s);
    if (!TX_active)
      file->fd_filelock = mode == LK_FX ? 2 : 1;
    else if (report && !restore)
      velmora::lock::report_file_lock(file, mode, previous);
    wait_free();
    trace_mark(trace, 0, 'S');
    return 0;
  };
  for (;;) {
    int i = scan_section(s, file);
    if (i < 0) {
      if (mode == 0) {
        sem_give(s);
        return 0;
      }
      sem_give(s);
      usleep(10 * 1000);
      if (sem_take(s) != 0) return -8;
      continue;
    }
    unsigned char *e = flock_entry(s, i);
    if (u32(e, FL_INODE) == 0) {
      if (mode == 0) {
        sem_give(s);
        trace_mark(trace, 0, 'S');
        return 0;
      }
      // A new entry.
      put<uint32_t>(e, FL_INODE, file->fd_ino);
      put<uint32_t>(e, FL_DEV, file->fd_dev);
      int check = 0;
      if (mode == LK_FS) {
        const int head = DBlist_add(list, 0, my_sig(), my_pid());
        if (head <= 0) {
          std::memset(e, 0, FL_SIZE);
          sem_give(s);
          return -1;
        }
        put<uint32_t>(e, FL_OWNER, static_cast<uint32_t>(head));
        put<uint32_t>(e, FL_MODE, LK_FS | 1u);
        put<int32_t>(e, FL_PID, 0);
        check = kChkAnyReadU;
      } else {
        set_single(e, mode);
        check = mode == LK_CR   ? 0
                : mode == LK_IX ? kChkOtherReadU
                : mode == LK_XR ? (kChkOtherReadU | kChkReadL | kChkReadLatch)
                                : (kChkOtherReadU | kChkReadL);
      }
      int rc = check ? DBfsemchk(file, s, check, my_sig(), wait ? 1 : 0) : 0;
      if (mode == LK_FS && rc != 0) {
        DBlist_drop(list, static_cast<int>(u32(e, FL_OWNER)));
        if (rc == -21) {
          // The caller's own exclusive group latch: the lock becomes IX.
          set_single(e, LK_IX);
          rc = DBfsemchk(file, s, kChkOtherReadU, my_sig(), wait ? 1 : 0);
        }
      }
      if (rc != 0) {
        // The section may have changed while the check waited: find the
        // entry again before freeing it.
        const int k = scan_section(s, file);
        if (k >= 0 && u32(flock_entry(s, k), FL_INODE) != 0) remove_flock(s, k);
        if (rc > 0) watchlock = rc;
        sem_give(s);
        wait_free();
        return rc;
      }
      return granted(true, 0);
    }

    // The file has an entry.
    const uint32_t hmode = mode_of(e);
    *held = static_cast<int>(hmode);
    const bool fs = hmode == LK_FS;
    const int head = fs ? static_cast<int>(u32(e, FL_OWNER)) : 0;
    int32_t first = 0, first_pid = 0;
    if (fs)
      DBlist_first(list, head, &first, &first_pid);
    else {
      first = i32(e, FL_OWNER);
      first_pid = i32(e, FL_PID);
    }
    const bool own = first == my_sig();
    const bool member = fs ? DBlist_find(list, head, my_sig()) == 1 : own;
    if (mode == 0) {
      if (!member) *held = 0;
      sem_give(s);
      trace_mark(trace, 0, 'S');
      return 0;
    }
    int32_t blocker = first, blocker_pid = first_pid;
    bool wait_now = false;
    int result = 0;
    bool covered = false, report = true;
    if (fs) {
      if (mode == LK_FS) {
        if (member) {
          covered = true;
        } else if (fs_count(e) < 32767 && DBlist_space(list, 1) == 1) {
          DBlist_add(list, head, my_sig(), my_pid());
          put<uint32_t>(e, FL_MODE, LK_FS | static_cast<uint32_t>(fs_count(e) + 1));
        } else {
          result = -1;
        }
      } else if (mode == LK_CR) {
        if (own)
          result = -1;
        else
          wait_now = true;
      } else if (own) {
        int32_t next = 0, npid = 0;
        if (DBlist_next(list, head, my_sig(), &next, &npid) == 1) {
          blocker = next;
          blocker_pid = npid;
          wait_now = true;
        } else {
          // The only holder: the list goes, the entry takes the new mode.
          drop_fs_list(s, e);
          set_single(e, mode);
          trace_mark(trace, 1, 'P');
          if (mode != LK_IX) {
            const int rc = DBfsemchk(file, s, kChkReadL, my_sig(), wait ? 1 : 0);
            if (rc != 0) {
              set_fs_alone(s, e);
              result = rc;
              blocker = rc;
            }
          }
        }
      } else {
        wait_now = true;
      }
    } else {
      const Decision d = decide(mode, hmode, own);
      switch (d.act) {
      case Act::Covered:
        covered = true;
        break;
      case Act::CoveredOrFs:
        if (restore)
          set_fs_alone(s, e);
        else
          covered = true;
        break;
      case Act::CoveredOrIx:
        if (restore)
          set_single(e, LK_IX);
        else
          covered = true;
        break;
      case Act::Kept:
        break;
      case Act::Convert:
        if (d.to == LK_FS)
          set_fs_alone(s, e);
        else
          set_single(e, d.to);
        trace_mark(trace, 1, hmode == LK_XU || hmode == LK_XR ? 'D' : 'P');
        break;
      case Act::ConvertCheck: {
        set_single(e, d.to);
        trace_mark(trace, 1, 'P');
        const int rc = DBfsemchk(file, s, kChkReadL, my_sig(), wait ? 1 : 0);
        if (rc != 0) {
          put<uint32_t>(e, FL_MODE, hmode);
          result = rc;
          blocker = rc;
        }
        break;
      }
      case Act::Wait:
        wait_now = true;
        break;
      case Act::Refuse:
      case Act::Join:
        result = -1;
        break;
      }
    }
    if (wait_now) {
      if (uint32_t *v = victim_word(); v && __atomic_load_n(v, __ATOMIC_ACQUIRE) == 1) raise_deadlock(s);
      wait_register(1, s, blocker, blocker_pid, static_cast<int>(mode & 0xFFFF), file, 0);
      const int rc = DBfile_retry(s, blocker, wait ? 1 : 0, &sleep, &total);
      if (rc == 0) continue; // the semaphore is held again: scan afresh
      result = rc;
    }
    // The end of a request that found an entry.
    if (result == 0 && trace && trace[1] == ' ') trace_mark(trace, 1, restore ? 'D' : 'E');
    if (result != 0) {
      sem_give(s);
      watchlock = blocker;
      wait_free();
      return result;
    }
    if (covered) report = false;
    history(1, file, 0, static_cast<int32_t>(mode));
    sem_give(s);
    watchlock = first;
    if (!TX_active)
      file->fd_filelock = mode == LK_FX ? 2 : 1;
    else if (report && !restore)
      velmora::lock::report_file_lock(file, mode, hmode);
    wait_free();
    trace_mark(trace, 0, 'S');
    return 0;
  }
}

extern "C" KQ_EXPORT void DBfsemv(fdesc *file) {
  file->fd_filelock = 0;
  char *trace = ftrace("    DBfsemv %23.23s                          removed lock    %2d", file);
  if (file->fd_mf.mf_remote) {
    trace_mark(trace, 0, 'N');
    velmora::lock::remote_locks().operation(2, file, 0, nullptr, 0, 0, nullptr, 0, nullptr);
    return;
  }
  if (!DBshmseg || _FSEMNUM <= 0) return;
  const int s = file_section(file);
  Critical critical;
  if (sem_take(s) != 0) return;
  const int i = scan_section(s, file);
  unsigned char *e = i >= 0 ? flock_entry(s, i) : nullptr;
  if (!e || u32(e, FL_INODE) == 0) {
    sem_give(s);
    trace_mark(trace, 1, 'N');
    return;
  }
  const uint32_t m = mode_of(e);
  trace_mode(trace, m);
  if (m == LK_FS) {
    unsigned char *list = file_list(s);
    const int head = static_cast<int>(u32(e, FL_OWNER));
    if (fs_count(e) != 0 && DBlist_find(list, head, my_sig()) == 1) {
      const int nh = DBlist_delete(list, head, my_sig());
      if (nh > 0) {
        put<uint32_t>(e, FL_OWNER, static_cast<uint32_t>(nh));
        put<uint32_t>(e, FL_MODE, LK_FS | static_cast<uint32_t>(fs_count(e) - 1));
      } else {
        remove_flock(s, i);
      }
    }
  } else if (i32(e, FL_OWNER) == my_sig()) {
    remove_flock(s, i);
  }
  history(2, file, 0, static_cast<int32_t>(m));
  sem_give(s);
  trace_mark(trace, 0, 'S');
}
