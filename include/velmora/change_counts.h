/*
 * The block change counts and the write-latch words of the main segment.
 *
 * MS_CHANGE_COUNTS 32-bit counters lie in the 1024 bytes the segment's size
 * formula leaves after the dynamic-file table, from the first 64-byte
 * boundary at least 64 bytes past that table's end
 * (velmora::change_counts_offset). Every write to a file bumps the count of
 * each 4096-byte span of offsets it touches, once before its transfer and
 * once after; span n of every file uses count n mod MS_CHANGE_COUNTS. A
 * process that kept a block it read can so tell whether any write touched
 * those offsets since (storage/group_cache.h).
 *
 * MS_LATCH_WORDS 64-bit write-latch words follow the counts. Each group of
 * every file answers to one of them (velmora::write_latch_word): its low 16
 * bits count the WRITE latches held on the groups it answers for, and each
 * give of such a latch adds one to the bits above, taking one off the
 * count. A reader that found the word's count 0 and the word the same after
 * it read a group block knows that no WRITE latch on that group was held
 * meanwhile (locking/lock/read_latches.cpp).
 */
#ifndef VELMORA_CHANGE_COUNTS_H
#define VELMORA_CHANGE_COUNTS_H

#include <stdint.h>

#include "velmora/export.h"

#define MS_CHANGE_COUNTS 128
#define MS_LATCH_WORDS 32

KQ_EXTERN_C_BEGIN
/* The attached segment's change counts; null while no segment is attached
 * (then no block is kept and no write counts). */
KQ_EXPORT extern uint32_t *DBchangecounts;
KQ_EXTERN_C_END

#ifdef __cplusplus
#include "velmora/kqconfig.h"

namespace velmora {
// The offset of the change counts in a segment laid out for rec.
uint64_t change_counts_offset(const kqconfig_rec &rec);

// Spans of 4096 bytes; the first 1024 bytes of a file (its header) count
// in no span.
inline constexpr int kChangeSpanShift = 12;
inline constexpr int64_t kChangeHeaderBytes = 1024;

// The count of span n of every file.
inline uint32_t *change_count_of_span(int64_t span) {
  return DBchangecounts + static_cast<uint64_t>(span) % MS_CHANGE_COUNTS;
}

// The write-latch words of a segment whose change counts lie at counts:
// the first, where the counts end.
inline uint64_t *write_latch_words_after(uint32_t *counts) {
  return reinterpret_cast<uint64_t *>(counts + MS_CHANGE_COUNTS);
}
// The attached segment's write-latch words; null while no segment is
// attached.
inline uint64_t *write_latch_words() {
  return DBchangecounts == nullptr ? nullptr : write_latch_words_after(DBchangecounts);
}
// What a WRITE latch's grant and give add to its word: one held latch
// more; one less and one more give.
inline constexpr uint64_t kLatchWordHeld = 1;
inline constexpr uint64_t kLatchWordGiven = (uint64_t{1} << 16) - 1;
inline constexpr uint64_t kLatchWordHeldMask = 0xFFFF;
// The word of a file's group (its offset).
inline uint64_t *write_latch_word(uint32_t ino, uint32_t dev, int64_t group) {
  uint64_t *words = write_latch_words();
  if (words == nullptr) return nullptr;
  const uint64_t h = (static_cast<uint64_t>(group) ^ (uint64_t{ino} << 32) ^ dev) * 0x9E3779B97F4A7C15ull;
  return words + (h >> 59);
}
static_assert(MS_LATCH_WORDS == 32, "a word is chosen by the hash's top five bits");

// This process's own bumps of each count: a count that moved by as much
// as this process bumped it was moved by this process's writes alone.
inline uint32_t own_change_counts[MS_CHANGE_COUNTS] = {};

// The kept blocks' routine that lets go of the blocks a write of this
// process touches (storage/group_cache.h installs it); null while no block
// is kept.
inline void (*own_write_seen)(int64_t offset, int64_t size) = nullptr;

// What one bump of the counts of a write's spans saw: the sum of those
// counts just before it and just after it, and this process's own tally of
// them after it (all 0 when nothing was bumped).
struct CountsSeen {
  uint32_t before = 0;
  uint32_t after = 0;
  uint32_t own = 0;
};

// The counts a write of the bytes [offset, offset + size) bumps: those of
// the spans it touches, each count once when the spans are more than the
// counts; none while no segment is attached or for bytes of the header
// alone. Found once for the bump before a transfer and the bump after it.
class WriteSpans {
public:
  WriteSpans(int64_t offset, int64_t size) {
    if (DBchangecounts == nullptr || size <= 0 || offset + size <= kChangeHeaderBytes) return;
    first_ = offset >> kChangeSpanShift;
    last_ = (offset + size - 1) >> kChangeSpanShift;
    if (last_ - first_ >= MS_CHANGE_COUNTS) {
      first_ = 0;
      last_ = MS_CHANGE_COUNTS - 1;
    }
    counts_ = DBchangecounts;
  }

  // Bumps the counts and this process's own tally of them, without
  // looking at the kept blocks. Each count's old value comes from its bump
  // itself, so that a writer that keeps what it wrote needs no second look
  // at the counts.
  CountsSeen bump() const {
    if (counts_ == nullptr) return {};
    if (first_ == last_) {
      // A block inside one span, as nearly every write is.
      const uint64_t n = static_cast<uint64_t>(first_) % MS_CHANGE_COUNTS;
      const uint32_t was = __atomic_fetch_add(counts_ + n, 1u, __ATOMIC_SEQ_CST);
      return CountsSeen{was, was + 1, ++own_change_counts[n]};
    }
    CountsSeen seen;
    for (int64_t s = first_; s <= last_; ++s) {
      const uint64_t n = static_cast<uint64_t>(s) % MS_CHANGE_COUNTS;
      const uint32_t was = __atomic_fetch_add(counts_ + n, 1u, __ATOMIC_SEQ_CST);
      seen.before += was;
      seen.after += was + 1;
      seen.own += ++own_change_counts[n];
    }
    return seen;
  }

private:
  uint32_t *counts_ = nullptr;
  int64_t first_ = 0, last_ = 0;
};

// Lets go of this process's kept blocks the bytes [offset, offset + size)
// overlap and bumps their counts (spans: the counts of those bytes). A
// writer calls it before and again after its transfer.
inline CountsSeen note_file_write(const WriteSpans &spans, int64_t offset, int64_t size) {
  if (own_write_seen != nullptr) own_write_seen(offset, size);
  return spans.bump();
}
inline CountsSeen note_file_write(int64_t offset, int64_t size) {
  return note_file_write(WriteSpans(offset, size), offset, size);
}

// The bump after a transfer that note_file_write announced, for a writer
// that runs nothing else of this process between the two: the kept blocks
// the bytes overlap were let go before the transfer, and no read could
// keep them again since.
inline CountsSeen note_file_written(const WriteSpans &spans) {
  return spans.bump();
}
} // namespace velmora
#endif

#endif
