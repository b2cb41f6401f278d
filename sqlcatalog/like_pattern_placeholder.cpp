// Placeholder of the conversion of an SQL LIKE pattern into the query
// language's match pattern, until the SQL catalog's own routine exists: "%"
// becomes "...", "_" becomes "1X", literal text is quoted, the escape
// character makes a following "%" or "_" literal, two single quotes stand
// for one. The result is a new counted string (empty for an empty pattern).
#include <cstring>
#include <string>

#include "velmora/export.h"
#include "velmora/kqstr.h"

extern "C" KQ_EXPORT __attribute__((weak)) STR sqlpmconv(STR pattern, STR escape) {
  const unsigned char *p = pattern.data;
  const int n = pattern.length;
  const bool has_escape = escape.length > 0;
  const unsigned char esc = has_escape ? escape.data[0] : 0;
  std::string out;
  bool open = false;
  const auto open_literal = [&] {
    if (!open) out += '"';
    open = true;
  };
  const auto close_literal = [&] {
    if (open) out += '"';
    open = false;
  };
  int i = 0;
  if (n >= 2 && has_escape && p[0] == esc && (p[1] == '%' || p[1] == '_')) {
    open_literal();
    out += static_cast<char>(p[1]);
    i = 2;
  } else if (n > 0 && p[0] != '%' && p[0] != '_' && p[0] != '"' && p[0] != '\'') {
    open_literal();
    out += static_cast<char>(p[0]);
    i = 1;
  }
  for (; i < n; ++i) {
    const unsigned char c = p[i];
    if (has_escape && c == esc && i + 1 < n && (p[i + 1] == '%' || p[i + 1] == '_')) {
      open_literal();
      out += static_cast<char>(p[++i]);
    } else if (c == '%') {
      close_literal();
      out += "...";
    } else if (c == '_') {
      close_literal();
      out += "\"\"1X";
    } else if (c == '"') {
      close_literal();
      out += "'\"'";
    } else if (c == '\'' && i + 1 < n && p[i + 1] == '\'') {
      close_literal();
      ++i;
      out += "\"'\"";
    } else {
      open_literal();
      out += static_cast<char>(c);
    }
  }
  if (!out.empty()) close_literal();
  STR result{static_cast<int32_t>(out.size()), static_cast<unsigned char *>(KQmalloc(out.size() + 1))};
  if (!out.empty()) std::memcpy(result.data, out.data(), out.size());
  return result;
}
