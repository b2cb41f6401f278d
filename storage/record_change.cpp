// The change of a record's group published while it runs, and its commit
// or take-back (record_change.h).
#include "record_change.h"

#include <algorithm>

#include "velmora/dbblock.h"
#include "velmora/dbread.h"
#include "velmora/fileheader.h"
#include "velmora/hot_path.h"
#include "velmora/kqlock.h"

namespace velmora::storage {

RecordChange *RecordChange::carried() {
  return doing_resize || change_in_progress() ? nullptr : this;
}

void RecordChange::open() {
  if (!published_) published_.emplace(fd_, false);
}

bool RecordChange::imaged(const Place &place) const {
  for (int i = 0; i < placed_; ++i)
    if (places_[static_cast<std::size_t>(i)] == place) return true;
  return std::find(more_.begin(), more_.end(), place) != more_.end();
}

VELMORA_HOT void RecordChange::before_write(int part, std::int64_t offset, const unsigned char *bytes, int size) {
  const Place place{offset, part};
  if (imaged(place)) return;
  open();
  if (placed_ < kInlinePlaces)
    places_[static_cast<std::size_t>(placed_++)] = place;
  else
    more_.push_back(place);
  (void)change_image(part, offset, bytes, size);
}

VELMORA_HOT void RecordChange::before_change(const BlockCursor &b) {
  before_write(b.ovf30 != 0 ? 1 : 0, b.lastblk, b.buf, fd_->fd_grpsize);
}

void RecordChange::appended(std::int64_t offset) {
  open();
  (void)change_appended(offset);
}

void RecordChange::finish_at_commit(bool held, bool stamp) {
  header_held_ = header_held_ || held;
  stamp_ = stamp_ || stamp;
}

// The takes' and give-backs' finish: the stamp, the end of the
// publication, then the header latch.
void RecordChange::end_takes() {
  if (stamp_) DBwrite_lsn(fd_);
  stamp_ = false;
  published_.reset();
  if (header_held_) DBwsemv(fd_, 0);
  header_held_ = false;
}

void RecordChange::commit() {
  end_takes();
}

void RecordChange::take_back() {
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
