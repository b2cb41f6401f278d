// The in-memory rebuild of a dynamic file's group chains, shared by the
// split (group_split.cpp) and the merge (group_merge.cpp): the chain being
// built, the walk over a source chain with its pad trimming, block
// transfers into buffers of their own, the structure-change record and the
// latch guards of both groups. Not an interface of the engine.
#ifndef VELMORA_STORAGE_GROUP_CHAIN_H
#define VELMORA_STORAGE_GROUP_CHAIN_H

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "change_in_progress.h"
#include "split_space.h"
#include "update_common.h"
#include "velmora/dbitem.h"
#include "velmora/fdesc.h"
#include "velmora/mainseg.h"

namespace velmora::storage {

// Reads or writes one block of "DATA.30" (over false) or "OVER.30" through
// the block layer into or from buf. 0, or -1.
int chain_read(fdesc *fd, bool over, std::int64_t at, unsigned char *buf);
int chain_write(fdesc *fd, bool over, std::int64_t at, unsigned char *buf);
// A test's way to have a chain write fail: when set and it answers true
// for the block, the write fails without writing.
using ChainWriteSeam = bool (*)(bool over, std::int64_t at);
ChainWriteSeam &chain_write_seam();

// One block of a chain being built: its bytes and file offset (entry 0 the
// group's primary block in "DATA.30", the others "OVER.30" buffers).
struct ChainBlock {
  std::vector<unsigned char> bytes;
  std::int64_t at = 0;
};

// A chain being built. The fill point is the free item at pos_ of the last
// block (rest_ bytes; 0 when the block is full, then last_ is its last item).
class ChainBuilder {
public:
  explicit ChainBuilder(fdesc *fd);
  // Starts with an empty primary block at at.
  void start_empty(std::int64_t at);
  // Starts with the group's existing block (compacted), continuing into the
  // following blocks of its chain when the new items need room.
  bool start_existing(std::int64_t at, const std::vector<unsigned char> &block);
  // Places an item of len bytes (header included, pads trimmed) whose
  // source flags are flags. false: no overflow buffer could be had, or an
  // existing block could not be read.
  bool place(const unsigned char *item, std::int64_t len, std::uint32_t flags, std::int64_t pad_left);
  // Writes every block, the primary first, then points the back link of
  // each large item's first data buffer at the block now holding the item.
  // The failed offset, or -1.
  std::int64_t write(fdesc *fd);
  // The forward link out of the chain's last block (0 at the chain's end).
  std::int64_t tail_link() const;
  std::vector<ChainBlock> blocks;
  std::int64_t existing = 1; // blocks of the chain before the rebuild (merge)
  // Large items placed: their first data buffer and the block now holding
  // the item, whose offset that buffer's back link must name.
  std::vector<std::pair<std::int64_t, std::int64_t>> data_heads;

private:
  bool next_block();
  bool compact(ChainBlock &b, std::int64_t back, bool first_over);
  fdesc *fd_;
  ItemLayout l_;
  std::int64_t G_;
  std::int64_t pos_ = 0;  // fill point inside the last block
  std::int64_t rest_ = 0; // bytes of the free item at the fill point
  std::int64_t last_ = 0; // the last block's last item
  std::int64_t back_ = 0; // backward link for the next item placed
};

// Walks a source chain whose primary block is in first, calling take(item,
// len, flags, pad_left) for each record item with its pads trimmed to less
// than 4 bytes (the file-space change added to delta) and released(at) for
// each overflow buffer it leaves. images, when not null, receives each
// overflow block read. false: a block could not be read.
bool walk_chain(fdesc *fd, std::int64_t first_at, std::vector<unsigned char> first,
                const std::function<bool(unsigned char *, std::int64_t, std::uint32_t, std::int64_t)> &take,
                std::vector<std::vector<unsigned char>> *images, std::int64_t &delta);

// Counts the blocks of a chain from the block at at on ("OVER.30"), at most
// limit of them; from is the block whose items link to at.
std::int64_t count_chain_blocks(fdesc *fd, std::int64_t at, std::int64_t from, std::int64_t limit);

// Points the back link of a large item's first data buffer (at buffer in
// "OVER.30") at the block holding the item. false: the write failed.
bool set_data_back_link(fdesc *fd, std::int64_t buffer, std::int64_t block);

// Takes a group's write latch for a split or merge without waiting for
// another process's latch: 0 (held by out), -3 (another process holds it)
// or 1 (refused again and again).
int latch_group_nowait(fdesc *fd, std::int64_t at, GroupLatch &out);

// Hands an unlogged record of a change that a crash-test point stopped to
// warm-start recovery.
void recover_stopped(fdesc *fd, std::vector<unsigned char> &record);
// After a split or merge wrote its blocks: the information block brought up
// to date and, while the change is recorded, both parts of the file
// committed and the log sequence number stored; then the main segment's
// counter of such changes (splits or merges) raised by one.
void settle_structure_change(fdesc *fd, bool recording, mainseg_offset counter);
// A split or merge that could not write its blocks once it stood (its
// record built and, for a logged file, logged): what happened goes to
// standard error ("WRITE ERROR n at address a"), and the change is taken
// back in this process as the releaser of a dead one would, so that other
// processes read every record as before. Gives 1.
int give_up_written_change(ChangeInProgress &change, int n, std::int64_t at);
// The end of a split or merge: one that a crash-test point stopped hands
// its unlogged record to recovery or, logged, leaves the change published
// for the take-back after a death, as a death there would; it clears the
// test point and gives 1; otherwise 0.
int end_structure_change(fdesc *fd, bool stop, bool recording, bool is_logged, ChangeInProgress &change,
                         std::vector<unsigned char> &record);

// The shape of a dynamic file: base modulus, next group to split, modulus.
struct Shape {
  std::int64_t B, S, M;
};
Shape read_shape(fdesc *fd);
void put_shape_item(fdesc *fd, int item, std::int64_t v);
void put_shape(fdesc *fd, const Shape &s);

// The shape a split or merge started from, put back unless the change is
// kept.
class ShapeBack {
public:
  ShapeBack(fdesc *fd, const Shape &s) : fd_(fd), s_(s) {}
  ~ShapeBack() { restore_now(); }
  ShapeBack(const ShapeBack &) = delete;
  ShapeBack &operator=(const ShapeBack &) = delete;
  void arm() { armed_ = true; }
  void keep() { armed_ = false; }
  void restore_now() {
    if (armed_) put_shape(fd_, s_);
    armed_ = false;
  }

private:
  fdesc *fd_;
  Shape s_;
  bool armed_ = false;
};

// Writes the new "OVER.30" buffers of a split or merge past the file's old
// end, once the change's record is in the log: a change cut off before its
// record reached the log then leaves no buffer that recovery does not know
// of. When they cannot be written the change is given up, and a logged
// record is stamped into the file, so that recovery never takes it back
// over groups that never changed. false when given up.
bool extend_after_record(fdesc *fd, bool logged);

// A split or merge given up after its record locks moved: the shape goes
// back first, then the locks follow their records back from to.
struct LocksBack {
  fdesc *fd;
  ShapeBack &shape;
  std::uint64_t from, to;
  bool armed = true;
  ~LocksBack();
};

// Writes a line into a trace slot when lock tracing is at least level.
void trace_line(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The in-memory information block's 56 bytes with item 8 cleared.
void copy_info_cleared(const fdesc *fd, unsigned char *out);

} // namespace velmora::storage

#endif
