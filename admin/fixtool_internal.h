// The check-and-repair library's one set of state per process, shared by
// its two units: fixtool_files.cpp (parts, header copy, descriptor,
// positioning, dumps, log) and fixtool_walk.cpp (block reads, group walk,
// block map, block repairs).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "velmora/fdesc.h"
#include "velmora/fixtool.h"

namespace velmora::fixtool {

// Which blocks a walk has passed: one stamp per block of a part, compared
// with the serial of the walk step (a group, a record's buffer chain, a
// block's items) that set it, so that starting a new step costs nothing.
class Stamps {
public:
  void resize(std::size_t n) { stamp_.assign(n, 0); }
  // True when index was stamped with serial before; stamps it.
  bool seen(std::int64_t index, std::uint32_t serial) {
    if (index < 0 || static_cast<std::uint64_t>(index) >= stamp_.size()) return false;
    auto &s = stamp_[static_cast<std::size_t>(index)];
    if (s == serial) return true;
    s = serial;
    return false;
  }
  bool empty() const { return stamp_.empty(); }

private:
  std::vector<std::uint32_t> stamp_;
};

// A buffer slot of a block read: the buffer, its offset slots and item.
struct Slot {
  std::vector<unsigned char> *buffer;
  std::int64_t *offset;
  std::int64_t *prev_offset;
  fixtool_item *item;
};

struct State {
  // The file and its parts.
  std::string name, dir, data_path, over_path;
  Parts parts;
  std::int64_t data_size_open = 0, over_size_open = 0;
  // The header copy and the descriptor.
  std::unique_ptr<fixtool_header> hdr;
  fdesc *fd = nullptr;                        // owned (KQcalloc), with its path
  std::array<unsigned char, 56> t30block{};   // a built descriptor's information block
  // Block buffers, block map and walk.
  std::vector<unsigned char> current, spare, chain, map;
  bool buffers_made = false;
  Walk w;
  Stamps group_data, group_over; // blocks entered in the current group
  Stamps chain_data, chain_over; // buffer blocks of the current record
  std::vector<std::uint32_t> item_seen; // items stood on in the current block
  std::uint32_t group_serial = 0, chain_serial = 0, block_serial = 0, scratch_serial = 0;
  std::vector<std::uint32_t> scratch_seen; // in-block walks of the repairs
  bool skip_count = false; // the current item was counted before its loop was found
  std::int64_t loop = 0;
  // Dumps, group dumps and the log.
  bool dumping = false;
  std::string dump_dir;
  int dump_number = 1;
  int dump_handle = -1;
  std::int64_t dump_limit = std::int64_t{1} << 30;
  bool alt_dump = false;
  std::string alt_dump_dir;
  bool logging = false;
  std::string log_path;
  int log_handle = -1;
};

// The checker's one state, shared by every routine of the library.
inline State &state() {
  static State s;
  return s;
}

// The positioning bound of fixtool_Seek without the seek: 0, 51, 52, or
// 53 for an offset below 0.
int position_bound(int handle, std::int64_t offset);
// One positioned read (an interrupted one made again); the count read.
std::int64_t read_at(int handle, unsigned char *buffer, std::int64_t count, std::int64_t offset);
// The file's path: the directory, "/" and the name, or the name alone.
std::string file_path();
// The output folder "<base>/<prefix><name>" (or "<prefix><name>").
std::string output_dir(const std::string &base, const char *prefix);
// Creates path exclusively with mode 0600 for writing, removing an earlier
// file of the name first (never following a link): the handle or -1.
int create_private(const std::string &path);
// Makes a folder (mode 0700) when it does not exist: true when it is there.
bool make_folder(const std::string &path);
// Decodes the item at offset rel of a block buffer of n bytes, bytes past
// the buffer's end read as zeros; the key pointer never leaves the buffer.
fixtool_item decode_at(unsigned char *buffer, std::int64_t n, std::int64_t rel);
// Link width and flag-word offset of the layout.
int link_width();
// The walk state forgotten (fixtool_ReadHeader).
void clear_walk();

} // namespace velmora::fixtool
