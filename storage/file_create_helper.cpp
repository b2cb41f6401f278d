// mkfile: runs the home directory's "bin/create.file" with a caller's
// words. The program starts from an argument vector (the caller's text is
// split at blanks and each word passed as it stands, never read by a
// shell), with the terminal in operating-system mode while it runs.
#include <sys/wait.h>

#include <string>
#include <vector>

#include "velmora/filecreate.h"
#include "velmora/kqos.h"
#include "velmora/layer_hooks.h"
#include "velmora/service.h"

namespace {

// The words of a counted string, split at blanks.
std::vector<std::string> words_of(STR text) {
  std::vector<std::string> words;
  std::string w;
  for (int i = 0; i < text.length; ++i) {
    const unsigned char c = text.data[i];
    if (c == ' ' || c == '\t') {
      if (!w.empty()) words.push_back(std::move(w));
      w.clear();
    } else {
      w += static_cast<char>(c);
    }
  }
  if (!w.empty()) words.push_back(std::move(w));
  return words;
}

// Holds the terminal in operating-system mode while a program runs.
class OsTerminalMode {
public:
  OsTerminalMode() { velmora::hooks::terminal_os_modes(); }
  ~OsTerminalMode() { velmora::hooks::terminal_engine_modes(); }
  OsTerminalMode(const OsTerminalMode &) = delete;
  OsTerminalMode &operator=(const OsTerminalMode &) = delete;
};

} // namespace

extern "C" KQ_EXPORT int mkfile(STR args) {
  const char *home = getkqhome(1);
  if (home == nullptr || home == reinterpret_cast<char *>(-1) || *home == '\0') return -1;
  std::vector<std::string> argv{std::string(home) + "/bin/create.file", "NO_P"};
  for (auto &w : words_of(args))
    argv.push_back(std::move(w));
  argv.push_back("1");
  OsTerminalMode os_mode;
  const pid_t pid = velmora::os::spawn(argv, velmora::os::SpawnOptions{});
  if (pid < 0) return -1;
  const int status = velmora::os::wait_child(pid);
  if (status < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
