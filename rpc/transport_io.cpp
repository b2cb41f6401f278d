// The low-level reads and writes of a connection: the spare bytes kept from
// earlier reads first, then the socket (TCP or the local transport) with
// waits, time-outs and the no-wait modes, or the SSL handle the caller
// attached.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "rpc_io.h"
#include "velmora/ssl_binding.h"

namespace velmora::rpc {

namespace {

namespace ssl = velmora::ssl;

// A null wait becomes -1, which poll takes as waiting without limit. Otherwise 2 seconds and
// 500000 microseconds give 2500; less than a millisecond gives 0, an immediate answer, and sums
// below zero or above the int range are clamped.
int wait_millis(const kqrpc_wait *wait) {
  if (wait == nullptr) return -1;
  const long long ms = static_cast<long long>(wait->seconds) * 1000 + wait->microseconds / 1000;
  return ms < 0 ? 0 : (ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms));
}

// Waits for the socket: 1 ready, 0 expired, -1 failed (errno set).
int wait_socket(int fd, short events, int millis) {
  pollfd p{fd, events, 0};
  for (;;) {
    log(kLogWait, "before the select\n");
    const int n = ::poll(&p, 1, millis);
    log(kLogWait, "after the select rcnt = %d\n", n);
    if (n >= 0) return n > 0 ? 1 : 0;
    if (errno != EINTR) return -1;
    log(kLogWait, "the select was interupted\n");
  }
}

int read_failure(const Connection &c) {
  return c.transport == KQRPC_LOCAL ? KQRPC_PIPE_READ_FAILED : KQRPC_NOT_OPEN;
}
int write_failure(const Connection &c) {
  return c.transport == KQRPC_LOCAL ? KQRPC_PIPE_WRITE_FAILED : KQRPC_NOT_OPEN;
}

// Puts bytes back in front of the spare data.
void put_back(Connection &c, const unsigned char *p, int n) {
  // These bytes came from the stream earlier than anything now in spare, so they must go in front
  // to keep the order.
  c.spare.insert(c.spare.begin(), p, p + n);
}

} // namespace

// Collects bytes until the least count is there, asking each time for as much as the most count
// still allows. With 24 and 8216, a first read of 10 bytes leads to a second for up to 8206, and
// the loop ends once 24 are reached. The least count must not exceed the most. The time limit
// applies to each wait, not to the read as a whole.
int low_read(Connection &c, unsigned char *buffer, int least, int most, kqrpc_wait *wait, bool first_chunk,
             int *delivered) {
  int got = 0;
  *delivered = 0;
  // Spare bytes first.
  if (!c.spare.empty()) {
    const int take = static_cast<int>(c.spare.size()) < most ? static_cast<int>(c.spare.size()) : most;
    std::memcpy(buffer, c.spare.data(), static_cast<std::size_t>(take));
    c.spare.erase(c.spare.begin(), c.spare.begin() + take);
    got = take;
    // Once bytes have been taken, KQRPC_WOULD_BLOCK must not be returned: that path puts nothing
    // back, so they would be lost.
    first_chunk = false;
  }
  while (got < least) {
    // An SSL connection may hold decrypted bytes already: no wait then.
    const bool ssl_holds = c.ssl_flag == 1 && ssl::SSL_pending(static_cast<SSL *>(c.ssl)) > 0;
    // No-wait on receive holds for the first chunk only; after part of the data has come, the rest
    // is waited for. poll sees just the socket, so it could wait in vain for bytes the SSL layer
    // has already decrypted.
    if (!(first_chunk && c.nowait_receive) && !ssl_holds) {
      const int r = wait_socket(c.handle, POLLIN | POLLPRI, wait_millis(wait));
      if (r < 0) {
        log(kLogFailure, "low level read select error errno=%d\n", socket_error(errno));
        return KQRPC_NOT_OPEN;
      }
      if (r == 0) {
        log(kLogTimeout, "low level timeout error\n");
        // Inside this loop the spare data has been used up, so buffer holds exactly the bytes to
        // give back, and the next read starts with them.
        put_back(c, buffer, got);
        return KQRPC_TIMEOUT;
      }
    }
    int n;
    if (c.ssl_flag == 1) {
      SSL *s = static_cast<SSL *>(c.ssl);
      n = ssl::SSL_read(s, buffer + got, most - got);
      const int e = ssl::SSL_get_error(s, n);
      if (e == SSL_ERROR_NONE) {
        log(kLogSetup, "SSL read: status=NO_ERROR, read=%d\n", n);
      } else if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        log(kLogFailure, e == SSL_ERROR_WANT_READ ? "SSL read: status=WANT_READ, read=%d\n"
                                                  : "SSL read: status=WANT_WRITE, read=%d\n",
            n);
        if (first_chunk) return KQRPC_WOULD_BLOCK;
        continue;
      } else if (e == SSL_ERROR_ZERO_RETURN) {
        log(kLogFailure, "SSL read: status=ZERO_RETURN, read=%d\n", n);
        return KQRPC_NOT_OPEN;
      } else if (n < 0) {
        log(kLogFailure, "SSL read: status=SYS_ERROR, err=%d\n", e);
        return KQRPC_SSL_SYSTEM_ERROR;
      } else {
        return KQRPC_NOT_OPEN;
      }
    } else {
      log(kLogWait, "before the recv\n");
      n = static_cast<int>(::recv(c.handle, buffer + got, static_cast<std::size_t>(most - got), 0));
      log(kLogWait, "after the recv nread = %d\n", n);
      if (n < 0) {
        const int err = errno;
        if (err == EINTR) {
          log(kLogWait, "the read was interupted\n");
          continue;
        }
        if (err == EAGAIN || err == EWOULDBLOCK) {
          // An empty socket ends the call only under no-wait with nothing read yet; otherwise the
          // loop goes back to waiting.
          if (first_chunk && c.nowait_receive) return KQRPC_WOULD_BLOCK;
          continue;
        }
        if (err == ECONNRESET)
          log(kLogFailure, "failed due to close or abortive close when SO_KEEPALIVE is set, errno=%d\n",
              socket_error(err));
        else
          log(kLogFailure, "low level read errno=%d\n", socket_error(err));
        return read_failure(c);
      }
      // recv gives 0 when the peer has closed its side; the room asked for is not 0 here, because
      // got is below least.
      if (n == 0) {
        log(kLogFailure, "read returns 0 errno=%d\n", 0);
        return read_failure(c);
      }
    }
    got += n;
    first_chunk = false;
  }
  *delivered = got;
  return 0;
}

int low_write(Connection &c, const unsigned char *p, int length, kqrpc_wait *wait) {
  // Only a non-blocking connection may answer KQRPC_WOULD_BLOCK, and only before the first byte is
  // out, so the caller can then repeat the whole packet without sending a part of it twice.
  bool first_chunk = c.nonblocking;
  while (length > 0) {
    if (!(c.nowait && first_chunk && c.nonblocking)) {
      const int r = wait_socket(c.handle, POLLOUT | POLLPRI, wait_millis(wait));
      if (r < 0) {
        log(kLogFailure, "low level write select bombed errno=%d\n", socket_error(errno));
        return KQRPC_NOT_OPEN;
      }
      if (r == 0) return KQRPC_TIMEOUT;
    }
    int n;
    if (c.ssl_flag == 1) {
      SSL *s = static_cast<SSL *>(c.ssl);
      n = ssl::SSL_write(s, p, length);
      const int e = ssl::SSL_get_error(s, n);
      if (e == SSL_ERROR_NONE) {
        log(kLogSetup, "SSL write: status=NO_ERROR, written=%d\n", n);
      } else if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        log(kLogFailure, e == SSL_ERROR_WANT_READ ? "SSL write: status=WANT_READ, written=%d\n"
                                                  : "SSL write: status=WANT_WRITE, written=%d\n",
            n);
        if (first_chunk) return KQRPC_WOULD_BLOCK;
        // p and length are unchanged, so the retry repeats the same SSL_write, as OpenSSL requires
        // after a want-read or want-write result.
        continue;
      } else if (e == SSL_ERROR_ZERO_RETURN) {
        log(kLogFailure, "SSL write: status=ZERO_RETURN, written=%d\n", n);
        return KQRPC_NOT_OPEN;
      } else if (n < 0) {
        log(kLogFailure, "SSL write: status=SYS_ERROR, err=%d\n", e);
        return KQRPC_SSL_SYSTEM_ERROR;
      } else {
        return KQRPC_NOT_OPEN;
      }
    } else {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
      // would by default end the process.
      n = static_cast<int>(::send(c.handle, p, static_cast<std::size_t>(length), MSG_NOSIGNAL));
      if (n < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
          if (first_chunk) return KQRPC_WOULD_BLOCK;
          continue;
        }
        log(kLogFailure, "low level write bombed errno=%d\n", socket_error(err));
        return write_failure(c);
      }
      if (n == 0) {
        log(kLogFailure, "low level write 0 bytes written errno=%d\n", 0);
        return write_failure(c);
      }
    }
    p += n;
    length -= n;
    first_chunk = false;
  }
  return 0;
}

int socket_error(int err) {
  // One case stands for both would-block errors, since EWOULDBLOCK equals EAGAIN on Linux.
  switch (err) {
  case EINTR: return 10004;
  case EAGAIN: return 10035;
  case ECONNRESET: return 10054;
  case ETIMEDOUT: return 10060;
  case ECONNREFUSED: return 10061;
  default: return err;
  }
}

} // namespace velmora::rpc
