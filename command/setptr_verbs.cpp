// SETPTR shows or changes the settings of one print unit of the session:
// page size and margins, the mode (discard, printer job, assigned device,
// hold file) and the options of the job. The new descriptor is built
// apart, shown, confirmed and installed in one step, so a refused or
// declined change leaves the unit as it was. SETPTR.DEFAULT makes unit 0's
// settings the system-wide default definition in the main segment.
#include "device_verbs.h"

#include "../platform/print_hold_store.h"
#include "../platform/print_internal.h"
#include "list_verbs_internal.h"
#include "velmora/administrator.h"
#include "velmora/errors.h"
#include "velmora/kqmsg.h"
#include "velmora/mainseg.h"
#include "velmora/nlsmap.h"
#include "velmora/nlstext.h"
#include "velmora/ppseg.h"
#include "velmora/print.h"
#include "velmora/service.h"
#include "velmora/terminal_input.h"

#include <unistd.h>

#include <array>
#include <cctype>
#include <cstring>
#include <ctime>
#include <vector>

namespace velmora::command {

using print::arena_free;
using print::chan;

namespace {

// Option keyword numbers.
namespace opt {
// The switch in parse_options has no case for kNext and kUnique: they count only as the first word
// of kName's value, and as options of their own they are reported as unknown.
constexpr int kNext = 60, kBrief = 62, kName = 260, kForm = 261, kNoPaginate = 262, kNoBanner = 263;
constexpr int kCopies = 264, kPrinter = 265, kDefer = 266, kEndFf = 267, kCarriage = 268, kLineNum = 269;
constexpr int kNoEndFf = 270, kInherit = 271, kUnsupported = 272, kKeepOpen = 273, kNoKeepOpen = 274;
constexpr int kPriority = 275, kPaginate = 276, kHold = 277, kFirst = 278, kLast = 279, kReport = 280;
constexpr int kRetain = 281, kNoHold = 282, kNoRetain = 283, kUnique = 284, kBannerDefault = 330;
constexpr int kNoBody = 331, kBody = 332, kFourth = 363, kMap = 402, kBold = 607, kItalic = 608;
constexpr int kFont = 609, kFontSize = 610, kSpacing = 611, kTab = 612, kGdi = 614, kRaw = 615;
} // namespace opt

constexpr int kMaxOptions = 19; // the option list holds 19 options and its end marker
constexpr size_t kMapNameMax = 32;
constexpr int kMaxUnit = 255;
constexpr const char *kNoWord = "No"; // the refusal answer; its first letter counts
constexpr uint32_t kBit10 = 0x400u, kBit11 = 0x800u, kRunState = 0xC000000u;

// The strings of a descriptor while it is built.
struct Strings {
  // These are copies, so the new settings can be edited while the installed descriptor keeps its
  // own arena strings. Heading and footing are not carried here; an installed change starts with
  // both empty.
  std::string path, banner, form, printer, fourth, font, map;
};

// A zero word means no string; arena_string keeps the same rule in the other direction.
std::string cstr_of(uint32_t word) {
  return word ? std::string(reinterpret_cast<const char *>(pp_ptr(word))) : std::string();
}

Strings strings_of(const Pchan &d) {
  Strings s;
  s.path = cstr_of(d.path);
  s.banner = cstr_of(d.banner);
  s.form = cstr_of(d.form);
  s.printer = cstr_of(d.printer);
  s.fourth = cstr_of(d.fourth);
  s.font = cstr_of(d.font);
  // The map name is read by its stored length, not up to a terminator as the other strings are.
  if (d.map_name) s.map = std::string(reinterpret_cast<const char *>(pp_ptr(d.map_name)), d.map_len);
  return s;
}

void set_bit(uint32_t &flags, uint32_t bit, bool on) {
  flags = on ? flags | bit : flags & ~bit;
}

// Lines left for text on a page: length 66 with top 3, bottom 3 and one line each of heading and
// footing gives 58, or 57 when PF_PAUSE takes a line. It must run again after any of these values
// changes.
void compute_body(Pchan &d) {
  d.body = static_cast<int16_t>(d.length - ((d.flags & PF_PAUSE) ? 1 : 0) - d.top - d.head_lines -
                                d.foot_lines - d.bottom);
}

// The installed descriptor of a channel, or null.
Pchan *installed(int channel) {
  Pchan *d = chan(channel);
  return d != nullptr && (d->flags & PF_INUSE) ? d : nullptr;
}

// Splits the rest of the sentence at commas, as typed.
std::vector<std::string> comma_fields(const std::string &rest) {
  // Gives at least one field even for an empty sentence, which lets verb_setptr read fields[0]
  // without a check. Blanks are dropped only before the first field.
  std::vector<std::string> out;
  size_t p = 0;
  while (p < rest.size() && (rest[p] == ' ' || rest[p] == '\t'))
    ++p;
  for (;;) {
    const size_t c = rest.find(',', p);
    out.push_back(rest.substr(p, c == std::string::npos ? std::string::npos : c - p));
    if (c == std::string::npos) break;
    p = c + 1;
  }
  return out;
}

std::string skip_blanks(const std::string &s) {
  size_t p = 0;
  while (p < s.size() && (s[p] == ' ' || s[p] == '\t'))
    ++p;
  return s.substr(p);
}

std::string first_word(const std::string &s) {
  const std::string t = skip_blanks(s);
  return t.substr(0, t.find_first_of(" \t"));
}

// The settings the options chose; nothing means not given.
struct Options {
  bool brief = false, inherit = false, unique = false, next = false;
  std::optional<std::string> banner, form, printer, fourth, font, map;
  std::optional<int> copies, defer, priority, first, last, font_size, tab;
  std::optional<double> spacing;
  std::optional<bool> paginate, nobanner, endff, carriage, linenum, keepopen, hold, retain, report;
  std::optional<bool> gdi, raw, bold, italic;
  std::optional<bool> body; // true computed, false zero
};

enum class Parse { Ok, Fail };

// Each field is a keyword followed by its value, and a later option overrides an earlier one. An
// unknown word or a bad time only warns and parsing goes on; a malformed number fails the whole
// command.
Parse parse_options(const std::vector<std::string> &fields, size_t first, Options &o) {
  int count = 0;
  for (size_t i = first; i < fields.size(); ++i) {
    const std::string word = first_word(fields[i]);
    std::string value = skip_blanks(fields[i]);
    // " COPIES  3" gives the word "COPIES" and the value "3"; blanks after the value stay.
    value = skip_blanks(value.substr(std::min(value.size(), word.size())));
    // Empty fields count too, so the limit is on positions after the mode, not on recognised
    // options.
    if (++count > kMaxOptions) {
      // The option list is bounded: further options are refused one by one.
      warning(KQMSG_UNKNOWN_OPTION, word.c_str());
      continue;
    }
    const int k = word.empty() ? 0 : voc_keyword(word);
    auto integer = [&](std::optional<int> &into) {
      std::optional<long> n = parse_integer(value);
      if (!n) {
        warning(KQMSG_SETPTR_BAD_VALUE, value.c_str());
        return false;
      }
      into = static_cast<int>(*n);
      return true;
    };
    switch (k) {
    case opt::kBrief:
      o.brief = true;
      break;
    case opt::kName: {
      // One leading kNext or kUnique word is taken off and the rest of the value becomes the
      // banner, which may then be empty.
      const std::string w = first_word(value);
      const int wk = w.empty() ? 0 : voc_keyword(w);
      if (wk == opt::kNext || wk == opt::kUnique) {
        if (wk == opt::kNext) o.next = true;
        if (wk == opt::kUnique) o.unique = true;
        value = skip_blanks(skip_blanks(value).substr(w.size()));
      }
      o.banner = value;
      // Giving a banner turns it on only when nothing was chosen before; an earlier kNoBanner
      // stays in force and the text is merely kept.
      if (!o.nobanner) o.nobanner = false;
      break;
    }
    case opt::kForm:
      o.form = value;
      break;
    case opt::kNoPaginate:
      o.paginate = false;
      break;
    case opt::kNoBanner:
      o.nobanner = true;
      break;
    case opt::kCopies:
      if (!integer(o.copies)) return Parse::Fail;
      break;
    case opt::kPrinter:
      o.printer = first_word(value);
      break;
    case opt::kDefer: {
      // A missing value and an unreadable time both end as 0, which leaves the start time not
      // given.
      const time_t t = value.empty() ? 0 : parse_when(value.c_str());
      if (t == 0)
        warning(KQMSG_BAD_TIME, value.c_str());
      else
        o.defer = static_cast<int>(t);
      break;
    }
    case opt::kEndFf:
      o.endff = true;
      break;
    case opt::kCarriage:
      o.carriage = true;
      break;
    case opt::kLineNum:
      o.linenum = true;
      break;
    case opt::kNoEndFf:
      o.endff = false;
      break;
    case opt::kInherit:
      o.inherit = true;
      break;
    case opt::kUnsupported:
      warning(KQMSG_NOT_SUPPORTED_WORD, word.c_str());
      break;
    case opt::kKeepOpen:
      o.keepopen = true;
      break;
    case opt::kNoKeepOpen:
      o.keepopen = false;
      break;
    case opt::kPriority:
      if (!integer(o.priority)) return Parse::Fail;
      break;
    case opt::kPaginate:
      o.paginate = true;
      break;
    case opt::kHold:
      o.hold = true;
      break;
    case opt::kFirst:
      if (!integer(o.first)) return Parse::Fail;
      break;
    case opt::kLast:
      if (!integer(o.last)) return Parse::Fail;
      break;
    case opt::kReport:
      o.report = true;
      break;
    case opt::kRetain:
      o.retain = true;
      break;
    case opt::kNoHold:
      o.hold = false;
      break;
    case opt::kNoRetain:
      o.retain = false;
      break;
    case opt::kBannerDefault:
      // Goes back to "not given", so verb_setptr picks the default as if no banner choice had been
      // made.
      o.nobanner.reset();
      break;
    case opt::kNoBody:
      o.body = false;
      break;
    case opt::kBody:
      o.body = true;
      break;
    case opt::kFourth:
      o.fourth = value;
      break;
    case opt::kMap:
      o.map = first_word(value).substr(0, kMapNameMax);
      break;
    case opt::kBold:
      o.bold = true;
      break;
    case opt::kItalic:
      o.italic = true;
      break;
    case opt::kFont:
      o.font = value;
      break;
    case opt::kFontSize:
      if (!integer(o.font_size)) return Parse::Fail;
      break;
    case opt::kSpacing: {
      char *end = nullptr;
      const double v = std::strtod(value.c_str(), &end);
      // The whole value must be consumed: "1.5" passes, "1.5x" is refused.
      if (value.empty() || end == nullptr || *end != '\0') {
        warning(KQMSG_SETPTR_BAD_VALUE, value.c_str());
        return Parse::Fail;
      }
      o.spacing = v;
      break;
    }
    case opt::kTab:
      if (!integer(o.tab)) return Parse::Fail;
      break;
    case opt::kGdi:
      // Each of kGdi and kRaw switches the other off, so the last one given wins and the two flags
      // are never both requested.
      o.gdi = true, o.raw = false;
      break;
    case opt::kRaw:
      o.gdi = false, o.raw = true;
      break;
    default:
      warning(KQMSG_UNKNOWN_OPTION, word.c_str());
      break;
    }
  }
  return Parse::Ok;
}

// Shows a unit's settings.
void display(int unit, const Pchan &d, const Strings &s) {
  // The texts come from s and not from the string words of d, because a descriptor still being
  // built has its new strings only in s.
  const uint32_t f = d.flags;
  const bool printer = f & PF_PRINTER;
  printmsg(KQMSG_SETPTR_UNIT, unit);
  printmsg(KQMSG_SETPTR_WIDTH, static_cast<int>(d.width));
  printmsg(KQMSG_SETPTR_LENGTH, static_cast<int>(d.length));
  printmsg(KQMSG_SETPTR_TOP, static_cast<int>(d.top));
  printmsg(KQMSG_SETPTR_BOTTOM, static_cast<int>(d.bottom));
  printmsg(KQMSG_SETPTR_MODE, static_cast<int>(d.mode));
  // The mode is added to the message number, so the mode texts must stay consecutive and in mode
  // order.
  printmsg(KQMSG_SETPTR_MODE_TEXT + d.mode);
  if (NLSon && !printer && !(f & PF_UNMAPPED)) printmsg(KQMSG_SETPTR_MAP, s.map.c_str());
  fmtprint("\n");
  if (NLSon && !printer && (f & PF_UNMAPPED)) printmsg(KQMSG_SETPTR_UNMAPPED_MAP, s.map.c_str());
  if (printer) {
    if (!(f & PF_NOBANNER))
      s.banner.empty() ? printmsg(KQMSG_SETPTR_DEFAULT_BANNER)
                       : printmsg(KQMSG_SETPTR_BANNER, s.banner.c_str());
    else
      s.banner.empty() ? printmsg(KQMSG_SETPTR_NO_BANNER)
                       : printmsg(KQMSG_SETPTR_NO_BANNER_TEXT, s.banner.c_str());
    if (f & PF_REPORTJOB) printmsg(KQMSG_SETPTR_REPORT_JOB);
    if (!s.printer.empty()) printmsg(KQMSG_SETPTR_PRINTER, s.printer.c_str());
    if (!s.form.empty()) printmsg(KQMSG_SETPTR_FORM, s.form.c_str());
    if (!s.fourth.empty()) printmsg(KQMSG_SETPTR_FOURTH, s.fourth.c_str());
    if (f & kBit10) printmsg(KQMSG_SETPTR_FLAG_400);
    if (f & kBit11) printmsg(KQMSG_SETPTR_FLAG_800);
    if (d.copies) printmsg(KQMSG_SETPTR_COPIES, static_cast<int>(d.copies));
    if (d.priority) printmsg(KQMSG_SETPTR_PRIORITY, static_cast<int>(d.priority));
    if (d.defer_time) {
      // The local date and time of the start.
      const time_t start = d.defer_time;
      std::tm lt{};
      char t[32] = {};
      // The buffer starts zeroed, so a failed conversion prints an empty time.
      if (localtime_r(&start, &lt) != nullptr) std::strftime(t, sizeof t, "%H:%M %d %b %Y", &lt);
      printmsg(KQMSG_SETPTR_DEFER, t);
    }
    if (!(f & PF_ENDFF)) printmsg(KQMSG_SETPTR_NO_END_FF);
    if (f & PF_CARRIAGE) printmsg(KQMSG_SETPTR_CARRIAGE);
    if (f & PF_LINENUM) printmsg(KQMSG_SETPTR_LINE_NUMBERS);
    if (!s.map.empty()) printmsg(KQMSG_SETPTR_UNMAPPED_MAP, s.map.c_str());
    // A last page is shown only together with a first page; verb_setptr sets the first page to 1
    // when a fresh setup gives only a last page.
    if (d.first_page) {
      printmsg(KQMSG_SETPTR_FIRST_PAGE, d.first_page);
      if (d.last_page)
        printmsg(KQMSG_SETPTR_LAST_PAGE, d.last_page);
      else
        fmtprint(".\n");
    }
    if (f & PF_FORCEGDI) printmsg(KQMSG_SETPTR_FORCE_GDI);
    if (f & PF_FORCERAW) printmsg(KQMSG_SETPTR_FORCE_RAW);
    if (!s.font.empty()) printmsg(KQMSG_SETPTR_FONT, s.font.c_str());
    if (d.font_size) printmsg(KQMSG_SETPTR_FONT_SIZE, d.font_size);
    if (f & PF_BOLD) printmsg(KQMSG_SETPTR_BOLD);
    if (f & PF_ITALIC) printmsg(KQMSG_SETPTR_ITALIC);
    // Both 0 and -1.0 mean that no spacing is set.
    if (d.spacing > 0) printmsg(KQMSG_SETPTR_SPACING, d.spacing);
    if (d.tab) printmsg(KQMSG_SETPTR_TAB, d.tab);
  }
  // In hold mode the banner string carries the name of the hold file.
  if (d.mode == PMODE_HOLD)
    printmsg((f & PF_UNIQUE) ? KQMSG_SETPTR_HOLD_UNIQUE : KQMSG_SETPTR_HOLD, s.banner.c_str());
  if (!s.path.empty()) printmsg(KQMSG_SETPTR_PATH, s.path.c_str());
  if (!(f & PF_PAGINATE)) printmsg(KQMSG_SETPTR_NO_PAGINATE);
  if (f & PF_KEEPOPEN) printmsg(KQMSG_SETPTR_KEEP_OPEN);
}

// A descriptor of the defaults for a unit that has none.
void default_descriptor(int channel, Pchan &d, Strings &s) {
  // Channel 1 takes its width and length from the terminal record, where verb_setptr stores unit
  // 0's page size after each change. The body is computed last because it depends on the length.
  Pmake(&d, channel, 1);
  s = strings_of(d);
  if (channel == 1) {
    const TermRecord *t = term();
    d.width = t->printer_width;
    d.length = t->printer_depth;
  }
  compute_body(d);
}

uint32_t arena_string(const std::string &s) {
  return s.empty() ? 0 : print::arena_copy_str(s.c_str());
}

// Releases the strings a descriptor owns.
void free_strings(Pchan &d) {
  arena_free(d.heading);
  arena_free(d.footing);
  if (d.mode != PMODE_DEVICE)
    arena_free(d.path);
  else
    d.path = 0;
  // The loop passes the words by address so that each field of the descriptor itself is handed to
  // arena_free.
  for (uint32_t *w : {&d.banner, &d.form, &d.printer, &d.fourth, &d.map_name, &d.font})
    arena_free(*w);
  d.map_len = 0;
}

// Confirms a change: true unless the answer begins with the refusal word's
// first letter.
bool confirmed() {
  printmsg(KQMSG_SETPTR_CONFIRM);
  const STR a = input(0, 1, 0);
  // An empty answer accepts the change, and so does any first letter other than N in either case.
  if (a.length <= 0 || a.data == nullptr) return true;
  const unsigned char c = static_cast<unsigned char>(std::toupper(a.data[0]));
  return c != static_cast<unsigned char>(kNoWord[0]);
}

// Adds the general failure message after the specific warning and gives the -1 that the refusing
// paths return.
int fail() {
  warning(KQMSG_SETPTR_FAILED);
  return -1;
}

} // namespace

// Field 0 is the unit, 1 to 4 are width, length, top and bottom, 5 is the mode, and options start
// at 6. The new settings grow in d and s: defaults or the installed values first, then map, sizes,
// options and the rules of the mode. Only after display and confirmation do they replace the
// installed descriptor. The steps depend on this order, since pagination looks at the final
// margins and the mode rules strip settings that the options have set.
int verb_setptr(SentenceWords &words) {
  const std::vector<std::string> fields = comma_fields(words.rest_of_sentence());
  // The unit: empty is unit 0.
  int unit = 0;
  if (!fields[0].empty()) {
    std::optional<long> u = parse_integer(fields[0]);
    if (!u || *u < 0 || *u > kMaxUnit) {
      warning(KQMSG_SETPTR_BAD_UNIT, fields[0].c_str());
      return fail();
    }
    unit = static_cast<int>(*u);
  }
  // Units count from 0 and channels from 1, so unit 0 is channel 1.
  const int channel = unit + 1;
  Pchan *cur = installed(channel);
  // A unit alone only shows its settings; a unit never set up shows the defaults without getting a
  // descriptor.
  if (fields.size() == 1) {
    Pchan d{};
    Strings s;
    if (cur != nullptr)
      d = *cur, s = strings_of(*cur);
    else
      default_descriptor(channel, d, s);
    display(unit, d, s);
    return 0;
  }
  auto field = [&](size_t i) { return i < fields.size() ? fields[i] : std::string(); };
  Options o;
  if (parse_options(fields, 6, o) == Parse::Fail) return fail();

  // The mode.
  const std::string mode_field = field(5);
  std::optional<int> mode;
  if (mode_field == "NULL") {
    mode = PMODE_TERMINAL;
  } else if (!mode_field.empty()) {
    // Numbers outside 1 to 3 are folded to a mode, not refused: 0 gives the printer and 9 the
    // device. Text other than "NULL" must be a number.
    std::optional<long> m = parse_integer(mode_field);
    if (!m) {
      warning(KQMSG_BAD_MODE, mode_field.c_str());
      return fail();
    }
    mode = *m < 1 ? PMODE_PRINTER : *m > 3 ? PMODE_DEVICE : static_cast<int>(*m);
  }
  DEVentry *device = device_of_print_unit(unit);
  // While a device is assigned to the unit, an installed descriptor cannot move to a different
  // mode; naming the present mode again is allowed.
  if (cur != nullptr && mode && *mode != cur->mode && device != nullptr) {
    warning(KQMSG_DEVICE_CONFLICT, device->name, unit, static_cast<int>(cur->mode));
    return -1;
  }

  // Close an open channel unless the same mode and keep-open state stay.
  if (cur != nullptr && (cur->flags & PF_OPEN) && Pctrl[channel].file != nullptr) {
    const bool keep_open_req = o.keepopen.value_or(false);
    // The mode has to be named for the channel to stay open: with no mode given, same is false and
    // the channel is closed.
    const bool same = mode && *mode == cur->mode && ((cur->flags & PF_KEEPOPEN) != 0) == keep_open_req;
    if (!same) {
      // The keep-open flag is cleared first, so Pclose finds a descriptor that no longer asks to
      // stay open.
      cur->flags &= ~PF_KEEPOPEN;
      Pclose(channel);
    }
  }

  // The starting descriptor.
  Pchan d{};
  Strings s;
  bool kept_path = false;
  if (!o.inherit) {
    default_descriptor(channel, d, s);
    // A unit still open in the same printer or hold mode, or kept open on request, carries its
    // path, job fields and run flags into the fresh descriptor, so output continues in the job
    // already started.
    if (cur != nullptr && (cur->flags & PF_OPEN)) {
      const int want = mode.value_or(cur->mode);
      if (((cur->flags & PF_KEEPOPEN) && o.keepopen.value_or(false)) ||
          (want != PMODE_TERMINAL && want != PMODE_DEVICE && want == cur->mode)) {
        s.path = cstr_of(cur->path);
        kept_path = true;
        // Copies five consecutive 32-bit fields beginning with job_id, so those fields must stay
        // adjacent and in order in Pchan.
        std::memcpy(&d.job_id, &cur->job_id, 5 * sizeof(int32_t));
        d.flags |= cur->flags & (PF_OPEN | kRunState);
      }
    }
  } else if (cur != nullptr) {
    d = *cur;
    s = strings_of(*cur);
    // The map is chosen anew below, where the installed one is only a late choice.
    s.map.clear();
  } else {
    default_descriptor(channel, d, s);
  }
  // Without a mode in the sentence the unit keeps its present one; the default descriptor's mode
  // counts only for a unit that has none.
  const int new_mode = mode.value_or(cur != nullptr && !o.inherit ? cur->mode : d.mode);

  // NLS map.
  std::string map;
  bool unmapped = false;
  if (NLSon) {
    int st = 0;
    // Hold files follow the configured file map; only when that is "NONE" does the map option
    // count, and without the option the file is written unmapped.
    if (new_mode == PMODE_HOLD) {
      STR fm = Pdefault_filemap(&st);
      const std::string hold_map = st == 0 ? text_of(fm) : std::string("NONE");
      KQfree(fm.data);
      if (hold_map == "NONE") {
        if (o.map)
          map = *o.map;
        else
          unmapped = true;
      } else {
        map = hold_map;
      }
    }
    // For a map still open the order is the named printer's map, the map option, the unit's
    // installed map and last the configured printer default.
    if (map.empty() && !unmapped && o.printer && !o.printer->empty()) {
      STR pm = Pget_printer_map(o.printer->c_str(), &st);
      if (st == 0) map = text_of(pm);
      KQfree(pm.data);
    }
    if (map.empty() && !unmapped && new_mode != PMODE_HOLD && o.map) map = *o.map;
    if (map.empty() && !unmapped && cur != nullptr) map = strings_of(*cur).map;
    if (map.empty() && !unmapped) map = configured_map_name(KQC_NLSDEFPTRMAP);
    if (!map.empty()) {
      void *in = nullptr, *out = nullptr;
      uint32_t id = 0;
      // The map is looked up here only to learn that it exists, so an unknown name is refused
      // before the installed descriptor is touched.
      if (NLSfindmap(static_cast<int>(map.size()), map.c_str(), &in, &out, &id) != 0) {
        warning(KQMSG_NO_MAP, map.c_str());
        return fail();
      }
    }
  }

  // Page size and margins.
  const std::array<int16_t *, 4> sizes{&d.width, &d.length, &d.top, &d.bottom};
  for (size_t i = 0; i < sizes.size(); ++i) {
    const std::string f = field(i + 1);
    if (f.empty()) continue;
    std::optional<long> n = parse_integer(f);
    // Width and length must be above zero, while the two margins may be zero. An empty field keeps
    // the value of the starting descriptor.
    if (!n || (i < 2 ? *n <= 0 : *n < 0)) {
      warning(KQMSG_SETPTR_BAD_VALUE, f.c_str());
      return fail();
    }
    *sizes[i] = static_cast<int16_t>(*n);
  }

  // Settings not given take the defaults, or the installed values with
  // inheritance.
  auto flag = [&](uint32_t bit, const std::optional<bool> &v, bool fresh_default) {
    if (v)
      set_bit(d.flags, bit, *v);
    else if (!o.inherit)
      set_bit(d.flags, bit, fresh_default);
  };
  // Without a choice a fresh descriptor paginates when either margin is set: top 3 and bottom 0
  // turns it on, 0 and 0 leaves it off. The margins must therefore be final by now.
  flag(PF_PAGINATE, o.paginate, d.top != 0 || d.bottom != 0);
  // A fresh descriptor suppresses the banner unless a banner text was given.
  flag(PF_NOBANNER, o.nobanner, o.banner.has_value() ? false : true);
  flag(PF_ENDFF, o.endff, true);
  flag(PF_CARRIAGE, o.carriage, false);
  flag(PF_LINENUM, o.linenum, false);
  flag(kBit10, o.hold, false);
  flag(kBit11, o.retain, false);
  flag(PF_REPORTJOB, o.report, false);
  flag(PF_KEEPOPEN, o.keepopen, false);
  flag(PF_FORCEGDI, o.gdi, false);
  flag(PF_FORCERAW, o.raw, false);
  flag(PF_BOLD, o.bold, false);
  flag(PF_ITALIC, o.italic, false);
  // Set from this command alone: unlike the flags above, it is not inherited.
  set_bit(d.flags, PF_UNIQUE, o.unique);
  auto number = [&](auto &into, const std::optional<int> &v) {
    if (v)
      into = static_cast<std::remove_reference_t<decltype(into)>>(*v);
    else if (!o.inherit)
      into = 0;
  };
  number(d.copies, o.copies);
  number(d.priority, o.priority);
  number(d.defer_time, o.defer);
  number(d.last_page, o.last);
  number(d.first_page, o.first);
  // With only a last page, say 5, the range becomes 1 to 5; with neither, both stay 0.
  if (!o.first && !o.inherit) d.first_page = d.last_page != 0 ? 1 : 0;
  number(d.font_size, o.font_size);
  number(d.tab, o.tab);
  // A tab given as 0 becomes 8, whereas a tab not given stays 0 in a fresh descriptor.
  if (o.tab && *o.tab == 0) d.tab = 8;
  // A font named without a size gets size 10.
  if (o.font && !o.font->empty() && d.font_size == 0) d.font_size = 10;
  if (o.spacing) d.spacing = *o.spacing;
  if (o.banner) s.banner = *o.banner;
  if (o.form) s.form = *o.form;
  if (o.printer) s.printer = *o.printer;
  if (o.fourth) s.fourth = *o.fourth;
  if (o.font) s.font = *o.font;
  // An inherited body of zero was switched off and stays so; any other is recomputed for the new
  // sizes. The body option on the next line overrides both.
  if (!o.inherit || d.body != 0) compute_body(d);
  if (o.body) *o.body ? compute_body(d) : void(d.body = 0);
  // With inheritance, font, size, tab, spacing, bold and italic survive only while PF_FORCEGDI is
  // set; spacing goes to -1.0, its unset value.
  if (o.inherit && !(d.flags & PF_FORCEGDI)) {
    d.flags &= ~(PF_BOLD | PF_ITALIC);
    d.font_size = d.tab = 0;
    d.spacing = -1.0;
    s.font.clear();
  }

  // By mode.
  const uint32_t integer_reset = 0;
  // Used by the modes other than the printer, where copies, priority, start time, page range and
  // font numbers do not apply.
  auto drop_numbers = [&] {
    d.copies = d.priority = 0;
    d.defer_time = d.first_page = d.last_page = d.font_size = d.tab = static_cast<int>(integer_reset);
    d.spacing = 0;
  };
  d.mode = static_cast<int16_t>(new_mode);
  switch (new_mode) {
  case PMODE_TERMINAL:
    s = Strings{};
    drop_numbers();
    d.flags &= ~(PF_KEEPOPEN | PF_PRINTER | kBit10 | kBit11 | 0x1E000u | 0x3C00000u);
    d.flags |= PF_NOBANNER;
    if (NLSon) map = "NONE";
    break;
  case PMODE_PRINTER:
    // The path survives only when it belongs to the open job carried over above.
    s.path = kept_path ? s.path : std::string();
    if (o.body && !*o.body) d.body = 0;
    d.flags |= PF_PRINTER | PF_UNMAPPED;
    break;
  case PMODE_DEVICE:
    // Only the job leader may direct a unit to an assigned device.
    if (!job_leader) {
      warning(KQMSG_SETPTR_NOT_LEADER);
      return fail();
    }
    s = Strings{};
    drop_numbers();
    d.flags &= ~(PF_PRINTER | kBit10 | kBit11 | 0x1E000u | 0x3E00000u);
    d.flags |= PF_KEEPOPEN | PF_NOBANNER;
    if (device == nullptr) {
      warning(KQMSG_NO_DEVICE, unit);
      return fail();
    }
    // Path and descriptor come from the device entry, so the device has to be assigned before
    // SETPTR names this mode.
    s.path = device->path;
    d.handle = device->fd;
    break;
  case PMODE_HOLD: {
    // The banner and three flags are saved first because the reset below wipes the strings and
    // clears those flags.
    const std::string banner = s.banner;
    const uint32_t keep = d.flags & (PF_KEEPOPEN | PF_PAGINATE | PF_UNIQUE);
    s = Strings{};
    drop_numbers();
    d.flags &=
        ~(PF_KEEPOPEN | PF_PAGINATE | PF_UNIQUE | PF_PRINTER | kBit10 | kBit11 | 0x1E000u | 0x3E00000u);
    d.flags |= keep | PF_NOBANNER;
    set_bit(d.flags, PF_UNMAPPED, unmapped);
    // Looks for the hold directory first and creates it only when that fails.
    if (!hold_directory(nullptr, false)) {
      if (!hold_directory(nullptr, true)) {
        warning(KQMSG_CANNOT_CREATE, "&HOLD&");
        return -1;
      }
    }
    // Only a name given in this command is used, not an inherited one; otherwise unit 5 writes to
    // "P#0005".
    std::string name = o.banner ? banner : std::string();
    if (name.empty()) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "P#%04d", unit);
      name = buf;
    }
    if (o.next) {
      // Pnext_hold changes the name in place, so eight spare bytes are added for it and the string
      // is then cut at its terminator.
      name.resize(name.size() + 8, '\0');
      Pnext_hold(name.data());
      name.resize(std::strlen(name.c_str()));
    }
    s.banner = name;
    break;
  }
  default:
    break;
  }
  set_bit(d.flags, PF_PAGINATE_DEF, (d.flags & PF_PAGINATE) != 0);
  s.map = map;

  // The brief option skips both the display and the question. A declined change ends here with the
  // old descriptor still installed.
  if (!o.brief) {
    display(unit, d, s);
    if (!confirmed()) return fail();
  }

  // Install the new descriptor in place of the old one.
  if (cur != nullptr) {
    // The old strings can go now because s holds its own copies of what is kept; cur is not used
    // after this block.
    free_strings(*cur);
    cur->flags &= ~PF_INUSE;
    Pctrl[channel].pchan = nullptr;
  }
  Pchan *slot = Pget();
  if (slot == nullptr) {
    warning(KQMSG_NO_SLOT);
    return fail();
  }
  *slot = d;
  // Under inheritance the words copied from d still name the strings just freed, so every string
  // word of the slot must be replaced here, including heading and footing below.
  slot->path = arena_string(s.path);
  slot->banner = arena_string(s.banner);
  slot->form = arena_string(s.form);
  slot->printer = arena_string(s.printer);
  slot->fourth = arena_string(s.fourth);
  slot->font = arena_string(s.font);
  slot->heading = slot->footing = 0;
  slot->map_len = 0;
  slot->map_name = 0;
  slot->map_handle = 0;
  if (!s.map.empty()) {
    slot->map_name = print::arena_copy(s.map.data(), std::min(s.map.size(), kMapNameMax), 33);
    // Cut to the same 32 bytes as the copied name, so length and text agree.
    slot->map_len = static_cast<uint32_t>(std::min(s.map.size(), kMapNameMax));
    // The map is in force from here on: its tables are found now.
    if (NLSon) find_channel_map_or_fail(slot);
  }
  // The slot is marked in use only once it is filled, since installed() goes by this flag.
  slot->flags |= PF_INUSE;
  slot->channel = static_cast<int16_t>(channel);
  Pctrl[channel].pchan = slot;
  if (new_mode == PMODE_DEVICE) {
    Pfile *f = print::fresh_file(channel);
    f->fd = device->fd;
    // The stream works on a duplicate, so closing it leaves the device's own descriptor open.
    f->stream = fdopen(dup(device->fd), "w");
    f->open = f->stream != nullptr;
    f->keep = 1;
  } else if (!(slot->flags & PF_OPEN)) {
    // A file record already present is kept; one is made only when the channel has none.
    if (Pctrl[channel].file == nullptr) print::fresh_file(channel);
  }
  // Unit 0's page size goes back to the terminal record, where default_descriptor reads it for the
  // next fresh setup.
  if (unit == 0) {
    TermRecord *t = term();
    t->printer_width = slot->width;
    t->printer_depth = slot->length;
  }
  return 0;
}

// Lets an administrator store unit 0's descriptor as the shared default. Its string words refer to
// the session's arena, so they are turned into offsets within the shared string area first.
int verb_setptr_default(SentenceWords &) {
  if (!velmora::is_administrator()) {
    printmsg(KQMSG_NOT_ADMIN);
    return -1;
  }
  unsigned char *def = print::default_definition();
  Pchan *d = installed(1);
  // With no descriptor installed for unit 0, the definition is reset by Pdefault_def instead.
  if (d == nullptr) {
    printmsg(KQMSG_DEFAULT_RESET);
    Pdefault_def(def);
    return 0;
  }
  // The strings go one after the other into the string area, from offset
  // 1; each word then holds its string's offset. Strings that do not fit
  // are refused whole and the default is left as it was.
  constexpr size_t kArea = MS_LOG_STATE - MS_PRINT_STRINGS;
  // The words are rewritten in a copy, so the installed descriptor keeps its arena strings.
  Pchan copy = *d;
  std::vector<unsigned char> area(kArea, 0);
  // Offset 0 stays free because a zero word means no string.
  size_t used = 1;
  for (uint32_t *w :
       {&copy.path, &copy.banner, &copy.form, &copy.printer, &copy.fourth, &copy.font, &copy.map_name}) {
    if (*w == 0) continue;
    const std::string text = w == &copy.map_name
                                 ? std::string(reinterpret_cast<const char *>(pp_ptr(*w)), copy.map_len)
                                 : cstr_of(*w);
    // The terminator is counted: "ABC" at offset 1 takes bytes 1 to 4 and the next string starts
    // at 5.
    if (used + text.size() + 1 > kArea) {
      printmsg(KQMSG_FIELD_NOT_NUMERIC);
      return -1;
    }
    std::memcpy(area.data() + used, text.c_str(), text.size() + 1);
    *w = static_cast<uint32_t>(used);
    used += text.size() + 1;
  }
  // Written only after every string has found room, so a refusal above leaves the old definition
  // complete.
  std::memcpy(def, &copy, sizeof copy);
  // The whole area is copied, zeros included, so no text of an earlier default remains behind the
  // new strings.
  std::memcpy(def + (MS_PRINT_STRINGS - MS_PRINT_DEFAULT) + 1, area.data() + 1, kArea - 1);
  printmsg(KQMSG_DEFAULT_SET);
  return 0;
}

} // namespace velmora::command
