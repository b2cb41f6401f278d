// Character conversions (the MC codes), hexadecimal and decimal, the
// bit-string literal readers, binary digits to bytes, CONVERT and the
// integer-to-text routines kqltoa and numbertoa.
//
// Outside NLS mode characters are bytes and the classes are ASCII. In NLS
// mode characters are whole UTF-8 sequences (a lead byte 0xC0-0xDF starts
// two bytes, 0xE0-0xEF three); with no locale character-type category in
// force only ASCII letters and digits count as letters and digits.
#include <cstring>

#include "conv_internal.h"
#include "velmora/errors.h"
#include "velmora/nlslocale.h"
#include "velmora/numbers.h"
#include "velmora/strtext.h"

namespace velmora {
namespace {
// Sampled afresh by mc_code for each MCT code on output, so a change through set_title_case_words
// takes effect from the next conversion. Input conversions ignore it.
bool g_title_case_words = false;
} // namespace
bool title_case_words() {
  return g_title_case_words;
}
void set_title_case_words(bool on) {
  g_title_case_words = on;
}
} // namespace velmora

namespace velmora::conv {
namespace {

// The start of a conversion that works on multibyte text: false, with the
// empty result due, when NLS is off (a bad code) or the value is empty.
bool nls_text_ready(STR value, int32_t *status) {
  // Both false cases make the caller return an empty result, so the status set here is the only
  // thing that tells a bad code from an empty value.
  if (!NLSon) {
    *status = CONV_BADCODE;
    return false;
  }
  *status = CONV_OK;
  return value.length > 0;
}

constexpr char kHexDigits[] = "0123456789ABCDEF";
// A signed 64-bit number needs at most 20 characters, the sign included, so int_text cannot run
// off the front of this buffer.
constexpr size_t kIntTextSize = 40;
// The static buffer that kqltoa and numbertoa share.
char g_int_text[kIntTextSize];

// Full-width forms: U+FF01..U+FF5E stand for ASCII 0x21..0x7E.
constexpr uint32_t kFullWidthBase = 0xFF00;
constexpr uint32_t kFullWidthFirst = 0xFF01;
constexpr uint32_t kFullWidthLast = 0xFF5E;

// Returns -1 for a byte that is no hexadecimal digit. The readers below test for a negative result
// before they shift or store it.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A result assembled byte by byte in a scratch buffer of a known bound.
struct Out {
  unsigned char *b;
  int32_t n = 0;
  // A bound of zero or less leaves b null, so nothing may be put into such an object. put does not
  // check the bound: each caller must work out the largest possible result beforehand.
  explicit Out(int32_t bound) : b(bound > 0 ? scratch(bound) : nullptr) {}
  void put(unsigned char c) { b[n++] = c; }
  void put(const unsigned char *p, int len) {
    std::memcpy(b + n, p, static_cast<size_t>(len));
    n += len;
  }
  // An empty result carries a null pointer instead of the unused scratch buffer, the same form
  // empty_result gives.
  STR str() const { return n > 0 ? STR{n, b} : STR{0, nullptr}; }
};

// A valid multi-byte character at p (NLS mode): its length, else 0.
int multibyte_len(const unsigned char *p, const unsigned char *end) {
  // p must be before end, since the lead byte is read at once. Unlike char_len, which only looks
  // at the lead byte and cuts the length at end, this also demands that the sequence is complete
  // and that each following byte is a continuation byte (10xxxxxx).
  int n = 0;
  if (*p >= 0xC0 && *p <= 0xDF)
    n = 2;
  else if (*p >= 0xE0 && *p <= 0xEF)
    n = 3;
  else
    return 0;
  if (end - p < n) return 0;
  for (int i = 1; i < n; ++i)
    if ((p[i] & 0xC0) != 0x80) return 0;
  return n;
}

// Keeps (or drops) the characters of a class, whole.
template <typename Pred> STR keep_class(STR value, bool keep, Pred in_class) {
  if (value.length <= 0) return empty_result();
  const unsigned char *p = value.data;
  const unsigned char *end = p + value.length;
  // Characters are copied or dropped but never grow, so the input length is a sufficient bound.
  Out o(value.length);
  while (p < end) {
    int l = char_len(p, end);
    if (in_class(p, l) == keep) o.put(p, l);
    p += l;
  }
  return o.str();
}

// The word rules of MCT: the first variant breaks words at blanks and
// commas, the second keeps runs of letters, digits and apostrophes.
bool is_word_break(const Classes &c, const unsigned char *p, int l) {
  return (l == 1 && *p == ',') || c.blank(p, l);
}
bool is_word_char(const Classes &c, const unsigned char *p, int l) {
  return (l == 1 && *p == '\'') || c.alpha(p, l) || c.digit(p, l);
}

// One character in the other case: the locale's mapping when its
// character types are in force (a character whose other case is longer
// keeps its form), ASCII otherwise.
void put_cased(Out &o, const Classes &c, const unsigned char *p, int l, bool upper_case) {
  // Without locale character types only single bytes change case; a multibyte character is copied
  // untouched.
  if (!c.locale()) {
    if (l == 1)
      o.put(upper_case ? upper(*p) : lower(*p));
    else
      o.put(p, l);
    return;
  }
  unsigned char buf[8] = {};
  STR out{0, buf};
  const STR in{l, const_cast<unsigned char *>(p)};
  const int rc = upper_case ? NLSLCStrToUpper(in, &out) : NLSLCStrToLower(in, &out);
  // The length test also protects the output buffer: mc_title sizes it to the input length, so a
  // mapped character may not take more bytes than the one it replaces. A failed or empty mapping
  // falls back to the original character too.
  if (rc == 0 && out.length > 0 && out.length <= l)
    o.put(out.data, out.length);
  else
    o.put(p, l);
}

// Decimal text of n into the shared static buffer.
STR int_text(int64_t n) {
  // Digits come out lowest first, so the text is built backwards from the end of the buffer and
  // needs no reversal.
  char *end = g_int_text + kIntTextSize;
  char *p = end;
  // Negating in unsigned arithmetic keeps the lowest int64_t value correct, where -n would
  // overflow.
  uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (n < 0) *--p = '-';
  // The text lies inside g_int_text and has no terminating zero. The next call of kqltoa,
  // numbertoa or xtd overwrites it, so a caller that needs it longer must copy it.
  return STR{static_cast<int32_t>(end - p), reinterpret_cast<unsigned char *>(p)};
}

STR hex_text(uint64_t u) {
  // Sixteen digits cover 64 bits at four bits each.
  unsigned char buf[16];
  int n = 0;
  // The body runs at least once, so zero gives "0". For 26 the loop stores A then 1, and the copy
  // below reverses them to "1A".
  do {
    buf[n++] = static_cast<unsigned char>(kHexDigits[u & 0xF]);
    u >>= 4;
  } while (u != 0);
  unsigned char *b = scratch(n);
  for (int i = 0; i < n; ++i)
    b[i] = buf[n - 1 - i];
  return STR{n, b};
}

// The digits of a literal: after X'...' (or B'...') or the bare value.
bool literal_digits(STR value, unsigned char letter, const unsigned char **p, int32_t *n) {
  *p = value.data;
  *n = value.length > 0 ? value.length : 0;
  // X and B are not digits of their own literals, so a leading letter can only mean the quoted
  // form. X'1F' has length 5: the start moves by 2 and the length drops by 3, leaving 1F.
  if (*n >= 1 && upper(value.data[0]) == letter) {
    // The minimum of 3 keeps the opening quote from also serving as the closing one.
    if (*n < 3 || value.data[1] != '\'' || value.data[*n - 1] != '\'') return false;
    *p = value.data + 2;
    *n -= 3;
  }
  // Rejects an empty value as well as an empty literal such as X''.
  return *n > 0;
}

// The routine an MC code names, in either direction.
STR mc_code(STR value, STR code, int32_t *status, bool out) {
  const unsigned char *c = code.data;
  const int32_t n = code.length;
  // Compares the whole code, ignoring the case of the code only, so the words passed in must be
  // upper case. The length is checked first, which keeps the loop within the code.
  auto is = [&](const char *word) {
    size_t len = std::strlen(word);
    if (static_cast<size_t>(n) != len) return false;
    for (size_t i = 0; i < len; ++i)
      if (upper(c[i]) != static_cast<unsigned char>(word[i])) return false;
    return true;
  };
  if (is("MCA")) return mc_letters(value, 1, status);
  if (is("MC/A")) return mc_letters(value, 0, status);
  if (is("MCN")) return mc_digits(value, 1, status);
  if (is("MC/N")) return mc_digits(value, 0, status);
  if (is("MCM")) return mc_wide(value, 1, status);
  if (is("MC/M")) return mc_wide(value, 0, status);
  if (is("MCU")) return mc_case(value, 1, status);
  if (is("MCL")) return mc_case(value, 0, status);
  // The second word rule needs both the output direction and the switch; input uses the first
  // rule.
  if (is("MCT")) return mc_title(value, out && title_case_words() ? 1 : 0, status);
  if (is("MCW")) return mc_fullwidth(value, out ? 1 : 0, status);
  if (is("MCP")) return np_conv(value, status);
  // MCX and MCD are mirror images: on output MCX reads hexadecimal into decimal and MCD writes
  // decimal as hexadecimal, and on input each does the other's work.
  if (is("MCX") || is("MCXD")) return out ? xtd(value, status) : dtx(value, status);
  if (is("MCD") || is("MCDX")) return out ? dtx(value, status) : xtd(value, status);
  *status = CONV_BADCODE;
  return value;
}

} // namespace

STR mc_oc(STR value, STR code, int32_t *status) {
  return mc_code(value, code, status, true);
}
STR mc_ic(STR value, STR code, int32_t *status) {
  return mc_code(value, code, status, false);
}

} // namespace velmora::conv

using namespace velmora::conv;

extern "C" {

KQ_EXPORT STR mc_letters(STR value, int keep, int32_t *status) {
  *status = CONV_OK;
  const Classes c;
  return keep_class(value, keep != 0, [&](const unsigned char *p, int l) { return c.alpha(p, l); });
}

KQ_EXPORT STR mc_digits(STR value, int keep, int32_t *status) {
  *status = CONV_OK;
  const Classes c;
  return keep_class(value, keep != 0, [&](const unsigned char *p, int l) { return c.digit(p, l); });
}

KQ_EXPORT STR mc_wide(STR value, int keep, int32_t *status) {
  if (!nls_text_ready(value, status)) return empty_result();
  const unsigned char *p = value.data;
  const unsigned char *end = p + value.length;
  Out o(value.length);
  while (p < end) {
    int l = char_len(p, end);
    // The length from char_len decides, so a lead byte cut off at the end of the value has length
    // 1 and counts as a single-byte character.
    if ((l > 1) == (keep != 0)) o.put(p, l);
    p += l;
  }
  return o.str();
}

KQ_EXPORT STR mc_case(STR value, int upper_case, int32_t *status) {
  *status = CONV_OK;
  if (value.length <= 0) return empty_result();
  // ltu and utl are handed a scratch copy, so the caller's bytes are not what they work on.
  STR r = to_scratch(value.data, static_cast<size_t>(value.length));
  return upper_case ? ltu(r) : utl(r);
}

KQ_EXPORT STR mc_title(STR value, int second_variant, int32_t *status) {
  *status = CONV_OK;
  if (value.length <= 0) return empty_result();
  const unsigned char *p = value.data;
  const unsigned char *end = p + value.length;
  const Classes c;
  Out o(value.length);
  // An opening quote is copied before the word scan. Otherwise it could count as the first
  // character of a word, and the letter after it would become lower case: 'abc would stay 'abc
  // instead of 'Abc.
  if (*p == '"' || *p == '\'') o.put(*p++);
  auto separator = [&](const unsigned char *q, int l) {
    // The rules differ on punctuation: "a-b" gives "A-b" with the first and "A-B" with the second,
    // where the hyphen ends a word.
    return second_variant ? !is_word_char(c, q, l) : is_word_break(c, q, l);
  };
  while (p < end) {
    // Separators are copied as they are.
    int l = char_len(p, end);
    if (separator(p, l)) {
      o.put(p, l);
      p += l;
      continue;
    }
    bool first = true;
    // l is measured again inside the condition because characters differ in length. The separator
    // that stops this loop is left for the outer loop to copy.
    while (p < end && !separator(p, l = char_len(p, end))) {
      put_cased(o, c, p, l, first);
      first = false;
      p += l;
    }
  }
  return o.str();
}

KQ_EXPORT STR mc_fullwidth(STR value, int output, int32_t *status) {
  if (!nls_text_ready(value, status)) return empty_result();
  const unsigned char *p = value.data;
  const unsigned char *end = p + value.length;
  // On output a single byte can become a three-byte character, hence three times the input length.
  Out o(value.length * 3);
  while (p < end) {
    int l = char_len(p, end);
    if (output && l == 1 && *p >= 0x21 && *p <= 0x7E) {
      unsigned char u[4];
      // "A" (0x41) becomes 0xFF00 + 0x21 = U+FF21. The input branch takes the low byte 0x21 and
      // adds 0x20 to get 0x41 back.
      int k = NLSuc2utf(kFullWidthBase + (*p - 0x20u), u);
      o.put(u, k);
    } else if (!output && l == 3 && multibyte_len(p, end) == 3) {
      uint32_t cp = ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
      if (cp >= kFullWidthFirst && cp <= kFullWidthLast)
        o.put(static_cast<unsigned char>((cp & 0xFF) + 0x20));
      else
        o.put(p, l);
    } else {
      o.put(p, l);
    }
    p += l;
  }
  return o.str();
}

KQ_EXPORT STR np_conv(STR value, int32_t *status) {
  *status = CONV_OK;
  if (value.length <= 0) return empty_result();
  const unsigned char *p = value.data;
  const unsigned char *end = p + value.length;
  Out o(value.length);
  const Classes c;
  // c.locale() does not change during the call, so either this loop handles the whole value or the
  // next one does.
  while (p < end && c.locale()) {
    // The locale's printable class, character by character.
    const int l = char_len(p, end);
    if (c.printable(p, l))
      o.put(p, l);
    else
      o.put('.');
    p += l;
  }
  while (p < end) {
    // A valid multibyte character yields one dot as a whole; a byte of a malformed sequence falls
    // through and yields a dot of its own.
    if (NLSon) {
      int l = multibyte_len(p, end);
      if (l > 0) {
        // Every multi-byte character is a code point from 127 on.
        o.put('.');
        p += l;
        continue;
      }
    }
    o.put(*p < 0x20 || *p > 0x7E ? static_cast<unsigned char>('.') : *p);
    ++p;
  }
  return o.str();
}

KQ_EXPORT int hexform(STR s) {
  // Empty text is not hexadecimal, whereas digitform below accepts it.
  if (s.length <= 0) return 0;
  for (int32_t i = 0; i < s.length; ++i)
    if (hex_value(s.data[i]) < 0) return 0;
  return 1;
}

KQ_EXPORT int digitform(STR s) {
  for (int32_t i = 0; i < s.length; ++i)
    if (!is_digit(s.data[i])) return 0;
  return 1;
}

KQ_EXPORT STR xtd(STR value, int32_t *status) {
  if (!hexform(value)) {
    *status = CONV_BADVALUE;
    return empty_result();
  }
  // Digits shift in from the right of 32 bits, so only the last eight count. The result is read as
  // signed: FFFFFFFF gives -1, 7F gives 127.
  uint32_t u = 0;
  for (int32_t i = 0; i < value.length; ++i)
    u = (u << 4) | static_cast<uint32_t>(hex_value(value.data[i]));
  *status = CONV_OK;
  return kqltoa(static_cast<int32_t>(u));
}

KQ_EXPORT STR dtx(STR value, int32_t *status) {
  if (!intform(value)) {
    *status = CONV_BADVALUE;
    // A value that is no integer comes back unchanged, while xtd answers a bad value with the
    // empty result.
    return value;
  }
  *status = CONV_OK;
  // Only 32 bits are shown, so -1 gives FFFFFFFF; dtxs shows all 64 and gives sixteen Fs.
  return hex_text(static_cast<uint32_t>(STRtol(value)));
}

KQ_EXPORT STR dtxs(int64_t value) {
  return hex_text(static_cast<uint64_t>(value));
}

KQ_EXPORT STR mx0c_ic(STR value, int32_t *status) {
  *status = CONV_OK;
  if (value.length <= 0) {
    *status = CONV_BADVALUE;
    return empty_result();
  }
  Out o(value.length / 2 + 1);
  int32_t i = 0;
  // An odd count is treated as if a zero stood in front: "ABC" gives the bytes 0A and BC. This
  // first byte is why the bound adds one.
  if (value.length % 2 == 1) {
    int d = hex_value(value.data[0]);
    if (d < 0) {
      *status = CONV_BADVALUE;
      return o.str();
    }
    o.put(static_cast<unsigned char>(d));
    i = 1;
  }
  for (; i + 1 < value.length; i += 2) {
    int hi = hex_value(value.data[i]);
    int lo = hex_value(value.data[i + 1]);
    // The bytes converted before the bad pair are still returned, together with the bad status.
    if (hi < 0 || lo < 0) {
      *status = CONV_BADVALUE;
      break;
    }
    o.put(static_cast<unsigned char>(hi << 4 | lo));
  }
  return o.str();
}

KQ_EXPORT STR hexlit_ic(STR value, int32_t *status) {
  const unsigned char *p;
  int32_t n;
  if (!literal_digits(value, 'X', &p, &n)) {
    *status = CONV_BADVALUE;
    return empty_result();
  }
  Out o(n + 1);
  for (int32_t i = 0; i < n; ++i) {
    if (hex_value(p[i]) < 0) {
      *status = CONV_BADVALUE;
      return empty_result();
    }
    o.put(upper(p[i]));
  }
  // The digits end with a comma, so 1f gives "1F,". binlit_ic ends with the same mark when its
  // bits fill whole digits.
  o.put(',');
  *status = CONV_OK;
  return o.str();
}

KQ_EXPORT STR binlit_ic(STR value, int32_t *status) {
  static constexpr unsigned char kTag[] = {',', ')', '*', '+'};
  const unsigned char *p;
  int32_t n;
  if (!literal_digits(value, 'B', &p, &n)) {
    *status = CONV_BADVALUE;
    return empty_result();
  }
  // One hexadecimal digit for each group of four bits, a partial group included, plus the closing
  // tag.
  Out o(n / 4 + 2);
  for (int32_t i = 0; i < n; i += 4) {
    int digit = 0;
    for (int32_t k = 0; k < 4; ++k) {
      digit <<= 1;
      // The shift has already happened, so bits lacking in the last group count as zeros on the
      // right.
      if (i + k >= n) continue;
      if (p[i + k] != '0' && p[i + k] != '1') {
        *status = CONV_BADVALUE;
        return empty_result();
      }
      digit |= p[i + k] - '0';
    }
    o.put(static_cast<unsigned char>(kHexDigits[digit]));
  }
  // The tag records how many bits of the last digit are real, with a comma for a full group. 10101
  // gives A for 1010, 8 for the padded 1000 and ")" for one bit over: "A8)".
  o.put(kTag[n % 4]);
  *status = CONV_OK;
  return o.str();
}

KQ_EXPORT STR bits_to_bytes_ic(STR value, int32_t *status) {
  constexpr int32_t kBits = 8;
  // Incomplete bytes are refused, not padded. The check also guarantees that the inner loop stays
  // within the value.
  if (value.length <= 0 || value.length % kBits != 0) {
    *status = CONV_BADVALUE;
    return empty_result();
  }
  Out o(value.length / kBits);
  for (int32_t i = 0; i < value.length; i += kBits) {
    unsigned byte = 0;
    for (int32_t k = 0; k < kBits; ++k) {
      unsigned char c = value.data[i + k];
      if (c != '0' && c != '1') {
        *status = CONV_BADVALUE;
        return empty_result();
      }
      // The first bit is the highest: 01000001 gives 0x41.
      byte = byte << 1 | static_cast<unsigned>(c - '0');
    }
    o.put(static_cast<unsigned char>(byte));
  }
  *status = CONV_OK;
  return o.str();
}

KQ_EXPORT STR convert(STR value, STR from, STR to) {
  const int32_t n = value.length > 0 ? value.length : 0;
  // The result is a KQmalloc block handed to the caller, not scratch memory. In NLS mode a
  // one-byte character may be replaced by a three-byte one, hence the factor.
  auto *b = static_cast<unsigned char *>(KQmalloc(static_cast<size_t>(n) * (NLSon ? 3 : 1)));
  if (b == nullptr) fatal(KQMSG_NO_MEMORY);
  // The position of the character at p in a list, from 0; -1 when absent.
  auto position_in = [](STR list, const unsigned char *p, int l, const unsigned char **where, int *wl) {
    const unsigned char *q = list.data;
    const unsigned char *end = q + (list.length > 0 ? list.length : 0);
    for (int pos = 0; q < end; ++pos) {
      int ql = char_len(q, end);
      // The first match wins, so a character repeated in the list keeps the position of its first
      // occurrence. Length and bytes must both agree.
      if (ql == l && std::memcmp(q, p, static_cast<size_t>(l)) == 0) {
        if (where != nullptr) {
          *where = q;
          *wl = ql;
        }
        return pos;
      }
      q += ql;
    }
    return -1;
  };
  // Finds the character at position pos by counting down, since characters of different lengths
  // rule out direct indexing. False means the list is too short.
  auto nth = [](STR list, int pos, const unsigned char **where, int *wl) {
    const unsigned char *q = list.data;
    const unsigned char *end = q + (list.length > 0 ? list.length : 0);
    for (; q < end; --pos) {
      int ql = char_len(q, end);
      if (pos == 0) {
        *where = q;
        *wl = ql;
        return true;
      }
      q += ql;
    }
    return false;
  };
  int32_t o = 0;
  const unsigned char *p = value.data;
  const unsigned char *end = p + n;
  while (p < end) {
    int l = char_len(p, end);
    int pos = position_in(from, p, l, nullptr, nullptr);
    const unsigned char *rep;
    int rl;
    if (pos < 0) {
      std::memcpy(b + o, p, static_cast<size_t>(l));
      o += l;
    } else if (nth(to, pos, &rep, &rl)) {
      std::memcpy(b + o, rep, static_cast<size_t>(rl));
      o += rl;
    }
    p += l;
  }
  return STR{o, b};
}

KQ_EXPORT STR kqltoa(int32_t n) {
  return int_text(n);
}

KQ_EXPORT STR numbertoa(int64_t n) {
  return int_text(n);
}
}
