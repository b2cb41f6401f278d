// The call protocol of remote file access: the two argument arrays, one
// request and its reply up to the code's marker (packets of calls given up
// earlier are read and skipped), the message word, and the failure styles.
#include <cerrno>
#include <cstring>

#include "netremote.h"
#include "velmora/errors.h"
#include "velmora/kqstr.h"

namespace velmora::net {

// One set of arrays serves all calls, so a reply must be read out before the next call is built or
// clear_used runs.
kqrpc_arg netargs[kCallArgs];
kqrpc_arg netreply[kCallArgs];
int net_reply_count = 0;
int net_last_status = 0;

namespace {

kqrpc_wait g_wait{0, 0};

// Procedure name of every call: the server tells operations apart by code.
constexpr const char *kProcedure = " ";

bool last_is_int() {
  return net_reply_count > 0 && netreply[net_reply_count - 1].type == KQRPC_INTEGER;
}


} // namespace

// The last integer of a reply names the call it answers, normally the code plus one: a block read,
// 41, is answered by 42. The cases listed are the exceptions.
int32_t reply_marker(int32_t code) {
  switch (code) {
  case kIdentify:
    return 2;
  case 35:
    return 61;
  case 38:
  case 39:
    return 40;
  default:
    return code + 1;
  }
}

void arg_int(int index, int32_t value) {
  netargs[index] = kqrpc_arg{};
  netargs[index].type = KQRPC_INTEGER;
  netargs[index].length = 1;
  netargs[index].value.i = value;
}

// Only the pointer is stored, so data must stay alive and unchanged until the call has been sent.
void arg_bytes(int index, const void *data, int32_t length) {
  netargs[index] = kqrpc_arg{};
  netargs[index].type = KQRPC_BLOCK;
  netargs[index].length = length;
  netargs[index].value.block.count = length;
  netargs[index].value.block.data = static_cast<unsigned char *>(const_cast<void *>(data));
}

bool reply_int(int index) {
  return netreply[index].type == KQRPC_INTEGER;
}

bool reply_bytes(int index) {
  return netreply[index].type == KQRPC_BLOCK;
}

int32_t reply_i(int index) {
  return reply_int(index) ? netreply[index].value.i : 0;
}

std::string reply_text(int index) {
  const kqrpc_arg &a = netreply[index];
  if (a.type != KQRPC_BLOCK || a.value.block.data == nullptr || a.value.block.count <= 0) return {};
  return std::string(reinterpret_cast<const char *>(a.value.block.data), static_cast<size_t>(a.value.block.count));
}

// The marker was taken off the count but still fills a slot, hence the plus one: a reply of 3
// values clears 4 entries.
void clear_used(int nargs) {
  if (nargs > 0 && nargs <= kCallArgs) std::memset(netargs, 0, sizeof netargs[0] * static_cast<size_t>(nargs));
  const int used = net_reply_count + 1;
  if (net_reply_count >= 1 && net_reply_count <= kCallArgs)
    std::memset(netreply, 0, sizeof netreply[0] * static_cast<size_t>(used > kCallArgs ? kCallArgs : used));
  net_reply_count = 0;
}

void clear_all() {
  std::memset(netargs, 0, sizeof netargs);
  std::memset(netreply, 0, sizeof netreply);
  net_reply_count = 0;
}

// The last argument must be the integer operation code, as the marker is derived from it; nargs is
// therefore at least 1.
int send_on_handle(int handle, int nargs, int first_wait, int later_wait) {
  const int32_t marker = reply_marker(netargs[nargs - 1].value.i);
  g_wait = kqrpc_wait{first_wait, 0};
  net_reply_count = 0;
  int status = kqrpc_call(handle, kProcedure, nargs, netargs, &net_reply_count, netreply, &g_wait);
  if (status == 0 && !last_is_int()) status = KQMSG_REMOTE_BAD_REPLY;
  // Another marker belongs to a call given up earlier. Its packet is dropped and the next one
  // read, until the right marker or an error comes.
  while (status == 0 && netreply[net_reply_count - 1].value.i != marker) {
    g_wait = kqrpc_wait{later_wait, 0};
    net_reply_count = 0;
    status = kqrpc_read_packet(handle, &net_reply_count, netreply, &g_wait);
    if (status == 0 && !last_is_int()) status = KQMSG_REMOTE_BAD_REPLY;
  }
  // Callers count only the values before the marker.
  if (status == 0) --net_reply_count;
  return status;
}

int send_call(int connection, int nargs) {
  net_last_status = 0;
  netconn &c = netconns[connection];
  int status = 0;
  if (!c.in_use || c.handle <= 0) {
    status = KQRPC_NOT_OPEN;
  } else {
    status = send_on_handle(c.handle, nargs, c.timeout, c.timeout);
  }
  // The dead handle is closed and set to -1, so later calls fail at once with KQRPC_NOT_OPEN while
  // the connection has no new handle.
  if (status == KQRPC_NOT_OPEN && c.handle > 0) {
    kqrpc_close(c.handle);
    c.handle = -1;
  }
  net_last_status = status;
  return status;
}

// A connection with a timeout set is not retried.
int retry_limit(int connection) {
  return netconns[connection].timeout == 0 ? kRetries : 0;
}

// The handle always goes, but the entry itself is freed only when it has neither a timeout nor a
// user; otherwise its host and in_use mark remain.
void drop_connection(int connection) {
  netconn &c = netconns[connection];
  if (c.handle > 0) kqrpc_close(c.handle);
  c.handle = -1;
  if (c.timeout == 0 && c.user == nullptr) {
    KQfree(c.host);
    c.host = nullptr;
    c.in_use = 0;
  }
}

// Values up to kLastErrno are an errno, with 0 clearing it; larger ones are message numbers. errno
// is set after the warning, so the caller finds 0 whatever the reporting did to it.
void apply_message_word(int32_t word) {
  if (word > kLastErrno) {
    warning(word);
    errno = 0;
  } else {
    errno = word;
  }
}

} // namespace velmora::net

extern "C" KQ_EXPORT int kqn_last_status(void) {
  return velmora::net::net_last_status;
}
