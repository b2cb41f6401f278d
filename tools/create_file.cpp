// create.file: makes one file through the engine's file creation.
//
//   create.file [NO_P | NO_PLONG] name [type [modulus [separation]]] [words...]
//
// The engine runs it with an argument vector (mkfile: "NO_P", the caller's
// words, "1"); see tools/README.md for the defaults and the exit status.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "velmora/filecreate.h"

namespace {

// A whole decimal number in [low, high], or false.
bool number_word(const char *word, long long low, long long high, long long *out) {
  if (word == nullptr || *word == '\0') return false;
  errno = 0;
  char *end = nullptr;
  const long long v = std::strtoll(word, &end, 10);
  if (errno != 0 || *end != '\0' || v < low || v > high) return false;
  *out = v;
  return true;
}

int usage() {
  std::fprintf(stderr, "usage: create.file [NO_P|NO_PLONG] name [type [modulus [separation]]]\n");
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  std::vector<const char *> words(argv + 1, argv + argc);
  if (!words.empty() && (std::strcmp(words[0], "NO_P") == 0 || std::strcmp(words[0], "NO_PLONG") == 0))
    words.erase(words.begin());
  if (words.empty() || *words[0] == '\0') return usage();
  const char *name = words[0];
  long long type = 1, modulus = 1, separation = 0;
  if (words.size() > 1 && !number_word(words[1], 1, 30, &type)) return usage();
  if (words.size() > 2 && !number_word(words[2], 1, (1LL << 40), &modulus)) return usage();
  if (words.size() > 3 && !number_word(words[3], 1, 128, &separation)) return usage();
  if (separation == 0) separation = type >= 2 && type <= 18 ? 4 : 2;
  const long long large = separation * 512 * 8 / 10;
  const int rc = do_mkdb(name, static_cast<int>(type), static_cast<uint32_t>(modulus),
                         static_cast<uint32_t>(modulus >> 32), static_cast<int>(separation), 20, 50, 80,
                         static_cast<uint32_t>(large), 0, nullptr, 0, 0666, 0);
  return rc == 0 ? 0 : 1;
}
