// The frame every local server call that works on the engine runs in: the
// cursor looked up by number, an error layer in which an engine error
// lands, the messages the engine prints during the call captured, and on a
// failure those messages (or the call's own) queued on the cursor for the
// ErrorMessage call.
#pragma once

#include <cstdint>
#include <string>
#include <functional>
#include <utility>
#include <vector>

#include "velmora/sql_cursor.h"

namespace velmora::sqlclient {

// A message the engine printed: its number and its text on one line.
using CapturedMessage = std::pair<int32_t, std::string>;

class CallFrame {
public:
  // The cursor numbered cursor (0: none wanted) of a call made with the
  // connection word given.
  CallFrame(int connection, int16_t cursor, bool wants_cursor = true);
  ~CallFrame();
  CallFrame(const CallFrame &) = delete;
  CallFrame &operator=(const CallFrame &) = delete;

  SqlCursor *cursor() const { return cursor_; }
  // The messages printed so far during the call.
  const std::vector<CapturedMessage> &captured() const { return captured_; }

  // Runs the call's work, which gives 0 or a message number, inside an
  // error layer: 0, or the error to give out (the first message the engine
  // printed when it printed any, else the work's own). An unknown cursor
  // is 930112 before the work runs. A quiet end of a sentence (50001 to
  // 50003) reaches the session's own caller's layer when the connection
  // word is 0.
  int32_t run(const std::function<int32_t()> &work);

private:
  void begin();
  void end();
  int32_t fail(int32_t code);

  int connection_;
  SqlCursor *cursor_;
  bool wants_cursor_;
  std::vector<CapturedMessage> captured_;
  std::vector<CapturedMessage> *outer_ = nullptr;
  int saved_warnmode_ = 0;
  bool running_ = false;
};

// True while a local server call runs: the session serves SQL requests,
// and the diagnostics it reports for its client are queued in the
// message-return buffer (append_return_message).
bool serving_call();

// The server session's record of process-wide values the calls share.
int16_t client_revision();
// The session record used in place of a cursor (its message queue).
SqlCursor *session_record();
// The level the calls give out: the isolation level of the current
// transaction, or the process's default isolation outside one (a client
// compares it with its own transaction's isolation).
int32_t current_level();

} // namespace velmora::sqlclient
