// q7zqi: the helper through which the engine reaches the message-queue
// client library. Each request is a 36-byte header, the call's fixed block
// (and for put, put-one and inquire what follows it); the library is
// called once with pointers into the block, and the block goes back as the
// library left it, followed by a get's message data or an inquire's
// attributes.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "helper_frame.h"
#include "zqic32.h"

#ifndef VELMORA_VERSION_MAJOR
// Only the major number is tested, so a build that defines it must define the minor one as well.
#define VELMORA_VERSION_MAJOR 0
#define VELMORA_VERSION_MINOR 0
#endif

using namespace velmora::helper;

namespace {

// Nine int32_t words of 4 bytes each make up the 36-byte header.
constexpr int kHeaderWords = 9;
constexpr int kWordNameLength = 8;
// Read by zq_get alone: 1 counts the returned data by the library's data length, any other value
// counts it as text ending in a NUL.
constexpr int kWordDataMode = 0;
constexpr unsigned kVersionPatch = 0, kVersionBuild = 1;
// Together with the next limit this caps the character buffer of one inquire at 4096 * 256 =
// 1048576 bytes.
constexpr int32_t kMaxInquire = 4096; // selectors or attributes in one request
constexpr int32_t kMaxCharAttr = 256; // the widest character attribute

// The strings are filled in by position, so their order must match the members of HelperKind, and
// the conversions in each must fit the arguments it is logged with.
const HelperKind kKind{"q7zqi",
                       "\n%s [ q7zqi %5u ]",
                       "libzqic32.so",
                       "(Received %d bytes of total %d bytes from Q7; continue receiving...)",
                       "Error sending data to Q7 process (data was %d bytes, sent %d bytes)",
                       "Unable to load %s: %s\n",
                       "Unable to load function %s from %s. Error = %s\n"};

// One slot per library function, bound on first use.
struct Slots {
  // Kept as untyped pointers so that one bind routine can fill every slot; each lazy_ wrapper
  // casts its slot back to the function type it calls. A wrong pairing of slot and type would
  // still compile.
  void *conn = nullptr, *disc = nullptr, *open = nullptr, *close = nullptr;
  void *put = nullptr, *put1 = nullptr, *get = nullptr, *inq = nullptr;
} g_slots;

// Binds the slot when it is empty; false with both codes set when the
// library or the function is missing.
bool q7zqi_bind(void *&slot, const char *name, int32_t *comp, int32_t *reason) {
  // A filled slot returns at once and leaves both codes alone, so the name is looked up only while
  // the slot is empty.
  if (slot != nullptr) return true;
  const int rc = bind(&slot, name);
  if (rc == 0) return true;
  *comp = rc;
  *reason = 0;
  // The code from bind travels in the completion code with a reason of 0, so the parent gets a
  // failed load in the same two fields as the library's own answer.
  return false;
}

// This and the other lazy_ wrappers share one pattern: bind, then call. When binding fails the
// library is not called, and every argument except the two codes keeps the value the parent sent.
void lazy_ZQCONN(char *name, int32_t *hconn, int32_t *comp, int32_t *reason) {
  if (q7zqi_bind(g_slots.conn, "ZQCONN", comp, reason))
    reinterpret_cast<ZQCONN_fn *>(g_slots.conn)(name, hconn, comp, reason);
}
void lazy_ZQDISC(int32_t *hconn, int32_t *comp, int32_t *reason) {
  if (q7zqi_bind(g_slots.disc, "ZQDISC", comp, reason))
    reinterpret_cast<ZQDISC_fn *>(g_slots.disc)(hconn, comp, reason);
}
void lazy_ZQOPEN(int32_t hconn, ObjDesc *od, int32_t options, int32_t *hobj, int32_t *comp, int32_t *reason) {
  if (q7zqi_bind(g_slots.open, "ZQOPEN", comp, reason))
    reinterpret_cast<ZQOPEN_fn *>(g_slots.open)(hconn, od, options, hobj, comp, reason);
}
void lazy_ZQCLOSE(int32_t hconn, int32_t *hobj, int32_t options, int32_t *comp, int32_t *reason) {
  if (q7zqi_bind(g_slots.close, "ZQCLOSE", comp, reason))
    reinterpret_cast<ZQCLOSE_fn *>(g_slots.close)(hconn, hobj, options, comp, reason);
}
void lazy_ZQPUT(int32_t hconn, int32_t hobj, MsgDesc *md, PutMsgOpts *pmo, int32_t length, const void *buffer,
                int32_t *comp, int32_t *reason) {
  if (q7zqi_bind(g_slots.put, "ZQPUT", comp, reason))
    reinterpret_cast<ZQPUT_fn *>(g_slots.put)(hconn, hobj, md, pmo, length, buffer, comp, reason);
}
void lazy_ZQPUT1(int32_t hconn, ObjDesc *od, MsgDesc *md, PutMsgOpts *pmo, int32_t length, const void *buffer,
                 int32_t *comp, int32_t *reason) {
  if (q7zqi_bind(g_slots.put1, "ZQPUT1", comp, reason))
    reinterpret_cast<ZQPUT1_fn *>(g_slots.put1)(hconn, od, md, pmo, length, buffer, comp, reason);
}
// The length is the room in the buffer, while data_length is an output of its own that may differ
// from it; zq_get limits it before using it as a byte count.
void lazy_ZQGET(int32_t hconn, int32_t hobj, MsgDesc *md, GetMsgOpts *gmo, int32_t length, void *buffer,
                int32_t *data_length, int32_t *comp, int32_t *reason) {
  if (q7zqi_bind(g_slots.get, "ZQGET", comp, reason))
    reinterpret_cast<ZQGET_fn *>(g_slots.get)(hconn, hobj, md, gmo, length, buffer, data_length, comp, reason);
}
void lazy_ZQINQ(int32_t hconn, int32_t hobj, int32_t count, int32_t *selectors, int32_t int_count,
                int32_t *int_attrs, int32_t char_length, char *char_attrs, int32_t *comp, int32_t *reason) {
  if (q7zqi_bind(g_slots.inq, "ZQINQ", comp, reason))
    reinterpret_cast<ZQINQ_fn *>(g_slots.inq)(hconn, hobj, count, selectors, int_count, int_attrs, char_length,
                                              char_attrs, comp, reason);
}

// A handler's pipe failure: its line, then the process ends.
[[noreturn]] void pipe_failed(const char *line, const char *function, int rc) {
  // The line serves as a format string and must take a %s for the function and then a %d for the
  // code, in that order.
  helper_log(1, kLogLevel, line, function, rc);
  fail_exit();
}

// The block is filled as raw bytes straight from the pipe, so Block must be a plain struct whose
// layout and size are the same in the parent. A return means the whole read succeeded, since a
// failure ends the process.
template <typename Block> void read_block(Block &block, const char *function) {
  helper_log(1, kLogLevel, "Beginning Q7ZQI-%s...", function);
  const int rc = recv_from_parent(&block, sizeof block);
  if (rc != 0) pipe_failed("Error reading %s input params from parent Q7 process. Err code %d. Exiting", function, rc);
}

// The entire block goes back, input fields included, so the parent can read a reply of the same
// size as the block it sent.
template <typename Block> void write_block(const Block &block, const char *function, const char *sending) {
  helper_log(1, kLogLevel, sending, function);
  const int rc = send_to_parent(&block, sizeof block);
  if (rc != 0) pipe_failed("Error writing %s output header to parent Q7 process. Err code %d. Exiting", function, rc);
}

void log_codes(const char *function, int32_t comp, int32_t reason) {
  helper_log(1, kLogLevel, "Returned from %s with error:\n   CompCode   = %d\n   ReasonCode = %d", function, comp,
             reason);
}

// The message data that follows a put's block: a buffer of its length, or
// none for a length of 0.
std::unique_ptr<unsigned char[]> read_message(int32_t hconn, const int32_t *hobj, int32_t length, const char *line,
                                              const char *function) {
  helper_log(0, kLogLevel, "   Hconn        = %d", hconn);
  if (hobj) helper_log(0, kLogLevel, "   Hobj         = %d", *hobj);
  helper_log(0, kLogLevel, "   BufferLength = %u", static_cast<unsigned>(length));
  // A negative length is treated like 0: nothing is read from the pipe and the callers get a null
  // pointer, which they turn into a length of 0 for the library.
  if (length <= 0) {
    helper_log(0, kLogLevel, "   Msg          = (Null)");
    return nullptr;
  }
  // The non-throwing form turns a lack of memory into a null pointer, so the process leaves
  // through fail_exit and not through an exception.
  std::unique_ptr<unsigned char[]> data(new (std::nothrow) unsigned char[static_cast<size_t>(length)]);
  if (!data) fail_exit();
  const int rc = recv_from_parent(data.get(), static_cast<size_t>(length));
  if (rc != 0) pipe_failed(line, function, rc);
  // The data carries no terminating NUL of its own, so the precision keeps the log from reading
  // past it; a NUL inside the message ends the logged text early.
  helper_log(0, kLogLevel, "   Msg          = <<%.*s>>", length, reinterpret_cast<const char *>(data.get()));
  return data;
}

// The end of a call that answers a connection and an object handle: the
// codes logged (the handles too when the call did not fail), the block
// sent back.
template <class Block> Next reply_with_handles(Block &b, const char *name) {
  // Only 2 counts as failure here. With any other completion code, 1 included, the handles are
  // logged as well.
  if (b.CompCode == 2)
    log_codes(name, b.CompCode, b.Reason);
  else
    helper_log(1, kLogLevel,
               "Returned from %s:\n   Hconn      = %d\n   Hobj       = %d\n   CompCode   = %d\n   ReasonCode = %d",
               name, b.Hconn, b.Hobj, b.CompCode, b.Reason);
  write_block(b, name, "Sending the %s output to Q7...");
  helper_log(1, kLogLevel, "Leaving Q7ZQI-%s\n", name);
  return Next::Continue;
}

Next zq_close() {
  zqi_close_block b{};
  read_block(b, "ZQCLOSE");
  // The object handle is passed by address, so whatever the library writes there goes back to the
  // parent in the block.
  lazy_ZQCLOSE(b.Hconn, &b.Hobj, b.Options, &b.CompCode, &b.Reason);
  return reply_with_handles(b, "ZQCLOSE");
}

Next zq_conn() {
  zqi_conn_block b{};
  read_block(b, "ZQCONN");
  // The name is used in place inside the block, and the connection handle lands in the same block,
  // so the reply needs no further copying.
  lazy_ZQCONN(b.QMName, &b.Hconn, &b.CompCode, &b.Reason);
  if (b.CompCode == 2)
    log_codes("ZQCONN", b.CompCode, b.Reason);
  else
    helper_log(1, kLogLevel, "Returned from ZQCONN:\n   Hconn      = %d\n   CompCode   = %d\n   ReasonCode = %d",
               b.Hconn, b.CompCode, b.Reason);
  write_block(b, "ZQCONN", "Sending the %s output to Q7...");
  helper_log(1, kLogLevel, "Leaving Q7ZQI-ZQCONN\n");
  return Next::Continue;
}

Next zq_disc(std::span<const int32_t> header) {
  zqi_disc_block b{};
  read_block(b, "ZQDISC");
  lazy_ZQDISC(&b.Hconn, &b.CompCode, &b.Reason);
  if (b.CompCode == 2)
    log_codes("ZQDISC", b.CompCode, b.Reason);
  else
    helper_log(1, kLogLevel, "Returned from ZQDISC:\n   Hconn      = %d\n   CompCode   = %d\n   ReasonCode = %d",
               b.Hconn, b.CompCode, b.Reason);
  write_block(b, "ZQDISC", "Sending the %s output to Q7...");
  helper_log(1, kLogLevel, "Leaving Q7ZQI-ZQDISC\n");
  // The end word of the header decides this, not the completion code: even a failed disconnect
  // stops the loop when it is set. The reply has been sent by then, so the parent still gets its
  // answer.
  return header[kWordEnd] != 0 ? Next::Stop : Next::Continue;
}

Next zq_get(std::span<const int32_t> header) {
  zqi_get_block b{};
  read_block(b, "ZQGET");
  std::unique_ptr<unsigned char[]> buffer;
  // A length of 0 or less leaves the buffer null, and the call is then made without one.
  if (b.BufferLength > 0) buffer.reset(new (std::nothrow) unsigned char[static_cast<size_t>(b.BufferLength)]);
  lazy_ZQGET(b.Hconn, b.Hobj, &b.md, &b.gmo, b.BufferLength, buffer.get(), &b.DataLength, &b.CompCode, &b.Reason);
  // The bytes that may really be read from the buffer; 0 when there is none.
  const int32_t room = buffer ? b.BufferLength : 0;
  if (b.CompCode == 2 || !buffer) {
    b.ReturnedBytes = 0;
  } else if (header[kWordDataMode] == 1) {
    // Limited on both sides: with a buffer of 100 bytes, a data length of 250 gives 100, 40 gives
    // 40 and -1 gives 0.
    b.ReturnedBytes = std::min(b.BufferLength, std::max(b.DataLength, 0));
  } else {
    // Counted as a text: up to its NUL, NUL included, never past the buffer.
    const void *nul = std::memchr(buffer.get(), 0, static_cast<size_t>(room));
    // For example "abc" followed by a NUL counts as 4 bytes, while a 10-byte buffer without a NUL
    // counts as 10.
    b.ReturnedBytes = nul ? static_cast<int32_t>(static_cast<const unsigned char *>(nul) - buffer.get()) + 1 : room;
  }
  if (b.CompCode == 2) {
    log_codes("ZQGET", b.CompCode, b.Reason);
  } else {
    // The log goes by the data length in both modes, so the length shown can differ from
    // ReturnedBytes. A message longer than the buffer is cut to what the buffer holds.
    const int shown = std::min(room, std::max(b.DataLength, 0));
    helper_log(1, kLogLevel,
               "Returned from ZQGET:\n   Hconn      = %d\n   Hobj       = %d\n   CompCode   = %d\n   ReasonCode = %d",
               b.Hconn, b.Hobj, b.CompCode, b.Reason);
    helper_log(0, kLogLevel, "   DataLen = %u", static_cast<unsigned>(b.DataLength));
    helper_log(0, kLogLevel, "   Message = <<%.*s>>\n", shown, reinterpret_cast<const char *>(buffer.get()));
  }
  if (b.CompCode != 2 && buffer && b.ReturnedBytes > 0) {
    // The block and the message data in one write: the parent reads both
    // when it wakes.
    helper_log(1, kLogLevel, "Sending the %s output results back to Q7...", "ZQGET");
    helper_log(1, kLogLevel, "Sending message data to Q7");
    std::vector<unsigned char> reply(sizeof b + static_cast<size_t>(b.ReturnedBytes));
    // ReturnedBytes must be final before this copy, because the block tells the parent how many
    // message bytes follow it.
    std::memcpy(reply.data(), &b, sizeof b);
    std::memcpy(reply.data() + sizeof b, buffer.get(), static_cast<size_t>(b.ReturnedBytes));
    const int rc = send_to_parent(reply.data(), reply.size());
    if (rc != 0) pipe_failed("Error writing %s msg data to parent Q7 process. Err code %d. Exiting", "ZQGET", rc);
  } else {
    // ReturnedBytes is 0 on this path, so the block alone is the complete reply.
    write_block(b, "ZQGET", "Sending the %s output results back to Q7...");
  }
  helper_log(1, kLogLevel, "Leaving Q7ZQI-ZQGET\n");
  return Next::Continue;
}

Next zq_inq() {
  zqi_inq_block b{};
  read_block(b, "ZQINQ");
  helper_log(0, kLogLevel, "   Hconn          = %d", b.Hconn);
  helper_log(0, kLogLevel, "   Hobj           = %d", b.Hobj);
  helper_log(0, kLogLevel, "   SelectorCount  = %d", b.SelectorCount);
  helper_log(0, kLogLevel, "   IntAttrCount   = %d", b.IntAttrCount);
  helper_log(0, kLogLevel, "   CharAttrLength = %d", b.CharAttrLength);
  // This must come before the vectors are sized: a negative count cast to size_t would become an
  // enormous one.
  if (b.SelectorCount < 0 || b.IntAttrCount < 0 || b.CharAttrLength < 0 || b.SelectorCount > kMaxInquire ||
      b.IntAttrCount > kMaxInquire || b.CharAttrLength > kMaxInquire * kMaxCharAttr)
    fail_exit(); // counts no parent sends: the request is broken
  // Both result buffers start zeroed, so entries the library does not fill go back as 0 or NUL.
  std::vector<int32_t> ints(static_cast<size_t>(b.IntAttrCount), 0);
  std::vector<char> chars(static_cast<size_t>(b.CharAttrLength), '\0');
  std::vector<int32_t> selectors(static_cast<size_t>(b.SelectorCount), 0);
  if (b.SelectorCount == 0) helper_log(0, kLogLevel, "   Selectors          = (Null)");
  // The selectors follow the block as separate 4-byte values and are taken in the order the
  // library will see them. All of them must be read before the call, or the rest would be taken
  // for the next request.
  for (int32_t i = 0; i < b.SelectorCount; ++i) {
    const int rc = recv_from_parent(&selectors[static_cast<size_t>(i)], sizeof(int32_t));
    if (rc != 0) pipe_failed("Error reading %s Selectors from parent Q7 process. Err code %d. Exiting", "ZQINQ", rc);
    helper_log(0, kLogLevel, "   Selector[%i] = %i", i, selectors[static_cast<size_t>(i)]);
  }
  // Each empty array is passed as an explicit null, because data() of an empty vector need not be
  // null.
  lazy_ZQINQ(b.Hconn, b.Hobj, b.SelectorCount, b.SelectorCount > 0 ? selectors.data() : nullptr, b.IntAttrCount,
             b.IntAttrCount > 0 ? ints.data() : nullptr, b.CharAttrLength,
             b.CharAttrLength > 0 ? chars.data() : nullptr, &b.CompCode, &b.Reason);
  if (b.CompCode == 2)
    log_codes("ZQINQ", b.CompCode, b.Reason);
  else
    helper_log(1, kLogLevel,
               "Returned from ZQINQ:\n   Hconn      = %d\n   Hobj       = %d\n   CompCode   = %d\n   ReasonCode = %d",
               b.Hconn, b.Hobj, b.CompCode, b.Reason);
  // The block goes first so that the parent can see from the completion code whether attributes
  // follow.
  write_block(b, "ZQINQ", "Sending the %s output results back to Q7...");
  if (b.CompCode != 2) {
    // As many integers go out as the request asked for, each in its own write; the character
    // attributes then follow in a single write of CharAttrLength bytes.
    for (int32_t i = 0; i < b.IntAttrCount; ++i) {
      helper_log(1, kLogLevel, "Sending int attr %i (%i) to Q7...", i + 1, ints[static_cast<size_t>(i)]);
      const int rc = send_to_parent(&ints[static_cast<size_t>(i)], sizeof(int32_t));
      if (rc != 0) pipe_failed("Error writing %s int attrs to parent Q7 process. Err code %d. Exiting", "ZQINQ", rc);
    }
    if (b.CharAttrLength > 0) {
      helper_log(1, kLogLevel, "Sending char attrs (%.*s) to Q7...", b.CharAttrLength, chars.data());
      const int rc = send_to_parent(chars.data(), chars.size());
      if (rc != 0) pipe_failed("Error writing %s char attrs to parent Q7 process. Err code %d. Exiting", "ZQINQ", rc);
    }
  }
  helper_log(1, kLogLevel, "Leaving Q7ZQI-ZQINQ\n");
  return Next::Continue;
}

Next zq_open() {
  zqi_open_block b{};
  read_block(b, "ZQOPEN");
  // The object descriptor is passed in place too, so any change the library makes to it returns
  // with the new handle.
  lazy_ZQOPEN(b.Hconn, &b.od, b.Options, &b.Hobj, &b.CompCode, &b.Reason);
  return reply_with_handles(b, "ZQOPEN");
}

Next zq_put() {
  zqi_put_block b{};
  read_block(b, "ZQPUT");
  // The message must be taken off the pipe before the library is called, even if that call then
  // fails, so that the next read starts at a new request.
  auto data = read_message(b.Hconn, &b.Hobj, b.BufferLength,
                           "Error reading %s msg data param from parent Q7 process. Err code %d. Exiting", "ZQPUT");
  // The length follows the buffer: without data it is 0, even if the block held a negative value.
  lazy_ZQPUT(b.Hconn, b.Hobj, &b.md, &b.pmo, data ? b.BufferLength : 0, data.get(), &b.CompCode, &b.Reason);
  helper_log(1, kLogLevel, "Returned from ZQPUT:\n   CompCode   = %d\n   ReasonCode = %d", b.CompCode, b.Reason);
  write_block(b, "ZQPUT", "Sending the %s output to Q7...");
  helper_log(1, kLogLevel, "Leaving Q7ZQI-ZQPUT\n");
  return Next::Continue;
}

Next zq_put1() {
  zqi_put1_block b{};
  read_block(b, "ZQPUT1");
  // There is no object handle in this call, as the object is named by the descriptor in the block;
  // the null pointer makes read_message leave out that log line.
  auto data = read_message(b.Hconn, nullptr, b.BufferLength,
                           "Error reading %s msg data param from parent Q7 process. Err code %d. Exiting", "ZQPUT1");
  lazy_ZQPUT1(b.Hconn, &b.od, &b.md, &b.pmo, data ? b.BufferLength : 0, data.get(), &b.CompCode, &b.Reason);
  helper_log(1, kLogLevel, "Returned from ZQPUT1:\n   CompCode   = %d\n   ReasonCode = %d", b.CompCode, b.Reason);
  write_block(b, "ZQPUT1", "Sending the %s output to Q7...");
  helper_log(1, kLogLevel, "Leaving Q7ZQI-ZQPUT1\n");
  return Next::Continue;
}

// Chooses the handler from the function word. Only disconnect and get receive the header, since
// they alone depend on further words of it.
Next dispatch(std::span<const int32_t> header) {
  struct Entry {
    int32_t code;
    const char *name;
  };
  static const Entry kNames[] = {{ZQI_CLOSE, "Q7ZQI_ZQCLOSE"}, {ZQI_CONN, "Q7ZQI_ZQCONN"}, {ZQI_DISC, "Q7ZQI_ZQDISC"},
                                 {ZQI_GET, "Q7ZQI_ZQGET"},     {ZQI_INQ, "Q7ZQI_ZQINQ"},   {ZQI_OPEN, "Q7ZQI_ZQOPEN"},
                                 {ZQI_PUT, "Q7ZQI_ZQPUT"},     {ZQI_PUT1, "Q7ZQI_ZQPUT1"}};
  const int32_t code = header[kWordFunction];
  // The table serves the log only; a new function needs an entry here and a case in the switch
  // below.
  for (const Entry &e : kNames)
    if (e.code == code) helper_log(1, kLogLevel, "Function is %s...", e.name);
  switch (code) {
  case ZQI_CLOSE:
    return zq_close();
  case ZQI_CONN:
    return zq_conn();
  case ZQI_DISC:
    return zq_disc(header);
  case ZQI_GET:
    return zq_get(header);
  case ZQI_INQ:
    return zq_inq();
  case ZQI_OPEN:
    return zq_open();
  case ZQI_PUT:
    return zq_put();
  case ZQI_PUT1:
    return zq_put1();
  default:
    // No block has been read at this point, so any bytes after the header are still in the pipe.
    return Next::Unknown;
  }
}

void preset(std::span<int32_t> header) {
  std::fill(header.begin(), header.end(), 0);
  // Word 0 is the data mode, so unless it is overwritten a get counts its data by the data length
  // and not as text.
  header[0] = 1;
}

} // namespace

int q7zqi_main(int argc, char **argv) {
  start_up(kKind);
  for (int i = 1; i < argc; ++i) {
    // A version request prints and returns before any status is sent or any request is read.
    if (std::strcmp(argv[i], "-v") == 0 || std::strcmp(argv[i], "-version") == 0) {
      std::printf("Message-queue helper of the Velmora engine\n\n");
      std::printf("%s - Version %u.%u.%u  Build %u\n", "Velmora", static_cast<unsigned>(VELMORA_VERSION_MAJOR),
                  static_cast<unsigned>(VELMORA_VERSION_MINOR), kVersionPatch, kVersionBuild);
      return 0;
    }
  }
  // The status goes out before the first request is read; if it cannot be sent, the process ends
  // without entering the loop.
  if (send_status(0, "") != 0) fail_exit();
  int32_t header[kHeaderWords];
  return request_loop(header, preset, kWordNameLength, true, dispatch, "Error: Could not determine ZQI function");
}

int main(int argc, char **argv) {
  return q7zqi_main(argc, argv);
}
