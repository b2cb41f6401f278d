// A hashed or dynamic file on disk, opened into a descriptor whose private
// block buffer DBbuf points at, with a statistics block: the setting of
// the block, item and group-search tests.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "hashed_file_builder.h"
#include "temp_dir.h"
#include "velmora/dbblock.h"
#include "velmora/fdesc.h"

namespace velmora::test {

// Builds a one-file environment for tests that call the block routines directly. The constructor
// creates the file, opens it and lends the descriptor storage that this object owns; the
// destructor takes that storage back before it closes the descriptor. A test normally calls
// write() to lay down a group, read_primary() to load it, and then compares buffer_bytes() with
// file_block(). DBbuf and ovf30 live outside the object, so two fixtures must not be alive at
// once.
class GroupFile {
public:
  explicit GroupFile(const HashedFileSpec &spec) : spec_(spec) {
    const std::string name = spec.type == 30 ? "dyn" : "hashed";
    header_path_ = write_hashed_file(dir_.str() + "/" + name, spec);
    path_.assign(header_path_.begin(), header_path_.end());
    path_.push_back('\0');
    if (open_test_descriptor(fd_, path_.data()) != 0) throw std::runtime_error("open failed");
    if (spec.type == 30) {
      // Cuts the seven characters of the data file's name, so dyn/DATA.30 becomes dyn/OVER.30.
      over_path_ = header_path_.substr(0, header_path_.size() - 7) + "OVER.30";
      over_chars_.assign(over_path_.begin(), over_path_.end());
      over_chars_.push_back('\0');
      std::memset(&over_, 0, sizeof over_);
      if (MFopen(&over_, over_chars_.data(), MF_RDWR, 1) != 0)
        throw std::runtime_error("open OVER.30 failed");
      fd_.fd_over = &over_;
      fd_.fd_datastart = spec.data_start();
    }
    std::memset(&stats_, 0, sizeof stats_);
    fd_.fd_stats = &stats_;
    // One block long; resizing it later would leave fd_grpbuf and DBbuf dangling.
    buffer_.assign(static_cast<std::size_t>(spec.group_size()), 0);
    fd_.fd_grpbuf = buffer_.data();
    velmora::storage::point_block_buffer(&fd_);
    ovf30 = 0;
  }
  ~GroupFile() {
    fd_.fd_grpbuf = nullptr;
    fd_.fd_stats = nullptr;
    // The constructor sets fd_over for type 30 alone, so it tells whether over_ needs closing.
    if (fd_.fd_over != nullptr) MFclose(&over_);
    fd_.fd_over = nullptr;
    close_test_descriptor(fd_);
    DBbuf = nullptr;
    ovf30 = 0;
  }
  GroupFile(const GroupFile &) = delete;
  GroupFile &operator=(const GroupFile &) = delete;

  fdesc *fd() { return &fd_; }
  const HashedFileSpec &spec() const { return spec_; }
  const std::string &data_path() const { return header_path_; }
  // The file that holds overflow blocks.
  const std::string &over_path() const { return spec_.type == 30 ? over_path_ : header_path_; }
  DBfilestats &stats() { return stats_; }
  // Groups count from 0: with 1024-byte groups, group 2 starts 2048 bytes past data_start().
  std::int64_t group_offset(std::int64_t g) const { return spec_.data_start() + g * spec_.group_size(); }

  void write(const TestGroup &g) { write_group(header_path_, spec_, g); }
  // Reads the group's primary block into DBbuf, as a record operation does
  // before it searches.
  int read_primary(std::int64_t offset) {
    // An earlier search may have left this at 1, and the same offset can exist in both files of a
    // dynamic file.
    ovf30 = 0;
    return DBrblok(&fd_, offset);
  }
  std::vector<unsigned char> buffer_bytes() const {
    return std::vector<unsigned char>(DBbuf, DBbuf + spec_.group_size());
  }
  // For a hashed file the overflow argument changes nothing, since over_path() is then the data
  // file.
  std::vector<unsigned char> file_block(std::int64_t offset, bool overflow = false) const {
    return read_file_range(overflow ? over_path() : header_path_, offset,
                           static_cast<std::size_t>(spec_.group_size()));
  }

private:
  TempDir dir_;
  HashedFileSpec spec_;
  std::string header_path_;
  std::string over_path_;
  std::vector<char> path_;
  std::vector<char> over_chars_;
  fdesc fd_;
  MF over_;
  DBfilestats stats_;
  std::vector<unsigned char> buffer_;
};

} // namespace velmora::test
