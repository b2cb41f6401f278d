// The per-record actions of SQL INSERT, UPDATE and DELETE: the row loop's
// dispatcher hands each qualifying row here by statement kind (the
// statement driver calls InsertRow itself for an INSERT with VALUES). An
// INSERT probes its key and writes a new row; a DELETE removes the current
// row; an UPDATE applies its SET list to a copy of the current row and
// writes it back (under a new key when the key changed). On an association
// table (ORDERS_BOUGHT) a row is one value position of the association in
// a base record: its change goes to that record (dml_assoc_rows.cpp).
#include <cstdlib>
#include <string>

#include "column_text.h"
#include "query_internal.h"
#include "velmora/compile_context.h"
#include "velmora/conv.h"
#include "velmora/dml_isolation.h"
#include "velmora/errors.h"
#include "velmora/query_catalog.h"
#include "velmora/query_columns.h"
#include "velmora/query_dml.h"
#include "velmora/query_eval.h"
#include "velmora/query_exprs.h"
#include "velmora/query_parser.h"
#include "velmora/sqlinfo.h"
#include "velmora/table_refs.h"

using namespace velmora::query::cols;

namespace {

bool is_null(const std::string &v) {
  return v.size() == 1 && static_cast<unsigned char>(v[0]) == SQLNULL_BYTE;
}

bool sql_table(const tableref *t) {
  return t != nullptr && t->fd != nullptr && t->fd->fd_sqlinfo != nullptr && t->fd->fd_sqlinfo->si_sica != nullptr;
}

bool squawk(velmora::query::CompileContext &cx) {
  return cx.parse.SquawkOpt != 0;
}

std::string value_of(queryblock *block, exprnode *e) {
  if (e->column != nullptr) return text(EvalColumn(block, e->column, e, 0, 1));
  return text(e->value);
}

// The value of a SET expression for the current row, in the target's
// internal form: a value list joined by value marks. An exact numeric read
// from a column, or computed by an operator, is in its own internal form: it
// is brought out with its own conversion (the column's, or the scale the
// operator's result has), then into the target's (an integer column with
// no conversion of its own takes whole numbers).
bool assigned_value(queryblock *block, const dmlassign *a, std::string *out, int *refused) {
  exprnode *e = a->value;
  std::string v = value_of(block, e);
  for (exprnode *n = e->next_value; n != nullptr; n = n->next_value) {
    v += static_cast<char>(VM);
    v += value_of(block, n);
  }
  const coldesc *c = a->target->column;
  *refused = 0;
  if (v.empty() || is_null(v) || c->typeclass == TYPE_DATE || c->typeclass == TYPE_TIME || c->typeclass == TYPE_BIT) {
    *out = v;
    return true;
  }
  const bool exact = (e->sqltype == TYPE_NUMERIC || e->sqltype == TYPE_INTEGER) && !e->approx;
  STR source{0, nullptr};
  if (exact && e->kind == LEAF_COLUMN && e->column != nullptr)
    source = !empty(e->column->conv) ? e->column->conv : e->conversion;
  else if (exact && e->node_class == EXPR_CLASS_OPERATOR)
    source = e->conversion;
  bool brought_out = false;
  if (!empty(source)) {
    const int32_t len = ConvPrefixLength(source);
    if (len > 0) {
      const std::string code = text(source).substr(0, static_cast<size_t>(len));
      int32_t status = 0;
      const std::string outv = text(oconv(view(v), view(code), &status));
      if (status == 0 && outv != v) {
        v = outv;
        brought_out = true;
      }
    }
  }
  // A field column's conversion is its node's; a defaulted column keeps
  // its own.
  STR conv = !empty(c->conv) ? c->conv : a->target->conversion;
  static const std::string whole = "MD0";
  if (empty(conv) && brought_out && c->typeclass == TYPE_INTEGER) conv = view(whole);
  if (!empty(conv)) {
    STR in = InputConvertValue(view(v), conv, 1, c->typeclass, refused);
    v = text(in);
    release(in);
  }
  *out = v;
  return *refused == 0;
}

int value_count(const std::string &v) {
  int n = 1;
  for (char c : v)
    if (static_cast<unsigned char>(c) == VM) ++n;
  return n;
}

std::string with_key_part(const std::string &key, int n, const std::string &value, unsigned char sep) {
  std::vector<std::string> parts = split(key, sep);
  if (static_cast<int>(parts.size()) < n) parts.resize(static_cast<size_t>(n));
  parts[static_cast<size_t>(n - 1)] = value;
  return join(parts, sep);
}

void set_str(STR &s, const std::string &v) {
  release(s);
  s = owned(v);
}

// Before the statement's first row is written, each column the SET list
// names is checked against the table definition: a user whose UPDATE
// privilege lists columns may set only those (950131), and a view column
// must reach a base column (950195).
bool refused_column(velmora::query::CompileContext &cx, tableref *t) {
  const bool view = t->fd != nullptr && t->fd->fd_type == FT_TYPE41;
  if (!sql_table(t) && !view) return false;
  for (const dmlassign *a = cx.stmt->set_list; a != nullptr; a = a->next) {
    const coldesc *c = a->target->column;
    // The association key fields an UPDATE keeps by assigning them to
    // themselves change nothing.
    if (c == nullptr || c->loc == LOC_ASSOC_ROW || a->target->kind == LEAF_LITERAL || a->kind == DML_SET_SELF)
      continue;
    STR ignored{0, nullptr};
    const int r = GetColumnDefault(c->loc, c->keypart, a->name, t, &ignored, STMT_UPDATE);
    release(ignored);
    if (r != 0) return true;
  }
  return false;
}

// The association slot whose WHEN clause selects the rows of a
// multivalued column; null when its association has no WHEN.
const assocslot *when_slot(const queryblock *block, const coldesc *c) {
  for (int i = 0; i < block->assoc_count && i < QB_ASSOC_MAX; ++i) {
    const assocslot &s = block->assocs[i];
    if (s.predicate == nullptr) continue;
    if (c->assocslot == i + 1 || (s.name.length > 0 && text(s.name) == text(c->assoc))) return &s;
  }
  return nullptr;
}

// The field's values with the selected rows given the assigned value: a
// single value goes to every selected row; a list of values (one per row
// of the association) gives each selected row its own. 1: no row is
// selected, nothing changes; -1 refused (950149 a literal list or marker
// when not every row is selected, 950168 a count other than the rows).
int merge_selected(const assocslot &slot, const dmlassign &a, const std::string &old, const std::string &v,
                   std::string *out) {
  const std::vector<std::string> flags = split(text(slot.row_flags), VM);
  const int32_t rows = slot.row_count;
  int32_t selected = 0;
  for (int32_t i = 0; i < rows && i < static_cast<int32_t>(flags.size()); ++i)
    if (flags[static_cast<size_t>(i)] == "1") ++selected;
  if (selected == 0) return 1;
  const exprnode *e = a.value;
  const bool listed = e->next_value != nullptr || e->single_valued == 0 || e->node_type == EXPR_TYPE_PARAM;
  const std::string name = text(a.name);
  std::vector<std::string> values = old.empty() ? std::vector<std::string>{} : split(old, VM);
  if (static_cast<int32_t>(values.size()) < rows) values.resize(static_cast<size_t>(rows));
  const std::vector<std::string> given = split(v, VM);
  const bool single = given.size() == 1 && !listed;
  if (!single) {
    if (selected < rows && listed) {
      warning(KQMSG_SET_LIST_PARTIAL_ROWS, name.c_str());
      return -1;
    }
    if (static_cast<int32_t>(given.size()) != rows) {
      warning(KQMSG_SET_VALUE_COUNT_ROWS, name.c_str());
      return -1;
    }
  }
  for (int32_t i = 0; i < rows && i < static_cast<int32_t>(flags.size()); ++i)
    if (flags[static_cast<size_t>(i)] == "1") values[static_cast<size_t>(i)] = single ? v : given[static_cast<size_t>(i)];
  while (!values.empty() && values.back().empty())
    values.pop_back();
  *out = join(values, VM);
  return 0;
}

// An association table: a reference named by its table and an association
// (ORDERS_BOUGHT), whose rows are the value positions of the association.
bool assoc_table(const tableref *t) {
  return t != nullptr && !empty(t->unnest) && t->assoc != nullptr;
}

// The member fields of an association row: the record with each member
// field cut to its value at the row.
std::string row_image(const tableref *t, const std::string &record, int row) {
  std::string out = record;
  for (int i = 1; i <= t->key_positions[0]; ++i) {
    const int f = t->key_positions[i];
    const std::vector<std::string> values = split(field(record, f), VM);
    out = with_field(out, f, row >= 1 && row <= static_cast<int>(values.size()) ? values[static_cast<size_t>(row - 1)]
                                                                               : std::string());
  }
  return out;
}

std::string row_identity(tableref *t, STR key, STR record, int position) {
  STR id = BuildRowIdentity(t, key, record, position);
  std::string out = text(id);
  release(id);
  return out;
}

// A new association row in the base record of key: that record must
// exist.
int insert_assoc_row(queryblock *block, tableref *t, STR key, STR row) {
  int status = 0;
  STR base = DMLReadRow(t, key, &status, DML_READ_ISOLATED);
  if (status != 0) {
    release(base);
    if ((status & 2) == 0) warning(KQMSG_ASSOC_BASE_MISSING, text(key).c_str());
    return -1;
  }
  const int pending = ApplyAssocRowChange(block, t, key, base, DML_ASSOC_PENDING);
  release(base);
  if (pending != 0) return -1;
  return ApplyAssocRowChange(block, t, key, row, DML_ASSOC_INSERT) != 0 ? -1 : 0;
}

// An association row updated: in place, or, when its base key changed,
// taken out of its record and added to the record of the new key.
int update_assoc_row(velmora::query::CompileContext &cx, queryblock *block, tableref *t, bool key_changed) {
  if (ApplyAssocRowChange(block, t, t->row_key, t->row_record, DML_ASSOC_PENDING) != 0) return -1;
  if (key_changed) {
    if (ApplyAssocRowChange(block, t, t->row_key, t->row_record, DML_ASSOC_DELETE) != 0) return -1;
    --cx.stmt->header->rows; // the row moved counts once
    // The record the row leaves stays pending (with its shift) while the
    // row goes into the other base record, which is written at once.
    stmthdr *h = cx.stmt->header;
    SwapParserState(h, t, 0);
    int r = insert_assoc_row(block, t, block->new_key, block->new_record);
    static unsigned char nothing_kept = 0;
    if (FlushUpdateRow(block, t, STR{0, &nothing_kept}) != 0) r = -1;
    SwapParserState(h, t, 0);
    if (r != 0) return -1;
  } else if (ApplyAssocRowChange(block, t, t->row_key, block->new_record, DML_ASSOC_UPDATE) != 0) {
    return -1;
  }
  if (squawk(cx)) {
    const std::string old_id = row_identity(t, t->row_key, t->row_record, t->assoc_row);
    if (key_changed)
      warning(KQMSG_SQUAWK_KEY_CHANGED, old_id.c_str(), row_identity(t, block->new_key, block->new_record, 1).c_str());
    else
      warning(KQMSG_SQUAWK_UPDATED, old_id.c_str());
  }
  return 0;
}

} // namespace

extern "C" {

KQ_EXPORT int InsertRow(queryblock *block, int source) {
  auto &cx = velmora::query::compile_context();
  tableref *t = block->insert_target;
  if (t == nullptr) return -1;
  if (BuildInsertRecord(block, source) != 0) return -1;
  const STR key = block->new_key;
  // The key as the messages show it: a long one cut short.
  STR cut_key = TruncateForMessage(key);
  const std::string k = text(cut_key);
  release(cut_key);
  if (assoc_table(t)) {
    // An INSERT ... SELECT tolerates the same association row given again.
    if (cx.stmt->header->kind == STMT_INSERT_SELECT && RegisterRowKey(block) == 0) return 0;
    if (insert_assoc_row(block, t, key, block->new_record) != 0) return -1;
    if (squawk(cx)) warning(KQMSG_SQUAWK_INSERTED, row_identity(t, key, block->new_record, 1).c_str());
    return 0;
  }
  const int probe = DMLProbeRow(block, t, key);
  if (probe != 0 && probe != -2) return probe;
  if (probe == -2) {
    warning(KQMSG_INSERT_KEY_EXISTS, k.c_str());
    return -1;
  }
  int status = 0;
  if (DMLUpdateRow(t->fd, block, t, STR{0, nullptr}, STR{0, nullptr}, key, block->new_record, DML_WRITE_NEW,
                   &status) != 0) {
    if (status == DML_STATUS_TOO_MANY_FIELDS) {
      STR cut = TruncateForMessage(block->new_record);
      warning(KQMSG_INSERT_RECORD_TOO_LONG, k.c_str(), text(cut).c_str());
      release(cut);
    } else if (status != DML_STATUS_REFUSED && status != DML_STATUS_VIEW_REFUSED) {
      warning(KQMSG_INSERT_WRITE_FAILED, k.c_str());
    }
    return -1;
  }
  ++cx.stmt->header->rows;
  if (squawk(cx)) warning(KQMSG_SQUAWK_INSERTED, k.c_str());
  return 0;
}

KQ_EXPORT int DeleteCurrentRow(queryblock *block) {
  auto &cx = velmora::query::compile_context();
  tableref *t = block->tables;
  if (t == nullptr) return -1;
  if (assoc_table(t)) {
    if (squawk(cx))
      warning(KQMSG_SQUAWK_DELETED, row_identity(t, t->row_key, t->row_record, t->assoc_row).c_str());
    return ApplyAssocRowChange(block, t, t->row_key, t->row_record, DML_ASSOC_DELETE) != 0 ? -1 : 0;
  }
  if (DeleteRow(block, t, t->row_key, t->row_record, STR{0, nullptr}, STR{0, nullptr}) != 0) return -1;
  ++cx.stmt->header->rows;
  if (squawk(cx)) warning(KQMSG_SQUAWK_DELETED, text(t->row_key).c_str());
  return 0;
}

KQ_EXPORT int UpdateCurrentRow(queryblock *block) {
  auto &cx = velmora::query::compile_context();
  tableref *t = block->tables;
  if (t == nullptr) return -1;
  const bool assoc = assoc_table(t);
  set_str(block->new_key, text(t->row_key));
  set_str(block->new_record, assoc ? row_image(t, text(t->row_record), t->assoc_row) : text(t->row_record));
  const bool sql = sql_table(t);
  if (cx.stmt->header->rows == 0 && refused_column(cx, t)) return 1;
  int counted = 0;
  SetAssocRowNumber(0);
  for (const dmlassign *a = cx.stmt->set_list; a != nullptr; a = a->next) {
    const coldesc *c = a->target->column;
    const std::string name = text(a->name);
    if (c->loc == LOC_ASSOC_ROW) {
      // The row's new number in its association.
      const std::string v = value_of(block, a->value);
      const int row = std::atoi(v.c_str());
      if (row < 1) {
        warning(KQMSG_ASSOC_ROW_BELOW_ONE, v.c_str());
        return -1;
      }
      SetAssocRowNumber(row);
      ++counted;
      continue;
    }
    std::string v;
    int refused = 0;
    if (!assigned_value(block, a, &v, &refused)) {
      warning(sql ? KQMSG_SET_TYPE_SQL : KQMSG_SET_TYPE_FILE, name.c_str());
      return -1;
    }
    if (c->mv != 'M') {
      if (value_count(v) > 1) {
        warning(KQMSG_SET_MANY_VALUES, name.c_str());
        return -1;
      }
      if ((v.empty() || is_null(v)) && a->not_null && sql) {
        warning(a->not_null && is_null(v) ? KQMSG_NOT_NULL_DEFAULT : KQMSG_EMPTY_TYPED_VALUE, name.c_str());
        return -1;
      }
    } else if (const assocslot *slot = when_slot(block, c); slot != nullptr && c->loc > 0) {
      // The WHEN clause of the column's association selects the rows the
      // assignment changes; with none selected it changes nothing.
      std::string merged;
      const int r = merge_selected(*slot, *a, field(text(block->new_record), c->loc), v, &merged);
      if (r > 0) continue;
      if (r < 0) return -1;
      v = merged;
    } else if (c->loc > 0) {
      // A single value given to a field holding several is repeated once
      // per value.
      const std::string old = field(text(block->new_record), c->loc);
      const int values = old.empty() ? 1 : value_count(old);
      if (values >= 2 && value_count(v) == 1) {
        std::string spread = v;
        for (int i = 1; i < values; ++i)
          spread += static_cast<char>(VM) + v;
        v = spread;
      }
    }
    ++counted;
    if (c->keypart > 0)
      set_str(block->new_key, with_key_part(text(block->new_key), c->keypart, v, t->key_separator));
    else if (c->loc <= 0)
      set_str(block->new_key, v);
    else
      set_str(block->new_record, with_field(text(block->new_record), c->loc, v));
  }
  if (counted == 0) return 0;
  const bool key_changed = !same(t->row_key, block->new_key);
  if (assoc) return update_assoc_row(cx, block, t, key_changed);
  if (WriteUpdatedRow(block, t, t->row_key, t->row_record, block->new_key, block->new_record) != 0) return -1;
  if (squawk(cx)) {
    if (key_changed)
      warning(KQMSG_SQUAWK_KEY_CHANGED, text(t->row_key).c_str(), text(block->new_key).c_str());
    else
      warning(KQMSG_SQUAWK_UPDATED, text(t->row_key).c_str());
  }
  return 0;
}

KQ_EXPORT int DMLRowAction(queryblock *block, int kind) {
  auto &cx = velmora::query::compile_context();
  switch (kind) {
  case STMT_INSERT_SELECT:
    return InsertRow(cx.stmt, DML_SOURCE_SELECT) != 0 ? -1 : 0;
  case STMT_DELETE:
    return DeleteCurrentRow(block) != 0 ? -1 : 0;
  case STMT_UPDATE:
    return UpdateCurrentRow(block) != 0 ? -1 : 0;
  default:
    return 0;
  }
}

} // extern "C"
