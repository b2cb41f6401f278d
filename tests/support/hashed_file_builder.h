// A test fixture that writes minimal files of the file layer by the header
// format: a 1024-byte header in layout 1, 3 or 5 followed by empty groups
// (for a dynamic file, a directory holding ".Type30", "DATA.30" and
// "OVER.30"), and a small stand-in for the open that fills a descriptor
// from such a file until the file layer's own open exists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velmora/fdesc.h"

namespace velmora::test {

struct HashedFileSpec {
  int layout = 3;                   // 1, 3 or 5
  int type = 2;                     // 2 to 18 hashed, 30 dynamic
  std::int64_t modulus = 3;         // primary groups
  int separation = 4;               // group size in 512-byte units
  std::uint32_t ctime = 1700000000; // creation time at byte 516
  std::uint32_t replaced = 0;       // word at byte 240
  // Dynamic files only.
  int hash_type = 20;
  int split_load = 80;
  int merge_load = 50;
  std::int64_t large_record = 1628;

  int group_size() const { return separation * 512; }
  // Offset of the first group: 1024 when the separation is odd, else one
  // group size (a dynamic file's data file also starts at one group size).
  std::int64_t data_start() const;
};

// The 1024-byte header of the spec.
std::vector<unsigned char> build_header(const HashedFileSpec &spec);
// One empty group: a single free item spanning the group.
std::vector<unsigned char> build_empty_group(const HashedFileSpec &spec);
// Writes a hashed file (header and modulus empty groups) at path; for type
// 30, path is the dynamic file's directory. Returns the path of the file
// that holds the header (path, or path + "/DATA.30").
std::string write_hashed_file(const std::string &path, const HashedFileSpec &spec);

// Fills a zeroed descriptor from a file written above and opens its
// managed handle (read-write), recording the creation stamp for the reopen
// check, the file identity (inode and device) and, for a dynamic file, a
// copy of its information block, and putting it on the open-descriptor list. The descriptor keeps
// the path pointer: the string must outlive it. Returns MFopen's result.
int open_test_descriptor(fdesc &fd, char *path);
// Closes what open_test_descriptor opened and zeroes the descriptor.
void close_test_descriptor(fdesc &fd);

} // namespace velmora::test
