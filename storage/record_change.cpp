// The change of a record's group published while it runs, and its commit
// or take-back (record_change.h).
#include "record_change.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "velmora/dbblock.h"
#include "velmora/dbread.h"
#include "velmora/fileheader.h"
#include "velmora/hot_path.h"
#include "velmora/kqlock.h"

namespace velmora::storage {
namespace {

// The bytes of a memory page, taken once per process, less one (0 when
// unknown or not a power of two: then no image is kept unpublished).
const std::int64_t g_page_mask = [] {
  const long n = ::sysconf(_SC_PAGESIZE);
  return n > 1 && (n & (n - 1)) == 0 ? static_cast<std::int64_t>(n - 1) : std::int64_t{0};
}();

// The process's one buffer for the image a change keeps unpublished (one
// such change at most at once), grown to the largest image kept.
std::vector<unsigned char> g_kept_image;

// Whether size bytes at offset lie inside one memory page, so that one
// positioned write of them is never cut off half way.
bool within_one_page(std::int64_t offset, int size) {
  return g_page_mask != 0 && size > 0 && offset >= 0 && (offset & g_page_mask) + size <= g_page_mask + 1;
}

} // namespace

RecordChange *RecordChange::carried() {
  return doing_resize || change_in_progress() ? nullptr : this;
}

void RecordChange::open() {
  if (published_) return;
  if (kept_)
    publish_kept();
  else
    published_.emplace(fd_, false);
}

void RecordChange::publish_kept() {
  if (!kept_) return;
  let_go_unpublished(this);
  kept_ = false;
  published_.emplace(fd_, false);
  (void)change_image(places_[0].part, places_[0].offset + first_from_, g_kept_image.data() + first_from_,
                     first_to_ - first_from_);
}

bool RecordChange::imaged(const Place &place) const {
  for (int i = 0; i < placed_; ++i)
    if (places_[static_cast<std::size_t>(i)] == place) return true;
  return std::find(more_.begin(), more_.end(), place) != more_.end();
}

VELMORA_HOT void RecordChange::image(int part, std::int64_t offset, const unsigned char *bytes, int size,
                                      Then then, int from, int to) {
  const Place place{offset, part};
  // The change's first place, when its one write may be all the change
  // does: its image stays in the process.
  if (placed_ == 0 && then == Then::MayEnd && !published_ && within_one_page(offset, size) &&
      keep_unpublished(this)) {
    const auto n = static_cast<std::size_t>(size);
    if (g_kept_image.size() < n) g_kept_image.resize(n);
    std::memcpy(g_kept_image.data() + from, bytes + from, static_cast<std::size_t>(to - from));
    kept_ = true;
    first_from_ = from;
    first_to_ = to;
    places_[0] = place;
    placed_ = 1;
    return;
  }
  if (placed_ > 0 && places_[0] == place) {
    widen_first(bytes, size, from, to);
    // The kept place is to be written and more after it.
    if (kept_ && then == Then::WritesMore) publish_kept();
    return;
  }
  if (imaged(place)) return;
  open();
  if (placed_ == 0) {
    first_from_ = from;
    first_to_ = to;
  } else {
    // Any other place is imaged whole.
    from = 0;
    to = size;
  }
  if (placed_ < kInlinePlaces)
    places_[static_cast<std::size_t>(placed_++)] = place;
  else
    more_.push_back(place);
  (void)change_image(part, offset + from, bytes + from, to - from);
}

void RecordChange::widen_first(const unsigned char *bytes, int size, int from, int to) {
  if (from >= first_from_ && to <= first_to_) return;
  // What is imaged stays one span: the step's bytes and any gap between
  // them and it, bytes no step has altered either.
  const int low = std::min(from, first_from_), high = std::max(to, first_to_);
  if (kept_ && high <= size) {
    std::memcpy(g_kept_image.data() + low, bytes + low, static_cast<std::size_t>(first_from_ - low));
    std::memcpy(g_kept_image.data() + first_to_, bytes + first_to_, static_cast<std::size_t>(high - first_to_));
    first_from_ = low;
    first_to_ = high;
    return;
  }
  // Published (the bytes given cannot fill a gap in the process's buffer):
  // the step's bytes outside what is imaged. An image published again
  // later is harmless, since a take-back writes the images back last
  // first.
  if (kept_) publish_kept();
  const std::int64_t at = places_[0].offset;
  const int part = places_[0].part;
  if (from < first_from_) (void)change_image(part, at + from, bytes + from, std::min(to, first_from_) - from);
  if (to > first_to_) {
    const int start = std::max(from, first_to_);
    (void)change_image(part, at + start, bytes + start, to - start);
  }
  if (to >= first_from_ && from <= first_to_) {
    first_from_ = low;
    first_to_ = high;
  }
}

void RecordChange::appended(std::int64_t offset) {
  open();
  (void)change_appended(offset);
  appended_end_ = std::max(appended_end_, offset + fd_->fd_grpsize);
}

void RecordChange::finish_at_commit(bool held, bool stamp) {
  header_held_ = header_held_ || held;
  stamp_ = stamp_ || stamp;
}

// The takes' and give-backs' finish: the stamp, the end of the
// publication, then the header latch.
void RecordChange::end_takes() {
  if (kept_) {
    let_go_unpublished(this);
    kept_ = false;
  }
  if (stamp_) DBwrite_lsn(fd_);
  stamp_ = false;
  published_.reset();
  if (header_held_) DBwsemv(fd_, 0);
  header_held_ = false;
}

CommitSeam &commit_seam() {
  static CommitSeam seam = nullptr;
  return seam;
}

void RecordChange::commit() {
  if (const CommitSeam seam = commit_seam()) [[unlikely]]
    seam();
  end_takes();
}

void RecordChange::take_back() {
  if (kept_) {
    // The one place goes back to what the file held, as a published
    // change's take-back writes it.
    let_go_unpublished(this);
    kept_ = false;
    (void)write_image_back(fd_, places_[0].part, places_[0].offset + first_from_, g_kept_image.data() + first_from_,
                           first_to_ - first_from_);
  }
  if (published_) {
    // The group and the free chain go back to what they were while this
    // process still holds the latches; the take-back stamps the file.
    (void)published_->take_back();
    published_.reset();
    stamp_ = false;
  }
  end_takes();
}

} // namespace velmora::storage
