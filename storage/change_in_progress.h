// A structure change in progress, published where the process that
// releases what this one holds, should it die, can read it (not an
// interface of the engine): the file, a dynamic file's information block
// as it was, the record locks the change moved, and the before-image
// records of the change (the structure-change records it logs, logged or
// not) in the order it made them. Before the latches of a dead process go
// to another, the releaser takes its change back from them
// (change_in_progress.cpp).
#ifndef VELMORA_STORAGE_CHANGE_IN_PROGRESS_H
#define VELMORA_STORAGE_CHANGE_IN_PROGRESS_H

#include <cstdint>

#include "velmora/fdesc.h"
#include "velmora/kqstr.h"

namespace velmora::storage {

// The change of one file in progress for the guard's life. Guards nest:
// the outermost one publishes the change and ends it, or end() ends it
// early (once the change is whole on disk and stamped). keep_info: a
// dynamic file's information block is kept for the take-back (a change of
// the file's shape); a change of one group's blocks keeps none.
class ChangeInProgress {
public:
  explicit ChangeInProgress(fdesc *fd, bool keep_info = true);
  ~ChangeInProgress() { end(); }
  ChangeInProgress(const ChangeInProgress &) = delete;
  ChangeInProgress &operator=(const ChangeInProgress &) = delete;
  void end();
  // Leaves the change open past the guard's life, for end_kept_change: a
  // split is whole only once its caller has written the leaf that gets the
  // new entry.
  void keep_open() { open_ = false; }
  // Takes the change back in this process, as the process that releases a
  // dead one's latches would (its latches still keep others off the file),
  // and ends it: for a change that failed part way in a live process. False
  // when the take-back failed (written to the error log).
  bool take_back();
  // Ends the guard but leaves the change published, as a death would: a
  // crash-test stop of a logged file, whose process may be killed next. The
  // next change of the process publishes over it.
  void leave_published();

private:
  bool open_ = false;
};

// Ends a change that a guard left open (keep_open).
void end_kept_change();

// A change that keeps the image of the one place it alters in the process
// instead of publishing it (record_change.h): its only disk effect is one
// write of bytes inside one memory page, which a death cannot cut off half
// way, so the file holds the old bytes or the new. It must publish the image
// (and go on as a published change) before any further effect: a change
// that opens in the process, or a question whether one is in progress,
// makes it do so first.
class UnpublishedChange {
public:
  virtual void publish_kept() = 0;

protected:
  ~UnpublishedChange() = default;
};

// Makes change the process's unpublished change: true when no change is
// published or kept in the process, else false (the caller publishes).
bool keep_unpublished(UnpublishedChange *change);
// The unpublished change ends or publishes: it is the process's no more.
void let_go_unpublished(UnpublishedChange *change);

// Writes the image of size bytes at offset of a part (1: a dynamic file's
// "OVER.30") back over the file, for an unpublished change that failed
// part way. False when the write failed (written to the error log).
bool write_image_back(fdesc *fd, int part, std::int64_t offset, const unsigned char *bytes, int size);

// Whether a change is in progress in this process.
bool change_in_progress();

// Notes, for the change in progress, that the record locks of group from
// were moved to group to (the take-back moves them back).
void change_locks_moved(std::int64_t from, std::int64_t to);

// Adds a before-image record (a structure-change record, with its key) to
// the change in progress. Returns where the record's LSN is to be kept
// once it is logged (for the log writer's sink), or null when no change is
// in progress. *published, when asked, gets where the record's bytes now
// lie in the published change (words the change updates as it goes).
std::uint32_t *change_record(const unsigned char *record, std::size_t length, STR key,
                             unsigned char **published = nullptr);

// Publishes, for the change in progress, the image of size bytes at
// offset of a part (1: a dynamic file's "OVER.30") as the file holds them
// before the change writes them, or a block the change took past the end
// of the overflow part. The take-back writes every image back (the latest
// published first) and gives such blocks to the free chain; the change's
// structure-change records then only stamp the file. False when no change
// is in progress or the object cannot grow.
bool change_image(int part, std::int64_t offset, const unsigned char *bytes, int size);
bool change_appended(std::int64_t offset);

// Logs a structure-change record of the file (log entry 13) with its LSN
// kept for the change in progress as soon as it is appended: the log
// writer's result.
int log_change_record(fdesc *fd, STR key, const unsigned char *record, std::size_t length,
                      std::uint32_t *lsn_sink);

} // namespace velmora::storage

#endif
