// The engine semaphores: named mutexes "KQ_MUTEX_00000" onwards, opened once
// per process, with their held/free states in the main segment.
#include "velmora/kqos.h"
#include "velmora/kqsem.h"
#include "velmora/kqutil.h"
#include "velmora/mainseg.h"
#include "velmora/named_mutex_native.h"
#include "velmora/service.h"
#include "velmora/shared_lock.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

namespace velmora {

namespace sem_detail {
os::SharedLock *const *g_locks = nullptr;
size_t g_lock_count = 0;
} // namespace sem_detail

namespace {

// Never destroyed: a process that exits still attached detaches after the
// static objects are gone, and that detach closes the semaphores.
std::vector<std::unique_ptr<os::NamedMutex>> &g_sems = *new std::vector<std::unique_ptr<os::NamedMutex>>;
// The shared lock of each, taken and given directly on the latch path.
std::vector<os::SharedLock *> &g_native = *new std::vector<os::SharedLock *>;
using sem_detail::g_lock_count;
using sem_detail::g_locks;
unsigned char *g_states = nullptr; // found through header word 67101 on first use
unsigned char *g_states_base = nullptr;

[[gnu::always_inline]] inline unsigned char *state_entry(int n) {
  unsigned char *seg = DBshmseg;
  if (seg != g_states_base) [[unlikely]] {
    g_states = seg ? velmora::ms_located(seg, MSW_SEMSTATES) : nullptr;
    g_states_base = seg;
  }
  return g_states ? g_states + static_cast<size_t>(n) * MS_SEMSTATE_SIZE : nullptr;
}

} // namespace

os::NamedMutex *semhandle(int n) {
  if (n < 0 || static_cast<size_t>(n) >= g_sems.size()) return nullptr;
  return g_sems[n].get();
}

} // namespace velmora

using namespace velmora;

extern "C" void LK_section_abandoned(int n) __attribute__((weak));

extern "C" int seminit(int n) {
  kqu_security_attributes *sa = kqu_sa();
  if (!sa) {
    kqu_event_log("kqsem", __LINE__, KQU_EVENT_ERROR, 0, nullptr, "Unable to create security attributes");
    return -1;
  }
  const os::SecurityAttributes osa{static_cast<mode_t>(sa->mode), static_cast<gid_t>(sa->group)};
  kqu_free_sa(sa);
  std::vector<std::unique_ptr<os::NamedMutex>> table;
  try {
    table.reserve(n > 0 ? n : 0);
  } catch (const std::bad_alloc &) {
    kqu_report_error("kqsem", __LINE__, "Unable to allocate semaphore table");
    return -1;
  }
  for (int i = 0; i < n; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "KQ_MUTEX_%05d", i);
    bool existed = false;
    auto m = os::NamedMutex::create(name, false, &existed, osa);
    if (!m) {
      kqu_report_error("kqsem", __LINE__, "Unable to create mutex");
      while (!table.empty())
        table.pop_back(); // close in reverse order
      return -1;
    }
    table.push_back(std::move(m));
  }
  std::vector<os::SharedLock *> native;
  native.reserve(table.size());
  for (auto &m : table) {
    os::SharedLock *p = os::native_lock(m.get());
    if (!p) {
      kqu_report_error("kqsem", __LINE__, "Unable to find mutex");
      while (!table.empty())
        table.pop_back();
      return -1;
    }
    native.push_back(p);
  }
  semfin();
  g_sems = std::move(table);
  g_native = std::move(native);
  g_locks = g_native.data();
  g_lock_count = g_native.size();
  return 0;
}

extern "C" void semfin(void) {
  for (auto &m : g_sems)
    while (m->release()) { // give back every hold of this thread
    }
  g_locks = nullptr;
  g_lock_count = 0;
  g_native.clear();
  g_sems.clear();
  g_states = nullptr;
  g_states_base = nullptr;
}

extern "C" int semcount(void) {
  return static_cast<int>(g_sems.size());
}

namespace {

// The take of a held semaphore: waited for with the signal-aware wait. A
// holder that died leaves it abandoned (128): this process owns it, made
// usable again.
[[gnu::noinline, gnu::cold]] int semset_wait(int n) {
  const int r = kq_wait_for_object(g_sems[static_cast<size_t>(n)].get());
  if (r != 0 && r != 128) {
    char text[64];
    std::snprintf(text, sizeof text, "Wait for semaphore %d failed (%d)", n, r);
    kqu_report_error("kqsem", __LINE__, text);
    return -1;
  }
  if (unsigned char *e = state_entry(n)) ms_set_table_word(e, 1);
  // The last holder died holding it: the lock layer puts the section it
  // guards back in order before anyone reads it.
  if (r == 128 && LK_section_abandoned) LK_section_abandoned(n);
  return 0;
}

} // namespace

extern "C" int semset(int n) {
  if (static_cast<size_t>(n) >= g_lock_count) return -1; // also every n below 0
  // A free semaphore is taken at once; only a held one is waited for.
  if (!g_locks[n]->try_take()) [[unlikely]]
    return semset_wait(n);
  if (unsigned char *e = state_entry(n)) ms_set_table_word(e, 1);
  return 0;
}

extern "C" void semclr(int n) {
  if (static_cast<size_t>(n) >= g_lock_count) return; // also every n below 0
  if (unsigned char *e = state_entry(n)) ms_set_table_word(e, 0);
  g_locks[n]->give(); // does nothing when this thread does not hold it
}
