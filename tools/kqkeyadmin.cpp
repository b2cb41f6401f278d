// kqkeyadmin: moves the key store and the encryption descriptors of an
// installation to another machine, and keeps them readable after this
// machine's identity changed.
//
//   kqkeyadmin export file [-chown old,new]... [-chpath old,new]...
//   kqkeyadmin import file [-chown old,new]... [-chpath old,new]...
//   kqkeyadmin retag
//
// The installation's master key and, for export and import, the transfer
// pass phrase are read as the first two lines of standard input (a pipe or
// the terminal), never from the command line, where other users could see
// them. Import asks before it replaces a record that exists (Y, N, A for
// all, Q to stop); the answers come from the same input. -chown renames an
// owner or grantee whose name is exactly old; -chpath changes the start of
// the paths in the descriptors.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

#include "velmora/output_buffer.h"
#include "velmora/encryption.h"
#include "velmora/kqprocess.h"
#include "velmora/service.h"
#include "velmora/session.h"

namespace {

int usage() {
  std::fprintf(velmora::error_output(), "usage: kqkeyadmin export|import file [-chown old,new]... [-chpath old,new]...\n"
                       "       kqkeyadmin retag\n"
                       "(the master key and the pass phrase are read from standard input)\n");
  return 2;
}

// One line of standard input without its line end; false at the end.
bool read_secret(const char *prompt, std::string *line) {
  if (isatty(STDIN_FILENO)) {
    std::fputs(prompt, velmora::error_output());
    std::fflush(stderr);
  }
  // Byte by byte, so that the answers to import's questions after these
  // lines stay unread for the engine's own input.
  line->clear();
  char c;
  ssize_t n;
  while ((n = ::read(STDIN_FILENO, &c, 1)) == 1 && c != '\n')
    line->push_back(c);
  if (n != 1 && line->empty()) return false;
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

void wipe(std::string &s) {
  std::fill(s.begin(), s.end(), '\0');
  s.clear();
}

STR view(std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(s.data())};
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  const bool transfer = mode == "export" || mode == "import";
  if (!transfer && mode != "retag") return usage();
  if (transfer && argc < 3) return usage();
  if (!transfer && argc != 2) return usage();
  // The owner and path changes stay alive for the whole import.
  std::vector<std::vector<char>> changes;
  std::vector<std::pair<bool, std::size_t>> kinds;
  for (int i = 3; i < argc; ++i) {
    const bool own = std::strcmp(argv[i], "-chown") == 0;
    if ((!own && std::strcmp(argv[i], "-chpath") != 0) || i + 1 >= argc || std::strchr(argv[i + 1], ',') == nullptr)
      return usage();
    const char *c = argv[++i];
    changes.emplace_back(c, c + std::strlen(c) + 1);
    kinds.emplace_back(own, changes.size() - 1);
  }
  std::string mek, phrase;
  if (!read_secret("Master key: ", &mek) || (transfer && !read_secret("Pass phrase: ", &phrase))) {
    std::fprintf(velmora::error_output(), "kqkeyadmin: the master key%s must come on standard input\n",
                 transfer ? " and the pass phrase" : "");
    return 2;
  }
  velmora::start_new_group();
  if (velmora_attach() != 1) {
    wipe(mek);
    wipe(phrase);
    return 1;
  }
  struct Detach {
    ~Detach() { velmora_detach(); }
  } detach;
  int rc = 1;
  // The master key is checked against the installed one (and handed to
  // this process) before the store is touched.
  if (shminit(1) != 0) {
    rc = 1;
  } else if (verify_master_key(mek.c_str()) != 0) {
    std::fprintf(velmora::error_output(), "kqkeyadmin: that is not the installation's master key\n");
  } else if (mode == "retag") {
    rc = retag_keystore() == 0 && retag_encinfo() == 0 ? 0 : 1;
  } else {
    for (const auto &[own, at] : kinds)
      own ? q7enc_add_chown(changes[at].data()) : q7enc_add_chpath(changes[at].data());
    std::string file = argv[2];
    const int done = mode == "export" ? q7enc_key_export(view(mek), view(phrase), view(file))
                                      : q7enc_key_import(view(mek), view(phrase), view(file));
    rc = done == 0 ? 0 : 1;
  }
  wipe(mek);
  wipe(phrase);
  return rc;
}
