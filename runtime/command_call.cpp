// Running an operating-system program with an argument list: the list is
// handed to the command runner `few` as an argument vector, so the program
// is started directly and no shell reads the arguments.
#include <cstdarg>
#include <cstring>
#include <vector>

#include "velmora/file_services.h"
#include "velmora/kqprocess.h"
#include "velmora/nlstext.h"
#include "velmora/sortcmp.h"

namespace {

constexpr int kNoFlags = 0;

std::vector<char *> arguments(va_list ap) {
  std::vector<char *> argv;
  while (char *a = va_arg(ap, char *))
    argv.push_back(a);
  argv.push_back(nullptr);
  return argv;
}

} // namespace

extern "C" {

KQ_EXPORT int callunixArgv(const char *program, char *const argv[]) {
  if (program == nullptr || argv == nullptr || argv[0] == nullptr) return -1;
  return few(program, argv, kNoFlags);
}

KQ_EXPORT int callunix(const char *program, ...) {
  va_list ap;
  va_start(ap, program);
  std::vector<char *> argv = arguments(ap);
  va_end(ap);
  return callunixArgv(program, argv.data());
}

// callunix with every argument mapped out through the operating-system
// map first when NLS is on and that map is set.
KQ_EXPORT int callunix_nls(const char *program, ...) {
  va_list ap;
  va_start(ap, program);
  std::vector<char *> argv = arguments(ap);
  va_end(ap);
  if (!NLSon || NLSos_opmap == nullptr) return callunixArgv(program, argv.data());
  std::vector<std::vector<char>> mapped;
  std::vector<char *> mapped_argv;
  for (char *a : argv) {
    if (a == nullptr) break;
    int error = 0;
    STR m = NLSSTRmap(static_cast<int>(std::strlen(a)), reinterpret_cast<const unsigned char *>(a),
                      NLSos_opmap, &error, 0);
    std::vector<char> copy(m.data, m.data + (m.length > 0 ? m.length : 0));
    copy.push_back('\0');
    KQfree(m.data);
    mapped.push_back(std::move(copy));
  }
  for (auto &m : mapped)
    mapped_argv.push_back(m.data());
  mapped_argv.push_back(nullptr);
  return callunixArgv(program, mapped_argv.data());
}
}
