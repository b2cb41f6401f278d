// Report break levels and totals: the control breaks found after each
// detail row (MarkChangedColumns), the aggregates rolled from level to
// level, and the break lines and the grand-total line (ReportFormat).
//
// Levels: 1 is the detail level; a break entry of clause number k is
// formatted at level count - k + 2 (the innermost clause at 2); the grand
// total at count + 1. Accumulator index i of a column holds the level
// (i + 1) subtotal.
#include <algorithm>
#include <cstring>

#include "query_internal.h"
#include "report_internal.h"
#include "velmora/atvar.h"
#include "velmora/compile_context.h"
#include "velmora/dynarray.h"
#include "velmora/numbers.h"
#include "velmora/print.h"
#include "velmora/print_context.h"
#include "velmora/query_engine.h"
#include "velmora/query_parser.h"
#include "velmora/query_state.h"

namespace velmora::report {
namespace {

constexpr size_t kHeadingValueMax = 128;

STR view(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}
std::string str_of(STR s) {
  return s.data != nullptr && s.length > 0 ? std::string(reinterpret_cast<const char *>(s.data), s.length)
                                           : std::string();
}

// The report counters @NB, @ND, @NI, @NV and @NS.
void set_counter(vdesc *v, int32_t n) {
  rel_var(v);
  num_store(static_cast<double>(n), v);
}

int level_of(const reportstate &rs, const breaklevel *b) { return rs.levels - b->level + 2; }

Column *column_for(reportstate &rs, const outcol *oc) {
  for (Column &c : rs.cols)
    if (c.oc == oc) return &c;
  return nullptr;
}

void set_heading_value(const std::string &v) {
  report_break_value = v.substr(0, std::min(v.size(), kHeadingValueMax));
}

std::string number_text(double x, int decimals) {
  STR t = dtoa(x, decimals, 1, 1);
  return str_of(t);
}

// The fold of levels 1 .. L-2 into L-1 of one column.
void fold_levels(Column &c, int L) {
  const int target = L - 1;
  for (int i = 1; i < target && i < static_cast<int>(c.totals.size()); ++i) {
    c.totals[target] += c.totals[i];
    c.totals[i] = 0;
    MoveCalcTotals(c, i, target);
    c.counts[target] += c.counts[i];
    c.counts[i] = 0;
    if (!c.has_kept[i]) continue;
    const int sign = (c.aggs & Agg::Min) ? -1 : 1;
    const bool take = (c.aggs & Agg::Transport) || !c.has_kept[target] ||
                      comp(view(c.kept[i]), view(c.kept[target]), c.right ? 'R' : 'L') * sign > 0;
    if (take) {
      c.kept[target] = c.kept[i];
      c.has_kept[target] = 1;
    }
    c.kept[i].clear();
    c.has_kept[i] = 0;
  }
}

// The aggregate cell of a column at level L.
std::string aggregate_cell(reportstate &rs, Column &c, int L, bool grand) {
  const int i = L - 1;
  std::string v;
  bool convert = true;
  const stmthdr *h = rs.block->header;
  if (c.aggs & Agg::Enum) {
    v = std::to_string(c.counts[i]);
    convert = false;
  } else if (c.aggs & Agg::Average) {
    if (grand && h->kind == STMT_SUM_STAT && rs.stat_variant > 0) {
      if (rs.stat_variant == 1) v = number_text(c.totals[i], 9);
      else if (rs.stat_variant == 3) v = std::to_string(c.counts[i]);
      else v = number_text(c.counts[i] != 0 ? c.totals[i] / c.counts[i] : 0.0, 9);
      return Format(std::to_string(c.oc->width) + "R", v);
    }
    v = number_text(c.counts[i] != 0 ? c.totals[i] / c.counts[i] : 0.0, 9);
  } else if (c.aggs & Agg::Percent) {
    // With the column's decimals, as its detail cells show them.
    v = str_of(dtoa(c.percent_base != 0 ? c.totals[i] * 100.0 / c.percent_base : 0.0, c.oc->percent_value, 1, 0));
  } else if (IsCalcColumn(c)) {
    v = EvalCalc(rs.block, c, L);
  } else if (c.aggs & Agg::Total) {
    v = number_text(c.totals[i], 9);
  } else if (c.aggs & (static_cast<uint16_t>(Agg::Min) | static_cast<uint16_t>(Agg::Max) |
                       static_cast<uint16_t>(Agg::Transport))) {
    v = c.kept[i];
  }
  if (convert) v = Convert(c, v);
  if (v.size() == 1 && static_cast<unsigned char>(v[0]) == 0x80) v = " ";
  return Format(str_of(c.oc->format), v);
}

// Passes level L's counts and kept values to L + 1 (MIN and MAX by
// comparison); totals move after all columns.
void pass_up(Column &c, int L) {
  const int i = L - 1, j = L;
  if (j >= static_cast<int>(c.totals.size())) return;
  c.counts[j] += c.counts[i];
  c.counts[i] = 0;
  if (c.has_kept[i]) {
    const int sign = (c.aggs & Agg::Min) ? -1 : 1;
    if ((c.aggs & Agg::Transport) || !c.has_kept[j] ||
        comp(view(c.kept[i]), view(c.kept[j]), c.right ? 'R' : 'L') * sign > 0) {
      c.kept[j] = c.kept[i];
      c.has_kept[j] = 1;
    }
  }
  c.kept[i].clear();
  c.has_kept[i] = 0;
}

bool has_aggregates(const reportstate &rs) {
  for (const Column &c : rs.cols)
    if (c.aggs != 0) return true;
  return false;
}

// A break line, after the page eject a break before it left pending.
void print_break_line(stmthdr *h, int ch, const std::string &line) {
  if (h->flags & HDR_EJECT_PENDING) {
    Peject(ch);
    h->flags &= ~HDR_EJECT_PENDING;
  }
  PrintLine(ch, line);
}

} // namespace
} // namespace velmora::report

using namespace velmora;
using namespace velmora::report;

extern "C" {

KQ_EXPORT STR SubstituteBreakValue(STR text, STR value) {
  std::string out;
  const std::string t = str_of(text), v = str_of(value);
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\'' && i + 1 < t.size() && (t[i + 1] == 'V' || t[i + 1] == 'v')) {
      out += v;
      ++i;
    } else {
      out += t[i];
    }
  }
  STR r{static_cast<int32_t>(out.size()), nullptr};
  if (!out.empty()) {
    r.data = static_cast<unsigned char *>(KQmalloc(out.size()));
    std::memcpy(r.data, out.data(), out.size());
  }
  return r;
}

KQ_EXPORT void MarkChangedColumns(breaklevel *first) {
  auto &cx = velmora::query::compile_context();
  stmthdr *h = cx.stmt->header;
  reportstate &rs = ReportStateOf(cx.stmt);
  const int ch = ReportChannel(h);
  // First pass: repeat suppression and the ejects the coming breaks ask for.
  for (breaklevel *b = first; b != nullptr; b = b->next) {
    Column *c = column_for(rs, b->column);
    if (c == nullptr) continue;
    const bool same = c->past() || (c->has_prev && c->current == c->prev_break) || !b->first_seen;
    if (same) {
      if (b->repeat_suppress && b->first_seen) c->suppress = true;
    } else {
      if (b->eject) ++rs.pending_break_ejects;
      if (b->repeat_suppress) c->suppress = false;
    }
  }
  // Second pass: the breaks, innermost first; an outer break closes the
  // inner groups that have not broken on this row.
  std::vector<breaklevel *> broke;
  for (breaklevel *b = first; b != nullptr; b = b->next) {
    Column *c = column_for(rs, b->column);
    if (c == nullptr) continue;
    if (c->past()) {
      ++b->lines;
      b->first_seen = 1;
      continue;
    }
    const bool changed = !c->has_prev || c->current != c->prev_break;
    if (!changed && b->first_seen) {
      ++b->lines;
      continue;
    }
    if (b == h->heading_break) {
      // The heading of the page the new group starts shows its value.
      if (!(h->flags & HDR_EVERY_STATEMENT)) rs.heading_prev = report_break_value;
      set_heading_value(c->current);
      h->flags &= ~HDR_EVERY_STATEMENT;
    }
    if (b->first_seen) {
      for (breaklevel *i = first; i != nullptr; i = i->next) {
        if (std::find(broke.begin(), broke.end(), i) == broke.end()) {
          // The count holds the group's lines after its first: 0 is a
          // group of one line (option D), so it is not lowered here.
          ReportFormat(level_of(rs, i), i);
          broke.push_back(i);
          if (i->eject) {
            --rs.pending_break_ejects;
            if (i->page_reset) {
              if (ch >= 0 && ch < PCHANNELS && Pctrl[ch].pchan != nullptr) Pctrl[ch].pchan->page = 0;
              report_page_restart = true;
            }
          }
        }
        if (i == b) break;
      }
      set_counter(query_counter_nb(), 0);
    }
    c->prev_break = c->current;
    c->has_prev = true;
    b->first_seen = 1;
  }
}

KQ_EXPORT void ReportFormat(int L, void *entry_ptr) {
  auto &cx = velmora::query::compile_context();
  // A TOXML report's document holds its records only: break and total
  // lines would land inside its root element.
  if (cx.stmt->xml_flags & QB_XML) return;
  stmthdr *h = cx.stmt->header;
  reportstate &rs = ReportStateOf(cx.stmt);
  auto *entry = static_cast<breaklevel *>(entry_ptr);
  const int ch = ReportChannel(h);
  const bool grand = L > rs.levels;
  const bool detsup = (h->flags & HDR_DET_SUP) != 0;
  const bool vert = (h->flags & HDR_VERTICAL) != 0;
  const bool sumstat = h->kind == STMT_SUM_STAT;
  // STAT's grand total is printed three times: the total, the average and
  // the count (the statement's STAT word counts them off).
  rs.stat_variant = grand && sumstat ? cx.parse.StatVerb : 0;
  if (grand && entry == nullptr && !sumstat && !has_aggregates(rs) && !detsup) {
    // A listing without totals has no grand-total line: only the label row
    // in progress is finished.
    if (h->flags & HDR_LABELS) FlushLabelRow(cx.stmt, rs);
    return;
  }
  // The break lines use the cells; the detail row being reported keeps its own.
  struct Saved {
    std::string cell;
    size_t rest;
    bool suppress;
  };
  std::vector<Saved> saved;
  for (const Column &c : rs.cols)
    saved.push_back({c.cell, c.rest, c.suppress});
  struct Restore {
    reportstate &rs;
    std::vector<Saved> &saved;
    ~Restore() {
      for (size_t i = 0; i < rs.cols.size() && i < saved.size(); ++i) {
        rs.cols[i].cell = std::move(saved[i].cell);
        rs.cols[i].rest = saved[i].rest;
        rs.cols[i].suppress = saved[i].suppress;
      }
    }
  } restore{rs, saved};
  report_output_flag = 1;
  set_counter(query_counter_nd(), grand ? rs.record_count : rs.detail_lines);
  set_counter(query_counter_nb(), grand ? 255 : L - 1);
  bool single = false;
  if (entry != nullptr && entry->single_line) {
    single = entry->lines == 0;
    entry->lines = 0;
  }
  // The cells.
  bool at_or_before = true;
  for (Column &c : rs.cols) {
    if (c.aggs == 0) {
      std::string v;
      bool shown = false;
      if (!grand && c.break_on && at_or_before && c.has_prev) {
        v = c.prev_break;
        shown = true;
      } else if (detsup && L == 2 && rs.levels > 1) {
        v = c.last_detail;
        shown = true;
      }
      c.cell = shown ? Format(str_of(c.oc->format), v) : std::string();
      if (!shown && grand && entry != nullptr) c.cell.assign(static_cast<size_t>(std::max(0, c.oc->width)), ' ');
    } else {
      fold_levels(c, L);
      c.cell = aggregate_cell(rs, c, L, grand);
    }
    c.rest = 0;
    c.suppress = false;
    if (entry != nullptr && c.oc == entry->column) at_or_before = false;
  }
  if (!grand) {
    for (Column &c : rs.cols)
      if (c.aggs != 0) pass_up(c, L);
  }
  // The underline line's decision.
  bool underline;
  if (sumstat) underline = true;
  else if (entry == nullptr) underline = true;
  else underline = entry->underline && (!detsup || (grand && entry != nullptr));
  if (single) {
    Pcrlf(ch);
    if (entry == nullptr || !entry->eject) {
      set_counter(query_counter_nd(), 1);
      rs.detail_lines = 0;
      for (Column &c : rs.cols)
        if (c.aggs != 0 && L - 1 < static_cast<int>(c.totals.size()) && L < static_cast<int>(c.totals.size())) {
          c.totals[L] += c.totals[L - 1];
          c.totals[L - 1] = 0;
          MoveCalcTotals(c, L - 1, L);
        }
      report_output_flag = 0;
      return;
    }
  }
  const int width = ReportWidth(h), spacing = h->column_spacing > 0 ? h->column_spacing : 1;
  const int margin = h->margin_given ? h->margin : 0;
  bool printed = false;
  const bool data_lines = has_aggregates(rs) || detsup;
  if (!vert && (entry == nullptr || !entry->no_data_line)) {
    const char rule = grand ? '=' : '-';
    bool first_pass = true;
    for (;;) {
      bool any = false;
      for (const Column &c : rs.cols)
        if (c.has_text()) any = true;
      if (!any && !first_pass) break;
      if (first_pass && underline) {
        std::string line(static_cast<size_t>(margin), ' ');
        int pos = margin;
        bool first_col = true;
        for (const Column &c : rs.cols) {
          if (c.hidden) continue;
          const int w = std::max(0, std::min(static_cast<int>(c.oc->width), width - pos));
          std::string cell;
          const bool break_col = entry != nullptr ? c.oc == entry->column : (grand && first_col);
          if (c.aggs != 0) {
            cell.assign(static_cast<size_t>(w), rule);
          } else if (break_col) {
            const std::string text = entry != nullptr ? str_of(entry->text) : std::string();
            if (entry != nullptr && entry->value_text) {
              const Column *bc = column_for(rs, entry->column);
              STR s = SubstituteBreakValue(entry->text, view(bc != nullptr ? bc->prev_break : std::string()));
              cell = str_of(s);
              KQfree(s.data);
            } else if (entry == nullptr || text.empty()) {
              cell = "**";
            } else {
              cell = text;
            }
            cell.resize(FitBytes(cell, cell.size(), w));
          }
          PutText(line, static_cast<size_t>(pos), cell);
          pos += w + spacing;
          first_col = false;
        }
        print_break_line(h, ch, line);
        printed = true;
      }
      first_pass = false;
      if (!any) break;
      if (!(data_lines)) {
        for (Column &c : rs.cols)
          c.rest = c.cell.size();
        break;
      }
      std::string line(static_cast<size_t>(margin), ' ');
      int pos = margin;
      for (Column &c : rs.cols) {
        if (c.hidden) continue;
        const int w = std::max(0, std::min(static_cast<int>(c.oc->width), width - pos));
        std::string text = NextPart(c.cell, c.rest);
        int at = pos;
        if (c.right) {
          const size_t lead = std::min(text.find_first_not_of(' '), text.size());
          text.erase(0, lead);
          at += static_cast<int>(lead);
        }
        if (at < width) {
          text.resize(FitBytes(text, text.size(), width - at));
          PutText(line, static_cast<size_t>(at), text);
        }
        pos += w + spacing;
      }
      print_break_line(h, ch, line);
      printed = true;
    }
  } else if (!vert) {
    printed = true; // option L: only the closing line end
  } else if (has_aggregates(rs)) {
    // The aggregate cells listed with their headings.
    for (Column &c : rs.cols) {
      if (c.hidden || c.cell.empty()) continue;
      std::string line(static_cast<size_t>(margin), ' ');
      line += str_of(c.oc->heading);
      line += std::string(static_cast<size_t>(spacing), ' ');
      line += NextPart(c.cell, c.rest);
      print_break_line(h, ch, line);
      printed = true;
    }
  }
  // Totals of level L pass up after all columns.
  if (!grand) {
    for (Column &c : rs.cols) {
      if (c.aggs == 0 || L >= static_cast<int>(c.totals.size())) continue;
      c.totals[L] += c.totals[L - 1];
      c.totals[L - 1] = 0;
      MoveCalcTotals(c, L - 1, L);
    }
  }
  if (h->flags & HDR_LABELS) FlushLabelRow(cx.stmt, rs);
  if (entry != nullptr && entry->eject) {
    // The new page the break asks for begins with the next line the report
    // prints: a report that ends here ends on this page, with no page of
    // headings alone after it.
    const Pchan *d = ch >= 0 && ch < PCHANNELS ? Pctrl[ch].pchan : nullptr;
    if (rs.pending_break_ejects <= 1 && d != nullptr && !(d->flags & PF_NEWPAGE)) h->flags |= HDR_EJECT_PENDING;
    else Pcrlf(ch);
  } else if (!(h->flags & HDR_LABELS) && printed && (!detsup || (h->flags & HDR_DBL_SPC))) {
    Pnewline(ch, 1);
  }
  set_counter(query_counter_nd(), 1);
  rs.detail_lines = 0;
  report_output_flag = 0;
}

} // extern "C"
