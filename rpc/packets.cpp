// Packets: the 24-byte header, the encoding of an argument list into a
// body and back, the body scramble, the send and receive buffers and the
// settings that shape a packet.
//
// Byte order: over TCP every header word, descriptor and int32 travels
// big-endian; over the local transport in host order (little-endian); a
// double is big-endian binary64 on every transport. Every length and count
// of a received body is checked against the body and against the caller's
// list before anything is read.
#include <bit>
#include <cstring>
#include <new>

#include "rpc_internal.h"
#include "velmora/le_coding.h"

namespace velmora::rpc {

namespace {

// Where a value of the given type and descriptor length ends, from the
// aligned position; -1 for an unknown type or a negative length.
std::int64_t value_size(int type, std::int64_t length) {
  // Only the sign of the length matters for an int32 or a double, whose sizes are fixed. The
  // arithmetic is 64-bit, so eight times the largest int32 length still fits.
  if (length < 0) return -1;
  switch (type) {
  case KQRPC_INTEGER: return 4;
  case KQRPC_DOUBLE: return 8;
  case KQRPC_STRING:
  case KQRPC_NAME: return length + 1;
  case KQRPC_BLOCK: return length;
  case KQRPC_INT_ARRAY: return 4 * length;
  case KQRPC_DOUBLE_ARRAY: return 8 * length;
  default: return -1;
  }
}

std::int64_t align4(std::int64_t n) {
  return (n + 3) & ~std::int64_t{3};
}

// The descriptor length of an argument record (the byte count for counted
// bytes).
int descriptor_length(const kqrpc_arg &a) {
  return a.type == KQRPC_BLOCK ? a.value.block.count : a.length;
}

// 0, or KQRPC_BAD_ARGUMENT for a record that cannot be sent.
int check_argument(const kqrpc_arg &a) {
  const int n = descriptor_length(a);
  if (value_size(a.type, n) < 0) return KQRPC_BAD_ARGUMENT;
  switch (a.type) {
  case KQRPC_STRING:
  case KQRPC_NAME:
    if (n > 0 && a.value.text == nullptr) return KQRPC_BAD_ARGUMENT;
    break;
  case KQRPC_BLOCK:
    if (n > 0 && a.value.block.data == nullptr) return KQRPC_BAD_ARGUMENT;
    break;
  case KQRPC_INT_ARRAY:
    if (n > 0 && a.value.ints == nullptr) return KQRPC_BAD_ARGUMENT;
    break;
  case KQRPC_DOUBLE_ARRAY:
    if (n > 0 && a.value.doubles == nullptr) return KQRPC_BAD_ARGUMENT;
    break;
  default: break;
  }
  return 0;
}

void put_double(unsigned char *p, double d) {
  store_be64(p, std::bit_cast<std::uint64_t>(d));
}
double get_double(const unsigned char *p) {
  return std::bit_cast<double>(load_be64(p));
}

// Writes one value at p in its wire form. The caller has run check_argument on the record, aligned
// p to 4 within the body and made room for value_size bytes; nothing is checked again here.
void write_value(unsigned char *p, const kqrpc_arg &a, int transport) {
  const int n = descriptor_length(a);
  switch (a.type) {
  case KQRPC_INTEGER: put_word(p, static_cast<std::uint32_t>(a.value.i), transport); break;
  case KQRPC_DOUBLE: put_double(p, a.value.d); break;
  case KQRPC_STRING:
  case KQRPC_NAME:
    if (n > 0) std::memcpy(p, a.value.text, static_cast<std::size_t>(n));
    p[n] = 0;
    break;
  case KQRPC_BLOCK:
    if (n > 0) std::memcpy(p, a.value.block.data, static_cast<std::size_t>(n));
    break;
  case KQRPC_INT_ARRAY:
    for (int i = 0; i < n; ++i)
      put_word(p + 4 * i, static_cast<std::uint32_t>(a.value.ints[i]), transport);
    break;
  case KQRPC_DOUBLE_ARRAY:
    for (int i = 0; i < n; ++i)
      put_double(p + 8 * i, a.value.doubles[i]);
    break;
  default: break;
  }
}

} // namespace

bool Buffer::resize(int n) {
  std::unique_ptr<unsigned char[]> fresh;
  try {
    // The new block is made before the old one is let go, so a failed allocation leaves data and
    // size as they were. Its bytes start out uninitialised, and after success pointers into the
    // old block are dead.
    fresh = std::make_unique_for_overwrite<unsigned char[]>(static_cast<std::size_t>(n));
  } catch (const std::bad_alloc &) {
    return false;
  }
  if (data && size > 0) std::memcpy(fresh.get(), data.get(), static_cast<std::size_t>(size < n ? size : n));
  data = std::move(fresh);
  size = n;
  return true;
}

bool grow(Buffer &buffer, int n, const char *which) {
  if (n <= buffer.size) return true;
  if (!buffer.resize(n)) return false;
  log(kLogSizes, "increase %s malloc size to 0x%x\n", which, n);
  buffer.shrink_count = 0;
  return true;
}

void apply_shrink(Buffer &buffer, int packet_size, const char *which) {
  if (buffer.size <= kDefaultBuffer) return;
  // The first 101 calls on an enlarged buffer only count; the 102nd may shrink it. With a last
  // packet of 9000 bytes a 50000-byte buffer goes to 9000; with one of 300 bytes it goes to the
  // default 8216.
  if (++buffer.shrink_count < kShrinkAfter) return;
  const int target = packet_size > kDefaultBuffer ? packet_size : kDefaultBuffer;
  if (target == buffer.size) return;
  if (!buffer.resize(target)) return;
  log(kLogSizes, "decrease %s malloc size to 0x%x\n", which, target);
  buffer.shrink_count = 0;
}

// XOR with one fixed byte undoes itself, so the same call scrambles and unscrambles: 0x41 becomes
// 0x1B and then 0x41 again. An unknown type leaves the body untouched.
bool scramble(unsigned char *body, int length, int type) {
  if (type == kScrambleNone) return true;
  if (type != kScrambleXor) return false;
  for (int i = 0; i < length; ++i)
    body[i] ^= kScrambleKey;
  return true;
}

std::uint32_t get_word(const unsigned char *p, int transport) {
  return transport == KQRPC_LOCAL ? load_le32(p) : load_be32(p);
}
void put_word(unsigned char *p, std::uint32_t v, int transport) {
  if (transport == KQRPC_LOCAL)
    store_le32(p, v);
  else
    store_be32(p, v);
}

// Takes the header apart and, once the magic byte and version pass, updates the shared settings
// that the next kqrpc_build_packet reads. A refused header leaves the settings alone, though
// h->version has been written by then.
int accept_header(const unsigned char *p, int transport, Header *h) {
  const std::uint32_t w0 = get_word(p, transport), w3 = get_word(p + 12, transport),
                      w5 = get_word(p + 20, transport);
  // The first word holds magic, version and sequence: 0x6C010003 is magic 0x6C, version 1,
  // sequence 3.
  h->version = static_cast<int>(w0 >> 16 & 0xFF);
  if ((w0 >> 24) != kMagic || h->version < 1 || h->version > kHighestVersion) return KQRPC_BAD_HEADER;
  h->body_length = static_cast<std::int32_t>(get_word(p + 4, transport));
  h->highest = static_cast<int>(w3 >> 24);
  h->scramble_type = static_cast<int>(w3 >> 8 & 0xFF);
  h->status = static_cast<std::int32_t>(get_word(p + 16, transport));
  h->count = static_cast<int>(w5 >> 16);
  h->name_length = static_cast<int>(w5 & 0xFFFF);
  Settings &s = lib().settings;
  s.last_scramble_type = h->scramble_type;
  if (s.first_reply) {
    // The version is settled once, from the first accepted reply, as the lower of the two sides'
    // highest: a peer offering 5 gives 2, one offering 1 gives 1, and a zero counts as 1.
    s.version = h->highest > kHighestVersion ? kHighestVersion : (h->highest == 0 ? 1 : h->highest);
    s.first_reply = false;
  }
  // One counter serves both directions: it moves on here and for each packet built, running from 0
  // to 7 and back to 0.
  s.sequence = (s.sequence + 1) % kSequenceModulus;
  return 0;
}

} // namespace velmora::rpc

using namespace velmora;
using namespace velmora::rpc;

extern "C" {

// Builds a request in the shared send buffer: the descriptors first, then the procedure name
// without a terminator, then the values, each aligned to 4. The returned packet points into that
// buffer, which the library keeps and the next build overwrites, so it must be sent or copied
// before then.
KQ_EXPORT int kqrpc_build_packet(int transport, int request, int count, kqrpc_arg *args, const char *procedure,
                                 unsigned char **packet, int *length) {
  log(kLogEntry, "In build packet\n");
  Library &L = lib();
  if (!L.initialised) return KQRPC_NOT_INITIALIZED;
  if (count > KQRPC_MAXARGS || count < 0 || (count > 0 && args == nullptr)) return KQRPC_BAD_ARGUMENT_LIST;
  const std::size_t name_length = procedure != nullptr ? std::strlen(procedure) : 0;
  if (name_length > static_cast<std::size_t>(kMaxNameLength)) return KQRPC_BAD_ARGUMENT_LIST;
  if (procedure != nullptr) log(kLogEntry, "Send Req: proc_name is %s\n", procedure);

  // The whole packet's size first, so that the buffer grows once.
  std::int64_t end = std::int64_t{kDescriptorSize} * count + static_cast<std::int64_t>(name_length);
  for (int i = 0; i < count; ++i) {
    if (int st = check_argument(args[i]); st != 0) return st;
    // With one five-character text and the procedure name P1, end starts at 8 + 2 = 10, is aligned
    // to 12 and reaches 18 with the text and its zero, so the packet is 42 bytes.
    end = align4(end) + value_size(args[i].type, descriptor_length(args[i]));
    log(kLogSizes, "thissize set to %d\n", static_cast<int>(kHeaderSize + end));
    // Tested after each value while the sum is still 64-bit, so the narrowing to int below cannot
    // overflow.
    if (end > INT32_MAX - kHeaderSize) return KQRPC_NO_MEMORY;
  }
  const int total = static_cast<int>(kHeaderSize + end);
  if (!grow(L.send, total, "write")) return KQRPC_NO_MEMORY;

  unsigned char *body = L.send.data.get() + kHeaderSize;
  if (name_length > 0) std::memcpy(body + kDescriptorSize * count, procedure, name_length);
  std::int64_t at = std::int64_t{kDescriptorSize} * count + static_cast<std::int64_t>(name_length);
  for (int i = 0; i < count; ++i) {
    // Walks the same positions as the sizing loop above; the two must stay in step, or the writes
    // would leave the room that was reserved.
    const std::int64_t aligned = align4(at);
    // The gap before an aligned value is zeroed, since the buffer may still hold bytes of earlier
    // packets that would otherwise travel with this one.
    std::memset(body + at, 0, static_cast<std::size_t>(aligned - at));
    write_value(body + aligned, args[i], transport);
    at = aligned + value_size(args[i].type, descriptor_length(args[i]));
    put_word(body + kDescriptorSize * i, static_cast<std::uint32_t>(descriptor_length(args[i])), transport);
    put_word(body + kDescriptorSize * i + 4, static_cast<std::uint32_t>(args[i].type), transport);
  }
  const int body_length = static_cast<int>(at);
  log(kLogSizes, "message_length=%d\n", body_length);

  Settings &s = L.settings;
  int type = kScrambleNone;
  // State 1 uses the type set by the caller, state 2 mirrors the type of the last accepted header,
  // and in the remaining cases the body goes out plain.
  if (s.scramble_state == 1 && s.scramble_type != kScrambleNone)
    type = s.scramble_type;
  else if (s.scramble_state == 2 && s.last_scramble_type > 0)
    type = s.last_scramble_type;
  if (!scramble(body, body_length, type)) {
    log(kLogFailure, "send packet encryption failed, returning KQRPC_BAD_ENCRYPTION\n");
    return KQRPC_BAD_ENCRYPTION;
  }

  unsigned char *h = L.send.data.get();
  const bool compress = s.compression_threshold > 0 && body_length >= s.compression_threshold;
  put_word(h, std::uint32_t{kMagic} << 24 | static_cast<std::uint32_t>(s.version) << 16 |
                  static_cast<std::uint32_t>(s.sequence),
           transport);
  s.sequence = (s.sequence + 1) % kSequenceModulus;
  put_word(h + 4, static_cast<std::uint32_t>(body_length), transport);
  put_word(h + 8, static_cast<std::uint32_t>(request), transport);
  put_word(h + 12, std::uint32_t{kHighestVersion} << 24 | std::uint32_t{compress} << 16 |
                       static_cast<std::uint32_t>(type != kScrambleNone ? kScrambleXor : 0) << 8,
           transport);
  put_word(h + 16, 0, transport);
  put_word(h + 20, static_cast<std::uint32_t>(count) << 16 | static_cast<std::uint32_t>(name_length), transport);
  *packet = h;
  *length = body_length + kHeaderSize;
  return 0;
}

// Turns a received body into argument records that point into the body itself, so most values live
// no longer than it does. The body must be unscrambled already, as nothing here undoes it. Arrays
// may be converted in place, so a body is to be unpacked only once: a second pass could reverse
// their bytes again. The result count is written only on success.
KQ_EXPORT int kqrpc_unpack_args(int transport, unsigned char *body, int body_length, int *result_count, int count,
                                int name_length, kqrpc_arg *results) {
  log(kLogSizes, "In unpack packet\n");
  if (body == nullptr || body_length < 1) return KQRPC_BAD_ARGUMENT_LIST;
  // A procedure name takes one record after the arguments, so it counts towards the limit and
  // results needs room for count + 1.
  if (count < 0 || name_length < 0 || count + (name_length > 0 ? 1 : 0) > KQRPC_MAXARGS ||
      (count > 0 && results == nullptr) || (name_length > 0 && results == nullptr))
    return KQRPC_BAD_ARGUMENT_LIST;
  std::int64_t at = std::int64_t{kDescriptorSize} * count + name_length;
  if (at > body_length) return KQRPC_BAD_ARGUMENT_LIST;
  for (int i = 0; i < count; ++i) {
    const int length = static_cast<std::int32_t>(get_word(body + kDescriptorSize * i, transport));
    const int type = static_cast<std::int32_t>(get_word(body + kDescriptorSize * i + 4, transport));
    log(kLogDetail, "length of arg %d = %d\n", i, length);
    log(kLogDetail, "type of arg %d = %d\n", i, type);
    const std::int64_t size = value_size(type, length);
    if (size < 0) return KQRPC_BAD_ARGUMENT;
    at = align4(at);
    if (at + size > body_length) return KQRPC_BAD_ARGUMENT_LIST;
    unsigned char *p = body + at;
    kqrpc_arg &r = results[i];
    r = kqrpc_arg{};
    switch (type) {
    case KQRPC_INTEGER: r.value.i = static_cast<std::int32_t>(get_word(p, transport)); break;
    case KQRPC_DOUBLE: r.value.d = get_double(p); break;
    case KQRPC_STRING:
    case KQRPC_NAME:
      if (p[length] != 0) return KQRPC_BAD_ARGUMENT_LIST;
      // An empty text comes back as a null pointer with length 0, not as an empty string.
      r.value.text = length > 0 ? reinterpret_cast<char *>(p) : nullptr;
      if (length > 0) log(kLogDetail, "char arg(%p)=%s\n", static_cast<void *>(p), r.value.text);
      break;
    case KQRPC_BLOCK:
      r.value.block.count = length;
      r.value.block.data = p;
      break;
    case KQRPC_INT_ARRAY:
      for (int k = 0; k < length; ++k) {
        const std::uint32_t v = get_word(p + 4 * k, transport);
        std::memcpy(p + 4 * k, &v, 4);
      }
      r.value.ints = length > 0 ? reinterpret_cast<std::int32_t *>(p) : nullptr;
      break;
    case KQRPC_DOUBLE_ARRAY:
      if (length == 0) break;
      // Values are aligned to 4, not 8: with an int32 and then a double array, the descriptors end
      // at 16 and the integer at 20, where the array starts. If the address does not suit a
      // double, the values are copied out.
      if (reinterpret_cast<std::uintptr_t>(p) % alignof(double) == 0) {
        for (int k = 0; k < length; ++k) {
          const double d = get_double(p + 8 * k);
          std::memcpy(p + 8 * k, &d, 8);
        }
        r.value.doubles = reinterpret_cast<double *>(p);
      } else {
        // Each array has its own vector: when the outer list grows, the vectors are moved and keep
        // their storage, so pointers handed out earlier stay good.
        std::vector<double> &copy = lib().aligned_doubles.emplace_back(static_cast<std::size_t>(length));
        for (int k = 0; k < length; ++k)
          copy[static_cast<std::size_t>(k)] = get_double(p + 8 * k);
        r.value.doubles = copy.data();
      }
      break;
    default: return KQRPC_BAD_ARGUMENT;
    }
    r.type = type;
    r.length = length;
    at += size;
  }
  int n = count;
  if (name_length > 0) {
    // The name comes last and is given through value.block, not through value.text as a KQRPC_NAME
    // argument is. It has no terminating zero in the body, so readers must go by the count.
    kqrpc_arg &r = results[n++];
    r = kqrpc_arg{};
    r.type = KQRPC_NAME;
    r.length = name_length;
    r.value.block.count = name_length;
    r.value.block.data = body + kDescriptorSize * count;
  }
  *result_count = n;
  // The buffer's shrink rule waits for the next receive (rpc_internal.h).
  lib().pending_shrink = body_length + kHeaderSize;
  return 0;
}

KQ_EXPORT int kqrpc_get_compression_threshold(void) {
  log(kLogSizes, "In get compression threshold\n");
  return lib().settings.compression_threshold;
}

KQ_EXPORT int kqrpc_set_compression_threshold(int bytes) {
  log(kLogSizes, "In set compression threshold\n");
  Settings &s = lib().settings;
  if (s.version <= kHighestVersion) {
    s.compression_threshold = 0;
    return -1;
  }
  s.compression_threshold = bytes <= 0 ? 0 : (bytes + 3) & ~3;
  log(kLogDetail, "compression threshold set!\n");
  return 0;
}

KQ_EXPORT int kqrpc_get_current_version(void) {
  log(kLogSizes, "In get current RPC version\n");
  return lib().settings.version;
}

KQ_EXPORT int kqrpc_set_current_version(int version) {
  log(kLogSizes, "In set current version\n");
  if (version < 1 || version > kHighestVersion) {
    log(kLogDetail, "Error: specified version unsupported!\n");
    return -1;
  }
  lib().settings.version = version;
  // Ends the version settling in accept_header, so the first reply does not replace the version
  // chosen here.
  lib().settings.first_reply = false;
  log(kLogDetail, "current version set!\n");
  return 0;
}

KQ_EXPORT int kqrpc_get_encryption_state(void) {
  log(kLogSizes, "In get encryption state\n");
  return lib().settings.scramble_state;
}

KQ_EXPORT int kqrpc_set_encryption_state(int state) {
  log(kLogSizes, "In set encryption state\n");
  Settings &s = lib().settings;
  // Version 1 is also the starting value, so the state can be changed only after a reply or
  // kqrpc_set_current_version has raised the version.
  if (s.version == 1) {
    log(kLogDetail, "Error: encryption not supported for this RPC version!\n");
    return -1;
  }
  if (state < 0 || state > 2) {
    log(kLogDetail, "Error: encryption state invalid!\n");
    return -1;
  }
  s.scramble_state = state;
  log(kLogDetail, "encryption state set!\n");
  return 0;
}

KQ_EXPORT int kqrpc_get_encryption_type(void) {
  log(kLogSizes, "In get encryption type\n");
  return lib().settings.scramble_type;
}

KQ_EXPORT int kqrpc_set_encryption_type(int type) {
  log(kLogSizes, "In set encryption type\n");
  if (type != kScrambleNone && type != kScrambleXor) {
    log(kLogDetail, "Error: encryption type invalid!\n");
    return -1;
  }
  lib().settings.scramble_type = type;
  log(kLogDetail, "encryption type set!\n");
  return 0;
}

KQ_EXPORT int kqrpc_get_encryption_type_last(void) {
  log(kLogSizes, "In get last encryption type\n");
  return lib().settings.last_scramble_type;
}

} // extern "C"
