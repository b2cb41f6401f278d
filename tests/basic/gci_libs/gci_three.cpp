// A GCI library of three functions for the run machine's tests: add(a, b),
// divide(a, b) in integers (a zero divisor faults), and a GCIlibcount of its
// own that shadows the built-in one and answers 99.
#include "velmora/gci.h"
#include "velmora/strtext.h"

#include <cmath>

namespace {

STR g_names[] = {{3, reinterpret_cast<unsigned char *>(const_cast<char *>("add"))},
                 {6, reinterpret_cast<unsigned char *>(const_cast<char *>("divide"))},
                 {11, reinterpret_cast<unsigned char *>(const_cast<char *>("GCIlibcount"))}};

constexpr int32_t kShadowAnswer = 99;

int32_t integer_of(vdesc *v) {
  return static_cast<int32_t>(std::trunc(num_load(v)));
}

void store(vdesc *v, int32_t n) {
  rel_var(v);
  int_store(n, v);
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) void InitGCI(int32_t *count, STR **names) {
  *count = 3;
  *names = g_names;
}

// The division a GCI function of a user's library might do: a divisor of 0
// raises SIGFPE (the undefined-behaviour checker would stop the process
// before the fault reaches the engine's guard).
__attribute__((noinline, no_sanitize("undefined"))) int32_t divide(int32_t a, int32_t b) {
  return a / b;
}

__attribute__((visibility("default"))) void CallGCI(int32_t number, int32_t, vdesc **args, int32_t count) {
  switch (number) {
  case 1:
    return store(args[count], integer_of(args[0]) + integer_of(args[1]));
  case 2: {
    return store(args[count], divide(integer_of(args[0]), integer_of(args[1])));
  }
  default:
    return store(args[count], kShadowAnswer);
  }
}
}
