// The shut-down a killed log daemon did not do. Writes outside a transaction
// only append their records to the log buffer; the daemon drains it when a
// writer asks (a prepare, a commit, a structure change) or when it stops.
// When the whole installation is killed, the records appended since the
// last drain are still in the buffer of the main segment it leaves behind:
// they are read from there before the next process joins (which removes
// that segment), and written into the log they belong to once the engine
// is attached, with that log's header as the daemon writes it when it
// leaves a log (no longer fresh, its last record). The roll-forward then
// meets the last value of every record a returned write left in a file,
// and never puts an older one back over it.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>

#include "velmora/kqos.h"
#include "velmora/le_coding.h"
#include "velmora/lglog.h"
#include "velmora/mainseg.h"
#include "velmora/service.h"

namespace {

using velmora::lg::ld;

// A record header's words: the offset of the record before it, the
// length of its text.
constexpr uint32_t kPreviousAt = 4;
constexpr uint32_t kLengthAt = 8;

// The bytes of the log buffer from log offset `from` to `to`, wrapping at
// the end of the ring.
void copy_ring(std::span<const unsigned char> ring, uint32_t from, uint32_t to, unsigned char *out) {
  for (uint32_t pos = from; pos != to;) {
    const uint32_t at = pos % ring.size();
    const uint32_t n = std::min<uint32_t>(to - pos, static_cast<uint32_t>(ring.size()) - at);
    std::memcpy(out, ring.data() + at, n);
    out += n;
    pos += n;
  }
}

// What the control block and ring of a left main segment say is undone;
// false when the segment holds no log being written, or words no daemon
// could have left (then nothing is written anywhere).
bool undone(std::span<const unsigned char> seg, lg_left_log *left) {
  if (seg.size() < MS_LOG_CONTROL + LG_CONTROL_SIZE) return false;
  const auto *cb = reinterpret_cast<const lg_control *>(seg.data() + MS_LOG_CONTROL);
  const int32_t log = ld(cb->current_log);
  if (log <= 0 || (ld(cb->flags) & LG_FLAG_TAPE) != 0) return false;
  const uint32_t ring_at = velmora::ms_word(seg.data(), MSW_LOGBUF);
  const uint32_t ring_size = ld(cb->buf_size);
  if (ring_size == 0 || ring_at > seg.size() || ring_size > seg.size() - ring_at) return false;
  const std::span<const unsigned char> ring = seg.subspan(ring_at, ring_size);
  const uint32_t from = ld(cb->flush_pos);
  uint32_t to = ld(cb->write_pos);
  uint32_t last = ld(cb->last_rec_off);
  const uint32_t capacity = ld(cb->file_capacity);
  if (from < LG_FILE_HEADER || to < from || to - from > ring_size || (capacity != 0 && to > capacity))
    return false;
  // A writer killed while it streamed a record through the ring left it cut
  // short of the end its header gives: it is left out, and the record
  // before it is the log's last. Nobody appended after it, since the next
  // writer completes such a record before appending.
  if ((ld(cb->flags) & LG_FLAG_STREAMING) != 0 && last >= from && last < to &&
      to - last >= LG_RECORD_HEADER) {
    unsigned char header[LG_RECORD_HEADER];
    copy_ring(ring, last, last + LG_RECORD_HEADER, header);
    const uint64_t end = uint64_t{last} + LG_RECORD_HEADER + velmora::load_le32(header + kLengthAt);
    if (end > to) {
      to = last;
      last = velmora::load_le32(header + kPreviousAt);
    }
  }
  left->log = log;
  left->from = from;
  left->last_record = last;
  left->length = to - from;
  left->bytes = nullptr;
  if (left->length > 0) {
    left->bytes = static_cast<unsigned char *>(KQmalloc(left->length));
    copy_ring(ring, from, to, left->bytes);
  }
  return true;
}

bool write_at(int handle, const unsigned char *bytes, uint32_t length, uint32_t at) {
  while (length > 0) {
    const ssize_t put = ::pwrite(handle, bytes, length, at);
    if (put <= 0) return false;
    bytes += put;
    length -= static_cast<uint32_t>(put);
    at += static_cast<uint32_t>(put);
  }
  return true;
}

} // namespace

extern "C" {

KQ_EXPORT int LG_left_log_read(lg_left_log *left) {
  *left = lg_left_log{};
  const std::unique_ptr<velmora::os::LeftSegment> seg = velmora::os::ipc_map_left_segment(MAINSEG_KEY);
  if (!seg) return errno == EBUSY ? -1 : 0;
  return undone(seg->bytes(), left) ? 1 : 0;
}

KQ_EXPORT int LG_left_log_write(lg_left_log *left) {
  if (left->log <= 0) return 0;
  lg_descriptor *d = nullptr;
  if (LG_open(left->log, &d) != 0) return -1;
  // The bytes go where the daemon would have put them, after what it wrote.
  const bool fits = uint64_t{left->from} + left->length <= d->size;
  const bool written = fits && write_at(d->handle, left->bytes, left->length, left->from);
  if (written) {
    d->flags = 0; // no longer fresh: the next daemon takes another log
    d->last_record = left->last_record;
    d->header_dirty = 1;
  }
  return LG_close(&d) == 0 && written ? 0 : -1;
}

KQ_EXPORT void LG_left_log_free(lg_left_log *left) {
  KQfree(left->bytes);
  *left = lg_left_log{};
}
}
