// Secondary-index entries: an index file is a B-tree whose leaf slots map
// each index value to the ascending list of the ids of the records that
// carry it, ids separated by field marks. A list lives in its slot up to
// 1024 bytes; beyond that the slot keeps its length, its list part fills
// it to the end and the rest follows in a chain of overflow pages, every
// one full but the last. idxadd adds one (value, id) pair and idxdel
// removes one; both wait, for a bounded time, for another process that
// holds the value's record-level lock.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "btree_internal.h"
#include "group_cache.h"
#include "storage_internal.h"
#include "velmora/dbblock.h"
#include "velmora/errors.h"
#include "velmora/fmtmask.h"
#include "velmora/idxdesc.h"
#include "velmora/kqlock.h"
#include "velmora/kqsignal.h"
#include "velmora/numbers.h"
#include "velmora/overflow.h"

namespace velmora::storage {
namespace {

constexpr unsigned char kFieldMark = 0xFE;
constexpr int kCountedRevision = 0x107;
constexpr int kMaxValueSlot = 1024;
constexpr std::uint32_t kFlagStoredForm = 0x4;
constexpr std::uint32_t kFlagNumeric = 0x20;
constexpr int kModeAddKeyed = T25_INSERT | T25_RECKEY;
constexpr int kModeRemoveKeyed = T25_DELETE | T25_RECKEY;
// The descriptor flag bit under which the B-tree's latches are asked for
// without waiting.
constexpr std::uint32_t kNoWaitBit = 0x2000000u;

using Bytes = std::vector<unsigned char>;

int round4(int n) {
  return (n + 3) & ~3;
}

bool counted_file(const fdesc *fd) {
  return static_cast<int>(fd->fd_magic & 0xFFFF) >= kCountedRevision;
}

// Length of the character that starts with byte c.
int char_length(unsigned char c) {
  if (c < 0xC0) return 1;
  if (c <= 0xDF) return 2;
  if (c <= 0xEF) return 3;
  return 1;
}

// The order of ids in a list: the common prefix of equal bytes, then the
// characters at the first difference; a prefix sorts first.
int id_order(STR a, STR b) {
  const int m = a.length < b.length ? a.length : b.length;
  int i = 0;
  while (i < m && a.data[i] == b.data[i])
    ++i;
  if (i == m) return a.length == b.length ? 0 : (a.length < b.length ? -1 : 1);
  const int la = std::min(char_length(a.data[i]), a.length - i);
  const int lb = std::min(char_length(b.data[i]), b.length - i);
  const int r = STRcmp(STR{la, a.data + i}, STR{lb, b.data + i});
  if (r != 0) return r < 0 ? -1 : 1;
  return a.data[i] < b.data[i] ? -1 : 1;
}

// The per-process spare node buffer, swapped in as the block buffer while a
// routine that uses the block buffer prepares a page, and the buffer that
// holds a copy of a stored value.
Bytes &spare_buffer() {
  static Bytes b(kNodeSize);
  return b;
}
Bytes &value_buffer() {
  static Bytes b(kNodeSize);
  return b;
}

// Points the block buffer at the spare buffer for the guard's life.
class SpareBlockBuffer {
public:
  SpareBlockBuffer() : saved_(DBbuf) { DBbuf = spare_buffer().data(); }
  ~SpareBlockBuffer() { DBbuf = saved_; }
  SpareBlockBuffer(const SpareBlockBuffer &) = delete;
  SpareBlockBuffer &operator=(const SpareBlockBuffer &) = delete;

private:
  unsigned char *saved_;
};

// What every way out of an index operation restores: the handle's counter
// word, the block buffer, the descent path's latches and the signal hold.
class EntryOperation {
public:
  explicit EntryOperation(fdesc *fd) : fd_(fd), word9_(fd->fd_mf.mf_word9), buf_(DBbuf) {}
  ~EntryOperation() {
    if (fd_->fd_mf.mf_word9 > word9_) fd_->fd_mf.mf_word9 = word9_;
    DBbuf = buf_;
    DBt25unlatch(fd_);
  }
  EntryOperation(const EntryOperation &) = delete;
  EntryOperation &operator=(const EntryOperation &) = delete;
  CriticalSection hold{false};

private:
  fdesc *fd_;
  decltype(MF::mf_word9) word9_;
  unsigned char *buf_;
};

// A value's slot as stored: its flags, its value, its list part and the
// pages of its chain with their data.
struct StoredList {
  unsigned hdr = 0;
  int slotlen = 0;
  std::string value;
  Bytes list; // the whole list, chunks joined
  std::vector<std::int64_t> pages;
  std::vector<Bytes> page_data;
  bool chained() const { return (hdr & T25_SLOT_OVERFLOW) != 0; }
};

bool read_list(fdesc *fd, const unsigned char *slot, int slotlen, StoredList *out) {
  const NodeFormat f = NodeFormat::of(fd);
  out->hdr = load_le16(slot);
  out->slotlen = slotlen;
  int at = 2;
  std::int64_t page = 0;
  if (out->chained()) {
    page = load_le_word(slot + at, f.w);
    at += f.w;
  }
  const int vstart = at;
  while (at < slotlen && slot[at] != kKeyEnd)
    ++at;
  out->value.assign(reinterpret_cast<const char *>(slot + vstart), static_cast<std::size_t>(at - vstart));
  if (at < slotlen) ++at;
  int end = slotlen;
  if (out->hdr & T25_SLOT_COUNTED) {
    if (out->hdr & T25_SLOT_PADDED) end -= slot[slotlen - 1];
  } else {
    int e = at;
    while (e < slotlen && slot[e] != kKeyEnd)
      ++e;
    end = e;
  }
  if (end < at) end = at;
  out->list.assign(slot + at, slot + end);
  Bytes b(kNodeSize);
  std::int64_t guard = t25_file_end(fd) / kNodeSize + 1;
  while (page != 0) {
    if (--guard < 0 || !t25_read_node(fd, page, b.data())) {
      warning(KQMSG_OVERFLOW_READ_FAILED, fd->fd_mf.mf_path, static_cast<unsigned>(page),
              std::strerror(errno));
      return false;
    }
    std::int64_t len = get_t25info(fd, b.data(), T25_DATALEN, 0, nullptr);
    if (len < 0) len = 0;
    if (len > f.o_cap) len = f.o_cap;
    out->pages.push_back(page);
    out->page_data.emplace_back(b.data() + f.o_data, b.data() + f.o_data + len);
    out->list.insert(out->list.end(), b.data() + f.o_data, b.data() + f.o_data + len);
    page = get_t25info(fd, b.data(), T25_NEXT, 0, nullptr);
  }
  return true;
}

// The trace line of an entry's change in the leaf at at.
void trace_entry(fdesc *fd, const STR *value, int idlen, unsigned char *id, std::int64_t at) {
  if (DBt25trace == 0) return;
  const STR v = value != nullptr ? *value : nulstr;
  const STR i{idlen, id};
  fmtprint("\nTime: %i, File: %n, NodeAddr: %a\n, Idxkey: %s, Data: %s\n",
           static_cast<int>(std::time(nullptr)), fd->fd_mf.mf_path, static_cast<long long>(at), &v, &i);
}

// Writes the leaf the cursor holds.
bool write_leaf(fdesc *fd, SplitSettle &settle, const BlockCursor &leaf) {
  const std::int64_t at = leaf.lastblk;
  if (t25_write_node(fd, at, leaf.buf)) {
    // A split that made room for the entry is whole now.
    settle.leaf_written();
    return true;
  }
  warning(KQMSG_OVERFLOW_WRITE_FAILED, fd->fd_mf.mf_path, static_cast<unsigned>(at), std::strerror(errno));
  return false;
}

// Puts new bytes in place of slot idx of the leaf the cursor holds
// (splitting it when the leaf lacks the room: the cursor then holds the
// leaf the slot went to), the header's index set to the slot's index where
// it lands. The new index, or -1.
int replace_slot(fdesc *fd, int idx, Bytes bytes, STR value, const char *split_trace, STR id,
                 SplitSettle &settle, BlockCursor &leaf) {
  const NodeFormat f = NodeFormat::of(fd);
  Node n(f, leaf.buf);
  const int newlen = static_cast<int>(bytes.size());
  if (newlen - n.len(idx) > n.capacity() - n.free_head()) {
    t25trace(split_trace);
    trace_entry(fd, &value, id.length, id.data, leaf.lastblk);
    idx = t25_split(fd, idx, newlen, 0, value.length, value.data, settle, leaf);
    if (idx < 0) {
      warning(KQMSG_OVERFLOW_GROW_FAILED, fd->fd_mf.mf_path);
      return -1;
    }
  } else {
    // Take the old bytes out of the data area.
    Node m(f, leaf.buf);
    const int off = m.off(idx), len = m.len(idx);
    unsigned char *data = leaf.buf + m.data_at();
    std::memmove(data + off, data + off + len, static_cast<std::size_t>(m.free_head() - off - len));
    m.set_free_head(m.free_head() - len);
    DBt25shiftptr(fd, leaf.buf, off, -len);
  }
  Node l(f, leaf.buf);
  store_le16(bytes.data(), static_cast<std::uint16_t>((load_le16(bytes.data()) & T25_SLOT_FLAGS) | idx));
  const int at = l.free_head();
  std::memcpy(leaf.buf + l.data_at() + at, bytes.data(), bytes.size());
  l.set_off(idx, at);
  l.set_len(idx, newlen);
  l.set_free_head(at + newlen);
  return idx;
}

// The bytes of a value slot without a chain: header, value, end mark, list
// and padding up to a multiple of 4.
Bytes plain_slot(fdesc *fd, const std::string &value, const Bytes &list) {
  const bool counted = counted_file(fd);
  const int len = round4(2 + static_cast<int>(value.size()) + 1 + static_cast<int>(list.size()));
  Bytes b(static_cast<std::size_t>(len), 0);
  std::uint16_t hdr = counted ? T25_SLOT_COUNTED : 0;
  std::memcpy(b.data() + 2, value.data(), value.size());
  b[2 + value.size()] = kKeyEnd;
  std::memcpy(b.data() + 3 + value.size(), list.data(), list.size());
  const int pad = len - (3 + static_cast<int>(value.size()) + static_cast<int>(list.size()));
  if (pad > 0) {
    t25_pad(b.data() + len, pad, counted);
    if (counted) hdr |= T25_SLOT_PADDED;
  }
  store_le16(b.data(), hdr);
  return b;
}

// Gives an emptied overflow page back to the head of the free-node chain.
bool free_page(fdesc *fd, std::int64_t at) {
  const NodeFormat f = NodeFormat::of(fd);
  Bytes b(kNodeSize, 0);
  std::int64_t head = DBt25getfree(fd);
  if (head < 0) head = 0;
  store_le16(b.data(), T25_FREE);
  store_le_word(b.data() + f.w, f.w, head);
  if (!t25_write_node(fd, at, b.data())) {
    warning(KQMSG_OVERFLOW_WRITE_FAILED, fd->fd_mf.mf_path, static_cast<unsigned>(at), std::strerror(errno));
    return false;
  }
  if (DBt25putfree(fd, at) != 0) {
    warning(KQMSG_CHAIN_UPDATE, fd->fd_mf.mf_path);
    return false;
  }
  return true;
}

// Lays a value's new list out: in its slot alone while it fits there (a
// list that never had pages, up to 1024 bytes), else with the slot at its
// fixed length, its list part full and the rest in pages, every one full
// but the last. Pages are written before the leaf points at them; pages
// no longer needed go back to the free chain. 0 or -1.
int store_list(fdesc *fd, int idx, const StoredList &old, const Bytes &list, STR value, STR id,
               SplitSettle &settle, BlockCursor &leaf) {
  const NodeFormat f = NodeFormat::of(fd);
  const int base = 2 + static_cast<int>(old.value.size()) + 1;
  const int plain = round4(base + static_cast<int>(list.size()));
  const bool chain_fits_out = old.chained() && plain <= old.slotlen - f.w;
  if ((!old.chained() && plain <= kMaxValueSlot) || chain_fits_out) {
    Bytes b = plain_slot(fd, old.value, list);
    if (replace_slot(fd, idx, b, value, "\n===idxadd split(O): Not enough space to insert into primary.", id,
                     settle, leaf) < 0)
      return -1;
    if (!write_leaf(fd, settle, leaf)) return -1;
    for (std::int64_t p : old.pages)
      if (!free_page(fd, p)) return -1;
    return 0;
  }

  // Chained: the slot's length is fixed (grown by the address field when
  // the chain starts).
  const int slotlen = old.chained() ? old.slotlen : old.slotlen + f.w;
  const int primary = slotlen - base - f.w;
  const int rest = static_cast<int>(list.size()) - primary;
  const int npages = rest <= 0 ? 0 : (rest + f.o_cap - 1) / f.o_cap;
  std::vector<std::int64_t> pages(old.pages.begin(),
                                  old.pages.begin() + std::min<std::size_t>(old.pages.size(), npages));
  while (static_cast<int>(pages.size()) < npages) {
    std::int64_t at = 0;
    SpareBlockBuffer spare;
    if (get_overt25(fd, &at, 0) != 0) {
      warning(KQMSG_OVERFLOW_GROW_FAILED, fd->fd_mf.mf_path);
      return -1;
    }
    pages.push_back(at);
  }
  // The pages whose data or link changed.
  Bytes b(kNodeSize, 0);
  for (int i = 0; i < npages; ++i) {
    const int from = primary + i * f.o_cap;
    const int len = std::min(f.o_cap, static_cast<int>(list.size()) - from);
    const std::int64_t next = i + 1 < npages ? pages[static_cast<std::size_t>(i + 1)] : 0;
    const bool same =
        static_cast<std::size_t>(i) < old.pages.size() &&
        old.page_data[static_cast<std::size_t>(i)].size() == static_cast<std::size_t>(len) &&
        std::memcmp(old.page_data[static_cast<std::size_t>(i)].data(), list.data() + from,
                    static_cast<std::size_t>(len)) == 0 &&
        (static_cast<std::size_t>(i + 1) < old.pages.size() ? old.pages[static_cast<std::size_t>(i + 1)]
                                                            : 0) == next;
    if (same) continue;
    std::memset(b.data(), 0, b.size());
    store_le16(b.data(), T25_OVERFLOW);
    store_le_word(b.data() + f.o_next, f.w, next);
    store_le32(b.data() + f.o_len, static_cast<std::uint32_t>(len));
    std::memcpy(b.data() + f.o_data, list.data() + from, static_cast<std::size_t>(len));
    const std::int64_t at = pages[static_cast<std::size_t>(i)];
    if (!t25_write_node(fd, at, b.data())) {
      warning(KQMSG_OVERFLOW_WRITE_FAILED, fd->fd_mf.mf_path, static_cast<unsigned>(at),
              std::strerror(errno));
      return -1;
    }
  }
  // The slot: header with the address field, value, end mark, list part.
  Bytes s(static_cast<std::size_t>(slotlen), 0);
  std::uint16_t hdr = T25_SLOT_OVERFLOW | (counted_file(fd) ? T25_SLOT_COUNTED : 0);
  store_le16(s.data(), hdr);
  store_le_word(s.data() + 2, f.w, npages > 0 ? pages[0] : 0);
  std::memcpy(s.data() + 2 + f.w, old.value.data(), old.value.size());
  s[static_cast<std::size_t>(2 + f.w) + old.value.size()] = kKeyEnd;
  std::memcpy(s.data() + base + f.w, list.data(),
              static_cast<std::size_t>(std::min<int>(primary, list.size())));
  const Node n(f, leaf.buf);
  const bool slot_same = n.len(idx) == slotlen &&
                         std::memcmp(n.slot(idx) + 2, s.data() + 2, s.size() - 2) == 0 &&
                         (load_le16(n.slot(idx)) & T25_SLOT_FLAGS) == (hdr & T25_SLOT_FLAGS);
  if (!slot_same) {
    if (replace_slot(fd, idx, s, value,
                     "\n===idxadd split: Adding first overflow page but no space to insert into primary.",
                     id, settle, leaf) < 0)
      return -1;
    if (!write_leaf(fd, settle, leaf)) return -1;
  }
  for (std::size_t i = static_cast<std::size_t>(npages); i < old.pages.size(); ++i)
    if (!free_page(fd, old.pages[i])) return -1;
  return 0;
}

// The canonical form entry_checks may make of an operation's value, let go
// when the operation ends.
struct CanonicalValue {
  STR value{0, nullptr};
  CanonicalValue() = default;
  CanonicalValue(const CanonicalValue &) = delete;
  CanonicalValue &operator=(const CanonicalValue &) = delete;
  ~CanonicalValue() { KQfree(value.data); }
};

// Entry checks of both operations; the value in its canonical form when
// the index orders numbers (owned by *canon).
bool entry_checks(fdesc *fd, STR *value, STR *canon) {
  if (value->length > fd->fd_maxkey) {
    warning(KQMSG_VALUE_TOO_LONG, static_cast<int>(fd->fd_maxkey));
    return false;
  }
  if (fd->fd_isopen == 0) {
    warning(KQMSG_FILE_NOT_OPEN);
    return false;
  }
  if (MFcheck(&fd->fd_mf) != 0) {
    warning(KQMSG_HANDLE_NOT_READY, fd->fd_mf.mf_path, std::strerror(errno));
    return false;
  }
  if (fd->fd_idxflags & kFlagNumeric) {
    *canon = dtoa(stf(*value, nullptr), velmora::basic_precision(), 1, 1);
    *value = *canon;
  }
  return true;
}

// How long an index operation waits in all for another process's
// record-level lock on its value before it gives up (result 2).
long &lock_wait_limit_ms() {
  static long ms = 1200L * 1000L;
  return ms;
}

// Finds the value with a latched descent, waiting for another process's
// lock on it: sleeps of 10 ms lengthening by 10 ms after every tenth, up to
// the limit. 0 found or not (status), 2 the latch or the descent failed or
// the wait ran out.
int find_value(fdesc *fd, EntryOperation &op, STR value, int mode, int space, int *idx, unsigned char **slot,
               int *slotlen, int *status, BlockCursor &leaf) {
  long waited = 0;
  int sleep_ms = 10, tries = 0;
  for (;;) {
    op.hold.enter();
    if (DBt25latch(fd, fd->fd_datastart, LK_READ, 0, 0, 0, nullptr) != 0) return 2;
    *idx = t25_search(fd, value.length, value.data, slot, slotlen, status, LK_READ, mode, space, value.length,
                      value.data, leaf);
    if (*status == T25_FAILED) return 2;
    if (watchlock == 0) return 0;
    if (watchlock == NET_signature) {
      count_file_stat(fd, kStatOwnLockWrite);
      return 0;
    }
    op.hold.leave();
    if (waited == 0) count_file_stat(fd, kStatLockWaitWrite);
    if (waited >= lock_wait_limit_ms()) return 2;
    usleep(static_cast<useconds_t>(sleep_ms) * 1000);
    waited += sleep_ms;
    if (++tries % 10 == 0) sleep_ms += 10;
  }
}

// Sets the descriptor's no-wait bit for the guard's life, and puts back
// what it was.
class NoWaitLatches {
public:
  explicit NoWaitLatches(fdesc *fd) : fd_(fd), had_(fd->fd_replflags & kNoWaitBit) {
    fd_->fd_replflags |= kNoWaitBit;
  }
  ~NoWaitLatches() { fd_->fd_replflags = (fd_->fd_replflags & ~kNoWaitBit) | had_; }
  NoWaitLatches(const NoWaitLatches &) = delete;
  NoWaitLatches &operator=(const NoWaitLatches &) = delete;

private:
  fdesc *fd_;
  std::uint32_t had_;
};

// Whether a byte-ordered leaf has the value's place at slot idx: the keys
// before it are smaller and the one there larger.
bool place_holds(const fdesc *fd, const Node &n, STR value, int idx) {
  if (!t25_byte_order(fd)) return true;
  return (idx == 0 || n.compare_leaf_bytes(value, idx - 1) > 0) &&
         (idx == n.count() || n.compare_leaf_bytes(value, idx) < 0);
}

// The add of a value that a locked look-up just found absent (the unique
// check ahead of a write) takes the look-up's leaf again instead of
// descending from the root: its WRITE latch alone, asked for without
// waiting, as the descent asks for it (the value's record locks looked
// at). The latch is kept only while the leaf's stamp is the one the
// look-up took under its READ latch, so that no write of any process has
// touched the leaf since and the look-up's slot still stands, and while
// the leaf has room for the entry without a split. The leaf is changed
// where the descriptor keeps it (in_place), so that it is neither copied
// out nor copied back when written. False leaves nothing latched and
// nothing lent: the add then descends as any other.
bool latch_looked_up_leaf(fdesc *fd, EntryOperation &op, STR value, int space, int *idx, BlockCursor &leaf,
                          std::optional<RewriteInPlace> &in_place) {
  LookedUpLeaf seen;
  if (!t25_looked_up_leaf(fd, value, &seen) || seen.found) return false;
  op.hold.enter();
  T25Path &p = t25path();
  p.depth = 0;
  p.siblings = false;
  {
    NoWaitLatches no_wait(fd);
    if (DBt25latch(fd, seen.leaf, LK_WRITE, 1, 0, value.length, value.data) != 0) return false;
  }
  // Another process's lock on the value, or a leaf written since the
  // look-up: the descent from the root sorts it out.
  const bool other_holder = watchlock != 0 && watchlock != NET_signature;
  if (other_holder || p.kind[0] != LK_WRITE || block_stamp(seen.leaf, kNodeSize) != seen.stamp) {
    DBt25unlatch(fd);
    return false;
  }
  leaf.ovf30 = 0;
  const BlockCursor own_buffer = leaf;
  in_place.emplace(fd, seen.leaf, leaf);
  const NodeFormat f = NodeFormat::of(fd);
  const Node n(f, leaf.buf);
  if (in_place->rc != 0 || !n.leaf() || n.internal() || seen.slot < 0 || seen.slot > n.count() ||
      n.count() >= T25_MAXLEAF || n.capacity() - n.free_head() < space ||
      !place_holds(fd, n, value, seen.slot)) {
    // The descent reads into the cursor's own buffer, not the kept place.
    in_place.reset();
    leaf = own_buffer;
    DBt25unlatch(fd);
    return false;
  }
  if (watchlock == NET_signature) count_file_stat(fd, kStatOwnLockWrite);
  *idx = seen.slot;
  return true;
}

// The stored form of a found value when the index compares values that
// differ in their bytes as equal.
void use_stored_form(fdesc *fd, STR *value, const std::string &stored) {
  if (!(fd->fd_idxflags & kFlagStoredForm)) return;
  if (static_cast<int>(stored.size()) == value->length &&
      (stored.empty() || static_cast<unsigned char>(stored[0]) == value->data[0]))
    return;
  Bytes &b = value_buffer();
  if (b.size() < stored.size()) b.resize(stored.size());
  std::memcpy(b.data(), stored.data(), stored.size());
  *value = STR{static_cast<std::int32_t>(stored.size()), b.data()};
}

} // namespace

long &t25_index_wait_limit_ms() {
  return lock_wait_limit_ms();
}

} // namespace velmora::storage

using namespace velmora::storage;

extern "C" {

KQ_EXPORT void idxadd_trace(fdesc *fd, STR *value, int idlen, unsigned char *id) {
  if (DBt25trace == 0) return;
  trace_entry(fd, value, idlen, id, fd->fd_lastblk);
}

KQ_EXPORT int32_t DBt25idpos(fdesc *fd, int idlen, const unsigned char *id, unsigned char *chunk,
                             int chunklen, unsigned char *nextpage, int mode, int *carry, int continued) {
  const STR want{idlen, const_cast<unsigned char *>(id)};
  if (mode == 0 && idlen == 0) return 0;
  int start = *carry < 0 ? 0 : (*carry > chunklen ? chunklen : *carry);
  if (continued && start < chunklen && chunk[start] == kFieldMark) ++start;
  *carry = 0;
  const bool more = nextpage != nullptr;
  if (start >= chunklen) return mode == 1 && !more ? -2 : -1;
  // The chunk's last id, joined with the head of the next page when it
  // runs on there.
  int last = chunklen;
  while (last > start && chunk[last - 1] != kFieldMark)
    --last;
  std::string tail(reinterpret_cast<const char *>(chunk + last), static_cast<std::size_t>(chunklen - last));
  if (more) {
    const NodeFormat f = NodeFormat::of(fd);
    std::int64_t n = get_t25info(fd, nextpage, T25_DATALEN, 0, nullptr);
    if (n < 0) n = 0;
    if (n > f.o_cap) n = f.o_cap;
    const unsigned char *d = nextpage + f.o_data;
    int h = 0;
    while (h < n && d[h] != kFieldMark)
      ++h;
    tail.append(reinterpret_cast<const char *>(d), static_cast<std::size_t>(h));
    *carry = h;
  }
  const STR lastid{static_cast<std::int32_t>(tail.size()), reinterpret_cast<unsigned char *>(tail.data())};
  const int c = id_order(want, lastid);
  if (c > 0) return mode == 1 && !more ? -2 : -1;
  if (c == 0) return last;
  *carry = 0;
  for (int p = start; p < last;) {
    int e = p;
    while (e < chunklen && chunk[e] != kFieldMark)
      ++e;
    const int r = id_order(want, STR{e - p, chunk + p});
    if (r == 0) return p;
    if (r < 0) return mode == 1 ? -2 : p;
    p = e + 1;
  }
  return mode == 1 ? -2 : last;
}

KQ_EXPORT int32_t idxadd(idxdesc *ix, STR *value, int idlen, unsigned char *id) {
  fdesc *fd = &ix->ix_fd;
  CanonicalValue canon;
  if (!entry_checks(fd, value, &canon.value)) return -1;
  EntryOperation op(fd);
  // A split settles with write_leaf, or is given up before the latches go.
  SplitSettle settle(fd);
  const STR sid{idlen, id};
  int idx = 0, slotlen = 0, status = 0;
  unsigned char *slot = nullptr;
  const int space = round4(value->length + idlen + 3);
  // The value's leaf, from the descent to its write.
  BlockCursor leaf = BlockCursor::for_record(fd);
  // The leaf's kept place while a looked-up leaf is changed there.
  std::optional<RewriteInPlace> in_place;
  if (latch_looked_up_leaf(fd, op, *value, space, &idx, leaf, in_place)) {
    status = T25_NOTFOUND;
  } else if (const int r =
                 find_value(fd, op, *value, kModeAddKeyed, space, &idx, &slot, &slotlen, &status, leaf);
             r != 0) {
    return r;
  }
  const bool found = status == T25_FOUND;

  // Make sure a node can be had before anything changes, which also takes
  // the header latch first.
  if (t25path().siblings || (found && (load_le16(slot) & T25_SLOT_OVERFLOW))) {
    std::int64_t at = 0;
    SpareBlockBuffer spare;
    if (get_overt25(fd, &at, 1) != 0) {
      warning(KQMSG_OVERFLOW_GROW_FAILED, fd->fd_mf.mf_path);
      return -1;
    }
  }

  const NodeFormat f = NodeFormat::of(fd);
  if (!found) {
    Node n(f, leaf.buf);
    if (n.count() >= T25_MAXLEAF) {
      t25trace("\n===idxadd split(Mp): No space for key data, creating new slot.");
      trace_entry(fd, value, idlen, id, leaf.lastblk);
      idx = t25_split(fd, idx, space, 1, value->length, value->data, settle, leaf);
      if (idx < 0) {
        warning(KQMSG_OVERFLOW_GROW_FAILED, fd->fd_mf.mf_path);
        return -1;
      }
    } else {
      for (int i = n.count(); i > idx; --i) {
        n.set_off(i, n.off(i - 1));
        n.set_len(i, n.len(i - 1));
        if (n.len(i) >= 2) {
          unsigned char *s = n.slot(i);
          store_le16(s, static_cast<std::uint16_t>((load_le16(s) & T25_SLOT_FLAGS) | i));
        }
      }
      n.set_off(idx, n.free_head());
      n.set_len(idx, 0);
      n.set_count(n.count() + 1);
    }
    const std::string v(reinterpret_cast<const char *>(value->data), static_cast<std::size_t>(value->length));
    const Bytes s = plain_slot(fd, v, Bytes(id, id + idlen));
    if (replace_slot(fd, idx, s, *value,
                     "\n===Before idxadd split(Q): Item exists but not enough data space.", sid, settle,
                     leaf) < 0)
      return -1;
    const bool written = write_leaf(fd, settle, leaf);
    if (in_place) in_place->finish(written);
    return written ? 0 : -1;
  }

  StoredList old;
  if (!read_list(fd, slot, slotlen, &old)) return -1;
  use_stored_form(fd, value, old.value);
  int carry = 0;
  const int pos = old.list.empty() ? -1
                                   : DBt25idpos(fd, idlen, id, old.list.data(),
                                                static_cast<int>(old.list.size()), nullptr, 0, &carry, 0);
  Bytes list = old.list;
  if (pos < 0) {
    if (!list.empty()) list.push_back(kFieldMark);
    list.insert(list.end(), id, id + idlen);
  } else {
    Bytes entry(id, id + idlen);
    entry.push_back(kFieldMark);
    list.insert(list.begin() + pos, entry.begin(), entry.end());
  }
  return store_list(fd, idx, old, list, *value, sid, settle, leaf);
}

KQ_EXPORT int32_t idxdel(idxdesc *ix, STR *value, int idlen, unsigned char *id) {
  fdesc *fd = &ix->ix_fd;
  CanonicalValue canon;
  if (!entry_checks(fd, value, &canon.value)) return -1;
  EntryOperation op(fd);
  // A split settles with write_leaf, or is given up before the latches go.
  SplitSettle settle(fd);
  const STR sid{idlen, id};
  int idx = 0, slotlen = 0, status = 0;
  unsigned char *slot = nullptr;
  BlockCursor leaf = BlockCursor::for_record(fd);
  if (const int r = find_value(fd, op, *value, kModeRemoveKeyed, 0, &idx, &slot, &slotlen, &status, leaf);
      r != 0)
    return r;
  if (status != T25_FOUND) return 0;
  StoredList old;
  if (!read_list(fd, slot, slotlen, &old)) return -1;
  use_stored_form(fd, value, old.value);
  int carry = 0;
  const int pos =
      DBt25idpos(fd, idlen, id, old.list.data(), static_cast<int>(old.list.size()), nullptr, 1, &carry, 0);
  if (pos < 0) return 0;
  // The id and one field mark: the one after it, or the one before the
  // last id.
  Bytes list = old.list;
  const int after = pos + idlen;
  if (after < static_cast<int>(list.size()))
    list.erase(list.begin() + pos, list.begin() + after + 1);
  else
    list.erase(list.begin() + (pos > 0 ? pos - 1 : 0), list.end());
  if (list.empty()) return t25_free_slot(fd, idx, 1, leaf) == 0 ? 0 : -1;
  return store_list(fd, idx, old, list, *value, sid, settle, leaf);
}

} // extern "C"
