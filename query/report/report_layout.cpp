// ReportLayout: the page layout of a listing, made once after the parse.
// Each output column gets its break and total accumulators; the report
// line's width decides between the columnar form (one line per row, the
// column headings under the page heading) and the vertical form (one line
// per column, each with its heading as a label); the spacing widens when
// there is room; the heading lines are built (padded with full stops) into
// the page heading, which with the footing goes to the print unit.
//
// Every allocation that fails is fatal (message 85460): nothing is written
// through an empty pointer.
#include <algorithm>
#include <string>
#include <vector>

#include "column_text.h"
#include "query_internal.h"
#include "velmora/compile_context.h"
#include "velmora/conv.h"
#include "velmora/errors.h"
#include "velmora/fmtmask.h"
#include "velmora/kqmsg.h"
#include "velmora/message_numbers.h"
#include "velmora/nlstext.h"
#include "velmora/print.h"
#include "velmora/query_columns.h"
#include "velmora/query_parser.h"
#include "velmora/report_layout.h"

namespace velmora::query {
namespace {

using namespace cols;

// Bits of the header's flag word as the layout reads them.
constexpr uint32_t kLabels = HDR_LABELS;
constexpr uint32_t kDoubleSpace = HDR_DBL_SPC;   // set for the vertical form
constexpr uint32_t kVertical = HDR_VERTICAL;     // the vertical form
constexpr uint32_t kAskedVertical = HDR_COL_SUP; // the sentence asked for the vertical form
constexpr uint32_t kNoHeadings = HDR_HDR_SUP;    // no column headings in the page heading
constexpr uint32_t kNoPause = HDR_NOPAGE;        // clear the pause of channel 0
constexpr uint32_t kHeadingSet = HDR_HEADER;
constexpr uint32_t kFootingGiven = HDR_FOOTING;
// The widest line a layout keeps.
constexpr int kWidthCap = 32766;
// The numbered column of WITHIN: its width beyond the spacing.
constexpr int kNumberedWidth = 6;
// The most of the sentence a default page heading shows (a page line shows
// less): a long sentence gets no heading longer than a heading may be.
constexpr int32_t kDefaultHeadingSentence = 512;
// The spacing widens up to this many blanks.
constexpr int kSpacingMax = 4;
// The heading's new-line code.
constexpr const char *kNewLine = "'L'";
// The heading separates lines with this text mark.
constexpr char kTextMark = static_cast<char>(0xFB);
constexpr unsigned char kFirstMark = 0xFB;
// Flavour words and the Phfset mode each gives.
constexpr int kModeRxOpen = 4, kModeInformation = 1;

void *checked(void *p) {
  if (p == nullptr) fatal(KQMSG_NO_MEMORY);
  return p;
}

template <typename T> T *zeroed(size_t n) {
  return static_cast<T *>(checked(KQcalloc(n, sizeof(T))));
}

int channel_width(int unit) {
  if (unit < 0 || unit >= PCHANNELS || Pctrl[unit].pchan == nullptr) return 80;
  return Pctrl[unit].pchan->width;
}

Pchan *channel(int unit) {
  return unit >= 0 && unit < PCHANNELS ? Pctrl[unit].pchan : nullptr;
}

// The heading's lines (split at any mark byte).
std::vector<std::string> lines_of(STR heading) {
  std::vector<std::string> out;
  std::string cur;
  for (int32_t i = 0; i < heading.length; ++i) {
    const unsigned char c = heading.data[i];
    if (c >= kFirstMark) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(c);
    }
  }
  if (heading.length > 0) out.push_back(cur);
  return out;
}

int heading_width(const outcol *c) {
  return MaxPartLength(c->heading);
}

// The format's leading width digits replaced by width.
void rewrite_width(outcol *c, int width) {
  std::string fmt = text(c->format);
  size_t digits = 0;
  while (digits < fmt.size() && fmt[digits] >= '0' && fmt[digits] <= '9')
    ++digits;
  fmt = std::to_string(width) + fmt.substr(digits);
  release(c->format);
  c->format = owned(fmt);
  c->width = width;
}

char justification(const outcol *c) {
  const int j = c->column != nullptr ? c->column->just : ColumnJustification(c->format);
  return j == 'L' ? 'L' : j == 'U' ? 'U' : 'R';
}

void total_format(outcol *c) {
  if (!c->total_format_flag) return;
  const char j = justification(c);
  release(c->total_format);
  c->total_format = owned(std::to_string(c->width) + (j == 'L' ? "L" : j == 'U' ? "U" : "R"));
}

// One heading line padded with full stops to width positions.
std::string dotted(const std::string &line, int width) {
  int status = 0;
  const std::string mask = std::to_string(width) + ".L";
  STR r = velmora::format(view(line), view(mask), &status);
  return text(r);
}

// Every heading line formatted to width, joined with text marks.
void format_heading(outcol *c, int width) {
  std::string out;
  const std::vector<std::string> lines = lines_of(c->heading);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += kTextMark;
    out += dotted(lines[i], width);
  }
  release(c->formatted_heading);
  c->formatted_heading = owned(out);
  c->heading_pos = 0;
  c->heading_left = c->formatted_heading.length;
}

bool mv_column(const outcol *c) {
  return c != nullptr && c->column != nullptr && c->column->mv == 'M';
}

std::string assoc_of(const outcol *c) {
  if (c == nullptr) return std::string();
  if (c->association.length > 0) return text(c->association);
  return c->column != nullptr ? text(c->column->assoc) : std::string();
}

bool same_assoc(const outcol *a, const outcol *b) {
  if (a == nullptr || b == nullptr) return false;
  const std::string x = assoc_of(a);
  return !x.empty() && x == assoc_of(b);
}

// Adds a line to the page heading: before what was built (after it in
// Pick syntax), with "'L'" between when the heading already holds more
// than three characters.
void add_heading_line(stmthdr *h, const std::string &line, bool pick) {
  // The new-line code is the heading's own: it is added unquoted, the
  // column headings' text quoted.
  const std::string nl = kNewLine;
  if (h->page_heading.length > 3) AppendHeadingText(view(nl), &h->page_heading, 0, pick ? 0 : 1);
  AppendHeadingText(view(line), &h->page_heading, 1, pick ? 0 : 1);
}

std::string trim_right(std::string s) {
  while (!s.empty() && s.back() == ' ')
    s.pop_back();
  return s;
}

// The set of one layout: the header, the columns and the widths.
struct Layout {
  stmthdr *h;
  queryblock *block;
  std::vector<outcol *> cols; // every output column, in order
  int levels = 0;
  int spacing = 1;
  int indent = 0;
  int page_width = 80;
  int line_width = 0;
  int count = 0;
  bool pick = false;
  bool numbered = false;
};

void allocate_accumulators(Layout &l, outcol *c) {
  const size_t slots = static_cast<size_t>(l.levels) + 1;
  if (c->total_kinds == 0) c->total_kinds = static_cast<int16_t>((c->total ? 1 : 0) + (c->average ? 1 : 0) +
                                                                (c->percent ? 1 : 0));
  if (c->total_kinds > 0 && c->level_totals == nullptr) {
    c->level_totals = zeroed<double *>(static_cast<size_t>(c->total_kinds));
    for (int k = 0; k < c->total_kinds; ++k)
      c->level_totals[k] = zeroed<double>(slots);
    c->level_counts = zeroed<int32_t>(slots);
  }
  if ((c->level_flags[0] || c->level_flags[1] || c->level_flags[2]) && c->level_values == nullptr)
    c->level_values = zeroed<double>(slots);
}

// SUM and STAT's least width, the accumulators and the line width.
void measure(Layout &l) {
  stmthdr *h = l.h;
  const bool asked_vertical = (h->flags & kAskedVertical) != 0;
  if (h->kind == STMT_SUM_STAT && !l.cols.empty()) {
    outcol *first = l.cols.front();
    if (!first->total && !first->average && !first->percent && !first->calculate &&
        first->width < h->statistic_mode)
      rewrite_width(first, h->statistic_mode);
  }
  l.count = h->output_columns;
  long width = 0;
  for (size_t i = 0; i < l.cols.size(); ++i) {
    outcol *c = l.cols[i];
    allocate_accumulators(l, c);
    if (!c->hidden) {
      width += asked_vertical ? c->width : std::max(c->width, heading_width(c));
    } else {
      const char j = justification(c);
      if (i + 1 == l.cols.size() && c->total_kinds > 0 && (j == 'L' || j == 'U'))
        width += c->width;
      else
        --l.count;
    }
    if (width >= kWidthCap + 1) width = kWidthCap;
  }
  l.line_width = static_cast<int>(width);
}

// The columnar form.
void columnar(Layout &l) {
  stmthdr *h = l.h;
  const bool asked_vertical = (h->flags & kAskedVertical) != 0;
  const bool suppressed = (h->flags & kNoHeadings) != 0;
  if (!asked_vertical) {
    for (outcol *c : l.cols) {
      if (c->hidden) continue;
      const int hw = heading_width(c);
      if (hw > c->width) rewrite_width(c, hw);
      total_format(c);
      format_heading(c, c->width);
    }
  }
  if (!h->layout_word && !l.pick)
    while (l.spacing < kSpacingMax && l.line_width + (l.count - 1) <= l.page_width) {
      ++l.spacing;
      l.line_width += l.count - 1;
    }
  l.line_width += l.spacing;
  // Each displayed column's heading lines, taken from the bottom (from the
  // top in Pick syntax).
  std::vector<std::vector<std::string>> pending;
  for (outcol *c : l.cols) {
    std::vector<std::string> lines;
    if (!c->hidden && !asked_vertical) {
      std::string cur;
      for (int32_t i = 0; i < c->formatted_heading.length; ++i) {
        const char ch = static_cast<char>(c->formatted_heading.data[i]);
        if (ch == kTextMark) {
          lines.push_back(cur);
          cur.clear();
        } else {
          cur += ch;
        }
      }
      if (c->formatted_heading.length > 0) lines.push_back(cur);
    }
    if (!l.pick) std::reverse(lines.begin(), lines.end());
    pending.push_back(std::move(lines));
  }
  const std::string level_word = parse_messages().within_level;
  bool first_line = true;
  for (;;) {
    bool any = false;
    for (auto &p : pending)
      any = any || !p.empty();
    if (!any) break;
    std::string line;
    if (!suppressed) line.assign(static_cast<size_t>(l.indent), ' ');
    if (l.numbered) {
      const size_t w = static_cast<size_t>(l.spacing + kNumberedWidth);
      std::string n = first_line ? level_word : std::string();
      n.resize(w, ' ');
      line += n;
    }
    for (size_t i = 0; i < l.cols.size(); ++i) {
      outcol *c = l.cols[i];
      if (c->hidden) continue;
      auto &p = pending[i];
      if (!p.empty()) {
        line += p.front();
        p.erase(p.begin());
      } else {
        line.append(static_cast<size_t>(c->width), ' ');
      }
      line.append(static_cast<size_t>(l.spacing), ' ');
    }
    add_heading_line(h, trim_right(line), l.pick);
    first_line = false;
  }
  if (!suppressed) {
    const std::string nl = kNewLine;
    AppendHeadingText(view(nl), &h->page_heading, 0, l.pick ? 0 : 1);
  }
}

// The vertical form.
void vertical(Layout &l) {
  stmthdr *h = l.h;
  const bool labels = (h->flags & kLabels) != 0;
  const bool asked_vertical = (h->flags & kAskedVertical) != 0;
  l.line_width = l.page_width;
  h->flags |= kVertical;
  if (!labels) h->flags |= kDoubleSpace;
  if (!(asked_vertical && !labels)) {
    // The label width.
    int label_width = 0;
    if (labels) {
      label_width = h->label_width;
    } else {
      for (size_t i = 0; i < l.cols.size(); ++i) {
        const outcol *c = l.cols[i];
        const outcol *prev = i > 0 ? l.cols[i - 1] : nullptr;
        const outcol *next = i + 1 < l.cols.size() ? l.cols[i + 1] : nullptr;
        if (mv_column(c) && (same_assoc(c, prev) || (mv_column(next) && same_assoc(c, next)))) continue;
        // In display positions: with NLS on, characters.
        label_width = std::max(label_width, heading_width(c));
      }
    }
    label_width = std::max(label_width, 1);
    for (outcol *c : l.cols)
      c->effective_width = std::max(heading_width(c), c->width);
    // Placement.
    int pos = l.indent;
    bool prev_beside = false;
    size_t group_start = 0;
    std::vector<std::pair<size_t, size_t>> groups; // first and last column of each group
    for (size_t i = 0; i < l.cols.size(); ++i) {
      outcol *c = l.cols[i];
      outcol *prev = i > 0 ? l.cols[i - 1] : nullptr;
      outcol *next = i + 1 < l.cols.size() ? l.cols[i + 1] : nullptr;
      bool beside = !labels && mv_column(c) && prev_beside && same_assoc(c, prev) &&
                    pos + c->effective_width <= l.page_width;
      bool starts = false;
      if (!labels && !beside && mv_column(c) && mv_column(next) && same_assoc(c, next) &&
          l.indent + l.spacing + c->effective_width + next->effective_width <= l.page_width)
        starts = true;
      if (!beside) {
        if (prev_beside && i > group_start + 1) groups.emplace_back(group_start, i - 1);
        pos = l.indent;
      }
      if (starts) group_start = i;
      if (labels || beside || starts) {
        const int w = labels ? h->label_width : c->effective_width;
        rewrite_width(c, w);
        format_heading(c, w);
        pos += l.spacing + w;
      } else {
        int w = label_width + 1;
        if (mv_column(c) && (same_assoc(c, prev) || same_assoc(c, next))) {
          w = heading_width(c) + 1;
          if (i > 0) w = std::max(w, label_width);
        }
        format_heading(c, w);
      }
      c->heading_pos = c->formatted_heading.length;
      c->heading_left = 0;
      total_format(c);
      prev_beside = beside || starts;
    }
    if (prev_beside && l.cols.size() > group_start + 1) groups.emplace_back(group_start, l.cols.size() - 1);
    // The heading lines of each group, from the bottom up, across the
    // group only; they replace the heading of its first column.
    for (const auto &[a, b] : groups) {
      std::vector<std::vector<std::string>> pending;
      for (size_t i = a; i <= b; ++i) {
        std::vector<std::string> lines = lines_of(l.cols[i]->formatted_heading);
        std::reverse(lines.begin(), lines.end());
        pending.push_back(std::move(lines));
      }
      std::vector<std::string> built;
      for (;;) {
        bool any = false;
        for (auto &p : pending)
          any = any || !p.empty();
        if (!any) break;
        std::string line(static_cast<size_t>(l.indent), ' ');
        for (size_t i = a; i <= b; ++i) {
          auto &p = pending[i - a];
          if (!p.empty()) {
            line += p.front();
            p.erase(p.begin());
          } else {
            line.append(static_cast<size_t>(l.cols[i]->width), ' ');
          }
          line.append(static_cast<size_t>(l.spacing), ' ');
        }
        built.insert(built.begin(), trim_right(line));
      }
      std::string joined;
      for (size_t k = 0; k < built.size(); ++k) {
        if (k > 0) joined += static_cast<char>(AM);
        joined += built[k];
      }
      outcol *first = l.cols[a];
      release(first->formatted_heading);
      first->formatted_heading = owned(joined);
      first->heading_pos = first->formatted_heading.length;
      first->heading_left = 0;
    }
  }
  if (asked_vertical) {
    // The query block's option bit 1 keeps the headings.
    const bool keep = (l.block->flag & 1) != 0;
    for (outcol *c : l.cols) {
      if (!keep) {
        release(c->heading);
        release(c->formatted_heading);
      }
      c->effective_width = std::max(heading_width(c), c->width);
    }
  }
}

int heading_mode() {
  if (Flavor == FLAVOR_RXOPEN) return kModeRxOpen;
  if (Flavor == FLAVOR_INFORMATION) return kModeInformation;
  return 0;
}

// The page heading and the footing installed.
void install_headings(Layout &l) {
  stmthdr *h = l.h;
  const bool suppressed = (h->flags & kNoHeadings) != 0;
  if (h->flags & kNoPause)
    if (Pchan *c0 = channel(0); c0 != nullptr) c0->flags &= ~PF_PAUSE;
  if (!(h->flags & kHeadingSet) && !suppressed) {
    STR message = readmsg(KQMSG_PAGE_HEADING_TAIL);
    std::string tail = text(message);
    KQfree(message.data);
    while (!tail.empty() && (tail.back() == '\n' || static_cast<unsigned char>(tail.back()) == AM))
      tail.pop_back();
    STR built = h->page_heading;
    h->page_heading = STR{0, nullptr};
    // The sentence as typed (its quotes as written), cut to what a heading
    // holds: a heading that was not asked for never refuses a long one.
    STR sentence = h->typed_text.data != nullptr ? h->typed_text : h->text;
    if (sentence.length > kDefaultHeadingSentence) sentence.length = kDefaultHeadingSentence;
    AppendHeadingText(sentence, &h->page_heading, 1, 0);
    AppendHeadingText(view(tail), &h->page_heading, 0, 0);
    AppendHeadingText(built, &h->page_heading, 0, 0);
    release(built);
    h->flags |= kHeadingSet;
  } else if (h->flags & kHeadingSet) {
    AppendHeadingText(h->heading, &h->page_heading, 0, 1);
  } else if (l.pick) {
    AppendHeadingText(view(std::string(kNewLine)), &h->page_heading, 0, 0);
  }
  if (l.indent > 0 && !suppressed)
    AppendHeadingText(view(std::string(static_cast<size_t>(l.indent), ' ')), &h->page_heading, 0, 1);
  const int mode = heading_mode();
  Phfset(h->print_unit, 1, h->page_heading.length, h->page_heading.data, mode, l.indent);
  std::string footing = text(h->footing);
  while (footing.size() > 1 && footing.back() == ' ')
    footing.pop_back();
  if (h->flags & kFootingGiven) {
    if (l.indent > 0) footing = std::string(static_cast<size_t>(l.indent), ' ') + footing;
    Phfset(h->print_unit, 0, static_cast<int>(footing.size()),
           reinterpret_cast<const unsigned char *>(footing.data()), mode, 0);
  }
  if (suppressed && (h->flags & kAskedVertical) && (h->flags & kLabels))
    if (Pchan *c = channel(h->print_unit); c != nullptr) c->flags &= ~(PF_PAUSE | PF_PAGINATE);
}

void layout_buffer(Layout &l) {
  stmthdr *h = l.h;
  const size_t n = static_cast<size_t>(std::max(l.line_width, l.page_width)) * (NLSon ? 3 : 1);
  KQfree(h->layout_line.data);
  h->layout_line.data = static_cast<unsigned char *>(checked(KQmalloc(n + 1)));
  h->layout_line.length = 0;
}

} // namespace
} // namespace velmora::query

using namespace velmora::query;

extern "C" KQ_EXPORT void ReportLayout(void) {
  queryblock *b = compile_context().stmt;
  if (b == nullptr || b->header == nullptr) return;
  stmthdr *h = b->header;
  Layout l{h, b, {}};
  for (outcol *c = b->outcols; c != nullptr; c = c->next)
    l.cols.push_back(c);
  l.levels = h->break_levels;
  l.spacing = std::max<int>(h->column_spacing, 1);
  l.indent = h->margin_given ? h->margin : 0;
  l.page_width = channel_width(h->print_unit);
  l.pick = lexer().LexPickSyntax != 0;
  l.numbered = h->within_field >= 0;
  measure(l);
  if (h->kind == STMT_SREFORMAT || h->kind == STMT_REFORMAT) return;
  l.line_width += (l.count - 1) * l.spacing + l.indent;
  if (l.numbered) {
    l.line_width += l.spacing + 6;
    ++l.count;
  }
  if ((h->flags & kHeadingSet) || !(h->flags & kNoHeadings) || !l.pick) {
    const std::string nl = kNewLine;
    AppendHeadingText(view(nl), &h->page_heading, 0, 1);
  }
  if (!(h->flags & kVertical) && l.line_width <= l.page_width) {
    columnar(l);
  } else {
    vertical(l);
  }
  layout_buffer(l);
  h->column_spacing = static_cast<int16_t>(l.spacing);
  install_headings(l);
  if (parser().ItemList) l.line_width = l.page_width;
  h->line_width = static_cast<int16_t>(std::min(l.line_width, kWidthCap));
}
