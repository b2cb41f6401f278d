// BuildIndexRaw: index data appended straight to the data chain of one key
// of a B-tree file from select list 0, without the normal index update.
// The key's leaf stays write-latched for the whole load, so no other
// process reads or changes the key's entry meanwhile; new chain blocks come
// from the file's free chain, each written empty before the full block that
// links to it.
#include <cstring>
#include <vector>

#include "../storage/btree_internal.h"
#include "gci_set_frame.h"
#include "velmora/btree.h"
#include "velmora/errors.h"
#include "velmora/kqlock.h"
#include "velmora/kqmsg.h"
#include "velmora/kqsignal.h"
#include "velmora/le_coding.h"
#include "velmora/overflow.h"
#include "velmora/select.h"
#include "velmora/strtext.h"

namespace velmora::admin {
namespace {

using storage::NodeFormat;

constexpr unsigned char kTextMark = 0xFB;
constexpr unsigned char kFieldMarkByte = 0xFE;
// Values 2 to 100 of an item are loaded.
constexpr int kMaxValues = 99;
constexpr int32_t kStarEvery = 25;
constexpr int32_t kLineEvery = 1000;

struct Unlatch {
  fdesc *fd;
  ~Unlatch() { DBt25unlatch(fd); }
};

// The chain's current (last) block in a buffer of its own.
class ChainEnd {
public:
  ChainEnd(fdesc *fd, STR key) : fd_(fd), key_(key), f_(NodeFormat::of(fd)), page_(storage::kNodeSize) {}

  // Reads the chain from its first block to its last.
  bool find_last(int64_t first) {
    at_ = first;
    const int64_t end = storage::t25_file_end(fd_);
    for (int64_t guard = end / storage::kNodeSize + 1; guard >= 0; --guard) {
      if (!storage::t25_read_node(fd_, at_, page_.data())) break;
      const int64_t next = load_le_word(page_.data() + f_.o_next, f_.w);
      if (next <= 0) {
        used_ = static_cast<int32_t>(load_le32(page_.data() + f_.o_len));
        if (used_ < 0 || used_ > f_.o_cap) used_ = f_.o_cap;
        return true;
      }
      at_ = next;
    }
    unreadable();
    return false;
  }

  // Appends the bytes, taking new blocks as the current one fills.
  bool append(const unsigned char *p, size_t n) {
    while (n > 0) {
      if (used_ == f_.o_cap && !next_block()) return false;
      const size_t part = std::min(n, static_cast<size_t>(f_.o_cap - used_));
      std::memcpy(page_.data() + f_.o_data + used_, p, part);
      used_ += static_cast<int32_t>(part);
      store_le32(page_.data() + f_.o_len, static_cast<uint32_t>(used_));
      p += part;
      n -= part;
    }
    return true;
  }

  bool write() {
    if (storage::t25_write_node(fd_, at_, page_.data())) return true;
    unreadable();
    return false;
  }

private:
  // The message of a block that cannot be read or written: its offset as
  // two 32-bit words, then the file's path.
  void unreadable() const {
    Pprintmsg(0, KQMSG_UNREADABLE_NODE, static_cast<unsigned>(at_ & 0xFFFFFFFF),
              static_cast<unsigned>(static_cast<uint64_t>(at_) >> 32), fd_->fd_mf.mf_path);
  }

  // A new empty data block, written first, then linked as the full block's
  // successor and the full block written.
  bool next_block() {
    const int64_t fresh = DBgetover(fd_, 1, key_, 0);
    if (fresh <= 0) return false;
    std::vector<unsigned char> empty(storage::kNodeSize, 0);
    store_le16(empty.data(), T25_OVERFLOW);
    store_le_word(empty.data() + f_.o_next, f_.w, 0);
    store_le32(empty.data() + f_.o_len, 0);
    if (!storage::t25_write_node(fd_, fresh, empty.data())) {
      Post_DBgetover(fd_);
      return false;
    }
    store_le_word(page_.data() + f_.o_next, f_.w, fresh);
    const bool ok = write();
    Post_DBgetover(fd_);
    if (!ok) return false;
    page_.swap(empty);
    at_ = fresh;
    used_ = 0;
    return true;
  }

  fdesc *fd_;
  STR key_;
  NodeFormat f_;
  std::vector<unsigned char> page_;
  int64_t at_ = 0;
  int32_t used_ = 0;
};

STR copy_of(const unsigned char *p, int32_t n) {
  auto *b = static_cast<unsigned char *>(KQmalloc(static_cast<size_t>(n) + 1));
  if (n > 0) std::memcpy(b, p, static_cast<size_t>(n));
  b[n] = 0;
  return STR{n, b};
}

// The next id of select list 0; false at the list's end.
bool next_id(STR *id) {
  int32_t end = 0;
  *id = readnext(&Select[0], nullptr, nullptr, nullptr, &end, nullptr, nullptr);
  if (end == 0) return true;
  KQfree(id->data);
  *id = STR{0, nullptr};
  return false;
}

void progress_mark(int32_t count) {
  if (count % kStarEvery == 0) Pfmtprint(0, "%c", '*');
  if (count % kLineEvery == 0) Pfmtprint(0, "%(R#15)i processed.\n", count);
}

} // namespace

int32_t build_index_raw(fdesc *fd, STR key, STR item, STR *next_item, int32_t *count, int32_t progress) {
  *next_item = STR{0, nullptr};
  if (Select[0].sl_state < SEL_READABLE) return -1;
  CriticalSection cs;
  const NodeFormat f = NodeFormat::of(fd);
  const int kind = fd->fd_filelock == 2 ? 0 : LK_WRITE;
  if (DBt25latch(fd, fd->fd_datastart, kind, 0, 0, 0, nullptr) != 0) {
    Pprintmsg(0, KQMSG_RAW_INDEX_NO_KEY, &key);
    return -1;
  }
  Unlatch unlatch{fd};
  unsigned char *slot = nullptr;
  int slotlen = 0, status = 0;
  DBt25search(fd, key.length, key.data, &slot, &slotlen, &status, kind, T25_LOOKUP, 0, 0, nullptr);
  if (status != T25_FOUND || slotlen < 2) {
    Pprintmsg(0, KQMSG_RAW_INDEX_NO_KEY, &key);
    return -1;
  }
  const bool chained = (load_le16(slot) & T25_SLOT_OVERFLOW) != 0 && slotlen >= 2 + f.w;
  const int64_t first = chained ? load_le_word(slot + 2, f.w) : 0;
  if (first == 0) {
    Pprintmsg(0, KQMSG_RAW_INDEX_NO_CHAIN, &key);
    return -1;
  }
  ChainEnd chain(fd, key);
  if (!chain.find_last(first)) return -1;

  // An empty item starts with the list's first id.
  STR cur{0, nullptr};
  bool have = item.length > 0 ? (cur = copy_of(item.data, item.length), true) : next_id(&cur);
  bool first_item = true;
  while (have) {
    const unsigned char *p = cur.data, *end = cur.data + cur.length;
    const unsigned char *mark = static_cast<const unsigned char *>(std::memchr(p, kTextMark, cur.length));
    const STR value{static_cast<int32_t>((mark ? mark : end) - p), const_cast<unsigned char *>(p)};
    if (storage::t25_compare(fd, key, value) != 0) break;
    // Values 2 to 100, with the text marks between them.
    const unsigned char *from = mark ? mark + 1 : end, *to = from;
    for (int values = 1; to < end; ++values) {
      const auto *m = static_cast<const unsigned char *>(std::memchr(to, kTextMark, static_cast<size_t>(end - to)));
      if (!m) {
        to = end;
        break;
      }
      if (values == kMaxValues) {
        to = m;
        break;
      }
      to = m + 1;
    }
    if ((!first_item && !chain.append(&kFieldMarkByte, 1)) || !chain.append(from, static_cast<size_t>(to - from))) {
      KQfree(cur.data);
      chain.write();
      return -1;
    }
    first_item = false;
    ++*count;
    if (progress) progress_mark(*count);
    KQfree(cur.data);
    have = next_id(&cur);
  }
  if (have) *next_item = cur;
  else KQfree(cur.data);
  return chain.write() ? 0 : -1;
}

// (index file, key, ↕item, ↕count, progress flag): 0, or -1 on failure.
int32_t build_index_raw_call(vdesc **a) {
  if (a[0]->type != VD_FILE) {
    fatal(KQMSG_BAD_TYPE);
    return -1;
  }
  auto *fd = static_cast<fdesc *>(a[0]->w0.obj);
  // New copies of the two texts (str_load lends a string's own bytes).
  auto text = [](vdesc *v) {
    const STR s = str_load(v);
    return sl_tem ? s : copy_of(s.data, s.length);
  };
  STR key = text(a[1]), item = text(a[2]);
  int32_t count = int_arg(a[3]);
  const int32_t progress = int_arg(a[4]);
  STR next{0, nullptr};
  const int32_t r = build_index_raw(fd, key, item, &next, &count, progress);
  put_raw(a[2], std::string_view(reinterpret_cast<const char *>(next.data), next.data ? next.length : 0));
  put_int(a[3], count);
  KQfree(next.data);
  KQfree(key.data);
  KQfree(item.data);
  return r;
}

} // namespace velmora::admin
