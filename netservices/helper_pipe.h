// What the two messaging clients share of the helper-pipe transport: the
// client state of each helper and the log hand-over that opens every call.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "velmora/messaging.h"
#include "velmora/pipe_wait.h"
#include "velmora/protolog.h"

namespace velmora::messaging {

// One helper's client state (one per helper, global to the process).
struct HelperPipe {
  HelperPipe(const char *program_name, const char *text_word) : program(program_name), word(text_word) {}
  const char *program; // "q7zqi" or "q7ymxproxy"
  const char *word;    // "ZQI" or "Ymx", the helper's name in the texts
  int read_fd = -1;    // the helper's standard output
  int write_fd = -1;   // the helper's standard input
  pid_t pid = -1;
  bool started = false;
  bool connected = false;
  bool sigpipe_ignored = false; // SIGPIPE's disposition when the helper started
  pipe_wait::SpinState spin;    // the spins before blocking reads of a reply
  std::string last_error;
  bool log_on = false;
  int log_level = 0;
  bool log_pending = false;
  std::string log_name;
  // Bytes one read took beyond what was asked for (a reply's data behind
  // its block), handed out by the next receives.
  std::unique_ptr<unsigned char[]> ahead;
  size_t ahead_at = 0;
  size_t ahead_end = 0;

  int start(U_log_hook hook);
  int send(const void *buffer, int length);
  int recv(void *buffer, int length);
  void close();
  int read_errmsg(int length);
  void setlog(const char *name, int on, int level);
};

HelperPipe &zqi_pipe();
HelperPipe &ymx_pipe();

// The log hand-over of a call, done when settings are pending: 0, or the
// failure code (105 or 106). The request header that follows carries
// *on and *level (0 when nothing was handed over).
int zqi_hand_over_log(int selector, int32_t *on, int32_t *level);
int ymx_hand_over_log(int code, int32_t *on, int32_t *level);

} // namespace velmora::messaging
