// The stand-in application-messaging library (libymt.so), on the queue
// files of queue_store.h under the queue manager "DEFAULT": a sender or
// receiver name is the queue it sends to or reads (absent: the queue
// "DEFAULT"). A session keeps named message objects (what was sent or
// received under a name: identifiers and reply-to queue) and the senders a
// received request set up for its response. Sessions are small positive
// handles, valid in the process that got them.
#include "ymt.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "queue_store.h"

namespace {

using namespace velmora::standin;

constexpr const char *kManager = "DEFAULT";
constexpr const char *kDefaultQueue = "DEFAULT";
constexpr const char *kPolicySuffix = ".policy";
constexpr const char *kAcceptTruncated = "AcceptTruncatedMsg=yes";

struct MessageObject {
  unsigned char msg_id[24]{};
  unsigned char correl_id[24]{};
  std::string reply_to;
};

struct Session {
  std::string folder;
  std::map<std::string, MessageObject> messages;
  std::map<std::string, std::string> senders; // set up by received requests
};

std::map<int32_t, Session> g_sessions;
int32_t g_next_session = 1;

int32_t result(int32_t *comp, int32_t *reason, int32_t c, int32_t r) {
  if (comp) *comp = c;
  if (reason) *reason = r;
  return c == YMCC_FAILED ? 0 : 1;
}

std::string given(const char *name) {
  return name != nullptr ? std::string(name) : std::string();
}

bool zero_id(const unsigned char *id) {
  return std::all_of(id, id + 24, [](unsigned char b) { return b == 0; });
}

// The queue a sender or receiver name stands for; empty when it names none.
std::string queue_of(const Session &s, const char *name) {
  std::string n = given(name);
  if (n.empty()) n = kDefaultQueue;
  if (auto it = s.senders.find(n); it != s.senders.end()) n = it->second;
  return valid_name(n) ? queue_path(s.folder, n) : std::string();
}

int32_t send(int32_t session, const char *sender, const std::string &reply_to, const MessageObject *answering,
             int32_t length, const void *data, const char *send_message, int32_t *comp, int32_t *reason) {
  auto it = g_sessions.find(session);
  if (it == g_sessions.end()) return result(comp, reason, YMCC_FAILED, YMRC_SESSION_HANDLE_ERROR);
  Session &s = it->second;
  std::string path;
  if (answering != nullptr && (sender == nullptr || *sender == '\0')) {
    if (valid_name(answering->reply_to)) path = queue_path(s.folder, answering->reply_to);
  } else {
    path = queue_of(s, sender);
  }
  if (path.empty()) return result(comp, reason, YMCC_FAILED, YMRC_SERVICE_NAME_ERROR);
  if (length < 0 || (length > 0 && data == nullptr)) return result(comp, reason, YMCC_FAILED, YMRC_TRANSPORT_ERR);
  MsgDesc md{};
  new_message_id(md.MsgId);
  if (answering != nullptr) std::memcpy(md.CorrelId, answering->msg_id, 24);
  std::memset(md.ReplyToQ, ' ', sizeof md.ReplyToQ);
  std::memcpy(md.ReplyToQ, reply_to.data(), std::min(reply_to.size(), sizeof md.ReplyToQ));
  stamp(md);
  if (!put_message(path, md, {static_cast<const unsigned char *>(data), static_cast<size_t>(length)}))
    return result(comp, reason, YMCC_FAILED, YMRC_TRANSPORT_ERR);
  if (send_message != nullptr && *send_message != '\0') {
    MessageObject &m = s.messages[send_message];
    std::memcpy(m.msg_id, md.MsgId, 24);
    std::memcpy(m.correl_id, md.CorrelId, 24);
    m.reply_to = reply_to;
  }
  return result(comp, reason, YMCC_OK, YMRC_NONE);
}

// A policy is the file "<name>.policy" beside the queues, lines of
// "attribute=value"; the one attribute read is "AcceptTruncatedMsg=yes",
// which lets a receive into a buffer shorter than the message take the
// message cut to the buffer. No policy, or one without the line, refuses
// such a receive and leaves the message.
bool accepts_truncated(const Session &s, const char *policy) {
  const std::string name = given(policy);
  if (name.empty() || !valid_name(name)) return false;
  std::ifstream in(s.folder + "/" + name + kPolicySuffix);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == kAcceptTruncated) return true;
  }
  return false;
}

// Receives from the receiver's queue the first message the selection
// message selects (its correlation identifier, or for a message this
// session sent its message identifier, must be the candidate's correlation
// identifier). Without a buffer only the length is reported and the
// message stays; a buffer too small reports the length needed (29) and
// leaves the message, unless the policy accepts truncated messages: then
// the message is taken, its first buffer-length bytes are returned and the
// completion is the warning 71.
int32_t receive(int32_t session, const char *receiver, const char *policy, const char *selection, int32_t length,
                int32_t *data_length, void *buffer, const char *received_message, const char *sender, int32_t *comp,
                int32_t *reason) {
  if (data_length) *data_length = 0;
  auto it = g_sessions.find(session);
  if (it == g_sessions.end()) return result(comp, reason, YMCC_FAILED, YMRC_SESSION_HANDLE_ERROR);
  Session &s = it->second;
  const std::string path = queue_of(s, receiver);
  if (path.empty()) return result(comp, reason, YMCC_FAILED, YMRC_SERVICE_NAME_ERROR);
  unsigned char key[24]{};
  if (selection != nullptr && *selection != '\0') {
    auto sel = s.messages.find(selection);
    if (sel == s.messages.end()) return result(comp, reason, YMCC_FAILED, YMRC_MSG_NOT_FOUND);
    std::memcpy(key, zero_id(sel->second.correl_id) ? sel->second.msg_id : sel->second.correl_id, 24);
  }
  auto accepts = [&](const MsgDesc &m) { return zero_id(key) || std::memcmp(m.CorrelId, key, 24) == 0; };
  const bool no_buffer = buffer == nullptr;
  const size_t room = no_buffer || length < 0 ? 0 : static_cast<size_t>(length);
  const bool truncate = !no_buffer && accepts_truncated(s, policy);
  Message m;
  size_t full = 0;
  const Take t = take_message(path, accepts, room, truncate, no_buffer, m, full);
  if (t == Take::Failed) return result(comp, reason, YMCC_FAILED, YMRC_TRANSPORT_ERR);
  if (t == Take::None) return result(comp, reason, YMCC_FAILED, YMRC_NO_MSG_AVAILABLE);
  if (data_length) *data_length = static_cast<int32_t>(full);
  if (t == Take::TooLong) return result(comp, reason, YMCC_FAILED, YMRC_RECEIVE_BUFF_LEN_ERR);
  if (t == Take::Peeked) return result(comp, reason, YMCC_OK, YMRC_NONE);
  if (!m.data.empty()) std::memcpy(buffer, m.data.data(), m.data.size());
  const std::string reply_to = field_name(m.md.ReplyToQ, sizeof m.md.ReplyToQ);
  if (received_message != nullptr && *received_message != '\0') {
    MessageObject &o = s.messages[received_message];
    std::memcpy(o.msg_id, m.md.MsgId, 24);
    std::memcpy(o.correl_id, m.md.CorrelId, 24);
    o.reply_to = reply_to;
  }
  if (sender != nullptr && *sender != '\0' && !reply_to.empty()) s.senders[sender] = reply_to;
  if (full > m.data.size()) return result(comp, reason, YMCC_WARNING, YMRC_MSG_TRUNCATED);
  return result(comp, reason, YMCC_OK, YMRC_NONE);
}

} // namespace

extern "C" {

STANDIN_API int32_t ymInitialize(const char *, const char *, int32_t *comp,
                                                            int32_t *reason) {
  const std::string folder = manager_folder(kManager);
  if (folder.empty()) {
    result(comp, reason, YMCC_FAILED, YMRC_TRANSPORT_ERR);
    return 0;
  }
  const int32_t h = g_next_session++;
  g_sessions[h] = Session{folder, {}, {}};
  result(comp, reason, YMCC_OK, YMRC_NONE);
  return h;
}

STANDIN_API int32_t ymTerminate(int32_t *session, const char *, int32_t *comp,
                                                           int32_t *reason) {
  if (session == nullptr || g_sessions.erase(*session) == 0)
    return result(comp, reason, YMCC_FAILED, YMRC_SESSION_HANDLE_ERROR);
  *session = 0;
  return result(comp, reason, YMCC_OK, YMRC_NONE);
}

STANDIN_API int32_t ymSendMsg(int32_t session, const char *sender, const char *,
                                                         int32_t length, const void *data, const char *send_message,
                                                         int32_t *comp, int32_t *reason) {
  return send(session, sender, std::string(), nullptr, length, data, send_message, comp, reason);
}

STANDIN_API int32_t ymSendRequest(int32_t session, const char *sender, const char *,
                                                             const char *response, int32_t length, const void *data,
                                                             const char *send_message, int32_t *comp,
                                                             int32_t *reason) {
  std::string reply_to = given(response);
  if (reply_to.empty()) reply_to = kDefaultQueue;
  if (!valid_name(reply_to)) return result(comp, reason, YMCC_FAILED, YMRC_SERVICE_NAME_ERROR);
  return send(session, sender, reply_to, nullptr, length, data, send_message, comp, reason);
}

STANDIN_API int32_t ymSendResponse(int32_t session, const char *sender, const char *,
                                                              const char *received_message, int32_t length,
                                                              const void *data, const char *send_message,
                                                              int32_t *comp, int32_t *reason) {
  auto it = g_sessions.find(session);
  if (it == g_sessions.end()) return result(comp, reason, YMCC_FAILED, YMRC_SESSION_HANDLE_ERROR);
  auto request = it->second.messages.find(given(received_message));
  if (request == it->second.messages.end()) return result(comp, reason, YMCC_FAILED, YMRC_MSG_NOT_FOUND);
  const MessageObject answering = request->second;
  return send(session, sender, std::string(), &answering, length, data, send_message, comp, reason);
}

STANDIN_API int32_t ymReceiveMsg(int32_t session, const char *receiver, const char *policy,
                                                            const char *selection, int32_t length,
                                                            int32_t *data_length, void *buffer,
                                                            const char *received_message, int32_t *comp,
                                                            int32_t *reason) {
  return receive(session, receiver, policy, selection, length, data_length, buffer, received_message, nullptr, comp,
                 reason);
}

STANDIN_API int32_t ymReceiveRequest(int32_t session, const char *receiver, const char *policy,
                                                                int32_t length, int32_t *data_length, void *buffer,
                                                                const char *received_message, const char *sender,
                                                                int32_t *comp, int32_t *reason) {
  return receive(session, receiver, policy, nullptr, length, data_length, buffer, received_message, sender, comp,
                 reason);
}

} // extern "C"
