// TCP sockets: client connects with a time-out, listening sockets and
// accepting, plain and SSL reads and writes with a time-out and a blocking
// mode, the NLS mapping of the data, and the release of the object when its
// last holder lets go. Options and the default options are in
// socket_options.cpp, the error numbers and texts in socket_errors.cpp.
//
// Waits use poll on the one descriptor; a plain send never raises the
// broken-pipe signal (MSG_NOSIGNAL), and an SSL read or write ignores it
// while it runs. A non-blocking connect counts as made only when the
// socket reports no pending error, so a refused connection fails the open.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "socket_internal.h"
#include "velmora/mainseg.h"
#include "velmora/nlsmap.h"
#include "velmora/nlstext.h"
#include "velmora/protolog.h"
#include "velmora/sctx.h"
#include "velmora/service.h"
#include "velmora/ssl_binding.h"

namespace ssl = velmora::ssl;

extern "C" {
// Takes a TCP connection from a host text to a released object, plain or under SSL. Opening and
// accepting make a descriptor, wrap it in a socket_object, apply options and the NLS map, and bind
// SSL last; small guard objects release what exists so far on an early return. Reading and writing
// switch the mode, wait, and transfer, with the mapping done on the engine's side of the transfer.
// These calls clear g_socketError on entry and leave the reason of a failure there, so it has to
// be looked at before the next call.
KQ_EXPORT int32_t g_socketError = 0;
}

namespace {

constexpr int kNonBlockingWait = 1; // ms a non-blocking connect or accept waits
constexpr int kHostNameMax = 255;
constexpr unsigned char kValueMark = 0xFD;

// The default map of sockets set by setSocketMap (empty: none set).
std::string g_default_map;

// Ignores the broken-pipe signal while an SSL read or write runs (its
// stream writes with plain write), and restores the handler on every way
// out.
class BrokenPipeIgnored {
public:
  BrokenPipeIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // The old handler is saved by the same call that installs the new one. The flag records
    // whether that worked, so the destructor does not install a structure that was never filled.
    saved_ok_ = sigaction(SIGPIPE, &ignore, &saved_) == 0;
  }
  ~BrokenPipeIgnored() {
    if (saved_ok_) sigaction(SIGPIPE, &saved_, nullptr);
  }
  BrokenPipeIgnored(const BrokenPipeIgnored &) = delete;
  BrokenPipeIgnored &operator=(const BrokenPipeIgnored &) = delete;

private:
  struct sigaction saved_ {};
  bool saved_ok_ = false;
};

// Waits until fd is ready for events: 1 ready, 0 time-out, -1 error
// (errno set). A negative time-out waits without limit.
int wait_ready(int fd, short events, int timeout) {
  pollfd p{fd, events, 0};
  for (;;) {
    // poll counts in milliseconds, and so do the time-outs passed in here. Zero asks once without
    // waiting.
    const int r = poll(&p, 1, timeout < 0 ? -1 : timeout);
    // A signal is no fault of the socket, so the wait is taken up again. An error or hang-up on
    // the descriptor also counts as ready; the read, write or SO_ERROR query that follows finds
    // out which.
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Changes only the O_NONBLOCK bit and keeps the other status flags. When the mode is already
// right, the second system call is skipped.
bool set_blocking(int fd, bool blocking) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  const int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
  return wanted == flags || fcntl(fd, F_SETFL, wanted) == 0;
}

// The mode switch of read, write and accept: false (g_socketError set)
// when the switch failed.
bool switch_mode(socket_object *s, int mode, const char *step) {
  // The flag in the object stands for the real mode of the descriptor. It is changed only after
  // set_blocking succeeded, so the two stay in step, and a mode that is neither constant leaves
  // both alone.
  const bool blocking = (s->flags & SOCKET_FLAG_BLOCKING) != 0;
  if (mode == SOCKET_MODE_NONBLOCKING && blocking) {
    if (!set_blocking(s->sock, false)) return velmora::net::socket_failure(mapSocketError(), step), false;
    s->flags &= ~static_cast<uint32_t>(SOCKET_FLAG_BLOCKING);
  } else if (mode == SOCKET_MODE_BLOCKING && !blocking) {
    if (!set_blocking(s->sock, true)) return velmora::net::socket_failure(mapSocketError(), step), false;
    s->flags |= SOCKET_FLAG_BLOCKING;
  }
  return true;
}

// Cuts a text that is too long for the fixed field and ends it with a zero byte in either case.
void copy_text(char *to, size_t size, const std::string &text) {
  std::snprintf(to, size, "%s", text.c_str());
}

std::string dotted(const in_addr &a) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// The host name of an address, empty when the reverse look-up finds none.
std::string reverse_name(const in_addr &a) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = a;
  char name[NI_MAXHOST] = {};
  // NI_NAMEREQD makes the look-up fail when the address has no name, instead of handing back the
  // digits as if they were one.
  if (getnameinfo(reinterpret_cast<sockaddr *>(&sa), sizeof sa, name, sizeof name, nullptr, 0, NI_NAMEREQD) !=
      0)
    return {};
  return name;
}

// A host text resolved to its first IPv4 address: a text beginning with a
// digit is a dotted address (then looked up in reverse), any other a name.
struct Resolved {
  in_addr address{};
  std::string name; // the host entry's name, empty when there is none
  bool found = false;
  int error = 0; // the engine's number when the text resolves to nothing
};

Resolved resolve(const std::string &text) {
  Resolved r;
  // The first character alone decides. A host named "9host" is therefore taken for an address,
  // fails to parse and gives SOCKERR_INVALID without a name look-up.
  if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0])) != 0) {
    if (inet_pton(AF_INET, text.c_str(), &r.address) != 1) {
      r.error = SOCKERR_INVALID;
      return r;
    }
    // A missing reverse name is not an error here; name stays empty and openSocket_internal then
    // shows the text it was given.
    r.name = reverse_name(r.address);
    r.found = true;
    return r;
  }
  addrinfo hints{};
  // Restricting the look-up to IPv4 is what permits the cast of the result to sockaddr_in below.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo *list = nullptr;
  const int code = getaddrinfo(text.c_str(), nullptr, &hints, &list);
  if (code != 0 || list == nullptr) {
    r.error = velmora::net::map_lookup_error(code != 0 ? code : EAI_NONAME);
    return r;
  }
  // The address and name are copied out before the list is freed, since both live inside it.
  r.address = reinterpret_cast<const sockaddr_in *>(list->ai_addr)->sin_addr;
  r.name = list->ai_canonname != nullptr ? list->ai_canonname : text;
  r.found = true;
  freeaddrinfo(list);
  return r;
}

// Goes by the length, because STR data need not be terminated. A null pointer or a length of zero
// or less gives an empty string.
std::string text_of(STR s) {
  return s.length > 0 && s.data != nullptr ? std::string(reinterpret_cast<const char *>(s.data), s.length)
                                           : std::string();
}

// A socket's own end: false (g_socketError set) when it cannot be read.
bool local_end(int fd, sockaddr_in *a) {
  socklen_t n = sizeof *a;
  return getsockname(fd, reinterpret_cast<sockaddr *>(a), &n) == 0;
}

// An object being made: released once (its descriptor closed) unless the
// caller keeps it.
class PendingSocket {
public:
  explicit PendingSocket(socket_object *s) : s_(s) {}
  // Gives up one reference through closeSocket, which also closes the descriptor and frees the
  // object when that was the last one.
  ~PendingSocket() {
    if (s_ != nullptr) closeSocket(s_);
  }
  PendingSocket(const PendingSocket &) = delete;
  PendingSocket &operator=(const PendingSocket &) = delete;
  socket_object *get() const { return s_; }
  // Hands the object over and empties the guard, so its destructor does nothing afterwards.
  socket_object *keep() {
    socket_object *s = s_;
    s_ = nullptr;
    return s;
  }

private:
  socket_object *s_;
};

// A descriptor not yet handed to an object.
class PendingFd {
public:
  explicit PendingFd(int fd) : fd_(fd) {}
  ~PendingFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  PendingFd(const PendingFd &) = delete;
  PendingFd &operator=(const PendingFd &) = delete;
  int get() const { return fd_; }
  // Used at the moment the descriptor is stored in an object. From then on closeSocket closes it,
  // and leaving it here as well would close it twice.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

private:
  int fd_;
};

// Connects fd (already in the mode chosen) within the wait: 0, or the
// engine's error number.
int connect_within(int fd, const sockaddr_in &to, bool blocking, int timeout) {
  if (::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0) return 0;
  // EINPROGRESS is the usual answer of a non-blocking connect, and an interrupted connect goes on
  // in the background. Both are waited for; calling connect again would not restart them.
  if (errno != EINPROGRESS && errno != EAGAIN && errno != EINTR) return mapSocketError();
  // A non-blocking open still gives the connection 1 ms, enough for a near peer to answer, before
  // it reports SOCKERR_WOULD_BLOCK.
  const int ready = wait_ready(fd, POLLOUT, blocking ? timeout : kNonBlockingWait);
  if (ready < 0) return mapSocketError();
  if (ready == 0) return blocking ? SOCKERR_TIMED_OUT : SOCKERR_WOULD_BLOCK;
  int pending = 0;
  socklen_t n = sizeof pending;
  // Being writable only says that the attempt has ended. SO_ERROR says how: 0 means connected,
  // ECONNREFUSED becomes SOCKERR_REFUSED.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &n) != 0) return mapSocketError();
  if (pending == 0) return 0;
  // The pending error arrives as a value, not in errno, so it is moved there for mapSocketError to
  // read.
  errno = pending;
  return mapSocketError();
}

// Binds SSL to a connected or accepted object with its context: false
// (the object released, g_socketError set) on failure.
bool bind_ssl(socket_object *s, http_host *tunnel) {
  // The protocol log goes to the SSL library once; a library without the
  // trace entry says so once.
  static const bool traced = (ssl::SSL_set_Q7_trace(U_logmsg, getLogInfo), true);
  (void)traced;
  if (SSLbinding(s, tunnel) == 0) {
    s->secure = 1;
    return true;
  }
  // Prefers the reason the binding left in the object and otherwise reports 102, the handshake
  // failure. It has to be read before closeSocket below frees the object.
  g_socketError = s->sslError != 0 ? s->sslError : 102;
  if (s->ssl != nullptr) ssl::SSL_set_shutdown(s->ssl, SSL_RECEIVED_SHUTDOWN);
  // The object is released here on failure, so callers must have given up their own hold on it
  // before calling and must not touch the pointer afterwards.
  closeSocket(s);
  return false;
}

const char *ssl_status_name(int e) {
  switch (e) {
  case SSL_ERROR_NONE:
    return "SSL_ERROR_NONE";
  case SSL_ERROR_SSL:
    return "SSL_ERROR_SSL";
  case SSL_ERROR_WANT_READ:
    return "SSL_ERROR_WANT_READ";
  case SSL_ERROR_WANT_WRITE:
    return "SSL_ERROR_WANT_WRITE";
  case SSL_ERROR_WANT_X509_LOOKUP:
    return "SSL_ERROR_WANT_X509_LOOKUP";
  case SSL_ERROR_SYSCALL:
    return "SSL_ERROR_SYSCALL";
  case SSL_ERROR_ZERO_RETURN:
    return "SSL_ERROR_ZERO_RETURN";
  default:
    return "SSL_ERROR_UNKNOWN";
  }
}

// One SSL read or write with its status rules: the library's result.
// Wanting to read or write is a retry (31); while data is buffered the
// call is repeated at once.
template <typename Call> int ssl_transfer(socket_object *s, const char *what, const char *step, Call call) {
  // Lives for the whole function, so repeated calls in the loop are covered too.
  BrokenPipeIgnored quiet;
  int n = call();
  for (;;) {
    // SSL_get_error judges the result of the call just made, so it has to come before any other
    // SSL call on this connection.
    const int e = ssl::SSL_get_error(s->ssl, n);
    U_logmsg(0, 6, "SSL %s: status=%s,len=%d\n", what, ssl_status_name(e), n);
    if (e == SSL_ERROR_NONE || e == SSL_ERROR_ZERO_RETURN) return n;
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) g_socketError = SOCKERR_RETRY;
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_X509_LOOKUP) {
      // Bytes already decrypted can be served without the network, so the call is made again at
      // once. With none left the caller gets the negative result and decides when to retry.
      if (ssl::SSL_pending(s->ssl) > 0) {
        n = call();
        continue;
      }
      return n;
    }
    if (n < 0) {
      g_socketError = errno != 0 ? mapSocketError() : SOCKERR_OTHER;
      U_logmsg(0, 2, "Secure Socket error '%d' in %s: %d\n", e, step, g_socketError);
    }
    return n;
  }
}

// After a failed transfer on a secure socket its SSL state is not reused.
void mark_ssl_done(socket_object *s) {
  // A time-out or a retry leaves the connection usable, so those two are spared. After any other
  // error, setting both shutdown flags makes the library regard the connection as closed in both
  // directions.
  if (s->ssl != nullptr && g_socketError != 0 && g_socketError != SOCKERR_TIMED_OUT &&
      g_socketError != SOCKERR_RETRY)
    ssl::SSL_set_shutdown(s->ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
}

int plain_recv(int fd, unsigned char *buffer, int n) {
  for (;;) {
    // Only an interruption before any data arrived is repeated. Zero means that the peer closed
    // its side, and readSocket turns it into SOCKERR_SHUT_DOWN.
    const ssize_t r = ::recv(fd, buffer, static_cast<size_t>(n), 0);
    if (r >= 0 || errno != EINTR) return static_cast<int>(r);
  }
}

int plain_send(int fd, const unsigned char *bytes, int n) {
  for (;;) {
    // The result may be smaller than n. The rest is not sent here; the count goes back to the
    // caller of writeSocket.
    const ssize_t r = ::send(fd, bytes, static_cast<size_t>(n), MSG_NOSIGNAL);
    if (r >= 0 || errno != EINTR) return static_cast<int>(r);
  }
}

// Hands the new object's peer address and host name to the two out
// strings, freeing what they held.
void give_text(STR *out, const char *text) {
  if (out == nullptr) return;
  // The old content goes before the new block is requested, so when memory runs out the caller
  // finds a null pointer and length 0, not the old text.
  KQfree(out->data);
  const size_t n = std::strlen(text);
  out->data = static_cast<unsigned char *>(KQmalloc(n + 1));
  if (out->data == nullptr) {
    out->length = 0;
    return;
  }
  std::memcpy(out->data, text, n + 1);
  out->length = static_cast<int32_t>(n);
}

// A client connection, with SSL bound when a context is given; the reopen
// of the request engine names the (null) object in its failure line.
socket_object *open_connection(STR host, int port, int mode, int timeout, Sctx *context, http_host *tunnel,
                               bool reopen) {
  // Only the lowest bit of mode counts: 1 opens a blocking socket, 0 a non-blocking one.
  socket_object *s = openSocket_internal(host, port, mode & 1, timeout, nullptr);
  if (s != nullptr) {
    // The name a peer's certificate must give: the target of a proxy's
    // tunnel (without its port), else the host asked for.
    const bool tunnelled = tunnel != nullptr && tunnel->through_proxy != 0 && tunnel->url != nullptr &&
                           tunnel->url->host != nullptr;
    std::string dialled = tunnelled ? tunnel->url->host : text_of(host);
    // Cuts the port, so "host.example:443" becomes "host.example". A target without a colon is
    // kept whole, as find then returns npos.
    if (tunnelled) dialled = dialled.substr(0, dialled.find(':'));
    copy_text(s->dialledHost, sizeof s->dialledHost, dialled);
  }
  if (s != nullptr && context != nullptr) {
    // The object takes its own reference to the context before SSL is bound. A failed binding
    // closes the object, and that close gives the reference back.
    s->sctx = context;
    ++context->refcount;
    // bind_ssl has already released the object when it fails, so the pointer is cleared and the
    // common failure lines below are used.
    if (!bind_ssl(s, tunnel)) s = nullptr;
  }
  const char *kind = context != nullptr ? "Secure" : "Non-secure";
  const auto *name = reinterpret_cast<const char *>(host.data);
  if (s == nullptr) {
    if (reopen)
      U_logmsg(0, 4, "%s Socket %p(%.*s:%d) not opened\n", kind, nullptr, host.length, name, port);
    else
      U_logmsg(0, 4, "%s Socket (%.*s:%d) not opened\n", kind, host.length, name, port);
    return nullptr;
  }
  U_logmsg(0, 4, "%s Socket %p(%.*s:%d) opened\n", kind, static_cast<void *>(s), host.length, name, port);
  return s;
}

} // namespace

namespace velmora::net {

// Sets the number before logging it and accepts the current g_socketError as its argument, which
// lets a caller add a step name to an error that is already set.
void socket_failure(int number, const char *step) {
  g_socketError = number;
  U_logmsg(0, 2, "Socket error in %s: %s\n", step, socketErrorText(number));
}

const char *current_socket_map() {
  // A map chosen with setSocketMap wins over the configuration.
  if (!g_default_map.empty()) return g_default_map.c_str();
  // The system default: the configured map of sockets; a configuration
  // that names none means no conversion.
  static std::string configured;
  // Rebuilt at each call, so a changed configuration is noticed. The returned pointer refers to
  // this string or to g_default_map, so it must be used before either changes.
  configured.clear();
  if (DBshmseg != nullptr) {
    const char *p = ms_config_text(DBshmseg, KQC_NLSDEFSOCKMAP);
    // The bound keeps the name, with its final zero byte, within SOCKET_MAP_SIZE, even if the
    // configured text has no terminator.
    configured.assign(p, strnlen(p, SOCKET_MAP_SIZE - 1));
  }
  if (configured.empty()) configured = "NONE";
  return configured.c_str();
}

bool take_socket_map(socket_object *s) {
  // With NLS off the map pointers stay null, and readSocket and writeSocket pass the bytes through
  // unchanged.
  if (NLSon == 0) return true;
  const char *name = current_socket_map();
  if (NLSfindmap(static_cast<int>(std::strlen(name)), name, &s->inMap, &s->outMap, nullptr) < 0) {
    g_socketError = SOCKERR_NLS;
    return false;
  }
  std::snprintf(s->mapName, sizeof s->mapName, "%s", name);
  return true;
}

} // namespace velmora::net

using velmora::net::socket_failure;

extern "C" {

KQ_EXPORT socket_object *newSocket(void) {
  // Zeroed memory is part of the set-up: null ssl, sctx and map pointers are how the other calls
  // know that there is no SSL, no context and no mapping.
  auto *s = static_cast<socket_object *>(KQcalloc(1, sizeof(socket_object)));
  if (s == nullptr) {
    socket_failure(SOCKERR_NO_MEMORY, "newSocket");
    return nullptr;
  }
  // 0 is a valid descriptor, so an object without one needs -1. closeSocket would otherwise shut
  // down and close descriptor 0.
  s->sock = -1;
  s->refs = 1;
  U_logmsg(0, 5, "socket %p allocated\n", static_cast<void *>(s));
  return s;
}

KQ_EXPORT socket_object *openSocket_internal(STR host, int port, int blocking, int timeout,
                                             socket_object *existing) {
  g_socketError = 0;
  const std::string name = text_of(host);
  // Resolving and making the descriptor come before existing is touched, so a bad host name leaves
  // the caller's old connection as it was.
  const Resolved where = resolve(name);
  if (!where.found) {
    socket_failure(where.error, "openSocket 1");
    return nullptr;
  }
  if (port <= 0) port = SOCKET_DEFAULT_PORT;
  PendingFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    socket_failure(mapSocketError(), "openSocket 2");
    return nullptr;
  }
  socket_object *made = existing;
  if (made == nullptr) {
    made = newSocket();
  } else if (clearSocket(made) != 0) {
    made = nullptr;
  }
  if (made == nullptr) return nullptr;
  // From here each early return drops one reference, also for an object passed in as existing.
  // After such a failure the caller no longer owns the reference it came with.
  PendingSocket s(made);
  s.get()->sock = fd.release();
  if (initSock(s.get()) != 0) return nullptr;

  // Only a blocking open without a time-out may block inside connect. With blocking 1 and a
  // time-out of 5000 the descriptor starts non-blocking, so that poll can limit the wait to 5
  // seconds, and is switched back afterwards.
  const bool blocking_connect = blocking == 1 && timeout <= 0;
  if (!set_blocking(s.get()->sock, blocking_connect)) {
    socket_failure(mapSocketError(), "openSocket 3");
    return nullptr;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr = where.address;
  if (const int e = connect_within(s.get()->sock, to, blocking == 1, timeout); e != 0) {
    socket_failure(e, "openSocket 4");
    return nullptr;
  }
  // Undoes the temporary mode used for the timed connect; without it the flag set below would
  // claim a mode the descriptor does not have.
  if (blocking == 1 && !blocking_connect && !set_blocking(s.get()->sock, true)) {
    socket_failure(mapSocketError(), "openSocket 5");
    return nullptr;
  }
  sockaddr_in local{};
  // The system picks the local address and port during connect, so they can be read only now.
  if (!local_end(s.get()->sock, &local)) {
    socket_failure(mapSocketError(), "openSocket 6");
    return nullptr;
  }
  socket_object *o = s.get();
  o->serverSide = 0;
  o->flags = blocking == 1 ? o->flags | SOCKET_FLAG_BLOCKING
                           : o->flags & ~static_cast<uint32_t>(SOCKET_FLAG_BLOCKING);
  o->peerPort = static_cast<uint32_t>(port);
  // Prefers the name found by the look-up and falls back on the text the caller gave, so peerHost
  // is filled even when an address has no reverse name.
  copy_text(o->peerHost, sizeof o->peerHost, where.name.empty() ? name : where.name);
  copy_text(o->peerAddr, sizeof o->peerAddr, dotted(where.address));
  o->localPort = ntohs(local.sin_port);
  copy_text(o->localHost, sizeof o->localHost, reverse_name(local.sin_addr));
  copy_text(o->localAddr, sizeof o->localAddr, dotted(local.sin_addr));
  if (!velmora::net::take_socket_map(o)) {
    // take_socket_map has set the number but logged nothing; this adds the log line.
    socket_failure(SOCKERR_NLS, "openSocket 7");
    return nullptr;
  }
  o->state = SOCKET_OPEN;
  return s.keep();
}

KQ_EXPORT socket_object *openSocket(STR host, int port, int mode, int timeout, Sctx *context,
                                    http_host *tunnel) {
  return open_connection(host, port, mode, timeout, context, tunnel, false);
}

KQ_EXPORT socket_object *reopenSocket(STR host, int port, int mode, int timeout, int /*unused*/,
                                      Sctx *context, http_host *tunnel) {
  // Differs from openSocket only in the wording of the failure line in the log.
  return open_connection(host, port, mode, timeout, context, tunnel, true);
}

KQ_EXPORT socket_object *initializeServerSocket(STR host, int port, int backlog, Sctx *context) {
  g_socketError = 0;
  const std::string name = text_of(host);
  Resolved where;
  if (!name.empty()) {
    where = resolve(name);
    // A malformed address ends the call. A name that merely cannot be found is logged, and the
    // machine's own address is used in its place.
    if (!where.found && where.error == SOCKERR_INVALID) {
      socket_failure(where.error, "initializeServerSocket 1.1");
      return nullptr;
    }
    if (!where.found)
      U_logmsg(0, 2, "Socket error in initializeServerSocket 1.2: %s\n", socketErrorText(where.error));
  }
  PendingFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    socket_failure(mapSocketError(), "initializeServerSocket 2");
    return nullptr;
  }
  if (!where.found) {
    // No host entry: this machine's own name and address.
    char own[kHostNameMax + 1] = {};
    // The buffer has one byte more than the length passed and starts zeroed, so the name is
    // terminated even if it fills the whole length.
    if (gethostname(own, kHostNameMax) != 0) {
      socket_failure(mapSocketError(), "initializeServerSocket 3");
      return nullptr;
    }
    const Resolved self = resolve(own);
    if (!self.found) {
      socket_failure(self.error, "initializeServerSocket 4");
      return nullptr;
    }
    where.name = self.name.empty() ? own : self.name;
    where.address = self.address;
  }
  sockaddr_in at{};
  at.sin_family = AF_INET;
  // An empty host listens on all interfaces, although the address kept in the object is the
  // machine's own. A given host binds to just the address found.
  at.sin_addr.s_addr = name.empty() ? htonl(INADDR_ANY) : where.address.s_addr;
  // Only a negative port selects the default here. Port 0 goes to bind as it is and lets the
  // system choose a free one.
  at.sin_port = htons(static_cast<uint16_t>(port < 0 ? SOCKET_DEFAULT_PORT : port));

  socket_object *made = newSocket();
  if (made == nullptr) return nullptr;
  PendingSocket s(made);
  s.get()->sock = fd.release();
  // Has to come before bind, because the address reuse option it sets is examined there.
  if (initSock(s.get()) != 0) return nullptr;
  if (::bind(s.get()->sock, reinterpret_cast<const sockaddr *>(&at), sizeof at) != 0) {
    socket_failure(mapSocketError(), "initializeServerSocket 5");
    return nullptr;
  }
  sockaddr_in bound{};
  // Reads the port back after bind, which is the only way to learn it when port 0 was asked for.
  if (!local_end(s.get()->sock, &bound)) {
    socket_failure(mapSocketError(), "initializeServerSocket 6");
    return nullptr;
  }
  if (::listen(s.get()->sock, backlog) != 0) {
    socket_failure(mapSocketError(), "initializeServerSocket 7");
    return nullptr;
  }
  socket_object *o = s.get();
  o->flags = SOCKET_FLAG_BLOCKING;
  o->state = SOCKET_OPEN;
  if (context != nullptr) {
    o->sctx = context;
    // The listener holds one reference, and each accepted connection takes another for itself.
    ++context->refcount;
  }
  o->localPort = ntohs(bound.sin_port);
  copy_text(o->localHost, sizeof o->localHost, where.name);
  copy_text(o->localAddr, sizeof o->localAddr, dotted(where.address));
  return s.keep();
}

KQ_EXPORT socket_object *acceptConnection(socket_object *listener, int mode, int timeout, STR *peer_address,
                                          STR *peer_host) {
  g_socketError = 0;
  if (listener == nullptr || listener->sock < 0) {
    socket_failure(SOCKERR_BAD_ARGUMENT, "acceptConnection 1");
    return nullptr;
  }
  if (!switch_mode(listener, mode, "acceptConnection 1")) return nullptr;
  const bool blocking = (listener->flags & SOCKET_FLAG_BLOCKING) != 0;
  // A blocking listener without a time-out skips the poll and waits inside accept4.
  if (!blocking || timeout > 0) {
    const int ready = wait_ready(listener->sock, POLLIN, blocking ? timeout : kNonBlockingWait);
    if (ready < 0) {
      socket_failure(mapSocketError(), "acceptConnection 2");
      return nullptr;
    }
    if (ready == 0) {
      socket_failure(blocking ? SOCKERR_TIMED_OUT : SOCKERR_WOULD_BLOCK, "acceptConnection 2.1");
      return nullptr;
    }
  }
  sockaddr_in from{};
  socklen_t n = sizeof from;
  int fd = -1;
  do {
    // SOCK_CLOEXEC is given again here because an accepted descriptor does not inherit the flag
    // from the listener.
    fd = ::accept4(listener->sock, reinterpret_cast<sockaddr *>(&from), &n, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    socket_failure(mapSocketError(), "acceptConnection 3");
    return nullptr;
  }
  // Guards the descriptor until the object owns it; the two returns before release would otherwise
  // leave it open.
  PendingFd accepted(fd);
  // The accepted socket blocks whatever the listening one does.
  if (!set_blocking(fd, true)) {
    socket_failure(mapSocketError(), "acceptConnection 3");
    return nullptr;
  }
  socket_object *made = newSocket();
  if (made == nullptr) return nullptr;
  PendingSocket s(made);
  s.get()->sock = accepted.release();
  if (initSock(s.get()) != 0) return nullptr;
  socket_object *o = s.get();
  o->flags = SOCKET_FLAG_BLOCKING;
  o->state = SOCKET_OPEN;
  o->serverSide = 1;
  if (listener->sctx != nullptr) {
    o->sctx = listener->sctx;
    // A reference of its own keeps the context valid for this connection even if the listener is
    // closed first.
    ++o->sctx->refcount;
  }
  if (!velmora::net::take_socket_map(o)) {
    socket_failure(SOCKERR_NLS, "acceptConnection 4");
    return nullptr;
  }
  o->localPort = listener->localPort;
  std::memcpy(o->localHost, listener->localHost, sizeof o->localHost);
  std::memcpy(o->localAddr, listener->localAddr, sizeof o->localAddr);
  o->peerPort = ntohs(from.sin_port);
  copy_text(o->peerAddr, sizeof o->peerAddr, dotted(from.sin_addr));
  copy_text(o->peerHost, sizeof o->peerHost, reverse_name(from.sin_addr));
  // The caller's strings are filled before SSL is bound, so after a failed handshake they still
  // tell who tried to connect.
  give_text(peer_address, o->peerAddr);
  give_text(peer_host, o->peerHost);
  if (o->sctx != nullptr) {
    // keep() comes first because bind_ssl closes the object itself on failure; a guard still
    // holding it would release it a second time. The pointer o stays good only on success.
    if (!bind_ssl(s.keep(), nullptr)) {
      U_logmsg(0, 2, "SSL binding error in acceptConnection()\n");
      return nullptr;
    }
    U_logmsg(0, 4, "SSL binding successful in acceptConnection()\n");
    return o;
  }
  return s.keep();
}

KQ_EXPORT int readSocket(socket_object *s, STR *buffer, int max, int timeout, int mode) {
  g_socketError = 0;
  if (s == nullptr || buffer == nullptr || s->sock < 0) {
    socket_failure(SOCKERR_BAD_ARGUMENT, "readSocket 0");
    if (buffer != nullptr) buffer->length = 0;
    return 0;
  }
  if (!switch_mode(s, mode, "readSocket 0")) {
    buffer->length = 0;
    return 0;
  }
  const bool blocking = (s->flags & SOCKET_FLAG_BLOCKING) != 0;
  // Data the SSL layer already took from the socket (a record read with the
  // handshake) is not seen by the wait.
  const bool buffered = s->ssl != nullptr && ssl::SSL_has_pending(s->ssl) != 0;
  // The wait looks at the descriptor alone. With data already inside the SSL layer, poll could run
  // into the time-out although a read would succeed at once.
  if (blocking && timeout > 0 && !buffered) {
    const int ready = wait_ready(s->sock, POLLIN, timeout);
    if (ready <= 0) {
      socket_failure(ready == 0 ? SOCKERR_TIMED_OUT : mapSocketError(), "readSocket 1");
      buffer->length = 0;
      return 0;
    }
  }
  // Without a maximum the receive buffer size recorded by initSock is used, and the compiled
  // default if that is unknown.
  const int size = max > 0 ? max : (s->rcvBufSize > 0 ? s->rcvBufSize : SOCKET_BUFFER_DEFAULT);
  // Only length tells how large the block is, and a read sets it to the bytes received. After 100
  // bytes of a possible 8192, the next read of the same size gets a new block. The data must come
  // from KQmalloc or be null, since it is freed with KQfree.
  if (buffer->data == nullptr || buffer->length < size) {
    KQfree(buffer->data);
    // One byte more than asked for, to leave room for the zero byte put after the data.
    buffer->data = static_cast<unsigned char *>(KQmalloc(static_cast<size_t>(size) + 1));
    buffer->length = buffer->data != nullptr ? size : 0;
    if (buffer->data == nullptr) {
      socket_failure(SOCKERR_NO_MEMORY, "readSocket 3");
      return 0;
    }
  }
  int n = 0;
  if (s->ssl != nullptr) {
    n = ssl_transfer(s, "read", "readSocket 4", [&] { return ssl::SSL_read(s->ssl, buffer->data, size); });
  } else {
    n = plain_recv(s->sock, buffer->data, size);
    if (n < 0) socket_failure(mapSocketError(), "readSocket 4");
  }
  int result = 0;
  if (n == 0) {
    socket_failure(SOCKERR_SHUT_DOWN, "readSocket 2");
    buffer->length = 0;
  } else if (n > 0) {
    buffer->length = n;
    buffer->data[n] = 0;
    U_logmsg(0, 5, "Socket %p: %d chars read\n", static_cast<void *>(s), n);
    result = n;
  } else {
    buffer->length = 0;
    // -1 tells the caller to repeat the read. Other failures, like the end of the connection, give
    // 0 with the reason in g_socketError.
    result = g_socketError == SOCKERR_RETRY ? -1 : 0;
  }
  if (result > 0 && NLSon != 0 && s->inMap != nullptr) {
    int unmapped = 0;
    // The mapped text is a separate block that replaces the one read, so its length, and thus the
    // result, can differ from the number of bytes received.
    STR mapped = NLSSTRmap(buffer->length, buffer->data, s->inMap, &unmapped, NLS_MAP_ALL);
    KQfree(buffer->data);
    // One character without a mapping rejects the whole read. Both blocks are freed and the caller
    // is left with a null buffer; the bytes have already been taken from the socket.
    if (unmapped != 0) {
      KQfree(mapped.data);
      buffer->data = nullptr;
      buffer->length = 0;
      socket_failure(SOCKERR_NLS, "readSocket 5");
      result = 0;
    } else {
      *buffer = mapped;
      result = mapped.length;
    }
  }
  // Comes last, when g_socketError holds the final outcome of the read.
  mark_ssl_done(s);
  return result;
}

KQ_EXPORT int writeSocket(socket_object *s, STR data, int timeout, int mode, int *sent) {
  g_socketError = 0;
  // Cleared before the checks, so an early return leaves a defined count.
  if (sent != nullptr) *sent = 0;
  if (s == nullptr || s->sock < 0) {
    socket_failure(SOCKERR_BAD_ARGUMENT, "writeSocket 0");
    return 0;
  }
  if (!switch_mode(s, mode, "writeSocket 0")) return 0;
  if ((s->flags & SOCKET_FLAG_BLOCKING) != 0 && timeout > 0) {
    const int ready = wait_ready(s->sock, POLLOUT, timeout);
    if (ready <= 0) {
      socket_failure(ready == 0 ? SOCKERR_TIMED_OUT : mapSocketError(), "writeSocket 1");
      return 0;
    }
  }
  STR out = data;
  STR mapped{0, nullptr};
  if (NLSon != 0 && s->outMap != nullptr) {
    // Mapping is done before anything is sent, so text that cannot be mapped leaves no partial
    // data on the connection.
    int unmapped = 0;
    mapped = NLSSTRmap(data.length, data.data, s->outMap, &unmapped, NLS_MAP_ALL);
    if (unmapped != 0) {
      KQfree(mapped.data);
      socket_failure(SOCKERR_NLS, "writeSocket 2");
      return 0;
    }
    out = mapped;
  }
  int n = 0;
  if (out.length > 0) {
    if (s->ssl != nullptr) {
      n = ssl_transfer(s, "write", "writeSocket 3",
                       [&] { return ssl::SSL_write(s->ssl, out.data, out.length); });
    } else {
      n = plain_send(s->sock, out.data, out.length);
      if (n < 0) g_socketError = mapSocketError();
    }
  }
  if (n < 0) n = 0;
  if (n == 0) {
    // Keeps a more exact reason, such as SOCKERR_RETRY, when the transfer left one.
    socket_failure(g_socketError != 0 ? g_socketError : SOCKERR_SHUT_DOWN, "writeSocket 3");
  } else {
    U_logmsg(0, 4, "Socket %p: %d chars sent\n", static_cast<void *>(s), n);
  }
  // Frees only the mapped copy; the caller's data is neither changed nor released.
  KQfree(mapped.data);
  mark_ssl_done(s);
  // Counts bytes after mapping. If the map changes the length, the number cannot be used as an
  // offset into the caller's own text.
  if (sent != nullptr) *sent = n;
  return n;
}

KQ_EXPORT int getSocketInformation(socket_object *s, int which, STR *text) {
  g_socketError = 0;
  if (text == nullptr) return -1;
  text->length = 0;
  sockaddr_in a{};
  socklen_t n = sizeof a;
  // A null socket is given errno EBADF, so it takes the same failure path as a system error. A
  // nonzero which asks for this end of the connection, zero for the peer.
  const int r = s == nullptr ? (errno = EBADF, -1)
                : which != 0 ? getsockname(s->sock, reinterpret_cast<sockaddr *>(&a), &n)
                             : getpeername(s->sock, reinterpret_cast<sockaddr *>(&a), &n);
  if (r != 0) {
    socket_failure(mapSocketError(), "getSocketInformation");
    return -1;
  }
  const char *state = s->state == SOCKET_OPEN          ? "open"
                      : s->state == SOCKET_CLOSED      ? "closed"
                      : s->state == SOCKET_ERROR_STATE ? "error"
                                                       : "unknown";
  const char vm = static_cast<char>(kValueMark);
  // Builds state, address, port, security and mode, separated by the value mark, as in open,
  // address, 443, secure, blocking. The map name follows as a sixth field only while NLS is on.
  std::string out = std::string(state) + vm + dotted(a.sin_addr) + vm + std::to_string(ntohs(a.sin_port)) +
                    vm + (s->secure != 0 ? "secure" : "non-secure") + vm +
                    ((s->flags & SOCKET_FLAG_BLOCKING) != 0 ? "blocking" : "nonblocking");
  if (NLSon != 0) out += vm + std::string(s->mapName);
  KQfree(text->data);
  text->data = static_cast<unsigned char *>(KQmalloc(out.size() + 1));
  if (text->data == nullptr) {
    socket_failure(SOCKERR_NO_MEMORY, "getSocketInformation");
    return -1;
  }
  std::memcpy(text->data, out.c_str(), out.size() + 1);
  text->length = static_cast<int32_t>(out.size());
  return 0;
}

KQ_EXPORT int setSocketMap(STR name) {
  g_socketError = 0;
  const std::string wanted = text_of(name);
  if (NLSon == 0 || wanted.empty()) {
    g_socketError = SOCKERR_NLS;
    return -1;
  }
  // The name must leave room for its zero byte within SOCKET_MAP_SIZE. The look-up passes null for
  // the results, as only the existence of the map matters here.
  if (wanted.size() >= SOCKET_MAP_SIZE ||
      NLSfindmap(static_cast<int>(wanted.size()), wanted.c_str(), nullptr, nullptr, nullptr) < 0) {
    g_socketError = SOCKERR_NLS;
    U_logmsg(0, 2, "Findmap failed in setSocketMap 7: %s\n", socketErrorText(SOCKERR_NLS));
    return -1;
  }
  // Stored only after the check, so a rejected name leaves the previous default in force. Sockets
  // that are already open keep the maps they have.
  g_default_map = wanted;
  return 0;
}

KQ_EXPORT int getSocketMap(socket_object *s, STR *name) {
  g_socketError = 0;
  if (name == nullptr) return -1;
  if (NLSon == 0) {
    g_socketError = SOCKERR_NLS;
    return -1;
  }
  // With a socket this is the map it was given when made, which can differ from the current
  // default. An object that never took a map, such as a listener, gives an empty name.
  const char *text = s != nullptr ? s->mapName : velmora::net::current_socket_map();
  const size_t n = std::strlen(text);
  KQfree(name->data);
  name->data = static_cast<unsigned char *>(KQmalloc(n + 1));
  name->length = name->data != nullptr ? static_cast<int32_t>(n) : 0;
  if (name->data != nullptr) std::memcpy(name->data, text, n + 1);
  return 0;
}

KQ_EXPORT int closeSocket(socket_object *s) {
  if (s == nullptr || s->refs <= 0) return 0;
  // Each holder calls this once. The connection stays open until the last reference goes, and only
  // that call frees the object.
  if (--s->refs > 0) return 0;
  if (s->ssl != nullptr) {
    // A client's close hands its context reference back through closeSSL.
    const bool context_released = s->serverSide == 0;
    closeSSL(s->ssl, s->serverSide);
    ssl::SSL_free(s->ssl);
    s->ssl = nullptr;
    // The context pointer is cleared so that freeSctx below does not release a client's reference
    // a second time. An accepted connection keeps it, and its reference is released there.
    if (context_released) s->sctx = nullptr;
  }
  if (s->sctx != nullptr) freeSctx(s->sctx);
  s->sctx = nullptr;
  int shut = 0, closed = 0;
  if (s->sock >= 0) {
    // Failures of shutdown and close are mapped for the log line only. The object is freed
    // regardless and the result is still 0.
    if (::shutdown(s->sock, SHUT_RDWR) != 0) shut = mapSocketError();
    if (::close(s->sock) != 0) closed = mapSocketError();
  }
  s->sock = -1;
  s->state = SOCKET_CLOSED;
  U_logmsg(0, 4, "Socket %p closed and freed: %d(%s) %d(%s)\n", static_cast<void *>(s), shut,
           socketErrorText(shut), closed, socketErrorText(closed));
  KQfree(s);
  return 0;
}

KQ_EXPORT void destroySocket(socket_object *s) {
  U_logmsg(0, 6, "in destroySocket(): socket %p refs=%d\n", static_cast<void *>(s),
           s != nullptr ? s->refs : 0);
  closeSocket(s);
  // Discards an error number left by earlier calls, which closeSocket by itself does not do.
  g_socketError = 0;
}

KQ_EXPORT int clearSocket(socket_object *s) {
  if (s == nullptr) {
    socket_failure(SOCKERR_BAD_ARGUMENT, "clearSocket");
    return -1;
  }
  // The connection goes; the object stays for its holders, zeroed.
  const int16_t refs = s->refs;
  // Follows the same release rules as closeSocket, but whatever the count: other holders keep the
  // object and lose the connection.
  if (s->ssl != nullptr) {
    const bool context_released = s->serverSide == 0;
    closeSSL(s->ssl, s->serverSide);
    ssl::SSL_free(s->ssl);
    if (context_released) s->sctx = nullptr;
  }
  if (s->sctx != nullptr) freeSctx(s->sctx);
  if (s->sock >= 0) {
    ::shutdown(s->sock, SHUT_RDWR);
    ::close(s->sock);
  }
  // Also clears the ssl and sctx pointers released above, so a later close does not free them
  // again. Options and maps are lost too, which is why openSocket_internal runs initSock and
  // take_socket_map afterwards.
  std::memset(s, 0, sizeof *s);
  s->sock = -1;
  // Restores the count wiped by the zeroing. At least 1 is kept, because closeSocket ignores an
  // object whose count is zero or less.
  s->refs = refs > 0 ? refs : 1;
  return 0;
}
}
