// nlslocgen: writes the installed locale files of one locale from a locale
// of the C library (compiled, found through LOCPATH or the system's
// locales):
//
//   nlslocgen <install directory> <locale name> <C library locale>
//
// It writes the category files 1.<name> (TIME) to 6.<name> (weights) and,
// for a locale other than DEFAULT, the locale file <name> naming them. The
// file formats and item numbering are in docs/nls_locales.md.
//
// CTYPE holds one entry per code point of U+0000 to U+FFFF: the classes of
// the C library's wide-character tests and its upper- and lower-case
// mappings. The weights come from the C library's collation: every code
// point's sort key is split into its levels; the first level ranks the
// code point (bits 9 to 30 of its weight) and the later levels rank it
// among the code points of the same first level (bits 3 to 8).
#include <langinfo.h>
#include <locale.h>
#include <wchar.h>
#include <wctype.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kCodePoints = 0x10000;
constexpr unsigned char kVM = 0xFD;

void put32(std::string &out, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

bool write_file(const std::string &path, const std::string &data) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fclose(f) == 0 && ok;
}

// A kind-257 file: the count, the offsets and the NUL-terminated strings.
std::string strings_file(const std::vector<std::string> &items) {
  std::string out, body;
  put32(out, 257);
  put32(out, static_cast<uint32_t>(items.size()));
  for (const std::string &s : items) {
    put32(out, static_cast<uint32_t>(body.size()));
    body += s;
    body.push_back('\0');
  }
  return out + body;
}

std::string values(const std::vector<std::string> &v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(static_cast<char>(kVM));
    out += v[i];
  }
  return out;
}

std::string info(nl_item item, locale_t loc) {
  const char *s = nl_langinfo_l(item, loc);
  return s ? s : "";
}

// The date order and separator of the locale's date format ("%d.%m.%Y").
void date_order(const std::string &fmt, std::string &order, std::string &sep) {
  for (std::size_t i = 0; i + 1 < fmt.size(); ++i) {
    if (fmt[i] != '%') continue;
    const char c = fmt[i + 1];
    const char letter = c == 'd' || c == 'e' ? 'D' : c == 'm' ? 'M' : c == 'y' || c == 'Y' ? 'Y' : 0;
    if (letter) {
      order.push_back(letter);
      if (sep.empty() && i + 2 < fmt.size() && fmt[i + 2] != '%') sep = fmt.substr(i + 2, 1);
    }
    ++i;
  }
  if (order.size() != 3) order = "MDY";
  if (sep.empty()) sep = "/";
}

std::vector<std::string> time_items(locale_t loc) {
  std::string order, sep;
  date_order(info(D_FMT, loc), order, sep);
  std::vector<std::string> days, sdays, months, smonths;
  for (int i = 0; i < 7; ++i) {
    days.push_back(info(DAY_1 + i, loc));
    sdays.push_back(info(ABDAY_1 + i, loc));
  }
  for (int i = 0; i < 12; ++i) {
    months.push_back(info(MON_1 + i, loc));
    smonths.push_back(info(ABMON_1 + i, loc));
  }
  const std::string code = std::string("D2") + sep;
  return {values({code, "MTS"}),     // 2: date code, time code
          values({"D" + sep, "MT"}), // 3: input date code, second time code
          order,                     // 4: order of day, month and year
          sep,                       // 5: date separator
          ":",                       // 6: time separator
          "",                        // 7
          values(days),              // 8: full day names, Sunday first
          values(sdays),             // 9: short day names
          values(months),            // 10: full month names
          values(smonths),           // 11: short month names
          values({"MONKEY", "COCK", "DOG", "BOAR", "RAT", "OX", "TIGER", "RABBIT", "DRAGON", "SNAKE", "HORSE",
                  "SHEEP"}),   // 12: zodiac names
          "BC",                // 13: before-Christ word
          info(AM_STR, loc),   // 14: morning word
          info(PM_STR, loc),   // 15: afternoon word
          "",                  // 16: era names
          "",                  // 17: era first days
          "",                  // 18
          values({"D", "MT"}), // 19
          "-140607",           // 20: reform day
          "10",                // 21: dropped days
          "",
          "",
          ""};
}

std::vector<std::string> numeric_items(locale_t loc) {
  return {info(RADIXCHAR, loc), info(THOUSEP, loc), "1"};
}

std::vector<std::string> monetary_items(locale_t loc) {
  lconv *lc = nullptr;
  locale_t old = uselocale(loc);
  lc = localeconv();
  const std::string cur = lc->currency_symbol, intl = lc->int_curr_symbol;
  const bool before = lc->p_cs_precedes == 1, space = lc->p_sep_by_space == 1;
  const std::string frac = std::to_string(lc->frac_digits == CHAR_MAX ? 2 : lc->frac_digits);
  const std::string ifrac = std::to_string(lc->int_frac_digits == CHAR_MAX ? 2 : lc->int_frac_digits);
  const std::string mdp = lc->mon_decimal_point, mts = lc->mon_thousands_sep;
  uselocale(old);
  const std::string pos = before ? (space ? "$ 1" : "$1") : (space ? "1 $" : "1$");
  return {mdp, mts, cur, intl, frac, ifrac, pos, "-" + pos, pos, "-" + pos};
}

std::string ctype_file(locale_t loc) {
  std::string out;
  put32(out, 258);
  put32(out, kCodePoints);
  for (uint32_t cp = 0; cp < kCodePoints; ++cp) {
    uint32_t flags = 0, up = cp, low = cp;
    if (cp < 0xD800 || cp > 0xDFFF) {
      const wint_t w = static_cast<wint_t>(cp);
      if (iswalpha_l(w, loc)) flags |= 0x20;
      if (cp >= '0' && cp <= '9') flags |= 0x10 | (cp - '0');
      if (!iswprint_l(w, loc)) flags |= 0x40;
      if (iswspace_l(w, loc)) flags |= 0x80;
      const wint_t u = towupper_l(w, loc), l = towlower_l(w, loc);
      if (u < kCodePoints) up = u;
      if (l < kCodePoints) low = l;
    } else {
      flags = 0x40;
    }
    put32(out, flags);
    out.push_back(static_cast<char>(up & 0xFF));
    out.push_back(static_cast<char>(up >> 8));
    out.push_back(static_cast<char>(low & 0xFF));
    out.push_back(static_cast<char>(low >> 8));
  }
  return out;
}

using Key = std::vector<uint32_t>;

std::string hex4(uint32_t cp) {
  char b[8];
  std::snprintf(b, sizeof b, "%04X", cp);
  return b;
}

// Whether a code point may expand: the Latin letters, where the C library
// sorts ligatures and sharp s as two letters. (Other scripts' expansions
// would make the list long, and it is searched for every character.)
bool expandable(uint32_t cp) {
  return (cp >= 0xC0 && cp < 0x250) || (cp >= 0x1E00 && cp < 0x1F00);
}

// The weights file and the expansion items (6, 7, 8) of COLLATE.
std::string weights_file(locale_t loc, std::vector<std::string> &expansions) {
  std::vector<Key> first(kCodePoints), rest(kCodePoints);
  for (uint32_t cp = 1; cp < kCodePoints; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    wchar_t in[2] = {static_cast<wchar_t>(cp), 0};
    wchar_t key[256];
    const std::size_t n = wcsxfrm_l(key, in, 256, loc);
    if (n >= 256) continue;
    // Levels are separated by the value 1.
    int level = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const uint32_t w = static_cast<uint32_t>(key[i]);
      if (w == 1) {
        ++level;
        if (level <= 2) rest[cp].push_back(1);
        continue;
      }
      if (level == 0)
        first[cp].push_back(w);
      else if (level <= 2)
        rest[cp].push_back(w);
    }
  }
  // The first level's rank, then the rank within the same first level.
  std::map<Key, uint32_t> primary;
  for (uint32_t cp = 1; cp < kCodePoints; ++cp)
    if (!first[cp].empty()) primary.emplace(first[cp], 0);
  uint32_t r = 0;
  for (auto &p : primary)
    p.second = ++r;
  std::map<Key, std::map<Key, uint32_t>> secondary;
  for (uint32_t cp = 1; cp < kCodePoints; ++cp)
    secondary[first[cp]].emplace(rest[cp], 0);
  for (auto &s : secondary) {
    uint32_t k = 0;
    for (auto &p : s.second)
      p.second = std::min<uint32_t>(k++, 63);
  }
  std::string out;
  put32(out, 259);
  put32(out, kCodePoints);
  std::vector<uint32_t> third(kCodePoints, 0);
  for (uint32_t cp = 0; cp < kCodePoints; ++cp) {
    const uint32_t p1 = first[cp].empty() ? 0 : primary[first[cp]];
    third[cp] = cp == 0 ? 0 : secondary[first[cp]][rest[cp]];
    put32(out, (p1 << 9) | (third[cp] << 3));
  }
  // A character whose first level is two single characters' first levels
  // expands to those characters (the one of each with the lowest later
  // levels stands for it).
  std::map<uint32_t, uint32_t> single;
  for (uint32_t cp = 1; cp < kCodePoints; ++cp) {
    if (first[cp].size() != 1) continue;
    auto it = single.find(first[cp][0]);
    if (it == single.end() || third[cp] < third[it->second]) single[first[cp][0]] = cp;
  }
  std::vector<std::string> from, to;
  for (uint32_t cp = 1; cp < kCodePoints; ++cp) {
    if (!expandable(cp) || first[cp].size() != 2) continue;
    auto a = single.find(first[cp][0]), b = single.find(first[cp][1]);
    if (a == single.end() || b == single.end()) continue;
    from.push_back(hex4(cp));
    to.push_back(hex4(a->second) + std::string(1, static_cast<char>(0xFC)) + hex4(b->second));
  }
  expansions = {values(from), values(to), values(to)};
  return out;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <install directory> <locale name> <C library locale>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1], name = argv[2];
  locale_t loc = newlocale(LC_ALL_MASK, argv[3], nullptr);
  if (loc == nullptr) {
    std::fprintf(stderr, "%s: the locale %s is not available\n", argv[0], argv[3]);
    return 1;
  }
  // COLLATE: third level on, decided by the first difference; fourth level
  // on, not reversed; the expansions; no contractions.
  std::vector<std::string> expansions;
  const std::string weights = weights_file(loc, expansions);
  const std::vector<std::string> collate = {"1",           "0",           "1", "1", expansions[0],
                                            expansions[1], expansions[2], "",  ""};
  const std::string files[] = {strings_file(time_items(loc)),
                               strings_file(numeric_items(loc)),
                               strings_file(monetary_items(loc)),
                               ctype_file(loc),
                               strings_file(collate),
                               weights};
  for (int c = 1; c <= 6; ++c)
    if (!write_file(dir + "/" + std::to_string(c) + "." + name, files[c - 1])) {
      std::perror((dir + "/" + std::to_string(c) + "." + name).c_str());
      return 1;
    }
  if (name != "DEFAULT") {
    std::vector<std::string> record(6, name);
    record.emplace_back(""); // hook set
    record.emplace_back(""); // hook map
    if (!write_file(dir + "/" + name, strings_file(record))) {
      std::perror((dir + "/" + name).c_str());
      return 1;
    }
  }
  freelocale(loc);
  return 0;
}
