// Transaction diagnostics: process-local settings that let a developer
// watch and break the transaction machinery: the two fail points (fail
// code, pass counter and fire count each), the overrides of the level-0
// write check, of the lock escalation threshold and of the cache limit, and
// the hooks that print this process's locks and pause around commit and
// rollback, and the transaction report.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../lock/lock_tables.h"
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
constexpr int kModeLockTable = 0x1000;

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

bool fail_codes_set() {
  return g_diag.fail[0].code != 0 || g_diag.fail[1].code != 0;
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
  const bool on = where == DiagPoint::CommitStart || where == DiagPoint::CommitApplied
                      ? (m & kModeCommit) != 0
                  : where == DiagPoint::RollbackStart ? (m & kModeRollback) != 0
                                                      : (m & kModeEnd) != 0;
  if (!on) return;
  if (m & kModeOwnLocks) list_readu(1, NET_signature, 0, 1, 1, 1, 0);
  if ((m & kModeLockTable) && where != DiagPoint::End) TXdiag_lock_table(NET_signature);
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

const char *file_lock_name(uint32_t m) {
  if (m == 0) return " ";
  const char *l = velmora::lk::file_mode_label(m);
  return l != nullptr ? l : "* ";
}

const char *record_lock_name(uint32_t m) {
  return m == 0 ? " " : m == LK_READL ? "RL" : m == LK_READU ? "RU" : "* ";
}

// The name of a file entry in the cache report: the logical name of its
// first descriptor, else the last component of its path.
std::string entry_name(const FileEntry &fe) {
  if (fe.descriptors.empty()) return std::string();
  const fdesc *fd = fe.descriptors.front();
  if (fd->fd_vocname != nullptr && *fd->fd_vocname) return fd->fd_vocname;
  std::string p = fd->fd_mf.mf_path != nullptr ? fd->fd_mf.mf_path : "";
  const auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The cached entries of a file entry in key order; a spilled entry's are
// read back from the disk cache file for the report.
std::map<std::string, const CacheEntry *> report_entries(transaction_record *t, FileEntry &fe,
                                                         std::vector<std::unique_ptr<CacheEntry>> &loaded) {
  std::map<std::string, const CacheEntry *> out;
  for (const auto &[k, e] : fe.tree)
    out[k] = e.get();
  if (fe.in_memory || !t->disk) return out;
  for (const std::string &id : t->disk->ids) {
    std::string key;
    if (entry_for_id(t, id, &key) != &fe) continue;
    std::unique_ptr<CacheEntry> e;
    const int rc = read_diskcache(t, id, &e, KQMSG_TX_UNDO_UNPACK);
    if (rc == KQMSG_TX_UNDO_UNPACK) warning(KQMSG_TX_UNDO_UNPACK);
    if (rc != 0) continue;
    out[key] = e.get();
    loaded.push_back(std::move(e));
  }
  return out;
}

void print_cache_heading(int flags) {
  std::string h(16, ' ');
  if (flags & 1) h += " RL RU --FILE LOCK--";
  if (flags & 2) h += "    ";
  h += "    ";
  if (flags & 1) h += " -RECORD LOCK-";
  if (flags & 2) h += " -RECORD DATA-";
  if (flags & 4) h += " --STATUS-- OPERATION";
  h += "\nLEVEL FILENAME..";
  if (flags & 1) h += " COUNT BEFORE WITHIN";
  if (flags & 2) h += " MEM";
  h += " KEY";
  if (flags & 1) h += " BEFORE WITHIN";
  if (flags & 2) h += " BEFORE WITHIN";
  if (flags & 4) h += " TRUE IMAGE PERFORMED";
  fmtprint("%n", h.c_str());
}

// The indent of a further row of the same file, by the column flags.
int row_indent(int flags) {
  switch (flags & 3) {
  case 1:
    return 37;
  case 2:
    return 21;
  case 3:
    return 41;
  default:
    return 17;
  }
}

} // namespace

void trace_failure(const char *step, bool second) {
  if (g_diag.fail[second ? 1 : 0].code != 0) fmtprint("Function : %n\n", step);
}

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

// The cache report: every cached key of every file entry of the active
// transactions that passes the level, file and key filters, with the
// columns the flags ask for (bit 0 locks, bit 1 data, bit 2 status).
KQ_EXPORT int TXdiag_show_cache(int flags) {
  using namespace velmora::tx;
  g_diag.report_flags = flags;
  bool headed = false;
  transaction_record *outermost = nullptr;
  for (transaction_record *t = TX_active; t != nullptr; t = t->parent) {
    outermost = t;
    if (g_diag.level != 0 && t->level != g_diag.level) continue;
    bool level_started = false, level_has_file = false;
    for (const auto &fe : t->files) {
      if ((g_diag.device != 0 || g_diag.inode != 0) && (fe->device != static_cast<uint32_t>(g_diag.device) ||
                                                        fe->inode != static_cast<uint32_t>(g_diag.inode)))
        continue;
      std::vector<std::unique_ptr<CacheEntry>> loaded;
      const auto entries = report_entries(t, *fe, loaded);
      bool file_started = false;
      for (const auto &[key, e] : entries) {
        if (g_diag.key != 0 && std::atoi(key.c_str()) != g_diag.key) continue;
        if (!headed) {
          print_cache_heading(flags);
          headed = true;
        }
        if (!level_started) {
          fmtprint("\n%(l#5)i ", static_cast<int>(t->level));
          level_started = true;
        }
        if (!file_started) {
          if (level_has_file) fmtprint("\n%(r#6)n", " ");
          level_has_file = file_started = true;
          fmtprint("%(l#10)n ", entry_name(*fe).c_str());
          if (flags & 1) {
            const int rl = fe->readl - (fe->enclosing != nullptr ? fe->enclosing->readl : 0);
            const int ru = fe->readu - (fe->enclosing != nullptr ? fe->enclosing->readu : 0);
            fmtprint("%(r#2)i %(r#2)i %(r#6)n %(r#6)n ", rl, ru, file_lock_name(fe->lock_before),
                     file_lock_name(fe->lock_now));
          }
          if (flags & 2) fmtprint("%(r#3)i ", static_cast<int>(fe->memory));
        } else {
          fmtprint(row_indent(flags) == 37   ? "\n%(r#37)n"
                   : row_indent(flags) == 21 ? "\n%(r#21)n"
                   : row_indent(flags) == 41 ? "\n%(r#41)n"
                                             : "\n%(r#17)n",
                   " ");
        }
        fmtprint("%(r#3)i", std::atoi(key.c_str()));
        if (flags & 1)
          fmtprint(" %(l#6)n %(L#6)n", record_lock_name(e->lock_before), record_lock_name(e->lock_now));
        if (flags & 2) {
          STR before = view(e->preimage), data = view(e->data);
          fmtprint(" %(l#6)s %(l#6)s", &before, &data);
        }
        if (flags & 4) {
          const char *status = (e->flags & TXE_CHANGED) ? "UP" : (e->flags & TXE_NEWKEY) ? "IN" : " ";
          const char *image = (e->flags & TXE_EXISTED) ? "P " : (e->flags & TXE_MISSING) ? "NP" : " ";
          const char *op = e->op == TXOP_WRITE    ? "WR"
                           : e->op == TXOP_DELETE ? "DL"
                           : e->op == TXOP_LOCK   ? " "
                                                  : "* ";
          fmtprint(" %(l#4)n %(l#5)n %(l#9)n", status, image, op);
        }
      }
    }
  }
  if (outermost == nullptr) return 0;
  if (flags & 2) {
    fmtprint("%n", ("\nTOTAL " + std::string(11, ' ') + ((flags & 1) ? std::string(20, ' ') : "")).c_str());
    fmtprint("%(r#3)i", static_cast<int>(outermost->cache_in_memory));
  }
  fmtprint("\n");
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
  fmtprint(
      "<---Transaction---> <----------------Physical File-------------> <-----Logical File-----> Accessed\n");
  fmtprint(
      "Level Number... Iso Device.... Inode.... Level Address. Ancestor Name................ Ref at level\n");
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
