// The BASIC application-messaging functions ymInitialize, ymTerminate,
// ymSendMsg, ymSendRequest, ymSendResponse, ymReceiveMsg and
// ymReceiveRequest: a session lives in a value of type 20 that holds a
// ZqsHandle record (copies of the value are further holders of the
// record); every function but ymInitialize checks that record first, then
// calls the application-messaging client and stores the reason code and
// its status.
//
// Operand words follow the opcode table's counts: ymTerminate's session is
// read and stored, so it takes two words (the input, then the output);
// the receives begin with a count word (10 with the options argument, any
// other value the nine-argument form) and then read that many arguments
// and the value.
#include <cstring>
#include <string>

#include "ext_frame.h"
#include "ext_handlers.h"
#include "velmora/messaging.h"

namespace velmora::basic::ext {

namespace {

constexpr int kTraceLevel = 5;
constexpr int kCallLevel = 1;
constexpr int kStyle = 2;
constexpr int kReceiveWithOptions = 10;

// Statuses the functions give themselves.
constexpr int kNotSession = 111;
// The status later calls give for the record that a failed ymInitialize leaves in its variable.
constexpr int kSessionZero = 112;
constexpr int kSessionMinusOne = 113;
constexpr int kSessionNegative = 114;
constexpr int kNoRecord = 116;
constexpr int kBadOptions = 119;
constexpr int kFirstClientCode = 100; // statuses from here on leave the receive outputs alone

// The session check of every function but ymInitialize: 0 and the record,
// or the status that skips the call.
int session_of(const vdesc *v, ZqsHandle *&record) {
  // Null until the type check has passed, since the cast is valid only for a VD_MSGSESSION value.
  // With statuses 112 to 114 the record is already set, so callers must go by the status and not
  // by the pointer.
  record = nullptr;
  if (v->type != VD_MSGSESSION || v->w0.obj == nullptr) return kNotSession;
  record = static_cast<ZqsHandle *>(v->w0.obj);
  if (record->session == 0) return kSessionZero;
  // Tested before the general negative case, which would otherwise take it: -1 gives 113, -5 gives
  // 114.
  if (record->session == -1) return kSessionMinusOne;
  if (record->session < 0) return kSessionNegative;
  return 0;
}

// The STR points into the record's own policy text and copies nothing, so it must not be used once
// the record is released. The length comes from strlen, so the text ends at its first zero byte.
STR policy_of(const ZqsHandle *z) {
  return STR{static_cast<int32_t>(std::strlen(z->policy)), reinterpret_cast<unsigned char *>(z->policy)};
}

// The precision of "%.*s" is read as an int; a size_t passed through the variable arguments would
// be undefined behaviour.
int shown(const std::string &s) {
  return static_cast<int>(s.size());
}

// The three sends share their course; third is the responder or the
// received-message name (absent for ymSendMsg).
template <size_t N> void send_function(const char *name) {
  // With N 7 the words are session, sender, policy, data, send name, reason and value. With N 8
  // the third text sits at index 3 and moves data and send name from 3 and 4 to 4 and 5. Reason
  // and value are counted from the end, so they fit both forms.
  auto v = operands<N>();
  constexpr bool kThird = N == 8;
  std::string sender, policy, third, data, send_name;
  // The texts are converted before the session is looked at; a failed conversion returns with
  // neither reason nor value stored.
  if (!text(v[1], sender) || !text(v[2], policy)) return;
  if (kThird && !text(v[3], third)) return;
  if (!text(v[kThird ? 4 : 3], data) || !text(v[kThird ? 5 : 4], send_name)) return;
  vdesc *reason_out = v[N - 2];
  ZqsHandle *z = nullptr;
  int status = session_of(v[0], z);
  int32_t reason = 0;
  if (status == 0) {
    U_logmsg(kStyle, kCallLevel, "Got Ymx Session: %d", z->session);
    if (kThird)
      U_logmsg(kStyle, kCallLevel, "Calling Q7_%s(%d, %.*s, %.*s, %.*s, %.*s, %.*s, %d)", name, z->session,
               shown(sender), sender.data(), shown(policy), policy.data(), shown(third), third.data(), shown(data),
               data.data(), shown(send_name), send_name.data(), reason);
    else
      U_logmsg(kStyle, kCallLevel, "Calling Q7_%s(%d, %.*s, %.*s, %.*s, %.*s, %d)", name, z->session, shown(sender),
               sender.data(), shown(policy), policy.data(), shown(data), data.data(), shown(send_name),
               send_name.data(), reason);
    // The name selects the client call as well as labelling the trace; any name other than the
    // first two ends in ymSendResponse.
    if (std::strcmp(name, "ymSendMsg") == 0)
      status = Q7_ymSendMsg(z->session, counted(sender), counted(policy), counted(data), counted(send_name), &reason);
    else if (std::strcmp(name, "ymSendRequest") == 0)
      status = Q7_ymSendRequest(z->session, counted(sender), counted(policy), counted(third), counted(data),
                                counted(send_name), &reason);
    else
      status = Q7_ymSendResponse(z->session, counted(sender), counted(policy), counted(third), counted(data),
                                 counted(send_name), &reason);
  }
  // Stored on the skipped path too: an operand that is no session gives reason 0 and status 111.
  put_int(reason_out, reason);
  finish(v[N - 1], status);
}

// The receive functions' operands, in the order of their words.
struct ReceiveOperands {
  // Members that a form does not have stay null: selection is fetched for ymReceiveMsg only,
  // sender for ymReceiveRequest only, options only with count 10. Each use must repeat the
  // condition of its fetch.
  vdesc *session, *receiver, *policy, *selection, *length, *data_length, *data, *received, *sender, *reason,
      *options, *value;
};

void receive_function(bool message) {
  STATUS = 0;
  // The number of words is known only from this count, so the operands are fetched one by one. The
  // sequence below is the operand order, and all words are taken before the first return, so that
  // a failed conversion leaves none of them unread.
  const uint16_t count = fetch16();
  const bool with_options = count == kReceiveWithOptions;
  ReceiveOperands o{};
  o.session = fetch_slot();
  o.receiver = fetch_slot();
  o.policy = fetch_slot();
  if (message) o.selection = fetch_slot();
  o.length = fetch_slot();
  o.data_length = fetch_slot();
  o.data = fetch_slot();
  o.received = fetch_slot();
  if (!message) o.sender = fetch_slot();
  o.reason = fetch_slot();
  if (with_options) o.options = fetch_slot();
  o.value = fetch_slot();

  std::string receiver, policy, selection, received, sender;
  int32_t buffer_length = 0, options = 0;
  if (!text(o.receiver, receiver) || !text(o.policy, policy)) return;
  if (message && !text(o.selection, selection)) return;
  if (!integer(o.length, buffer_length) || !text(o.received, received)) return;
  if (!message && !text(o.sender, sender)) return;
  if (with_options && !integer(o.options, options)) return;

  bool length_wanted = true, data_wanted = true;
  int status = 0;
  if (with_options) {
    // A bad options value wins over a bad session: 119 is already set, so session_of is not asked
    // and the client is not called.
    if (options < 0 || options > 3) status = kBadOptions;
  } else {
    // In the nine-argument form the present type of an output variable acts as a switch. A string
    // here means the length is not wanted: the client gets a null pointer and the variable is not
    // stored.
    if (o.data_length->type == VD_STRING) {
      length_wanted = false;
      U_logmsg(kStyle, kCallLevel, "Got DataLen param of type string: use NULL");
    }
    if (o.data->type == VD_INTEGER || o.data->type == VD_DOUBLE) {
      data_wanted = false;
      U_logmsg(kStyle, kCallLevel, "Got Data param of type number: use NULL");
    }
    // The option follows from the buffer length: -1 gives 3 and 512 gives 0. Length 0 gives 1 when
    // the data variable holds a number and the length variable no string, otherwise 2.
    options = buffer_length < 0 ? 3 : buffer_length > 0 ? 0 : (length_wanted && !data_wanted ? 1 : 2);
  }
  ZqsHandle *z = nullptr;
  if (status == 0) status = session_of(o.session, z);
  int32_t reason = 0, data_length = 0, message_length = 0;
  char *bytes = nullptr;
  if (status == 0) {
    const char *length_use = length_wanted ? "(Using Non-Null)" : "(Using Null)";
    const char *data_use = data_wanted ? "(Using Non-Null)" : "(Using Null)";
    U_logmsg(kStyle, kCallLevel, "Got Ymx Session: %d", z->session);
    if (message)
      U_logmsg(kStyle, kCallLevel, "Calling Q7_ymReceiveMsg(%d, %.*s, %.*s, %.*s, %d, %s, %s, %.*s, %d, %d)",
               z->session, shown(receiver), receiver.data(), shown(policy), policy.data(), shown(selection),
               selection.data(), buffer_length, length_use, data_use, shown(received), received.data(), reason,
               options);
    else
      U_logmsg(kStyle, kCallLevel, "Calling Q7_ymReceiveRequest(%d, %.*s, %.*s, %d, %s, %s, %.*s, %.*s, %d, %d)",
               z->session, shown(receiver), receiver.data(), shown(policy), policy.data(), buffer_length, length_use,
               data_use, shown(received), received.data(), shown(sender), sender.data(), reason, options);
    int32_t *length_out = length_wanted ? &data_length : nullptr;
    status = message ? Q7_ymReceiveMsg(z->session, counted(receiver), counted(policy), counted(selection),
                                       buffer_length, length_out, &bytes, &message_length, counted(received),
                                       &reason, options)
                     : Q7_ymReceiveRequest(z->session, counted(receiver), counted(policy), buffer_length,
                                           length_out, &bytes, &message_length, counted(received), counted(sender),
                                           &reason, options);
    // The data is printed by its length, so it needs no closing zero byte; 4 is the length of
    // "NULL".
    const int shown_data = bytes ? message_length : 4;
    const char *data_text = bytes ? bytes : "NULL";
    if (message)
      U_logmsg(kStyle, kCallLevel,
               "Returned from Q7 ymReceiveMsg: Session=%d,ReceiverName=%.*s,PolicyName=%.*s,SelMsgName=%.*s,"
               "BufLen=%d,DataLen=%d,Data=%.*s,RcvMsgName=%.*s,ReasonCode=%d,YmRcvMsgOptions=%d",
               z->session, shown(receiver), receiver.data(), shown(policy), policy.data(), shown(selection),
               selection.data(), buffer_length, data_length, shown_data, data_text, shown(received), received.data(),
               reason, options);
    else
      U_logmsg(kStyle, kCallLevel,
               "Returned from Q7 ymReceiveRequest: Session=%d,ReceiverName=%.*s,PolicyName=%.*s,BufLen=%d,"
               "DataLen=%d,Data=%.*s,RcvMsgName=%.*s,SenderName=%.*s,ReasonCode=%d,YmRcvMsgOptions=%d",
               z->session, shown(receiver), receiver.data(), shown(policy), policy.data(), buffer_length, data_length,
               shown_data, data_text, shown(received), received.data(), shown(sender), sender.data(), reason,
               options);
    // From status 100 on, the length and data variables keep their old values, while reason and
    // status are still stored below.
    if (status < kFirstClientCode) {
      if (length_wanted) put_int(o.data_length, data_length);
      if (bytes != nullptr) {
        // The variable takes over the client's buffer, sized by message_length and not by
        // data_length. Clearing the pointer keeps the KQfree below from releasing text the
        // variable now owns.
        adopt_text(o.data, STR{message_length, reinterpret_cast<unsigned char *>(bytes)});
        bytes = nullptr;
      }
    }
    // Releases a buffer that came back with a status of 100 or more and so was not adopted.
    KQfree(bytes);
  }
  put_int(o.reason, reason);
  finish(o.value, status);
}

} // namespace

void op_yminitialize() {
  auto v = operands<5>();
  U_logmsg(kStyle, kTraceLevel, "Entered ymInitialize");
  std::string application, policy;
  if (!text(v[1], application) || !text(v[2], policy)) return;
  U_logmsg(kStyle, kTraceLevel, "ymInitialize ... strPolicyName=%.*s", shown(policy), policy.data());
  vdesc *session_var = v[0];
  if (session_var->type == VD_MSGSESSION && session_var->w0.obj != nullptr) {
    auto *open = static_cast<ZqsHandle *>(session_var->w0.obj);
    // A session still open in the variable is ended first, under the policy kept in its record,
    // and the outcome is ignored. The record may be released only afterwards, because both the
    // session pointer and the policy text point into it.
    if (open->session > 0) {
      int32_t ignored = 0;
      Q7_ymTerminate(&open->session, policy_of(open), &ignored);
      rel_var(session_var);
    }
  }
  int32_t session = 0, reason = 0;
  int status = Q7_ymInitialize(counted(application), counted(policy), &session, &reason);
  U_logmsg(kStyle, kCallLevel, "returned from Q7_ymInitialize. session = %d", session);
  // Nothing is stored in the session variable here; the program learns of it from the status
  // alone.
  if (status == HELPER_CONNECTED) {
    U_logmsg(kStyle, kCallLevel,
             "Error creating new session in ymInitialize: An existing session is currently active.");
  } else if (status == 0 || status == 1) {
    if (status == 1) U_logmsg(kStyle, kCallLevel, "Warning in ymInitialize (YMX Reason Code: %d)", reason);
    // The policy is kept with the session so that a later ymInitialize on this variable can end
    // it. Status 1 also makes a record and reaches the program unchanged.
    ZqsHandle *z = zqs_new(session, policy.data(), length(policy));
    if (z == nullptr) {
      status = kNoRecord;
      put_int(session_var, 0);
    } else {
      put_object(session_var, VD_MSGSESSION, z);
    }
  } else {
    U_logmsg(kStyle, kCallLevel, "Error in ymInitialize: Error Code: %d", status);
    // A record with session 0 makes later calls answer 112; the plain integer 0, used when no
    // record can be made, makes them answer 111.
    if (ZqsHandle *z = zqs_new(0, "", 0))
      put_object(session_var, VD_MSGSESSION, z);
    else
      put_int(session_var, 0);
  }
  put_int(v[3], reason);
  finish(v[4], status);
}

void op_ymterminate() {
  // Index 1 is the session's output word, which is not used: the result is written into the record
  // that index 0 refers to. Copies of the value share that record and see the change too.
  auto v = operands<5>();
  std::string policy;
  if (!text(v[2], policy)) return;
  ZqsHandle *z = nullptr;
  int status = session_of(v[0], z);
  int32_t reason = 0;
  if (status == 0) {
    U_logmsg(kStyle, kCallLevel, "Terminating session = %d", z->session);
    // The record stays in the variable with the session value the
    // library left.
    status = Q7_ymTerminate(&z->session, counted(policy), &reason);
  }
  put_int(v[3], reason);
  finish(v[4], status);
}

void op_ymsendmsg() {
  send_function<7>("ymSendMsg");
}
void op_ymsendrequest() {
  send_function<8>("ymSendRequest");
}
void op_ymsendresponse() {
  send_function<8>("ymSendResponse");
}
// True fetches a selection after the policy, false a sender after the received name. Both forms
// have the same number of words, so the count cannot tell them apart.
void op_ymreceivemsg() {
  receive_function(true);
}
void op_ymreceiverequest() {
  receive_function(false);
}

} // namespace velmora::basic::ext
