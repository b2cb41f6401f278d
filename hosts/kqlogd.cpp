// The log daemon stand-in: drains the log buffer into the current log file
// (docs/placeholders.md says what it lacks).
//
//   kqlogd [-log N] [-dir DIRECTORY] [-nosync]
//
// It records its process id in the log control block, opens log N (by
// default the first fresh log of the log directory, "LOGS.DIR" of the log
// configuration; with -dir, log N of DIRECTORY), and makes logging active.
// With no log to write, logging is off (state 2) until the stop. Then,
// woken by the drain-request event (or every half second), it copies the
// bytes between the drained and the written position out of the ring into
// the log file at their log offsets, acknowledges the drain, makes the
// bytes durable (fdatasync, unless -nosync) and signals the write's
// completion. When a writer marks the current log full it advances to the
// next log number of the directory, when that log exists and is fresh, or
// reports the logs full (state 8). A stop request (10 in the request word),
// SIGTERM or SIGINT drains what is left, writes the log header and ends
// with the state "shut down" (10).
#include "daemon_common.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "velmora/lglog.h"
#include "velmora/mainseg.h"
#include "velmora/service.h"
#include "velmora/session.h"

namespace {

using velmora::lg::ld;
using velmora::lg::st;

constexpr int kIdleWakeMs = 500;

struct Options {
  int32_t log = 0;
  std::string dir;
  bool sync = true;
};

struct Daemon {
  lg_control *cb = nullptr;
  lg_descriptor *log = nullptr;
  Options opt;

  bool open_log(int32_t number) {
    if (!opt.dir.empty()) return LG_RFopen(opt.dir.data(), number, &log) == 0;
    return LG_open(number, &log) == 0;
  }

  // Makes log `number` the current log: positions from its first record.
  bool start_log(int32_t number) {
    if (!open_log(number)) return false;
    if ((log->flags & 1) == 0) { // not a fresh log
      LG_close(&log);
      return false;
    }
    log->flags = 0;
    log->header_dirty = 1;
    st(cb->current_log, number);
    st(cb->active_log, number);
    st(cb->last_rec_off, 0u);
    st(cb->write_pos, static_cast<uint32_t>(LG_FILE_HEADER));
    st(cb->flush_pos, static_cast<uint32_t>(LG_FILE_HEADER));
    st(cb->written_pos, static_cast<uint32_t>(LG_FILE_HEADER));
    st(cb->file_capacity, log->size);
    return true;
  }

  void tick_clock() {
    const auto now = static_cast<uint32_t>(::time(nullptr));
    st(cb->clock_a, now);
    st(cb->clock_b, now);
  }

  // Copies [flush_pos, write_pos) out of the ring into the log file.
  bool drain() {
    const uint32_t w = ld(cb->write_pos);
    const uint32_t f = ld(cb->flush_pos);
    if (w == f) return true;
    if (log == nullptr) return false; // the logs ran full: nowhere to write
    const uint32_t b = ld(cb->buf_size);
    const auto *ring = reinterpret_cast<const unsigned char *>(static_cast<uintptr_t>(ld(cb->buf_addr)));
    const uint32_t at = f % b;
    const uint32_t n = w - f;
    const uint32_t first = n < b - at ? n : b - at;
    if (pwrite(log->handle, ring + at, first, f) != static_cast<ssize_t>(first)) return false;
    if (first < n && pwrite(log->handle, ring, n - first, f + first) != static_cast<ssize_t>(n - first))
      return false;
    st(cb->flush_pos, w);
    log->last_record = ld(cb->last_rec_off);
    log->header_dirty = 1;
    return true;
  }

  // Answers one drain request: drain, acknowledge, make durable, complete.
  bool serve_request() {
    LG_event_reset(LG_EVENT_FLUSH_REQ);
    LG_event_reset(LG_EVENT_FLUSH_ACK);
    LG_event_reset(LG_EVENT_FLUSH_CMP);
    if (log == nullptr) return true; // the logs ran full: nothing can be written
    if (!drain()) return false;
    const uint32_t drained = ld(cb->flush_pos);
    LG_event_set(LG_EVENT_FLUSH_ACK);
    if (opt.sync && fdatasync(log->handle) != 0) return false;
    // Waiters compare this word with their records' ends: a completion
    // event still standing from an earlier round tells them nothing.
    st(cb->written_pos, drained);
    LG_event_set(LG_EVENT_FLUSH_CMP);
    return true;
  }

  // A writer found the current log full: go on in the next log. False when
  // the log left could not be made durable.
  bool advance() {
    // The logs ran full before: there is no current log to leave, and the
    // state stays "logs full".
    if (log == nullptr) return true;
    const int32_t next = ld(cb->current_log) + 1;
    // What was drained into this log is made durable before it is left:
    // waiters for its records take the change of log as their completion.
    if (!drain() || (opt.sync && fdatasync(log->handle) != 0)) return false;
    unsigned char header[LG_FILE_HEADER];
    LG_write_header(log, header);
    LG_close(&log);
    if (start_log(next)) {
      __atomic_and_fetch(&cb->flags, ~uint32_t{LG_FLAG_FILE_FULL}, __ATOMIC_ACQ_REL);
    } else {
      st(cb->state, LG_STATE_FULL);
    }
    return true;
  }

  void fatal(const char *why) {
    std::fprintf(stderr, "kqlogd: %s\n", why);
    LG_event_set(LG_EVENT_FATAL);
    st(cb->state, LG_STATE_CRASHED);
  }
};

bool parse(int argc, char **argv, Options *o) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-log") == 0 && i + 1 < argc)
      o->log = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "-dir") == 0 && i + 1 < argc)
      o->dir = argv[++i];
    else if (std::strcmp(argv[i], "-nosync") == 0)
      o->sync = false;
    else
      return false;
  }
  return true;
}

} // namespace

int main(int argc, char **argv) {
  Daemon d;
  if (!parse(argc, argv, &d.opt)) {
    std::fputs("usage: kqlogd [-log N] [-dir DIRECTORY] [-nosync]\n", stderr);
    return 2;
  }
  velmora::hosts::catch_stop_signals();
  if (!velmora_attach()) {
    std::fputs("kqlogd: unable to attach the engine (see the event log)\n", stderr);
    return 1;
  }
  if (shminit(1) != 0) {
    std::fputs("kqlogd: unable to start the engine's shared tables\n", stderr);
    velmora_detach();
    return 1;
  }
  d.cb = velmora::lg::control_of(DBshmseg);
  st(d.cb->request, 0);
  st(d.cb->daemon_pid, static_cast<int32_t>(getpid()));
  st(d.cb->state, LG_STATE_STARTING);
  LG_event_reset(LG_EVENT_FATAL);
  d.tick_clock();
  // Transactions begun before this daemon cannot be logged by it.
  st(d.cb->first_txn, static_cast<int32_t>(velmora::ms_word(DBshmseg, MS_TXCOUNT) - 1));
  st(d.cb->capacity_txn, 0);
  if (d.opt.log == 0 && d.opt.dir.empty() && LG_next_log(1, &d.opt.log) != 0) d.opt.log = 0;
  if (d.opt.log == 0) {
    // No log configured: logging is off until a stop.
    st(d.cb->state, LG_STATE_OFF);
    while (!velmora::hosts::stop_requested() && ld(d.cb->request) != LG_REQUEST_STOP)
      LG_event_wait(LG_EVENT_FLUSH_REQ, kIdleWakeMs);
    st(d.cb->request, 0);
    st(d.cb->daemon_pid, 0);
    velmora_detach();
    return 0;
  }
  if (!d.start_log(d.opt.log)) {
    d.fatal("the log file cannot be opened or is not fresh");
    velmora_detach();
    return 1;
  }
  __atomic_and_fetch(&d.cb->flags, ~uint32_t{LG_FLAG_FILE_FULL}, __ATOMIC_ACQ_REL);
  st(d.cb->state, LG_STATE_ACTIVE);

  int rc = 0;
  while (!velmora::hosts::stop_requested() && ld(d.cb->request) != LG_REQUEST_STOP) {
    d.tick_clock();
    const bool asked = LG_event_is_set(LG_EVENT_FLUSH_REQ) != 0;
    if (asked && !d.serve_request()) {
      d.fatal("cannot write the log file");
      rc = 1;
      break;
    }
    if ((ld(d.cb->flags) & LG_FLAG_FILE_FULL) != 0 && (ld(d.cb->flags) & LG_FLAG_STREAMING) == 0 &&
        !d.advance()) {
      d.fatal("cannot write the log file");
      rc = 1;
      break;
    }
    if (!asked) {
      // Sleep until the next request (or the idle wake-up, to tick the clock).
      LG_event_wait(LG_EVENT_FLUSH_REQ, kIdleWakeMs);
    }
  }
  if (rc == 0) {
    // Stop: drain what is left, write the header, report the shut-down.
    st(d.cb->state, LG_STATE_SHUTDOWN);
    d.serve_request();
    unsigned char header[LG_FILE_HEADER];
    if (d.log != nullptr) LG_write_header(d.log, header);
    LG_close(&d.log);
    st(d.cb->request, 0);
  }
  st(d.cb->daemon_pid, 0);
  velmora_detach();
  return rc;
}
