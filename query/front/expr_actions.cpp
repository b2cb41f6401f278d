// The grammar's actions of SQL search conditions and value expressions:
// leaves for literals, numbers, columns and markers, operator nodes,
// comparisons, BETWEEN, IN lists, patterns, sound-alike words and null
// tests, joined by AND, OR and NOT. A finished value expression waits on
// the pending expression stack and a finished condition on the pending
// predicate stack until the rule that uses it takes it off, so that a parse
// that fails part way frees them.
#include <algorithm>
#include <string>

#include "column_text.h"
#include "exec/expr_internal.h"
#include "front/pending_trees.h"
#include "parser_actions.h"
#include "query_internal.h"
#include "velmora/compile_context.h"
#include "velmora/errors.h"
#include "velmora/query_exprs.h"
#include "velmora/query_parser.h"
#include "velmora/strtext.h"

namespace velmora::query {

namespace {

using namespace velmora::query::cols;

// expr_literal and expr_special leave this number in LexLastToken, so the lexer's state is the
// same after either kind of leaf.
constexpr int kFieldToken = 263;

// The grammar's rules pass nodes about as integers. 0 reads back as a null pointer, which is how
// an action's failure reaches the rule that called it.
exprnode *as_expr(intptr_t v) {
  return reinterpret_cast<exprnode *>(v);
}
prednode *as_pred(intptr_t v) {
  return reinterpret_cast<prednode *>(v);
}
intptr_t value(const void *p) {
  return reinterpret_cast<intptr_t>(p);
}

// Once off the pending stack a tree belongs to the caller, which must build it into a larger tree
// or free it on each path out. The clean-up after a failed parse no longer finds it.
exprnode *take_expr(CompileContext &cx, intptr_t v) {
  return unpend(cx.parse.PendingExprTrees, as_expr(v));
}
prednode *take_pred(CompileContext &cx, intptr_t v) {
  return unpend(cx.parse.PendingPredTrees, as_pred(v));
}

// Takes the result of a node maker as it comes: a null node, like a failed push, gives 0.
intptr_t pend_pred(prednode *p) {
  if (p == nullptr || PushPredTree(p) != 0) return 0;
  return value(p);
}

// A comparison's predicate, pushed; the operands freed when none is made.
intptr_t compared(exprnode *left, exprnode *right, exprnode *third, int code, exprnode *list) {
  // The operands must already be off the pending stack, because they are freed below when no
  // predicate is made.
  prednode *p = MakePredicate(left, right, third, code, 0, list);
  if (p == nullptr) {
    for (exprnode *e : {left, right, third, list})
      FreeExprTree(e);
    return 0;
  }
  return pend_pred(p);
}

exprnode *literal_of(const std::string &text, int kind) {
  return MakeLiteralNode(nullptr, view(text), kind, 0);
}

} // namespace

// Frees a node unless it waits on the pending stack, whose own clean-up would free it a second
// time. Only the roots on the stack are compared, so a node already built into a larger tree must
// not be passed.
void drop_unfinished_expr(CompileContext &cx, intptr_t node) {
  exprnode *n = as_expr(node);
  if (n == nullptr) return;
  for (const exprnode *e : cx.parse.PendingExprTrees)
    if (e == n) return;
  FreeExprTree(n);
}

// Makes a leaf of the saved word. It is a number unless the caller passes number as 0 and the word
// was quoted; a quoted word read with a radix is typed as bits.
intptr_t expr_literal(CompileContext &cx, int number) {
  const WorkRegisters &w = work_registers();
  int kind = LEAF_NUMBER;
  int type = 0;
  if (!number && w.saved_quoted) {
    kind = LEAF_LITERAL;
    if (cx.lex.LexRadix != 0) type = TYPE_BIT;
  }
  exprnode *n = MakeLiteralNode(nullptr, view(w.saved_word), kind, type);
  cx.lex.LexLastToken = kFieldToken;
  return value(n);
}

intptr_t expr_special(CompileContext &cx, int kind, int type) {
  exprnode *n = MakeLiteralNode(nullptr, STR{0, nullptr}, kind, type);
  cx.lex.LexLastToken = kFieldToken;
  return value(n);
}

intptr_t expr_assoc_row(CompileContext &cx) {
  // The association row of the table the last column word named, else of
  // the statement's first table: only an association reference, or an
  // unnested table, numbers its rows.
  auto *t = static_cast<tableref *>(cx.parse.ColumnTableRef);
  if (t == nullptr && cx.stmt != nullptr) t = cx.stmt->tables;
  if (t == nullptr || empty(t->unnest)) {
    warning(KQMSG_ASSOC_ROW_NOT_UNNESTED);
    return 0;
  }
  // A table without an fd counts here as one that is not FT_TYPE41, so it too is refused once
  // value_count is above zero.
  if ((t->fd == nullptr || t->fd->fd_type != FT_TYPE41) && t->value_count > 0) {
    warning(KQMSG_ASSOC_ROW_POSITIONS_BUILT);
    return 0;
  }
  // When the statement's first table was the fallback, this records it as the table the row number
  // belongs to.
  cx.parse.ColumnTableRef = t;
  return expr_special(cx, LEAF_RUNTIME, TYPE_NUMERIC);
}

intptr_t expr_alias(CompileContext &cx) {
  // The alias names an output column of the block whose table holds it
  // (the number its temporary item carries).
  const int number = ExpAliasNumber(view(work_registers().field_item));
  const void *holder = cx.parse.ColumnTableRef;
  queryblock *b = cx.block;
  // Searches outwards from the current block for the one whose table list holds the table
  // reference. Without a holder, or when no block lists it, the current block stays the choice.
  for (queryblock *q = cx.block; q != nullptr && holder != nullptr; q = q->parent) {
    bool found = false;
    for (const tableref *t = q->tables; t != nullptr && !found; t = t->next)
      found = t == holder;
    if (found) {
      b = q;
      break;
    }
  }
  // Aliases count from 1, so number 3 steps twice from the first output column. Running off the
  // list, or reaching a column without an expression, ends in the warning below.
  outcol *c = b != nullptr ? b->outcols : nullptr;
  for (int i = 1; c != nullptr && i < number; ++i)
    c = c->next;
  exprnode *tree = c != nullptr ? c->expression : nullptr;
  if (tree == nullptr) {
    warning(KQMSG_ALIAS_SET_FUNCTION);
    return 0;
  }
  if (ExpAliasUse(tree) != 0) return 0;
  // The tree is shared with the output column, not copied, and the added count stands for this
  // second holder. It is taken after the last refusal, so a refused alias leaves the count as it
  // was.
  ++tree->refcount;
  return value(tree);
}

intptr_t expr_column(CompileContext &, intptr_t field) {
  colref *ref = reinterpret_cast<colref *>(field);
  if (ref == nullptr) return 0;
  return value(MakeLiteralNode(ref, STR{0, nullptr}, LEAF_COLUMN, 0));
}

// The marker is made for the block being parsed, or for the statement itself when no block is
// open.
intptr_t expr_marker(CompileContext &cx) {
  return value(NewParamMarker(cx.block != nullptr ? cx.block : cx.stmt));
}

// The operands are not taken off the pending stack here, so they must not be waiting on it. They
// belong to this action, which frees both when no node is made.
intptr_t expr_operator(CompileContext &, intptr_t left, int op, intptr_t right) {
  exprnode *n = MakeOperatorNode(as_expr(left), op, as_expr(right), 0);
  if (n == nullptr) {
    FreeExprTree(as_expr(left));
    FreeExprTree(as_expr(right));
  }
  return value(n);
}

// A finished inner expression waits on the pending stack. Taking it off turns it back into a plain
// operand, which expr_operator needs; expr_value pushes the whole expression later.
intptr_t expr_parenthesised(CompileContext &cx, intptr_t inner) {
  return value(take_expr(cx, inner));
}

// Completes a value expression: an operator node first gets a column in the block, then the tree
// is pushed. The predicate actions below expect operands that have been through this push.
intptr_t expr_value(CompileContext &cx, intptr_t node) {
  exprnode *n = as_expr(node);
  if (n == nullptr) return 0;
  if (n->node_class == EXPR_CLASS_OPERATOR && cx.block != nullptr) {
    // An operator's result is an expression column of the block.
    itemdesc d{};
    d.kind = COL_EXPRESSION;
    d.just = 'R';
    d.mv = n->single_valued ? 'S' : 'M';
    d.sqltype = SQLT_NONE;
    d.loc = LOC_COMPUTED;
    tableref *t = nullptr;
    // The association must be read before n->column is replaced below. With one, the new column is
    // tied to that column's table; without one, it is tied to none.
    if (n->column != nullptr && !empty(n->column->assoc)) {
      d.assoc = owned(n->column->assoc);
      t = n->column->tref;
    }
    n->column = FindOrAddColumn(cx.block, t, &d, nullptr);
    FreeItemDesc(&d);
  }
  if (PushExprTree(n) != 0) return 0;
  return node;
}

intptr_t expr_null(CompileContext &) {
  // SQL's null is a text of one byte, SQLNUL, and so differs from an empty text, whose length is
  // 0. This leaf is pushed at once and needs no expr_value.
  exprnode *n = MakeLiteralNode(nullptr, STR{1, SQLNUL}, LEAF_LITERAL, 0);
  if (PushExprTree(n) != 0) return 0;
  return value(n);
}

intptr_t pred_compare(CompileContext &cx, intptr_t left, int code, intptr_t right) {
  // Operands come off in the reverse of the order they were parsed in, here and in the other
  // actions with several operands.
  exprnode *r = take_expr(cx, right), *l = take_expr(cx, left);
  return compared(l, r, nullptr, code, nullptr);
}

// The operand may be multivalued but both bounds must be single values. All three are off the
// pending stack before the test, so the refusal has to free them itself.
intptr_t pred_between(CompileContext &cx, intptr_t operand, intptr_t low, intptr_t high, int code) {
  exprnode *h = take_expr(cx, high), *lo = take_expr(cx, low), *x = take_expr(cx, operand);
  if (!lo->single_valued || !h->single_valued) {
    warning(KQMSG_BETWEEN_NOT_SINGLE);
    for (exprnode *e : {x, lo, h})
      FreeExprTree(e);
    return 0;
  }
  return compared(x, lo, h, code, nullptr);
}

// Changes a flag on a predicate that stays on the pending stack, so the same node is returned. A
// node whose op is not 0 passes through unmarked.
intptr_t pred_every(CompileContext &, intptr_t node) {
  const WorkRegisters &w = work_registers();
  // A nesting level beyond the end of when_depth reads its last entry, and a negative one its
  // first.
  const int level = std::clamp(w.subquery_level, 0, static_cast<int>(std::size(w.when_depth)) - 1);
  if (w.when_depth[level] > 0) {
    warning(KQMSG_EVERY_IN_WHEN);
    return 0;
  }
  // The condition must hold for every value of a multivalued column.
  if (prednode *p = as_pred(node); p != nullptr && p->op == 0) p->every = 1;
  return node;
}

intptr_t pred_null(CompileContext &cx, intptr_t operand, int code) {
  exprnode *x = take_expr(cx, operand);
  return compared(x, MakeLiteralNode(nullptr, STR{1, SQLNUL}, LEAF_LITERAL, 0), nullptr, code, nullptr);
}

// The list is a chain of elements that was never pending, so it goes to the predicate as it is.
// NOT IN has no code of its own: the IN predicate, just pushed, is taken off again, wrapped in a
// NOT node and pushed in its place.
intptr_t pred_in(CompileContext &cx, intptr_t operand, intptr_t list, bool negated) {
  exprnode *x = take_expr(cx, operand);
  const intptr_t p = compared(x, nullptr, nullptr, CMP_IN, as_expr(list));
  if (p == 0 || !negated) return p;
  return pend_pred(MakeLogicNode(take_pred(cx, p), PRED_NOT, nullptr, ORIGIN_CLAUSE));
}

intptr_t pred_pattern(CompileContext &cx, intptr_t operand, bool negated, bool escaped) {
  const WorkRegisters &w = work_registers();
  const std::string escape = escaped ? cx.lex.LexWord : std::string();
  // The converted pattern is copied to a string and released at once, so no later path has to free
  // it.
  STR converted = sqlpmconv(view(w.saved_literal), view(escape));
  const std::string pattern = text(converted);
  release(converted);
  exprnode *x = take_expr(cx, operand);
  return compared(x, literal_of(pattern, LEAF_LITERAL), nullptr, negated ? CMP_NOT_MATCH : CMP_MATCH, nullptr);
}

intptr_t pred_spoken(CompileContext &cx, intptr_t operand, bool negated) {
  // The word becomes its sound code while parsing, so the predicate holds the code and not the
  // word.
  const std::string code = text(STRsoundex(view(work_registers().saved_literal))); // the run-time's buffer
  exprnode *x = take_expr(cx, operand);
  return compared(x, literal_of(code, LEAF_LITERAL), nullptr, negated ? CMP_NOT_SAID : CMP_SAID, nullptr);
}

intptr_t pred_marker(CompileContext &cx, intptr_t operand, int code, bool escaped) {
  exprnode *m = NewParamMarker(cx.block != nullptr ? cx.block : cx.stmt);
  exprnode *x = take_expr(cx, operand);
  if (m == nullptr) {
    FreeExprTree(x);
    return 0;
  }
  // A marker's text is not known yet, so the conversions pred_pattern and pred_spoken do while
  // parsing cannot be done here. The marker keeps the comparison code and the first byte of the
  // escape text instead.
  if (m->param != nullptr) {
    m->param->compare = static_cast<int16_t>(code);
    if (escaped && !cx.lex.LexWord.empty()) m->param->escape = static_cast<unsigned char>(cx.lex.LexWord[0]);
  }
  return compared(x, m, nullptr, code, nullptr);
}

// Two pending conditions become one: both come off the stack and the node joining them goes on.
intptr_t pred_logic(CompileContext &cx, intptr_t left, int op, intptr_t right) {
  prednode *r = take_pred(cx, right), *l = take_pred(cx, left);
  return pend_pred(MakeLogicNode(l, op, r, ORIGIN_CLAUSE));
}

intptr_t pred_not(CompileContext &cx, intptr_t operand) {
  return pend_pred(MakeLogicNode(take_pred(cx, operand), PRED_NOT, nullptr, ORIGIN_CLAUSE));
}

// Builds an IN list one element at a time, linked through right; list is 0 for the first. The head
// is returned unchanged afterwards, and the chain is not on the pending stack, so it is freed here
// when a marker cannot be made.
intptr_t value_list(CompileContext &cx, intptr_t list, bool marker) {
  exprnode *element = nullptr;
  if (marker) {
    element = NewParamMarker(cx.block != nullptr ? cx.block : cx.stmt);
    if (element == nullptr) {
      FreeExprTree(as_expr(list));
      return 0;
    }
    if (element->param != nullptr) element->param->compare = CMP_IN;
  } else {
    const WorkRegisters &w = work_registers();
    element = MakeLiteralNode(nullptr, view(w.saved_word), LEAF_ELEMENT, w.saved_quoted ? LEAF_LITERAL : 0);
    // A literal already in the list is dropped.
    for (exprnode *e = as_expr(list); e != nullptr; e = e->right)
      if (!expr::is_marker(e) && same(e->value, element->value)) {
        FreeExprTree(element);
        return list;
      }
  }
  if (list == 0) return value(element);
  exprnode *tail = as_expr(list);
  while (tail->right != nullptr)
    tail = tail->right;
  tail->right = element;
  return list;
}

namespace {

constexpr int32_t kCharMax = 254, kVarcharMax = 65535, kVarcharDefault = 254, kFloatDefault = 15, kScaleMax = 9;

// The CAST's data type being read, and DECIMAL's precision and scale.
sqldatatype g_cast{};
// -1 means not given. Both keep their values after a CAST, so cast_type may be called with scaled
// set only after cast_scale has run for the same type.
int32_t g_precision = -1, g_scale = -1;

} // namespace

intptr_t cast_number(CompileContext &cx) {
  return cx.lex.LexNumber;
}

// A precision of -2 stands for the number kept in the work registers.
intptr_t cast_scale(CompileContext &, intptr_t precision, intptr_t scale) {
  g_precision = static_cast<int32_t>(precision == -2 ? work_registers().saved_number : precision);
  g_scale = static_cast<int32_t>(scale);
  return 0;
}

// Checks the type and stores it for expr_cast: 0 when it is accepted, 1 after a warning. A given
// length of -1 means none was written, so CHAR alone becomes length 1 and VARCHAR alone 254.
int cast_type(CompileContext &, int code, intptr_t given, int scaled) {
  int32_t length = static_cast<int32_t>(given), scale = 0;
  switch (code) {
  case SQLT_CHAR:
    if (length == -1) length = 1;
    if (length < 1 || length > kCharMax) {
      warning(KQMSG_CHARACTER_LENGTH);
      return 1;
    }
    break;
  case SQLT_VARCHAR:
    if (length == -1) length = kVarcharDefault;
    if (length < 1 || length > kVarcharMax) {
      warning(KQMSG_VARCHAR_LENGTH);
      return 1;
    }
    break;
  case SQLT_FLOAT:
    if (length == -1) length = kFloatDefault;
    if (length == 0) {
      warning(KQMSG_FLOAT_PRECISION);
      return 1;
    }
    break;
  default:
    length = 0;
    break;
  }
  // Precision and scale replace the length set above. DECIMAL(5,2) gives length 5 and scale 2,
  // while DECIMAL(3,4) is refused because its scale exceeds its precision. Without a precision the
  // length is 0 and that comparison is skipped.
  if (scaled) {
    length = g_precision < 0 ? 0 : g_precision;
    scale = g_scale < 0 ? 0 : g_scale;
    if (g_precision >= 0 && g_precision < 1) {
      warning(KQMSG_DECIMAL_PRECISION);
      return 1;
    }
    if (scale > kScaleMax) {
      warning(KQMSG_DECIMAL_SCALE_RANGE);
      return 1;
    }
    if (g_precision >= 0 && scale > g_precision) {
      warning(KQMSG_DECIMAL_SCALE_PRECISION);
      return 1;
    }
  }
  work_registers().cast_type = code;
  g_cast = sqldatatype{code, length, scale};
  return 0;
}

// Uses the type cast_type stored last. One stored type is enough for nested CASTs, because the
// type is written after the operand: the inner CAST is finished before the outer type is read.
intptr_t expr_cast(CompileContext &cx, intptr_t operand) {
  exprnode *x = take_expr(cx, operand);
  exprnode *n = MakeOperatorNode(nullptr, OP_CAST, x, g_cast.code);
  if (n == nullptr) {
    FreeExprTree(x);
    return 0;
  }
  SetCastType(&g_cast, n);
  return value(n);
}

namespace {

// The trim form and character trimfrom read.
int g_trim_op = OP_TRIM_BOTH;
// Off the pending stack and owned here from trim_from until expr_trim takes it over.
exprnode *g_trim_char = nullptr;

// Gives a parameter marker an integer type before expr_substring tests its operands; other
// expressions pass unchanged and must be integers already.
exprnode *typed_integer(exprnode *e) {
  if (expr::is_marker(e)) DeriveMarkerType(e, TYPE_INTEGER, 0, 0, e, 1);
  return e;
}

} // namespace

intptr_t expr_substring(CompileContext &cx, intptr_t operand, intptr_t start, intptr_t count) {
  exprnode *n = count != 0 ? typed_integer(take_expr(cx, count)) : nullptr;
  exprnode *p = typed_integer(take_expr(cx, start));
  exprnode *s = take_expr(cx, operand);
  if (p->sqltype != TYPE_INTEGER || (n != nullptr && n->sqltype != TYPE_INTEGER)) {
    warning(KQMSG_SUBSTRING_NOT_INTEGER);
    for (exprnode *e : {s, p, n})
      FreeExprTree(e);
    return 0;
  }
  if (n == nullptr) { // no FOR: a zero whose text is emptied
    // The leaf is built from "0" and so is made as a number; its emptied text then tells a missing
    // FOR from a count of zero.
    n = literal_of("0", LEAF_NUMBER);
    release(n->value);
  }
  // An operator node has two operands, so start and count travel in one tree of additions: FROM 2
  // FOR 3 becomes 2 + (0 + 3), the right operand of OP_SUBSTRING.
  exprnode *forpart = MakeOperatorNode(literal_of("0", LEAF_NUMBER), OP_PLUS, n, 0);
  exprnode *positions = forpart != nullptr ? MakeOperatorNode(p, OP_PLUS, forpart, 0) : nullptr;
  exprnode *node = positions != nullptr ? MakeOperatorNode(s, OP_SUBSTRING, positions, 0) : nullptr;
  if (node == nullptr) {
    FreeExprTree(s);
    // The largest tree built so far is freed with what it holds: positions holds p and forpart,
    // and forpart holds n. When positions was not made, p is in no tree and is freed by itself.
    FreeExprTree(positions != nullptr ? positions : forpart != nullptr ? forpart : n);
    if (positions == nullptr) FreeExprTree(p);
  }
  return value(node);
}

// Leaves the form and character for expr_trim in the two variables above; the 0 returned carries
// nothing. A character of 0 means none was written.
intptr_t trim_from(CompileContext &cx, intptr_t form, intptr_t character) {
  g_trim_op = static_cast<int>(form);
  g_trim_char = character != 0 ? take_expr(cx, character) : nullptr;
  return 0;
}

intptr_t expr_trim(CompileContext &cx, int given, intptr_t, intptr_t operand) {
  const int op = given ? g_trim_op : OP_TRIM_BOTH;
  exprnode *c = given ? g_trim_char : nullptr;
  // Cleared before any return, so that the node cannot end up in a second tree.
  g_trim_char = nullptr;
  exprnode *x = take_expr(cx, operand);
  // A marker is accepted, its value being unknown as yet; otherwise the character must be a
  // literal of at most one byte. 'ab' is refused and an empty literal passes.
  if (c != nullptr && !expr::is_marker(c) &&
      !(c->node_class == EXPR_CLASS_LEAF && expr::is_literal_kind(c->kind) && c->value.length <= 1)) {
    warning(KQMSG_TRIM_CHARACTER);
    FreeExprTree(c);
    FreeExprTree(x);
    return 0;
  }
  if (c == nullptr) c = MakeLiteralNode(nullptr, view(" "), LEAF_LITERAL, LEAF_LITERAL);
  exprnode *node = MakeOperatorNode(x, op, c, 0);
  if (node == nullptr) {
    FreeExprTree(x);
    FreeExprTree(c);
  }
  return value(node);
}

} // namespace velmora::query
