// Base64 and percent (URL) encodings.
//
// Base64 uses the RFC 4648 alphabet; decoding skips leading blanks and tabs,
// takes the run of alphabet characters that follows and accepts only the
// end of the input or "=" after it. Percent encoding keeps a printable
// character when its class is PCT_ALWAYS or shares a bit with the caller's
// mask and writes every other byte as "%" and two upper-case hexadecimal
// digits; decoding turns "%" and two hexadecimal digits into their byte and
// leaves any other "%" as it stands (never reading past the string's end).
#include <array>
#include <cstring>

#include "velmora/kqstr.h"
#include "velmora/protolog.h"

namespace {

// A character's index here is its six-bit value. The encoder indexes this string directly and
// kDecode is built from it at compile time, so a change here reaches both directions.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kEncodeLogLevel = 27;

constexpr std::array<signed char, 256> decode_table() {
  std::array<signed char, 256> t{};
  // Zero is the value of 'A', so characters outside the alphabet need -1 to be told apart from it.
  for (auto &v : t)
    v = -1;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  return t;
}
constexpr auto kDecode = decode_table();

int b64value(unsigned char c) {
  return kDecode[c];
}

// Class of a printable character (32 to 127).
int pct_class(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
      c == '_')
    return PCT_ALWAYS;
  switch (c) {
  case ' ':
    return PCT_BLANK;
  case '+':
    return PCT_PLUS;
  case '/':
    return PCT_SLASH;
  case ':':
    return PCT_COLON;
  default:
    return 0;
  }
}

// Class 0 shares no bit with any mask, so no mask can keep a character such as '%' or '&'.
bool kept(unsigned char c, int mask) {
  if (c < 32 || c > 127) return false;
  int cls = pct_class(c);
  return cls == PCT_ALWAYS || (cls & mask) != 0;
}

// The -1 lets U_pct_decode tell a malformed escape from a digit of value 0.
int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Returns the count of decoded bytes, or 0 on failure, when a buffer with room gets a zero first
// byte. Success adds no terminator, so callers must go by the count.
int decode_counted(const unsigned char *in, int len, unsigned char **output, int size) {
  unsigned char *out = output != nullptr ? *output : nullptr;
  auto fail = [&] {
    if (out != nullptr && size > 0) out[0] = 0;
    return 0;
  };
  if (in == nullptr || out == nullptr || len < 0) return fail();
  int i = 0;
  while (i < len && (in[i] == ' ' || in[i] == '\t'))
    ++i;
  const unsigned char *start = in + i;
  int c = 0;
  while (i < len && b64value(in[i]) >= 0) {
    ++i;
    ++c;
  }
  if (i < len && in[i] != '=') return fail();
  // Nothing to decode, or one character left over that cannot make a byte.
  if (c == 0 || c % 4 == 1) return fail();
  // Whole groups of three bytes are written, so the buffer needs the rounded-up size. Six
  // characters need (6 + 3) / 4 * 3 = 6 bytes of room, though only 4 are reported.
  int decoded = (c + 3) / 4 * 3;
  if (decoded > size) return fail();

  int o = 0;
  for (int g = 0; g < c; g += 4) {
    uint32_t v = 0;
    // Places past the end of the run supply zero bits, which keeps the real bits aligned at the
    // top of the 24.
    for (int k = 0; k < 4; ++k)
      v = v << 6 | static_cast<uint32_t>(g + k < c ? b64value(start[g + k]) : 0);
    out[o++] = static_cast<unsigned char>(v >> 16);
    out[o++] = static_cast<unsigned char>(v >> 8);
    out[o++] = static_cast<unsigned char>(v);
  }
  // Takes the filler bytes off the count: three characters in the last group carry two bytes, two
  // carry one.
  if (c % 4 == 0) return decoded;
  return c % 4 == 3 ? decoded - 1 : decoded - 2;
}

} // namespace

extern "C" {

// The caller provides four characters for every started group of three bytes, plus one for the
// terminator, which the returned count leaves out. Null input or a negative length gives an empty
// string.
int U_base64_encode(const unsigned char *input, int length, char *output) {
  if (output == nullptr) return 0;
  if (input == nullptr || length < 0) length = 0;
  int o = 0;
  for (int i = 0; i < length; i += 3) {
    int have = length - i < 3 ? length - i : 3;
    uint32_t v = uint32_t{input[i]} << 16;
    if (have > 1) v |= uint32_t{input[i + 1]} << 8;
    if (have > 2) v |= input[i + 2];
    // "Hi" makes v 0x486900, whose six-bit pieces 18, 6 and 36 give "SGk"; the missing third byte
    // becomes "=".
    output[o++] = kAlphabet[v >> 18 & 63];
    output[o++] = kAlphabet[v >> 12 & 63];
    output[o++] = have > 1 ? kAlphabet[v >> 6 & 63] : '=';
    output[o++] = have > 2 ? kAlphabet[v & 63] : '=';
  }
  output[o] = '\0';
  U_logmsg(0, kEncodeLogLevel, "encode: inlen=%d, outlen=%d\n", length, o);
  return o;
}

int U_base64_decode(const char *input, unsigned char **output, int size) {
  int len = input != nullptr ? static_cast<int>(std::strlen(input)) : 0;
  return decode_counted(reinterpret_cast<const unsigned char *>(input), len, output, size);
}

int U_base64_decode_n(const char *input, int input_length, unsigned char **output, int size) {
  return decode_counted(reinterpret_cast<const unsigned char *>(input), input_length, output, size);
}

// The result is a KQmalloc block that passes to the caller. Null input is encoded as an empty
// string; a failed allocation returns null with a length of 0.
char *U_pct_encode(const char *string, int mask, int *length) {
  const auto *s = reinterpret_cast<const unsigned char *>(string != nullptr ? string : "");
  size_t n = std::strlen(reinterpret_cast<const char *>(s));
  // Starts at 1 for the terminator. This count and the writing loop must use the same test, or the
  // block would overflow.
  size_t need = 1;
  for (size_t i = 0; i < n; ++i)
    need += kept(s[i], mask) ? 1 : 3;
  auto *out = static_cast<char *>(KQmalloc(need));
  if (out == nullptr) {
    if (length) *length = 0;
    return nullptr;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  size_t o = 0;
  for (size_t i = 0; i < n; ++i) {
    if (kept(s[i], mask)) {
      out[o++] = static_cast<char>(s[i]);
    } else {
      out[o++] = '%';
      out[o++] = kHex[s[i] >> 4];
      out[o++] = kHex[s[i] & 15];
    }
  }
  out[o] = '\0';
  if (length) *length = static_cast<int>(o);
  return out;
}

char *U_url_encode(const char *string, int flags, int *length) {
  char *out = U_pct_encode(string, flags, length);
  // Swaps one character for one, so the length already stored stays right. Blanks that the mask
  // did not keep are "%20" by now and are not touched.
  if (out != nullptr && (flags & URL_BLANK_AS_PLUS))
    for (char *p = out; *p; ++p)
      if (*p == ' ') *p = '+';
  return out;
}

// Decodes in place: o never passes i, as an escape shrinks three bytes to one. "%00" puts a zero
// byte inside the result, so only the length shows its full extent.
char *U_pct_decode(char *string, int *length) {
  if (string == nullptr) {
    if (length) *length = 0;
    return nullptr;
  }
  auto *s = reinterpret_cast<unsigned char *>(string);
  size_t o = 0;
  for (size_t i = 0; s[i] != '\0'; ++i) {
    if (s[i] == '%' && s[i + 1] != '\0' && s[i + 2] != '\0') {
      int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        s[o++] = static_cast<unsigned char>(hi << 4 | lo);
        i += 2;
        continue;
      }
    }
    s[o++] = s[i];
  }
  s[o] = '\0';
  if (length) *length = static_cast<int>(o);
  return string;
}

char *U_url_decode(char *string, int flags, int *length) {
  // Must come before the percent decoding, so that a plus written as "%2B" survives: "a+b%2Bc"
  // becomes "a b+c".
  if (string != nullptr && (flags & URL_BLANK_AS_PLUS))
    for (char *p = string; *p; ++p)
      if (*p == '+') *p = ' ';
  return U_pct_decode(string, length);
}

// The argument must already be a hexadecimal digit. The last line serves lower case: 'a' is 97,
// and 97 - 87 = 10.
int U_hexval(int character) {
  if (character >= '0' && character <= '9') return character - '0';
  if (character >= 'A' && character <= 'F') return character - 'A' + 10;
  return character - 87;
}

} // extern "C"
