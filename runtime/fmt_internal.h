// Internals shared by the format-mask engine and the masked-decimal
// conversions: the parsed FMT mask and its parser, the picture compiler,
// the number and money conventions in force and small text helpers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/conv.h"

namespace velmora::fmt {

constexpr int kNotGiven = -1;
// Widths and picture lengths beyond this make a mask invalid, so that a
// mask cannot ask for an output of gigabytes.
constexpr uint32_t kMaxWidth = 1u << 20;
constexpr unsigned char kTextMark = 0xFB;

// A parsed FMT mask.
struct Mask {
  bool m_prefix = false;
  uint32_t width = 0;
  uint32_t digits_only_length = 0;
  char justification = 'L';
  std::string fill = " ";
  bool q = false;
  bool q_exponent = false;
  int n = kNotGiven; // decimals
  int m = 0;         // scale (or the Q exponent)
  bool comma = false, z = false, t = false;
  char credit = 0;
  char currency = 0;
  std::string prefix, thousands, decimal, suffix;
  std::string_view picture;
};

// Results of the mask parser.
constexpr int kMaskOk = 0, kMaskInvalid = -1, kMaskZeroWidth = -2;

// Parses a mask; input selects the reading of the input conversions (no U
// to L, no default R after a lone fill, default justification L).
int parse_mask(std::string_view text, bool input, Mask &out);

// Reads the list "[prefix, thousands, decimal, suffix]" from just after
// its "["; i is left on the closing "]". Items are quoted or bare (up to
// ",", blank or "]"); blanks around them are skipped. False when the list
// is not closed or a quote is not.
bool bracket_list(std::string_view t, size_t &i, std::string &prefix, std::string &thousands,
                  std::string &decimal, std::string &suffix);

// One element of a compiled picture.
struct PictureSlot {
  enum Kind : unsigned char { Hash, Percent, Star, Literal } kind;
  std::string literal; // the character of a literal slot
};
// Compiles a picture; false when it would exceed kMaxWidth slots.
bool compile_picture(std::string_view picture, std::vector<PictureSlot> &out);

// The number and money conventions a conversion reads.
struct Conventions {
  std::string decimal, thousands, grouping;
  std::string mon_decimal, mon_thousands, mon_grouping;
  std::string currency, intl_currency, positive_sign, negative_sign;
  char p_cs_precedes = '1', p_sep_by_space = '0', n_cs_precedes = '1', n_sep_by_space = '0';
  char p_sign_posn = '1', n_sign_posn = '4';
  // The locale path only: the money formats ("$" the currency, "1" the
  // number), the leading-zero number and the fraction digits.
  bool locale = false;
  std::string positive_format, negative_format;
  int leading_zero = 0;
  int frac_digits = 2, intl_frac_digits = 2;
};
// The conventions in force: the locale's NUMERIC and MONETARY categories
// when NLS and the locale mode are on and both are active, else nlsconv.
Conventions conventions();

// Inserts thousands separators into the digits of text[from, to) by a
// grouping list (one byte per group size from the right; 0 repeats the
// last size, 127 or the end stops). A separator goes only where the
// character to its left is a digit.
std::string group_digits(std::string_view digits, std::string_view sep, std::string_view grouping);

// Characters of a text (whole UTF-8 characters in NLS mode).
size_t char_count(std::string_view s);
// Byte length of the first k characters of s.
size_t char_bytes(std::string_view s, size_t k);

} // namespace velmora::fmt

namespace velmora::fmt {

// A parsed MD code (masked decimal).
struct MdCode {
  int n = 0, m = 0;
  bool z = false, comma = false, t = false, p = false;
  char currency = 0; // '$', 'F', 'I', 'Y' or 0
  char sign = 0;     // 'C', 'D', 'M', 'E' or 0
  uint32_t width = 0;
  std::string fill = " ";
  std::string prefix, thousands, decimal, suffix;
};
// Parses an MD code ("MD" or "XMD" and options): 0, or -1 when invalid.
int parse_md(std::string_view code, MdCode &out);
// Builds the MD code an MM code stands for; false when the MM code is bad.
bool mm_to_md(std::string_view code, std::string &md);
// The currency text of a currency kind.
std::string md_currency(char kind, const Conventions &cv);

} // namespace velmora::fmt
