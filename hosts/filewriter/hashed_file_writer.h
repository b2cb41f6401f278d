// Writes files of the file layer byte by byte, by the header and group
// formats: a 1024-byte header in layout 1, 3 or 5 followed by groups (for a
// dynamic file, a directory holding ".Type30", "DATA.30" and "OVER.30"),
// with records placed in the groups their keys hash to. The account set-up
// (kqmkvoc) writes an account's VOC with it; the empty file itself is made
// by the engine's file creation (do_mkdb) wherever the engine makes such a
// file. Tests build files of every revision and shape with it, including
// damaged ones.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "velmora/fdesc.h"

namespace velmora::filewriter {

struct HashedFileSpec {
  int layout = 3;                   // 1, 3 or 5
  int type = 2;                     // 2 to 18 hashed, 30 dynamic
  std::int64_t modulus = 3;         // primary groups
  int separation = 4;               // group size in 512-byte units
  std::uint32_t ctime = 1700000000; // creation time at byte 516 (0: now)
  std::uint32_t replaced = 0;       // word at byte 240
  // Dynamic files only.
  int hash_type = 20;
  int split_load = 80;
  int merge_load = 50;
  std::int64_t large_record = 1628;
  // The revision (low half of word 0); 0: the layout's own (0x10B, 0x10C,
  // 0x20C). A revision given here also fixes the layout.
  std::uint32_t revision = 0;

  int group_size() const { return separation * 512; }
  int effective_layout() const;
  std::uint32_t effective_revision() const;
  // Offset of the first group by the revision: for 0x105 and later 1024
  // when the separation is odd, else one group size; older revisions by
  // their own rules.
  std::int64_t data_start() const;
};

// The 1024-byte file header that the given HashedFileSpec describes.
std::vector<unsigned char> build_header(const HashedFileSpec &spec);
// One empty group: a single free item spanning the group.
std::vector<unsigned char> build_empty_group(const HashedFileSpec &spec);
// True when write_hashed_file makes the file with the engine's own creation
// (do_mkdb): a hashed or dynamic file of the revision that creation writes
// for its layout. Older revisions and unusual words are built byte by byte.
bool made_by_engine(const HashedFileSpec &spec);
// Writes a hashed file (header and modulus empty groups) at path, replacing
// what is there; for type 30, path is the dynamic file's directory. The
// creation time is the description's ctime (0: the time of creation). Returns the path
// of the file that holds the header (path, or path + "/DATA.30").
std::string write_hashed_file(const std::string &path, const HashedFileSpec &spec);

// One item of a hand-built group block.
struct TestItem {
  bool free = false;
  std::uint32_t flags = 0; // further flag bits (flag n is bit 16 + n)
  // A large record (flag 7): word 3, the first overflow buffer, and word 4,
  // the number of buffers; the key follows words 3 and 4.
  std::int64_t first_buffer = 0;
  std::uint32_t buffers = 0;
  std::string key;  // a record's key (a free item has none)
  std::string data; // a record's data after the key's 0xFF
  int length = 0;   // the item's length; 0: header + key + 1 + data. The
                    // last item of a block always runs to the block's end.
};

// A group: its primary block at primary, then one overflow block per
// further entry of blocks, at the offsets of overflow (in "OVER.30" for a
// dynamic file). Links and backward links are set as the file layer keeps
// them (word 2 = backward link XOR length); a dynamic file's primary block
// carries flag 13 on its last item and its first overflow block flag 12
// on its first item.
struct TestGroup {
  std::int64_t primary = 0;
  std::vector<std::int64_t> overflow;
  std::vector<std::vector<TestItem>> blocks;
};

// The block images of a group, in chain order.
std::vector<std::vector<unsigned char>> build_group(const HashedFileSpec &spec, const TestGroup &group);
// Writes those images into the file written by write_hashed_file (path as
// given there): primary blocks into the file (or "DATA.30"), overflow
// blocks into the file (or "OVER.30"), extending it as needed.
void write_group(const std::string &path, const HashedFileSpec &spec, const TestGroup &group);
// Offset of the k-th (from 0) overflow block after the primary groups of a
// hashed file, or of the k-th block of a dynamic file's "OVER.30".
std::int64_t overflow_offset(const HashedFileSpec &spec, int k);
// Writes bytes at an offset of a file (pwrite, extending it).
void patch_file(const std::string &path, std::int64_t offset, const std::vector<unsigned char> &bytes);
std::vector<unsigned char> read_file_range(const std::string &path, std::int64_t offset, std::size_t count);

// A file being filled with records, each put into the group its key
// hashes to (as the file layer hashes it); write() builds every group
// (a block that fills continues in an overflow block) and writes it.
class RecordFileWriter {
public:
  // Writes the empty file (see write_hashed_file).
  RecordFileWriter(const std::string &path, const HashedFileSpec &spec);
  // Fills a file that is already made (empty, in the shape the description gives).
  struct Existing {};
  RecordFileWriter(const std::string &path, const HashedFileSpec &spec, Existing);
  // An ordinary record; data holds the record and any padding, flags the
  // padding flags (4, 5).
  void add(const std::string &key, const std::string &data, std::uint32_t flags = 0);
  // A large record: data fills whole overflow buffers, the remainder stays
  // in the item (none: flag 10). A pad of pad bytes recorded in the last
  // buffer (flags 4 and 5 there) is added when pad_form is 1, 2 or 4.
  void add_large(const std::string &key, const std::string &data, int pad_form = 0);
  void write();
  const std::string &header_path() const { return header_path_; }
  // The group offset a key hashes to.
  std::int64_t group_of(const std::string &key) const;

private:
  std::string path_, header_path_;
  HashedFileSpec spec_;
  int next_overflow_ = 0;
  std::vector<std::pair<std::int64_t, TestItem>> items_;
  mutable std::vector<unsigned char> info_; // a dynamic file's information block
};

// The padding bytes of a pad of n bytes recorded in form 1 (last byte n,
// n <= 127), 2 (last byte 0x80 | n / 256, the byte before n % 256) or 4
// (n in the 4 bytes that start 8 before the end, the last 4 zero).
std::string pad_bytes(int n, int form);

// Fills a zeroed descriptor from a file written above and opens its
// managed handle (read-write), recording the creation stamp for the reopen
// check, the file identity (inode and device) and, for a dynamic file, a
// copy of its information block, and putting it on the open-descriptor list. The descriptor keeps
// the path pointer: the string must outlive it. Returns MFopen's result.
int open_test_descriptor(fdesc &fd, char *path);
// Closes what open_test_descriptor opened and zeroes the descriptor.
void close_test_descriptor(fdesc &fd);

} // namespace velmora::filewriter
