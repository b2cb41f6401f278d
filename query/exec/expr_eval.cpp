// Expression evaluation for the current row: leaves (columns, parameters,
// the row pseudo-column, literals), operators applied element by element
// over multivalued operands with exact decimal scaling, the operand
// conversions arithmetic needs, the leading code of a conversion, and the
// correlative processor of A- and S-items.
#include <cstring>
#include <string>

#include "column_text.h"
#include "velmora/atvar.h"
#include "velmora/conv.h"
#include "velmora/dynarray.h"
#include "velmora/query_columns.h"
#include "velmora/query_eval.h"
#include "velmora/query_exprs.h"
#include "velmora/strtext.h"
#include "velmora/vdesc.h"
#include "velmora/vector.h"

namespace {

using namespace velmora::query::cols;

// Digits of the exact-numeric arithmetic inside an expression.
constexpr int kExprPrecision = 9;

bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}
bool is_mark(unsigned char c) {
  return c >= 0xF7;
}

// The leading code of a conversion as a text.
std::string leading_code(STR conversion) {
  const int32_t n = ConvPrefixLength(conversion);
  return n > 0 ? std::string(reinterpret_cast<const char *>(conversion.data), static_cast<size_t>(n)) : "";
}

// Stores the row into @RECORD and @ID for a correlative's codes.
void set_record_and_id(STR record, STR key) {
  rel_var(&ATvar[AT_ID]);
  rel_var(&ATvar[AT_RECORD]);
  str_store(key, &ATvar[AT_ID], 0);
  str_store(record, &ATvar[AT_RECORD], 0);
}

// Replaces value by the result of a vector operation (the old value freed).
void replace(STR *value, STR result) {
  release(*value);
  *value = result;
}

bool is_number_literal(const exprnode *e) {
  return e->node_class == EXPR_CLASS_LEAF && e->kind == LEAF_NUMBER;
}

// A numeric literal of scale s with its decimal point taken out: 1.25 of
// scale 2 becomes 125.
void drop_point(STR *value, int scale) {
  std::string s = text(*value);
  const size_t dot = s.find('.');
  if (dot == std::string::npos) {
    s.append(static_cast<size_t>(scale), '0');
  } else {
    s.erase(dot, 1);
    const size_t have = s.size() - dot;
    if (have < static_cast<size_t>(scale)) s.append(static_cast<size_t>(scale) - have, '0');
  }
  replace(value, owned(s));
}

// Prepares an operand's value for its operator.
void prepare_operand(const exprnode *node, const exprnode *e, STR *value, bool approximate) {
  if (approximate) {
    if (e->sqltype == TYPE_NUMERIC && !e->needs_conv && !empty(e->conversion) && e->conversion.data[0] != 'Q')
      replace(value, vec1(*value, view(leading_code(e->conversion)), 0, 0, 0, VEC_OCONV));
    return;
  }
  const bool typed = (e->sqltype == TYPE_NUMERIC && !is_number_literal(e)) || e->sqltype == TYPE_DATE ||
                     e->sqltype == TYPE_TIME;
  if (!e->needs_conv && typed) {
    *value = ToInternal(*value, e->sqltype, e->needs_conv, e->conversion, node->set_function);
  } else if (is_number_literal(e) && e->sqltype == TYPE_NUMERIC && e->needs_conv && e->scale > 0) {
    drop_point(value, e->scale);
  }
}

// The row pseudo-column: the statement's date or time, or the association
// row number.
STR row_pseudo_column(queryblock *block, const exprnode *node) {
  if (node->sqltype == TYPE_DATE) return owned(std::to_string(StmtDate));
  if (node->sqltype == TYPE_TIME) return owned(std::to_string(StmtTime));
  // @ASSOC_ROW: the row of the table its column belongs to.
  const tableref *t = node->column != nullptr && node->column->tref != nullptr ? node->column->tref
                      : node->ref != nullptr && node->ref->table != nullptr    ? node->ref->table
                      : block != nullptr                                       ? block->tables
                                                                               : nullptr;
  return owned(std::to_string(t != nullptr ? t->assoc_row : 0));
}

// A grouped column's value kept as the node's current one, in the block
// the node holds from an earlier row when that is large enough.
void keep_current(exprnode *node, STR v) {
  const size_t n = v.data != nullptr && v.length > 0 ? static_cast<size_t>(v.length) : 0;
  STR &cur = node->current;
  // A group's rows mostly repeat the value kept.
  if (n > 0 && cur.length == static_cast<int32_t>(n) && std::memcmp(cur.data, v.data, n) == 0) return;
  if (n > 0 && cur.data != nullptr && cur.length > 0 && cur.data != v.data && velmora::block_capacity(cur.data) >= n) {
    std::memmove(cur.data, v.data, n);
    cur.length = static_cast<int32_t>(n);
    return;
  }
  STR copy = owned(v);
  release(cur);
  cur = copy;
}

STR leaf_value(queryblock *block, exprnode *node, int position, int mode, int borrow) {
  switch (node->kind) {
  case LEAF_COLUMN:
    if (mode == 1 || mode == 2) return AccumulateSetFunction(node, STR{0, nullptr}, mode);
    if (node->column != nullptr) return EvalColumn(block, node->column, nullptr, position, borrow);
    return borrow ? node->value : owned(node->value);
  case LEAF_RUNTIME: return row_pseudo_column(block, node);
  default: return borrow ? node->value : owned(node->value);
  }
}

// Raises the operand of the smaller scale to the other's.
void align_scales(const exprnode *l, const exprnode *r, STR *lv, STR *rv) {
  const int ls = l != nullptr ? l->scale : 0, rs = r != nullptr ? r->scale : 0;
  if (ls == rs) return;
  STR *lower = ls < rs ? lv : rv;
  const std::string factor = "1" + std::string(static_cast<size_t>(ls < rs ? rs - ls : ls - rs), '0');
  replace(lower, vec2num(*lower, 0, view(factor), 1, VEC_MUL, kExprPrecision));
}

STR apply_operator(const exprnode *node, STR lv, STR rv, const exprnode *r) {
  const int reuse_l = node->left != nullptr && node->left->single_valued ? 1 : 0;
  const int reuse_r = r != nullptr && r->single_valued ? 1 : 0;
  switch (node->kind) {
  case OP_PLUS: return vec2num(lv, reuse_l, rv, reuse_r, VEC_ADD, kExprPrecision);
  case OP_MINUS: return vec2num(lv, reuse_l, rv, reuse_r, VEC_SUB, kExprPrecision);
  case OP_STAR: return vec2num(lv, reuse_l, rv, reuse_r, VEC_MUL, kExprPrecision);
  case OP_DIVIDE:
    return vec2num(lv, reuse_l, rv, reuse_r, node->approx ? VEC_DIV : VEC_IDIV, kExprPrecision);
  case OP_UMINUS: return vec1(rv, STR{0, nullptr}, 0, 0, 0, VEC_NEG);
  case OP_TRIM_BOTH: return vec2(lv, reuse_l, STR{0, nullptr}, rv, reuse_r, VEC_TRIM, 0);
  case OP_TRIM_LEADING: return vec2(lv, reuse_l, STR{0, nullptr}, rv, reuse_r, VEC_TRIMF, 0);
  case OP_TRIM_TRAILING: return vec2(lv, reuse_l, STR{0, nullptr}, rv, reuse_r, VEC_TRIMB, 0);
  case OP_CONCAT: return vec2(lv, reuse_l, STR{0, nullptr}, rv, reuse_r, VEC_CAT, 0);
  case OP_UPPER: {
    STR out = owned(rv.length > 0 ? rv : lv);
    ltu(out);
    return out;
  }
  case OP_LOWER: {
    STR out = owned(rv.length > 0 ? rv : lv);
    utl(out);
    return out;
  }
  case OP_CHARLENGTH: return vec1(rv.length > 0 ? rv : lv, STR{0, nullptr}, 0, 0, 0, VEC_LEN_SQL);
  case OP_CAST: {
    const bool own_code = !(node->type_code == 2 || node->type_code == 6);
    const STR code = own_code || r == nullptr ? node->conversion : r->conversion;
    return vec1(lv, code, node->type_code, r != nullptr ? r->needs_conv : 0, r != nullptr ? r->sqltype : 0,
                VEC_CAST);
  }
  default: return owned(lv);
  }
}

// SUBSTRING(x FROM start FOR length): the start and length hang under the
// second operand.
STR substring(queryblock *block, const exprnode *node, STR lv, int position, int mode) {
  const exprnode *args = node->right;
  const exprnode *from = args != nullptr ? args->left : nullptr;
  const exprnode *len = args != nullptr && args->right != nullptr ? args->right->right : nullptr;
  STR start = EvalExpr(block, nullptr, const_cast<exprnode *>(from), position, mode, 0);
  STR count = len != nullptr ? EvalExpr(block, nullptr, const_cast<exprnode *>(len), position, mode, 0)
                             : owned(std::string("999999999"));
  STR out = vec2(lv, 0, count, start, 1, VEC_SUBSTR_SQL, 0);
  release(start);
  release(count);
  return out;
}

STR operator_value(queryblock *block, coldesc *col, exprnode *node, int position, int mode) {
  if (mode == 2 && node->set_function != 0) return AccumulateSetFunction(node, STR{0, nullptr}, mode);
  const int16_t filter = block != nullptr ? block->assoc_filter : 0;
  if (block != nullptr) block->assoc_filter = 2;
  STR lv = node->left != nullptr ? EvalExpr(block, col, node->left, position, mode, 0) : STR{0, nullptr};
  if (node->left != nullptr) prepare_operand(node, node->left, &lv, node->approx != 0);
  STR rv{0, nullptr};
  STR result;
  if (node->kind == OP_SUBSTRING) {
    result = substring(block, node, lv, position, mode);
  } else {
    if (node->right != nullptr) {
      rv = EvalExpr(block, col, node->right, position, mode, 0);
      prepare_operand(node, node->right, &rv, node->approx != 0 || node->kind == OP_CAST);
    }
    if ((node->kind == OP_PLUS || node->kind == OP_MINUS) && !node->approx && node->sqltype == TYPE_NUMERIC)
      align_scales(node->left, node->right, &lv, &rv);
    result = apply_operator(node, lv, rv, node->right);
  }
  if (block != nullptr) block->assoc_filter = filter;
  release(lv);
  release(rv);
  return result;
}

} // namespace

extern "C" {

KQ_EXPORT int32_t ConvPrefixLength(STR conversion) {
  const int32_t n = conversion.length > 0 ? conversion.length : 0;
  const unsigned char *c = conversion.data;
  if (n < 2) return n;
  if (c[0] == 'M' && (c[1] == 'D' || c[1] == 'L' || c[1] == 'R')) {
    if (n < 3 || !is_digit(c[2])) return 2;
    return n >= 4 && is_digit(c[3]) ? 4 : 3;
  }
  if (c[0] == 'Q' && n >= 5) return is_digit(c[3]) ? 4 : 5;
  return n;
}

KQ_EXPORT STR ToInternal(STR value, int type, int needs_conv, STR conversion, int) {
  if (type == TYPE_DATE && needs_conv) {
    STR out = vec1(value, view(std::string("D")), 0, 0, 0, VEC_ICONV);
    release(value);
    return out;
  }
  if (type == TYPE_TIME && needs_conv) {
    STR out = vec1(value, view(std::string("MTS")), 0, 0, 0, VEC_ICONV);
    release(value);
    return out;
  }
  if (type != TYPE_NUMERIC || empty(conversion) || conversion.data[0] == 'Q') return value;
  const std::string code = leading_code(conversion);
  if (needs_conv) {
    STR out = vec1(value, view(code), 0, 0, 0, VEC_ICONV);
    release(value);
    return out;
  }
  bool plain = true;
  for (int32_t i = 0; i < value.length && plain; ++i) {
    const unsigned char c = value.data[i];
    plain = is_digit(c) || c == '-' || c == '+' || is_mark(c);
  }
  if (plain) return value;
  STR out = vec1(value, view(code), 0, 0, 0, VEC_ICONV_OCONV);
  release(value);
  return out;
}

KQ_EXPORT STR EvalExpr(queryblock *block, coldesc *col, exprnode *node, int position, int mode, int borrow) {
  if (node == nullptr) return STR{0, nullptr};
  // A row folded in whose result nobody reads: only a set function's node
  // leaves its result unformatted; every other node evaluates as in mode 0.
  const bool folding = mode == SETFN_FOLD_ONLY;
  const int fold = folding && node->set_function != 0 ? SETFN_FOLD_ONLY : 0;
  if (folding) mode = 0;
  if (node->node_class == EXPR_CLASS_LEAF) {
    if (node->set_function != 0) {
      if (mode != 0) return AccumulateSetFunction(node, STR{0, nullptr}, mode); // COUNT(*) is a number leaf
      // The row's value is borrowed where it is cached (the accumulator
      // keeps no pointer into it); a row's pseudo-column is made afresh.
      const bool borrowed = node->kind != LEAF_RUNTIME;
      STR v = leaf_value(block, node, position, 0, borrowed ? 1 : 0);
      STR r = AccumulateSetFunction(node, v, fold);
      if (!borrowed) release(v);
      return r;
    }
    // A grouped block's column keeps the value of the group's last row:
    // its final value (mode 1) is that copy.
    const bool grouped = block != nullptr && (block->grouping || block->result_list) && node->kind == LEAF_COLUMN;
    if (grouped && mode == 1) return owned(node->current);
    if (grouped && mode == 2) return STR{0, nullptr};
    if (grouped && folding) {
      // Only the row's value kept for the group's row: nothing returned.
      keep_current(node, leaf_value(block, node, position, mode, 1));
      return STR{0, nullptr};
    }
    STR v = leaf_value(block, node, position, mode, borrow);
    if (grouped) {
      release(node->current);
      node->current = owned(v);
    }
    return v;
  }
  STR value = operator_value(block, col, node, position, mode);
  if (node->set_function == 0) {
    if (block != nullptr && (block->grouping || block->result_list)) {
      release(node->current);
      node->current = owned(value);
    }
    return value;
  }
  if (mode == 2) return value;
  STR r = AccumulateSetFunction(node, value, mode == 0 ? fold : mode);
  release(value);
  return r;
}

KQ_EXPORT STR ApplyCorrelative(STR key, STR record, STR value, STR correlative) {
  std::string running = text(value);
  // The codes: split at value marks outside parentheses and quotes.
  std::vector<std::string> codes;
  std::string current;
  int depth = 0;
  char quote = 0;
  for (int32_t i = 0; i < correlative.length; ++i) {
    const unsigned char c = correlative.data[i];
    if (quote != 0) {
      if (c == static_cast<unsigned char>(quote)) quote = 0;
    } else if (c == '"' || c == '\'' || c == '\\') {
      quote = static_cast<char>(c);
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && depth > 0) {
      --depth;
    } else if (c == VM && depth == 0) {
      codes.push_back(current);
      current.clear();
      continue;
    }
    current += static_cast<char>(c);
  }
  codes.push_back(current);
  for (const std::string &code : codes) {
    set_record_and_id(record, key);
    if (!code.empty() && (code[0] == 'A' || code[0] == 'F')) {
      const STR v = view(running);
      velmora::mvpositions(v);
      int32_t status = 0;
      const STR out = oconv(v, view(code), &status);
      running = text(out);
    } else {
      STR out = vec1(view(running), view(code), 0, 0, 0, VEC_OCONV);
      running = text(out);
      release(out);
    }
  }
  return owned(running);
}

} // extern "C"
