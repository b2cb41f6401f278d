// Report line layout and paging: the formatted cells of a row placed on
// print lines (columnar, vertical, mailing labels), the numbered item
// listing, and the page ejects that belong to rows. Lines are built by
// display column: with NLS on, a text that would pass a limit is cut back
// a byte at a time until its display width fits.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "query_internal.h"
#include "report_internal.h"
#include "velmora/atvar.h"
#include "velmora/compile_context.h"
#include "velmora/dynarray.h"
#include "velmora/kqconfig.h"
#include "velmora/mainseg.h"
#include "velmora/nlsmap.h"
#include "velmora/nlstext.h"
#include "velmora/numbers.h"
#include "velmora/print.h"
#include "velmora/print_context.h"
#include "velmora/query_parser.h"
#include "velmora/service.h"

namespace velmora::report {
namespace {

// Separates the parts of a formatted cell that go on successive print lines; kFM separates the
// fields of a record.
constexpr char kTM = static_cast<char>(0xFB);
constexpr char kFM = static_cast<char>(0xFE);

// Opens the channel on first use. Callers must allow for null, which a channel number outside 0 to
// PCHANNELS - 1 gives.
Pchan *channel_desc(int ch) {
  if (ch < 0 || ch >= PCHANNELS) return nullptr;
  // Opening is done once: the open checks the terminal each time.
  if (Pctrl[ch].pchan == nullptr || !(Pctrl[ch].pchan->flags & PF_OPEN)) Popen(ch);
  return Pctrl[ch].pchan;
}

int spacing_of(const stmthdr *h) { return h->column_spacing > 0 ? h->column_spacing : 1; }
int margin_of(const stmthdr *h) { return h->margin_given ? h->margin : 0; }

// Pads line with blanks to display column pos.
void pad_to(std::string &line, int pos) {
  // Never shortens: a line already at or past pos stays as it is, and text appended next follows
  // it directly.
  const int w = DisplayWidth(line);
  if (w < pos) line.append(static_cast<size_t>(pos - w), ' ');
}

// Prints a detail line: the pending eject, break option R, the page's first
// record id, the line and its end.
void print_detail(stmthdr *h, reportstate &rs, std::string line) {
  const int ch = ReportChannel(h);
  // An eject asked for by an earlier line waits until another detail line really comes.
  if (h->flags & HDR_EJECT_PENDING) {
    Peject(ch);
    h->flags &= ~HDR_EJECT_PENDING;
  }
  // Ejects when three or fewer lines are left. An unpaged channel reports 1 << 30 lines left, so
  // it never ejects here.
  if ((h->flags & HDR_BREAK_KEEP) && LinesLeft(ch) - 1 <= 2) Peject(ch);
  // Tested after the ejects above, so a line they moved to a new page records its own key.
  if (AtTopOfPage(ch)) {
    const tableref *t = rs.block->tables;
    report_record_key = t != nullptr && t->row_key.length > 0
                            ? std::string(reinterpret_cast<const char *>(t->row_key.data), t->row_key.length)
                            : std::string();
  }
  PrintLine(ch, std::move(line));
  // The request is taken once: it becomes the pending flag, acted on before the next detail line
  // rather than after this one.
  if (rs.page_eject_request) {
    h->flags |= HDR_EJECT_PENDING;
    rs.page_eject_request = false;
  }
  h->flags |= HDR_DETAIL_PRINTED;
}

// Joins the parts of a cell with nothing between them. Only blanks at the very end go; those
// inside or in front stay.
std::string without_marks(const std::string &s) {
  std::string out;
  for (char c : s)
    if (c != kTM) out += c;
  while (!out.empty() && out.back() == ' ')
    out.pop_back();
  return out;
}

bool pkrjust() {
  return DBshmseg != nullptr && ms_config_word(DBshmseg, KQC_PKRJUST) != 0;
}

} // namespace

int ReportChannel(const stmthdr *h) { return h->print_unit; }

int ChannelWidth(const stmthdr *h) {
  const Pchan *d = channel_desc(ReportChannel(h));
  return d != nullptr && d->width > 0 ? d->width : 80;
}

int ReportWidth(const stmthdr *h) { return h->line_width > 0 ? h->line_width : ChannelWidth(h); }

namespace {
// The output map of the report's channel, whose character widths the
// display tests use (null: one column per character).
void *g_display_map = nullptr;
} // namespace

// The map is shared state: it stays in force for every later DisplayWidth and FitBytes until the
// next call, so set it before measuring for a channel.
void SetDisplayChannel(int channel) {
  const Pchan *d = channel_desc(channel);
  g_display_map = d != nullptr && d->map_handle != 0 ? pp_ptr(d->map_handle) : nullptr;
}

int DisplayWidth(const std::string &s) {
  if (!NLSon) return static_cast<int>(s.size());
  return NLSDISlen(static_cast<int>(s.size()), reinterpret_cast<const unsigned char *>(s.data()), g_display_map);
}

// Returns how many leading bytes of s, at most n, fit in width columns. With NLS on this can be 0
// for a positive width, when the first character is wider than that, so a caller that loops must
// still move forward.
size_t FitBytes(const std::string &s, size_t n, int width) {
  if (width <= 0) return 0;
  n = std::min(n, s.size());
  if (!NLSon) return std::min(n, static_cast<size_t>(width));
  while (n > 0 && DisplayWidth(s.substr(0, n)) > width)
    --n;
  // Never leave a character cut in two.
  while (n > 0 && n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
    --n;
  return n;
}

// An empty result can be an empty part or the end, so loops test pos against the cell's size. With
// a mark written as ^, "A^^B" gives "A", "" and "B", while "A^" gives only "A", as pos is then
// already at the end.
std::string NextPart(const std::string &cell, size_t &pos) {
  if (pos >= cell.size()) return {};
  const size_t e = cell.find(kTM, pos);
  std::string p = cell.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
  pos = e == std::string::npos ? cell.size() : e + 1;
  return p;
}

// Folds slot 0, where the row code accumulates the current position, into slot 1 and clears it.
// Totals and counts are zeroed as they move, so calling again without new values adds nothing to
// them.
void RollDetailTotals(Column &c) {
  const bool right = c.right;
  MoveCalcTotals(c, 0, 1);
  for (size_t i = 0; i < 1 && c.totals.size() > 1; ++i) {
    c.totals[1] += c.totals[0];
    c.totals[0] = 0;
    c.counts[1] += c.counts[0];
    c.counts[0] = 0;
  }
  if (c.has_kept.size() < 2 || !c.has_kept[0]) return;
  // Transport keeps the latest value, so it replaces slot 1 without comparing and takes precedence
  // over Min and Max.
  if (c.aggs & Agg::Transport) {
    c.kept[1] = c.kept[0];
    c.has_kept[1] = 1;
  } else if (c.aggs & (static_cast<uint16_t>(Agg::Min) | static_cast<uint16_t>(Agg::Max))) {
    // The sign lets one test serve both: for Min, 3 against 5 compares negative, times -1 is
    // positive, so 3 replaces 5. Equal values leave the kept one, and Min wins if both flags are
    // set.
    const int sign = (c.aggs & Agg::Min) ? -1 : 1;
    STR a{static_cast<int32_t>(c.kept[0].size()), reinterpret_cast<unsigned char *>(c.kept[0].data())};
    STR b{static_cast<int32_t>(c.kept[1].size()), reinterpret_cast<unsigned char *>(c.kept[1].data())};
    if (!c.has_kept[1] || comp(a, b, right ? 'R' : 'L') * sign > 0) {
      c.kept[1] = c.kept[0];
      c.has_kept[1] = 1;
    }
  }
  c.kept[0].clear();
  c.has_kept[0] = 0;
}

void PutText(std::string &line, size_t pos, const std::string &text) {
  pad_to(line, static_cast<int>(pos));
  line += text;
}

// The line is taken by value, so trimming its trailing blanks leaves the caller's text alone; a
// line of blanks only prints as an empty line.
void PrintLine(int channel, std::string line) {
  while (!line.empty() && line.back() == ' ')
    line.pop_back();
  Pprint(channel, static_cast<int>(line.size()), reinterpret_cast<const unsigned char *>(line.data()));
  Pcrlf(channel);
}

// The huge number stands for no limit, so callers can compare without asking whether the channel
// is paged.
int LinesLeft(int channel) {
  const Pchan *d = channel_desc(channel);
  if (d == nullptr || d->body <= 0 || !(d->flags & (PF_PAGINATE | PF_PAUSE))) return 1 << 30;
  return d->body - d->lines;
}

bool AtTopOfPage(int channel) {
  const Pchan *d = channel_desc(channel);
  if (d == nullptr || (d->flags & PF_NEWPAGE)) return true;
  // An unpaged channel counts no lines: only its start is a page top.
  if (!(d->flags & (PF_PAGINATE | PF_PAUSE))) return !(d->flags & PF_PRINTED);
  return d->lines == 0;
}

namespace {

// The next text-mark part of a cell from pos, as a view into it; pos moves
// past the part and its mark.
std::string_view next_part_view(const std::string &cell, size_t &pos) {
  // The view points into the cell and is good only until the cell changes. It steps pos exactly as
  // NextPart does.
  if (pos >= cell.size()) return {};
  const size_t e = cell.find(kTM, pos);
  const size_t end = e == std::string::npos ? cell.size() : e;
  const std::string_view p(cell.data() + pos, end - pos);
  pos = e == std::string::npos ? cell.size() : e + 1;
  return p;
}

// Puts text at display column at, cut to the display width left.
void put_fitted(std::string &line, int at, std::string_view text, int width) {
  pad_to(line, at);
  // With NLS off a byte is a column, so no copy is needed. The max keeps a negative width from
  // turning into a huge size_t.
  const size_t n = NLSon ? FitBytes(std::string(text), text.size(), width)
                         : std::min(text.size(), static_cast<size_t>(std::max(width, 0)));
  line.append(text.substr(0, n));
}

} // namespace

// ReportColumnarRow: every line of the current row, in columns.
void ReportColumnarRow(queryblock *block, reportstate &rs) {
  // Each pass of the loop below prints one line, taking the next part of each displayed cell;
  // c.rest remembers how far a cell has been used. The row ends at the first pass where no
  // displayed column has text left.
  stmthdr *h = block->header;
  const int width = ReportWidth(h), cw = ChannelWidth(h), spacing = spacing_of(h);
  const bool pk = pkrjust();
  SetDisplayChannel(ReportChannel(h));
  bool first = rs.first_line;
  size_t shown = 0;
  for (const Column &c : rs.cols)
    if (!c.hidden) ++shown;
  for (;;) {
    std::string line;
    int pos = margin_of(h);
    pad_to(line, pos);
    // The depth number shows on the first line only, but its six columns and the spacing are
    // reserved on each line to keep the columns aligned.
    if (h->within_field >= 0) {
      if (first) PutText(line, static_cast<size_t>(pos), std::to_string(h->within_depth));
      pos += 6 + spacing;
    }
    bool any = false;
    size_t k = 0;
    for (Column &c : rs.cols) {
      if (c.hidden) continue;
      // An unjustified column may run past the report width, up to the channel width.
      const int limit = c.unjust ? cw : width;
      if (c.has_text() && !c.suppress) {
        any = true;
        std::string joined;
        std::string_view text;
        int at = pos;
        // These columns put all their remaining parts on one line, so rest goes straight to the
        // end of the cell.
        if (c.unjust || (pk && c.right)) {
          joined = without_marks(c.cell.substr(c.rest));
          c.rest = c.cell.size();
          text = joined;
        } else {
          text = next_part_view(c.cell, c.rest);
          // Leading blanks become a position instead of text. At pos 10, "   42" is placed at
          // column 13, so it still lines up when the column before has overrun to column 12;
          // appended blanks would push it right.
          if (c.right) {
            const size_t lead = std::min(text.find_first_not_of(' '), text.size());
            text.remove_prefix(lead);
            at += static_cast<int>(lead);
          }
        }
        if (at < limit) put_fitted(line, at, text, limit - at);
      } else if (c.has_text()) {
        // A suppressed column still uses up its part and counts as text, so the row keeps its
        // number of lines and the loop can end.
        next_part_view(c.cell, c.rest);
        any = true;
      }
      // The position stops at the limit: with limit 80 and pos 75, a column of width 10 moves it
      // to 80 only.
      pos += std::min(static_cast<int>(c.oc->width), std::max(0, limit - pos));
      if (++k < shown) pos += spacing;
    }
    if (!any) break;
    // With detail suppressed the line is dropped, but the loop still runs and the totals below
    // still roll.
    if (!(h->flags & HDR_DET_SUP)) print_detail(h, rs, std::move(line));
    first = false;
    for (Column &c : rs.cols)
      RollDetailTotals(c);
  }
  // Needed for a row whose cells gave no text: the loop ended before rolling what that row
  // accumulated.
  for (Column &c : rs.cols)
    RollDetailTotals(c);
}

// The vertical layout and labels: each displayed column in turn, every value
// of a multi-valued column on a line of its own, the heading before the
// first value and a '.' before the later ones.
void ReportVerticalRows(queryblock *block, reportstate &rs) {
  stmthdr *h = block->header;
  const bool labels = (h->flags & HDR_LABELS) != 0;
  const int spacing = spacing_of(h), margin = margin_of(h);
  // The widest line of any displayed heading, so that all values start in the same column.
  int head_width = 0;
  for (const Column &c : rs.cols) {
    if (c.hidden) continue;
    const std::string hd(reinterpret_cast<const char *>(c.oc->heading.data),
                         c.oc->heading.length > 0 ? c.oc->heading.length : 0);
    size_t p = 0;
    // The test on p lets an empty heading through once.
    while (p < hd.size() || p == 0) {
      const size_t e = hd.find_first_of(std::string("\xFB\xFC\xFD\xFE"), p);
      head_width = std::max(head_width, DisplayWidth(hd.substr(p, e == std::string::npos ? e : e - p)));
      if (e == std::string::npos) break;
      p = e + 1;
    }
  }
  // The rows are made for the first label and then reused; FlushLabelRow resets their text but
  // keeps their number.
  if (labels && rs.labels.rows.empty())
    rs.labels.rows.assign(static_cast<size_t>(std::max<int16_t>(h->label_lines, 1)),
                          std::string(static_cast<size_t>(std::max<int16_t>(h->label_indent, 0)), ' '));
  const int lw = std::max<int>(h->label_width, 1);
  const bool last_across = rs.labels.across + 1 >= std::max<int16_t>(h->labels_across, 1);
  for (Column &c : rs.cols) {
    if (c.hidden) continue;
    std::vector<std::string> heading_lines;
    {
      const std::string hd(reinterpret_cast<const char *>(c.oc->heading.data),
                           c.oc->heading.length > 0 ? c.oc->heading.length : 0);
      size_t p = 0;
      // Adds at least one entry, even for an empty heading, so back() below has something to
      // return.
      for (;;) {
        const size_t e = hd.find_first_of(std::string("\xFB\xFC\xFD\xFE"), p);
        heading_lines.push_back(hd.substr(p, e == std::string::npos ? e : e - p));
        if (e == std::string::npos) break;
        p = e + 1;
      }
    }
    const int32_t last = c.multi ? c.nvalues : 1;
    for (int32_t v = 1; v <= last; ++v) {
      // The caller has already formatted value 1. Later ones are formatted here, with counted
      // cleared so that each is accumulated too.
      if (v > 1) {
        c.vpos = v;
        c.spos = 1;
        c.counted = false;
        FormatColumnValue(rs, c, rs.field, false, false, nullptr);
      }
      size_t rest = 0;
      bool first_part = true;
      // Runs once even for an empty cell, so its heading is still printed.
      do {
        const std::string text = NextPart(c.cell, rest);
        if (labels) {
          // Parts beyond the label's number of rows are dropped.
          if (rs.labels.line < static_cast<int>(rs.labels.rows.size())) {
            std::string cut = text.substr(0, FitBytes(text, text.size(), lw));
            std::string &row = rs.labels.rows[static_cast<size_t>(rs.labels.line)];
            // With indent 2, width 30 and space 4, the second label across starts at 2 + 1 * 34 =
            // 36.
            const int start = std::max<int16_t>(h->label_indent, 0) + rs.labels.across * (lw + h->label_space);
            pad_to(row, start);
            row += cut;
            if (!last_across) pad_to(row, start + lw + h->label_space);
            ++rs.labels.line;
          }
        } else if (!(h->flags & HDR_DET_SUP)) {
          std::string line(static_cast<size_t>(margin), ' ');
          if (v == 1 && first_part) {
            // Heading lines before the last print alone; the first value stands beside the last
            // one.
            for (size_t i = 0; i + 1 < heading_lines.size(); ++i)
              print_detail(h, rs, line + heading_lines[i]);
            std::string hd = heading_lines.back();
            pad_to(hd, head_width);
            line += hd;
          } else {
            pad_to(line, margin + head_width);
            if (v > 1 && first_part && !(h->flags & HDR_COL_SUP) && margin + head_width + spacing >= 2)
              line[static_cast<size_t>(margin + head_width + spacing - 2)] = '.';
          }
          pad_to(line, margin + head_width + spacing);
          line += text;
          print_detail(h, rs, std::move(line));
        }
        first_part = false;
      } while (rest < c.cell.size());
      RollDetailTotals(c);
    }
  }
  if (labels) {
    // Rows this label left unused are widened as well, so every row reaches the column where the
    // next label starts.
    for (size_t i = static_cast<size_t>(std::max(rs.labels.line, 0)); i < rs.labels.rows.size(); ++i) {
      const int start = std::max<int16_t>(h->label_indent, 0) + rs.labels.across * (lw + h->label_space);
      pad_to(rs.labels.rows[i], start + (last_across ? 0 : lw + h->label_space));
    }
    rs.labels.line = 0;
    // The line count is reset first, but across is at least 1 by now, so FlushLabelRow does not
    // take the row for an empty one.
    if (++rs.labels.across >= std::max<int16_t>(h->labels_across, 1)) FlushLabelRow(block, rs);
    // Labels bypass print_detail, so the flag that tells report_record something was laid out is
    // set here.
    h->flags |= HDR_DETAIL_PRINTED;
  }
}

// Prints the label row in progress and the lines between label rows.
void FlushLabelRow(queryblock *block, reportstate &rs) {
  stmthdr *h = block->header;
  // Does nothing when no label is waiting, so a call after a full row was flushed prints no blank
  // labels.
  if (rs.labels.across == 0 && rs.labels.line == 0) return;
  const int ch = ReportChannel(h);
  for (std::string &row : rs.labels.rows) {
    PrintLine(ch, row);
    row.assign(static_cast<size_t>(std::max<int16_t>(h->label_indent, 0)), ' ');
  }
  for (int i = 0; i < h->label_skip; ++i)
    Pcrlf(ch);
  rs.labels.across = 0;
  rs.labels.line = 0;
  h->labels_pending = 0;
}

} // namespace velmora::report

using namespace velmora;
using namespace velmora::report;

extern "C" {

// ReportItemListing: the record id, then each field numbered, cut to the
// channel width.
KQ_EXPORT void ReportItemListing(queryblock *block) {
  auto &cx = velmora::query::compile_context();
  stmthdr *h = cx.stmt->header;
  const int ch = ReportChannel(h);
  const tableref *t = block->tables;
  if (t == nullptr) return;
  if (h->form_feed) Peject(ch);
  const int cw = ChannelWidth(h), margin = margin_of(h);
  const std::string key(reinterpret_cast<const char *>(t->row_key.data), t->row_key.length > 0 ? t->row_key.length : 0);
  const std::string rec(reinterpret_cast<const char *>(t->row_record.data),
                        t->row_record.length > 0 ? t->row_record.length : 0);
  const bool dbl = (h->flags & HDR_DBL_SPC) != 0;
  // The id starts four columns in, level with field text that follows a three-digit number and its
  // blank. It is cut to the channel width, not wrapped like the fields.
  if (!cx.parse.IdSup) {
    std::string line(static_cast<size_t>(margin + 4), ' ');
    line += key.substr(0, FitBytes(key, key.size(), std::max(0, cw - margin - 4)));
    PrintLine(ch, line);
    if (dbl && !AtTopOfPage(ch)) Pcrlf(ch);
  }
  // A record without fields prints its id alone, with no numbered line.
  if (rec.empty()) {
    if (!AtTopOfPage(ch)) Pcrlf(ch);
    return;
  }
  size_t start = 0;
  // Ends at the field with no mark after it, so a record ending in a mark lists a last, empty
  // field.
  for (int32_t i = 1;; ++i) {
    const size_t e = rec.find(kFM, start);
    std::string field = rec.substr(start, e == std::string::npos ? std::string::npos : e - start);
    // Numbers are right-justified: 7 becomes "  7 " and 1000 becomes "1000 ", which moves the text
    // of that field one column right.
    const int numw = i <= 999 ? 3 : i <= 9999 ? 4 : 5;
    std::string number;
    if (!h->no_warnings) {
      number = std::to_string(i);
      number.insert(0, static_cast<size_t>(std::max(0, numw - static_cast<int>(number.size()))), ' ');
      number += ' ';
    }
    const int indent = margin + static_cast<int>(number.size());
    const int piece = std::max(1, cw - indent);
    bool first = true;
    // An empty field still gets one line, showing its number.
    do {
      const size_t n = FitBytes(field, field.size(), piece);
      std::string line(static_cast<size_t>(margin), ' ');
      // Continuation lines carry blanks as wide as the number, so the pieces of a field line up.
      line += first ? number : std::string(number.size(), ' ');
      // Takes at least one byte of a field that is not empty. If FitBytes returned 0 and nothing
      // were removed, the loop would never end.
      line += field.substr(0, std::max<size_t>(n, field.empty() ? 0 : 1));
      field.erase(0, std::max<size_t>(n, field.empty() ? 0 : 1));
      PrintLine(ch, line);
      if (dbl && !AtTopOfPage(ch)) Pcrlf(ch);
      first = false;
    } while (!field.empty());
    if (e == std::string::npos) break;
    start = e + 1;
  }
  // A blank line closes the item, unless the listing is already at the top of a page.
  if (!AtTopOfPage(ch)) Pcrlf(ch);
}

} // extern "C"
