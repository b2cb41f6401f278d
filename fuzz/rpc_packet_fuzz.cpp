// Fuzz target of the RPC library's packet reading: random byte streams,
// written by a peer into a Unix-domain socket pair, are read with
// kqrpc_read_message (header judged, body read, spare bytes kept) and every
// accepted body is unpacked with kqrpc_unpack_args. Checks that an
// unpack's status is one the library documents, and that an unpacked list
// has at most KQRPC_MAXARGS records whose texts, bytes and arrays lie
// inside the body (a double array may be an aligned copy instead).
//
// Input: byte 0 bit 0 chooses the transport (TCP, local); the rest is the
// stream.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "velmora/kqrpc.h"

namespace {

[[noreturn]] void fail(const char *what, int value) {
  std::fprintf(stderr, "rpc_packet_fuzz: %s (%d)\n", what, value);
  std::abort();
}

bool known_status(int st) {
  switch (st) {
  case KQRPC_NOT_OPEN:
  case KQRPC_BAD_ARGUMENT:
  case KQRPC_BAD_HEADER:
  case KQRPC_BAD_ARGUMENT_LIST:
  case KQRPC_NO_MEMORY:
  case KQRPC_TIMEOUT:
  case KQRPC_PIPE_READ_FAILED:
  case KQRPC_BAD_ENCRYPTION:
  case KQRPC_WOULD_BLOCK:
  case KQRPC_BODY_TIMEOUT: return true;
  default: return false;
  }
}

void check_inside(const unsigned char *p, std::int64_t n, const unsigned char *body, int length) {
  if (n == 0) return;
  if (p < body || p + n > body + length) fail("a value outside the body", static_cast<int>(n));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size) {
  if (size < 1 || size > (1 << 16)) return 0; // the stream fits the socket's buffer
  static const bool ready = kqrpc_init() == 0;
  if (!ready) fail("kqrpc_init", 0);
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
  const int transport = (data[0] & 1) ? KQRPC_LOCAL : KQRPC_TCP;
  // The peer's whole stream, then its end: a read never waits for bytes
  // that will not come.
  size_t at = 1;
  while (at < size) {
    const ssize_t n = ::write(pair[1], data + at, size - at);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  ::close(pair[1]);
  const int c = kqrpc_add_connect(pair[0]);
  if (c == 0) fail("no connection", 0);
  kqrpc_set_transport(c, transport);
  static std::vector<kqrpc_arg> results(KQRPC_MAXARGS);
  for (int packets = 0; packets < 64; ++packets) {
    int count = 0, name_length = 0, length = 0, n = 0;
    unsigned char *body = nullptr;
    kqrpc_wait wait{1, 0};
    int st = kqrpc_read_message(c, &count, &body, &length, &name_length, &wait);
    if (st != 0) {
      // Any other status is a header's own status word: the next packet
      // follows it.
      if (st == KQRPC_NOT_OPEN || st == KQRPC_PIPE_READ_FAILED || st == KQRPC_BODY_TIMEOUT) break;
      if (st == KQRPC_BAD_HEADER) break; // the stream is out of step now
      continue;
    }
    st = kqrpc_unpack_args(transport, body, length, &n, count, name_length, results.data());
    if (st != 0) {
      if (!known_status(st)) fail("unpack status", st);
      continue;
    }
    if (n < 0 || n > KQRPC_MAXARGS) fail("result count", n);
    for (int i = 0; i < n; ++i) {
      const kqrpc_arg &r = results[static_cast<size_t>(i)];
      // The procedure name comes last, as counted bytes; a string
      // argument of the name's type is a string.
      const bool name_record = name_length > 0 && i == n - 1;
      switch (name_record ? KQRPC_BLOCK : r.type) {
      case KQRPC_STRING:
      case KQRPC_NAME:
        if (r.value.text) check_inside(reinterpret_cast<unsigned char *>(r.value.text), r.length + 1, body, length);
        break;
      case KQRPC_BLOCK: check_inside(r.value.block.data, r.value.block.count, body, length); break;
      case KQRPC_INT_ARRAY:
        if (r.value.ints) check_inside(reinterpret_cast<unsigned char *>(r.value.ints), 4LL * r.length, body, length);
        break;
      case KQRPC_DOUBLE_ARRAY: {
        // In place when 8-aligned, else a copy of the library's own.
        const auto *p = reinterpret_cast<const unsigned char *>(r.value.doubles);
        if (p == nullptr) break;
        if (reinterpret_cast<std::uintptr_t>(p) % alignof(double) != 0) fail("a misaligned double array", r.length);
        if (p >= body && p < body + length) check_inside(p, 8LL * r.length, body, length);
        break;
      }
      default: break;
      }
    }
  }
  kqrpc_close(c);
  return 0;
}
