// SQL data types, type classes and operator result types: the type read
// from a type text, the class of a literal, the result type of an operator
// for its operands, operator nodes and the type a CAST gives.
#include <algorithm>
#include <string>

#include "column_text.h"
#include "expr_internal.h"
#include "velmora/compile_context.h"
#include "velmora/conv.h"
#include "velmora/errors.h"
#include "velmora/query_exprs.h"

namespace {

using namespace velmora::query::cols;
using namespace velmora::query::expr;

constexpr int32_t kMaxChar = 65535;
constexpr int32_t kMaxBit = 2032;
constexpr int32_t kMaxVarbit = 524280;
// Used when a VARCHAR or NVARCHAR gives no length. The limits above cut a larger length down
// instead of refusing it.
constexpr int32_t kDefaultVarchar = 254;
constexpr int32_t kDefaultFloat = 15;
constexpr const char *kDateConversion = "D"; // a date computed from a day count

// The descriptor ClassifyLiteral and OperandResultType fill, and the text
// its conversion points at.
itemdesc g_result;
// Both classifying routines share this one descriptor and text, so a result holds only until the
// next call of either. A caller that keeps the conversion must copy it, as MakeOperatorNode does.
std::string g_result_conv;

void reset_result() {
  g_result = itemdesc{};
  g_result.sqltype = SQLT_NONE;
  g_result_conv.clear();
}
// The text is stored before the view is taken, because assigning to the string may move its
// buffer.
void set_result_conv(const std::string &conv) {
  g_result_conv = conv;
  g_result.conv = view(g_result_conv);
}

// A part that is not an integer counts as 0, which callers read as not given. The cap at 2^30
// keeps a large value within the 32-bit result.
int32_t number_field(const std::string &s) {
  return is_integer(s) ? static_cast<int32_t>(std::min(std::stoll(s), 1LL << 30)) : 0;
}

bool is_arithmetic(int op) {
  return op == OP_PLUS || op == OP_MINUS || op == OP_STAR || op == OP_DIVIDE;
}

// The class letter of a node, with approximate numerics folded into 'N'.
int class_of(const exprnode *n) {
  // Folding loses the approximate mark, so callers that care about it must also ask approx_of.
  return n->sqltype == TYPE_APPROX ? TYPE_NUMERIC : n->sqltype;
}
bool approx_of(const exprnode *n) {
  return n->approx != 0 || n->sqltype == TYPE_APPROX;
}

// The scale is held to a single digit, so 12 would give MD9.
std::string md_conv(int scale) {
  return "MD" + std::to_string(std::clamp(scale, 0, 9));
}

void approx_result() {
  SetApproxNumeric(&g_result);
  g_result.scale = 0;
}
void exact_result(int scale, int32_t length) {
  SetExactNumeric(&g_result);
  g_result.scale = static_cast<uint16_t>(scale);
  g_result.length = length;
  set_result_conv(md_conv(scale));
}
void integer_result(int32_t length) {
  SetInteger(&g_result);
  g_result.length = length;
  set_result_conv("MD0");
}

// Re-marks an integer operand that meets a time as a time still in
// external form.
void mark_time(exprnode *n) {
  // This changes the operand node itself, not just the result, so merely asking for the result
  // type of an integer and a time alters the tree.
  n->sqltype = TYPE_TIME;
  n->numeric = 0;
  n->needs_conv = 1;
}

// The two-operand table; false for a combination it does not allow.
bool binary_result(exprnode *left, int op, exprnode *right) {
  // The date and time pairs are settled first. What is left must be two numbers, and the order of
  // those tests then decides between approximate, integer and exact.
  const int l = class_of(left), r = class_of(right);
  const bool approx = approx_of(left) || approx_of(right);
  // A product can need the digits of both operands: lengths 3 and 4 give 7 for STAR, but 4 for the
  // other operators.
  const int32_t length = op == OP_STAR ? left->length + right->length : std::max(left->length, right->length);
  if (is_string_operator(op)) {
    // SUBSTRING's second operand is the start and length sum, a number.
    if (l == TYPE_CHAR && (r == TYPE_CHAR || (op == OP_SUBSTRING && (r == TYPE_INTEGER || r == TYPE_NUMERIC)))) {
      // Only the class is set here. The length of a string result is worked out by
      // MakeOperatorNode before it asks for the type.
      ClearTypeClass(&g_result);
      return true;
    }
    return false;
  }
  if (!is_arithmetic(op)) return false;
  const bool add_sub = op == OP_PLUS || op == OP_MINUS;
  // Two dates can only be subtracted, which gives a plain integer count of days.
  if (l == TYPE_DATE && r == TYPE_DATE) {
    if (op != OP_MINUS) return false;
    integer_result(0);
    return true;
  }
  if (l == TYPE_DATE && r == TYPE_INTEGER) {
    if (!add_sub) return false;
    SetTypeClass(&g_result, TYPE_DATE);
    return true;
  }
  // The order matters here: an integer plus a date is a date, but an integer minus a date is
  // refused, while the pair above allows both.
  if (l == TYPE_INTEGER && r == TYPE_DATE) {
    if (op != OP_PLUS) return false;
    SetTypeClass(&g_result, TYPE_DATE);
    return true;
  }
  if (l == TYPE_TIME && (r == TYPE_TIME || r == TYPE_INTEGER)) {
    if (!add_sub) return false;
    if (r == TYPE_INTEGER) mark_time(right);
    SetTypeClass(&g_result, TYPE_TIME);
    return true;
  }
  if (l == TYPE_INTEGER && r == TYPE_TIME) {
    if (!add_sub) return false;
    mark_time(left);
    SetTypeClass(&g_result, TYPE_TIME);
    return true;
  }
  // Text, bits and the date or time pairs not accepted above end here as a type error.
  const bool ln = l == TYPE_INTEGER || l == TYPE_NUMERIC, rn = r == TYPE_INTEGER || r == TYPE_NUMERIC;
  if (!ln || !rn) return false;
  // A division is approximate even between two integers, since its quotient need not be whole.
  if (approx || op == OP_DIVIDE) {
    approx_result();
    return true;
  }
  if (l == TYPE_INTEGER && r == TYPE_INTEGER) {
    integer_result(length);
    return true;
  }
  // The integer adds no decimals, so the other operand's scale is kept. The reverse pair, with the
  // integer on the right, goes through the general rules below.
  if (l == TYPE_INTEGER) { // an integer and an exact numeric
    exact_result(right->scale, length);
    return true;
  }
  if (add_sub) {
    exact_result(std::max(left->scale, right->scale), std::max(left->length, right->length));
    return true;
  }
  const int scale = left->scale + right->scale; // STAR
  // Scales add up in a product: 4 and 5 give 9 and stay exact, while 5 and 5 give 10, more than
  // the one digit of an MD conversion can say, so the result becomes approximate.
  if (scale < 10) {
    exact_result(scale, left->length + right->length);
  } else {
    approx_result();
  }
  return true;
}

// Decides whether the operand's class may be cast to the type code and sets the result's class.
// The declared length, scale and conversion are not known here; SetCastType puts them on the node.
bool cast_result(const exprnode *operand, int code) {
  const int c = class_of(operand);
  const bool date_or_time = c == TYPE_DATE || c == TYPE_TIME;
  switch (code) {
  // No operand class is refused for the integer types, so a date or time can be cast to one,
  // unlike the float and decimal types below.
  case SQLT_INT:
  case SQLT_SMALLINT:
    SetInteger(&g_result);
    return true;
  case SQLT_CHAR:
  case SQLT_VARCHAR:
    ClearTypeClass(&g_result);
    return true;
  case SQLT_FLOAT:
  case SQLT_REAL:
  case SQLT_DOUBLE:
    if (date_or_time) return false;
    approx_result();
    return true;
  case SQLT_DECIMAL:
  case SQLT_NUMERIC:
    if (date_or_time) return false;
    SetExactNumeric(&g_result);
    return true;
  case SQLT_DATE:
    // Integers and text may become a date, but not a number with decimals. Approximate operands
    // are refused too, because class_of folds them into TYPE_NUMERIC.
    if (c == TYPE_TIME || c == TYPE_NUMERIC) return false;
    SetTypeClass(&g_result, TYPE_DATE);
    return true;
  case SQLT_TIME:
    if (c == TYPE_DATE || c == TYPE_NUMERIC) return false;
    SetTypeClass(&g_result, TYPE_TIME);
    return true;
  default:
    ClearTypeClass(&g_result);
    return true;
  }
}

bool unary_result(const exprnode *operand, int op, int cast_code) {
  const int c = class_of(operand);
  if (op == OP_UPPER || op == OP_LOWER || op == OP_CHARLENGTH) {
    if (c != TYPE_CHAR) return false;
  }
  // This comes before the approximate test because the target type of a CAST decides the result,
  // even for an approximate operand.
  if (op == OP_CAST) return cast_result(operand, cast_code);
  if (approx_of(operand)) {
    approx_result();
    g_result.length = operand->length;
    return true;
  }
  switch (c) {
  case TYPE_DATE:
  case TYPE_TIME:
    SetTypeClass(&g_result, c);
    return true;
  case TYPE_INTEGER:
    integer_result(operand->length);
    return true;
  case TYPE_NUMERIC:
    exact_result(operand->scale, operand->length);
    // The operand's own conversion replaces the one exact_result built from the scale, so negating
    // a column keeps the column's scaling.
    if (!empty(operand->conversion)) set_result_conv(text(operand->conversion));
    return true;
  default:
    // CHARLENGTH got past the check at the top only with a character operand, so this is the
    // branch that gives it its integer result.
    if (op == OP_CHARLENGTH) {
      SetInteger(&g_result);
    } else {
      ClearTypeClass(&g_result);
    }
    return true;
  }
}

// Whether both operands are multivalued columns of different associations.
bool different_associations(const exprnode *left, const exprnode *right) {
  // Only the column on the operand node itself is looked at. That is enough for nested expressions
  // because MakeOperatorNode hands an operand's column up to the new operator node.
  const coldesc *a = left != nullptr ? left->column : nullptr, *b = right != nullptr ? right->column : nullptr;
  return a != nullptr && b != nullptr && a->mv == 'M' && b->mv == 'M' && !same(a->assoc, b->assoc);
}

const char *class_name(const exprnode *n) {
  // A missing operand is named as character, so the report can be made for one-operand operators
  // as well.
  switch (n == nullptr ? TYPE_CHAR : class_of(n)) {
  case TYPE_INTEGER:
  case TYPE_NUMERIC:
    return "number";
  case TYPE_DATE:
    return "date";
  case TYPE_TIME:
    return "time";
  case TYPE_BIT:
    return "bit";
  default:
    return "character";
  }
}

void report_type_error(const exprnode *left, int op, const exprnode *right) {
  switch (op) {
  case OP_PLUS:
    warning(KQMSG_OPERAND_TYPES, "add", class_name(left), class_name(right), "+");
    return;
  case OP_MINUS:
    warning(KQMSG_OPERAND_TYPES, "subtract", class_name(left), class_name(right), "-");
    return;
  case OP_STAR:
    warning(KQMSG_OPERAND_TYPES, "multiply", class_name(left), class_name(right), "*");
    return;
  case OP_DIVIDE:
    warning(KQMSG_OPERAND_TYPES, "divide", class_name(left), class_name(right), "/");
    return;
  case OP_CHARLENGTH:
    warning(KQMSG_CHARLENGTH_OPERAND);
    return;
  case OP_CAST:
    warning(KQMSG_CAST_TYPE);
    return;
  default:
    // The range test relies on the string operators from OP_TRIM to OP_SUBSTRING having
    // consecutive codes.
    if ((op >= OP_TRIM && op <= OP_SUBSTRING) || op == OP_CONCAT || op == OP_UPPER || op == OP_LOWER) {
      warning(KQMSG_STRING_OPERAND);
    } else {
      warning(KQMSG_OPERAND_TYPES, "", class_name(left), class_name(right), "");
    }
  }
}

// A literal leaf that holds a number as written (a negated one counts).
bool numeric_literal(const exprnode *n, long long *out) {
  // Just one leading minus is looked through. The output is written only on success, so callers
  // keep their initial value otherwise.
  bool negate = false;
  if (n != nullptr && n->node_class == EXPR_CLASS_OPERATOR && n->kind == OP_UMINUS) {
    negate = true;
    n = n->right;
  }
  if (n == nullptr || n->node_class != EXPR_CLASS_LEAF || (n->kind != LEAF_NUMBER && n->kind != LEAF_LITERAL))
    return false;
  const std::string v = text(n->value);
  if (!is_integer(v)) return false;
  *out = negate ? -std::stoll(v) : std::stoll(v);
  return true;
}

// The declared length of SUBSTRING(s FROM p [FOR n]) of an operand of
// length whole: the characters that FOR takes from p, no more than are
// left from p, at least 1. The parser's second operand is p plus (0 plus
// n), the last literal empty when FOR is not given.
int32_t substring_length(int32_t whole, const exprnode *positions) {
  // Wherever the positions cannot be read as literals, for example when a column gives the start,
  // the operand's whole length is returned as the upper bound.
  if (positions == nullptr || positions->kind != OP_PLUS || positions->node_class != EXPR_CLASS_OPERATOR) return whole;
  long long start = 0;
  if (!numeric_literal(positions->left, &start)) return whole;
  const exprnode *count = positions->right;
  long long n = 0;
  bool has_for = false;
  if (count != nullptr && count->node_class == EXPR_CLASS_OPERATOR && count->kind == OP_PLUS) {
    const exprnode *c = count->right;
    if (c != nullptr && c->node_class == EXPR_CLASS_LEAF && empty(c->value)) {
      has_for = false;
    } else if (numeric_literal(c, &n)) {
      has_for = true;
    } else {
      return whole;
    }
  } else {
    return whole;
  }
  // Characters from position start to the end of the operand.
  long long left_from_start = start >= 1 ? whole - start + 1 : whole;
  long long length = left_from_start;
  // A start below 1 uses up part of the count before the text begins: FROM -1 FOR 5 leaves 5 - 1 -
  // 1 = 3 characters. With a start of 3, a count of 5 and an operand of 6, the 4 characters left
  // are the limit.
  if (has_for) length = std::min(left_from_start, start >= 1 ? n : n + start - 1);
  if (whole > 0) length = std::min<long long>(length, whole);
  // A start beyond the end gives a negative figure, such as 6 - 9 + 1 = -2, which is raised to 1
  // here.
  return static_cast<int32_t>(std::max(1LL, length));
}

// The rightmost leaf of a tree (down the second operands).
const exprnode *rightmost(const exprnode *n) {
  while (n != nullptr && n->node_class == EXPR_CLASS_OPERATOR && n->right != nullptr)
    n = n->right;
  return n;
}

// Types the markers of an operator's operands (statements prepared through
// the statement layer); false after warning 930107.
bool type_operator_markers(velmora::query::CompileContext &cx, exprnode *left, int op, exprnode *right) {
  // Without a statement of the statement layer the markers are left as they are and the check
  // passes.
  if (cx.stmt == nullptr || cx.stmt->stmt == nullptr) return true;
  // The class a marker gets when the other operand cannot supply one.
  const int fallback = is_string_operator(op) ? TYPE_CHAR : TYPE_INTEGER;
  if (left == nullptr) {
    if (is_marker(right) && (op == OP_UPPER || op == OP_LOWER || op == OP_CHARLENGTH || op == OP_CAST))
      DeriveMarkerType(right, TYPE_CHAR, 0, 0, right, 1);
    return true;
  }
  // With markers meeting on both sides there is nothing to take a type from. Concatenation is
  // exempt because its operands can only be text, so the fallback class serves.
  if (is_marker(rightmost(left)) && is_marker(right) && op != OP_CONCAT) {
    warning(KQMSG_MARKERS_BOTH_SIDES);
    return false;
  }
  // A side is typed from the other one only when that other side is free of markers itself;
  // otherwise it takes the fallback class with no scale.
  auto type_from = [&](exprnode *marker_side, exprnode *other) {
    if (!holds_marker(marker_side)) return;
    const bool typed = other != nullptr && !holds_marker(other);
    DeriveMarkerType(marker_side, typed ? other->sqltype : fallback, typed ? other->approx : 0,
                     typed ? other->scale : 0, marker_side, 1);
  };
  type_from(left, right);
  type_from(right, left);
  return true;
}

void copy_text(STR &to, const std::string &s) {
  release(to);
  to = owned(s);
}

} // namespace

extern "C" {

// Reads a text of the form name,length,scale and recognises the type by a few letters of its name,
// in either case. The length is set on every path, but the scale only for a decimal result, so the
// caller must give it a value beforehand. A conversion is stored only when one is wanted and the
// caller's is still empty; the caller then owns it.
KQ_EXPORT int ParseSqlType(STR type_text, STR *conv, int32_t *length, int32_t *scale) {
  const std::vector<std::string> parts = split(text(type_text), ',');
  std::string name = parts[0];
  for (char &c : name)
    c = upper(c);
  const int32_t f2 = parts.size() > 1 ? number_field(parts[1]) : 0;
  const std::string scale_text = parts.size() > 2 ? parts[2] : "";
  const int32_t f3 = number_field(scale_text);
  *length = 0;
  if (name.empty()) return SQLT_NONE;
  const char second = name.size() > 1 ? name[1] : 0;
  // A missing, zero or negative length takes the default, and one above the limit is cut to it:
  // VARCHAR gives 254, VARCHAR,70000 gives 65535.
  auto sized = [&](int32_t given, int32_t most, int32_t dflt) { return given > 0 ? std::min(given, most) : dflt; };
  // Shared by DECIMAL and NUMERIC. DECIMAL,9,2 gives SQLT_DECIMAL with length 9, scale 2 and
  // conversion MD2, while DECIMAL,9 has no decimals and is reported as SQLT_INT.
  auto scaled = [&]() {
    *length = f2;
    if (f3 == 0) return static_cast<int>(SQLT_INT);
    *scale = f3;
    if (conv != nullptr && empty(*conv)) *conv = owned(std::string("MD") + scale_text[0]);
    return static_cast<int>(SQLT_DECIMAL);
  };
  switch (name[0]) {
  case 'I':
    return SQLT_INT;
  case 'S':
    *length = 5;
    return SQLT_SMALLINT;
  case 'C':
    *length = sized(f2, kMaxChar, 1);
    return SQLT_CHAR;
  // A length of 0, or of 16 and more, becomes 15.
  case 'F':
    *length = f2 != 0 && f2 < 16 ? f2 : kDefaultFloat;
    return SQLT_FLOAT;
  case 'R':
    return SQLT_REAL;
  case 'T':
    return SQLT_TIME;
  case 'B':
    *length = sized(f2, kMaxBit, 1);
    return SQLT_BIT;
  case 'V':
    // The fourth letter tells VARBIT from VARCHAR.
    if (name.size() > 3 && name[3] == 'B') {
      *length = sized(f2, kMaxVarbit, kMaxBit);
      return SQLT_VARBIT;
    }
    *length = sized(f2, kMaxChar, kDefaultVarchar);
    return SQLT_VARCHAR;
  // The second letter separates DOUBLE and DATE from DECIMAL, which is what remains. NUMERIC is
  // likewise what remains under N after NCHAR and NVARCHAR.
  case 'D':
    if (second == 'O') return SQLT_DOUBLE;
    if (second == 'A') return SQLT_DATE;
    return scaled();
  case 'N':
    if (second == 'C') {
      *length = sized(f2, kMaxChar, 1);
      return SQLT_NCHAR;
    }
    if (second == 'V') {
      *length = sized(f2, kMaxChar, kDefaultVarchar);
      return SQLT_NVARCHAR;
    }
    return scaled();
  default:
    return SQLT_NONE;
  }
}

// The justification is left untouched here and in SetBitClass, while the setters for numbers,
// dates and times all set it to right.
KQ_EXPORT void ClearTypeClass(itemdesc *d) {
  d->typeclass = TYPE_CHAR;
  d->numeric = 0;
  d->approx = 0;
}
KQ_EXPORT void SetBitClass(itemdesc *d) {
  d->typeclass = TYPE_BIT;
  d->numeric = 0;
  d->approx = 0;
}
// Approximate and exact numbers share the class TYPE_NUMERIC in a descriptor, so readers must test
// the approx flag to tell them apart.
KQ_EXPORT void SetApproxNumeric(itemdesc *d) {
  d->typeclass = TYPE_NUMERIC;
  d->numeric = 1;
  d->approx = 1;
  d->just = 'R';
}
KQ_EXPORT void SetExactNumeric(itemdesc *d) {
  d->typeclass = TYPE_NUMERIC;
  d->numeric = 1;
  d->approx = 0;
  d->just = 'R';
}
KQ_EXPORT void SetInteger(itemdesc *d) {
  d->typeclass = TYPE_INTEGER;
  d->numeric = 1;
  d->approx = 0;
  d->just = 'R';
}
// Used for dates and times, which are right-justified like numbers but not marked numeric.
KQ_EXPORT void SetTypeClass(itemdesc *d, int typeclass) {
  d->typeclass = typeclass;
  d->numeric = 0;
  d->approx = 0;
  d->just = 'R';
}

// Tries a number first, then a date, a time and finally plain text. A number is recognised only
// with the hint TYPE_NUMERIC, so digits handed in with another hint are tested as a date or time
// and otherwise stay text. The result is the shared descriptor and must not be freed.
KQ_EXPORT itemdesc *ClassifyLiteral(STR value, int hint) {
  reset_result();
  const std::string s = trimmed(text(value));
  // Integers, dates and times all keep this code and differ by their type class; the text, decimal
  // and float branches overwrite it.
  g_result.sqltype = SQLT_INT;
  if (s.empty()) {
    g_result.sqltype = SQLT_VARCHAR;
    ClearTypeClass(&g_result);
    return &g_result;
  }
  // The decimal point follows the locale settings and falls back to a full stop when none is set.
  const char separator =
      nlsconv.decimal_point != nullptr && nlsconv.decimal_point[0] != 0 ? nlsconv.decimal_point[0] : '.';
  if (hint == TYPE_NUMERIC && is_number_text(s, separator)) {
    if (s.find_first_of("Ee") != std::string::npos) {
      g_result.sqltype = SQLT_FLOAT;
      approx_result();
      return &g_result;
    }
    const size_t at = s.find(separator);
    if (at == std::string::npos) {
      SetInteger(&g_result);
      g_result.length = static_cast<int32_t>(s.size());
      return &g_result;
    }
    const size_t scale = s.size() - at - 1;
    // 12.345 has scale 3, length 5 without the separator, and conversion MD3. A number ending in
    // its separator, or with more than nine decimals, is treated as a float.
    if (scale >= 1 && scale <= 9) {
      g_result.sqltype = SQLT_NUMERIC;
      SetExactNumeric(&g_result);
      g_result.scale = static_cast<uint16_t>(scale);
      g_result.length = static_cast<int32_t>(s.size() - 1);
      set_result_conv(md_conv(static_cast<int>(scale)));
    } else {
      g_result.sqltype = SQLT_FLOAT;
      approx_result();
    }
    return &g_result;
  }
  if (is_date_text(s)) {
    SetTypeClass(&g_result, TYPE_DATE);
    return &g_result;
  }
  if (is_time_text(s)) {
    SetTypeClass(&g_result, TYPE_TIME);
    return &g_result;
  }
  g_result.sqltype = SQLT_VARCHAR;
  ClearTypeClass(&g_result);
  g_result.length = character_count(s);
  return &g_result;
}

// A null left operand means a one-operand operator working on the right one. The error is 0 for an
// accepted pair, 1 for types that do not fit and 2 for multivalued columns of different
// associations. The operands may be changed on the way, by mark_time or MarkApproximate.
KQ_EXPORT itemdesc *OperandResultType(exprnode *left, int op, exprnode *right, int *error, int cast_code) {
  reset_result();
  *error = 0;
  bool ok = false;
  if (left != nullptr && right != nullptr) {
    ok = binary_result(left, op, right);
    // One approximate operand makes the whole calculation approximate, so exact arithmetic already
    // built beneath either operand is re-marked to match.
    if (ok && (approx_of(left) || approx_of(right))) {
      approx_result();
      MarkApproximate(left);
      MarkApproximate(right);
    }
  } else if (right != nullptr) {
    ok = unary_result(right, op, cast_code);
  }
  if (!ok) {
    *error = 1;
    return &g_result;
  }
  // Tested last, so a type error takes precedence over an association error.
  if (different_associations(left, right)) *error = 2;
  return &g_result;
}

KQ_EXPORT void MarkApproximate(exprnode *node) {
  if (node == nullptr || node->approx) return;
  // Walks down the right operands in the loop and the left ones by recursion, stopping at leaves,
  // non-arithmetic operators and nodes already marked. Leaves keep their own type. The conversion
  // is dropped because it describes a fixed scale that no longer applies.
  for (exprnode *n = node; n != nullptr && n->node_class == EXPR_CLASS_OPERATOR && is_arithmetic(n->kind) &&
                           (n->sqltype == TYPE_NUMERIC || n->sqltype == TYPE_INTEGER) && !n->approx;
       n = n->right) {
    release(n->conversion);
    n->sqltype = TYPE_NUMERIC;
    n->numeric = 1;
    n->approx = 1;
    n->scale = 0;
    MarkApproximate(n->left);
  }
}

// Builds the node for an operator after settling markers, literals and types, in that order, since
// each step reads what the one before has set. A null result means a warning was given; the
// operands are not released then and may already have been changed. On success the new node links
// to both operands.
KQ_EXPORT exprnode *MakeOperatorNode(exprnode *left, int op, exprnode *right, int cast_code) {
  auto &cx = velmora::query::compile_context();
  if (!type_operator_markers(cx, left, op, right)) return nullptr;
  int32_t length = 0;
  if (is_string_operator(op) || op == OP_UPPER || op == OP_LOWER) {
    if (op == OP_CONCAT) {
      // A literal that was classified as a date or number gets its written text back before the
      // types are checked; otherwise it would fail the character test of the string operators.
      RestoreLiteralText(left);
      RestoreLiteralText(right);
      // The joined length is capped: 40000 and 40000 give 65535.
      length = std::min(kMaxChar, (left != nullptr ? left->length : 0) + (right != nullptr ? right->length : 0));
    } else if (op == OP_UPPER || op == OP_LOWER) {
      RestoreLiteralText(right);
      length = right != nullptr ? right->length : 0;
    } else {
      // The right operand is left alone here because for SUBSTRING it holds the positions, which
      // must stay numbers.
      RestoreLiteralText(left);
      const int32_t whole = left != nullptr ? left->length : 0;
      length = op == OP_SUBSTRING ? substring_length(whole, right) : whole;
    }
  }
  int error = 0;
  const itemdesc *r = OperandResultType(left, op, right, &error, cast_code);
  if (error == 2) {
    // Error 2 arises only when both operands have a column, so both can be read without a test.
    warning(KQMSG_OPERAND_ASSOCIATIONS, text(left->column->assoc).c_str(), text(right->column->assoc).c_str());
    return nullptr;
  }
  if (error == 1) {
    report_type_error(left, op, right);
    return nullptr;
  }
  auto *n = static_cast<exprnode *>(KQcalloc(1, sizeof(exprnode)));
  n->node_class = EXPR_CLASS_OPERATOR;
  n->kind = static_cast<int16_t>(op);
  n->left = left;
  n->right = right;
  n->sqltype = static_cast<int16_t>(r->typeclass);
  n->numeric = static_cast<int16_t>(r->numeric);
  n->approx = static_cast<int16_t>(r->approx);
  n->right_just = is_string_operator(op) ? 0 : 1;
  // One multivalued operand is enough to make the result multivalued.
  n->single_valued = (left == nullptr || left->single_valued) && (right == nullptr || right->single_valued);
  const bool dated = r->typeclass == TYPE_DATE || r->typeclass == TYPE_TIME;
  // Dates, times and numeric casts need no input conversion. Exact numerics start with 1 here and
  // are cleared further down, while integers, approximate numbers and text keep it.
  n->needs_conv = dated || (op == OP_CAST && r->numeric) ? 0 : 1;
  if (r->typeclass == TYPE_CHAR && (is_string_operator(op) || op == OP_UPPER || op == OP_LOWER)) {
    n->type_code = SQLT_VARCHAR;
    n->length = length;
  }
  if (r->typeclass == TYPE_NUMERIC && !r->approx) {
    n->scale = static_cast<int16_t>(r->scale);
    n->length = r->length;
    // A copy is needed because the descriptor's conversion is only a view of text that the next
    // classification overwrites.
    copy_text(n->conversion, text(r->conv));
    n->needs_conv = 0;
  } else if (r->typeclass == TYPE_INTEGER) {
    n->length = r->length;
    if (!empty(r->conv)) copy_text(n->conversion, text(r->conv));
  } else if (r->approx) {
    n->length = r->length;
  } else if (r->typeclass == TYPE_DATE && (op == OP_PLUS || op == OP_MINUS)) {
    // A day number moved by a count of days is shown as a date.
    copy_text(n->conversion, kDateConversion);
  }
  // The left column is preferred only when it has an association; otherwise the right one is
  // taken, even if that leaves none. This keeps an association visible to the check of the next
  // operator up.
  const bool left_assoc = left != nullptr && left->column != nullptr && !empty(left->column->assoc);
  n->column = left_assoc ? left->column : right != nullptr ? right->column : nullptr;
  // An operator beneath the new node gives up its column once it has been handed up, unless it is
  // referenced elsewhere. This must follow the assignment above, which still reads it.
  for (exprnode *operand : {left, right})
    if (operand != nullptr && operand->node_class == EXPR_CLASS_OPERATOR && operand->refcount == 0)
      operand->column = nullptr;
  return n;
}

// Puts the declared length, scale, conversion and format of a CAST on its node, replacing the
// conversion set when the node was made. Nothing happens when either argument is null.
KQ_EXPORT void SetCastType(const sqldatatype *type, exprnode *node) {
  if (node == nullptr || type == nullptr) return;
  int32_t length = type->length;
  const int32_t scale = type->scale;
  std::string conv, format;
  switch (type->code) {
  case SQLT_INT:
  case SQLT_SMALLINT:
    conv = "MD0";
    format = "10R";
    break;
  case SQLT_CHAR:
    format = std::to_string(length) + "L";
    break;
  case SQLT_FLOAT:
    format = std::to_string(length + 1) + "R";
    conv = "QX";
    break;
  case SQLT_REAL:
    conv = "QX";
    format = "10R";
    break;
  case SQLT_DOUBLE:
    conv = "QX";
    format = "30R";
    break;
  case SQLT_VARCHAR:
    format = "10T";
    break;
  case SQLT_DECIMAL:
  case SQLT_NUMERIC:
    // Without a declared length, 9 is used for whole numbers and 8 when there are decimals. A
    // scale of 2 then gives conversion MD22 and format 9R.
    if (length == 0) length = scale != 0 ? 8 : 9;
    conv = "MD" + std::to_string(scale) + std::to_string(scale);
    format = std::to_string(length + 1) + "R";
    break;
  case SQLT_DATE:
    conv = "D";
    format = "11R";
    break;
  case SQLT_TIME:
    conv = "MTS";
    format = "8R";
    break;
  default:
    break;
  }
  node->type_code = static_cast<int16_t>(type->code);
  node->length = length;
  node->scale = static_cast<int16_t>(scale);
  copy_text(node->conversion, conv);
  copy_text(node->extra[0], format); // the CAST's format
}

// Turns each literal of a value list back into text as it was written. It returns 0 at the first
// node that is not a literal, leaving those before it already converted, and 1 for an empty list.
KQ_EXPORT int RestoreLiteralText(exprnode *list) {
  for (exprnode *n = list; n != nullptr; n = n->next_value) {
    if (n->node_class != EXPR_CLASS_LEAF || !is_literal_kind(n->kind)) return 0;
    // Already text with no saved spelling, so there is nothing to restore.
    if (n->sqltype == TYPE_CHAR && empty(n->as_written)) continue;
    if (!empty(n->as_written)) {
      release(n->value);
      // The saved text moves to the value and its old holder is emptied, so that the string keeps
      // one owner.
      n->value = n->as_written;
      n->as_written = STR{0, nullptr};
    }
    // The constant's column record holds its own copy of the text and has to change along with the
    // node, or the two would disagree on value and type.
    if (n->column != nullptr && n->column->kind == COL_CONSTANT) {
      release(n->column->value);
      n->column->value = owned(n->value);
      n->column->typeclass = TYPE_CHAR;
      n->column->just = 'L';
    }
    n->sqltype = TYPE_CHAR;
    n->right_just = 0;
    n->numeric = 0;
    n->approx = 0;
    n->needs_conv = 1;
    n->type_code = SQLT_VARCHAR;
    n->length = character_count(text(n->value));
  }
  return 1;
}

} // extern "C"
