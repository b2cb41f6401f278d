// Remote block transfers and the byte order of a block on the wire.
//
// A block travels most significant byte first (order 1); this host keeps
// it least significant byte first (order 2). NETflipbuf converts the
// structure of one block between two orders: the header block (offset 0),
// a B-tree node, or a group of a hashed or dynamic file with its record
// items. Record keys and data are left alone, apart from the one word near
// the end of some items' data. Group item flag words are also stored with
// their 32 bits reversed between orders.
//
// netDBrblok reads a block into DBbuf and converts it in place to this
// host's order. netDBwblok converts a copy of DBbuf and sends the copy, so
// DBbuf stays in this host's order and a retry sends the same bytes.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "remote_dbfile.h"
#include "velmora/dbblock.h"
#include "velmora/errors.h"
#include "velmora/fileheader.h"
#include "velmora/netdblocks.h"
#include "velmora/object_code.h"

namespace velmora::net {
namespace {

constexpr int32_t kReadBlock = 41;
constexpr int32_t kWriteBlock = 43;
constexpr int kWire = 1;
constexpr int kNative = 2;
constexpr uint32_t kLayoutRevisionThree = 0x10C;
constexpr uint32_t kLayoutFiveBit = 0x200;

// Group item flags (flag n is bit 16 + n of the native flag word).
constexpr uint32_t flag(int n) {
  return 1u << (16 + n);
}
constexpr uint32_t kFree = flag(1), kPacked = flag(4), kTail = flag(5), kWhole = flag(6), kOver = flag(7),
                   kLast = flag(13);

// B-tree node kinds.
constexpr int kNodeIndex = 1, kNodeLeaf = 2, kNodeOverflow = 4, kNodeFree = 8;
constexpr uint16_t kEntryChained = 0x4000;

// The scratch descriptor of the conversion: what the item walk needs.
struct Scratch {
  uint32_t header_word = 0;
  int type = 0;
  int layout = 1;
  int item_header = 12;
};

int layout_of(uint32_t header_word) {
  const uint32_t r = header_word & 0xFFFFu;
  if (r < kLayoutRevisionThree) return 1;
  return (r & kLayoutFiveBit) != 0 ? 5 : 3;
}

// Conversions that stay inside the block.
class Block {
public:
  Block(unsigned char *p, int64_t size, int from, int to) : p_(p), size_(size), from_(from), to_(to) {}
  bool fits(int64_t at, int width) const { return at >= 0 && at + width <= size_; }
  void c16(int64_t at) {
    if (fits(at, 2)) Convshrt(p_ + at, from_, to_);
  }
  void c32(int64_t at) {
    if (fits(at, 4)) Convert(p_ + at, from_, to_);
  }
  void c64(int64_t at) {
    if (fits(at, 8)) Convert64(p_ + at, from_, to_);
  }
  void link(int64_t at, int layout) { layout == 5 ? c64(at) : c32(at); }
  // Native values of fields still in the from order.
  uint16_t s16(int64_t at) const { return fits(at, 2) ? Getshort(p_ + at, from_) : 0; }
  uint32_t s32(int64_t at) const { return fits(at, 4) ? Getword(p_ + at, from_) : 0; }
  uint64_t s64(int64_t at) const { return fits(at, 8) ? Getlong(p_ + at, from_) : 0; }
  unsigned char byte(int64_t at) const { return fits(at, 1) ? p_[at] : 0xFF; }
  unsigned char *at(int64_t offset) { return p_ + offset; }
  int from() const { return from_; }
  int to() const { return to_; }
  int64_t size() const { return size_; }

private:
  unsigned char *p_;
  int64_t size_;
  int from_, to_;
};

// The header rows converted: rows 0-5, the nine dynamic-file items, the 18
// words of row 29, at the offsets of each header layout.
void flip_header(Block &b, int type, int layout) {
  constexpr int kRow29 = 128, kRow29Words = 18;
  if (layout == 1) {
    for (int off = 0; off <= 20; off += 4)
      b.c32(off);
    if (type == FT_DYNAMIC)
      for (int off = 92; off <= 124; off += 4)
        b.c32(off);
  } else if (layout == 3 || layout == 5) {
    if (layout == 3) {
      for (int off : {0, 4, 12, 16, 20, 28})
        b.c32(off);
    } else {
      for (int off : {0, 4, 16, 20})
        b.c32(off);
      b.c64(8);
      b.c64(24);
    }
    if (type == FT_DYNAMIC) {
      if (layout == 3) {
        for (int off : {36, 44, 52, 60, 68})
          b.c32(off);
      } else {
        for (int off : {32, 40, 48, 56, 64})
          b.c64(off);
      }
      for (int off : {72, 76, 80, 84})
        b.c32(off);
    }
  } else {
    return; // another layout is left alone
  }
  for (int i = 0; i < kRow29Words; ++i)
    b.c32(kRow29 + 4 * i);
}

// Node offsets by layout (index 0 layouts 1 and 3, index 1 layout 5).
struct IndexNode {
  int count, links, link_width, offsets, second, entries;
};
constexpr IndexNode kIndexNode[2] = {{1540, 4, 4, 1542, 2310, 3078}, {3080, 8, 8, 3082, 3850, 4618}};
struct LeafNode {
  int first, second, width, count, offsets, other, entries;
};
constexpr LeafNode kLeafNode[2] = {{4, 8, 4, 12, 14, 270, 526}, {8, 16, 8, 24, 26, 282, 538}};
constexpr int kIndexSlots = 384, kLeafSlots = 128;

int flip_node(Block &b, int layout) {
  const uint16_t kind = b.s16(0);
  const int w = layout == 5 ? 1 : 0;
  b.c16(0);
  b.c16(2);
  if (kind & kNodeIndex) {
    const IndexNode &n = kIndexNode[w];
    const int count = b.s16(n.count);
    b.c16(n.count);
    for (int i = 0; i < kIndexSlots; ++i)
      n.link_width == 8 ? b.c64(n.links + 8 * i) : b.c32(n.links + 4 * i);
    for (int i = 0; i < kIndexSlots && i < count; ++i)
      b.c16(n.entries + static_cast<int16_t>(b.s16(n.offsets + 2 * i)));
    for (int i = 0; i < kIndexSlots; ++i) {
      b.c16(n.offsets + 2 * i);
      b.c16(n.second + 2 * i);
    }
    return 0;
  }
  if (kind & kNodeLeaf) {
    const LeafNode &n = kLeafNode[w];
    n.width == 8 ? b.c64(n.first) : b.c32(n.first);
    n.width == 8 ? b.c64(n.second) : b.c32(n.second);
    const int count = b.s16(n.count);
    b.c16(n.count);
    for (int i = 0; i < kLeafSlots && i < count; ++i) {
      const int64_t at = n.entries + static_cast<int16_t>(b.s16(n.offsets + 2 * i));
      const uint16_t word = b.s16(at);
      b.c16(at);
      if (word & kEntryChained) n.width == 8 ? b.c64(at + 2) : b.c32(at + 2);
    }
    for (int i = 0; i < kLeafSlots; ++i) {
      b.c16(n.offsets + 2 * i);
      b.c16(n.other + 2 * i);
    }
    return 0;
  }
  if (kind & kNodeFree) {
    b.c32(4);
    layout == 5 ? b.c64(8) : b.c32(8);
    return 0;
  }
  if (kind & kNodeOverflow) {
    layout == 5 ? b.c64(8) : b.c32(4);
    return 0;
  }
  return -1;
}

// Puts the first two bytes back: a refused node is left as it came.
int flip_node_checked(Block &b, int layout) {
  const uint16_t kind = b.s16(0);
  if (!(kind & (kNodeIndex | kNodeLeaf | kNodeOverflow | kNodeFree))) return -1;
  return flip_node(b, layout);
}

void flip_group(Block &b, int64_t offset, int32_t group_size, const Scratch &s) {
  const bool wide = s.layout == 5;
  const int length_at = wide ? 8 : 4;
  const int flags_at = wide ? 16 : 8;
  const int over1 = wide ? 24 : 12, over2 = wide ? 32 : 16;
  int64_t p = 0;
  while (p >= 0 && p + s.item_header <= group_size) {
    const int64_t link = wide ? static_cast<int64_t>(b.s64(p)) : static_cast<int64_t>(b.s32(p));
    uint32_t flags = b.s32(p + flags_at);
    Bitflip(&flags, b.from(), kNative);
    b.link(p, s.layout);
    b.link(p + length_at, s.layout);
    b.c32(p + flags_at);
    if (b.fits(p + flags_at, 4)) Bitflip(b.at(p + flags_at), b.from(), b.to());
    const bool inside = link >= offset && link < offset + group_size;
    const int64_t length = !inside || (flags & kLast) ? group_size - p : link - offset - p;
    if (!(flags & kFree)) {
      if (flags & kOver) {
        b.link(p + over1, s.layout);
        b.c32(p + over2);
      } else if ((flags & kPacked) && (flags & kTail)) {
        const int64_t n = ((flags & kWhole) ? group_size : length) - s.item_header;
        const int64_t data = p + s.item_header;
        if (n >= 8 && b.byte(data + n - 1) == 0) b.c32(data + n - 8);
      }
    }
    if ((flags & kWhole) || link <= offset || link >= offset + group_size || (flags & kLast) || length <= 0) break;
    p += length;
  }
}

std::string offset_text;

// The block offset argument: decimal text from revision 0x9521, else the
// low word.
void arg_offset(int index, int64_t offset, int32_t revision) {
  if (revision >= kRevWideOffsets) {
    offset_text = std::to_string(offset);
    arg_bytes(index, offset_text.data(), static_cast<int32_t>(offset_text.size()));
  } else {
    arg_int(index, static_cast<int32_t>(offset));
  }
}

int flip_for(fdesc *fd, unsigned char *block, int64_t offset, int from, int to) {
  return NETflipbuf(block, static_cast<uint32_t>(offset), static_cast<uint32_t>(static_cast<uint64_t>(offset) >> 32),
                    from, to, static_cast<uint32_t>(fd->fd_modulus),
                    static_cast<uint32_t>(static_cast<uint64_t>(fd->fd_modulus) >> 32), fd->fd_sep, fd->fd_type,
                    fd->fd_grpsize, static_cast<uint32_t>(fd->fd_datastart),
                    static_cast<uint32_t>(static_cast<uint64_t>(fd->fd_datastart) >> 32),
                    static_cast<int>(fd->fd_magic));
}

} // namespace
} // namespace velmora::net

using namespace velmora::net;

extern "C" {

KQ_EXPORT void NETfliphdr(unsigned char *block, int from, int to, int type, int header_word, int32_t size) {
  Block b(block, size, from, to);
  flip_header(b, type, layout_of(static_cast<uint32_t>(header_word)));
}

KQ_EXPORT int NETflipbuf(unsigned char *block, uint32_t offset_low, uint32_t offset_high, int from, int to,
                         uint32_t, uint32_t, int, int type, int group_size, uint32_t, uint32_t, int header_word) {
  Scratch s;
  s.header_word = static_cast<uint32_t>(header_word);
  s.type = type;
  s.layout = layout_of(s.header_word);
  s.item_header = s.layout == 5 ? 24 : 12;
  const int64_t offset = static_cast<int64_t>((static_cast<uint64_t>(offset_high) << 32) | offset_low);
  Block b(block, group_size, from, to);
  if (offset == 0) {
    flip_header(b, type, s.layout);
    return 0;
  }
  if (type == FT_BTREE) return flip_node_checked(b, s.layout);
  flip_group(b, offset, group_size, s);
  return 0;
}

KQ_EXPORT int netDBrblok(fdesc *fd, uint32_t offset_low, uint32_t offset_high) {
  const int64_t offset = static_cast<int64_t>((static_cast<uint64_t>(offset_high) << 32) | offset_low);
  if (frame_begin(fd, "DBrblok") == nullptr) {
    clear_all();
    return -1;
  }
  const int nargs = frame_call(fd, [&] {
    arg_int(0, fd->fd_mf.mf_rfno);
    arg_int(1, ovf30);
    arg_offset(2, offset, db_revision(fd));
    arg_int(3, kReadBlock);
    return 4;
  });
  if (nargs == 0) return -1;
  if (net_reply_count != 3 || !reply_int(0) || !reply_int(1) || !reply_bytes(2)) {
    bad_reply();
    return -1;
  }
  const int32_t result = reply_i(0);
  const int32_t word = reply_i(1);
  int err = 0;
  if (word > kLastErrno)
    warning(word);
  else
    err = word;
  fd->fd_lastblk = offset;
  // One block of the group size comes back; a longer one is cut to it and
  // a shorter one filled with zeros.
  const kqrpc_arg &a = netreply[2];
  const int32_t size = fd->fd_grpsize;
  const int32_t got = a.value.block.data != nullptr && a.value.block.count > 0 ? a.value.block.count : 0;
  const int32_t take = got < size ? got : size;
  if (take > 0) std::memcpy(DBbuf, a.value.block.data, static_cast<size_t>(take));
  if (take < size) std::memset(DBbuf + take, 0, static_cast<size_t>(size - take));
  if (flip_for(fd, DBbuf, offset, kWire, kNative) != 0) {
    warning(KQMSG_REMOTE_BLOCK_ORDER);
    clear_all();
    return -1;
  }
  errno = err;
  clear_used(nargs);
  return result;
}

KQ_EXPORT int netDBwblok(fdesc *fd, uint32_t offset_low, uint32_t offset_high) {
  const int64_t offset = static_cast<int64_t>((static_cast<uint64_t>(offset_high) << 32) | offset_low);
  const int id = fd->fd_mf.mf_fd - kRemoteBase;
  netdesc *d = netdesc_find(id);
  if (d == nullptr) {
    warning(KQMSG_REMOTE_NO_DESCRIPTOR, id);
    clear_all();
    return -1;
  }
  if (d->kind != kDatabaseFile) {
    warning(KQMSG_REMOTE_NOT_DBFILE, "DBwblok");
    clear_all();
    return -1;
  }
  std::vector<unsigned char> wire(DBbuf, DBbuf + (fd->fd_grpsize > 0 ? fd->fd_grpsize : 0));
  if (flip_for(fd, wire.data(), offset, kNative, kWire) != 0) {
    warning(KQMSG_REMOTE_BLOCK_ORDER);
    clear_all();
    return -1;
  }
  if (frame_begin(fd, "DBwblok") == nullptr) {
    clear_all();
    return -1;
  }
  const int nargs = frame_call(fd, [&] {
    arg_int(0, fd->fd_mf.mf_rfno);
    arg_int(1, ovf30);
    arg_offset(2, offset, db_revision(fd));
    arg_bytes(3, wire.data(), static_cast<int32_t>(wire.size()));
    arg_int(4, kWriteBlock);
    return 5;
  });
  if (nargs == 0) return -1;
  if (net_reply_count != 2 || !reply_int(0) || !reply_int(1)) {
    bad_reply();
    return -1;
  }
  const int32_t result = reply_i(0);
  db_message_word(reply_i(1));
  clear_used(nargs);
  return result;
}

} // extern "C"
