// Names and values of generated SQL text (see sql_literals.h).
#include "sql_literals.h"

namespace velmora::sqlcatalog::row {

namespace {
std::string doubled(std::string_view v, char quote) {
  std::string out(1, quote);
  for (char c : v) {
    // SQL reads two quotes in a row as one character, so the value cannot end its literal early:
    // a"b becomes "a""b".
    if (c == quote) out += quote;
    out += c;
  }
  return out + quote;
}
} // namespace

std::string quoted_name(std::string_view name) {
  return doubled(name, '"');
}

std::string quoted_value(std::string_view value) {
  return doubled(value, '\'');
}

bool hex_digit(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool plain_number(Bytes v) {
  std::size_t i = 0;
  if (i < v.size() && (v[i] == '-' || v[i] == '+')) ++i;
  bool digits = false, point = false;
  for (; i < v.size(); ++i) {
    if (v[i] >= '0' && v[i] <= '9') {
      digits = true;
    } else if (v[i] == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  // At least one digit is needed: .5 and 1. pass, while an empty value, a lone sign or a lone
  // point does not.
  return digits;
}

bool bit_string_literal(Bytes v, std::string *out) {
  if (!v.empty() && v.back() == ',') {
    // The comma only marks the hex form and is not written out: 1A, becomes X'1A', while 1A
    // becomes B'00011010' and an empty value B''. On false, out is left as it was.
    const Bytes digits = v.substr(0, v.size() - 1);
    for (unsigned char c : digits)
      if (!hex_digit(c)) return false;
    *out = "X'" + text(digits) + "'";
    return true;
  }
  std::string bits;
  for (unsigned char c : v) {
    if (!hex_digit(c)) return false;
    const int n = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    for (int b = 3; b >= 0; --b)
      bits += (n >> b) & 1 ? '1' : '0';
  }
  *out = "B'" + bits + "'";
  return true;
}

} // namespace velmora::sqlcatalog::row
