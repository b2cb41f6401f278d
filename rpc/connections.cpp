// Connections: the process-wide table, opening a connection with its first
// packet, the call (request and reply), sending and receiving packets, and
// closing. A read gives the packet's body in the receive buffer; bytes that
// arrived beyond it wait in the connection's spare data for the next read.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rpc_io.h"

namespace velmora::rpc {

namespace {

// A connection is a slot in the library's table, and its number is what callers pass to the
// routines below. Connecting takes a slot, opens a socket, and then uses the ordinary call path to
// send the service name, so the slot number is returned only after the first reply has been
// judged. A call sends its packet, reads off replies still owed from calls that timed out, then
// reads its own. All connections share one receive buffer and one settings record, so a packet's
// values last only until the next read, and a call loads its connection's settings before sending.
constexpr int kConnectAttempts = 3;
// The byte length declared for the integer argument that a secure connect adds to its first
// packet.
constexpr int kFirstReplyInt = 4;
// The receive buffer grows by at least this much while a body arrives.
constexpr std::int64_t kBodyStep = 1 << 20;

// The entry of a connection number, or null for a negative number or an
// entry not in use.
Connection *entry(int connection) {
  // Number 0 passes the range check although take_slot never hands it out, so for 0 the in_use
  // test decides.
  if (connection < 0 || connection >= KQRPC_CONNECTIONS) return nullptr;
  Connection &c = lib().table[connection];
  return c.in_use ? &c : nullptr;
}

// The first free entry (1 and up) taken for a connect, or 0.
int take_slot(int handle, bool open) {
  Library &L = lib();
  // The search starts at 1 because 0 is the "no slot" answer, and kqrpc_set_transport takes 0 to
  // mean the library default.
  for (int i = 1; i < KQRPC_CONNECTIONS; ++i) {
    Connection &c = L.table[i];
    if (c.in_use) continue;
    // A reused entry starts afresh: no-wait modes of an earlier connection
    // never carry over.
    c = Connection{};
    // These fields are set after the reset above, which would otherwise wipe them.
    c.in_use = true;
    c.handle = handle;
    c.open = open;
    c.transport = L.default_transport;
    return i;
  }
  return 0;
}

// Gives the slot back without closing the socket: kqrpc_close closes it first, and a connect that
// failed has already closed its own.
void release(int connection) {
  Connection &c = lib().table[connection];
  c.in_use = false;
  c.open = false;
  c.handle = -1;
  // Swapping with an empty vector frees the memory; clear() would keep the capacity for as long as
  // the slot stayed idle.
  std::vector<unsigned char>().swap(c.spare);
}

bool set_socket_nonblocking(int fd, bool on, int *error) {
  int flag = on ? 1 : 0;
  // FIONBIO reads an int through the pointer, non-zero for non-blocking. *error is written only on
  // failure, so callers look at it only after a false result.
  if (::ioctl(fd, FIONBIO, &flag) == 0) return true;
  *error = socket_error(errno);
  return false;
}

// Parses "host[:LAN|:TCP|:port]": the host name, the transport and port
// (0: none).
void split_host(const std::string &text, int default_transport, std::string *host, int *transport, int *port) {
  *port = 0;
  const auto colon = text.find(':');
  *host = text.substr(0, colon);
  // Without a suffix the library default decides, and any default other than local counts as TCP.
  if (colon == std::string::npos) {
    *transport = default_transport == KQRPC_LOCAL ? KQRPC_LOCAL : KQRPC_TCP;
    return;
  }
  const std::string suffix = text.substr(colon + 1);
  // The suffix is matched in capitals only; "lan" would go on to the port branch and give port 0.
  if (suffix == "LAN") {
    *transport = KQRPC_LOCAL;
  } else {
    *transport = KQRPC_TCP;
    // The remainder keeps the port within 16 bits: "db:4000" gives 4000, "db:70000" gives 4464. A
    // suffix that does not start with a number gives 0, which connect_tcp treats as no port named.
    if (suffix != "TCP") *port = static_cast<int>(std::strtoul(suffix.c_str(), nullptr, 10) % 65536);
  }
}

// The local transport: "." or "localhost" only. A socket or a status.
int connect_local(const std::string &host, int *fd) {
  if (host != "." && strcasecmp(host.c_str(), "localhost") != 0) return KQRPC_UNKNOWN_HOST;
  const std::string path = local_socket_path(false);
  sockaddr_un a{};
  if (path.empty()) return KQRPC_UNKNOWN_HOST;
  // This check must come before the memcpy below, which copies the path and its terminating zero
  // into the fixed-size sun_path with no bound of its own.
  if (const std::string refusal = local_path_refusal(path); !refusal.empty()) {
    log(kLogFailure, "%s\n", refusal.c_str());
    return KQRPC_SOCKET_PATH_TOO_LONG;
  }
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return KQRPC_UNKNOWN_HOST;
  // Whatever the reason for the failure, a local connect reports an unknown host; errno is not
  // passed on.
  if (::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    ::close(s);
    return KQRPC_UNKNOWN_HOST;
  }
  *fd = s;
  return 0;
}

// Tries the host as a dotted IPv4 address first and asks the resolver only when that fails. Both
// ways are IPv4 only, and of the resolver's answers just the first is used.
int connect_tcp(const std::string &host, int port, int *fd) {
  in_addr address{};
  if (::inet_pton(AF_INET, host.c_str(), &address) != 1) {
    addrinfo hints{}, *found = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return KQRPC_UNKNOWN_HOST;
    // The cast holds because the hints asked for AF_INET. The address is copied out before the
    // list it lies in is freed.
    address = reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
  }
  if (port == 0) {
    servent se{}, *res = nullptr;
    char buf[1024];
    // A service that is not found can still return 0 with a null result, so both are tested.
    // s_port is in network order and is turned to host order here, because htons is applied to the
    // port further down.
    if (::getservbyname_r(kServiceName, "tcp", &se, buf, sizeof buf, &res) == 0 && res != nullptr)
      port = ntohs(static_cast<uint16_t>(res->s_port));
    else
      port = kServicePort;
  }
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return socket_error(errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr = address;
  int err = 0;
  // Only a timeout or a refusal is tried again, at once and on the same socket; any other error
  // ends the loop.
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    if (::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
      *fd = s;
      return 0;
    }
    // errno is saved here because the close after the loop may overwrite it before the status is
    // chosen.
    err = errno;
    if (err != ETIMEDOUT && err != ECONNREFUSED) break;
  }
  ::close(s);
  if (err == ETIMEDOUT) return KQRPC_TIMEOUT;
  if (err == ECONNREFUSED) return KQRPC_CONNECTION_REFUSED;
  return socket_error(err);
}

// Judges the first reply; 0, or the status.
int judge_first_reply(int n, kqrpc_arg *r, void **server_id) {
  *server_id = nullptr;
  // Two results are a server id and an integer status. Their types are checked before either value
  // is read.
  if (n == 2) {
    if (r[1].type != KQRPC_INTEGER || (r[0].type != KQRPC_STRING && r[0].type != KQRPC_BLOCK)) {
      log(kLogSetup, "kqrpc_call failed bad arg1\n");
      return KQRPC_BAD_ARGUMENT_LIST;
    }
    // A non-zero integer from the remote side becomes the status of the connect itself.
    if (r[1].value.i != 0) {
      log(kLogSetup, "remote failed with error=%d\n", r[1].value.i);
      return r[1].value.i;
    }
    *server_id = r[0].type == KQRPC_BLOCK ? static_cast<void *>(r[0].value.block.data) : nullptr;
    return 0;
  }
  // A lone non-zero integer is an error. Any other single result counts as success and leaves the
  // server id null.
  if (n == 1) {
    if (r[0].type == KQRPC_INTEGER && r[0].value.i != 0) {
      log(kLogSetup, "remote failed with error=%d\n", r[0].value.i);
      return r[0].value.i;
    }
    return 0;
  }
  log(kLogSetup, "kqrpc_call failed wrong # arguments\n");
  return KQRPC_BAD_CALL;
}

// Returns the slot number with *status 0, or 0 with *status saying why. status must not be null;
// service may be, and is then sent as an empty name.
int connect_internal(const char *host_text, const char *service, kqrpc_wait *wait, int *status, bool secure) {
  *status = 0;
  Library &L = lib();
  log(kLogSetup, "enter connect_internal: ssl=%d debug=%d", secure ? 1 : 0, L.settings.log_level);
  if (!L.initialised) {
    *status = KQRPC_NOT_INITIALIZED;
    return 0;
  }
  if (host_text == nullptr || *host_text == 0 || std::strlen(host_text) > kHostTextMax) {
    *status = KQRPC_UNKNOWN_HOST;
    return 0;
  }
  default_wait(wait);
  // The slot is taken before any network work, so a full table fails early. Until the socket
  // exists it is marked not open, and a call on it would return KQRPC_NOT_OPEN.
  const int slot = take_slot(-1, false);
  if (slot == 0) {
    log(kLogFailure, "connect returning NO_MORE_CONNECTIONS\n");
    *status = KQRPC_NO_MORE_CONNECTIONS;
    return 0;
  }
  std::string host;
  int transport, port, fd = -1;
  split_host(host_text, L.default_transport, &host, &transport, &port);
  int st;
  if (transport == KQRPC_LOCAL) {
    if (secure) {
      log(kLogFailure, "connect returning SSL_NOT_SUPPORTED\n");
      st = KQRPC_SSL_NOT_SUPPORTED;
    } else {
      // A text such as ":TCP" leaves an empty host, which is refused before any lookup.
      st = host.empty() ? KQRPC_UNKNOWN_HOST : connect_local(host, &fd);
    }
  } else {
    st = host.empty() ? KQRPC_UNKNOWN_HOST : connect_tcp(host, port, &fd);
  }
  if (st != 0) {
    // No socket is left to close here, so releasing the slot is enough. Once the handle is stored,
    // failures go through kqrpc_close instead.
    release(slot);
    *status = st;
    return 0;
  }
  Connection &c = L.table[slot];
  c.handle = fd;
  c.open = true;
  c.transport = transport;
  c.nonblocking = false;
  // The first exchange runs with version 1 and first_reply set; kqrpc_call copies both into the
  // shared settings before it sends.
  c.version = 1;
  c.first_reply = true;

  kqrpc_arg args[KQRPC_MAXARGS];
  int n = 1;
  const char *name = service != nullptr ? service : "";
  args[0] = kqrpc_arg{};
  args[0].type = KQRPC_STRING;
  args[0].length = static_cast<int32_t>(std::strlen(name));
  args[0].value.text = const_cast<char *>(name);
  if (secure) {
    log(kLogSetup, "add ssl flag in first packet");
    args[1] = kqrpc_arg{};
    args[1].type = KQRPC_INTEGER;
    args[1].length = kFirstReplyInt;
    args[1].value.i = 1;
    n = 2;
  }
  int results = 0;
  // One array serves for the arguments and the results: the request has been built and written
  // before the reply is unpacked over it. It has KQRPC_MAXARGS entries to leave room for the
  // results.
  st = kqrpc_call(slot, nullptr, n, args, &results, args, wait);
  if (st != 0) {
    log(kLogSetup, "kqrpc_call failed with status=%d\n", st);
  } else {
    void *server_id = nullptr;
    st = judge_first_reply(results, args, &server_id);
    c.server_id = server_id;
  }
  if (st != 0) {
    kqrpc_close(slot);
    *status = st;
    return 0;
  }
  // Takes back what the shared settings hold after the exchange, so a change made there while the
  // reply was read becomes this connection's own and is loaded again by its later calls.
  c.version = L.settings.version;
  c.first_reply = L.settings.first_reply;
  return slot;
}

// A whole packet was read: the first reply owed, when one is, is the one
// that came.
void count_off_owed(Connection &c) {
  // Zero stays zero, because kqrpc_read_message calls this whether or not a reply was owed.
  if (c.owed_replies > 0) --c.owed_replies;
}

// Whether a socket is a Unix-domain one (the local transport).
bool is_local_socket(int fd) {
  sockaddr_storage a{};
  socklen_t n = sizeof a;
  // Asks for the socket's own address, not the peer's. If the query fails the answer is false, and
  // the caller leaves the slot's transport as it was.
  return ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) == 0 && a.ss_family == AF_UNIX;
}

} // namespace

// Fills in the caller's own structure, and only when both parts are zero, so a zero wait cannot be
// used to ask for an immediate return. A null wait stays null.
void default_wait(kqrpc_wait *wait) {
  if (wait != nullptr && wait->seconds == 0 && wait->microseconds == 0) {
    wait->seconds = kDefaultWaitSeconds;
    wait->microseconds = 0;
  }
}

} // namespace velmora::rpc

using namespace velmora::rpc;

extern "C" {

KQ_EXPORT int kqrpc_connect(const char *host, const char *service, kqrpc_wait *wait, int *status) {
  return connect_internal(host, service, wait, status, false);
}

// The last two arguments are accepted and not used. A secure connect differs by the flag argument
// in its first packet and by refusing the local transport.
KQ_EXPORT int kqrpc_connect_secure(const char *host, const char *service, kqrpc_wait *wait, int *status, int, int) {
  return connect_internal(host, service, wait, status, true);
}

KQ_EXPORT int kqrpc_call(int connection, const char *procedure, int nargs, kqrpc_arg *args, int *nresults,
                         kqrpc_arg *results, kqrpc_wait *wait) {
  log(kLogEntry, "In kqrpc_call\n");
  if (nresults != nullptr) *nresults = 0;
  // A results array is required even when the caller expects no results. *nresults is already 0 by
  // now, so it reads as none on the early failures too.
  if (nargs > KQRPC_MAXARGS || nargs < 0 || (nargs > 0 && args == nullptr) || results == nullptr ||
      nresults == nullptr)
    return KQRPC_BAD_CALL;
  Connection *c = entry(connection);
  if (c == nullptr) {
    log(kLogFailure, "kqrpc_call bad connection returning BAD_CONNECTION\n");
    return KQRPC_BAD_CONNECTION;
  }
  if (!c->open) {
    log(kLogFailure, "kqrpc_call unopen connection returning NO_CONNECTION\n");
    return KQRPC_NOT_OPEN;
  }
  default_wait(wait);
  Settings &s = lib().settings;
  // The settings are shared by all connections and may still hold another one's values, so they
  // are loaded before the packet is built.
  s.version = c->version;
  s.first_reply = c->first_reply;
  int st = kqrpc_send_packet(connection, 0, nargs, args, procedure, wait);
  if (st != 0) {
    log(kLogSetup, "kqrpc_call: send_packet returned %d\n", st);
    return st;
  }
  // The late replies of earlier calls come before this call's own: each is
  // read (the read counts it off) and dropped.
  while (c->owed_replies > 0) {
    // The count before the read shows whether a whole late reply was consumed. If it fell, the
    // loop goes on whatever the status, so an error carried by an old reply is not returned as
    // this call's.
    const int owed = c->owed_replies;
    st = kqrpc_read_message(connection, nullptr, nullptr, nullptr, nullptr, wait);
    if (c->owed_replies < owed) continue;
    // With two owed, if the first arrives and the second times out, the count goes from 2 to 1 and
    // back to 2: one old reply and this call's.
    if (st == KQRPC_TIMEOUT) ++c->owed_replies; // this call's reply is owed too
    return st;
  }
  st = kqrpc_read_packet(connection, nresults, results, wait);
  // Only a wait that ends before the header gives this status. A body that stops part way gives
  // KQRPC_BODY_TIMEOUT, which is not counted as owed because part of that reply has already been
  // taken.
  if (st == KQRPC_TIMEOUT) {
    // Nothing of the reply was taken: it is owed, and dropped when it comes.
    ++c->owed_replies;
    log(kLogTimeout, "kqrpc_call: reply owed, %d in all\n", c->owed_replies);
  }
  return st;
}

KQ_EXPORT int kqrpc_send_packet(int connection, int request, int count, kqrpc_arg *args, const char *procedure,
                                kqrpc_wait *wait) {
  log(kLogEntry, "In send packet\n");
  unsigned char *packet = nullptr;
  int length = 0;
  // A bad connection number is not caught here: kqrpc_get_transport answers with the default for
  // one out of range, and kqrpc_write_message then refuses it.
  int st = kqrpc_build_packet(kqrpc_get_transport(connection), request, count, args, procedure, &packet, &length);
  if (st != 0) return st;
  return kqrpc_write_message(connection, wait, packet, length);
}

KQ_EXPORT int kqrpc_write_message(int connection, kqrpc_wait *wait, unsigned char *packet, int length) {
  log(kLogEntry, "In write packet\n");
  if (length <= 0 || packet == nullptr) return KQRPC_BAD_ARGUMENT_LIST;
  Connection *c = entry(connection);
  if (c == nullptr) {
    log(kLogFailure, "send packet bad connection returning BAD_CONNECTION\n");
    return KQRPC_BAD_CONNECTION;
  }
  if (!c->open) {
    log(kLogFailure, "send packet unopen connection returning NO_CONNECTION\n");
    return KQRPC_NOT_OPEN;
  }
  default_wait(wait);
  const int st = low_write(*c, packet, length, wait);
  // Runs whether or not the write succeeded, and only after it, since the buffer must stay whole
  // while its bytes are being sent.
  apply_shrink(lib().send, length, "write");
  return st;
}

// Reads one packet: the header with whatever came along, then the rest of the body, then
// unscrambles it in place. Any of the output pointers may be null, which is how kqrpc_call drops
// late replies.
KQ_EXPORT int kqrpc_read_message(int connection, int *count, unsigned char **body, int *body_length,
                                 int *name_length, kqrpc_wait *wait) {
  log(kLogSizes, "In read message\n");
  Library &L = lib();
  if (!L.initialised) return KQRPC_NOT_INITIALIZED;
  Connection *c = entry(connection);
  if (c == nullptr) {
    log(kLogFailure, "read packet bad connection returning BAD_CONNECTION\n");
    return KQRPC_BAD_CONNECTION;
  }
  if (!c->open) {
    log(kLogFailure, "read packet unopen connection returning NO_CONNECTION\n");
    return KQRPC_NOT_OPEN;
  }
  default_wait(wait);
  // The values of the last packet are given up now: the receive buffer may
  // shrink.
  if (L.pending_shrink > 0) {
    apply_shrink(L.receive, L.pending_shrink, "read");
    L.pending_shrink = 0;
  }
  L.aligned_doubles.clear();
  int got = 0;
  // Needs at least a header but accepts up to the whole buffer, so got may already cover the body
  // and the start of the next packet.
  int st = low_read(*c, L.receive.data.get(), kHeaderSize, L.receive.size, wait, true, &got);
  if (st != 0) return st;
  log(kLogEntry, "Read resp: read of header ok\n");
  unsigned char *buf = L.receive.data.get();
  const auto keep_rest = [&](int from) {
    // The bytes go to the front of the spare data because they arrived before anything still
    // waiting there; at the back they would be read out of order.
    if (got > from) c->spare.insert(c->spare.begin(), buf + from, buf + got);
  };
  Header h;
  st = accept_header(buf, c->transport, &h);
  if (st != 0) {
    keep_rest(kHeaderSize);
    return st;
  }
  // A packet with a remote status is treated as a header alone: what follows it is kept for the
  // next read, and it still counts as a reply received.
  if (h.status != 0) {
    log(kLogSetup, "return from read_packet with status from remote =%d\n", h.status);
    keep_rest(kHeaderSize);
    count_off_owed(*c);
    return h.status;
  }
  if (h.body_length <= 0) {
    keep_rest(kHeaderSize);
    return KQRPC_BAD_ARGUMENT_LIST;
  }
  // These are written before the body has arrived, so they may be set even when the read then
  // fails.
  if (count != nullptr) *count = h.count;
  if (name_length != nullptr) *name_length = h.name_length;
  // Keeps the sum on the next line from overflowing an int.
  if (h.body_length > INT32_MAX - kHeaderSize) return KQRPC_NO_MEMORY;
  const int packet = h.body_length + kHeaderSize;
  if (got < packet) {
    log(kLogBody, "going to read %d more chars\n", packet - got);
    // The buffer grows with the bytes that arrive, never on the header's
    // word alone: a length no body follows costs no memory.
    kqrpc_wait body_wait{kDefaultWaitSeconds, 0};
    while (got < packet) {
      // If grow gives just what is asked, a 10 MiB packet with 64 KiB read into a 64 KiB buffer
      // gets targets of 1.125, 3.25, 7.5 and then 10 MiB, the last cut to the packet's size.
      const std::int64_t want = std::max<std::int64_t>(L.receive.size, std::int64_t{got} * 2 + kBodyStep);
      const int target = static_cast<int>(std::min<std::int64_t>(packet, want));
      if (!grow(L.receive, target, "read")) return KQRPC_NO_MEMORY;
      // Growing may move the buffer, so the pointer is taken again before it is used.
      buf = L.receive.data.get();
      int more = 0;
      // Asks for exactly the missing bytes, so nothing of a following packet is taken and no rest
      // has to be kept. The wait is the default one, not the caller's.
      st = low_read(*c, buf + got, target - got, target - got, &body_wait, false, &more);
      if (st == KQRPC_TIMEOUT) return KQRPC_BODY_TIMEOUT;
      if (st != 0) return st;
      got += more;
    }
  } else if (got > packet) {
    // With 300 bytes read and a packet of 120, the last 180 go to the spare data.
    keep_rest(packet);
  }
  log(kLogBody, "message_length=%d\n", h.body_length);
  if (!scramble(buf + kHeaderSize, h.body_length, h.scramble_type)) {
    log(kLogFailure, "read packet decryption failed, returning KQRPC_BAD_ENCRYPTION\n");
    return KQRPC_BAD_ENCRYPTION;
  }
  // Points into the shared receive buffer, so the body must be used or copied before the next read
  // on any connection.
  if (body != nullptr) *body = buf + kHeaderSize;
  if (body_length != nullptr) *body_length = h.body_length;
  count_off_owed(*c);
  return 0;
}

KQ_EXPORT int kqrpc_read_packet(int connection, int *nresults, kqrpc_arg *results, kqrpc_wait *wait) {
  log(kLogSizes, "In read packet\n");
  int count = 0, name_length = 0, length = 0;
  unsigned char *body = nullptr;
  int st = kqrpc_read_message(connection, &count, &body, &length, &name_length, wait);
  if (st != 0) return st;
  return kqrpc_unpack_args(kqrpc_get_transport(connection), body, length, nresults, count, name_length, results);
}

// The slot is released even when closing the socket fails, and its number may go to the very next
// connect. Spare data and owed replies are dropped with it.
KQ_EXPORT int kqrpc_close(int connection) {
  if (!lib().initialised) return KQRPC_NOT_INITIALIZED;
  Connection *c = entry(connection);
  if (c == nullptr) {
    log(kLogFailure, "kqrpc_close bad connection returning BAD_CONNECTION\n");
    return KQRPC_BAD_CONNECTION;
  }
  int st = 0;
  if (c->handle >= 0) {
    if (c->transport == KQRPC_TCP) log(kLogFailure, "kqrpc_close closing TCPIP connection\n");
    if (::close(c->handle) != 0) st = KQRPC_NO_MEMORY;
  }
  release(connection);
  return st;
}

// Adopts a socket that is already connected. From then on kqrpc_close closes it; when 0 comes back
// the table was full and the socket is still the caller's.
KQ_EXPORT int kqrpc_add_connect(int socket) {
  const int slot = take_slot(socket, true);
  // A Unix-domain socket speaks the local transport's byte order.
  if (slot != 0 && is_local_socket(socket)) lib().table[slot].transport = KQRPC_LOCAL;
  return slot;
}

KQ_EXPORT int kqrpc_get_transport(int connection) {
  // Number 0 and numbers out of range give the library default. A number in range gives its slot's
  // value without checking that the slot is in use.
  if (connection <= 0 || connection >= KQRPC_CONNECTIONS) return lib().default_transport;
  return lib().table[connection].transport;
}

KQ_EXPORT int kqrpc_set_transport(int connection, int transport) {
  if (connection != 0 && entry(connection) == nullptr) {
    log(kLogFailure, "set transport bad connection returning BAD_CONNECTION\n");
    return KQRPC_BAD_CONNECTION;
  }
  if (transport != KQRPC_TCP && transport != KQRPC_LOCAL) return KQRPC_BAD_TRANSPORT;
  // A new default reaches later connects only, since take_slot copies it into the slot when the
  // slot is taken.
  if (connection == 0)
    lib().default_transport = transport;
  else
    lib().table[connection].transport = transport;
  return 0;
}

KQ_EXPORT int kqrpc_get_handle(int connection) {
  if (connection < 0 || connection >= KQRPC_CONNECTIONS) return -1;
  return lib().table[connection].handle;
}

KQ_EXPORT int kqrpc_get_socknum(int connection) {
  if (connection < 0 || connection >= KQRPC_CONNECTIONS) return -1;
  const Connection &c = lib().table[connection];
  // Only a TCP connection shows its socket here; for a local one the answer is -1, while
  // kqrpc_get_handle gives the handle for both.
  return c.transport == KQRPC_TCP ? c.handle : -1;
}

KQ_EXPORT void *kqrpc_get_serverid(int connection) {
  if (connection < 0 || connection >= KQRPC_CONNECTIONS) return nullptr;
  return lib().table[connection].server_id;
}

KQ_EXPORT int kqrpc_set_ssl_flag(int connection, int flag) {
  Connection *c = entry(connection);
  if (c == nullptr) {
    log(kLogFailure, "set ssl flag: bad connection returning BAD_CONNECTION\n");
    return KQRPC_BAD_CONNECTION;
  }
  if (flag < 0 || flag > 1) {
    log(kLogFailure, "set ssl flag: bad ssl flag value\n");
    return KQRPC_BAD_SSL_FLAG;
  }
  // Only the number is recorded; setting it does nothing to the socket.
  c->ssl_flag = flag;
  return 0;
}

KQ_EXPORT int kqrpc_get_ssl_flag(int connection) {
  if (connection < 0 || connection >= KQRPC_CONNECTIONS) return 0;
  return lib().table[connection].ssl_flag;
}

KQ_EXPORT int kqrpc_set_ssl(int connection, void *ssl) {
  Connection *c = entry(connection);
  if (c == nullptr) {
    log(kLogFailure, "set ssl: bad connection returning BAD_CONNECTION\n");
    return KQRPC_BAD_CONNECTION;
  }
  // Only the pointer is kept: closing the connection does not free it, so it stays the caller's to
  // release.
  c->ssl = ssl;
  return 0;
}

KQ_EXPORT void *kqrpc_get_ssl(int connection) {
  if (connection < 0 || connection >= KQRPC_CONNECTIONS) return nullptr;
  return lib().table[connection].ssl;
}

KQ_EXPORT int kqrpc_set_ssl_context(int connection, void *context) {
  Connection *c = entry(connection);
  if (c == nullptr) {
    log(kLogFailure, "set ssl context: bad connection returning BAD_CONNECTION\n");
    return KQRPC_BAD_CONNECTION;
  }
  // Kept on the same terms as the ssl pointer, and forgotten when the slot is next taken.
  c->ssl_context = context;
  return 0;
}

KQ_EXPORT void *kqrpc_get_ssl_context(int connection) {
  if (connection < 0 || connection >= KQRPC_CONNECTIONS) return nullptr;
  return lib().table[connection].ssl_context;
}

KQ_EXPORT int kqrpc_set_nonblocking(int connection) {
  if (connection <= 0 || connection >= KQRPC_CONNECTIONS) return -1;
  Connection &c = lib().table[connection];
  // The recorded mode spares a system call when nothing would change. kqrpc_set_blocking has no
  // such shortcut and sets the socket each time.
  if (c.nonblocking) return 0;
  int error = 0;
  if (!set_socket_nonblocking(c.handle, true, &error)) return error;
  c.nonblocking = true;
  return 0;
}

KQ_EXPORT int kqrpc_set_blocking(int connection) {
  if (connection <= 0 || connection >= KQRPC_CONNECTIONS) return -1;
  Connection &c = lib().table[connection];
  int error = 0;
  if (!set_socket_nonblocking(c.handle, false, &error)) return error;
  c.nonblocking = false;
  return 0;
}

KQ_EXPORT int kqrpc_get_mode_nonblocking(int connection) {
  if (connection < 1 || connection >= KQRPC_CONNECTIONS) return -1;
  // Answers from the recorded mode, so a change made directly on the socket does not show here.
  return lib().table[connection].nonblocking ? 1 : 0;
}

KQ_EXPORT int kqrpc_set_nowait(int connection, int flag) {
  if (connection <= 0 || connection >= KQRPC_CONNECTIONS) return 0;
  lib().table[connection].nowait = flag != 0;
  // Turning the flag on also makes the socket non-blocking; turning it off changes the flag alone.
  if (flag != 0) kqrpc_set_nonblocking(connection);
  return 0;
}

KQ_EXPORT int kqrpc_set_nowaitrcv(int connection) {
  if (connection <= 0 || connection >= KQRPC_CONNECTIONS) return 0;
  lib().table[connection].nowait_receive = true;
  kqrpc_set_nonblocking(connection);
  return 0;
}

KQ_EXPORT int kqrpc_clear_nowaitrcv(int connection) {
  if (connection <= 0 || connection >= KQRPC_CONNECTIONS) return 0;
  Connection &c = lib().table[connection];
  c.nowait_receive = false;
  // The socket goes back to blocking only if the general no-wait flag is off, because that mode
  // needs it non-blocking too.
  if (!c.nowait) kqrpc_set_blocking(connection);
  return 0;
}

KQ_EXPORT void kqrpc_set_service_name(const char *name) {
  std::string s = name != nullptr ? name : "";
  // A name of 200 characters keeps its first 127; a null name is stored as an empty one.
  if (s.size() > 127) s.resize(127);
  lib().service_name = s;
}

} // extern "C"
