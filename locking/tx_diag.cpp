// Transaction diagnostics: process-local settings that let a developer
// watch and break the transaction machinery: the two fail points (fail
// code, pass counter and fire count each), the overrides of the level-0
// write check, of the lock escalation threshold and of the cache limit, and
// the settings of the hooks and reports.
#include <unistd.h>

#include "tx_internal.h"
#include "velmora/errors.h"

namespace velmora::tx {

namespace {

struct FailSetting {
  int code = 0;
  int passes = 0;
  int fire = 0;
};

// Longest pause of the hooks, in seconds.
constexpr int kMaxWaitSeconds = 1800;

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
}
