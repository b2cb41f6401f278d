// Applying a compiled map table to text: whole strings in either direction
// (NLSSTRmap and its two ring-buffered conveniences), the display width of
// a string under an output map, and the per-process shift state of input
// channels.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "nls_map_internal.h"
#include "velmora/nlstext.h"
#include "velmora/terminal_caps.h"

namespace velmora::nlsmap {

const unsigned char *shift_target_table(const MapView &map, int s) {
  if (map.shift_sequence(s).empty()) return nullptr;
  const NlsMapArea *area = nls_map_area();
  if (std::uint32_t pos = map.shift_target(s); pos != 0 && area != nullptr) return area->base + pos;
  // Not linked into the segment: find the target by its name.
  std::string_view name = map.shift_name(s);
  void *in = nullptr, *out = nullptr;
  std::uint32_t id = 0;
  if (name.empty() || NLSfindmap(static_cast<int>(name.size()), name.data(), &in, &out, &id) != 0)
    return nullptr;
  return static_cast<const unsigned char *>(map.is_input() ? in : out);
}

} // namespace velmora::nlsmap

namespace {

using namespace velmora;
using namespace velmora::nlsmap;

constexpr std::size_t kMinResult = 64, kLowWater = 16;
constexpr int kMarkDisplayFunction = -79;
constexpr unsigned char kFirstShownMark = 0xFB;
constexpr unsigned char kMarkFloor = 0xF9; // a lone SQL null sits between bytes from here up

inline bool is_cont(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// The result of one conversion: allocated once, grown as the output
// overtakes it, trimmed to its length at the end.
class Result {
public:
  explicit Result(std::size_t input) : cap_(std::max(kMinResult, input + 1)) {
    p_ = static_cast<unsigned char *>(KQmalloc(cap_));
  }
  Result(const Result &) = delete;
  Result &operator=(const Result &) = delete;
  ~Result() {
    if (p_ != nullptr) KQfree(p_);
  }
  void room(std::size_t n, std::size_t remaining) {
    if (cap_ - n_ >= n + kLowWater) return;
    cap_ += std::max(2 * remaining, n + kLowWater);
    p_ = static_cast<unsigned char *>(KQrealloc(p_, cap_));
  }
  void put(unsigned char c) { p_[n_++] = c; }
  void put(const void *bytes, std::size_t n) {
    if (n == 0) return; // an empty text may come without its bytes
    std::memcpy(p_ + n_, bytes, n);
    n_ += n;
  }
  std::size_t size() const { return n_; }
  unsigned char *data() { return p_; }
  void truncate(std::size_t n) { n_ = n; }
  STR finish() {
    p_ = static_cast<unsigned char *>(KQrealloc(p_, n_ + 1));
    p_[n_] = 0;
    STR s{static_cast<int32_t>(n_), p_};
    p_ = nullptr;
    return s;
  }

private:
  unsigned char *p_ = nullptr;
  std::size_t n_ = 0, cap_ = 0;
};

// The code point of the internal character of n bytes at p; false when the
// bytes are no character of the internal form.
bool internal_code_point(const unsigned char *p, std::size_t n, std::uint32_t &cp) {
  unsigned char c = p[0];
  if (n == 1) {
    if (c < 0x80 || c >= 0xF8 || c == SQLNUL[0]) {
      NLSutf2uc(p, &cp);
      return true;
    }
    return false;
  }
  unsigned char buf[4] = {};
  std::memcpy(buf, p, n);
  return NLSutf2uc(buf, &cp) == static_cast<int>(n);
}

// Bytes a UTF-8 character needs by its lead byte; 0 for a byte that cannot lead.
std::size_t utf8_length(unsigned char c) {
  if (c < 0x80) return 1;
  if (c >= 0xC0 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF7) return 4;
  return 0;
}

// True when b holds the form of a GB18030 four-byte code.
bool gb_four_byte_form(const unsigned char *b) {
  auto lead = [](unsigned char c) { return c >= 0x81 && c <= 0xFE; };
  auto digit = [](unsigned char c) { return c >= 0x30 && c <= 0x39; };
  return lead(b[0]) && digit(b[1]) && lead(b[2]) && digit(b[3]);
}

// One conversion: the map given, the map in force and the result.
class Mapper {
public:
  Mapper(const unsigned char *map, int mode, Result &out)
      : given_(map), cur_(map), mode_(mode), marks_(mode & 3), input_(MapView(map).is_input()), out_(out) {
    if (marks_ == NLS_MAP_SHOW_MARKS) {
      STR shown = cursor(kMarkDisplayFunction, 0);
      if (shown.data != nullptr && shown.length > 0)
        mark_display_.assign(reinterpret_cast<const char *>(shown.data),
                             static_cast<std::size_t>(shown.length));
    }
  }

  void run(const unsigned char *text, std::size_t len) {
    std::size_t i = 0;
    while (i < len)
      i = one(text, len, i);
    finish_shift();
  }
  int status() const { return status_; }

private:
  // Maps the character at i; returns the position after it.
  std::size_t one(const unsigned char *text, std::size_t len, std::size_t i) {
    out_.room(kSubstMax + 4, len - i);
    const unsigned char c = text[i];
    if (marks_ != NLS_MAP_ALL) {
      if (c >= 0xF8) {
        std::size_t k = 0xFFu - c;
        if (marks_ == NLS_MAP_SHOW_MARKS && c >= kFirstShownMark && k < mark_display_.size())
          out_.put(static_cast<unsigned char>(mark_display_[k]));
        else
          out_.put(c);
        return i + 1;
      }
      if (c == SQLNUL[0] && (i + 1 == len || text[i + 1] >= kMarkFloor) &&
          (i == 0 || (out_.size() > 0 && out_.data()[out_.size() - 1] >= kMarkFloor))) {
        out_.put(c);
        return i + 1;
      }
    }
    // Most characters of a code-page map are one byte to one byte: a root
    // slot of page 0 that holds the output byte itself.
    if (const std::uint16_t v = cur_.word(c); v < kRootWords && (marks_ == NLS_MAP_ALL || v < 0xF8)) {
      out_.put(static_cast<unsigned char>(v));
      return i + 1;
    }
    Match m = match(cur_, text + i, len - i);
    switch (m.kind) {
    case MatchKind::Byte:
      if (marks_ != NLS_MAP_ALL && m.byte >= 0xF8) return unmappable(text, len, i, m.consumed);
      out_.put(m.byte);
      return i + m.consumed;
    case MatchKind::Record:
      if (marks_ != NLS_MAP_ALL && m.outlen == 1 && m.out[0] >= 0xF8)
        return unmappable(text, len, i, m.consumed);
      out_.put(m.out, m.outlen);
      return i + m.consumed;
    case MatchKind::Shift:
      return shift(text, len, i, m.consumed);
    case MatchKind::Escape:
      return escape(text, len, i, m);
    case MatchKind::None:
      break;
    }
    return no_entry(text, len, i, m.consumed);
  }

  // A shift sequence in the input switches to the map of its shift slot.
  std::size_t shift(const unsigned char *text, std::size_t len, std::size_t i, std::size_t consumed) {
    if (input_ && !(mode_ & NLS_MAP_NO_SHIFT)) {
      for (int s = 0; s < 2; ++s) {
        std::string_view seq = cur_.shift_sequence(s);
        if (seq.empty() || seq.size() > len - i || std::memcmp(seq.data(), text + i, seq.size()) != 0)
          continue;
        if (const unsigned char *t = shift_target_table(cur_, s)) {
          cur_ = MapView(t);
          return i + std::max(consumed, seq.size());
        }
      }
    }
    return unmappable(text, len, i, consumed);
  }

  // An escape prefix: the four characters after it, mapped, are the
  // hexadecimal digits of one code point; anything else falls back to the
  // prefix's own output.
  std::size_t escape(const unsigned char *text, std::size_t len, std::size_t i, const Match &m) {
    const std::size_t after = i + m.consumed, mark = out_.size();
    const int status = status_;
    const MapView cur = cur_;
    std::size_t j = after;
    int mapped = 0;
    while (mapped < 4 && j < len) {
      j = one(text, len, j);
      ++mapped;
    }
    if (mapped == 4 && out_.size() - mark == 4) {
      int n = UTFcompose(out_.data() + mark, 4);
      if (n > 0) {
        out_.truncate(mark + static_cast<std::size_t>(n));
        return j;
      }
    }
    out_.truncate(mark);
    status_ = status;
    cur_ = cur;
    out_.room(m.outlen, len - after);
    out_.put(m.out, m.outlen);
    return after;
  }

  // A character the trie does not hold: the map type's own rule.
  std::size_t no_entry(const unsigned char *text, std::size_t len, std::size_t i, std::size_t consumed) {
    const std::uint32_t type = cur_.type();
    const unsigned char c = text[i];
    if (type == kTypeUtf8) {
      std::size_t n = utf8_length(c);
      if (n == 0) return unmappable(text, len, i, 1);
      if (n > len - i) return unmappable_to_end(len);
      for (std::size_t k = 1; k < n; ++k) {
        if (!is_cont(text[i + k])) return unmappable(text, len, i, k);
      }
      out_.put(text + i, n);
      return i + n;
    }
    if (type == kTypeUcs2Be || type == kTypeUcs2Le) {
      if (input_) {
        if (len - i < 2) return unmappable_to_end(len);
        std::uint32_t cp =
            type == kTypeUcs2Be ? (std::uint32_t{text[i]} << 8 | text[i + 1]) : load_le16(text + i);
        unsigned char buf[4];
        out_.put(buf, static_cast<std::size_t>(NLSuc2utf(cp, buf)));
        return i + 2;
      }
      std::size_t n = internal_char_length(text + i, len - i);
      if (n < utf8_length(c) && utf8_length(c) <= 3) return unmappable_to_end(len);
      std::uint32_t cp = 0;
      if (!internal_code_point(text + i, n, cp) || cp > 0xFFFF) return unmappable(text, len, i, n);
      unsigned char two[2];
      if (type == kTypeUcs2Be) {
        two[0] = static_cast<unsigned char>(cp >> 8);
        two[1] = static_cast<unsigned char>(cp);
      } else {
        store_le16(two, static_cast<std::uint16_t>(cp));
      }
      out_.put(two, 2);
      return i + n;
    }
    if (cur_.gb18030()) {
      if (input_) {
        if (len - i < 4) return unmappable(text, len, i, consumed);
        int32_t cp = NLSgbdecode(text + i, 1);
        // A well-formed four-byte code outside every range is one character.
        if (cp < 0) return unmappable(text, len, i, gb_four_byte_form(text + i) ? 4 : consumed);
        unsigned char buf[4];
        out_.put(buf, static_cast<std::size_t>(NLSuc2utf(static_cast<std::uint32_t>(cp), buf)));
        return i + 4;
      }
      std::size_t n = internal_char_length(text + i, len - i);
      std::uint32_t cp = 0;
      unsigned char four[4];
      if (!internal_code_point(text + i, n, cp) || NLSgbencode(cp, four, 1) != 4)
        return unmappable(text, len, i, n);
      out_.put(four, 4);
      return i + n;
    }
    if (!input_ && cur_.stateful() && !(mode_ & NLS_MAP_NO_SHIFT)) {
      std::size_t n = internal_char_length(text + i, len - i);
      for (int s = 0; s < 2; ++s) {
        const unsigned char *t = shift_target_table(cur_, s);
        if (t == nullptr || t == cur_.t) continue;
        int st = 0;
        STR r =
            NLSSTRmap(static_cast<int>(n), text + i, const_cast<unsigned char *>(t), &st, NLS_MAP_NO_SHIFT);
        if (st == 0) {
          std::string_view seq = cur_.shift_sequence(s);
          out_.room(seq.size() + static_cast<std::size_t>(r.length), len - i);
          out_.put(seq.data(), seq.size());
          out_.put(r.data, static_cast<std::size_t>(r.length));
          KQfree(r.data);
          cur_ = MapView(t);
          return i + n;
        }
        KQfree(r.data);
      }
    }
    return unmappable(text, len, i, consumed);
  }

  void substitute() {
    std::string_view sub = cur_.substitute();
    out_.put(sub.data(), sub.size());
    status_ = NLS_UNMAPPED;
  }

  // The substitute for one character: in the input direction the bytes the
  // failed match took; in the output direction the whole internal character.
  std::size_t unmappable(const unsigned char *text, std::size_t len, std::size_t i, std::size_t consumed) {
    substitute();
    std::size_t j = i + std::max<std::size_t>(consumed, 1);
    if (!input_) {
      std::size_t end = i + std::max<std::size_t>(utf8_length(text[i]), 1);
      while (j < len && j < end && is_cont(text[j]))
        ++j;
    }
    return std::min(j, len);
  }
  std::size_t unmappable_to_end(std::size_t len) {
    substitute();
    return len;
  }

  // Back to the initial state at the end of a stateful output.
  void finish_shift() {
    MapView given(given_);
    if (!given.stateful() || cur_.t == given_ || cur_.is_input()) return;
    for (int s = 0; s < 2; ++s) {
      if (shift_target_table(cur_, s) != given_) continue;
      std::string_view seq = cur_.shift_sequence(s);
      out_.room(seq.size(), 0);
      out_.put(seq.data(), seq.size());
      return;
    }
  }

  const unsigned char *given_;
  MapView cur_;
  int mode_, marks_;
  bool input_;
  Result &out_;
  std::string mark_display_;
  int status_ = 0;
};

// The shift state of input channels: the map in force for each (channel,
// starting map).
struct ShiftEntry {
  int channel = 0; // 0: a free entry
  void *start = nullptr;
  void *current = nullptr;
};
std::vector<ShiftEntry> g_shift;

ShiftEntry &shift_entry(int channel, void *map) {
  for (ShiftEntry &e : g_shift)
    if (e.channel == channel && e.start == map) return e;
  for (ShiftEntry &e : g_shift) {
    if (e.channel == 0) {
      e = ShiftEntry{channel, map, map};
      return e;
    }
  }
  g_shift.push_back(ShiftEntry{channel, map, map});
  return g_shift.back();
}

// The last results of NLStSTRmap and NLStstrmap, freed as their slot is reused.
constexpr std::size_t kRingSlots = 8;
std::array<unsigned char *, kRingSlots> g_ring{};
std::size_t g_ring_next = 0;

STR keep_in_ring(STR s) {
  unsigned char *&slot = g_ring[g_ring_next];
  g_ring_next = (g_ring_next + 1) % kRingSlots;
  if (slot != nullptr) KQfree(slot);
  slot = s.data;
  return s;
}

} // namespace

extern "C" {

KQ_EXPORT STR NLSSTRmap(int length, const unsigned char *text, void *map, int *error, int mode) {
  int dummy = 0;
  if (error == nullptr) error = &dummy;
  *error = 0;
  const std::size_t len = length > 0 && text != nullptr ? static_cast<std::size_t>(length) : 0;
  Result out(len);
  if (map == nullptr) {
    out.put(text, len);
    return out.finish();
  }
  Mapper m(static_cast<const unsigned char *>(map), mode, out);
  m.run(text, len);
  *error = m.status();
  return out.finish();
}

KQ_EXPORT STR NLStSTRmap(int length, unsigned char *text, void *map, int *error) {
  if (error != nullptr) *error = 0;
  if (!NLSon || map == nullptr) return STR{length, text};
  return keep_in_ring(NLSSTRmap(length, text, map, error, NLS_MAP_ALL));
}

KQ_EXPORT char *NLStstrmap(char *text, void *map, int *error) {
  if (error != nullptr) *error = 0;
  if (!NLSon || map == nullptr || text == nullptr) return text;
  STR r = NLSSTRmap(static_cast<int>(std::strlen(text)), reinterpret_cast<unsigned char *>(text), map, error,
                    NLS_MAP_ALL);
  return reinterpret_cast<char *>(keep_in_ring(r).data);
}

KQ_EXPORT int NLSDISlen(int length, const unsigned char *text, void *map) {
  if (length <= 0 || text == nullptr) return 0;
  if (map == nullptr) return NLSSTRlen(length, text);
  MapView cur(map);
  if (cur.is_input()) return 0;
  const std::size_t len = static_cast<std::size_t>(length);
  int columns = 0;
  std::size_t i = 0;
  while (i < len) {
    Match m = match(cur, text + i, len - i);
    switch (m.kind) {
    case MatchKind::Record:
    case MatchKind::Escape:
      columns += m.width;
      i += m.consumed;
      continue;
    case MatchKind::Byte:
      columns += cur.default_width();
      i += m.consumed;
      continue;
    case MatchKind::Shift:
      if (const unsigned char *t = shift_target_table(cur, 0)) cur = MapView(t);
      i += m.consumed;
      continue;
    case MatchKind::None:
      break;
    }
    std::size_t n = internal_char_length(text + i, len - i);
    const std::uint32_t type = cur.type();
    std::uint32_t cp = 0;
    if (type == kTypeUtf8 || type == kTypeUcs2Be || type == kTypeUcs2Le) {
      columns += internal_code_point(text + i, n, cp) ? nls_char_width(cp, cur.default_width())
                                                      : cur.default_width();
    } else if (cur.gb18030()) {
      columns += 2;
    } else if (const unsigned char *t = cur.stateful() ? shift_target_table(cur, 0) : nullptr) {
      columns += NLSDISlen(static_cast<int>(n), text + i, const_cast<unsigned char *>(t));
      cur = MapView(t);
    } else {
      columns += cur.default_width();
    }
    i += n;
  }
  return columns;
}

KQ_EXPORT int NLSshiftstate(int operation, int channel, void *map, void **current) {
  switch (operation) {
  case 0:
    if (current != nullptr) *current = shift_entry(channel, map).current;
    return 0;
  case 1:
    shift_entry(channel, map).current = current != nullptr ? *current : map;
    return 0;
  case 2:
    for (ShiftEntry &e : g_shift)
      if (e.channel == channel) e = ShiftEntry{};
    return 0;
  default:
    return -1;
  }
}
}
