// Pattern matching: STRmatches (MATCH/MATCHES), patmatch and patmatchfield
// (MATCHFIELD), and the second pattern dialect that MATCHFIELD uses when the
// match-field mode of the configuration is on.
//
// A pattern is anchored at both ends; value marks separate alternatives.
// Rather than backtracking over retry points, which takes exponential time
// on patterns such as "0X0X0X...'b'", the matcher works on sets of string
// positions: for every element of an alternative (taken from the end) it
// computes the positions from which the rest of the pattern matches the
// rest of the string. Each element costs one pass over the string, so a
// match takes time proportional to the elements times the string length,
// whatever the pattern. When an element's text is asked for, the positions
// are walked from the start, each variable element taking the longest (or,
// for MATCHFIELD's shortest-first rule, the shortest) run that still lets
// the rest match: the texts a backtracking matcher would give.
//
// Positions count characters: bytes, or whole UTF-8 sequences in NLS mode.
// A run with no maximum is worked out 64 positions at a time: the string's
// characters of the run's class are a set of positions too (made once per
// class and match), and the positions from which the run reaches the rest
// are found by spreading the rest's positions down through that set.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "conv_internal.h"
#include "velmora/errors.h"
#include "velmora/strtext.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora::pattern {
namespace {

constexpr uint32_t kMatchHookBit = 1u << 9;
constexpr int kMaxCountDigits = 9;        // counts of the first dialect
constexpr int kMaxCountDigitsSecond = 99; // counts of the second dialect
constexpr int64_t kUnbounded = -1;
// The most memory the position sets of one alternative may take when an
// element's text is asked for (all sets are then kept for the walk).
constexpr size_t kMaxKeptSetBytes = size_t{64} << 20;
// Runs with at most this many characters are matched back from the
// positions where the rest matches; longer ones by a sweep of the string.
constexpr int64_t kShortRun = 64;

enum class Dialect { First, Second };
enum class Prefer { Longest, Shortest };

// The characters of the string: unit i runs from at(i) to at(i + 1).
class Units {
public:
  explicit Units(STR s) : data_(s.data), bytes_(std::max<int32_t>(s.length, 0)) {
    if (NLSon) {
      const unsigned char *p = data_, *end = data_ + bytes_;
      while (p < end) {
        starts_.push_back(static_cast<int32_t>(p - data_));
        p += conv::char_len(p, end);
      }
      starts_.push_back(bytes_);
      count_ = static_cast<int32_t>(starts_.size()) - 1;
    } else {
      count_ = bytes_;
    }
  }
  int32_t count() const { return count_; }
  // The character classes in force while this text is matched.
  const conv::Classes &classes() const { return classes_; }
  // True when every character is one byte (NLS off).
  bool bytes_only() const { return starts_.empty(); }
  const unsigned char *data() const { return data_; }
  int32_t at(int32_t i) const { return starts_.empty() ? i : starts_[static_cast<size_t>(i)]; }
  int32_t len(int32_t i) const { return at(i + 1) - at(i); }
  const unsigned char *ptr(int32_t i) const { return data_ + at(i); }
  // True when the bytes of lit (lit_units characters) stand at unit i.
  bool has(int32_t i, std::string_view lit, int32_t lit_units) const {
    if (i + lit_units > count_) return false;
    if (at(i + lit_units) - at(i) != static_cast<int32_t>(lit.size())) return false;
    return lit.empty() || std::memcmp(ptr(i), lit.data(), lit.size()) == 0;
  }

private:
  const unsigned char *data_;
  int32_t bytes_;
  int32_t count_ = 0;
  conv::Classes classes_;
  std::vector<int32_t> starts_;
};

enum class Class { Alpha, Digit, Any, NotAlpha, NotDigit };

enum class Kind {
  Run,          // lo..hi characters of a class
  Literal,      // the text exactly
  NotLiteral,   // as many characters as the text has, not beginning with it
  FirstDiffers, // the text with its first character negated
  Quoted,       // a quoted text, else the bare quote character
  Empty,        // matches nothing (negated "...", the SQL null element)
  Fail,         // never matches (two negations in a row)
};

struct Element {
  Kind kind = Kind::Fail;
  Class cls = Class::Any;
  int64_t lo = 0, hi = 0; // hi kUnbounded: no maximum
  Prefer prefer = Prefer::Longest;
  std::string_view text; // literal bytes
  int32_t text_units = 0;
  unsigned char quote = 0;
  int32_t next = 0;           // pattern offset after the element
  int32_t bare_next = 0;      // Quoted: offset after the bare quote
  bool counted = true;        // numbered as an element
  bool per_character = false; // a literal digit run: one element a character
  bool dots = false;          // the "..." element
};

bool letter_class(unsigned char c, Class *cls) {
  switch (conv::upper(c)) {
  case 'A':
    *cls = Class::Alpha;
    return true;
  case 'N':
    *cls = Class::Digit;
    return true;
  case 'X':
    *cls = Class::Any;
    return true;
  default:
    return false;
  }
}

Class negate(Class c) {
  switch (c) {
  case Class::Alpha:
    return Class::NotAlpha;
  case Class::Digit:
    return Class::NotDigit;
  default:
    return c;
  }
}

int32_t units_in(std::string_view t) {
  if (!NLSon) return static_cast<int32_t>(t.size());
  return NLSSTRlen(static_cast<int>(t.size()), reinterpret_cast<const unsigned char *>(t.data()));
}

// One alternative of a pattern and the reading of its elements.
class Alternative {
public:
  Alternative(std::string_view pat, Dialect d, Prefer prefer) : pat_(pat), dialect_(d), prefer_(prefer) {}
  int32_t size() const { return static_cast<int32_t>(pat_.size()); }
  bool invalid() const { return invalid_; }

  Element parse(int32_t o) {
    const unsigned char c = byte(o);
    if (c == '~') {
      if (o + 1 < size() && byte(o + 1) == '~') return fail(o + 2);
      if (o + 1 >= size()) return literal(o, 1);
      return negated(parse(o + 1));
    }
    if (conv::is_digit(c)) return count_or_digits(o);
    if (c == '.' && pat_.substr(static_cast<size_t>(o), 3) == "...") {
      Element e = run(Class::Any, 0, kUnbounded, o + 3);
      e.dots = true;
      if (dialect_ == Dialect::Second) e.prefer = Prefer::Shortest;
      return e;
    }
    if (c == '"' || c == '\'') return quoted(o);
    if (c == SQLNULL_BYTE && o + 1 == size() && dialect_ == Dialect::First) {
      Element e;
      e.kind = Kind::Empty;
      e.next = o + 1;
      e.counted = false;
      return e;
    }
    if (dialect_ == Dialect::Second) return literal_run(o);
    const auto *p = reinterpret_cast<const unsigned char *>(pat_.data());
    return literal(o, conv::char_len(p + o, p + size()));
  }

private:
  unsigned char byte(int32_t o) const { return static_cast<unsigned char>(pat_[static_cast<size_t>(o)]); }

  Element fail(int32_t next) {
    Element e;
    e.kind = Kind::Fail;
    e.next = next;
    return e;
  }
  Element run(Class cls, int64_t lo, int64_t hi, int32_t next) {
    Element e;
    e.kind = Kind::Run;
    e.cls = cls;
    e.lo = lo;
    e.hi = hi;
    e.prefer = prefer_;
    e.next = next;
    return e;
  }
  Element literal(int32_t o, int32_t len) {
    Element e;
    e.kind = Kind::Literal;
    e.text = pat_.substr(static_cast<size_t>(o), static_cast<size_t>(len));
    e.text_units = units_in(e.text);
    e.next = o + len;
    return e;
  }

  // A negated element: the other kind of character, a literal that must not
  // stand here, "..." that takes nothing, an X run that takes its minimum.
  Element negated(Element e) {
    switch (e.kind) {
    case Kind::Run:
      if (e.dots) {
        e.kind = Kind::Empty;
        return e;
      }
      if (e.cls == Class::Any) {
        e.hi = e.lo;
        return e;
      }
      e.cls = negate(e.cls);
      return e;
    case Kind::Literal:
      // A single character, or the first character of a literal digit run
      // (the negation takes the next element only), must differ; a longer
      // literal of the second dialect must not stand here.
      e.kind = (e.text_units == 1 || e.per_character) ? Kind::FirstDiffers : Kind::NotLiteral;
      return e;
    case Kind::Quoted:
      e.kind = Kind::NotLiteral;
      return e;
    default:
      return e;
    }
  }

  Element count_or_digits(int32_t o) {
    const int max_digits = dialect_ == Dialect::First ? kMaxCountDigits : kMaxCountDigitsSecond;
    auto digits_end = [&](int32_t i) {
      while (i < size() && conv::is_digit(byte(i)))
        ++i;
      return i;
    };
    auto value = [&](int32_t from, int32_t to) {
      int64_t n = 0;
      for (int32_t i = from; i < to; ++i)
        n = std::min<int64_t>(n * 10 + (byte(i) - '0'), INT32_MAX);
      return n;
    };
    const int32_t j = digits_end(o);
    Class cls;
    const bool readable = j - o <= max_digits;
    if (readable && j < size() && letter_class(byte(j), &cls)) {
      const int64_t n = value(o, j);
      if (dialect_ == Dialect::First) return run(cls, n, n == 0 ? kUnbounded : n, j + 1);
      return second_run(cls, n, n, j + 1);
    }
    if (readable && j + 1 < size() && byte(j) == '-' && conv::is_digit(byte(j + 1))) {
      const int32_t t = digits_end(j + 1);
      if (t - (j + 1) <= max_digits && t < size() && letter_class(byte(t), &cls)) {
        int64_t n = value(o, j), m = value(j + 1, t);
        if (dialect_ == Dialect::First) {
          if (m < n) std::swap(n, m);
          return run(cls, n, m, t + 1);
        }
        return second_run(cls, n, m, t + 1);
      }
      if (dialect_ == Dialect::First) return digit_text(o, t - o); // "n-m" as text
    }
    if (dialect_ == Dialect::Second) return literal_run(o);
    return digit_text(o, j - o);
  }

  // Digits (and "-") standing for themselves: each character is an element.
  Element digit_text(int32_t o, int32_t len) {
    Element e = literal(o, len);
    e.per_character = true;
    return e;
  }

  // Second dialect: A and N runs take the most first, X runs the fewest; a
  // second count below the first is raised to it; a lone 0 has no maximum.
  Element second_run(Class cls, int64_t n, int64_t m, int32_t next) {
    if (m < n) m = n;
    Element e = run(cls, n, m == 0 ? kUnbounded : m, next);
    e.prefer = cls == Class::Any ? Prefer::Shortest : Prefer::Longest;
    return e;
  }

  Element quoted(int32_t o) {
    const unsigned char q = byte(o);
    int32_t close = o + 1;
    while (close < size() && byte(close) != q)
      ++close;
    Element e;
    e.quote = q;
    e.text = pat_.substr(static_cast<size_t>(o + 1), static_cast<size_t>(close - o - 1));
    e.text_units = units_in(e.text);
    if (dialect_ == Dialect::Second) {
      // An unterminated quote makes the whole pattern invalid.
      if (close >= size()) invalid_ = true;
      e.kind = Kind::Literal;
      e.next = std::min(close + 1, size());
      return e;
    }
    e.kind = Kind::Quoted;
    e.next = std::min(close + 1, size());
    e.bare_next = o + 1;
    return e;
  }

  // Second dialect: a run of characters up to the next element or the end.
  Element literal_run(int32_t o) {
    int32_t i = o;
    while (i < size()) {
      const unsigned char c = byte(i);
      if (i > o && (c == '~' || c == '"' || c == '\'' || conv::is_digit(c))) break;
      if (i > o && c == '.' && pat_.substr(static_cast<size_t>(i), 3) == "...") break;
      ++i;
    }
    return literal(o, i - o);
  }

  std::string_view pat_;
  Dialect dialect_;
  Prefer prefer_;
  bool invalid_ = false;
};

// A set of string positions 0..n. While sealed (made empty, or sealed
// once made and not changed after), it knows where its non-zero words lie,
// so that the walks over it skip the words of nothing: most sets of a match
// that fails are empty. A set made without n has no words at all.
class Positions {
public:
  Positions() = default;
  explicit Positions(int32_t n) : words_(static_cast<size_t>(n) / 64 + 1, 0) {}
  // The set in the words of spare, emptied (a buffer of an earlier set).
  Positions(int32_t n, std::vector<uint64_t> &&spare) : words_(std::move(spare)) {
    words_.assign(static_cast<size_t>(n) / 64 + 1, 0);
  }
  bool has(int64_t i) const {
    return i >= 0 && static_cast<size_t>(i >> 6) < words_.size() &&
           ((words_[static_cast<size_t>(i >> 6)] >> (i & 63)) & 1u);
  }
  void set(int64_t i) {
    sealed_ = false;
    words_[static_cast<size_t>(i >> 6)] |= uint64_t{1} << (i & 63);
  }
  bool any() const {
    if (sealed_) return lo_ < hi_;
    return std::any_of(words_.begin(), words_.end(), [](uint64_t w) { return w != 0; });
  }
  // The highest position in the set, or -1.
  int64_t highest() const {
    for (size_t w = sealed_ ? hi_ : words_.size(); w-- > (sealed_ ? lo_ : 0);)
      if (words_[w] != 0)
        return static_cast<int64_t>(w * 64 + 63 - static_cast<size_t>(__builtin_clzll(words_[w])));
    return -1;
  }
  // Adds the positions from first up to (not including) end.
  void set_between(int64_t first, int64_t end) {
    if (first >= end) return;
    sealed_ = false;
    constexpr uint64_t kAll = ~uint64_t{0};
    const auto a = static_cast<size_t>(first >> 6), b = static_cast<size_t>((end - 1) >> 6);
    const uint64_t low = kAll << (first & 63), high = kAll >> (63 - ((end - 1) & 63));
    if (a == b) {
      words_[a] |= low & high;
      return;
    }
    words_[a] |= low;
    std::fill(words_.begin() + static_cast<std::ptrdiff_t>(a + 1),
              words_.begin() + static_cast<std::ptrdiff_t>(b), kAll);
    words_[b] |= high;
  }
  // Calls f(i) for every position in the set, lowest first.
  template <typename F> void each(F f) const {
    for (size_t w = sealed_ ? lo_ : 0, end = sealed_ ? hi_ : words_.size(); w < end; ++w)
      for (uint64_t bits = words_[w]; bits != 0; bits &= bits - 1)
        f(static_cast<int64_t>(w * 64 + static_cast<size_t>(__builtin_ctzll(bits))));
  }
  // Notes the words from the lowest non-zero one to the highest, four
  // words a test across the zeros at either end.
  void seal() {
    const uint64_t *w = words_.data();
    size_t lo = 0, hi = words_.size();
    while (lo + 4 <= hi && (w[lo] | w[lo + 1] | w[lo + 2] | w[lo + 3]) == 0)
      lo += 4;
    while (lo < hi && w[lo] == 0)
      ++lo;
    while (hi >= lo + 4 && (w[hi - 1] | w[hi - 2] | w[hi - 3] | w[hi - 4]) == 0)
      hi -= 4;
    while (hi > lo && w[hi - 1] == 0)
      --hi;
    lo_ = lo;
    hi_ = hi;
    sealed_ = true;
  }
  // The set's words, for a later set to use; the set is then empty.
  std::vector<uint64_t> take_words() {
    std::vector<uint64_t> w;
    w.swap(words_);
    lo_ = hi_ = 0;
    sealed_ = true;
    return w;
  }
  size_t word_count() const { return words_.size(); }
  // The lowest word that may be non-zero.
  size_t lowest_word() const {
    if (sealed_) return lo_;
    size_t w = 0;
    while (w < words_.size() && words_[w] == 0)
      ++w;
    return w;
  }
  uint64_t *words() {
    sealed_ = false;
    return words_.data();
  }
  const uint64_t *words() const { return words_.data(); }

private:
  std::vector<uint64_t> words_;
  size_t lo_ = 0, hi_ = 0; // the non-zero words lie in [lo_, hi_) while sealed
  bool sealed_ = true;     // made with no position in it
};

// The bits of a byte class over bytes, 64 bytes to a word (bit b of word w
// for byte 64w + b): the bytes c whose (c | fold) - base is below bound
// (unsigned; a fold of 0x20 folds letters to lower case), and those equal
// to extra unless it is negative. A word from four blocks of sixteen bytes
// where the processor has SSE2.
struct ByteRange {
  unsigned char fold, base, bound;
  bool in(unsigned char c) const { return static_cast<unsigned char>((c | fold) - base) < bound; }
};

#if defined(__SSE2__)
// Bytes 64 at a time; with_extra adds the bytes equal to extra.
template <bool with_extra>
int32_t byte_range_words(const unsigned char *bytes, int32_t n, ByteRange r, int extra, uint64_t *words) {
  const __m128i fold = _mm_set1_epi8(static_cast<char>(r.fold));
  const __m128i base = _mm_set1_epi8(static_cast<char>(r.base));
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i limit = _mm_set1_epi8(static_cast<char>(r.bound ^ 0x80));
  const __m128i other = _mm_set1_epi8(static_cast<char>(extra));
  const auto block = [&](const unsigned char *at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
    const __m128i t = _mm_xor_si128(_mm_sub_epi8(_mm_or_si128(v, fold), base), flip);
    __m128i hit = _mm_cmplt_epi8(t, limit);
    if constexpr (with_extra) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, other));
    return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(hit)));
  };
  int32_t i = 0;
  for (; i + 64 <= n; i += 64)
    words[i >> 6] = block(bytes + i) | block(bytes + i + 16) << 16 | block(bytes + i + 32) << 32 |
                    block(bytes + i + 48) << 48;
  return i;
}
#endif

void byte_range_bits(const unsigned char *bytes, int32_t n, ByteRange r, int extra, uint64_t *words) {
  int32_t i = 0;
#if defined(__SSE2__)
  i = extra >= 0 ? byte_range_words<true>(bytes, n, r, extra, words) : byte_range_words<false>(bytes, n, r, 0, words);
#endif
  for (; i < n; ++i)
    if (r.in(bytes[i]) || (extra >= 0 && bytes[i] == extra)) words[i >> 6] |= uint64_t{1} << (i & 63);
}

bool in_class(const Units &u, int32_t i, Class cls, Dialect d) {
  if (cls == Class::Any) return true;
  const int len = u.len(i);
  const unsigned char *p = u.ptr(i);
  // The second dialect keeps the ASCII classes; a numeric run there also
  // takes value marks.
  const bool locale = d == Dialect::First && u.classes().locale();
  bool alpha = locale ? u.classes().alpha(p, len) : len == 1 && conv::is_alpha(*p);
  bool digit = locale ? u.classes().digit(p, len)
                      : len == 1 && (conv::is_digit(*p) || (d == Dialect::Second && *p == VM));
  switch (cls) {
  case Class::Alpha:
    return alpha;
  case Class::Digit:
    return digit;
  case Class::NotAlpha:
    return !alpha;
  case Class::NotDigit:
    return !digit;
  default:
    return true;
  }
}

// The matcher of one alternative over one string.
class Matcher {
public:
  Matcher(const Units &u, Alternative &alt, Dialect d, bool keep)
      : u_(u), alt_(alt), dialect_(d), keep_(keep) {}

  // Computes, from the end, where the rest of the pattern can match. False
  // when the pattern is invalid or the sets would take too much memory.
  bool solve() {
    const int32_t n = alt_.size();
    elements_.assign(static_cast<size_t>(n), std::nullopt);
    std::vector<int32_t> refs(static_cast<size_t>(n) + 1, 0);
    std::vector<bool> reach(static_cast<size_t>(n) + 1, false);
    reach[0] = true;
    size_t reached = 1;
    for (int32_t o = 0; o < n; ++o) {
      if (!reach[static_cast<size_t>(o)]) continue;
      Element e = alt_.parse(o);
      for (int32_t s : successors(e)) {
        if (!reach[static_cast<size_t>(s)]) ++reached;
        reach[static_cast<size_t>(s)] = true;
        ++refs[static_cast<size_t>(s)];
      }
      elements_[static_cast<size_t>(o)] = e;
    }
    if (alt_.invalid()) return false;
    if (keep_ && reached * (static_cast<size_t>(u_.count()) / 8 + 8) > kMaxKeptSetBytes) return false;
    sets_.assign(static_cast<size_t>(n) + 1, Positions());
    if (reach[static_cast<size_t>(n)]) {
      sets_[static_cast<size_t>(n)] = Positions(u_.count());
      sets_[static_cast<size_t>(n)].set(u_.count());
      sets_[static_cast<size_t>(n)].seal();
    }
    for (int32_t o = n - 1; o >= 0; --o) {
      if (!elements_[static_cast<size_t>(o)]) continue;
      const Element &e = *elements_[static_cast<size_t>(o)];
      sets_[static_cast<size_t>(o)] = step(e);
      sets_[static_cast<size_t>(o)].seal();
      if (!keep_)
        for (int32_t s : successors(e))
          if (--refs[static_cast<size_t>(s)] == 0 && s != 0) recycle(sets_[static_cast<size_t>(s)]);
    }
    return true;
  }

  bool matches() const { return sets_.empty() ? false : sets_[0].has(0); }

  // The start of each numbered element along the preferred match.
  std::vector<int32_t> element_starts() const {
    std::vector<int32_t> starts;
    int32_t o = 0;
    int64_t p = 0;
    while (o < alt_.size()) {
      const Element &e = *elements_[static_cast<size_t>(o)];
      if (e.per_character)
        for (int32_t k = 0; k < e.text_units; ++k)
          starts.push_back(static_cast<int32_t>(p + k));
      else if (e.counted)
        starts.push_back(static_cast<int32_t>(p));
      const Positions &next = sets_[static_cast<size_t>(e.next)];
      switch (e.kind) {
      case Kind::Run: {
        const int64_t max = max_take(e, p);
        int64_t k = e.prefer == Prefer::Longest ? max : e.lo;
        const int64_t dir = e.prefer == Prefer::Longest ? -1 : 1;
        while (!next.has(p + k))
          k += dir;
        p += k;
        o = e.next;
        break;
      }
      case Kind::Quoted:
        if (u_.has(static_cast<int32_t>(p), e.text, e.text_units) && next.has(p + e.text_units)) {
          p += e.text_units;
          o = e.next;
        } else {
          p += 1;
          o = e.bare_next;
        }
        break;
      case Kind::Empty:
        o = e.next;
        break;
      default:
        p += e.text_units;
        o = e.next;
        break;
      }
    }
    return starts;
  }

private:
  // The elements an element goes on to: its next, and a quoted text's
  // bare quote character's next.
  struct Successors {
    std::array<int32_t, 2> at;
    int count;
    const int32_t *begin() const { return at.data(); }
    const int32_t *end() const { return at.data() + count; }
  };
  static Successors successors(const Element &e) {
    if (e.kind == Kind::Quoted) return {{e.next, e.bare_next}, 2};
    return {{e.next, 0}, 1};
  }

  // An empty set over the string, in the words of a set let go of when
  // there is one.
  Positions fresh() const {
    if (spare_.empty()) return Positions(u_.count());
    std::vector<uint64_t> w = std::move(spare_.back());
    spare_.pop_back();
    return Positions(u_.count(), std::move(w));
  }
  // Lets a set go, its words kept for a later one.
  void recycle(Positions &p) {
    std::vector<uint64_t> w = p.take_words();
    if (w.capacity() > 0) spare_.push_back(std::move(w));
  }

  // How many characters a run may take at p (before the rest is asked).
  int64_t max_take(const Element &e, int64_t p) const {
    const int64_t limit = e.hi == kUnbounded ? u_.count() - p : std::min<int64_t>(e.hi, u_.count() - p);
    if (e.cls == Class::Any) return limit;
    int64_t k = 0;
    while (k < limit && in_class(u_, static_cast<int32_t>(p + k), e.cls, dialect_))
      ++k;
    return k;
  }

  // The positions from which element e and then the rest match. Elements
  // of fixed or short length work from the positions where the rest
  // matches, so that a long chain of them costs little once those are few.
  Positions step(const Element &e) const {
    const Positions &next = sets_[static_cast<size_t>(e.next)];
    // From nowhere, nothing: once the rest matches nowhere (a match that
    // fails), every element before it costs nothing more.
    if (e.kind != Kind::Empty && !next.any() &&
        (e.kind != Kind::Quoted || !sets_[static_cast<size_t>(e.bare_next)].any()))
      return Positions();
    Positions out = fresh();
    const int64_t width = e.text_units;
    switch (e.kind) {
    case Kind::Run:
      if (e.hi != kUnbounded && e.hi <= kShortRun) {
        // Walk back from each position of the rest over characters of the
        // class.
        next.each([&](int64_t q) {
          for (int64_t k = 0; k <= e.hi && q - k >= 0; ++k) {
            if (k > 0 && !in_class(u_, static_cast<int32_t>(q - k), e.cls, dialect_)) break;
            if (k >= e.lo) out.set(q - k);
          }
        });
      } else {
        run_sweep(e, next, out);
      }
      break;
    case Kind::Literal:
      next.each([&](int64_t q) {
        if (q - width >= 0 && u_.has(static_cast<int32_t>(q - width), e.text, e.text_units))
          out.set(q - width);
      });
      break;
    case Kind::NotLiteral:
      next.each([&](int64_t q) {
        if (q - width >= 0 && !u_.has(static_cast<int32_t>(q - width), e.text, e.text_units))
          out.set(q - width);
      });
      break;
    case Kind::FirstDiffers: {
      const auto *t = reinterpret_cast<const unsigned char *>(e.text.data());
      const size_t first_len = static_cast<size_t>(conv::char_len(t, t + e.text.size()));
      const std::string_view first = e.text.substr(0, first_len), rest = e.text.substr(first_len);
      next.each([&](int64_t q) {
        const auto p = static_cast<int32_t>(q - width);
        if (p >= 0 && !u_.has(p, first, 1) && u_.has(p + 1, rest, e.text_units - 1)) out.set(p);
      });
      break;
    }
    case Kind::Quoted: {
      // The quoted text where it stands, else the bare quote character.
      next.each([&](int64_t q) {
        if (q - width >= 0 && u_.has(static_cast<int32_t>(q - width), e.text, e.text_units))
          out.set(q - width);
      });
      const std::string_view quote(reinterpret_cast<const char *>(&e.quote), 1);
      sets_[static_cast<size_t>(e.bare_next)].each([&](int64_t q) {
        const auto p = static_cast<int32_t>(q - 1);
        if (p >= 0 && u_.has(p, quote, 1) && !u_.has(p, e.text, e.text_units)) out.set(p);
      });
      break;
    }
    case Kind::Empty:
      return next;
    case Kind::Fail:
      break;
    }
    return out;
  }

  // The characters of one class, as a set of positions below the end,
  // filled in words from the top down as far as a run needs them.
  struct ClassSet {
    Positions set;
    size_t filled_from; // words at and above it are filled (set when the set is made)
  };

  // The words of cls's set, filled at least from word k up (once per
  // match); from gives the lowest word filled.
  const uint64_t *class_words(Class cls, size_t k, size_t &from_out) const {
    const int32_t n = u_.count();
    auto &slot = class_sets_[static_cast<size_t>(cls)];
    if (!slot) {
      slot.emplace();
      slot->set = Positions(n);
      slot->filled_from = slot->set.word_count();
    }
    uint64_t *w = slot->set.words();
    if (k >= slot->filled_from) {
      from_out = slot->filled_from;
      return w;
    }
    // Filled a stretch at a time, so that a run over the whole string does
    // not come back for every word.
    constexpr size_t kStretch = 16;
    const size_t from = std::min(k, slot->filled_from > kStretch ? slot->filled_from - kStretch : 0);
    const auto first = static_cast<int32_t>(from * 64);
    const auto end = static_cast<int32_t>(std::min<size_t>(slot->filled_from * 64, static_cast<size_t>(n)));
    slot->filled_from = from;
    from_out = from;
    if (cls == Class::Any) {
      // Every character is of it.
      slot->set.set_between(first, end);
      return w;
    }
    const bool ascii = u_.bytes_only() && !(dialect_ == Dialect::First && u_.classes().locale());
    if (!ascii) {
      for (int32_t i = first; i < end; ++i)
        if (in_class(u_, i, cls, dialect_)) slot->set.set(i);
      return w;
    }
    // Letters fold to lower case; a digit of the second dialect may also be
    // a value mark.
    const bool alpha = cls == Class::Alpha || cls == Class::NotAlpha;
    const ByteRange range = alpha ? ByteRange{0x20, 'a', 26} : ByteRange{0, '0', 10};
    byte_range_bits(u_.data() + first, end - first, range, !alpha && dialect_ == Dialect::Second ? VM : -1,
                    w + from);
    if (cls == Class::NotAlpha || cls == Class::NotDigit) {
      const size_t top = static_cast<size_t>(end) >> 6;
      for (size_t j = from; j < top; ++j)
        w[j] = ~w[j];
      // Nothing at or past the end.
      if ((end & 63) != 0)
        w[top] = ~w[top] & ((uint64_t{1} << (end & 63)) - 1);
    }
    return w;
  }

  // A run of any length, 64 positions at a time: the positions from which
  // characters of the class lead to a position of the rest (within each
  // word by doubling the reach, from the word above through the run of
  // class characters at the top of the word). Only the words from the
  // highest position of the rest down to where nothing more is reached
  // are looked at.
  void run_spread(const Element &e, const Positions &next, Positions &out) const {
    const uint64_t *in = next.words();
    uint64_t *r = out.words();
    const size_t words = out.word_count();
    const size_t lowest = next.lowest_word();
    constexpr uint64_t kAll = ~uint64_t{0};
    // The class characters at the top of a word, through which the word
    // above is reached.
    const auto top_run = [](uint64_t g) {
      const int top = std::countl_one(g);
      return top == 0 ? uint64_t{0} : top == 64 ? kAll : kAll << (64 - top);
    };
    const uint64_t *c = nullptr;
    size_t c_from = words; // the class's words are filled from there up
    bool carry = false;
    for (size_t k = words; k-- > 0;) {
      if (carry) {
        // Reached from the word above: the words wholly of the class below
        // it are reached throughout and carry on down, whatever the rest
        // has in them (the usual case inside a long run).
        if (k < c_from) c = class_words(e.cls, k, c_from);
        if (c[k] == kAll) {
          size_t j = k;
          for (;;) {
            while (j >= c_from + 4 && (c[j - 1] & c[j - 2] & c[j - 3] & c[j - 4]) == kAll)
              j -= 4;
            while (j > c_from && c[j - 1] == kAll)
              --j;
            // The run ends inside the words filled, or at the string's
            // start; else the class is filled further down and looked at.
            if (j == 0 || j > c_from) break;
            c = class_words(e.cls, j - 1, c_from);
            if (c[j - 1] != kAll) break;
          }
          std::fill(r + j, r + k + 1, kAll);
          if (j == 0) break;
          k = j;
          continue;
        }
      }
      uint64_t reach = in[k];
      if (reach == 0 && !carry) {
        if (k < lowest) break;
        continue;
      }
      if (k < c_from) c = class_words(e.cls, k, c_from);
      uint64_t g = c[k];
      const uint64_t whole = g;
      if (g == kAll) {
        // All of the class: every position up to the highest of the rest.
        reach = carry ? kAll : kAll >> std::countl_zero(reach);
      } else if (reach != 0 && g != 0) {
        reach |= g & (reach >> 1);
        g &= g >> 1;
        reach |= g & (reach >> 2);
        g &= g >> 2;
        reach |= g & (reach >> 4);
        g &= g >> 4;
        reach |= g & (reach >> 8);
        g &= g >> 8;
        reach |= g & (reach >> 16);
        g &= g >> 16;
        reach |= g & (reach >> 32);
      }
      if (carry) reach |= top_run(whole);
      r[k] = reach;
      carry = reach & 1;
    }
  }

  // A run of unbounded or long length, in one sweep from the end:
  // run is the count of class characters from p on, count[i] the
  // positions of the rest below i.
  void run_sweep(const Element &e, const Positions &next, Positions &out) const {
    const int32_t n = u_.count();
    if (e.cls == Class::Any && e.hi == kUnbounded) {
      // Any number of any characters: every position at least lo before
      // the last position of the rest.
      const int64_t last = next.highest() - e.lo;
      out.set_between(0, last + 1);
      return;
    }
    if (!next.any()) return;
    if (e.hi == kUnbounded && e.lo == 0) {
      run_spread(e, next, out);
      return;
    }
    // Sweeping down from the end: run_end is the first position from p on
    // that is not of the class, nearest the lowest position of the rest at
    // or above p + lo. p matches when nearest lies within the run and the
    // maximum.
    constexpr int64_t kNone = std::numeric_limits<int64_t>::max();
    int64_t run_end = n;
    int64_t nearest = kNone;
    // With one byte per character the class is a table look-up.
    bool table[256];
    if (u_.bytes_only()) {
      for (int c = 0; c < 256; ++c) {
        const unsigned char b[1] = {static_cast<unsigned char>(c)};
        Units single(STR{1, const_cast<unsigned char *>(b)});
        table[c] = in_class(single, 0, e.cls, dialect_);
      }
    }
    const unsigned char *bytes = u_.data();
    for (int64_t p = n; p >= 0; --p) {
      if (p < n &&
          !(u_.bytes_only() ? table[bytes[p]] : in_class(u_, static_cast<int32_t>(p), e.cls, dialect_)))
        run_end = p;
      const int64_t j = p + e.lo;
      if (j <= n && next.has(j)) nearest = j;
      const int64_t limit = e.hi == kUnbounded ? run_end : std::min<int64_t>(run_end, p + e.hi);
      if (nearest <= limit) out.set(p);
    }
  }

  const Units &u_;
  Alternative &alt_;
  Dialect dialect_;
  bool keep_;
  std::vector<std::optional<Element>> elements_;
  std::vector<Positions> sets_;
  mutable std::vector<std::vector<uint64_t>> spare_; // words of sets let go of
  mutable std::array<std::optional<ClassSet>, 5> class_sets_;
};

// Splits a pattern into its alternatives: at value marks (first dialect),
// or at value marks, "}" and " OR " outside quotes (second dialect).
std::vector<std::string_view> alternatives(std::string_view pat, Dialect d) {
  std::vector<std::string_view> out;
  size_t from = 0;
  unsigned char quote = 0;
  for (size_t i = 0; i <= pat.size();) {
    if (i == pat.size()) {
      out.push_back(pat.substr(from));
      break;
    }
    const unsigned char c = static_cast<unsigned char>(pat[i]);
    if (d == Dialect::Second) {
      if (quote != 0) {
        if (c == quote) quote = 0;
        ++i;
        continue;
      }
      if (c == '"' || c == '\'') {
        quote = c;
        ++i;
        continue;
      }
      if (c == '}' || pat.substr(i, 4) == " OR ") {
        out.push_back(pat.substr(from, i - from));
        i += c == '}' ? 1 : 4;
        from = i;
        continue;
      }
    }
    if (c == VM) {
      out.push_back(pat.substr(from, i - from));
      from = i + 1;
    }
    ++i;
  }
  return out;
}

struct Outcome {
  bool matched = false;
  STR text{0, nullptr};
};

STR copy_out(const unsigned char *p, int32_t n) {
  auto *b = static_cast<unsigned char *>(KQmalloc(static_cast<size_t>(n)));
  if (b == nullptr) fatal(KQMSG_NO_MEMORY);
  if (n > 0) std::memcpy(b, p, static_cast<size_t>(n));
  return STR{n, b};
}

Outcome run_match(STR s, STR pattern, int32_t element, Dialect d, Prefer prefer) {
  Outcome out;
  if (pattern.length > MATCH_PATTERN_MAX) return out; // refused: too long
  const std::string_view pat(reinterpret_cast<const char *>(pattern.data),
                             static_cast<size_t>(std::max<int32_t>(pattern.length, 0)));
  const bool sql_null = s.length == 1 && s.data[0] == SQLNULL_BYTE;
  const Units units(s);
  std::vector<std::string_view> alts = alternatives(pat, d);
  for (size_t k = sql_null ? 1 : 0; k < alts.size(); ++k) {
    Alternative alt(alts[k], d, prefer);
    Matcher m(units, alt, d, element > 0);
    if (!m.solve()) {
      if (alt.invalid()) return out;
      // Too large to keep every set: the answer without the element text.
      Matcher plain(units, alt, d, false);
      if (plain.solve() && plain.matches()) out.matched = true;
      if (out.matched) return out;
      continue;
    }
    if (!m.matches()) continue;
    out.matched = true;
    if (element > 0) {
      std::vector<int32_t> starts = m.element_starts();
      if (static_cast<size_t>(element) <= starts.size()) {
        const int32_t from = units.at(starts[static_cast<size_t>(element) - 1]);
        const int32_t to = static_cast<size_t>(element) < starts.size()
                               ? units.at(starts[static_cast<size_t>(element)])
                               : std::max<int32_t>(s.length, 0);
        out.text = copy_out(s.data + from, to - from);
      }
    }
    return out;
  }
  return out;
}

bool hook_armed() {
  return NLSon && NLSlcmode && (NLSHKflags & kMatchHookBit) && !(KQstatusflags & KQ_IN_NLS_HOOK);
}

// The match hook is asked first: it decides the result (code 0 or a bad
// code) or gives a converted string and pattern to match instead (code 1),
// kept in `owned` until the call is done.
struct HookState {
  STR s, pattern;
  std::vector<unsigned char *> owned;
  ~HookState() {
    for (unsigned char *p : owned)
      KQfree(p);
  }
};

std::optional<Outcome> offer_hook(HookState &h, int32_t element) {
  if (!hook_armed()) return std::nullopt;
  int code = 0;
  int matched = 0;
  STR converted_pattern{0, nullptr};
  STR r = NLSHKmatch(h.s, h.pattern, element, &matched, &converted_pattern, &code);
  auto drop = [&]() {
    if (r.data != nullptr && r.data != h.s.data) KQfree(r.data);
    if (converted_pattern.data != nullptr && converted_pattern.data != h.pattern.data)
      KQfree(converted_pattern.data);
  };
  switch (code) {
  case -1:
    drop();
    return std::nullopt;
  case 0:
    if (converted_pattern.data != h.pattern.data) KQfree(converted_pattern.data);
    return Outcome{matched != 0, r.data == h.s.data ? copy_out(r.data, r.length) : r};
  case 1:
    // The matcher runs on the converted string and pattern.
    if (r.data != nullptr && r.data != h.s.data) h.owned.push_back(r.data);
    if (converted_pattern.data != nullptr && converted_pattern.data != h.pattern.data)
      h.owned.push_back(converted_pattern.data);
    h.s = r;
    if (converted_pattern.data != nullptr) h.pattern = converted_pattern;
    return std::nullopt;
  default:
    drop();
    warning(KQMSG_PATTERN_HOOK_CODE);
    return Outcome{};
  }
}

STR finish(const Outcome &o, int *matched) {
  *matched = o.matched ? 1 : 0;
  if (o.text.data != nullptr) return o.text;
  return STR{0, static_cast<unsigned char *>(KQmalloc(0))};
}

} // namespace
} // namespace velmora::pattern

using namespace velmora::pattern;

extern "C" {

KQ_EXPORT int STRmatches(STR s, STR pattern) {
  const bool sql_null = s.length == 1 && s.data[0] == SQLNULL_BYTE;
  if (!sql_null && pattern.length == 1 && pattern.data[0] == SQLNULL_BYTE) return 1;
  HookState h{s, pattern, {}};
  if (std::optional<Outcome> o = offer_hook(h, 0)) {
    KQfree(o->text.data);
    return o->matched ? 1 : 0;
  }
  return run_match(h.s, h.pattern, 0, Dialect::First, Prefer::Longest).matched ? 1 : 0;
}

KQ_EXPORT STR patmatch(STR s, STR pattern, int32_t element, int *matched, int alternate) {
  HookState h{s, pattern, {}};
  if (std::optional<Outcome> o = offer_hook(h, element)) return finish(*o, matched);
  const Dialect d = alternate ? Dialect::Second : Dialect::First;
  return finish(run_match(h.s, h.pattern, element, d, Prefer::Longest), matched);
}

KQ_EXPORT STR patmatchfield(STR s, STR pattern, int32_t element, int *matched) {
  HookState h{s, pattern, {}};
  if (std::optional<Outcome> o = offer_hook(h, element)) return finish(*o, matched);
  return finish(run_match(h.s, h.pattern, element, Dialect::First, Prefer::Shortest), matched);
}
}

namespace velmora::conv {

// The "P" code: "P" and one or more parenthesised patterns, optionally
// separated by ";" or "/". The value is kept when one of them matches it.
STR pattern_code(STR value, STR code, int32_t *status) {
  const unsigned char *p = code.data + 1;
  const unsigned char *end = code.data + code.length;
  if (p == end || *p != '(') {
    *status = CONV_BADCODE;
    return value;
  }
  bool matched = false;
  while (p < end) {
    if (*p != '(') {
      *status = CONV_BADCODE;
      return value;
    }
    // The pattern runs to the parenthesis that closes this one; quotes
    // protect what they hold.
    const unsigned char *inner = ++p;
    int depth = 1;
    unsigned char quote = 0;
    for (; p < end; ++p) {
      if (quote != 0) {
        if (*p == quote) quote = 0;
      } else if (*p == '"' || *p == '\'' || *p == '\\') {
        quote = *p;
      } else if (*p == '(') {
        ++depth;
      } else if (*p == ')' && --depth == 0) {
        break;
      }
    }
    if (p >= end) {
      *status = CONV_BADCODE;
      return value;
    }
    if (!matched &&
        STRmatches(value, STR{static_cast<int32_t>(p - inner), const_cast<unsigned char *>(inner)}))
      matched = true;
    ++p;
    if (p < end && (*p == ';' || *p == '/')) ++p;
  }
  return matched ? value : empty_result();
}

} // namespace velmora::conv
