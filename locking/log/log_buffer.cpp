// The log buffer: the ring in the main segment into which sessions append
// log records (a 24-byte header and the record text) under the log-buffer
// lock, and from which the log daemon drains them without that lock.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <span>

#include "velmora/errors.h"
#include "velmora/fileheader.h"
#include "velmora/kqlock.h"
#include "velmora/kqsem.h"
#include "velmora/kqsignal.h"
#include "velmora/lglog.h"
#include "velmora/service.h"
#include "velmora/output_buffer.h"

extern "C" {
KQ_EXPORT lg_control *glgcontrol = nullptr;
}

namespace velmora::lg {

lg_control *control() {
  if (glgcontrol == nullptr && DBshmseg != nullptr) glgcontrol = velmora::lg::control_of(DBshmseg);
  return glgcontrol;
}

} // namespace velmora::lg

namespace {

using velmora::lg::ld;
using velmora::lg::st;
using velmora::storage::store_le32;

constexpr int kPollMs = 10;
constexpr int kClockTries = 33;
constexpr unsigned char kRecordBlank = 0x20;
constexpr const char *kDaemonGone = "Cannot log data, Log daemon has shut down or crashed.";
constexpr const char *kLogsFull = "Log files are full, contact System Administrator !";

int logbuf_semaphore() {
  return _PSEMNUM + _USEMNUM + _FSEMNUM + 3;
}

constexpr int kFullRingPauseUs = 50;

void sleep_us(int us) {
  timespec ts{0, static_cast<long>(us) * 1000L};
  nanosleep(&ts, nullptr);
}

void sleep_ms(int ms) {
  timespec ts{0, static_cast<long>(ms) * 1000000L};
  nanosleep(&ts, nullptr);
}

// Holds the log-buffer lock (with Icritical raised) until released or
// destroyed; releases it exactly once.
class LogBufferLock {
public:
  LogBufferLock() { LG_logbuf_lock(); }
  ~LogBufferLock() { release(); }
  void release() {
    if (!held_) return;
    held_ = false;
    LG_logbuf_unlock();
  }
  // The lock was given back by someone else (a failed drain request).
  void forget() { held_ = false; }
  LogBufferLock(const LogBufferLock &) = delete;
  LogBufferLock &operator=(const LogBufferLock &) = delete;

private:
  bool held_ = true;
};

// The ring: B bytes at the control block's buffer address.
struct Ring {
  unsigned char *base;
  uint32_t size;

  uint32_t used(const lg_control *cb) const { return ld(cb->write_pos) - ld(cb->flush_pos); }
  uint32_t free_space(const lg_control *cb) const { return size - used(cb); }
  // Copies bytes at log offset pos, wrapping at the end of the ring.
  void put(uint32_t pos, std::span<const unsigned char> bytes) const {
    const uint32_t at = pos % size;
    const size_t first = std::min<size_t>(bytes.size(), size - at);
    std::memcpy(base + at, bytes.data(), first);
    if (first < bytes.size()) std::memcpy(base, bytes.data() + first, bytes.size() - first);
  }
};

Ring ring_of(const lg_control *cb) {
  return Ring{reinterpret_cast<unsigned char *>(static_cast<uintptr_t>(ld(cb->buf_addr))), ld(cb->buf_size)};
}

// The daemon's clock when its two copies agree, else the session's own.
uint32_t record_time(const lg_control *cb) {
  for (int i = 0; i < kClockTries; ++i) {
    const uint32_t a = ld(cb->clock_a);
    if (a == ld(cb->clock_b)) return a;
  }
  return static_cast<uint32_t>(::time(nullptr));
}

void fill_header(unsigned char *h, const lg_control *cb, int32_t length, int type, int op) {
  store_le32(h, static_cast<uint32_t>(ld(cb->current_log)));
  store_le32(h + 4, ld(cb->last_rec_off));
  store_le32(h + 8, static_cast<uint32_t>(length));
  store_le32(h + 12, record_time(cb));
  h[16] = static_cast<unsigned char>(type);
  h[17] = kRecordBlank;
  const uint16_t cls = op == LG_OP_STRUCTURE ? 1 : op == LG_OP_COMMIT ? 2 : 0;
  h[18] = static_cast<unsigned char>(cls);
  h[19] = static_cast<unsigned char>(cls >> 8);
  store_le32(h + 20, 0);
}

bool stopped(int32_t state) {
  return state == LG_STATE_CRASHED || state == LG_STATE_SHUTDOWN;
}

// Where the record this process appended last ends: its log and the log
// offset after it; log 0 while it has appended nothing.
struct AppendedEnd {
  uint32_t log = 0;
  uint32_t end = 0;
};
AppendedEnd g_appended;

uint32_t *g_lsn_sink = nullptr;

// The record just appended: this process's last LSN, and the sink's copy.
void note_appended(const lg_control *cb, uint32_t pos) {
  LG_last_lsn[0] = static_cast<uint32_t>(ld(cb->current_log));
  LG_last_lsn[1] = pos;
  if (g_lsn_sink != nullptr) {
    __atomic_store_n(&g_lsn_sink[0], LG_last_lsn[0], __ATOMIC_RELEASE);
    __atomic_store_n(&g_lsn_sink[1], LG_last_lsn[1], __ATOMIC_RELEASE);
  }
}

// Asks for the drain until it has taken the bytes up to `end` of `log` out
// of the ring, then, when `written` is set, waits until the daemon has
// written them to the log file: 0, or -6 when the daemon could not be
// reached or failed. A log the daemon has left was written whole before it
// moved on.
int wait_for_daemon_write(lg_control *cb, uint32_t log, uint32_t end, bool written) {
  do {
    if (LG_clean_buf_p(0) != 0) return -6;
  } while (static_cast<int32_t>(ld(cb->flush_pos) - end) < 0 && !stopped(ld(cb->state)) &&
           log == static_cast<uint32_t>(ld(cb->current_log)));
  if (!written) return 0;
  return LG_wait_flush_done(static_cast<int32_t>(log), end) != 0 ? -6 : 0;
}

// Copies as much of bytes as the ring takes, asking the daemon to drain
// between pieces; the caller holds the lock. 0, or -6 when a drain failed
// (the lock has then been released).
int stream(lg_control *cb, const Ring &ring, std::span<const unsigned char> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const uint32_t pos = ld(cb->write_pos);
    const size_t n = std::min<size_t>(bytes.size() - done, ring.free_space(cb));
    ring.put(pos, bytes.subspan(done, n));
    st(cb->write_pos, pos + static_cast<uint32_t>(n));
    done += n;
    if (done == bytes.size()) break;
    // A pass that found the ring full met an acknowledgement that still
    // stood from an earlier drain: give the daemon a moment.
    if (n == 0) sleep_us(kFullRingPauseUs);
    if (LG_clean_buf_p(1) != 0) return -6;
  }
  return 0;
}

// Makes the record at log offset pos visible up to log offset end: the
// offset of the last record and the write position change in one store,
// so that a writer killed at any point leaves them agreeing (the next
// record's header names the last one as the record before it).
void publish(lg_control *cb, uint32_t pos, uint32_t end) {
  static_assert((MS_LOG_CONTROL + offsetof(lg_control, last_rec_off)) % 8 == 0 &&
                offsetof(lg_control, write_pos) == offsetof(lg_control, last_rec_off) + 4);
  using Pair = uint64_t __attribute__((may_alias));
  __atomic_store_n(reinterpret_cast<Pair *>(&cb->last_rec_off), uint64_t{pos} | uint64_t{end} << 32,
                   __ATOMIC_RELEASE);
}

// Puts a streamed record's header into the ring whole, at once, asking for
// drains until it fits: a writer that dies in the middle of the record
// leaves at least the header, which says where the record ends. 0, or -6
// when a drain failed (the lock has then been released).
int put_header(lg_control *cb, const Ring &ring, std::span<const unsigned char> header) {
  while (ring.free_space(cb) < header.size()) {
    sleep_us(kFullRingPauseUs);
    if (LG_clean_buf_p(1) != 0) return -6;
  }
  const uint32_t pos = ld(cb->write_pos);
  ring.put(pos, header);
  publish(cb, pos, pos + static_cast<uint32_t>(header.size()));
  return 0;
}

// The text length of the record at log offset pos, of which `in_ring` bytes
// have been appended: from the ring while its bytes there are not yet
// overwritten, else from the log file (everything appended is drained).
bool declared_length(const lg_control *cb, const Ring &ring, uint32_t pos, uint32_t in_ring, uint32_t *length) {
  constexpr uint32_t kLengthAt = 8;
  unsigned char bytes[4];
  if (in_ring <= ring.size + kLengthAt) {
    for (uint32_t i = 0; i < sizeof bytes; ++i)
      bytes[i] = ring.base[(pos + kLengthAt + i) % ring.size];
  } else if (!velmora::lg::read_log_bytes(ld(cb->current_log), pos + kLengthAt, bytes)) {
    return false;
  }
  *length = velmora::storage::load_le32(bytes);
  return true;
}

// The streaming flag found set by the taker of the lock: its writer died
// in the middle of a record, and what others append next would be read as
// the record's rest. The rest is filled with zeros up to the length the
// record's header gives (the reader passes over a record whose text is not
// whole when the chain goes on after it); the record stays the last one
// appended. 0, or -6 when a drain failed (the lock has then been released).
int finish_cut_off_record(lg_control *cb, const Ring &ring) {
  // The writer may have died before its header was put: the last record is
  // then whole, and the fill below comes to nothing.
  const uint32_t pos = ld(cb->last_rec_off);
  const uint32_t in_ring = ld(cb->write_pos) - pos;
  if (pos >= LG_FILE_HEADER && in_ring >= LG_RECORD_HEADER) {
    // Everything appended reaches the log file first.
    while (ld(cb->flush_pos) != ld(cb->write_pos)) {
      sleep_us(kFullRingPauseUs);
      if (LG_clean_buf_p(1) != 0) return -6;
    }
    uint32_t length = 0;
    const bool known = declared_length(cb, ring, pos, in_ring, &length);
    const uint64_t end = uint64_t{pos} + LG_RECORD_HEADER + length;
    if (!known || end < uint64_t{pos} + in_ring || end > ld(cb->file_capacity)) {
      // Not a record this writer could have appended: left as it is, the
      // log ends there for its readers.
      warning(KQMSG_LOG_STREAM_FAILED, static_cast<intptr_t>(pos));
    } else {
      static constexpr unsigned char kZeros[512] = {};
      for (uint32_t rest = static_cast<uint32_t>(end - pos - in_ring); rest > 0;) {
        const uint32_t n = std::min<uint32_t>(rest, sizeof kZeros);
        if (stream(cb, ring, std::span(kZeros, n)) != 0) return -6;
        rest -= n;
      }
    }
  }
  __atomic_and_fetch(&cb->flags, ~uint32_t{LG_FLAG_STREAMING}, __ATOMIC_ACQ_REL);
  return 0;
}

} // namespace

extern "C" {

int LG_logbuf_lock(void) {
  ++Icritical;
  semset(logbuf_semaphore());
  return 0;
}

int LG_logbuf_unlock(void) {
  semclr(logbuf_semaphore());
  kq_critical_leave();
  return 0;
}

KQ_EXPORT int LG_clearlock(void) {
  semclr(logbuf_semaphore());
  return 0;
}

int LG_stream_write(const unsigned char *bytes, int32_t length) {
  if (length <= 0) return 0;
  lg_control *cb = velmora::lg::control();
  return stream(cb, ring_of(cb), std::span(bytes, static_cast<size_t>(length)));
}

KQ_EXPORT int LG_log_write(const unsigned char *text, int32_t length, int type, int32_t age_txn, int op) {
  glgcontrol = nullptr;
  lg_control *cb = velmora::lg::control();
  if (cb == nullptr) return 0;
  const Ring ring = ring_of(cb);
  bool full_message_due = true;
  const bool flush_after = op == LG_OP_PREPARE || op == LG_OP_STRUCTURE;
  const bool age_checks = op != LG_OP_COMMIT && op != LG_OP_ROLLBACK;
  const uint32_t total = static_cast<uint32_t>(length) + LG_RECORD_HEADER;
  uint32_t record_end = 0;

  for (;;) {
    // Wait until logging is active and the current log file can take records.
    int32_t state = ld(cb->state);
    if (stopped(state)) {
      std::fputs(kDaemonGone, velmora::error_output());
      return -3;
    }
    if (state == LG_STATE_OFF) return 0;
    bool daemon_gone = false;
    while ((ld(cb->flags) & LG_FLAG_FILE_FULL) != 0 && !daemon_gone) {
      sleep_ms(kPollMs);
      velmora::lg::check_daemon(cb);
      daemon_gone = stopped(ld(cb->state));
    }
    while (ld(cb->state) == LG_STATE_ACTIVE && ld(cb->file_capacity) == 0) {
      sleep_ms(kPollMs);
      velmora::lg::check_daemon(cb);
    }
    state = ld(cb->state);
    if (state == LG_STATE_FULL && full_message_due) {
      std::fputs(kLogsFull, velmora::error_output());
      full_message_due = false;
    }
    if (state != LG_STATE_ACTIVE) {
      sleep_ms(kPollMs);
      velmora::lg::check_daemon(cb);
      continue;
    }

    LogBufferLock lock;
    if (ld(cb->state) != LG_STATE_ACTIVE) {
      lock.release();
      sleep_ms(kPollMs);
      continue;
    }
    if ((ld(cb->flags) & LG_FLAG_STREAMING) != 0 && finish_cut_off_record(cb, ring) != 0) {
      lock.forget(); // the failed drain request gave the lock back
      return -6;
    }
    if (age_txn != 0 && age_checks && age_txn <= ld(cb->first_txn)) {
      std::fprintf(velmora::error_output(), "Transaction %i was started before the current log daemon.\n", age_txn);
      std::fflush(stderr);
      return -4;
    }
    const bool tape = (ld(cb->flags) & LG_FLAG_TAPE) != 0;
    const uint32_t capacity = ld(cb->file_capacity);
    if (!tape && total > capacity) {
      warning(KQMSG_LOG_RECORD_TOO_LARGE, age_txn != 0 ? age_txn : length);
      return -5;
    }
    if (age_txn != 0 && age_checks && age_txn <= ld(cb->capacity_txn)) {
      std::fprintf(velmora::error_output(), "Duration or size of transaction %i exceeded total log file capacity.\n", age_txn);
      std::fflush(stderr);
      return -7;
    }
    if (!tape && total > capacity - ld(cb->write_pos)) {
      // The current log file cannot take the record: ask for the next one.
      __atomic_or_fetch(&cb->flags, LG_FLAG_FILE_FULL, __ATOMIC_ACQ_REL);
      lock.release();
      if (LG_clean_buf_p(0) != 0) return -6;
      continue;
    }

    unsigned char header[LG_RECORD_HEADER];
    fill_header(header, cb, length, type, op);
    const uint32_t pos = ld(cb->write_pos);
    if (total > ring.free_space(cb)) {
      if ((ld(cb->flags) & LG_FLAG_FILE_FULL) != 0) {
        lock.release();
        if (LG_clean_buf_p(0) != 0) return -6;
        continue;
      }
      // Larger than the free space: stream it through the ring in pieces.
      note_appended(cb, pos);
      __atomic_or_fetch(&cb->flags, LG_FLAG_STREAMING, __ATOMIC_ACQ_REL);
      int rc = 1;
      if (ld(cb->state) == LG_STATE_ACTIVE) {
        rc = put_header(cb, ring, std::span<const unsigned char>(header, LG_RECORD_HEADER));
        if (rc == 0 && length > 0) rc = stream(cb, ring, std::span(text, static_cast<size_t>(length)));
      }
      __atomic_and_fetch(&cb->flags, ~uint32_t{LG_FLAG_STREAMING}, __ATOMIC_ACQ_REL);
      if (rc == 1) {
        lock.release();
        continue;
      }
      if (rc != 0) {
        lock.forget(); // the failed drain request gave the lock back
        warning(KQMSG_LOG_STREAM_FAILED, rc);
        return rc;
      }
    } else {
      ring.put(pos, std::span<const unsigned char>(header, LG_RECORD_HEADER));
      if (length > 0) ring.put(pos + LG_RECORD_HEADER, std::span(text, static_cast<size_t>(length)));
      // The record becomes visible to the daemon only once it is whole.
      publish(cb, pos, pos + total);
      note_appended(cb, pos);
    }
    record_end = pos + total;
    break;
  }
  g_appended = AppendedEnd{LG_last_lsn[0], record_end};

  if (flush_after) {
    // Ask for the drain until it has reached this record, then wait for the
    // daemon's write.
    const bool written = (ld(cb->flags) & LG_FLAG_WRITE_THROUGH) != 0 || op == LG_OP_STRUCTURE;
    return wait_for_daemon_write(cb, LG_last_lsn[0], record_end, written);
  }
  return 0;
}
}

namespace velmora::lg {

void set_appended_lsn_sink(uint32_t *sink) {
  g_lsn_sink = sink;
}

int wait_appended_written() {
  lg_control *cb = control();
  if (cb == nullptr || g_appended.log == 0) return 0;
  const AppendedEnd a = g_appended;
  // Logging switched off or shut down since: nothing more will be written.
  const int32_t state = ld(cb->state);
  if (state == LG_STATE_OFF || state == LG_STATE_SHUTDOWN || state == LG_STATE_NEW) return 0;
  if (a.log != static_cast<uint32_t>(ld(cb->current_log))) return 0;
  // The written word covers the drain: no separate wait for it.
  return LG_wait_flush_done(static_cast<int32_t>(a.log), a.end) != 0 ? -6 : 0;
}

} // namespace velmora::lg
