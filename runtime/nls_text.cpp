// The internal text form with NLS on: encoding and decoding one character,
// composing a character from hexadecimal digits, counting characters and
// stepping forward and backward by the lead-byte rule (the display width
// of a code point is in nls_char_width.cpp).
#include "velmora/nlstext.h"

namespace {
// Accepts either letter case; the -1 for other bytes is what lets UTFcompose refuse a bad digit.
int hexval(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
inline bool cont(unsigned char c) {
  return (c & 0xC0) == 0x80;
}
} // namespace

namespace velmora {
// Needs p < end, since the lead byte is read at once. The result is then at least 1, which keeps
// the loops in NLSSTRlen and NLScharfwd moving even over stray continuation bytes.
int nls_char_len(const unsigned char *p, const unsigned char *end) {
  const unsigned char c = *p;
  int n = 1;
  if ((c & 0xE0) == 0xC0)
    n = 2;
  else if ((c & 0xF0) == 0xE0)
    n = 3;
  else if ((c & 0xF8) == 0xF0 && end - p >= 4 && cont(p[1]) && cont(p[2]) && cont(p[3]))
    return 4; // a code point from U+10000 on, as NLSuc2utf writes it
  // A two- or three-byte lead counts without a look at its followers, so a character cut off by
  // the end is clipped: 0xE2 0x82 as the last bytes gives 2, not 3.
  return end - p < n ? static_cast<int>(end - p) : n;
}
} // namespace velmora

extern "C" {

KQ_EXPORT int NLSuc2utf(uint32_t cp, unsigned char *out) {
  if (cp < 0x80) {
    out[0] = static_cast<unsigned char>(cp);
    return 1;
  }
  // These code points stand for the single bytes 0xF8 to 0xFF, and NLSutf2uc maps them back. The
  // test must precede the three-byte branch, which would otherwise take them: 0xF8FA becomes the
  // byte 0xFA.
  if (cp >= 0xF8F8 && cp <= 0xF8FF) {
    out[0] = static_cast<unsigned char>(cp & 0xFF);
    return 1;
  }
  if (cp == 0xF8F7) {
    out[0] = SQLNUL[0];
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
    out[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
    out[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 3;
  }
  if (cp <= 0x1FFFFF) {
    out[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
    out[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 4;
  }
  return 0;
}

// Takes no length, so the caller must supply enough bytes; the checks stop at the first byte that
// is no continuation. A return of 0 leaves *cp unset.
KQ_EXPORT int NLSutf2uc(const unsigned char *in, uint32_t *cp) {
  unsigned char c = in[0];
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  if (c >= 0xF8) {
    *cp = 0xF800u + c;
    return 1;
  }
  if (c == SQLNUL[0]) {
    *cp = 0xF8F7;
    return 1;
  }
  if ((c & 0xE0) == 0xC0) {
    if (!cont(in[1])) return 0;
    *cp = (uint32_t(c & 0x1F) << 6) | (in[1] & 0x3F);
    return 2;
  }
  if ((c & 0xF0) == 0xE0) {
    if (!cont(in[1]) || !cont(in[2])) return 0;
    *cp = (uint32_t(c & 0x0F) << 12) | (uint32_t(in[1] & 0x3F) << 6) | (in[2] & 0x3F);
    return 3;
  }
  if ((c & 0xF8) == 0xF0) {
    if (!cont(in[1]) || !cont(in[2]) || !cont(in[3])) return 0;
    *cp = (uint32_t(c & 0x07) << 18) | (uint32_t(in[1] & 0x3F) << 12) | (uint32_t(in[2] & 0x3F) << 6) |
          (in[3] & 0x3F);
    return 4;
  }
  return 0;
}

KQ_EXPORT int UTFcompose(unsigned char *digits, int count) {
  // Eight hexadecimal digits fill the 32 bits of cp exactly; a ninth would push the first one out.
  if (count <= 0 || count > 8) return 0;
  uint32_t cp = 0;
  for (int i = 0; i < count; ++i) {
    int h = hexval(digits[i]);
    if (h < 0) return 0;
    cp = (cp << 4) | static_cast<uint32_t>(h);
  }
  // Encoding into a side buffer leaves the digits unchanged when 0 is returned. The two digits E9
  // become the bytes 0xC3 0xA9.
  unsigned char buf[4];
  int n = NLSuc2utf(cp, buf);
  // The digits' own buffer holds the result; it is at least as long as the
  // encoding for every count the engine uses (4 digits give at most 3 bytes).
  if (n > count) return 0;
  for (int i = 0; i < n; ++i)
    digits[i] = buf[i];
  return n;
}

KQ_EXPORT int NLSSTRlen(int length, const unsigned char *text) {
  int n = 0;
  const unsigned char *p = text, *end = text + (length > 0 ? length : 0);
  while (p < end) {
    p += velmora::nls_char_len(p, end);
    ++n;
  }
  return n;
}

KQ_EXPORT unsigned char *NLScharfwd(int length, unsigned char *text, int n) {
  if (n < 1 || length < 1 || text == nullptr) return text;
  unsigned char *p = text, *end = text + length;
  while (n-- > 0 && p < end)
    p += velmora::nls_char_len(p, end);
  return p;
}

// With n below 1 the result is the end of the text; with more characters than there are, the walk
// stops at its start.
KQ_EXPORT unsigned char *NLScharback(int length, unsigned char *text, int n) {
  if (length < 1 || text == nullptr) return text;
  unsigned char *end = text + length;
  if (n < 1) return end;
  unsigned char *p = end;
  while (n-- > 0 && p > text) {
    --p;
    // Looks one, two, then three bytes back for a lead that fits; the comparisons with text keep
    // p[-2] and p[-3] inside the buffer. A continuation byte with no such lead is stepped over
    // alone.
    if (p > text && cont(*p)) {
      unsigned char b = p[-1];
      if ((b & 0xE0) == 0xC0) {
        --p;
      } else if (cont(b) && p - 1 > text && (p[-2] & 0xF0) == 0xE0) {
        p -= 2;
      } else if (cont(b) && p - 2 > text && cont(p[-2]) && (p[-3] & 0xF8) == 0xF0) {
        p -= 3;
      }
    }
  }
  return p;
}
}
