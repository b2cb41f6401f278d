/*
 * Builds hashed files as byte images in memory, writes them to disk, and opens them as descriptors
 * for the tests. write_hashed_file lays down a header and empty groups; write_group then patches a
 * described chain of items over one of those groups and its overflow blocks. open_test_descriptor
 * goes the other way, reading the header back from disk into an fdesc. For dynamic files it also
 * keeps a block in a map shared with close_test_descriptor, so each successful open needs its
 * matching close.
 */
#include "hashed_file_builder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

#include "velmora/fileheader.h"
#include "velmora/kqstr.h"

namespace velmora::test {

using storage::FileHeader;

// With separation 3, a static file's groups start at 1024; with an even separation, or in type 30,
// they start one group size into the file.
std::int64_t HashedFileSpec::data_start() const {
  if (type == 30) return group_size();
  return (separation & 1) ? 1024 : group_size();
}

std::vector<unsigned char> build_header(const HashedFileSpec &s) {
  FileHeader h(s.layout);
  h.set_number(FH_MAGIC, static_cast<std::int32_t>(storage::header_magic(s.layout)));
  h.set_number(FH_MODULUS, s.modulus);
  h.set_number(FH_SEPARATION, s.separation);
  h.set_number(FH_TYPE, s.type);
  h.set_number(FH_CTIME, static_cast<std::int32_t>(s.ctime));
  storage::store_le32(h.bytes().data() + FH_OFFSET_REPLACED, s.replaced);
  if (s.type == 30) {
    // The base is the largest power of two not above the modulus. Modulus 5 gives base 4 and
    // stores 5 - 4 + 1 = 2 in number 15; the overflow header's modulus 0 leaves base 1 and stores
    // 0.
    std::int64_t base = 1;
    while (base * 2 <= s.modulus)
      base *= 2;
    const int item_header = storage::item_header_size(s.layout);
    // Capped so that a record of this size and its item header still fit in one group.
    const std::int64_t large = std::min<std::int64_t>(s.large_record, s.group_size() - item_header);
    h.set_number(7, s.hash_type);
    h.set_number(8, s.split_load);
    h.set_number(9, s.merge_load);
    h.set_number(10, s.modulus);
    h.set_number(11, base);
    h.set_number(12, large);
    h.set_number(15, s.modulus - base + 1);
  }
  auto b = h.bytes();
  return std::vector<unsigned char>(b.begin(), b.end());
}

// An empty group is one free item spanning the whole group. Its forward word stays 0, and its back
// word is the group size, since an XOR with a previous offset of 0 changes nothing. The flags are
// those build_group sets: 0x20000 for free, and bit 29 for a dynamic file's primary block.
std::vector<unsigned char> build_empty_group(const HashedFileSpec &s) {
  std::vector<unsigned char> g(static_cast<std::size_t>(s.group_size()), 0);
  const std::uint32_t flags = 0x20000u | (s.type == 30 ? 0x20000000u : 0u);
  if (s.layout == 5) {
    storage::store_le64(g.data() + 8, static_cast<std::uint64_t>(s.group_size()));
    storage::store_le32(g.data() + 16, flags);
  } else {
    storage::store_le32(g.data() + 4, static_cast<std::uint32_t>(s.group_size()));
    storage::store_le32(g.data() + 8, flags);
  }
  return g;
}

namespace {
void write_all(const std::string &path, const std::vector<unsigned char> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}
} // namespace

// Returns the path of the file that holds the primary groups: path itself for a static file,
// DATA.30 inside the folder path for type 30.
std::string write_hashed_file(const std::string &path, const HashedFileSpec &s) {
  std::vector<unsigned char> file = build_header(s);
  file.resize(static_cast<std::size_t>(s.data_start()), 0);
  const auto group = build_empty_group(s);
  for (std::int64_t g = 0; g < s.modulus; ++g)
    file.insert(file.end(), group.begin(), group.end());
  if (s.type != 30) {
    write_all(path, file);
    return path;
  }
  std::filesystem::create_directories(path);
  write_all(path + "/.Type30", {});
  write_all(path + "/DATA.30", file);
  // OVER.30 gets the same header with modulus 0, then one zeroed block at data_start, the place
  // overflow_offset gives for k = 0.
  HashedFileSpec over = s;
  over.modulus = 0;
  std::vector<unsigned char> over_file = build_header(over);
  over_file.resize(static_cast<std::size_t>(s.data_start()) + static_cast<std::size_t>(s.group_size()), 0);
  write_all(path + "/OVER.30", over_file);
  return path + "/DATA.30";
}

namespace {
// The information blocks of the open dynamic-file descriptors.
std::map<const fdesc *, std::vector<unsigned char>> &t30_blocks() {
  // Map nodes do not move when others are added or erased, so the fd_t30info pointers into these
  // vectors stay valid until their own entry goes.
  static std::map<const fdesc *, std::vector<unsigned char>> blocks;
  return blocks;
}
void put_word(unsigned char *p, int layout, std::int64_t v) {
  if (layout == 5)
    storage::store_le64(p, static_cast<std::uint64_t>(v));
  else
    storage::store_le32(p, static_cast<std::uint32_t>(v));
}
} // namespace

// Static overflow blocks follow the primary groups in the same file: with modulus 3, k = 0 is the
// fourth group. Type 30 counts from the start of the data in OVER.30, whatever the modulus.
std::int64_t overflow_offset(const HashedFileSpec &s, int k) {
  if (s.type == 30) return s.data_start() + static_cast<std::int64_t>(k) * s.group_size();
  return s.data_start() + (s.modulus + k) * s.group_size();
}

// Returns one image per block, with links that hold file offsets. With 512-byte groups, a primary
// block at 1024 and a first item of 40 bytes, that item links forward to 1064 and has back word 0
// ^ 40 = 40. The second, if last, takes the remaining 472 bytes, links to the next block or 0, and
// has back word 1024 ^ 472 = 1496.
std::vector<std::vector<unsigned char>> build_group(const HashedFileSpec &s, const TestGroup &g) {
  const int G = s.group_size();
  const int hdr = storage::item_header_size(s.layout);
  const int w = s.layout == 5 ? 8 : 4;
  const int flags_at = s.layout == 5 ? 16 : 8;
  const bool dynamic = s.type == 30;
  std::vector<std::vector<unsigned char>> out;
  std::int64_t prev_block = 0;
  for (std::size_t b = 0; b < g.blocks.size(); ++b) {
    // at() throws when the group lists fewer overflow offsets than it has blocks after the first.
    const std::int64_t base = b == 0 ? g.primary : g.overflow.at(b - 1);
    const std::int64_t next_block = b + 1 < g.blocks.size() ? g.overflow.at(b) : 0;
    std::vector<unsigned char> blk(static_cast<std::size_t>(G), 0);
    const auto &items = g.blocks[b];
    std::int64_t rel = 0;
    std::int64_t back = prev_block;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const TestItem &it = items[i];
      const bool last = i + 1 == items.size();
      int len = it.length ? it.length
                          : hdr + static_cast<int>(it.key.size()) + 1 + static_cast<int>(it.data.size());
      // The last item takes the rest of the block, even over a length set by the test, so the
      // items leave no gap at the end.
      if (last) len = G - static_cast<int>(rel);
      if (rel + len > G) throw std::runtime_error("items do not fit the block");
      unsigned char *p = blk.data() + rel;
      const std::int64_t off = base + rel;
      put_word(p, s.layout, last ? next_block : off + len);
      // XOR with the previous offset gives the length back. For a block's first item that offset
      // is the start of the previous block, not of its last item.
      put_word(p + w, s.layout, back ^ len);
      std::uint32_t flags = it.free ? 0x20000u : 0u;
      // Bits 29 and 28 mark the two sides of the step from DATA.30 to OVER.30; bit 29 is set even
      // when no overflow block follows.
      if (dynamic && last && b == 0) flags |= 1u << 29;
      if (dynamic && i == 0 && b == 1) flags |= 1u << 28;
      storage::store_le32(p + flags_at, flags);
      if (!it.free) {
        std::memcpy(p + hdr, it.key.data(), it.key.size());
        p[hdr + it.key.size()] = 0xFF;
        std::memcpy(p + hdr + it.key.size() + 1, it.data.data(), it.data.size());
      }
      back = off;
      rel += len;
    }
    out.push_back(std::move(blk));
    prev_block = base;
  }
  return out;
}

// Opening for both input and output keeps the existing contents and needs the file to exist; a
// write past the end extends it.
void patch_file(const std::string &path, std::int64_t offset, const std::vector<unsigned char> &bytes) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(offset);
  f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot patch " + path);
}

std::vector<unsigned char> read_file_range(const std::string &path, std::int64_t offset, std::size_t count) {
  std::ifstream f(path, std::ios::binary);
  f.seekg(offset);
  std::vector<unsigned char> b(count);
  f.read(reinterpret_cast<char *>(b.data()), static_cast<std::streamsize>(count));
  // A range running past the end comes back shorter, and an unreadable file gives an empty vector.
  b.resize(static_cast<std::size_t>(f.gcount()));
  return b;
}

void write_group(const std::string &path, const HashedFileSpec &s, const TestGroup &g) {
  const auto blocks = build_group(s, g);
  const bool dynamic = s.type == 30;
  // For type 30, path may be the folder or the DATA.30 path write_hashed_file returned. Cutting
  // the 7 characters of DATA.30 leaves the folder prefix for OVER.30.
  const std::string data = dynamic && path.find("DATA.30") == std::string::npos ? path + "/DATA.30" : path;
  const std::string over = dynamic ? data.substr(0, data.size() - 7) + "OVER.30" : data;
  for (std::size_t b = 0; b < blocks.size(); ++b)
    patch_file(b == 0 ? data : over, b == 0 ? g.primary : g.overflow.at(b - 1), blocks[b]);
}

// Returns 0, the code of a failed MFopen, or -1 when the header or its information block cannot be
// read.
int open_test_descriptor(fdesc &fd, char *path) {
  std::memset(&fd, 0, sizeof fd);
  int r = MFopen(&fd.fd_mf, path, MF_RDWR, 1);
  if (r != 0) return r;
  unsigned char raw[FH_SIZE];
  if (::pread(fd.fd_mf.mf_fd, raw, FH_SIZE, 0) != FH_SIZE) return -1;
  auto h = FileHeader::from_bytes(std::span<const unsigned char, FH_SIZE>(raw, FH_SIZE));
  fd.fd_layout = h.layout();
  fd.fd_magic = storage::load_le32(raw);
  fd.fd_modulus = *h.number(FH_MODULUS);
  fd.fd_sep = static_cast<std::int32_t>(*h.number(FH_SEPARATION));
  fd.fd_type = static_cast<std::int32_t>(*h.number(FH_TYPE));
  fd.fd_grpsize = fd.fd_sep * 512;
  fd.fd_itemhdr = storage::item_header_size(fd.fd_layout);
  fd.fd_datastart = (fd.fd_sep & 1) ? 1024 : fd.fd_grpsize;
  fd.fd_freechain = *h.number(FH_FREECHAIN);
  fd.fd_mf.mf_ctime = static_cast<std::uint32_t>(*h.number(FH_CTIME));
  struct stat st;
  if (::fstat(fd.fd_mf.mf_fd, &st) == 0) {
    fd.fd_size = st.st_size;
    fd.fd_ino = static_cast<std::uint32_t>(st.st_ino);
    fd.fd_dev = static_cast<std::uint32_t>(st.st_dev);
  }
  if (fd.fd_type == 30) {
    // The information block, kept as a copy for as long as the descriptor is open.
    int offset = -1, size = -1, kind = -1;
    if (filehdr_get_offsize(&fd, FH_T30INFO, &offset, &size, &kind) != 0 || offset < 0 || size <= 0)
      return -1;
    auto &block = t30_blocks()[&fd];
    // raw ends with this call, so the descriptor has to point at a copy.
    block.assign(raw + offset, raw + offset + size);
    fd.fd_t30info = block.data();
  }
  fd.fd_isopen = 1;
  fd.fd_opencount = 1;
  storage::openlist_add(&fd);
  return 0;
}

// Needs the same fdesc object that was opened, because its address is the key of the block. The
// final clearing also drops the pointer to the erased block.
void close_test_descriptor(fdesc &fd) {
  t30_blocks().erase(&fd);
  storage::openlist_remove(&fd);
  MFclose(&fd.fd_mf);
  std::memset(&fd, 0, sizeof fd);
}

} // namespace velmora::test
