// create.file: makes one file through the engine's file creation.
//
//   create.file [NO_P | NO_PLONG] name [type [modulus [separation]]] [words...]
//
// The engine runs it with an argument vector (mkfile: "NO_P", the caller's
// words, "1"); see tools/README.md for the defaults and the exit status.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "velmora/output_buffer.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/filecreate.h"
#include "velmora/kqprocess.h"
#include "velmora/service.h"
#include "velmora/session.h"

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

// A file made inside the account (a name without a separator, in a folder
// with a VOC) gets a dictionary "D_name" and a VOC file pointer, written
// through an engine session; without the running engine it gets neither.
void add_to_account(const std::string &name) {
  if (name.find_first_of("/\\") != std::string::npos || ::access("VOC", F_OK) != 0) return;
  // The program is a session of its own, not a member of its caller's group.
  velmora::start_new_group();
  if (velmora_attach() != 1) return;
  if (shminit(1) == 0 && DBopenvoc(&VOC)) {
    const std::string dict = "D_" + name;
    do_mkdb(dict.c_str(), 3, 1, 0, 2, 0, 0, 0, 0, 0, nullptr, 0, 0666, 0);
    const std::string rec = "F\xFE" + name + "\xFE" + dict;
    STR id{static_cast<int32_t>(name.size()),
           reinterpret_cast<unsigned char *>(const_cast<char *>(name.data()))};
    int status = 0;
    STR old = DBread(&VOC, id, &status);
    KQfree(old.data);
    if (status == 1) {
      STR r{static_cast<int32_t>(rec.size()),
            reinterpret_cast<unsigned char *>(const_cast<char *>(rec.data()))};
      DBwrite(&VOC, id, r, 0, &status);
    }
    DBclose(&VOC);
  }
  velmora_detach();
}

int usage() {
  std::fprintf(velmora::error_output(), "usage: create.file [NO_P|NO_PLONG] name [type [modulus [separation]]]\n");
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
  if (rc != 0) return 1;
  add_to_account(name);
  return 0;
}
