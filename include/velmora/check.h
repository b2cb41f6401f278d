/*
 * Invariants the code relies on, stated where they must hold.
 *
 * VELMORA_ASSERT(condition, what) states an invariant. In a build with
 * checks (the sanitizer build and Debug builds: VELMORA_CHECKS is defined)
 * a condition that does not hold prints its file and line, the condition
 * and what it means on standard error and aborts the process; without
 * checks the condition is not evaluated and costs nothing. It is for what
 * the code assumes of itself (a latch held, a pointer inside its buffer, a
 * depth within its stack), never for what a caller, a file or a user can
 * make wrong: those get their messages and results.
 */
#ifndef VELMORA_CHECK_H
#define VELMORA_CHECK_H

#ifdef __cplusplus
#include <cstdio>
#include <cstdlib>

namespace velmora {
[[noreturn]] inline void invariant_broken(const char *condition, const char *what, const char *file,
                                          int line) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s (%s)\n", file, line, what, condition);
  std::fflush(stderr);
  std::abort();
}
} // namespace velmora

#if defined(VELMORA_CHECKS) && VELMORA_CHECKS
#define VELMORA_ASSERT(condition, what)                                                                      \
  ((condition) ? static_cast<void>(0) : ::velmora::invariant_broken(#condition, what, __FILE__, __LINE__))
#else
#define VELMORA_ASSERT(condition, what) static_cast<void>(sizeof(static_cast<bool>(condition)))
#endif
#endif

#endif
