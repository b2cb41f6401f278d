// Expression nodes: the leaves (columns, literals, list elements, values
// filled at run time, USER, parameter markers, scalar sub-queries), their
// typing and conversion to internal form, the typing of parameter markers
// from what they meet, null-only value lists, and the release of a tree by
// each of its holders.
#include <cstring>
#include <string>

#include "column_text.h"
#include "expr_internal.h"
#include "velmora/compile_context.h"
#include "velmora/conv.h"
#include "velmora/errors.h"
#include "velmora/nlstext.h"
#include "velmora/query_eval.h"
#include "velmora/query_exprs.h"
#include "velmora/query_parser.h"
#include "velmora/sqlinfo.h"

namespace velmora::query::expr {

using namespace velmora::query::cols;

// Strips only the space character, not tabs or marks. A text of nothing but blanks gives an empty
// string, tested first because there is then no first non-blank position to cut from.
std::string trimmed(const std::string &s) {
  const size_t a = s.find_first_not_of(' ');
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

// One pass over sign, mantissa and exponent, with no trimming, so a surrounding blank makes the
// text fail. ".5" and "5." both pass, since one digit on either side of the separator is enough.
bool is_number_text(const std::string &s, char separator) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool digits = false, point = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == separator && !point) {
      point = true;
    } else {
      // A second separator also ends the mantissa here. "1.2.3" stops at index 3 and then fails
      // the final test that the whole text was used up.
      break;
    }
  }
  if (!digits) return false;
  if (i < s.size() && (s[i] == 'E' || s[i] == 'e')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
      ++i;
    // An exponent letter must be followed by a digit, so "1E" and "1E+" are refused.
    if (i == start) return false;
  }
  return i == s.size();
}

namespace {

bool converts(const std::string &s, const char *code) {
  int32_t status = 0;
  kq_iconv(view(s), view(code), &status);
  return status == 0;
}

} // namespace

// Looks at separators only, not at digits or ranges: "a/b/c" is date-shaped. One separator with a
// count of exactly two is enough, whatever the counts of the others.
bool date_shaped(const std::string &s) {
  int blanks = 0, slashes = 0, dashes = 0;
  for (char c : s) {
    blanks += c == ' ';
    slashes += c == '/';
    dashes += c == '-';
  }
  return blanks == 2 || slashes == 2 || dashes == 2;
}

bool is_date_text(const std::string &s) {
  return date_shaped(s) && converts(s, "D");
}

bool is_time_text(const std::string &s) {
  return s.find(':') != std::string::npos && converts(s, "MTS");
}

// With NLS on, every byte except a UTF-8 continuation byte (binary 10xxxxxx) is counted, so the
// two bytes C3 A9 make one character. The bytes are not validated.
int32_t character_count(const std::string &s) {
  if (!NLSon) return static_cast<int32_t>(s.size());
  int32_t n = 0;
  for (unsigned char c : s)
    n += (c & 0xC0) != 0x80;
  return n;
}

// Descends through left and right of operators only. The next_value and next_element chains are
// not followed, so a caller holding a chain must test its nodes one by one.
bool holds_marker(const exprnode *n) {
  if (n == nullptr) return false;
  if (n->node_class == EXPR_CLASS_LEAF) return is_marker(n);
  return holds_marker(n->left) || holds_marker(n->right);
}

// On failure the text comes back unchanged, so the status is the only sign that the result is not
// in internal form.
std::string input_converted(const std::string &value, const std::string &conv, int *status) {
  int32_t st = 0;
  const STR out = kq_iconv(view(value), view(conv), &st);
  *status = st;
  return st == 0 ? text(out) : value;
}

bool refuses_invalid_date(int wanted, const exprnode *value) {
  if (wanted != TYPE_DATE || value == nullptr || value->node_class == EXPR_CLASS_OPERATOR ||
      (value->kind != LEAF_LITERAL && value->kind != LEAF_ELEMENT) || value->sqltype != TYPE_CHAR)
    return false;
  // Outer blanks are removed before the shape test, because date_shaped counts blanks and padding
  // could otherwise make or spoil the count of two.
  const std::string written = trimmed(text(value->value));
  if (!date_shaped(written)) return false;
  warning(KQMSG_DATE_NOT_VALID, written.c_str());
  return true;
}

} // namespace velmora::query::expr

namespace {

using namespace velmora::query::cols;
using namespace velmora::query::expr;


// The three names are duplicated so that the node can release its reference independently of the
// caller's. The table and column pointers stay shared.
colref *copy_ref(const colref *r) {
  auto *c = static_cast<colref *>(KQcalloc(1, sizeof(colref)));
  c->name = owned(r->name);
  c->item = owned(r->item);
  c->assoc = owned(r->assoc);
  c->multivalued = r->multivalued;
  c->table = r->table;
  c->column = r->column;
  c->classification = r->classification;
  c->correlated = r->correlated;
  c->found_in = r->found_in;
  return c;
}

bool character_or_bit_code(int code) {
  return code == SQLT_CHAR || code == SQLT_VARCHAR || code == SQLT_NCHAR || code == SQLT_NVARCHAR ||
         code == SQLT_BIT || code == SQLT_VARBIT;
}

// Whether a column of this table reference keeps its value as written:
// an INSERT's value for a view's column. A view's rows come in their
// internal form (the view's dictionary converts them for output), so the
// columns a query reads from a view are compared and computed as a base
// table's are.
bool view_needs_conversion(velmora::query::CompileContext &cx, const tableref *t, const exprnode *n) {
  if (t == nullptr || t->fd == nullptr || t->fd->fd_type != FT_TYPE41) return false;
  if (n->sqltype == TYPE_DATE || n->sqltype == TYPE_TIME) return false;
  const stmthdr *h = cx.stmt != nullptr ? cx.stmt->header : nullptr;
  const int kind = h != nullptr ? h->kind : 0;
  // Only the table being inserted into qualifies; another view that the same statement reads does
  // not.
  return kind == STMT_INSERT_VALUES && cx.stmt->insert_target == t;
}

// An A or F code can read other fields of the record, so its presence decides whether the record
// is needed. The scan ends at the first empty code, and codes after it are not considered.
bool conversion_reads_fields(const std::string &conv) {
  for (const std::string &v : split(conv, VM)) {
    if (v.empty()) break;
    if (v[0] == 'A' || v[0] == 'F') return true;
  }
  return false;
}

// Builds the dictionary descriptor for the reference, copies its typing into the node, registers
// the column with the current block, then settles whether the key alone can supply the value.
exprnode *column_leaf(velmora::query::CompileContext &cx, colref *ref) {
  auto *n = static_cast<exprnode *>(KQcalloc(1, sizeof(exprnode)));
  n->node_class = EXPR_CLASS_LEAF;
  n->kind = LEAF_COLUMN;
  n->written_name = owned(ref->name);
  itemdesc *d = BuildItemDesc(ref, nullptr);
  // The key part is settled before the descriptor goes to FindOrAddColumn below.
  if (d->keypart == 0 && !empty(d->correl))
    d->keypart = static_cast<uint16_t>(KeyPartOf(d->itemtype, ref->name, d->correl, ref->table));
  d->kind = COL_FIELD;
  n->field_position = d->itemno;
  n->conversion = owned(d->conv);
  n->sqltype = static_cast<int16_t>(d->typeclass);
  n->numeric = static_cast<int16_t>(d->numeric);
  n->approx = static_cast<int16_t>(d->approx);
  n->right_just = d->just == 'R';
  if (character_or_bit_code(d->sqltype)) {
    n->type_code = static_cast<int16_t>(d->sqltype);
    n->length = d->length;
  } else if (n->sqltype == TYPE_NUMERIC || n->sqltype == TYPE_INTEGER) {
    n->length = d->length;
    n->scale = static_cast<int16_t>(d->scale);
  }
  coldesc *col = ref->table != nullptr ? FindOrAddColumn(cx.block, ref->table, d, nullptr) : nullptr;
  // The node took its own copy of the conversion above, so the descriptor can go once the column
  // has been registered.
  FreeItemDesc(d);
  n->column = col;
  n->single_valued = col == nullptr || col->mv != 'M';
  n->value = owned(ref->name);
  n->dict_item = owned(ref->item);
  n->classification = static_cast<int16_t>(ref->classification & 0xFFFF);
  n->outer = static_cast<int16_t>(ref->correlated != 0);
  n->found_in = ref->found_in;
  n->ref = copy_ref(ref);
  tableref *t = ref->table;
  n->needs_conv = view_needs_conversion(cx, t, n);
  // Location 0 with no correlative is the record key, which needs no record read. Any other column
  // marks its table as needing the record.
  if (col != nullptr && col->loc == 0 && empty(col->correl)) {
    n->key_only = 1;
  } else if (t != nullptr) {
    t->column_record = 1;
  }
  // A key column can still need the record when its conversion holds an A or F code, so the
  // key-only mark just given is withdrawn.
  if (t != nullptr && !t->column_record && conversion_reads_fields(text(n->conversion))) {
    t->column_record = 1;
    n->key_only = 0;
  }
  if (col != nullptr && !velmora::query::work_registers().from_complete) {
    n->index_info[0] = col->index;
    n->index_info[1] = col->indexes;
  }
  return n;
}

// The block is referenced, not copied, and FreeExprTree does not release it. The first output
// column decides whether the leaf is single-valued; a set function there yields one value even
// over a multivalued operand.
exprnode *subquery_leaf(queryblock *block) {
  auto *n = static_cast<exprnode *>(KQcalloc(1, sizeof(exprnode)));
  n->node_class = EXPR_CLASS_LEAF;
  n->kind = LEAF_SUBQUERY;
  n->subquery = block;
  const outcol *first = block != nullptr ? block->outcols : nullptr;
  const exprnode *e = first != nullptr ? first->expression : nullptr;
  n->single_valued = e == nullptr || e->single_valued || e->set_function != 0;
  return n;
}

// The type argument is either a type class or LEAF_LITERAL, which means plain character text. Any
// other value falls to the default case, where the text itself is classified.
void type_from_letter(exprnode *n, int type, const std::string &s) {
  switch (type) {
  case TYPE_BIT:
    n->sqltype = TYPE_BIT;
    return;
  case TYPE_DATE:
  case TYPE_TIME:
    n->sqltype = static_cast<int16_t>(type);
    n->right_just = 1;
    return;
  case TYPE_INTEGER:
    n->sqltype = TYPE_INTEGER;
    n->numeric = 1;
    n->right_just = 1;
    return;
  case TYPE_NUMERIC:
    n->sqltype = TYPE_NUMERIC;
    n->numeric = 1;
    n->right_just = 1;
    return;
  case LEAF_LITERAL:
    n->sqltype = TYPE_CHAR;
    n->type_code = SQLT_VARCHAR;
    n->length = character_count(s);
    return;
  default: {
    const itemdesc *d = ClassifyLiteral(view(s), n->kind == LEAF_NUMBER || n->kind == LEAF_ELEMENT ? TYPE_NUMERIC : 0);
    n->sqltype = static_cast<int16_t>(d->typeclass);
    n->numeric = static_cast<int16_t>(d->numeric);
    n->approx = static_cast<int16_t>(d->approx);
    n->right_just = d->just == 'R';
    if (character_or_bit_code(d->sqltype)) {
      n->type_code = static_cast<int16_t>(d->sqltype);
      n->length = d->length;
    } else if (n->sqltype == TYPE_NUMERIC || n->sqltype == TYPE_INTEGER) {
      n->length = d->length;
      n->scale = static_cast<int16_t>(d->scale);
    }
  }
  }
}

// A bit, date or time literal in internal form; the text as written kept.
void convert_literal(velmora::query::CompileContext &cx, exprnode *n) {
  const std::string s = text(n->value);
  int status = 0;
  if (n->sqltype == TYPE_BIT) {
    const int radix = cx.lex.LexRadix;
    const bool binary = radix == 'B' || radix == 'b';
    const std::string bits = input_converted(s, binary ? "BB" : "BX", &status);
    if (status == 0) {
      release(n->as_written);
      n->as_written = owned(std::string(binary ? "B'" : "X'") + s + "'");
      release(n->value);
      n->value = owned(bits);
      const int last = bits.empty() ? 0 : static_cast<unsigned char>(bits.back()) & 7;
      // Four per internal byte, less 8, plus the low three bits of the last byte: three bytes
      // ending in one whose low bits are 5 give 12 - 8 + 5 = 9.
      n->length = static_cast<int32_t>(4 * bits.size()) - 8 + last;
    }
    n->needs_conv = 0;
    return;
  }
  // A ten-character text with dashes at positions 4 and 7, such as 2024-01-31, gets an explicit
  // year-month-day code instead of leaving the order of its parts to plain D. The length is tested
  // first so that both positions exist.
  const bool ymd = s.size() == 10 && s[4] == '-' && s[7] == '-';
  const char *code = n->sqltype == TYPE_TIME ? "MTS" : ymd ? "D-YMD[4,2,2]" : "D";
  const std::string internal = input_converted(s, code, &status);
  if (status == 0) {
    release(n->as_written);
    // The written text must be moved out before value is overwritten, as this is its only copy in
    // the node.
    n->as_written = take(n->value);
    n->value = owned(internal);
  }
  n->numeric = 0;
  n->needs_conv = 0;
}

// The constant (or parameter) column of a literal leaf.
void constant_column(velmora::query::CompileContext &cx, exprnode *n) {
  if (cx.block == nullptr) return;
  itemdesc d{};
  d.sqltype = SQLT_NONE;
  d.loc = LOC_COMPUTED;
  d.just = n->right_just ? 'R' : 'L';
  d.mv = 'S';
  d.typeclass = n->sqltype;
  // A parameter or run-time value is not known at compile time, so its column carries no constant
  // text.
  if (n->kind == LEAF_PARAM || n->kind == LEAF_RUNTIME) {
    d.kind = COL_PARAM;
  } else {
    d.kind = COL_CONSTANT;
    d.constval = owned(n->value);
  }
  tableref *t = cx.block->tables;
  // A run-time leaf belongs to the table the parser is working on, if there is one;
  // row_pseudo_column later takes the association row from the column's table.
  if (n->kind == LEAF_RUNTIME && cx.parse.ColumnTableRef != nullptr)
    t = static_cast<tableref *>(cx.parse.ColumnTableRef);
  n->column = FindOrAddColumn(cx.block, t, &d, nullptr);
  release(d.constval);
}

// The marker typing walk's saved values.
struct MarkerWalk {
  int type = 0, approx = 0, scale = 0;
  // A date operand whose type the next marker takes over, set while walking a subtraction that
  // must yield an integer.
  exprnode *source = nullptr;
  exprnode *last_operator = nullptr;
};
// Shared by derive and type_marker across the recursion, so only one walk can be under way at a
// time. DeriveMarkerType clears it when asked to reset.
MarkerWalk g_walk;

// The letter 'i' is internal to the walk: an integer number of days standing beside a date that
// has already been met.
bool numeric_letter(int type) {
  return type == TYPE_INTEGER || type == 'i' || type == TYPE_NUMERIC || type == TYPE_APPROX;
}

// Types one marker, passes the type on to its parameter, column, target and operator, and returns
// the letter the rest of the walk should carry.
int type_marker(exprnode *m, int type, int approx, int scale, exprnode *target) {
  if (m->param != nullptr) m->param->target = target;
  int reached = type;
  // For a date column minus a marker, wanted as an integer, the marker must itself be a date, so
  // it copies the column's typing rather than the wanted one.
  if (g_walk.source != nullptr) {
    const exprnode *s = g_walk.source;
    m->sqltype = s->sqltype;
    m->approx = s->approx;
    m->numeric = s->numeric;
    m->needs_conv = s->sqltype == TYPE_DATE || s->sqltype == TYPE_TIME ? 0 : 1;
  } else {
    const int letter = type == 'i' ? TYPE_INTEGER : type;
    m->sqltype = static_cast<int16_t>(letter);
    m->approx = static_cast<int16_t>(approx);
    m->numeric = numeric_letter(type);
    m->scale = static_cast<int16_t>(scale);
    release(m->conversion);
    // Scale 2 gives the conversion MD2. Approximate numbers and scales outside 1 to 9 are left
    // without one.
    if (letter == TYPE_NUMERIC && !approx && scale > 0 && scale <= 9) m->conversion = owned("MD" + std::to_string(scale));
    m->needs_conv = letter == TYPE_TIME || letter == TYPE_DATE ? 0 : 1;
    // Once a marker has become the date, whatever is combined with it is a day count. In "? + ?"
    // wanted as a date, the first marker is a date and the second an integer.
    if (letter == TYPE_DATE) reached = 'i';
  }
  if (m->column != nullptr) m->column->typeclass = m->sqltype;
  if (m->param != nullptr) m->param->type = m->sqltype;
  // A day count must not retype its target, or the date expression around it would turn into an
  // integer.
  if (target != nullptr && target != m && type != 'i') {
    target->sqltype = m->sqltype;
    target->approx = m->approx;
    target->numeric = m->numeric;
    target->scale = m->scale;
  }
  // The last operator is recorded only after its left side has been walked, so a marker met before
  // that falls back to the target, provided the target is an operator.
  exprnode *op = g_walk.last_operator != nullptr ? g_walk.last_operator
                 : target != nullptr && target->node_class == EXPR_CLASS_OPERATOR ? target
                                                                                   : nullptr;
  if (op != nullptr) {
    op->numeric = m->numeric;
    op->needs_conv = m->needs_conv;
  }
  return reached;
}

// Walks left to right, handing the letter returned by the left side to the right side, so what
// stands first influences how a later marker is typed.
int derive(exprnode *n, int type, int approx, int scale, exprnode *target) {
  if (n == nullptr) return type;
  g_walk.type = type;
  if (type == TYPE_NUMERIC && approx) type = TYPE_APPROX;
  if (is_marker(n)) return type_marker(n, type, approx, scale, target);
  if (n->node_class == EXPR_CLASS_LEAF) {
    const bool dated = n->sqltype == TYPE_DATE && (n->kind == LEAF_COLUMN || is_literal_kind(n->kind));
    if (dated && target != nullptr && target->sqltype == TYPE_DATE) {
      if (type == TYPE_INTEGER) {
        g_walk.source = n;
        return type;
      }
      if (type == TYPE_DATE) {
        g_walk.approx = g_walk.scale = 0;
        // The column or literal has supplied the date itself. In "date column + ?" wanted as a
        // date, the marker therefore becomes an integer.
        return 'i';
      }
      return type;
    }
    g_walk.source = nullptr;
    return type;
  }
  const int after = derive(n->left, type, approx, scale, target);
  // Only a subtraction lets its right side inherit the left side's date; with any other operator
  // the source is dropped.
  if (n->kind != OP_MINUS) g_walk.source = nullptr;
  g_walk.last_operator = n;
  return derive(n->right, after, after == 'i' ? 0 : approx, after == 'i' ? 0 : scale, target);
}

} // namespace

extern "C" {

// For a column or sub-query, source is the colref or queryblock and value is ignored. For the
// other kinds source is ignored and the text is copied.
KQ_EXPORT exprnode *MakeLiteralNode(void *source, STR value, int kind, int type) {
  auto &cx = velmora::query::compile_context();
  if (kind == LEAF_COLUMN) return column_leaf(cx, static_cast<colref *>(source));
  if (kind == LEAF_SUBQUERY) return subquery_leaf(static_cast<queryblock *>(source));
  auto *n = static_cast<exprnode *>(KQcalloc(1, sizeof(exprnode)));
  n->node_class = EXPR_CLASS_LEAF;
  n->kind = static_cast<int16_t>(kind);
  // is_marker accepts either kind or node_type, so a parameter is recognised by both fields.
  if (kind == LEAF_ELEMENT || kind == LEAF_PARAM) n->node_type = static_cast<int16_t>(kind);
  n->single_valued = 1;
  const std::string s = text(value);
  if (kind == LEAF_ELEMENT || kind == LEAF_LITERAL || kind == LEAF_NUMBER || kind == LEAF_RUNTIME) {
    type_from_letter(n, type, s);
    n->value = owned(s);
  } else if (kind == LEAF_USER) {
    char *name = DBget_auth_name();
    n->value = owned(std::string(name != nullptr ? name : ""));
    if (name != nullptr) KQfree(name);
  } else if (kind == LEAF_PARAM) {
    n->needs_conv = 1;
  }
  // Tested before the date and time case: a run-time leaf may carry such a type, but its value is
  // made for each row and there is no literal to convert.
  if (kind == LEAF_RUNTIME) {
    n->needs_conv = 0;
    n->numeric = 0;
  } else if (n->sqltype == TYPE_BIT || n->sqltype == TYPE_DATE || n->sqltype == TYPE_TIME) {
    convert_literal(cx, n);
  } else {
    n->needs_conv = 1;
  }
  if (kind == LEAF_ELEMENT) return n;
  // Must follow the conversion above, because the column takes its constant text and type class
  // from the node as they stand now.
  constant_column(cx, n);
  return n;
}

// The refcount holds the number of holders beyond the first: a node with count 2 survives two
// calls and is freed by the third. Children and both chains are released only with the last
// holder. Column, parameter and sub-query pointers are left alone.
KQ_EXPORT void FreeExprTree(exprnode *tree) {
  if (tree == nullptr) return;
  if (tree->refcount > 0) {
    --tree->refcount;
    return;
  }
  FreeExprTree(tree->left);
  FreeExprTree(tree->right);
  FreeExprTree(tree->next_element);
  FreeExprTree(tree->next_value);
  for (STR *s : {&tree->value, &tree->conversion, &tree->display, &tree->dict_item, &tree->current,
                 &tree->written_name, &tree->as_written, &tree->extra[0], &tree->extra[1]})
    release(*s);
  if (tree->kind == LEAF_COLUMN && tree->node_class == EXPR_CLASS_LEAF && tree->ref != nullptr)
    FreeColumnRef(tree->ref);
  FreeSetFunctionState(tree);
  KQfree(tree);
}

KQ_EXPORT int ValueAllNull(STR value) {
  auto &cx = velmora::query::compile_context();
  const queryblock *top = cx.stmt;
  // The statement's first table decides, or the insert target when it has none.
  const tableref *t = top != nullptr ? (top->tables != nullptr ? top->tables : top->insert_target) : nullptr;
  const bool plain = t == nullptr || TableSica(t) == nullptr;
  const std::string s = text(value);
  if (s.empty() || static_cast<unsigned char>(s.back()) == VM) return plain ? 1 : 0;
  if (static_cast<unsigned char>(s.back()) != SQLNULL_BYTE) return 0;
  // Empty elements between value marks count as null beside explicit null bytes; a single real
  // value makes the answer 0.
  for (const std::string &e : split(s, VM))
    if (!e.empty() && !(e.size() == 1 && static_cast<unsigned char>(e[0]) == SQLNULL_BYTE)) return 0;
  return 1;
}

// Every node of the chain must be a leaf holding the one null byte, or an empty value where the
// table has no SICA. An empty chain counts as all null.
KQ_EXPORT int ValuesAllNull(exprnode *chain) {
  auto &cx = velmora::query::compile_context();
  const queryblock *top = cx.stmt;
  const tableref *t = top != nullptr ? (top->tables != nullptr ? top->tables : top->insert_target) : nullptr;
  const bool plain = t == nullptr || TableSica(t) == nullptr;
  for (const exprnode *n = chain; n != nullptr; n = n->next_value) {
    if (n->node_class != EXPR_CLASS_LEAF) return 0;
    if (n->value.length == 1 && n->value.data[0] == SQLNULL_BYTE) continue;
    if (empty(n->value) && plain) continue;
    return 0;
  }
  return 1;
}

// Without reset, the date source and last operator of the previous walk stay in force for this
// tree.
KQ_EXPORT int DeriveMarkerType(exprnode *tree, int type, int approx, int scale, exprnode *target, int reset) {
  if (reset) g_walk = MarkerWalk{};
  g_walk.approx = approx;
  g_walk.scale = scale;
  return derive(tree, type, approx, scale, target);
}

// Each value is typed from its own fields and is its own target. The reset keeps one value's date
// or operator from affecting the next.
KQ_EXPORT void DeriveMarkerTypes(exprnode *chain) {
  for (exprnode *n = chain; n != nullptr; n = n->next_value)
    DeriveMarkerType(n, n->sqltype, n->approx, n->scale, n, 1);
}

// Returns 1, after a warning and with nothing typed, when markers stand on both sides and neither
// can type the other; otherwise 0. The list is linked through right here, not next_value.
KQ_EXPORT int TypeMarkersOfPredicate(exprnode *left, exprnode *right, exprnode *third, exprnode *list) {
  const bool left_marker = holds_marker(left);
  bool list_marker = false;
  for (const exprnode *n = list; n != nullptr && !list_marker; n = n->right)
    list_marker = holds_marker(n);
  if (left_marker && (holds_marker(right) || holds_marker(third) || list_marker)) {
    warning(KQMSG_MARKERS_BOTH_SIDES);
    return 1;
  }
  // The side without markers supplies the type. In "? IN (1, 2)" there is no right operand, so the
  // first list element types the marker; in "column BETWEEN ? AND ?" the column types both.
  const exprnode *source = !left_marker ? left : right != nullptr && !holds_marker(right) ? right : list;
  const int type = source != nullptr ? source->sqltype : 0;
  const int approx = source != nullptr ? source->approx : 0;
  const int scale = source != nullptr ? source->scale : 0;
  for (exprnode *operand : {left, right, third})
    if (holds_marker(operand)) DeriveMarkerType(operand, type, approx, scale, operand, 1);
  // The list is typed only when it is the sole right-hand side.
  if (right == nullptr && third == nullptr)
    for (exprnode *n = list; n != nullptr; n = n->right)
      if (holds_marker(n)) DeriveMarkerType(n, type, approx, scale, n, 1);
  return 0;
}

} // extern "C"
