// Transaction diagnostics: process-local settings that let a developer
// watch and break the transaction machinery: the two fail points (fail
// code, pass counter and fire count each), the overrides of the level-0
// write check, of the lock escalation threshold and of the cache limit, and
// the hooks that print this process's locks and pause around commit and
// rollback, and the transaction report.
#include <unistd.h>

#include <cstdint>

#include "tx_internal.h"
#include "velmora/conv.h"
#include "velmora/errors.h"
#include "velmora/kqlock.h"
#include "velmora/kqmsg.h"

namespace velmora::tx {

namespace {

struct FailSetting {
  int code = 0;
  int passes = 0;
  int fire = 0;
};

// Longest pause of the hooks, in seconds.
constexpr int kMaxWaitSeconds = 1800;

// Bits of the mode setting.
constexpr int kModeCommit = 0x1;
constexpr int kModeRollback = 0x2;
constexpr int kModeEnd = 0x8;
constexpr int kModeOwnLocks = 0x10;

struct DiagSettings {
  int mode = 0;
  int wait = 0;
  int level = 0;
  int device = 0;
  int inode = 0;
  int key = 0;
  int report_flags = 0;
  int write_check = -1;
  int escalation = -1;
  int cache_limit = -1;
  // The first setting serves the commit side, the second the rollback side.
  FailSetting fail[2];
};

DiagSettings g_diag;

// Overriding the write check or the escalation threshold changes how every
// transaction of the session locks; only the administrator may do it.
bool may_override() {
  return geteuid() == 0;
}

} // namespace

bool fail_point(int code, bool counted, bool second) {
  FailSetting &f = g_diag.fail[second ? 1 : 0];
  if (f.code == 0 || f.code != code) return false;
  if (!counted) return true;
  return ++f.passes == f.fire;
}

int cache_limit_override() {
  return g_diag.cache_limit;
}
int write_check_override() {
  return g_diag.write_check;
}
int escalation_override() {
  return g_diag.escalation;
}

void diag_hook(DiagPoint where) {
  const int m = g_diag.mode;
  const bool on = where == DiagPoint::CommitStart || where == DiagPoint::CommitApplied ? (m & kModeCommit) != 0
                  : where == DiagPoint::RollbackStart                                  ? (m & kModeRollback) != 0
                                                                                       : (m & kModeEnd) != 0;
  if (!on) return;
  if (m & kModeOwnLocks) list_readu(1, NET_signature, 0, 1, 1, 1, 0);
  if (g_diag.wait > 0) kqsleep(g_diag.wait);
}

namespace {

uint32_t address_word(const void *p) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// The name a report shows for a descriptor: the name it was opened by, or
// its path.
const char *shown_name(const fdesc *fd) {
  if (fd->fd_vocname != nullptr && *fd->fd_vocname) return fd->fd_vocname;
  return fd->fd_mf.mf_path != nullptr ? fd->fd_mf.mf_path : "";
}

} // namespace

void clear_fail_code(int which) {
  g_diag.fail[which == 2 ? 1 : 0] = FailSetting{};
}

} // namespace velmora::tx

using velmora::tx::g_diag;

extern "C" {

KQ_EXPORT int TXdiag_reset(void) {
  g_diag = velmora::tx::DiagSettings{};
  return 0;
}
KQ_EXPORT int TXdiag_set_mode(int mode) {
  g_diag.mode = mode;
  return 0;
}
KQ_EXPORT int TXdiag_set_wait(int minutes) {
  g_diag.wait = minutes >= 30 ? velmora::tx::kMaxWaitSeconds : (minutes > 0 ? minutes * 60 : 0);
  return 0;
}
KQ_EXPORT int TXdiag_set_level(int level) {
  g_diag.level = level;
  return 0;
}
KQ_EXPORT int TXdiag_set_file1(int device) {
  g_diag.device = device;
  return 0;
}
KQ_EXPORT int TXdiag_set_file2(int inode) {
  g_diag.inode = inode;
  return 0;
}
KQ_EXPORT int TXdiag_set_key(int key) {
  g_diag.key = key;
  return 0;
}
// The two lock overrides: -1 and the setting unchanged for anyone but the
// administrator.
KQ_EXPORT int TXdiag_set_iso1(int value) {
  if (!velmora::tx::may_override()) return -1;
  g_diag.write_check = value;
  return 0;
}
KQ_EXPORT int TXdiag_set_iso2(int value) {
  if (!velmora::tx::may_override()) return -1;
  g_diag.escalation = value;
  return 0;
}
KQ_EXPORT int TXdiag_set_begin(int value) {
  g_diag.cache_limit = value;
  return 0;
}
KQ_EXPORT int TXdiag_set_failcode(int code) {
  g_diag.fail[0].code = code;
  g_diag.fail[0].passes = 0;
  return 0;
}
KQ_EXPORT int TXdiag_set_failcount(int count) {
  g_diag.fail[0].fire = count;
  return 0;
}
KQ_EXPORT int TXdiag_set_failcode2(int code) {
  g_diag.fail[1].code = code;
  g_diag.fail[1].passes = 0;
  return 0;
}
KQ_EXPORT int TXdiag_set_failcount2(int count) {
  g_diag.fail[1].fire = count;
  return 0;
}

// The transaction report: the active transactions from the innermost
// outwards, each with its file entries, their descriptors and the levels of
// the transactions each descriptor is attached to.
KQ_EXPORT int TXdiag_show_tx(int count) {
  using velmora::tx::FileEntry;
  transaction_record *t = TX_active;
  if (t == nullptr) return 0;
  fmtprint("\n");
  fmtprint("<---Transaction---> <----------------Physical File-------------> <-----Logical File-----> Accessed\n");
  fmtprint("Level Number... Iso Device.... Inode.... Level Address. Ancestor Name................ Ref at level\n");
  for (int shown = 0; t != nullptr && shown < count; t = t->parent, ++shown) {
    if (shown > 0) fmtprint("\n");
    fmtprint("%(r#5)i %(r#9)i %(r#3)i ", static_cast<int>(t->level), static_cast<int>(t->number),
             static_cast<int>(t->isolation));
    bool first_file = true;
    for (const auto &fe : t->files) {
      if (!first_file) fmtprint("\n%(r#20)n", " ");
      first_file = false;
      fmtprint("%(r#10)i %(r#9)i %(r#5)i %(r#8)x %(r#8)x ", static_cast<int>(fe->device),
               static_cast<int>(fe->inode), fe->owner != nullptr ? static_cast<int>(fe->owner->level) : 0,
               velmora::tx::address_word(fe.get()), velmora::tx::address_word(fe->enclosing));
      bool first_fd = true;
      for (const fdesc *fd : fe->descriptors) {
        if (!first_fd) fmtprint("\n%(r#65)n", " ");
        first_fd = false;
        fmtprint("%(l#20)n %(r#3)i ", velmora::tx::shown_name(fd), static_cast<int>(fd->fd_opencount));
        bool first_node = true;
        for (const fdtxref *r = fd->fd_txrefs; r != nullptr; r = r->tr_next) {
          if (!first_node) fmtprint("\n%(r#90)n", " ");
          first_node = false;
          const auto *owner_fe = static_cast<const FileEntry *>(r->tr_tx);
          fmtprint("%(r#8)i", owner_fe != nullptr && owner_fe->owner != nullptr
                                  ? static_cast<int>(owner_fe->owner->level)
                                  : 0);
        }
      }
    }
  }
  fmtprint("\n");
  return 0;
}
}
