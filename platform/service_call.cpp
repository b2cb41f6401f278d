// Service calls: a session asks the service process to do a request of
// kq_service_request (hold or drop the catalogued-program and NLS
// segments), which the service keeps for the whole installation, and waits
// until it is done.
//
// The service listens on a local socket beside the installation's shared
// objects, created with their mode and group; a session sends the request
// code and reads the result. Only a code passes between the processes:
// the service runs its own routine, never code at an address that another
// process could write, and refuses codes it does not know.
#include "velmora/kqos.h"
#include "velmora/kqutil.h"
#include "velmora/mainseg.h"
#include "velmora/service.h"

#include "velmora/errors.h"
#include "velmora/unique_fd.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::string socket_path() {
  return "/dev/shm" + velmora::os::ipc_object_name("velMora.service");
}

bool fill_address(sockaddr_un *a, const std::string &path) {
  std::memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  if (path.size() >= sizeof a->sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(a->sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool read_all(int fd, void *buf, std::size_t n) {
  auto *p = static_cast<unsigned char *>(buf);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r == 0) errno = EPIPE;
      return false;
    }
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}
bool write_all(int fd, const void *buf, std::size_t n) {
  const auto *p = static_cast<const unsigned char *>(buf);
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The listening socket of this (the service) process, -1 when none.
int g_listener = -1;

// The service's side: one request per connection, answered in turn.
void serve(int listener) {
  for (;;) {
    const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    velmora::UniqueFd conn(c);
    int32_t code = 0;
    if (!read_all(conn.get(), &code, sizeof code)) continue;
    const int32_t result = code >= 1 && code <= 4 ? kq_service_request(code) : 0;
    write_all(conn.get(), &result, sizeof result);
  }
}

} // namespace

extern "C" {

// Starts the service's listener; 1, or 0 when the socket cannot be made.
KQ_EXPORT int kq_service_listen(void) {
  const std::string path = socket_path();
  sockaddr_un a;
  if (!fill_address(&a, path)) return 0;
  velmora::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return 0;
  ::unlink(path.c_str()); // a socket left by a service that ended
  if (::bind(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return 0;
  // The mode and group of the installation's other shared objects.
  kqu_security_attributes *sa = kqu_sa();
  const mode_t mode = sa ? static_cast<mode_t>(sa->mode) & 0770 : 0660;
  const gid_t group = sa ? static_cast<gid_t>(sa->group) : static_cast<gid_t>(-1);
  if (sa) kqu_free_sa(sa);
  if (::chmod(path.c_str(), mode) != 0 ||
      (group != static_cast<gid_t>(-1) && ::chown(path.c_str(), -1, group) != 0) ||
      ::listen(s.get(), 16) != 0) {
    ::unlink(path.c_str());
    return 0;
  }
  try {
    std::thread(serve, s.get()).detach();
  } catch (const std::system_error &) {
    ::unlink(path.c_str());
    return 0;
  }
  g_listener = s.release();
  return 1;
}

// Stops the listener and removes its socket; the listening thread ends
// when its accept fails.
KQ_EXPORT void kq_service_unlisten(void) {
  if (g_listener < 0) return;
  ::shutdown(g_listener, SHUT_RDWR);
  ::unlink(socket_path().c_str());
  g_listener = -1;
}

KQ_EXPORT int nt_inform_service(int argument, unsigned char *main_segment) {
  if (!main_segment || velmora::ms_word(main_segment, MS_SERVICE_PID) == 0) {
    warning(KQMSG_NO_SERVICE);
    return -1;
  }
  sockaddr_un a;
  velmora::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int32_t code = argument;
  int32_t result = 0;
  if (s.get() < 0 || !fill_address(&a, socket_path()) ||
      ::connect(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      !write_all(s.get(), &code, sizeof code) || !read_all(s.get(), &result, sizeof result)) {
    warning(KQMSG_SERVICE_CALL_FAILED, errno);
    return -1;
  }
  return 0;
}
}
