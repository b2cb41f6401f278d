// q7ymxproxy: the helper through which the engine reaches the
// application-messaging library. Each request is a 108-byte header and a
// parameter block (the call's names as NUL-terminated texts at the
// header's offsets, the message data of a send at the end); the library is
// called once and every request is answered with a 52-byte reply, the two
// receives' with the message data after it.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "helper_frame.h"
#include "velmora/messaging.h"
#include "ymt.h"

using namespace velmora::helper;

namespace {

// Serves engine requests one at a time by calling the messaging library and answering with a
// fixed-size reply. After the start status, request_loop reads a header and dispatch picks a
// handler by its function word; the handler takes the parameter block off the pipe, looks up its
// library function on first use, calls it, logs the outcome and replies. A library or function
// that cannot be loaded is reported in the reply, while a failed pipe transfer ends the process.
// The handlers share g_slots and the helper frame's pipes and log. Each must consume its whole
// block and finish its reply before returning, or the next header would be read from the wrong
// place.
constexpr int kHeaderWords = 27;
// Serves twice: the parameter block's length in a request, and the log name's length in a header
// that announces a log file, since the main routine hands this same index to request_loop.
constexpr int kWordLength = 9;
// The words from here to the responder's hold byte offsets into the parameter block, read through
// Params; session, buffer length and options further down are plain values.
constexpr int kWordApplication = 11;
constexpr int kWordPolicy = 13;
constexpr int kWordReceiver = 14;
constexpr int kWordSelection = 15;
constexpr int kWordData = 18;
constexpr int kWordReceived = 19;
constexpr int kWordSender = 20;
constexpr int kWordSendName = 21;
constexpr int kWordResponder = 22;
constexpr int kWordSession = 23;
constexpr int kWordBufferLength = 25;
constexpr int kWordOptions = 26;
constexpr int32_t kDefaultBuffer = 8192;       // options 3 with no length given
constexpr int32_t kMaxBlock = 256 * 1024 * 1024; // a longer parameter block is a broken request
constexpr int32_t kTooSmall = 29;              // the receive buffer was too small
constexpr int32_t kTruncated = 71;             // the message was cut to the buffer

// The frame keeps a pointer to this object, so it must live as long as the process. The fields are
// filled by position, and the texts are used as printf formats: their conversions must match the
// arguments helper_log passes, for example function, library, error in the last one.
const HelperKind kKind{"q7ymxproxy",
                       "\n%s [ q7ymxproxy  %5d ]",
                       "libymt.so",
                       "(Received %d bytes of total %d bytes from Q7; continue receiving...)",
                       "Error sending data to Q7 process (data was %d bytes, sent %d bytes)",
                       "Unable to load %s: %s\n",
                       "Unable to load function %s from %s. Error = %s\n"};

// Function addresses found so far; null means not looked up yet or not found. Each is cast to its
// function type from ymt.h at the call.
struct Slots {
  void *initialize = nullptr, *terminate = nullptr, *send_msg = nullptr, *send_request = nullptr;
  void *send_response = nullptr, *receive_msg = nullptr, *receive_request = nullptr;
} g_slots;

// Looks the function up once and keeps it in the slot. On failure the completion code becomes the
// binder's 117 or 118 with reason 0, which the caller sends as an ordinary reply; the slot stays
// null, so the next request tries again.
bool q7ymxproxy_bind(void *&slot, const char *name, int32_t *comp, int32_t *reason) {
  if (slot != nullptr) return true;
  const int rc = bind(&slot, name);
  if (rc == 0) return true;
  *comp = rc;
  *reason = 0;
  return false;
}

// The request's parameter block and the header's view of it.
struct Params {
  // A view of the header array owned by the main routine, which the next read overwrites; it holds
  // good only while one request is being handled.
  std::span<const int32_t> header;
  // Pointers from text, name and data point into this vector, so it must not be resized while they
  // are in use and must outlive the library call.
  std::vector<char> block;
  // The text at the offset of header word `word`. An offset outside the
  // block, or a text that runs to its end without a NUL, counts as no text.
  const char *text(int word) const {
    const int32_t at = header[static_cast<size_t>(word)];
    // The negative test comes first because the cast would turn -1 into a huge offset. An offset
    // equal to the block's size is refused too, as no byte is there to read.
    if (at < 0 || static_cast<size_t>(at) >= block.size()) return nullptr;
    if (std::memchr(block.data() + at, '\0', block.size() - static_cast<size_t>(at)) == nullptr) return nullptr;
    return block.data() + at;
  }
  // A name as the library takes it: absent when empty.
  const char *name(int word) const {
    const char *t = text(word);
    return t != nullptr && *t != '\0' ? t : nullptr;
  }
  // The message data of a send: from word 18's offset to the block's end.
  std::span<const char> data() const {
    const int32_t at = header[kWordData];
    // Unlike in text, an offset equal to the size is accepted and gives an empty message. With a
    // block of 40 bytes and offset 30, the data is the last 10 bytes, with no NUL needed.
    if (at < 0 || static_cast<size_t>(at) > block.size()) return {};
    return {block.data() + at, block.size() - static_cast<size_t>(at)};
  }
};

// For the log only: %s must not be given a null pointer, while the library still receives the
// null.
const char *shown(const char *t) {
  return t != nullptr ? t : "";
}

// Reads the block that follows the header and returns it with the header's view. It does not
// return on a bad length or a failed read, so handlers need no check of their own.
Params read_params(std::span<const int32_t> header, const char *function, bool terminate) {
  helper_log(1, kLogLevel, "Beginning q7ymx %s...", function);
  if (std::strcmp(function, "ymInitialize") != 0)
    helper_log(0, kLogLevel, "   Session = %d", header[kWordSession]);
  Params p{header, {}};
  const int32_t length = header[kWordLength];
  // Checked before the allocation, since a negative length would become an enormous size. The
  // process ends because the bytes that follow could not be skipped reliably.
  if (length < 0 || length > kMaxBlock) fail_exit();
  p.block.assign(static_cast<size_t>(length), '\0');
  const int rc = recv_from_parent(p.block.data(), p.block.size());
  if (rc != 0) {
    if (terminate)
      helper_log(1, kLogLevel, "Error reading ymTerminate input params from parent Q7 process; exiting");
    else
      helper_log(1, kLogLevel, "Error reading %s input params from parent Q7 process. Err code %d. Exiting", function,
                 rc);
    fail_exit();
  }
  return p;
}

// Codes, session and lengths start at zero, so a handler sets just what its call yields.
ymx_reply new_reply() {
  ymx_reply r{};
  for (int32_t &w : r.unused)
    w = -1;
  return r;
}

// Sends the fixed part of the answer and ends the process if the parent cannot take it; a receive
// may send message bytes only after this.
void send_reply(const ymx_reply &r, const char *function, const char *sending) {
  helper_log(1, kLogLevel, "%s", sending);
  const int rc = send_to_parent(&r, sizeof r);
  if (rc != 0) {
    helper_log(1, kLogLevel, "Error writing %s output header to parent Q7 process. Err code %d. Exiting", function, rc);
    fail_exit();
  }
}

// A nonzero ok selects the success wording. It affects the log alone; the reply carries the codes
// either way.
void log_outcome(int32_t ok, const char *function, int32_t comp, int32_t reason) {
  if (ok)
    helper_log(1, kLogLevel, "Returned from YMX %s:\n   CompCode   = %d\n   ReasonCode = %d", function, comp, reason);
  else if (std::strcmp(function, "ymSendMsg") == 0)
    helper_log(1, kLogLevel, "Returned from YMX ymSendMsg with error:\n Compcode=%d\n   ReasonCode = %d", comp, reason);
  else
    helper_log(1, kLogLevel, "Returned from YMX %s with error:\n   CompCode   = %d\n   ReasonCode = %d", function, comp,
               reason);
}

Next ym_initialize(std::span<const int32_t> header) {
  Params p = read_params(header, "ymInitialize", false);
  // The application name is passed as the text it is, even when empty.
  const char *application = p.text(kWordApplication);
  const char *policy = p.name(kWordPolicy);
  helper_log(0, kLogLevel, "   Application = \"%s\"", shown(application));
  helper_log(0, kLogLevel, "   Policy      = \"%s\"", shown(policy));
  ymx_reply r = new_reply();
  // Zero means no session, and it stays so when the function cannot be bound; success is judged by
  // this value rather than by the completion code.
  int32_t session = 0;
  if (q7ymxproxy_bind(g_slots.initialize, "ymInitialize", &r.comp_code, &r.reason))
    session = reinterpret_cast<ymInitialize_fn *>(g_slots.initialize)(application ? application : "", policy,
                                                                       &r.comp_code, &r.reason);
  if (session != 0)
    helper_log(1, kLogLevel, "Returned from YMX ymInitialize:\n   Session    = %d\n   CompCode   = %d\n   ReasonCode = %d",
               session, r.comp_code, r.reason);
  else
    log_outcome(0, "ymInitialize", r.comp_code, r.reason);
  r.session = session;
  send_reply(r, "ymInitialize", "Sending the output header to Q7...");
  helper_log(1, kLogLevel, "Leaving q7ymx ymInitialize\n");
  return Next::Continue;
}

Next ym_terminate(std::span<const int32_t> header) {
  Params p = read_params(header, "ymTerminate", true);
  const char *policy = p.name(kWordPolicy);
  helper_log(0, kLogLevel, "   Policy      = \"%s\"", shown(policy));
  ymx_reply r = new_reply();
  // A copy, because the library takes the session by address and may change it; the reply returns
  // whatever value is left here.
  int32_t session = header[kWordSession];
  int32_t ok = 0;
  if (q7ymxproxy_bind(g_slots.terminate, "ymTerminate", &r.comp_code, &r.reason))
    ok = reinterpret_cast<ymTerminate_fn *>(g_slots.terminate)(&session, policy, &r.comp_code, &r.reason);
  log_outcome(ok, "ymTerminate", r.comp_code, r.reason);
  r.session = session;
  send_reply(r, "ymTerminate", "Sending the output header to Q7.");
  helper_log(1, kLogLevel, "Leaving q7ymx ymTerminate\n");
  // The end word decides this even when the library call failed. Stop makes request_loop close the
  // channels and return, so the reply has to go out first.
  return header[kWordEnd] != 0 ? Next::Stop : Next::Continue;
}

// The three sends: message, request (with the responder) and response
// (with the received message).
Next ym_send(std::span<const int32_t> header, int code) {
  const char *function = code == YMX_SEND_MESSAGE ? "ymSendMsg" : code == YMX_SEND_REQUEST ? "ymSendRequest"
                                                                                           : "ymSendResponse";
  Params p = read_params(header, function, false);
  const char *sender = p.name(kWordSender);
  const char *policy = p.name(kWordPolicy);
  const char *send_name = p.name(kWordSendName);
  // The name that differs between the sends: the responder for a request, the received message for
  // a response. A plain message neither logs nor passes it.
  const char *third = code == YMX_SEND_REQUEST ? p.name(kWordResponder) : p.name(kWordReceived);
  const std::span<const char> data = p.data();
  helper_log(0, kLogLevel, "   SenderName      = \"%s\"", shown(sender));
  helper_log(0, kLogLevel, "   Policy          = \"%s\"", shown(policy));
  if (code != YMX_SEND_MESSAGE)
    helper_log(0, kLogLevel, code == YMX_SEND_REQUEST ? "   ResponderName   = \"%s\"" : "   RcvMsgName      = \"%s\"",
               shown(third));
  helper_log(0, kLogLevel, "   SndMsgName      = \"%s\"", shown(send_name));
  // The precision bounds the output, since the data need not end in a NUL.
  helper_log(0, kLogLevel, "   Message         = %.*s", static_cast<int>(data.size()), data.data());
  helper_log(0, kLogLevel, "   DataLen         = %d", static_cast<int>(data.size()));
  ymx_reply r = new_reply();
  int32_t ok = 0;
  // The cast cannot overflow, as the data lies within a block of at most kMaxBlock bytes.
  const int32_t n = static_cast<int32_t>(data.size());
  switch (code) {
  case YMX_SEND_MESSAGE:
    if (q7ymxproxy_bind(g_slots.send_msg, "ymSendMsg", &r.comp_code, &r.reason))
      ok = reinterpret_cast<ymSendMsg_fn *>(g_slots.send_msg)(header[kWordSession], sender, policy, n, data.data(),
                                                              send_name, &r.comp_code, &r.reason);
    break;
  case YMX_SEND_REQUEST:
    if (q7ymxproxy_bind(g_slots.send_request, "ymSendRequest", &r.comp_code, &r.reason))
      ok = reinterpret_cast<ymSendRequest_fn *>(g_slots.send_request)(header[kWordSession], sender, policy, third, n,
                                                                      data.data(), send_name, &r.comp_code, &r.reason);
    break;
  // Only the response is left here, because dispatch passes no other codes to this handler.
  default:
    if (q7ymxproxy_bind(g_slots.send_response, "ymSendResponse", &r.comp_code, &r.reason))
      ok = reinterpret_cast<ymSendResponse_fn *>(g_slots.send_response)(
          header[kWordSession], sender, policy, third, n, data.data(), send_name, &r.comp_code, &r.reason);
    break;
  }
  log_outcome(ok, function, r.comp_code, r.reason);
  send_reply(r, function, code == YMX_SEND_MESSAGE ? "Sending the output header to Q7..." : "Sending the output header to Q7.");
  helper_log(1, kLogLevel, "Leaving q7ymx %s\n", function);
  return Next::Continue;
}

// The two receives: the buffer chosen by the options, a retry with the
// length the library reported when options 3 found the buffer too small.
Next ym_receive(std::span<const int32_t> header, int code) {
  const bool message = code == YMX_RECEIVE_MESSAGE;
  const char *function = message ? "ymReceiveMsg" : "ymReceiveRequest";
  Params p = read_params(header, function, false);
  const char *receiver = p.name(kWordReceiver);
  const char *policy = p.name(kWordPolicy);
  const char *selection = message ? p.name(kWordSelection) : nullptr;
  const char *received = p.name(kWordReceived);
  const char *sender = message ? nullptr : p.name(kWordSender);
  helper_log(0, kLogLevel, "   ReceiverName    = \"%s\"", shown(receiver));
  helper_log(0, kLogLevel, "   Policy          = \"%s\"", shown(policy));
  if (message) helper_log(0, kLogLevel, "   SelMsgName      = \"%s\"", shown(selection));
  helper_log(0, kLogLevel, "   RcvMsgName      = \"%s\"", shown(received));
  if (!message) helper_log(0, kLogLevel, "   SenderName      = \"%s\"", shown(sender));
  const int32_t options = header[kWordOptions];
  int32_t length = 0;
  std::unique_ptr<char[]> buffer;
  // Options 1 and 2 receive without a buffer. Otherwise one is made when the length is positive,
  // and a failed allocation leaves the pointer null instead of throwing.
  if (options != 1 && options != 2) {
    length = header[kWordBufferLength];
    if (length > 0) buffer.reset(new (std::nothrow) char[static_cast<size_t>(length)]);
  }
  ymx_reply r = new_reply();
  int32_t reported = 0, ok = 0;
  // Captures by reference, so the second call sees the new length and buffer. Without a buffer the
  // library is told there is room for 0 bytes, whatever length says.
  auto call = [&] {
    const int32_t room = buffer ? length : 0;
    if (message) {
      if (q7ymxproxy_bind(g_slots.receive_msg, "ymReceiveMsg", &r.comp_code, &r.reason))
        ok = reinterpret_cast<ymReceiveMsg_fn *>(g_slots.receive_msg)(header[kWordSession], receiver, policy,
                                                                      selection, room, &reported, buffer.get(),
                                                                      received, &r.comp_code, &r.reason);
    } else if (q7ymxproxy_bind(g_slots.receive_request, "ymReceiveRequest", &r.comp_code, &r.reason)) {
      ok = reinterpret_cast<ymReceiveRequest_fn *>(g_slots.receive_request)(
          header[kWordSession], receiver, policy, room, &reported, buffer.get(), received, sender, &r.comp_code,
          &r.reason);
    }
  };
  call();
  // At most one retry is made. For example, with room for 4096 bytes and a reported length of
  // 10000, completion code 2 with reason 29 leads to a 10000-byte buffer and a second call. The
  // limit keeps a wild reported length from being allocated.
  if (options == 3 && r.comp_code == 2 && r.reason == kTooSmall && reported > 0 && reported <= kMaxBlock) {
    length = reported;
    buffer.reset(new (std::nothrow) char[static_cast<size_t>(length)]);
    helper_log(1, kLogLevel, "Retrying YMX %s with larger message buffer...\n", function);
    call();
  }
  log_outcome(ok, function, r.comp_code, r.reason);
  helper_log(0, kLogLevel, "   DataLen = %d", reported);
  if (buffer)
    helper_log(0, kLogLevel, "   Message = [%.*s]\n", std::max(0, std::min(length, reported)), buffer.get());
  else
    helper_log(0, kLogLevel, "   Message = [(Null)]\n");
  // The reply never announces more bytes than the buffer holds.
  if (!buffer)
    r.message_bytes = 0;
  else if (r.comp_code == 1 && r.reason == kTruncated)
    r.message_bytes = length;
  else
    r.message_bytes = std::max(0, std::min(reported, length));
  r.unused[5] = 0;
  // The length the library reported, which can exceed message_bytes: a 10000-byte message cut to a
  // 4096-byte buffer gives 10000 here and 4096 there.
  r.data_length = reported;
  send_reply(r, function, "Sending the output header to Q7.");
  // After completion code 2 no data follows, even if message_bytes is not zero, so the reading
  // side has to look at both fields before it waits for more bytes.
  if (r.comp_code != 2 && buffer && r.message_bytes > 0) {
    helper_log(1, kLogLevel, "Sending message data to Q7");
    const int rc = send_to_parent(buffer.get(), static_cast<size_t>(r.message_bytes));
    if (rc != 0) {
      helper_log(1, kLogLevel, "Error writing %s msg data to parent Q7 process. Err code %d. Exiting", function, rc);
      fail_exit();
    }
  }
  helper_log(1, kLogLevel, "Leaving q7ymx %s\n", function);
  return Next::Continue;
}

// An unknown code leaves its parameter block unread. That does no harm because request_loop logs
// the line and leaves the loop on anything but Continue.
Next dispatch(std::span<const int32_t> header) {
  switch (const int32_t code = header[kWordFunction]) {
  case YMX_INITIALIZE:
    return ym_initialize(header);
  case YMX_SEND_MESSAGE:
  case YMX_SEND_REQUEST:
  case YMX_SEND_RESPONSE:
    return ym_send(header, code);
  case YMX_RECEIVE_MESSAGE:
  case YMX_RECEIVE_REQUEST:
    return ym_receive(header, code);
  case YMX_TERMINATE:
    return ym_terminate(header);
  default:
    return Next::Unknown;
  }
}

// Uses -1 where zero would be a valid value: as an offset it means no text to Params, and as a
// function code it is meant to match no request.
void preset(std::span<int32_t> h) {
  std::fill(h.begin(), h.end(), 0);
  h[0] = 1;
  h[7] = -1;
  for (int i = 9; i <= 22; ++i)
    h[static_cast<size_t>(i)] = -1;
}

} // namespace

int q7ymxproxy_main(int, char **) {
  start_up(kKind);
  // The start status must precede the first reply, as the parent reads both from the same pipe.
  if (send_status(0, "") != 0) fail_exit();
  int32_t header[kHeaderWords];
  return request_loop(header, preset, kWordLength, false, dispatch, "Error: Could not determine YMX function");
}

int main(int argc, char **argv) {
  return q7ymxproxy_main(argc, argv);
}
