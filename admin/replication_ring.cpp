// The replication ring: the hooks that turn a record write, a record delete
// and a transaction boundary into ring records, the append and the read of
// the ring, its semaphores and the daemons' mailboxes
// (include/velmora/replication.h).
//
// Order of the semaphores: replication semaphore 0 (held by a writer over
// all pieces of one update, so that they stand together) before 3 (held
// for each single copy or read). Every semaphore is held by a guard inside
// a critical section, so signals are delivered only after the release.
#include "velmora/replication.h"

#include "velmora/conv.h"
#include "velmora/dbwrite.h"
#include "velmora/errors.h"
#include "velmora/kqsem.h"
#include "velmora/kqsignal.h"
#include "velmora/le_coding.h"
#include "velmora/mainseg.h"
#include "velmora/message_numbers.h"
#include "velmora/replication_tx.h"
#include "velmora/service.h"

#include <signal.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

namespace velmora::admin {
namespace {

// The per-process record buffer; null while replication is off.
std::unique_ptr<unsigned char[]> g_record;

bool replication_configured() {
  return DBshmseg != nullptr && ms_config_word(DBshmseg, KQC_QDRMODE) != 0 &&
         ms_word(DBshmseg, MS_REPL_BUFSIZE) != 0;
}

// The record buffer, set up on first use when replication was switched on
// after this process started.
unsigned char *record_buffer() {
  if (!g_record && replication_configured()) g_record = std::make_unique<unsigned char[]>(QDR_RECORD_MAX);
  return g_record.get();
}

// Engine semaphore of replication semaphore n: after the file, group and
// process sections and five further semaphores.
int engine_semaphore(int n) {
  return static_cast<int>(ms_config_word(DBshmseg, KQC_FSEMNUM) + ms_config_word(DBshmseg, KQC_GSEMNUM) +
                          ms_config_word(DBshmseg, KQC_PSEMNUM)) +
         5 + n;
}

// Holds replication semaphore n for its lifetime.
class ReplSemaphore {
public:
  explicit ReplSemaphore(int n) : sem_(engine_semaphore(n)) { held_ = semset(sem_) == 0; }
  ~ReplSemaphore() {
    if (held_) semclr(sem_);
  }
  ReplSemaphore(const ReplSemaphore &) = delete;
  ReplSemaphore &operator=(const ReplSemaphore &) = delete;
  bool held() const { return held_; }

private:
  int sem_;
  bool held_ = false;
};

// The ring as this process sees it: positions relative to its start.
struct Ring {
  unsigned char *start = nullptr;
  uint32_t size = 0;
  uint32_t write = 0;
  uint32_t read = 0;

  // False when the words do not describe a ring inside the segment.
  bool load() {
    const uint32_t base = ms_word(DBshmseg, MS_REPL_BUFFER);
    size = ms_word(DBshmseg, MS_REPL_BUFSIZE);
    const uint32_t w = ms_word(DBshmseg, MS_REPL_WRITE), r = ms_word(DBshmseg, MS_REPL_READ);
    if (size == 0 || w < base || r < base || w - base >= size || r - base >= size) return false;
    start = DBshmseg + base;
    write = w - base;
    read = r - base;
    return true;
  }
  bool empty() const { return read == write && start[write] == 0; }
  uint32_t advance(uint32_t at, uint32_t n) const { return static_cast<uint32_t>((uint64_t{at} + n) % size); }
  void copy_in(uint32_t at, const unsigned char *from, uint32_t n) const {
    const uint32_t first = std::min(n, size - at);
    std::memcpy(start + at, from, first);
    std::memcpy(start, from + first, n - first);
  }
  void copy_out(uint32_t at, unsigned char *to, uint32_t n) const {
    while (n > 0) {
      const uint32_t part = std::min(n, size - at);
      std::memcpy(to, start + at, part);
      to += part;
      n -= part;
      at = advance(at, part);
    }
  }
  void store_write(uint32_t at) const {
    ms_set_word(DBshmseg, MS_REPL_WRITE, static_cast<uint32_t>(start - DBshmseg) + at);
  }
  void store_read(uint32_t at) const {
    ms_set_word(DBshmseg, MS_REPL_READ, static_cast<uint32_t>(start - DBshmseg) + at);
  }
};

bool process_alive(uint32_t pid) {
  return pid != 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

enum class Room { Copied, NoRing, ReaderGone };

// One try at copying the record into the ring under semaphore 3.
Room try_copy(const unsigned char *record, uint32_t length, bool *full) {
  CriticalSection cs;
  ReplSemaphore ring_sem(3);
  if (!ring_sem.held()) return Room::NoRing;
  Ring ring;
  if (!ring.load() || length >= ring.size) return Room::NoRing;
  const uint32_t free_space =
      ring.empty() ? ring.size : static_cast<uint32_t>((uint64_t{ring.size} - ring.write + ring.read) % ring.size);
  // Strictly less: the terminator's byte always stays free.
  if (!(length < free_space)) {
    *full = true;
    return Room::Copied;
  }
  *full = false;
  const uint32_t at = ring.write;
  ring.copy_in(at, record, length);
  const uint32_t next = ring.advance(at, length);
  ring.start[next] = 0;
  ring.store_write(next);
  __atomic_store_n(ring.start + at + QDR_FLAG, static_cast<unsigned char>(1), __ATOMIC_RELEASE);
  return Room::Copied;
}

// Copies one built record into the ring, waiting in one-second steps while
// it is full. While the draining process (replication process 1) is alive
// the wait has no end; once it is gone the record is given up after
// QDR_READER_GONE_SECONDS with warning 960905, no semaphore of the ring
// held meanwhile. 0, or -1 when the record was not appended.
int put_record(const unsigned char *record) {
  const uint32_t length = load_le32(record + QDR_LENGTH);
  int gone_for = 0;
  for (;;) {
    bool full = false;
    const Room r = try_copy(record, length, &full);
    if (r == Room::NoRing) return -1;
    if (!full) return 0;
    if (process_alive(ms_word(DBshmseg, MS_QDRLOG_PID)))
      gone_for = 0;
    else if (++gone_for > QDR_READER_GONE_SECONDS) {
      warning(KQMSG_REPL_READER_GONE);
      return -1;
    }
    kqsleep(1);
  }
}

void fill_header(unsigned char *rec, uint32_t file, uint32_t txno, int op) {
  std::memset(rec, 0, QDR_DATA);
  store_le16(rec + QDR_OP, static_cast<uint16_t>(op));
  store_le32(rec + QDR_FILE, file);
  store_le32(rec + QDR_TXNO, txno);
}

// Appends the further pieces of data (piece 2, 3, ..., the last one
// QDR_LAST_PIECE), each with the header already in rec.
int put_pieces(unsigned char *rec, const unsigned char *data, uint32_t remaining) {
  uint32_t piece = 2;
  while (remaining > 0) {
    const uint32_t p = std::min<uint32_t>(remaining, QDR_PIECE_DATA);
    remaining -= p;
    store_le32(rec + QDR_COUNT, p);
    std::memcpy(rec + QDR_DATA, data, p);
    data += p;
    store_le32(rec + QDR_LENGTH, QDR_DATA + p);
    store_le32(rec + QDR_PIECE, remaining > 0 ? piece++ : QDR_LAST_PIECE);
    if (put_record(rec) != 0) return -1;
  }
  return 0;
}

uint32_t length_of(STR s) {
  return s.length > 0 && s.data != nullptr ? static_cast<uint32_t>(s.length) : 0;
}

} // namespace

int log_write(uint32_t file, uint32_t txno, int op, STR key, STR data) {
  unsigned char *rec = record_buffer();
  const uint32_t n = length_of(key), d = length_of(data);
  if (rec == nullptr || n > QDR_FIRST_DATA) return -1;
  fill_header(rec, file, txno, op);
  store_le32(rec + QDR_COUNT, n);
  if (n) std::memcpy(rec + QDR_DATA, key.data, n);
  const uint32_t p = std::min(d, QDR_FIRST_DATA - n);
  store_le32(rec + QDR_DATA + n, p);
  if (p) std::memcpy(rec + QDR_DATA + 4 + n, data.data, p);
  store_le32(rec + QDR_LENGTH, QDR_DATA + 4 + n + p);
  store_le32(rec + QDR_PIECE, p < d ? 1 : 0);
  CriticalSection cs;
  ReplSemaphore update(0);
  if (!update.held() || put_record(rec) != 0) return -1;
  return put_pieces(rec, data.data + p, d - p);
}

int log_delete(uint32_t file, uint32_t txno, int op, STR key) {
  unsigned char *rec = record_buffer();
  const uint32_t n = length_of(key);
  if (rec == nullptr || n > QDR_PIECE_DATA) return -1;
  fill_header(rec, file, txno, op);
  store_le32(rec + QDR_COUNT, n);
  if (n) std::memcpy(rec + QDR_DATA, key.data, n);
  store_le32(rec + QDR_LENGTH, QDR_DATA + n);
  CriticalSection cs;
  ReplSemaphore update(0);
  return update.held() ? put_record(rec) : -1;
}

int log_tx(uint32_t txno, int op, STR payload) {
  unsigned char *rec = record_buffer();
  if (rec == nullptr) return -1;
  const uint32_t d = length_of(payload);
  fill_header(rec, 0, txno, op);
  const uint32_t p = std::min<uint32_t>(d, QDR_PIECE_DATA);
  store_le32(rec + QDR_COUNT, p);
  if (p) std::memcpy(rec + QDR_DATA, payload.data, p);
  store_le32(rec + QDR_LENGTH, QDR_DATA + p);
  store_le32(rec + QDR_PIECE, p < d ? 1 : 0);
  CriticalSection cs;
  ReplSemaphore update(0);
  if (!update.held() || put_record(rec) != 0) return -1;
  return put_pieces(rec, payload.data + p, d - p);
}

} // namespace velmora::admin

using namespace velmora;
using namespace velmora::admin;

extern "C" {

KQ_EXPORT void QDRinit(void) {
  if (replication_configured() && !g_record) g_record = std::make_unique<unsigned char[]>(QDR_RECORD_MAX);
}

KQ_EXPORT void QDRfin(void) {
  g_record.reset();
}

// The file layer's hooks. The file number is the file's replication id (the
// second id the callers pass is the same word).
KQ_EXPORT int QDRlog_write(uint32_t replid, uint32_t, int txno, int kind, STR id, STR record) {
  return log_write(replid, static_cast<uint32_t>(txno), kind, id, record);
}
KQ_EXPORT int QDRlog_delete(uint32_t replid, uint32_t, int txno, int kind, STR id) {
  return log_delete(replid, static_cast<uint32_t>(txno), kind, id);
}
// The transaction layer's hook: file number 0, the phase as the operation.
KQ_EXPORT int QDRlog_tx(int, int32_t txno, int phase, STR list) {
  return log_tx(static_cast<uint32_t>(txno), phase, list);
}

KQ_EXPORT int QDRread_data(unsigned char *buffer) {
  if (buffer == nullptr || DBshmseg == nullptr) return -1;
  CriticalSection cs;
  ReplSemaphore ring_sem(3);
  Ring ring;
  if (!ring_sem.held() || !ring.load() || ring.empty()) return -1;
  if (__atomic_load_n(ring.start + ring.read + QDR_FLAG, __ATOMIC_ACQUIRE) == 0) return 0;
  ring.copy_out(ring.read, buffer, QDR_RECORD_MAX);
  const uint32_t length = load_le32(buffer + QDR_LENGTH);
  if (length < QDR_DATA || length > QDR_RECORD_MAX) {
    // Not a record: what follows cannot be found again, so the ring is
    // emptied rather than read as records.
    ring.store_read(ring.write);
    ring.start[ring.write] = 0;
    return -1;
  }
  ring.store_read(ring.advance(ring.read, length));
  return 1;
}

KQ_EXPORT int QDRsemset(int n) {
  if (n < 0 || n > 3 || DBshmseg == nullptr) return -1;
  return semset(engine_semaphore(n)) == 0 ? 0 : -1;
}

KQ_EXPORT int QDRsemclr(int n) {
  if (n < 0 || n > 3 || DBshmseg == nullptr) return -1;
  semclr(engine_semaphore(n));
  return 0;
}

KQ_EXPORT int QDRset_shm_message(int w1, int w2, int w3, int w4, int mailbox) {
  if ((mailbox != 1 && mailbox != 2) || DBshmseg == nullptr) return -1;
  const mainseg_offset box = mailbox == 1 ? MS_REPL_MAILBOX1 : MS_REPL_MAILBOX2;
  for (;;) {
    {
      CriticalSection cs;
      ReplSemaphore mail(2);
      if (!mail.held()) return -1;
      if (ms_entry(DBshmseg, box, 0) == 0) {
        ms_set_entry(DBshmseg, box, 1, static_cast<uint32_t>(w2));
        ms_set_entry(DBshmseg, box, 2, static_cast<uint32_t>(w3));
        ms_set_entry(DBshmseg, box, 3, static_cast<uint32_t>(w4));
        ms_set_entry(DBshmseg, box, 0, static_cast<uint32_t>(w1));
        return 0;
      }
    }
    kqsleep(1);
  }
}

KQ_EXPORT int QDRnapms(int milliseconds) {
  if (milliseconds <= 0) return 0;
  timespec t{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
  return 0;
}

KQ_EXPORT uint32_t QDRcrc32(int length, const unsigned char *data) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i << 24;
      for (int k = 0; k < 8; ++k)
        c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
      t[i] = c;
    }
    return t;
  }();
  if (length < 1 || data == nullptr) return 0;
  uint32_t crc = 0;
  for (int i = 0; i < length; ++i)
    crc = (crc << 8) ^ table[((crc >> 24) ^ data[i]) & 0xFF];
  return crc;
}

} // extern "C"
