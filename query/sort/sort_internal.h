// The sorter's state of one sort level and the external sort program's
// side of the engine, shared by the files of the sorter.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "velmora/select.h"

namespace velmora::query {

// A sort item owned by the sorter: allocated by the caller (KQmalloc), or
// read back from a run file into one of its level's pool buffers. head and
// klen describe the first key for ItemOrder (filled by its prepare); seq is
// the item's place in the order of arrival while its run is arranged.
struct Item {
  static constexpr std::int16_t kUnprepared = -1; // prepare has not run
  static constexpr std::int16_t kByQcomp = -2;    // the key needs qcomp
  static constexpr std::int32_t kKeyMax = 32767;  // longer first keys compare by qcomp

  unsigned char *data = nullptr;
  std::uint64_t head = 0; // the first key's leading bytes, big-endian
  std::int32_t len = 0;
  std::int16_t klen = kUnprepared; // the compared part's length, or one of the marks above
  std::uint16_t seq = 0;
};
static_assert(sizeof(Item) == 24, "items are moved by the million: keep them small");

// How two items of the open sort compare: exactly as qcomp orders them
// under the key description (srtkey, Qjust, Qdir, Qcomptype) in force when
// the object is made. Where the first key allows it, prepare keeps its
// leading bytes in the item, so that most comparisons read neither item's
// bytes:
//  - a left-justified first key compares by bytes, a key that ends first
//    sorting first: head holds its first 8 bytes (zeros after its end);
//  - a right-justified first key of digits only (not of numeric type) sorts
//    by the count of its digits after leading zeros, then by the digits:
//    head holds the count in its top byte and the first 7 digits.
// With locale collation in force, or a key of any other kind, the items
// compare through qcomp; so does any item whose first key does not fit
// (a right-justified key with a sign, a point or a letter, or of more than
// 255 digits), and so do items whose first keys are equal where more keys
// follow.
class ItemOrder {
public:
  ItemOrder();
  void prepare(Item &it) const;
  // Whether a prepared item's head and key length order it: its first key
  // is the only key and fits the head whole. Items of which this holds
  // compare as head_order does.
  bool head_decides(const Item &it) const {
    return kind_ != Kind::Qcomp && !more_keys_ && it.klen >= 0 && it.klen <= (kind_ == Kind::Bytes ? 8 : 7);
  }
  bool descending() const { return descending_; }
  // The order of two items of which head_decides holds, as compare gives it.
  static int head_order(const Item &a, const Item &b, bool descending) {
    const int r = a.head != b.head ? (a.head < b.head ? -1 : 1) : a.klen < b.klen ? -1 : a.klen > b.klen ? 1 : 0;
    return descending ? -r : r;
  }
  [[gnu::always_inline]] int compare(const Item &a, const Item &b) const {
    if (kind_ != Kind::Qcomp && a.klen >= 0 && b.klen >= 0) {
      const int r = first_key(a, b);
      if (r != 0) return descending_ ? -r : r;
      if (!more_keys_) return 0;
    }
    return by_qcomp(a, b);
  }

private:
  enum class Kind : unsigned char { Qcomp, Bytes, Digits };
  int first_key(const Item &a, const Item &b) const;
  static const unsigned char *significant(const Item &it);
  static int by_qcomp(const Item &a, const Item &b);

  Kind kind_ = Kind::Qcomp;
  bool descending_ = false;
  bool more_keys_ = false;
};

inline int ItemOrder::first_key(const Item &a, const Item &b) const {
  if (a.head != b.head) return a.head < b.head ? -1 : 1;
  if (kind_ == Kind::Digits) {
    // Equal heads: as many digits, the first 7 alike.
    if (a.klen <= 7) return 0;
    const int c = std::memcmp(significant(a) + 7, significant(b) + 7, static_cast<std::size_t>(a.klen - 7));
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  const std::int32_t common = a.klen < b.klen ? a.klen : b.klen;
  if (common > 8) {
    const int c = std::memcmp(a.data + 8, b.data + 8, static_cast<std::size_t>(common - 8));
    if (c != 0) return c < 0 ? -1 : 1;
  }
  return a.klen < b.klen ? -1 : a.klen > b.klen ? 1 : 0;
}

// The first significant digit of an item whose first key holds digits only.
inline const unsigned char *ItemOrder::significant(const Item &it) {
  const unsigned char *p = it.data, *end = it.data + it.len;
  while (p + 1 < end && *p == '0' && p[1] >= '0' && p[1] <= '9')
    ++p;
  return p;
}

// A run file with its merge level.
struct RunFile {
  std::string name;
  int level = 1;
};

// Items of up to kPoolItem bytes read back from run files go into a fixed
// pool of buffers, so a merge does not allocate per item.
constexpr std::int32_t kPoolItem = 1024;

// Blocks that the items of one sort level are cut from, in place of an
// allocation per item (sort_item_room). Each block is aligned to its size,
// so that the block an item lies in is known from its address; a block is
// let go when every item cut from it has been released and another block
// has taken its place for new items. An item larger than a quarter of a
// block is not cut from one.
class ItemArena {
public:
  static constexpr std::size_t kBlock = 256 * 1024;
  ItemArena() = default;
  ItemArena(const ItemArena &) = delete;
  ItemArena &operator=(const ItemArena &) = delete;
  ~ItemArena();
  // Room for an item of n bytes; null when it is too large to be cut from
  // a block, or no block can be had.
  unsigned char *room(std::size_t n);
  // Releases an item cut from a block here: false, nothing done, for any
  // other address.
  bool release(const unsigned char *p);

private:
  struct Block {
    std::uintptr_t base;
    std::size_t live; // items cut from it and not yet released
  };
  std::vector<Block> blocks_;     // in order of address
  std::size_t current_ = 0;       // the block new items are cut from (when left_ > 0 or one was made)
  bool have_current_ = false;
  unsigned char *next_ = nullptr; // its free space
  std::size_t left_ = 0;
};

struct SortLevel {
  // Settings taken from the configuration when the level opens.
  int runsz = 0;
  int brnch = 0;
  int maxkey = 0;
  bool external = false; // full runs go to the external sort program

  std::vector<Item> current;            // the run being filled
  std::vector<std::vector<Item>> inmem; // full runs kept as heaps
  std::vector<RunFile> files;           // run files, oldest (highest level) first
  std::vector<std::int32_t> qdir, qjust, qcomptype;

  std::vector<std::array<unsigned char, kPoolItem>> pool; // one block: an item's buffer is known by address
  std::vector<int> pool_free;
  ItemArena arena; // the items handed in through sort_item_room
  Item previous;   // the item output last, for duplicate removal

  // External sort program: runs sent in the current batch, and whether a
  // closed batch still waits for its acknowledgement.
  int batch_runs = 0;
  bool ack_pending = false;
  bool program_used = false;

  // The outer level's values, kept while this level is nested inside it.
  std::int32_t saved_srtkey = 0;
  std::int32_t saved_sortunique = 0;
  sellist *saved_outsel = nullptr;
  std::int32_t saved_selected = 0;
  bool owns_outsel = false;
};

// Releases an item (a pool buffer goes back to its level's pool).
void release_item(SortLevel &lv, Item &it);

// The external sort program (one per process).
struct SortHeader {
  int runsz, brnch, maxkey, nkeys, tolerance;
  const std::int32_t *qdir, *qjust, *qcomptype;
};
void SortStart(const SortHeader &h);
void SortPutItem(const unsigned char *data, std::int32_t length);
void SortFlushBlock();
void SortSendRun(const std::string &destination, SortLevel &lv, std::vector<Item> &run);
void SortWaitAck();
void SortStop();
bool sort_program_running();
// Whether the program is still alive (false once it has exited).
bool sort_program_alive();
bool sort_program_marker_sent();
void sort_program_clear_marker();
// The program's process id while it runs, else 0.
pid_t sort_program_pid();

} // namespace velmora::query
