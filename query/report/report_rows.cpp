// Report rows: ReportRow turns one selected record into its output rows,
// one per field, value and subvalue position of the multi-valued columns,
// associated columns stepping together and each association's WHEN
// criteria filtering its positions; each cell is converted and formatted
// (FormatColumnValue), the row is checked for breaks and laid out, summed
// for SUM and STAT, or collected into the REFORMAT output record.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include "exec/row_internal.h"
#include "exec/sql_grouping.h"
#include "query_internal.h"
#include "report_internal.h"
#include "velmora/atvar.h"
#include "velmora/compile_context.h"
#include "velmora/conv.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/dynarray.h"
#include "velmora/errors.h"
#include "velmora/fmtmask.h"
#include "velmora/kqmsg.h"
#include "velmora/message_numbers.h"
#include "velmora/nlstext.h"
#include "velmora/numbers.h"
#include "velmora/print.h"
#include "velmora/print_context.h"
#include "velmora/query_columns.h"
#include "velmora/query_engine.h"
#include "velmora/query_parser.h"
#include "velmora/query_state.h"
#include "velmora/query_tape.h"
#include "velmora/query_xml_hooks.h"

namespace velmora::report {
namespace {

constexpr unsigned char kFM = 0xFE, kVM = 0xFD, kSM = 0xFC, kTM = 0xFB;

std::string str_of(STR s) {
  return s.data != nullptr && s.length > 0 ? std::string(reinterpret_cast<const char *>(s.data), s.length)
                                           : std::string();
}
STR view(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// The report counters @NB, @ND, @NI, @NV and @NS.
void set_counter(vdesc *v, int32_t n) {
  rel_var(v);
  num_store(static_cast<double>(n), v);
}

// Counts the marks of one kind in s.
int32_t count_marks(std::string_view s, unsigned char mark) {
  return static_cast<int32_t>(std::count(s.begin(), s.end(), static_cast<char>(mark)));
}

// Part n (1-based) of s between marks of one kind; empty past the end.
std::string part(const std::string &s, unsigned char mark, int32_t n) {
  size_t start = 0;
  for (int32_t i = 1; i < n; ++i) {
    const size_t e = s.find(static_cast<char>(mark), start);
    if (e == std::string::npos) return {};
    start = e + 1;
  }
  const size_t e = s.find(static_cast<char>(mark), start);
  return s.substr(start, e == std::string::npos ? std::string::npos : e - start);
}

// Part n of s as a view into it (the row's hot path copies nothing).
std::string_view part_view(std::string_view s, unsigned char mark, int32_t n) {
  size_t start = 0;
  for (int32_t i = 1; i < n; ++i) {
    const size_t e = s.find(static_cast<char>(mark), start);
    if (e == std::string_view::npos) return {};
    start = e + 1;
  }
  const size_t e = s.find(static_cast<char>(mark), start);
  return s.substr(start, e == std::string_view::npos ? std::string_view::npos : e - start);
}
STR view(std::string_view s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}
void append(std::string &to, STR s) {
  if (s.data != nullptr && s.length > 0) to.append(reinterpret_cast<const char *>(s.data), static_cast<size_t>(s.length));
}

// The value at (field, value, subvalue) of a column's value.
std::string_view value_at(const Column &c, int32_t field) { return part_view(c.value, kFM, field); }
int32_t values_in(std::string_view f) { return count_marks(f, kVM) + 1; }
int32_t subs_in(std::string_view f, int32_t v) { return count_marks(part_view(f, kVM, v), kSM) + 1; }

coldesc *column_of(const outcol *oc) {
  if (oc->column != nullptr) return oc->column;
  return oc->ref != nullptr ? oc->ref->column : nullptr;
}

bool is_break_column(const stmthdr *h, const outcol *oc) {
  for (auto *b = static_cast<breaklevel *>(h->pending_breaks); b != nullptr; b = b->next)
    if (b->column == oc) return true;
  return false;
}

std::string assoc_name(const outcol *oc) {
  const coldesc *col = column_of(oc);
  if (oc->ref != nullptr && oc->ref->multivalued && oc->ref->assoc.length > 0) return str_of(oc->ref->assoc);
  if (oc->association.length > 0) return str_of(oc->association);
  if (col != nullptr && col->mv == 'M') return str_of(col->assoc);
  return {};
}

// The first exploding sort key (BY.EXP), or none.
const outcol *exploding_key(const queryblock *stmt) {
  for (const outcol *k = stmt->sortkeys; k != nullptr; k = k->next)
    if (k->explode) return k;
  return nullptr;
}

// Whether an output column steps with the exploding key: it is the key's
// column, or a column of the key's association.
bool steps_with(const outcol *oc, const outcol *key) {
  if (key == nullptr) return false;
  const coldesc *col = column_of(oc), *kc = column_of(key);
  if (col == nullptr || kc == nullptr) return false;
  const std::string name = assoc_name(key);
  if (!name.empty()) return assoc_name(oc) == name;
  return col == kc || (col->loc > 0 && col->loc == kc->loc && col->kind == kc->kind);
}

void build_state(queryblock *stmt, reportstate &rs) {
  stmthdr *h = stmt->header;
  rs.block = stmt;
  const outcol *key = exploding_key(stmt);
  rs.levels = h->break_levels > 0 ? h->break_levels : 1;
  const size_t slots = static_cast<size_t>(rs.levels) + 2;
  for (outcol *oc = stmt->outcols; oc != nullptr; oc = oc->next) {
    Column c;
    c.oc = oc;
    const coldesc *col = column_of(oc);
    c.multi = oc->value_mark == 'M' || oc->value_mark == 'm' || (col != nullptr && col->mv == 'M');
    const int just = ColumnJustification(oc->format);
    c.right = just == 'R';
    c.unjust = just == 'U';
    c.hidden = oc->hidden != 0;
    if (oc->total) c.aggs |= static_cast<uint16_t>(Agg::Total);
    if (oc->average) c.aggs |= static_cast<uint16_t>(Agg::Average);
    if (oc->percent) c.aggs |= static_cast<uint16_t>(Agg::Percent);
    if (oc->calculate) c.aggs |= static_cast<uint16_t>(Agg::Calc);
    if (oc->min) c.aggs |= static_cast<uint16_t>(Agg::Min);
    if (oc->max) c.aggs |= static_cast<uint16_t>(Agg::Max);
    if (oc->enumerate) c.aggs |= static_cast<uint16_t>(Agg::Enum);
    if (oc->transport) c.aggs |= static_cast<uint16_t>(Agg::Transport);
    c.nonulls = oc->nonulls != 0;
    c.break_on = is_break_column(h, oc);
    c.exploded = c.multi && steps_with(oc, key);
    c.totals.assign(slots, 0.0);
    c.counts.assign(slots, 0);
    c.kept.assign(slots, std::string());
    c.has_kept.assign(slots, 0);
    c.percent_base = oc->running;
    if (c.multi) {
      const std::string name = assoc_name(oc);
      if (!name.empty()) {
        size_t a = 0;
        while (a < rs.assocs.size() && rs.assocs[a].name != name)
          ++a;
        if (a == rs.assocs.size()) {
          Assoc as;
          as.name = name;
          for (int i = 0; i < stmt->assoc_count && i < QB_ASSOC_MAX; ++i)
            if (str_of(stmt->assocs[i].name) == name) as.when = static_cast<prednode *>(stmt->assocs[i].predicate);
          rs.assocs.push_back(as);
        }
        rs.assocs[a].cols.push_back(rs.cols.size());
        c.assoc = static_cast<int>(a) + 1;
      }
    }
    rs.cols.push_back(std::move(c));
  }
  report_file_name = stmt->tables != nullptr ? str_of(stmt->tables->name) : std::string();
  report_break_value.clear();
  report_record_key.clear();
  report_page_restart = false;
}

// A value as a number; a text that is not one counts 0.
double number_of(const std::string &v) {
  unsigned char *stop = nullptr;
  const double d = stf(view(v), &stop);
  return stop == nullptr ? d : 0.0;
}

// Accumulates one position's value into the detail slot.
void accumulate(Column &c, const std::string &v) {
  const bool empty = v.empty();
  if (c.aggs & (static_cast<uint16_t>(Agg::Total) | static_cast<uint16_t>(Agg::Average) |
                static_cast<uint16_t>(Agg::Percent))) {
    if (!(empty && c.nonulls && (c.aggs & Agg::Average))) c.totals[0] += number_of(v);
  }
  if (c.aggs & Agg::Transport) {
    c.kept[0] = v;
    c.has_kept[0] = 1;
  }
  if ((c.aggs & (static_cast<uint16_t>(Agg::Min) | static_cast<uint16_t>(Agg::Max))) && !(empty && c.nonulls)) {
    const int sign = (c.aggs & Agg::Min) ? -1 : 1;
    if (!c.has_kept[0] || comp(view(v), view(c.kept[0]), c.right ? 'R' : 'L') * sign > 0) {
      c.kept[0] = v;
      c.has_kept[0] = 1;
    }
  }
  if ((c.aggs & (static_cast<uint16_t>(Agg::Enum) | static_cast<uint16_t>(Agg::Average))) && !(empty && c.nonulls))
    ++c.counts[0];
}

} // namespace

std::string Convert(const Column &c, const std::string &v) {
  if (c.oc->conversion.length <= 0) return v;
  int32_t status = 0;
  return str_of(oconv(view(v), c.oc->conversion, &status));
}

std::string Format(const std::string &mask, const std::string &v) {
  if (mask.empty()) return v;
  int status = 0;
  return str_of(velmora::format(view(v), view(mask), &status));
}

bool PadToSimpleMask(std::string &out, std::string_view mask, std::string_view v) {
  constexpr size_t kMaxWidth = 1000;
  constexpr unsigned char kLowestMark = 0xF8; // marks and the bytes reserved beside them
  if (NLSon || mask.size() < 2) return false;
  const char just = mask.back();
  if (just != 'L' && just != 'R') return false;
  size_t width = 0;
  for (const char ch : mask.substr(0, mask.size() - 1)) {
    if (ch < '0' || ch > '9') return false;
    width = width * 10 + static_cast<size_t>(ch - '0');
    if (width > kMaxWidth) return false;
  }
  if (width == 0 || v.size() > width) return false;
  for (const char ch : v)
    if (static_cast<unsigned char>(ch) >= kLowestMark) return false;
  if (just == 'R') out.append(width - v.size(), ' ');
  out.append(v);
  if (just == 'L') out.append(width - v.size(), ' ');
  return true;
}

namespace {

// One position's value: its converted text appended to the column's current
// value and its formatted text to the cell, each after a text mark unless
// it is the cell's first position.
void format_position(Column &c, std::string_view v, bool first, bool whole, bool no_accumulate) {
  size_t skip = 0;
  while (skip < v.size() && static_cast<unsigned char>(v[skip]) > 0xFA)
    ++skip;
  v.remove_prefix(skip);
  const bool null = v.size() == 1 && static_cast<unsigned char>(v[0]) == Sqlnulstr.data[0];
  // Single-valued columns count their first line only.
  const bool first_pos = c.vpos == 1 && c.spos == 1;
  if (c.aggs != 0 && !no_accumulate && !null && !c.counted && (c.multi || first_pos || whole))
    accumulate(c, std::string(v));
  std::string percent;
  if ((c.aggs & Agg::Percent) && !no_accumulate) {
    const double x = c.percent_base != 0 ? number_of(std::string(v)) * 100.0 / c.percent_base : 0.0;
    percent = str_of(dtoa(x, c.oc->percent_value, 1, 0));
    v = percent;
  }
  if (!first) c.current += static_cast<char>(kTM);
  const size_t at = c.current.size();
  if (c.oc->conversion.length > 0) {
    int32_t status = 0;
    append(c.current, oconv(view(v), c.oc->conversion, &status));
  } else {
    c.current.append(v);
  }
  if (c.current.size() == at + 1 && static_cast<unsigned char>(c.current[at]) == Sqlnulstr.data[0]) c.current[at] = ' ';
  const std::string_view conv(c.current.data() + at, c.current.size() - at);
  if (!first) c.cell += static_cast<char>(kTM);
  if (c.oc->format.length > 0) {
    const std::string_view mask(reinterpret_cast<const char *>(c.oc->format.data),
                                static_cast<size_t>(c.oc->format.length));
    if (!PadToSimpleMask(c.cell, mask, conv)) {
      int status = 0;
      append(c.cell, velmora::format(view(conv), c.oc->format, &status));
    }
  } else {
    c.cell.append(conv);
  }
}

// Whether the value holds a field, value or subvalue mark, a byte at a
// time (cells are short: no call per byte to look it up among the marks).
bool has_marks(std::string_view value) {
  for (const char ch : value)
    if (static_cast<unsigned char>(ch) - 0xFCu < 3u) return true;
  return false;
}

} // namespace

// FormatColumnValue: one cell at (field, the column's value and subvalue).
// The cell and its converted value are built in the column's own buffers.
bool FormatColumnValue(reportstate &, Column &c, int32_t field, bool whole, bool no_accumulate,
                       std::string *converted) {
  const std::string_view value(c.value);
  // A value without marks is its own only position.
  const bool plain = !has_marks(value);
  const std::string_view f = plain ? std::string_view() : part_view(value, kFM, field);
  const bool in_values = !c.past() && c.spos <= c.nsubs;
  if (!whole && !in_values) {
    // Past the column's values: nothing to print on this line.
    c.cell.clear();
    c.rest = 0;
    c.whole = false;
    c.lines = 1;
    c.current.clear();
    if (converted != nullptr) converted->clear();
    return false;
  }
  c.current.clear();
  c.cell.clear();
  if (whole) {
    for (int32_t v = 1; v <= c.nvalues; ++v)
      format_position(c,
                      plain ? (v == 1 && field == 1 ? value : std::string_view())
                            : part_view(part_view(f, kVM, v), kSM, 1),
                      v == 1, whole, no_accumulate);
  } else if (plain) {
    format_position(c, field == 1 && c.vpos == 1 && c.spos == 1 ? value : std::string_view(), true, whole,
                    no_accumulate);
  } else {
    format_position(c, part_view(part_view(f, kVM, c.vpos), kSM, c.spos), true, whole, no_accumulate);
  }
  if (!no_accumulate) c.counted = true;
  if (converted != nullptr) *converted = c.current;
  c.rest = 0;
  c.whole = whole;
  int32_t marks = 0;
  for (const char ch : c.cell) {
    const auto b = static_cast<unsigned char>(ch);
    if (b == kTM || b == kVM || b == kSM) ++marks;
  }
  c.lines = 1 + marks;
  if (!c.past()) c.last_detail = c.current;
  return true;
}

} // namespace velmora::report

using namespace velmora;
using namespace velmora::report;

namespace {

// EvalRowColumns: every column's value for the record (field n of row when
// a row is given); the largest number of fields.
int32_t eval_row_columns(queryblock *block, reportstate &rs, STR row) {
  int32_t largest = 1;
  const std::string r = str_of(row);
  int n = 1;
  for (Column &c : rs.cols) {
    coldesc *col = column_of(c.oc);
    if (row.length > 0) {
      c.value = part(r, kFM, n);
    } else if (col != nullptr) {
      // The value cached for the previous record goes first (constants stay).
      if (col->kind != COL_CONSTANT) ClearColumnValue(col);
      if (IsCalcColumn(c)) {
        c.value = EvalCalc(block, c, 1);
      } else {
        const STR v = EvalColumn(block, col, c.oc->expression, 0, 1);
        c.value.clear();
        append(c.value, v);
      }
    } else {
      c.value.clear();
    }
    largest = std::max(largest, count_marks(c.value, kFM) + 1);
    ++n;
  }
  return largest;
}

// The position an exploded row stands for: value 0 none; subvalue 0 the
// whole value.
struct Selection {
  int32_t value = 0, subvalue = 0;
};

// SetupColumnValues and SetupAssociations for field m. The columns that
// step with an exploding sort key show only the selected position.
void setup_field(reportstate &rs, int32_t m, Selection sel) {
  for (Column &c : rs.cols) {
    const std::string_view f = value_at(c, m);
    c.counted = false;
    c.suppress = false;
    if (sel.value > 0 && c.exploded) {
      // Only the selected value, in the first field; past it and in
      // further fields the column has nothing to show.
      c.nvalues = m == 1 ? sel.value : 0;
      c.vpos = m == 1 ? sel.value : 1;
      c.spos = sel.subvalue > 0 ? sel.subvalue : 1;
      c.nsubs = sel.subvalue > 0 ? sel.subvalue : subs_in(f, c.vpos);
      continue;
    }
    c.nvalues = c.multi ? values_in(f) : 1;
    c.vpos = 1;
    c.spos = 1;
    c.nsubs = c.multi ? subs_in(f, 1) : 1;
  }
  for (Assoc &a : rs.assocs) {
    a.max_values = 1;
    for (size_t i : a.cols)
      a.max_values = std::max(a.max_values, rs.cols[i].nvalues);
  }
}

// Moves a column to value v of field m.
void move_to_value(Column &c, int32_t m, int32_t v) {
  c.vpos = v;
  c.spos = 1;
  c.nsubs = v <= c.nvalues ? subs_in(value_at(c, m), v) : 0;
  c.counted = false;
}

// NextAssociationValue: moves each association with a WHEN tree to its next
// qualifying value at or after its current one. 1 a position stands, 0 an
// association ran out of qualifying values, -1 the record has none.
int next_association_value(queryblock *block, reportstate &rs, int32_t m, bool first_line) {
  int result = 1;
  for (Assoc &a : rs.assocs) {
    if (a.when == nullptr || a.cols.empty()) continue;
    int32_t v = rs.cols[a.cols[0]].vpos;
    const int32_t sub = rs.cols[a.cols[0]].spos;
    if (sub > 1) continue; // stepping subvalues of a value already taken
    while (v <= a.max_values) {
      set_counter(query_counter_nv(), v);
      set_counter(query_counter_ns(), 1);
      int unknown = 0;
      if (EvalCriteria(block, a.when, 1, v, 0, &unknown, 0, 1) != 0) break;
      ++v;
    }
    if (v > a.max_values) {
      result = first_line ? -1 : 0;
      continue;
    }
    for (size_t i : a.cols)
      if (rs.cols[i].vpos != v) move_to_value(rs.cols[i], m, v);
  }
  (void)rs;
  return result;
}

bool any_value_left(const reportstate &rs) {
  for (const Column &c : rs.cols)
    if (!c.past()) return true;
  return false;
}

// FormatRowColumns: every cell of the row; whether a cell changed.
bool format_row_columns(reportstate &rs, int32_t m) {
  const stmthdr *h = rs.block->header;
  const bool nosplit = (h->flags & HDR_NOSPLIT) != 0;
  const bool vert = (h->flags & HDR_VERTICAL) != 0;
  int lines = 1, sum = 0;
  for (Column &c : rs.cols) {
    const bool whole = nosplit && c.multi && c.vpos == 1 && c.spos == 1;
    if (nosplit && c.multi && !whole) {
      // Its values were all shown on the first line.
      c.cell.clear();
      c.rest = 0;
      continue;
    }
    FormatColumnValue(rs, c, m, whole, false, nullptr);
    lines = std::max(lines, c.lines);
    sum += c.lines;
  }
  rs.row_lines = vert ? sum : lines;
  return true;
}

// Steps every column to its next subvalue, or, when none has one, to its
// next value; false when no column has a value left.
bool step_columns(reportstate &rs, int32_t m) {
  bool more_subs = false;
  for (const Column &c : rs.cols)
    if (!c.past() && c.spos < c.nsubs) more_subs = true;
  if (more_subs) {
    for (Column &c : rs.cols) {
      if (!c.past() && c.spos < c.nsubs) {
        ++c.spos;
        c.counted = false;
      } else {
        c.spos = c.nsubs + 1; // past its subvalues: blank on this line
      }
    }
    return true;
  }
  // A whole-cell column showed all its values on the first line.
  for (Column &c : rs.cols)
    move_to_value(c, m, c.whole ? c.nvalues + 1 : c.vpos + 1);
  return any_value_left(rs);
}

void reset_output_record(reportstate &rs) { rs.out = OutputRecord{}; }

// BuildOutputRecord: the first displayed column is the key, each further
// displayed column n field n.
void build_output_record(reportstate &rs) {
  OutputRecord &o = rs.out;
  o.building = true;
  int n = 0;
  for (Column &c : rs.cols) {
    if (c.hidden) continue;
    if (!c.multi && c.past() && n > 0) {
      ++n; // shown on the record's first line only
      continue;
    }
    std::string t;
    size_t pos = 0;
    t = c.cell.empty() ? std::string() : NextPart(c.cell, pos);
    while (!t.empty() && t.back() == ' ')
      t.pop_back();
    const size_t lead = t.find_first_not_of(' ');
    t = lead == std::string::npos ? std::string() : t.substr(lead);
    if (n == 0) {
      if (o.key.empty()) o.key = t;
      ++n;
      continue;
    }
    STR rec = view(o.record);
    STR el = view(t);
    int32_t v = 0, s = 0;
    if (c.multi) {
      if (!t.empty() && !c.past()) {
        if (c.vpos != o.last_value) {
          ++o.value_counter;
          o.sub_counter = 1;
          o.last_value = c.vpos;
        } else {
          ++o.sub_counter;
        }
        v = o.value_counter;
        s = c.spos > 1 || c.nsubs > 1 ? o.sub_counter : 0;
      } else {
        v = o.value_counter;
      }
      if (t.empty()) {
        ++n;
        continue;
      }
    }
    STR r = dyn_xreplace(rec, n, v, s, &el);
    o.record = str_of(r);
    if (r.data != rec.data && r.data != nullptr) KQfree(r.data);
    ++n;
  }
}

} // namespace

namespace velmora::report {

reportstate &ReportStateOf(queryblock *stmt) {
  stmthdr *h = stmt->header;
  if (h->report == nullptr) {
    auto rs = std::make_unique<reportstate>();
    build_state(stmt, *rs);
    h->report = rs.release();
  }
  return *h->report;
}

// WriteOutputRecord: the record to the output file or the tape; a failed
// write reports the key and the report goes on.
void WriteOutputRecord(queryblock *block, reportstate &rs) {
  OutputRecord &o = rs.out;
  if (!o.building) return;
  const stmthdr *h = block->header;
  if (h->flags & HDR_REFORMAT_TAPE) {
    std::string rec = o.key;
    for (char ch : o.record)
      if (static_cast<unsigned char>(ch) != kFM) rec += ch;
    rec += static_cast<char>(0xFF);
    if (TapeWriteRecord(static_cast<int>(rec.size()), reinterpret_cast<const unsigned char *>(rec.data())) != 0)
      printmsg(KQMSG_RECORD_UNWRITABLE, o.key.c_str());
  } else {
    int status = 0;
    int rc = -1;
    if (ReformatTarget != nullptr) rc = DBwrite(ReformatTarget, view(o.key), view(o.record), 0, &status);
    if (rc != 0) printmsg(KQMSG_RECORD_UNWRITABLE, o.key.c_str());
  }
  o = OutputRecord{};
}

} // namespace velmora::report

namespace {

// How the rows of a record are written: laid out by the report writer, or
// only set up (evaluated, checked for breaks, accumulated) for a writer that
// writes the whole record itself afterwards (the TOXML writer).
enum class RowOutput { Laid, SetUp };

// The report writer's row steps for one record: the DISTINCT test of an SQL
// row, the counters, the columns' values, then for every field and value
// position the association step, the cells, the breaks and the row's
// output. The number of value positions the record gave; 0 when it gave
// none (a repeated DISTINCT row, or no position its WHEN criteria take).
int32_t report_record(velmora::query::CompileContext &cx, queryblock *block, STR row, RowOutput out) {
  stmthdr *h = cx.stmt->header;
  const bool laid = out == RowOutput::Laid;
  // SELECT DISTINCT: a row whose values were listed already is dropped.
  if (cx.sql_mode && block->distinct && !BuildSortKey(block, row.length > 0 ? &row : nullptr)) {
    --StmtRecordCount;
    return 0;
  }
  reportstate &rs = ReportStateOf(cx.stmt);
  const int ch = ReportChannel(h);
  report_output_flag = 1;
  if (laid && h->form_feed) Peject(ch);
  h->flags &= ~HDR_DETAIL_PRINTED;
  tableref *t = block->tables;
  set_counter(query_counter_nv(), t != nullptr && t->value_number > 0 ? t->value_number : 1);
  set_counter(query_counter_ns(), 1);
  set_counter(query_counter_ni(), ++rs.record_count);
  ++rs.rows_reported;
  const int kind = h->kind;
  const bool reformat = kind == STMT_SREFORMAT || kind == STMT_REFORMAT;
  if (reformat) reset_output_record(rs);
  const int32_t fields = eval_row_columns(block, rs, row);
  const bool vert = laid && (h->flags & (HDR_VERTICAL | HDR_LABELS)) != 0 && !reformat && kind != STMT_SUM_STAT;
  int32_t positions = 0;
  // A REFORMAT record of an exploded row holds the selected values only.
  Selection sel;
  if (t != nullptr && t->value_number > 0 && !reformat && row.length <= 0) {
    sel.value = t->value_number;
    sel.subvalue = t->subvalue_number;
  }
  for (int32_t m = 1; m <= fields; ++m) {
    setup_field(rs, m, sel);
    rs.field = m;
    rs.first_line = true;
    for (;;) {
      const int r = next_association_value(block, rs, m, rs.first_line && m == 1);
      if (r == -1) {
        if (!(h->flags & HDR_DETAIL_PRINTED)) {
          --rs.record_count;
          set_counter(query_counter_ni(), rs.record_count);
          --StmtRecordCount;
        }
        if (reformat) WriteOutputRecord(block, rs);
        report_output_flag = 0;
        return 0;
      }
      if (r == 0 && !rs.first_line) break;
      // The block's rows-output count is the dispatcher's (one per record
      // processed): the row limit of SAMPLE and FIRST and the closing
      // "sampled" test read it, so the lines of a record are not added.
      format_row_columns(rs, m);
      if (kind == STMT_SUM_STAT) {
        for (Column &c : rs.cols)
          RollDetailTotals(c);
      } else if (reformat) {
        build_output_record(rs);
      } else {
        if (h->pending_breaks != nullptr) MarkChangedColumns(static_cast<breaklevel *>(h->pending_breaks));
        if (laid && (h->flags & HDR_NOSPLIT) && rs.row_lines > LinesLeft(ch)) Peject(ch);
        if (!laid) {
          // The record's writer lays out the whole record after its set-up.
        } else if (vert) {
          ReportVerticalRows(block, rs);
        } else {
          ReportColumnarRow(block, rs);
        }
      }
      ++positions;
      if (laid) {
        ++rs.detail_lines;
        ++h->detail_lines; // the whole listing's, for its closing message
      }
      rs.first_line = false;
      if (vert && kind != STMT_SUM_STAT) break; // the vertical layout printed every value
      if (!step_columns(rs, m)) break;
    }
  }
  if (reformat) {
    WriteOutputRecord(block, rs);
  } else if (laid && !(h->flags & HDR_LABELS)) {
    if (!(h->flags & HDR_DETAIL_PRINTED) && kind != STMT_SUM_STAT && !(h->flags & HDR_DET_SUP)) Pcrlf(ch);
    if ((h->flags & HDR_DBL_SPC) && !(h->flags & HDR_DET_SUP) && !AtTopOfPage(ch)) Pcrlf(ch);
  }
  report_output_flag = 0;
  return positions;
}

} // namespace

extern "C" {

KQ_EXPORT int ReportRow(queryblock *block, STR row) {
  auto &cx = velmora::query::compile_context();
  if (cx.parse.ItemList) {
    ReportItemListing(block);
    return 0;
  }
  if (block->xml_flags & QB_XML) {
    const auto &xml = velmora::hooks::query_xml();
    return xml.record != nullptr ? xml.record(block, row) : 0;
  }
  report_record(cx, block, row, RowOutput::Laid);
  return 0;
}

KQ_EXPORT int32_t ReportRowSetup(queryblock *block, STR row) {
  return report_record(velmora::query::compile_context(), block, row, RowOutput::SetUp);
}

KQ_EXPORT STR ReportColumnValue(queryblock *block, const outcol *column) {
  auto &cx = velmora::query::compile_context();
  reportstate &rs = ReportStateOf(cx.stmt != nullptr ? cx.stmt : block);
  for (const Column &c : rs.cols)
    if (c.oc == column) return view(c.value);
  return STR{0, nullptr};
}

KQ_EXPORT void ReportRowWritten(queryblock *block, int32_t positions) {
  auto &cx = velmora::query::compile_context();
  if (cx.sql_mode || positions <= 0) return;
  reportstate &rs = ReportStateOf(cx.stmt != nullptr ? cx.stmt : block);
  rs.detail_lines += positions;
  cx.stmt->header->detail_lines += positions;
}

KQ_EXPORT int ReportItem(queryblock *block) {
  ReportItemListing(block);
  return 0;
}

KQ_EXPORT void ReportWithinRecord(int field, STR id) {
  auto &cx = velmora::query::compile_context();
  queryblock *block = cx.stmt;
  tableref *t = block->tables;
  if (t == nullptr || t->fd == nullptr) return;
  int status = 0;
  STR rec = DBread(t->fd, id, &status);
  if (status != 0) return;
  const std::string record = str_of(rec);
  stmthdr *h = block->header;
  ++h->within_depth;
  const STR saved_key = t->row_key, saved_rec = t->row_record;
  t->row_key = id;
  t->row_record = view(record);
  for (outcol *oc = block->outcols; oc != nullptr; oc = oc->next)
    if (coldesc *col = column_of(oc)) ClearColumnValue(col);
  ReportRow(block, STR{0, nullptr});
  ++StmtRecordCount;
  const std::string ids = part(record, kFM, field);
  for (int32_t v = 1; v <= values_in(ids); ++v) {
    const std::string next = part(ids, kVM, v);
    if (!next.empty()) ReportWithinRecord(field, view(next));
  }
  t->row_key = saved_key;
  t->row_record = saved_rec;
  --h->within_depth;
}

KQ_EXPORT void ReportRelease(stmthdr *h) {
  if (h == nullptr || h->report == nullptr) return;
  delete h->report;
  h->report = nullptr;
  report_output_flag = 0;
}

} // extern "C"
