// The transaction diagnostics' settings that the transaction code reads,
// until the diagnostics exist: the two fail points (fail code, pass counter
// and fire count each) and the cache-limit override, with the setters that
// change them. No reports, hooks or trace lines yet (docs/placeholders.md).
#include "tx_internal.h"

namespace velmora::tx {

struct FailSetting {
  int code = 0;
  int passes = 0;
  int fire = 0;
};

// The first setting serves the commit side, the second the rollback side.
FailSetting g_fail[2];
int g_cache_limit_override = -1;

bool fail_point(int code, bool counted, bool second) {
  FailSetting &f = g_fail[second ? 1 : 0];
  if (f.code == 0 || f.code != code) return false;
  if (!counted) return true;
  return ++f.passes == f.fire;
}

int cache_limit_override() {
  return g_cache_limit_override;
}

void clear_fail_code(int which) {
  g_fail[which == 2 ? 1 : 0] = FailSetting{};
}

} // namespace velmora::tx

using velmora::tx::g_fail;

extern "C" {

KQ_EXPORT int TXdiag_reset(void) {
  g_fail[0] = g_fail[1] = {};
  velmora::tx::g_cache_limit_override = -1;
  return 0;
}
KQ_EXPORT int TXdiag_set_begin(int value) {
  velmora::tx::g_cache_limit_override = value;
  return 0;
}
KQ_EXPORT int TXdiag_set_failcode(int code) {
  g_fail[0].code = code;
  g_fail[0].passes = 0;
  return 0;
}
KQ_EXPORT int TXdiag_set_failcount(int count) {
  g_fail[0].fire = count;
  return 0;
}
KQ_EXPORT int TXdiag_set_failcode2(int code) {
  g_fail[1].code = code;
  g_fail[1].passes = 0;
  return 0;
}
KQ_EXPORT int TXdiag_set_failcount2(int count) {
  g_fail[1].fire = count;
  return 0;
}
}
