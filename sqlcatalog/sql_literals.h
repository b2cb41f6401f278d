// Names and values written into the SQL text the catalog generates (the
// referencing-row query and the referential actions): every name quoted
// with inner double quotes doubled, every character value quoted with inner
// quotes doubled, a bit string only as hex or binary digits, anything else
// only as a plain number.
#pragma once

#include <string>
#include <string_view>

#include "row_text.h"

namespace velmora::sqlcatalog::row {

// "name" with inner double quotes doubled.
std::string quoted_name(std::string_view name);
// 'value' with inner quotes doubled.
std::string quoted_value(std::string_view value);
bool hex_digit(unsigned char c);
// An optional sign, digits and at most one decimal point; nothing else
// (no blanks, no exponent).
bool plain_number(Bytes v);
// A bit-string column's value as a literal: X'..' for hex digits ending in
// ",", else B'..' of the hex digits' bits; false when any other byte is in it.
bool bit_string_literal(Bytes v, std::string *out);

} // namespace velmora::sqlcatalog::row
