// The date verbs: DATE shows today and the time, DATE.FORMAT sets the
// order of day and month or the session's default date conversion, and
// CENTURY.PIVOT the year from which two-digit years are read.
#include "list_verbs_internal.h"
#include "verb_handlers.h"

#include "velmora/conv.h"
#include "velmora/errors.h"
#include "velmora/kqmsg.h"
#include "velmora/kqstr.h"
#include "velmora/print.h"

#include <cctype>
#include <cstdlib>
#include <string>


namespace velmora::command {

namespace {

constexpr int kKeyOn = 193;
constexpr int kKeyOff = 194;
constexpr int kKeyInquire = 280; // DATE.FORMAT: leave the setting as it is

STR view(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// Value converted by one code through conv (date_oc or time_oc).
std::string convert(STR (*conv)(STR, STR, int32_t *), int32_t value, const std::string &code) {
  const std::string number = std::to_string(value);
  int32_t status = 0;
  STR out = conv(view(number), view(code), &status);
  // The result lies in the conversion's own buffer.
  return out.data && out.length > 0 && status == 0
             ? std::string(reinterpret_cast<const char *>(out.data), static_cast<size_t>(out.length))
             : std::string();
}

// The session's European switch as a result word (0 while unset).
int european_word() {
  return european_date() == 1 ? 1 : 0;
}

} // namespace

// The date and time line DATE prints: the locale's own forms while its
// time conventions are in force, else weekday, month name, day and year.
std::string date_line(int32_t day, int32_t seconds) {
  if (const LocaleTime *lt = locale_time())
    return convert(date_oc, day, lt->date_code) + " " + convert(time_oc, seconds, lt->time_code);
  std::string line = convert(date_oc, day, "DWAL") + ", ";
  if (european_word())
    line += convert(date_oc, day, "DD") + " " + convert(date_oc, day, "DMAL");
  else
    line += convert(date_oc, day, "DMAL") + " " + convert(date_oc, day, "DD") + ",";
  line += " " + convert(date_oc, day, "DY") + "  " + convert(time_oc, seconds, "MTHL");
  return line;
}

int verb_date(SentenceWords &) {
  const std::string line = date_line(today(), now());
  Pprint(0, static_cast<int>(line.size()), reinterpret_cast<const unsigned char *>(line.data()));
  Pcrlf(0);
  return 0;
}

// DATE.FORMAT [ON | OFF | INFORM | code]; the result is the European
// switch before the verb.
int verb_date_format(SentenceWords &words) {
  const int before = european_word();
  const std::optional<std::string> w = words.next();
  const int key = w ? keyword_of(*w) : kKeyOn;
  if (key == kKeyOn || key == kKeyOff) {
    if (locale_time())
      warning(KQMSG_LOCALE_DATES);
    else
      set_european_date(key == kKeyOn ? 1 : 0);
    return before;
  }
  if (key == kKeyInquire) return before;
  if (key != 0) {
    warning(KQMSG_BAD_KEYWORD, w->c_str());
    return before;
  }
  // A date code body: it becomes the default date conversion of the
  // session, shown for a bare "D".
  set_date_format_text("");
  const std::string code = "D" + *w;
  DATECODE dc;
  if (date_code_parse(view(code), &dc) != 0) {
    warning(KQMSG_BAD_KEYWORD, w->c_str());
    return before;
  }
  set_date_format_text(code);
  return before;
}

// CENTURY.PIVOT [year | nn]
int verb_century_pivot(SentenceWords &words) {
  const std::optional<std::string> w = words.next();
  if (w) {
    bool digits = !w->empty() && w->size() <= 4;
    for (char c : *w)
      digits = digits && std::isdigit(static_cast<unsigned char>(c));
    const int32_t n = digits ? static_cast<int32_t>(std::atoi(w->c_str())) : -1;
    if (!digits || century_year(n) < 0) warning(KQMSG_BAD_PIVOT, w->c_str());
  }
  printmsg(KQMSG_CENTURY_PIVOT, conv_settings().century_pivot);
  return 0;
}

} // namespace velmora::command
