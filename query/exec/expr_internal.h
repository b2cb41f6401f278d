// What the expression, type and predicate files share: the tests on
// operators, literals and texts they all make.
#pragma once

#include <string>

#include "velmora/query_exprs.h"

namespace velmora::query::expr {

// TRIM and its forms, SUBSTRING and concatenation.
inline bool is_string_operator(int op) {
  return op >= OP_TRIM && op <= OP_CONCAT;
}
inline bool is_literal_kind(int kind) {
  return kind == LEAF_LITERAL || kind == LEAF_NUMBER || kind == LEAF_ELEMENT;
}
// A parameter marker leaf (made here, or by the catalog's NewParamMarker).
inline bool is_marker(const exprnode *n) {
  return n != nullptr && n->node_class == EXPR_CLASS_LEAF && (n->kind == LEAF_PARAM || n->node_type == EXPR_TYPE_PARAM);
}
// The text without leading and trailing blanks.
std::string trimmed(const std::string &s);
// A number as written: sign, digits with at most one decimal separator, an
// exponent.
bool is_number_text(const std::string &s, char separator);
// A text written as a date: exactly two blanks, two "/" or two "-".
bool date_shaped(const std::string &s);
// A valid date written so; a valid time holding ":".
bool is_date_text(const std::string &s);
bool is_time_text(const std::string &s);
// Characters of a text (UTF-8 characters when NLS is on, else bytes).
int32_t character_count(const std::string &s);
// Whether a tree holds a parameter marker.
bool holds_marker(const exprnode *tree);
// The value with a conversion applied as input (status 0 on success).
std::string input_converted(const std::string &value, const std::string &conv, int *status);
// True, after the warning that the date is not valid, for a quoted text
// written as a date (which is then no valid date) met where a value of
// type class wanted is a date.
bool refuses_invalid_date(int wanted, const exprnode *value);

} // namespace velmora::query::expr
