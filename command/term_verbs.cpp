// The terminal's settings: TERM shows or sets the terminal and printer
// page sizes, the lines to skip, the line-feed delay, the form-feed
// handling, the backspace value and the terminal type, and copies the page
// settings into the print channels of the terminal (0) and the default
// printer (1); chg_ttype changes the terminal type; KQPROMPT sets the three
// prompt characters of the command level (the command prompt, the second
// prompt and the continuation prompt), each one character code or 0 for
// none.
#include "list_verbs_internal.h"
#include "verb_handlers.h"

#include "velmora/atvar.h"
#include "velmora/errlayer.h"
#include "velmora/errors.h"
#include "velmora/export.h"
#include "velmora/key_bindings.h"
#include "velmora/kqconfig.h"
#include "velmora/kqmsg.h"
#include "velmora/mainseg.h"
#include "velmora/nlsmap.h"
#include "velmora/nlstext.h"
#include "velmora/numbers.h"
#include "velmora/ppseg.h"
#include "velmora/print.h"
#include "velmora/print_context.h"
#include "velmora/service.h"
#include "velmora/session_verbs.h"
#include "velmora/term_settings.h"
#include "velmora/terminal_caps.h"
#include "velmora/terminal_input.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
KQ_EXPORT int KQMprompt = '>';
KQ_EXPORT int KQSprompt = '>';
KQ_EXPORT int KQCprompt = '+';
}

namespace velmora::command {
namespace {

constexpr int kKeyOff = 194;
constexpr int kKeyDefault = 503;

constexpr int kPageMin = 12, kPageMax = 32767;
constexpr int kFlavourRxOpen = 64;
constexpr unsigned char kTermFlagClearScreenPage = 0x8;
// The line-feed delay code 0 to 8 as the mode word's two fields, and the
// code each pair of fields reads back as.
constexpr uint32_t kDelayLow[9] = {0, 0, 2, 3, 2, 3, 1, 1, 1};
constexpr uint32_t kDelayHigh[9] = {0, 1, 0, 0, 1, 1, 0, 1, 1};
constexpr int kDelayReadBack[8] = {0, 1, 6, 7, 2, 4, 3, 5};
constexpr uint32_t kModeFormFeed = 0x8;

std::string at_string(int index) {
  const vdesc &v = ATvar[index];
  return v.type == VD_STRING && v.w0.len > 0
             ? std::string(reinterpret_cast<const char *>(v.w1.data), static_cast<size_t>(v.w0.len))
             : std::string();
}

// The arena copy of the terminal's clear-screen string (0 when none).
uint32_t g_clrs = 0;
uint32_t g_clrs_len = 0;

void set_clrs(const std::string &text) {
  const uint32_t old = g_clrs;
  g_clrs = 0;
  g_clrs_len = static_cast<uint32_t>(text.size());
  if (!text.empty()) {
    auto *copy = static_cast<unsigned char *>(Pmalloc(text.size() + 1));
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = 0;
    g_clrs = pp_addr(copy);
  }
  Pchan *d = Pctrl[0].pchan;
  if (d && old != 0 && d->newpage == old) {
    d->newpage = g_clrs;
    d->newpage_len = g_clrs_len;
  }
  if (old != 0) Pfree(pp_ptr(old));
}

// The arena's "CR LF FF" block that channel 0's line end points into (set
// up with the print channels), or 0 when it is not there.
uint32_t crlf_block() {
  const Pchan *d = Pctrl[0].pchan;
  if (!d || d->lineend == 0) return 0;
  const unsigned char *p = pp_ptr(d->lineend - 1);
  return p[0] == '\r' && p[1] == '\n' && p[2] == '\f' ? d->lineend - 1 : 0;
}

} // namespace

int line_feed_delay(uint32_t mode) {
  return kDelayReadBack[(((mode >> 4) & 3u) + 2 * ((mode >> 1) & 3u)) & 7u];
}

uint32_t with_line_feed_delay(uint32_t mode, int code) {
  mode &= ~(0x6u | 0x30u);
  return mode | (kDelayLow[code] << 1) | (kDelayHigh[code] << 4);
}

void recompute_page_body(Pchan *d) {
  int body = d->length - d->top - d->bottom - d->foot_lines - d->head_lines;
  if (d->flags & PF_PAUSE) --body;
  d->body = static_cast<int16_t>(body);
}

namespace {

void show_settings() {
  TermRecord *t = term();
  const uint32_t mode = pp_word(PPS_TERM_DELAYS);
  printmsg(KQMSG_TERM_HEADING);
  printmsg(KQMSG_TERM_WIDTHS, t->width, t->printer_width);
  printmsg(KQMSG_TERM_DEPTHS, t->depth, t->printer_depth);
  printmsg(KQMSG_TERM_SKIP, Flavor == kFlavourRxOpen ? t->top : t->bottom);
  printmsg(KQMSG_TERM_DELAY, line_feed_delay(mode));
  printmsg(KQMSG_TERM_FORM_FEED, (mode & kModeFormFeed) ? 3 : 2);
  printmsg(KQMSG_TERM_BACKSPACE, static_cast<int>(ppseg_base()[PPS_BACKSPACE]));
  if (NLSon) {
    const std::string term_map = terminal_map_name(), aux_map = aux_map_name();
    std::printf("Term map  : %.*s\n", static_cast<int>(term_map.size()), term_map.data());
    std::printf("AUX map   : %.*s\n", static_cast<int>(aux_map.size()), aux_map.data());
    std::fflush(stdout);
  }
  const std::string type = at_string(AT_TERM_TYPE) + "\n";
  Pprint(0, static_cast<int>(type.size()), reinterpret_cast<const unsigned char *>(type.data()));
}

std::vector<std::string> split_commas(const std::string &word) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t e = word.find(',', start);
    out.push_back(word.substr(start, e == std::string::npos ? std::string::npos : e - start));
    if (e == std::string::npos) return out;
    start = e + 1;
  }
}

bool is_number(const std::string &f) {
  return numform(STR{static_cast<int32_t>(f.size()),
                     reinterpret_cast<unsigned char *>(const_cast<char *>(f.data()))}) != 0;
}

// A map field: DEFAULT stands for the terminal description's own map, or
// the configured default terminal map when the description has none.
std::string map_word(const std::string &field, const std::string &described) {
  if (voc_keyword(field) != kKeyDefault) return field;
  if (!described.empty()) return described;
  return configured_map_name(KQC_NLSDEFTERMMAP);
}

int set_settings(const std::string &word) {
  std::vector<std::string> f = split_commas(word);
  f.resize(std::max<size_t>(f.size(), 11));
  TermRecord *t = term();
  Pchan *c0 = Pctrl[0].pchan;
  Pchan *c1 = Pctrl[1].pchan;
  uint32_t mode = pp_word(PPS_TERM_DELAYS);
  int delay = line_feed_delay(mode);
  int form_feed = (mode & kModeFormFeed) ? 3 : 2;
  bool width_given = false, depth_given = false;
  for (int i = 0; i < 8; ++i) {
    const std::string &v = f[static_cast<size_t>(i)];
    if (v.empty()) continue;
    if (!is_number(v)) {
      chg_ttype(v.c_str());
      continue;
    }
    const long n = std::strtol(v.c_str(), nullptr, 10);
    const bool page_ok = n >= kPageMin && n <= kPageMax;
    switch (i) {
    case 0:
      if (!page_ok) return printmsg(KQMSG_TERM_BAD_WIDTH), -1;
      t->width = static_cast<int16_t>(n);
      if (c0) c0->width = t->width;
      width_given = true;
      break;
    case 1:
      if (!page_ok) return printmsg(KQMSG_TERM_BAD_DEPTH), -1;
      t->depth = static_cast<int16_t>(n);
      if (c0) {
        c0->length = t->depth;
        recompute_page_body(c0);
      }
      depth_given = true;
      break;
    case 2:
      if (n < 0 || n > kPageMax) return printmsg(KQMSG_TERM_BAD_SKIP), -1;
      if (Flavor == kFlavourRxOpen) {
        t->top = static_cast<int16_t>(n);
        t->bottom = 0;
      } else {
        t->bottom = static_cast<int16_t>(n);
        t->top = 0;
      }
      if (c0) {
        c0->top = t->top;
        c0->bottom = t->bottom;
        recompute_page_body(c0);
      }
      break;
    case 3:
      delay = static_cast<int>(std::clamp<long>(n, 0, 8));
      break;
    case 4:
      form_feed = static_cast<int>(std::clamp<long>(n, 0, 3));
      break;
    case 5:
      ppseg_base()[PPS_BACKSPACE] = static_cast<unsigned char>(n);
      break;
    case 6:
      if (!page_ok) return printmsg(KQMSG_TERM_BAD_PRINTER_WIDTH), -1;
      t->printer_width = static_cast<int16_t>(n);
      if (c1) c1->width = t->printer_width;
      break;
    case 7:
      if (!page_ok) return printmsg(KQMSG_TERM_BAD_PRINTER_DEPTH), -1;
      t->printer_depth = static_cast<int16_t>(n);
      if (c1) {
        c1->length = t->printer_depth;
        recompute_page_body(c1);
      }
      break;
    }
  }
  // Fields 9 to 11: a terminal type alone, or the maps and a type.
  if (f[9].empty() && f[10].empty()) {
    if (!f[8].empty()) chg_ttype(f[8].c_str());
  } else {
    if (!NLSon) {
      warning(KQMSG_MAPS_NEED_NLS);
      return -1;
    }
    if (!f[10].empty()) chg_ttype(f[10].c_str());
    if (!f[8].empty()) {
      const std::string name = map_word(f[8], Terminfo->map_name);
      if (const int rc = use_terminal_map(name); rc != 0) {
        warning(KQMSG_NO_MAP, name.c_str());
        return rc;
      }
    }
    if (!f[9].empty()) {
      const std::string name = map_word(f[9], Terminfo->aux_map_name);
      if (const int rc = NLSfindmap(static_cast<int>(name.size()), name.data(), nullptr, nullptr, nullptr);
          rc != 0) {
        warning(KQMSG_NO_MAP, name.c_str());
        return rc;
      }
      set_aux_map_name(name);
    }
  }
  // Finishing: sizes from the terminal description where none was given,
  // then the channels, the page-end strings and the mode word.
  if (!width_given) {
    const int cols = Terminfo->columns - (Terminfo->auto_wrap && !Terminfo->deferred_wrap ? 1 : 0);
    if (cols > 0) t->width = static_cast<int16_t>(cols);
  }
  if (!depth_given && Terminfo->lines > 0) t->depth = static_cast<int16_t>(Terminfo->lines);
  const uint32_t block = crlf_block();
  if (c0) {
    c0->width = t->width;
    c0->length = t->depth;
    c0->top = t->top;
    c0->bottom = t->bottom;
    recompute_page_body(c0);
    if (form_feed >= 2) {
      c0->newpage = g_clrs;
      c0->newpage_len = g_clrs_len;
    } else if (block) {
      c0->newpage = block;
      c0->newpage_len = 2;
    }
  }
  if (c1) {
    c1->width = t->printer_width;
    c1->length = t->printer_depth;
    recompute_page_body(c1);
    if (block) {
      c1->newpage = form_feed >= 1 ? block + 2 : block + 1;
      c1->newpage_len = 1;
    }
  }
  mode = form_feed == 3 ? (mode | kModeFormFeed) : (mode & ~kModeFormFeed);
  pp_set(PPS_TERM_DELAYS, with_line_feed_delay(mode, delay));
  termset();
  return 0;
}

} // namespace

int use_terminal_map(std::string_view name) {
  void *in = nullptr, *out = nullptr;
  uint32_t id = 0;
  const int rc = NLSfindmap(static_cast<int>(name.size()), name.data(), &in, &out, &id);
  if (rc == 0) set_terminal_map(name, in, out);
  return rc;
}

int verb_term(SentenceWords &words) {
  const std::optional<std::string> w = words.next();
  if (!w) {
    show_settings();
    return 0;
  }
  return set_settings(*w);
}

namespace {

// The first character of word; with NLS on a whole UTF-8 code point.
int first_character(const std::string &word) {
  const auto *b = reinterpret_cast<const unsigned char *>(word.data());
  if (!NLSon || b[0] < 0xC0 || word.size() < 2) return b[0];
  const int extra = b[0] >= 0xF0 ? 3 : b[0] >= 0xE0 ? 2 : 1;
  if (word.size() < static_cast<size_t>(extra) + 1) return b[0];
  int cp = b[0] & (0x3F >> extra);
  for (int i = 1; i <= extra; ++i)
    cp = (cp << 6) | (b[i] & 0x3F);
  return cp;
}

// One prompt word: absent gives the default, an empty quoted word or OFF
// gives none, anything else its first character.
int prompt_from(const std::optional<std::string> &w, bool quoted, int absent) {
  if (!w) return absent;
  if (w->empty() || (!quoted && voc_keyword(*w) == kKeyOff)) return 0;
  return first_character(*w);
}

} // namespace

int verb_kqprompt(SentenceWords &words) {
  bool q1 = false, q2 = false, q3 = false;
  const std::optional<std::string> w1 = words.next_token(&q1);
  const std::optional<std::string> w2 = words.next_token(&q2);
  const std::optional<std::string> w3 = words.next_token(&q3);
  KQMprompt = prompt_from(w1, q1, '>');
  KQSprompt = prompt_from(w2, q2, KQMprompt);
  KQCprompt = prompt_from(w3, q3, '+');
  return 0;
}

} // namespace velmora::command

using namespace velmora::command;

extern "C" {

KQ_EXPORT int chg_ttype(const char *name) {
  set_at_text(AT_TERM_TYPE, name ? name : "");
  // The environment's TERM names the description that is loaded.
  export_session_env();
  tinfo_init();
  sinit();
  set_clrs(velmora::Terminfo->clear_screen);
  if (Pchan *d = Pctrl[0].pchan; d && (velmora::ppseg_base()[PPS_TERM_FLAGS] & kTermFlagClearScreenPage)) {
    d->newpage = g_clrs;
    d->newpage_len = g_clrs_len;
  }
  // The description's own maps, when they are known, become the
  // terminal's and the auxiliary printer's.
  if (NLSon) {
    const std::string &map = velmora::Terminfo->map_name;
    if (!map.empty()) velmora::command::use_terminal_map(map);
    const std::string &aux = velmora::Terminfo->aux_map_name;
    if (!aux.empty() && NLSfindmap(static_cast<int>(aux.size()), aux.data(), nullptr, nullptr, nullptr) == 0)
      velmora::set_aux_map_name(aux);
  }
  return 0;
}
}
