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

class RecordChange {
public:
  explicit RecordChange(fdesc *fd) : fd_(fd) {}
  // A change that ended (commit or take-back) has nothing left to give back.
  ~RecordChange() {
    if (published_ || header_held_ || stamp_) take_back();
  }
  RecordChange(const RecordChange &) = delete;
  RecordChange &operator=(const RecordChange &) = delete;

  // The change a record operation's cursor carries: none while a resize
  // copies the file (its blocks move as the sector map says) or while
  // another change of the process is published, which covers the record's
  // as before.
  RecordChange *carried();

  // Publishes the image of the block the cursor holds, which the change is
  // about to alter in place for the first time. The cursor's bytes are the
  // file's.
  void before_change(const BlockCursor &b);
  // Publishes the image of size bytes at offset of a part (1: a dynamic
  // file's "OVER.30") as the file holds them, before the change first
  // writes them (once per place: later calls for it do nothing).
  void before_write(int part, std::int64_t offset, const unsigned char *bytes, int size);
  // A block the change took past the end of the overflow part: given to
  // the free chain by the take-back.
  void appended(std::int64_t offset);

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
  void end_takes();

  fdesc *fd_;
  std::optional<ChangeInProgress> published_;
  std::array<Place, kInlinePlaces> places_{};
  int placed_ = 0;
  std::vector<Place> more_;
  bool header_held_ = false, stamp_ = false;
};

} // namespace velmora::storage

#endif
