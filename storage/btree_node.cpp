// B-tree nodes: the field routines, the free-node chain head, whole-node
// transfers and the trace dumps.

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "btree_internal.h"
#include "storage_internal.h"
#include "velmora/dbblock.h"
#include "velmora/errors.h"
#include "velmora/fileheader.h"
#include "velmora/kqlock.h"
#include "velmora/kqmsg.h"
#include "velmora/mainseg.h"
#include "velmora/overflow.h"

// Turns a node's leading tag and the file's address width into byte offsets, and uses them to
// read, change, print and transfer B-tree nodes. Two layouts are built at compile time, and
// NodeFormat::of picks one per file. The field routines go from the tag through place to an offset
// and width, then load or store little-endian bytes. The free-chain routines take the header latch
// first and leave it held, so a caller can read the head, follow its link and store a new head
// under one latch. Whole nodes pass through the shared buffer DBbuf, and the transfers take no
// latch of their own.
extern "C" unsigned char *DBshmseg;

namespace velmora::storage {
namespace {

// Node layouts: the children, slot arrays and data area of an internal node
// and the sibling links and slot arrays of a leaf follow the first address,
// whose width the header layout decides.
constexpr NodeFormat make_format(int w) {
  // The tag fills bytes 0-1 and the free head bytes 2-3 whatever the width, so the first address
  // can start at w: byte 4 or byte 8.
  const int i_count = w + kInternalChildren * w;
  const int i_offs = i_count + 2;
  const int i_lens = i_offs + kInternalChildren * 2;
  const int i_data = i_lens + kInternalChildren * 2;
  // A leaf has two sibling links, at w and 2w, where an internal node has its children, so its
  // count follows at 3w.
  const int l_count = 3 * w;
  const int l_offs = l_count + 2;
  const int l_lens = l_offs + T25_MAXLEAF * 2;
  const int l_data = l_lens + T25_MAXLEAF * 2;
  // The overflow link sits at w in both layouts. With 4-byte addresses the data length follows it
  // at 8 and data starts at 12; with 8-byte ones the length fills the gap at 4, the link takes
  // 8-15 and data starts at 16.
  const int o_data = w == 8 ? 16 : 12;
  // The values are matched to NodeFormat's members by position, so their order here must follow
  // its declaration.
  return NodeFormat{w,
                    w,
                    i_count,
                    i_offs,
                    i_lens,
                    i_data,
                    kNodeSize - i_data,
                    w,
                    2 * w,
                    l_count,
                    l_offs,
                    l_lens,
                    l_data,
                    kNodeSize - l_data,
                    w,
                    w == 8 ? 4 : 8,
                    o_data,
                    kNodeSize - o_data};
}
constexpr NodeFormat kFormat4 = make_format(4);
constexpr NodeFormat kFormat8 = make_format(8);
// These offsets are the form of nodes on disk, so a changed constant must fail here rather than
// misread existing files. For 4-byte addresses: 4 + 384 * 4 = 1540 for the count, 2 more for the
// offsets, 768 bytes for each slot array, and 8192 - 3078 = 5114 bytes left for data.
static_assert(kFormat4.i_count == 1540 && kFormat4.i_offs == 1542 && kFormat4.i_lens == 2310 &&
              kFormat4.i_data == 3078 && kFormat4.i_cap == 5114);
static_assert(kFormat8.i_count == 3080 && kFormat8.i_offs == 3082 && kFormat8.i_lens == 3850 &&
              kFormat8.i_data == 4618 && kFormat8.i_cap == 3574);
static_assert(kFormat4.l_count == 12 && kFormat4.l_offs == 14 && kFormat4.l_lens == 270 &&
              kFormat4.l_data == 526 && kFormat4.l_cap == 7666);
// The 8-byte leaf: 3 * 8 = 24 for the count, arrays of 256 bytes each from 26 and 282, data from
// 538. It holds 12 bytes less than the 4-byte leaf.
static_assert(kFormat8.l_count == 24 && kFormat8.l_offs == 26 && kFormat8.l_lens == 282 &&
              kFormat8.l_data == 538 && kFormat8.l_cap == 7654);
static_assert(kFormat4.o_cap == 8180 && kFormat8.o_cap == 8176);

// Where a field lies in a node of the given tag: offset and width (0 when
// the kind has no such field); sign says whether a 2- or 4-byte value is
// sign-extended.
struct Place {
  int at = -1;
  int width = 0;
};

// Only computes the position: the index is not checked here, so a caller must pass index_ok before
// it touches the bytes. For example, slot offset 3 of a 4-byte leaf lies at 14 + 2 * 3 = 20.
Place place(const NodeFormat &f, int tag, int field, int index) {
  switch (tag) {
  case T25_INTERNAL:
    switch (field) {
    case T25_FREEHEAD:
      return {2, 2};
    case T25_CHILD:
      return {f.i_child + f.w * index, f.w};
    case T25_KEYCOUNT:
      return {f.i_count, 2};
    case T25_SLOTOFF:
      return {f.i_offs + 2 * index, 2};
    case T25_SLOTLEN:
      return {f.i_lens + 2 * index, 2};
    default:
      return {};
    }
  case T25_LEAF:
    switch (field) {
    case T25_FREEHEAD:
      return {2, 2};
    case T25_LEFT:
      return {f.l_left, f.w};
    case T25_RIGHT:
      return {f.l_right, f.w};
    case T25_KEYCOUNT:
      return {f.l_count, 2};
    case T25_SLOTOFF:
      return {f.l_offs + 2 * index, 2};
    case T25_SLOTLEN:
      return {f.l_lens + 2 * index, 2};
    default:
      return {};
    }
  case T25_FREE:
    return field == T25_NEXT ? Place{f.w, f.w} : Place{};
  case T25_OVERFLOW:
    if (field == T25_NEXT) return {f.o_next, f.w};
    if (field == T25_DATALEN) return {f.o_len, 4};
    return {};
  default:
    return {};
  }
}

// Guards the three array fields; the others ignore their index. Index 200 is accepted in an
// internal node (384 places) but refused in a leaf (128). The limit is the array's size, not the
// node's current key count.
bool index_ok(int tag, int field, int index) {
  if (field != T25_CHILD && field != T25_SLOTOFF && field != T25_SLOTLEN) return true;
  const int n = tag == T25_INTERNAL ? kInternalChildren : T25_MAXLEAF;
  return index >= 0 && index < n;
}

// Widens with the sign, so a stored 0xFFFF comes back as -1 and not 65535.
std::int64_t load_signed(const unsigned char *p, int width) {
  switch (width) {
  case 2:
    return static_cast<std::int16_t>(load_le16(p));
  case 4:
    return static_cast<std::int32_t>(load_le32(p));
  default:
    return static_cast<std::int64_t>(load_le64(p));
  }
}

// The free-chain head field: offset and width, false when the layout
// lacks it.
bool head_field(fdesc *fd, int *offset, int *size) {
  int kind = 0;
  return filehdr_get_offsize(fd, FH_FREECHAIN, offset, size, &kind) == 0 && *offset >= 0 && *size > 0;
}

// The flag makes a repeated call free of a second request, which lets the chain routines call this
// one after another. A refused latch leaves the flag at 0, so the next call asks again.
bool take_header_latch(fdesc *fd) {
  if (t25hdrlatch != 0) return true;
  if (DBwsemp(fd, 0, nulstr, 1) != 0) return false;
  t25hdrlatch = 1;
  return true;
}

} // namespace

NodeFormat NodeFormat::of(const fdesc *fd) {
  // Layout 5 alone has 8-byte addresses; any other value is read with 4-byte ones.
  return fd->fd_layout == 5 ? kFormat8 : kFormat4;
}

// The result points into the slot and is not a copy, so it lasts only as long as the node's
// buffer. The key starts after the 2-byte header, and after an address too when the overflow flag
// is set. Just one closing kKeyEnd is dropped: a 10-byte slot without overflow that ends in it
// gives 7 key bytes. A slot shorter than its header gives length 0.
STR internal_key(const NodeFormat &f, unsigned char *slot, int length) {
  int skip = 2;
  if (length >= 2 && (load_le16(slot) & T25_SLOT_OVERFLOW)) skip += f.w;
  int n = length - skip;
  if (n > 0 && slot[length - 1] == kKeyEnd) --n;
  if (n < 0) n = 0;
  return STR{n, slot + skip};
}

// Unlike an internal key, a leaf key stops at the first kKeyEnd, since other bytes may follow it
// in the slot. With 8-byte addresses and the overflow flag the key starts at byte 10, so a marker
// at byte 25 gives 15 bytes. Without a marker the key runs to the slot's end.
STR leaf_key(const NodeFormat &f, unsigned char *slot, int length) {
  int skip = 2;
  if (length >= 2 && (load_le16(slot) & T25_SLOT_OVERFLOW)) skip += f.w;
  if (skip >= length) return STR{0, slot + skip};
  const void *end = std::memchr(slot + skip, kKeyEnd, static_cast<std::size_t>(length - skip));
  const int n = end != nullptr ? static_cast<int>(static_cast<const unsigned char *>(end) - (slot + skip)) : length - skip;
  return STR{n, slot + skip};
}

STR Node::key(int i) const {
  // The node's kind read once for the slot's offset, length and key form.
  if (internal()) {
    // Slot offsets count from the start of the data area, not of the node. The index is not
    // checked, so the caller keeps it below the key count.
    unsigned char *s = p_ + f_.i_data + load_le16(p_ + f_.i_offs + 2 * i);
    return internal_key(f_, s, load_le16(p_ + f_.i_lens + 2 * i));
  }
  unsigned char *s = p_ + f_.l_data + load_le16(p_ + f_.l_offs + 2 * i);
  return leaf_key(f_, s, load_le16(p_ + f_.l_lens + 2 * i));
}

int Node::compare_key_bytes(STR k, int i) const {
  return internal() ? compare_internal_bytes(k, i) : compare_leaf_bytes(k, i);
}

} // namespace velmora::storage

using namespace velmora::storage;

extern "C" {

KQ_EXPORT int DBt25trace = 0;

KQ_EXPORT int64_t get_t25info(fdesc *fd, const unsigned char *node, int field, int index, uint32_t *out) {
  const NodeFormat f = NodeFormat::of(fd);
  const int tag = static_cast<std::int16_t>(load_le16(node));
  const Place p = place(f, tag, field, index);
  // Minus the field number is the answer for a field this kind of node lacks or an index outside
  // its array.
  std::int64_t v = -field;
  if (p.width != 0 && index_ok(tag, field, index)) v = load_signed(node + p.at, p.width);
  if (out != nullptr) {
    // The same value in two halves, low word first, the order in which set_t25info takes it.
    out[0] = static_cast<std::uint32_t>(v);
    out[1] = static_cast<std::uint32_t>(static_cast<std::uint64_t>(v) >> 32);
  }
  return v;
}

KQ_EXPORT int set_t25info(fdesc *fd, unsigned char *node, int field, int index, uint32_t low, uint32_t high) {
  const NodeFormat f = NodeFormat::of(fd);
  const int tag = static_cast<std::int16_t>(load_le16(node));
  // A node of another tag is left untouched and answers 0, while a known kind without the field
  // answers -field.
  if (tag != T25_INTERNAL && tag != T25_LEAF && tag != T25_FREE && tag != T25_OVERFLOW) return 0;
  const Place p = place(f, tag, field, index);
  if (p.width == 0 || !index_ok(tag, field, index)) return -field;
  switch (p.width) {
  case 2:
    // A narrow field keeps only the low bits of the value; the high word counts for 8-byte fields
    // alone.
    store_le16(node + p.at, static_cast<std::uint16_t>(low));
    break;
  case 4:
    store_le32(node + p.at, low);
    break;
  default:
    store_le64(node + p.at, (static_cast<std::uint64_t>(high) << 32) | low);
    break;
  }
  return 0;
}

KQ_EXPORT unsigned char *get_t25bdata(fdesc *fd, unsigned char *node) {
  const NodeFormat f = NodeFormat::of(fd);
  switch (static_cast<std::int16_t>(load_le16(node))) {
  case T25_INTERNAL:
    return node + f.i_data;
  case T25_LEAF:
    return node + f.l_data;
  case T25_OVERFLOW:
    return node + f.o_data;
  default:
    // A free node or an unknown tag gives the all-ones pointer, not null, so a test against null
    // does not catch it.
    return reinterpret_cast<unsigned char *>(-1);
  }
}

KQ_EXPORT int64_t DBt25getfree(fdesc *fd) {
  if (!take_header_latch(fd)) return -1;
  int at = 0, size = 0;
  if (!head_field(fd, &at, &size)) return -1;
  if (MFcheck(&fd->fd_mf) != 0) return -1;
  unsigned char b[8] = {};
  if (mf_pread(&fd->fd_mf, at, b, size) != size) return -1;
  const std::int64_t head = size == 8 ? static_cast<std::int64_t>(load_le64(b)) : load_signed(b, 4);
  // Zero or a negative head goes back as read, before the alignment test, so -1 may also be a
  // stored value and not only a failure.
  if (head <= 0) return head;
  // A head must be a multiple of 512: 1000 leaves 488 and is refused with a warning, so it is
  // never followed as a node address.
  if (head % 512 != 0) {
    warning(KQMSG_HEAD_NOT_ALIGNED, fd->fd_mf.mf_path);
    return -1;
  }
  return head;
}

KQ_EXPORT int DBt25putfree(fdesc *fd, int64_t address) {
  if (!take_header_latch(fd)) return -1;
  int at = 0, size = 0;
  if (!head_field(fd, &at, &size)) return -1;
  if (MFcheck(&fd->fd_mf) != 0) return -1;
  unsigned char b[8] = {};
  // The address is stored in the width the header gives for the field, the same one DBt25getfree
  // reads.
  store_le_word(b, size, address);
  return mf_pwrite(&fd->fd_mf, at, b, size) == size ? 0 : -1;
}

KQ_EXPORT int64_t DBt25nextlink(fdesc *fd, int64_t address) {
  if (!take_header_latch(fd)) return -1;
  if (MFcheck(&fd->fd_mf) != 0) return -1;
  // Sixteen bytes reach the end of the link in the 8-byte layout, where it fills bytes 8-15. Zeros
  // stand in for what a short read leaves out.
  unsigned char b[16] = {};
  if (mf_pread(&fd->fd_mf, address, b, 16) <= 0) return -1;
  // The node's own tag decides where the link is; a node that is neither free nor overflow answers
  // -T25_NEXT.
  return get_t25info(fd, b, T25_NEXT, 0, nullptr);
}

KQ_EXPORT int DBt25rnode(fdesc *fd, int64_t *address) {
  if (MFcheck(&fd->fd_mf) != 0) return -1;
  // A node read short of its size is the end of a damaged file: the rest
  // reads as zeros rather than as the previous node's bytes.
  const int n = mf_pread(&fd->fd_mf, *address, DBbuf, kNodeSize);
  if (n <= 0) return -1;
  // A read of 5000 bytes, for instance, clears the last 3192.
  if (n < kNodeSize) std::memset(DBbuf + n, 0, static_cast<std::size_t>(kNodeSize - n));
  return 0;
}

// A node written short would leave half a node on disk: only a whole node
// counts as written.
KQ_EXPORT int DBt25wnode(fdesc *fd, int64_t *address) {
  if (MFcheck(&fd->fd_mf) != 0) return -1;
  return mf_pwrite(&fd->fd_mf, *address, DBbuf, kNodeSize) == kNodeSize ? 0 : -1;
}

// Adjusts the slot offsets after data bytes have moved; it moves no bytes and leaves the free head
// alone. The comparison is strict, so a slot at the given offset stays: with offset 100 and delta
// -20, a slot at 120 goes to 100 and one at 100 is unchanged.
KQ_EXPORT int DBt25shiftptr(fdesc *fd, unsigned char *node, int offset, int delta) {
  Node n(NodeFormat::of(fd), node);
  for (int i = 0; i < n.count(); ++i)
    if (n.off(i) > offset) n.set_off(i, n.off(i) + delta);
  return 0;
}

KQ_EXPORT void DBt25dumpint(fdesc *fd, unsigned char *node, int64_t address) {
  // Callers dump without testing the trace switch themselves, so this must return before it reads
  // the node.
  if (DBt25trace == 0) return;
  const NodeFormat f = NodeFormat::of(fd);
  Node n(f, node);
  fmtprint("\nInternal node 0x%(R%8)b:\n", static_cast<long long>(address));
  fmtprint("\tTag       = %x\n", static_cast<unsigned>(n.tag()));
  fmtprint("\tFreehead  = %a\n", static_cast<long long>(n.free_head()));
  fmtprint("\tKey count = %a\n", static_cast<long long>(n.count()));
  // The second bound keeps a damaged key count from running past the slot arrays.
  for (int i = 0; i < n.count() && i < kInternalChildren; ++i) {
    const STR k = internal_key(f, n.slot(i), n.len(i));
    fmtprint("\tLeaf %(R%3)i = 0x%(R%8)b", i, static_cast<long long>(n.child(i)));
    fmtprint(" ptr = 0x%b", static_cast<long long>(n.off(i)));
    fmtprint(" len = %a", static_cast<long long>(n.len(i)));
    fmtprint(" txt = %s\n", &k);
  }
  // Flushed at once so the dump is not lost in a buffer if the process dies later.
  std::fflush(stdout);
  std::fflush(stderr);
}

KQ_EXPORT void DBt25dumpleaf(fdesc *fd, unsigned char *node, int64_t address) {
  if (DBt25trace == 0) return;
  const NodeFormat f = NodeFormat::of(fd);
  Node n(f, node);
  fmtprint("\nLeaf node 0x%(R%8)b:\n", static_cast<long long>(address));
  fmtprint("\tTag       = %x\n", static_cast<unsigned>(n.tag()));
  fmtprint("\tFreehead  = %a\n", static_cast<long long>(n.free_head()));
  fmtprint("\tKey count = %a\n", static_cast<long long>(n.count()));
  fmtprint("\tLeft sibling  0x%(R%8)b\n", static_cast<long long>(n.left()));
  fmtprint("\tRight sibling 0x%(R%8)b\n", static_cast<long long>(n.right()));
  for (int i = 0; i < n.count() && i < T25_MAXLEAF; ++i) {
    // The text after the header up to the first 0xFF; an overflow address
    // is printed as part of it.
    const unsigned char *s = n.slot(i);
    int len = 0;
    // The slot's length bounds the scan when no marker is there; a slot reserved with length 0, as
    // a merge leaves for the new entry, prints an empty text.
    while (2 + len < n.len(i) && s[2 + len] != kKeyEnd)
      ++len;
    STR k{len, const_cast<unsigned char *>(s + 2)};
    fmtprint("\t\tKey %(R%3)i ptr = 0x%b", i, static_cast<long long>(n.off(i)));
    fmtprint(" len = %a", static_cast<long long>(n.len(i)));
    fmtprint(" txt = %s\n", &k);
  }
  std::fflush(stdout);
  std::fflush(stderr);
}

} // extern "C"
