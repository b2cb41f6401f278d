// Session mirroring: the session's side. A watcher of the same user makes
// the two FIFOs in that user's mirroring folder and sets the request words
// of the session's per-process segment; tandem_check, called before
// output is written, notices a new request and opens the pipes. A pipe is
// taken only when it and its folder belong to the session's own user and
// are closed to everyone else, so that no other user can read the session
// or type into it.
#include "velmora/mirror.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "print_internal.h"
#include "velmora/service.h"

namespace velmora {

namespace {

struct MirrorState {
  FILE *out = nullptr;
  FILE *in = nullptr;
  uint16_t request = 0; // the request number the streams were opened for
  std::string last_name;
};
MirrorState &ms() {
  static MirrorState s;
  return s;
}

void close_streams() {
  MirrorState &m = ms();
  if (m.in) console_mirror_input(-1);
  if (m.out) std::fclose(m.out);
  if (m.in) std::fclose(m.in);
  m.out = m.in = nullptr;
  print::st().mirror = nullptr;
}

// Whether st describes something owned by uid with no access for others.
bool private_to(const struct stat &st, uid_t uid) {
  return st.st_uid == uid && (st.st_mode & 077) == 0;
}

// Opens a mirroring pipe with flags; -1 unless the folder and the FIFO are
// the user's own and closed to others.
int open_pipe(const std::string &path, int flags) {
  const uid_t me = ::geteuid();
  struct stat st;
  const std::string dir = path.substr(0, path.rfind('/'));
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !private_to(st, me)) return -1;
  int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || !private_to(st, me)) {
    ::close(fd);
    return -1;
  }
  // Writes wait for the watcher as a pipe's writes do.
  if (flags & O_WRONLY) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

void end_request() {
  pp_set_half(PPS_TANDEM_STATE, 0);
}

} // namespace

std::string tandem_folder(unsigned uid) {
  const char *home = getkqhome(1);
  return std::string(home && home != reinterpret_cast<char *>(-1) ? home : ".") + "/tandem/" +
         std::to_string(uid);
}

std::string tandem_pipe_path(unsigned uid, int pid, int which) {
  return tandem_folder(uid) + "/KQ_TANDEM_" + std::to_string(which) + "_PIPE_" + std::to_string(pid);
}

FILE *tandem_output() {
  return ms().out;
}
FILE *tandem_input() {
  return ms().in;
}
const std::string &tandem_pipe_name() {
  return ms().last_name;
}

} // namespace velmora

using namespace velmora;

extern "C" KQ_EXPORT int tandem_check(void) {
  MirrorState &m = ms();
  const uint16_t state = pp_half(PPS_TANDEM_STATE);
  if (state == 0) {
    close_streams();
    return 0;
  }
  if (state == TANDEM_STOP) {
    close_streams();
    end_request();
    return 0;
  }
  const uint16_t request = pp_half(PPS_TANDEM_REQUEST);
  if (m.out && m.request == request) {
    print::st().mirror = m.out;
    return 1;
  }
  close_streams();
  const unsigned me = static_cast<unsigned>(::geteuid());
  const int pid = static_cast<int>(::getpid());
  m.last_name = tandem_pipe_path(me, pid, 1);
  m.request = request;
  int fd = open_pipe(m.last_name, O_WRONLY);
  if (fd < 0 || (m.out = ::fdopen(fd, "w")) == nullptr) {
    if (fd >= 0) ::close(fd);
    end_request();
    std::fputs("Failed to open Tand_file\n", stdout);
    std::fflush(stdout);
    return 0;
  }
  m.last_name = tandem_pipe_path(me, pid, 2);
  fd = open_pipe(m.last_name, O_RDONLY);
  if (fd < 0 || (m.in = ::fdopen(fd, "r")) == nullptr) {
    if (fd >= 0) ::close(fd);
    close_streams();
    end_request();
    std::fputs("Failed to open Tand_input\n", stdout);
    std::fflush(stdout);
    return 0;
  }
  console_mirror_input(::fileno(m.in));
  print::st().mirror = m.out;
  return 1;
}
