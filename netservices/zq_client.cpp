// The message-queue client: each of the eight calls goes to the q7zqi
// helper as a request header and a fixed block (the library's descriptors
// copied whole, outputs 0), and comes back as the same block filled in,
// followed by a get's message bytes or an inquire's attributes. One
// connection at a time per engine process.
#include <algorithm>
#include <cstring>
#include <vector>

#include "helper_pipe.h"
#include "velmora/kqstr.h"

namespace {

using velmora::messaging::HelperPipe;
using velmora::messaging::zqi_pipe;

constexpr int kLogLevel = 1;
constexpr int kQMNameSize = 48;

// The request of one call: log hand-over, header, block and the data that
// follows the block. 0 or the transport code.
int send_request(int selector, bool end, const void *block, int size, const void *data, int data_length,
                 const char *data_text) {
  HelperPipe &h = zqi_pipe();
  zqi_header header{};
  // The hand-over fills two header words, so it must come before the header is copied into the
  // request.
  int rc = velmora::messaging::zqi_hand_over_log(selector, &header.logging_on, &header.log_level);
  if (rc != 0) return rc;
  header.data_mode = 1;
  header.end_flag = end ? 1 : 0;
  header.selector = selector;
  // Header, block and data go in one write, so that the helper finds the
  // whole request when it wakes; the bytes are those of three writes.
  const size_t extra = data_length > 0 ? static_cast<size_t>(data_length) : 0;
  // The parts lie end to end: with a 100-byte block, the data starts at sizeof header + 100. A
  // data_length of 0 or less adds nothing, so data may then be null.
  std::vector<unsigned char> request(sizeof header + static_cast<size_t>(size) + extra);
  std::memcpy(request.data(), &header, sizeof header);
  std::memcpy(request.data() + sizeof header, block, static_cast<size_t>(size));
  if (extra > 0) std::memcpy(request.data() + sizeof header + static_cast<size_t>(size), data, extra);
  if ((rc = h.send(request.data(), static_cast<int>(request.size()))) != 0) {
    U_logmsg(1, kLogLevel, "Error occurred sending input params comm header to ZQI process");
    // One write carries everything, so its failure is also logged as a failure of the data if
    // there was any.
    if (extra > 0) U_logmsg(1, kLogLevel, "%s", data_text);
    return rc;
  }
  return 0;
}

// The answer overwrites the request block in place. After a return of 0 the block's fields are the
// helper's and no longer the caller's, so input needed later must come from the parameters.
int read_answer(void *block, int size) {
  int rc = zqi_pipe().recv(block, size);
  if (rc != 0) U_logmsg(1, kLogLevel, "Error occurred reading output params from ZQI process");
  return rc;
}

// A code is logged only if the caller gave a pointer for it.
void store_codes(int32_t comp_value, int32_t reason_value, int32_t *comp, int32_t *reason) {
  if (comp) {
    *comp = comp_value;
    U_logmsg(1, kLogLevel, "Retrieved out param from %s: compcode=%d", "q7zqi", comp_value);
  }
  if (reason) {
    *reason = reason_value;
    U_logmsg(1, kLogLevel, "Retrieved out param from %s: reasoncode=%d", "q7zqi", reason_value);
  }
}

// Passing rc through lets callers clear the codes and return in one statement. A comp of 0 also
// stands for success, so only the return value shows a transport failure.
int fail(int rc, int32_t *comp, int32_t *reason) {
  if (comp) *comp = 0;
  if (reason) *reason = 0;
  return rc;
}

void log_descriptor(const char *name) {
  U_logmsg(1, kLogLevel, "Retrieved out param from %s (%s)", "q7zqi", name);
}

} // namespace

extern "C" {

KQ_EXPORT int Q7_ZQCONN(const char *qmgr, int length, int32_t *hconn, int32_t *comp, int32_t *reason) {
  HelperPipe &h = zqi_pipe();
  // Used once the helper has been started or tried: it closes the pipe and sets the handle to -1.
  auto failed = [&](int rc) {
    h.close();
    if (hconn) *hconn = -1;
    return fail(rc, comp, reason);
  };
  // A second connection is refused without closing the pipe, which the first one still uses.
  if (h.connected) {
    if (hconn) *hconn = -1;
    return fail(HELPER_CONNECTED, comp, reason);
  }
  if (!h.started) {
    int rc = zqi_start();
    if (rc != 0) return failed(rc);
  }
  zqi_conn_block block{};
  // At most 48 bytes are copied, so a 60-byte name loses its last 12. The block starts zeroed, so
  // a shorter name is followed by zeros.
  if (qmgr && length > 0) std::memcpy(block.QMName, qmgr, static_cast<size_t>(std::min(length, kQMNameSize)));
  int rc = send_request(ZQI_CONN, false, &block, sizeof block, nullptr, 0, "");
  if (rc == 0) rc = read_answer(&block, sizeof block);
  if (rc != 0) return failed(rc);
  // The handle is stored before CompCode is looked at, so the caller gets the helper's value even
  // when the connection is not kept.
  if (hconn) *hconn = block.Hconn;
  U_logmsg(1, kLogLevel, "Retrieved out param from %s: session=%d", "q7zqi", block.Hconn);
  store_codes(block.CompCode, block.Reason, comp, reason);
  // Only 0 keeps the connection; every other completion code, 1 included, closes the pipe.
  if (block.CompCode == 0) {
    h.connected = true;
    return 0;
  }
  h.close();
  return block.CompCode;
}

KQ_EXPORT int Q7_ZQDISC(int32_t *hconn, int32_t *comp, int32_t *reason) {
  HelperPipe &h = zqi_pipe();
  zqi_disc_block block{};
  block.Hconn = hconn ? *hconn : 0;
  // Of the eight calls, this is the only one that sets the end flag.
  int rc = send_request(ZQI_DISC, true, &block, sizeof block, nullptr, 0, "");
  if (rc == 0) rc = read_answer(&block, sizeof block);
  // The pipe is closed after the answer has been read or has failed, so a transport error ends the
  // connection too. *hconn then keeps its old value.
  h.close();
  if (rc != 0) return fail(rc, comp, reason);
  if (hconn) *hconn = block.Hconn;
  U_logmsg(1, kLogLevel, "Retrieved out param from %s: Hconn=%d", "q7zqi", block.Hconn);
  store_codes(block.CompCode, block.Reason, comp, reason);
  return block.CompCode;
}

KQ_EXPORT int Q7_ZQOPEN(int32_t hconn, ObjDesc *od, int32_t options, int32_t *hobj, int32_t *comp,
                        int32_t *reason) {
  zqi_open_block block{};
  block.Hconn = hconn;
  if (od) block.od = *od;
  // These are addresses in the engine's own memory and mean nothing in the helper process, so they
  // travel as 0.
  block.od.ObjectRecPtr = 0;
  block.od.ResponseRecPtr = 0;
  block.Options = options;
  int rc = send_request(ZQI_OPEN, false, &block, sizeof block, nullptr, 0, "");
  if (rc == 0) rc = read_answer(&block, sizeof block);
  // On a transport failure the handle becomes -1 and the caller's descriptor stays untouched,
  // because it is copied back only further down.
  if (rc != 0) {
    if (hobj) *hobj = -1;
    return fail(rc, comp, reason);
  }
  if (od) *od = block.od;
  log_descriptor("ObjDesc");
  if (hobj) *hobj = block.Hobj;
  U_logmsg(1, kLogLevel, "Retrieved out param from %s: HObj=%d", "q7zqi", block.Hobj);
  store_codes(block.CompCode, block.Reason, comp, reason);
  return block.CompCode;
}

KQ_EXPORT int Q7_ZQCLOSE(int32_t hconn, int32_t *hobj, int32_t options, int32_t *comp, int32_t *reason) {
  zqi_close_block block{};
  block.Hconn = hconn;
  // The handle goes both ways: the caller's value is sent, and the helper's replaces it only after
  // a complete answer.
  block.Hobj = hobj ? *hobj : 0;
  block.Options = options;
  int rc = send_request(ZQI_CLOSE, false, &block, sizeof block, nullptr, 0, "");
  if (rc == 0) rc = read_answer(&block, sizeof block);
  if (rc != 0) return fail(rc, comp, reason);
  if (hobj) *hobj = block.Hobj;
  U_logmsg(1, kLogLevel, "Retrieved out param from %s: Hobj=%d", "q7zqi", block.Hobj);
  store_codes(block.CompCode, block.Reason, comp, reason);
  return block.CompCode;
}

// The answer comes in two parts, the block and then ReturnedBytes of message. A message handed out
// is a KQmalloc block that the caller owns.
KQ_EXPORT int Q7_ZQGET(int32_t hconn, int32_t hobj, MsgDesc *md, GetMsgOpts *gmo, int32_t buffer_length,
                       char **message, int32_t *message_length, int32_t *data_length, int32_t *comp,
                       int32_t *reason) {
  if (message) *message = nullptr;
  if (message_length) *message_length = 0;
  zqi_get_block block{};
  block.Hconn = hconn;
  block.Hobj = hobj;
  // Without a descriptor from the caller, a zeroed one is sent. The same holds for the options.
  if (md) block.md = *md;
  if (gmo) block.gmo = *gmo;
  block.BufferLength = buffer_length;
  int rc = send_request(ZQI_GET, false, &block, sizeof block, nullptr, 0, "");
  if (rc == 0) rc = read_answer(&block, sizeof block);
  if (rc != 0) {
    if (data_length) *data_length = 0;
    return fail(rc, comp, reason);
  }
  if (md) *md = block.md;
  log_descriptor("MsgDesc");
  if (gmo) *gmo = block.gmo;
  log_descriptor("GetMsgOpts");
  // DataLength is only passed on to the caller; the read below and message_length go by
  // ReturnedBytes.
  if (data_length) *data_length = block.DataLength;
  U_logmsg(1, kLogLevel, "Retrieved out param from %s: datalength=%d", "q7zqi", block.DataLength);
  store_codes(block.CompCode, block.Reason, comp, reason);
  // The count alone decides, whatever CompCode says: bytes left in the pipe would be read as the
  // next call's answer.
  if (block.ReturnedBytes > 0) {
    // The extra byte holds a closing NUL that message_length does not count: 5 message bytes take
    // a 6-byte block and report 5.
    auto *bytes = static_cast<char *>(KQmalloc(static_cast<size_t>(block.ReturnedBytes) + 1));
    rc = zqi_pipe().recv(bytes, block.ReturnedBytes);
    if (rc != 0) {
      KQfree(bytes);
      U_logmsg(1, kLogLevel, "Error occurred reading output param (message data) from ZQI process");
      // The length and both codes were already stored from the block, so they are taken back here;
      // *message is still null.
      if (data_length) *data_length = 0;
      return fail(rc, comp, reason);
    }
    bytes[block.ReturnedBytes] = '\0';
    // Without a place for the message the block is freed at once, but its length is still
    // reported.
    if (message)
      *message = bytes;
    else
      KQfree(bytes);
    if (message_length) *message_length = block.ReturnedBytes;
  }
  return block.CompCode;
}

KQ_EXPORT int Q7_ZQPUT(int32_t hconn, int32_t hobj, MsgDesc *md, PutMsgOpts *pmo, int32_t buffer_length,
                       const char *buffer, int32_t *comp, int32_t *reason) {
  zqi_put_block block{};
  block.Hconn = hconn;
  block.Hobj = hobj;
  if (md) block.md = *md;
  if (pmo) block.pmo = *pmo;
  // As with the object descriptor in Q7_ZQOPEN, addresses of this process are not passed to the
  // helper.
  block.pmo.PutMsgRecPtr = 0;
  block.pmo.ResponseRecPtr = 0;
  // The same length goes into the block and to send_request, so both agree on what follows. A null
  // buffer with buffer_length 50 sends 0 and no data.
  block.BufferLength = buffer ? buffer_length : 0;
  int rc = send_request(ZQI_PUT, false, &block, sizeof block, buffer, block.BufferLength,
                        "Error occurred sending message data to ZQI process");
  if (rc == 0) rc = read_answer(&block, sizeof block);
  if (rc != 0) return fail(rc, comp, reason);
  if (md) *md = block.md;
  log_descriptor("MsgDesc");
  if (pmo) *pmo = block.pmo;
  log_descriptor("PutMsgOpts");
  store_codes(block.CompCode, block.Reason, comp, reason);
  return block.CompCode;
}

// This block carries an object descriptor where Q7_ZQPUT sends an object handle, so three
// structures are copied in and, after a complete answer, copied back.
KQ_EXPORT int Q7_ZQPUT1(int32_t hconn, ObjDesc *od, MsgDesc *md, PutMsgOpts *pmo, int32_t buffer_length,
                        const char *buffer, int32_t *comp, int32_t *reason) {
  zqi_put1_block block{};
  block.Hconn = hconn;
  if (od) block.od = *od;
  block.od.ObjectRecPtr = 0;
  block.od.ResponseRecPtr = 0;
  if (md) block.md = *md;
  if (pmo) block.pmo = *pmo;
  block.pmo.PutMsgRecPtr = 0;
  block.pmo.ResponseRecPtr = 0;
  block.BufferLength = buffer ? buffer_length : 0;
  int rc = send_request(ZQI_PUT1, false, &block, sizeof block, buffer, block.BufferLength,
                        "Error occurred sending message data to ZQI process");
  if (rc == 0) rc = read_answer(&block, sizeof block);
  if (rc != 0) return fail(rc, comp, reason);
  if (od) *od = block.od;
  log_descriptor("ObjDesc");
  if (md) *md = block.md;
  log_descriptor("MsgDesc");
  if (pmo) *pmo = block.pmo;
  log_descriptor("PutMsgOpts");
  store_codes(block.CompCode, block.Reason, comp, reason);
  return block.CompCode;
}

// The order on the pipe is fixed: block, selectors one by one, answer block, integer attributes,
// character attributes.
KQ_EXPORT int Q7_ZQINQ(int32_t hconn, int32_t hobj, int32_t selector_count, const int32_t *selectors,
                       int32_t int_attr_count, int32_t *int_attrs, int32_t char_attr_length, char *char_attrs,
                       int32_t *comp, int32_t *reason) {
  HelperPipe &h = zqi_pipe();
  zqi_inq_block block{};
  block.Hconn = hconn;
  block.Hobj = hobj;
  // Null selectors count as 0, which also keeps the loop below from reading through the null
  // pointer.
  block.SelectorCount = selectors ? selector_count : 0;
  block.IntAttrCount = int_attr_count;
  block.CharAttrLength = char_attr_length;
  int rc = send_request(ZQI_INQ, false, &block, sizeof block, nullptr, 0, "");
  // SelectorCount is still the request's here, as the answer replaces the block only afterwards.
  // Testing rc in the condition skips the loop after a failed request and ends it at the first
  // failed selector.
  for (int32_t i = 0; rc == 0 && i < block.SelectorCount; ++i) {
    U_logmsg(1, kLogLevel, "Sending selector %i (%i) to ZQI process...", i + 1, selectors[i]);
    if ((rc = h.send(&selectors[i], sizeof(int32_t))) != 0)
      U_logmsg(1, kLogLevel, "Error occurred sending ZQINQ selectors to ZQI process");
  }
  if (rc == 0) rc = read_answer(&block, sizeof block);
  if (rc != 0) return fail(rc, comp, reason);
  store_codes(block.CompCode, block.Reason, comp, reason);
  // With completion code 2 no attributes are read, and the caller's arrays stay as they were.
  if (block.CompCode == 2) return block.CompCode;
  // The answer's counts say what follows; the caller's room bounds what is
  // kept, the rest is read and dropped so the pipe stays in step.
  for (int32_t i = 0; i < block.IntAttrCount; ++i) {
    int32_t value = 0;
    if ((rc = h.recv(&value, sizeof value)) != 0) {
      U_logmsg(1, kLogLevel, "Error reading ZQINQ int attrs from ZQI process. Err code %d. Exiting", rc);
      // The codes go back to 0, but integers already stored in int_attrs stay there.
      return fail(rc, comp, reason);
    }
    U_logmsg(1, kLogLevel, "   IntAttrs[%i] = %i", i, value);
    // The bound is the caller's int_attr_count, not the answer's count: with room for 2 and 3
    // values sent, the third is read and logged but not stored.
    if (int_attrs && i < int_attr_count) int_attrs[i] = value;
  }
  if (block.CharAttrLength >= 1) {
    std::vector<char> chars(static_cast<size_t>(block.CharAttrLength));
    if ((rc = h.recv(chars.data(), block.CharAttrLength)) != 0) {
      U_logmsg(1, kLogLevel, "Error reading ZQINQ char attrs from ZQI process");
      return fail(rc, comp, reason);
    }
    // The characters carry no terminator of their own, so the precision limits what is printed.
    U_logmsg(1, kLogLevel, "   CharAttrs = %.*s", block.CharAttrLength, chars.data());
    // With room for 10 and 48 characters received, 10 are copied and 38 dropped. The max turns a
    // negative room into 0, which would otherwise become a huge size_t. No NUL is added.
    if (char_attrs)
      std::memcpy(char_attrs, chars.data(),
                  static_cast<size_t>(std::min(block.CharAttrLength, std::max(char_attr_length, 0))));
  }
  return block.CompCode;
}

} // extern "C"
