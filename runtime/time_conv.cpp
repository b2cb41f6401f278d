// Time conversions (MT codes and "TI"): seconds since midnight written as
// hours, minutes and seconds, 24-hour or with a morning/afternoon word, and
// read back; the date and time form checks of the SQL layer.
#include "conv_internal.h"
#include "velmora/numbers.h"

namespace velmora::conv {

// The wrap at 24 hours follows the account's own flavour, not the flavour
// a verb runs under.
bool time_wraps() {
  bool ideal = VFlavor == FLAVOR_IDEAL || VFlavor == FLAVOR_INFORMATION || VFlavor == FLAVOR_RXOPEN;
  bool pick = VFlavor == FLAVOR_PICK || VFlavor == FLAVOR_REALITY || VFlavor == FLAVOR_IN2;
  // Flavours outside the chosen group keep a full day and more as it stands: 90000 seconds is then
  // hour 25 instead of hour 1.
  return conv_settings().pick_mt == 0 ? ideal : pick;
}

namespace {

// A parsed code. The texts stand after the hours, the minutes and the seconds, the first two in
// place of sep; has_text tells an empty quoted text from one not given.
struct TimeCode {
  bool h = false, p = false, z = false, s = false, l = false, i = false;
  std::string sep = ":";
  std::string text[3];
  bool has_text[3] = {false, false, false};
};

// The printable ASCII marks. Blanks, letters and digits are refused.
bool punct(unsigned char c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

// Reads a time code; 0 valid, -1 not a time code, 1 invalid. output allows L
// and I. Sets tc.l as soon as L is read, so an invalid code knows it.
int parse_time_code(STR code, bool output, TimeCode &tc, std::string &storage) {
  if (code.length < 2 || code.data == nullptr) return 1;
  const unsigned char *p = code.data, *end = p + code.length;
  const LocaleTime *lt = locale_mode();
  // In locale mode a code with nothing after its name is replaced by the locale's own code and
  // parsed again. The limit on rounds stops a locale code that is itself bare from looping for
  // ever.
  for (int round = 0;; ++round) {
    bool ti = end - p == 2 && upper(p[0]) == 'T' && upper(p[1]) == 'I';
    if (ti) {
      p += 2;
    } else if (end - p >= 2 && upper(p[0]) == 'M' && upper(p[1]) == 'T') {
      p += 2;
    } else if (end - p >= 3 && upper(p[0]) == 'X' && upper(p[1]) == 'M' && upper(p[2]) == 'T') {
      p += 3;
    } else {
      // Only the caller's own code can be "not a time code"; an unknown name coming from the
      // locale is invalid.
      return round == 0 ? -1 : 1;
    }
    if (p != end || !lt || round == 2) break;
    storage = ti ? lt->time_code2 : lt->time_code;
    p = reinterpret_cast<const unsigned char *>(storage.data());
    end = p + storage.size();
  }
  // The locale's separator is only a default, which one written in the code replaces below.
  if (lt) tc.sep = lt->time_sep;
  const char flags[] = {'H', 'P', 'Z', 'S', 'L', 'I'};
  // One pass in a fixed order, so each flag is read at most once and only in this sequence. "MTHS"
  // sets both flags; in "MTSH" the H is left for the separator step.
  for (char f : flags) {
    if (p < end && upper(*p) == static_cast<unsigned char>(f)) {
      if (!output && (f == 'L' || f == 'I')) return 1;
      switch (f) {
      case 'H':
        tc.h = true;
        break;
      case 'P':
        tc.p = true;
        break;
      case 'Z':
        tc.z = true;
        break;
      case 'S':
        tc.s = true;
        break;
      case 'L':
        tc.l = true;
        break;
      case 'I':
        tc.i = true;
        break;
      }
      ++p;
    }
  }
  // H puts the word after the time and P before it, so they exclude each other.
  if (tc.h && tc.p) return 1;
  if (p < end && *p != '[') {
    if (!NLSon) {
      if (!punct(*p)) return 1;
      tc.sep.assign(1, static_cast<char>(*p));
      ++p;
    } else if ((*p == '"' || *p == '\'') && end - p >= 3) {
      unsigned char qc = *p;
      int len = char_len(p + 1, end);
      // The closing quote must follow exactly one character, which may take several bytes.
      if (p + 1 + len >= end || p[1 + len] != qc) return 1;
      tc.sep.assign(reinterpret_cast<const char *>(p + 1), len);
      p += len + 2;
    } else {
      int len = char_len(p, end);
      tc.sep.assign(reinterpret_cast<const char *>(p), len);
      p += len;
    }
  }
  if (p < end && *p == '[') {
    ++p;
    int k = 0;
    // need_item makes a comma necessary between two quoted texts, while the first text needs none.
    bool closed = false, need_item = true;
    while (p < end) {
      unsigned char c = *p;
      if (c == ' ') {
        ++p;
      } else if ((c == '"' || c == '\'') && need_item) {
        if (k >= 3) return 1;
        const unsigned char *q = p + 1;
        while (q < end && *q != c)
          ++q;
        if (q >= end) return 1;
        tc.text[k].assign(reinterpret_cast<const char *>(p + 1), q - p - 1);
        tc.has_text[k] = true;
        ++k;
        need_item = false;
        p = q + 1;
      } else if (c == ',') {
        need_item = true;
        ++p;
      } else if (c == ']') {
        closed = true;
        ++p;
        break;
      } else {
        return 1;
      }
    }
    (void)closed;
  }
  return p == end ? 0 : 1;
}

// Matches the morning word (flag 1) or the afternoon word (flag 2) at p.
int ampm_match(const unsigned char *p, int32_t left, int *flag) {
  const LocaleTime *lt = locale_mode();
  const DateWords &w = words(lt);
  const std::string *cands[2] = {&w.am, &w.pm};
  for (int k = 0; k < 2; ++k) {
    const std::string &word = *cands[k];
    // An empty word would match anywhere with length 0, so it is passed over.
    if (word.empty() || left <= 0) continue;
    if (lt) {
      if (static_cast<size_t>(left) < word.size()) continue;
      bool ok = true;
      for (size_t i = 0; i < word.size() && ok; ++i)
        ok = lower(p[i]) == lower(static_cast<unsigned char>(word[i]));
      if (ok) {
        *flag = k + 1;
        return static_cast<int>(word.size());
      }
      continue;
    }
    // Outside locale mode the end of the value may cut the word short: a single P left there
    // matches a word starting with P. The morning word is tried first and wins if both fit.
    size_t n = std::min(word.size(), static_cast<size_t>(left));
    bool ok = true;
    for (size_t i = 0; i < n && ok; ++i)
      ok = upper(p[i]) == upper(static_cast<unsigned char>(word[i]));
    if (ok) {
      *flag = k + 1;
      return static_cast<int>(n);
    }
  }
  return 0;
}

// Keeps only the last two digits, so 100 would come out as "00"; n must not be negative.
void two_digits(std::string &out, int64_t n) {
  out += static_cast<char>('0' + (n / 10) % 10);
  out += static_cast<char>('0' + n % 10);
}

// Holds the text time_oc builds. It outlives the call, so each conversion has to clear it first.
std::string g_out;

} // namespace
} // namespace velmora::conv

extern "C" {

KQ_EXPORT STR time_oc(STR value, STR code, int32_t *status) {
  using namespace velmora;
  using namespace velmora::conv;
  *status = CONV_OK;
  TimeCode tc;
  std::string storage;
  if (parse_time_code(code, true, tc, storage) != 0) {
    *status = CONV_BADCODE;
    // With a bad code the value comes back in upper case, or unchanged if L was read before the
    // error.
    if (tc.l || value.length <= 0) return value;
    STR r = to_scratch(value.data, value.length);
    for (int32_t i = 0; i < r.length; ++i)
      r.data[i] = upper(r.data[i]);
    return r;
  }
  if (!numform(value)) {
    *status = CONV_BADVALUE;
    return value;
  }
  int64_t t = STRtol(value);
  // The sign is taken off so that the divisions work on a positive number, and is written back as
  // "-" below.
  int64_t a = t < 0 ? -t : t;
  const DateWords &w = words(locale_mode());
  bool twelve = (tc.h || tc.p) && !tc.i;
  const std::string *word = nullptr;
  if (twelve) {
    // The wrap has to precede the choice of word: 90000 becomes 3600, a morning time, instead of
    // counting as afternoon.
    if (a >= 86400 && time_wraps()) a %= 86400;
    if (a < 43200) {
      word = &w.am;
    } else {
      a -= 43200;
      word = &w.pm;
    }
    // The first hour of each half is shown as 12. Both 0 and 43200 have become 0 here and turn
    // into 43200, printed as 12:00 with their own word.
    if (a < 3600) a += 43200;
  }
  std::string &out = g_out;
  out.clear();
  if (twelve && tc.p) out += *word;
  if (t < 0) out += '-';
  if (a >= 86400 && time_wraps()) a %= 86400;
  int64_t hours = a / 3600;
  // Hours from 100 up bypass two_digits, which would lose the hundreds: 360000 seconds gives 100.
  // Z also writes hours below 10 without a leading zero.
  if (tc.z || hours >= 100) {
    out += std::to_string(hours);
  } else {
    two_digits(out, hours);
  }
  // With MTS['h','m','s'], 3723 seconds comes out as 01h02m03s.
  out += tc.has_text[0] ? tc.text[0] : tc.sep;
  two_digits(out, (a % 3600) / 60);
  if (tc.s) {
    out += tc.has_text[1] ? tc.text[1] : tc.sep;
    two_digits(out, a % 60);
    if (tc.has_text[2]) out += tc.text[2];
  }
  if (twelve && tc.h) out += *word;
  return to_scratch(out);
}

KQ_EXPORT STR time_ic(STR value, STR code, int32_t *status) {
  using namespace velmora;
  using namespace velmora::conv;
  *status = CONV_OK;
  TimeCode tc;
  std::string storage;
  if (parse_time_code(code, false, tc, storage) != 0) {
    *status = CONV_BADCODE;
    return empty_result();
  }
  const unsigned char *p = value.length > 0 ? value.data : nullptr;
  const unsigned char *end = p ? p + value.length : nullptr;
  bool any_digit = false;
  for (const unsigned char *q = p; q < end; ++q)
    if (is_digit(*q)) any_digit = true;
  // Also catches the empty value, whose null pointers go no further, and a word standing alone.
  if (!any_digit) {
    *status = CONV_BADVALUE;
    return empty_result();
  }
  const LocaleTime *lt = locale_mode();
  // 0 means no word, 1 morning and 2 afternoon, as ampm_match sets them.
  int lead = 0, trail = 0;
  if (int n = ampm_match(p, static_cast<int32_t>(end - p), &lead); n > 0)
    p += n;
  else
    lead = 0;
  while (p < end && (*p == ' ' || *p == '\t'))
    ++p;
  while (end > p && (end[-1] == ' ' || end[-1] == '\t'))
    --end;
  int64_t total = 0, nums = 0;
  auto bad = [status]() {
    *status = CONV_BADVALUE;
    return empty_result();
  };
  while (p < end) {
    const unsigned char *r = p;
    int64_t x = 0;
    while (r < end && is_digit(*r)) {
      x = x * 10 + (*r - '0');
      // Checked at every digit, so neither x nor the later multiplication by 3600 can overflow.
      if (x > 1000000000LL) return bad();
      ++r;
    }
    if (r == p) return bad();
    ++nums;
    if (nums >= 5) return bad();
    // Only the first number may exceed 60, which lets hours run past a day.
    if (nums > 1 && x > 60) return bad();
    // The first three numbers fold in base 60; a fourth is added as plain seconds, so 1:2:3:4
    // gives 3723 + 4 = 3727.
    total = nums <= 3 ? total * 60 + x : total + x;
    p = r;
    if (p >= end) break;
    int flag = 0;
    if (int n = ampm_match(p, static_cast<int32_t>(end - p), &flag); n > 0) {
      trail = flag;
      p += n;
      if (p != end) return bad();
      break;
    }
    if (lt) {
      if (p + 1 >= end || !is_digit(p[1])) return bad();
      p += char_len(p, end);
    } else {
      // The separator in the code is not consulted: 10.30 and 10:30 both give 37800. One at the
      // very end is refused.
      if (!punct(*p)) return bad();
      ++p;
      if (p >= end) return bad();
    }
  }
  // Scales what was folded up to seconds: "10" is 10 * 3600 = 36000, "10:30" is 630 * 60 = 37800.
  if (nums == 1)
    total *= 3600;
  else if (nums == 2)
    total *= 60;
  if (lead && trail) return bad();
  int word = lead ? lead : trail;
  // Undoes the 12 shown for the first hour: 12:15 in the morning is 44100 - 43200 = 900, while
  // 12:15 in the afternoon stays 44100 and 1:15 becomes 47700.
  if (word == 1 && total >= 43200) total -= 43200;
  if (word == 2 && total < 43200) total += 43200;
  if (total < 0) return bad();
  if (total >= 86400 && time_wraps()) total %= 86400;
  return number_text(total);
}

// Runs the real input conversion and keeps only its status, so the check accepts what date_ic
// accepts under the chosen code.
KQ_EXPORT int dateform(STR text) {
  static const char kIso[] = "D-YMD[4,2,2]";
  static const char kPlain[] = "D";
  // The length test comes first because it guards the reads at 4 and 7.
  bool iso = text.length == 10 && text.data[4] == '-' && text.data[7] == '-';
  const char *c = iso ? kIso : kPlain;
  STR code{static_cast<int32_t>(std::strlen(c)), reinterpret_cast<unsigned char *>(const_cast<char *>(c))};
  int32_t status = 0;
  (void)date_ic(text, code, &status);
  return status == 0 ? 1 : 0;
}

KQ_EXPORT int timeform(STR text) {
  static const char kMt[] = "MT";
  // The cast is needed because STR holds a non-const pointer; the literal must not be written to.
  STR code{2, reinterpret_cast<unsigned char *>(const_cast<char *>(kMt))};
  int32_t status = 0;
  (void)time_ic(text, code, &status);
  return status == 0 ? 1 : 0;
}
}

namespace velmora::conv {
STR number_text(int64_t n) {
  // The longest int64_t takes 20 characters with its sign, so 24 leaves room for the terminator.
  char digits[24];
  int len = snprintf(digits, sizeof digits, "%lld", static_cast<long long>(n));
  return to_scratch(reinterpret_cast<const unsigned char *>(digits), len);
}
} // namespace velmora::conv
