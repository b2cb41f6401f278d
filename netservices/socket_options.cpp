// Socket options by name, on a socket or as the defaults that every socket
// made later gets, and the set-up of a new socket's options (initSock).
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "socket_internal.h"
#include "velmora/protolog.h"

namespace {

// Sets and reads socket options by name, and keeps a table of defaults that are replayed on each
// new socket. A name is matched without regard to case and turned into an index that serves both
// the option table and the defaults, so the two must keep the same order. Without a socket,
// setSocketOption only records a default; with one, it calls the system and then copies the value
// into the object's own field. initSock joins the two by sending every recorded default through
// setSocketOption.
constexpr int kMinimumBuffer = 4096; // smaller buffer sizes are ignored (raised as defaults)

// The last two values have no field in the socket object; field_of gives null for them, so they
// must stay out of the settable table.
enum class Option { rcvbuf, sndbuf, debug, dontroute, keepalive, linger, oobinline, reuseaddr, type, error };

struct OptionName {
  const char *name;
  Option option;
  int level_name; // the SO_ name
};

// The settable options, in the order of the defaults.
constexpr OptionName kOptions[] = {
    {"RCVBUF", Option::rcvbuf, SO_RCVBUF},
    {"SNDBUF", Option::sndbuf, SO_SNDBUF},
    {"DEBUG", Option::debug, SO_DEBUG},
    {"DONTROUTE", Option::dontroute, SO_DONTROUTE},
    {"KEEPALIVE", Option::keepalive, SO_KEEPALIVE},
    {"LINGER", Option::linger, SO_LINGER},
    {"OOBINLINE", Option::oobinline, SO_OOBINLINE},
    {"REUSEADDR", Option::reuseaddr, SO_REUSEADDR},
};
constexpr int kDefaultCount = static_cast<int>(sizeof kOptions / sizeof kOptions[0]);
// Options that can only be read.
constexpr OptionName kReadOnly[] = {{"TYPE", Option::type, SO_TYPE}, {"ERROR", Option::error, SO_ERROR}};

// The set flag is needed beside the values because 0 is a meaningful default, for example to
// switch KEEPALIVE off.
struct DefaultOption {
  int value = 0;
  int value2 = 0;
  bool set = false;
};
// Shared by the whole process. A change affects sockets set up afterwards, not those already open.
DefaultOption g_defaults[kDefaultCount];

// Only the given name is raised to upper case, so the wanted name must already be in capitals:
// "rcvbuf" matches "RCVBUF". The length is compared first, which also lets name lack a terminator.
bool same_name(const char *name, size_t length, const char *wanted) {
  if (std::strlen(wanted) != length) return false;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    if (c != static_cast<unsigned char>(wanted[i])) return false;
  }
  return true;
}

// The index of a settable option, or -1.
int settable(const char *name, size_t length) {
  for (int i = 0; i < kDefaultCount; ++i)
    if (same_name(name, length, kOptions[i].name)) return i;
  return -1;
}

// Returns a pointer into the object, so that one assignment in setSocketOption can record any
// settable option.
int32_t *field_of(socket_object *s, Option o) {
  switch (o) {
  case Option::rcvbuf:
    return &s->rcvBufSize;
  case Option::sndbuf:
    return &s->sndBufSize;
  case Option::debug:
    return &s->optDebug;
  case Option::dontroute:
    return &s->optDontRoute;
  case Option::keepalive:
    return &s->optKeepAlive;
  case Option::linger:
    return &s->optLinger;
  case Option::oobinline:
    return &s->optOobInline;
  case Option::reuseaddr:
    return &s->optReuseAddr;
  default:
    return nullptr;
  }
}

int buffer_size_of(int fd, int option) {
  int size = 0;
  socklen_t n = sizeof size;
  // A failed query is not reported; the compiled default stands in for the size.
  return getsockopt(fd, SOL_SOCKET, option, &size, &n) == 0 ? size : SOCKET_BUFFER_DEFAULT;
}

} // namespace

using velmora::net::socket_failure;

extern "C" {

KQ_EXPORT int setSocketOption(socket_object *s, STR name, int value, int value2) {
  g_socketError = 0;
  const char *text = reinterpret_cast<const char *>(name.data);
  // A null or empty name skips the look-up and ends as an unknown option.
  const int i = name.length > 0 && text != nullptr ? settable(text, static_cast<size_t>(name.length)) : -1;
  if (i < 0) {
    g_socketError = SOCKERR_UNKNOWN_OPTION;
    return -1;
  }
  const OptionName &o = kOptions[i];
  const bool buffer = o.option == Option::rcvbuf || o.option == Option::sndbuf;
  if (s == nullptr) {
    DefaultOption &d = g_defaults[i];
    // Zero for a buffer size withdraws the default, so later sockets keep the system's size. For
    // the other options zero is stored as a real value.
    if (buffer && value == 0) {
      d = DefaultOption{};
      return 0;
    }
    // A default of 1000 for RCVBUF is stored as 4096, while 1000 for a single socket is dropped
    // below and still reported as success.
    d.value = buffer && value < kMinimumBuffer ? kMinimumBuffer : value;
    d.value2 = value2;
    d.set = true;
    return 0;
  }
  if (buffer && value < kMinimumBuffer) return 0;
  int r = 0;
  // LINGER is the one option that takes a structure: value switches it on or off and value2 is the
  // time in seconds.
  if (o.option == Option::linger) {
    linger l{};
    l.l_onoff = static_cast<uint16_t>(value);
    l.l_linger = static_cast<uint16_t>(value2);
    r = setsockopt(s->sock, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  } else {
    const int32_t v = value;
    r = setsockopt(s->sock, SOL_SOCKET, o.level_name, &v, sizeof v);
  }
  if (r != 0) {
    g_socketError = mapSocketError();
    // The name is printed by its length because an STR need not end in a zero byte.
    U_logmsg(0, 2, "Socket error in setSocketOption: %.*s, %s\n", name.length, text,
             socketErrorText(g_socketError));
    return -1;
  }
  *field_of(s, o.option) = value;
  if (o.option == Option::linger) s->lingerTime = value2;
  return 0;
}

KQ_EXPORT int getSocketOption(socket_object *s, const char *name, int *value, int *value2) {
  g_socketError = 0;
  const size_t length = name != nullptr ? std::strlen(name) : 0;
  const OptionName *o = nullptr;
  if (const int i = settable(name != nullptr ? name : "", length); i >= 0) o = &kOptions[i];
  // Read-only names are tried after the settable ones, which is why TYPE and ERROR can be read
  // here but are unknown to setSocketOption.
  for (const OptionName &r : kReadOnly)
    if (o == nullptr && same_name(name != nullptr ? name : "", length, r.name)) o = &r;
  if (o == nullptr) {
    g_socketError = SOCKERR_UNKNOWN_OPTION;
    return -1;
  }
  int r = -1;
  if (s != nullptr && o->option == Option::linger) {
    linger l{};
    socklen_t n = sizeof l;
    r = getsockopt(s->sock, SOL_SOCKET, SO_LINGER, &l, &n);
    if (r == 0) {
      if (value != nullptr) *value = l.l_onoff;
      if (value2 != nullptr) *value2 = l.l_linger;
    }
  } else if (s != nullptr) {
    int32_t v = 0;
    socklen_t n = sizeof v;
    r = getsockopt(s->sock, SOL_SOCKET, o->level_name, &v, &n);
    if (r == 0 && value != nullptr) *value = v;
  } else {
    // Without a socket there is no system call to fail, so errno is set by hand and the common
    // error path below reports it.
    errno = EBADF;
  }
  if (r != 0) {
    g_socketError = mapSocketError();
    U_logmsg(0, 2, "Socket error in getSocketOption: %s, %s\n", name != nullptr ? name : "",
             socketErrorText(g_socketError));
    return -1;
  }
  return 0;
}

KQ_EXPORT int initSock(socket_object *s) {
  const int32_t on = 1;
  // Comes before the defaults, so a recorded REUSEADDR default of 0 can still turn it off. A
  // server socket needs this done before bind, where the option takes effect.
  if (setsockopt(s->sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    socket_failure(mapSocketError(), "initSock 1");
    return -1;
  }
  s->optReuseAddr = 1;
  for (int i = 0; i < kDefaultCount; ++i) {
    if (!g_defaults[i].set) continue;
    const char *n = kOptions[i].name;
    // The cast drops const only to fit the STR type; setSocketOption just reads the name.
    const STR name{static_cast<int32_t>(std::strlen(n)),
                   reinterpret_cast<unsigned char *>(const_cast<char *>(n))};
    if (setSocketOption(s, name, g_defaults[i].value, g_defaults[i].value2) != 0) {
      socket_failure(g_socketError, "initSock 2");
      return -1;
    }
  }
  // A field still zero had no default applied, so the size the system chose is read back for later
  // use, such as the read size in readSocket.
  if (s->sndBufSize == 0) s->sndBufSize = buffer_size_of(s->sock, SO_SNDBUF);
  if (s->rcvBufSize == 0) s->rcvBufSize = buffer_size_of(s->sock, SO_RCVBUF);
  return 0;
}
}
