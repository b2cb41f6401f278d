// kqsh, the engine's shell: starts an engine session, attaches the account
// in the current folder when it has a VOC that is a hashed file (otherwise
// says why not and goes on without one), reads sentences at the TCL prompt and ends the session.
//
// This build only ends the session: QUIT (or Q, OFF, LO, LOGOUT, or the end
// of the input) quits; running other sentences comes with the command
// processor.
#include "velmora/kqterm.h"
#include "velmora/service.h"
#include "velmora/session.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool is_quit(const std::string &word) {
  for (const char *q : {"QUIT", "Q", "OFF", "LO", "LOGOUT"})
    if (strcasecmp(word.c_str(), q) == 0) return true;
  return false;
}

std::string first_word(const char *line) {
  std::string s(line);
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  const size_t e = s.find_first_of(" \t\r\n", b);
  return s.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

} // namespace

int main() {
  if (!velmora_attach()) {
    std::fprintf(stderr, "kqsh: unable to attach the engine (is the service running?)\n");
    return 1;
  }
  init(0);
  kq_init_global_function_pointers();
  kq_init_runtime_environment();
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
  if (clattach(0) != 0) {
    struct stat st;
    if (stat("VOC", &st) == 0 && S_ISDIR(st.st_mode))
      std::printf("kqsh: %s is not an account (its VOC is not a hashed file); going on without one.\n", cwd);
    else
      std::printf("kqsh: %s is not an account (it has no VOC file); going on without one.\n", cwd);
  } else
    std::printf("kqsh: account %s\n", cwd);
  kq_init_SQL_environment();
  if (kq_init_local_connect() != 0) std::printf("kqsh: the local SQL connection is not available.\n");

  char line[4096];
  for (;;) {
    std::printf(">");
    std::fflush(stdout);
    if (!kqnt_fgets(line, sizeof line, stdin)) {
      std::printf("\n");
      break;
    }
    const std::string word = first_word(line);
    if (word.empty()) continue;
    if (is_quit(word)) break;
    std::printf("kqsh: only QUIT is available in this build; \"%s\" was not run.\n", word.c_str());
  }
  kq_cleanup_runtime_environment();
  fin(0);
}
