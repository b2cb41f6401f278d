// Comparison predicates of both languages: the type compatibility check,
// SQL comparisons made from operand expressions (MakePredicate), query-
// language field conditions made from a column and the value as written
// (MakeFieldPredicate), the translation of query-language wildcards into a
// pattern, the sound-alike test, and the grouping of WHEN conditions by the
// association they test.
#include <string>

#include "column_text.h"
#include "expr_internal.h"
#include "velmora/compile_context.h"
#include "velmora/conv.h"
#include "velmora/dynarray.h"
#include "velmora/errors.h"
#include "velmora/query_dml.h"
#include "velmora/query_exprs.h"
#include "velmora/query_parser.h"
#include "velmora/sortcmp.h"
#include "velmora/strtext.h"

namespace {

using namespace velmora::query::cols;
using namespace velmora::query::expr;

// The three number types share one word, in step with class_of, so a message never tells of a
// mismatch between "number" and "number".
const char *class_name(int type) {
  switch (type) {
  case TYPE_BIT:
    return "bit";
  case TYPE_DATE:
    return "date";
  case TYPE_INTEGER:
  case TYPE_NUMERIC:
  case TYPE_APPROX:
    return "number";
  case TYPE_TIME:
    return "time";
  default:
    return "character";
  }
}
// Integer, numeric and approximate values may be compared with each other, so all three become
// TYPE_NUMERIC. Every other type is comparable only with itself.
int class_of(int type) {
  return type == TYPE_INTEGER || type == TYPE_APPROX ? TYPE_NUMERIC : type;
}

// The statement text for messages.
std::string statement_text(velmora::query::CompileContext &cx) {
  const stmthdr *h = cx.stmt != nullptr ? cx.stmt->header : nullptr;
  return h != nullptr ? text(h->text) : "";
}

bool is_leaf_kind(const exprnode *n, int kind) {
  return n != nullptr && n->node_class == EXPR_CLASS_LEAF && n->kind == kind;
}
bool is_column(const exprnode *n) {
  return is_leaf_kind(n, LEAF_COLUMN);
}
bool is_subquery(const exprnode *n) {
  return is_leaf_kind(n, LEAF_SUBQUERY);
}
// A literal leaf (of any literal kind).
bool is_literal(const exprnode *n) {
  // Run-time and user values count as literals here, but parameter markers do not. literal_chain
  // leaves the first two out again.
  return n != nullptr && n->node_class == EXPR_CLASS_LEAF && !is_marker(n) &&
         (is_literal_kind(n->kind) || n->kind == LEAF_RUNTIME || n->kind == LEAF_USER);
}
// An empty or SQL-null literal: no type check is made against it.
bool empty_or_null(const exprnode *n) {
  if (!is_leaf_kind(n, LEAF_LITERAL) && !(is_literal(n) && n->kind == LEAF_ELEMENT)) return false;
  // SQL null is a value of exactly one byte, SQLNULL_BYTE; a longer text that contains that byte
  // is an ordinary value.
  return empty(n->value) || (n->value.length == 1 && n->value.data[0] == SQLNULL_BYTE);
}
// A chain of literals (through their value links).
bool literal_chain(const exprnode *n) {
  // One run-time value, user value, marker or column anywhere in the chain makes the answer false,
  // and the chain then keeps its types.
  for (; n != nullptr; n = n->next_value)
    if (!is_literal(n) || n->kind == LEAF_RUNTIME || n->kind == LEAF_USER) return false;
  return true;
}
bool outer_reference(velmora::query::CompileContext &cx, const exprnode *n) {
  // True for a column that was resolved in a block other than the one being compiled, that is, one
  // belonging to an enclosing query. A column without a found_in counts as local.
  return is_column(n) && n->found_in != nullptr && n->found_in != cx.block;
}
// Markers are left out because their value is not known while the statement is compiled;
// MakePredicate relies on that when it compares the bounds of a BETWEEN.
bool constant(const exprnode *n) {
  return n != nullptr && n->node_class == EXPR_CLASS_LEAF && !is_column(n) && !is_subquery(n) && !is_marker(n);
}

// The type a sub-query's first output expression gives.
int subquery_type(const exprnode *n) {
  // Without a first output expression the sub-query is taken to give character data.
  const outcol *c = n->subquery != nullptr ? n->subquery->outcols : nullptr;
  return c != nullptr && c->expression != nullptr ? c->expression->sqltype : TYPE_CHAR;
}

// Checks operand against left; a character left turns a typed literal
// chain back into its text as written instead. False after the warning.
bool check_operand(exprnode *left, int op, exprnode *operand) {
  // A missing third operand, an empty text and SQL null go with any type.
  if (operand == nullptr || empty_or_null(operand) || empty_or_null(left)) return true;
  if (is_subquery(operand)) return CheckTypeCompatible(left->sqltype, op, subquery_type(operand)) == 0;
  // This has to come before the class check. For a character column compared with the literal 10,
  // the literal goes back to its text and passes, where CheckTypeCompatible would refuse character
  // against number.
  if (left->sqltype == TYPE_CHAR && operand->sqltype != TYPE_CHAR && literal_chain(operand)) {
    RestoreLiteralText(operand);
    return true;
  }
  if (refuses_invalid_date(left->sqltype, operand)) return false;
  return CheckTypeCompatible(left->sqltype, op, operand->sqltype) == 0;
}

// A literal brought into the internal form of the operand it meets.
void convert_against(exprnode *literal, const exprnode *other) {
  // needs_conv left at 1 means that the value is still as written. Against a date or time operand
  // neither the value nor the flag is touched.
  if (other == nullptr) {
    literal->needs_conv = 1;
    return;
  }
  if (other->sqltype == TYPE_DATE || other->sqltype == TYPE_TIME) return;
  if (!empty(other->conversion) && !empty(literal->value) && !literal->numeric) {
    int status = 0;
    const std::string v = input_converted(text(literal->value), text(other->conversion), &status);
    // A text that the conversion refuses stays as written, and the flag is cleared all the same,
    // so it is not marked for another attempt.
    if (status == 0) {
      release(literal->value);
      literal->value = owned(v);
    }
    literal->needs_conv = 0;
    return;
  }
  literal->needs_conv = 1;
}

// Copies the index information of the operand that an index could serve. Without an operand the
// leaf keeps the zeros it was allocated with.
void take_index(prednode *p, const exprnode *from) {
  if (from == nullptr) return;
  p->index_info[0] = from->index_info[0];
  p->index_info[1] = from->index_info[1];
}

// Frees a leaf whose operands stay with the caller.
void drop_leaf(prednode *p) {
  p->operand1 = p->operand2 = p->operand3 = p->list = nullptr;
  FreePredTree(p);
}

// The external form of an IN-list element for message 950048.
std::string external(const exprnode *e) {
  // Dates and times are shown in readable form only once they are internal; while needs_conv is
  // set the value is still the user's own text. If the output conversion fails, the stored value
  // is shown.
  const char *code = e->sqltype == TYPE_DATE ? "D" : e->sqltype == TYPE_TIME ? "MTS" : nullptr;
  if (code == nullptr || e->needs_conv) return text(e->value);
  int32_t status = 0;
  const STR out = oconv(e->value, view(code), &status);
  return status == 0 ? text(out) : text(e->value);
}

// Checks and converts the elements of an IN list; false after warnings.
bool check_list(velmora::query::CompileContext &cx, const exprnode *left, exprnode *list) {
  // Elements are linked through their right pointers. The check stops at the first one that does
  // not fit, and elements before it may already have been rewritten.
  for (exprnode *e = list; e != nullptr; e = e->right) {
    // Empty values and markers have no type to check yet.
    if (empty(e->value) || is_marker(e)) continue;
    // As in check_operand, a typed literal beside a character operand goes back to its text before
    // the classes are compared.
    if (left->sqltype == TYPE_CHAR && e->sqltype != TYPE_CHAR && literal_chain(e)) {
      RestoreLiteralText(e);
    } else if (refuses_invalid_date(left->sqltype, e)) {
      return false;
    } else if (class_of(e->sqltype) != class_of(left->sqltype)) {
      warning(KQMSG_COMPARE_TYPES, class_name(left->sqltype), class_name(e->sqltype),
              statement_text(cx).c_str());
      warning(KQMSG_IN_LIST_ELEMENT, external(e).c_str());
      return false;
    }
    if (e->needs_conv && !left->numeric && !empty(left->conversion)) {
      int status = 0;
      const std::string v = input_converted(text(e->value), text(left->conversion), &status);
      // On success the element holds the internal form and its flag is cleared. On failure the
      // flag stays set, unlike in convert_against.
      if (status == 0) {
        release(e->value);
        e->value = owned(v);
        e->needs_conv = 0;
      }
    }
  }
  return true;
}

// The name leaf of a query-language comparison's field: the column and the
// name as written, for whoever reports the tree.
exprnode *name_leaf(const colref *r, coldesc *col) {
  // The texts are copied, so the leaf can be freed apart from the reference it was made from; the
  // column, table and found_in pointers are shared. A missing column counts as single-valued.
  auto *e = static_cast<exprnode *>(KQcalloc(1, sizeof(exprnode)));
  e->node_class = EXPR_CLASS_LEAF;
  e->kind = LEAF_COLUMN;
  e->value = owned(r->name);
  e->column = col;
  e->single_valued = col == nullptr || col->mv != 'M';
  auto *c = static_cast<colref *>(KQcalloc(1, sizeof(colref)));
  c->name = owned(r->name);
  c->item = owned(r->item);
  c->assoc = owned(r->assoc);
  c->multivalued = r->multivalued;
  c->table = r->table;
  c->classification = r->classification;
  c->found_in = r->found_in;
  e->ref = c;
  return e;
}

// Conversion codes are separated by value marks, and one that starts with A or F is taken to need
// other fields of the record. The search ends at the first empty code, so codes after it are not
// looked at.
bool reads_other_fields(const std::string &conv) {
  for (const std::string &v : split(conv, VM)) {
    if (v.empty()) break;
    if (v[0] == 'A' || v[0] == 'F') return true;
  }
  return false;
}

// Notes on the table that evaluating the column takes the record. A column at location 0 that is
// no key part needs it only when its conversion reads other fields.
void mark_record_need(tableref *t, const coldesc *col, const std::string &conv) {
  if (t == nullptr || col == nullptr) return;
  if (col->loc != 0 || col->keypart != 0) t->column_record = 1;
  if (!t->column_record && reads_other_fields(conv)) t->column_record = 1;
}

// The field's column of the current block, with its conversion taken over.
coldesc *field_column(velmora::query::CompileContext &cx, colref *ref, colattr *quals, tableref *table,
                      STR *conv) {
  // The descriptor still holds its conversion while the column is looked up. Afterwards the text
  // is moved to *conv, so freeing the descriptor does not free it and the caller owns it.
  itemdesc *d = BuildItemDesc(ref, quals);
  d->kind = COL_FIELD;
  coldesc *col = FindOrAddColumn(cx.block, table, d, nullptr);
  *conv = take(d->conv);
  FreeItemDesc(d);
  return col;
}

} // namespace

extern "C" {

// Returns 0 when the types fit and 1 after a warning.
KQ_EXPORT int CheckTypeCompatible(int left, int op, int right) {
  auto &cx = velmora::query::compile_context();
  // The range test relies on the pattern and sound-alike operators being numbered together from
  // CMP_MATCH to CMP_NOT_SAID. Only the left type is tested here; the class check below then
  // requires the right one to be character too.
  if (op >= CMP_MATCH && op <= CMP_NOT_SAID && left != TYPE_CHAR) {
    warning(KQMSG_PATTERN_NOT_CHARACTER);
    return 1;
  }
  if (class_of(left) != class_of(right)) {
    warning(KQMSG_COMPARE_TYPES, class_name(left), class_name(right), statement_text(cx).c_str());
    return 1;
  }
  return 0;
}

// Builds one leaf from operands that are already compiled. On every null return the operands still
// belong to the caller: the early returns come before the leaf exists, and the later ones go
// through drop_leaf. Literals may have been converted in place by then.
KQ_EXPORT prednode *MakePredicate(exprnode *left, exprnode *right, exprnode *third, int op, int column_flag,
                                  exprnode *list) {
  auto &cx = velmora::query::compile_context();
  // Markers must have their types first, because the checks below read the type of each operand.
  if (TypeMarkersOfPredicate(left, right, third, list) != 0) return nullptr;
  // CMP_SUBQUERY is a flag added to the operator. It is stripped for the comparisons here and read
  // again at the end for the correlated mark.
  const int code = op & ~CMP_SUBQUERY;
  if (left != nullptr && right != nullptr && code != CMP_EXISTS) {
    if (!check_operand(left, code, right)) return nullptr;
    if (!check_operand(left, code, third)) return nullptr;
  }
  auto *p = static_cast<prednode *>(KQcalloc(1, sizeof(prednode)));
  if (code == CMP_TRUE || code == CMP_FALSE || code == CMP_UNKNOWN) {
    p->compare = static_cast<int16_t>(code);
    return p;
  }
  if (code == CMP_EXISTS) {
    p->operand1 = left;
    p->compare = CMP_EXISTS;
    return p;
  }
  if (left != nullptr && right != nullptr) {
    // When the left side is fixed for this block, as an outer column or a literal, the index that
    // can help is the one on the right side.
    if (outer_reference(cx, left)) {
      take_index(p, right);
    } else if (left->node_class == EXPR_CLASS_LEAF && !is_column(left) && is_literal(left)) {
      take_index(p, right);
      convert_against(left, right);
    }
  }
  // Null tests, and calls with column_flag set, name the column in the leaf itself and take no
  // index information from the left operand.
  if (code == CMP_NULL || code == CMP_NOT_NULL || column_flag) {
    if (right != nullptr) right->needs_conv = left != nullptr && left->numeric ? 1 : 0;
    if (left != nullptr) p->column = left->column;
  } else if (right != nullptr) {
    if (outer_reference(cx, right)) {
      take_index(p, left);
    } else if (is_subquery(right)) {
      // A correlated sub-query gives a value that depends on the current row, so the left column's
      // index is offered only when the sub-query is not correlated.
      if (right->subquery == nullptr || !right->subquery->correlated) take_index(p, left);
    } else if (is_literal(right)) {
      take_index(p, left);
      convert_against(right, left);
    }
  }
  if ((code == CMP_BETWEEN || code == CMP_NOT_BETWEEN) && third != nullptr) {
    // The upper bound is converted before the comparison below, as the lower one was above, so
    // both are in the same form.
    if (is_literal(third)) convert_against(third, left);
    if (constant(right) && constant(third)) {
      // Bounds known now are put in order at once. BETWEEN 9 AND 5 is refused, while BETWEEN 5 AND
      // 5 gives order 0 and stands. Numbers compare as numbers, other values as text or
      // right-justified.
      const int order = right->numeric ? compare(right->value, third->value, 0)
                                       : comp(right->value, third->value, right->right_just ? 1 : 0);
      if (order > 0) {
        warning(KQMSG_BETWEEN_BOUNDS, statement_text(cx).c_str());
        drop_leaf(p);
        return nullptr;
      }
    }
  }
  p->operand1 = left;
  p->operand2 = right;
  p->operand3 = third;
  // Two columns of one table reference that share a non-empty association are marked, which also
  // keeps single_pair off below.
  if (is_column(left) && is_column(right) && left->column != nullptr && right->column != nullptr &&
      !empty(left->column->assoc) && left->column->tref == right->column->tref &&
      same(left->column->assoc, right->column->assoc))
    p->same_assoc = 1;
  p->single_pair = left != nullptr && left->single_valued && (right == nullptr || right->single_valued) &&
                   !is_subquery(right) && !p->same_assoc;
  // Only the left operand decides this letter; a missing one counts as single-valued.
  p->value_count = left == nullptr || left->single_valued ? 'S' : 'M';
  if (list != nullptr) {
    p->list = list;
    if (left != nullptr && !check_list(cx, left, list)) {
      drop_leaf(p);
      return nullptr;
    }
  }
  // Stored without the sub-query flag, so that whoever reads the leaf sees the bare operator.
  p->compare = static_cast<int16_t>(code);
  if (op & CMP_SUBQUERY)
    p->correlated = right != nullptr && right->subquery != nullptr ? right->subquery->correlated : 0;
  return p;
}

// The value stays in the form written unless a wildcard or a conversion changes it. With a second
// field the value is not used: that field gets a leaf of its own, hung on the left of the first.
// The caller owns the result, which is null when there is no field or when a WHEN condition is
// refused.
KQ_EXPORT prednode *MakeFieldPredicate(colref *field, int code, STR value, colref *second, colattr *quals,
                                       colattr *quals2) {
  auto &cx = velmora::query::compile_context();
  if (field == nullptr) return nullptr;
  auto *p = static_cast<prednode *>(KQcalloc(1, sizeof(prednode)));
  p->every = cx.block->every;
  p->compare = static_cast<int16_t>(code);
  coldesc *col = field_column(cx, field, quals, field->table, &p->conversion);
  p->column = col;
  p->value_count = col != nullptr && col->mv == 'M' ? 'M' : 'S';
  p->right_just = col != nullptr && col->just == 'R';
  p->operand1 = name_leaf(field, col);
  const std::string conv = text(p->conversion);
  mark_record_need(field->table, col, conv);
  if (second != nullptr) {
    auto *s = static_cast<prednode *>(KQcalloc(1, sizeof(prednode)));
    // A second field without a table belongs to the first table of the block.
    tableref *t = second->table != nullptr ? second->table : cx.block->tables;
    coldesc *c2 = field_column(cx, second, quals2, t, &s->conversion);
    s->column = c2;
    s->every = p->every;
    s->compare = p->compare;
    s->value_count = c2 != nullptr && c2->mv == 'M' ? 'M' : 'S';
    s->right_just = c2 != nullptr && c2->just == 'R';
    s->operand1 = name_leaf(second, c2);
    mark_record_need(t, c2, text(s->conversion));
    p->left = s;
    if (p->value_count == 'S' && s->value_count == 'S') p->single_pair = 1;
  } else {
    const std::string written = text(value);
    STR pattern = QuotePattern(value);
    const std::string translated = text(pattern);
    release(pattern);
    std::string v = written;
    // QuotePattern returns a text without wildcards unchanged, so any difference shows that there
    // were some.
    const bool wildcards = translated != written;
    if (cx.lex.LexPickSyntax && wildcards &&
        (code == CMP_EQ || code == CMP_NE || code == CMP_MATCH || code == CMP_NOT_MATCH)) {
      // In Pick syntax a wildcard turns equality into a pattern match: = "[SMITH" becomes
      // CMP_MATCH with the pattern ...'SMITH'.
      if (code == CMP_EQ) p->compare = CMP_MATCH;
      if (code == CMP_NE) p->compare = CMP_NOT_MATCH;
      v = translated;
    } else if (!conv.empty() && code >= CMP_GT && code <= CMP_LE && !v.empty() && !reads_other_fields(conv)) {
      // The operators from CMP_GT to CMP_LE get their constant in internal form here. Conversions
      // that read other fields are passed over, since a constant has no record to read them from.
      // A refused value gives a warning and stays as written.
      int status = 0;
      const std::string internal = input_converted(v, conv, &status);
      if (status != 0) {
        warning(KQMSG_VALUE_NOT_CONVERTED, v.c_str(), conv.c_str());
      } else {
        v = internal;
      }
    }
    p->value = owned(v);
  }
  const tableref *first = cx.block->tables;
  // The leaf offers an index only when the column is known, the first table has no inquire mark
  // and the every rule is not in force.
  if (col != nullptr && !(first != nullptr && first->inquire) && !p->every) {
    p->index_info[0] = col->index;
    p->index_info[1] = col->indexes;
  }
  if (p->value_count == 'S') p->single_pair = 1;
  // Inside a WHEN clause the field has to be multivalued; for any other the leaf is freed and null
  // is returned.
  if (velmora::query::work_registers().when_scope && p->value_count != 'M') {
    const std::string name = text(field->name);
    FreePredTree(p);
    fatal(KQMSG_WHEN_NOT_MULTIVALUED, name.c_str());
    return nullptr;
  }
  return p;
}

// Translates [, ] and ^ into a pattern: "[AB]" becomes ...'AB'... and "A^B" becomes 'A'1X'B'. A
// text without these characters is returned as it is, with no quotes added. The caller releases
// the result.
KQ_EXPORT STR QuotePattern(STR value) {
  const std::string s = text(value);
  if (s.find_first_of("^[]") == std::string::npos) return owned(s);
  // If the text already contains a quote, its author's quoting is kept and no quotes are added, so
  // ^ becomes a plain 1X.
  const bool quoted = s.find_first_of("'\"") != std::string::npos;
  std::string out;
  size_t i = 0;
  if (!s.empty() && s[0] == '[') {
    out += "...";
    i = 1;
  }
  if (!quoted) out += '\'';
  char run = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    // Inside a quoted run everything is copied as it stands: 'A^'^ becomes 'A^'1X, where only the
    // second ^ is a wildcard.
    if (run != 0) {
      out += c;
      if (c == run) run = 0;
      continue;
    }
    if (c == '^') {
      out += quoted ? "1X" : "'1X'";
      continue;
    }
    // A ] is a wildcard only as the last character, just as [ is only as the first. The literal is
    // closed before the dots, so the function returns here and skips the closing quote below.
    if (c == ']' && i + 1 == s.size()) {
      if (!quoted) out += '\'';
      out += "...";
      return owned(out);
    }
    if (c == '\'' || c == '"') {
      out += c;
      // A quote without a partner opens no run; otherwise the wildcards after it would be lost.
      if (s.find(c, i + 1) != std::string::npos) run = c;
      continue;
    }
    out += c;
  }
  if (!quoted) out += '\'';
  return owned(out);
}

// Only the value is encoded here; the code must already be in soundex form.
KQ_EXPORT int SaidMatch(STR value, STR code) {
  return same(STRsoundex(value), code) ? 1 : 0; // the code is in the run-time's own buffer
}

// Walks an operand and holds its multivalued columns to one association. *found must be null
// before the first operand of a predicate; the first multivalued column is kept there and later
// ones are compared with it. Returns 1 after a warning; literals and sub-queries pass.
KQ_EXPORT int CheckAssociation(exprnode *e, coldesc **found) {
  if (e == nullptr || is_subquery(e)) return 0;
  if (e->node_class == EXPR_CLASS_OPERATOR)
    return CheckAssociation(e->left, found) != 0 || CheckAssociation(e->right, found) != 0 ? 1 : 0;
  const coldesc *c = e->column;
  if (!is_column(e) || c == nullptr) return 0;
  if (c->mv == 'M') {
    if (*found == nullptr) {
      *found = e->column;
    } else if (!same((*found)->assoc, c->assoc)) {
      warning(KQMSG_WHEN_ASSOC_DIFFER);
      return 1;
    }
    return 0;
  }
  const tableref *t = c->tref;
  // A table reference opened on this association already delivers one row per association row, so
  // WHEN has no list of values left to test.
  if (t != nullptr && !empty(t->unnest) && same(t->unnest, c->assoc)) {
    warning(KQMSG_WHEN_UNNESTED);
    return 1;
  }
  return 0;
}

// Slots count from 1 here, and calls with a number out of range do nothing. The first column given
// stays in s.column, and a column already listed is not added twice.
KQ_EXPORT void AddAssocColumn(queryblock *block, int slot, coldesc *col) {
  if (block == nullptr || slot < 1 || slot > QB_ASSOC_MAX || col == nullptr) return;
  assocslot &s = block->assocs[slot - 1];
  if (s.column == nullptr) s.column = col;
  for (auto *e = static_cast<assoccol *>(s.columns); e != nullptr; e = e->next)
    if (e->col == col) return;
  auto *e = static_cast<assoccol *>(KQcalloc(1, sizeof(assoccol)));
  e->col = col;
  e->next = static_cast<assoccol *>(s.columns);
  s.columns = e;
}

// Runs over the predicate of one WHEN clause and files it under the slot of its association.
// Returns 1 after a warning. The first leaf claims the slot and moves the clause's predicate
// there; later leaves only add their columns and must name the same association.
KQ_EXPORT int GroupByAssociation(prednode *tree, int connective) {
  auto &cx = velmora::query::compile_context();
  if (tree == nullptr || tree == &PredFalse) return 0;
  // A range node counts as a single condition even though its op is not PRED_LEAF.
  if (tree->op != PRED_LEAF && tree->compare != CMP_RANGE) {
    if (GroupByAssociation(tree->left, connective) != 0) return 1;
    return GroupByAssociation(tree->right, connective);
  }
  coldesc *col = nullptr;
  // In SQL the three operands share one col, so they must agree on the association, and at least
  // one has to be multivalued. A query-language leaf simply gives its column.
  if (cx.sql_mode) {
    for (exprnode *operand : {tree->operand1, tree->operand2, tree->operand3})
      if (CheckAssociation(operand, &col) != 0) return 1;
    if (col == nullptr) {
      warning(KQMSG_WHEN_NO_MULTIVALUED);
      return 1;
    }
  } else {
    col = tree->column;
  }
  // A query-language leaf without a column has nothing to group.
  if (col == nullptr) return 0;
  queryblock *b = cx.block;
  const int index = b->assoc_last;
  if (index < 0 || index >= QB_ASSOC_MAX) {
    warning(KQMSG_TOO_MANY_ASSOCIATIONS);
    return 1;
  }
  assocslot &slot = b->assocs[index];
  // An empty name means that no leaf has claimed the current slot yet.
  if (empty(slot.name)) {
    if (cx.sql_mode) {
      const tableref *t = col->tref;
      if (t != nullptr && !empty(t->unnest) && same(t->unnest, col->assoc)) {
        warning(KQMSG_WHEN_UNNESTED);
        return 1;
      }
      const stmthdr *h = cx.stmt->header;
      // An INSERT has no selected columns to look for; in other statements a column of the
      // association must be in the output or the SET list.
      if (h == nullptr || (h->kind != STMT_INSERT_VALUES && h->kind != STMT_INSERT_SELECT)) {
        bool selected = false;
        for (const outcol *c = cx.stmt->outcols; c != nullptr && !selected; c = c->next)
          selected = c->column != nullptr && same(c->column->assoc, col->assoc);
        // An UPDATE's columns are the ones its SET list assigns.
        for (const dmlassign *a = cx.stmt->set_list; a != nullptr && !selected; a = a->next)
          selected = a->target != nullptr && a->target->column != nullptr && same(a->target->column->assoc, col->assoc);
        if (!selected) {
          warning(KQMSG_WHEN_NOT_SELECTED);
          return 1;
        }
      }
    }
    for (int i = 0; i < b->assoc_count && i < QB_ASSOC_MAX; ++i) {
      assocslot &named = b->assocs[i];
      if (i == index || empty(named.name) || !same(named.name, col->assoc)) continue;
      // A later WHEN clause on an association met before: one predicate.
      if (b->when != nullptr)
        named.predicate =
            MakeLogicNode(static_cast<prednode *>(named.predicate), connective, b->when, ORIGIN_CLAUSE);
      b->when = nullptr;
      // The earlier slot becomes the current one. As it already has a name, the repeated call
      // skips this branch and only adds the column, so the recursion goes one level deep.
      b->assoc_last = static_cast<int16_t>(i);
      return GroupByAssociation(tree, connective);
    }
    slot.table = col->tref;
    slot.name = owned(col->assoc);
    // The predicate moves to the slot and the block lets go of it, so it has one owner and is not
    // filed again with the next leaf.
    slot.predicate = b->when;
    b->when = nullptr;
    slot.columns = nullptr;
    // The count only grows, so going back to an earlier slot does not hide later ones.
    if (index >= b->assoc_count) b->assoc_count = static_cast<int16_t>(index + 1);
    AddAssocColumn(b, index + 1, col);
    return 0;
  }
  AddAssocColumn(b, index + 1, col);
  if (!same(slot.name, col->assoc)) {
    warning(KQMSG_WHEN_ASSOC_DIFFER);
    return 1;
  }
  return 0;
}

} // extern "C"
