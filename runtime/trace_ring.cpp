// The trace ring: TRACEarraymax slots of TRACE_SLOT_SIZE bytes that the
// SQL and lock code fill with short texts, handed out in turn. When a trace
// stream is set, the text put into a slot is written to it when the next
// slot is asked for; TRACEdump writes the whole ring, oldest first, through
// the warning channel.
#include <array>
#include <vector>

#include "velmora/errors.h"
#include "velmora/kqlock.h"
#include "velmora/protolog.h"

extern "C" {
KQ_EXPORT int TRACEarraymax = 50;
KQ_EXPORT FILE *TRACElog = nullptr;
KQ_EXPORT int TRACEserver = 0;
KQ_EXPORT int TRACEoptimscan = 0;
// The lock and latch trace switch (1, or 2 with the record IDs), which the
// lock manager and the file layer follow.
KQ_EXPORT int TRACElock = 0;
}

namespace {

using Slot = std::array<char, TRACE_SLOT_SIZE>;

struct TraceRing {
  std::vector<Slot> slots; // made at first use, TRACEarraymax of them
  size_t next = 0;
};
TraceRing g_ring;

// Restores the lock-tracing switch on every way out of the dump.
class LockTraceOff {
public:
  LockTraceOff() : saved_(TRACElock) { TRACElock = 0; }
  ~LockTraceOff() { TRACElock = saved_; }
  LockTraceOff(const LockTraceOff &) = delete;
  LockTraceOff &operator=(const LockTraceOff &) = delete;

private:
  int saved_;
};

} // namespace

extern "C" {

KQ_EXPORT char *TRACEentry(void) {
  TraceRing &r = g_ring;
  if (r.slots.empty()) {
    r.slots.assign(static_cast<size_t>(TRACEarraymax > 0 ? TRACEarraymax : 1), Slot{});
    r.next = 0;
  }
  size_t n = r.slots.size();
  Slot &previous = r.slots[(r.next + n - 1) % n];
  if (TRACElog != nullptr && previous[0] != '\0') {
    previous.back() = '\0'; // a caller that filled the whole slot still ends here
    std::fputs(previous.data(), TRACElog);
    std::fputs("\n", TRACElog);
    std::fflush(TRACElog);
  }
  char *slot = r.slots[r.next].data();
  r.next = (r.next + 1) % n;
  return slot;
}

void TRACEdump(void) {
  LockTraceOff off;
  warning(KQMSG_TRACE_TEXT, "\n TRACE ARRAY \n");
  TraceRing &r = g_ring;
  size_t n = r.slots.size();
  for (size_t i = 0; i < n; ++i) {
    Slot &s = r.slots[(r.next + i) % n];
    if (s[0] == '\0') continue;
    s.back() = '\0';
    warning(KQMSG_TRACE_TEXT, s.data());
    warning(KQMSG_TRACE_TEXT, "\n");
  }
}

int TRACEringsize(void) {
  return static_cast<int>(g_ring.slots.size());
}

void TRACEfree(void) {
  std::vector<Slot>().swap(g_ring.slots);
  g_ring.next = 0;
}

} // extern "C"
