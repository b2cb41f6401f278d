// The EXPLAIN report: predicate trees rendered as text (ExplainPredicate,
// with identifiers quoted and quotes doubled when asked), and each query
// block's report (ExplainBlock): the restrictions left for rows and
// tables, the driver and its access method, the join steps, the grouping
// and sorting lists and the rewrites made. The index routines append their
// own lines to the same text (ExplainAppend) before the block's report.
#include <cstring>
#include <string>

#include "velmora/compile_context.h"
#include "velmora/errors.h"
#include "velmora/idxdesc.h"
#include "velmora/kqmsg.h"
#include "velmora/message_numbers.h"
#include "velmora/query_exprs.h"
#include "velmora/query_optimizer.h"
#include "velmora/query_parser.h"
#include "velmora/select.h"

extern "C" {
// The report being built, shared by start_text, ExplainAppend and ExplainBlock. It carries no
// terminating nul, so readers go by its length. ExplainBlock frees it and sets it back to empty
// once the report is delivered.
KQ_EXPORT STR ExplainText = {0, nullptr};
// Bytes allocated at ExplainText.data, as against the bytes used, which ExplainText.length counts.
// ExplainAppend reallocates when the needed length exceeds this.
KQ_EXPORT int32_t ExplainCapacity = 0;
}

namespace {

// Comparison codes that have no code of their own in the compare enum.
constexpr int kNotInList = 14;
// Also the upper end of the code range for which comparison_text leaves out the second operand.
constexpr int kNotInTree = 16;

// Tests for the one shared PredFalse node by address. Another node that merely compares as false
// is not recognised here and is rendered from its own fields.
bool is_false(const prednode *p) {
  return p == &PredFalse;
}

// Grows a caller's buffer by copying it into a new allocation on each call, so buffer->data must
// be null or come from KQmalloc. The nul after the text is not counted: adding " = " to a one-byte
// text allocates 5 bytes and sets the length to 4. Empty text leaves the buffer untouched, even if
// it is still null.
void append(STR *buffer, std::string_view text) {
  if (text.empty()) return;
  const int32_t had = buffer->length > 0 ? buffer->length : 0;
  auto *grown = static_cast<unsigned char *>(KQmalloc(static_cast<size_t>(had) + text.size() + 1));
  if (had > 0) std::memcpy(grown, buffer->data, static_cast<size_t>(had));
  std::memcpy(grown + had, text.data(), text.size());
  grown[had + static_cast<int32_t>(text.size())] = 0;
  KQfree(buffer->data);
  buffer->data = grown;
  buffer->length = had + static_cast<int32_t>(text.size());
}

// A zero or negative length gives an empty string without reading the data pointer.
std::string text_of(STR s) {
  return s.length > 0 ? std::string(reinterpret_cast<const char *>(s.data), static_cast<size_t>(s.length)) : "";
}

// The text between quote characters, each quote inside doubled.
std::string quoted(const std::string &s, char q, bool doubling) {
  // With doubling, O'Brien between single quotes becomes 'O''Brien'; without it the inner quote
  // stays single, which reads well but cannot be parsed back.
  std::string out(1, q);
  for (const char c : s) {
    out += c;
    if (doubling && c == q) out += q;
  }
  out += q;
  return out;
}

// Only leaves qualify. A leaf of another kind still counts when its node type says that it holds a
// value.
bool is_literal(const exprnode *e) {
  if (e->node_class != EXPR_CLASS_LEAF) return false;
  return e->kind == LEAF_LITERAL || e->kind == LEAF_NUMBER || e->kind == LEAF_ELEMENT ||
         e->node_type == EXPR_TYPE_VALUE;
}

// Outside SQL mode a field is shown by its location number, so location 3 gives F3; a missing
// column gives F0.
std::string field_name(const coldesc *c) {
  return "F" + std::to_string(c != nullptr ? c->loc : 0);
}

// Renders one leaf comparison. The codes that stand for a whole condition return early; the rest
// are written as operand, operator, operand, taken from the expression nodes in SQL mode and from
// the predicate's column and value fields otherwise.
void comparison_text(velmora::query::CompileContext &cx, const prednode *p, STR *buffer, int quote) {
  switch (p->compare) {
  case CMP_UNKNOWN:
    append(buffer, "NULL");
    return;
  case CMP_TRUE:
    append(buffer, "TRUE");
    return;
  case CMP_FALSE:
    append(buffer, "FALSE");
    return;
  case CMP_EXISTS:
    append(buffer, "EXIST(s)");
    return;
  default:
    break;
  }
  // The sub-query flag is masked off so that the tests below see the plain comparison code, as
  // OperatorText does.
  const int code = p->compare & ~CMP_SUBQUERY;
  if (cx.sql_mode) {
    OperandText(p->operand1, buffer, quote);
    append(buffer, OperatorText(p));
    // The second operand of a correlated predicate is a sub-query, so a fixed marker takes its
    // place.
    if (p->correlated) {
      append(buffer, "CORRELATED(s)");
      return;
    }
    // The operator text of the IN family already ends in (list) or (s), which stands for the
    // second operand.
    if (code >= CMP_IN && code <= kNotInTree) return;
    OperandText(p->operand2, buffer, quote);
    if (code == CMP_BETWEEN || code == CMP_NOT_BETWEEN) {
      append(buffer, " AND ");
      OperandText(p->operand3, buffer, quote);
    }
    return;
  }
  append(buffer, field_name(p->column));
  append(buffer, OperatorText(p));
  // On a leaf, left is not a subtree to recurse into: it carries the field on the right-hand side
  // of a field-to-field comparison. Without it the comparison is with the stored value.
  if (p->left != nullptr) {
    append(buffer, field_name(p->left->column));
  } else {
    append(buffer, quoted(text_of(p->value), '\'', quote != 0));
    if (code == CMP_BETWEEN) {
      append(buffer, " AND ");
      append(buffer, quoted(text_of(p->value2), '\'', quote != 0));
    }
  }
}

// The EXPLAIN text started afresh when it is empty; a statement-layer
// statement's report starts on a new line.
void start_text(velmora::query::CompileContext &cx, const queryblock *block) {
  // Text already present, such as lines from the index routines, is kept and the block's report
  // follows it.
  if (ExplainText.length > 0) return;
  KQfree(ExplainText.data);
  ExplainText.data = static_cast<unsigned char *>(KQmalloc(EXPLAIN_TEXT_START));
  ExplainText.length = 0;
  ExplainCapacity = EXPLAIN_TEXT_START;
  // A block without a statement record of its own takes the one of the statement being compiled.
  const sqlstmt *s = block != nullptr ? block->stmt : nullptr;
  if (s == nullptr && cx.stmt != nullptr) s = cx.stmt->stmt;
  if (s != nullptr && (s->flags & SQLSTMT_LAYER)) ExplainAppend(nullptr, "\n");
}

// The view borrows the string's bytes for the call only. The const_cast is sound because
// ExplainAppend just reads them.
void add(const std::string &s) {
  const STR view{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
  ExplainAppend(&view, nullptr);
}

// Renders into a private buffer first, because ExplainPredicate extends the STR it is given while
// the report grows through ExplainAppend. Starting at depth 0 leaves the outermost condition
// without parentheses.
void add_predicate(const prednode *p) {
  STR work{0, nullptr};
  ExplainPredicate(p, &work, 0, 0);
  ExplainAppend(&work, nullptr);
  KQfree(work.data);
}

int32_t id_count(const tableref *t) {
  int32_t n = 0;
  for (const exprnode *e = t->keys; e != nullptr; e = e->next_item)
    ++n;
  return n;
}

// The ids the driver's select list holds. When an index answered a
// SELECT-type sentence, its ids went into the statement's output list and
// the driver keeps no list of its own: the count is then the driver's
// estimated rows, which the index set.
int32_t list_count(const tableref *t) {
  if (t->list != nullptr && t->list->sl_state != SEL_EMPTY) return t->list->sl_count;
  return t->row_estimate > 0 ? t->row_estimate : 0;
}

// Tells a list the engine made from one the user can name by number; the select number holds a
// marker value in the first case.
bool internal_list(const tableref *t) {
  return t->select_number == OPT_INTERNAL_LIST;
}

// Writes the rest of the "Access method:" line. An access code not handled here adds nothing, not
// even the line's end.
void driver_method(velmora::query::CompileContext &cx, tableref *d) {
  switch (d->access) {
  case ACCESS_INQUIRING:
    add("inquiring\n");
    break;
  case ACCESS_PRIMARY_ROW:
    add("copy of primary base table's in-memory row & key\n");
    break;
  case ACCESS_EXPLICIT:
    // This stores the count as well as showing it: with three keys the estimate becomes 3, and any
    // join line printed later for this table shows 3 as its cost.
    if (!cx.sql_mode) d->row_estimate = id_count(d);
    if (d->gen_keys == nullptr)
      add(" " + std::to_string(d->row_estimate) + " explicit IDs\n");
    else
      add(" explicit IDs generated by engine\n");
    break;
  case ACCESS_SCAN:
    add("file scan\n");
    break;
  case ACCESS_ATID:
    add(d->select_number == 0 ? "copy of atID from explicit IDs in atRECORD\n"
                              : "copy of atID from select list in atRECORD\n");
    break;
  case ACCESS_TRIGGER_NEW:
    add("copy of TRIGGER's @NEW row & key\n");
    break;
  case ACCESS_TRIGGER_OLD:
    add("copy of TRIGGER's @OLD row & key\n");
    break;
  case ACCESS_MERGE_PRIMARY:
    add("cursor for sort/merge primary\n");
    break;
  case ACCESS_SELECT_LIST:
    // The list depends on outer values and is rebuilt for each execution. If one exists already,
    // its count is shown on a second line below.
    if (d->corr_index_pred != nullptr) {
      add("internal select list generated for each subquery execution\n");
      // The list is made at each execution: no count to show yet.
      if (d->list == nullptr) break;
    }
    if (internal_list(d))
      add("internal select list with " + std::to_string(list_count(d)) + " ids\n");
    else
      add("select list " + std::to_string(d->select_number) + " with " + std::to_string(list_count(d)) + " ids\n");
    break;
  default:
    break;
  }
}

// The leading newline puts a blank line before a join step when the text before it ended its own
// line.
std::string ordinal(int n) {
  switch (n) {
  case 1:
    return "\n1st";
  case 2:
    return "\n2nd";
  case 3:
    return "\n3rd";
  default:
    return "\n" + std::to_string(n) + "th";
  }
}

// Finishes the "type:" line that ExplainBlock began, choosing the words by how the secondary table
// is reached.
void join_method(const planstep *s) {
  const tableref *t = s->table;
  const std::string cached = t->join_cached ? "(cached)" : " ";
  switch (t->access) {
  case ACCESS_PRIMARY_ROW:
    add("copy of primary base table's in-memory row & key\n");
    break;
  case ACCESS_EXPLICIT:
    add("cartesian join using ");
    add(t->gen_keys == nullptr ? "explicit IDs from secondary" + cached + "\n"
                               : " explicit IDs generated by engine" + cached + "\n");
    break;
  case ACCESS_SCAN:
    add("cartesian join using scan of secondary file\n");
    break;
  case JOIN_INDEX: {
    // The first index_info entry of the join predicate is an untyped pointer read as an index
    // descriptor, so whoever fills that slot must store an idxdesc there.
    const auto *ix = s->join_pred != nullptr ? static_cast<const idxdesc *>(s->join_pred->index_info[0]) : nullptr;
    if (ix != nullptr)
      add(" index join using index on " + std::string(ix->ix_name) + "\n");
    else
      add("index join");
    break;
  }
  case ACCESS_ATID:
    add("cartesian join using ");
    add(t->select_number == 0 ? "copy of atID from explicit IDs in atRECORD\n"
                              : "copy of atID from select list in atRECORD\n");
    break;
  case ACCESS_MERGE_SECONDARY:
    add("sort/merge join ");
    break;
  case ACCESS_MERGE_PRIMARY:
    add("cursor for sort/merge primary ");
    break;
  case ACCESS_SELECT_LIST:
    add("cartesian join using ");
    if (internal_list(t))
      add("internal select list on secondary" + cached + "\n");
    else
      add("select list " + std::to_string(t->select_number) + " on secondary" + cached + "\n");
    break;
  case JOIN_HASHED:
    add("hashed join (primary key)\n");
    break;
  default:
    break;
  }
}

// Writes the names on one line, parted by commas: items A and B under "Grouped by: " give "Grouped
// by: A, B".
void name_list(const char *label, const outcol *items) {
  add(label);
  for (const outcol *c = items; c != nullptr; c = c->next) {
    add(text_of(c->name));
    if (c->next != nullptr) add(", ");
  }
  add("\n");
}

} // namespace

extern "C" {

// Returns constant text that the caller must not free. The surrounding blanks are part of it, so
// callers join operands without adding their own. A null node or an unknown code gives an empty
// string, never null.
KQ_EXPORT const char *OperatorText(const prednode *node) {
  if (node == nullptr) return "";
  switch (node->compare & ~CMP_SUBQUERY) {
  case CMP_GT: return " > ";
  case CMP_EQ: return " = ";
  case CMP_GE: return " >= ";
  case CMP_LT: return " < ";
  case CMP_NE: return " <> ";
  case CMP_LE: return " <= ";
  case CMP_MATCH: return " MATCHES ";
  case CMP_NOT_MATCH: return " NOT MATCHES ";
  case CMP_SAID: return " SAID ";
  case CMP_NOT_SAID: return " NOT SAID ";
  case CMP_NULL: return " IS NULL ";
  case CMP_NOT_NULL: return " IS NOT NULL ";
  case CMP_IN: return " IN(list) ";
  case kNotInList: return " NOT IN(list) ";
  case CMP_IN_TREE: return " IN(s) ";
  case kNotInTree: return " NOT IN(s) ";
  case CMP_TRUE: return "TRUE";
  case CMP_FALSE: return "FALSE";
  case CMP_UNKNOWN: return "NULL";
  case CMP_BETWEEN: return " BETWEEN ";
  case CMP_NOT_BETWEEN: return " NOT BETWEEN ";
  case CMP_RANGE: return " BETWEEN ";
  default: return "";
  }
}

// Appends a literal, a table.column name or, for anything else, a fixed phrase. A nonzero quote
// puts names in double quotes and doubles the quotes inside names and literals: ORDERS.QTY becomes
// "ORDERS"."QTY".
KQ_EXPORT void OperandText(const exprnode *e, STR *buffer, int quote) {
  if (e == nullptr) return;
  if (is_literal(e)) {
    const std::string v = text_of(e->value);
    // Numbers go in bare; other literals get single quotes whether or not quote is set.
    if (e->sqltype == TYPE_NUMERIC || e->sqltype == TYPE_INTEGER)
      append(buffer, v);
    else
      append(buffer, quoted(v, '\'', quote != 0));
    return;
  }
  // A column leaf without a resolved reference falls through to the general phrase at the end.
  if (e->node_class == EXPR_CLASS_LEAF && e->kind == LEAF_COLUMN && e->ref != nullptr) {
    const std::string table = e->ref->table != nullptr ? text_of(e->ref->table->name) : "";
    const std::string column = text_of(e->ref->name);
    append(buffer, quote ? quoted(table, '"', true) : table);
    append(buffer, ".");
    append(buffer, quote ? quoted(column, '"', true) : column);
    return;
  }
  append(buffer, "value expression");
}

// Appends to the buffer by walking the tree left to right. Each operator node below the top gets
// parentheses, leaves none: an OR under an AND gives (a OR b) AND c. The caller starts with an
// empty STR or a KQmalloc buffer and frees the result.
KQ_EXPORT void ExplainPredicate(const prednode *p, STR *buffer, int depth, int quote) {
  auto &cx = velmora::query::compile_context();
  // No predicate means no restriction, hence true.
  if (p == nullptr) {
    append(buffer, "TRUE");
    return;
  }
  if (is_false(p)) {
    append(buffer, "FALSE");
    return;
  }
  // A range leaf keeps its two bounds as child predicates, so it is walked like an AND node
  // instead of being written as a single comparison.
  const bool range = p->op == PRED_LEAF && p->compare == CMP_RANGE;
  if (p->op == PRED_LEAF && !range) {
    comparison_text(cx, p, buffer, quote);
    return;
  }
  if (depth > 0) append(buffer, "(");
  if (p->op == PRED_NOT) {
    append(buffer, " NOT ");
    ExplainPredicate(p->left, buffer, depth + 1, quote);
  } else {
    ExplainPredicate(p->left, buffer, depth + 1, quote);
    append(buffer, p->op == PRED_OR ? " OR " : " AND ");
    ExplainPredicate(p->right, buffer, depth + 1, quote);
  }
  if (depth > 0) append(buffer, ")");
}

// Adds text, then ctext; either may be null. Neither may point into ExplainText itself, since
// growing frees the old buffer before the new bytes are copied.
KQ_EXPORT void ExplainAppend(const STR *text, const char *ctext) {
  const int32_t a = text != nullptr && text->length > 0 ? text->length : 0;
  const int32_t b = ctext != nullptr ? static_cast<int32_t>(std::strlen(ctext)) : 0;
  if (a + b == 0) return;
  // With 10 bytes used of 12, adding 5 needs 15 and reallocates to exactly 15; adding 2 fits in
  // place.
  const int32_t need = ExplainText.length + a + b;
  if (ExplainText.data == nullptr || need > ExplainCapacity) {
    // A buffer of exactly the new length.
    auto *grown = static_cast<unsigned char *>(KQmalloc(static_cast<size_t>(need)));
    if (ExplainText.length > 0) std::memcpy(grown, ExplainText.data, static_cast<size_t>(ExplainText.length));
    KQfree(ExplainText.data);
    ExplainText.data = grown;
    ExplainCapacity = need;
  }
  if (a > 0) std::memcpy(ExplainText.data + ExplainText.length, text->data, static_cast<size_t>(a));
  if (b > 0) std::memcpy(ExplainText.data + ExplainText.length + a, ctext, static_cast<size_t>(b));
  ExplainText.length = need;
}

// Builds, delivers and clears the report of one block, returning 0 in every case. A null or
// already prepared block is skipped and leaves any collected text as it is. The plan should be
// settled before the call, since the driver and joins are read from it.
KQ_EXPORT int ExplainBlock(queryblock *block, int warn) {
  auto &cx = velmora::query::compile_context();
  if (block == nullptr || block->prepared != nullptr) return 0;
  start_text(cx, block);
  if (block->number == 0)
    add("Optimizing query block 0\n");
  else
    add("Optimizing subquery block " + std::to_string(block->number) + "\n");
  if (block->where != nullptr) {
    add("Tuple restriction: ");
    add_predicate(block->where);
    add("\n");
  }
  for (const tableref *t = block->tables; t != nullptr; t = t->next)
    if (t->restriction != nullptr) {
      add("Table restriction: ");
      add_predicate(t->restriction);
      add("\n");
    }
  // The first plan step names the driver. Without a plan the block's first table is shown instead.
  tableref *driver = block->plan != nullptr ? block->plan->table : block->tables;
  if (driver != nullptr) {
    add("\nDriver source: " + text_of(driver->name));
    add("\nAccess method: ");
    driver_method(cx, driver);
  }
  int n = 0;
  // The walk starts after the driver's step, so a plan of two steps prints one join, the 1st.
  for (const planstep *s = block->plan != nullptr ? block->plan->next : nullptr; s != nullptr; s = s->next) {
    ++n;
    const tableref *p = s->primary, *t = s->table;
    add(ordinal(n));
    // The figure labelled as cost is the table's row estimate.
    add(" join primary:   " + (p != nullptr ? text_of(p->name) : std::string()) + " est. cost:   " +
        std::to_string(p != nullptr ? p->row_estimate : 0) + "\n");
    add("         secondary: " + text_of(t->name) + " est. cost:   " + std::to_string(t->row_estimate) + "\n");
    add("         type:      ");
    if (t->outer) add("outer ");
    add(t->join_cached ? "(cached)" : " ");
    join_method(s);
    if (t->outer) {
      add("         on:        ");
      // An outer join without an ON predicate prints TRUE here.
      add_predicate(t->on_pred);
      add("\n");
    }
  }
  add("\n");
  if (block->groupby != nullptr) name_list("Grouped by: ", block->groupby);
  if (block->sortkeys != nullptr) name_list("Sorted by: ", block->sortkeys);
  if (block->opt_notes & OPT_NOTE_DISTINCT_DROPPED) add("Eliminated unnecessary DISTINCT clause\n");
  if (block->opt_notes & OPT_NOTE_GROUP_REORDERED) add("Re-ordered GROUP-BY clause and removed ORDER-BY order\n");
  if (warn == 0) {
    fmtprint("%s", &ExplainText);
  } else {
    // warning gets a C string, and ExplainText has no terminating nul, so a terminated copy is
    // passed.
    const std::string report = text_of(ExplainText);
    warning(KQMSG_EXPLAIN_REPORT, report.c_str());
  }
  KQfree(ExplainText.data);
  // The pointer must be cleared along with the length: start_text frees whatever data is left when
  // it begins the next report.
  ExplainText = STR{0, nullptr};
  ExplainCapacity = 0;
  return 0;
}

} // extern "C"
