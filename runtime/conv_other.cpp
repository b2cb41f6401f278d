// The conversion codes that test or assemble text and the byte-level codes:
// substitution (S;...), range (R), length (L), group extraction (G),
// concatenation (C), Roman numerals (NR), national digits (NL), user names
// (PW), packed decimal (MP), binary, octal, hexadecimal and code-point
// renderings of bytes (MB, MB0C, MO0C, MU0C, MX0C, MX, MY), the SQL bit
// strings (B, BP, BB, BX) and binary integers (IS, IL).
//
// Each routine takes the value, its single code and the status pointer of
// the dispatch; results lie in scratch buffers, the static integer-text
// buffer, or are the value itself.
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "conv_internal.h"
#include "velmora/atvar.h"
#include "velmora/dynarray.h"
#include "velmora/kqusers.h"
#include "velmora/numbers.h"
#include "velmora/strtext.h"
#include "velmora/output_buffer.h"

namespace velmora::conv {
namespace {

// Below this cap, n * 10 + 9 still fits in 64 bits, so one more digit can be taken without
// overflow.
constexpr int64_t kNumberCap = std::numeric_limits<int64_t>::max() / 10 - 10;

// The backslash counts as a quote character beside the two usual ones. The callers look for the
// same character again as the closing quote, so text in one kind of quote can contain the other
// two.
bool is_quote(unsigned char c) {
  return c == '"' || c == '\'' || c == '\\';
}

// Reads a run of decimal digits (capped far above any use).
int64_t read_digits(const unsigned char *&p, const unsigned char *end) {
  int64_t n = 0;
  while (p < end && is_digit(*p)) {
    // Digits past the cap are consumed but no longer change n. The caller therefore finds p after
    // the whole run, and an over-long number stays huge instead of wrapping round to a small or
    // negative one.
    if (n < kNumberCap) n = n * 10 + (*p - '0');
    ++p;
  }
  return n;
}

// Field n of @RECORD (n >= 1) or @ID (n = 0). Empty when the record or key
// is empty (the caller reports status 1).
struct RecordSource {
  // Each slot is filled on its first request and then reused, so a code that names several fields
  // loads the record once. An unset optional means "not loaded yet", which is distinct from a
  // loaded record of length zero.
  std::optional<STR> record, id;
  STR text(int index) {
    std::optional<STR> &slot = index == AT_RECORD ? record : id;
    if (!slot) {
      STR s = str_load(&ATvar[index]);
      // A loaded copy lives on in the scratch pool for this call.
      if (sl_tem) {
        // The bytes must be copied before KQfree releases their block. s is then redirected to the
        // copy, so the cached slot does not point at freed memory.
        STR c = to_scratch(s.data, s.length > 0 ? static_cast<size_t>(s.length) : 0);
        KQfree(s.data);
        s = c;
      }
      slot = s;
    }
    return *slot;
  }
  // False when the record (or key) is empty.
  bool get(int64_t n, STR *out) {
    // The failure reported here is an empty source, not an empty field: an empty field of a
    // non-empty record still returns true. Field numbers beyond 32 bits are clamped, because plain
    // truncation could select some other field.
    STR src = text(n == 0 ? AT_ID : AT_RECORD);
    if (src.length <= 0) return false;
    *out = n == 0 ? src : dyn_xtract(src, static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX)), 0, 0);
    return true;
  }
};

// The integer a decimal text holds, when it holds only an optional sign
// and digits.
std::optional<int64_t> plain_integer(STR v, bool plus_allowed) {
  const unsigned char *p = v.data;
  const unsigned char *end = p + (v.length > 0 ? v.length : 0);
  bool neg = false;
  // The sign is skipped and tested in one step, so neg is true for '-' and false for an accepted
  // '+'. When plus_allowed is false, "+5" keeps its plus, which then fails the digit check.
  if (p < end && (*p == '-' || (plus_allowed && *p == '+'))) neg = *p++ == '-';
  if (p == end) return std::nullopt;
  const unsigned char *d = p;
  int64_t n = read_digits(p, end);
  // Leftover text or a sign without digits is refused: "12.5" stops at the point with p short of
  // end, and "-" leaves nothing after d to read.
  if (p != end || p == d) return std::nullopt;
  return neg ? -n : n;
}

// ---- S: substitution -------------------------------------------------
STR substitution(STR value, STR code, int32_t *status) {
  if (code.length < 2) {
    *status = CONV_BADCODE;
    return value;
  }
  // The character after S is the delimiter for the rest of the code. With S;*;'none' the value 7
  // selects the first part and comes back unchanged, while an empty value or "0" selects the
  // second and gives none. The third part serves the SQL null.
  const unsigned char d = code.data[1];
  const unsigned char *p = code.data + 2;
  const unsigned char *end = code.data + code.length;
  // Splits the parts at d, outside quotes.
  const unsigned char *part[3] = {nullptr, nullptr, nullptr};
  const unsigned char *part_end[3] = {nullptr, nullptr, nullptr};
  int nparts = 0;
  // A delimiter inside quotes does not split, and text after a third delimiter is ignored. A
  // delimiter at the very end still opens an empty part, so S;1; has two parts, the second of them
  // empty.
  while (nparts < 3) {
    part[nparts] = p;
    unsigned char q = 0;
    while (p < end && (q != 0 || *p != d)) {
      if (q != 0) {
        if (*p == q) q = 0;
      } else if (is_quote(*p)) {
        q = *p;
      }
      ++p;
    }
    part_end[nparts++] = p;
    if (p >= end) break;
    ++p;
  }
  int which = 0;
  if (value.length == 1 && value.data[0] == SQLNULL_BYTE)
    which = 2;
  else if (value.length <= 0 || (value.length == 1 && value.data[0] == '0'))
    which = 1;
  // An omitted part has a default: the null passes through unchanged, while an empty or zero value
  // becomes empty. A part that is present but empty gives an empty result in all three cases,
  // through the check further down.
  if (which >= nparts) return which == 2 ? value : empty_result();
  const unsigned char *s = part[which];
  const unsigned char *se = part_end[which];
  if (s >= se) return empty_result();
  if (is_digit(*s)) {
    int64_t n = read_digits(s, se);
    RecordSource rec;
    STR f;
    if (!rec.get(n, &f)) {
      *status = CONV_BADVALUE;
      return empty_result();
    }
    return f;
  }
  if (*s == '*') return value;
  if (is_quote(*s)) {
    const unsigned char q = *s++;
    const unsigned char *t = s;
    while (t < se && *t != q)
      ++t;
    if (t >= se) *status = CONV_BADCODE;
    return to_scratch(s, static_cast<size_t>(t - s));
  }
  return empty_result();
}

// ---- R: range test ---------------------------------------------------
STR range(STR value, STR code, int32_t *status) {
  constexpr int32_t kShortestRange = 4; // "R" a "," b
  if (code.length < kShortestRange) {
    *status = CONV_BADCODE;
    return value;
  }
  // The value is parsed here, but a non-integer is not reported until the first pair has been
  // read. A malformed first pair therefore takes precedence as a bad code over a bad value.
  std::optional<int64_t> v = plain_integer(value, false);
  const unsigned char *p = code.data + 1;
  const unsigned char *end = code.data + code.length;
  auto number = [&](int64_t *out) {
    bool neg = p < end && *p == '-';
    if (neg) ++p;
    const unsigned char *d = p;
    int64_t n = read_digits(p, end);
    *out = neg ? -n : n;
    return p > d;
  };
  while (p < end) {
    int64_t a, b;
    if (!number(&a) || p >= end || *p != ',') {
      *status = CONV_BADCODE;
      return value;
    }
    ++p;
    // The bounds must ascend, equal ones being allowed, and a pair must end at the code's end, ';'
    // or '/'. The bounds may be negative: R-5,-1 reads as -5 to -1.
    if (!number(&b) || b < a || (p < end && *p != ';' && *p != '/')) {
      *status = CONV_BADCODE;
      return value;
    }
    if (p < end) ++p;
    if (!v) {
      *status = CONV_BADVALUE;
      return empty_result();
    }
    // Pairs are tried from left to right and the first match returns. With R1,5;6,9 the value 7
    // misses 1 to 5 and is accepted by 6 to 9. A malformed pair after a matching one is never
    // reached, so it raises no status.
    if (a <= *v && *v <= b) return value;
  }
  return empty_result();
}

// ---- L: length -------------------------------------------------------
STR length_code(STR value, STR code, int32_t *status) {
  const unsigned char *p = code.data + 1;
  const unsigned char *end = code.data + code.length;
  // The length is in characters when NLS is on and in bytes otherwise, so the same value can pass
  // a length test in one mode and fail it in the other.
  const int32_t len = NLSon ? NLSSTRlen(value.length, value.data) : std::max<int32_t>(value.length, 0);
  if (p == end) return kqltoa(len);
  if (!is_digit(*p)) {
    *status = CONV_BADCODE;
    return value;
  }
  int64_t n = read_digits(p, end);
  if (p == end) {
    // L0 asks for the length just as a bare L does, so it cannot be used to test for an empty
    // value.
    if (n == 0) return kqltoa(len);
    return len == n ? value : empty_result();
  }
  if (*p != ',' || p + 1 == end || !is_digit(p[1])) {
    *status = CONV_BADCODE;
    return value;
  }
  ++p;
  int64_t m = read_digits(p, end);
  if (p != end) {
    *status = CONV_BADCODE;
    return value;
  }
  // The two limits may come in either order: L5,2 accepts lengths 2 to 5 exactly as L2,5 does.
  if (m < n) std::swap(m, n);
  return len >= n && len <= m ? value : empty_result();
}

// ---- G: group extraction ---------------------------------------------
STR group(STR value, STR code, int32_t *status) {
  const unsigned char *p = code.data + 1;
  const unsigned char *end = code.data + code.length;
  if (p == end) {
    *status = CONV_BADCODE;
    return value;
  }
  int64_t skip = 0;
  int64_t cnt = 0;
  STR delim{1, const_cast<unsigned char *>(space.data)};
  const unsigned char *d0 = p;
  int64_t first = read_digits(p, end);
  // A code made of digits alone, such as G2, gives the group count and leaves the delimiter a
  // space. When something follows the digits, the same number is the count of groups to skip
  // instead.
  if (p == end) {
    cnt = first;
  } else {
    if (p > d0) skip = first;
    // The delimiter is one whole character, possibly of several bytes, so it must be measured
    // before the count is read after it. It cannot be a digit, because digits have already been
    // taken as the skip count.
    int dl = char_len(p, end);
    delim = STR{dl, const_cast<unsigned char *>(p)};
    p += dl;
    if (p == end || !is_digit(*p)) {
      *status = CONV_BADCODE;
      return value;
    }
    cnt = read_digits(p, end);
    if (p != end) {
      *status = CONV_BADCODE;
      return value;
    }
  }
  if (cnt == 0 || value.length <= 0) return empty_result();
  int32_t start = 0, stop = 0;
  // Occurrences count from 1, hence skip + 1: G1*2 starts at group 2 and asks for two groups, so
  // a*b*c*d gives b*c. Both numbers are clamped to fit the 32-bit parameters.
  const int32_t occurrence = static_cast<int32_t>(std::min<int64_t>(skip + 1, INT32_MAX));
  return xfield(value, delim, occurrence, static_cast<int32_t>(std::min<int64_t>(cnt, INT32_MAX)), &start,
                &stop);
}

// ---- C: concatenation ------------------------------------------------
STR concatenation(STR value, STR code, int32_t *status) {
  if (value.length <= 0) return empty_result();
  const unsigned char *p = code.data + 1;
  const unsigned char *end = code.data + code.length;
  std::string out;
  RecordSource rec;
  // This flag tells whether an operand may come next. It decides whether '*' stands for the value
  // or for a literal asterisk, and it makes two literal separators in a row an error.
  bool after_separator = true;
  while (p < end) {
    const unsigned char c = *p;
    // Digits name a field wherever they appear, so a digit can be neither a separator nor literal
    // text unless it is quoted.
    if (is_digit(c)) {
      int64_t n = read_digits(p, end);
      STR f;
      if (!rec.get(n, &f)) {
        *status = CONV_BADVALUE;
        return empty_result();
      }
      if (f.length > 0) out.append(reinterpret_cast<const char *>(f.data), static_cast<size_t>(f.length));
      after_separator = false;
    } else if (c == '*' && after_separator) {
      out.append(reinterpret_cast<const char *>(value.data), static_cast<size_t>(value.length));
      after_separator = false;
      ++p;
    } else if (c == ';') {
      // A semicolon joins its neighbours with nothing between them, whereas a space, handled next,
      // is itself added to the result.
      after_separator = true;
      ++p;
    } else if (c == ' ') {
      out += ' ';
      after_separator = true;
      ++p;
    } else if (is_quote(c)) {
      const unsigned char *t = ++p;
      while (t < end && *t != c)
        ++t;
      if (t >= end) {
        *status = CONV_BADCODE;
        return value;
      }
      out.append(reinterpret_cast<const char *>(p), static_cast<size_t>(t - p));
      p = t + 1;
      after_separator = false;
    } else {
      // Any other character is a separator that is copied to the result, and it must follow an
      // operand. In C1** the first '*' arrives here as a literal and the second is the value, so
      // field 1 = A and value = B give A*B.
      if (after_separator) {
        *status = CONV_BADCODE;
        return value;
      }
      int l = char_len(p, end);
      out.append(reinterpret_cast<const char *>(p), static_cast<size_t>(l));
      p += l;
      after_separator = true;
    }
  }
  // Nothing was assembled, either because the code has no operands or because the fields it names
  // are empty. This is reported as a bad code and the value is handed back.
  if (out.empty()) {
    *status = CONV_BADCODE;
    return value;
  }
  return to_scratch(out);
}

// ---- NR: Roman numerals ----------------------------------------------
struct Numeral {
  const char *text;
  int64_t value;
};
// Capitals stand for a thousand times their lower-case letters, except that 1000 is written m, so
// 6000 becomes Vm. The greedy loop in roman_out needs the entries in descending order: 1994 takes
// m, cm, xc and iv, giving mcmxciv.
constexpr Numeral kRoman[] = {
    {"M", 1000000}, {"CM", 900000}, {"D", 500000}, {"CD", 400000}, {"C", 100000}, {"XC", 90000}, {"L", 50000},
    {"XL", 40000},  {"X", 10000},   {"IX", 9000},  {"V", 5000},    {"IV", 4000},  {"m", 1000},   {"cm", 900},
    {"d", 500},     {"cd", 400},    {"c", 100},    {"xc", 90},     {"l", 50},     {"xl", 40},    {"x", 10},
    {"ix", 9},      {"v", 5},       {"iv", 4},     {"i", 1},
};
// Output stops above this value so that the numeral stays a sensible size.
constexpr int64_t kRomanMax = std::numeric_limits<int32_t>::max();

STR roman_out(STR value, int32_t *status) {
  std::optional<int64_t> v = plain_integer(value, false);
  // Zero and negative numbers have no numeral, so they are refused along with text that is not an
  // integer.
  if (!intform(value) || !v || *v <= 0 || *v > kRomanMax) {
    *status = CONV_BADVALUE;
    return value;
  }
  int64_t n = *v;
  std::string out;
  for (const Numeral &r : kRoman)
    while (n >= r.value) {
      out += r.text;
      n -= r.value;
    }
  return to_scratch(out);
}

// Reads one decimal place of a numeral: nine (one ten), four (one five),
// five then ones, or ones; ones is the letter of one unit.
bool roman_place(std::string_view &s, char one, char five, char ten, int64_t unit, int64_t *total) {
  // Looks at two letters without reading past the end. The subtractive pairs must be tried before
  // the single letters, or the ones loop would take the c of cm as 100 and leave the m behind.
  auto at = [&](char a, char b) { return s.size() >= 2 && s[0] == a && s[1] == b; };
  if (at(one, ten)) {
    *total += 9 * unit;
    s.remove_prefix(2);
    return true;
  }
  if (at(one, five)) {
    *total += 4 * unit;
    s.remove_prefix(2);
    return true;
  }
  if (!s.empty() && s[0] == five) {
    *total += 5 * unit;
    s.remove_prefix(1);
  }
  while (!s.empty() && s[0] == one) {
    *total += unit;
    s.remove_prefix(1);
  }
  return true;
}

STR roman_in(STR value, int32_t *status) {
  if (value.length <= 0) return kqltoa(0);
  std::string_view s(reinterpret_cast<const char *>(value.data), static_cast<size_t>(value.length));
  // These runs are refused up front because roman_place itself sets no limit on repeated ones.
  // MMMM is absent from the list, since millions may repeat up to the limit checked below.
  for (const char *bad :
       {"DD", "CCCC", "LL", "XXXX", "VV", "IIII", "mmmm", "dd", "cccc", "ll", "xxxx", "vv", "iiii"})
    if (s.find(bad) != std::string_view::npos) {
      *status = CONV_BADVALUE;
      return value;
    }
  int64_t total = 0;
  constexpr int64_t kMillion = 1000000;
  constexpr int kMaxThousands = 3;
  while (!s.empty() && s[0] == 'M') {
    // The limit is tested before adding, so the total may pass it by part of a million: 2148 M's
    // are accepted as 2148000000 and one more is refused.
    if (total >= kRomanMax) {
      *status = CONV_BADVALUE;
      return value;
    }
    total += kMillion;
    s.remove_prefix(1);
  }
  // Places are consumed from high to low, each taking its letters off the front of s. The order of
  // these calls is what enforces the order of letters in the numeral.
  roman_place(s, 'C', 'D', 'M', 100000, &total);
  roman_place(s, 'X', 'L', 'C', 10000, &total);
  // Thousands: IX, IV, V and up to three I.
  if (s.size() >= 2 && s[0] == 'I' && (s[1] == 'X' || s[1] == 'V')) {
    total += s[1] == 'X' ? 9000 : 4000;
    s.remove_prefix(2);
  } else {
    if (!s.empty() && s[0] == 'V') {
      total += 5000;
      s.remove_prefix(1);
    }
    for (int k = 0; !s.empty() && s[0] == 'I'; ++k) {
      if (k == kMaxThousands) {
        *status = CONV_BADVALUE;
        return value;
      }
      total += 1000;
      s.remove_prefix(1);
    }
  }
  for (int k = 0; !s.empty() && s[0] == 'm'; ++k) {
    if (k == kMaxThousands) {
      *status = CONV_BADVALUE;
      return value;
    }
    total += 1000;
    s.remove_prefix(1);
  }
  roman_place(s, 'c', 'd', 'm', 100, &total);
  roman_place(s, 'x', 'l', 'c', 10, &total);
  roman_place(s, 'i', 'v', 'x', 1, &total);
  // Leftover letters were out of order or unknown. In iix the last place takes ii as 2 and leaves
  // x, so the numeral is refused.
  if (!s.empty()) {
    *status = CONV_BADVALUE;
    return value;
  }
  return numbertoa(total);
}

// ---- NL: national digits ---------------------------------------------
// With the locale's native digits in force, output writes each ASCII digit
// as the locale's text for it and input reads those texts back; otherwise
// both directions keep a value of ASCII digits. Anything that is not a
// digit gives status 1 and an empty result.
STR national_digits(STR value, int32_t *status, bool out) {
  const std::vector<std::string> native = native_digits();
  if (native.empty()) {
    if (!digitform(value)) {
      *status = CONV_BADVALUE;
      return empty_result();
    }
    return value;
  }
  std::string result;
  const std::string_view v(reinterpret_cast<const char *>(value.data), value.length > 0 ? value.length : 0);
  for (size_t i = 0; i < v.size();) {
    if (out) {
      if (!is_digit(static_cast<unsigned char>(v[i]))) {
        *status = CONV_BADVALUE;
        return empty_result();
      }
      // The digit indexes the table directly, so native must hold the texts for 0 to 9 in that
      // order.
      result += native[static_cast<size_t>(v[i] - '0')];
      ++i;
      continue;
    }
    // The longest native digit text that stands here.
    int digit = -1;
    // Starting from zero means an empty table entry can never match, so i always advances. A
    // longer match replaces a shorter one, which matters if one digit's text begins another's.
    size_t len = 0;
    for (size_t d = 0; d < native.size(); ++d)
      if (native[d].size() > len && v.compare(i, native[d].size(), native[d]) == 0) {
        digit = static_cast<int>(d);
        len = native[d].size();
      }
    if (digit < 0) {
      *status = CONV_BADVALUE;
      return empty_result();
    }
    result.push_back(static_cast<char>('0' + digit));
    i += len;
  }
  return to_scratch(result);
}

// ---- PW: user names --------------------------------------------------
STR text_of(const char *s) {
  return s != nullptr ? to_scratch(std::string_view(s)) : empty_result();
}

STR user_names(STR value, STR code, int32_t *status, bool out) {
  // "PW" alone names the user both ways: the name for output, the number
  // for input.
  unsigned char which = code.length >= 3 ? upper(code.data[2]) : (out ? 'N' : 'U');
  // A longer code is given a selector that matches no case. It ends in the default branch, but the
  // user is looked up first, so an unknown user and a bad selector both give CONV_BADVALUE.
  if (code.length > 3) which = 0;
  kq_passwd *pw = nullptr;
  if (out) {
    std::optional<int64_t> uid = plain_integer(value, true);
    if (!uid || *uid < INT32_MIN || *uid > INT32_MAX ||
        (pw = velmora::getpwuid(static_cast<int>(*uid))) == nullptr) {
      *status = CONV_BADVALUE;
      return value;
    }
  } else {
    std::string name(reinterpret_cast<const char *>(value.data),
                     static_cast<size_t>(std::max<int32_t>(value.length, 0)));
    // A name with an embedded NUL is refused because c_str() would end there, and the lookup could
    // then find a different, shorter name.
    if (name.empty() || name.find('\0') != std::string::npos ||
        (pw = velmora::getpwnam(name.c_str())) == nullptr) {
      *status = CONV_BADVALUE;
      return value;
    }
  }
  switch (which) {
  // The value already is the name on input and the number on output, so in those cases it is
  // returned as it stands and the lookup merely proves that the user exists.
  case 'N':
    return out ? text_of(pw->pw_name) : value;
  case 'U':
    return out ? value : kqltoa(pw->pw_uid);
  case 'C':
    return text_of(pw->pw_gecos);
  case 'D':
    return text_of(pw->pw_dir);
  case 'G':
    return kqltoa(pw->pw_gid);
  case 'S':
    return text_of(pw->pw_shell);
  default:
    *status = CONV_BADVALUE;
    return value;
  }
}

// ---- MP: packed decimal ----------------------------------------------
constexpr unsigned kNegativeNibble = 0xD;

STR packed_out(STR value, int32_t *status) {
  if (value.length <= 0) {
    *status = CONV_BADVALUE;
    return empty_result();
  }
  std::string digits;
  bool negative = false;
  // Each byte holds two decimal digits, high half first, and leading zeros are dropped. Bytes 12
  // 3D (hex) collect 123, then the D marks the number negative and the result is -123.
  for (int32_t i = 0; i < value.length && !negative; ++i) {
    const unsigned nib[2] = {static_cast<unsigned>(value.data[i] >> 4),
                             static_cast<unsigned>(value.data[i] & 0xF)};
    for (unsigned n : nib) {
      if (n <= 9) {
        if (n != 0 || !digits.empty()) digits += static_cast<char>('0' + n);
        continue;
      }
      // The sign is accepted in the last byte alone and after at least one kept digit. Any other
      // half-byte above 9 is an error that returns the digits gathered so far.
      if (n == kNegativeNibble && i == value.length - 1 && !digits.empty()) {
        negative = true;
        break;
      }
      *status = CONV_BADVALUE;
      return to_scratch(digits);
    }
  }
  if (negative) digits.insert(0, 1, '-');
  return to_scratch(digits);
}

STR packed_in(STR value, int32_t *status) {
  const unsigned char *p = value.data;
  const unsigned char *end = p + std::max<int32_t>(value.length, 0);
  bool neg = false;
  if (p < end && (*p == '+' || *p == '-')) neg = *p++ == '-';
  const unsigned char *d = p;
  while (p < end && is_digit(*p))
    ++p;
  if (p != end || p == d) {
    *status = CONV_BADVALUE;
    return empty_result();
  }
  std::string nibbles;
  // The digits plus a minus sign must fill whole bytes, so an odd count gets a leading zero. 123
  // packs as 01 23 (hex), while -123 already has four halves and packs as 12 3D. A plus sign
  // leaves no trace.
  if ((static_cast<size_t>(end - d) + neg) % 2 == 1) nibbles += '\0';
  for (const unsigned char *q = d; q < end; ++q)
    nibbles += static_cast<char>(*q - '0');
  if (neg) nibbles += static_cast<char>(kNegativeNibble);
  std::string out;
  for (size_t i = 0; i < nibbles.size(); i += 2)
    out += static_cast<char>((nibbles[i] << 4) | nibbles[i + 1]);
  return to_scratch(out);
}

// ---- byte renderings -------------------------------------------------
STR bytes_to_bits(STR value) {
  constexpr int kBits = 8;
  if (value.length <= 0) return empty_result();
  // Each byte becomes eight digits with the highest bit first, so the letter A (hex 41) gives
  // 01000001.
  unsigned char *b = scratch(value.length * kBits);
  for (int32_t i = 0; i < value.length; ++i)
    for (int k = 0; k < kBits; ++k)
      b[i * kBits + k] = static_cast<unsigned char>('0' + ((value.data[i] >> (kBits - 1 - k)) & 1));
  return STR{value.length * kBits, b};
}

STR bytes_to_octal(STR value) {
  if (value.length <= 0) return empty_result();
  unsigned char *b = scratch(value.length * 3);
  for (int32_t i = 0; i < value.length; ++i) {
    // The first octal digit covers just two bits and so is at most 3, the other two cover three
    // bits each: hex 41 gives 101.
    b[3 * i] = static_cast<unsigned char>('0' + (value.data[i] >> 6));
    b[3 * i + 1] = static_cast<unsigned char>('0' + ((value.data[i] >> 3) & 7));
    b[3 * i + 2] = static_cast<unsigned char>('0' + (value.data[i] & 7));
  }
  return STR{value.length * 3, b};
}

STR octal_to_bytes(STR value, int32_t *status) {
  constexpr unsigned kByteMax = 0xFF;
  // Digits are read in fixed groups of three, as bytes_to_octal writes them, so 101102 gives the
  // two bytes AB. An empty value or an incomplete group is refused before anything is allocated.
  if (value.length < 3 || value.length % 3 != 0) {
    *status = CONV_BADVALUE;
    return empty_result();
  }
  unsigned char *b = scratch(value.length / 3);
  for (int32_t i = 0; i < value.length; i += 3) {
    unsigned byte = 0;
    for (int k = 0; k < 3; ++k) {
      unsigned char c = value.data[i + k];
      if (c < '0' || c > '7') {
        *status = CONV_BADVALUE;
        return empty_result();
      }
      byte = byte * 8 + (c - '0');
    }
    // A triple above 377 names no byte.
    if (byte > kByteMax) {
      *status = CONV_BADVALUE;
      return empty_result();
    }
    b[i / 3] = static_cast<unsigned char>(byte);
  }
  return STR{value.length / 3, b};
}

STR codepoints_out(STR value, int32_t *status) {
  if (!NLSon) {
    *status = CONV_BADCODE;
    return empty_result();
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  const unsigned char *p = value.data;
  const unsigned char *end = p + std::max<int32_t>(value.length, 0);
  while (p < end) {
    // A sequence must lie whole inside the value before it is decoded.
    int need = (*p >= 0xC0 && *p <= 0xDF)   ? 2
               : (*p >= 0xE0 && *p <= 0xEF) ? 3
               : (*p >= 0xF0 && *p < 0xF8)  ? 4
                                            : 1;
    uint32_t cp = 0;
    int l = end - p >= need ? NLSutf2uc(p, &cp) : 0;
    // A single-byte result for 0x80 to 0xF7 means a stray or broken sequence and is refused,
    // except for the SQL null byte. Bytes from 0xF8 upwards are let through.
    if (l <= 0 || (l == 1 && *p >= 0x80 && *p < 0xF8 && *p != SQLNULL_BYTE)) {
      *status = CONV_BADVALUE;
      return empty_result();
    }
    for (int shift = 12; shift >= 0; shift -= 4)
      out += kHex[(cp >> shift) & 0xF];
    p += l;
  }
  return to_scratch(out);
}

STR codepoints_in(STR value, int32_t *status) {
  if (!NLSon) {
    *status = CONV_BADCODE;
    return empty_result();
  }
  constexpr int kGroup = 4;
  std::string digits(reinterpret_cast<const char *>(value.data),
                     static_cast<size_t>(std::max<int32_t>(value.length, 0)));
  // Zeros are added on the left so that the digits split into groups of four: 41 becomes 0041.
  // With 10041 the short group is the first, giving code points 0001 and 0041.
  if (digits.size() % kGroup != 0) digits.insert(0, kGroup - digits.size() % kGroup, '0');
  std::string out;
  for (size_t i = 0; i < digits.size(); i += kGroup) {
    uint32_t cp = 0;
    for (int k = 0; k < kGroup; ++k) {
      unsigned char c = static_cast<unsigned char>(digits[i + k]);
      int h = is_digit(c) ? c - '0' : (upper(c) >= 'A' && upper(c) <= 'F') ? upper(c) - 'A' + 10 : -1;
      if (h < 0) {
        *status = CONV_BADVALUE;
        return empty_result();
      }
      cp = cp << 4 | static_cast<uint32_t>(h);
    }
    // Four hexadecimal digits reach at most FFFF, whose UTF-8 form is three bytes, so the buffer
    // is large enough.
    unsigned char u[4];
    int n = NLSuc2utf(cp, u);
    out.append(reinterpret_cast<const char *>(u), static_cast<size_t>(n));
  }
  return to_scratch(out);
}

// Decides what a bare MX means in both directions: in these flavours it goes to the same routines
// as MX0C, in the others to dtx and xtd.
bool pick_like_flavor() {
  return Flavor == FLAVOR_PICK || Flavor == FLAVOR_REALITY || Flavor == FLAVOR_IN2;
}

// The whole code must match, so MX does not accept MX0C. Case is folded on the code's side alone,
// so word must be given in capitals.
bool is_code(STR code, const char *word) {
  size_t len = std::strlen(word);
  if (static_cast<size_t>(code.length) != len) return false;
  for (size_t i = 0; i < len; ++i)
    if (upper(code.data[i]) != static_cast<unsigned char>(word[i])) return false;
  return true;
}

// ---- B: bit strings --------------------------------------------------
STR bit_string_text(STR value) {
  constexpr int32_t kShortest = 2;
  return value.length >= kShortest ? to_scratch(std::string_view("<bit string>")) : empty_result();
}

STR bits_out(STR value, int32_t *status) {
  if (value.length <= 1) return empty_result();
  const int32_t ndig = value.length - 1;
  // The value is hexadecimal digits plus a final byte whose low three bits say how many bits of
  // the last digit count. Digits A5 with a count of 2 give 1010 and then 01, that is 101001.
  const int last_bits = value.data[ndig] & 7;
  std::string out;
  for (int32_t i = 0; i < ndig; ++i) {
    unsigned char c = upper(value.data[i]);
    int h = is_digit(c) ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (h < 0 || last_bits < 1 || last_bits > 4) {
      *status = CONV_BADVALUE;
      return value;
    }
    const int bits = i == ndig - 1 ? last_bits : 4;
    for (int k = 0; k < bits; ++k)
      out += static_cast<char>('0' + ((h >> (3 - k)) & 1));
  }
  return to_scratch(out);
}

// ---- I: binary integers ----------------------------------------------
STR binary_integer(STR value, STR code, int32_t *status, bool out) {
  const unsigned char kind = code.length >= 2 ? upper(code.data[1]) : 0;
  if (kind != 'S' && kind != 'L') {
    std::fputs(out ? "Wrong conversion code used with I \n" : "Wrong conversion code specified  with I \n",
               velmora::error_output());
    *status = CONV_BADCODE;
    return value;
  }
  // IS is a two-byte and IL a four-byte integer, high byte first in both directions: bytes 01 02
  // read as 258, and 258 is written as 01 02. On output, bytes beyond the width are ignored.
  const int width = kind == 'S' ? 2 : 4;
  if (out) {
    // A value shorter than the integer does not hold one.
    if (value.length < width) {
      *status = CONV_BADVALUE;
      return value;
    }
    uint32_t n = 0;
    for (int i = 0; i < width; ++i)
      n = n << 8 | value.data[i];
    return numbertoa(n);
  }
  // Input stops at the largest positive signed number of the width, 32767 or 2147483647, and
  // negative numbers are refused.
  const uint32_t max = kind == 'S' ? 0x7FFF : 0x7FFFFFFF;
  std::optional<int64_t> n = plain_integer(value, false);
  if (!n || *n < 0 || *n > static_cast<int64_t>(max)) {
    *status = CONV_BADVALUE;
    return empty_result();
  }
  unsigned char *b = scratch(width);
  for (int i = 0; i < width; ++i)
    b[i] = static_cast<unsigned char>(*n >> (8 * (width - 1 - i)));
  return STR{width, b};
}

} // namespace

// The routines the dispatch calls for these families.
STR other_oc(STR value, STR code, int32_t *status) {
  // The first character is read without a length check, so the dispatch must pass a non-empty
  // code. A break out of the switch means a known letter with an unsupported rest, and the value
  // comes back with CONV_BADCODE.
  const unsigned char first = upper(code.data[0]);
  switch (first) {
  case 'B':
    if (is_code(code, "B") || is_code(code, "BP")) return bit_string_text(value);
    if (is_code(code, "BB")) return bits_out(value, status);
    // The final byte is the bit count that bits_out reads, so it is left off. The result points
    // into the value itself and is not a copy.
    if (is_code(code, "BX")) return value.length > 1 ? STR{value.length - 1, value.data} : empty_result();
    break;
  case 'C':
    return concatenation(value, code, status);
  case 'G':
    return group(value, code, status);
  case 'I':
    return binary_integer(value, code, status, true);
  case 'L':
    return length_code(value, code, status);
  case 'R':
    return range(value, code, status);
  case 'S':
    return substitution(value, code, status);
  case 'N':
    if (is_code(code, "NR")) return roman_out(value, status);
    if (is_code(code, "NL")) return national_digits(value, status, true);
    break;
  case 'P':
    return user_names(value, code, status, true);
  case 'M':
    if (is_code(code, "MB")) return dtb(value, status);
    if (is_code(code, "MB0C")) return bytes_to_bits(value);
    if (is_code(code, "MO0C")) return bytes_to_octal(value);
    if (is_code(code, "MP")) return packed_out(value, status);
    if (is_code(code, "MU0C")) return codepoints_out(value, status);
    if (is_code(code, "MX0C") || (is_code(code, "MX") && pick_like_flavor())) return STRtohex(value, status);
    if (is_code(code, "MX")) return dtx(value, status);
    // MY is the mirror of MX0C: its output uses MX0C's input routine, and other_ic uses the output
    // routine in turn.
    if (is_code(code, "MY")) return mx0c_ic(value, status);
    break;
  default:
    break;
  }
  *status = CONV_BADCODE;
  return value;
}

STR other_ic(STR value, STR code, int32_t *status) {
  const unsigned char first = upper(code.data[0]);
  switch (first) {
  // B and BP have no input form and end as bad codes, since their output is a fixed placeholder
  // that cannot be turned back into bits.
  case 'B':
    if (is_code(code, "BB")) return binlit_ic(value, status);
    if (is_code(code, "BX")) return hexlit_ic(value, status);
    break;
  case 'I':
    return binary_integer(value, code, status, false);
  case 'N':
    if (is_code(code, "NR")) return roman_in(value, status);
    if (is_code(code, "NL")) return national_digits(value, status, false);
    break;
  case 'P':
    return user_names(value, code, status, false);
  case 'M':
    if (is_code(code, "MB")) return btd(value, status);
    if (is_code(code, "MB0C")) return bits_to_bytes_ic(value, status);
    if (is_code(code, "MO0C")) return octal_to_bytes(value, status);
    if (is_code(code, "MP")) return packed_in(value, status);
    if (is_code(code, "MU0C")) return codepoints_in(value, status);
    if (is_code(code, "MX0C") || (is_code(code, "MX") && pick_like_flavor())) return mx0c_ic(value, status);
    if (is_code(code, "MX")) return xtd(value, status);
    if (is_code(code, "MY")) return STRtohex(value, status);
    break;
  default:
    // C, G, L, R and S work the same both ways.
    return other_oc(value, code, status);
  }
  *status = CONV_BADCODE;
  return value;
}

} // namespace velmora::conv

using namespace velmora::conv;

extern "C" {

KQ_EXPORT STR dtb(STR value, int32_t *status) {
  if (!intform(value)) {
    *status = CONV_BADVALUE;
    return value;
  }
  uint32_t u = static_cast<uint32_t>(STRtol(value));
  // Thirty-two places are enough because u has 32 bits. A negative number shows its two's
  // complement form, so -1 gives 32 ones.
  unsigned char bits[32];
  int n = 0;
  // Testing at the end makes zero produce one digit. Bits come out lowest first, so 6 is stored as
  // 0, 1, 1 and the copy below reverses it to 110.
  do {
    bits[n++] = static_cast<unsigned char>('0' + (u & 1));
    u >>= 1;
  } while (u != 0);
  unsigned char *b = scratch(n);
  for (int i = 0; i < n; ++i)
    b[i] = bits[n - 1 - i];
  return STR{n, b};
}

KQ_EXPORT STR btd(STR value, int32_t *status) {
  if (value.length <= 0) {
    *status = CONV_BADVALUE;
    return empty_result();
  }
  uint32_t u = 0;
  for (int32_t i = 0; i < value.length; ++i) {
    unsigned char c = value.data[i];
    if (c != '0' && c != '1') {
      *status = CONV_BADVALUE;
      return empty_result();
    }
    u = u << 1 | static_cast<uint32_t>(c - '0');
  }
  // The 32 bits are read as a signed number, the counterpart of dtb: 101 gives 5, and 32 ones give
  // -1.
  return kqltoa(static_cast<int32_t>(u));
}
}
