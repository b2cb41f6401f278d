// The library's own date ("D") and time ("MT") conversion codes: the
// calendar (Julian up to 1582, a 355-day 1582, Gregorian after), the D-code
// parser, and the reading and writing of day numbers and seconds.
//
// Every routine returns a status (0 done, 1 input not valid for the code,
// 2 code not valid, 3 done but doubtful) and never records a diagnostic;
// on 1 and 2 the output is the input unchanged.
#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <ctime>

#include "qci_internal.h"

namespace {

// Converts dates and times between text and whole numbers, as a code string directs. For dates,
// the output side turns a day number into year, month and day with qci_civil_from_days and writes
// the fields in the code's order; the input side splits the text with scan_date, gives the numbers
// to fields by that order and counts the days back. Both rest on year_start, where the change of
// calendar is handled, and on qci_leap_year, which must agree with it. Times are seconds since
// midnight and have a smaller code parser. Nothing is kept between calls.
constexpr int kReformYear = 1582;
// The ten missing days come off the end of the year: its day 355 is written as 21 December and the
// day after is 1 January 1583.
constexpr int kReformYearDays = 355;
constexpr int kMaxDateInput = 60;
constexpr int kMaxNameWidth = 32;
constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNoon = 43200;
// 1 January 1968 is day 1, so day 0 is 31 December 1967 and earlier dates are negative.
constexpr int kEpochYear = 1968;

constexpr std::array<const char *, 12> kMonthNames = {"January", "February", "March",     "April",   "May",      "June",
                                                      "July",    "August",   "September", "October", "November", "December"};
// Indexed by the day number modulo 7; day 0 was a Sunday, hence the first entry.
constexpr std::array<const char *, 7> kWeekdayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<const char *, 12> kYearAnimals = {"Monkey", "Cock",  "Dog",   "Boar",  "Rat",   "Ox",
                                                       "Tiger",  "Rabbit", "Dragon", "Snake", "Horse", "Sheep"};
constexpr std::array<int, 12> kMonthDays = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Rounds down where C++ division rounds toward zero: -1 / 4 gives -1, not 0. Day numbers before
// the epoch and years before 1 depend on it.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

int64_t gregorian_leaps_to(int64_t y) { return y / 4 - y / 100 + y / 400; }

// Days from 1 January of year 1 to 1 January of `year`.
int64_t days_from_year_one(int64_t year) {
  // The leap days counted are those of the years already finished: year 5 starts after 4 * 365 + 1
  // = 1461 days.
  if (year <= kReformYear)
    return 365 * (year - 1) + floor_div(year - 1, 4);
  // The count up to 1 January 1583, which is 577815. Later years add 365 days each and the
  // Gregorian leap days after 1582, taken as a difference of two running counts.
  int64_t reform_end = 365 * (kReformYear - 1) + floor_div(kReformYear - 1, 4) + kReformYearDays;
  return reform_end + 365 * (year - kReformYear - 1) + gregorian_leaps_to(year - 1) -
         gregorian_leaps_to(kReformYear);
}

int64_t year_start(int64_t year) { return days_from_year_one(year) - days_from_year_one(kEpochYear) + 1; }

int days_in_month(int year, int month) {
  return month == 2 && !qci_leap_year(year) ? 28 : kMonthDays[month - 1];
}

int days_before_month(int year, int month) {
  int total = 0;
  for (int m = 1; m < month; ++m)
    total += days_in_month(year, m);
  return total;
}

bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }

// A whole integer, with blanks allowed around it.
bool parse_integer(std::string_view text, int64_t &value) {
  size_t b = 0, e = text.size();
  while (b < e && is_blank(text[b]))
    ++b;
  while (e > b && is_blank(text[e - 1]))
    --e;
  if (b < e && text[b] == '+')
    ++b;
  // Eighteen characters cannot overflow an int64_t; longer text and blank text are refused.
  if (b == e || e - b > 18)
    return false;
  auto r = std::from_chars(text.data() + b, text.data() + e, value);
  return r.ec == std::errc() && r.ptr == text.data() + e;
}

std::string padded(int64_t value, int width, char pad = '0') {
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width)
    digits.insert(0, static_cast<size_t>(width) - digits.size(), pad);
  return digits;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto &c : out)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The order of the fields: the code's letters, or day, month, year.
std::vector<char> field_order(const QciDCode &c) {
  std::vector<char> order(c.order, c.order + c.norder);
  if (order.empty())
    order = c.swap ? std::vector<char>{'M', 'D', 'Y'} : std::vector<char>{'D', 'M', 'Y'};
  return order;
}

int64_t pow10(int n) {
  int64_t p = 1;
  while (n-- > 0)
    p *= 10;
  return p;
}

}  // namespace

// 1500 is a leap year here and 1700 is not. Before the reform the floor division also covers years
// below 1: 0 and -4 are leap years, as year_start counts them.
bool qci_leap_year(int year) {
  if (year > kReformYear)
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return year != kReformYear && floor_div(year, 4) * 4 == year;
}

// Checks nothing: the month must be 1 to 12, while a day past the month's end simply runs on into
// the next.
int64_t qci_day_number(int year, int month, int day) {
  return year_start(year) + days_before_month(year, month) + day - 1;
}

void qci_civil_from_days(int64_t days, int &year, int &month, int &day) {
  // A first guess from 365-day years. Leap days make it drift by about one year in 1500, so the
  // two loops settle it in few steps: day 366 guesses 1969, whose start is 367, and steps back to
  // 31 December 1968.
  int64_t y = kEpochYear + floor_div(days - 1, 365);
  while (year_start(y) > days)
    --y;
  while (year_start(y + 1) <= days)
    ++y;
  year = static_cast<int>(y);
  int64_t left = days - year_start(y);  // 0-based day of the year
  int m = 1;
  while (m < 12 && left >= days_in_month(year, m)) {
    left -= days_in_month(year, m);
    ++m;
  }
  month = m;
  day = static_cast<int>(left) + 1;
}

int qci_current_year() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm.tm_year + 1900;
}

// Reads an optional X, a D, an optional digit for the year, then letters and a separator in free
// order, then an optional bracket list. A false return may leave c half filled.
bool qci_parse_dcode(std::string_view code, QciDCode &c) {
  c = QciDCode{};
  size_t i = 0;
  if (i < code.size() && code[i] == 'X') {
    c.extended = true;
    ++i;
  }
  if (i >= code.size() || code[i] != 'D')
    return false;
  ++i;
  if (i < code.size() && std::isdigit(static_cast<unsigned char>(code[i])))
    c.year_digits = code[i++] - '0';
  auto next_is = [&](char ch) { return i < code.size() && code[i] == ch; };
  while (i < code.size() && code[i] != '[') {
    char ch = code[i++];
    if (ch == 'D' || ch == 'M' || ch == 'Y' || ch == 'J' || ch == 'Q' || ch == 'W') {
      if (c.norder == 3)
        return false;
      c.order[c.norder++] = ch;
      // An A just after M, Y or W asks for the name of that field, and YJ turns the Y already
      // stored into a J.
      if (ch == 'M' && next_is('A')) {
        c.month_name = true;
        ++i;
      } else if (ch == 'Y' && next_is('A')) {
        c.year_animal = true;
        ++i;
      } else if (ch == 'Y' && next_is('J')) {
        c.order[c.norder - 1] = 'J';
        ++i;
      } else if (ch == 'W' && next_is('A')) {
        c.weekday_name = true;
        ++i;
      }
    } else if (ch == 'E') {
      c.swap = true;
    } else if (i < code.size() && std::isdigit(static_cast<unsigned char>(code[i]))) {
      // A character followed by a digit is not a separator but a mark to count: "D*3" sets
      // counted_char to "*" and counted to 3, which qci_iconv_date uses to cut its input.
      if (c.counted_char != 0)
        return false;
      c.counted_char = ch;
      while (i < code.size() && std::isdigit(static_cast<unsigned char>(code[i])) && c.counted < 1000)
        c.counted = c.counted * 10 + (code[i++] - '0');
    } else {
      if (c.separator != 0)
        return false;
      c.separator = ch;
    }
  }
  if (i == code.size())
    return true;
  ++i;  // "["
  // The bracket list gives widths and flags by position, one entry for each output field.
  // "DDMY[2,A3,4]" writes day 0 as "31 DEC 1967".
  int field = 0;
  while (i < code.size() && code[i] != ']') {
    char ch = code[i];
    if (ch == ',') {
      if (++field >= 3)
        return false;
    } else if (ch == 'A') {
      c.field_name[field] = true;
    } else if (ch == 'Z') {
      c.field_suppress[field] = true;
    } else if (std::isdigit(static_cast<unsigned char>(ch))) {
      if (c.width[field] > 99)
        return false;
      c.width[field] = c.width[field] * 10 + (ch - '0');
    } else {
      return false;
    }
    ++i;
  }
  return i + 1 == code.size();
}

int qci_oconv_date(std::string_view internal, std::string_view code, std::string &out) {
  QciDCode c;
  if (!qci_parse_dcode(code, c)) {
    out.assign(internal);
    return 2;
  }
  int64_t n = 0;
  constexpr int64_t kFarDays = 100000000;  // keeps the year search in range
  if (!parse_integer(internal, n) || n > kFarDays || n < -kFarDays) {
    out.assign(internal);
    return 1;
  }
  int year = 0, month = 0, day = 0;
  qci_civil_from_days(n, year, month, day);
  bool default_order = c.norder == 0;
  std::vector<char> order = field_order(c);
  std::string sep = c.separator ? std::string(1, c.separator) : std::string(" ");
  std::string result;
  for (size_t f = 0; f < order.size(); ++f) {
    if (f > 0)
      result += sep;
    int width = c.width[f];
    char pad = c.field_suppress[f] ? ' ' : '0';
    switch (order[f]) {
    case 'D':
      result += padded(day, width ? width : 2, pad);
      break;
    case 'M':
      // A code without fields or separator writes a three-letter month, so "D2" gives "31 DEC 67"
      // for day 0 while "D2/" gives "31/12/67".
      if (c.month_name || c.field_name[f] || (default_order && !c.separator)) {
        std::string name = upper(kMonthNames[month - 1]);
        int cut = width ? std::min(width, kMaxNameWidth) : (default_order && !c.separator ? 3 : kMaxNameWidth);
        result += name.substr(0, static_cast<size_t>(cut));
      } else {
        result += padded(month, width ? width : 2, pad);
      }
      break;
    case 'Q':
      result += std::to_string((month + 2) / 3);
      break;
    case 'W': {
      // The second modulo brings negative days into 0 to 6: day -1 gives 6, a Saturday. Sunday is
      // written as 7 when a number is wanted.
      int64_t wd = ((n % 7) + 7) % 7;
      if (c.weekday_name || c.field_name[f])
        result += upper(kWeekdayNames[wd]);
      else
        result += std::to_string(wd == 0 ? 7 : wd);
      break;
    }
    case 'J':
      result += padded(n - year_start(year) + 1, width ? width : 3, pad);
      break;
    case 'Y':
    default: {
      if (c.year_animal) {
        result += kYearAnimals[static_cast<size_t>(((year % 12) + 12) % 12)];
        break;
      }
      int w = width ? width : c.year_digits;
      // There is no year 0 in the written form: year 0 shows as 1 BC and -1 as 2 BC. The modulo
      // below keeps the last digits, so 1967 at width 2 is 67.
      bool bc = year < 1;
      int64_t shown = bc ? 1 - static_cast<int64_t>(year) : year;
      result += padded(shown % pow10(w), w, pad);
      if (bc)
        result += "BC";
      break;
    }
    }
  }
  out = std::move(result);
  return 0;
}

namespace {

// What scan_date finds: either up to three separate numbers or one compact run, plus a month word.
// A month_word of 0 means none was seen.
struct DateInput {
  std::vector<std::pair<int64_t, int>> numbers;  // value, digit count
  int month_word = 0;
  bool bc = false;
  bool compact = false, compact_two_digit_year = false;
  int64_t compact_year = 0, compact_month = 0, compact_day = 0, compact_yday = 0;
};

// Reads the input into numbers and words; false when it cannot be read.
bool scan_date(std::string_view s, DateInput &in) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char ch = static_cast<unsigned char>(s[i]);
    if (is_blank(ch)) {
      ++i;
    } else if (std::isdigit(ch)) {
      size_t b = i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])))
        ++i;
      std::string_view run = s.substr(b, i - b);
      // A first run of five to eight digits is a whole date: 5 is yyddd, 6 yymmdd, 7 yyyyddd and 8
      // yyyymmdd. "68032" is day 32 of year 68; "19680201" has month 2 and day 1.
      if (in.numbers.empty() && !in.compact && run.size() >= 5 && run.size() <= 8) {
        size_t ylen = run.size() >= 7 ? 4 : 2;
        std::string_view rest = run.substr(ylen);
        in.compact = true;
        in.compact_two_digit_year = ylen == 2;
        std::from_chars(run.data(), run.data() + ylen, in.compact_year);
        if (rest.size() == 4) {
          std::from_chars(rest.data(), rest.data() + 2, in.compact_month);
          std::from_chars(rest.data() + 2, rest.data() + 4, in.compact_day);
        } else {
          std::from_chars(rest.data(), rest.data() + 3, in.compact_yday);
        }
        continue;
      }
      if (in.numbers.size() == 3 || in.compact)
        continue;  // at most three numbers are read
      if (run.size() > 9)
        return false;
      int64_t v = 0;
      std::from_chars(run.data(), run.data() + run.size(), v);
      in.numbers.emplace_back(v, static_cast<int>(run.size()));
    } else if (std::isalpha(ch)) {
      size_t b = i;
      while (i < s.size() && std::isalpha(static_cast<unsigned char>(s[i])))
        ++i;
      std::string_view word = s.substr(b, i - b);
      if (iequals(word, "BC")) {
        in.bc = true;
        continue;
      }
      int found = 0;
      // A word may be a shortened month, and the first match in calendar order wins: "J" is
      // January, "JU" June and "MA" March.
      for (size_t m = 0; m < kMonthNames.size() && !found; ++m) {
        std::string_view name = kMonthNames[m];
        if (word.size() <= name.size() && iequals(word, name.substr(0, word.size())))
          found = static_cast<int>(m) + 1;
      }
      if (!found)
        return false;
      in.month_word = found;
    } else {
      ++i;  // any other character separates numbers
    }
  }
  return true;
}

}  // namespace

int qci_iconv_date(std::string_view external, std::string_view code, std::string &out) {
  out.assign(external);
  if (external.size() > static_cast<size_t>(kMaxDateInput))
    return 1;
  QciDCode c;
  if (!qci_parse_dcode(code, c))
    return 2;
  std::string_view input = external;
  if (c.counted_char != 0) {
    int seen = 0;
    // The text before the counted mark is kept; with too few marks the whole text stays.
    for (size_t i = 0; i < input.size(); ++i)
      if (input[i] == c.counted_char && ++seen == c.counted) {
        input = input.substr(0, i);
        break;
      }
  }
  DateInput in;
  if (!scan_date(input, in))
    return 1;
  std::vector<char> order;
  for (char ch : field_order(c))
    if (ch == 'D' || ch == 'M' || ch == 'Y')
      order.push_back(ch);
  // Reading needs a place for day, month and year, so those the code leaves out go to the end:
  // "DMY" names M and Y and gives the order M, Y, D.
  for (char ch : {'D', 'M', 'Y'})
    if (std::find(order.begin(), order.end(), ch) == order.end())
      order.push_back(ch);

  int64_t year = 0, month = 0, day = 0, yday = 0;
  bool have_year = false, have_month = false, have_day = false;
  auto put = [&](char field, int64_t v) {
    if (field == 'Y') {
      year = v;
      have_year = true;
    } else if (field == 'M') {
      month = v;
      have_month = true;
    } else {
      day = v;
      have_day = true;
    }
  };
  bool completed = false;
  size_t count = in.numbers.size();
  if (in.compact) {
    put('Y', in.compact_year);
    if (in.compact_yday) {
      yday = in.compact_yday;
    } else {
      put('M', in.compact_month);
      put('D', in.compact_day);
    }
  } else if (in.month_word) {
    // The word settles the month and the numbers fill the other fields in order, so "4 JUL 1976"
    // and "JUL 4 1976" read the same.
    put('M', in.month_word);
    size_t k = 0;
    for (char field : order)
      if (field != 'M' && k < count)
        put(field, in.numbers[k++].first);
  } else if (count == 3) {
    for (size_t k = 0; k < 3; ++k)
      put(order[k], in.numbers[k].first);
  } else if (count == 2) {
    put(order[0], in.numbers[0].first);
    put(order[1], in.numbers[1].first);
  } else if (count == 1) {
    put(order[0], in.numbers[0].first);
  } else {
    return 1;
  }
  // Fields not given default to this year, January and the first: "4/7" under a plain "D" is 4
  // July of this year.
  if (!have_year)
    year = qci_current_year();
  if (!have_month)
    month = 1;
  if (!have_day)
    day = 1;

  int status = 0;
  // The century is completed for a year written with one or two digits, so
  // that a four-digit year such as 0001 keeps its value.
  int year_width = 0;
  if (!in.compact && !in.month_word && count == 3)
    for (size_t k = 0; k < 3; ++k)
      if (order[k] == 'Y')
        year_width = in.numbers[k].second;
  bool two_digit_form = (year_width >= 1 && year_width <= 2) || (in.compact && in.compact_two_digit_year);
  if (in.bc) {
    // 1 BC is year 0 and 2 BC is -1, the reverse of what qci_oconv_date writes.
    year = 1 - year;
  } else if (two_digit_form && have_year) {
    // 29 becomes 2029 and 30 becomes 1930.
    if (year < 30)
      year += 2000;
    else if (year < 100)
      year += 1900;
    completed = true;
  }
  if (!in.bc && !completed && year < 1)
    status = 3;
  constexpr int64_t kMaxYear = 999999;
  // Checked while still 64 bits wide, before the cast to int below.
  if (year > kMaxYear || year < -kMaxYear)
    return 1;
  int y = static_cast<int>(year);
  int64_t number;
  if (yday) {
    int year_len = qci_leap_year(y) ? 366 : 365;
    if (yday > 366 || yday < 1)
      return 1;
    // Day 366 of 1970 comes out as 1 January 1971, marked doubtful.
    if (yday > year_len)
      status = 3;
    number = year_start(y) + yday - 1;
  } else {
    if (month < 1 || month > 12 || day < 1 || day >= 32)
      return 1;
    // Days up to 31 pass in each month and run on: 31 April becomes 1 May, marked doubtful.
    if (day > days_in_month(y, static_cast<int>(month)))
      status = 3;
    number = qci_day_number(y, static_cast<int>(month), 1) + day - 1;
  }
  out = std::to_string(number);
  return status;
}

namespace {

struct TimeCode {
  bool twelve_hour = false, seconds = false, keep_case = false;
  char separator = ':';
};

bool parse_mtcode(std::string_view code, TimeCode &t) {
  t = TimeCode{};
  if (code == "TI")
    return true;
  size_t i = 0;
  if (i < code.size() && code[i] == 'X')
    ++i;
  if (code.substr(i, 2) != "MT")
    return false;
  i += 2;
  bool have_sep = false;
  for (; i < code.size(); ++i) {
    char ch = code[i];
    if (ch == 'H')
      t.twelve_hour = true;
    else if (ch == 'S')
      t.seconds = true;
    else if (ch == 'L')
      t.keep_case = true;
    else if (ch == 'I')
      continue;
    else if (std::ispunct(static_cast<unsigned char>(ch)) && !have_sep) {
      t.separator = ch;
      have_sep = true;
    } else
      return false;
  }
  return true;
}

}  // namespace

int qci_oconv_time(std::string_view internal, std::string_view code, std::string &out) {
  TimeCode t;
  if (!parse_mtcode(code, t)) {
    out.assign(internal);
    return 2;
  }
  int64_t n = 0;
  if (!parse_integer(internal, n) || n < 0) {
    out.assign(internal);
    return 1;
  }
  // Hours are not wrapped at a day, so 90000 is written as 25:00.
  int64_t hours = n / 3600, minutes = (n % 3600) / 60, seconds = n % 60;
  std::string suffix;
  if (t.twelve_hour) {
    suffix = hours >= 12 ? "pm" : "am";
    // Midnight and noon both show as 12: hour 0 is 12 am, while hour 12 becomes 0 and then 12 pm.
    // 46800 under "MTH" gives "01:00PM".
    if (hours >= 12)
      hours -= 12;
    if (hours == 0)
      hours = 12;
    if (!t.keep_case)
      suffix = upper(suffix);
  }
  std::string sep(1, t.separator);
  out = padded(hours, 2) + sep + padded(minutes, 2);
  if (t.seconds)
    out += sep + padded(seconds, 2);
  out += suffix;
  return 0;
}

int qci_iconv_time(std::string_view external, std::string_view code, std::string &out) {
  out.assign(external);
  TimeCode t;
  if (!parse_mtcode(code, t))
    return 2;
  if (external.find_first_of("0123456789") == std::string_view::npos)
    return 1;
  constexpr size_t kMaxTimeDigits = 9;
  std::vector<int64_t> parts;
  int half = 0;  // 1 am, 2 pm
  size_t i = 0;
  while (i < external.size()) {
    unsigned char ch = static_cast<unsigned char>(external[i]);
    if (half != 0 && !is_blank(ch))
      return 1;  // the am or pm word ends the text
    if (is_blank(ch)) {
      ++i;
    } else if (std::isdigit(ch)) {
      size_t b = i;
      while (i < external.size() && std::isdigit(static_cast<unsigned char>(external[i])))
        ++i;
      if (parts.size() == 3 || i - b > kMaxTimeDigits)
        return 1;
      int64_t v = 0;
      std::from_chars(external.data() + b, external.data() + i, v);
      // Minutes and seconds may reach 60, which carries over: "1:60" gives 7200. The first part is
      // bound only by its nine digits.
      if (!parts.empty() && v >= 61)
        return 1;
      parts.push_back(v);
    } else if (std::isalpha(ch)) {
      size_t b = i;
      while (i < external.size() && std::isalpha(static_cast<unsigned char>(external[i])))
        ++i;
      std::string_view word = external.substr(b, i - b);
      if (iequals(word, "am"))
        half = 1;
      else if (iequals(word, "pm"))
        half = 2;
      else
        return 1;
    } else if (std::ispunct(ch)) {
      ++i;
    } else {
      return 1;
    }
  }
  parts.resize(3, 0);
  int64_t total = parts[0] * 3600 + parts[1] * 60 + parts[2];
  // Hour 12 needs no shift for pm and loses half a day for am: "12:30pm" stays 45000, "12:30am"
  // becomes 1800, and "1:15pm" goes from 4500 to 47700.
  if (half == 2 && total < kNoon)
    total += kNoon;
  else if (half == 1 && total >= kNoon)
    total -= kNoon;
  // Times past a day wrap, so "24:00" gives 0.
  total %= kSecondsPerDay;
  if (total < 0)
    return 1;
  out = std::to_string(total);
  return 0;
}
