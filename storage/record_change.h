// The change a record write or delete makes to its group of a hashed or
// dynamic file, published while it runs (not an interface of the engine).
//
// A write or delete changes items in place across the group's blocks, and
// may take overflow buffers (a large record's, a group's new block) from
// the free chain or give a large record's buffers back to it on the way: a
// process killed between two of those writes would leave a key with
// neither its old nor its new value, a group that does not walk, or
// buffers that nothing names. So the change publishes, as the change in
// progress of the process (change_in_progress.h), the image of every byte
// range before it first writes it: the group's blocks, the buffers it
// takes or gives back, the free chain's head. A take or give-back inside
// the change joins it (its structure-change record, logged as before, is
// published with it) and the header latch stays held from the first one
// to the commit, so that no other process moves the free chain meanwhile.
// Should the process die before the commit, the process that releases its
// latches writes the images back and puts the buffers it took past the
// file's end on the free chain: the group and the free chain are as they
// were before the change. A write or delete that fails part way in a live
// process takes its change back the same way. The order of the writes and
// of the logged records is the one the roll-forward replays.
//
// A change whose only disk effect is the one write of its first place, when
// that place lies inside one memory page, publishes nothing: one positioned
// write inside a page is never cut off half way by a death, so the file
// holds the old bytes or the new, each a whole group. The change keeps the
// place's image in the process instead, and publishes it (then goes on as
// above) before any second effect: the image of a second place, a take or
// give-back, a block taken past the end, another change opening in the
// process or a question whether one is in progress. Its commit forgets the
// image; its take-back writes it back over the place.
//
// A step that alters only some bytes of a block (an allocation, the laying
// of a record into its item) may announce just those: the first place's
// image then holds one span of it, widened by each later step to what that
// step alters, and the rest of the block, which no step altered, is the
// file's own. Other places are imaged whole.
#ifndef VELMORA_STORAGE_RECORD_CHANGE_H
#define VELMORA_STORAGE_RECORD_CHANGE_H

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "change_in_progress.h"
#include "velmora/dbblock.h"
#include "velmora/fdesc.h"

namespace velmora::storage {

// A test's seam, run as a change commits with every block written (a kill
// there is a death after the last write and before the commit; a fatal
// error there, a failure the change takes back). Null in normal operation.
using CommitSeam = void (*)();
CommitSeam &commit_seam();

class RecordChange final : private UnpublishedChange {
public:
  explicit RecordChange(fdesc *fd) : fd_(fd) {}
  // A change that ended (commit or take-back) has nothing left to give back.
  ~RecordChange() {
    if (published_ || kept_ || header_held_ || stamp_) take_back();
  }
  RecordChange(const RecordChange &) = delete;
  RecordChange &operator=(const RecordChange &) = delete;

  // The change a record operation's cursor carries: none while a resize
  // copies the file (its blocks move as the sector map says) or while
  // another change of the process is published, which covers the record's
  // as before.
  RecordChange *carried();

  // What follows the write of the block a change is about to alter: the
  // write may be the change's only one (MayEnd), or the caller writes more
  // after it, the block again or others (WritesMore: the image is
  // published at once, never kept).
  enum class Then { MayEnd, WritesMore };
  // Publishes (or keeps) the image of the block the cursor holds, which
  // the change is about to alter in place for the first time. The cursor's
  // bytes are the file's.
  void before_change(const BlockCursor &b, Then then = Then::MayEnd) { announce(b, then, 0, fd_->fd_grpsize); }
  // before_change for a step that alters only the bytes [from, to) of the
  // block and may end the change: the block's first announcement images
  // those bytes alone, and each later one of the same block adds what it
  // alters beyond them. Every step that alters the block announces it, so
  // the bytes outside what was imaged are the file's own.
  void before_change_bytes(const BlockCursor &b, std::int64_t from, std::int64_t to) {
    if (from < 0 || to > fd_->fd_grpsize || from >= to)
      before_change(b);
    else
      announce(b, Then::MayEnd, static_cast<int>(from), static_cast<int>(to));
  }
  // Publishes the image of size bytes at offset of a part (1: a dynamic
  // file's "OVER.30") as the file holds them, before the change first
  // writes them (once per place: later calls for it do nothing): a buffer
  // or word of a take or give-back, which always writes more than one
  // place, so never kept.
  void before_write(int part, std::int64_t offset, const unsigned char *bytes, int size) {
    image(part, offset, bytes, size, Then::WritesMore, 0, size);
  }
  // A block the change took past the end of the overflow part: given to
  // the free chain by the take-back.
  void appended(std::int64_t offset);
  // Where the last block the change took past the end ends (0 for none),
  // written yet or not: a later take of the change appends past it.
  std::int64_t appended_end() const { return appended_end_; }

  // A take or give-back of overflow buffers inside the change: opens the
  // publication (its record joins it), and says whether the change holds
  // the header latch already (from an earlier one).
  void open();
  bool holds_header() const { return header_held_; }
  // The finishing step of a take or give-back waits for the commit: the
  // header latch it took (held) and the stamp of its logged record (stamp).
  void finish_at_commit(bool held, bool stamp);

  // Every block of the change is written: the file is stamped with its
  // logged records, the publication ends and the header latch goes.
  void commit();
  // The change failed part way: its images are written back, then the
  // header latch goes. A guard that ends without a commit does the same.
  void take_back();

private:
  // A place the change imaged: its offset and part.
  struct Place {
    std::int64_t offset;
    int part;
    bool operator==(const Place &) const = default;
  };
  // The places imaged: the first few inline (a record's change images its
  // group's block and seldom more than a buffer or two besides), the rest
  // in more_.
  static constexpr int kInlinePlaces = 4;

  bool imaged(const Place &place) const;
  // The announcement of the bytes [from, to) of the cursor's block; the
  // kept block again, those bytes already in its image, answers at once.
  void announce(const BlockCursor &b, Then then, int from, int to) {
    const Place place{b.lastblk, b.ovf30 != 0 ? 1 : 0};
    if (kept_ && then == Then::MayEnd && places_[0] == place && first_from_ <= from && to <= first_to_) return;
    image(place.part, place.offset, b.buf, fd_->fd_grpsize, then, from, to);
  }
  // Images the bytes [from, to) of the size bytes at offset (the whole
  // place but for the first one's ranged announcements).
  void image(int part, std::int64_t offset, const unsigned char *bytes, int size, Then then, int from, int to);
  // Images the bytes of [from, to) not yet imaged of the first place,
  // bytes holding its first size bytes as they are now.
  void widen_first(const unsigned char *bytes, int size, int from, int to);
  // Publishes the kept image as the change's first.
  void publish_kept() override;
  void end_takes();

  fdesc *fd_;
  std::optional<ChangeInProgress> published_;
  std::array<Place, kInlinePlaces> places_{};
  int placed_ = 0;
  std::vector<Place> more_;
  // The image of places_[0] is kept in the process, unpublished: its bytes
  // [first_from_, first_to_) at the same offsets of the process's one
  // kept-image buffer.
  bool kept_ = false;
  // The bytes of places_[0] imaged (kept or published), from its start.
  int first_from_ = 0, first_to_ = 0;
  bool header_held_ = false, stamp_ = false;
  std::int64_t appended_end_ = 0;
};

} // namespace velmora::storage

#endif
