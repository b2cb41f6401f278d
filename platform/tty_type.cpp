// The tty type: what kind of session this process is, inherited by every
// child through VELMORA_CONTROLLING_TERM; the terminal names built from
// it; isatty with the rules of telnet sessions (standard input and output
// are pipes there); and write streams on the controlling terminal.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "velmora/errors.h"
#include "velmora/kqprocess.h"
#include "velmora/kqterm.h"
#include "velmora/kqutil.h"

namespace {

constexpr const char *kTermVar = "VELMORA_CONTROLLING_TERM";
uint32_t g_ttytype = 0;
char g_ttyname[64];

const char *type_name(uint32_t t) {
  if (t & TTY_TELNET) return "telnet";
  if (t & TTY_CONSOLE) return "console";
  if (!(t & TTY_BACKGROUND)) return (t & TTY_RPC) ? "kqrpc" : "unknown";
  if (t & TTY_KQNET) return "kqnet";
  if (t & TTY_KQCS) return "kqcs";
  if (t & TTY_KQSRV) return "kqsrv";
  if (t & TTY_LOCKD) return "kqdlock";
  return "phantom";
}

bool is_pipe(int fd) {
  struct stat s;
  return ::fstat(fd, &s) == 0 && (S_ISFIFO(s.st_mode) || S_ISSOCK(s.st_mode));
}

} // namespace

extern "C" {

uint32_t get_ttytype(void) {
  if (g_ttytype == 0) {
    const char *v = std::getenv(kTermVar);
    if (v && std::strlen(v) <= 32) {
      g_ttytype = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
    } else {
      g_ttytype = TTY_CONSOLE;
      set_ttytype(0);
    }
  }
  return g_ttytype;
}

void set_ttytype(uint32_t type) {
  char text[16];
  std::snprintf(text, sizeof text, "%d", static_cast<int>(type ? type : get_ttytype()));
  if (setenv(kTermVar, text, 1) != 0)
    fatal(KQMSG_ENV_UPDATE, static_cast<int>(std::strlen(kTermVar)), kTermVar);
}

char *nt_ttyname(uint32_t type, int number) {
  std::snprintf(g_ttyname, sizeof g_ttyname, "%s:%d", type_name(type), number);
  return g_ttyname;
}

const char *tty_display_name(uint32_t type) {
  return (type & TTY_BACKGROUND) ? "phantom" : type_name(type);
}

int kqnt_isatty(int fd) {
  if (get_ttytype() & TTY_TELNET) {
    if (fd == 0) return 1;
    if (fd == 1) return is_pipe(1) ? 1 : 0;
  }
  if (fd < 0 || fd > 2048) return 0;
  return ::isatty(fd) ? 1 : 0;
}

FILE *cont_tty_open(int fd) {
  int dup_fd = ::dup(fd);
  if (dup_fd < 0) {
    kqu_log_failure("cont_tty", __LINE__, "Unable to duplicate handle\n");
    return nullptr;
  }
  FILE *f = ::fdopen(dup_fd, "a");
  if (!f) {
    kqu_log_failure("cont_tty", __LINE__, "fdopen failed\n");
    ::close(dup_fd);
  }
  return f;
}

} // extern "C"
