// Output columns and sort keys of the block being compiled. AddItemColumn
// makes the output column of a dictionary item a sentence lists (heading,
// format, width, conversion, report flags), AddExprColumn that of an SQL
// select-list expression; AddSortKey adds a BY phrase or an ORDER BY item
// to the block's keys and to the open sort's key description (Qdir,
// Qjust, Qcomptype at position srtkey). AddOutputColumn is the select
// list's entry: it refuses what the statement kind does not allow, builds
// the column through one of the two builders and gives an expression or a
// set function its heading, width and format. CheckForUpdate and
// CheckUpdatableExpr decide whether a select list allows FOR UPDATE.
//
// Each builder takes over the column reference it is given: it hangs on
// the new record (freed with it), or is freed when no record is made.
#include <memory>
#include <string>

#include "column_text.h"
#include "query_internal.h"
#include "sentence_internal.h"
#include "velmora/compile_context.h"
#include "velmora/errors.h"
#include "velmora/fmtmask.h"
#include "velmora/kqconfig.h"
#include "velmora/message_numbers.h"
#include "velmora/query_columns.h"
#include "velmora/query_exprs.h"
#include "velmora/query_parser.h"
#include "velmora/select.h"
#include "velmora/tx.h"

namespace velmora::query {
namespace {

using namespace cols;

constexpr int kDefaultWidth = 10;
constexpr int kUserWidth = 8;
constexpr int kDateWidth = 11, kTimeWidth = 8;
constexpr size_t kHeadingCut = 40;
constexpr const char *kDefaultFormat = "10L";

outcol *new_outcol() {
  return static_cast<outcol *>(KQcalloc(1, sizeof(outcol)));
}

struct OutcolFree {
  void operator()(outcol *c) const { free_outcol(c); }
};
struct ItemDescFree {
  void operator()(itemdesc *d) const { FreeItemDesc(d); }
};

void append(outcol *&list, outcol *c) {
  outcol **tail = &list;
  while (*tail != nullptr)
    tail = &(*tail)->next;
  *tail = c;
}

bool format_accepted(const std::string &fmt) {
  int status = 0;
  std::string sample = "1";
  velmora::format(view(sample), view(fmt), &status);
  return status != 2;
}

// A format the format routine refuses gets an "L" and is tried again;
// still refused it becomes "10L" (unless the sentence is in Pick syntax).
std::string checked_format(CompileContext &cx, std::string fmt) {
  const bool pick = cx.lex.LexPickSyntax != 0;
  if (fmt.empty()) return pick ? fmt : kDefaultFormat;
  if (format_accepted(fmt)) return fmt;
  fmt += "L";
  if (format_accepted(fmt) || pick) return fmt;
  return kDefaultFormat;
}

// The key's type class as the sort compares it: every class held as a
// number (integers, exact and approximate numerics, dates as day numbers,
// times as seconds) compares as a number ('N'); the others as text.
int32_t sort_class(int32_t typeclass) {
  switch (typeclass) {
  case 'I':
  case 'N':
  case 'D':
  case 'T':
    return 'N';
  default:
    return typeclass;
  }
}

bool reads_record(const itemdesc *d) {
  return d->loc != 0 || !empty(d->correl);
}

// A correlative among the conversion's first values that reads other fields.
bool conversion_reads_fields(STR conv) {
  const std::string first = field_of(text(conv), 1);
  for (const std::string &v : split(first, VM))
    if (!v.empty() && (upper(v[0]) == 'A' || upper(v[0]) == 'F')) return true;
  return false;
}

void keep(STR &to, STR &from) {
  release(to);
  to = take(from);
}

constexpr int kOptBreakOn = 16, kOptBreakSup = 42;

// Set-function codes of an expression node, and the query-language options
// that wrap a listed field.
constexpr int kSetSum = 377, kSetCount = 378, kSetAvg = 47, kSetAve = 507, kSetMin = 518, kSetMax = 519,
              kSetCountRows = 522;
constexpr int kOptTotal = 15, kOptCalc = 39, kOptPercent = 44, kOptAverage = 47;
// The set function word of a qualifier record that names no set function.
constexpr uint16_t kNoSetFunction = 0xFFFF;
// Widths the select list gives expressions: a date under the statement
// layer, an integer and an approximate numeric there.
constexpr int kLayerDateWidth = 10, kLayerIntWidth = 11, kLayerIntPrecision = 10, kLayerApproxWidth = 22;
constexpr int kWideExactPrecision = 9, kWideIntPrecision = 10, kShortIntPrecision = 5;

bool is_column_leaf(const exprnode *e) {
  return e->node_class == EXPR_CLASS_LEAF && e->kind == LEAF_COLUMN;
}

bool layer_flag(CompileContext &cx, uint32_t bit) {
  return cx.stmt != nullptr && cx.stmt->stmt != nullptr && (cx.stmt->stmt->flags & bit) != 0;
}

// The column reference an output column is made from: the name (as
// written in a view definition, else the node's value), the item text,
// the classification and the table reference of the node.
colref *reference_of(const exprnode *e, bool view_definition) {
  auto *r = static_cast<colref *>(KQcalloc(1, sizeof(colref)));
  r->name = owned(view_definition ? e->written_name : e->value);
  r->item = owned(e->dict_item);
  r->classification = e->classification;
  r->column = e->column;
  r->table = e->ref != nullptr ? e->ref->table : e->column != nullptr ? e->column->tref : nullptr;
  if (e->ref != nullptr) {
    r->multivalued = e->ref->multivalued;
    r->assoc = owned(e->ref->assoc);
    r->found_in = e->ref->found_in;
    r->correlated = e->ref->correlated;
  }
  return r;
}

// The sentence's own text of the expression just read: from the start of
// its first word to the end of the expression, trimmed of blanks; two
// characters earlier when the word opens with a quote.
std::string expression_text(CompileContext &cx) {
  const std::string &echo = cx.lex.LexEcho;
  const WorkRegisters &w = work_registers();
  int32_t start = w.select_start < 0 ? 0 : w.select_start;
  const int32_t end = std::min<int32_t>(w.column_start, static_cast<int32_t>(echo.size()));
  if (start >= 2) {
    const char q = echo[static_cast<size_t>(start - 2)];
    if (q == '\'' || q == '"' || (q == '\\' && cx.lex.LexPickSyntax)) start -= 2;
  }
  if (end <= start) return std::string();
  std::string t = echo.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
  const size_t first = t.find_first_not_of(' ');
  if (first == std::string::npos) return std::string();
  return t.substr(first, t.find_last_not_of(' ') - first + 1);
}

// The display width the select list gives an expression or a set function
// (0: none).
int expression_width(CompileContext &cx, exprnode *e, bool view_definition) {
  const int fn = e->set_function;
  if (fn == kSetCount || fn == kSetCountRows) return kDefaultWidth;
  if (fn != 0 && is_column_leaf(e)) {
    if (fn == kSetSum || fn == kSetAvg || fn == kSetAve || fn == kSetMin || fn == kSetMax) return 0;
    return view_definition ? 0 : kDefaultWidth;
  }
  const bool layer = layer_flag(cx, SQLSTMT_LAYER);
  int width;
  if (e->sqltype == TYPE_DATE) width = layer ? kLayerDateWidth : kDateWidth;
  else if (e->sqltype == TYPE_TIME) width = kTimeWidth;
  else if (e->sqltype == TYPE_NUMERIC && !e->approx && e->length >= kWideExactPrecision) width = e->length + 2;
  else if (e->sqltype == TYPE_INTEGER && (e->length > kWideIntPrecision || e->length == kShortIntPrecision))
    width = e->length + 1;
  else width = view_definition ? 0 : kDefaultWidth;
  if (layer && width != 0) {
    if (e->sqltype == TYPE_INTEGER) {
      width = kLayerIntWidth;
      e->length = kLayerIntPrecision;
    } else if (e->sqltype == TYPE_APPROX || e->approx) {
      width = kLayerApproxWidth;
    }
  }
  return width;
}

bool has_qualifiers(const colattr *q) {
  return q != nullptr && (!empty(q->q.heading) || !empty(q->q.conv) || !empty(q->q.fmt) || !empty(q->q.slot) ||
                          !empty(q->q.assoc) || q->q.mv != 0 || q->inherit || q->named || q->qual_bits != 0);
}

// The refusals of the statement kind: 0, else the warning given (the
// expression released where the refusal says so).
int refused(CompileContext &cx, exprnode *e, int token, colattr *quals) {
  const int kind = cx.stmt->header->kind;
  const bool set_function = e->set_function != 0 || (token != 0 && token != kOptBreakOn && token != kOptBreakSup);
  if ((kind == STMT_INSERT_SELECT || kind == STMT_INSERT_VALUES) && set_function) {
    warning(KQMSG_SET_FUNCTION_IN_INSERT);
    FreeExprTree(e);
    return 1;
  }
  if ((kind == STMT_INSERT_SELECT || kind == STMT_INSERT_VALUES) && has_qualifiers(quals)) {
    warning(KQMSG_QUALIFIERS_IN_INSERT);
    return 1;
  }
  if (kind == STMT_CREATE_VIEW && set_function) {
    warning(KQMSG_SET_FUNCTION_IN_VIEW);
    return 1;
  }
  if (set_function && cx.parse.SetFunctionRestricted) {
    warning(KQMSG_SET_FUNCTION_RESTRICTED);
    FreeExprTree(e);
    return 1;
  }
  return 0;
}

} // namespace

void ApplyComputedFormats(queryblock *block) {
  for (outcol *c = block->outcols; c != nullptr; c = c->next) {
    if (!c->calculate) continue;
    const int32_t decimals = c->function_flag;
    if (c->width < decimals + 4) c->width = decimals + 4;
    const std::string width = std::to_string(c->width);
    KQfree(c->format.data);
    c->format = owned(width + "R" + std::to_string(decimals) + "#" + width);
    KQfree(c->conversion.data);
    c->conversion = STR{0, nullptr};
  }
}

} // namespace velmora::query

using namespace velmora::query;

extern "C" {

KQ_EXPORT outcol *AddItemColumn(colref *ref, int total, int average, int percent, int percent_value, int calculate,
                                void *quals, int kind) {
  auto &cx = velmora::query::compile_context();
  using namespace velmora::query::cols;
  // The column (and the reference it takes) is the statement's only once
  // appended: an item whose code cannot be loaded ends the sentence with a
  // fatal error before that.
  std::unique_ptr<outcol, OutcolFree> owner(new_outcol());
  outcol *c = owner.get();
  c->total = static_cast<uint16_t>(total);
  c->average = static_cast<uint16_t>(average);
  c->percent = static_cast<uint16_t>(percent);
  c->percent_value = percent_value;
  c->function_flag = (total || average || percent || ref->enumerate) ? 1 : 0;
  c->nonulls = static_cast<uint16_t>(ref->nonulls);
  c->min = static_cast<uint16_t>(ref->min != 0);
  c->max = static_cast<uint16_t>(ref->max != 0);
  c->enumerate = static_cast<uint16_t>(ref->enumerate != 0);
  c->transport = static_cast<uint16_t>(ref->transport != 0);
  c->ref = ref;
  std::unique_ptr<itemdesc, ItemDescFree> item(BuildItemDesc(ref, static_cast<colattr *>(quals)));
  itemdesc *d = item.get();
  d->kind = kind;
  c->value_mark = d->mvx;
  c->name = owned(ref->name);
  c->attribute_flags = d->ovflags;
  if (d->mv == 'M' && !empty(d->assoc) && !same(d->assoc, ref->name)) c->association = owned(d->assoc);
  c->column = FindOrAddColumn(nullptr, ref->table, d, nullptr);
  // Heading: the item's, else the name (after the option's keyword for
  // MAX, MIN, ENUM and TRANSPORT).
  if (!empty(d->heading)) {
    keep(c->heading, d->heading);
  } else if (ref->min || ref->max || ref->enumerate || ref->transport) {
    c->heading = owned(text(ref->keyword) + " " + text(ref->name));
  } else {
    c->heading = owned(ref->name);
  }
  if (d->itemtype == 'I' && calculate) {
    c->function_flag = d->iflags;
    if (d->iflags == 0) {
      c->function_flag = 1;
      c->total = 1;
    } else {
      c->calculate = 1;
    }
  }
  c->item_number = d->itemno;
  keep(c->conversion, d->conv);
  tableref *t = ref->table;
  if (t != nullptr && (reads_record(d) || (!t->column_record && conversion_reads_fields(c->conversion))))
    t->column_record = 1;
  std::string fmt = checked_format(cx, text(d->fmt));
  int width = d->width;
  if (width == 0) {
    width = kDefaultWidth;
    if (cx.lex.LexPickSyntax || (!fmt.empty() && fmt[0] == '0')) {
      c->hidden = 1;
      size_t digits = 0;
      while (digits < fmt.size() && fmt[digits] >= '0' && fmt[digits] <= '9')
        ++digits;
      fmt = fmt.empty() ? kDefaultFormat : "10" + fmt.substr(digits);
    }
  }
  c->width = width;
  c->format = owned(fmt);
  item.reset();
  append(cx.block->outcols, owner.release());
  ++cx.stmt->header->output_columns;
  cx.lex.LexOutputNamed = 1;
  return c;
}

KQ_EXPORT outcol *AddExprColumn(exprnode *node, colattr *quals) {
  auto &cx = velmora::query::compile_context();
  using namespace velmora::query::cols;
  outcol *c = new_outcol();
  // The node's own column: an operator's is the block's expression column.
  c->column = node == nullptr ? nullptr : node->column != nullptr ? node->column : node->ref != nullptr ? node->ref->column : nullptr;
  c->expression = node;
  c->node_kind = node != nullptr ? node->kind : 0;
  if (quals != nullptr && quals->define_item) WriteTempItem(c, quals);
  const bool leaf = node != nullptr && node->node_class == EXPR_CLASS_LEAF;
  std::string heading = quals != nullptr ? text(quals->q.heading) : std::string();
  if (heading.empty() && quals != nullptr && quals->inherit) heading = text(quals->like_heading);
  if (heading.empty() && leaf && quals != nullptr && !empty(quals->q.slot)) heading = text(quals->q.slot);
  std::string fmt = quals != nullptr ? text(quals->q.fmt) : std::string();
  if (fmt.empty() && quals != nullptr && quals->inherit) fmt = text(quals->like_fmt);
  coldesc *col = c->column;
  if (c->node_kind == 'U') {
    if (heading.empty()) heading = "USER....";
    c->width = kUserWidth;
    if (fmt.empty()) fmt = "8L";
    if (col != nullptr) col->just = 'L';
  } else {
    if (heading.empty()) {
      std::string value = node != nullptr ? text(node->value) : std::string();
      if (value.empty() && node != nullptr && node->ref != nullptr) value = text(node->ref->name);
      heading = value.substr(0, kHeadingCut);
    }
    if (fmt.empty()) {
      const int32_t cls = col != nullptr ? col->typeclass : 0;
      int width = 0;
      if (leaf && cls == 'D') width = kDateWidth;
      else if (leaf && cls == 'T') width = kTimeWidth;
      else if (leaf && cls != 0 && cls != 'B') width = kDefaultWidth;
      if (width > 0) {
        fmt = std::to_string(width) + "R";
        if (col != nullptr) col->just = 'R';
      } else {
        width = node != nullptr ? std::max(1, node->value.length) : kDefaultWidth;
        fmt = std::to_string(width) + "L";
        if (col != nullptr) col->just = 'L';
      }
    }
  }
  if (c->width == 0) c->width = leading_number(fmt) > 0 ? leading_number(fmt) : kDefaultWidth;
  std::string conv = quals != nullptr ? text(quals->q.conv) : std::string();
  if (conv.empty() && quals != nullptr && quals->inherit) conv = text(quals->like_conv);
  if (conv.empty() && node != nullptr && !empty(node->conversion)) {
    // An exact number keeps its conversion, an integer only a scale-0 one
    // ("MD0"): the value is still in the conversion's units.
    const std::string own = text(node->conversion);
    const bool scale0 = (own.size() > 2 && own[2] == '0') || (own.size() > 3 && own[3] == '0');
    if ((node->sqltype == TYPE_NUMERIC && !node->approx) || (node->sqltype == TYPE_INTEGER && scale0) ||
        node->sqltype == TYPE_DATE)
      conv = own;
  }
  c->heading = owned(heading);
  c->format = owned(fmt);
  c->conversion = owned(conv);
  if (quals != nullptr) c->attribute_flags |= quals->qual_bits;
  append(cx.block->outcols, c);
  cx.lex.LexOutputNamed = 1;
  ++cx.stmt->header->output_columns;
  return c;
}

KQ_EXPORT outcol *AddOutputColumn(exprnode *node, int token, colattr *quals, int argument) {
  auto &cx = velmora::query::compile_context();
  using namespace velmora::query::cols;
  if (node == nullptr) return nullptr;
  if (refused(cx, node, token, quals) != 0) return nullptr;
  const int kind = cx.stmt->header->kind;
  const bool view_definition = kind == STMT_CREATE_VIEW;
  const bool computed = node->node_class == EXPR_CLASS_OPERATOR || node->set_function != 0;
  bool own_display = false, heading_given = false, format_given = false;
  if (quals != nullptr) {
    own_display = !empty(quals->like_conv) || !empty(quals->q.conv);
    if (computed) {
      if (quals->named && !cx.sql_mode && !view_definition && !layer_flag(cx, SQLSTMT_VIEW)) {
        warning(KQMSG_NAMED_EXPRESSION_REFUSED);
        FreeExprTree(node);
        return nullptr;
      }
      quals->set_function = node->set_function != 0 ? static_cast<uint16_t>(node->set_function) : kNoSetFunction;
      heading_given = !empty(quals->q.heading);
      format_given = !empty(quals->q.fmt);
    } else if (quals->named && !cx.sql_mode) {
      warning(KQMSG_NAMED_COLUMN_REFUSED);
      FreeExprTree(node);
      return nullptr;
    }
  }
  const bool inherit = quals != nullptr && quals->inherit;
  // The name AS gives the column, kept before the builders take the
  // qualifiers' texts over.
  const std::string as_name = quals != nullptr && quals->named ? text(quals->q.slot) : std::string();
  outcol *c = nullptr;
  if (!is_column_leaf(node)) {
    // An SQL expression named with AS defines its name as an item: the
    // name's placeholder becomes the temporary item through which later
    // words of the statement use the expression (an expression alias).
    if (quals != nullptr && quals->named && cx.sql_mode) quals->define_item = 1;
    c = AddExprColumn(node, quals);
    if (node->node_class == EXPR_CLASS_OPERATOR && inherit) heading_given = format_given = true;
    if (node->node_class == EXPR_CLASS_OPERATOR && node->kind == OP_CAST) format_given = true;
  } else {
    colref *ref = reference_of(node, view_definition);
    c = AddItemColumn(ref, token == kOptTotal, token == kOptAverage, token == kOptPercent,
                      token == kOptPercent ? argument : 0, token == kOptCalc, quals, COL_FIELD);
    if (node->set_function != 0 && quals != nullptr && quals->named && !quals->define_item) WriteTempItem(c, quals);
  }
  if (c == nullptr) return nullptr;
  if (quals != nullptr && quals->named && !empty(quals->q.slot)) {
    release(node->display);
    node->display = owned(quals->q.slot);
  }
  if (!as_name.empty()) c->as_name = owned(as_name);
  if (cx.block->parent == nullptr && computed && !inherit) {
    const std::string heading = !empty(node->display) ? text(node->display) : expression_text(cx);
    if (!heading_given && !view_definition) {
      release(c->heading);
      c->heading = owned(heading);
    }
    if (!format_given) {
      const int width = expression_width(cx, node, view_definition);
      if (width != 0) {
        const bool text_value = node->sqltype == TYPE_CHAR || node->sqltype == TYPE_BIT;
        c->width = width;
        release(c->format);
        c->format = owned(std::to_string(width) + (text_value ? "L" : "R"));
        node->right_just = text_value ? 0 : 1;
        node->numeric = text_value ? 0 : 1;
      }
    }
  }
  c->expression = node;
  // A set function keeps the conversion of its column only where the
  // value is still in the column's units: never a count.
  const bool count = node->set_function == kSetCount || node->set_function == kSetCountRows;
  if (node->set_function != 0 && !own_display &&
      (count || (is_column_leaf(node) && !((node->sqltype == TYPE_NUMERIC || node->sqltype == TYPE_INTEGER) &&
                                           !node->approx && !cx.parse.SetFunctionRestricted)))) {
    release(c->conversion);
  }
  if (quals != nullptr) c->attribute_flags |= quals->qual_bits;
  return c;
}

KQ_EXPORT int AddSortKey(colref *ref, int descending, int explode, int column, void *quals) {
  auto &cx = velmora::query::compile_context();
  using namespace velmora::query::cols;
  queryblock *b = cx.block;
  outcol *by_number = nullptr;
  itemdesc *d = nullptr;
  if (column == 0) {
    d = BuildItemDesc(ref, static_cast<colattr *>(quals));
    d->kind = COL_FIELD;
  } else {
    by_number = b->outcols;
    for (int i = 1; by_number != nullptr && i < column; ++i)
      by_number = by_number->next;
    if (by_number == nullptr) {
      FreeColumnRef(ref);
      return 1;
    }
  }
  if (Qdir == nullptr || srtkey >= static_cast<int32_t>(velmora::config_word(KQC_QSMXKEY))) {
    warning(KQMSG_TOO_MANY_SORT_KEYS);
    if (d != nullptr) FreeItemDesc(d);
    FreeColumnRef(ref);
    return 1;
  }
  outcol *k = new_outcol();
  k->ref = ref;
  const int32_t at = srtkey;
  Qdir[at] = descending ? 0 : 1;
  if (d != nullptr) {
    k->column = FindOrAddColumn(nullptr, ref->table, d, nullptr);
    Qjust[at] = d->just == 'R' ? 0 : 1;
    Qcomptype[at] = sort_class(d->typeclass);
    tableref *first = b->tables;
    if (explode && first != nullptr && empty(first->assoc_table) && k->column != nullptr &&
        !empty(k->column->assoc))
      first->assoc_table = owned(k->column->assoc);
    k->name = owned(ref->name);
    if (k->column != nullptr && ref->table != nullptr &&
        ((d->loc != 0 && d->keypart == 0) || (!empty(d->correl) && d->keypart == 0)))
      ref->table->sort_record = 1;
    FreeItemDesc(d);
  } else {
    k->output = by_number;
    k->column = by_number->column;
    Qjust[at] = by_number->column != nullptr && by_number->column->just == 'R' ? 0 : 1;
    Qcomptype[at] = sort_class(by_number->column != nullptr ? by_number->column->typeclass : 0);
    if (by_number->expression != nullptr && by_number->expression->kind == EXPR_COLUMN &&
        by_number->expression->ref != nullptr)
      k->name = owned(by_number->expression->ref->name);
  }
  ++srtkey;
  k->explode = static_cast<uint16_t>(explode != 0);
  k->descending = static_cast<uint16_t>(descending != 0);
  append(b->sortkeys, k);
  return 0;
}

KQ_EXPORT int CheckUpdatableExpr(exprnode *e) {
  if (e == nullptr) return 0;
  if (e->set_function) {
    warning(KQMSG_UPDATE_SET_FUNCTION);
    return 1;
  }
  if (e->kind == EXPR_COLUMN && e->ref != nullptr && e->ref->multivalued) {
    warning(KQMSG_UPDATE_MULTIVALUED);
    return 1;
  }
  if (CheckUpdatableExpr(e->left) != 0) return 1;
  return CheckUpdatableExpr(e->right);
}

KQ_EXPORT int CheckForUpdate(queryblock *block, tableref *table, int grouped) {
  auto &cx = velmora::query::compile_context();
  if (cx.stmt != nullptr && cx.stmt->header->kind == STMT_CREATE_VIEW) {
    warning(KQMSG_UPDATE_IN_VIEW);
    return 1;
  }
  // Not inside a distributed transaction that a resource manager joined.
  if (const transaction_record *top = TX_active != nullptr ? TX_active->top : nullptr; top != nullptr && top->xa_mask != 0) {
    warning(KQMSG_XA_FOR_UPDATE);
    return 1;
  }
  if (grouped) {
    warning(KQMSG_UPDATE_GROUPED);
    return 1;
  }
  for (outcol *c = block->outcols; c != nullptr; c = c->next) {
    exprnode *e = c->expression;
    if (e == nullptr) continue;
    if (e->set_function) {
      if (table == nullptr || (e->ref != nullptr && e->ref->table == table)) {
        warning(KQMSG_UPDATE_SET_COLUMN);
        return 1;
      }
      continue;
    }
    if (CheckUpdatableExpr(e->left) != 0 || CheckUpdatableExpr(e->right) != 0) return 1;
  }
  return 0;
}

} // extern "C"
