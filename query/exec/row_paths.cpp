// The access paths of a row source beyond scans, lists and explicit ids:
// ids typed at the terminal (A), the primary's own row (D), the rows a
// trigger call changes (N, O), the values of a multivalued join key (T),
// the records a join's secondary index gives for the primary's value (I),
// and the two sides of a sort/merge join read from their work lists (P,
// M). Each step answers as GetNextRow does: 0 a row is current, -1 the
// end of the path (after the null row of an outer join) or a lock abort
// (the process's lock-abort bit set), -8 a stop.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../../storage/group_cache.h"
#include "field_spans.h"
#include "optimizer/index_paths.h"
#include "query_internal.h"
#include "row_internal.h"
#include "velmora/compile_context.h"
#include "velmora/dbscan.h"
#include "velmora/dirfile.h"
#include "velmora/dynarray.h"
#include "velmora/errors.h"
#include "velmora/fdesc.h"
#include "velmora/kqlock.h"
#include "velmora/kqmsg.h"
#include "velmora/kqstr.h"
#include "velmora/message_numbers.h"
#include "velmora/mf.h"
#include "velmora/nlstext.h"
#include "velmora/print.h"
#include "velmora/query_columns.h"
#include "velmora/query_exprs.h"
#include "velmora/query_optimizer.h"
#include "velmora/query_rows.h"
#include "velmora/terminal_input.h"
#include "velmora/word_bytes.h"
#include "work_line_order.h"
#include "work_memory.h"

namespace velmora::query {
namespace {

constexpr unsigned char kValueMark = 0xFD;
// A file that gives no key length still takes an id of this length.
constexpr int kDefaultKeyLength = 255;

STR view(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()),
             reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

std::string text(STR s) {
  return s.length > 0 ? std::string(reinterpret_cast<const char *>(s.data), static_cast<size_t>(s.length))
                      : std::string();
}

// A read by key that met a lock conflict ends the path with the bit set.
int lock_abort() {
  set_lock_aborted(true);
  return -1;
}

// Path A ------------------------------------------------------------------

// The prompt for the next id: the query language's, or in SQL the table's
// key (naming the table when its key has parts).
void inquire_prompt(CompileContext &cx, const tableref *t) {
  if (!cx.sql_mode) {
    printmsg(KQMSG_INQUIRE_PROMPT);
  } else if (t->key_parts > 1) {
    STR name = t->name;
    printmsg(KQMSG_INQUIRE_PART_PROMPT, &name);
  } else {
    printmsg(KQMSG_INQUIRE_KEY_PROMPT);
  }
}

// The statement's print channel starts a new page for the rows of the id
// just typed, without its page heading.
void eject_without_heading(const queryblock *block) {
  const queryblock *top = block;
  while (top->parent != nullptr)
    top = top->parent;
  const int ch = top->header != nullptr ? top->header->print_unit : 0;
  if (ch < 0 || ch >= PCHANNELS) return;
  Pchan *d = Pctrl[ch].pchan;
  if (d == nullptr) {
    Peject(ch);
    return;
  }
  const uint32_t heading = d->heading;
  d->heading = 0;
  Peject(ch);
  d->heading = heading;
}

// More parts than the table's key has (parts joined by its separator).
bool too_many_parts(const tableref *t, const std::string &id) {
  if (t->key_parts <= 1) return false;
  const unsigned char sep = t->key_separator != 0 ? t->key_separator : TM;
  const auto parts = 1 + std::count(id.begin(), id.end(), static_cast<char>(sep));
  return parts > t->key_parts;
}

} // namespace

int inquire_step(queryblock *block, rowsource *src, bool) {
  auto &cx = compile_context();
  tableref *t = src->table;
  const int longest = t->fd != nullptr && t->fd->fd_maxkey > 0 ? t->fd->fd_maxkey : kDefaultKeyLength;
  for (;;) {
    inquire_prompt(cx, t);
    const std::string id = text(velmora::input(':', longest + 1, 0));
    if (id.empty()) {
      free_row(t);
      return end_of_path(t);
    }
    eject_without_heading(block);
    if (too_many_parts(t, id)) {
      STR shown = view(id);
      warning(KQMSG_TOO_MANY_KEY_PARTS, &shown);
      continue;
    }
    own_key(t, view(id));
    const int r = read_row(t);
    if (r == 0) return 0;
    if (r < 0) return lock_abort();
    STR shown = view(id);
    warning(KQMSG_TYPED_ID_NOT_FOUND, &shown);
  }
}

int inquire_retry(queryblock *block, rowsource *src) {
  tableref *t = src->table;
  if (t->row_key.length > 0) {
    const int r = read_row(t);
    if (r == 0) return 0;
    if (r < 0) return lock_abort();
    STR shown = t->row_key;
    warning(KQMSG_TYPED_ID_NOT_FOUND, &shown);
  }
  return inquire_step(block, src, false);
}

// Path D --------------------------------------------------------------------

namespace {

// The step of the plan that reads t, and the table that drives it.
planstep *step_of(const queryblock *block, const tableref *t) {
  for (planstep *s = block->plan; s != nullptr; s = s->next)
    if (s->table == t) return s;
  return nullptr;
}

tableref *primary_of(const queryblock *block, const tableref *t) {
  if (t->join_parent != nullptr) return t->join_parent;
  const planstep *s = step_of(block, t);
  return s != nullptr ? s->primary : nullptr;
}

} // namespace

// One row per row of the primary: its key and record, copied.
int primary_row_step(queryblock *block, rowsource *src, bool first) {
  tableref *t = src->table;
  const tableref *p = primary_of(block, t);
  if (!first || p == nullptr || p->row_key.data == nullptr || p->row_state == TR_NO_ROW || p->null_state == -1) {
    free_row(t);
    return end_of_path(t);
  }
  own_key(t, p->row_key);
  own_record(t, p->row_record);
  return 0;
}

// Paths N and O ---------------------------------------------------------------

// The one row a trigger call changes: its new or its old image.
int trigger_row_step(rowsource *src, int path, bool first) {
  tableref *t = src->table;
  STR key{0, nullptr}, record{0, nullptr};
  if (!first || TriggerRowImage(path, &key, &record) != 0 || key.length <= 0) {
    free_row(t);
    return end_of_path(t);
  }
  own_key(t, key);
  own_record(t, record);
  return 0;
}

// Path T ------------------------------------------------------------------------

namespace {

// The run-time words of a T step: the values taken for the primary's
// current row, and how many values that row has (known once its first
// value is read).
constexpr int kValuesTaken = 0;
constexpr int kValueCount = 1;
// The secondary's descriptor the step last asked to keep a block per group.
constexpr int kWideFile = 2;

// The values of the primary's join expression for its current row (or of
// one evaluation of it), in ascending order, each once; empty values are
// passed over.
std::vector<std::string> key_values(const std::string &all) {
  std::vector<std::string> values;
  size_t from = 0;
  for (;;) {
    const size_t at = all.find(static_cast<char>(kValueMark), from);
    std::string one = all.substr(from, at == std::string::npos ? std::string::npos : at - from);
    if (!one.empty()) values.push_back(std::move(one));
    if (at == std::string::npos) break;
    from = at + 1;
  }
  std::sort(values.begin(), values.end(), [](const std::string &a, const std::string &b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
  });
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

std::vector<std::string> key_values(queryblock *block, planstep *s) {
  STR v = EvalExpr(block, nullptr, s->primary_expr, 0, 0, 0);
  const std::string all = text(v);
  KQfree(v.data);
  return key_values(all);
}

uintptr_t run_word(const planstep *s, int word) {
  return reinterpret_cast<uintptr_t>(s->run_state[word]);
}
void set_run_word(planstep *s, int word, uintptr_t value) {
  s->run_state[word] = reinterpret_cast<void *>(value);
}

// Whether the primary's join expression gives a value it keeps itself (a
// column or literal leaf), so that the value can be borrowed.
bool lends_value(const exprnode *e) {
  return e->node_class == EXPR_CLASS_LEAF && e->set_function == 0 && e->kind != LEAF_RUNTIME;
}

// The column of a join value that is a plain field of a record (of t's,
// when t is given), which field_in_place reads as evaluating it would
// give it; null otherwise.
coldesc *plain_field_column(const exprnode *e, const tableref *t) {
  if (e == nullptr || e->node_class != EXPR_CLASS_LEAF || e->kind != LEAF_COLUMN || e->set_function != 0 ||
      e->column == nullptr || e->sqltype == 'B')
    return nullptr;
  coldesc *col = e->column;
  if ((t != nullptr && col->tref != t) || col->explode || col->assocslot != 0 || !plain_field(col)) return nullptr;
  return col;
}

// The primary's join value as one evaluation: a plain field read in place
// from the primary's record, else borrowed from the column that caches it
// where it can be, else owned and freed on leaving. It is read before the
// secondary's row is read.
struct JoinValue {
  bool borrowed = true;
  STR v{0, nullptr};
  JoinValue(queryblock *block, planstep *s) {
    FieldSpans spans;
    coldesc *field = plain_field_column(s->primary_expr, nullptr);
    if (field != nullptr && field_in_place(field, spans, &v)) return;
    borrowed = lends_value(s->primary_expr);
    v = EvalExpr(block, nullptr, s->primary_expr, 0, 0, borrowed ? 1 : 0);
  }
  ~JoinValue() {
    if (!borrowed) KQfree(v.data);
  }
  JoinValue(const JoinValue &) = delete;
  JoinValue &operator=(const JoinValue &) = delete;
  size_t length() const { return v.data != nullptr && v.length > 0 ? static_cast<size_t>(v.length) : 0; }
  bool single() const { return length() == 0 || std::memchr(v.data, kValueMark, length()) == nullptr; }
};

} // namespace

// Reads the secondary by each value of the primary's key in turn; a value
// that names no record is passed over. The step's run-time words count the
// values taken for the primary's current row and hold how many it has, so
// that the primary's join expression is evaluated once for a single value
// and the step's end is known without evaluating it again.
int key_values_step(queryblock *block, rowsource *src, bool first) {
  tableref *t = src->table;
  planstep *s = step_of(block, t);
  if (s == nullptr || s->primary_expr == nullptr) {
    free_row(t);
    return end_of_path(t);
  }
  if (first) {
    set_run_word(s, kValuesTaken, 0);
    set_run_word(s, kValueCount, 0);
    // Each primary row reads the secondary at a group of no order, and
    // again: its descriptor keeps a block per group.
    if (t->fd != nullptr && run_word(s, kWideFile) != reinterpret_cast<uintptr_t>(t->fd)) {
      storage::keep_groups_wide(t->fd, true);
      set_run_word(s, kWideFile, reinterpret_cast<uintptr_t>(t->fd));
    }
  } else if (run_word(s, kValuesTaken) >= run_word(s, kValueCount)) {
    free_row(t);
    return end_of_path(t);
  }
  const JoinValue value(block, s);
  if (value.single()) {
    // One value (or none): read by it once.
    set_run_word(s, kValueCount, value.length() > 0 ? 1 : 0);
    if (!first || value.length() == 0) {
      free_row(t);
      return end_of_path(t);
    }
    set_run_word(s, kValuesTaken, 1);
    own_key(t, value.v);
    const int r = read_row(t);
    if (r == 0) return 0;
    if (r < 0) return lock_abort();
    free_row(t);
    return end_of_path(t);
  }
  const std::vector<std::string> values = key_values(text(value.v));
  set_run_word(s, kValueCount, values.size());
  for (;;) {
    const uintptr_t taken = run_word(s, kValuesTaken);
    if (taken >= values.size()) {
      free_row(t);
      return end_of_path(t);
    }
    set_run_word(s, kValuesTaken, taken + 1);
    own_key(t, view(values[taken]));
    const int r = read_row(t);
    if (r == 0) return 0;
    if (r < 0) return lock_abort();
  }
}

// Path I ------------------------------------------------------------------------

namespace {

sellist *&index_join_ids(planstep *s) {
  return reinterpret_cast<sellist *&>(s->run_state2[PLAN_INDEX_IDS]);
}

void drop_index_join_ids(planstep *s) {
  sellist *&ids = index_join_ids(s);
  if (ids == nullptr) return;
  SELclose(ids);
  KQfree(ids);
  ids = nullptr;
}

// Every id of the table's file: what an index join reads when the index
// could not be read, the join's comparison then deciding each row.
sellist *every_id(tableref *t) {
  auto *list = static_cast<sellist *>(KQcalloc(1, sizeof(sellist)));
  SELinit(list);
  if (SELmake(list, 0) != 0) fatal(KQMSG_LIST_FAILED, "");
  DBscanhandle h{};
  STR id{0, nullptr}, rec{0, nullptr};
  const bool directory = t->fd->fd_type == FT_DIRECTORY || t->fd->fd_type == FT_DIRECTORY_OS;
  intptr_t other[7];
  if (directory) DBscandir_getstate(other);
  for (int r = DBscan(t->fd, 1, &id, &rec, 0, 1, nullptr, &h); r == 0; r = DBscan(t->fd, 0, &id, &rec, 0, 1, nullptr, &h)) {
    std::string copy = text(id);
    SELadd(list, static_cast<int32_t>(copy.size()), reinterpret_cast<unsigned char *>(copy.data()));
  }
  DBscan(t->fd, -1, &id, &rec, 0, 1, nullptr, &h);
  if (directory) DBscandir_setstate(other);
  if (SELactivate(list, nullptr) != 0) fatal(KQMSG_LIST_FAILED, "");
  return list;
}

// The ids the secondary's index gives for each value of the primary's join
// expression in turn (put in place of the index predicate's value), united:
// ascending, each once. Null when the index could not be read (its warning
// given).
sellist *look_up_index(queryblock *block, planstep *s) {
  exprnode *value = s->join_pred->operand2;
  sellist *all = nullptr;
  for (const std::string &v : key_values(block, s)) {
    KQfree(value->value.data);
    value->value = STR{static_cast<int32_t>(v.size()), static_cast<unsigned char *>(KQmalloc(v.size() + 1))};
    std::memcpy(value->value.data, v.data(), v.size());
    value->value.data[v.size()] = 0;
    sellist *one = IndexSelect(block, s->join_pred, 1);
    if (one == nullptr) {
      if (all != nullptr) FreeTempSelect(all);
      return nullptr;
    }
    if (all == nullptr) {
      all = one;
      continue;
    }
    sellist *both = UnionSelects(all, one, 1);
    FreeTempSelect(all);
    FreeTempSelect(one);
    all = both;
  }
  // The step keeps the list beyond the statement's temporary lists.
  if (all != nullptr) DropTempSelect(all);
  return all;
}

} // namespace

// For each row of the primary, the records whose indexed column the index
// files under the primary's join value; an id that names no record is
// passed over. The join's comparison stays in the block's criteria.
int index_join_step(queryblock *block, rowsource *src, bool first) {
  tableref *t = src->table;
  planstep *s = step_of(block, t);
  if (s == nullptr || s->join_pred == nullptr || s->join_pred->operand2 == nullptr || s->primary_expr == nullptr) {
    free_row(t);
    return end_of_path(t);
  }
  if (first) {
    drop_index_join_ids(s);
    sellist *ids = look_up_index(block, s);
    index_join_ids(s) = ids != nullptr ? ids : every_id(t);
  }
  for (;;) {
    sellist *ids = index_join_ids(s);
    int32_t status = 0;
    STR id = ids != nullptr ? readnext(ids, nullptr, nullptr, nullptr, &status, nullptr, nullptr) : STR{0, nullptr};
    if (ids == nullptr || status != 0) {
      KQfree(id.data);
      drop_index_join_ids(s);
      free_row(t);
      return end_of_path(t);
    }
    own_key(t, id);
    KQfree(id.data);
    const int r = read_row(t);
    if (r == 0) return 0;
    if (r < 0) return lock_abort();
  }
}

// Path E with engine-generated ids ----------------------------------------------

// One row per row of the primary: the record whose key the generated
// expressions give for it, the parts of a multi-part key joined by the
// table's separator. A key that names no record gives no row.
int generated_key_step(queryblock *block, rowsource *src, bool first) {
  tableref *t = src->table;
  if (!first || t->gen_keys == nullptr) {
    free_row(t);
    return end_of_path(t);
  }
  const unsigned char sep = t->key_separator != 0 ? t->key_separator : TM;
  std::string key;
  for (exprnode *e = t->gen_keys; e != nullptr; e = e->next_item) {
    if (e != t->gen_keys) key += static_cast<char>(sep);
    STR v = EvalExpr(block, nullptr, e, 0, 0, 0);
    key += text(v);
    KQfree(v.data);
  }
  own_key(t, view(key));
  const int r = read_row(t);
  if (r == 0) return 0;
  if (r < 0) return lock_abort();
  free_row(t);
  return end_of_path(t);
}

// Paths P and M ------------------------------------------------------------------

namespace {

mergecursor *cursor_of(const tableref *t) {
  return t != nullptr ? static_cast<mergecursor *>(t->merge_cursor) : nullptr;
}

// Puts a work list's reads back at a position it gave; fatal when the
// list cannot be repositioned.
void seek_work_list(sellist *list, int64_t at) {
  if (list->sl_mf != nullptr) {
    if (MFcheck(list->sl_mf) != 0 || list->sl_mf->mf_stream == nullptr ||
        std::fseek(list->sl_mf->mf_stream, static_cast<long>(at), SEEK_SET) != 0)
      fatal(KQMSG_LOCK_REFUSED);
    return;
  }
  if (at < 0 || at > list->sl_used) fatal(KQMSG_LOCK_REFUSED);
  list->sl_pos = list->sl_buf + at;
}

bool compares_bytes(const mergecursor *c);

int compare_values(const mergecursor *c, STR a, STR b) {
  if (!compares_bytes(c)) return c->compare(a, b, c->just);
  const int32_t n = std::min(a.length, b.length);
  const int r = n > 0 ? std::memcmp(a.data, b.data, static_cast<size_t>(n)) : 0;
  if (r != 0) return r;
  return a.length < b.length ? -1 : (a.length > b.length ? 1 : 0);
}

// True when the cursor's compare is the plain order of unsigned bytes, then
// of lengths: no compare routine, or the left-justified one with no NLS
// collation possible.
bool compares_bytes(const mergecursor *c) {
  return c->compare == nullptr || (c->compare == comp && c->just == 0 && NLSon == 0);
}

} // namespace

namespace {

// The room a work list's lines are given before its scan, from the table's
// estimated rows: at most this many lines, and per line this many bytes of
// value and id text and of kept record.
constexpr size_t kMostReservedLines = size_t{1} << 22;
constexpr size_t kReservedTextPerLine = 16;
constexpr size_t kReservedRecordPerLine = 32;
// How many lines ahead a pass over lines in sorted order asks for them.
constexpr size_t kReadAhead = 8;

// The (join value, record id) lines of a work list before their sort,
// their texts end to end in one buffer (line i's value starts at from and
// its id follows it), and, when kept, the scanned records that gave them,
// end to end in another (line i's record is record_length bytes from
// record_from).
struct WorkLines {
  struct Line {
    size_t from;
    size_t record_from;
    uint32_t value_length, id_length;
    uint32_t record_length;
  };
  WorkArray<char> text;
  WorkArray<Line> lines;
  WorkArray<char> records;
  // Room for about rows lines, so that the lists are not copied as they
  // grow; a far larger guess only reserves addresses never written.
  void reserve(size_t rows, bool keep) {
    rows = std::min(rows, kMostReservedLines);
    lines.reserve(rows);
    text.reserve(rows * kReservedTextPerLine);
    if (keep) records.reserve(rows * kReservedRecordPerLine);
  }
  // The record a scan gave, kept: its place in the records.
  std::pair<size_t, size_t> keep_record(STR record) {
    const size_t from = records.size();
    if (record.length > 0) records.append(reinterpret_cast<const char *>(record.data), static_cast<size_t>(record.length));
    return {from, records.size() - from};
  }
  void add(std::string_view value, std::string_view id, std::pair<size_t, size_t> record) {
    lines.push_back(Line{text.size(), record.first, static_cast<uint32_t>(value.size()), static_cast<uint32_t>(id.size()),
                         static_cast<uint32_t>(record.second)});
    text.append(value.data(), value.size());
    text.append(id.data(), id.size());
  }
  // Asks the processor for line i's entry and texts ahead of their use.
  void read_ahead(size_t i) const {
    const Line &l = lines[i];
    __builtin_prefetch(&l);
    __builtin_prefetch(text.data() + l.from);
  }
  std::string_view value(size_t i) const {
    const Line &l = lines[i];
    return std::string_view(text.data() + l.from, l.value_length);
  }
  std::string_view id(size_t i) const {
    const Line &l = lines[i];
    return std::string_view(text.data() + l.from + l.value_length, l.id_length);
  }
};

STR view(std::string_view s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// The records of a work list's lines, found by the line's position: the
// positions ascend as the lines were written; line i's record is its span
// of the scanned records' bytes. A work list in memory holds fewer than
// 2^31 bytes (its count's range), so a position fits 32 bits.
struct KeptLine {
  size_t record_from;
  uint32_t record_length;
  uint32_t position;
  // The line's value length: with no field mark in its value or id the
  // line is its value, a field mark, its id and a line end, and is read by
  // the lengths alone.
  uint32_t value_length;
};
struct KeptRecords {
  WorkArray<KeptLine> lines;
  WorkArray<char> bytes;
  // The entry after the one found last: lines are mostly read in turn.
  size_t next = 0;
  // Plain while no value or id holds a field mark.
  bool plain = true;
  // The entry of the line at position, at or after the one found last.
  bool find(int64_t position, size_t *at) const {
    size_t i = next;
    if (i >= lines.size() || lines[i].position != position) {
      const KeptLine *it = std::lower_bound(lines.begin(), lines.end(), position,
                                            [](const KeptLine &l, int64_t p) { return l.position < p; });
      if (it == lines.end() || it->position != position) return false;
      i = static_cast<size_t>(it - lines.begin());
    }
    *at = i;
    return true;
  }
};

KeptRecords *kept_of(const mergecursor *c) {
  return static_cast<KeptRecords *>(c->records);
}

// Outside a transaction a read by id gives what the scan that made the
// work list gave (no transaction cache, no isolation lock to take), so the
// scanned record stands for it; inside one every row is read again.
bool keeps_records(const tableref *t) {
  return TX_active == nullptr && t->fd != nullptr && t->fd->fd_type != FT_PARTITIONED;
}

// The record kept for the line at position, or null.
const KeptRecords *kept_record(const mergecursor *c, int64_t position, STR *record) {
  KeptRecords *k = kept_of(c);
  size_t at = 0;
  if (k == nullptr || !k->find(position, &at)) return nullptr;
  k->next = at + 1;
  // The records are read in the lines' order, not the scan's: the record
  // a few lines on is asked for ahead.
  if (at + kReadAhead < k->lines.size()) __builtin_prefetch(k->bytes.data() + k->lines[at + kReadAhead].record_from);
  const KeptLine &line = k->lines[at];
  *record = view(text_of(k->bytes).substr(line.record_from, line.record_length));
  return k;
}

// The current line's row: its kept record, else the record read by id.
// A kept record is lent to the row as a scanned one is (the cursor keeps
// it until its list is made again or the join is freed). 0 a row, 1 the
// record is gone, -1 a lock abort.
int line_row(tableref *t, const mergecursor *c, int64_t position) {
  STR record{0, nullptr};
  if (kept_record(c, position, &record) == nullptr) return read_row(t);
  ClearColumnValues(static_cast<coldesc *>(t->columns));
  free_row(t);
  t->row_record = record;
  t->needs[0] = 1;
  return 0;
}

// The next line of a plain kept list, read by its kept lengths as
// read_work_line reads it: the value into the cursor's line buffer, the
// id as the table's key. 1 a line, 0 the end, -1 no kept line stands at
// the list's place (the caller reads the line itself).
int next_kept_line(tableref *t, mergecursor *c, KeptRecords *k, int64_t *position) {
  sellist *list = c->work;
  if (list->sl_pos == nullptr) list->sl_pos = list->sl_buf;
  const int64_t at = list->sl_pos - list->sl_buf;
  if (list->sl_used - at < 2) {
    *position = at;
    return 0;
  }
  size_t i = 0;
  if (!k->find(at, &i)) return -1;
  *position = at;
  // The line ends before the next line's start, or the list's end.
  const int64_t end = (i + 1 < k->lines.size() ? int64_t{k->lines[i + 1].position} : list->sl_used) - 1;
  const size_t value = k->lines[i].value_length;
  const unsigned char *p = list->sl_pos;
  const size_t line = static_cast<size_t>(end - at);
  const size_t need = value + 1;
  if (c->line.data == nullptr || c->line_room <= 0 || static_cast<size_t>(c->line_room) < need) {
    KQfree(c->line.data);
    c->line.data = static_cast<unsigned char *>(KQmalloc(need));
    if (c->line.data == nullptr) fatal(KQMSG_NO_MEMORY);
    c->line_room = static_cast<int32_t>(need);
  }
  if (value > 0) std::memcpy(c->line.data, p, value);
  c->line.data[value] = 0;
  c->line.length = static_cast<int32_t>(value);
  own_key(t, STR{static_cast<int32_t>(line - value - 1), const_cast<unsigned char *>(p + value + 1)});
  list->sl_pos = list->sl_buf + end + 1;
  // Its kept record is found at once.
  k->next = i;
  return 1;
}

// The next line of a cursor's work list: its id becomes the table's key.
// false at the end of the list.
bool next_line(tableref *t, mergecursor *c, int64_t *position) {
  KeptRecords *k = kept_of(c);
  if (k != nullptr && k->plain && c->work->sl_mf == nullptr) {
    const int r = next_kept_line(t, c, k, position);
    if (r >= 0) {
      if (r == 0) c->has_row = 0;
      return r == 1;
    }
  }
  STR id{0, nullptr};
  if (read_work_line(c->work, &c->line, &c->line_room, &id, position, 0) != 0) {
    c->has_row = 0;
    return false;
  }
  own_key(t, id);
  return true;
}

// The (join value, record id) pairs of a table's rows that meet its table
// restriction (each value of a multivalued column; empty values meet
// nothing), and their order: that of the cursor's compare, then of the
// ids. records, when given, receives each scanned record that gave a line.
WorkArray<SortItem> work_lines(queryblock *block, tableref *t, exprnode *column, const mergecursor *c,
                                 WorkLines &lines, bool keep, WorkArray<SortItem> &scratch) {
  DBscanhandle h{};
  STR id{0, nullptr}, rec{0, nullptr};
  const bool directory = t->fd->fd_type == FT_DIRECTORY || t->fd->fd_type == FT_DIRECTORY_OS;
  // The process's one directory scan may be another table's: it is put
  // back afterwards.
  intptr_t other[7];
  if (directory) DBscandir_getstate(other);
  free_row(t);
  // A column or literal lends its value, read before the next row.
  const bool borrow = lends_value(column);
  // Without a restriction, a plain field's value is read from the record
  // in place: nothing is evaluated, so no column keeps a value to clear.
  coldesc *field = t->restriction == nullptr ? plain_field_column(column, t) : nullptr;
  if (field != nullptr) {
    ClearColumnValues(static_cast<coldesc *>(t->columns));
    ClearColumnValues(static_cast<coldesc *>(block->columns));
  }
  for (int r = DBscan(t->fd, 1, &id, &rec, 0, 0, nullptr, &h); r == 0; r = DBscan(t->fd, 0, &id, &rec, 0, 0, nullptr, &h)) {
    t->row_key = id;
    t->row_record = rec;
    t->needs[0] = 1;
    STR v{0, nullptr};
    bool owned = false;
    FieldSpans spans;
    if (field == nullptr || !field_in_place(field, spans, &v)) {
      ClearColumnValues(static_cast<coldesc *>(t->columns));
      ClearColumnValues(static_cast<coldesc *>(block->columns));
      int unknown = 0;
      if (t->restriction != nullptr && EvalCriteria(block, t->restriction, 1, 0, 0, &unknown, 0, 1) == 0) continue;
      v = EvalExpr(block, nullptr, column, 0, 0, borrow ? 1 : 0);
      owned = !borrow;
    }
    const std::string_view all(reinterpret_cast<const char *>(v.data), v.data != nullptr && v.length > 0 ? static_cast<size_t>(v.length) : 0);
    const std::string_view key(reinterpret_cast<const char *>(id.data), id.data != nullptr && id.length > 0 ? static_cast<size_t>(id.length) : 0);
    const std::pair<size_t, size_t> record = keep ? lines.keep_record(rec) : std::pair<size_t, size_t>{0, 0};
    size_t from = 0;
    for (;;) {
      const size_t at = all.find(static_cast<char>(kValueMark), from);
      const std::string_view one = all.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from);
      if (!one.empty()) lines.add(one, key, record);
      if (at == std::string_view::npos) break;
      from = at + 1;
    }
    if (owned) KQfree(v.data);
  }
  DBscan(t->fd, -1, &id, &rec, 0, 0, nullptr, &h);
  if (directory) DBscandir_setstate(other);
  t->row_key = t->row_record = STR{0, nullptr};
  t->needs[0] = 0;
  ClearColumnValues(static_cast<coldesc *>(t->columns));
  ClearColumnValues(static_cast<coldesc *>(block->columns));
  // The lines are put in order through their numbers. In the byte order
  // each number carries the first bytes of its line's value and id, which
  // decide most comparisons without reading the line.
  WorkArray<SortItem> at;
  at.resize_for_overwrite(lines.lines.size());
  for (size_t i = 0; i < lines.lines.size(); ++i)
    at[i] = SortItem{leading_bytes(lines.value(i)), leading_bytes(lines.id(i)), i};
  if (compares_bytes(c)) {
    sort_in_byte_order(std::span<SortItem>(at.data(), at.size()), scratch, [&](size_t line) { return lines.value(line); }, [&](size_t line) { return lines.id(line); });
  } else {
    std::sort(at.begin(), at.end(), [&](const SortItem &a, const SortItem &b) {
      const int r = compare_values(c, view(lines.value(a.line)), view(lines.value(b.line)));
      return r != 0 ? r < 0 : lines.id(a.line) < lines.id(b.line);
    });
  }
  return at;
}

// Whether a line's value or id holds the byte b (not zero): looked for in
// the item's leading bytes when the texts lie whole in them.
bool holds(const SortItem &item, std::string_view value, std::string_view id, unsigned char b) {
  if (item.whole()) return (bytes_equal(item.value_bytes, b) | bytes_equal(item.id_bytes, b)) != 0;
  return value.find(static_cast<char>(b)) != std::string_view::npos || id.find(static_cast<char>(b)) != std::string_view::npos;
}

// The rows a table is estimated to hold, 0 when not known.
size_t estimated_rows(const tableref *t) {
  if (t->file != nullptr && t->file->row_estimate > 0) return static_cast<size_t>(t->file->row_estimate);
  return t->row_estimate > 0 ? static_cast<size_t>(t->row_estimate) : 0;
}

// Makes a side's work list anew: lines "join value, field mark, id", each
// distinct pair once.
void build_work_list(queryblock *block, tableref *t, exprnode *column) {
  mergecursor *c = cursor_of(t);
  if (c == nullptr || column == nullptr) return;
  free_merge_records(c, t);
  const bool keep = keeps_records(t);
  auto kept = keep ? std::make_unique<KeptRecords>() : nullptr;
  WorkLines lines;
  lines.reserve(estimated_rows(t), keep);
  WorkArray<SortItem> scratch;
  const WorkArray<SortItem> order = work_lines(block, t, column, c, lines, keep, scratch);
  // Each line is its value, a field mark, its id and a line end: the
  // lines' texts and two bytes a line bound the list.
  const size_t room = lines.text.size() + 2 * order.size() + 1;
  auto *bytes = static_cast<unsigned char *>(KQmalloc(room));
  if (bytes == nullptr) fatal(KQMSG_NO_MEMORY);
  advise_huge_pages(bytes, room);
  size_t used = 0;
  auto put = [&](std::string_view text) {
    if (!text.empty()) std::memcpy(bytes + used, text.data(), text.size());
    used += text.size();
  };
  if (kept) {
    // The kept lines take the room the sort worked in.
    kept->lines.take_room(scratch);
    kept->lines.reserve(order.size());
  }
  for (size_t n = 0; n < order.size(); ++n) {
    // The lines are read in their sorted order, far apart: the line a few
    // places on is asked for ahead.
    if (n + kReadAhead < order.size()) lines.read_ahead(order[n + kReadAhead].line);
    const SortItem &item = order[n];
    const size_t i = item.line;
    // A line like the one before it (equal lines lie together) is there
    // once; lines whole in their leading bytes are alike only when equal.
    if (n > 0 && item.alike(order[n - 1]) &&
        (item.whole() || (lines.value(order[n - 1].line) == lines.value(i) && lines.id(order[n - 1].line) == lines.id(i))))
      continue;
    const std::string_view value = lines.value(i), id = lines.id(i);
    // A value or id holding a line end cannot be read back as one line.
    if (holds(item, value, id, '\n')) continue;
    if (kept) {
      const WorkLines::Line &line = lines.lines[i];
      kept->lines.push_back(KeptLine{line.record_from, line.record_length, static_cast<uint32_t>(used),
                                     static_cast<uint32_t>(value.size())});
      if (holds(item, value, id, AM)) kept->plain = false;
    }
    put(value);
    bytes[used++] = AM;
    put(id);
    bytes[used++] = '\n';
  }
  if (kept) kept->bytes = std::move(lines.records);
  if (c->work == nullptr) {
    c->work = static_cast<sellist *>(KQmalloc(sizeof(sellist)));
    SELinit(c->work);
  }
  KQfree(c->work->sl_buf);
  c->work->sl_buf = bytes;
  c->work->sl_used = static_cast<int32_t>(used);
  c->work->sl_pos = c->work->sl_buf;
  c->start = 0;
  c->has_row = 0;
  c->records = kept.release();
}

// Builds the work lists of the primary and of each of its sort/merge
// secondaries for a new run of the primary's path.
void build_merge_lists(queryblock *block, tableref *t) {
  for (planstep *s = block->plan; s != nullptr; s = s->next) {
    if (s->kind != JOIN_MERGE || s->primary != t) continue;
    build_work_list(block, t, s->primary_expr);
    build_work_list(block, s->table, s->secondary_expr);
  }
}

} // namespace

// The outer side: each line of its work list in turn, the record read by
// the line's id (a record gone since the list was made is passed over).
int merge_primary_step(queryblock *block, rowsource *src, bool first) {
  tableref *t = src->table;
  if (first) build_merge_lists(block, t);
  mergecursor *c = cursor_of(t);
  if (c == nullptr || c->work == nullptr) return end_of_path(t);
  if (first) seek_work_list(c->work, c->start);
  for (;;) {
    int64_t at = 0;
    if (!next_line(t, c, &at)) {
      free_row(t);
      return end_of_path(t);
    }
    c->has_row = 1;
    const int r = line_row(t, c, at);
    if (r == 0) return 0;
    if (r < 0) return lock_abort();
  }
}

// The inner side: for the outer row's join value, the lines of equal
// value. Both lists ascend, so a pass starts where the last one found its
// first line not below the outer value: lower lines can join no later
// outer row, and the first higher line ends the pass.
int merge_secondary_step(queryblock *block, rowsource *src, bool first) {
  tableref *t = src->table;
  mergecursor *c = cursor_of(t);
  const mergecursor *outer = cursor_of(primary_of(block, t));
  if (c == nullptr || c->work == nullptr || outer == nullptr || !outer->has_row) {
    free_row(t);
    return end_of_path(t);
  }
  if (first) seek_work_list(c->work, c->start);
  bool passing_lower = first;
  for (;;) {
    int64_t at = 0;
    if (!next_line(t, c, &at)) {
      free_row(t);
      return end_of_path(t);
    }
    if (passing_lower) c->start = at;
    const int order = compare_values(c, c->line, outer->line);
    if (order < 0) continue;
    passing_lower = false;
    if (order > 0) {
      c->has_row = 0;
      free_row(t);
      return end_of_path(t);
    }
    c->has_row = 1;
    const int r = line_row(t, c, at);
    if (r == 0) return 0;
    if (r < 0) return lock_abort();
  }
}

void free_merge_records(mergecursor *c, tableref *owner) {
  if (c == nullptr) return;
  std::unique_ptr<KeptRecords> gone(kept_of(c));
  // A row lent from the records goes with them.
  if (gone && owner != nullptr && owner->row_record.data != nullptr) {
    const auto from = reinterpret_cast<uintptr_t>(gone->bytes.data());
    const auto at = reinterpret_cast<uintptr_t>(owner->row_record.data);
    if (at >= from && at - from <= gone->bytes.size()) {
      owner->row_record = STR{0, nullptr};
      owner->needs[0] = 0;
    }
  }
  c->records = nullptr;
}

} // namespace velmora::query
