// A GCI library of two functions for the run machine's tests: $GREET(name)
// answers "hello " and the name through the conversion routines (called
// as a user conversion, with result, status, value and direction, it
// converts the value), and poke() writes through a null pointer.
#include "velmora/gci.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

STR g_names[] = {{6, reinterpret_cast<unsigned char *>(const_cast<char *>("$GREET"))},
                 {4, reinterpret_cast<unsigned char *>(const_cast<char *>("poke"))}};

// The address poke writes to: read at run time, so the write stays.
volatile uintptr_t g_nowhere = 0;

} // namespace

extern "C" {

__attribute__((visibility("default"))) void InitGCI(int32_t *count, STR **names) {
  *count = 2;
  *names = g_names;
}

// The stray store a faulty user library might make: it raises SIGSEGV (the
// undefined-behaviour checker would stop the process before the fault
// reaches the engine's guard).
__attribute__((noinline, no_sanitize("undefined"))) void store_nowhere() {
  *reinterpret_cast<volatile int *>(g_nowhere) = 1;
}

__attribute__((visibility("default"))) void CallGCI(int32_t number, int32_t, vdesc **args, int32_t count) {
  if (number == 1) {
    constexpr int32_t kConversionArgs = 4;
    const bool conversion = count == kConversionArgs;
    char *name = char_load(args[conversion ? 2 : 0]);
    const std::string text = std::string("hello ") + name;
    KQfree(name);
    vdesc *result = args[conversion ? 0 : count];
    rel_var(result);
    pchar_store(text.c_str(), result);
    if (conversion) {
      rel_var(args[1]);
      int_store(0, args[1]);
    }
    return;
  }
  store_nowhere();
}
}
