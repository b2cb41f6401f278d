// Shared pieces of the lock tests: an attached engine on a temporary home,
// a file descriptor, record-lock helpers as the file layer uses them, a view
// of the shared record-lock entries, and pipes to step forked processes.
#pragma once

#include "attached_engine.h"
#include "forked_process.h"
#include "test_home.h"

#include "velmora/errlayer.h"
#include "velmora/errors.h"
#include "velmora/kqlock.h"
#include "velmora/ppseg.h"
#include "velmora/service.h"
#include "velmora/session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace locktest {

// The engine attached on a home of its own, with one section of each kind
// so that every lock of a test lands in section 0.
class Engine : public velmora::test::AttachedEngine {
public:
  explicit Engine(const std::string &extra = "")
      : AttachedEngine("FSEMNUM 1\nGSEMNUM 1\nRLTABSZ 20\nGLTABSZ 10\n" + extra) {}
};

// A descriptor of an open file as the lock layer reads it: the identity
// (inode, device 7), the file type and the path; every other field is
// as the open's initial clearing leaves it.
inline fdesc file(uint32_t inode, int type = 18) {
  static char path[] = "/data/accounts/CUSTOMERS";
  fdesc f{};
  f.fd_ino = inode;
  f.fd_dev = 7;
  f.fd_type = type;
  f.fd_mf.mf_path = path;
  f.fd_isopen = 1;
  f.fd_opencount = 1;
  return f;
}

inline STR id(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// An update lock as a READU statement takes it: READ latch with the lock,
// then the latch is let go.
inline int lock_u(fdesc &f, int64_t g, const std::string &key, int flags = LK_WAIT) {
  int rc = DBrsemp(&f, g, id(key), LK_READ | LK_READU, flags);
  if (rc == 0) DBrsemv(&f, g, id(""), LK_READ);
  return rc;
}
inline int lock_l(fdesc &f, int64_t g, const std::string &key, int flags = LK_WAIT) {
  int rc = DBrsemp(&f, g, id(key), LK_READ | LK_READL, flags);
  if (rc == 0) DBrsemv(&f, g, id(""), LK_READ);
  return rc;
}
// A release as the file layer's release does it: READ latch, then the latch
// and the record lock given back together.
inline int unlock(fdesc &f, int64_t g, const std::string &key) {
  if (DBrsemp(&f, g, id(key), LK_READ, LK_WAIT) != 0) return -100;
  return DBrsemv(&f, g, id(key), LK_READ | LK_KIND_MASK);
}

// The record-lock entries of section 0 (the used ones, in order).
struct Entry {
  uint32_t inode, owner, state;
  int64_t count, group;
  std::string digest;
};
inline std::vector<Entry> entries(int section = 0) {
  std::vector<Entry> out;
  const int E = _RDUOFF / RUCHUNK;
  for (int i = 0; i < RUCHUNK; ++i) {
    const unsigned char *e = _URDUPTR + size_t(section) * _RDUOFF + size_t(i) * E;
    Entry x{};
    std::memcpy(&x.inode, e, 4);
    if (x.inode == 0) break;
    std::memcpy(&x.owner, e + 8, 4);
    std::memcpy(&x.state, e + 12, 4);
    std::memcpy(&x.count, e + 24, 8);
    std::memcpy(&x.group, e + 40, 8);
    x.digest.assign(reinterpret_cast<const char *>(e + 48), 64);
    out.push_back(x);
  }
  return out;
}

// The counts of a group entry of section 0: WR, EX, IN, SH, RD (all -1 when none).
inline std::vector<int> group_counts(uint32_t inode, int64_t group) {
  for (int i = 0; i < _ULOKNUM; ++i) {
    const unsigned char *g = _ULOKPTR + size_t(i) * 40;
    uint32_t in;
    int64_t grp;
    std::memcpy(&in, g, 4);
    std::memcpy(&grp, g + 16, 8);
    if (in == 0) break;
    if (in != inode || grp != group) continue;
    std::vector<int> c;
    for (int off : {24, 26, 28, 30, 32}) {
      uint16_t v;
      std::memcpy(&v, g + off, 2);
      c.push_back(v);
    }
    return c;
  }
  return {-1, -1, -1, -1, -1};
}

// Waiter slots in use in the record waiter table of section 0: {waiter sig, owner sig, kind}.
struct Waiter {
  int32_t wsig, osig, kind;
};
inline std::vector<Waiter> waiters(int section = 0) {
  std::vector<Waiter> out;
  const unsigned char *t = _ULWAITPTR + size_t(section) * _ULWAITOFF;
  for (int i = 1; i < RUCHUNK; ++i) {
    const unsigned char *s = t + size_t(i) * 40;
    uint32_t status;
    std::memcpy(&status, s + 36, 4);
    if (status != 1) continue;
    Waiter w{};
    std::memcpy(&w.wsig, s + 8, 4);
    std::memcpy(&w.osig, s + 12, 4);
    std::memcpy(&w.kind, s + 32, 4);
    out.push_back(w);
  }
  return out;
}

// What a deadlock victim must show once its wait was refused: it still holds
// its own update lock on `mine` (group 1024), no waiter slot of this process
// is left in the table, and the victim word is cleared.
inline bool victim_left_clean(fdesc &f, const std::string &mine) {
  int32_t owner = 0;
  bool held = DBrecord_probe(&f, id(mine), 1024, &owner) == 0x2001;
  bool slot_gone = true;
  for (const Waiter &w : waiters())
    if (w.wsig == static_cast<int32_t>(NET_signature)) slot_gone = false;
  uint32_t victim;
  std::memcpy(&victim, Pshmseg + LK_VICTIM_WORD, 4);
  return held && slot_gone && victim == 0;
}

// Runs a test body in a process of its own with its own engine (the home
// directory is read once per process), failing when the body failed there.
template <class F> void isolated(const std::string &extra, F body) {
  int rc = velmora::test::run_in_child([&] {
    Engine eng(extra);
    if (!eng.ok()) return 2;
    body(eng);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0) << "the test body failed in its process (see above)";
}

using velmora::test::as_process;
using velmora::test::Pipe;

// One side of a deadlock between two sessions: takes its own record, tells
// `ready`, waits for `other_ready`, then waits for the other's record with
// its error output appended to err_path. Exit 0 when it got the other's
// record, 50 when it was stopped as the deadlock victim with its own lock
// still held and its wait ended. When `result` is given, the outcome is sent
// there too: 1 for the record got, 50011 for the victim.
inline int deadlock_party(const char *mine, const char *theirs, const Pipe &ready, const Pipe &other_ready,
                          const std::string &err_path, const Pipe *result = nullptr) {
  return as_process([&] {
    fdesc f = file(600);
    if (lock_u(f, 1024, mine) != 0) return 10;
    ready.send(1);
    other_ready.recv();
    int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(fd, 2);
    velmora::ErrorLayer layer(LAYER_VERB); // the victim's fatal error ends here
    try {
      int rc = lock_u(f, 1024, theirs, LK_WAIT);
      if (result) result->send(rc == 0 ? 1 : 100 + rc);
      if (rc != 0) return 100 + rc;
      unlock(f, 1024, theirs);
      unlock(f, 1024, mine);
      return 0;
    } catch (const velmora::FatalError &e) {
      if (e.msgno() != 50011) return 11;
      bool clean = victim_left_clean(f, mine);
      if (result) result->send(50011);
      unlock(f, 1024, mine);
      return clean ? 50 : 12;
    }
  });
}

} // namespace locktest
