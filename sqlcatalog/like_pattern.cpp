// sqlpmconv: an SQL LIKE pattern with its escape character made the query
// language's match pattern. Literal text goes between double quotes, "%"
// becomes "...", "_" becomes "1X", a double quote is written '"' and a
// single quote "'".
#include <cstring>
#include <string>

#include "velmora/query_catalog.h"

namespace {

// open and close do nothing when already in that state, so a run of literal characters shares one
// pair of quotes. The pattern ab%c closes them at the wildcard and gives "ab"..."c".
class MatchPattern {
public:
  void open() {
    if (!open_) put("\"");
    open_ = true;
  }
  void close() {
    if (open_) put("\"");
    open_ = false;
  }
  void put(const char *s) { put(s, std::strlen(s)); }
  void put(const char *s, std::size_t n) { out_.append(s, n); }
  void put(unsigned char c) { put(reinterpret_cast<const char *>(&c), 1); }
  bool is_open() const { return open_; }
  const std::string &text() const { return out_; }

private:
  std::string out_;
  bool open_ = false;
};

bool wild(unsigned char c) {
  return c == '%' || c == '_';
}

} // namespace

extern "C" KQ_EXPORT STR sqlpmconv(STR pattern, STR escape) {
  const unsigned char *p = pattern.data;
  const std::size_t n = pattern.length > 0 ? static_cast<std::size_t>(pattern.length) : 0;
  const bool has_escape = escape.length > 0;
  const unsigned char esc = has_escape ? escape.data[0] : 0;
  if (n == 0) return STR{0, nullptr};

  MatchPattern out;
  std::size_t i = 0;
  if (n >= 2 && has_escape && p[0] == esc && wild(p[1])) {
    out.open();
    out.put(p[1]);
    i = 2;
  } else if (!wild(p[0]) && p[0] != '"' && p[0] != '\'') {
    out.open();
    out.put(p[0]);
    i = 1;
  }
  for (; i < n; ++i) {
    const unsigned char c = p[i];
    if (has_escape && c == esc && i + 1 < n && wild(p[i + 1])) {
      out.open();
      out.put(p[++i]);
    } else if (c == '%') {
      out.close();
      out.put("...");
    } else if (c == '_') {
      out.close();
      out.put("\"\"1X");
    } else if (c == '"') {
      out.close();
      out.put("'\"'");
    } else if (c == '\'' && i + 1 < n && p[i + 1] == '\'') {
      // A doubled quote becomes one, in a quoted string of its own: it''s gives "it""'""s". A lone
      // one falls to the last branch and stays in the running text.
      out.close();
      ++i;
      out.put("\"'\"");
    } else {
      out.open();
      out.put(c);
    }
  }
  if (!out.text().empty()) out.close();

  const std::string &t = out.text();
  // The caller receives this buffer, sized without a terminator; an empty pattern has already
  // returned with no buffer.
  auto *bytes = static_cast<unsigned char *>(KQmalloc(t.size()));
  std::memcpy(bytes, t.data(), t.size());
  return STR{static_cast<int32_t>(t.size()), bytes};
}
