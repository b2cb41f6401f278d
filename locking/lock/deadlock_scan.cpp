// Deadlock detection over the waiter tables (LK_deadlock_scan) and the
// victim mark (LK_mark_victim), as the lock daemon runs them.
//
// The scan only reads the shared tables: the requests change their slots
// under the section semaphores while it runs, so it works on a snapshot,
// builds the wait-for graph between signatures (a slot is an edge from the
// waiter to the owner it waits for), and reads a cycle's slots again just
// before marking its victim. It never changes a table; its one write is the
// victim's deadlock-victim word, which the victim clears itself.
#include "lock_tables.h"

#include "velmora/kqlock.h"
#include "velmora/kqutil.h"
#include "velmora/lkdeadlock.h"
#include "velmora/mainseg.h"
#include "velmora/service.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace velmora::lk {
namespace {

// Maps the per-process segment of the process with the given signature
// (key 0xBBDC7478 + signature), or null when it has none. The caller
// detaches it with kqu_shm_detach.
unsigned char *attach_process_segment(int32_t sig) {
  constexpr uint32_t kPerProcessKeyBase = 0xBBDC7478u;
  int created = 0;
  const int id = kqu_shm_get(kPerProcessKeyBase + static_cast<uint32_t>(sig), 0, 1, &created);
  if (id < 0) return nullptr;
  return static_cast<unsigned char *>(kqu_shm_attach(id, 0, 2));
}

// The victim word of a process: 1 or 0, -1 when its segment is not found.
int peek_victim(int32_t sig) {
  unsigned char *seg = attach_process_segment(sig);
  if (!seg) return -1;
  auto *w = reinterpret_cast<uint32_t *>(seg + LK_VICTIM_WORD);
  const int v = __atomic_load_n(w, __ATOMIC_ACQUIRE) != 0 ? 1 : 0;
  kqu_shm_detach(seg);
  return v;
}

bool running(int32_t pid) {
  return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// When a process started, in clock ticks since boot (0 when unknown).
unsigned long long start_ticks(int32_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE *f = std::fopen(path.c_str(), "r");
  if (!f) return 0;
  char buf[1024];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // The command name (field 2) may hold blanks and parentheses: fields are
  // counted after its last ')'. The start time is field 22.
  const char *p = std::strrchr(buf, ')');
  if (!p) return 0;
  int field = 2;
  while (*p && field < 22) {
    if (*p == ' ') ++field;
    ++p;
  }
  return field == 22 ? std::strtoull(p, nullptr, 10) : 0;
}

// Whether the owner list starting at head holds value. The lists change
// while the scan reads them, so the walk stays inside the list and stops
// after as many steps as it has nodes.
bool list_holds(const unsigned char *list, int32_t head, int32_t value) {
  const int last = u16(list, LH_LAST);
  int i = head;
  for (int steps = 0; i >= 1 && i <= last && steps < last; ++steps) {
    const unsigned char *n = list + size_t(i) * LN_SIZE;
    if (i32(n, LN_VALUE) == value) return true;
    i = u16(n, LN_LINK);
  }
  return false;
}

// Record locks held by a signature: update locks it owns and shared locks
// whose owner list holds it (continuation entries of long IDs not counted).
int record_locks_held(int32_t sig) {
  int held = 0;
  for (int r = 0; r < _USEMNUM; ++r) {
    const unsigned char *prev = nullptr;
    for (int i = 0; i < RUCHUNK; ++i) {
      const unsigned char *e = record_entry(r, i);
      if (u32(e, RL_INODE) == 0) break;
      const uint32_t state = u32(e, RL_STATE);
      if (state & kReadU) {
        const bool continuation =
            prev && i64(e, RL_GROUP) == kContinuationGroup && u32(prev, RL_INODE) == u32(e, RL_INODE) &&
            u32(prev, RL_DEV) == u32(e, RL_DEV) && i64(prev, RL_COUNT) == i64(e, RL_COUNT) + 1;
        if (!continuation && i32(e, RL_OWNER) == sig) ++held;
      } else if (list_holds(record_list(r), i32(e, RL_OWNER), sig)) {
        ++held;
      }
      prev = e;
    }
  }
  return held;
}

// One waiter slot in use: the waiter waits for the owner.
struct Edge {
  const unsigned char *slot;
  int32_t wsig, wpid, osig, opid;
};

bool still_waiting(const Edge &e) {
  return u32(e.slot, WT_STATUS) == 1 && i32(e.slot, WT_WSIG) == e.wsig && i32(e.slot, WT_WPID) == e.wpid &&
         i32(e.slot, WT_OSIG) == e.osig;
}

void read_table(const unsigned char *table, std::vector<Edge> &out) {
  for (int i = 1; i < RUCHUNK; ++i) {
    const unsigned char *s = table + size_t(i) * WT_SIZE;
    if (u32(s, WT_STATUS) != 1) continue;
    Edge e{s, i32(s, WT_WSIG), i32(s, WT_WPID), i32(s, WT_OSIG), i32(s, WT_OPID)};
    // A slot left by a process that no longer runs waits for nothing.
    if (e.wsig != 0 && e.wsig != e.osig && running(e.wpid)) out.push_back(e);
  }
}

std::vector<Edge> read_waiters() {
  std::vector<Edge> edges;
  for (int s = 0; s < _FSEMNUM; ++s)
    read_table(file_waiters(s), edges);
  for (int r = 0; r < _USEMNUM; ++r)
    read_table(record_waiters(r), edges);
  return edges;
}

// A cycle of the wait-for graph among the signatures not removed, as the
// edges in wait-for order; empty when there is none.
std::vector<Edge> find_cycle(const std::multimap<int32_t, Edge> &graph, const std::set<int32_t> &removed) {
  std::map<int32_t, int> state; // 1 on the path, 2 done
  std::vector<Edge> path;
  std::vector<Edge> cycle;
  auto visit = [&](auto &&self, int32_t node) -> bool {
    state[node] = 1;
    auto [lo, hi] = graph.equal_range(node);
    for (auto it = lo; it != hi; ++it) {
      const Edge &e = it->second;
      if (removed.count(e.osig)) continue;
      const int st = state.count(e.osig) ? state[e.osig] : 0;
      if (st == 1) {
        auto from = std::find_if(path.begin(), path.end(), [&](const Edge &p) { return p.wsig == e.osig; });
        cycle.assign(from, path.end());
        cycle.push_back(e);
        return true;
      }
      if (st == 0) {
        path.push_back(e);
        if (self(self, e.osig)) return true;
        path.pop_back();
      }
    }
    state[node] = 2;
    return false;
  };
  for (const auto &[node, edge] : graph) {
    (void)edge;
    if (removed.count(node) || state.count(node)) continue;
    path.clear();
    if (visit(visit, node)) return cycle;
  }
  return {};
}

// The cycle's members ordered by preference as the victim.
std::vector<Edge> by_preference(std::vector<Edge> members, int resolution) {
  struct Key {
    unsigned long long start;
    int locks;
  };
  std::map<int32_t, Key> keys;
  for (const Edge &e : members)
    keys[e.wsig] = {start_ticks(e.wpid), resolution == LK_VICTIM_FEWEST ? record_locks_held(e.wsig) : 0};
  std::stable_sort(members.begin(), members.end(), [&](const Edge &a, const Edge &b) {
    const Key &ka = keys[a.wsig], &kb = keys[b.wsig];
    if (resolution == LK_VICTIM_FEWEST && ka.locks != kb.locks) return ka.locks < kb.locks;
    if (resolution == LK_VICTIM_OLDEST && ka.start != kb.start) return ka.start < kb.start;
    if (resolution != LK_VICTIM_OLDEST && ka.start != kb.start) return ka.start > kb.start;
    return a.wsig > b.wsig;
  });
  return members;
}

} // namespace
} // namespace velmora::lk

using namespace velmora::lk;

extern "C" KQ_EXPORT int LK_mark_victim(int32_t signature) {
  unsigned char *seg = attach_process_segment(signature);
  if (!seg) return -1;
  auto *w = reinterpret_cast<uint32_t *>(seg + LK_VICTIM_WORD);
  const uint32_t old = __atomic_exchange_n(w, 1u, __ATOMIC_ACQ_REL);
  kqu_shm_detach(seg);
  return old == 0 ? 1 : 0;
}

extern "C" KQ_EXPORT int LK_deadlock_scan(int resolution, LK_deadlock *found, int max_found) {
  if (!DBshmseg) return -1;
  if (!_ULWAITPTR) DBshm_map();
  if (resolution < LK_VICTIM_YOUNGEST || resolution > LK_VICTIM_FEWEST) resolution = LK_VICTIM_YOUNGEST;

  std::multimap<int32_t, Edge> graph;
  for (const Edge &e : read_waiters())
    graph.emplace(e.wsig, e);

  std::set<int32_t> removed;
  int marked = 0;
  for (;;) {
    const std::vector<Edge> cycle = find_cycle(graph, removed);
    if (cycle.empty()) break;
    // A cycle whose member is already marked is being broken: leave it.
    auto already =
        std::find_if(cycle.begin(), cycle.end(), [](const Edge &e) { return peek_victim(e.wsig) == 1; });
    if (already != cycle.end()) {
      removed.insert(already->wsig);
      continue;
    }
    // A wait that ended since the snapshot breaks the cycle.
    auto ended = std::find_if(cycle.begin(), cycle.end(), [](const Edge &e) { return !still_waiting(e); });
    if (ended != cycle.end()) {
      removed.insert(ended->wsig);
      continue;
    }
    const Edge *victim = nullptr;
    const std::vector<Edge> order = by_preference(cycle, resolution);
    for (const Edge &e : order)
      if (LK_mark_victim(e.wsig) >= 0) {
        victim = &e;
        break;
      }
    if (!victim) { // no member's segment could be found: nothing to mark
      for (const Edge &e : cycle)
        removed.insert(e.wsig);
      continue;
    }
    if (found && marked < max_found) {
      LK_deadlock &d = found[marked];
      d = LK_deadlock{};
      d.victim_sig = victim->wsig;
      d.victim_pid = victim->wpid;
      d.count = static_cast<int32_t>(cycle.size());
      for (size_t i = 0; i < cycle.size() && i < LK_CYCLE_MAX; ++i) {
        d.sig[i] = cycle[i].wsig;
        d.pid[i] = cycle[i].wpid;
      }
    }
    ++marked;
    removed.insert(victim->wsig);
  }
  return marked;
}
