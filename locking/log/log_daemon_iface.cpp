// The engine's side of the log daemon: the four named events, asking the
// daemon to drain the ring and waiting for it, waiting for the daemon to be
// ready, the logging state checked against the daemon's process, requests,
// starting log programs, and the log error stream.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "velmora/conv.h"
#include "velmora/errors.h"
#include "velmora/kqmsg.h"
#include "velmora/kqos.h"
#include "velmora/kqprocess.h"
#include "velmora/kqsharedevent.h"
#include "velmora/kqsignal.h"
#include "velmora/kqterm.h"
#include "velmora/kqutil.h"
#include "velmora/lglog.h"
#include "velmora/mainseg.h"
#include "velmora/service.h"

namespace {

using velmora::lg::ld;
using velmora::lg::st;
using velmora::os::SharedEvent;

constexpr const char *kEventNames[LG_EVENT_COUNT] = {"LGFATAL_MSG_EVENT", "LGFLUSH_REQ_EVENT",
                                                     "LGFLUSH_ACK_EVENT", "LGFLUSH_CMP_EVENT"};
constexpr const char *kEventSource = "LG_services";
// A wait for the daemon looks at the fatal event, the daemon's process and
// pending signals at least this often.
constexpr int kWaitSliceMs = 50;
constexpr int kReadyPollSeconds = 5;

// The process's event objects, by index; pLG_events holds their handles.
struct Events {
  int handles[LG_EVENT_COUNT] = {-1, -1, -1, -1};
  std::unique_ptr<SharedEvent> objects[LG_EVENT_COUNT];
};
Events &events() {
  static Events e;
  return e;
}

FILE *g_trace = nullptr; // the log error stream, null until LG_init_trace

// Opens the events not yet open (the daemon and test programs need not
// have run the session start-up); false when one cannot be made.
bool open_events() {
  Events &e = events();
  if (pLG_events == nullptr) pLG_events = e.handles;
  kqu_security_attributes *sa = kqu_sa();
  if (sa == nullptr) return false;
  velmora::os::SecurityAttributes attrs;
  attrs.mode = sa->mode;
  attrs.group = static_cast<gid_t>(sa->group);
  kqu_free_sa(sa);
  for (int i = 0; i < LG_EVENT_COUNT; ++i) {
    if (e.objects[i]) continue;
    e.objects[i] = SharedEvent::open(kEventNames[i], attrs);
    if (!e.objects[i]) return false;
    e.handles[i] = e.objects[i]->handle();
  }
  return true;
}

SharedEvent *event(int index) {
  Events &e = events();
  if (!e.objects[index] && !open_events()) return nullptr;
  return e.objects[index].get();
}

bool daemon_lost(lg_control *cb) {
  velmora::lg::check_daemon(cb);
  return ld(cb->state) == LG_STATE_CRASHED;
}

void deliver_pending_signals() {
  if (Icritical == 0 && ntiflags != nullptr && __atomic_load_n(ntiflags, __ATOMIC_SEQ_CST) != 0) Ikill();
}

enum class Outcome { Done, Fatal, Failed };

// Waits for event `index` (with `seen`, for a set of it made after its
// set count was `seen`), ending early when the daemon reports a fatal error
// or its process has gone (a daemon killed outright never sets the fatal
// event, so its process is looked at between slices).
Outcome wait_for_daemon(int index, const uint32_t *seen = nullptr) {
  SharedEvent *target = event(index);
  SharedEvent *fatal = event(LG_EVENT_FATAL);
  lg_control *cb = velmora::lg::control();
  if (target == nullptr || fatal == nullptr || cb == nullptr) return Outcome::Failed;
  for (;;) {
    // A daemon that has gone is looked for first: its last acknowledgement
    // may still stand.
    if (fatal->is_set() || daemon_lost(cb)) return Outcome::Fatal;
    if (seen != nullptr ? target->sets() != *seen : target->is_set()) return Outcome::Done;
    deliver_pending_signals();
    if (seen != nullptr)
      target->wait_set_after(*seen, kWaitSliceMs);
    else
      target->wait(kWaitSliceMs);
  }
}

} // namespace

namespace velmora::lg {

void check_daemon(lg_control *cb) {
  const int32_t state = ld(cb->state);
  if (state != LG_STATE_STARTING && state != LG_STATE_OPENING && state != LG_STATE_ACTIVE) return;
  const int32_t pid = ld(cb->daemon_pid);
  if (pid == 0 || (LG_check_process(pid) != 0 && errno == ESRCH)) {
    int32_t expected = state;
    __atomic_compare_exchange_n(&cb->state, &expected, LG_STATE_CRASHED, false, __ATOMIC_ACQ_REL,
                                __ATOMIC_ACQUIRE);
  }
}

} // namespace velmora::lg

extern "C" {

KQ_EXPORT int *pLG_events = nullptr;
KQ_EXPORT int retain_lgterr = 1;
KQ_EXPORT STR LG_dir_path = {0, nullptr};

KQ_EXPORT int LG_events_init(void) {
  Events &e = events();
  pLG_events = e.handles;
  kqu_security_attributes *sa = kqu_sa();
  if (sa == nullptr) {
    kqu_event_log(kEventSource, __LINE__, KQU_EVENT_ERROR, 0, nullptr, "%s",
                  "Unable to obtain security attributes for log daemon named events");
    return 0;
  }
  kqu_free_sa(sa);
  if (!open_events()) {
    kqu_event_log(kEventSource, __LINE__, KQU_EVENT_ERROR, 0, nullptr, "%s",
                  "Unable to create log daemon named events");
    return 0;
  }
  return 1;
}

KQ_EXPORT void LG_events_fin(void) {
  Events &e = events();
  for (int i = 0; i < LG_EVENT_COUNT; ++i) {
    e.objects[i].reset();
    e.handles[i] = -1;
  }
  pLG_events = nullptr;
}

KQ_EXPORT int LG_event_set(int index) {
  if (index < 0 || index >= LG_EVENT_COUNT) return -1;
  SharedEvent *ev = event(index);
  if (ev == nullptr) return -1;
  ev->set();
  return 0;
}

KQ_EXPORT int LG_event_reset(int index) {
  if (index < 0 || index >= LG_EVENT_COUNT) return -1;
  SharedEvent *ev = event(index);
  if (ev == nullptr) return -1;
  ev->reset();
  return 0;
}

KQ_EXPORT int LG_event_is_set(int index) {
  if (index < 0 || index >= LG_EVENT_COUNT) return 0;
  SharedEvent *ev = event(index);
  return ev != nullptr && ev->is_set() ? 1 : 0;
}

KQ_EXPORT int LG_event_wait(int index, int timeout_ms) {
  if (index < 0 || index >= LG_EVENT_COUNT) return -1;
  SharedEvent *ev = event(index);
  return ev != nullptr && ev->wait(timeout_ms) == velmora::os::WaitResult::Signalled ? 0 : -1;
}

KQ_EXPORT int LG_clean_buf_p(int holding_lock) {
  SharedEvent *request = event(LG_EVENT_FLUSH_REQ);
  if (request == nullptr) {
    const int e = errno;
    if (holding_lock) LG_logbuf_unlock();
    warning(KQMSG_LOG_EVENT_SET, e);
    return -1;
  }
  request->set();
  switch (wait_for_daemon(LG_EVENT_FLUSH_ACK)) {
  case Outcome::Done:
    return 0;
  case Outcome::Fatal:
    if (holding_lock) LG_logbuf_unlock();
    warning(KQMSG_LOG_DAEMON_STOPPED, 0);
    return -1;
  case Outcome::Failed:
    break;
  }
  const int e = errno;
  if (holding_lock) LG_logbuf_unlock();
  warning(KQMSG_LOG_EVENT_WAIT, e);
  return -1;
}

int LG_wait_flush_done(int32_t log, uint32_t end) {
  lg_control *cb = velmora::lg::control();
  SharedEvent *request = event(LG_EVENT_FLUSH_REQ);
  SharedEvent *completion = event(LG_EVENT_FLUSH_CMP);
  if (cb == nullptr || request == nullptr || completion == nullptr) {
    warning(KQMSG_LOG_FLUSH_WAIT, errno);
    return -1;
  }
  for (;;) {
    // The completion count is read before the written word: a round that
    // completes after this point wakes the wait below, and a completion
    // that still stands from an earlier round does not.
    const uint32_t seen = completion->sets();
    // The daemon's written word says what is on disk; a log it has left was
    // made durable before it moved on.
    if (ld(cb->current_log) != log || static_cast<int32_t>(ld(cb->written_pos) - end) >= 0) return 0;
    request->set();
    switch (wait_for_daemon(LG_EVENT_FLUSH_CMP, &seen)) {
    case Outcome::Done:
      break;
    case Outcome::Fatal:
      warning(KQMSG_LOG_FLUSH_STOPPED, 0);
      return -1;
    case Outcome::Failed:
      warning(KQMSG_LOG_FLUSH_WAIT, errno);
      return -1;
    }
  }
}

KQ_EXPORT int LG_daemon_ok(void) {
  lg_control *cb = velmora::lg::control();
  if (LG_rollf_process) return 0;
  if (cb == nullptr) return -1;
  bool full_warned = false;
  for (;;) {
    const int32_t state = ld(cb->state);
    if (state != LG_STATE_SUSPENDED && state != LG_STATE_STARTING && state != LG_STATE_OPENING &&
        state != LG_STATE_FULL)
      break;
    if (state == LG_STATE_FULL && !full_warned) {
      warning(KQMSG_LOG_FILES_FULL);
      full_warned = true;
    }
    kqsleep(kReadyPollSeconds);
    velmora::lg::check_daemon(cb);
  }
  const int32_t state = ld(cb->state);
  return state == LG_STATE_OFF || state == LG_STATE_ACTIVE || state == LG_STATE_SHUTDOWN ? 0 : -1;
}

KQ_EXPORT int LG_get_state(int *state) {
  lg_control *cb = velmora::lg::control();
  if (cb == nullptr) {
    *state = LG_STATE_NEW;
    return 0;
  }
  velmora::lg::check_daemon(cb);
  const int32_t s = ld(cb->state);
  *state = s;
  const int32_t pid = ld(cb->daemon_pid);
  if ((s == LG_STATE_SUSPENDED || s == LG_STATE_SHUTDOWN) && pid != 0 && LG_check_process(pid) == 0) {
    const int32_t request = ld(cb->request);
    if (request == LG_REQUEST_STOP)
      *state = LG_STATE_STOP_PENDING;
    else if (request == LG_REQUEST_SUSPEND)
      *state = LG_STATE_REQ6_PENDING;
  }
  return 0;
}

KQ_EXPORT int LG_set_request(int code) {
  lg_control *cb = velmora::lg::control();
  if (cb == nullptr) return -1;
  int32_t empty = 0;
  // The slot is taken only when empty, also against a concurrent poster.
  return __atomic_compare_exchange_n(&cb->request, &empty, code, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)
             ? 0
             : -1;
}

KQ_EXPORT int LG_check_process(int pid) {
  errno = 0;
  if (pid > 0 && ::kill(pid, 0) == 0) return 0;
  if (pid > 0 && errno == EPERM) {
    errno = EPERM; // exists, but may not be signalled
    return 0;
  }
  errno = (pid <= 0 || errno == ESRCH) ? ESRCH : EINVAL;
  return -1;
}

KQ_EXPORT int LG_current_log(int *number) {
  lg_control *cb = velmora::lg::control();
  *number = cb ? ld(cb->current_log) : 0;
  return 0;
}

KQ_EXPORT int LG_exec_process(const char *name, const char *command_line) {
  if (name == nullptr || DBshmseg == nullptr) return -1;
  const std::string home(velmora::ms_home(DBshmseg));
  const std::string path = home + "bin/" + name;
  // The command line is split into words on blanks; it reaches the program
  // as its arguments, never through a shell.
  std::vector<std::string> argv{path};
  if (command_line != nullptr) {
    std::string word;
    for (const char *p = command_line;; ++p) {
      if (*p == '\0' || *p == ' ' || *p == '\t') {
        if (!word.empty()) argv.push_back(word);
        word.clear();
        if (*p == '\0') break;
      } else {
        word += *p;
      }
    }
  }
  nt_setpgrp();
  const uint32_t tty = get_ttytype();
  set_ttytype(1);
  velmora::os::SpawnOptions opts;
  opts.new_process_group = true;
  const pid_t pid = velmora::os::spawn(argv, opts);
  nt_resetpgrp();
  set_ttytype(tty);
  return pid > 0 ? 0 : -1;
}

KQ_EXPORT void LG_error(int msgno, intptr_t argument) {
  if (g_trace == nullptr) {
    warning(msgno, argument);
    return;
  }
  const time_t now = ::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char when[64] = {};
  asctime_r(&local, when);
  if (const size_t n = std::strlen(when); n > 0 && when[n - 1] == '\n') when[n - 1] = '\0';
  const STR text = kqgetmsg(msgno, argument);
  std::fprintf(g_trace, "\n%s: ", when);
  if (text.length > 0) std::fwrite(text.data, 1, static_cast<size_t>(text.length), g_trace);
  std::fflush(g_trace);
}

KQ_EXPORT int LG_init_trace(const char *name) {
  if (g_trace != nullptr) return 0;
  if (name == nullptr) return -1;
  if (LG_dir_path.length <= 0) {
    int status = 1;
    const STR dir = LG_log_dir_path(STR{0, nullptr}, 1, &status);
    if (status != 0 || dir.length <= 0) return -1;
    LG_dir_path = dir;
  }
  const std::string path =
      std::string(reinterpret_cast<const char *>(LG_dir_path.data), static_cast<size_t>(LG_dir_path.length)) +
      "/" + name;
  g_trace = std::fopen(path.c_str(), retain_lgterr ? "a+" : "w+");
  if (g_trace == nullptr) return -1;
  if (std::freopen(path.c_str(), "a+", stderr) == nullptr) return -1;
  if (std::freopen(path.c_str(), "a+", stdout) == nullptr) return -1;
  return 0;
}
}
