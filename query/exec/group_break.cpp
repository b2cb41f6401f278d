// Grouping at run time. The dispatcher hands each qualifying row of a
// grouped block to GroupDispatchRow: a block whose select list holds set
// functions without GROUP BY accumulates every row into one group; a block
// with GROUP BY queues the row into the group sort (keyed by the group
// values, the row's table keys as payload), or, when an index delivers the
// rows in group order, hands it to GroupBreak at once. Outside a
// transaction the payload also carries each table's scanned record, so
// that the group pass reads no record again: a read by key there would
// give what the scan gave (no transaction cache, no isolation lock to
// take); inside one every row is read again by key. At the end of the
// run GroupFinish reads the sorted rows back through GroupBreak, which
// breaks on changes of the group values: each group's row is built from
// the set functions' final results, filtered by HAVING and handed on (the
// report writer, the statement layer, the SQL per-record action) or, when
// ORDER BY asks for an order other than the group order, into a second
// sort that SortGroupedRows reads back.
//
// Phases of a GROUP BY block (its result-list flags): HAS_GROUP_BY from
// the parse; SORT_OPEN from the first row until GroupBreak ends the sort
// input; IN_ORDER with NO_ROW_YET when an index delivers the rows, until
// the first row arrives.
//
// A group row in the second sort is its fields joined by field marks; as
// the sort item's payload it is written as chunks, each a big-endian
// 16-bit length and up to 65,535 bytes, the last one shorter than that, so
// that the row is read back by lengths whatever bytes it holds.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "column_text.h"
#include "group_state.h"
#include "query_internal.h"
#include "row_internal.h"
#include "sort/sorted_items.h"
#include "sql_grouping.h"
#include "velmora/btwork.h"
#include "velmora/compile_context.h"
#include "velmora/dynarray.h"
#include "velmora/errors.h"
#include "velmora/kqlock.h"
#include "velmora/le_coding.h"
#include "velmora/message_numbers.h"
#include "velmora/query_columns.h"
#include "velmora/query_engine.h"
#include "velmora/query_eval.h"
#include "velmora/query_exprs.h"
#include "velmora/query_parser.h"
#include "velmora/query_rows.h"
#include "velmora/select.h"
#include "velmora/sortcmp.h"
#include "velmora/sql_statement.h"
#include "velmora/strtext.h"
#include "velmora/vector.h"

// The statement layer's hand-over of a row to the statement whose compiled
// statement this is, and the SQL per-record action of INSERT ... SELECT.
extern "C" int StmtDeliverRow(queryblock *block, STR row);
extern "C" int DMLRowAction(queryblock *block, int kind);

namespace velmora::query {
namespace {

using namespace cols;

// The statement-layer record's flag: rows were delivered into its result
// list.
constexpr uint32_t kRowsDelivered = 0x10000u;
// The per-record action's letter of a group row.
constexpr int kGroupRowAction = 'O';
// A chunk of a group row in the second sort holds at most this much.
constexpr size_t kChunk = 0xFFFF;
// Set-function codes that give counts (no conversion back).
constexpr int kCount = 378, kCountRows = 522, kAve = 507;
// The DISTINCT key buffer's first size and its step beyond the need; the
// numeric key buffer's least size and step.
constexpr size_t kKeyFirst = 2048, kKeyStep = 256, kNumberKeyStep = 1024;

bool grouped_top(CompileContext &cx, const queryblock *block) {
  return block == cx.stmt && block->stmt == nullptr;
}

// A sub-query block answers its comparison with its rows.
bool is_subquery(const queryblock *block) {
  return block->parent != nullptr && block->subq != nullptr;
}

void clear_row_columns(queryblock *block) {
  for (tableref *t = block->tables; t != nullptr; t = t->next)
    ClearColumnValues(static_cast<coldesc *>(t->columns));
  ClearColumnValues(static_cast<coldesc *>(block->columns));
  for (outcol *c = block->outcols; c != nullptr; c = c->next)
    if (c->column != nullptr && c->column->kind != COL_CONSTANT) ClearColumnValue(c->column);
}

// Hands one finished row on: to an enclosing sub-query's answer, the SQL
// per-record action, the report writer or the statement layer.
int hand_over(CompileContext &cx, queryblock *block, const std::string &row) {
  const STR r = view(row);
  if (is_subquery(block)) return SubqueryResultRow(block, r);
  if (cx.stmt->header->kind == STMT_INSERT_SELECT) {
    return DMLRowAction(block, kGroupRowAction) != 0 ? -1 : 0;
  }
  if (block->stmt == nullptr) {
    ++StmtRecordCount;
    return ReportRow(block, r);
  }
  return StmtDeliverRow(block, r);
}

void put16(std::string &out, size_t v) {
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

// The row as the second sort's payload: chunks by length.
std::string chunked(const std::string &row) {
  std::string out;
  size_t at = 0;
  for (;;) {
    const size_t n = std::min(kChunk, row.size() - at);
    put16(out, n);
    out.append(row, at, n);
    at += n;
    if (n < kChunk) return out;
  }
}

// Reads one chunked row at the reader's position, and its separator.
std::string read_chunked() {
  std::string row;
  for (;;) {
    const int32_t n = ListRead(2, nullptr);
    if (n > 0) {
      std::string part(static_cast<size_t>(n), '\0');
      ListRead(-n, reinterpret_cast<unsigned char *>(part.data()));
      row += part;
    }
    if (static_cast<size_t>(n) < kChunk) break;
  }
  ListRead(1, nullptr);
  return row;
}

void close_list(sellist *&list) {
  if (list == nullptr) return;
  SELclose(list);
  KQfree(list);
  list = nullptr;
}

// The list the sort left in the output list, moved into a list of its own
// and made readable from its start.
sellist *take_sorted_list() {
  auto *list = static_cast<sellist *>(KQcalloc(1, sizeof(sellist)));
  SELinit(list);
  if (Outselptr != nullptr) SELcpy(list, Outselptr);
  if (list->sl_count > 0) {
    SELactivate(list, nullptr);
    RewindSelect(list);
  }
  return list;
}

// Gives the output list the header of a record list of the block's tables
// (its table-list signature) when it has none.
void give_list_header(queryblock *block) {
  sellist *out = Outselptr;
  if (out == nullptr || out->sl_hdr != nullptr) return;
  const std::string header = record_list_header(block);
  out->sl_hdr = static_cast<unsigned char *>(KQmalloc(header.size()));
  std::memcpy(out->sl_hdr, header.data(), header.size());
  out->sl_hdrlen = static_cast<int32_t>(header.size());
  out->sl_flags |= SEL_FLAG_RECORDS;
}

// Hands a sort item of keys and payload to the sort: the keys, a segment
// mark, the payload, two newlines and the payload's length + 2 in four
// little-endian bytes.
void insert_item(const std::string &keys, const std::string &payload) {
  const size_t size = keys.size() + 1 + payload.size() + 2 + 4;
  unsigned char *buf = sort_item_room(size);
  unsigned char *p = buf;
  std::memcpy(p, keys.data(), keys.size());
  p += keys.size();
  *p++ = SM;
  std::memcpy(p, payload.data(), payload.size());
  p += payload.size();
  *p++ = '\n';
  *p++ = '\n';
  store_le32(p, static_cast<uint32_t>(payload.size() + 2));
  qinsert(static_cast<int32_t>(size), buf);
}

// The next row the group sort gives: in each item, the n - 2 bytes that
// begin n bytes before its closing 32-bit count n (an item too short for
// its count holds no row and is passed over, as the output list passes
// it over). False after the last.
bool next_sorted_row(SortedItems &sorted, STR &row) {
  STR item{0, nullptr};
  while (sorted.next(item)) {
    if (item.length < 4) continue;
    const auto n = static_cast<int32_t>(load_le32(item.data + item.length - 4));
    const int32_t start = item.length - 4 - n;
    if (n < 2 || start < 0) continue;
    row = STR{n - 2, item.data + start};
    return true;
  }
  return false;
}

// The break test: the current row against the previous group values.
// Returns 0 or the first non-zero hand-over result.
int break_row(queryblock *block, groupstate &g, bool first) {
  int changes = 0;
  size_t i = 0;
  for (outcol *k = block->groupby; k != nullptr && i < g.keys.size(); k = k->next, ++i) {
    groupkey &key = g.keys[i];
    // The row's value is compared where the column holds it.
    const STR v = k->column != nullptr ? EvalColumn(block, k->column, nullptr, 0, 1) : STR{0, nullptr};
    const char *bytes = v.length > 0 ? reinterpret_cast<const char *>(v.data) : "";
    const size_t n = v.length > 0 ? static_cast<size_t>(v.length) : 0;
    if (first) {
      key.previous.assign(bytes, n);
    } else {
      const STR cur{static_cast<int32_t>(n), reinterpret_cast<unsigned char *>(const_cast<char *>(bytes))};
      // The same bytes are the same value to either comparison.
      const bool same_bytes = key.previous.size() == n && std::memcmp(key.previous.data(), bytes, n) == 0;
      const int order = same_bytes    ? 0
                        : key.numeric ? compare(view(key.previous), cur, 0)
                                      : comp(view(key.previous), cur, 0);
      if (order == 0) {
        key.brk.assign(bytes, n);
      } else {
        ++changes;
        key.brk.swap(key.previous);
        key.previous.assign(bytes, n);
      }
    }
    key.current.clear();
  }
  if (first) {
    block->result_list = static_cast<int16_t>(block->result_list & ~GROUP_NO_ROW_YET);
    RunSetFunctions(block, 0);
    return 0;
  }
  if (changes == 0) {
    RunSetFunctions(block, 0);
    return 0;
  }
  STR row = BuildGroupRow(block);
  g.row = text(row);
  release(row);
  const int r = EmitGroupRow(block, g.regroup ? 1 : 0, g.positions.data(), 1);
  if (r != 0) EndGrouping(block);
  return r;
}

// The final group.
int final_group(queryblock *block, groupstate &g) {
  for (groupkey &key : g.keys) {
    key.brk = key.previous;
    key.previous = key.current;
    key.current.clear();
  }
  STR row = BuildGroupRow(block);
  g.row = text(row);
  release(row);
  int r = EmitGroupRow(block, g.regroup ? 1 : 0, g.positions.data(), 1);
  if (r == 0 && g.regroup) r = SortGroupedRows(block);
  EndGrouping(block);
  return r;
}

bool numeric_expression(const exprnode *e, const coldesc *c) {
  if (e != nullptr) {
    if (e->sqltype == TYPE_INTEGER || e->sqltype == TYPE_NUMERIC || e->sqltype == TYPE_APPROX) return true;
    if (e->numeric && e->set_function != 0) return true;
  }
  return c != nullptr && (c->typeclass == 'N' || c->typeclass == 'I');
}

// The canonical text of one number, or the text itself when it is not
// one (the one-byte SQL null is kept as it is).
std::string canonical_number(const std::string &v) {
  if (v.size() == 1 && static_cast<unsigned char>(v[0]) == SQLNULL_BYTE) return v;
  int negative = 0;
  int32_t fraction = 0;
  const STR digits = STRnumparse(view(v), &negative, &fraction, 0);
  if (digits.data == STRnumzero.data && v != "0") return v;
  const std::string d = text(digits);
  const bool zero = d.find_first_not_of("0.") == std::string::npos;
  return (negative && !zero ? "-" : "") + d;
}

} // namespace

groupstate &GroupStateOf(queryblock *block) {
  if (block->group == nullptr) {
    void *p = KQcalloc(1, sizeof(groupstate));
    block->group = new (p) groupstate();
  }
  return *block->group;
}

void ResetDistinctRows(queryblock *block) {
  if (block->distinct_tree != nullptr) {
    FreeRoot(static_cast<BTroot *>(block->distinct_tree));
    KQfree(block->distinct_tree);
    block->distinct_tree = nullptr;
  }
  block->distinct_count = 0;
}

} // namespace velmora::query

using namespace velmora;
using namespace velmora::query;
using namespace velmora::query::cols;

extern "C" {

KQ_EXPORT void StartGroupSort(queryblock *block) {
  groupstate &g = GroupStateOf(block);
  // A sub-query's group sort opened outside any other sort keeps the
  // caller's output list aside and sorts into a list of its own.
  const bool outermost = SortIsOpen() == 0;
  sortinit();
  if (outermost && is_subquery(block)) {
    g.caller_output = Outselptr;
    auto *own = static_cast<sellist *>(KQcalloc(1, sizeof(sellist)));
    SELinit(own);
    Outselptr = own;
    g.own_output = true;
  }
  const size_t n = g.keys.size();
  for (size_t i = 0; i < n; ++i) {
    Qdir[i] = g.dir[i];
    Qjust[i] = g.just[i];
    Qcomptype[i] = g.comptype[i];
  }
  srtkey = static_cast<int32_t>(n);
  // The rows read back from the sort are read whole.
  for (tableref *t = block->tables; t != nullptr; t = t->next)
    t->needs[1] = 1;
  g.kept_records = TX_active == nullptr;
  block->result_list = static_cast<int16_t>(block->result_list | GROUP_SORT_OPEN);
  give_list_header(block);
}

KQ_EXPORT int GroupDispatchRow(queryblock *block) {
  if (block->grouping != 0) {
    RunSetFunctions(block, 0);
    return 0;
  }
  if (block->result_list & GROUP_IN_ORDER) return GroupBreak(block, 0);
  if (!(block->result_list & GROUP_SORT_OPEN)) StartGroupSort(block);
  groupstate &g = GroupStateOf(block);
  std::string &keys = g.item_keys;
  keys.clear();
  for (const outcol *k = block->groupby; k != nullptr; k = k->next) {
    if (k->column != nullptr) {
      const STR v = EvalColumn(block, k->column, nullptr, 0, 1);
      if (v.length > 0) keys.append(reinterpret_cast<const char *>(v.data), static_cast<size_t>(v.length));
    }
    keys += static_cast<char>(AM);
  }
  std::string &payload = g.item_payload;
  if (!(g.kept_records ? kept_record_list_row(block, payload) : record_list_row(block, payload))) return -1;
  insert_item(keys, payload);
  return 0;
}

KQ_EXPORT int GroupBreak(queryblock *block, int final_call) {
  groupstate &g = GroupStateOf(block);
  if (block->stmt != nullptr && block->having != nullptr) block->stmt->flags &= ~kRowsDelivered;
  if (block->result_list & GROUP_IN_ORDER) {
    if (final_call) {
      if (block->result_list & GROUP_NO_ROW_YET) return 0;
      return final_group(block, g);
    }
    return break_row(block, g, (block->result_list & GROUP_NO_ROW_YET) != 0);
  }
  if (!(block->result_list & GROUP_SORT_OPEN)) return 0;
  close_list(g.list);
  // The sorted rows are read from the sort's merge as it goes: the output
  // list the sort would have filled is left emptied, as taking the rows
  // from it leaves it.
  close_list(g.list = take_sorted_list());
  const std::unique_ptr<SortedItems> sorted = SortedItems::take();
  if (g.own_output) {
    close_list(Outselptr);
    Outselptr = g.caller_output;
    g.caller_output = nullptr;
    g.own_output = false;
  }
  block->result_list = static_cast<int16_t>(block->result_list & ~GROUP_SORT_OPEN);
  STR row{0, nullptr};
  if (sorted == nullptr || !next_sorted_row(*sorted, row)) {
    EndGrouping(block);
    return 0;
  }
  size_t order_keys = 0;
  for (const outcol *k = block->sortkeys; k != nullptr; k = k->next)
    ++order_keys;
  g.positions.assign(order_keys + 1, -1); // a position per ORDER BY key, -1 after the last
  g.regroup = NeedsRegroupSort(block, g.positions.data()) != 0;
  bool first = true;
  do {
    clear_row_columns(block);
    int missing = 0;
    load_list_row(block, row.data, static_cast<size_t>(row.length), g.kept_records, &missing);
    const int r = break_row(block, g, first);
    if (r != 0) return r;
    first = false;
  } while (next_sorted_row(*sorted, row));
  return final_group(block, g);
}

KQ_EXPORT int EmitGroupRow(queryblock *block, int regroup, int32_t *positions, int reset) {
  auto &cx = velmora::query::compile_context();
  groupstate &g = GroupStateOf(block);
  bool keep = true;
  if (block->having != nullptr) {
    int unknown = 0;
    keep = EvalCriteria(block, block->having, 1, 0, 0, &unknown, 1, 1) != 0;
  }
  int r = 0;
  if (keep) {
    if (regroup) {
      SortInsertKeyed(view(g.row), positions);
    } else {
      r = hand_over(cx, block, g.row);
    }
  }
  g.row.clear();
  if (reset) {
    RunSetFunctions(block, 2);
    // The row that caused the break starts the next group.
    if (block->grouping == 0) RunSetFunctions(block, 0);
  }
  return r;
}

KQ_EXPORT int EmitLastGroup(queryblock *block) {
  groupstate &g = GroupStateOf(block);
  STR row = BuildGroupRow(block);
  g.row = text(row);
  release(row);
  const int r = EmitGroupRow(block, 0, nullptr, 1);
  EndGrouping(block);
  return r;
}

KQ_EXPORT STR BuildGroupRow(queryblock *block) {
  std::string row;
  int i = 0;
  for (outcol *c = block->outcols; c != nullptr; c = c->next, ++i) {
    STR v = c->expression != nullptr ? EvalExpr(block, c->expression->column, c->expression, 0, 1, 0)
            : c->column != nullptr   ? owned(EvalColumn(block, c->column, nullptr, 0, 1))
                                     : STR{0, nullptr};
    if (block->stmt != nullptr && c->expression != nullptr && NeedsInputConversion(c->expression)) {
      STR in = vec1(v, c->expression->conversion, 0, 0, 0, VEC_ICONV);
      release(v);
      v = in;
    }
    if (i > 0) row += static_cast<char>(AM);
    row += text(v);
    release(v);
  }
  return owned(row);
}

KQ_EXPORT void AccumulateSetFunctions(queryblock *block, exprnode *e, int mode) {
  if (e == nullptr) return;
  // A row folded in: the running results are formatted when the group's
  // row reads them.
  STR v = EvalExpr(block, e->column, e, 0, mode == 0 ? SETFN_FOLD_ONLY : mode, 0);
  release(v);
}

KQ_EXPORT void AccumulateHaving(prednode *p, int mode, queryblock *block) {
  if (p == nullptr) return;
  if (p->op != PRED_LEAF) {
    AccumulateHaving(p->left, mode, block);
    AccumulateHaving(p->right, mode, block);
    return;
  }
  for (exprnode *e : {p->operand1, p->operand2, p->operand3})
    if (e != nullptr && e->kind != LEAF_SUBQUERY) AccumulateSetFunctions(block, e, mode);
}

KQ_EXPORT void RunSetFunctions(queryblock *block, int mode) {
  for (outcol *c = block->outcols; c != nullptr; c = c->next)
    AccumulateSetFunctions(block, c->expression, mode);
  AccumulateHaving(block->having, mode, block);
}

KQ_EXPORT int FindOutputColumn(queryblock *block, outcol *item) {
  int i = 1;
  for (outcol *c = block->outcols; c != nullptr; c = c->next, ++i) {
    if (item->output == c) return i;
    const exprnode *e = c->expression;
    if (item->output == nullptr && (e == nullptr || e->set_function == 0) && SameGroupColumn(c->column, item->column))
      return i;
  }
  return -1;
}

KQ_EXPORT void OrderPositions(queryblock *block, int32_t *positions) {
  int i = 0;
  for (outcol *k = block->sortkeys; k != nullptr; k = k->next)
    positions[i++] = FindOutputColumn(block, k);
  positions[i] = -1;
}

KQ_EXPORT int NeedsRegroupSort(queryblock *block, int32_t *positions) {
  auto &cx = velmora::query::compile_context();
  const stmthdr *h = cx.stmt->header;
  if (!(h->flags & HDR_SORTED) || block->sortkeys == nullptr) return 0;
  bool needed = false;
  const outcol *g = block->groupby;
  for (const outcol *k = block->sortkeys; k != nullptr && !needed; k = k->next) {
    if (g == nullptr || k->descending) {
      needed = true;
      break;
    }
    const coldesc *kc = k->output != nullptr ? k->output->column : k->column;
    if (k->output != nullptr && (k->output->expression == nullptr || k->output->expression->set_function != 0))
      needed = true;
    else if (!SameGroupColumn(kc, g->column))
      needed = true;
    g = g->next;
  }
  if (!needed) return 0;
  OrderPositions(block, positions);
  return 1;
}

KQ_EXPORT void SortInsertKeyed(STR row, const int32_t *positions) {
  auto &cx = velmora::query::compile_context();
  give_list_header(cx.block);
  const std::string r = text(row);
  std::string keys;
  for (int i = 0; positions != nullptr && positions[i] != -1; ++i) {
    if (positions[i] > 0) keys += field(r, positions[i]);
    keys += static_cast<char>(AM);
  }
  insert_item(keys, chunked(r));
}

KQ_EXPORT void SortInsertByKeys(sqlstmt *stmt) {
  if (stmt == nullptr || stmt->order_positions == nullptr) return;
  std::vector<int32_t> positions(static_cast<size_t>(srtkey) + 1, -1);
  for (int32_t i = 0; i < srtkey; ++i)
    positions[static_cast<size_t>(i)] = stmt->order_positions[i];
  SortInsertKeyed(stmt->row, positions.data());
}

KQ_EXPORT int SortGroupedRows(queryblock *block) {
  auto &cx = velmora::query::compile_context();
  qinsert(0, nullptr);
  sellist *list = take_sorted_list();
  int r = 0;
  for (int32_t i = 0; i < list->sl_count && r == 0; ++i) {
    const std::string row = read_chunked();
    if (row.empty()) continue;
    r = hand_over(cx, block, row);
  }
  close_list(list);
  // The ORDER BY sort is done: the statement's ending has nothing to sort.
  stmthdr *h = cx.stmt->header;
  if (grouped_top(cx, block) && (h->flags & HDR_SORTED)) {
    h->flags &= ~HDR_SORTED;
    sortfin();
  }
  return r;
}

KQ_EXPORT int RunSortedRows(queryblock *block) {
  qinsert(0, nullptr);
  sellist *list = take_sorted_list();
  int r = 0;
  for (int32_t i = 0; i < list->sl_count && r == 0; ++i) {
    const std::string row = read_chunked();
    if (row.empty()) continue;
    const bool layer = block->stmt != nullptr && (block->stmt->flags & (SQLSTMT_LAYER | SQLSTMT_VIEW));
    if (layer) {
      r = StmtDeliverRow(block, view(row));
    } else {
      ++StmtRecordCount;
      r = ReportRow(block, view(row));
    }
  }
  close_list(list);
  return r;
}

KQ_EXPORT STR NumericSortKey(STR value) {
  auto &cx = velmora::query::compile_context();
  std::string out;
  const std::string v = text(value);
  size_t start = 0;
  for (size_t i = 0; i <= v.size(); ++i) {
    const bool end = i == v.size();
    const unsigned char c = end ? 0 : static_cast<unsigned char>(v[i]);
    if (!end && c != VM && c < SVM) continue;
    if (start > 0) out += static_cast<char>(VM);
    out += canonical_number(v.substr(start, i - start));
    start = i + 1;
    if (!end && c != VM) break; // a subvalue mark or above ends the value
  }
  static std::string no_statement;
  std::string &buffer = cx.stmt != nullptr ? GroupStateOf(cx.stmt).number_key : no_statement;
  if (buffer.capacity() < out.size()) buffer.reserve(out.size() + kNumberKeyStep);
  buffer = out;
  return view(buffer);
}

KQ_EXPORT int BuildSortKey(queryblock *block, const STR *row) {
  groupstate &g = GroupStateOf(block);
  std::string &key = g.distinct_key;
  if (key.capacity() < kKeyFirst) key.reserve(kKeyFirst);
  key.clear();
  const std::string r = row != nullptr ? text(*row) : std::string();
  int i = 1;
  for (outcol *c = block->outcols; c != nullptr; c = c->next, ++i) {
    std::string v;
    if (row != nullptr) {
      v = field(r, i);
    } else if (c->column != nullptr) {
      v = text(EvalColumn(block, c->column, c->expression, 0, 1));
    } else if (c->expression != nullptr) {
      STR e = EvalExpr(block, nullptr, c->expression, 0, 0, 0);
      v = text(e);
      release(e);
    }
    key += static_cast<char>(AM);
    if (numeric_expression(c->expression, c->column)) {
      if (v.find(static_cast<char>(VM)) != std::string::npos)
        v = text(NumericSortKey(view(v)));
      else
        v = canonical_number(v);
    }
    if (key.capacity() < key.size() + v.size()) key.reserve(key.size() + v.size() + kKeyStep);
    key += v;
  }
  if (block->distinct_tree == nullptr) block->distinct_tree = KQcalloc(1, sizeof(BTroot));
  auto *buf = static_cast<unsigned char *>(KQmalloc(key.size() + 1));
  std::memcpy(buf, key.data(), key.size());
  int dup = 0;
  InsRoot(comp, static_cast<int>(key.size()), buf, static_cast<BTroot *>(block->distinct_tree), 0, &dup, 0, nullptr);
  if (dup) return 0;
  ++block->distinct_count;
  return 1;
}

KQ_EXPORT int NeedsInputConversion(exprnode *e) {
  if (e == nullptr || e->set_function == 0 || e->set_function == kCount || e->set_function == kCountRows) return 0;
  if (!e->needs_conv || empty(e->conversion)) return 0;
  const std::string code = text(e->conversion);
  auto up = [](char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); };
  if (e->sqltype == TYPE_DATE || up(code[0]) == 'D') return 0;
  if (code.size() >= 2 && up(code[0]) == 'M' && up(code[1]) == 'T') return 0;
  if (e->set_function == kAve || e->set_function == 47) {
    if (e->sqltype == TYPE_INTEGER) return 0;
    if (code.size() >= 2 && up(code[0]) == 'M' && up(code[1]) == 'D' && (code.size() == 2 || code[2] == '0')) return 0;
  }
  return 1;
}

KQ_EXPORT void EndGrouping(queryblock *block) {
  RunSetFunctions(block, 2);
  // Rows read in group order: a run of the statement again starts with no
  // row arrived.
  if (block->result_list & GROUP_IN_ORDER)
    block->result_list = static_cast<int16_t>(block->result_list | GROUP_NO_ROW_YET);
  if (block->distinct) ResetDistinctRows(block);
}

KQ_EXPORT void FreeBlockSelects(queryblock *block, sellist *list) {
  if (block->header != nullptr) {
    FreeAliasList(block->header->using_columns);
    block->header->using_columns = nullptr;
  }
  if (list != nullptr) {
    SELclose(list);
    KQfree(list);
  }
  if (block->group != nullptr) close_list(block->group->list);
}

KQ_EXPORT int GroupFinish(queryblock *block) {
  auto &cx = velmora::query::compile_context();
  int r = 0;
  if (block->grouping != 0) {
    r = EmitLastGroup(block);
  } else if (block->result_list & GROUP_HAS_GROUP_BY) {
    r = GroupBreak(block, 1);
  }
  stmthdr *h = cx.stmt->header;
  if (r == 0 && grouped_top(cx, block) && (h->flags & HDR_SORTED)) {
    // The group rows came out in the order asked: the ORDER BY sort had
    // nothing to do.
    h->flags &= ~HDR_SORTED;
    sortfin();
  }
  return r;
}

KQ_EXPORT void FreeGroupState(queryblock *block) {
  FreePredTree(block->having);
  block->having = nullptr;
  ResetDistinctRows(block);
  if (block->group == nullptr) return;
  close_list(block->group->list);
  block->group->~groupstate();
  KQfree(block->group);
  block->group = nullptr;
}

} // extern "C"
