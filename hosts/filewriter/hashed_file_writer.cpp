/*
 * Builds hashed and dynamic files as byte images and puts them on disk. A HashedFileSpec fixes the
 * header, the group size and where the groups start, and every offset here derives from it.
 * Records flow from RecordFileWriter's queue through group_of to write(), which packs them into
 * blocks, has build_group turn the blocks into bytes and write_group patch them into the file. The
 * file must exist before that, since patch_file does not create one. Separately, a test descriptor
 * can be opened on such a file; its dynamic information block lives in a map here until the
 * descriptor is closed.
 */
#include "hashed_file_writer.h"

#include "velmora/change_counts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

#include "velmora/dbhash.h"
#include "velmora/filecreate.h"
#include "velmora/fileheader.h"
#include "velmora/kqstr.h"

namespace velmora::filewriter {

using storage::FileHeader;

// Code that needs the layout asks this function and not the layout field, since a non-zero
// revision overrides that field, which may then hold an unrelated value.
int HashedFileSpec::effective_layout() const {
  return revision != 0 ? storage::header_layout(revision) : layout;
}

std::uint32_t HashedFileSpec::effective_revision() const {
  return revision != 0 ? revision : (storage::header_magic(layout) & 0xFFFFu);
}

// Oldest revisions first, as the start depends on the modulus there: 0x100 with modulus 3 gives
// (19 >> 7) + 1 = 1 unit of 512 bytes, while modulus 112 gives 2 units, 1024 bytes. For 0x103 and
// 0x104 only the separation's low two bits count: 5 gives 512, 6 gives 1024, 4 gives 2048. Later
// revisions with separation 4 start at one group size, 2048.
std::int64_t HashedFileSpec::data_start() const {
  const std::uint32_t r = effective_revision();
  if (r == 0x100) return (((modulus + 16) >> 7) + 1) * 512;
  if (r == 0x101 || r == 0x102) return (((modulus + 16) >> 9) + 1) * 2048;
  if (r == 0x103 || r == 0x104) return (separation & 1) ? 512 : (separation & 2) ? 1024 : 2048;
  return (separation & 1) ? 1024 : group_size();
}

std::vector<unsigned char> build_header(const HashedFileSpec &s) {
  FileHeader h(s.effective_layout());
  // The revision goes into the low half of word 0, where open_test_descriptor masks it out again;
  // 0x105 is stored as 0xACEF0105.
  h.set_number(FH_MAGIC, static_cast<std::int32_t>(0xACEF0000u | s.effective_revision()));
  h.set_number(FH_MODULUS, s.modulus);
  h.set_number(FH_SEPARATION, s.separation);
  h.set_number(FH_TYPE, s.type);
  h.set_number(FH_CTIME, static_cast<std::int32_t>(s.ctime));
  storage::store_le32(h.bytes().data() + FH_OFFSET_REPLACED, s.replaced);
  if (s.type == 30) {
    // Finds the largest power of two not above the modulus. For modulus 13 base ends at 8 and
    // field 15 becomes 13 - 8 + 1 = 6. Modulus 0, used for the "OVER.30" header, leaves base at 1
    // and gives 0.
    std::int64_t base = 1;
    while (base * 2 <= s.modulus)
      base *= 2;
    const int item_header = storage::item_header_size(s.effective_layout());
    // The large-record size is capped at the room a group has left after one item header, so a
    // small separation can lower the value the description asked for.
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

std::vector<unsigned char> build_empty_group(const HashedFileSpec &s) {
  std::vector<unsigned char> g(static_cast<std::size_t>(s.group_size()), 0);
  // The same image build_group makes for a primary block with one free item: word 1 stays 0 (no
  // further block), and word 2 is a backward link of 0 XOR the length, which is just the group
  // size. Bit 17 marks the item free (flag 1) and bit 29 is flag 13 for a dynamic file.
  const std::uint32_t flags = 0x20000u | (s.type == 30 ? 0x20000000u : 0u);
  if (s.effective_layout() == 5) {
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
  const auto size = static_cast<std::int64_t>(bytes.size());
  velmora::note_file_write(0, size);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Flushed before the second count moves, so that the bytes have left the stream buffer by then.
  // A failure is thrown only after that count, which keeps the two calls paired.
  out.flush();
  velmora::note_file_write(0, size);
  if (!out) throw std::runtime_error("cannot write " + path);
}
} // namespace

// With revision 0 the revision test always holds, because the effective revision is then taken
// from the same layout's magic. The remaining tests send a modulus of 0, an odd type or a non-zero
// replaced word to the byte-by-byte path.
bool made_by_engine(const HashedFileSpec &s) {
  const int layout = s.effective_layout();
  return s.effective_revision() == (storage::header_magic(layout) & 0xFFFFu) && s.replaced == 0 &&
         s.modulus >= 1 && s.separation >= 1 &&
         ((s.type >= 2 && s.type <= 18) || (s.type == 30 && s.separation >= 2));
}

namespace {
// Makes the file with the engine's own creation; its creation time is then
// set to the one the description gives (when it gives one), so that a test
// sees a fixed stamp.
std::string create_with_engine(const std::string &path, const HashedFileSpec &s) {
  // The old file or directory must go first, because do_mkdb refuses an existing name. An error in
  // removing it is not reported here but shows up as a failed creation.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  const auto modulus = static_cast<std::uint64_t>(s.modulus);
  const auto large = static_cast<std::uint64_t>(s.large_record);
  // Modulus and large-record size are passed as low and high 32-bit halves. The merge load comes
  // before the split load, the reverse of their order in HashedFileSpec.
  if (do_mkdb(path.c_str(), s.type, static_cast<std::uint32_t>(modulus),
              static_cast<std::uint32_t>(modulus >> 32), s.separation, s.hash_type, s.merge_load,
              s.split_load, static_cast<std::uint32_t>(large), static_cast<std::uint32_t>(large >> 32), "1",
              0, 0644, s.effective_layout()) != 0)
    throw std::runtime_error("cannot create " + path);
  const std::string header = s.type == 30 ? path + "/DATA.30" : path;
  // Zero leaves the stamp the creation itself wrote.
  if (s.ctime != 0) {
    std::vector<unsigned char> stamp(4);
    storage::store_le32(stamp.data(), s.ctime);
    patch_file(header, FH_OFFSET_CTIME, stamp);
  }
  return header;
}
} // namespace

std::string write_hashed_file(const std::string &path, const HashedFileSpec &s) {
  if (made_by_engine(s)) return create_with_engine(path, s);
  // The resize below may cut the header image as well as extend it: revision 0x100 with modulus 3
  // starts its groups at 512, so the first group takes the place of the header's second half. With
  // separation 4 in a current revision the header is padded with zeros to 2048.
  std::vector<unsigned char> file = build_header(s);
  // Old revisions may start their groups inside the 1024 bytes.
  file.resize(static_cast<std::size_t>(s.data_start()), 0);
  const auto group = build_empty_group(s);
  for (std::int64_t g = 0; g < s.modulus; ++g)
    file.insert(file.end(), group.begin(), group.end());
  // Reached with few or no groups, such as modulus 0 and a start of 512. open_test_descriptor
  // reads a full FH_SIZE bytes and fails on a shorter file.
  if (file.size() < FH_SIZE) file.resize(FH_SIZE, 0);
  if (s.type != 30) {
    write_all(path, file);
    return path;
  }
  std::filesystem::create_directories(path);
  write_all(path + "/.Type30", {});
  write_all(path + "/DATA.30", file);
  // "OVER.30" gets the same header with modulus 0, then room for one zeroed block. The start is
  // taken from s and not from over, because in the oldest revisions it depends on the modulus and
  // must agree with overflow_offset(s, 0).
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
  // Keyed by descriptor address, so a descriptor must stay where it is while open. Map nodes do
  // not move when others are added, which keeps each fd_t30info pointer valid.
  static std::map<const fdesc *, std::vector<unsigned char>> blocks;
  return blocks;
}
// Links and offsets are 8 bytes wide in layout 5; in the other layouts only the low 32 bits are
// stored.
void put_word(unsigned char *p, int layout, std::int64_t v) {
  if (layout == 5)
    storage::store_le64(p, static_cast<std::uint64_t>(v));
  else
    storage::store_le32(p, static_cast<std::uint32_t>(v));
}
} // namespace

// With type 18, modulus 13 and separation 2 in a current revision, the groups start at 1024 and
// overflow block 0 lies at 1024 + 13 * 1024 = 14336. A dynamic file counts from the start of
// "OVER.30" instead, so its modulus plays no part.
std::int64_t overflow_offset(const HashedFileSpec &s, int k) {
  if (s.type == 30) return s.data_start() + static_cast<std::int64_t>(k) * s.group_size();
  return s.data_start() + (s.modulus + k) * s.group_size();
}

// An item's length is never stored by itself, only through word 1 (the next item's offset) and
// word 2 (backward link XOR length). In a 1024-byte group at 1024, a first item of 40 bytes gets
// words 1064 and 0 ^ 40 = 40; a last item after it, 984 bytes long, gets 0 and 1024 ^ 984 = 2008.
std::vector<std::vector<unsigned char>> build_group(const HashedFileSpec &s, const TestGroup &g) {
  const int G = s.group_size();
  const int layout = s.effective_layout();
  const int hdr = storage::item_header_size(layout);
  const int w = layout == 5 ? 8 : 4;
  const int flags_at = layout == 5 ? 16 : 8;
  const int large_extra = layout == 5 ? 12 : 8;
  const bool dynamic = s.type == 30;
  std::vector<std::vector<unsigned char>> out;
  std::int64_t prev_block = 0;
  for (std::size_t b = 0; b < g.blocks.size(); ++b) {
    // overflow needs one entry for each block after the first; at() throws when it is too short.
    const std::int64_t base = b == 0 ? g.primary : g.overflow.at(b - 1);
    const std::int64_t next_block = b + 1 < g.blocks.size() ? g.overflow.at(b) : 0;
    std::vector<unsigned char> blk(static_cast<std::size_t>(G), 0);
    const auto &items = g.blocks[b];
    std::int64_t rel = 0;
    // The first item of an overflow block links back to the start of the previous block, not to
    // that block's last item. In the primary block the link is 0.
    std::int64_t back = prev_block;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const TestItem &it = items[i];
      const bool last = i + 1 == items.size();
      // Flag 7 given by hand also selects the large form, so an item that claims to be large with
      // 0 buffers can be built.
      const bool large = it.buffers > 0 || (it.flags & (1u << 23));
      const int key_at = hdr + (large ? large_extra : 0);
      int len = it.length ? it.length
                          : key_at + static_cast<int>(it.key.size()) + 1 + static_cast<int>(it.data.size());
      if (last) len = G - static_cast<int>(rel);
      // Only an item before the last can fail this test, since the last one's length is exactly
      // what remains.
      if (rel + len > G) throw std::runtime_error("items do not fit the block");
      unsigned char *p = blk.data() + rel;
      const std::int64_t off = base + rel;
      put_word(p, layout, last ? next_block : off + len);
      put_word(p + w, layout, back ^ len);
      std::uint32_t flags = (it.free ? 0x20000u : 0u) | it.flags;
      if (large) {
        flags |= 1u << 23;
        put_word(p + hdr, layout, it.first_buffer);
        storage::store_le32(p + hdr + w, it.buffers);
      }
      if (dynamic && last && b == 0) flags |= 1u << 29;
      if (dynamic && i == 0 && b == 1) flags |= 1u << 28;
      storage::store_le32(p + flags_at, flags);
      // A free item keeps zeros after its header words; its key and data are ignored.
      if (!it.free) {
        std::memcpy(p + key_at, it.key.data(), it.key.size());
        p[key_at + it.key.size()] = 0xFF;
        std::memcpy(p + key_at + it.key.size() + 1, it.data.data(), it.data.size());
      }
      back = off;
      rel += len;
    }
    out.push_back(std::move(blk));
    prev_block = base;
  }
  return out;
}

void patch_file(const std::string &path, std::int64_t offset, const std::vector<unsigned char> &bytes) {
  // A file an attached process may hold blocks of: the change counts move
  // around the write, as the file layer's own writes move them.
  const auto size = static_cast<std::int64_t>(bytes.size());
  velmora::note_file_write(offset, size);
  // Opening for both input and output neither creates nor truncates, so the rest of the file is
  // kept and a missing file ends in the exception below.
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(offset);
  f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  f.flush();
  velmora::note_file_write(offset, size);
  if (!f) throw std::runtime_error("cannot patch " + path);
}

// Gives fewer than count bytes when the range runs past the end of the file, and an empty vector
// when the file cannot be opened; callers must check the size.
std::vector<unsigned char> read_file_range(const std::string &path, std::int64_t offset, std::size_t count) {
  std::ifstream f(path, std::ios::binary);
  f.seekg(offset);
  std::vector<unsigned char> b(count);
  f.read(reinterpret_cast<char *>(b.data()), static_cast<std::streamsize>(count));
  b.resize(static_cast<std::size_t>(f.gcount()));
  return b;
}

void write_group(const std::string &path, const HashedFileSpec &s, const TestGroup &g) {
  const auto blocks = build_group(s, g);
  const bool dynamic = s.type == 30;
  // For a dynamic file the path may be the directory or the "DATA.30" path that write_hashed_file
  // returned. The name of the overflow file comes from swapping the last 7 characters, the length
  // of "DATA.30".
  const std::string data = dynamic && path.find("DATA.30") == std::string::npos ? path + "/DATA.30" : path;
  const std::string over = dynamic ? data.substr(0, data.size() - 7) + "OVER.30" : data;
  for (std::size_t b = 0; b < blocks.size(); ++b)
    patch_file(b == 0 ? data : over, b == 0 ? g.primary : g.overflow.at(b - 1), blocks[b]);
}

int open_test_descriptor(fdesc &fd, char *path) {
  std::memset(&fd, 0, sizeof fd);
  int r = MFopen(&fd.fd_mf, path, MF_RDWR, 1);
  if (r != 0) return r;
  unsigned char raw[FH_SIZE];
  if (::pread(fd.fd_mf.mf_fd, raw, FH_SIZE, 0) != FH_SIZE) return -1;
  auto h = FileHeader::from_bytes(std::span<const unsigned char, FH_SIZE>(raw, FH_SIZE));
  fd.fd_layout = h.layout();
  const std::uint32_t revision = storage::load_le32(raw) & 0xFFFFu;
  fd.fd_magic = storage::load_le32(raw);
  fd.fd_modulus = *h.number(FH_MODULUS);
  fd.fd_sep = static_cast<std::int32_t>(*h.number(FH_SEPARATION));
  fd.fd_type = static_cast<std::int32_t>(*h.number(FH_TYPE));
  fd.fd_grpsize = fd.fd_sep * 512;
  fd.fd_itemhdr = storage::item_header_size(fd.fd_layout);
  // Only revision, modulus and separation are filled in, because data_start uses nothing else; the
  // other members keep their defaults and do not describe this file.
  HashedFileSpec as_read;
  as_read.revision = revision;
  as_read.modulus = fd.fd_modulus;
  as_read.separation = fd.fd_sep;
  fd.fd_datastart = as_read.data_start();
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
    block.assign(raw + offset, raw + offset + size);
    fd.fd_t30info = block.data();
  }
  // The descriptor joins the list last, when its fields are set, so the error returns above leave
  // the list unchanged.
  fd.fd_isopen = 1;
  fd.fd_opencount = 1;
  storage::openlist_add(&fd);
  return 0;
}

void close_test_descriptor(fdesc &fd) {
  t30_blocks().erase(&fd);
  storage::openlist_remove(&fd);
  // The handle inside fd is needed here, so the zeroing has to follow. It also clears fd_t30info,
  // whose block was erased above.
  MFclose(&fd.fd_mf);
  std::memset(&fd, 0, sizeof fd);
}

} // namespace velmora::filewriter

namespace velmora::filewriter {

// For n = 300, form 2 ends in 0x2C 0x81: the low byte 44, then 0x80 | 1. The high bit sets it
// apart from form 1, whose last byte is at most 127, and leaves 15 bits for the length. n must be
// at least 1, 2 or 8 for forms 1, 2 and 4. Any other form gives plain 0xFF bytes.
std::string pad_bytes(int n, int form) {
  std::string p(static_cast<std::size_t>(n), '\xFF');
  if (form == 1) {
    p[static_cast<std::size_t>(n - 1)] = static_cast<char>(n);
  } else if (form == 2) {
    p[static_cast<std::size_t>(n - 1)] = static_cast<char>(0x80 | (n >> 8));
    p[static_cast<std::size_t>(n - 2)] = static_cast<char>(n & 0xFF);
  } else if (form == 4) {
    unsigned char *q = reinterpret_cast<unsigned char *>(p.data()) + n - 8;
    storage::store_le32(q, static_cast<std::uint32_t>(n));
    storage::store_le32(q + 4, 0);
  }
  return p;
}

RecordFileWriter::RecordFileWriter(const std::string &path, const HashedFileSpec &spec)
    : path_(path), spec_(spec) {
  header_path_ = write_hashed_file(path, spec);
}

// Writes and reads nothing: the description must match the file on disk, and overflow blocks are
// handed out from number 0, as for a file that has none yet.
RecordFileWriter::RecordFileWriter(const std::string &path, const HashedFileSpec &spec, Existing)
    : path_(path), header_path_(spec.type == 30 ? path + "/DATA.30" : path), spec_(spec) {}

std::int64_t RecordFileWriter::group_of(const std::string &key) const {
  const auto *k = reinterpret_cast<const unsigned char *>(key.data());
  const int n = static_cast<int>(key.size());
  if (spec_.type != 30)
    return storage::hashed_group_offset(phash[spec_.type](n, k), spec_.modulus, spec_.group_size(),
                                        spec_.data_start());
  // The block is cut from a header built anew from the description, not read from disk, and kept
  // for later calls; this holds because spec_ does not change after construction.
  if (info_.empty()) {
    const auto header = build_header(spec_);
    const auto f = storage::header_field(spec_.effective_layout(), FH_T30INFO);
    info_.assign(header.begin() + f->offset, header.begin() + f->offset + f->size);
  }
  const auto state = storage::linear_hash_state(info_, spec_.effective_layout());
  return storage::linear_group_offset(phash[spec_.hash_type](n, k), *state, false, spec_.group_size(),
                                      spec_.data_start());
}

// Only queues the record; nothing reaches the file before write(). Keys are not compared, so
// adding one twice stores two items, and a caller that wants replacement must settle it
// beforehand, as kqmkvoc does.
void RecordFileWriter::add(const std::string &key, const std::string &data, std::uint32_t flags) {
  TestItem it;
  it.key = key;
  it.data = data;
  it.flags = flags;
  items_.emplace_back(group_of(key), it);
}

// Writes the buffers at once but only queues the item that points to them. Until write() has run,
// no group refers to those buffers.
void RecordFileWriter::add_large(const std::string &key, const std::string &data, int pad_form) {
  const int G = spec_.group_size();
  const int layout = spec_.effective_layout();
  const int hdr = storage::item_header_size(layout);
  const int per = G - hdr;
  std::string body = data;
  std::string in_item;
  int pad = 0;
  if (pad_form != 0) {
    // Pad the data up to whole buffers, the pad length recorded at its end.
    const int minimum = pad_form == 4 ? 8 : pad_form;
    // Data that already fills whole buffers gets a pad of one more full buffer, never 0. A pad too
    // short to hold its own length grows by a buffer: with per = 1000, 2995 bytes and form 4, the
    // pad of 5 becomes 1005, making 4 buffers.
    pad = per - static_cast<int>(body.size() % static_cast<std::size_t>(per));
    if (pad < minimum) pad += per;
    if (pad_form == 1 && pad > 127) throw std::runtime_error("pad too long for the one-byte form");
    body += pad_bytes(pad, pad_form);
  } else {
    // The item keeps the front of the data, so the buffers hold whole multiples of per: with per =
    // 1000, 2995 bytes split into 995 in the item and two buffers.
    in_item = body.substr(0, body.size() % static_cast<std::size_t>(per));
    body = body.substr(in_item.size());
  }
  const int nbuf = static_cast<int>(body.size() / static_cast<std::size_t>(per));
  std::vector<std::int64_t> offsets;
  for (int i = 0; i < nbuf; ++i)
    offsets.push_back(overflow_offset(spec_, next_overflow_++));
  TestItem it;
  it.key = key;
  it.data = in_item;
  // At least one buffer must exist here, so unpadded data has to be per bytes or longer.
  it.first_buffer = offsets.front();
  it.buffers = static_cast<std::uint32_t>(nbuf);
  if (in_item.empty()) it.flags |= 1u << 26; // flag 10
  if (pad_form != 0) it.flags |= 1u << 20;   // flag 4
  const std::int64_t group = group_of(key);
  items_.emplace_back(group, it);
  // The buffers: word 1 the next, word 2 the previous offset XOR the group
  // size, the data at the key area.
  const bool dynamic = spec_.type == 30;
  const std::string file = dynamic ? path_ + "/OVER.30" : header_path_;
  const int w = layout == 5 ? 8 : 4;
  const int flags_at = layout == 5 ? 16 : 8;
  // The first buffer's backward link is provisional, since the block that will hold the item is
  // not yet known; write() sets it.
  std::int64_t prev = group;
  for (int i = 0; i < nbuf; ++i) {
    std::vector<unsigned char> b(static_cast<std::size_t>(G), 0);
    put_word(b.data(), layout, i + 1 < nbuf ? offsets[static_cast<std::size_t>(i + 1)] : 0);
    put_word(b.data() + w, layout, prev ^ G);
    if (pad_form != 0 && i + 1 == nbuf) storage::store_le32(b.data() + flags_at, 1u << 21); // flag 5
    std::memcpy(b.data() + hdr, body.data() + static_cast<std::size_t>(i) * per,
                static_cast<std::size_t>(per));
    patch_file(file, offsets[static_cast<std::size_t>(i)], b);
    prev = offsets[static_cast<std::size_t>(i)];
  }
}

// Call once, after all records are queued: each group is built from the queue alone and its
// primary block overwritten, so a second call would drop what the first put into the same group.
// Items keep their order of adding within a group.
void RecordFileWriter::write() {
  const int G = spec_.group_size();
  const int layout = spec_.effective_layout();
  const int hdr = storage::item_header_size(layout);
  const int large_extra = layout == 5 ? 12 : 8;
  std::vector<std::pair<std::int64_t, std::vector<unsigned char>>> fixups;
  std::map<std::int64_t, std::vector<TestItem>> groups;
  for (auto &[g, it] : items_)
    groups[g].push_back(std::move(it));
  // Emptied before anything is written, so after an exception the records are no longer queued,
  // though some groups may be on disk already.
  items_.clear();
  for (auto &[g, items] : groups) {
    TestGroup tg;
    tg.primary = g;
    tg.blocks.emplace_back();
    int used = 0;
    for (const TestItem &it : items) {
      const bool large = it.buffers > 0;
      const int len = hdr + (large ? large_extra : 0) + static_cast<int>(it.key.size()) + 1 +
                      static_cast<int>(it.data.size());
      // Every block closes with a free item, which needs hdr bytes of its own; the same reserve
      // appears in the test below.
      if (len + hdr > G) throw std::runtime_error("item too large for a block");
      if (used + len + hdr > G) {
        // The free item ends the full block and, being last, carries the link to the next one.
        // Earlier blocks are not tried again for smaller items.
        TestItem tail;
        tail.free = true;
        tg.blocks.back().push_back(tail);
        // The counter is shared with add_large, so group overflow blocks and large-record buffers
        // never get the same offset.
        tg.overflow.push_back(overflow_offset(spec_, next_overflow_++));
        tg.blocks.emplace_back();
        used = 0;
      }
      tg.blocks.back().push_back(it);
      used += len;
      if (large) {
        // The first buffer links back to the block that holds the item.
        const std::int64_t block = tg.blocks.size() == 1 ? tg.primary : tg.overflow.back();
        std::vector<unsigned char> word(static_cast<std::size_t>(layout == 5 ? 8 : 4));
        put_word(word.data(), layout, block ^ G);
        // Word 2 lies at byte 8 in layout 5 and at byte 4 otherwise. The new value differs from
        // the one add_large wrote only when the item landed in an overflow block.
        fixups.emplace_back(it.first_buffer + (layout == 5 ? 8 : 4), word);
      }
    }
    TestItem tail;
    tail.free = true;
    tg.blocks.back().push_back(tail);
    write_group(header_path_, spec_, tg);
  }
  const std::string over = spec_.type == 30 ? path_ + "/OVER.30" : header_path_;
  for (const auto &[offset, bytes] : fixups)
    patch_file(over, offset, bytes);
}

} // namespace velmora::filewriter
