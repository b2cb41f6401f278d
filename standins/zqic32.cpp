// The stand-in message-queue client library (libzqic32.so): a queue
// manager is a folder of queue files (queue_store.h), a connection names
// one, an open object names one queue of it; a queue comes into being when
// it is first opened. Handles are small positive numbers, valid in the
// process that got them.
#include "zqic32.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "queue_store.h"

namespace {

using namespace velmora::standin;

constexpr const char *kDefaultManager = "DEFAULT";
// Sets how late a waiting get may notice a new message, against how often it opens and scans the
// file.
constexpr int kWaitSliceMs = 20;

struct Connection {
  std::string manager;
  std::string folder;
};
// The path is fixed at open time, and hconn ties the handle to the connection that opened it. No
// file is held open between calls.
struct Object {
  int32_t hconn;
  std::string queue;
  std::string path;
};

std::map<int32_t, Connection> g_connections;
std::map<int32_t, Object> g_objects;
// Connections and objects draw from one counter, so a handle of one kind isn't mistaken for the
// other. Starting at 1 leaves 0 free as open_object's failure value.
int32_t g_next_handle = 1;

void codes(int32_t *comp, int32_t *reason, int32_t c, int32_t r) {
  if (comp) *comp = c;
  if (reason) *reason = r;
}

// An all-zero identifier stands for none given: a put then makes a new one, and a get doesn't
// compare it.
bool zero_id(const unsigned char (&id)[24]) {
  return std::all_of(std::begin(id), std::end(id), [](unsigned char b) { return b == 0; });
}

// Fills the whole field with blanks and adds no NUL; a longer name is cut. field_name undoes the
// padding.
void pad_name(char *field, const std::string &name) {
  std::memset(field, ' ', ZQ_NAME_LENGTH);
  std::memcpy(field, name.data(), std::min<size_t>(name.size(), ZQ_NAME_LENGTH));
}

// Opens the queue od names on connection hconn: the object handle, or 0
// with the reason set.
int32_t open_object(int32_t hconn, ObjDesc *od, int32_t *reason) {
  // reason is written only on failure and must not be null here, unlike in the exported calls.
  auto c = g_connections.find(hconn);
  if (c == g_connections.end()) {
    *reason = ZQRC_HCONN_ERROR;
    return 0;
  }
  const std::string queue = field_name(od->ObjectName, sizeof od->ObjectName);
  if (!valid_name(queue)) {
    *reason = ZQRC_UNKNOWN_OBJECT_NAME;
    return 0;
  }
  // Opening touches no file; the first put, get or depth inquiry creates it. Opening one queue
  // twice gives two independent handles.
  const int32_t hobj = g_next_handle++;
  g_objects[hobj] = Object{hconn, queue, queue_path(c->second.folder, queue)};
  pad_name(od->ResolvedQName, queue);
  pad_name(od->ResolvedQMgrName, c->second.manager);
  return hobj;
}

void put_to(const Object &o, MsgDesc *md, PutMsgOpts *pmo, int32_t length, const void *buffer, int32_t *comp,
            int32_t *reason) {
  if (length < 0 || (length > 0 && buffer == nullptr)) return codes(comp, reason, ZQCC_FAILED, ZQRC_STORAGE_NOT_AVAILABLE);
  // Works on the caller's descriptor, so the new identifier and the put time go back to the
  // caller. A descriptor used again without clearing MsgId sends the next message under the same
  // identifier.
  if (zero_id(md->MsgId)) new_message_id(md->MsgId);
  stamp(*md);
  const auto *bytes = static_cast<const unsigned char *>(buffer);
  if (!put_message(o.path, *md, {bytes, static_cast<size_t>(length)}))
    return codes(comp, reason, ZQCC_FAILED, ZQRC_RESOURCE_PROBLEM);
  if (pmo) {
    pad_name(pmo->ResolvedQName, o.queue);
    // The connection is known to exist because object_of checked it; for an unknown handle the []
    // would add an empty entry.
    pad_name(pmo->ResolvedQMgrName, g_connections[o.hconn].manager);
  }
  codes(comp, reason, ZQCC_OK, ZQRC_NONE);
}

// Sets the codes only on failure, so the caller sets them on success. A handle opened on another
// connection is refused like an unknown one. The pointer holds until that object is erased.
Object *object_of(int32_t hconn, int32_t hobj, int32_t *comp, int32_t *reason) {
  if (g_connections.count(hconn) == 0) {
    codes(comp, reason, ZQCC_FAILED, ZQRC_HCONN_ERROR);
    return nullptr;
  }
  auto o = g_objects.find(hobj);
  if (o == g_objects.end() || o->second.hconn != hconn) {
    codes(comp, reason, ZQCC_FAILED, ZQRC_HOBJ_ERROR);
    return nullptr;
  }
  return &o->second;
}

// Counts handles across all connections of this process; those of other processes aren't seen.
int open_count(const std::string &path) {
  return static_cast<int>(
      std::count_if(g_objects.begin(), g_objects.end(), [&](const auto &o) { return o.second.path == path; }));
}

} // namespace

extern "C" {

STANDIN_API void ZQCONN(const char *qmgr, int32_t *hconn, int32_t *comp,
                                                   int32_t *reason) {
  // qmgr is read as a fixed-width field, so it needs no NUL when it fills the width. Null or blank
  // selects the default manager.
  std::string manager = qmgr ? field_name(qmgr, ZQ_NAME_LENGTH) : std::string();
  if (manager.empty()) manager = kDefaultManager;
  const std::string folder = manager_folder(manager);
  if (folder.empty()) {
    if (hconn) *hconn = -1;
    return codes(comp, reason, ZQCC_FAILED, ZQRC_QMGR_NOT_AVAILABLE);
  }
  const int32_t h = g_next_handle++;
  g_connections[h] = Connection{manager, folder};
  if (hconn) *hconn = h;
  codes(comp, reason, ZQCC_OK, ZQRC_NONE);
}

STANDIN_API void ZQDISC(int32_t *hconn, int32_t *comp, int32_t *reason) {
  if (hconn == nullptr || g_connections.erase(*hconn) == 0) return codes(comp, reason, ZQCC_FAILED, ZQRC_HCONN_ERROR);
  // Objects don't outlive their connection. This has to run before the handle is reset, since the
  // comparison reads *hconn.
  std::erase_if(g_objects, [&](const auto &o) { return o.second.hconn == *hconn; });
  *hconn = -1;
  codes(comp, reason, ZQCC_OK, ZQRC_NONE);
}

STANDIN_API void ZQOPEN(int32_t hconn, ObjDesc *od, int32_t, int32_t *hobj,
                                                   int32_t *comp, int32_t *reason) {
  int32_t why = ZQRC_NONE;
  const int32_t h = od ? open_object(hconn, od, &why) : 0;
  // Inside, 0 means failure; callers get -1 instead.
  if (hobj) *hobj = h != 0 ? h : -1;
  if (h == 0) return codes(comp, reason, ZQCC_FAILED, od ? why : ZQRC_UNKNOWN_OBJECT_NAME);
  codes(comp, reason, ZQCC_OK, ZQRC_NONE);
}

STANDIN_API void ZQCLOSE(int32_t hconn, int32_t *hobj, int32_t, int32_t *comp,
                                                    int32_t *reason) {
  if (hobj == nullptr || object_of(hconn, *hobj, comp, reason) == nullptr) return;
  g_objects.erase(*hobj);
  *hobj = -1;
  codes(comp, reason, ZQCC_OK, ZQRC_NONE);
}

STANDIN_API void ZQPUT(int32_t hconn, int32_t hobj, MsgDesc *md, PutMsgOpts *pmo,
                                                  int32_t length, const void *buffer, int32_t *comp,
                                                  int32_t *reason) {
  Object *o = object_of(hconn, hobj, comp, reason);
  if (o == nullptr) return;
  // Takes the generated identifier and time when the caller passes no descriptor; they are then
  // not reported.
  MsgDesc none{};
  put_to(*o, md ? md : &none, pmo, length, buffer, comp, reason);
}

STANDIN_API void ZQPUT1(int32_t hconn, ObjDesc *od, MsgDesc *md, PutMsgOpts *pmo,
                                                   int32_t length, const void *buffer, int32_t *comp,
                                                   int32_t *reason) {
  int32_t hobj = -1;
  ZQOPEN(hconn, od, 0, &hobj, comp, reason);
  if (comp && *comp == ZQCC_FAILED) return;
  ZQPUT(hconn, hobj, md, pmo, length, buffer, comp, reason);
  // Erased directly because ZQCLOSE would replace the put's codes with its own.
  g_objects.erase(hobj);
}

STANDIN_API void ZQGET(int32_t hconn, int32_t hobj, MsgDesc *md, GetMsgOpts *gmo,
                                                  int32_t length, void *buffer, int32_t *data_length,
                                                  int32_t *comp, int32_t *reason) {
  if (data_length) *data_length = 0;
  Object *o = object_of(hconn, hobj, comp, reason);
  if (o == nullptr) return;
  MsgDesc none{};
  GetMsgOpts defaults{};
  if (md == nullptr) md = &none;
  if (gmo == nullptr) gmo = &defaults;
  // Below version 2 MatchOptions is not read and both identifiers count. From version 2 on, an
  // identifier whose flag is off is ignored even when given.
  const int32_t match = gmo->Version >= 2 ? gmo->MatchOptions : ZQMO_MATCH_MSG_ID | ZQMO_MATCH_CORREL_ID;
  const MsgDesc wanted = *md;
  // When both identifiers are given, both must agree.
  auto accepts = [&](const MsgDesc &m) {
    if ((match & ZQMO_MATCH_MSG_ID) && !zero_id(wanted.MsgId) && std::memcmp(m.MsgId, wanted.MsgId, 24) != 0)
      return false;
    if ((match & ZQMO_MATCH_CORREL_ID) && !zero_id(wanted.CorrelId) &&
        std::memcmp(m.CorrelId, wanted.CorrelId, 24) != 0)
      return false;
    return true;
  };
  // Without a usable buffer room is 0: a message with data is then refused with its length
  // reported and stays queued, unless truncation is accepted, which takes it and drops the data.
  const size_t room = buffer != nullptr && length > 0 ? static_cast<size_t>(length) : 0;
  const bool truncate = (gmo->Options & ZQGMO_ACCEPT_TRUNCATED_MSG) != 0;
  // A wait of -1 waits without limit; the wait goes in short slices.
  long waited = 0;
  const long wait = (gmo->Options & ZQGMO_WAIT) ? gmo->WaitInterval : 0;
  for (;;) {
    Message m;
    size_t full = 0;
    // Each try opens and locks the file anew, so the lock is free during the sleep and other
    // processes can put.
    const Take t = take_message(o->path, accepts, room, truncate, false, m, full);
    if (t == Take::Failed) return codes(comp, reason, ZQCC_FAILED, ZQRC_RESOURCE_PROBLEM);
    // Doesn't wait for a shorter message: the first match decides.
    if (t == Take::TooLong) {
      if (data_length) *data_length = static_cast<int32_t>(full);
      return codes(comp, reason, ZQCC_FAILED, ZQRC_TRUNCATED_MSG_FAILED);
    }
    // The descriptor now carries this message's identifiers, so a next get with the same one looks
    // for them again unless they are cleared.
    if (t == Take::Got) {
      *md = m.md;
      if (!m.data.empty()) std::memcpy(buffer, m.data.data(), m.data.size());
      if (data_length) *data_length = static_cast<int32_t>(full);
      pad_name(gmo->ResolvedQName, o->queue);
      // For 100 bytes taken into a buffer of 40, data_length is 100 and ReturnedLength 40, with a
      // warning.
      gmo->ReturnedLength = static_cast<int32_t>(m.data.size());
      if (full > m.data.size()) return codes(comp, reason, ZQCC_WARNING, ZQRC_TRUNCATED_MSG_ACCEPTED);
      return codes(comp, reason, ZQCC_OK, ZQRC_NONE);
    }
    // Checked after a try, so even a wait of 0 looks once. A wait of 50 tries at 0, 20, 40 and 60
    // ms; waited adds up the slices and doesn't measure the clock.
    if (wait >= 0 && waited >= wait) return codes(comp, reason, ZQCC_FAILED, ZQRC_NO_MSG_AVAILABLE);
    const timespec slice{0, kWaitSliceMs * 1000000L};
    nanosleep(&slice, nullptr);
    waited += kWaitSliceMs;
  }
}

// Numbers and names fill their own arrays, each in selector order. For queue name, depth, manager
// name, the depth goes to int_attrs[0] and the manager name starts ZQ_NAME_LENGTH into char_attrs.
STANDIN_API void ZQINQ(int32_t hconn, int32_t hobj, int32_t selector_count,
                                                  int32_t *selectors, int32_t int_count, int32_t *int_attrs,
                                                  int32_t char_length, char *char_attrs, int32_t *comp,
                                                  int32_t *reason) {
  Object *o = object_of(hconn, hobj, comp, reason);
  if (o == nullptr) return;
  int32_t ints = 0, chars = 0;
  for (int32_t i = 0; i < selector_count && selectors != nullptr; ++i) {
    const int32_t s = selectors[i];
    if (s == ZQIA_CURRENT_Q_DEPTH || s == ZQIA_OPEN_COUNT || s == ZQIA_Q_TYPE) {
      // Values stored for earlier selectors stay in place when a later one fails.
      if (ints >= int_count || int_attrs == nullptr) return codes(comp, reason, ZQCC_FAILED, ZQRC_SELECTOR_ERROR);
      int_attrs[ints++] = s == ZQIA_CURRENT_Q_DEPTH ? queue_depth(o->path)
                          : s == ZQIA_OPEN_COUNT    ? open_count(o->path)
                                                    : 1; // a local queue
    } else if (s == ZQCA_Q_NAME || s == ZQCA_Q_MGR_NAME) {
      // A name takes a full padded field, so all of ZQ_NAME_LENGTH must fit, however short the
      // name is.
      if (chars + ZQ_NAME_LENGTH > char_length || char_attrs == nullptr)
        return codes(comp, reason, ZQCC_FAILED, ZQRC_SELECTOR_ERROR);
      pad_name(char_attrs + chars, s == ZQCA_Q_NAME ? o->queue : g_connections[hconn].manager);
      chars += ZQ_NAME_LENGTH;
    } else {
      return codes(comp, reason, ZQCC_FAILED, ZQRC_SELECTOR_ERROR);
    }
  }
  codes(comp, reason, ZQCC_OK, ZQRC_NONE);
}

} // extern "C"
