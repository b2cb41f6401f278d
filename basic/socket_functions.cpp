// The socket functions of BASIC: client connections (plain or SSL),
// listening sockets and accepted connections, reads and writes with
// time-outs and blocking modes, options, the information of a connection's
// ends and the NLS maps of socket text. The sockets are the socket layer's
// objects (include/velmora/netsocket.h); a BASIC value of type 15 holds
// one, with its closed flag (ext_frame.h).
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "ext_frame.h"
#include "ext_handlers.h"

namespace velmora::basic::ext {

namespace {

constexpr size_t kOptionNameMax = 63;
constexpr size_t kOptionsFirstSize = 512;

// The values of a field of a dynamic array: its value-mark separated parts.
std::vector<std::string> split(std::string_view text, unsigned char mark) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (true) {
    const size_t end = text.find(static_cast<char>(mark), at);
    parts.emplace_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return parts;
}

bool same_option(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

int32_t number_of(const std::string &text) {
  return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10));
}

// openSocket and openSecureSocket: host, port, mode, time-out; socket;
// [context;] value.
void open_socket(bool secure) {
  STATUS = 0;
  vdesc *host_v = fetch_slot(), *port_v = fetch_slot(), *mode_v = fetch_slot(), *timeout_v = fetch_slot();
  vdesc *socket_v = fetch_slot();
  vdesc *context_v = secure ? fetch_slot() : nullptr;
  vdesc *value = fetch_slot();
  std::string host;
  int32_t port = 0, mode = 0, timeout = 0;
  if (!text(host_v, host) || !integer(port_v, port) || !integer(mode_v, mode) || !integer(timeout_v, timeout))
    return;
  Sctx *context = secure ? context_of(context_v) : nullptr;
  U_logmsg(1, 1, "%s ... name=%.*s port=%d mode=%d\n", secure ? "openSecureSocket" : "openSocket", length(host),
           host.data(), port, mode);
  if (secure && context == nullptr) return finish(value, kNoSecureContext);
  socket_object *s = openSocket(counted(host), port, mode == 1 ? 1 : 0, timeout, context, nullptr);
  if (s == nullptr) return finish(value, g_socketError != 0 ? g_socketError : SOCKERR_OTHER);
  put_object(socket_v, VD_SOCKET, s);
  finish(value, 0);
}

// initServerSocket and initSecureServerSocket: address, port, backlog;
// socket; [context;] value.
void init_server(bool secure) {
  STATUS = 0;
  vdesc *address_v = fetch_slot(), *port_v = fetch_slot(), *backlog_v = fetch_slot();
  vdesc *socket_v = fetch_slot();
  vdesc *context_v = secure ? fetch_slot() : nullptr;
  vdesc *value = fetch_slot();
  std::string address;
  int32_t port = 0, backlog = 0;
  if (!text(address_v, address) || !integer(port_v, port) || !integer(backlog_v, backlog)) return;
  Sctx *context = secure ? context_of(context_v) : nullptr;
  U_logmsg(1, 1, "%s ... name=%.*s,port=%d,backlog=%d\n", secure ? "initSecureServerSocket" : "initServerSocket",
           length(address), address.data(), port, backlog);
  if (secure && context == nullptr) return finish(value, kNoSecureContext);
  socket_object *s = initializeServerSocket(counted(address), port, backlog, context);
  if (s == nullptr) return finish(value, g_socketError != 0 ? g_socketError : SOCKERR_OTHER);
  put_object(socket_v, VD_SOCKET, s);
  finish(value, 0);
}

} // namespace

// openSocket: host, port, mode, time-out; socket; value.
void op_opensocket() {
  open_socket(false);
}

// openSecureSocket: host, port, mode, time-out; socket; context; value.
void op_opensecuresocket() {
  open_socket(true);
}

// closeSocket: socket; value.
void op_closesocket() {
  auto v = operands<2>();
  socket_object *s = socket_of(v[0]);
  // The value is closed at once; it never gives its holder up twice.
  if (s != nullptr) v[0]->w7 |= 1u;
  U_logmsg(1, 1, "closeSocket ...socket(%lx)=%s,refs=%d\n", address(s), socket_text(s), s != nullptr ? s->refs : 0);
  if (s == nullptr) return finish(v[1], kNoSocket);
  closeSocket(s);
  finish(v[1], 0);
}

// getSocketInformation: socket, end; information; value.
void op_getsocketinformation() {
  auto v = operands<4>();
  int32_t end = 0;
  if (!integer(v[1], end)) return;
  socket_object *s = socket_of(v[0]);
  U_logmsg(1, 1, "getSocketInformation ... socket=%s\n", socket_text(s));
  if (s == nullptr) return finish(v[3], kNoSocket);
  STR info{0, nullptr};
  if (getSocketInformation(s, end, &info) != 0) {
    KQfree(info.data);
    return finish(v[3], g_socketError != 0 ? g_socketError : SOCKERR_OTHER);
  }
  adopt_text(v[2], info);
  finish(v[3], 0);
}

// readSocket: socket; data; maximum, time-out, mode; length; value.
void op_readsocket() {
  auto v = operands<7>();
  int32_t max = 0, timeout = 0, mode = 0;
  if (!integer(v[2], max) || !integer(v[3], timeout) || !integer(v[4], mode)) return;
  socket_object *s = socket_of(v[0]);
  U_logmsg(1, 1, "readSocket ... socket=%s,max=%d,timeout=%d,mode=%d\n", socket_text(s), max, timeout, mode);
  if (s == nullptr) return finish(v[6], kNoSocket);
  STR buffer{0, nullptr};
  const int n = readSocket(s, &buffer, max, timeout, mode);
  int status = 0;
  if (n > 0) {
    put_text(v[1], std::string_view(reinterpret_cast<const char *>(buffer.data), static_cast<size_t>(n)));
    put_int(v[5], n);
  } else {
    status = g_socketError != 0 ? g_socketError : SOCKERR_SHUT_DOWN;
  }
  KQfree(buffer.data);
  U_logmsg(1, 6, "readSocket ... socket=%s,max=%d,timeout=%d,mode=%d,readbuf.size=%d, g_status=%d\n",
           socket_text(s), max, timeout, mode, n > 0 ? n : 0, status);
  finish(v[6], status);
}

// writeSocket: socket, data, time-out, mode; length; value.
void op_writesocket() {
  auto v = operands<6>();
  std::string data;
  int32_t timeout = 0, mode = 0;
  if (!text(v[1], data) || !integer(v[2], timeout) || !integer(v[3], mode)) return;
  socket_object *s = socket_of(v[0]);
  U_logmsg(1, 1, "writeSocket ... socket=%s,timeout=%d,mode=%d, data.size=%d\n", socket_text(s), timeout, mode,
           length(data));
  if (s == nullptr) {
    put_int(v[4], 0);
    return finish(v[5], kNoSocket);
  }
  // The socket layer sends once; what a partial send left goes again.
  int total = 0, status = 0;
  while (total < length(data)) {
    int sent = 0;
    const STR rest{length(data) - total,
                   reinterpret_cast<unsigned char *>(data.data()) + total};
    if (writeSocket(s, rest, timeout, mode, &sent) <= 0 || sent <= 0) {
      status = g_socketError != 0 ? g_socketError : SOCKERR_OTHER;
      break;
    }
    total += sent;
  }
  put_int(v[4], total);
  U_logmsg(0, 1, "writeSocket ... socket=%s,timeout=%d,mode=%d,actualLen=%d\n", socket_text(s), timeout, mode, total);
  finish(v[5], status);
}

// initServerSocket: address, port, backlog; socket; value.
void op_initserversocket() {
  init_server(false);
}

// initSecureServerSocket: address, port, backlog; socket; context; value.
void op_initsecureserversocket() {
  init_server(true);
}

// acceptConnection: server socket, mode, time-out; peer address, peer name,
// socket; value.
void op_acceptconnection() {
  auto v = operands<7>();
  int32_t mode = 0, timeout = 0;
  if (!integer(v[1], mode) || !integer(v[2], timeout)) return;
  socket_object *server = socket_of(v[0]);
  U_logmsg(1, 1, "acceptConnection ... server-socket=%s\n", socket_text(server));
  if (server == nullptr) return finish(v[6], kNoSocket);
  STR peer_address{0, nullptr}, peer_name{0, nullptr};
  socket_object *s = acceptConnection(server, mode, timeout, &peer_address, &peer_name);
  const int status = g_socketError != 0 ? g_socketError : (s == nullptr ? SOCKERR_OTHER : 0);
  if (status != 0 || s == nullptr) {
    KQfree(peer_address.data);
    KQfree(peer_name.data);
    if (s != nullptr) closeSocket(s);
    return finish(v[6], status);
  }
  // An output holding the integer 0 is not wanted.
  auto wanted = [](const vdesc *o) { return !(o->type == VD_INTEGER && o->w0.ival == 0); };
  if (wanted(v[3]))
    adopt_text(v[3], peer_address);
  else
    KQfree(peer_address.data);
  if (wanted(v[4]))
    adopt_text(v[4], peer_name);
  else
    KQfree(peer_name.data);
  put_object(v[5], VD_SOCKET, s);
  U_logmsg(0, 1, "acceptConnection succeeded: socket(%lx)=%s,refs=%d\n", address(s), socket_text(s), s->refs);
  finish(v[6], 0);
}

// setSocketOptions: socket, options; value.
void op_setsocketoptions() {
  auto v = operands<3>();
  std::string options;
  if (!text(v[1], options)) return;
  socket_object *s = socket_of(v[0]);
  U_logmsg(1, 1, "setSocketOptions ... socket=%s,options=%.*s", socket_text(s), length(options), options.data());
  int status = 0;
  if (!options.empty()) {
    // With no open socket the options become the defaults of later sockets.
    for (const std::string &field : split(options, kFieldMark)) {
      const std::vector<std::string> values = split(field, kValueMark);
      const std::string &name = values[0];
      const int32_t first = values.size() > 1 ? number_of(values[1]) : 0;
      const int32_t second = values.size() > 2 ? number_of(values[2]) : 0;
      if (setSocketOption(s, counted(name), first, second) != 0) {
        status = g_socketError != 0 ? g_socketError : SOCKERR_UNKNOWN_OPTION;
        break;
      }
    }
  }
  finish(v[2], status);
}

// getSocketOptions: socket, option names; options; value.
void op_getsocketoptions() {
  auto v = operands<4>();
  std::string names;
  if (!text(v[1], names)) return;
  socket_object *s = socket_of(v[0]);
  U_logmsg(1, 1, "getSocketOptions ... socket=%s,options=%.*s", socket_text(s), length(names), names.data());
  if (s == nullptr) return finish(v[3], kNoSocket);
  std::string out;
  out.reserve(kOptionsFirstSize);
  int status = 0;
  bool first = true;
  for (const std::string &field : split(names, kFieldMark)) {
    std::string name = split(field, kValueMark)[0];
    if (name.size() > kOptionNameMax) name.resize(kOptionNameMax);
    int value = 0, value2 = 0;
    if (getSocketOption(s, name.c_str(), &value, &value2) != 0) {
      status = g_socketError != 0 ? g_socketError : SOCKERR_UNKNOWN_OPTION;
      break;
    }
    if (!first) out += static_cast<char>(kFieldMark);
    first = false;
    out += name;
    out += static_cast<char>(kValueMark);
    out += std::to_string(value);
    if (same_option(name, "LINGER")) {
      out += static_cast<char>(kValueMark);
      out += std::to_string(value2);
    }
  }
  put_text(v[2], out);
  finish(v[3], status);
}

// setSocketMap: map name; value.
void op_setsocketmap() {
  auto v = operands<2>();
  std::string name;
  if (!text(v[0], name)) return;
  U_logmsg(1, 1, "setSocketMap ... mapname=%.*s", length(name), name.data());
  if (name.empty()) return finish(v[1], SOCKERR_NLS);
  finish(v[1], setSocketMap(counted(name)) != 0 ? (g_socketError != 0 ? g_socketError : SOCKERR_NLS) : 0);
}

// getSocketMap: socket or 0; map name; value.
void op_getsocketmap() {
  auto v = operands<3>();
  U_logmsg(1, 1, "getSocketMap ... ");
  socket_object *s = nullptr;
  if (!(v[0]->type == VD_INTEGER && v[0]->w0.ival == 0)) {
    s = socket_of(v[0]);
    if (s == nullptr) return finish(v[2], kNoSocket);
  }
  STR name{0, nullptr};
  if (getSocketMap(s, &name) != 0) {
    KQfree(name.data);
    return finish(v[2], g_socketError != 0 ? g_socketError : SOCKERR_NLS);
  }
  adopt_text(v[1], name);
  finish(v[2], 0);
}

} // namespace velmora::basic::ext
