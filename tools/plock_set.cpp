// plock_set: the task-lock helper that LOCK starts with its helper option.
//
//   plock_set LOCK n
//
// The engine waits while the helper works, until the helper clears the
// session's helper flag or ends. This helper takes no lock of its own: it
// checks its words and ends, which ends the wait. Exit status 0, or 2 for
// bad words (with a line on standard error).
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv) {
  char *end = nullptr;
  const long n = argc == 3 ? std::strtol(argv[2], &end, 10) : -1;
  if (argc != 3 || std::strcmp(argv[1], "LOCK") != 0 || end == argv[2] || *end != '\0' || n < 0 || n > 63) {
    std::fprintf(stderr, "usage: plock_set LOCK n (n from 0 to 63)\n");
    return 2;
  }
  return 0;
}
