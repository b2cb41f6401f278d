// The local server calls that need no statement routine: Connect,
// Disconnect, Open, Close, Logoff and ErrorMessage, with the server
// session's list of cursors made by Open (newest first), its session
// counter, and the message queues that ErrorMessage reads. The table of
// entry points that a local connection calls through is here as well.
#include <algorithm>
#include <cstring>
#include <forward_list>

#include "local_frame.h"
#include "sq_internal.h"
#include "velmora/errlayer.h"
#include "velmora/errors.h"
#include "velmora/kqmsg.h"
#include "velmora/kqsignal.h"
#include "velmora/message_numbers.h"
#include "velmora/sql_statement.h"

extern "C" {

// The table of entry points of the twenty-one calls, in the order a caller
// loading the engine reads them.
KQ_EXPORT void *LS_SQDisconnectp = reinterpret_cast<void *>(LS_SQDisconnect),
               *LS_SQConnectp = reinterpret_cast<void *>(LS_SQConnect),
               *LS_SQFetchp = reinterpret_cast<void *>(LS_SQFetch),
               *LS_SQTXBeginp = reinterpret_cast<void *>(LS_SQTXBegin),
               *LS_SQLogonp = reinterpret_cast<void *>(LS_SQLogon),
               *LS_SQDefinep = reinterpret_cast<void *>(LS_SQDefine),
               *LS_SQClosep = reinterpret_cast<void *>(LS_SQClose),
               *LS_SQDefBindExecp = reinterpret_cast<void *>(LS_SQDefBindExec),
               *LS_SQnDescribep = reinterpret_cast<void *>(LS_SQnDescribe),
               *LS_SQCancelp = reinterpret_cast<void *>(LS_SQCancel),
               *LS_SQBindp = reinterpret_cast<void *>(LS_SQBind),
               *LS_SQAssociatep = reinterpret_cast<void *>(LS_SQAssociate),
               *LS_SQCommitp = reinterpret_cast<void *>(LS_SQCommit),
               *LS_SQLogoffp = reinterpret_cast<void *>(LS_SQLogoff),
               *LS_SQRollbackp = reinterpret_cast<void *>(LS_SQRollback),
               *LS_SQGetInfop = reinterpret_cast<void *>(LS_SQGetInfo),
               *LS_SQOpenp = reinterpret_cast<void *>(LS_SQOpen),
               *LS_SQOutParamsp = reinterpret_cast<void *>(LS_SQOutParams),
               *LS_SQErrorMessagep = reinterpret_cast<void *>(LS_SQErrorMessage),
               *LS_SQExecp = reinterpret_cast<void *>(LS_SQExec),
               *LS_SQConnectOptsp = reinterpret_cast<void *>(LS_SQConnectOpts);
}

namespace velmora::sqlclient {
namespace {

// A cursor made by the Open call and the session that made it.
struct OpenCursor {
  SqlCursor *cursor;
  int16_t session;
};

struct ServerSession {
  std::forward_list<OpenCursor> open; // newest first
  int32_t session_counter = 0;
  SqlCursor session_record{}; // carries the session-level message queue
};

ServerSession &server() {
  static ServerSession s;
  return s;
}

bool opened(const SqlCursor *cursor) {
  const auto &l = server().open;
  return std::any_of(l.begin(), l.end(), [cursor](const OpenCursor &n) { return n.cursor == cursor; });
}

// Appends "code" VM "field" VM "text" FM to the cursor's queue.
void queue_message(SqlCursor *cursor, int32_t code, const STR &text) {
  const std::string number = std::to_string(code);
  const std::size_t add = number.size() + 3 + static_cast<std::size_t>(std::max(text.length, 0));
  void *p = KQrealloc(cursor->msg_buffer, static_cast<std::size_t>(cursor->msg_length) + add);
  if (p == nullptr) return;
  auto *b = static_cast<unsigned char *>(p) + cursor->msg_length;
  std::memcpy(b, number.data(), number.size());
  b += number.size();
  *b++ = VM;
  *b++ = VM;
  if (text.length > 0) std::memcpy(b, text.data, static_cast<std::size_t>(text.length));
  b += std::max(text.length, 0);
  *b = AM;
  cursor->msg_buffer = static_cast<unsigned char *>(p);
  cursor->msg_length += static_cast<int32_t>(add);
  ++cursor->msg_count;
}

// Ends a call that failed with code: the message's text is queued on the
// cursor (the session's record when none) for the ErrorMessage call.
void fail(SqlCursor *cursor, int32_t code, int32_t *error) {
  STR text = readmsg(code);
  queue_message(cursor != nullptr ? cursor : &server().session_record, code, text);
  KQfree(text.data);
  *error = code;
}

} // namespace

SqlCursor *session_record() { return &server().session_record; }

void forget_open_cursor(SqlCursor *cursor) {
  server().open.remove_if([cursor](const OpenCursor &n) { return n.cursor == cursor; });
}

// Queues a message on a cursor (the session's record for null), for the
// calls that run statements and for tests.
void queue_server_message(SqlCursor *cursor, int32_t code, STR text) {
  queue_message(cursor != nullptr ? cursor : &server().session_record, code, text);
}

} // namespace velmora::sqlclient

using namespace velmora::sqlclient;

extern "C" {

KQ_EXPORT int SQnextErrorMessage(SqlCursor *cursor, STR *text, int32_t *next) {
  *text = STR{0, nullptr};
  *next = 0;
  if (cursor == nullptr || cursor->msg_count == 0 || cursor->msg_buffer == nullptr) return 0;
  unsigned char *start = cursor->msg_buffer + cursor->msg_used;
  unsigned char *end = cursor->msg_buffer + cursor->msg_length;
  unsigned char *fm = std::find(start, end, static_cast<unsigned char>(AM));
  // The entry's fields: code, field, text.
  unsigned char *vm1 = std::find(start, fm, static_cast<unsigned char>(VM));
  unsigned char *vm2 = vm1 < fm ? std::find(vm1 + 1, fm, static_cast<unsigned char>(VM)) : fm;
  const int32_t code = static_cast<int32_t>(std::strtol(std::string(start, vm1).c_str(), nullptr, 10));
  if (vm2 < fm) *text = STR{static_cast<int32_t>(fm - vm2 - 1), vm2 + 1};
  cursor->msg_used = static_cast<uint16_t>(std::min<std::ptrdiff_t>(fm + 1 - cursor->msg_buffer, end - cursor->msg_buffer));
  --cursor->msg_count;
  if (cursor->msg_count > 0) {
    const unsigned char *n = cursor->msg_buffer + cursor->msg_used;
    const unsigned char *nvm = std::find(n, static_cast<const unsigned char *>(end), static_cast<unsigned char>(VM));
    *next = static_cast<int32_t>(std::strtol(std::string(n, nvm).c_str(), nullptr, 10));
  }
  return code;
}

KQ_EXPORT int LS_SQConnect(int, int16_t *session) {
  *session = static_cast<int16_t>(++server().session_counter);
  return 0;
}

KQ_EXPORT int LS_SQDisconnect(int) { return 0; }

KQ_EXPORT int LS_SQOpen(int, int16_t session, const char *name, int16_t *cursor, int32_t *error) {
  *cursor = 0;
  *error = 0;
  const int32_t length = name != nullptr ? static_cast<int32_t>(std::strlen(name)) : 0;
  int32_t e = 0, number = 0;
  SqlCursor *c = CursorAlloc(length, reinterpret_cast<const unsigned char *>(name), &e, &number);
  if (c == nullptr) {
    fail(nullptr, e != 0 ? e : KQMSG_SQ_UNKNOWN_CURSOR, error);
    return 0;
  }
  velmora::CriticalSection hold;
  c->stmt.flags |= SQLCURSOR_OPENED;
  server().open.push_front(OpenCursor{c, session});
  *cursor = static_cast<int16_t>(number);
  return 0;
}

KQ_EXPORT int LS_SQClose(int, int16_t cursor, int32_t *error) {
  *error = 0;
  SqlCursor *c = CursorByNumber(cursor);
  if (c == nullptr) return fail(nullptr, KQMSG_SQ_UNKNOWN_CURSOR, error), 0;
  cursor_clear_messages(c);
  if (!opened(c)) return fail(c, KQMSG_SQ_CURSOR_NOT_OPENED, error), 0;
  const int code = velmora::catch_fatal(12, [&] {
    if (StmtFree(&c->stmt) != 0) fatal_error(KQMSG_SQ_CLOSE_FREE_STMT);
  });
  if (code != 0) return fail(c, code, error), 0;
  velmora::CriticalSection hold;
  CursorFree(c); // also drops its node of the open list
  return 0;
}

KQ_EXPORT int LS_SQLogoff(int, int16_t session, int32_t *error) {
  *error = 0;
  velmora::CriticalSection hold;
  std::vector<SqlCursor *> mine;
  for (const OpenCursor &n : server().open)
    if (n.session == session) mine.push_back(n.cursor);
  for (SqlCursor *c : mine) {
    cursor_clear_messages(c);
    if (StmtFree(&c->stmt) != 0) *error = KQMSG_SQ_LOGOFF_FREE_STMT;
    CursorFree(c);
  }
  return 0;
}

KQ_EXPORT int LS_SQErrorMessage(int, int16_t cursor, int32_t msgno, char *text, int32_t size, int32_t *number,
                                int32_t *next) {
  SqlCursor *c = cursor != 0 ? CursorByNumber(cursor) : nullptr;
  if (c == nullptr) c = &server().session_record;
  *next = 0;
  auto put = [&](const STR &t) {
    if (text == nullptr || size <= 0) return;
    const int32_t n = std::min(std::max(t.length, 0), size - 1);
    if (n > 0) std::memcpy(text, t.data, static_cast<std::size_t>(n));
    text[n] = '\0';
  };
  if (c->msg_count == 0) {
    if (msgno == 0) {
      *number = SQ_NO_MESSAGE;
      put(STR{0, nullptr});
    } else {
      *number = msgno;
      put(readmsg(msgno));
    }
    return 0;
  }
  STR t{};
  *number = SQnextErrorMessage(c, &t, next);
  put(t);
  if (c->msg_count == 0) cursor_clear_messages(c);
  return 0;
}

} // extern "C"
