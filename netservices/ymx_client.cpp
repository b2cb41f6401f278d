// The application-messaging client: each of the seven calls goes to the
// q7ymxproxy helper as a 108-byte header and one block of data (the call's
// names, each ended by a NUL, and for the sends the message bytes in a
// second write), and comes back as a 52-byte reply, followed for the
// receives by the message. One session at a time per engine process; the
// BASIC values of type 20 hold it through a ZqsHandle record.
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "helper_pipe.h"

namespace {

using velmora::messaging::HelperPipe;
using velmora::messaging::ymx_pipe;

constexpr int kLogLevel = 1;
constexpr int kTraceLevel = 5;

// A counted name as it travels: its text up to a NUL it holds.
std::string wire_name(STR s) {
  // An empty name still costs one byte: Names::add puts its NUL behind the empty string, so the
  // slot gets a real offset and not -1.
  if (s.length <= 0 || s.data == nullptr) return {};
  const auto *p = reinterpret_cast<const char *>(s.data);
  // strnlen needs no terminator within the counted length and cuts at a NUL inside it. A name of
  // length 8 holding "AB", a NUL and five more bytes travels as "AB"; without the cut, the rest
  // would look like the start of the next name.
  return std::string(p, strnlen(p, static_cast<size_t>(s.length)));
}

// A header with the string slots not sent (-1) and every other word 0.
ymx_header new_header(int code) {
  ymx_header h{};
  h.one = 1;
  h.call_code = code;
  // The mark for "not sent" has to be -1, because 0 is a valid offset: the first name added starts
  // there.
  for (int32_t *slot : {&h.slot40, &h.application_name, &h.slot48, &h.policy_name, &h.receiver_name,
                        &h.selection_name, &h.slot64, &h.slot68, &h.message_data, &h.received_name, &h.sender_name,
                        &h.send_name, &h.response_name})
    *slot = -1;
  return h;
}

// The names of a request in data order, each at the header word given.
struct Names {
  std::vector<char> data;
  // The offset is taken before the text is appended. Adding "APP" and then "POL" gives the offsets
  // 0 and 4 and 8 bytes of data. offset_word refers to a word of the header itself, so all names
  // must be added before exchange sends that header.
  void add(int32_t &offset_word, STR name) {
    offset_word = static_cast<int32_t>(data.size());
    const std::string text = wire_name(name);
    data.insert(data.end(), text.begin(), text.end());
    data.push_back('\0');
  }
};

// Sends header, names and message; reads the reply. 0 or the transport
// code. names_text: the line for a failed write of the names.
int exchange(ymx_header &h, const Names &names, STR message, const char *names_text, ymx_reply &reply) {
  HelperPipe &p = ymx_pipe();
  // This fills two words of the header, so it has to run before the header is sent.
  int rc = velmora::messaging::ymx_hand_over_log(h.call_code, &h.logging_on, &h.log_level);
  if (rc != 0) return rc;
  // A null pointer or a negative length counts as an empty message, which keeps data_length in
  // line with what is written below.
  const int32_t message_length = message.data != nullptr && message.length > 0 ? message.length : 0;
  // The length covers both writes that follow the header: 8 bytes of names and a 100-byte message
  // give data_length 108 and message_data 8.
  h.data_length = static_cast<int32_t>(names.data.size()) + message_length;
  // A send with an empty message still gets an offset, equal to data_length, while the calls
  // without a message keep -1.
  if (message_length > 0 || h.call_code == YMX_SEND_MESSAGE || h.call_code == YMX_SEND_REQUEST ||
      h.call_code == YMX_SEND_RESPONSE)
    h.message_data = static_cast<int32_t>(names.data.size());
  if ((rc = p.send(&h, sizeof h)) != 0) {
    U_logmsg(1, kLogLevel, "Error occurred sending input params comm header to Ymx process");
    return rc;
  }
  if ((rc = p.send(names.data.data(), static_cast<int>(names.data.size()))) != 0) {
    U_logmsg(1, kLogLevel, "%s", names_text);
    return rc;
  }
  if (message_length > 0 && (rc = p.send(message.data, message_length)) != 0) {
    U_logmsg(1, kLogLevel, "Error occurred sending message data to Ymx process");
    return rc;
  }
  if ((rc = p.recv(&reply, sizeof reply)) != 0) {
    U_logmsg(1, kLogLevel, "Error occurred reading output params comm header from Ymx process");
    return rc;
  }
  return 0;
}

// Initialize, Terminate and the receives pass this text for the names, so in the log it can stand
// for a failed write of the header or of the names. The sends pass kParamsText, which tells the
// two apart.
constexpr const char *kHeaderText = "Error occurred sending input params comm header to Ymx process";
constexpr const char *kParamsText = "Error occurred sending input params to Ymx process";

void store(int32_t *out, int32_t value) {
  if (out) *out = value;
}

// The result is either the transport code or the helper's completion code, both in the same int.
// The meaning of third depends on code: it fills response_name for a request and received_name for
// a response, and a plain message ignores it.
int send_call(int code, int32_t session, STR sender, STR policy, STR third, STR message, STR send_name,
              int32_t *reason) {
  ymx_header h = new_header(code);
  h.session = session;
  Names names;
  names.add(h.sender_name, sender);
  names.add(h.policy_name, policy);
  // The optional name sits between policy and send_name and moves the latter. With one-letter
  // names, send_name starts at 6 for a request or response and at 4 for a plain message.
  if (code == YMX_SEND_REQUEST) names.add(h.response_name, third);
  if (code == YMX_SEND_RESPONSE) names.add(h.received_name, third);
  names.add(h.send_name, send_name);
  ymx_reply reply{};
  const int rc = exchange(h, names, message, kParamsText, reply);
  if (rc != 0) {
    store(reason, 0);
    return rc;
  }
  store(reason, reply.reason);
  return reply.comp_code;
}

// When *message is set, the caller owns a KQmalloc block of message_length bytes plus a NUL.
int receive_call(int code, int32_t session, STR receiver, STR policy, STR selection, int32_t buffer_length,
                 int32_t *data_length, char **message, int32_t *message_length, STR received, STR sender,
                 int32_t *reason, int32_t options) {
  // Clearing these first lets every early return below leave a null message and length 0.
  if (message) *message = nullptr;
  store(message_length, 0);
  ymx_header h = new_header(code);
  h.session = session;
  // data_length is both input and output, so the caller's value must be read before the reply
  // overwrites it.
  h.caller_data_length = data_length ? *data_length : 0;
  // The default applies to option 3 alone: with options 3 a buffer_length of 0 is replaced, with
  // other options the 0 is sent as it is.
  h.buffer_size = options == 3 && buffer_length < 1 ? YMX_RECEIVE_DEFAULT_BUFFER : buffer_length;
  h.receive_options = options;
  Names names;
  names.add(h.receiver_name, receiver);
  names.add(h.policy_name, policy);
  if (code == YMX_RECEIVE_MESSAGE) names.add(h.selection_name, selection);
  names.add(h.received_name, received);
  if (code == YMX_RECEIVE_REQUEST) names.add(h.sender_name, sender);
  ymx_reply reply{};
  int rc = exchange(h, names, STR{0, nullptr}, kHeaderText, reply);
  if (rc != 0) {
    store(reason, 0);
    store(data_length, 0);
    return rc;
  }
  store(reason, reply.reason);
  store(data_length, reply.data_length);
  // With any other completion code, *message stays null and message_length 0, although reason and
  // data_length have been stored.
  if (reply.message_bytes > 0 && (reply.comp_code == 0 || reply.comp_code == 1)) {
    auto *bytes = static_cast<char *>(KQmalloc(static_cast<size_t>(reply.message_bytes) + 1));
    if ((rc = ymx_pipe().recv(bytes, reply.message_bytes)) != 0) {
      KQfree(bytes);
      U_logmsg(1, kLogLevel, "Error occurred reading output params from Ymx process");
      // Both values were already stored from the reply, so they are reset to match the other
      // transport failures.
      store(reason, 0);
      store(data_length, 0);
      return rc;
    }
    bytes[reply.message_bytes] = '\0';
    // The bytes are read even if the caller wants no message, since they would otherwise be taken
    // for the next reply. message_length still reports them.
    if (message)
      *message = bytes;
    else
      KQfree(bytes);
    store(message_length, reply.message_bytes);
  }
  return reply.comp_code;
}

// The result points at the caller's text without copying it, so that text must outlive the STR.
STR counted_text(const char *text) {
  return STR{text ? static_cast<int32_t>(std::strlen(text)) : 0,
             reinterpret_cast<unsigned char *>(const_cast<char *>(text))};
}

} // namespace

extern "C" {

// The record owns a terminated copy of the policy and starts with one holder, the caller;
// ymx_release is its counterpart.
KQ_EXPORT ZqsHandle *zqs_new(int32_t session, const char *policy, int length) {
  auto *z = static_cast<ZqsHandle *>(KQmalloc(sizeof(ZqsHandle)));
  if (z == nullptr) {
    U_logmsg(0, 2, "Error allocating new zqs handle");
    return nullptr;
  }
  U_logmsg(2, kTraceLevel, "Zqs handle %lx allocated", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(z)));
  // A null policy or a length below 1 becomes an empty string of one byte, so a returned record
  // has a policy that can be read.
  const size_t n = length > 0 && policy != nullptr ? static_cast<size_t>(length) : 0;
  z->policy = static_cast<char *>(KQmalloc(n + 1));
  if (z->policy == nullptr) {
    U_logmsg(0, 2, "Error allocating zqs handle");
    KQfree(z);
    return nullptr;
  }
  std::memset(z->policy, 0, n + 1);
  if (n > 0) std::memcpy(z->policy, policy, n);
  z->session = session;
  z->flag = 0;
  z->holders = 1;
  return z;
}

// The pipe counts as connected only after completion code 0 or 1. Other outcomes close it, except
// the refusal of a second session.
KQ_EXPORT int Q7_ymInitialize(STR application, STR policy, int32_t *session, int32_t *reason) {
  HelperPipe &p = ymx_pipe();
  auto failed = [&](int rc) {
    p.close();
    store(session, 0);
    store(reason, 0);
    return rc;
  };
  // This path must not go through failed, whose close would cut off the session already in use.
  if (p.connected) {
    store(session, 0);
    store(reason, 0);
    return HELPER_CONNECTED;
  }
  if (!p.started) {
    const int rc = ymx_start();
    if (rc != 0) return failed(rc);
  }
  ymx_header h = new_header(YMX_INITIALIZE);
  Names names;
  names.add(h.application_name, application);
  names.add(h.policy_name, policy);
  ymx_reply reply{};
  const int rc = exchange(h, names, STR{0, nullptr}, kHeaderText, reply);
  if (rc != 0) return failed(rc);
  store(session, reply.session);
  store(reason, reply.reason);
  U_logmsg(1, kLogLevel, "retrieved out param from %s: session=%d", p.program, reply.session);
  U_logmsg(1, kLogLevel, "retrieved out param from %s: reasoncode=%d", p.program, reply.reason);
  if (reply.comp_code == 0 || reply.comp_code == 1)
    p.connected = true;
  else
    p.close();
  return reply.comp_code;
}

KQ_EXPORT int Q7_ymTerminate(int32_t *session, STR policy, int32_t *reason) {
  HelperPipe &p = ymx_pipe();
  ymx_header h = new_header(YMX_TERMINATE);
  h.end_flag = 1;
  h.session = session ? *session : 0;
  Names names;
  names.add(h.policy_name, policy);
  ymx_reply reply{};
  const int rc = exchange(h, names, STR{0, nullptr}, kHeaderText, reply);
  // The close has to wait for the reply but happens whether or not the exchange worked. After a
  // transport failure *session keeps the caller's value.
  p.close();
  if (rc != 0) {
    store(reason, 0);
    return rc;
  }
  store(reason, reply.reason);
  store(session, reply.session);
  return reply.comp_code;
}

KQ_EXPORT int Q7_ymSendMsg(int32_t session, STR sender, STR policy, STR message, STR send_name, int32_t *reason) {
  return send_call(YMX_SEND_MESSAGE, session, sender, policy, STR{0, nullptr}, message, send_name, reason);
}

KQ_EXPORT int Q7_ymSendRequest(int32_t session, STR sender, STR policy, STR responder, STR message, STR send_name,
                               int32_t *reason) {
  return send_call(YMX_SEND_REQUEST, session, sender, policy, responder, message, send_name, reason);
}

KQ_EXPORT int Q7_ymSendResponse(int32_t session, STR sender, STR policy, STR received_name, STR message,
                                STR send_name, int32_t *reason) {
  return send_call(YMX_SEND_RESPONSE, session, sender, policy, received_name, message, send_name, reason);
}

KQ_EXPORT int Q7_ymReceiveMsg(int32_t session, STR receiver, STR policy, STR selection_name, int32_t buffer_length,
                              int32_t *data_length, char **message, int32_t *message_length, STR received_name,
                              int32_t *reason, int32_t options) {
  return receive_call(YMX_RECEIVE_MESSAGE, session, receiver, policy, selection_name, buffer_length, data_length,
                      message, message_length, received_name, STR{0, nullptr}, reason, options);
}

KQ_EXPORT int Q7_ymReceiveRequest(int32_t session, STR receiver, STR policy, int32_t buffer_length,
                                  int32_t *data_length, char **message, int32_t *message_length, STR received_name,
                                  STR sender, int32_t *reason, int32_t options) {
  return receive_call(YMX_RECEIVE_REQUEST, session, receiver, policy, STR{0, nullptr}, buffer_length, data_length,
                      message, message_length, received_name, sender, reason, options);
}

// Only the last holder ends the session and frees the record. With holders at 2, the first call
// lowers it to 1 and returns, and the second does the clean-up.
KQ_EXPORT void ymx_release(void *record) {
  auto *z = static_cast<ZqsHandle *>(record);
  if (z == nullptr) return;
  if (z->holders > 1) {
    --z->holders;
    return;
  }
  // A session of 0 or less has nothing to end, so the helper is not called. The result of
  // Terminate is ignored, and the memory is freed either way.
  if (z->session > 0) {
    int32_t reason = 0;
    Q7_ymTerminate(&z->session, counted_text(z->policy), &reason);
  }
  // The policy may go only now, because counted_text handed Terminate a pointer into it.
  KQfree(z->policy);
  KQfree(z);
}

} // extern "C"
