// Collation by the current locale: the collation state built from the
// COLLATE category (levels, expansions, contractions), the collation
// element of the next character, NLSSTRcmp and the comparison that reads
// digit runs as numbers (NLSSTRnumcmp).
#include <cstring>
#include <string>

#include "nls_locale_internal.h"
#include "velmora/nlstext.h"

namespace velmora::nlslc {
namespace {

// The descriptor is reset after the release, so a second call on the same list does nothing.
void free_list(STR &s) {
  if (s.data != nullptr) KQfree(s.data);
  s = {0, nullptr};
}

// Returns -1 for anything but a hexadecimal digit; hex_list drops the group in which that happens.
int hexval(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A hex-code item as a field-mark separated list of character strings:
// each group of four hexadecimal digits (groups split by subvalue marks)
// becomes the UTF-8 form of its code point, each value mark a field mark.
STR hex_list(std::string_view item) {
  // For example, 0063 SVM 0068 VM 0064 becomes "ch", a field mark, "d": a subvalue mark only
  // separates characters, while a value mark closes a list entry. A bad group adds no text but its
  // value mark still counts, so entry k of a "from" list keeps matching entry k of its "to" list.
  std::string out;
  std::size_t i = 0;
  // The bound includes item.size() so that an empty item, or one ending in a mark, still ends
  // normally; the last group needs no mark after it.
  while (i <= item.size()) {
    std::size_t e = i;
    while (e < item.size() && static_cast<unsigned char>(item[e]) != SVM &&
           static_cast<unsigned char>(item[e]) != VM)
      ++e;
    // Only the first four digits of a group are read, and a shorter group adds nothing.
    if (e - i >= 4) {
      uint32_t cp = 0;
      bool ok = true;
      for (std::size_t k = i; k < i + 4; ++k) {
        const int h = hexval(static_cast<unsigned char>(item[k]));
        ok = ok && h >= 0;
        cp = cp << 4 | static_cast<uint32_t>(h < 0 ? 0 : h);
      }
      unsigned char buf[4];
      const int n = ok ? NLSuc2utf(cp, buf) : 0;
      if (n > 0) out.append(reinterpret_cast<const char *>(buf), static_cast<std::size_t>(n));
    }
    if (e < item.size() && static_cast<unsigned char>(item[e]) == VM) out.push_back(static_cast<char>(AM));
    i = e + 1;
  }
  // An empty result still gets a block from KQmalloc, the sentinel, which free_list can pass to
  // KQfree like any other.
  STR s{static_cast<int32_t>(out.size()), static_cast<unsigned char *>(KQmalloc(out.size()))};
  if (!out.empty()) std::memcpy(s.data, out.data(), out.size());
  return s;
}

// Counts marks plus one, so an empty list has one (empty) field. Callers build a list only from a
// non-empty item.
int fields(STR s) {
  int n = 1;
  for (int32_t i = 0; i < s.length; ++i)
    n += s.data[i] == AM;
  return n;
}

// Field k (0-based) of a list, or false.
bool field(STR s, int k, const unsigned char *&p, int32_t &n) {
  // The result points into the list itself and lives only as long as the list. Running i up to
  // s.length makes the end of the text close the last field, and two adjacent marks give a field
  // of length 0.
  int32_t start = 0;
  for (int32_t i = 0; i <= s.length; ++i)
    if (i == s.length || s.data[i] == AM) {
      if (k-- == 0) {
        p = s.data + start;
        n = i - start;
        return true;
      }
      start = i + 1;
    }
  return false;
}

// One weight, whole and split by level. With either lower level on, the low 3 bits are w4, the
// next 6 are w3 and the rest, left in place, is w12: 0x1234B gives w4 = 3, w3 = 0x29 and w12 =
// 0x12200.
struct Element {
  uint32_t whole = 0, w12 = 0, w3 = 0, w4 = 0;
  bool contracted = false;
};

// Walks one string by collation elements.
class Cursor {
public:
  // Neither the text nor the Blocks is copied; both must outlive the cursor.
  Cursor(const unsigned char *p, int32_t n, const Blocks *v, const CatRecord &weights)
      : p_(p), end_(p + n), v_(v), weights_(weights) {}
  bool done() const { return pend_len_ == 0 && p_ >= end_; }
  // While half of an expansion is pending, the cursor is not yet at the byte under p_, so this
  // test and at_digit answer false until next() has delivered it.
  bool at_mark() const { return pend_len_ == 0 && p_ < end_ && *p_ == AM; }
  bool at_digit() const { return pend_len_ == 0 && p_ < end_ && *p_ >= '0' && *p_ <= '9'; }
  const unsigned char *pos() const { return p_; }
  // Moves by bytes without a bounds check and leaves a pending character alone; callers stay
  // within the string and skip only where nothing is pending.
  void skip(std::ptrdiff_t n) { p_ += n; }

  // Must not be called once done() is true. The order of attempts matters: a pending character
  // first, then an expansion, then a contraction, then the plain character.
  Element next() {
    const NLScollate &st = NLSLCGlobal.collate;
    // The pending character is weighed directly, so the output of an expansion is not itself
    // expanded or contracted.
    if (pend_len_ > 0) {
      const Element e = weigh(pend_, pend_len_);
      pend_len_ = 0;
      return e;
    }
    uint32_t cp = 0;
    int len = char_decode(p_, static_cast<std::size_t>(end_ - p_), cp);
    if (len == 0) len = 1; // a stray byte stands for itself
    const unsigned char *ch = p_;
    if (st.exp_count > 0) {
      for (int k = 0; k < st.exp_count; ++k) {
        const unsigned char *f = nullptr, *t = nullptr;
        int32_t fn = 0, tn = 0;
        if (!field(st.exp_from, k, f, fn) || fn != len ||
            std::memcmp(f, ch, static_cast<std::size_t>(len)) != 0)
          continue;
        // An entry without a target ends the search, and the character goes on to the contraction
        // test and then to its own weight.
        if (!field(st.exp_to, k, t, tn) || tn == 0) break;
        // The first two characters of the expansion give the elements.
        uint32_t c1 = 0;
        int l1 = char_decode(t, static_cast<std::size_t>(tn), c1);
        if (l1 == 0) l1 = 1;
        p_ += len;
        if (l1 < tn) {
          uint32_t c2 = 0;
          int l2 = char_decode(t + l1, static_cast<std::size_t>(tn - l1), c2);
          if (l2 == 0) l2 = 1;
          // The second character is copied and handed out by the following call. If U+00E6 expands
          // to "ae", this call returns the weight of "a" and the next one that of "e", so one
          // character takes part as two elements.
          std::memcpy(pend_, t + l1, static_cast<std::size_t>(l2));
          pend_len_ = l2;
        }
        return weigh(t, l1);
      }
    }
    if (st.con_count > 0 && end_ - p_ >= 2) {
      uint32_t cp2 = 0;
      int len2 = char_decode(p_ + len, static_cast<std::size_t>(end_ - p_ - len), cp2);
      if (len2 > 0) {
        for (int k = 0; k < st.con_count; ++k) {
          const unsigned char *f = nullptr, *t = nullptr;
          int32_t fn = 0, tn = 0;
          // The entry must cover exactly this character and the next: "ch" matches with len 1,
          // len2 1 and fn 2.
          if (!field(st.con_from, k, f, fn) || fn != len + len2 ||
              std::memcmp(f, ch, static_cast<std::size_t>(fn)) != 0)
            continue;
          if (!field(st.con_to, k, t, tn) || tn == 0) break;
          int l1 = char_decode(t, static_cast<std::size_t>(tn), cp);
          if (l1 == 0) l1 = 1;
          p_ += fn;
          // Both characters are consumed for a single element, weighed as the first character of
          // the target. The flag tells it apart from that character itself, which would otherwise
          // compare equal.
          Element e = weigh(t, l1);
          e.contracted = true;
          return e;
        }
      }
    }
    p_ += len;
    return weigh(ch, len);
  }

private:
  Element weigh(const unsigned char *ch, int len) const {
    uint32_t cp = 0;
    // A byte that does not decode is weighed under its own value as the code point.
    if (char_decode(ch, static_cast<std::size_t>(len), cp) == 0) cp = *ch;
    uint32_t w = 0;
    if (v_ != nullptr) {
      const unsigned char *e = v_->word_entry(weights_, cp);
      // The top bit is not part of the weight. A character without an entry weighs 0.
      w = e ? load_le32(e) & 0x7FFFFFFFu : 0;
    } else {
      // The shift leaves the 9 low bits zero, so the split below yields no third- or fourth-level
      // difference and w12 alone carries the code point.
      w = cp << 9; // no locale: code point order
    }
    Element el;
    el.whole = w;
    const NLScollate &st = NLSLCGlobal.collate;
    // If just one of the two levels is on, the bits of the other are still removed from w12 and
    // then ignored by Tiebreak, so such differences do not count at all.
    if (st.third_on || st.fourth_on) {
      el.w4 = w & 7u;
      el.w3 = (w >> 3) & 0x3Fu;
      el.w12 = w & ~0x1FFu;
    } else {
      el.w12 = w;
    }
    return el;
  }

  const unsigned char *p_, *end_;
  const Blocks *v_;
  CatRecord weights_;
  unsigned char pend_[4] = {};
  int pend_len_ = 0;
};

// Takes a long long because the weights are unsigned 32-bit values, whose direct difference would
// wrap.
int sign(long long d) {
  return (d > 0) - (d < 0);
}

bool levels_off() {
  return !NLSLCGlobal.collate.third_on && !NLSLCGlobal.collate.fourth_on;
}

// Remembers the third- and fourth-level differences of one pair.
struct Tiebreak {
  int third = 0, fourth = 0;
  // The fourth level keeps its first difference, with the sign turned by fourth_rev. The third
  // keeps its first one when third_first is set; otherwise each later difference replaces it, so
  // the last one decides.
  void note(const Element &a, const Element &b) {
    const NLScollate &st = NLSLCGlobal.collate;
    if (st.fourth_on && fourth == 0 && a.w4 != b.w4)
      fourth = sign(static_cast<long long>(a.w4) - b.w4) * (st.fourth_rev ? -1 : 1);
    if (st.third_on && a.w3 != b.w3 && (third == 0 || !st.third_first))
      third = sign(static_cast<long long>(a.w3) - b.w3);
  }
  // Any third-level difference outranks the fourth level.
  int result() const { return levels_off() ? 0 : third != 0 ? third : fourth; }
};

// v may be used only when this returns true.
bool locale_collation(Blocks &v) {
  return nls_category_in_force(LocaleCategory::Collate) && current_blocks(v);
}

} // namespace
} // namespace velmora::nlslc

using namespace velmora;
using namespace velmora::nlslc;

extern "C" {

// Rebuilds the shared state that Cursor and Tiebreak read. The old lists are freed before the
// structure is overwritten, since their pointers would be lost otherwise. An error on item 2 or 4
// returns early, with no expansions or contractions loaded.
KQ_EXPORT int collate_state_build(void) {
  NLScollate &st = NLSLCGlobal.collate;
  free_list(st.exp_from);
  free_list(st.exp_to);
  free_list(st.exp_extra);
  free_list(st.con_from);
  free_list(st.con_to);
  st = NLScollate{};
  st.third_on = 1;
  st.fourth_on = 1;
  st.third_first = 1;
  // A COLLATE category without data keeps the defaults: comparisons are
  // then by bytes.
  if (current_record(NLSLC_COLLATE).type != NLSLC_TYPE_STRINGS) return 0;
  STR it{0, nullptr};
  if (int e = NLSLCGetItem(NLSLC_COLLATE, 2, &it)) return e;
  auto is_zero = [](STR s) { return s.length == 1 && s.data[0] == '0'; };
  if (is_zero(it)) {
    st.third_on = 0;
  } else {
    STR i3{0, nullptr};
    // Only an item that reads as exactly "0" sets the flag; a failed read clears it.
    st.third_first = NLSLCGetItem(NLSLC_COLLATE, 3, &i3) == 0 && is_zero(i3) ? 1 : 0;
  }
  if (int e = NLSLCGetItem(NLSLC_COLLATE, 4, &it)) return e;
  if (is_zero(it)) {
    st.fourth_on = 0;
  } else {
    STR i5{0, nullptr};
    st.fourth_rev = NLSLCGetItem(NLSLC_COLLATE, 5, &i5) == 0 && is_zero(i5) ? 1 : 0;
  }
  auto view = [](STR s) {
    return std::string_view(reinterpret_cast<const char *>(s.data), static_cast<std::size_t>(s.length));
  };
  STR i6{0, nullptr};
  const int e6 = NLSLCGetItem(NLSLC_COLLATE, 6, &i6);
  if (e6 == 0 && i6.length > 0) {
    STR i7{0, nullptr}, i8{0, nullptr};
    NLSLCGetItem(NLSLC_COLLATE, 7, &i7);
    NLSLCGetItem(NLSLC_COLLATE, 8, &i8);
    st.exp_from = hex_list(view(i6));
    st.exp_to = hex_list(view(i7));
    st.exp_extra = hex_list(view(i8));
    // The count comes from the "from" list alone; a missing target shows up as an empty or absent
    // field when the cursor looks it up.
    st.exp_count = fields(st.exp_from);
  }
  STR i9{0, nullptr};
  if (NLSLCGetItem(NLSLC_COLLATE, 9, &i9) == 0 && i9.length > 0) {
    STR i10{0, nullptr};
    NLSLCGetItem(NLSLC_COLLATE, 10, &i10);
    st.con_from = hex_list(view(i9));
    st.con_to = hex_list(view(i10));
    st.con_count = fields(st.con_from);
  }
  // Code -4 for item 6 is not treated as a failure. Any other error is reported only here, after
  // the contractions have been loaded.
  return e6 == -4 ? 0 : e6;
}

// Negative, zero or positive as s1 sorts before, with or after s2. A null string of non-zero
// length sorts last.
KQ_EXPORT int NLSSTRcmp(int len1, const unsigned char *s1, int len2, const unsigned char *s2, int limit) {
  if (len1 == 0 || len2 == 0) return len1 - len2;
  if (s1 == nullptr) return 1;
  if (s2 == nullptr) return -1;
  Blocks v;
  if (!locale_collation(v)) {
    const int n = len1 < len2 ? len1 : len2;
    for (int i = 0; i < n; ++i) {
      if (s1[i] != s2[i]) return s1[i] < s2[i] ? -1 : 1;
      // A zero byte at the same place in both strings ends the comparison as equal, whatever
      // follows.
      if (s1[i] == 0) return 0;
    }
    return (len1 > len2) - (len1 < len2);
  }
  if (limit > 0) {
    // The limit counts bytes, not characters.
    if (len1 > limit) len1 = limit;
    if (len2 > limit) len2 = limit;
  }
  const CatRecord weights = current_record(NLSLC_WEIGHTS);
  Cursor a(s1, len1, &v, weights), b(s2, len2, &v, weights);
  Tiebreak tie;
  for (;;) {
    if (a.done() || b.done()) break;
    const Element ea = a.next(), eb = b.next();
    if (levels_off()) {
      if (ea.whole != eb.whole) return ea.whole > eb.whole ? 1 : -1;
    } else if (ea.w12 != eb.w12) {
      return sign(static_cast<long long>(ea.w12) - eb.w12);
    }
    // With equal main weights the contracted element sorts first. NLSSTRnumcmp keeps the same
    // order.
    if (ea.contracted != eb.contracted) return ea.contracted ? -1 : 1;
    tie.note(ea, eb);
  }
  // The string with elements left is the greater one, so lower-level differences decide only when
  // both run out together.
  if (!a.done()) return 1;
  if (!b.done()) return -1;
  return tie.result();
}

// With order zero the sign is the opposite of NLSSTRcmp: positive means s1 sorts first. A non-zero
// order flips it. The comparison stops at a field mark, and without a locale it goes by code
// point.
KQ_EXPORT int NLSSTRnumcmp(const unsigned char *s1, const unsigned char *s2, int len1, int len2, int limit,
                           int numeric, int order) {
  const int flip = order ? -1 : 1;
  if (len1 == 0 || len2 == 0) return flip * sign(static_cast<long long>(len2) - len1);
  if (s1 == nullptr || s2 == nullptr) return flip * (s1 == nullptr ? -1 : 1);
  if (limit > 0) {
    if (len1 > limit) len1 = limit;
    if (len2 > limit) len2 = limit;
  }
  Blocks v;
  const bool locale = locale_collation(v);
  const CatRecord weights = current_record(NLSLC_WEIGHTS);
  Cursor a(s1, len1, locale ? &v : nullptr, weights), b(s2, len2, locale ? &v : nullptr, weights);
  auto digit = [](unsigned char c) { return c >= '0' && c <= '9'; };
  int reverse = 1;
  if (numeric) {
    auto lead = [&](Cursor &c, const unsigned char *s, int n) {
      // A sign counts only at the very start and directly before a digit; elsewhere it is an
      // ordinary character.
      if (n >= 2 && s[0] == '-' && digit(s[1])) {
        c.skip(1);
        return true;
      }
      if (n >= 2 && s[0] == '+' && digit(s[1])) c.skip(1);
      return false;
    };
    const bool na = lead(a, s1, len1), nb = lead(b, s2, len2);
    // A negative number sorts before anything without a leading minus. When both are negative,
    // reverse turns the digit-run results round, so -10 comes before -9.
    if (na != nb) return flip * (na ? 1 : -1);
    if (na) reverse = -1;
  }
  const unsigned char *e1 = s1 + len1, *e2 = s2 + len2;
  Tiebreak tie;
  for (;;) {
    const bool end_a = a.done() || a.at_mark(), end_b = b.done() || b.at_mark();
    if (end_a && end_b) break;
    if (end_a) return flip * 1;
    if (end_b) return flip * -1;
    if (numeric && a.at_digit() && b.at_digit()) {
      const unsigned char *p = a.pos(), *q = b.pos();
      // Leading zeros are passed over, but the last digit of a run stays, so "000" is still read
      // as 0.
      while (p + 1 < e1 && *p == '0' && digit(p[1]))
        ++p;
      while (q + 1 < e2 && *q == '0' && digit(q[1]))
        ++q;
      int tentative = 0;
      const unsigned char *ps = p, *qs = q;
      while (p < e1 && q < e2 && digit(*p) && digit(*q)) {
        // The first differing digit decides only if the runs prove equally long. For 10 against 9
        // it says 1, as '1' < '9', but the extra digit then returns -1, placing 10 after 9.
        if (tentative == 0 && *p != *q) tentative = *p < *q ? 1 : -1;
        ++p;
        ++q;
      }
      const bool more_a = p < e1 && digit(*p), more_b = q < e2 && digit(*q);
      (void)ps;
      (void)qs;
      if (more_a != more_b) return flip * reverse * (more_a ? -1 : 1);
      if (tentative != 0) return flip * reverse * tentative;
      // Equal runs are skipped whole, leading zeros included, and leave no tiebreak: "007" and "7"
      // count as the same.
      a.skip(p - a.pos());
      b.skip(q - b.pos());
      continue;
    }
    // A digit sorts before any other character here, whatever their weights.
    if (numeric && a.at_digit() != b.at_digit()) return flip * (a.at_digit() ? 1 : -1);
    const Element ea = a.next(), eb = b.next();
    if (levels_off()) {
      if (ea.whole != eb.whole) return flip * (ea.whole < eb.whole ? 1 : -1);
    } else if (ea.w12 != eb.w12) {
      return flip * (ea.w12 < eb.w12 ? 1 : -1);
    }
    if (ea.contracted != eb.contracted) return flip * (ea.contracted ? 1 : -1);
    tie.note(ea, eb);
  }
  // Tiebreak is positive when s1 is the greater, hence the negation.
  return flip * -tie.result();
}

} // extern "C"
