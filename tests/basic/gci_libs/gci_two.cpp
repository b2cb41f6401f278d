// A GCI library of two functions for the run machine's tests: greet(name)
// answers "hello " and the name through the conversion routines, and poke()
// writes through a null pointer.
#include "velmora/gci.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

STR g_names[] = {{5, reinterpret_cast<unsigned char *>(const_cast<char *>("greet"))},
                 {4, reinterpret_cast<unsigned char *>(const_cast<char *>("poke"))}};

// The address poke writes to: read at run time, so the write stays.
volatile uintptr_t g_nowhere = 0;

} // namespace

extern "C" {

__attribute__((visibility("default"))) void InitGCI(int32_t *count, STR **names) {
  *count = 2;
  *names = g_names;
}

__attribute__((visibility("default"))) void CallGCI(int32_t number, int32_t, vdesc **args, int32_t count) {
  if (number == 1) {
    char *name = char_load(args[0]);
    const std::string text = std::string("hello ") + name;
    KQfree(name);
    rel_var(args[count]);
    pchar_store(text.c_str(), args[count]);
    return;
  }
  *reinterpret_cast<volatile int *>(g_nowhere) = 1;
}
}
