// Remote file access inside the network services: the call protocol every
// remote operation shares, the connections it runs on and the pool of
// remote descriptors. What the rest of the engine calls is declared in
// include/velmora/netfile.h and include/velmora/netconn.h.
//
// Shared contract of the family:
//   - One call is in progress at a time: the argument and reply arrays, the
//     reply count, the wait and the last status are per process and all
//     zero between calls (a reply value that did not come back reads as
//     the int 0).
//   - Reply bytes point into the transport's receive buffer and are copied
//     before the next call.
//   - A message word 1..80000 is an errno value, above 80000 an engine
//     message reported with warning (errno then 0).
#pragma once

#include <cstdint>
#include <string>

#include "velmora/kqrpc.h"
#include "velmora/netconn.h"

namespace velmora::net {

// ---- The call protocol ----

inline constexpr int kCallArgs = 2048;
inline constexpr int kLastErrno = 80000;
inline constexpr int kRetries = 10;
inline constexpr int32_t kClientRevision = 0xA201;
inline constexpr int32_t kOldestRevision = 0x7321;

// Server revisions that change what the client sends.
inline constexpr int32_t kRevNlsCheck = 0x9111;
inline constexpr int32_t kRevWideOffsets = 0x9521;
inline constexpr int32_t kRevTruncate = 0x9611;

// Function codes of this family.
enum Code : int32_t {
  kIdentify = 3,
  kAccess = 4,
  kClose = 6,
  kFstat = 8,
  kSeek = 10,
  kOpen = 12,
  kRead = 14,
  kStat = 16,
  kWrite = 18,
  kMakePath = 62,
  kQuery = 51,
  kTruncate = 80,
  kEuroExchange = 82,
};

// The reply marker that ends a code's reply.
int32_t reply_marker(int32_t code);

extern kqrpc_arg netargs[kCallArgs];
extern kqrpc_arg netreply[kCallArgs];
// Values in netreply after the last call, the marker not counted.
extern int net_reply_count;
// The status of the last call (SYSTEM(1203)).
extern int net_last_status;

void arg_int(int index, int32_t value);
void arg_bytes(int index, const void *data, int32_t length);
bool reply_int(int index);   // value index is an int
bool reply_bytes(int index); // value index is counted bytes
int32_t reply_i(int index);
std::string reply_text(int index); // counted bytes copied out

// Clears the used part of both arrays (after a good call), or both whole.
void clear_used(int nargs);
void clear_all();

// Sends nargs arguments (the last the function code) on a connection and
// reads packets up to the marker: 0, an RPC status, 80001 (malformed) or
// 81002 (the entry is not connected; nothing sent). On 81002 the handle is
// closed and the entry stays.
int send_call(int connection, int nargs);
// The same on a handle of no connection entry: the reply's first packet
// waits first_wait seconds, each further packet later_wait (0: the
// transport's own wait). The last status is left to the caller.
int send_on_handle(int handle, int nargs, int first_wait, int later_wait);

// How an operation leaves its connection when it fails.
enum class OnFailure { Keep, Drop };

// Retries left for a connection's calls: 10 without a time-out, 0 with one.
int retry_limit(int connection);
// The failure clean-up that drops a connection: closed, handle -1, and the
// entry released unless it has a time-out or a remote user id.
void drop_connection(int connection);

// Applies a message word: 0 clears errno, 1..80000 sets it, above warns
// and clears errno.
void apply_message_word(int32_t word);

// ---- Connections ----

// Whether the path names a file on another host; the host text in *host.
bool remote_path(const char *path, std::string *host);
// The path the server is given: what follows the first '!'.
const char *server_path(const char *path);
// This host's IPv4 address as identify sent it (host order; 0 before the
// first identify).
uint32_t own_address_word();
// This process's lock-owner signature, as identify sends it.
int32_t own_signature();
// The local user name and SQL authorization id sent at the last identify.
const std::string &identify_user_name();
int32_t identify_auth_id();

// ---- The pool of remote descriptors ----

inline constexpr int kRemoteBase = 10000;
inline constexpr int kSlotsPerBlock = 128;
inline constexpr int kStreamBuffer = 8192;
inline constexpr int kTurn = 1024;
inline constexpr int kDatabaseFile = 3;

// Stream buffer states.
enum StreamState : int32_t { kEmpty = 0, kReadData = 1, kWritten = 2, kOverwritten = 4 };

struct netdesc {
  int32_t id;         // block * 128 + slot + 1; 0 marks a free slot
  int32_t connection; // netconns index
  int32_t remote;     // the server's descriptor
  unsigned char *buffer;
  int32_t kind;  // 3 a database file; for a stream the buffer state
  int32_t index; // next byte in the buffer
  int32_t fill;  // valid bytes in the buffer
  int64_t position;
  int32_t generation;
  int32_t mode;
  int32_t flags; // run-time open flags (MFO_*)
  int32_t error; // 0 or -1
  char *path;    // owned copy of the whole path
};

struct netdesc_block {
  netdesc slots[kSlotsPerBlock];
  netdesc_block *next;
  int32_t used;
  int32_t number;
};

// The template a new entry is copied from.
extern netdesc netdesc_template;

void pool_init();
netdesc *netdesc_alloc(const netdesc *templ);
netdesc *netdesc_find(int id);
int netdesc_free(int id);
// 0 a local stream, -1 a database-file entry, else 10000 + id.
int netdesc_ofstream(const void *stream);
// Frees an entry with its buffer and path.
void release_entry(netdesc *d);

// The wire form of run-time open flags.
int32_t wire_open_flags(int32_t flags);
// The entry of a remote descriptor number (warning 80021 when none).
netdesc *remote_entry(int descriptor);
// Re-opens the entry on its connection's current server; 0 or -1.
int reopen(netdesc *d);
// Re-opens first when the connection was re-established since the open.
int ensure_current(netdesc *d);
// Seeks the remote file (with the protocol's retries) and records the new
// offset as the entry's position; wide sends a 64-bit offset as decimal
// text to a server that takes it. The new offset or -1.
int64_t seek_remote(netdesc *d, int64_t offset, int whence, bool wide);
// Writes a stream's buffered data (count 0 of netwrite); 0 or -1.
int flush_stream(netdesc *d);

} // namespace velmora::net
