// What the files of the RPC transport library share: the packet's shape,
// the process-wide settings and buffers, the connection table and the
// debug log. One call at a time per process; nothing here is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "velmora/kqrpc.h"

namespace velmora::rpc {

inline constexpr int kHeaderSize = 24;
inline constexpr int kDescriptorSize = 8;
inline constexpr int kDefaultBody = 8192;
inline constexpr int kDefaultBuffer = kHeaderSize + kDefaultBody;
inline constexpr unsigned char kMagic = 0x6C;
inline constexpr int kHighestVersion = 2;
inline constexpr int kSequenceModulus = 8;
inline constexpr int kMaxNameLength = 32767;
// A buffer larger than the default shrinks back after this many packets.
inline constexpr int kShrinkAfter = 102;
// The one-byte key of the XOR scramble: a wire form both peers share,
// never secrecy.
inline constexpr unsigned char kScrambleKey = 0x5A;
inline constexpr int kScrambleNone = 0;
inline constexpr int kScrambleXor = 1;
inline constexpr int kDefaultWaitSeconds = 300;
inline constexpr int kServicePort = 31438;
inline constexpr const char *kServiceName = "kqrpc";
inline constexpr int kHostTextMax = 255;
inline constexpr int kLogLineMax = 1023;

// Log levels of the debug log.
enum LogLevel : int {
  kLogFailure = 1,
  kLogTimeout = 3,
  kLogEntry = 4,
  kLogSetup = 5,
  kLogBody = 6,
  kLogSizes = 7,
  kLogDetail = 8,
  kLogWait = 9
};

// One of the two process-wide packet buffers: a header area and the body.
struct Buffer {
  std::unique_ptr<unsigned char[]> data;
  int size = 0;
  int shrink_count = 0;
  // Reallocates to exactly n bytes, keeping the first min(size, n) bytes;
  // false (buffer unchanged) when the memory cannot be had.
  bool resize(int n);
};

struct Settings {
  int version = 1;
  bool first_reply = true;
  int scramble_state = 0;
  int scramble_type = kScrambleNone;
  int last_scramble_type = kScrambleNone;
  int compression_threshold = 0;
  int sequence = 0;
  int log_level = 0;
  std::string log_file = "velrpc.log";
};

struct Connection {
  bool in_use = false;
  int handle = -1;
  bool open = false;
  std::vector<unsigned char> spare; // bytes received beyond the packet being read
  int transport = KQRPC_TCP;
  int version = 1;
  bool first_reply = true;
  int ssl_flag = 0;
  void *ssl_context = nullptr;
  void *ssl = nullptr;
  bool nonblocking = false;
  bool nowait = false;
  bool nowait_receive = false;
  void *server_id = nullptr;
  // Replies of calls that timed out and have not arrived yet: the packets
  // carry no call number, so each is read and dropped before the reply of
  // the next call.
  int owed_replies = 0;
};

struct Library {
  bool initialised = false;
  Buffer send;
  Buffer receive;
  // The size of the last packet unpacked: the receive buffer's shrink rule
  // is applied with it before the next packet is read, so that the values
  // handed out stay where they are until then.
  int pending_shrink = 0;
  // Double arrays whose place in the body is not 8-aligned are handed out
  // from here instead (the body aligns values to 4 only); kept, like the
  // body, until the next packet is read.
  std::vector<std::vector<double>> aligned_doubles;
  Connection table[KQRPC_CONNECTIONS];
  int default_transport = KQRPC_TCP;
  Settings settings;
  std::string service_name = kServiceName;
};

Library &lib();

// A debug-log line when the level is at least `level`.
void log(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Replaces a wait pair of zeros by the default.
void default_wait(kqrpc_wait *wait);

// The shrink rule of a buffer after a packet of `packet_size` bytes.
void apply_shrink(Buffer &buffer, int packet_size, const char *which);
// Grows a buffer to hold n bytes (logged); false when it cannot.
bool grow(Buffer &buffer, int n, const char *which);

// Scrambles or unscrambles a body in place; false for an unknown type.
bool scramble(unsigned char *body, int length, int type);

// A word of a packet in the transport's byte order.
std::uint32_t get_word(const unsigned char *p, int transport);
void put_word(unsigned char *p, std::uint32_t v, int transport);

// The header of a received packet, judged and applied to the settings;
// 0 or KQRPC_BAD_HEADER.
struct Header {
  int version = 0;
  int body_length = 0;
  int highest = 0;
  int scramble_type = 0;
  int status = 0;
  int count = 0;
  int name_length = 0;
};
int accept_header(const unsigned char *p, int transport, Header *h);

// The socket layer's error number, in the numbering callers of the
// library know (interrupted 10004, would block 10035, reset 10054, timed
// out 10060, refused 10061; others as the system's number).
int socket_error(int err);

// The local transport's socket path for this home and IPC namespace
// (empty when no home is configured); the folder is made (0770, engine
// group) when make_folder.
std::string local_socket_path(bool make_folder);

// The longest path a Unix-domain socket address holds (its room less the
// terminating byte).
inline constexpr std::size_t kLocalPathMax = 107;
// Why a local socket path cannot be used: empty when it fits, else the text
// of status 81034 naming the path.
std::string local_path_refusal(const std::string &path);

} // namespace velmora::rpc
