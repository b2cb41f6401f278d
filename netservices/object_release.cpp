// Releasing the network objects that BASIC values hold (HTTP and SOAP
// requests, sockets, messaging sessions); they come with the network
// services. Beside them, the least socket reads and writes the security
// layer needs (a proxy tunnel): plain, or through the bound SSL handle.
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "velmora/export.h"
#include "velmora/netsocket.h"

namespace {

// Waits until the socket is ready for events or the time is up: 1 ready,
// 0 time-out, -1 error (errno set).
int wait_ready(const socket_object *s, short events, int timeout) {
  pollfd p{s->fd, events, 0};
  for (;;) {
    const int r = poll(&p, 1, timeout < 0 ? -1 : timeout);
    if (r >= 0 || errno != EINTR) return r;
  }
}

int read_some(socket_object *s, unsigned char *buffer, int n) {
  if (s->ssl != nullptr) return SSL_read(s->ssl, buffer, n);
  for (;;) {
    const ssize_t r = ::read(s->fd, buffer, static_cast<size_t>(n));
    if (r >= 0 || errno != EINTR) return static_cast<int>(r);
  }
}

int write_some(socket_object *s, const char *bytes, int n) {
  if (s->ssl != nullptr) return SSL_write(s->ssl, bytes, n);
  for (;;) {
    const ssize_t r = ::send(s->fd, bytes, static_cast<size_t>(n), MSG_NOSIGNAL);
    if (r >= 0 || errno != EINTR) return static_cast<int>(r);
  }
}

} // namespace

extern "C" {
KQ_EXPORT void freeRequest(void *) {}
KQ_EXPORT void closeSocket(void *) {}
KQ_EXPORT void freeSOAPRequest(void *) {}
KQ_EXPORT void ymx_release(void *) {}

KQ_EXPORT int readSocket(socket_object *s, STR *result, int max, int timeout, int /*mode*/) {
  result->length = 0;
  result->data = nullptr;
  if (s == nullptr) return -1;
  const int size = max > 0 ? max : (s->buffer_size > 0 ? s->buffer_size : SOCKET_BUFFER_DEFAULT);
  if (s->ssl == nullptr || SSL_pending(s->ssl) == 0) {
    const int ready = wait_ready(s, POLLIN, timeout);
    if (ready <= 0) {
      s->error = ready == 0 ? ETIMEDOUT : errno;
      return -1;
    }
  }
  auto *buffer = static_cast<unsigned char *>(KQmalloc(static_cast<size_t>(size) + 1));
  const int n = read_some(s, buffer, size);
  if (n <= 0) {
    KQfree(buffer);
    s->error = n == 0 ? ECONNRESET : (errno != 0 ? errno : EIO);
    return -1;
  }
  buffer[n] = 0;
  result->length = n;
  result->data = buffer;
  s->error = 0;
  return n;
}

KQ_EXPORT int writeSocket(socket_object *s, int length, const char *bytes, int timeout, int whole, int *written) {
  if (written != nullptr) *written = 0;
  if (s == nullptr || length < 0) return -1;
  int done = 0;
  while (done < length) {
    if (wait_ready(s, POLLOUT, timeout) <= 0) return -1;
    const int n = write_some(s, bytes + done, length - done);
    if (n <= 0) return -1;
    done += n;
    if (written != nullptr) *written = done;
    if (!whole) break;
  }
  return 0;
}
}
