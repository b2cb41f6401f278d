// The scratch pool: per-process buffers in which conversions return their
// results; users never free them.
//
// Each request ages every entry by one. A free entry (age 0 or below) that
// is large enough is handed out again with age SCRMIN; otherwise the
// candidate chosen in the same pass (an entry replaces the candidate when
// its age before the step is below the candidate's age after it) is given a
// new block. The pool always has more entries than SCRMIN, so a
// buffer handed out stays untouched for the next SCRMIN - 1 requests.
#include <algorithm>
#include <vector>

#include "rt_internal.h"
#include "velmora/numbers.h"
#include "velmora/vdesc.h"

namespace {

struct ScratchEntry {
  int32_t size = 0;
  int32_t age = 0;
  unsigned char *buffer = nullptr;
};

velmora::RuntimeTunables g_tunables;

// The entries own their buffers: the pool gives them back when the process
// ends, so a buffer handed out last is not left behind.
struct ScratchPool : std::vector<ScratchEntry> {
  ScratchPool() = default;
  ScratchPool(const ScratchPool &) = delete;
  ScratchPool &operator=(const ScratchPool &) = delete;
  ~ScratchPool() {
    for (auto &e : *this)
      KQfree(e.buffer);
  }
};
ScratchPool g_pool;

int effective_scrmin() {
  return std::max(1, g_tunables.scrmin);
}

void ensure_pool() {
  if (!g_pool.empty()) return;
  // One entry more than SCRMIN at least: with fewer, every entry can be live
  // and a request would take a buffer that a caller still reads.
  int n = std::max(g_tunables.scrmax, effective_scrmin() + 1);
  g_pool.assign(static_cast<size_t>(n), ScratchEntry{});
}

// Ages every entry and returns the index of the candidate for replacement.
size_t age_and_choose() {
  ensure_pool();
  size_t cand = 0;
  for (size_t i = 0; i < g_pool.size(); ++i) {
    int32_t before = g_pool[i].age;
    g_pool[i].age = before - 1;
    if (i > 0 && before < g_pool[cand].age) cand = i;
  }
  return cand;
}

} // namespace

namespace velmora {

void runtime_setup(const RuntimeTunables &t) {
  scratch_release(1);
  g_pool.clear();
  g_tunables = t;
  // The exact-arithmetic areas are built for EXACT_DIGITS_MAX digits; a
  // larger setting is capped there rather than overrunning them.
  g_tunables.exactnumeric = std::clamp(t.exactnumeric, 0, EXACT_DIGITS_MAX);
  KQexactdigits = g_tunables.exactnumeric;
  KQexactmode = KQexactdigits > 15;
  ensure_pool();
}

const RuntimeTunables &runtime_tunables() {
  return g_tunables;
}

int scratch_entries() {
  ensure_pool();
  return static_cast<int>(g_pool.size());
}

} // namespace velmora

extern "C" {

KQ_EXPORT unsigned char *scratch(int32_t n) {
  size_t cand = age_and_choose();
  const int32_t scrmin = effective_scrmin();
  for (auto &e : g_pool) {
    if (e.size >= n && e.age <= 0) {
      e.age = scrmin;
      return e.buffer;
    }
  }
  ScratchEntry &e = g_pool[cand];
  KQfree(e.buffer);
  e.buffer = nullptr;
  e.size = 0;
  int32_t size = std::max(n, g_tunables.scrsize);
  auto *p = static_cast<unsigned char *>(KQmalloc(static_cast<size_t>(std::max(size, 0))));
  if (p == nullptr) return nullptr;
  e.buffer = p;
  e.size = size;
  e.age = scrmin;
  return p;
}

KQ_EXPORT void scratch_keep(unsigned char *buffer, int32_t size) {
  size_t cand = age_and_choose();
  ScratchEntry &e = g_pool[cand];
  KQfree(e.buffer);
  e.buffer = buffer;
  e.size = size;
  e.age = effective_scrmin();
}

KQ_EXPORT void scratch_release(int all) {
  for (auto &e : g_pool) {
    if (all || e.age <= 0) {
      KQfree(e.buffer);
      e = ScratchEntry{};
    }
  }
}
}
