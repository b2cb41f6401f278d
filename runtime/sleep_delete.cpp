// The session's sleep, in-place deletion of a dynamic-array element, and
// the object-code loader's empty routines.
//
// kqsleep waits on the process's signal wake-up (kq_sleep_wait of the
// signal layer) so that a sleeping session still runs its signal handlers;
// held signals (Icritical not 0) are delivered only outside critical
// sections.
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "conv_internal.h"
#include "dyn_internal.h"
#include "velmora/dynarray.h"
#include "velmora/kqsignal.h"

extern "C" int Icritical;

namespace {

bool signals_held() {
  return Icritical != 0;
}

void plain_sleep(int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

STR delete_element(STR array, int32_t field, int32_t value, int32_t subvalue, bool keep_null) {
  if (field == 0 && value == 0 && subvalue == 0) {
    velmora::dyn::CachePair cache = velmora::dyn::take_cache();
    *cache.field = 0;
    *cache.start = nullptr;
    return array;
  }
  if (array.length <= 0 || array.data == nullptr) return array;
  unsigned char *start = nullptr, *end = nullptr;
  if (dyn_findpos(&start, &end, &array, field, value, subvalue) != 0) return array;
  unsigned char *base = array.data, *limit = base + array.length;
  unsigned char delim = static_cast<unsigned char>(0xFF - dyn_level);
  unsigned char *from, *to; // remove [from, to)
  if (start >= base && *start == delim) {
    from = start;
    to = end;
  } else {
    from = start + 1;
    to = end < limit && *end == delim ? end + 1 : end;
    if (keep_null && dyn_level >= 2 && to - from >= 1 && from[0] == SQLNULL_BYTE &&
        (to - from == 1 || (to - from == 2 && to[-1] == delim)))
      return array;
  }
  std::memmove(from, to, limit - to);
  array.length -= static_cast<int32_t>(to - from);
  return array;
}

} // namespace

extern "C" {

KQ_EXPORT int kqsleep(int32_t seconds) {
  if (seconds <= 0) return 0;
  std::fflush(stdout); // what was written shows while the session sleeps
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  const int64_t total_ms = static_cast<int64_t>(seconds) * 1000;
  int64_t left = total_ms;
  while (left > 0) {
    int slice = static_cast<int>(std::min<int64_t>(left, 0x7FFFFFFF));
    int r = kq_sleep_wait(slice);
    if (r < 0) {
      plain_sleep(left);
      break;
    }
    if (r == 0) break;
    // Woken early: run the handlers (a held signal stays pending until the
    // critical section ends), then wait out the rest.
    if (!signals_held()) Ikill();
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count();
    left = total_ms - elapsed;
  }
  if (!signals_held()) Ikill();
  return 0;
}

KQ_EXPORT STR dyn_delete(STR array, int32_t field, int32_t value, int32_t subvalue) {
  return delete_element(array, field, value, subvalue, true);
}

KQ_EXPORT STR dyn_xdelete(STR array, int32_t field, int32_t value, int32_t subvalue) {
  return delete_element(array, field, value, subvalue, false);
}

KQ_EXPORT void objload_nop(void) {}
KQ_EXPORT void objload_nop2(void) {}
KQ_EXPORT int objload_zero(void *) {
  return 0;
}
}
