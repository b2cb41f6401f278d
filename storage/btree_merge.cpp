// Moving entries between a full leaf and its sibling under the same parent
// so that a new or growing entry finds room without a split: entries move
// from the front of the full leaf to the end of its left sibling, or from
// its end to the front of its right sibling; the parent's separator
// between the two is replaced and the record locks of moved entries follow
// them. The leaf that receives the new entry is checked to hold it; when
// it would not, nothing is written and the caller splits instead.

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "btree_internal.h"
#include "storage_internal.h"
#include "structure_records.h"
#include "velmora/dbblock.h"
#include "velmora/errors.h"
#include "velmora/overflow.h"
#include "velmora/warmstart.h"

namespace velmora::storage {
namespace {

namespace rec = structure_record::btree;
using structure_record::kInnerCode;

constexpr int kMaxMovedRight = 64;
constexpr int kLeftGrowsTo = 65;

// One entry of the leaves being rebalanced: a slot's bytes, or the new
// entry (size bytes reserved, no bytes yet).
struct Entry {
  std::vector<unsigned char> bytes;
  bool is_new = false;
  int size() const { return static_cast<int>(bytes.size()); }
};

// The entries of a leaf image in key order.
std::vector<Entry> entries_of(const NodeFormat &f, unsigned char *image) {
  Node n(f, image);
  std::vector<Entry> out;
  for (int i = 0; i < n.count(); ++i)
    out.push_back(Entry{std::vector<unsigned char>(n.slot(i), n.slot(i) + n.len(i)), false});
  return out;
}

// Lays entries out in a fresh leaf with the given siblings: false when they
// do not fit. *new_index gets the new entry's index (its slot reserved with
// offset and length 0), -1 when it is not among them.
bool lay_out(const NodeFormat &f, unsigned char *image, const std::vector<Entry> &es, int new_size,
             std::int64_t left, std::int64_t right, int *new_index) {
  std::memset(image, 0, kNodeSize);
  Node n(f, image);
  n.set_tag(T25_LEAF);
  n.set_left(left);
  n.set_right(right);
  *new_index = -1;
  if (static_cast<int>(es.size()) > T25_MAXLEAF) return false;
  int used = 0;
  for (const Entry &e : es)
    used += e.is_new ? new_size : e.size();
  if (used > f.l_cap) return false;
  int i = 0;
  for (const Entry &e : es) {
    if (e.is_new) {
      n.set_off(i, 0);
      n.set_len(i, 0);
      *new_index = i;
    } else {
      const int at = n.free_head();
      unsigned char *p = image + f.l_data + at;
      std::memcpy(p, e.bytes.data(), e.bytes.size());
      if (e.size() >= 2) store_le16(p, static_cast<std::uint16_t>((load_le16(p) & T25_SLOT_FLAGS) | i));
      n.set_off(i, at);
      n.set_len(i, e.size());
      n.set_free_head(at + e.size());
    }
    n.set_count(++i);
  }
  return true;
}

std::string key_text(const NodeFormat &f, const Entry &e, STR new_key) {
  if (e.is_new)
    return std::string(reinterpret_cast<const char *>(new_key.data),
                       static_cast<std::size_t>(new_key.length));
  const STR k = leaf_key(f, const_cast<unsigned char *>(e.bytes.data()), e.size());
  return std::string(reinterpret_cast<const char *>(k.data), static_cast<std::size_t>(k.length));
}

STR str_of(const std::string &s) {
  return STR{static_cast<std::int32_t>(s.size()),
             reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

bool write_reported(fdesc *fd, std::int64_t at, const unsigned char *image, int n) {
  if (t25_write_node(fd, at, image)) return true;
  errlog_printf("DBmerget25: WRITE(%i) error to address 0x%b in file %n.\n", n, static_cast<long long>(at),
                fd->fd_mf.mf_path);
  return false;
}

} // namespace
} // namespace velmora::storage

using namespace velmora::storage;

extern "C" {

KQ_EXPORT int DBmerget25(fdesc *fd, int slot, int size, int flag, STR key, int side, int64_t saddr,
                         unsigned char *simage, int64_t naddr, unsigned char *nimage) {
  SplitSettle settle(fd);
  BlockCursor leaf = BlockCursor::from_globals(fd);
  const int r = t25_share(fd, slot, size, flag, key, side, saddr, simage, naddr, nimage, settle, leaf);
  leaf.publish(fd);
  return r;
}

} // extern "C"

int velmora::storage::t25_share(fdesc *fd, int slot, int size, int flag, STR key, int side, int64_t saddr,
                                unsigned char *simage, int64_t naddr, unsigned char *nimage,
                                SplitSettle &settle, BlockCursor &leaf) {
  const NodeFormat f = NodeFormat::of(fd);
  T25Path &path = t25path();
  t25trace("\nIn DBmerget25 BEFORE %c merge of 0x%b and 0x%b\n", side, static_cast<long long>(saddr),
           static_cast<long long>(naddr));
  t25trace("\nKey = %s in slot %i", &key, slot);
  t25trace("\nFlag = %i", flag);
  t25trace("\nDump of lnodeptr at start");
  DBt25dumpleaf(fd, nimage, naddr);
  t25trace("\nDump of mpage at start");
  DBt25dumpleaf(fd, simage, saddr);
  if (MFcheck(&fd->fd_mf) != 0) {
    warning(KQMSG_HANDLE_NOT_READY, fd->fd_mf.mf_path, std::strerror(errno));
    errlog_printf("DBmerget25: MFcheck(1) failure for file %n.\n", fd->fd_mf.mf_path);
    return -1;
  }
  Node N(f, nimage), S(f, simage);
  const int ncount = N.count();
  const int d = path.depth;
  if ((side != 'L' && side != 'R') || d < 1 || slot < 0 || slot > ncount || (flag == 0 && slot >= ncount) ||
      size <= 0)
    return -2;
  if (side == 'R' && S.count() > kMaxMovedRight) return -2;
  const int cap = f.l_cap;

  // N's entries in key order with the new one at its place (a rewritten
  // entry's old bytes are not carried over).
  std::vector<Entry> all;
  for (int i = 0; i < ncount; ++i) {
    if (i == slot) all.push_back(Entry{{}, true});
    if (i == slot && flag == 0) continue;
    all.push_back(Entry{std::vector<unsigned char>(N.slot(i), N.slot(i) + N.len(i)), false});
  }
  if (slot == ncount) all.push_back(Entry{{}, true});
  const auto length_of = [&](const Entry &e) { return e.is_new ? size : e.size(); };

  std::vector<Entry> sib = entries_of(f, simage);
  std::vector<Entry> left_es, right_es; // the two leaves after the move (left first)
  if (side == 'L') {
    // From the front of N to the end of S while N would not fit or S is
    // short, up to half a leaf in S.
    int R = N.free_head() + size, U = S.free_head();
    std::size_t j = 0;
    while (j < all.size() && (R > cap || static_cast<int>(sib.size()) < kLeftGrowsTo) &&
           static_cast<int>(sib.size()) < T25_MAXLEAF) {
      const int L = length_of(all[j]);
      if (U + L > cap / 2) break;
      R -= L;
      U += L;
      sib.push_back(all[j]);
      ++j;
    }
    if (j == 0) return -2;
    left_es = sib;
    right_es.assign(all.begin() + static_cast<std::ptrdiff_t>(j), all.end());
  } else {
    // From the end of N to the front of S while S stays at most half full.
    int F = cap - S.free_head() - size;
    std::size_t moved = 0;
    while (moved < all.size() && F >= cap / 2 && static_cast<int>(sib.size() + moved) <= kMaxMovedRight) {
      F -= length_of(all[all.size() - 1 - moved]);
      ++moved;
    }
    if (moved == 0) return -2;
    left_es.assign(all.begin(), all.end() - static_cast<std::ptrdiff_t>(moved));
    right_es.assign(all.end() - static_cast<std::ptrdiff_t>(moved), all.end());
    right_es.insert(right_es.end(), sib.begin(), sib.end());
  }
  // Both leaves keep at least one entry, and the one that receives the new
  // entry must hold it: otherwise the caller splits.
  if (left_es.empty() || right_es.empty()) return -2;

  const std::int64_t laddr = side == 'L' ? saddr : naddr, raddr = side == 'L' ? naddr : saddr;
  Node Lold(f, side == 'L' ? simage : nimage), Rold(f, side == 'L' ? nimage : simage);
  Buffer lnew(kNodeSize), rnew(kNodeSize);
  int lidx = -1, ridx = -1;
  if (!lay_out(f, lnew.data(), left_es, size, Lold.left(), Lold.right(), &lidx) ||
      !lay_out(f, rnew.data(), right_es, size, Rold.left(), Rold.right(), &ridx))
    return -2;
  std::string oldsep;
  if (Lold.count() > 0) {
    const STR k = Lold.key(Lold.count() - 1);
    oldsep.assign(reinterpret_cast<const char *>(k.data), static_cast<std::size_t>(k.length));
  }
  const std::string newsep = key_text(f, left_es.back(), key);

  // Room in the parent for the new separator in place of the old one.
  const std::int64_t pat = path.addr[static_cast<std::size_t>(d - 1)];
  const int q = path.slot[static_cast<std::size_t>(d - 1)] - (side == 'L' ? 1 : 0);
  {
    Buffer pbuf(kNodeSize);
    if (!t25_read_node(fd, pat, pbuf.data())) {
      errlog_printf("DBmerget25: DBrblok read fail of 0x%b in file %n.\n", static_cast<long long>(pat),
                    fd->fd_mf.mf_path);
      return -1;
    }
    Node P(f, pbuf.data());
    // The sibling must lie under the same parent: the separator between
    // the two leaves is slot q of the parent.
    if (!P.internal() || q < 0 || q >= P.count() || P.child(q) != laddr || P.child(q + 1) != raddr) return -2;
    if (P.free_head() - P.len(q) + separator_size(static_cast<int>(newsep.size())) > P.capacity()) return -2;
  }
  // The record locks must be able to follow the moved entries.
  if (t25_movelock()(fd, static_cast<std::uint64_t>(naddr), static_cast<std::uint64_t>(naddr), 1) != 0) {
    errlog_printf("DBmerget25: no room to move the record locks of 0x%b in file %n.\n",
                  static_cast<long long>(naddr), fd->fd_mf.mf_path);
    return -1;
  }

  ChangeLog log(fd, true);
  if (log.built()) {
    Buffer &b = log.bytes();
    b.assign(rec::kShareImages + 2 * static_cast<std::size_t>(kNodeSize), 0);
    store_le32(b.data() + kInnerCode, TXW_ENTRIES_SHARED);
    store_le64(b.data() + rec::kShareParent, static_cast<std::uint64_t>(pat));
    store_le32(b.data() + rec::kShareSlot, static_cast<std::uint32_t>(q));
    store_le64(b.data() + rec::kShareLeft, static_cast<std::uint64_t>(laddr));
    store_le64(b.data() + rec::kShareRight, static_cast<std::uint64_t>(raddr));
    std::memcpy(b.data() + rec::kShareImages, side == 'L' ? simage : nimage, kNodeSize);
    std::memcpy(b.data() + rec::kShareImages + kNodeSize, side == 'L' ? nimage : simage, kNodeSize);
    if (!log.log(str_of(oldsep))) return -1;
  }

  // Write N's new image, then S's.
  unsigned char *nout = side == 'L' ? rnew.data() : lnew.data();
  unsigned char *sout = side == 'L' ? lnew.data() : rnew.data();
  const int nidx = side == 'L' ? ridx : lidx, sidx = side == 'L' ? lidx : ridx;
  if (log.stop(71)) return -1;
  t25trace("DBmerget25(A): writing to 0x%b\n", static_cast<long long>(naddr));
  if (!write_reported(fd, naddr, nout, 1)) return -1;
  if (log.stop(72)) return -1;
  if (log.stop(73)) return -1;
  t25trace("DBmerget25(B): writing to 0x%b\n", static_cast<long long>(saddr));
  if (!write_reported(fd, saddr, sout, 2)) return -1;
  if (log.stop(74)) return -1;

  // The caller's buffer gets the leaf that received the new entry.
  const bool in_s = sidx >= 0;
  t25trace(side == 'L' ? (in_s ? "\nDBmerget25: Ll:passing up mpage" : "\nDBmerget25: Lr:passing up opage")
                       : (in_s ? "\nDBmerget25: Rr:passing up npage" : "\nDBmerget25: Rl:passing up opage"));
  std::memcpy(nimage, in_s ? sout : nout, kNodeSize);
  leaf.lastblk = in_s ? saddr : naddr;
  const int new_index = in_s ? sidx : nidx;
  leaf.buf = nimage;

  int result = new_index;
  if (DBt25mpar(fd, d, side, str_of(newsep)) != 0) result = -1;

  // The record locks of the entries now in S follow them.
  SplitBoundary &bd = t25_boundary();
  bd.high = newsep;
  bd.has_high = true;
  bd.left = laddr;
  bd.right = raddr;
  t25_movelock()(fd, static_cast<std::uint64_t>(naddr), static_cast<std::uint64_t>(saddr), 0);
  bd = SplitBoundary{};

  t25trace("\nDBmerget25: AFTER merge");
  t25trace("\nNewslot is %i", new_index);
  t25trace("\nDBmerget25: Dump of opage at end");
  DBt25dumpleaf(fd, nout, naddr);
  t25trace("\nDBmerget25: Dump of npage at end");
  DBt25dumpleaf(fd, sout, saddr);
  // Stamped once the caller has written the leaf with the new entry.
  settle.defer_stamp(log);
  return result;
}
