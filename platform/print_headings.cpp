// Headings and footings: compiling the text with its option codes once
// (Phfset) and expanding it on every page (Phfprint).
//
// Compiled form: literal bytes and control bytes; 255 (centre), 253 and 252
// (page number), 250, 249 and 248 (report values) are followed by a width
// byte. 254 date, 251 time and date, 247 line break, 246 gap, 245 restart
// page numbering.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "print_internal.h"
#include "velmora/print_heading_conv.h"
#include "velmora/errors.h"
#include "velmora/print_context.h"

namespace velmora::print {

namespace {
// The run-time layer's conversion of today's date or the time by a code,
// in the locale's conventions (installed at start-up).
HeadingConversion g_heading_conversion = nullptr;
} // namespace

// The installed conversion takes precedence for every code. The strftime fallback knows two forms
// of each kind: a date code other than D2- gives day, month and year, a time code other than MTHSL
// gives the 24-hour clock.
std::string conv_text(const char *code, bool date) {
  if (g_heading_conversion != nullptr) return g_heading_conversion(code, date);
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  const char *fmt = "%H:%M:%S"; // MTS
  if (date)
    fmt = std::strcmp(code, "D2-") == 0 ? "%m-%d-%y" : "%d %b %Y"; // D2- or DL
  else if (std::strcmp(code, "MTHSL") == 0)
    fmt = "%I:%M:%S%p";
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

} // namespace velmora::print

namespace velmora {
void set_heading_conversion(HeadingConversion conversion) { print::g_heading_conversion = conversion; }
} // namespace velmora

using namespace velmora;
using namespace velmora::print;

namespace {

constexpr unsigned char kCentre = 255, kDate = 254, kPageGrow = 253, kPage = 252, kTime = 251,
                        kBreakValue = 250, kFileName = 249, kRecordKey = 248, kLine = 247, kGap = 246,
                        kRestart = 245;

// The compiler must write a width byte after exactly these codes, since line_breaks and Phfprint
// step two bytes for them; a disagreement would make a width read as text or as a code.
bool takes_width(unsigned char c) {
  return c == kCentre || c == kPageGrow || c == kPage || c == kBreakValue || c == kFileName ||
         c == kRecordKey;
}

struct Compiled {
  std::string text;
  bool no_pause = false;
};

Compiled compile(const unsigned char *src, int len, int options, int indent, int page_width) {
  Compiled out;
  std::string &o = out.text;
  bool literal_mode = false; // after Q
  const bool counted = (options & 5) != 0;
  auto width_byte = [](int w) { return static_cast<char>(w > 255 ? 255 : w < 0 ? 0 : w); };
  int i = 0;
  while (i < len) {
    unsigned char c = src[i];
    if (c == '\'') {
      // A quote before one of these characters is an escape, so '' gives one quote and '^ a plain
      // caret. The test against 0 is needed because strchr also matches the terminator of its
      // list.
      if (i + 1 < len && std::strchr("'\\]^", src[i + 1]) && src[i + 1] != 0) {
        o += static_cast<char>(src[i + 1]);
        i += 2;
        continue;
      }
      // An option group up to the closing quote.
      int start = i++;
      // The group's output and flags are held back until its end, because one unknown letter turns
      // the whole group into literal text.
      std::string group;
      bool bad = false, set_no_pause = false, set_q = false;
      while (i < len && src[i] != '\'') {
        unsigned char l = static_cast<unsigned char>(std::toupper(src[i]));
        ++i;
        // Reports whether a digit was there, so that a written 0 can be told from no number at
        // all.
        auto digits = [&](bool *present) {
          int v = 0;
          *present = false;
          while (i < len && std::isdigit(src[i]))
            v = v * 10 + (src[i++] - '0'), *present = true;
          return v;
        };
        bool has = false;
        switch (l) {
        case 'C': {
          int v = digits(&has);
          group += static_cast<char>(kCentre);
          group += width_byte(v ? v : page_width);
          break;
        }
        case 'D':
          if (counted)
            group += conv_text("D2-", true);
          else
            group += static_cast<char>(kDate);
          break;
        case 'L':
          group += static_cast<char>(kLine);
          group.append(static_cast<size_t>(indent > 0 ? indent : 0), ' ');
          break;
        // With counted options the run of letters gives the field width: PPP is 3 wide, while P6
        // is 6 wide through its number. Without them a field with no number is 4 wide.
        case 'P': {
          int run = 1;
          while (i < len && std::toupper(src[i]) == 'P')
            ++run, ++i;
          int v = digits(&has);
          group += static_cast<char>((options & 4) ? kPageGrow : kPage);
          group += width_byte(has ? v : counted ? run : 4);
          break;
        }
        case 'S':
          group += static_cast<char>(kPage);
          group += width_byte(1);
          break;
        case 'T':
          if (counted)
            group += conv_text("MTS", false) + "  " + conv_text("D2-", true);
          else
            group += static_cast<char>(kTime);
          break;
        case 'N':
          set_no_pause = true;
          break;
        case 'B':
          group += static_cast<char>(kBreakValue), group += width_byte(digits(&has));
          break;
        case 'F':
          group += static_cast<char>(kFileName), group += width_byte(digits(&has));
          break;
        case 'R':
          group += static_cast<char>(kRecordKey), group += width_byte(digits(&has));
          break;
        // Option bit 4 makes this the page restart, which takes no number: a digit after it falls
        // to the default case and spoils the group. Without the bit it acts as R.
        case 'I':
          if (options & 4) {
            group += static_cast<char>(kRestart);
          } else {
            group += static_cast<char>(kRecordKey);
            group += width_byte(digits(&has));
          }
          break;
        case 'G':
          group += static_cast<char>(kGap);
          break;
        case 'Q':
          set_q = true;
          break;
        default:
          bad = true;
          break;
        }
      }
      // A group that is never closed runs to the end of the text and is still applied. A bad one
      // is copied with its quotes.
      int end = i < len ? i + 1 : i; // past the closing quote
      if (bad) {
        o.append(reinterpret_cast<const char *>(src + start), static_cast<size_t>(end - start));
      } else {
        o += group;
        if (set_no_pause) out.no_pause = true;
        if (set_q) literal_mode = true;
      }
      i = end;
      continue;
    }
    if (!literal_mode && c == '\\') {
      o += static_cast<char>(kTime);
    } else if (!literal_mode && c == ']') {
      o += static_cast<char>(kLine);
    } else if (!literal_mode && c == '^') {
      // With counted options ^^^ is one field 3 wide; otherwise each caret is a field of its own,
      // 4 wide.
      int run = 1;
      if (counted)
        while (i + run < len && src[i + run] == '^')
          ++run;
      o += static_cast<char>(kPage);
      o += width_byte(counted ? run : 4);
      i += run;
      continue;
    } else {
      o += static_cast<char>(c);
    }
    ++i;
  }
  // Drops the indent blanks after a closing line break. Left in place, they would hide the break
  // from Phfset, which would then add a second one to a heading.
  if (indent > 0 && o.size() >= static_cast<size_t>(indent) + 1 &&
      static_cast<unsigned char>(o[o.size() - indent - 1]) == kLine &&
      o.find_first_not_of(' ', o.size() - indent) == std::string::npos)
    o.resize(o.size() - indent);
  return out;
}

// Counts the line breaks of a compiled text (width bytes are skipped).
int line_breaks(const unsigned char *t) {
  int n = 0;
  for (; *t; ++t) {
    if (takes_width(*t)) {
      ++t; // the width byte, which may be 0
    } else if (*t == kLine) {
      ++n;
    }
  }
  return n;
}

// Width 0 keeps the whole value; otherwise the result has exactly that width: ABCDE in 3 gives
// ABC, and AB in 4 gets two blanks.
std::string fit(const std::string &value, int width) {
  if (width == 0) return value;
  std::string v = value.substr(0, static_cast<size_t>(width));
  v.resize(static_cast<size_t>(width), ' ');
  return v;
}

} // namespace

extern "C" {

KQ_EXPORT void Phfset(int channel, int is_heading, int length, const unsigned char *text, int options,
                      int indent) {
  if (channel < 0 || channel >= PCHANNELS) return;
  if (length > 2048) fatal(KQMSG_HEADING_TOO_LONG);
  ensure_open(channel);
  Pchan *d = chan(channel);
  uint32_t &word = is_heading ? d->heading : d->footing;
  int16_t &count = is_heading ? d->head_lines : d->foot_lines;
  arena_free(word);
  count = 0;
  // An empty text removes the heading or footing. Paging stops only when the other one is absent
  // too.
  if (length <= 0) {
    compute_body(d);
    if (d->heading == 0 && d->footing == 0) d->flags &= ~(PF_PAGINATE | PF_NEWPAGE);
    return;
  }
  Compiled c = compile(text, length, options, indent, d->width);
  // A heading must end its last line so that the body starts on a new one; a footing is left as
  // written.
  if (is_heading && (c.text.empty() || static_cast<unsigned char>(c.text.back()) != kLine))
    c.text += static_cast<char>(kLine);
  // The size is passed because width bytes may be 0, and the extra byte leaves room for the zero
  // at which line_breaks and Phfprint stop.
  word = arena_copy(c.text.data(), c.text.size(), 1);
  count = word ? static_cast<int16_t>(line_breaks(pp_ptr(word)) + 1) : 0;
  // The pause is decided anew when it is already on, or when option bit 2 or 8 is given for an
  // interactive channel 0. The N code turns it off.
  bool interactive = pp_word(PPS_INTERACTIVE) & 1;
  if ((d->flags & PF_PAUSE) || ((options & 0xA) && channel == 0 && interactive)) {
    if (channel == 0 && !c.no_pause)
      d->flags |= PF_PAUSE;
    else
      d->flags &= ~PF_PAUSE;
  }
  // Only a channel that was not paging yet starts a new page and line count; one already paging
  // keeps its place on the current page.
  if (!(d->flags & PF_PAGINATE)) {
    d->flags |= PF_PAGINATE | PF_NEWPAGE;
    d->lines = 0;
  }
  compute_body(d);
  if (Flavor == 2 && (options & 16) && d->path && !(d->flags & PF_PRINTED)) Pnewpage(channel);
}

// Collects one output line at a time and lets finish lay it out and write it. Gaps, centring and
// trimming belong to the current line and are reset after it.
KQ_EXPORT void Phfprint(int channel, int is_heading) {
  if (channel < 0 || channel >= PCHANNELS) return;
  ensure_open(channel);
  check_output(channel);
  Pchan *d = chan(channel);
  const uint32_t word = is_heading ? d->heading : d->footing;
  if (word == 0) return;
  if (!is_heading) {
    // The footing starts on a line of its own.
    write_lineend(channel);
    d->flags |= PF_BOL;
  }
  // A width byte may be 0: the walk below steps over width bytes rather
  // than reading the text as a C string.
  const unsigned char *t = pp_ptr(word);
  std::string line;
  std::vector<size_t> gaps;
  int centre = 0;
  bool trim = false;
  // At least 1, because finish divides by it.
  const int width = d->width > 0 ? d->width : 1;
  auto finish = [&](bool last) {
    if (trim) {
      size_t e = line.find_last_not_of(' ');
      line.resize(e == std::string::npos ? 0 : e + 1);
    }
    int cols = static_cast<int>(line.size());
    // The free columns are shared equally among the gaps: 60 columns of text in 80 with two gaps
    // give 10 each, or 5 each when the line is also centred.
    if (!gaps.empty() && cols < width) {
      int share = (width - cols) / static_cast<int>(gaps.size());
      if (centre && share >= 2) share /= 2;
      // Working from the last gap back keeps the earlier positions valid while blanks are
      // inserted.
      for (size_t g = gaps.size(); g-- > 0;)
        line.insert(gaps[g], static_cast<size_t>(share), ' ');
    }
    if (centre) {
      int pad = (centre - static_cast<int>(line.size())) / 2;
      if (pad > 0) line.insert(0, static_cast<size_t>(pad), ' ');
    }
    // Counts the extra rows of a line that wraps: 200 columns at width 80 add 2, exactly 80 add
    // none.
    if (line.size() > static_cast<size_t>(width))
      d->lines = static_cast<int16_t>(d->lines + (line.size() - 1) / width);
    if (!line.empty()) emit(channel, reinterpret_cast<const unsigned char *>(line.data()), line.size(), false);
    if (!last) {
      write_lineend(channel);
      d->flags |= PF_BOL;
    }
    line.clear();
    gaps.clear();
    centre = 0;
    trim = false;
  };
  // The blanks that pad a value are trimmed if nothing literal follows it on the line. A heading
  // that has grown too wide is ended after the value, and that added line is counted here.
  auto append_value = [&](const std::string &v) {
    line += v;
    trim = true;
    if (is_heading && static_cast<int>(line.size()) > width) {
      finish(false);
      d->lines++;
    }
  };
  for (;;) {
    unsigned char c = *t;
    if (c == 0) break;
    unsigned char w = takes_width(c) ? t[1] : 0;
    t += takes_width(c) ? 2 : 1; // a width byte always follows, even 0
    switch (c) {
    case kLine:
      finish(false);
      continue;
    case kDate:
      line += conv_text("DL", true);
      trim = false;
      continue;
    case kTime:
      line += conv_text("MTHSL", false) + "  " + conv_text("DL", true);
      trim = false;
      continue;
    case kPage:
    case kPageGrow: {
      char num[32];
      std::snprintf(num, sizeof num, "%*d", w, d->page);
      // A page number wider than its field either pushes the text right or, for kPageGrow, takes
      // columns from the text before it: page 1234 in a field of 2 removes 2 characters, so the
      // right edge stays put.
      int extra = static_cast<int>(std::strlen(num)) - w;
      if (c == kPageGrow && extra > 0)
        line.resize(line.size() > static_cast<size_t>(extra) ? line.size() - extra : 0);
      line += num;
      trim = true;
      continue;
    }
    case kBreakValue:
      append_value(fit(report_break_value, w));
      continue;
    case kFileName:
      append_value(fit(report_file_name, w));
      continue;
    case kRecordKey:
      append_value(fit(report_record_key, w));
      continue;
    case kCentre:
      centre = w;
      continue;
    case kGap:
      gaps.push_back(line.size());
      continue;
    case kRestart:
      // One request restarts the numbering once. Page fields earlier in the heading have already
      // used the old number; those after this code show 1.
      if (is_heading && report_page_restart) {
        d->page = 1;
        report_page_restart = false;
      }
      continue;
    default:
      line += static_cast<char>(c);
      trim = false;
      // The character that passes the width moves to the next line: at width 80 the 81st starts a
      // new one. Footings are not broken here, and finish counts their wrapped rows.
      if (is_heading && static_cast<int>(line.size()) > width) {
        char last = line.back();
        line.pop_back();
        finish(false);
        d->lines++;
        line += last;
      }
    }
  }
  finish(true);
}
}
