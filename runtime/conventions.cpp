// The default conventions for numbers, money and dates.
//
// nlsconv holds the number and money conventions; the date words (day and
// month names, Roman month numerals, zodiac names, the before-Christ,
// morning and afternoon words) and the era table are the engine's own
// tables. kq_setlocale sets them up once per process at session start:
// built-in values, overridden by the "LOC" messages of "msg.text" where the
// catalogue has them; then it computes the calendar reform settings and
// turns an unset European date setting off.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "conv_internal.h"

extern "C" int initmsg(const char *prefix, char ***table, int *count);

namespace {

// Number and money texts: built-in defaults, replaced by message texts.
char g_dot[] = ".", g_comma[] = ",", g_group[] = "\x03", g_dollar[] = "$", g_mdot[] = ".", g_mcomma[] = ",",
     g_mgroup[] = "\x03", g_plus[] = "", g_minus[] = "-";

std::vector<velmora::Era> default_eras() {
  return {{"Heisi%1", 7679}, {"Showa%1", -14981}, {"Taisho%1", -20242}, {"Meiji%1", -36272}};
}

velmora::DateWords make_defaults() {
  velmora::DateWords w;
  w.day_full = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  w.day_short = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  w.month_full = {"January", "February", "March",     "April",   "May",      "June",
                  "July",    "August",   "September", "October", "November", "December"};
  w.month_short = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  w.month_roman = {"I", "II", "III", "IV", "V", "VI", "VII", "VIII", "IX", "X", "XI", "XII"};
  w.zodiac = {"MONKEY", "COCK",   "DOG",    "BOAR",  "RAT",   "OX",
              "TIGER",  "RABBIT", "DRAGON", "SNAKE", "HORSE", "SHEEP"};
  w.bc = "BC";
  w.am = "AM";
  w.pm = "PM";
  w.eras = default_eras();
  return w;
}

velmora::DateWords &words() {
  static velmora::DateWords w = make_defaults();
  return w;
}

// The "LOC" messages, loaded once per process (entry n-1 is message n).
char **g_loc = nullptr;
int g_loc_count = 0;
bool g_loc_loaded = false;

const char *loc(int n) {
  if (n < 1 || n > g_loc_count) return nullptr;
  return g_loc[n - 1];
}

// Items of a comma-separated list: a trailing comma ends the list, so an
// item after the last comma is taken only when it is not empty.
std::vector<std::string> items(const char *text) {
  std::vector<std::string> out;
  std::string cur;
  for (const char *p = text;; ++p) {
    if (*p == ',' || *p == '\0') {
      if (*p == '\0' && cur.empty() && p != text && p[-1] == ',') break;
      out.push_back(cur);
      cur.clear();
      if (*p == '\0') break;
    } else {
      cur += *p;
    }
  }
  return out;
}

void replace_names(std::vector<std::string> &table, const char *text) {
  if (text == nullptr || *text == '\0') return;
  std::vector<std::string> names = items(text);
  for (size_t i = 0; i < names.size() && i < table.size(); ++i)
    table[i] = names[i];
}

char *text_field(int n, char *fallback) {
  const char *t = loc(n);
  return t ? const_cast<char *>(t) : fallback;
}

char char_field(int n, char fallback) {
  const char *t = loc(n);
  return t ? t[0] : fallback;
}

} // namespace

extern "C" {
KQ_EXPORT struct nlsconv nlsconv = {g_dot,   g_comma, g_group, g_dollar, g_mdot, g_mcomma, g_mgroup, g_plus,
                                    g_minus, '1',     '0',     '1',      '0',    '1',      '4'};
}

namespace velmora {

const DateWords &default_date_words() {
  return words();
}

} // namespace velmora

extern "C" KQ_EXPORT void kq_setlocale(void) {
  using namespace velmora;
  if (!g_loc_loaded) {
    g_loc_loaded = true;
    if (initmsg("LOC", &g_loc, &g_loc_count) != 0) {
      g_loc = nullptr;
      g_loc_count = 0;
    }
  }
  if (const char *code = loc(20)) {
    // Only validated: the date conversions keep their own defaults.
    DATECODE dc;
    STR text = strtSTR(code);
    (void)date_code_parse(text, &dc);
    KQfree(text.data);
  }
  nlsconv.decimal_point = text_field(19, g_dot);
  nlsconv.thousands_sep = text_field(18, g_comma);
  nlsconv.grouping = text_field(17, g_group);
  nlsconv.currency_symbol = text_field(16, g_dollar);
  nlsconv.mon_decimal_point = text_field(15, g_mdot);
  nlsconv.mon_thousands_sep = text_field(14, g_mcomma);
  nlsconv.mon_grouping = text_field(13, g_mgroup);
  nlsconv.positive_sign = text_field(12, g_plus);
  nlsconv.negative_sign = text_field(11, g_minus);
  nlsconv.p_cs_precedes = char_field(10, '1');
  nlsconv.p_sep_by_space = char_field(9, '0');
  nlsconv.n_cs_precedes = char_field(8, '1');
  nlsconv.n_sep_by_space = char_field(7, '0');
  nlsconv.p_sign_posn = char_field(6, '1');
  nlsconv.n_sign_posn = char_field(5, '4');

  DateWords &w = words();
  replace_names(w.zodiac, loc(4));
  replace_names(w.month_full, loc(3));
  replace_names(w.day_full, loc(2));
  if (const char *t = loc(1); t != nullptr && *t != '\0') {
    std::vector<std::string> v = items(t);
    std::string *slots[3] = {&w.bc, &w.am, &w.pm};
    for (size_t i = 0; i < v.size() && i < 3; ++i)
      *slots[i] = v[i];
  }
  w.eras = default_eras();
  calendar_init();
  if (european_date() == -1) set_european_date(0);
}
