// Compiled map tables: the builder that adds one entry at a time to a table
// under construction (growing the trie page by page), the longest-match
// walk that reads a table, and the GB18030 four-byte range table.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "nls_map_internal.h"
#include "rt_internal.h"
#include "velmora/output_buffer.h"

namespace velmora::nlsmap {
namespace {

// Parses an even number (at most 16) of hexadecimal digits into bytes.
std::optional<std::vector<unsigned char>> parse_hex(int length, const char *digits) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::vector<unsigned char> bytes;
  for (int i = 0; i + 1 < length; i += 2) {
    int hi = val(digits[i]), lo = val(digits[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes.push_back(static_cast<unsigned char>(hi << 4 | lo));
  }
  return bytes;
}

// Editing access to a table under construction; the table is reallocated
// as the trie grows and the pair is kept up to date.
class TableEdit {
public:
  explicit TableEdit(NLSmapbuf &m) : m_(m) {}
  std::uint32_t words() const { return load_le32(m_.table + kTrieSizeAt); }
  std::uint16_t get(std::size_t i) const {
    return i < words() ? load_le16(m_.table + kHeadBytes + i * 2) : kNoEntry;
  }
  void set(std::size_t i, std::uint16_t v) {
    if (i < words()) store_le16(m_.table + kHeadBytes + i * 2, v);
  }
  // Appends n words of 0xFFFF and returns the index of the first.
  std::size_t append(std::size_t n) {
    std::size_t at = words();
    std::size_t bytes = kHeadBytes + (at + n) * 2;
    // The pair records only the size in use: the block itself grows by
    // doubling, so building a table of n entries copies it O(log n) times
    // rather than once per entry.
    if (rt::usable_size(m_.table) < bytes)
      m_.table = static_cast<unsigned char *>(KQrealloc(m_.table, std::max<std::size_t>(bytes, 2 * m_.size)));
    m_.size = static_cast<std::uint32_t>(bytes);
    store_le32(m_.table + kTrieSizeAt, static_cast<std::uint32_t>(at + n));
    for (std::size_t i = 0; i < n; ++i)
      set(at + i, kNoEntry);
    return at;
  }
  unsigned char *raw() { return m_.table; }

private:
  NLSmapbuf &m_;
};

// Deepest subtree the builder follows: inputs are at most 8 bytes, each
// byte one interior level plus a prefix record.
constexpr int kMaxDepth = 17;

std::size_t record_words(std::size_t outlen) {
  return 1 + (outlen + 1) / 2;
}

// Words of the record at node index `node` (absolute), not counting the
// subtree under a prefix record's continuation.
std::size_t record_size(const TableEdit &e, std::size_t node) {
  std::uint16_t r = e.get(node);
  if (r & kShiftRecord) return 2 + (e.get(node + 1) + 1u) / 2;
  if ((r & 0xF) != 0) return record_words(r & 0xF);
  return 2 + record_words(e.get(node + 2) & 0xF);
}

bool is_interior(const TableEdit &e, std::size_t base, std::uint16_t v) {
  return v != kNoEntry && v >= kRootWords && e.get(base + v) >= kRootWords;
}

// Words the subtree of slot value v occupies.
std::size_t subtree_size(const TableEdit &e, std::size_t base, std::uint16_t v, int depth = 0) {
  if (v == kNoEntry || v < kRootWords || depth > kMaxDepth) return 0;
  std::size_t node = base + v;
  if (e.get(node) >= kRootWords) {
    std::size_t n = kNodeWords;
    for (unsigned h = 0; h < kNodeWords; ++h) {
      std::uint16_t t = e.get(node + h);
      if (t == kNoEntry) continue;
      n += kNodeWords;
      for (unsigned l = 0; l < kNodeWords; ++l)
        n += subtree_size(e, base, e.get(base + t + l), depth + 1);
    }
    return n;
  }
  std::size_t n = record_size(e, node);
  if ((e.get(node) & (kShiftRecord | 0xF)) == 0) n += subtree_size(e, base, e.get(node + 1), depth + 1);
  return n;
}

// Copies the subtree of slot value v (of the page at `from`) to the end of
// the trie, re-indexed for the page at `to`; returns its new slot value.
std::uint16_t copy_subtree(TableEdit &e, std::size_t from, std::size_t to, std::uint16_t v, int depth = 0) {
  if (v == kNoEntry || v < kRootWords) return v;
  if (depth > kMaxDepth) return kNoEntry;
  std::size_t node = from + v;
  if (e.get(node) >= kRootWords) {
    std::size_t copy = e.append(kNodeWords);
    for (unsigned h = 0; h < kNodeWords; ++h) {
      std::uint16_t t = e.get(node + h);
      if (t == kNoEntry) continue;
      std::size_t tab = e.append(kNodeWords);
      e.set(copy + h, static_cast<std::uint16_t>(tab - to));
      for (unsigned l = 0; l < kNodeWords; ++l) {
        std::uint16_t nv = copy_subtree(e, from, to, e.get(from + t + l), depth + 1);
        e.set(tab + l, nv);
      }
    }
    return static_cast<std::uint16_t>(copy - to);
  }
  std::size_t n = record_size(e, node);
  std::size_t copy = e.append(n);
  for (std::size_t i = 0; i < n; ++i)
    e.set(copy + i, e.get(node + i));
  if ((e.get(node) & (kShiftRecord | 0xF)) == 0 && e.get(node + 1) != kNoEntry) {
    std::uint16_t nv = copy_subtree(e, from, to, e.get(node + 1), depth + 1);
    e.set(copy + 1, nv);
  }
  return static_cast<std::uint16_t>(copy - to);
}

// What goes at the slot of a new entry.
struct Stored {
  bool direct = false;
  std::uint16_t value = 0;          // direct slot value
  std::vector<std::uint16_t> words; // a record (words, bytes packed in order)
  bool prefix = false;              // a prefix record (keeps an existing continuation)
};

std::vector<std::uint16_t> pack_record(std::uint16_t head, const std::vector<unsigned char> &bytes) {
  std::vector<std::uint16_t> w{head};
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    unsigned char pair[2] = {bytes[i], i + 1 < bytes.size() ? bytes[i + 1] : static_cast<unsigned char>(0)};
    w.push_back(load_le16(pair));
  }
  return w;
}

enum class Walk { Done, Conflict, Relocated, TooBig };

// Moves the subtree of first byte b0 out of page j into a page with room
// for it and `extra` more words, chaining the root slots with 0xFF00.
Walk relocate(TableEdit &e, unsigned b0, std::size_t j, std::size_t extra) {
  std::size_t from = j * kPageWords;
  std::uint16_t v = e.get(from + b0);
  std::size_t need = subtree_size(e, from, v) + extra;
  if (need + kRootWords > kPageWords) return Walk::TooBig;
  std::size_t last = (e.words() - 1) / kPageWords;
  std::size_t p = last;
  if (p == j || e.words() + need > (p + 1) * kPageWords) {
    // Open a new page: pad the current one to its end, then its root.
    p = last + 1;
    e.append(p * kPageWords - e.words());
    e.append(kRootWords);
  }
  std::size_t to = p * kPageWords;
  std::uint16_t nv = copy_subtree(e, from, to, v);
  e.set(to + b0, nv);
  for (std::size_t k = j; k < p; ++k)
    e.set(k * kPageWords + b0, kNextPage);
  return Walk::Relocated;
}

// Walks (and, with `create`, extends) the trie along `in` and stores the
// entry at its slot. Without `create` nothing changes: the walk only says
// whether the entry can be stored.
Walk insert(TableEdit &e, const std::vector<unsigned char> &in, const Stored &s, bool create) {
  const unsigned b0 = in[0];
  std::size_t page = 0;
  while (e.get(page * kPageWords + b0) == kNextPage && (page + 1) * kPageWords < e.words())
    ++page;
  const std::size_t base = page * kPageWords;
  const std::size_t limit = base + kPageWords;
  // A new node of n words, or nothing when the page has no room left.
  auto node = [&](std::size_t n) -> std::optional<std::uint16_t> {
    if (e.words() + n > limit) return std::nullopt;
    return static_cast<std::uint16_t>(e.append(n) - base);
  };
  auto room = [&](std::size_t n) { return relocate(e, b0, page, n + 2 * kNodeWords * in.size()); };
  std::size_t slot = base + b0;
  for (std::size_t i = 1; i < in.size(); ++i) {
    std::uint16_t v = e.get(slot);
    if (v != kNoEntry) {
      if (v < kRootWords) return Walk::Conflict;
      std::uint16_t first = e.get(base + v);
      if (first < kRootWords) {
        // Only a prefix record lets longer inputs go on, through its continuation.
        if ((first & (kShiftRecord | 0xF)) != 0) return Walk::Conflict;
        slot = base + v + 1;
        v = e.get(slot);
        if (v != kNoEntry && !is_interior(e, base, v)) return Walk::Conflict;
      }
    }
    if (v == kNoEntry) {
      if (!create) return Walk::Done;
      auto n = node(kNodeWords);
      if (!n) return room(kNodeWords);
      e.set(slot, *n);
      v = *n;
    }
    std::size_t high = base + v + (in[i] >> 4);
    if (e.get(high) == kNoEntry) {
      if (!create) return Walk::Done;
      auto n = node(kNodeWords);
      if (!n) return room(kNodeWords);
      e.set(high, *n);
    }
    slot = base + e.get(high) + (in[i] & 0xF);
  }
  std::uint16_t old = e.get(slot);
  std::uint16_t cont = kNoEntry;
  if (is_interior(e, base, old)) {
    if (!s.prefix) return Walk::Conflict;
    cont = old;
  } else if (old != kNoEntry && old >= kRootWords && e.get(base + old) == 0) {
    cont = e.get(base + old + 1); // a prefix record given again keeps what hangs under it
  }
  if (!create) return Walk::Done;
  if (s.direct) {
    e.set(slot, s.value);
    return Walk::Done;
  }
  auto n = node(s.words.size());
  if (!n) return room(s.words.size());
  for (std::size_t i = 0; i < s.words.size(); ++i)
    e.set(base + *n + i, s.words[i]);
  if (s.prefix) e.set(base + *n + 1, cont);
  e.set(slot, *n);
  return Walk::Done;
}

} // namespace

Match match(const MapView &map, const unsigned char *text, std::size_t length) {
  Match best;
  const unsigned b0 = text[0];
  std::size_t page = 0;
  std::uint16_t v = map.word(b0);
  while (v == kNextPage && (page + 1) * kPageWords < map.words()) {
    ++page;
    v = map.word(page * kPageWords + b0);
  }
  const std::size_t base = page * kPageWords;
  std::size_t pos = 1;
  while (v != kNoEntry && v != kNextPage) {
    if (v < kRootWords) {
      Match m{MatchKind::Byte, pos, static_cast<unsigned char>(v)};
      return m;
    }
    std::size_t node = base + v;
    std::uint16_t first = map.word(node);
    if (first >= kRootWords) {
      if (pos >= length) {
        best.truncated = true;
        break;
      }
      unsigned char b = text[pos];
      std::uint16_t high = map.word(node + (b >> 4));
      if (high == kNoEntry) break;
      v = map.word(base + high + (b & 0xF));
      ++pos;
      continue;
    }
    if (first & kShiftRecord) {
      Match m{MatchKind::Shift, pos};
      return m;
    }
    if ((first & 0xF) != 0) {
      if (node + record_words(first & 0xF) > map.words()) break;
      Match m{MatchKind::Record, pos, 0, map.word_bytes(node + 1), first & 0xFu, (first >> 4) & 7};
      return m;
    }
    // A prefix record: its nested record is the answer unless a longer
    // input matches along the continuation.
    std::uint16_t nested = map.word(node + 2);
    if (nested >= kRootWords || node + 2 + record_words(nested & 0xF) > map.words()) break;
    std::uint16_t cont = map.word(node + 1);
    best = Match{cont == kNoEntry ? MatchKind::Escape : MatchKind::Record,
                 pos,
                 0,
                 map.word_bytes(node + 3),
                 nested & 0xFu,
                 (nested >> 4) & 7};
    // Longer inputs go on only through an interior node: anything else at
    // the continuation (a damaged table) ends the walk here.
    if (cont == kNoEntry || cont < kRootWords || map.word(base + cont) < kRootWords) return best;
    if (pos >= length) {
      best.truncated = true;
      return best;
    }
    v = cont;
  }
  if (best.kind != MatchKind::None) return best;
  best.consumed = pos;
  return best;
}

std::size_t internal_char_length(const unsigned char *p, std::size_t left) {
  std::size_t n = 1;
  unsigned char c = p[0];
  if ((c & 0xE0) == 0xC0) {
    n = 2;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
  } else if (c >= 0xF0 && c <= 0xF4 && left >= 4 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80 &&
             (p[3] & 0xC0) == 0x80) {
    n = 4;
  }
  return n < left ? n : left;
}

} // namespace velmora::nlsmap

using namespace velmora;
using namespace velmora::nlsmap;

namespace {

// The GB18030 four-byte ranges: code points and four-byte code numbers
// advance together within a row.
struct GbRange {
  std::uint32_t cp_first, cp_last, code_first, code_last;
};
constexpr std::array<GbRange, 13> kGbRanges{{
    {0x0452, 0x200F, 1688038, 1695139},
    {0x2643, 0x2E80, 1696437, 1698546},
    {0x361B, 0x3917, 1700191, 1700955},
    {0x3CE1, 0x4055, 1701916, 1702800},
    {0x4160, 0x4336, 1703065, 1703535},
    {0x44D7, 0x464B, 1703947, 1704319},
    {0x478E, 0x4946, 1704636, 1705076},
    {0x49B8, 0x4C76, 1705179, 1705881},
    {0x9FA6, 0xD7FF, 1706261, 1720686},
    {0xE865, 0xF92B, 1720768, 1725062},
    {0xFA2A, 0xFE2F, 1725296, 1726325},
    {0xFFE6, 0xFFFF, 1726612, 1726637},
    {0x10000, 0x10FFFF, 1876218, 2924793},
}};
// The code number of 0x81 0x30 0x81 0x30, the first four-byte code.
constexpr std::uint32_t kGbFirstCode = 1687218;
constexpr std::uint32_t kGbB1 = 12600, kGbB2 = 1260, kGbB3 = 10;

bool valid_shift_sequence(const std::vector<unsigned char> &in) {
  return !in.empty() && in.size() <= 4 && in[0] != 0;
}

} // namespace

extern "C" {

KQ_EXPORT int NLSgbencode(uint32_t cp, unsigned char *out, int count) {
  if (count != 1) return -1;
  for (const GbRange &r : kGbRanges) {
    if (cp < r.cp_first || cp > r.cp_last) continue;
    std::uint32_t i = r.code_first + (cp - r.cp_first) - kGbFirstCode;
    out[0] = static_cast<unsigned char>(i / kGbB1 + 0x81);
    out[1] = static_cast<unsigned char>((i / kGbB2) % 10 + 0x30);
    out[2] = static_cast<unsigned char>((i / kGbB3) % 126 + 0x81);
    out[3] = static_cast<unsigned char>(i % 10 + 0x30);
    return 4;
  }
  return -1;
}

KQ_EXPORT int32_t NLSgbdecode(const unsigned char *in, int count) {
  if (count != 1) return -1;
  auto lead = [](unsigned char b) { return b >= 0x81 && b <= 0xFE; };
  auto digit = [](unsigned char b) { return b >= 0x30 && b <= 0x39; };
  if (!lead(in[0]) || !digit(in[1]) || !lead(in[2]) || !digit(in[3])) return -1;
  std::uint32_t code = ((std::uint32_t{in[0]} * 10 + in[1]) * 126 + in[2]) * 10 + in[3];
  for (const GbRange &r : kGbRanges)
    if (code >= r.code_first && code <= r.code_last)
      return static_cast<int32_t>(r.cp_first + (code - r.code_first));
  return -1;
}

KQ_EXPORT int NLSbuildmap(NLSmapbuf *map, int inlen, const char *input, int outlen, const char *output,
                          int width, int kind) {
  if (map == nullptr) return -1;
  if (inlen < 0 || inlen % 2 != 0 || inlen > 16) {
    std::fprintf(velmora::error_output(), "Bad ip argument length %d\n", inlen);
    return -1;
  }
  const bool shift = kind == NLS_ENTRY_SHIFT;
  if (kind != NLS_ENTRY_ORDINARY && kind != NLS_ENTRY_PREFIX && !shift) {
    std::fprintf(velmora::error_output(), "Bad entry kind %d\n", kind);
    return -1;
  }
  // An output of no bytes would read back as a prefix record: refused with
  // the same message as a bad length.
  if (!shift && (outlen < 0 || outlen % 2 != 0 || outlen > 16 || (outlen == 0 && inlen != 0))) {
    std::fprintf(velmora::error_output(), "Bad op argument length %d\n", outlen);
    return -1;
  }
  if (shift && (outlen <= 0 || outlen > static_cast<int>(kNameMax))) {
    std::fprintf(velmora::error_output(), "Bad op argument length %d\n", outlen);
    return -1;
  }
  if (width < 0 || width > 7) {
    std::fprintf(velmora::error_output(), "Bad width %d\n", width);
    return -1;
  }
  auto in = parse_hex(inlen, input);
  if (!in) {
    std::fprintf(velmora::error_output(), "Bad ip argument %.*s\n", inlen, input);
    return -1;
  }
  std::vector<unsigned char> out;
  if (shift) {
    out.assign(output, output + outlen);
  } else {
    auto o = parse_hex(outlen, output);
    if (!o) {
      std::fprintf(velmora::error_output(), "Bad op argument %.*s\n", outlen, output);
      return -1;
    }
    out = std::move(*o);
  }

  if (map->table != nullptr &&
      (map->size < kNewTableBytes ||
       map->size != kHeadBytes + std::size_t{load_le32(map->table + kTrieSizeAt)} * 2)) {
    std::fprintf(velmora::error_output(), "Bad map table size %u\n", map->size);
    return -1;
  }
  // A new table: the head and an empty root.
  if (map->table == nullptr) {
    map->table = static_cast<unsigned char *>(KQmalloc(kNewTableBytes));
    std::memset(map->table, 0, kHeadBytes);
    map->size = static_cast<std::uint32_t>(kHeadBytes);
    TableEdit(*map).append(kRootWords);
  }
  TableEdit e(*map);

  // The slot the entry fills and what goes there.
  Stored s;
  int free_slot = -1;
  if (shift) {
    if (!valid_shift_sequence(*in)) {
      std::fprintf(velmora::error_output(), "Bad ip argument length %d\n", inlen);
      return -1;
    }
    for (int k = 0; k < 2 && free_slot < 0; ++k)
      if (e.raw()[kShiftAt[k] + kShiftSeqAt] == 0) free_slot = k;
    if (free_slot < 0) {
      std::fprintf(velmora::error_output(), "Too many shift sequences\n");
      return -1;
    }
    s.words = pack_record(kShiftRecord, out);
    s.words.insert(s.words.begin() + 1, static_cast<std::uint16_t>(out.size()));
  } else if (kind == NLS_ENTRY_PREFIX) {
    s.prefix = true;
    s.words = pack_record(static_cast<std::uint16_t>(width << 4 | static_cast<int>(out.size())), out);
    s.words.insert(s.words.begin(), {0, kNoEntry});
  } else if (out.size() == 1 && width == 0) {
    s.direct = true;
    s.value = out[0];
  } else {
    s.words = pack_record(static_cast<std::uint16_t>(width << 4 | static_cast<int>(out.size())), out);
  }

  // The default entry: the substitute for unmappable characters.
  if (in->empty()) {
    std::uint32_t flags = load_le32(e.raw() + kFlagsAt);
    if (out.size() > 1) flags |= kFlagMultibyte;
    if (width > 1) flags |= kFlagWide;
    store_le32(e.raw() + kFlagsAt, flags);
    store_le32(e.raw() + kDefaultAt, static_cast<std::uint32_t>(width << 4 | static_cast<int>(out.size())));
    std::memset(e.raw() + kSubstAt, 0, kSubstMax);
    std::memcpy(e.raw() + kSubstAt, out.data(), out.size());
    return 0;
  }

  if (insert(e, *in, s, false) == Walk::Conflict) {
    std::fprintf(velmora::error_output(), "Entry %.*s overlaps an entry already in the map\n", inlen, input);
    return -1;
  }
  Walk w;
  while ((w = insert(e, *in, s, true)) == Walk::Relocated) {
  }
  if (w != Walk::Done) {
    std::fprintf(velmora::error_output(), "Map too large for entry %.*s\n", inlen, input);
    return -1;
  }
  std::uint32_t flags = load_le32(e.raw() + kFlagsAt);
  if (!shift && out.size() > 1) flags |= kFlagMultibyte;
  if (!shift && width > 1) flags |= kFlagWide;
  if (shift) {
    unsigned char *slot = e.raw() + kShiftAt[free_slot];
    std::memset(slot, 0, kShiftSlotBytes);
    std::memcpy(slot + kShiftSeqAt, in->data(), in->size());
    store_le32(slot + kShiftNameLenAt, static_cast<std::uint32_t>(out.size()));
    std::memcpy(slot + kShiftNameAt, out.data(), out.size());
    flags |= kFlagStateful;
  }
  store_le32(e.raw() + kFlagsAt, flags);
  return 0;
}
}
