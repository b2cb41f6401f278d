// Group search: search_group walks a group from its primary block (already
// in the cursor's buffer) through its overflow blocks, checks every
// backward link, finds the item of a key and notes where an item of a given
// size fits best; DBsrchgrp does it on DBbuf and the globals.
// displayBadBlink prints the report of a broken link.
//
// The walk never leaves the bytes of the buffer and always ends:
//  - an item's length is the distance to the next item in the block, or
//    to the block's end when its link leaves the block (flag 13 set, or
//    the link outside the block); an item shorter than an item header
//    (its link points back, or into its own header) or whose header would
//    cross the block's end is a broken group like a wrong backward link;
//  - a key is compared only with bytes inside the block;
//  - the chain of blocks is watched for a loop (a dynamic file's "DATA.30"
//    and "OVER.30" offsets can repeat each other's numbers, so two
//    overflow blocks could otherwise link back and forth with every
//    backward link right); a loop is reported as a broken group.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

#include "read_steps.h"
#include "storage_internal.h"
#include "velmora/dbblock.h"
#include "velmora/dbitem.h"
#include "velmora/dbsearch.h"
#include "velmora/errors.h"
#include "velmora/hot_path.h"
#include "velmora/kqpaths.h"

extern "C" {
KQ_EXPORT unsigned char *fiptr = nullptr;
KQ_EXPORT int64_t blink = 0;
KQ_EXPORT int64_t sbbsz = 0;
KQ_EXPORT int64_t sbbbk = 0;
KQ_EXPORT int64_t cisiz = 0;
KQ_EXPORT int64_t svsptr = 0;
KQ_EXPORT int64_t svssiz = 0;
KQ_EXPORT int64_t svsblk = 0;
KQ_EXPORT int svs30 = 0;
KQ_EXPORT int64_t svbptr = 0;
KQ_EXPORT int64_t svbsiz = 0;
KQ_EXPORT int64_t svbblk = 0;
KQ_EXPORT int svb30 = 0;
}

namespace velmora::storage {
namespace {

const char *path_of(const fdesc *fd, int over) {
  if (over && fd->fd_over != nullptr) return fd->fd_over->mf_path;
  return fd->fd_mf.mf_path;
}

unsigned char *broken(const fdesc *fd, int over, std::int64_t computed, std::int64_t expected,
                      std::int64_t block) {
  displayBadBlink(path_of(fd, over), computed, expected, block);
  warning(KQMSG_BAD_STRUCTURE, path_of(fd, over));
  return DB_GROUP_BROKEN;
}

// Brent's loop finder over the blocks of the chain: remembers one block
// and moves it forward at growing distances.
class LoopWatch {
public:
  // False when the block (file, offset) was seen at the remembered place.
  bool step(int file, std::int64_t offset) {
    if (file == file_ && offset == offset_) return false;
    if (++steps_ == limit_) {
      file_ = file;
      offset_ = offset;
      steps_ = 0;
      limit_ *= 2;
    }
    return true;
  }
  void start(int file, std::int64_t offset) {
    file_ = file;
    offset_ = offset;
  }

private:
  int file_ = 0;
  std::int64_t offset_ = 0;
  std::uint64_t steps_ = 0;
  std::uint64_t limit_ = 2;
};

// Whether the stored bytes where an ID starts begin with the key (the
// caller checks that the 0xFF ending the ID follows them). IDs in one
// group often share their first and last bytes (a hash over the last
// characters), so they are compared a word at a time: the first and the
// last word cover IDs of up to two words, the bytes between come after.
// The first word is compared before the ID's end is looked at: the
// comparison of the first words nearly always fails the same way, where
// whether a stored ID has the key's length varies item by item.
template <class Word> bool same_words(const unsigned char *stored, const unsigned char *key, int keylen) {
  constexpr int w = sizeof(Word);
  Word a, b;
  std::memcpy(&a, stored, w);
  std::memcpy(&b, key, w);
  if (a != b) return false;
  std::memcpy(&a, stored + keylen - w, w);
  std::memcpy(&b, key + keylen - w, w);
  if (a != b) return false;
  return keylen <= 2 * w || std::memcmp(stored + w, key + w, static_cast<std::size_t>(keylen - 2 * w)) == 0;
}

// The word of bytes at p.
inline std::uint64_t word_at(const unsigned char *p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

inline bool same_id(const unsigned char *stored, const unsigned char *key, int keylen) {
  if (keylen >= 8) return same_words<std::uint64_t>(stored, key, keylen);
  if (keylen >= 4) return same_words<std::uint32_t>(stored, key, keylen);
  for (int i = 0; i < keylen; ++i)
    if (stored[i] != key[i]) return false;
  return true;
}

} // namespace
} // namespace velmora::storage

using namespace velmora::storage;

GroupCursor GroupCursor::from_globals() {
  GroupCursor c;
  c.fiptr = ::fiptr;
  c.blink = ::blink;
  c.sbbsz = ::sbbsz;
  c.sbbbk = ::sbbbk;
  c.cisiz = ::cisiz;
  c.svsptr = ::svsptr;
  c.svssiz = ::svssiz;
  c.svsblk = ::svsblk;
  c.svs30 = ::svs30;
  c.svbptr = ::svbptr;
  c.svbsiz = ::svbsiz;
  c.svbblk = ::svbblk;
  c.svb30 = ::svb30;
  return c;
}

void GroupCursor::publish() const {
  ::fiptr = fiptr;
  ::blink = blink;
  ::sbbsz = sbbsz;
  ::sbbbk = sbbbk;
  ::cisiz = cisiz;
  ::svsptr = svsptr;
  ::svssiz = svssiz;
  ::svsblk = svsblk;
  ::svs30 = svs30;
  ::svbptr = svbptr;
  ::svbsiz = svbsiz;
  ::svbblk = svbblk;
  ::svb30 = svb30;
}

namespace {

// How a key is compared with the stored IDs of the group's ordinary items:
// None for a walk for free space alone; Words for a key of eight bytes or
// more, whose first and last words are loaded once for the whole walk;
// Bytes for a shorter one.
enum class KeyKind { None, Bytes, Words };

// The search for one item layout, fixed when compiled so that each item's
// words are read without testing their width, and one kind of key. A
// GroupCursor gets the free-space notes too; a FoundItem (a record read)
// gets only where the search stopped.
template <int Layout, KeyKind Kind, class Cursor>
VELMORA_HOT unsigned char *search_layout(fdesc *fd, int keylen, const unsigned char *key, int64_t size,
                                         int *notfound, Cursor &c) {
  constexpr bool Keyed = Kind != KeyKind::None;
  constexpr bool Notes = std::is_same_v<Cursor, GroupCursor>;
  constexpr ItemLayout l = ItemLayout::of(Layout);
  const std::int32_t group = fd->fd_grpsize;
  int dummy;
  if (notfound == nullptr) notfound = &dummy;

  // A fresh search: no notes, no backward link.
  BlockCursor &b = c.block;
  if constexpr (Notes) {
    c.fiptr = b.buf;
    c.svsptr = c.svbptr = c.sbbsz = c.sbbbk = 0;
    c.svs30 = c.svb30 = 0;
    c.svssiz = c.svbsiz = group;
  }
  c.blink = 0;
  b.ovf30 = 0;
  size += l.header;
  *notfound = 1;
  if (b.buf == nullptr || group < l.header) return DB_GROUP_BROKEN;

  // The walk keeps its place in locals (the block's offset, the item's
  // place in the block, the backward link) and leaves them in the cursor
  // on every way out.
  std::int64_t base = b.lastblk;
  std::int64_t pos = 0;
  std::int64_t blink = 0;
  unsigned char *item = b.buf;
  const std::uint64_t inside = static_cast<std::uint64_t>(group) - 1;
  auto leave = [&](unsigned char *answer) {
    if constexpr (Notes) c.fiptr = item;
    c.blink = blink;
    return answer;
  };
  LoopWatch loop;
  loop.start(0, base);
  // A key starting before this place ends, with its 0xFF, inside the block.
  const std::int64_t key_room = std::int64_t{group} - keylen;
  // The same for the key of an ordinary item starting at a place in the
  // block before this one.
  const std::int64_t plain_key_room = key_room - l.small_key;
  // The key's first and last words, for a key of a word or more.
  std::uint64_t key_first = 0, key_last = 0;
  if constexpr (Kind == KeyKind::Words) {
    std::memcpy(&key_first, key, sizeof key_first);
    std::memcpy(&key_last, key + keylen - sizeof key_last, sizeof key_last);
  }

  // The flags that send an item down the general steps of the walk: a
  // free item, a large record, a link that leaves the block.
  constexpr std::uint32_t kNotPlain = flag_bit(DBF_FREE) | flag_bit(DBF_LARGE) | flag_bit(DBF_FWDOUT);
  // A link inside the block whose item header fits lies from 1 to this
  // many bytes past the block's start. A link of 0 never does while the
  // block's offset is 0 or more: its distance from the block's start then
  // wraps round to past the block's end. A block at a negative offset
  // takes the general steps.
  auto plain_links = [&](std::int64_t at) {
    return at >= 0 ? static_cast<std::uint64_t>(group - l.header) : std::uint64_t{0};
  };
  std::uint64_t plain_inside = plain_links(base);
  // The first word of an ordinary item's ID lies inside the block whenever
  // the item passed those checks (it then starts at least two headers
  // before the block's end), so it is compared before the ID's room is.
  static_assert(l.small_key + 8 <= 2 * l.header, "the first word of a plain item's ID is inside the block");

  for (;;) {
    if constexpr (Keyed) {
      // Ordinary records whose link stays in the block (most items of a
      // group) and whose next item's header fits in the block: the checks
      // of the general steps below in one branch, walked with the item's
      // file offset (here) and the link itself, which leave fewer values
      // to carry from one item to the next.
      std::int64_t here = base + pos;
      const std::uint64_t base1 = static_cast<std::uint64_t>(base) + 1;
      item = b.buf + pos;
      for (;;) {
        const std::int64_t f = item_link(item, l);
        const std::uint32_t flags = item_flags(item, l);
        // The link's distance past the block's first byte, in unsigned
        // arithmetic: a damaged link may be any word.
        const std::uint64_t past = static_cast<std::uint64_t>(f) - base1;
        if ((flags & kNotPlain) || past >= plain_inside) break;
        const std::int64_t len = f - here;
        const std::int64_t computed = item_word2(item, l) ^ len;
        if (computed != blink || len < l.header) {
          pos = here - base;
          return leave(broken(fd, b.ovf30, computed, blink, base));
        }
        const unsigned char *k = item + l.small_key;
        bool same = false;
        if constexpr (Kind == KeyKind::Words) {
          // The first word first: it nearly always differs.
          constexpr int w = sizeof key_first;
          same =
              word_at(k) == key_first && here - base < plain_key_room && k[keylen] == 0xFF &&
              word_at(k + keylen - w) == key_last &&
              (keylen <= 2 * w || std::memcmp(k + w, key + w, static_cast<std::size_t>(keylen - 2 * w)) == 0);
        } else {
          same = here - base < plain_key_room && k[keylen] == 0xFF && same_id(k, key, keylen);
        }
        if (same) {
          *notfound = 0;
          return leave(item);
        }
        blink = here;
        here = f;
        item = b.buf + past + 1;
      }
      pos = here - base;
    }
    // The item's length: to the next item, or to the block's end when the
    // link leaves the block.
    item = b.buf + pos;
    const std::int64_t f = item_link(item, l);
    const std::uint32_t flags = item_flags(item, l);
    // The link's distance from the block's start, in unsigned arithmetic:
    // a damaged link may be any word.
    const std::uint64_t rel = static_cast<std::uint64_t>(f) - static_cast<std::uint64_t>(base);
    const bool leaves = (flags & flag_bit(DBF_FWDOUT)) || rel - 1 >= inside;
    const std::int64_t len = (leaves ? group : static_cast<std::int64_t>(rel)) - pos;

    // Its backward link.
    const std::int64_t computed = item_word2(item, l) ^ len;
    if (computed != blink || len < l.header) return leave(broken(fd, b.ovf30, computed, blink, base));

    if (flags & flag_bit(DBF_FREE)) {
      // A free item: the smallest sufficient one, the later on a tie.
      if constexpr (Notes) {
        c.sbbsz += len;
        c.cisiz = len;
        if (len >= size && len <= c.svssiz) {
          c.svsptr = base + pos;
          c.svsblk = blink;
          c.svssiz = len;
          c.svs30 = b.ovf30;
        }
      }
    } else if constexpr (Keyed) {
      // A record: its key, ended by 0xFF, must equal the key.
      const std::int64_t at = pos + ((flags & flag_bit(DBF_LARGE)) ? l.large_key : l.small_key);
      if (at < key_room) {
        const unsigned char *k = b.buf + at;
        if (same_id(k, key, keylen) && k[keylen] == 0xFF) {
          *notfound = 0;
          return leave(item);
        }
      }
    }

    // The next item in this block (a link of 0 always leaves it: its
    // distance from the block's start wraps round to past the block's end).
    if (!leaves) {
      blink = base + pos;
      pos = static_cast<std::int64_t>(rel);
      if (pos + l.header > group) return leave(broken(fd, b.ovf30, f, blink, base));
      continue;
    }

    // The end of the chain.
    if (f == 0) return leave(nullptr);
    if constexpr (requires { c.primary_only; }) {
      if (c.primary_only) {
        c.went_on = true;
        return leave(nullptr);
      }
    }

    // The next block.
    if constexpr (Notes) {
      if (c.sbbsz >= size && c.sbbsz <= c.svbsiz) {
        c.svbsiz = c.sbbsz;
        c.svbblk = c.sbbbk;
        c.svbptr = base;
        c.svb30 = b.ovf30;
      }
      c.sbbbk = base;
    }
    if (c.further != nullptr) b.buf = c.further;
    item = b.buf;
    blink = base;
    count_file_stat(fd, kStatOverflowRead);
    b.ovf30 = fd->fd_type == 30 ? 1 : 0;
    if (!loop.step(b.ovf30, f)) return leave(broken(fd, b.ovf30, f, blink, f));
    if (rblok(fd, f, b) != 0) {
      leave(nullptr);
      warning(KQMSG_BLOCK_UNREADABLE, path_of(fd, b.ovf30));
      return DB_GROUP_BROKEN;
    }
    if constexpr (Notes) c.sbbsz = 0;
    base = f;
    plain_inside = plain_links(base);
    pos = 0;
  }
}

// The search for the file's item layout and the key's kind.
template <class Cursor>
VELMORA_HOT unsigned char *search_any(fdesc *fd, int keylen, const unsigned char *key, int64_t size,
                                      int *notfound, Cursor &c) {
  constexpr int kWordKey = 8;
  const bool wide = fd->fd_layout == ItemLayout::kWide;
  if (keylen < 0)
    return wide ? search_layout<ItemLayout::kWide, KeyKind::None>(fd, keylen, key, size, notfound, c)
                : search_layout<0, KeyKind::None>(fd, keylen, key, size, notfound, c);
  if (keylen >= kWordKey)
    return wide ? search_layout<ItemLayout::kWide, KeyKind::Words>(fd, keylen, key, size, notfound, c)
                : search_layout<0, KeyKind::Words>(fd, keylen, key, size, notfound, c);
  return wide ? search_layout<ItemLayout::kWide, KeyKind::Bytes>(fd, keylen, key, size, notfound, c)
              : search_layout<0, KeyKind::Bytes>(fd, keylen, key, size, notfound, c);
}

} // namespace

// DBsrchgrp on a cursor.
VELMORA_HOT unsigned char *velmora::storage::search_group(fdesc *fd, int keylen, const unsigned char *key,
                                                          int64_t size, int *notfound, GroupCursor &c) {
  return search_any(fd, keylen, key, size, notfound, c);
}

VELMORA_HOT unsigned char *velmora::storage::find_item(fdesc *fd, STR id, int *notfound, FoundItem &c) {
  return search_any(fd, id.length, id.data, 0, notfound, c);
}

extern "C" {

KQ_EXPORT unsigned char *DBsrchgrp(fdesc *fd, int keylen, const unsigned char *key, int64_t size,
                                   int *notfound) {
  GroupCursor c;
  c.block = BlockCursor::from_globals(fd);
  unsigned char *found = search_group(fd, keylen, key, size, notfound, c);
  c.publish();
  c.block.publish(fd);
  return found;
}

KQ_EXPORT void displayBadBlink(const char *path, int64_t computed, int64_t expected, int64_t group) {
  char *full = abspath(path != nullptr ? path : "", nullptr);
  std::string text = "  File '";
  text += full != nullptr ? full : (path != nullptr ? path : "");
  KQfree(full);
  char hex[24];
  text += "':\n  Computed blink of 0x";
  std::snprintf(hex, sizeof hex, "%llX", static_cast<unsigned long long>(computed));
  text += hex;
  text += " does not match expected blink of 0x";
  std::snprintf(hex, sizeof hex, "%llX", static_cast<unsigned long long>(expected));
  text += hex;
  text += "!\n  Detected within group starting at address 0x";
  std::snprintf(hex, sizeof hex, "%llX", static_cast<unsigned long long>(group));
  text += hex;
  text += "!\n  ";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}
}
