// Pattern matching as far as the in-line prompt checks need it until the
// run-time's MATCH is built: a pattern is one or more alternatives
// separated by value marks; an alternative is a sequence of elements "nN"
// (n digits; 0 any number), "nA" (letters), "nX" (any characters), a quoted
// literal, or any other character standing for itself. The whole string
// must match.
#include "velmora/export.h"
#include "velmora/kqstr.h"

#include <cctype>
#include <string_view>

namespace {

bool match_here(std::string_view s, std::string_view p) {
  if (p.empty()) return s.empty();
  const char c = p[0];
  if (std::isdigit(static_cast<unsigned char>(c))) {
    size_t i = 0;
    int n = 0;
    while (i < p.size() && std::isdigit(static_cast<unsigned char>(p[i])))
      n = n * 10 + (p[i++] - '0');
    if (i < p.size()) {
      const char kind = static_cast<char>(std::toupper(static_cast<unsigned char>(p[i])));
      if (kind == 'N' || kind == 'A' || kind == 'X') {
        auto fits = [kind](char ch) {
          const auto u = static_cast<unsigned char>(ch);
          return kind == 'X' || (kind == 'N' ? std::isdigit(u) != 0 : std::isalpha(u) != 0);
        };
        const std::string_view rest = p.substr(i + 1);
        if (n > 0) {
          if (s.size() < static_cast<size_t>(n)) return false;
          for (int k = 0; k < n; ++k)
            if (!fits(s[static_cast<size_t>(k)])) return false;
          return match_here(s.substr(static_cast<size_t>(n)), rest);
        }
        for (size_t k = 0;; ++k) { // any number, shortest first
          if (match_here(s.substr(k), rest)) return true;
          if (k == s.size() || !fits(s[k])) return false;
        }
      }
    }
  }
  if (c == '"' || c == '\'') {
    const size_t close = p.find(c, 1);
    const std::string_view lit =
        p.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    if (s.substr(0, lit.size()) != lit) return false;
    return match_here(s.substr(lit.size()),
                      close == std::string_view::npos ? std::string_view() : p.substr(close + 1));
  }
  return !s.empty() && s[0] == c && match_here(s.substr(1), p.substr(1));
}

} // namespace

extern "C" KQ_EXPORT __attribute__((weak)) int STRmatches(STR string, STR pattern) {
  const std::string_view s(reinterpret_cast<const char *>(string.data),
                           string.length > 0 ? string.length : 0);
  const std::string_view p(reinterpret_cast<const char *>(pattern.data),
                           pattern.length > 0 ? pattern.length : 0);
  size_t start = 0;
  for (;;) {
    const size_t vm = p.find(static_cast<char>(VM), start);
    if (match_here(s, p.substr(start, vm == std::string_view::npos ? std::string_view::npos : vm - start)))
      return 1;
    if (vm == std::string_view::npos) return 0;
    start = vm + 1;
  }
}
