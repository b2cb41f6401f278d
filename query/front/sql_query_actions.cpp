// The grammar's actions of SQL queries: the SELECT verb, the FROM clause
// (file and table references, correlation names, joins with their ON
// condition), sub-query blocks, the select list, WHERE, WHEN and ORDER BY.
// They write into the query block being compiled (cx.block) and the
// statement header of the statement's top block (cx.stmt); a finished condition or expression is taken
// off its pending stack by the clause that keeps it, so that a parse that
// fails part way leaves every unattached tree for the driver to free.
#include <array>
#include <cstring>
#include <string>

#include "column_text.h"
#include "exec/sql_grouping.h"
#include "front/pending_trees.h"
#include "parser_actions.h"
#include "query_internal.h"
#include "query_tokens.h"
#include "sql_option_actions.h"
#include "velmora/atvar.h"
#include "velmora/compile_context.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/errors.h"
#include "velmora/query_catalog.h"
#include "velmora/query_columns.h"
#include "velmora/query_exprs.h"
#include "velmora/query_optimizer.h"
#include "velmora/query_parser.h"
#include "velmora/select.h"
#include "velmora/sql_views.h"
#include "velmora/strtext.h"
#include "velmora/table_refs.h"
#include "velmora/vdesc.h"

extern "C" int SetOutputList(queryblock *block, int number, STR name, int named);

namespace velmora::query {
namespace {

using namespace cols;

constexpr int kMaxSubqueryLevel = 9;
constexpr uint16_t kSelectPrivilege = 0x102;
constexpr int kWhenGroupOp = 10;
// The decimals of a PERCENT column that names none.
constexpr int kPercentDecimals = 2;

// The enclosing blocks of the open sub-queries, one per level.
std::array<queryblock *, kMaxSubqueryLevel + 1> &enclosing() {
  static std::array<queryblock *, kMaxSubqueryLevel + 1> blocks{};
  return blocks;
}

// The correlation name given to the table being read (LITERAL or AS
// LITERAL after the file name).
bool &correlation_given() {
  static bool given = false;
  return given;
}

exprnode *take_expr(CompileContext &cx, intptr_t v) {
  return unpend(cx.parse.PendingExprTrees, reinterpret_cast<exprnode *>(v));
}
prednode *take_pred(CompileContext &cx, intptr_t v) {
  return unpend(cx.parse.PendingPredTrees, reinterpret_cast<prednode *>(v));
}

std::string voc_path(const char *qualifier, const std::string &name) {
  int keyword = 0;
  const std::string q = qualifier != nullptr ? qualifier : "";
  char *p = DBkeyfile(&VOC, static_cast<int>(q.size()), q.c_str(), static_cast<int>(name.size()), name.c_str(),
                      &keyword);
  if (p == nullptr || p == reinterpret_cast<char *>(-1)) return {};
  std::string out = p;
  KQfree(p);
  return out;
}

// Opens the table under the user's privileges (through the SQL catalog
// when an SQL-made pointer names an old path) and binds its dictionary and
// key description; the file reference keeps the dictionary for every
// table of that file. A reference made without its paths takes them from
// the VOC; a dictionary read as a table is described by DICT.DICT.
bool open_table(CompileContext &cx, tableref *t, bool dict) {
  fileref *fr = t->file;
  const std::string name = text(fr->name);
  if (fr->data_path.length == 0) {
    release(fr->data_path);
    fr->data_path = owned(voc_path(dict ? "DICT" : nullptr, name));
  }
  if (fr->dict_fd == nullptr && (dict || fr->dict_path.length == 0)) {
    release(fr->dict_path);
    fr->dict_path = owned(dict ? voc_path(nullptr, "DICT.DICT") : voc_path("DICT", name));
  }
  return OpenSqlTable(cx.block, t, DBO_ALLOW_T41) == 0 && BindTableRef(t) == 0;
}

// A condition ANDed to the block's selection.
void add_selection(CompileContext &cx, prednode *p) {
  if (p == nullptr) return;
  cx.block->where =
      cx.block->where == nullptr ? p : MakeLogicNode(cx.block->where, PRED_AND, p, ORIGIN_CLAUSE);
}

// What is written after the name of the table being read: its record ids,
// INQUIRE and its select list; the table's reference takes them.
struct FromSource {
  exprnode *ids = nullptr;
  uint16_t inquire = 0;
  int list = -1;
};
FromSource &from_source() {
  static FromSource s;
  return s;
}
FromSource take_from_source() {
  FromSource taken = from_source();
  from_source() = FromSource{};
  return taken;
}

bool all_digits(const std::string &s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

} // namespace

int sql_select_verb(CompileContext &cx, int handed_text) {
  LexState &lx = cx.lex;
  const STR &text = cx.stmt->header->text;
  if (text.length > 0 && text.data[text.length - 1] == '?') return 1; // a help request: no message
  verb_sql(cx, STMT_LIST, 0);
  stmthdr *h = cx.stmt->header;
  h->tx_kind = static_cast<int16_t>(kSelectPrivilege);
  h->flags |= HDR_HDR_SUP;
  cx.parse.ColumnTableRef = nullptr;
  correlation_given() = false;
  enclosing().fill(nullptr);
  work_registers().subquery_level = 0;
  sql_group_parse_reset(0);
  take_unnest_name(); // none left from an abandoned statement
  KQfree(take_using_dict_path());
  if (handed_text) {
    lx.LexInput = cx.stmt->header->text;
    lx.LexEcho.clear();
  }
  return 0;
}

void sql_from_source(CompileContext &cx, int what) {
  FromSource &s = from_source();
  switch (what) {
  case kFromIds:
    AppendLiteral(&s.ids, view(work_registers().saved_word));
    break;
  case kFromInquire:
    s.inquire = 1;
    break;
  default:
    s.list = cx.lex.LexNumber;
    break;
  }
}

intptr_t sql_file_ref(CompileContext &cx, int dict) {
  // Each table starts with no record ids of its own.
  FreeLiteralList(take_from_source().ids);
  const WorkRegisters &w = work_registers();
  LexState &lx = cx.lex;
  if (dict && lx.LexFromCatalog) {
    warning(KQMSG_DICT_OF_SQL_TABLE, w.saved_word.c_str());
    return 0;
  }
  return reinterpret_cast<intptr_t>(
      FindOrAddFileRef(cx.stmt, view(w.saved_word), static_cast<uint16_t>(dict), view(lx.LexFileRecord)));
}

intptr_t sql_data_file_ref(CompileContext &cx) {
  const WorkRegisters &w = work_registers();
  const std::string name = w.saved_word + "," + w.saved_literal;
  return reinterpret_cast<intptr_t>(FindOrAddFileRef(cx.stmt, view(name), 0, view(cx.lex.LexFileRecord)));
}

int sql_correlation(CompileContext &) {
  const WorkRegisters &w = work_registers();
  if (all_digits(w.saved_word)) {
    warning(KQMSG_NUMERIC_CORRELATION, w.saved_word.c_str());
    return 1;
  }
  correlation_given() = true;
  return 0;
}

intptr_t sql_table(CompileContext &cx, intptr_t file, int no_index, intptr_t using_dict) {
  auto *fr = reinterpret_cast<fileref *>(file);
  char *dict_path = using_dict != 0 ? take_using_dict_path() : nullptr;
  if (fr == nullptr) {
    KQfree(dict_path);
    return 0;
  }
  LexState &lx = cx.lex;
  const bool correlated = correlation_given();
  correlation_given() = false;
  if (correlated) LexCatalog.word = view(work_registers().saved_word);
  // The file pointer's record, which the table reference takes over (and
  // frees) when it names an unnested item.
  STR pending = owned(lx.LexFileRecord);
  const STR dict_name = dict_path != nullptr ? view(using_dict_name()) : STR{0, nullptr};
  const std::string unnest = take_unnest_name();
  const FromSource source = take_from_source();
  tableref *t = NewTableRef(fr, dict_path, correlated ? 1 : 0, source.ids, source.inquire, source.list, view(unnest),
                            &pending, dict_name);
  if (t == nullptr || t->keys != source.ids) FreeLiteralList(source.ids);
  if (pending.data != nullptr) KQfree(pending.data);
  if (correlated) LexCatalog.word = STR{0, nullptr};
  lx.LexFileRecord.clear();
  lx.LexUsingName.clear();
  if (t == nullptr) return 0;
  if (no_index) t->no_index = 1;
  if (!open_table(cx, t, fr->dict_flag != 0)) return 0;
  // An association reference delivers the rows of its association.
  if (t->unnest.length > 0 && BindAssocReference(t) != 0) return 0;
  return reinterpret_cast<intptr_t>(t);
}

void sql_from_complete(CompileContext &cx) {
  // A FROM clause whose first table failed to open names no file.
  if (cx.block != cx.stmt || cx.stmt->tables == nullptr || cx.stmt->tables->file == nullptr) return;
  LexState &lx = cx.lex;
  const std::string name = text(cx.stmt->tables->file->name);
  lx.LexFileName = name;
  rel_var(&ATvar[AT_FILENAME]);
  str_store(owned(name), &ATvar[AT_FILENAME], 1);
}

int sql_view_source_refused(CompileContext &cx) {
  // Only a view that shows its base table's key can be read by record ids,
  // through a select list or unnested.
  const tableref *t = cx.block == cx.stmt ? cx.stmt->tables : nullptr;
  if (t == nullptr || t->fd == nullptr || t->fd->fd_type != FT_TYPE41 ||
      (ViewOptionWord(t->fd) & VIEWOPT_SYMMETRIC) != 0)
    return 0;
  int refused = 0;
  if (t->keys != nullptr) refused = KQMSG_VIEW_EXPLICIT_IDS;
  else if (t->list != nullptr || t->select_number > 0) refused = KQMSG_VIEW_SELECT_LIST;
  else if (t->unnest.length > 0) refused = KQMSG_VIEW_UNNEST;
  if (refused != 0) warning(refused);
  return refused != 0 ? 1 : 0;
}

int sql_join_kind(CompileContext &cx, int kind) {
  if (kind == TK_RIGHT) {
    warning(KQMSG_RIGHT_JOIN);
    return 0;
  }
  if (kind == TK_FULL) {
    warning(KQMSG_FULL_JOIN);
    return 0;
  }
  cx.lex.LexInJoin = 1;
  return kind;
}

intptr_t sql_no_join_condition(CompileContext &) {
  warning(KQMSG_JOIN_WITHOUT_CONDITION);
  return 0;
}

intptr_t sql_join(CompileContext &cx, intptr_t left, int kind, intptr_t right, intptr_t condition) {
  auto *a = reinterpret_cast<tableref *>(left);
  auto *b = reinterpret_cast<tableref *>(right);
  if (a == nullptr || b == nullptr) return 0;
  if (a->unnest.length > 0 || b->unnest.length > 0) {
    warning(KQMSG_JOIN_UNNESTED);
    return 0;
  }
  prednode *on = take_pred(cx, condition);
  if (kind != TK_OUTER) {
    // An inner join's condition selects rows as the WHERE clause does.
    add_selection(cx, on);
    return right;
  }
  // The null-supplying table keeps its ON condition and its parent.
  b->outer = 1;
  b->on_pred = on;
  b->join_parent = a;
  PlanOuterJoin(cx.block, a, b);
  return right;
}

int sql_to_list(CompileContext &cx, int named) {
  if (named == 0) return SetOutputList(cx.block, cx.lex.LexNumber, STR{0, nullptr}, 0);
  const WorkRegisters &w = work_registers();
  return SetOutputList(cx.block, 0, view(w.saved_word), w.saved_quoted ? 1 : 0);
}

int sql_subquery_start(CompileContext &cx) {
  WorkRegisters &w = work_registers();
  if (w.subquery_level >= kMaxSubqueryLevel) {
    warning(KQMSG_SUBQUERY_TOO_DEEP);
    return 1;
  }
  queryblock *b = NewQueryBlock(cx.block);
  if (b == nullptr) return 1;
  enclosing()[static_cast<size_t>(w.subquery_level)] = cx.block;
  ++w.subquery_level;
  if (w.subquery_level < static_cast<int>(std::size(w.when_depth))) w.when_depth[w.subquery_level] = 0;
  sql_group_parse_reset(w.subquery_level);
  cx.block = b;
  return 0;
}

intptr_t sql_subquery_end(CompileContext &cx) {
  WorkRegisters &w = work_registers();
  queryblock *finished = cx.block;
  if (w.subquery_level > 0) {
    --w.subquery_level;
    cx.block = enclosing()[static_cast<size_t>(w.subquery_level)];
  }
  // A sub-query run again for each outer row reads its tables whole.
  if (finished->correlated)
    for (tableref *t = finished->tables; t != nullptr; t = t->next)
      if (t->unnest.length > 0) {
        warning(KQMSG_CORRELATED_UNNEST);
        return 0;
      }
  int columns = 0;
  for (outcol *c = finished->outcols; c != nullptr; c = c->next)
    ++columns;
  if (columns != 1) {
    warning(KQMSG_SUBQUERY_COLUMNS);
    return 0;
  }
  return reinterpret_cast<intptr_t>(finished);
}

int sql_output_column(CompileContext &cx, intptr_t tree, intptr_t quals) {
  exprnode *e = take_expr(cx, tree);
  if (e == nullptr) return 1;
  if (quals == -1) {
    FreeExprTree(e);
    return 1;
  }
  auto *q = reinterpret_cast<colattr *>(quals);
  if (AddOutputColumn(e, 0, q, 0) == nullptr) return 1;
  if (q != nullptr) FreeFieldQualifiers(q);
  return 0;
}

int sql_report_column(CompileContext &cx, int token, intptr_t field, intptr_t quals, int labelled) {
  colref *ref = take_field(field);
  if (ref == nullptr) return 1;
  if (quals == -1) {
    FreeColumnRef(ref);
    return 1;
  }
  const bool percent = token == TK_PERCENT || token == kPercentOf;
  if (token == TK_PERCENT) {
    const tableref *first = cx.block->tables;
    if ((first != nullptr && first->next != nullptr) ||
        (first != nullptr && first->fd != nullptr && first->fd->fd_type == FT_TYPE41)) {
      FreeColumnRef(ref);
      warning(KQMSG_PERCENT_REFUSED);
      return 1;
    }
  }
  exprnode *node = MakeLiteralNode(ref, STR{0, nullptr}, LEAF_COLUMN, 0);
  FreeColumnRef(ref);
  if (node == nullptr) return 1;
  auto *q = reinterpret_cast<colattr *>(quals);
  const int percent_value = token == kPercentOf ? cx.lex.LexNumber : kPercentDecimals;
  outcol *c = AddOutputColumn(node, percent ? TK_PERCENT : token, q, percent ? percent_value : 0);
  if (q != nullptr) FreeFieldQualifiers(q);
  if (c == nullptr) return 1;
  if (token != TK_BREAKON && token != TK_BRKSUP) cx.parse.TotalsOpt = 1;
  if (percent) {
    cx.stmt->header->flags |= HDR_PERCENT;
    work_registers().percent_column = 1;
  }
  if (token == TK_BREAKON || token == TK_BRKSUP) {
    const std::string label = labelled ? work_registers().saved_literal : std::string();
    AddBreakSpec(c, token == TK_BRKSUP ? 1 : 0, view(label), 0);
  }
  return 0;
}

int sql_where(CompileContext &cx, intptr_t condition) {
  add_selection(cx, take_pred(cx, condition));
  return 0;
}

int sql_when_allowed(CompileContext &cx) {
  if (cx.block != cx.stmt) {
    warning(KQMSG_WHEN_IN_SUBQUERY);
    return 1;
  }
  const int k = cx.stmt->header->kind;
  if (k == STMT_SSELECT || k == STMT_SELECT) {
    warning(KQMSG_SQL_CLAUSE_IN_SELECT_LIST, "WHEN");
    return 1;
  }
  return 0;
}

int sql_when(CompileContext &cx, intptr_t condition) {
  prednode *p = take_pred(cx, condition);
  FreePredTree(cx.block->when);
  cx.block->when = p;
  cx.block->assoc_last = cx.block->assoc_count;
  if (GroupByAssociation(cx.block->when, kWhenGroupOp) != 0) return 1;
  cx.block->when = nullptr;
  return 0;
}

int sql_order_by(CompileContext &cx) {
  stmthdr *h = cx.stmt->header;
  if (h->kind == STMT_SELECT) {
    if (cx.block->distinct) {
      warning(KQMSG_ORDER_BY_DISTINCT_LIST);
      return 1;
    }
    h->kind = STMT_SSELECT;
  } else {
    h->kind = STMT_SORT;
  }
  h->tx_kind = static_cast<int16_t>(kSelectPrivilege);
  if (!(h->flags & HDR_SORTED)) {
    h->flags |= HDR_SORTED;
    sortinit();
  }
  return 0;
}

int sql_sort_position(CompileContext &cx, int descending) {
  const int position = work_registers().saved_number;
  if (cx.stmt->header->kind == STMT_SSELECT && cx.block->outcols == nullptr) {
    warning(KQMSG_SORT_POSITION_NO_COLUMNS);
    return 1;
  }
  if (position < 1 || AddSortKey(nullptr, descending, 0, position, nullptr) != 0) {
    warning(KQMSG_SORT_POSITION, position);
    return 1;
  }
  return 0;
}

int sql_sort_column(CompileContext &cx, intptr_t field, int descending) {
  colref *ref = take_field(field);
  if (cx.lex.LexUnion) {
    FreeColumnRef(ref);
    warning(KQMSG_SORT_COLUMN_IN_UNION);
    return 1;
  }
  AddSortKey(ref, descending, 0, 0, nullptr);
  // A grouped query orders by its output columns only.
  if ((cx.block->result_list & GROUP_HAS_GROUP_BY) && CheckOrderByGrouped(cx.block) == 0) return 1;
  return 0;
}

// ORDER BY an expression alias: the output column the alias names, by its
// position in the select list.
int sql_sort_alias(CompileContext &cx, int descending) {
  const int number = ExpAliasNumber(view(work_registers().field_item));
  if (cx.lex.LexUnion) {
    warning(KQMSG_SORT_COLUMN_IN_UNION);
    return 1;
  }
  outcol *c = cx.block->outcols;
  for (int i = 1; c != nullptr && i < number; ++i)
    c = c->next;
  AddSortKey(nullptr, descending, 0, ExpAliasPosition(c), nullptr);
  return 0;
}

} // namespace velmora::query
