// The common frame of the local server calls: the error layer, the capture
// of the messages the engine prints during a call, and their move into the
// cursor's queue when the call fails.
#include "local_frame.h"

#include <cstdarg>
#include <iterator>

#include "server_calls.h"
#include "sq_internal.h"
#include "velmora/errlayer.h"
#include "velmora/errors.h"
#include "velmora/message_numbers.h"
#include "velmora/kqlock.h"
#include "velmora/kqmsg.h"
#include "velmora/tx.h"

namespace velmora::sqlclient {
namespace {

// The capture list of the innermost running call (calls nest: DefBindExec
// runs Exec).
std::vector<CapturedMessage> *g_capture = nullptr;

constexpr int32_t kQuietFirst = 50001, kQuietLast = 50003;
// The quiet ends of a sentence, which print nothing and keep their number.
constexpr int32_t kQuietRangeFirst = 50000, kQuietRangeLast = 50020;

// The layer's printer while a call runs: the message is kept, not shown.
int capture_printer(int, int msgno, va_list *args) {
  std::string text = message_line(msgno, args);
  if (g_capture != nullptr) g_capture->emplace_back(msgno, std::move(text));
  return 0;
}

} // namespace

bool serving_call() {
  return g_capture != nullptr;
}

CallFrame::CallFrame(int connection, int16_t cursor, bool wants_cursor)
    : connection_(connection), cursor_(cursor != 0 ? CursorByNumber(cursor) : nullptr), wants_cursor_(wants_cursor) {}

CallFrame::~CallFrame() {
  if (running_) end();
}

int32_t CallFrame::run(const std::function<int32_t()> &work) {
  if (wants_cursor_ && cursor_ == nullptr) return fail(KQMSG_SQ_UNKNOWN_CURSOR);
  begin();
  int32_t code = 0;
  try {
    velmora::ErrorLayer layer(LAYER_CLIENT, nullptr, capture_printer, capture_printer);
    code = work();
  } catch (const velmora::FatalError &e) {
    code = e.msgno();
  }
  end();
  return fail(code);
}

void CallFrame::begin() {
  if (cursor_ != nullptr) cursor_clear_messages(cursor_);
  captured_.clear();
  take_return_messages(); // what an earlier call left queued is not this call's
  outer_ = g_capture;
  g_capture = &captured_;
  saved_warnmode_ = Warnmode;
  Warnmode = 0;
  running_ = true;
}

void CallFrame::end() {
  // The messages queued for the client during the call come first: the
  // first of them is the one the client sees.
  auto queued = take_return_messages();
  captured_.insert(captured_.begin(), std::make_move_iterator(queued.begin()), std::make_move_iterator(queued.end()));
  g_capture = outer_;
  Warnmode = saved_warnmode_;
  running_ = false;
}

int32_t CallFrame::fail(int32_t code) {
  if (code == 0) return 0;
  SqlCursor *target = cursor_ != nullptr ? cursor_ : session_record();
  if (captured_.empty()) {
    STR text = readmsg(code);
    queue_server_message(target, code, text);
    KQfree(text.data);
  } else {
    for (const CapturedMessage &m : captured_)
      queue_server_message(target, m.first,
                           STR{static_cast<int32_t>(m.second.size()),
                               reinterpret_cast<unsigned char *>(const_cast<char *>(m.second.data()))});
    // A quiet end keeps its own number; otherwise the engine's first
    // message names the failure (a message without a number of its own
    // leaves the call's).
    if ((code < kQuietRangeFirst || code > kQuietRangeLast) && captured_.front().first != 0)
      code = captured_.front().first;
  }
  if (connection_ == 0 && code >= kQuietFirst && code <= kQuietLast) fatal_error(code);
  return code;
}

int32_t current_level() {
  return TX_active != nullptr ? TX_active->isolation : TXget_isolation_default();
}

} // namespace velmora::sqlclient
