// Association rows: the rows of an association table (ORDERS_BOUGHT) are
// the value positions of a group of associated multivalued fields inside
// the records of a base file. INSERT, UPDATE and DELETE of such rows change
// the base record that holds them: the record being changed is kept as the
// pending record with the changes applied so far, and it is written once,
// when a row of another base record comes or the statement ends
// (FlushUpdateRow), inside the statement's transaction, so a failed
// statement takes every change back with it.
//
// The row loop hands out the rows of a record as they were when the record
// was read. A pending record remembers how many rows before the current
// one were removed (the shift), so the current row's original position
// less the shift is its place in the pending record: deleting rows 2 and 3
// in one statement removes exactly those.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "column_text.h"
#include "query_internal.h"
#include "velmora/compile_context.h"
#include "velmora/dbread.h"
#include "velmora/dml_isolation.h"
#include "velmora/errors.h"
#include "velmora/query_columns.h"
#include "velmora/query_dml.h"
#include "velmora/query_parser.h"
#include "velmora/sica.h"

using namespace velmora::query::cols;

namespace {

// Association flags: bits 0-1 the kind, bits 2-3 the order.
constexpr uint32_t kKindMask = 3u;
constexpr int kOrderShift = 2;
constexpr int kKindPositional = 1;
constexpr int kKindOrdered = 2;
constexpr int kKindOrderedAlways = 3;
constexpr int kOrderPreserving = 2;
constexpr uint16_t kBlankOrder = 0xFFFF;
// The order codes of an ordered association: ascending or descending,
// left- or right-justified.
constexpr int kOrderAR = 1, kOrderDL = 2, kOrderDR = 3;

// One base record being changed by the statement.
struct Pending {
  tableref *table = nullptr; // the association table it is written through
  std::string original;      // the base record as read (what the file holds)
  std::string record;        // with the changes applied so far
  int32_t row_count = 0;
  int32_t shift = 0;
  bool tracking = false;  // the UPDATE assigns the ordering field
  std::string positions;  // one "1" per original row still in place, value-mark separated
};

// The pending-row state: the pending records by key (one at a time in the
// row loop; a second one while an UPDATE moves a row into another base
// record), the explicit row number, the association rows an INSERT ...
// SELECT has written (their identity and the row), and the current row
// and depth of the table whose rows are being changed.
struct PendingState {
  std::map<std::string, Pending> by_key;
  int32_t explicit_row = 0;
  std::map<std::string, std::string> seen;
  int32_t row = 0;
  int32_t depth = 0;
};

// The state of the statement now running, and the states statements set
// aside (SwapParserState), by statement. Both are dropped when the
// statement is released (ResetAssocRows).
struct PendingSet {
  const stmthdr *owner = nullptr;
  PendingState state;
  std::map<const stmthdr *, PendingState> aside;
};

PendingSet &pending_set(velmora::query::CompileContext &cx) {
  static PendingSet set;
  if (cx.stmt != nullptr && set.owner != cx.stmt->header) {
    set.state = PendingState{};
    set.owner = cx.stmt->header;
  }
  return set;
}

// The association's description as the table reference holds it.
struct Assoc {
  int kind = 0;
  int order = 0;
  int order_field = 0;
  std::vector<int> fields;
  std::vector<int> key_fields;
  bool positional() const { return kind == kKindPositional && order == kOrderPreserving; }
};

Assoc describe(const tableref *t) {
  Assoc a;
  const sicaassoc *s = t->assoc;
  std::vector<std::string> codes;
  if (s != nullptr && s->ordercol != kBlankOrder) {
    a.kind = static_cast<int>(s->flags & kKindMask);
    a.order = static_cast<int>((s->flags >> kOrderShift) & kKindMask);
    a.order_field = s->ordercol;
  }
  for (int i = 1; i <= t->key_positions[0]; ++i)
    a.fields.push_back(t->key_positions[i]);
  if (a.fields.empty() && s != nullptr && s->members != nullptr)
    for (const std::string &w : split(s->members, ' '))
      if (!w.empty()) a.fields.push_back(std::atoi(w.c_str()));
  if (t->assoc_key[0] > 0) {
    for (int i = 1; i <= t->assoc_key[0]; ++i)
      a.key_fields.push_back(t->assoc_key[i]);
  } else if (s != nullptr && s->codes != nullptr) {
    // Members coded "1" or "2" are the association's key, listed first.
    const std::string c = s->codes;
    for (size_t i = 0; i < c.size() && i < a.fields.size(); ++i)
      if (c[i] == '1' || c[i] == '2') a.key_fields.push_back(a.fields[i]);
  }
  return a;
}

int value_count(const std::string &field_text) {
  if (field_text.empty()) return 0;
  return static_cast<int>(std::count(field_text.begin(), field_text.end(), static_cast<char>(VM))) + 1;
}

// The number of association rows a record holds: the most values of any
// member field.
int32_t depth_of(const Assoc &a, const std::string &record) {
  int32_t depth = 0;
  for (int f : a.fields)
    depth = std::max(depth, static_cast<int32_t>(value_count(field(record, f))));
  return depth;
}

std::string element(const std::string &record, int f, int position) {
  const std::vector<std::string> v = split(field(record, f), VM);
  return position >= 1 && position <= static_cast<int>(v.size()) ? v[static_cast<size_t>(position - 1)]
                                                                  : std::string();
}

// Field f of record with its values edited; trailing empty values beyond
// the association's rows are not kept.
template <class Edit> std::string edited(const std::string &record, int f, Edit edit) {
  const std::string old = field(record, f);
  std::vector<std::string> v = old.empty() ? std::vector<std::string>{} : split(old, VM);
  edit(v);
  while (!v.empty() && v.back().empty())
    v.pop_back();
  return with_field(record, f, v.empty() ? std::string() : join(v, VM));
}

void put_at(std::vector<std::string> &v, int position, const std::string &value) {
  if (static_cast<int>(v.size()) < position) v.resize(static_cast<size_t>(position));
  v[static_cast<size_t>(position - 1)] = value;
}
void insert_at(std::vector<std::string> &v, int position, const std::string &value) {
  if (static_cast<int>(v.size()) < position - 1) v.resize(static_cast<size_t>(position - 1));
  v.insert(v.begin() + (position - 1), value);
}
void remove_at(std::vector<std::string> &v, int position) {
  if (position >= 1 && position <= static_cast<int>(v.size())) v.erase(v.begin() + (position - 1));
}

// A row of a positional association whose key fields (every field when
// it has no key) are all empty counts as absent.
bool row_absent(const Assoc &a, const std::string &record, int position) {
  for (int f : a.key_fields.empty() ? a.fields : a.key_fields)
    if (!element(record, f, position).empty()) return false;
  return true;
}

// The order of two values of an ordered association: right-justified
// values compare as numbers when both are numbers.
bool sorts_before(const std::string &value, const std::string &other, int order) {
  const bool right = order == kOrderAR || order == kOrderDR;
  int c;
  char *e1 = nullptr, *e2 = nullptr;
  const double x = std::strtod(value.c_str(), &e1), y = std::strtod(other.c_str(), &e2);
  if (right && !value.empty() && !other.empty() && *e1 == '\0' && *e2 == '\0')
    c = x < y ? -1 : (x > y ? 1 : 0);
  else
    c = value.compare(other);
  return order == kOrderDL || order == kOrderDR ? c > 0 : c < 0;
}

// Where a value of the ordering field belongs among the pending values.
int locate(const std::string &record, int f, const std::string &value, int order, int row_count) {
  if (row_count == 0) return 1;
  const std::vector<std::string> v = split(field(record, f), VM);
  for (int i = 0; i < static_cast<int>(v.size()); ++i)
    if (sorts_before(value, v[static_cast<size_t>(i)], order)) return i + 1;
  return static_cast<int>(v.size()) + 1;
}

std::string key_text(const std::string &key, const std::string &values) {
  return key + static_cast<char>(TM) + values;
}

// The association key of the row at position of record (position 0: the
// whole key fields), numbers in canonical form, the last key column first.
std::string assoc_key(const Assoc &a, const std::string &record, int position) {
  std::vector<std::string> parts;
  for (int f : a.key_fields)
    parts.push_back(position == 0 ? field(record, f) : element(record, f, position));
  for (std::string &p : parts) {
    char *end = nullptr;
    std::strtod(p.c_str(), &end);
    if (!p.empty() && end != nullptr && *end == '\0' && p.find_first_not_of("+-.0123456789") == std::string::npos) {
      // Leading zeros and a plus sign do not make another key.
      std::string s = p;
      bool minus = false;
      if (s[0] == '+' || s[0] == '-') {
        minus = s[0] == '-';
        s.erase(0, 1);
      }
      if (s.find('.') != std::string::npos) {
        while (!s.empty() && s.back() == '0')
          s.pop_back();
        if (!s.empty() && s.back() == '.') s.pop_back();
      }
      while (s.size() > 1 && s[0] == '0' && s[1] != '.')
        s.erase(0, 1);
      if (s.empty() || s == "0") {
        s = "0";
        minus = false;
      }
      p = (minus ? "-" : "") + s;
    }
  }
  std::reverse(parts.begin(), parts.end());
  return join(parts, VM);
}

// Writes the pending records of state whose key is not keep (all when
// keep is null) through the row writer and drops them. The statement's
// count of rows is the association rows changed, so the record's write
// does not add to it. The first failure ends the walk: -1.
int flush_pending(velmora::query::CompileContext &cx, queryblock *block, PendingState &state,
                  tableref *fallback, const std::string *keep) {
  int result = 0;
  for (auto it = state.by_key.begin(); it != state.by_key.end();) {
    if (keep != nullptr && it->first == *keep) {
      ++it;
      continue;
    }
    Pending &p = it->second;
    tableref *t = p.table != nullptr ? p.table : fallback;
    if (result == 0 && p.record != p.original && t != nullptr) {
      stmthdr *h = cx.stmt->header;
      const int32_t rows = h->rows;
      const std::string &k = it->first;
      if (WriteUpdatedRow(block, t, view(k), view(p.original), view(k), view(p.record)) != 0) result = -1;
      h->rows = rows;
    }
    it = state.by_key.erase(it);
  }
  return result;
}

// A pending record serves the rows of one reading of its base record: the
// record given is the one it was made from, and the file (through the
// transaction's cache) still holds it. A record read again (by another
// execution of the statement, after a rollback) starts a pending record of
// its own.
bool same_visit(const Pending &p, tableref *t, STR key, STR record) {
  if (text(record) != p.original) return false;
  int status = 0;
  STR now = DBread(t->fd, key, &status);
  const bool same_record = (status & 1) == 0 && text(now) == p.original;
  release(now);
  return same_record;
}

// Trailing absent rows of a positional association are trimmed.
void trim_positional(const Assoc &a, Pending &p, int32_t current, int32_t depth) {
  if (p.row_count < depth) return;
  while (p.row_count >= 1 && row_absent(a, p.record, p.row_count)) {
    const int n = p.row_count;
    for (int f : a.fields)
      p.record = n == 1 ? with_field(p.record, f, std::string())
                        : edited(p.record, f, [&](std::vector<std::string> &v) { remove_at(v, n); });
    if (n == 1) {
      p.row_count = 0;
      p.shift = current;
      return;
    }
    if (n <= current) ++p.shift;
    --p.row_count;
  }
}

// Brings the position map of an ordered association up to date for an
// UPDATE that moves the current row to p; false when no row is left.
bool track_position(Pending &p, int32_t current, int position) {
  std::vector<std::string> marks = split(p.positions, VM);
  int k = static_cast<int>(std::count(marks.begin(), marks.end(), std::string("0"))) + 1;
  for (auto it = marks.begin(); k < current && it != marks.end(); ++it)
    if (*it == "1") {
      *it = "0";
      ++k;
    }
  if (std::find(marks.begin(), marks.end(), std::string("1")) == marks.end()) return false;
  insert_at(marks, position, "0");
  const auto first = std::find(marks.begin(), marks.end(), std::string("1"));
  if (first == marks.end()) return false;
  const int index = static_cast<int>(first - marks.begin());
  marks.erase(first);
  p.shift = current - index - 1;
  p.positions = join(marks, VM);
  return true;
}

} // namespace

extern "C" {

KQ_EXPORT void ResetAssocRows(void) {
  auto &cx = velmora::query::compile_context();
  PendingSet &s = pending_set(cx);
  s.aside.erase(s.owner);
  s.state = PendingState{};
  s.owner = nullptr;
}

KQ_EXPORT void SetAssocRowNumber(int32_t row) {
  auto &cx = velmora::query::compile_context();
  pending_set(cx).state.explicit_row = row;
}

KQ_EXPORT int FlushUpdateRow(queryblock *block, tableref *table, STR key) {
  auto &cx = velmora::query::compile_context();
  if (cx.stmt == nullptr) return 0;
  PendingSet &set = pending_set(cx);
  const std::string keep = text(key);
  return flush_pending(cx, block, set.state, table, &keep);
}

KQ_EXPORT void SwapParserState(stmthdr *header, tableref *table, int copy) {
  auto &cx = velmora::query::compile_context();
  PendingSet &set = pending_set(cx);
  PendingState &aside = set.aside[header];
  std::swap(set.state, aside);
  if (table != nullptr) {
    // The table's current association row and depth go with the state set
    // aside; the state taken back gives its own back to the table.
    const int32_t row = table->assoc_row, depth = table->assoc_depth;
    table->assoc_row = set.state.row;
    table->assoc_depth = set.state.depth;
    aside.row = row;
    aside.depth = depth;
  }
  if (copy && table != nullptr && !aside.by_key.empty()) {
    // The table's current row becomes the pending record set aside.
    const auto &[k, p] = *aside.by_key.begin();
    release(table->key_buf);
    table->key_buf = owned(k);
    table->row_key = table->key_buf;
    release(table->record_buf);
    table->record_buf = owned(p.record);
    table->row_record = table->record_buf;
  }
}

KQ_EXPORT int CheckUpdateTarget(queryblock *block) {
  tableref *t = block->tables;
  if (t == nullptr) return 0;
  const Assoc a = describe(t);
  for (int f : a.key_fields) {
    bool written = false;
    for (const dmlassign *s = block->set_list; s != nullptr && !written; s = s->next) {
      const coldesc *c = s->target != nullptr ? s->target->column : nullptr;
      written = c != nullptr && c->loc == f && c->keypart == 0;
    }
    if (written) continue;
    // The key field keeps its value: it is assigned to itself, so the row
    // the UPDATE writes still carries its association key.
    colref *ref = nullptr;
    if (const SICA *rec = TableSica(t); rec != nullptr) {
      sicacol *sc = DBget_sica_column(rec, f, 0, nullptr);
      if (SICA_RC(sc) == 1) {
        ref = MakeColumnRefFromSica(t, sc);
        DBfree_sica_column(sc);
      }
    } else {
      const std::string assoc = text(t->unnest);
      std::string item = "D";
      for (const std::string &part :
           {std::to_string(f), std::string(), std::string(), std::string(), std::string("M"), assoc, std::string("VARCHAR")}) {
        item += static_cast<char>(AM);
        item += part;
      }
      ref = static_cast<colref *>(KQcalloc(1, sizeof(colref)));
      ref->name = owned(std::string("ASSOCmem"));
      ref->item = owned(item);
      ref->table = t;
    }
    if (ref == nullptr) return -1;
    const int r = AddAssignment(block, ref, nullptr, DML_SET_SELF);
    FreeColumnRef(ref);
    if (r != 0) return -1;
  }
  return 0;
}

KQ_EXPORT int RegisterRowKey(queryblock *block) {
  auto &cx = velmora::query::compile_context();
  tableref *t = block->insert_target != nullptr ? block->insert_target : block->tables;
  if (t == nullptr) return 1;
  const Assoc a = describe(t);
  const std::string rec = text(block->new_record);
  std::string id = text(block->new_key);
  for (int f : a.key_fields) {
    id += static_cast<char>(AM);
    id += element(rec, f, 1);
  }
  // A repeat counts only when the whole row is the same: a row that shares
  // the identity but differs goes on to the key check, which refuses it.
  auto [it, fresh] = pending_set(cx).state.seen.emplace(id, rec);
  return fresh || it->second != rec ? 1 : 0;
}

KQ_EXPORT int KeyFieldsEmpty(tableref *t, STR record, int position) {
  if (t == nullptr) return 0;
  return t != nullptr && row_absent(describe(t), text(record), position) ? 1 : 0;
}

KQ_EXPORT STR BuildAssocKey(tableref *t, STR record, int position) {
  return owned(assoc_key(describe(t), text(record), position));
}

KQ_EXPORT int CheckAssocKeyUnique(queryblock *, tableref *t, STR values, STR other, int own, int report) {
  const Assoc a = describe(t);
  if (a.key_fields.empty()) return 1;
  const std::string rec = text(other);
  const int32_t depth = depth_of(a, rec);
  if (depth < 1) return 1;
  const std::string mine = assoc_key(a, text(values), 0);
  for (int i = 1; i <= depth; ++i) {
    if (i == own) continue;
    if (assoc_key(a, rec, i) == mine) {
      if (report) warning(KQMSG_ASSOC_KEY_DUPLICATE, mine.c_str());
      return 0;
    }
  }
  return 1;
}

KQ_EXPORT STR BuildRowIdentity(tableref *t, STR key, STR record, int position) {
  const Assoc a = describe(t);
  const std::string rec = text(record);
  std::string values;
  if (a.key_fields.empty()) {
    values = std::to_string(position);
  } else {
    for (int f : a.key_fields) {
      const std::string v = element(rec, f, position);
      values = values.empty() ? v : v + static_cast<char>(TM) + values;
    }
  }
  return owned(key_text(text(key), values));
}

KQ_EXPORT int ApplyAssocRowChange(queryblock *block, tableref *t, STR key, STR record, int operation) {
  auto &cx = velmora::query::compile_context();
  PendingState &set = pending_set(cx).state;
  const Assoc a = describe(t);
  const std::string k = text(key);
  auto found = set.by_key.find(k);
  if (found != set.by_key.end() && (operation == 'P' || operation == 'D') &&
      !same_visit(found->second, t, key, record)) {
    set.by_key.erase(found);
    found = set.by_key.end();
  }
  if (found == set.by_key.end()) {
    // A row of another base record: the record pending so far is written.
    if (flush_pending(cx, block, set, t, &k) != 0) return -1;
    // The record given is the base record as it was read.
    Pending p;
    p.table = t;
    p.original = text(record);
    p.record = p.original;
    p.row_count = depth_of(a, p.record);
    if (cx.stmt->header->kind == STMT_UPDATE && (a.kind == kKindOrdered || a.kind == kKindOrderedAlways)) {
      for (const dmlassign *s = cx.stmt->set_list; s != nullptr; s = s->next)
        if (s->target->column != nullptr && s->target->column->loc == a.order_field) p.tracking = true;
      if (p.tracking) p.positions = join(std::vector<std::string>(static_cast<size_t>(p.row_count), "1"), VM);
    }
    found = set.by_key.emplace(k, std::move(p)).first;
  }
  if (operation == 'P') return 0;
  Pending &p = found->second;
  const std::string before = p.record;
  const std::string row = text(record);
  const int32_t c = t->assoc_row;
  const int32_t n = set.explicit_row;
  // The current row's place in the pending record.
  const int here = a.positional() ? c : c - p.shift;
  const bool ordered = a.kind == kKindOrdered || a.kind == kKindOrderedAlways;
  int position = 0;
  bool replace = false;

  // Where the row goes.
  if (operation == 'I' && !ordered) {
    if (a.positional() && n > 0) {
      if (n <= p.row_count && !row_absent(a, p.record, n)) {
        warning(KQMSG_ASSOC_ROW_OCCUPIED, std::to_string(n).c_str());
        return 1;
      }
      position = n;
      replace = n <= p.row_count;
      if (n > p.row_count) p.row_count = n - 1;
    } else if (n > 0 && n <= p.row_count) {
      position = n;
    } else {
      position = a.order == 0 || a.positional() ? p.row_count + 1 : 1;
    }
  } else if (operation == 'U' && !ordered && n > 0) {
    if (a.positional()) {
      if (n <= p.row_count && n != c && !row_absent(a, p.record, n)) {
        warning(KQMSG_ASSOC_ROW_MOVE_OCCUPIED, std::to_string(n).c_str());
        return 1;
      }
      position = n;
      p.row_count = std::max(p.row_count, n);
    } else {
      // Rows after both places keep their positions: the shift stays.
      position = n > p.row_count ? p.row_count : n;
    }
  } else if ((operation == 'I' || operation == 'U') && ordered) {
    position = locate(p.record, a.order_field, field(row, a.order_field), a.order, p.row_count);
    if (operation == 'U' && p.tracking && !track_position(p, c, position)) {
      warning(KQMSG_ROW_WRITE_FAILED, k.c_str(), text(t->name).c_str());
      return -1;
    }
  } else if (operation == 'D' && a.positional() && row_absent(a, p.record, c)) {
    return 0;
  }

  // The row's key values must not stand at another row of the record.
  if ((operation == 'I' || operation == 'U') && !a.key_fields.empty() &&
      CheckAssocKeyUnique(block, t, record, view(p.record), operation == 'U' ? here : 0, 1) == 0)
    return 1;

  const bool moves = operation == 'U' && (a.kind == kKindOrderedAlways || (a.kind == kKindOrdered && p.tracking) ||
                                          (!ordered && n > 0 && n != c));
  for (int f : a.fields) {
    const std::string v = field(row, f);
    p.record = edited(p.record, f, [&](std::vector<std::string> &vals) {
      switch (operation) {
      case 'D':
        if (a.positional())
          put_at(vals, c, std::string());
        else
          remove_at(vals, here);
        break;
      case 'I':
        if (replace)
          put_at(vals, position, v);
        else
          insert_at(vals, position, v);
        break;
      case 'U':
        if (!moves) {
          put_at(vals, here, v);
        } else if (a.positional()) {
          put_at(vals, c, std::string());
          put_at(vals, position, v);
        } else {
          // Taken out of its old place and put at its new one.
          remove_at(vals, here);
          insert_at(vals, ordered && position > here ? position - 1 : position, v);
        }
        break;
      default:
        break;
      }
    });
  }

  if (operation == 'D' && !a.positional()) {
    ++p.shift;
    --p.row_count;
  } else {
    if (operation == 'I') ++p.row_count;
    if (a.positional()) trim_positional(a, p, c, depth_of(a, before));
  }
  // The row counts now; its record is written with the next base record's
  // first row or at the statement's end.
  ++cx.stmt->header->rows;
  return 0;
}

} // extern "C"
